/*
 * Sets up what every node type shares: constructing a Node opens a log tub on a socket of its own,
 * publishes the event log through it, attaches the main tub and finally tries to raise the
 * open-files limit. The log tub is attached to the service parent before the main tub, and that
 * order decides how MultiService starts and stops them. Messages pass through Node::log, which
 * supplies a default facility before handing them to the event log.
 */
#include "orvanta/node.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "orvanta/log_publisher.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/i2p_provider.h"
#include "orvanta/util/tor_provider.h"
#include "orvanta/version.h"
#include "platform/clock/clock.h"
#include "platform/rpc/tub.h"

namespace orvanta {

namespace {

constexpr const char* kNodeFacility = "quarn.node";

// A facility already among the fields wins; the default only fills a gap.
log::Json with_facility(log::Json fields) {
  if (!fields.contains("facility")) fields["facility"] = kNodeFacility;
  return fields;
}

// A listening TCP socket on an unused port of every IPv4 interface, handed
// over as a descriptor so that no other process can take the port between
// choosing and listening.
int listen_on_unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw OSError(errno, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // close() may overwrite errno, so the cause is saved before the descriptor is released.
    int e = errno;
    ::close(fd);
    throw OSError(e, "listening for the log endpoint");
  }
  return fd;
}

// RLIM_INFINITY becomes nullopt, so later comparisons such as soft >= 1024 never meet the
// platform's sentinel number; to_rlim is the inverse.
std::optional<uint64_t> from_rlim(rlim_t v) {
  if (v == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(v);
}

rlim_t to_rlim(std::optional<uint64_t> v) { return v ? static_cast<rlim_t>(*v) : RLIM_INFINITY; }

// Unlimited prints as -1: soft 256 with no hard limit gives "(256, -1)".
std::string limit_text(const FileLimits& l) {
  auto one = [](std::optional<uint64_t> v) { return v ? std::to_string(*v) : std::string("-1"); };
  return "(" + one(l.soft) + ", " + one(l.hard) + ")";
}

}  // namespace

std::string format_time_quarn_style(double when) {
  // Rounding down keeps the fraction non-negative before 1970 too: -0.25 splits into second -1 and
  // 750000 microseconds.
  double whole = std::floor(when);
  auto secs = static_cast<time_t>(whole);
  auto micros = static_cast<int64_t>((when - whole) * 1e6);
  // For a tiny negative time the subtraction can round to exactly 1.0, which would print a
  // four-digit ".1000".
  if (micros > 999999) micros = 999999;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", buf, micros / 1000);
}

std::optional<FileLimits> wanted_open_files_limits(const FileLimits& current) {
  if (!current.soft || *current.soft >= 1024) return std::nullopt;
  // Soft 256 with hard 4096 asks for 4096 and 4096; a hard limit that is 0, huge or unlimited
  // falls through to unlimited.
  if (current.hard && *current.hard > 0 && *current.hard < 1000000)
    return FileLimits{current.hard, current.hard};
  return FileLimits{std::nullopt, std::nullopt};
}

void increase_rlimits() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log::msg("unable to read RLIMIT_NOFILE", {{"facility", kNodeFacility}, {"errno", errno}});
    return;
  }
  FileLimits current{from_rlim(rl.rlim_cur), from_rlim(rl.rlim_max)};
  std::optional<FileLimits> wanted = wanted_open_files_limits(current);
  if (!wanted) return;
  auto set = [](const FileLimits& l) {
    rlimit r{to_rlim(l.soft), to_rlim(l.hard)};
    return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
  };
  bool ok = set(*wanted);
  if (ok && !wanted->soft) {
    // Unlimited may be granted without moving the soft limit.
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) == 0 && from_rlim(now.rlim_cur) == current.soft)
      ok = set(FileLimits{3200, std::nullopt});
  }
  if (!ok) {
    // ok is false only when the last setrlimit call failed, so errno is still that call's; a call
    // added in between could spoil it.
    if (errno == EPERM || errno == EINVAL) {
      log::msg(log::Format{"unable to set RLIMIT_NOFILE: current value %(current)s"},
               {{"facility", kNodeFacility}, {"current", limit_text(current)}});
    } else {
      log::msg("unable to set RLIMIT_NOFILE",
               {{"facility", kNodeFacility}, {"error", std::strerror(errno)}});
    }
  }
}

// nodeid_ reads the member main_tub_, which is declared before it and so already holds the tub;
// the parameter has been moved from by then. The tub must not be null.
Node::Node(platform::clock::Clock& clock, Config config, MainTub main_tub,
           std::shared_ptr<util::i2p_provider::Provider> i2p_provider,
           std::shared_ptr<util::tor_provider::Provider> tor_provider)
    : clock_(clock),
      config_(std::move(config)),
      main_tub_(std::move(main_tub)),
      i2p_(std::move(i2p_provider)),
      tor_(std::move(tor_provider)),
      nodeid_(main_tub_.tub->tub_id_bytes()) {
  // setup_logging registers its publisher with log_tub_, so the tub must exist first.
  create_log_tub();
  setup_logging();
  config_.write_config_file("my_nodeid", to_text(util::b2a(nodeid_.view())) + "\n");
  main_tub_.tub->set_service_parent(*this);
  log("Node constructed. " + version_string());
  increase_rlimits();
}

Node::~Node() = default;

void Node::create_log_tub() {
  log_tub_ = std::make_shared<platform::rpc::Tub>(clock_.get_executor(), &clock_);
  int fd = listen_on_unused_port();
  uint16_t port = 0;
  try {
    // A throw here leaves the descriptor with this function, which closes it before passing the
    // error on.
    port = log_tub_->listen_on_fd(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  log_tub_->set_location("localhost:" + std::to_string(port));
  log(log::Format{"Log Tub location set to 127.0.0.1:%(port)s"}, {{"port", port}});
  log_tub_->set_service_parent(*this);
}

void Node::setup_logging() {
  const std::string furl_file = config_.get_private_path({"logport.furl"});
  std::error_code ignored;
  // A file left by an earlier run is dropped before registration; the error_code overload keeps a
  // missing file from throwing.
  std::filesystem::remove(furl_file, ignored);
  log_publisher_ = LogPublisher::create(clock_.get_executor());
  log_tub_->register_reference(log_publisher_, std::nullopt, furl_file);
  // With the option absent or empty, log_gatherer_ stays null, which stop_service allows for.
  if (auto gatherer = config_.get_config("node", "log_gatherer.furl", std::nullopt);
      gatherer && !gatherer->empty()) {
    log_gatherer_ = connect_log_gatherer(*log_tub_, *gatherer, log_tub_->tub_id(), log_publisher_);
  }
  log::EventLog::global().set_incident_dir(config_.get_config_path({"logs", "incidents"}));
}

bool Node::tub_listening() const { return !main_tub_.tub->get_location().empty(); }

std::string Node::short_nodeid() const { return to_text(util::b2a(nodeid_.view())).substr(0, 8); }

log::MessageId Node::log(std::string_view message, log::Json fields) {
  return log::msg(message, with_facility(std::move(fields)));
}

log::MessageId Node::log(log::Format format, log::Json fields) {
  return log::msg(format, with_facility(std::move(fields)));
}

void Node::start_service() {
  log("Node.startService");
  log("My pid: " + std::to_string(::getpid()));
  MultiService::start_service();
  // nodetype() is pure virtual here, so it can be asked for now but not from Node's constructor.
  log(fmt::format("{} running", nodetype()));
}

boost::asio::awaitable<void> Node::stop_service() {
  log("Node.stopService");
  // Reconnecting ends before the log tub it works through is stopped with the other children.
  if (log_gatherer_) log_gatherer_->stop_connecting();
  co_await MultiService::stop_service();
}

}  // namespace orvanta
