// An in-process grid for tests: real storage servers on a temporary
// directory, the manual clock, and per client a broker whose server records
// reach those servers through in-process storage clients. Every call of a
// storage client (and of its bucket readers and writers) passes one fault
// table and one hold list, and is counted and logged.
//
//   TestGrid grid({.servers = 10});
//   grid.server(3).faults.set("get_buckets", Fault::lost_connection);
//   grid.server(4).faults.hold("write");            // writes wait ...
//   auto r = grid.loop.spawn(uploader->upload(...));
//   grid.server(4).faults.release("write");         // ... until released
//   EXPECT_EQ(grid.server(4).counters.calls["write"], 3);
//   grid.flip_bit(si, ShareNum(2), 36);             // share surgery
//
// A failure is thrown as the grid's transport delivers it through its
// storage client adapter: over the remote-object protocol a remote error is
// a RemoteException and a lost connection a DeadReferenceError; over HTTP a
// server call's error is a ClientException (500), a bucket call's a
// RemoteException carrying it, a lost connection a ConnectionLost and a
// time-out a CancelledError. Both slot operations are served. The buckets
// are strict, as some real servers' are: an empty write and a zero-length
// read fail.
//
// Call names ("*" sets the rule of every call without one of its own):
// "get_version", "allocate_buckets", "add_lease", "get_buckets",
// "slot_readv", "slot_testv_and_readv_and_writev", "advise_corrupt_share",
// and on buckets "write", "close", "abort", "read" and "advise_corrupt_share".
// Loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/interfaces.h"
#include "orvanta/storage/server.h"
#include "orvanta/storage/test_values.h"
#include "orvanta/util/async_test_support.h"
#include "orvanta/util/deferredutil.h"
#include "platform/testing/temp_dir.h"

namespace orvanta {
// Share numbers in test output.
inline void PrintTo(ShareNum n, std::ostream* os) { *os << "sh" << n.value(); }
}  // namespace orvanta

namespace orvanta::testing {

// The name of the slot write call, as the grid's rules name it.
inline constexpr const char* SLOT_WRITE = "slot_testv_and_readv_and_writev";

using storage::testing::share_list;
using storage::testing::share_set;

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
  refuses_overrun,  // bucket reads past the end of the share fail, as on servers
                    // that do not tolerate overruns (see tolerates_read_overrun)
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
  // The rule of the name itself (not the "*" one), if any.
  std::optional<FaultRule> rule(const std::string& call) const;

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

// One call a bucket writer received.
struct BucketCall {
  std::string method;  // "write", "close" or "abort"
  uint64_t offset = 0;
  uint64_t length = 0;
  friend bool operator==(const BucketCall&, const BucketCall&) = default;
};

// What one share's buckets, handed out by one record, were asked.
struct ShareLog {
  std::vector<BucketCall> writes;                    // in the order they came
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // (offset, length)
  std::vector<std::string> advisories;               // the reasons of corruption advisories
};

// One allocate_buckets call.
struct Allocation {
  StorageIndex storage_index;
  std::set<ShareNum> asked;
  Bytes renew_secret, cancel_secret;
  std::set<ShareNum> given;  // the shares a writer was handed out for
};

// What one server record's storage client was asked.
struct Counters {
  std::map<std::string, int> calls;
  uint64_t bytes_written = 0;  // share data sent by bucket writes and slot writes
  uint64_t bytes_read = 0;     // share data answered by bucket and slot reads
  std::vector<Allocation> allocations;
  std::map<std::pair<StorageIndex, ShareNum>, ShareLog> shares;

  ShareLog& share(const StorageIndex& si, ShareNum n) { return shares[{si, n}]; }
};

// A base for the server records of tests: always connected, permitted to
// take uploads, with no announcement or status, and connection control that
// does nothing. Its decoded version comes from get_version().
class ConnectedServer : public IServer {
 public:
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  JsonValue get_announcement() const override { return JsonValue::object(); }
  ConnectionStatusPtr get_connection_status() const override { return nullptr; }
  bool is_connected() const override { return true; }
  void on_status_changed(std::function<void(IServer&)>) override {}
  void stop_connecting() override {}
  void try_to_connect() override {}
};

// The ids of test server i: a 20-byte tub id, and a server id derived from
// it as a real one is ("v0-" and base32).
std::pair<Bytes, Bytes> grid_server_ids(int i);

// `version` (a map) with `key` of its storage-protocol entry set to
// `value`; the entry is added when missing.
VersionMessage with_protocol_field(VersionMessage version, const Bytes& key,
                                   platform::cbor::Value value);
// `version` with its protocol entry saying whether reads past the end of
// an immutable share are tolerated.
VersionMessage with_read_overrun(VersionMessage version, bool tolerated);

// The record of test server `index` (its ids from grid_server_ids) over any
// storage client, with the version map `version` gives.
class ServerRecord : public ConnectedServer {
 public:
  using VersionSource = std::function<std::optional<VersionMessage>()>;
  ServerRecord(int index, StorageServerPtr client, VersionSource version);

  // Replaces the version map the record reports (none: no version known).
  std::optional<std::optional<VersionMessage>> version_override;
  // Replaces what the version map says about reads past the end of a share.
  std::optional<bool> tolerates_read_overrun;

  int index() const { return index_; }

  std::string get_nickname() const override;
  std::string get_name() const override;
  std::string get_longname() const override;
  StorageServerPtr get_storage_server() const override { return client_; }
  ServerId get_serverid() const override { return ServerId(serverid_); }
  Bytes get_permutation_seed() const override { return tubid_; }
  Bytes get_lease_seed() const override { return tubid_; }
  Bytes get_foolscap_write_enabler_seed() const override { return tubid_; }
  Bytes get_tubid() const override { return tubid_; }
  std::optional<VersionMessage> get_version() const override;

 protected:
  void set_storage_client(StorageServerPtr client) { client_ = std::move(client); }

 private:
  int index_;
  Bytes tubid_;
  Bytes serverid_;
  StorageServerPtr client_;
  VersionSource version_;
};

class TestGrid;

// One client's record of one storage server of the grid.
class GridServer final : public ServerRecord {
 public:
  GridServer(TestGrid& grid, int index);

  FaultTable faults;
  Counters counters;

  storage::StorageServer& storage() const;

 private:
  TestGrid& grid_;
};

// The server records given, in the permuted order of an index.
class GridBroker final : public IStorageBroker {
 public:
  std::vector<ServerPtr> servers;

  std::vector<ServerPtr> get_servers_for_psi(const StorageIndex& psi, bool = false) const override;
  std::vector<ServerPtr> get_connected_servers() const override { return servers; }
  std::vector<ServerPtr> get_known_servers() const override { return servers; }
  std::set<ServerId> get_all_serverids() const override;
  std::optional<std::string> get_nickname_for_serverid(const ServerId&) const override {
    return std::nullopt;
  }
};

class TestGrid {
 public:
  struct Options {
    int servers = 10;
    Transport transport = Transport::remote_object;
    storage::StorageServerOptions storage = {};
    // Where the grid's own clock starts (a test's loop keeps its time).
    double start_time = 1.7e9;
  };
  explicit TestGrid(Options options);
  TestGrid() : TestGrid(Options{}) {}
  // On a test's own loop.
  TestGrid(util::testing::Loop& loop, Options options);
  TestGrid(const TestGrid&) = delete;
  TestGrid& operator=(const TestGrid&) = delete;

 private:
  std::unique_ptr<util::testing::Loop> own_loop_;

 public:
  util::testing::Loop& loop;

  int size() const { return static_cast<int>(storage_.size()); }
  Transport transport() const { return options_.transport; }
  storage::StorageServer& storage(int i) const { return *storage_.at(static_cast<size_t>(i)); }
  const std::shared_ptr<storage::StorageServer>& storage_ptr(int i) const {
    return storage_.at(static_cast<size_t>(i));
  }
  // One more storage server, in every client's view; client 0's record.
  GridServer& add_server(storage::StorageServerOptions options = {});

  // Client 0 exists from the start; add_client() makes another view of the
  // same servers, with records, faults and counters of its own.
  int add_client();
  const std::shared_ptr<GridBroker>& broker(int client = 0) const {
    return brokers_.at(static_cast<size_t>(client));
  }
  GridServer& server(int i, int client = 0) const { return *server_ptr(i, client); }
  const std::shared_ptr<GridServer>& server_ptr(int i, int client = 0) const {
    return records_.at(static_cast<size_t>(client)).at(static_cast<size_t>(i));
  }
  // The grid's servers (by index) in the permuted order of the index.
  std::vector<int> permuted(const StorageIndex& si) const;

  // The server (index) that holds share `shnum` of the index (the first,
  // if several do), or none.
  std::optional<int> holder_of(const StorageIndex& si, ShareNum shnum) const;
  // The stored shares of the index on server i: share number to path.
  std::map<ShareNum, std::string> share_files(int i, const StorageIndex& si) const;
  // Shares being uploaded (allocated, not closed) on server i.
  size_t open_writers(int i) const { return storage(i).open_writer_count(); }
  // Makes reads past the end of a share fail on every record of every
  // client (Fault::refuses_overrun on "read").
  void refuse_reads_past_end();
  // The same, and every record says so in its version map: readers then ask
  // only for bytes that exist.
  void refuse_read_overrun();

  // Share surgery, on the share file of the first holder of the share
  // (KeyError when no server holds it). Offsets count from the start of the
  // share, behind its container's header.
  //
  // Stores a finished immutable share on server i directly, as an earlier
  // upload would have left it.
  void store_share(int i, const StorageIndex& si, ShareNum shnum, BytesView data);
  std::string share_path(const StorageIndex& si, ShareNum shnum) const;
  // The share's bytes, without its container.
  Bytes share_data(const StorageIndex& si, ShareNum shnum) const;
  void delete_share(const StorageIndex& si, ShareNum shnum);
  void overwrite(const StorageIndex& si, ShareNum shnum, uint64_t offset, BytesView bytes);
  void flip_bit(const StorageIndex& si, ShareNum shnum, uint64_t offset, uint8_t mask = 0x01);
  // Keeps the first `length` bytes of an immutable share (and its leases).
  void truncate_share(const StorageIndex& si, ShareNum shnum, uint64_t length);

 private:
  void add_storage(storage::StorageServerOptions options);
  void add_record(int client, int i);

  Options options_;
  platform::testing::TempDir dir_;
  std::vector<std::shared_ptr<storage::StorageServer>> storage_;
  std::vector<std::shared_ptr<GridBroker>> brokers_;
  std::vector<std::vector<std::shared_ptr<GridServer>>> records_;  // by client
};

// Surgery on a share container file of either kind, whose share starts
// behind the container's header: offsets count from there.
void overwrite_share(const std::string& path, uint64_t offset, BytesView bytes);
void flip_share_bit(const std::string& path, uint64_t offset, uint8_t mask = 0x01);
// The share's bytes, without its container.
Bytes read_share_data(const std::string& path);
// Keeps the first `length` bytes of an immutable share (and its leases).
void truncate_share_file(const std::string& path, uint64_t length);

// `n` bytes from a generator seeded with `seed`.
Bytes random_bytes(size_t n, uint32_t seed);
// `n` bytes from `rng`.
Bytes random_bytes(std::mt19937_64& rng, size_t n);
// `v` in `width` bytes, most significant first.
Bytes big_endian(uint64_t v, int width);

}  // namespace orvanta::testing
