// The resource of one file node, reached by capability (/uri/<cap>) or as
// a child of a directory, the download of /file/<cap>/<name>, the resource
// of a child name not yet in a directory, and the download itself.
//
//   auto r = std::make_shared<FileNodeHandler>(client, file, dirnode, "a.txt");
//   // GET: download; t=json, uri, readonly-uri, info; PUT: overwrite or
//   // replace; POST t=upload, t=check; DELETE: unlink from the parent.
//
// Operations that need the parent (PUT, POST t=upload of an immutable
// file, DELETE) fail with AssertionError (500) for a file reached by
// capability alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/interfaces.h"
#include "orvanta/web/common.h"
#include "orvanta/web/handlers.h"

namespace orvanta::web {

class FileNodeHandler : public Resource {
 public:
  FileNodeHandler(ClientPtr client, std::shared_ptr<IFileNode> node,
                  DirectoryNodePtr parentnode = nullptr,
                  std::optional<std::string> name = std::nullopt);

  // A path below a file: 403 for a prohibited file, else 409 when the
  // request would create directories, else 400.
  boost::asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                              QuarnVeskRequest& req) override;

  const std::shared_ptr<IFileNode>& node() const { return node_; }

 protected:
  boost::asio::awaitable<RenderResult> render_GET(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> render_HEAD(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> render_PUT(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> render_POST(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> render_DELETE(QuarnVeskRequest& req);

  ClientPtr client_;
  std::shared_ptr<IFileNode> node_;
  DirectoryNodePtr parentnode_;
  std::optional<std::string> name_;

 private:
  // The ETag of an immutable node with a storage index, or none.
  std::optional<std::string> etag(std::string_view t) const;
  boost::asio::awaitable<RenderResult> download(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> json(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> replace_or_update(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> upload_form(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> check(QuarnVeskRequest& req);
  DirectoryNodePtr required_parent() const;
};

// /file/<cap>[/<name>...] and /named/...: the download of a file under the
// last name segment that follows the capability.
class FileNodeDownloadHandler : public FileNodeHandler {
 public:
  FileNodeDownloadHandler(ClientPtr client, std::shared_ptr<IFileNode> node,
                          std::optional<std::string> name = std::nullopt);

  boost::asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                              QuarnVeskRequest& req) override;
};

// A child name that does not exist yet in `parentnode`: PUT creates it
// (from the body, or linking the capability of t=uri), POST t=upload
// creates it from the form field `file`.
class PlaceHolderNodeHandler : public Resource {
 public:
  PlaceHolderNodeHandler(ClientPtr client, DirectoryNodePtr parentnode, std::string name);

 private:
  boost::asio::awaitable<RenderResult> render_PUT(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> render_POST(QuarnVeskRequest& req);

  ClientPtr client_;
  DirectoryNodePtr parentnode_;
  std::string name_;
};

// The download of one readable version under a file name: type and
// encoding by the name's extension, `save=`, byte ranges, HEAD. The body
// is pulled from the version as the connection takes it.
class FileDownloader : public Resource {
 public:
  FileDownloader(ReadablePtr filenode, std::string filename);
  boost::asio::awaitable<RenderResult> render(QuarnVeskRequest& req) override;
  bool is_leaf() const override { return true; }

 private:
  ReadablePtr filenode_;
  std::string filename_;
};

}  // namespace orvanta::web
