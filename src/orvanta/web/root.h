// The root of the client node's web gateway and its own children: /uri and
// /cap (unlinked uploads and directory creations, and every node by its
// capability), /file and /named (downloads under a chosen name) and
// /report_incident.
//
//   auto root = Root::create(client_weak, [&clock] { return clock.now(); });
//   WebishServer::create(clock, gateway_node, options, root);
//
// Children below the root: "uri", "cap", "private" (added by the server),
// "file", "named", "status", "statistics", "report_incident", the packaged
// static files; and, looked up per request, "" (the root itself),
// "helper_status" and "storage" (404 when the node has none).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "orvanta/web/common.h"
#include "orvanta/web/handlers.h"
#include "orvanta/web/pages.h"

namespace orvanta::web {

class Root : public MultiFormatResource {
 public:
  static std::shared_ptr<Root> create(std::weak_ptr<Client> client, NowFn now);

  boost::asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                              QuarnVeskRequest& req) override;

 private:
  Root(std::weak_ptr<Client> client, NowFn now);

  std::weak_ptr<Client> client_;
  NowFn now_;
};

// /uri and /cap.
class URIHandler : public Resource {
 public:
  explicit URIHandler(std::weak_ptr<Client> client);

  // The node of a capability segment; an empty segment redirects to the
  // target without empty segments.
  boost::asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                              QuarnVeskRequest& req) override;

 private:
  boost::asio::awaitable<RenderResult> render_GET(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> render_PUT(QuarnVeskRequest& req);
  boost::asio::awaitable<RenderResult> render_POST(QuarnVeskRequest& req);

  std::weak_ptr<Client> client_;
};

// /file and /named.
class FileHandler : public Resource {
 public:
  explicit FileHandler(std::weak_ptr<Client> client);

  boost::asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                              QuarnVeskRequest& req) override;

 private:
  std::weak_ptr<Client> client_;
};

// /report_incident: POST logs the user's `details` at level WEIRD, which
// saves an incident report.
class IncidentReporter : public Resource {
 public:
  boost::asio::awaitable<RenderResult> render(QuarnVeskRequest& req) override;
};

// The client node, or RuntimeError once it is gone.
ClientPtr lock_client(const std::weak_ptr<Client>& client);

}  // namespace orvanta::web
