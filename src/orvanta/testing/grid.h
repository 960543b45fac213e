// An in-process grid for tests: real storage servers on a temporary
// directory, the manual clock, and per client a broker whose server records
// reach those servers through in-process storage clients. Every call of a
// storage client (and of its bucket readers and writers) passes one fault
// table and one hold list, and is counted.
//
//   TestGrid grid({.servers = 10});
//   grid.server(3).faults.set("get_buckets", Fault::lost_connection);
//   grid.server(4).faults.hold("write");            // writes wait ...
//   auto r = grid.loop.spawn(uploader->upload(...));
//   grid.server(4).faults.release("write");         // ... until released
//   EXPECT_EQ(grid.server(4).counters.calls["write"], 3);
//
// A failure is thrown as the grid's transport delivers it through its
// storage client adapter: over the remote-object protocol a remote error is
// a RemoteException and a lost connection a DeadReferenceError; over HTTP a
// server call's error is a ClientException (500), a bucket call's a
// RemoteException carrying it, a lost connection a ConnectionLost and a
// time-out a CancelledError. Both slot operations are served.
//
// Call names ("*" sets the rule of every call without one of its own):
// "get_version", "allocate_buckets", "add_lease", "get_buckets",
// "slot_readv", "slot_testv_and_readv_and_writev", "advise_corrupt_share",
// and on buckets "write", "close", "abort", "read" and "advise_corrupt_share".
// Loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvanta/interfaces.h"
#include "orvanta/storage/server.h"
#include "orvanta/util/async_test_support.h"
#include "orvanta/util/deferredutil.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::testing {

enum class Transport { remote_object, http };

enum class Fault {
  none,
  never_answers,    // the call never completes
  remote_failure,   // the server answers with an error
  lost_connection,  // the connection breaks under the call
  timed_out,        // no answer within `seconds`, then the transport gives up
  full,             // allocations allocate nothing (other calls answer normally)
  slow,             // the answer comes after `seconds` on the clock
  returns_more,     // allocations add a share not asked for; reads (of buckets and
                    // slots) add `extra_bytes` to each piece
};

struct FaultRule {
  Fault fault = Fault::none;
  double seconds = 20;
  uint64_t extra_bytes = 1;
  // The first `after` calls of the name pass untouched; then `times` calls
  // (none: every later call) meet the fault.
  int after = 0;
  std::optional<int> times = std::nullopt;
};

// The faults and the held calls of one server record, by call name.
class FaultTable {
 public:
  void set(const std::string& call, FaultRule rule) { rules_[call] = rule; }
  void set(const std::string& call, Fault fault) { rules_[call] = FaultRule{fault}; }
  void clear(const std::string& call) { rules_.erase(call); }
  void clear() { rules_.clear(); }

  // Calls of the name that start from now on wait until released.
  void hold(const std::string& call) { holding_.insert(call); }
  // How many calls of the name are waiting.
  size_t held(const std::string& call) const;
  // Lets `count` (none: all) waiting calls of the name go on, in the order
  // they came, and stops holding the name when all are let go.
  void release(const std::string& call, std::optional<size_t> count = std::nullopt);

  // The rule the next call of the name meets (counting the call), if any.
  std::optional<FaultRule> next(const std::string& call);
  // Waits while the name is held.
  boost::asio::awaitable<void> wait_if_held(const std::string& call);

 private:
  std::map<std::string, FaultRule> rules_;
  std::map<std::string, int> seen_;
  std::set<std::string> holding_;
  std::map<std::string, std::vector<std::shared_ptr<util::OneShot<void>>>> waiting_;
};

// What one server record's storage client was asked.
struct Counters {
  std::map<std::string, int> calls;
  uint64_t bytes_written = 0;  // share data sent by bucket writes and slot writes
  uint64_t bytes_read = 0;     // share data answered by bucket and slot reads
};

class TestGrid;

// One client's record of one storage server.
class GridServer final : public IServer {
 public:
  GridServer(TestGrid& grid, int index);

  FaultTable faults;
  Counters counters;
  // Replaces the version map the record reports (none: no version known).
  std::optional<std::optional<VersionMessage>> version_override;

  int index() const { return index_; }
  storage::StorageServer& storage() const;

  std::string get_nickname() const override;
  std::string get_name() const override;
  std::string get_longname() const override;
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  StorageServerPtr get_storage_server() const override { return client_; }
  Bytes get_serverid() const override { return serverid_; }
  Bytes get_permutation_seed() const override { return tubid_; }
  Bytes get_lease_seed() const override { return tubid_; }
  Bytes get_foolscap_write_enabler_seed() const override { return tubid_; }
  Bytes get_tubid() const override { return tubid_; }
  std::optional<VersionMessage> get_version() const override;
  JsonValue get_announcement() const override { return JsonValue::object(); }
  ConnectionStatusPtr get_connection_status() const override { return nullptr; }
  bool is_connected() const override { return true; }
  std::optional<uint64_t> get_available_space() const override { return std::nullopt; }
  void on_status_changed(std::function<void(IServer&)>) override {}
  void stop_connecting() override {}
  void try_to_connect() override {}

 private:
  TestGrid& grid_;
  int index_;
  Bytes tubid_;
  Bytes serverid_;
  StorageServerPtr client_;
};

// Every server of the grid as one client sees them, in the permuted order
// of an index.
class GridBroker final : public IStorageBroker {
 public:
  std::vector<std::shared_ptr<GridServer>> servers;

  std::vector<ServerPtr> get_servers_for_psi(Bytes psi, bool = false) const override;
  std::vector<ServerPtr> get_connected_servers() const override;
  std::vector<ServerPtr> get_known_servers() const override { return get_connected_servers(); }
  std::set<Bytes> get_all_serverids() const override;
  std::optional<std::string> get_nickname_for_serverid(Bytes) const override {
    return std::nullopt;
  }
};

class TestGrid {
 public:
  struct Options {
    int servers = 10;
    Transport transport = Transport::remote_object;
    storage::StorageServerOptions storage = {};
    double start_time = 1.7e9;
  };
  explicit TestGrid(Options options);
  TestGrid() : TestGrid(Options{}) {}

  util::testing::Loop loop;

  int size() const { return static_cast<int>(storage_.size()); }
  Transport transport() const { return options_.transport; }
  storage::StorageServer& storage(int i) const { return *storage_.at(static_cast<size_t>(i)); }
  const std::shared_ptr<storage::StorageServer>& storage_ptr(int i) const {
    return storage_.at(static_cast<size_t>(i));
  }

  // Client 0 exists from the start; add_client() makes another view of the
  // same servers, with records, faults and counters of its own.
  int add_client();
  const std::shared_ptr<GridBroker>& broker(int client = 0) const {
    return brokers_.at(static_cast<size_t>(client));
  }
  GridServer& server(int i, int client = 0) const {
    return *broker(client)->servers.at(static_cast<size_t>(i));
  }
  // The server (index) that holds share `shnum` of the index, or none.
  std::optional<int> holder_of(const StorageIndex& si, ShareNum shnum) const;
  // The stored shares of the index on server i: share number to path.
  std::map<ShareNum, std::string> share_files(int i, const StorageIndex& si) const;

 private:
  Options options_;
  platform::testing::TempDir dir_;
  std::vector<std::shared_ptr<storage::StorageServer>> storage_;
  std::vector<std::shared_ptr<GridBroker>> brokers_;
};

// The ids of server i: a 20-byte tub id, and a server id derived from it as
// a real one is ("v0-" and base32).
std::pair<Bytes, Bytes> grid_server_ids(int i);

}  // namespace orvanta::testing
