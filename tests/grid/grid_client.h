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
//   std::string m = client.create_mutable(to_bytes("v1"), 1);   // a write capability
//   client.update_mutable(m, to_bytes("!"), 2);                 // "v1!"
//   std::string d = client.create_directory(1);                 // a format-1 directory
//   client.add_file(d, "f", to_bytes("bytes"));
//   std::string sub = client.mkdir(d, "sub");
//   client.set_uri(sub, "g", cap);
//   client.list(d);                             // {"f": "URI:CHK:...", "sub": "URI:DIR2-MDMF:..."}
//   client.get_child(d, "sub/g");               // cap
//   client.stop();                              // or ~GridClient
//
// Mutable files go through a MutableFileNode made here for each call, with
// this node's broker, secrets, history and encoding. Directories go through
// the nodes the client's node maker gives for their capabilities.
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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "orvanta/base.h"
#include "orvanta/crypto/rsa.h"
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
  // best version (the only one of an immutable file), through the node the
  // client's node maker gives for the capability.
  Bytes download(const std::string& cap, uint64_t offset = 0,
                 std::optional<uint64_t> size = std::nullopt);
  // A check of the file (immutable or mutable), and a check that repairs an
  // unhealthy file. Null for a literal capability (nothing to check).
  std::shared_ptr<ICheckResults> check(const std::string& cap, bool verify = false,
                                       bool add_lease = false);
  std::shared_ptr<ICheckAndRepairResults> repair(const std::string& cap, bool verify = false,
                                                 bool add_lease = false);

  // A new mutable file of `format` (0 or 1) holding `data`, with the key
  // pair (a fresh one when none); returns its write capability.
  std::string create_mutable(Bytes data, int format = 1,
                             std::optional<crypto::rsa::KeyPair> keypair = std::nullopt);
  // Replaces the contents of the mutable file.
  void overwrite(const std::string& cap, Bytes data);
  // Runs the modify loop over the mutable file with `modifier`.
  void modify(const std::string& cap, Modifier modifier);
  // Writes `data` at `offset` of the best version.
  void update(const std::string& cap, Bytes data, uint64_t offset);
  // Repairs the mutable file from the results of a check, `force` past
  // unrecoverable newer versions or a split brain; whether it succeeded.
  bool repair_mutable(const std::string& cap, std::shared_ptr<ICheckResults> check_results,
                      bool force = false);

  // A new mutable directory of `format` (0 or 1; none: the node's
  // default) holding nothing; its write capability.
  std::string create_directory(std::optional<int> format = std::nullopt);
  // An immutable directory of the children (name to capability), made
  // with the node's convergence secret; its capability.
  std::string create_immutable_directory(const std::map<std::string, std::string>& children);
  // The children of the directory: name to the child's strongest capability.
  std::map<std::string, std::string> list(const std::string& dircap);
  // The strongest capability of the child at `path` (names joined by "/"),
  // and the metadata of its link.
  std::string get_child(const std::string& dircap, const std::string& path);
  Metadata get_metadata(const std::string& dircap, const std::string& path);
  // Links the capability as `name`.
  void set_uri(const std::string& dircap, const std::string& name, const std::string& childcap,
               Overwrite overwrite = true);
  // Uploads the bytes (convergently) and links the file as `name`; its
  // capability.
  std::string add_file(const std::string& dircap, const std::string& name, Bytes data,
                       Overwrite overwrite = true);
  // A new mutable subdirectory `name` of `format`; its write capability.
  std::string mkdir(const std::string& dircap, const std::string& name,
                    std::optional<int> format = std::nullopt);
  // Unlinks `name`; the capability of the child removed.
  std::optional<std::string> unlink(const std::string& dircap, const std::string& name);
  // The results of a deep-statistics walk and of a manifest walk below the
  // directory.
  JsonValue deep_stats(const std::string& dircap);
  JsonValue manifest(const std::string& dircap);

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
