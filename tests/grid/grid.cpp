/*
 * Builds and runs a grid of real node processes under one root directory: an introducer, storage
 * nodes and a client, with an optional second client. Grid::start() brings the introducer up
 * first, because the others are created with its reference, then creates the rest in parallel and
 * starts them. Readiness is judged from outside: a node must hold its listening port according to
 * /proc, and the client must report enough connected servers through its log events. Each node's
 * process id and the write end of its standard input live in its GridNode, which spawn(), stop()
 * and kill() keep in step.
 */
#include "grid/grid.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "orvanta/scripts/flogtool.h"
#include "platform/clock/clock.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"

extern char** environ;

namespace orvanta::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A missing or unreadable file gives an empty string. The polling loops rely on this while a node
// has not written its file yet.
std::string read_text(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// Trims the end only, which is enough for the one-line files that hold references.
std::string strip(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Starts `argv` with standard input `stdin_fd` (or /dev/null) and the two
// output streams appended to files.
pid_t spawn_process(const std::vector<std::string>& argv, int stdin_fd, const fs::path& out,
                    const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier runs when a node is restarted, and lets both streams
  // share one file during creation.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> args;
  // The pointers borrow from the strings in argv, which outlive the call; posix_spawn takes them
  // as non-const but does not modify them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// The exit status once the process ends, none while it runs.
std::optional<int> exited(pid_t pid) {
  int status = 0;
  // A finished process is reaped here, so its status can be collected once: a later call for the
  // same pid finds no child and gives -1.
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int wait_exit(pid_t pid) {
  int status = 0;
  // A signal may interrupt the wait; without the retry the process would stay unreaped and status
  // would keep its initial 0, which reads as success.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether process `pid` itself holds a socket listening on TCP `port`: a
// connection that succeeds may reach whatever else took the port, while the
// node dies on it.
bool listens_on(pid_t pid, int port) {
  // Works in two steps: collect the inodes of the sockets listening on the port, from the IPv4 and
  // IPv6 tables, then look for one of them among the process's open descriptors.
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      // The port is in hexadecimal after the last colon: "0100007F:1F90" gives 8080. The inode is
      // put in the form that the links under /proc/<pid>/fd have.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  // With the error code, a process that has just gone gives an empty range instead of an
  // exception.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    // A descriptor can be closed between listing and reading it; such an entry is skipped.
    fs::path target = fs::read_symlink(fd.path(), link_ec);
    if (!link_ec && std::find(inodes.begin(), inodes.end(), target.string()) != inodes.end())
      return true;
  }
  return false;
}

// The main tub's port of an existing node directory, 0 when it listens on
// none.
int configured_port(const fs::path& dir) {
  std::istringstream cfg(read_text(dir / "quarn.cfg"));
  std::string line;
  while (std::getline(cfg, line)) {
    if (line.rfind("tub.port", 0) != 0) continue;
    size_t colon = line.find("tcp:");
    if (colon == std::string::npos) return 0;
    return std::atoi(line.c_str() + colon + 4);
  }
  return 0;
}

// Both settings must name the same port: one is where the node listens, the other is what it tells
// its peers.
void give_port(const fs::path& dir, int port) {
  std::string p = std::to_string(port);
  set_config(dir, "node", "tub.port", "tcp:" + p + ":interface=127.0.0.1");
  set_config(dir, "node", "tub.location", "tcp:127.0.0.1:" + p);
}

// Collects "<server> is now <state>" messages of a node's broker, and
// copies every event to `copy` when given.
class BrokerWatch {
 public:
  explicit BrokerWatch(std::ostream* copy = nullptr) : copy_(copy) {}
  void take(std::string_view text) {
    if (copy_) *copy_ << text << "\n";
    // The last argument turns exceptions off: text that is not JSON gives a value that is not an
    // object, and the next check drops it.
    auto event = nlohmann::json::parse(text, nullptr, false);
    if (!event.is_object() || event.value("facility", "") != "quarn.storage_broker" ||
        event.value("format", "") != "%(name)s is now %(state)s")
      return;
    // The latest state replaces the earlier one, so a server that drops out no longer counts and
    // one that reconnects is not counted twice.
    servers_[event.value("name", "")] = event.value("state", "") == "connected";
  }
  int connected() const {
    int n = 0;
    for (const auto& [name, up] : servers_) n += up ? 1 : 0;
    return n;
  }

 private:
  std::ostream* copy_;
  std::map<std::string, bool> servers_;
};

// Subscribes to the node's log and waits until n servers are connected or the deadline passes. The
// tub and the path are taken by value so that they live in the coroutine frame; the clock is a
// reference and must outlive it.
asio::awaitable<bool> watch_servers(platform::clock::Clock& clock,
                                    std::shared_ptr<platform::rpc::Tub> tub, fs::path node_dir,
                                    int n, Clock::time_point deadline, std::ostream* copy) {
  tub->start_service();
  // Shared with the observer's callback, which may still hold it when this coroutine has moved on.
  auto watch = std::make_shared<BrokerWatch>(copy);
  auto observer =
      std::make_shared<scripts::LogObserver>([watch](std::string_view e) { watch->take(e); });
  bool subscribed = false;
  platform::rpc::RemoteReferencePtr publisher;
  while (Clock::now() < deadline && watch->connected() < n) {
    if (!subscribed) {
      // The file is written before the node listens; keep trying.
      std::string furl = strip(read_text(node_dir / "private" / "logport.furl"));
      if (!furl.empty()) {
        try {
          publisher = co_await scripts::subscribe_to_log(*tub, furl, observer, true);
          subscribed = true;
          // Checks the count again without sleeping, as events may have arrived during the
          // subscription.
          continue;
        } catch (const std::exception&) {
        }
      }
    }
    co_await clock.sleep(0.05);
  }
  // Counted again after the loop, so that reaching n just as the time runs out still succeeds.
  bool ok = watch->connected() >= n;
  // The remote reference is let go before the tub that carries it is stopped.
  publisher.reset();
  co_await tub->stop_service();
  co_return ok;
}

// Whether the reference URL `furl` has a location hint at `port`.
bool furl_names_port(const std::string& furl, int port) {
  size_t at = furl.find('@');
  if (at == std::string::npos) return false;
  std::istringstream hints(furl.substr(at + 1, furl.find('/', at) - at - 1));
  std::string hint;
  // The colon belongs to the comparison; without it port 2345 would match a hint that ends in
  // 12345.
  const std::string suffix = ":" + std::to_string(port);
  while (std::getline(hints, hint, ','))
    if (hint.size() > suffix.size() && hint.ends_with(suffix)) return true;
  return false;
}

std::string tail(const fs::path& path) {
  std::string text = read_text(path);
  // Only the last 4000 bytes, to keep exception messages readable; the cause of an exit is usually
  // at the end.
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

}  // namespace

int free_port() {
  // Below the kernel's range of ephemeral ports: a node that binds its port
  // later, or again after a restart, cannot find it taken meanwhile as the
  // local end of some other connection on this machine.
  int low = 32768;
  // If the file cannot be opened, low keeps the value set above.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int first = 10000;
  // With low at 32768 the ports 10000 to 32767 are tried. If the ephemeral range starts at 1024,
  // the difference is negative and the choice widens to 10000 to 65535.
  if (low - first < 1000) low = 65536;  // no room below: take any
  // The process id goes into the seed so that test processes running side by side try different
  // ports.
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(std::random_device{}()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = std::uniform_int_distribution<int>(first, low - 1)(rng);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Binding is the test, and the socket is closed without listening. The port is free at this
    // moment but not reserved, which is why wait_listening() can move a node to another.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return port;
  }
  throw std::runtime_error("no free port");
}

// Rewrites quarn.cfg with one setting changed, or removed when there is no value. Other lines are
// copied in their order, and a section that does not exist is added at the end.
void set_config(const fs::path& dir, const std::string& section, const std::string& key,
                const std::optional<std::string>& value) {
  std::istringstream cfg(read_text(dir / "quarn.cfg"));
  std::string line, out, current;
  // Without a value there is nothing to add.
  bool done = !value;
  while (std::getline(cfg, line)) {
    if (!line.empty() && line.front() == '[') {
      // The wanted section ends here without the key, so the setting goes in before the next
      // header.
      if (current == section && !done) {
        out += key + " = " + *value + "\n";
        done = true;
      }
      current = line.substr(1, line.find(']') - 1);
    } else if (current == section &&
               (line.rfind(key + " ", 0) == 0 || line.rfind(key + "=", 0) == 0)) {
      // The first match is replaced and repeats of the key are dropped. For a removal done is true
      // from the start, so the missing value is not read and the line just disappears.
      if (!done) out += key + " = " + *value + "\n";
      done = true;
      continue;
    }
    out += line + "\n";
  }
  // Reached when the section is the last one, which needs only the line, or is absent, which needs
  // the header too.
  if (!done) out += (current == section ? "" : "[" + section + "]\n") + key + " = " + *value + "\n";
  write_text(dir / "quarn.cfg", out);
}

bool wait_for_connected_servers(const fs::path& node_dir, int n, double timeout,
                                std::ostream* events) {
  asio::io_context io;
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
  // The tub outlives the loop's last handlers.
  platform::clock::RealClock clock(io.get_executor());
  auto tub = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
  std::future<bool> result = asio::co_spawn(
      io, watch_servers(clock, tub, node_dir, n, deadline, events), asio::use_future);
  // Returns once the coroutine and the handlers it leaves behind have finished, so the future is
  // ready below, and get() rethrows if the coroutine failed.
  io.run();
  return result.get();
}

Grid::Grid(GridOptions options) : options_(std::move(options)) {
  if (options_.quarn.empty()) options_.quarn = platform::testing::binary_dir() / "bin" / "quarn";
  fs::create_directories(options_.root);
  // Made absolute because the paths are handed to child processes and used throughout the grid's
  // life.
  options_.root = fs::absolute(options_.root);
  // The order matters to the other methods: the introducer is first, the storage nodes follow and
  // the client is last.
  nodes_.push_back({"introducer", options_.root / "introducer"});
  for (int i = 0; i < options_.storage_nodes; ++i)
    nodes_.push_back(
        {"storage" + std::to_string(i), options_.root / ("storage" + std::to_string(i))});
  nodes_.push_back({"client", options_.root / "client"});
  // Kept apart from nodes_: start() creates its directory but leaves launching it to the caller,
  // through start(second_client()).
  if (options_.second_client) second_client_ = GridNode{"client2", options_.root / "client2"};
}

GridNode& Grid::second_client() {
  if (!second_client_) throw std::logic_error("the grid has no second client");
  return *second_client_;
}

Grid::~Grid() {
  // An exception leaving a destructor would end the test program.
  try {
    stop();
  } catch (...) {
  }
}

std::string Grid::introducer_furl() const {
  return strip(read_text(nodes_.front().dir / "private" / "introducer.furl"));
}

// Starts the command that makes the node's directory and returns its pid without waiting, so that
// several can run at once; created() collects the result. For a directory that already has a
// configuration it returns -1 and only reads the port back.
pid_t Grid::create(GridNode& node) {
  if (fs::exists(node.dir / "quarn.cfg")) {
    node.port = configured_port(node.dir);
    return -1;
  }
  std::vector<std::string> argv = {options_.quarn.string()};
  bool is_client = node.name.starts_with("client");
  if (node.name == "introducer") {
    node.port = free_port();
    argv.insert(argv.end(), {"create-introducer", "--port",
                             "tcp:" + std::to_string(node.port) + ":interface=127.0.0.1",
                             "--location", "tcp:127.0.0.1:" + std::to_string(node.port)});
  } else {
    std::string webport = "none";
    if (is_client && options_.client_web)
      webport = "tcp:" + std::to_string(free_port()) + ":interface=127.0.0.1";
    // The reference is read from the introducer's file at this point, so the introducer must have
    // written it before any other node is created.
    argv.insert(argv.end(), {is_client ? "create-client" : "create-node", "--nickname", node.name,
                             "--introducer", introducer_furl(), "--webport", webport});
    if (!is_client) {
      node.port = free_port();
      argv.insert(argv.end(),
                  {"--port", "tcp:" + std::to_string(node.port) + ":interface=127.0.0.1",
                   "--location", "tcp:127.0.0.1:" + std::to_string(node.port)});
    }
  }
  argv.push_back(node.dir.string());
  // Both output streams go to this file, which created() quotes if the command fails.
  fs::path log = options_.root / (node.name + ".create");
  return spawn_process(argv, -1, log, log);
}

void Grid::created(GridNode& node, pid_t creation) {
  // An existing node keeps its configuration, share settings included.
  if (creation < 0) return;
  fs::path log = options_.root / (node.name + ".create");
  if (wait_exit(creation) != 0)
    throw std::runtime_error(node.name + ": creation failed:\n" + read_text(log));
  if (!node.name.starts_with("client")) return;
  // An option left unset keeps whatever the creation command wrote.
  if (options_.shares_needed)
    set_config(node.dir, "client", "shares.needed", std::to_string(*options_.shares_needed));
  if (options_.shares_happy)
    set_config(node.dir, "client", "shares.happy", std::to_string(*options_.shares_happy));
  if (options_.shares_total)
    set_config(node.dir, "client", "shares.total", std::to_string(*options_.shares_total));
}

void Grid::spawn(GridNode& node) {
  int fds[2];
  // The node gets the read end as its standard input and the grid keeps the write end open while
  // it runs. Close-on-exec keeps later children from inheriting the write end, which would hold
  // the pipe open after the grid closes it.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  try {
    std::string eliot = "file:" + (options_.root / (node.name + ".eliot")).string();
    node.pid = spawn_process(
        {options_.quarn.string(), "--eliot-destination", eliot, "run", node.dir.string()}, fds[0],
        options_.root / (node.name + ".stdout"), options_.root / (node.name + ".stderr"));
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[0]);
  // The read end now belongs to the child alone; this end is closed when the node is stopped,
  // killed or found dead.
  node.stdin_fd = fds[1];
}

// Waits until the node holds its port. The deadline is set once and covers the restarts, so moving
// to new ports does not extend the time allowed.
void Grid::wait_listening(GridNode& node) {
  auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(options_.timeout * 1000));
  for (int attempt = 0;; ++attempt) {
    while (Clock::now() < deadline) {
      if (std::optional<int> status = exited(node.pid)) {
        node.pid = -1;
        ::close(std::exchange(node.stdin_fd, -1));
        std::string err = tail(options_.root / (node.name + ".stderr"));
        // At most three moves, for attempts 0 to 2; a fourth clash is reported like any other
        // exit.
        if (attempt < 3 && err.find("Address already in use") != std::string::npos) {
          // Someone took the port after the kernel gave it to us.
          node.port = free_port();
          // The new port must be in the configuration before the process starts and reads it.
          give_port(node.dir, node.port);
          spawn(node);
          // Leaves the inner loop only: the next attempt watches the new process.
          break;
        }
        throw std::runtime_error(node.name + " exited with status " + std::to_string(*status) +
                                 ":\n" + err);
      }
      // A node without a port has nothing to wait for and counts as started at once.
      if (node.port == 0 || listens_on(node.pid, node.port)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Clock::now() >= deadline) throw std::runtime_error(node.name + " did not start listening");
  }
}

void Grid::start(GridNode& node) {
  if (node.pid > 0) return;
  spawn(node);
  wait_listening(node);
}

void Grid::start() {
  GridNode& intro = introducer();
  // Creation has to be finished before the introducer can run, so this one is waited for
  // immediately.
  created(intro, create(intro));
  // A reused introducer's file still holds the reference of its last run
  // until it rewrites it, which names a new port if it had to move.
  const fs::path furl_file = intro.dir / "private" / "introducer.furl";
  const std::string old_furl = strip(read_text(furl_file));
  start(intro);
  auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(options_.timeout * 1000));
  // Listening is not enough: the others need the reference, so this waits until the file names the
  // port in use now, which a leftover from the last run need not do.
  while (!furl_names_port(strip(read_text(furl_file)), intro.port)) {
    if (Clock::now() >= deadline)
      throw std::runtime_error("the introducer wrote no reference at port " +
                               std::to_string(intro.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Nodes made earlier follow the introducer to its new port.
  const std::string furl = introducer_furl();
  if (!old_furl.empty() && old_furl != furl) {
    std::vector<fs::path> dirs;
    // Starts at 1 because the introducer itself is at 0.
    for (size_t i = 1; i < nodes_.size(); ++i) dirs.push_back(nodes_[i].dir);
    if (second_client_) dirs.push_back(second_client_->dir);
    for (const auto& dir : dirs) {
      fs::path yaml = dir / "private" / "introducers.yaml";
      // A node that does not exist yet has no such file and gets the new reference when it is
      // created.
      if (!fs::exists(yaml)) continue;
      std::string text = read_text(yaml);
      for (size_t at; (at = text.find(old_furl)) != std::string::npos;)
        text.replace(at, old_furl.size(), furl);
      write_text(yaml, text);
    }
  }
  // The rest are made together, then started together.
  std::vector<pid_t> creations;
  for (size_t i = 1; i < nodes_.size(); ++i) creations.push_back(create(nodes_[i]));
  const pid_t second = second_client_ ? create(*second_client_) : -1;
  // creations has no entry for the introducer, hence the shift by one: nodes_[1] belongs to
  // creations[0].
  for (size_t i = 1; i < nodes_.size(); ++i) created(nodes_[i], creations[i - 1]);
  if (second_client_) created(*second_client_, second);
  // The client is last: without its process it is left out.
  const size_t end = options_.start_client ? nodes_.size() : nodes_.size() - 1;
  for (size_t i = 1; i < end; ++i)
    if (nodes_[i].pid < 0) spawn(nodes_[i]);
  // Waiting only begins when all are spawned, so the nodes' start-up times overlap instead of
  // adding up.
  for (size_t i = 1; i < end; ++i) wait_listening(nodes_[i]);
  if (options_.start_client) wait_for_servers(options_.storage_nodes);
}

void Grid::wait_for_servers(int n) {
  GridNode& c = client();
  // Asks the client's own log rather than the storage nodes, since what matters is which servers
  // the client can use.
  if (!wait_for_connected_servers(c.dir, n, options_.timeout)) {
    std::string why = "the client does not see " + std::to_string(n) + " servers";
    if (c.pid > 0 && exited(c.pid)) why += " (it has exited)";
    throw std::runtime_error(why + ":\n" + tail(options_.root / "client.stderr"));
  }
}

void Grid::stop(GridNode& node) {
  if (node.pid > 0) {
    ::kill(node.pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // The check that sees the process end also reaps it, so no further wait is needed on this
    // path.
    while (!exited(node.pid)) {
      if (Clock::now() >= deadline) {
        ::kill(node.pid, SIGKILL);
        // After SIGKILL the process still has to be reaped, and this wait is short because the
        // signal cannot be ignored.
        wait_exit(node.pid);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Marks the node as not running, so that start() spawns it again and a second stop() sends no
    // signal to a pid that may have been reused.
    node.pid = -1;
  }
  if (node.stdin_fd >= 0) ::close(std::exchange(node.stdin_fd, -1));
}

// Ends the node without giving it a chance to clean up, for tests of a crash; its directory stays
// and start() can bring it back.
void Grid::kill(GridNode& node) {
  if (node.pid > 0) {
    ::kill(node.pid, SIGKILL);
    wait_exit(node.pid);
    node.pid = -1;
  }
  if (node.stdin_fd >= 0) ::close(std::exchange(node.stdin_fd, -1));
}

void Grid::stop() {
  // The reverse of the starting order: the client goes first and the introducer last, so nodes do
  // not lose the services they depend on while they shut down.
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) stop(*it);
}

}  // namespace orvanta::testing
