/*
 * Speaks Tor's control protocol over a LineStream, and starts and stops a Tor process. Connecting
 * opens the stream, asks Tor which authentication it takes and answers before the object is handed
 * out; later requests go through command(), which writes one line, reads the complete reply and
 * turns a status outside 2xx into an exception. launch_tor spawns the program, polls until such a
 * connection succeeds and makes it the owning one. end_tor closes that connection first, then
 * signals and reaps the process.
 */
#include "platform/tor/control.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace platform::tor {

namespace asio = boost::asio;

namespace {

// Bounds what one reply may collect, so a peer that never sends a final line cannot make the list
// grow without end.
constexpr size_t kMaxReplyLines = 1000;
constexpr size_t kCookieLength = 32;

std::string hex(std::string_view data) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: a negative char from 0x80 up would index outside the digits.
  // 0xAF gives "AF", so a cookie of 32 bytes becomes 64 digits.
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Text that goes into a command line must not end the command or start
// another one.
bool safe_token(std::string_view s, std::string_view extra) {
  // Empty text is refused too, so callers also use this to catch a missing argument. Spaces and
  // line ends pass only if `extra` lists them, which no caller here does.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Walks the text once, one space-separated field per round. `A=1 B="x y" C` gives A to "1", B to
// "x y" and C to "". A repeated key keeps its last value.
std::map<std::string, std::string> parse_reply_fields(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t key_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ' ') ++i;
    std::string key(text.substr(key_start, i - key_start));
    if (i >= text.size() || text[i] == ' ') {
      if (!key.empty()) out[key] = "";
      continue;
    }
    ++i;  // '='
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        // The backslash is dropped and the next character taken as it stands, so an escaped quote
        // becomes part of the value instead of ending it.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i++]);
      }
      // Without a closing quote this moves i one past the end; the outer loop then stops and
      // nothing more is read.
      ++i;  // closing quote
    } else {
      while (i < text.size() && text[i] != ' ') value.push_back(text[i++]);
    }
    out[key] = value;
  }
  return out;
}

TorControl::TorControl(LineStream stream) : stream_(std::move(stream)) {}

TorControl::~TorControl() { stream_.close(); }

asio::awaitable<std::shared_ptr<TorControl>> TorControl::connect(clock::Clock& clock,
                                                                 std::string endpoint,
                                                                 double timeout) {
  Endpoint ep = parse_client_endpoint(endpoint);
  LineStream s = co_await LineStream::connect(clock, ep, timeout);
  auto control = std::make_shared<TorControl>(std::move(s));
  co_await control->authenticate();
  co_return control;
}

// Collects lines until one with a space after its status. "250-a=1" and then "250 OK" give status
// 250 and the lines "a=1" and "OK"; the status kept is that of the last line.
asio::awaitable<Reply> TorControl::read_reply() {
  Reply reply;
  while (true) {
    if (reply.lines.size() >= kMaxReplyLines)
      throw ProtocolError(fmt::format("the reply of {} is too long", stream_.peer()));
    std::string line = co_await stream_.read_line();
    // The length test comes first because the digits and the separator are read by index. "250 "
    // with no text after it is the shortest line accepted.
    if (line.size() < 4 || line[0] < '0' || line[0] > '9' || line[1] < '0' || line[1] > '9' ||
        line[2] < '0' || line[2] > '9')
      throw ProtocolError(fmt::format("{} sent a malformed reply line", stream_.peer()));
    reply.status = std::stoi(line.substr(0, 3));
    char sep = line[3];
    std::string text = line.substr(4);
    if (sep == '+') {
      // A data block up to a line of one ".".
      size_t bytes = 0;
      while (true) {
        std::string data = co_await stream_.read_line();
        if (data == ".") break;
        // A data line that begins with a dot arrives with that dot doubled, which is how a lone
        // "." can mark the end. The end test must therefore come before the extra dot is removed.
        if (data.starts_with("..")) data.erase(0, 1);
        // The line limit does not bound a block, since the whole block joins one entry, so its
        // bytes are counted here.
        bytes += data.size();
        if (bytes > LineStream::kMaxLine)
          throw ProtocolError(fmt::format("the reply of {} is too long", stream_.peer()));
        // "250+k=" followed by "a", "b" and "." becomes "k=\na\nb".
        text += "\n" + data;
      }
    } else if (sep != '-' && sep != ' ') {
      throw ProtocolError(fmt::format("{} sent a malformed reply line", stream_.peer()));
    }
    reply.lines.push_back(std::move(text));
    if (sep == ' ') co_return reply;
  }
}

asio::awaitable<Reply> TorControl::command(std::string line) {
  // A reply does not say which command it answers, so two commands under way at once could take
  // each other's lines. A second caller is refused, not queued.
  if (busy_) throw ProtocolError("one Tor control command at a time");
  busy_ = true;
  // Clears the flag on every way out, exceptions included; otherwise one failed command would
  // block all later ones. It points into this object, so the TorControl must outlive the call.
  struct Done {
    bool* b;
    ~Done() { *b = false; }
  } done{&busy_};
  co_await stream_.write(line + "\r\n");
  Reply reply = co_await read_reply();
  // Integer division keeps the first digit: 250 and 251 give 2, 515 gives 5.
  if (reply.status / 100 != 2) {
    // Only the command's first word goes into the error text, which keeps the cookie of
    // AUTHENTICATE and the key of ADD_ONION out of it.
    std::string word = line.substr(0, line.find(' '));
    throw TorCommandError(fmt::format("Tor refused {}: {} {}", word, reply.status,
                                      reply.lines.empty() ? "" : reply.lines.back()));
  }
  co_return reply;
}

namespace {

// The AUTHENTICATE command for what PROTOCOLINFO offered: none, or the
// cookie read from the file Tor named.
std::string authenticate_line(const Reply& info, const std::string& peer) {
  std::string methods, cookie_file;
  for (const std::string& l : info.lines) {
    if (!l.starts_with("AUTH ")) continue;
    auto fields = parse_reply_fields(std::string_view(l).substr(5));
    methods = fields["METHODS"];
    cookie_file = fields["COOKIEFILE"];
  }
  bool null = false, cookie = false;
  size_t start = 0;
  // Splits at the commas and compares whole names, so SAFECOOKIE alone does not count as COOKIE.
  // For "NULL,COOKIE" the pieces start at 0 and 5; start then becomes 12, past the length of 11,
  // and the loop ends.
  while (start <= methods.size()) {
    size_t comma = methods.find(',', start);
    if (comma == std::string::npos) comma = methods.size();
    std::string_view m = std::string_view(methods).substr(start, comma - start);
    null = null || m == "NULL";
    cookie = cookie || m == "COOKIE";
    start = comma + 1;
  }
  // No authentication is preferred when offered, so the cookie file need not be readable in that
  // case.
  if (null) return "AUTHENTICATE";
  if (!cookie || cookie_file.empty())
    throw ProtocolError(
        fmt::format("Tor at {} asks for authentication this client does not support (methods: {})",
                    peer, methods));
  // The path Tor named is opened on this machine, so cookie authentication needs both programs to
  // see the same file.
  std::ifstream f(cookie_file, std::ios::binary);
  if (!f) throw OSError(errno, cookie_file);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (data.size() != kCookieLength)
    throw ProtocolError(
        fmt::format("Tor's cookie file {} is not {} bytes long", cookie_file, kCookieLength));
  return "AUTHENTICATE " + hex(data);
}

}  // namespace

asio::awaitable<void> TorControl::authenticate() {
  Reply info = co_await command("PROTOCOLINFO 1");
  co_await command(authenticate_line(info, stream_.peer()));
}

asio::awaitable<std::string> TorControl::get_info(std::string key) {
  if (!safe_token(key, "/-_.")) throw ValueError("bad GETINFO key");
  Reply reply = co_await command("GETINFO " + key);
  for (const std::string& l : reply.lines) {
    // The "=" is part of the comparison, so a longer key that merely begins with this one does not
    // match.
    if (l.starts_with(key + "=")) {
      std::string value = l.substr(key.size() + 1);
      if (value.starts_with("\n")) value.erase(0, 1);  // a data block
      co_return value;
    }
  }
  throw ProtocolError(fmt::format("Tor's answer to GETINFO lacks {}", key));
}

asio::awaitable<std::string> TorControl::socks_endpoint() {
  std::string listeners = co_await get_info("net/listeners/socks");
  // Space-separated quoted addresses: "127.0.0.1:9050" "unix:/path".
  size_t i = 0;
  // Takes the quotes in pairs; an unpaired one ends the search. `"unix:/p" "h:9050"` skips the
  // first entry and returns "tcp:h:9050".
  while ((i = listeners.find('"', i)) != std::string::npos) {
    size_t end = listeners.find('"', i + 1);
    if (end == std::string::npos) break;
    std::string addr = listeners.substr(i + 1, end - i - 1);
    // Must move past the closing quote before any continue, or the next round would take that
    // quote for an opening one.
    i = end + 1;
    // IPv4 listeners only: endpoint descriptions have no form for IPv6.
    if (addr.starts_with("unix:") || addr.starts_with("[")) continue;
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) continue;
    co_return "tcp:" + addr;
  }
  throw ProtocolError(fmt::format("Tor at {} has no SOCKS listener", stream_.peer()));
}

asio::awaitable<OnionService> TorControl::add_onion(std::string ports,
                                                    std::optional<std::string> private_key) {
  // Splits at the first space. The second part may hold no further space, so exactly two words
  // pass: "3457 h:80" is sent as "Port=3457,h:80".
  size_t space = ports.find(' ');
  if (space == std::string::npos || !safe_token(ports.substr(0, space), "") ||
      !safe_token(ports.substr(space + 1), ".:[]"))
    throw ValueError(fmt::format("bad onion service ports '{}'", ports));
  std::string key_spec = "NEW:ED25519-V3";
  if (private_key) {
    // A key is a type and its data joined by a colon, as in the default above, so text without a
    // colon is refused before anything is sent.
    if (!safe_token(*private_key, "+/=:-") || private_key->find(':') == std::string::npos)
      throw ValueError("the onion service's private key is malformed");
    key_spec = *private_key;
  }
  Reply reply = co_await command("ADD_ONION " + key_spec + " Port=" + ports.substr(0, space) + "," +
                                 ports.substr(space + 1));
  OnionService service;
  for (const std::string& l : reply.lines) {
    if (l.starts_with("ServiceID=")) service.service_id = l.substr(10);
    if (l.starts_with("PrivateKey=")) service.private_key = l.substr(11);
  }
  // A missing ServiceID line leaves the id empty, which the check refuses just like a malformed
  // id.
  if (!safe_token(service.service_id, ""))
    throw ProtocolError("Tor's answer to ADD_ONION lacks a service id");
  co_return service;
}

asio::awaitable<void> TorControl::del_onion(std::string service_id) {
  if (!safe_token(service_id, "")) throw ValueError("bad onion service id");
  co_await command("DEL_ONION " + service_id);
}

asio::awaitable<void> TorControl::take_ownership() { co_await command("TAKEOWNERSHIP"); }

void TorControl::close() { stream_.close(); }

std::optional<std::string> which(std::string_view name) {
  // A name with a slash is a path already and is returned without a check that it exists.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The loop also visits an empty last entry. An empty entry stands for the current directory:
  // "/a::/b" tries "/a", "." and "/b".
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string dir(dirs.substr(start, colon - start));
    start = colon + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // Tor's package installs it under sbin, which a user's search path may lack.
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin"}) {
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

asio::awaitable<LaunchedTor> launch_tor(clock::Clock& clock, const LaunchOptions& options) {
  std::string exe = options.executable;
  if (exe.empty()) {
    std::optional<std::string> found = which("tor");
    if (!found) throw TorLaunchError("no 'tor' executable found on the search path");
    exe = *found;
  }
  std::error_code ec;
  std::filesystem::create_directories(options.data_dir, ec);
  ::chmod(options.data_dir.c_str(), 0700);
  // The loop below takes the socket's existence as the sign to connect, so an old one would set
  // off attempts before this Tor listens.
  std::filesystem::remove(options.control_path, ec);  // a socket left by an earlier run

  const std::string control = "unix:" + options.control_path;
  // Given the owning process id, Tor watches this program and exits once it is gone, which covers
  // the time before the control connection takes ownership.
  std::vector<std::string> args = {
      exe,
      "--DataDirectory",
      options.data_dir,
      "--ControlPort",
      control,
      "--CookieAuthentication",
      "1",
      "--SocksPort",
      fmt::format("127.0.0.1:{}", options.socks_port),
      "--__OwningControllerProcess",
      std::to_string(::getpid()),
      "--Log",
      "notice file " + options.data_dir + "/notices.log",
  };
  // The pointers lead into the strings of args, which must stay unchanged until the spawn returns.
  // The null entry ends the list.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child gets /dev/null as its standard streams and loses every descriptor from 3 up, so it
  // cannot hold this program's sockets and files open.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so a name without a slash is taken relative to the working
  // directory. Its error is the return value, not errno.
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw TorLaunchError(fmt::format("cannot start {}: {}", exe, std::strerror(rc)));

  // Ends and reaps the process before throwing, so a failed launch leaves neither a running Tor
  // nor a zombie. It does not return.
  auto give_up = [&](std::string why) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    throw TorLaunchError(std::move(why));
  };
  const double start = clock.now();
  std::string last_error = "its control socket did not appear";
  while (true) {
    int status = 0;
    // Asked first in each round, so an early exit is reported at once, not at the timeout. The
    // process is reaped by then and its id may be reused, so this throws without give_up's signal.
    // A death by signal shows as status -1.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      throw TorLaunchError(
          fmt::format("{} exited with status {} before its control port "
                      "answered (see {}/notices.log)",
                      exe, WIFEXITED(status) ? WEXITSTATUS(status) : -1, options.data_dir));
    }
    if (clock.now() - start >= options.timeout)
      give_up(fmt::format("launched Tor did not answer at {} within {} seconds: {}", control,
                          options.timeout, last_error));
    if (std::filesystem::exists(options.control_path, ec)) {
      try {
        // Opening the connection may use only what is left: with a timeout of 120 and 30 seconds
        // gone, 90.
        double left = options.timeout - (clock.now() - start);
        auto tor = co_await TorControl::connect(clock, control, left);
        co_await tor->take_ownership();
        co_return LaunchedTor{pid, control, options.socks_port, std::move(tor)};
      } catch (const DaemonTimeoutError& e) {
        // Only the text is kept; the next round finds the time used up and gives up with it.
        last_error = e.message();
      } catch (const Error& e) {
        // The socket or the cookie may not be ready yet.
        last_error = e.message();
      }
    }
    // The pause stands after the handlers because co_await is not allowed inside them.
    co_await clock.sleep(0.1);
  }
}

asio::awaitable<void> end_tor(clock::Clock& clock, LaunchedTor& tor) {
  if (tor.control) tor.control->close();  // its owner is gone: Tor exits
  const auto pid = static_cast<pid_t>(tor.pid);
  // Cleared before the first wait, so a second call cannot signal an id that may by then belong to
  // another process. The test below also keeps 0 and negative ids, which mean process groups, away
  // from kill.
  tor.pid = 0;
  if (pid <= 0) co_return;
  ::kill(pid, SIGTERM);
  // 100 rounds of 0.05 seconds give Tor 5 seconds to end by itself. ECHILD means that the child
  // was already reaped, so nothing is left to wait for.
  for (int i = 0; i < 100; ++i) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) co_return;
    co_await clock.sleep(0.05);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace platform::tor
