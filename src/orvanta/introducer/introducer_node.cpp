/*
 * Builds an introducer node from its directory: configuration, connection providers and main tub
 * first, then the introducer service, then an optional web page. create_introducer prepares the
 * parts and hands them to IntroducerNode::create, which constructs the node and runs its two init
 * steps. init_introducer must come first, because init_web gives the page a view of service_. The
 * service, web server and providers are all attached to the node as their service parent.
 */
#include "orvanta/introducer/introducer_node.h"

#include <filesystem>

#include "orvanta/introducer/server.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/i2p_provider.h"
#include "orvanta/util/tor_provider.h"
#include "orvanta/version.h"
#include "orvanta/web/introducer_page.h"
#include "orvanta/web/webish.h"
#include "platform/rpc/tub.h"

namespace orvanta::introducer {

namespace fs = std::filesystem;

// The shared_ptr owns the node before either init step runs, so an exception from one of them
// destroys the half-built node instead of leaking it.
std::shared_ptr<IntroducerNode> IntroducerNode::create(
    platform::clock::Clock& clock, Config config, MainTub main_tub,
    std::shared_ptr<util::i2p_provider::Provider> i2p_provider,
    std::shared_ptr<util::tor_provider::Provider> tor_provider) {
  std::shared_ptr<IntroducerNode> node(
      new IntroducerNode(clock, std::move(config), std::move(main_tub), std::move(i2p_provider),
                         std::move(tor_provider)));
  node->init_introducer();
  node->init_web();
  return node;
}

void IntroducerNode::init_introducer() {
  // Checked before anything is created or moved, so a refused configuration leaves the URL files
  // as they were.
  if (!tub_listening())
    throw ValueError(
        "config error: we are Introducer, but tub is not listening ('tub.port=' is empty)");
  service_ = IntroducerService::create(clock(), version_string());
  service_->set_service_parent(*this);

  const std::string old_file = config().get_config_path({"introducer.furl"});
  const std::string private_file = config().get_private_path({"introducer.furl"});
  // An old file alone is moved to the private path, both together are an error, and otherwise
  // nothing changes. This has to happen before register_reference, which is given the private
  // path.
  if (fs::exists(old_file)) {
    if (fs::exists(private_file))
      throw FurlFileConflictError("Introducer has both " + old_file + " and " + private_file +
                                  ", so its URL is ambiguous: keep the wanted URL in " +
                                  private_file + ", remove " + old_file +
                                  ", and if the URL changes, tell every member of the grid.");
    util::rename(old_file, private_file);
  }
  introducer_url_ =
      tub()->register_reference(service_->remote_object(), std::nullopt, private_file);
  // Logs where the URL is kept, not the URL itself.
  log(" introducer can be found in " + repr(private_file), {{"facility", "quarn.introducer"}});
}

void IntroducerNode::init_web() {
  std::optional<std::string> webport = config().get_config("node", "web.port", std::nullopt);
  // An unset or empty port means that the node runs without a web server.
  if (!webport || webport->empty()) return;
  log("init_web(webport=" + *webport + ")");
  // The introducer's own page joins the root of this server.
  web::WebishOptions options;
  options.webport = *webport;
  options.nodeurl_path = config().get_config_path({"node.url"});
  options.staticdir =
      config().get_config_path({config().get_config("node", "web.static", "public_html")});
  platform::clock::Clock& c = clock();
  // The lambda refers to the clock object itself, not to this function's local name, so it stays
  // valid after the return as long as the clock outlives the web server.
  auto root = web::make_introducer_root(web::view_of(service_), to_text(util::b2a(nodeid().view())),
                                        [&c] { return c.now(); });
  web::IntroducerWebishServer::create(c, std::move(options), std::move(root))
      ->set_service_parent(*this);
}

boost::asio::awaitable<std::shared_ptr<IntroducerNode>> create_introducer(
    std::string basedir, platform::clock::Clock& clock) {
  // private/ is made whenever it is missing, not only with a new node
  // directory: the main tub keeps its identity there.
  create_node_dir(basedir, CLIENT_PRIVATE_README);
  Config config = read_config(basedir, "client.port", {"introducer.furl"}, common_valid_config());
  // Both providers must exist before the handlers and the tub, which are built from them.
  auto i2p = util::i2p_provider::create(clock, config);
  auto tor = util::tor_provider::create(clock, config);
  auto [default_handlers, handlers] = create_connection_handlers(config, *i2p, *tor);
  TubOptions tub_options = create_tub_options(config);
  MainTub main_tub =
      create_main_tub(clock, config, tub_options, default_handlers, handlers, *i2p, *tor);
  // The configuration is moved away here, so everything that reads it has to come earlier. The
  // providers are passed as shared pointers and stay usable below.
  std::shared_ptr<IntroducerNode> node =
      IntroducerNode::create(clock, std::move(config), std::move(main_tub), i2p, tor);
  i2p->set_service_parent(*node);
  tor->set_service_parent(*node);
  co_return node;
}

}  // namespace orvanta::introducer
