// A grid of real quarn processes on loopback, for gtest tests and
// benchmarks: one introducer, N storage nodes and one client, made with
// `quarn create-*` and run with `quarn run`.
//
//   orvanta::testing::Grid grid({.root = tmp.path(), .storage_nodes = 3});
//   grid.start();                     // returns once the client sees 3 servers
//   grid.client().dir;                // its node directory
//   grid.stop(grid.storage(0));       // SIGTERM, then waits for the process
//   grid.start(grid.storage(0));
//   grid.wait_for_servers(3);
//   // ~Grid stops whatever still runs
//
// Ports come from the kernel (a node whose port was taken meanwhile gets a
// new one and is started again). Every node reads standard input from a
// pipe this process holds, so the nodes end with this process however it
// ends. Node output goes to <root>/<name>.stdout and .stderr, the
// structured log to <root>/<name>.eliot. Node
// directories that exist are reused as they are, so a restarted grid keeps
// its identities.
//
// Readiness comes from the client's event log, read through its log port
// (private/logport.furl): the broker logs "<server> is now connected" for
// every server it reaches.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::testing {

struct GridOptions {
  std::filesystem::path root = {};  // made when missing
  int storage_nodes = 3;
  // Written into the client's [client] section when given.
  std::optional<int> shares_needed = {}, shares_happy = {}, shares_total = {};
  // A web port for the client ([node]web.port on 127.0.0.1).
  bool client_web = true;
  // false: start() makes the client's directory but leaves its process
  // unstarted and waits for no servers, for a GridClient (grid_client.h)
  // to load that directory in the test's own process.
  bool start_client = true;
  // A second client directory ("client2"), made with the first and never
  // started here: for a second GridClient beside the first.
  bool second_client = false;
  // The quarn program; default: the one of the build tree the test runs from.
  std::filesystem::path quarn = {};
  // How long start() and wait_for_servers() wait.
  double timeout = 120;
};

struct GridNode {
  std::string name;  // "introducer", "storage0", ..., "client"
  std::filesystem::path dir;
  int port = 0;       // the main tub's port
  pid_t pid = -1;     // -1 while not running
  int stdin_fd = -1;  // our end of its standard input
};

class Grid {
 public:
  explicit Grid(GridOptions options);
  ~Grid();
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  // Creates the missing node directories and starts every node: the
  // introducer first, then the others together; returns once the client
  // sees every storage node connected (or once the storage nodes listen,
  // without start_client). Throws std::runtime_error with the
  // node's output when something fails.
  void start();
  // Stops every running node, the client first.
  void stop();

  GridNode& introducer() { return nodes_.front(); }
  GridNode& storage(size_t i) { return nodes_.at(1 + i); }
  GridNode& client() { return nodes_.back(); }
  // With second_client only (std::logic_error otherwise).
  GridNode& second_client();
  std::vector<GridNode>& nodes() { return nodes_; }
  // The introducer's reference URL (known once it has run).
  std::string introducer_furl() const;

  // Starts one node (its directory must exist) and waits until it listens.
  void start(GridNode& node);
  // SIGTERM, then waits for the process (SIGKILL after the time-out).
  void stop(GridNode& node);
  // SIGKILL, then waits for the process: it ends without a word to anyone.
  void kill(GridNode& node);
  // Waits until the client process sees `n` connected storage servers.
  void wait_for_servers(int n);

 private:
  // Starts the creation of a missing node directory (its pid, or -1 when
  // the directory exists); created() waits for it and finishes it.
  pid_t create(GridNode& node);
  void created(GridNode& node, pid_t creation);
  void spawn(GridNode& node);
  void wait_listening(GridNode& node);

  GridOptions options_;
  std::vector<GridNode> nodes_;
  std::optional<GridNode> second_client_;
};

// Blocks until the running node in `node_dir` has logged, through its log
// port, that `n` storage servers are connected; false after `timeout`
// seconds. Every event read (its JSON text) is copied to `events` when
// given.
bool wait_for_connected_servers(const std::filesystem::path& node_dir, int n, double timeout,
                                std::ostream* events = nullptr);

// Replaces the value of `key` in the section `section` of the quarn.cfg in
// `dir`, adding the key when the section lacks it; no value removes the
// key. For a node that is not running.
void set_config(const std::filesystem::path& dir, const std::string& section,
                const std::string& key, const std::optional<std::string>& value);

// A TCP port on 127.0.0.1 that the kernel just handed out.
int free_port();

}  // namespace orvanta::testing
