// A client node loaded in this process from a node directory (a grid's
// client directory, say), built as `quarn run` builds it and running on an
// event loop of its own thread. Its calls block until the loop has done the
// work; a failure on the loop is rethrown as it was.
//
//   Grid grid({.root = tmp.path(), .storage_nodes = 3, .start_client = false});
//   grid.start();                               // the client's directory, not its process
//   GridClient client(grid.client().dir, 3);    // returns once it sees 3 servers
//   std::string cap = client.upload(to_bytes("some bytes ..."));
//   Bytes all = client.download(cap);
//   Bytes part = client.download(cap, 10, 5);   // bytes [10, 15)
//   auto results = client.check(cap, /*verify=*/true);
//   auto repaired = client.repair(cap);
//   client.stop();                              // or ~GridClient
//
// While it runs it holds the node directory's pid file, so a `quarn run`
// of the same directory refuses to start (and the other way round).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "orvanta/base.h"
#include "orvanta/interfaces.h"

namespace platform::clock {
class RealClock;
}

namespace orvanta {
class Client;
}

namespace orvanta::testing {

class GridClient {
 public:
  // Loads and starts the node in `node_dir`, then waits until its broker
  // sees `servers` connected storage servers (none: its shares.happy).
  // Throws what the build threw, or std::runtime_error after `timeout`
  // seconds without those servers.
  explicit GridClient(std::filesystem::path node_dir, std::optional<int> servers = std::nullopt,
                      double timeout = 120);
  ~GridClient();
  GridClient(const GridClient&) = delete;
  GridClient& operator=(const GridClient&) = delete;

  // Uploads the bytes (or the file) and returns the read capability. With
  // `convergent` the key comes from the node's convergence secret, so the
  // same bytes give the same capability; without, the key is random.
  std::string upload(Bytes data, bool convergent = true);
  std::string upload_file(const std::filesystem::path& file, bool convergent = true);
  // The plaintext [offset, offset + size) (size none: to the end) of the
  // best version, through the node the client's node maker gives for the
  // capability.
  Bytes download(const std::string& cap, uint64_t offset = 0,
                 std::optional<uint64_t> size = std::nullopt);
  // A check of the file, and a check that repairs an unhealthy file. Null
  // for a literal capability (nothing to check).
  std::shared_ptr<ICheckResults> check(const std::string& cap, bool verify = false,
                                       bool add_lease = false);
  std::shared_ptr<ICheckAndRepairResults> repair(const std::string& cap, bool verify = false,
                                                 bool add_lease = false);

  // Waits until the broker sees `n` connected servers; std::runtime_error
  // after the time-out given at construction.
  void wait_for_servers(int n);
  int connected_servers();

  // Runs `op` on the loop with the node and returns its result (or throws
  // its failure). The node may be touched only from there.
  template <typename T>
  T call(std::function<boost::asio::awaitable<T>(Client&)> op) {
    auto run = [](std::function<boost::asio::awaitable<T>(Client&)> op,
                  std::shared_ptr<Client> node) -> boost::asio::awaitable<T> {
      if constexpr (std::is_void_v<T>) {
        co_await op(*node);
      } else {
        co_return co_await op(*node);
      }
    };
    return boost::asio::co_spawn(io_, run(std::move(op), node_), boost::asio::use_future).get();
  }

  // Stops the node and the loop and gives the pid file back. Later calls
  // do nothing.
  void stop();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  double timeout_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<platform::clock::RealClock> clock_;
  std::shared_ptr<Client> node_;
  std::thread thread_;
  bool pidfile_taken_ = false;
};

}  // namespace orvanta::testing
