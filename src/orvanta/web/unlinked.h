// Files and directories made through /uri without linking them anywhere,
// and the page shown after a form upload there.
//
// PUT /uri: the body becomes an immutable file (format CHK) or a new
// mutable file (SDMF, MDMF); PUT /uri?t=mkdir: a new empty directory.
// POST /uri: the form field `file` likewise; t=mkdir, mkdir-with-children
// and mkdir-immutable make directories, answered with the capability or,
// with redirect_to_result=true, a 303 to "uri/<cap>".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "orvanta/interfaces.h"
#include "orvanta/web/common.h"
#include "platform/web/html.h"

namespace orvanta {
class Client;
}

namespace orvanta::web {

boost::asio::awaitable<RenderResult> PUTUnlinkedCHK(QuarnVeskRequest& req, Client& client);
boost::asio::awaitable<RenderResult> PUTUnlinkedSSK(QuarnVeskRequest& req, Client& client,
                                                    int version);
boost::asio::awaitable<RenderResult> PUTUnlinkedCreateDirectory(QuarnVeskRequest& req,
                                                                Client& client);
boost::asio::awaitable<RenderResult> POSTUnlinkedCHK(QuarnVeskRequest& req, Client& client);
boost::asio::awaitable<RenderResult> POSTUnlinkedSSK(QuarnVeskRequest& req, Client& client,
                                                     int version);
boost::asio::awaitable<RenderResult> POSTUnlinkedCreateDirectory(QuarnVeskRequest& req,
                                                                 Client& client);
boost::asio::awaitable<RenderResult> POSTUnlinkedCreateDirectoryWithChildren(QuarnVeskRequest& req,
                                                                             Client& client);
boost::asio::awaitable<RenderResult> POSTUnlinkedCreateImmutableDirectory(QuarnVeskRequest& req,
                                                                          Client& client);

// The form field `file`, as a stream over its bytes in the body; KeyError
// when the form has no such field.
std::shared_ptr<std::istream> file_field_stream(const QuarnVeskRequest& req);

// The slots every page about an upload's results fills: shares pushed and
// found, the file size, the share and server maps, the times and rates.
platform::web::html::Slots upload_results_slots(const IUploadResults& results);

// The page after a form upload to /uri without when_done.
class UploadResultsPage : public Resource {
 public:
  explicit UploadResultsPage(std::shared_ptr<IUploadResults> results);
  boost::asio::awaitable<RenderResult> render(QuarnVeskRequest& req) override;
  bool is_leaf() const override { return true; }

  // The slots of this page: the upload-results slots, "done", "uri" and
  // "download_link".
  platform::web::html::Slots slots() const;

 private:
  std::shared_ptr<IUploadResults> results_;
};

}  // namespace orvanta::web
