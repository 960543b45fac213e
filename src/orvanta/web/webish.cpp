/*
 * Assembles the web gateway: a resource tree, a site that serves it, and a listener that runs as a
 * child service. Creation only wires these together; the port is opened when the service starts,
 * and the scheme, port and base URL become known then. The site's callbacks send failures and
 * access lines to the node's logs, with request targets censored first. The introducer variant
 * reuses the same set-up but mounts neither the private tree nor the plug-in and operations
 * resources.
 */
#include "orvanta/web/webish.h"

#include <cctype>
#include <charconv>

#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/log.h"
#include "orvanta/web/common.h"
#include "orvanta/web/operations.h"
#include "orvanta/web/private.h"
#include "platform/clock/clock.h"
#include "platform/structlog/action.h"
#include "platform/web/listener.h"
#include "platform/web/site.h"
#include "platform/web/static.h"

namespace orvanta::web {

namespace asio = boost::asio;
namespace pweb = platform::web;

// The listener as a child service: listening while started.
class WebListenerService : public platform::service::Service {
 public:
  WebListenerService(asio::any_io_executor ex, std::string endpoint,
                     std::shared_ptr<pweb::Site> site)
      : ex_(std::move(ex)), endpoint_(std::move(endpoint)), site_(std::move(site)) {}

  // Listening comes first, so when it throws the base class is never told that the service started
  // and listener() stays null.
  void start_service() override {
    listener_ = pweb::Listener::listen(ex_, endpoint_, site_);
    Service::start_service();
  }
  // The listener is closed before the site's server, so no new connection can arrive while the
  // existing ones are being shut down. After reset(), listener() is null again, and a later start
  // creates a fresh one.
  asio::awaitable<void> stop_service() override {
    co_await Service::stop_service();
    if (listener_) listener_->close();
    listener_.reset();
    site_->server()->close();
  }
  const std::shared_ptr<pweb::Listener>& listener() const { return listener_; }

 private:
  asio::any_io_executor ex_;
  std::string endpoint_;
  std::shared_ptr<pweb::Site> site_;
  std::shared_ptr<pweb::Listener> listener_;
};

void append_access_log_line(std::string& out, const pweb::AccessRecord& r) {
  out += r.peer_address.empty() ? std::string_view("unknown") : r.peer_address;
  out += ' ';
  out += r.method;
  out += ' ';
  append_censored_target(out, r.target);
  out += ' ';
  // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of room
  // and its error code is not checked.
  char number[24];
  out.append(number, static_cast<size_t>(
                         std::to_chars(number, number + sizeof number, r.status).ptr - number));
  out += ' ';
  if (r.body_bytes)
    out.append(number,
               static_cast<size_t>(
                   std::to_chars(number, number + sizeof number, *r.body_bytes).ptr - number));
  else
    out += '-';
}

std::shared_ptr<WebishServer> WebishServer::create(platform::clock::Clock& clock, GatewayNode node,
                                                   WebishOptions options,
                                                   std::shared_ptr<pweb::Resource> root) {
  if (!root) root = std::make_shared<pweb::Resource>();
  // The constructor is protected, which rules out make_shared. The root is passed as a copy
  // because children are still added to it below; the site shares the same object and so sees
  // them.
  std::shared_ptr<WebishServer> ws(new WebishServer(clock, root, std::move(options)));
  ws->setup_site();
  root->put_child("storage-plugins", std::make_shared<StoragePlugins>(
                                         std::move(node.get_client_storage_plugin_web_resources)));
  root->put_child("private", create_private_tree(std::move(node.get_auth_token), clock));
  auto operations = OphandleTable::create(clock);
  root->put_child("operations", operations);
  operations->service()->set_service_parent(*ws);
  return ws;
}

// The clock is kept by reference and must outlive the server. Only an endpoint with a leading
// digit is rewritten: "3456" becomes "tcp:3456", while "tcp:3456" and an empty string stay as they
// are.
WebishServer::WebishServer(platform::clock::Clock& clock, std::shared_ptr<pweb::Resource> root,
                           WebishOptions options)
    : clock_(clock), root_(std::move(root)), options_(std::move(options)) {
  set_name("webish");
  endpoint_ = options_.webport;
  if (!endpoint_.empty() && std::isdigit(static_cast<unsigned char>(endpoint_[0])))
    endpoint_ = "tcp:" + endpoint_;
}

// Runs once, after construction and before the service starts, since start_service() uses the
// listener made here.
void WebishServer::setup_site() {
  if (options_.staticdir)
    root_->put_child("static", std::make_shared<pweb::StaticDirectory>(*options_.staticdir));
  pweb::SiteOptions so;
  so.headers.add("X-Frame-Options", "DENY");
  so.headers.add("Referrer-Policy", "no-referrer");
  so.temp_file_maker = options_.temp_file_maker;
  so.memory_body_limit = 1048576;
  so.watch_body = options_.watch_body;
  so.run_off_loop = [](std::function<void()> job) { return util::defer_to_thread(std::move(job)); };
  // The log entry gets the kind of failure, not its message, and the censored target; the client's
  // answer is built separately by error_response().
  so.on_failure = [](pweb::SiteRequest& req, std::exception_ptr failure) {
    platform::structlog::log_message("orvanta:web:failure",
                                     {{"uri", censor_target(req.http.target)},
                                      {"method", req.method()},
                                      {"exception", failure_type(failure)}});
    return error_response(req, failure);
  };
  so.access_log = [](const pweb::AccessRecord& r) {
    // What log::msg makes of the text and the facility, without building
    // fields to be taken apart again.
    log::Event e;
    e.message = "web: ";
    append_access_log_line(e.message, r);
    e.facility = "quarn.webish";
    log::EventLog::global().add(std::move(e));
  };
  so.on_error = [](std::string_view what, std::exception_ptr failure) {
    log::msg("web: failure in " + std::string(what) + ": " + failure_type(failure),
             {{"facility", "quarn.webish"}, {"level", log::UNUSUAL}});
  };
  site_ = pweb::Site::create(root_, clock_, std::move(so));
  listener_ = std::make_shared<WebListenerService>(clock_.get_executor(), endpoint_, site_);
  listener_->set_service_parent(*this);
}

void WebishServer::start_service() {
  // The base call starts the child listener, so it must come before the listener is read. The port
  // is taken from the listener, not parsed from the endpoint text.
  MultiService::start_service();
  const auto& l = listener_->listener();
  if (!l) {
    log::msg("couldn't find out the scheme or port for the web-API server",
             {{"facility", "quarn.webish"}, {"level", log::WEIRD}});
    throw AssertionError("couldn't find out the scheme or port for the web-API server");
  }
  scheme_ = l->scheme();
  port_ = l->port();
  // The host is the loopback address whatever the endpoint says. The file is written last, so it
  // appears only once the port is really open.
  url_ = *scheme_ + "://127.0.0.1:" + std::to_string(*port_) + "/";
  if (options_.nodeurl_path)
    util::write_atomically(options_.nodeurl_path->string(), *url_ + "\n", "t");
}

const std::string& WebishServer::getURL() const {
  if (!url_) throw AssertionError("the web-API server is not listening yet");
  return *url_;
}

uint16_t WebishServer::getPortnum() const {
  if (!port_) throw AssertionError("the web-API server is not listening yet");
  return *port_;
}

std::shared_ptr<IntroducerWebishServer> IntroducerWebishServer::create(
    platform::clock::Clock& clock, WebishOptions options, std::shared_ptr<pweb::Resource> root) {
  // Replaces whatever the caller put in the options, so request bodies never go to a directory of
  // the caller's choice.
  options.temp_file_maker = pweb::anonymous_temp_file_maker();
  if (!root) root = std::make_shared<pweb::Resource>();
  std::shared_ptr<IntroducerWebishServer> ws(
      new IntroducerWebishServer(clock, root, std::move(options)));
  ws->setup_site();
  return ws;
}

}  // namespace orvanta::web
