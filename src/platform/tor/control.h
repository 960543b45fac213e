// A client of Tor's control protocol: authentication by cookie (or none),
// configuration and information queries, and ephemeral onion services; and
// the launching of a Tor process that this program controls.
//
//   auto tor = co_await TorControl::connect(clock, "unix:/var/run/tor/control");
//   OnionService s = co_await tor->add_onion("3457 127.0.0.1:41234");
//   // s.hostname() == "<56 letters>.onion"; s.private_key == "ED25519-V3:..."
//   co_await tor->del_onion(s.service_id);
//
// Each command's reply must arrive within the connection's timeout, or the
// connection closes and the call throws DaemonTimeoutError.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/clock/clock.h"
#include "platform/tor/stream.h"

namespace platform::tor {

// Tor answered a command with an error status; the text carries Tor's.
PLATFORM_ERROR(TorCommandError, Error, "platform.tor.TorCommandError");
// A launched Tor did not come up.
PLATFORM_ERROR(TorLaunchError, Error, "platform.tor.TorLaunchError");

inline constexpr double kDefaultControlTimeout = 120;

// One reply: its status and the text of each line (after the status and
// separator); a data block ("250+key=" ... ".") is joined into its line
// with line ends.
struct Reply {
  int status = 0;
  std::vector<std::string> lines;
};

struct OnionService {
  std::string service_id;   // the host name without ".onion"
  std::string private_key;  // "ED25519-V3:<base64>" (empty when a given key was used)
  std::string hostname() const { return service_id + ".onion"; }
};

// The fields of a PROTOCOLINFO line such as
// `AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE="/x/control_auth_cookie"`:
// key to unquoted value. Exposed for tests.
std::map<std::string, std::string> parse_reply_fields(std::string_view text);

class TorControl {
 public:
  // Connects to "unix:PATH" or "tcp:HOST:PORT" and authenticates.
  static boost::asio::awaitable<std::shared_ptr<TorControl>> connect(
      clock::Clock& clock, std::string endpoint, double timeout = kDefaultControlTimeout);

  explicit TorControl(LineStream stream);
  ~TorControl();

  // Sends one command line and reads its reply. A status other than 2xx
  // throws TorCommandError.
  boost::asio::awaitable<Reply> command(std::string line);
  // GETINFO of one key: its value.
  boost::asio::awaitable<std::string> get_info(std::string key);
  // The first IPv4 SOCKS listener Tor has open, as "tcp:HOST:PORT".
  boost::asio::awaitable<std::string> socks_endpoint();
  // Adds an ephemeral onion service for `ports` ("<external> <target>",
  // e.g. "3457 127.0.0.1:41234") with a new ED25519-V3 key, or with
  // `private_key` ("ED25519-V3:<base64>"). It lives as long as this
  // connection, unless removed.
  boost::asio::awaitable<OnionService> add_onion(std::string ports,
                                                 std::optional<std::string> private_key = {});
  boost::asio::awaitable<void> del_onion(std::string service_id);
  // Tor exits when this connection closes.
  boost::asio::awaitable<void> take_ownership();

  void close();
  const std::string& endpoint() const { return stream_.peer(); }

 private:
  boost::asio::awaitable<void> authenticate();
  boost::asio::awaitable<Reply> read_reply();

  LineStream stream_;
  bool busy_ = false;
};

// A Tor process started by this program, with its control connection.
struct LaunchedTor {
  int64_t pid = 0;
  std::string control_endpoint;  // "unix:<path>"
  uint16_t socks_port = 0;
  std::shared_ptr<TorControl> control;
};

struct LaunchOptions {
  std::string executable;    // run as given; empty: "tor" found on the search path
  std::string data_dir;      // created with mode 0700 when missing
  std::string control_path;  // the unix control socket
  uint16_t socks_port = 0;
  double timeout = kDefaultControlTimeout;
};

// Starts Tor with its data directory, a control socket with cookie
// authentication and a SOCKS port, waits (polling on the clock) until the
// control socket answers, authenticates and takes ownership, so that Tor
// ends with this program. Does not wait for Tor to reach the network.
// TorLaunchError when the executable cannot be started, exits, or the
// control socket does not answer within the timeout (the process is then
// killed). `options` must outlive the call.
boost::asio::awaitable<LaunchedTor> launch_tor(clock::Clock& clock, const LaunchOptions& options);

// Ends a launched Tor: closes its owning control connection, then stops
// and reaps the process (SIGTERM, SIGKILL after 5 seconds on the clock).
// Does nothing more once it has run.
boost::asio::awaitable<void> end_tor(clock::Clock& clock, LaunchedTor& tor);

// The path of `name` found on the search path, or none.
std::optional<std::string> which(std::string_view name);

}  // namespace platform::tor
