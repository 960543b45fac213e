// Storage node processes on loopback for the grid benchmarks: each runs the
// node's storage server behind its HTTPS listener (or, for
// BothProtocolsNode, behind the protocol switch that also serves the
// remote-object protocol) in a process of its own, so this process is only
// the client and its peak RSS is the client's.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_loop.h"
#include "bench_util.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/protocol_switch.h"
#include "orvanta/secret_holder.h"
#include "orvanta/storage/http_client.h"
#include "orvanta/storage/http_test_support.h"
#include "orvanta/storage/remote_storage.h"
#include "orvanta/storage/server.h"
#include "orvanta/storage/storage_client.h"
#include "orvanta/testing/grid.h"
#include "orvanta/util/fileutil.h"
#include "platform/clock/clock.h"
#include "platform/rpc/furl.h"
#include "platform/rpc/tub.h"

namespace bench {

// `count` storage node processes under `dir`, ended with this object. Make
// them before this process has any threads.
class StorageNodes {
 public:
  StorageNodes(const std::filesystem::path& dir, int count) {
    for (int i = 0; i < count; ++i) {
      nurls.emplace_back();
      dirs_.push_back(dir / ("node" + std::to_string(i)));
      pids_.push_back(start(dirs_.back(), nurls.back()));
    }
  }
  ~StorageNodes() {
    for (pid_t pid : pids_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  StorageNodes(const StorageNodes&) = delete;
  StorageNodes& operator=(const StorageNodes&) = delete;

  std::vector<std::string> nurls;
  const std::vector<pid_t>& pids() const { return pids_; }
  const std::vector<std::filesystem::path>& dirs() const { return dirs_; }
  // Removes every share the nodes hold (between rounds of uploads).
  void remove_shares() const {
    for (const auto& d : dirs_) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(d / "storage" / "shares", ec))
        if (e.path().filename() != "incoming") std::filesystem::remove_all(e.path(), ec);
    }
  }

 private:
  // The node's storage URL comes back on a pipe; it dies with this process.
  static pid_t start(const std::filesystem::path& dir, std::string& nurl) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      close(fds[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      boost::asio::io_context io{1};
      platform::clock::RealClock clock(io.get_executor());
      orvanta::storage::testing::LoopbackHttpStorage node(io, clock, dir);
      const std::string line = node.nurl + "\n";
      if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
      close(fds[1]);
      io.run();
      _exit(0);
    }
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') nurl.push_back(c);
    close(fds[0]);
    if (nurl.empty()) throw std::runtime_error("storage node did not start");
    return pid;
  }

  std::vector<std::filesystem::path> dirs_;
  std::vector<pid_t> pids_;
};

// One storage node process serving both storage protocols on one port (the
// protocol switch), ended with this object; `pid` for its memory figures.
// Make it before this process has any threads.
class BothProtocolsNode {
 public:
  explicit BothProtocolsNode(const std::filesystem::path& dir) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      close(fds[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      _exit(serve(dir, fds[1]));
    }
    close(fds[1]);
    std::string lines;
    char c;
    while (read(fds[0], &c, 1) == 1) lines.push_back(c);
    close(fds[0]);
    const size_t nl = lines.find('\n');
    if (nl == std::string::npos) throw std::runtime_error("storage node did not start");
    furl = lines.substr(0, nl);
    nurl = lines.substr(nl + 1, lines.find('\n', nl + 1) - nl - 1);
  }
  ~BothProtocolsNode() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  BothProtocolsNode(const BothProtocolsNode&) = delete;
  BothProtocolsNode& operator=(const BothProtocolsNode&) = delete;

  pid_t pid = -1;
  std::string furl;  // the remote-object reference
  std::string nurl;  // the HTTP storage address

 private:
  // Prints the reference URL and the storage address, then serves.
  static int serve(const std::filesystem::path& dir, int out_fd) {
    boost::asio::io_context io{1};
    platform::clock::RealClock clock(io.get_executor());
    auto tub = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
    const uint16_t port = tub->listen_on("tcp:0:interface=127.0.0.1");
    tub->set_location("tcp:127.0.0.1:" + std::to_string(port));
    auto sw = orvanta::FoolscapOrHttps::install(tub, clock);
    orvanta::storage::StorageServerOptions options;
    options.disk_stats = orvanta::util::unknown_disk_stats();
    auto storage = orvanta::storage::StorageServer::create(
        dir.string(), orvanta::Nodeid(tub->tub_id_bytes()), clock, options);
    const std::string furl =
        tub->register_reference(orvanta::storage::FoolscapStorageServer::create(storage));
    const std::string nurl =
        sw->add_storage_server(storage, orvanta::Bytes(platform::rpc::swissnum_of(furl))).at(0);
    tub->start_service();
    const std::string hello = furl + "\n" + nurl + "\n";
    if (write(out_fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return 1;
    close(out_fd);
    io.run();
    return 0;
  }
};

// A broker holding one HTTP storage client per node, in the nodes' order.
inline std::shared_ptr<orvanta::testing::GridBroker> http_broker(
    boost::asio::io_context& io, platform::clock::Clock& clock,
    const std::vector<std::string>& nurls) {
  orvanta::storage::StorageClientFactory factory(std::string("tcp"), nullptr);
  auto broker = std::make_shared<orvanta::testing::GridBroker>();
  for (size_t i = 0; i < nurls.size(); ++i) {
    auto adapter = std::make_shared<orvanta::storage::HTTPStorageServer>(
        factory.create_storage_client(nurls[i], clock));
    auto version = run(io, adapter->get_version());
    broker->servers.push_back(std::make_shared<orvanta::testing::ServerRecord>(
        static_cast<int>(i), adapter, [version] { return std::optional(version); }));
  }
  return broker;
}

// The client an uploader asks for its encoding, servers and secrets: 3 of
// 10, happy 7, with the given segment size.
struct UploaderClient final : orvanta::immutable::IUploaderClient {
  std::shared_ptr<orvanta::IStorageBroker> broker;
  uint64_t max_segment_size = 1048576;
  orvanta::SecretHolder secrets{orvanta::Bytes(32, 'L'), orvanta::Bytes(32, 'C')};
  std::map<std::string, uint64_t> get_encoding_parameters() const override {
    return {{"k", 3}, {"happy", 7}, {"n", 10}, {"max_segment_size", max_segment_size}};
  }
  std::shared_ptr<orvanta::IStorageBroker> get_storage_broker() const override { return broker; }
  const orvanta::SecretHolder& get_secret_holder() const override { return secrets; }
};

// Records in `*worst` the largest lateness of a 10 ms timer while
// `*running`: the longest event-loop stall. With `worst_cpu`, also the most
// CPU time the loop's thread spent between two turns of the timer, which
// tells a stall of work on the loop from one of a loop kept off the CPU.
inline boost::asio::awaitable<void> watch_stalls(std::shared_ptr<bool> running,
                                                 std::shared_ptr<double> worst,
                                                 std::shared_ptr<double> worst_cpu = nullptr) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  double cpu = thread_cpu_seconds();
  while (*running) {
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const double late =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - due).count();
    *worst = std::max(*worst, late);
    const double now_cpu = thread_cpu_seconds();
    if (worst_cpu) *worst_cpu = std::max(*worst_cpu, now_cpu - cpu);
    cpu = now_cpu;
  }
}

}  // namespace bench
