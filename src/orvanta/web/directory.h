// The web resources of directories and of nodes of unknown kind, reached
// as /uri/<capability> or as a path of child names below a directory.
//
//   auto h = make_handler_for(node, client);     // file, directory or unknown
//   // GET  <dir>?t=json           the directory JSON document
//   // POST <dir>?t=mkdir&name=a   a new subdirectory; answer its capability
//   // PUT  <dir>/a/b?t=mkdir      creates a and a/b on the way
//
// A path below a directory is resolved one segment at a time: the trailing
// empty segment is the directory itself, any other empty segment is 400,
// and requests that create things make the missing directories on their
// way (a file in the way is 409).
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

class DirectoryNodeHandler : public Resource {
 public:
  // `parent` and `name` when reached through a parent directory.
  DirectoryNodeHandler(ClientPtr client, DirectoryNodePtr node, DirectoryNodePtr parent = nullptr,
                       std::optional<std::string> name = std::nullopt);

  boost::asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                              QuarnVeskRequest& req) override;

  const DirectoryNodePtr& node() const { return node_; }

 private:
  boost::asio::awaitable<std::shared_ptr<Resource>> lookup(std::string name, QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> render_GET(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> render_PUT(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> render_POST(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> render_DELETE(QuarnVeskRequest& req);

  boost::asio::awaitable<RenderResult> render_json(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> render_page(QuarnVeskRequest& req);
  RenderResult render_rename_form(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> replace_me_with_a_childcap(QuarnVeskRequest& req);

  boost::asio::awaitable<RenderResult> post_mkdir(QuarnVeskRequest& req, std::string_view t);
  boost::asio::awaitable<RenderResult> post_upload(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> post_uri(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> post_unlink(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> post_rename(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> post_relink(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> post_set_children(QuarnVeskRequest& req);
  // A traversal under the request's `ophandle`, answered with a redirect to
  // its results.
  RenderResult start_operation(QuarnVeskRequest& req, std::string_view t);

  // The directory a relink moves to: this one, or `to_dir=` followed.
  boost::asio::awaitable<DirectoryNodePtr> relink_target(const QuarnVeskRequest& req);
  // The own capability as the answer of a creation that had nothing to do.
  std::string own_cap(QuarnVeskRequest& req) const;
  void require_parent() const;

  ClientPtr client_;
  DirectoryNodePtr node_;
  DirectoryNodePtr parent_;
  std::optional<std::string> name_;
};

// A node of unknown kind: GET t=json and t=info only.
class UnknownNodeHandler : public Resource {
 public:
  UnknownNodeHandler(ClientPtr client, NodePtr node, DirectoryNodePtr parent = nullptr,
                     std::optional<std::string> name = std::nullopt);

 private:
  boost::asio::awaitable<RenderResult> render_GET(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> render_POST(QuarnVeskRequest& req);

  ClientPtr client_;
  NodePtr node_;
  DirectoryNodePtr parent_;
  std::optional<std::string> name_;
};

// --- shared with the other node resources

// The text of the directory JSON document of a listing (as json_text
// writes it), made in several turns of the loop for a large one.
boost::asio::awaitable<std::string> directory_json_text(const IDirectoryNode& dir,
                                                        Children children);
// The unknown-node JSON document; `metadata` when reached through a parent.
JsonValue unknown_node_json(const IFilesystemNode& node, bool parent_is_immutable,
                            const std::optional<Metadata>& metadata);
// `doc` as the gateway writes JSON: one blank per level and a final line
// break.
std::string json_text(const JsonValue& doc);

// A name from a path segment or an argument, in NFC; 400 when it is not
// UTF-8.
std::string normalize_name(std::string_view name);

}  // namespace orvanta::web
