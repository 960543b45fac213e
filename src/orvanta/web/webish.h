// The node's web server: the service "webish" with its site and listener.
//
//   WebishOptions o;
//   o.webport = "3456";                          // becomes "tcp:3456"
//   o.temp_file_maker = anonymous_temp_file_maker(node_dir / "tmp");
//   o.nodeurl_path = node_dir / "node.url";
//   o.staticdir = node_dir / "public_html";
//   auto ws = WebishServer::create(clock, {get_token, get_plugins}, o);
//   ws->set_service_parent(client);              // listens when started
//   ws->getURL();                                // "http://127.0.0.1:3456/"
//
// Every response carries X-Frame-Options: DENY and Referrer-Policy:
// no-referrer; each one adds a line "web: <ip> <method> <censored target>
// <status> <length>" to the node's log. A port that cannot be listened on
// fails the start, and node.url is then not written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/web/storage_plugins.h"
#include "platform/service/service.h"
#include "platform/web/resource.h"
#include "platform/web/server.h"
#include "platform/web/spool.h"

namespace platform::clock {
class Clock;
}
namespace platform::web {
class Site;
}

namespace orvanta::web {

// What the gateway asks of the client node.
struct GatewayNode {
  // The current API token (private/api_auth_token).
  std::function<std::string()> get_auth_token;
  // The web resources of the enabled client storage plug-ins.
  std::function<PluginResources()> get_client_storage_plugin_web_resources;
};

struct WebishOptions {
  // An endpoint description; one that begins with a digit gets "tcp:".
  std::string webport;
  // Where large request bodies go; the system's temporary directory when
  // not set.
  platform::web::TempFileMaker temp_file_maker;
  std::optional<std::filesystem::path> nodeurl_path;
  // What watches a request body as it arrives (see SiteOptions::watch_body).
  std::function<std::shared_ptr<platform::web::BodyWatcher>(const platform::web::Request&)>
      watch_body;
  // Served as /static/ when set.
  std::optional<std::filesystem::path> staticdir;
};

// Appends the access-log line of one answer (without the "web: " it is
// logged with).
void append_access_log_line(std::string& out, const platform::web::AccessRecord& record);

class WebishServer : public platform::service::MultiService {
 public:
  // `root` is the client node's root resource (a plain one when null);
  // the server adds "static", "private" and "storage-plugins" to it.
  static std::shared_ptr<WebishServer> create(platform::clock::Clock& clock, GatewayNode node,
                                              WebishOptions options,
                                              std::shared_ptr<platform::web::Resource> root = {});

  void start_service() override;

  // The base URL and the port once listening; AssertionError before.
  const std::string& getURL() const;
  uint16_t getPortnum() const;

  const std::shared_ptr<platform::web::Resource>& root() const { return root_; }
  const std::shared_ptr<platform::web::Site>& site() const { return site_; }
  const std::string& endpoint() const { return endpoint_; }

 protected:
  WebishServer(platform::clock::Clock& clock, std::shared_ptr<platform::web::Resource> root,
               WebishOptions options);
  // Builds the site over the root and adds the listener.
  void setup_site();

 private:
  platform::clock::Clock& clock_;
  std::shared_ptr<platform::web::Resource> root_;
  WebishOptions options_;
  std::string endpoint_;
  std::shared_ptr<platform::web::Site> site_;
  std::shared_ptr<class WebListenerService> listener_;
  std::optional<std::string> scheme_;
  std::optional<uint16_t> port_;
  std::optional<std::string> url_;
};

// The introducer node's reduced gateway: no plug-in mount, no private
// tree, temporary files in the system's temporary directory.
class IntroducerWebishServer : public WebishServer {
 public:
  // `root` is the introducer's page (a plain resource when null); the
  // server adds "static" to it.
  static std::shared_ptr<IntroducerWebishServer> create(
      platform::clock::Clock& clock, WebishOptions options,
      std::shared_ptr<platform::web::Resource> root = {});

 private:
  using WebishServer::WebishServer;
};

}  // namespace orvanta::web
