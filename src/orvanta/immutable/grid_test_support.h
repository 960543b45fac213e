// An in-process grid for tests of uploads, downloads and repair: real
// StorageServers in a temporary directory, each behind a storage client with
// fault hooks, server records and a broker that orders them like the real
// one. Everything runs on one loop with a manual clock. For tests only.
//
//   util::testing::Loop l;
//   FakeGrid grid(l.clock, 10);
//   grid.server(3).faults.allocate = Fault::never_answers;
//   auto r = l.spawn(selector->get_shareholders(grid.broker, ...));
//   l.advance(15);   // the query times out
//
// The buckets they hand out are strict: an empty write, a zero-length read
// and a read past the end of a share all fail, as some real servers do.
#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "orvanta/codec.h"
#include "orvanta/connection_status.h"
#include "orvanta/hashtree.h"
#include "orvanta/immutable/connected_server_test_support.h"
#include "orvanta/immutable/layout.h"
#include "orvanta/interfaces.h"
#include "orvanta/storage/immutable.h"
#include "orvanta/storage/server.h"
#include "orvanta/storage/test_values.h"
#include "orvanta/util/async_test_support.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "platform/clock/clock.h"
#include "platform/rpc/errors.h"
#include "platform/testing/temp_dir.h"

namespace orvanta {
// Share numbers in test output.
inline void PrintTo(ShareNum n, std::ostream* os) { *os << "sh" << n.value(); }
}  // namespace orvanta

namespace orvanta::immutable::testing {

using storage::testing::share_list;
using storage::testing::share_set;

// What one storage client does with one kind of call.
enum class Fault {
  none,
  never_answers,  // the call never completes
  fails,          // the call fails with a remote error
  full,           // allocations allocate nothing (other calls answer normally)
  slow,           // the answer comes after `slow_seconds` on the clock
  returns_more,   // allocations also allocate a share that was not asked for
};

struct Faults {
  Fault get_buckets = Fault::none;
  Fault allocate = Fault::none;
  // Bucket reads: none or never_answers.
  Fault read = Fault::none;
  // Bucket writes fail from the write numbered this (0-based) on, per bucket.
  std::optional<int> fail_write_from;
  double slow_seconds = 20;
};

// One remote call as a bucket saw it.
struct BucketCall {
  std::string method;  // "write", "close", "abort", "read"
  uint64_t offset = 0;
  uint64_t length = 0;
  friend bool operator==(const BucketCall&, const BucketCall&) = default;
};

// `n` bytes from a generator seeded with `seed`.
inline Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n, 0);
  for (size_t i = 0; i < n; ++i) b.set(i, static_cast<uint8_t>(rng()));
  return b;
}

[[noreturn]] inline void remote_failure(std::string text) {
  throw platform::rpc::RemoteException("orvanta.testing.FakeFailure", std::move(text));
}

// Waits forever on the clock (until the loop is torn down).
inline boost::asio::awaitable<void> hang(platform::clock::Clock& clock) {
  co_await clock.sleep(1e12);
}

class LocalBucketWriter final : public IRemoteBucketWriter {
 public:
  LocalBucketWriter(std::shared_ptr<storage::BucketWriter> w, const Faults& faults)
      : w_(std::move(w)), faults_(faults) {}

  boost::asio::awaitable<void> write(Offset offset, ShareData data) override {
    calls.push_back({"write", offset, data.size()});
    if (data.empty()) remote_failure("empty write");
    if (faults_.fail_write_from && writes_++ >= *faults_.fail_write_from) {
      remote_failure("write failed");
    }
    w_->write(static_cast<int64_t>(offset), data);
    co_return;
  }
  boost::asio::awaitable<void> close() override {
    calls.push_back({"close"});
    w_->close();
    co_return;
  }
  boost::asio::awaitable<void> abort() override {
    calls.push_back({"abort"});
    w_->abort();
    co_return;
  }

  std::vector<BucketCall> calls;

 private:
  std::shared_ptr<storage::BucketWriter> w_;
  const Faults& faults_;
  int writes_ = 0;
};

class LocalBucketReader final : public IRemoteBucketReader {
 public:
  LocalBucketReader(std::shared_ptr<storage::BucketReader> r, const Faults& faults,
                    platform::clock::Clock& clock)
      : r_(std::move(r)), faults_(faults), clock_(clock) {}

  boost::asio::awaitable<ShareData> read(Offset offset, ReadSize length) override {
    calls.push_back({"read", offset, length});
    if (faults_.read == Fault::never_answers) co_await hang(clock_);
    if (length == 0) remote_failure("zero-length read");
    if (offset + length > r_->get_length()) remote_failure("read past the end of the share");
    co_return r_->read(static_cast<int64_t>(offset), static_cast<int64_t>(length));
  }
  boost::asio::awaitable<void> advise_corrupt_share(Bytes reason) override {
    r_->advise_corrupt_share(reason);
    co_return;
  }

  std::vector<BucketCall> calls;

 private:
  std::shared_ptr<storage::BucketReader> r_;
  const Faults& faults_;
  platform::clock::Clock& clock_;
};

// A storage client over a real StorageServer, with fault hooks.
class FakeStorageClient final : public IStorageServer {
 public:
  FakeStorageClient(std::shared_ptr<storage::StorageServer> ss, platform::clock::Clock& clock)
      : ss_(std::move(ss)), clock_(clock) {}

  Faults faults;
  // Every allocate_buckets call: the share numbers asked for, and the
  // lease secrets (renew, cancel) it carried.
  std::vector<std::set<ShareNum>> allocations;
  std::vector<std::pair<Bytes, Bytes>> allocation_secrets;
  int get_buckets_calls = 0;
  // The writers handed out, by share number (the latest per number).
  std::map<ShareNum, std::shared_ptr<LocalBucketWriter>> writers;
  // The storage client's reader objects handed out (all of them).
  std::vector<std::shared_ptr<LocalBucketReader>> readers;

  boost::asio::awaitable<VersionMessage> get_version() override { co_return ss_->get_version(); }

  boost::asio::awaitable<AllocateBucketsResult> allocate_buckets(
      StorageIndex storage_index, LeaseRenewSecret renew_secret, LeaseCancelSecret cancel_secret,
      std::set<ShareNum> sharenums, Offset allocated_size, Canary) override {
    allocations.push_back(sharenums);
    allocation_secrets.emplace_back(renew_secret.bytes(), cancel_secret.bytes());
    co_await fault(faults.allocate);
    if (faults.allocate == Fault::returns_more) {
      ShareNum extra = sharenums.empty() ? ShareNum(0) : ShareNum(sharenums.rbegin()->value() + 1);
      sharenums.insert(extra);
    }
    auto r = ss_->allocate_buckets(storage_index, renew_secret, cancel_secret, sharenums,
                                   static_cast<int64_t>(allocated_size));
    AllocateBucketsResult out;
    out.already_have = r.alreadygot;
    if (faults.allocate == Fault::full) {
      for (auto& [n, w] : r.writers) w->abort();
      co_return out;
    }
    for (auto& [n, w] : r.writers) {
      auto lw = std::make_shared<LocalBucketWriter>(w, faults);
      writers[n] = lw;
      out.writers.emplace(n, lw);
    }
    co_return out;
  }

  boost::asio::awaitable<void> add_lease(StorageIndex storage_index, LeaseRenewSecret renew,
                                         LeaseCancelSecret cancel) override {
    ss_->add_lease(storage_index, renew, cancel);
    co_return;
  }

  boost::asio::awaitable<std::map<ShareNum, RemoteBucketReaderPtr>> get_buckets(
      StorageIndex storage_index) override {
    ++get_buckets_calls;
    co_await fault(faults.get_buckets);
    std::map<ShareNum, RemoteBucketReaderPtr> out;
    for (auto& [n, r] : ss_->get_buckets(storage_index)) {
      auto lr = std::make_shared<LocalBucketReader>(r, faults, clock_);
      readers.push_back(lr);
      out.emplace(n, lr);
    }
    co_return out;
  }

  boost::asio::awaitable<std::map<ShareNum, ReadData>> slot_readv(StorageIndex,
                                                                  std::vector<ShareNum>,
                                                                  ReadVector) override {
    remote_failure("not served by the fake grid");
  }
  boost::asio::awaitable<TestAndWriteResult> slot_testv_and_readv_and_writev(
      StorageIndex, SlotSecrets, ClientTestAndWriteVectorsForShares, ReadVector) override {
    remote_failure("not served by the fake grid");
  }
  boost::asio::awaitable<void> advise_corrupt_share(Bytes share_type, StorageIndex storage_index,
                                                    ShareNum shnum, Bytes reason) override {
    ss_->advise_corrupt_share(share_type, storage_index, shnum, reason);
    co_return;
  }

  const std::shared_ptr<storage::StorageServer>& storage_server() const { return ss_; }

 private:
  boost::asio::awaitable<void> fault(Fault f) {
    switch (f) {
      case Fault::never_answers:
        co_await hang(clock_);
        break;
      case Fault::fails:
        remote_failure("the server failed");
      case Fault::slow:
        co_await clock_.sleep(faults.slow_seconds);
        break;
      default:
        break;
    }
  }

  std::shared_ptr<storage::StorageServer> ss_;
  platform::clock::Clock& clock_;
};

// A server record: a fixed id and seeds, a storage client, and the version
// map of the storage server behind it unless overridden.
class FakeServer final : public ConnectedServer {
 public:
  FakeServer(Bytes serverid, Bytes tubid, std::shared_ptr<FakeStorageClient> client)
      : serverid_(std::move(serverid)),
        tubid_(std::move(tubid)),
        fake_(client),
        storage_client_(client),
        storage_server_(client->storage_server()) {}
  // A record over a real storage client (of either protocol).
  FakeServer(Bytes serverid, Bytes tubid, StorageServerPtr storage_client,
             std::shared_ptr<storage::StorageServer> storage_server)
      : serverid_(std::move(serverid)),
        tubid_(std::move(tubid)),
        storage_client_(std::move(storage_client)),
        storage_server_(std::move(storage_server)) {}

  // Replaces the version map the record reports (none: no version known).
  std::optional<std::optional<VersionMessage>> version_override;

  std::string get_nickname() const override { return "fake"; }
  std::string get_name() const override { return std::string(serverid_.as_chars().substr(3, 8)); }
  std::string get_longname() const override { return std::string(serverid_.as_chars()); }
  StorageServerPtr get_storage_server() const override { return storage_client_; }
  Bytes get_serverid() const override { return serverid_; }
  Bytes get_permutation_seed() const override { return tubid_; }
  Bytes get_lease_seed() const override { return tubid_; }
  Bytes get_foolscap_write_enabler_seed() const override { return tubid_; }
  Bytes get_tubid() const override { return tubid_; }
  std::optional<VersionMessage> get_version() const override {
    if (version_override) return *version_override;
    return storage_server_->get_version();
  }

  // The fault-hooked client of a fake grid's server (null otherwise).
  const std::shared_ptr<FakeStorageClient>& client() const { return fake_; }
  const std::shared_ptr<storage::StorageServer>& storage_server() const { return storage_server_; }

 private:
  Bytes serverid_;
  Bytes tubid_;
  std::shared_ptr<FakeStorageClient> fake_;
  StorageServerPtr storage_client_;
  std::shared_ptr<storage::StorageServer> storage_server_;
};

// Ids for the i-th server of a test grid: a 20-byte tub id, and a server id
// derived from it like a real one ("v0-" and base32).
inline std::pair<Bytes, Bytes> test_server_ids(int i) {
  Bytes tubid = util::tagged_hash("fake grid tubid"_b, to_bytes(std::to_string(i)), 20);
  Bytes serverid = to_bytes("v0-") + util::b2a(util::tagged_hash("fake grid key"_b, tubid));
  return {tubid, serverid};
}

// The broker: every server, in the permuted order of the index.
class FakeBroker final : public IStorageBroker {
 public:
  std::vector<ServerPtr> servers;

  std::vector<ServerPtr> get_servers_for_psi(Bytes psi, bool = false) const override {
    std::vector<std::pair<Bytes, ServerPtr>> keyed;
    for (const auto& s : servers) {
      keyed.emplace_back(util::permute_server_hash(psi, s->get_permutation_seed()), s);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ServerPtr> out;
    for (auto& [k, s] : keyed) out.push_back(s);
    return out;
  }
  std::vector<ServerPtr> get_connected_servers() const override { return servers; }
  std::vector<ServerPtr> get_known_servers() const override { return servers; }
  std::set<Bytes> get_all_serverids() const override {
    std::set<Bytes> ids;
    for (const auto& s : servers) ids.insert(s->get_serverid());
    return ids;
  }
  std::optional<std::string> get_nickname_for_serverid(Bytes) const override {
    return std::nullopt;
  }
};

// `count` storage servers under one temporary directory.
class FakeGrid {
 public:
  FakeGrid(platform::clock::Clock& clock, int count, storage::StorageServerOptions options = {})
      : clock_(clock) {
    for (int i = 0; i < count; ++i) add_server(options);
  }

  FakeServer& add_server(storage::StorageServerOptions options = {}) {
    const int i = static_cast<int>(servers_.size());
    auto [tubid, serverid] = test_server_ids(i);
    auto ss = storage::StorageServer::create((dir_ / fmt::format("server{}", i)).string(),
                                             Nodeid(tubid), clock_, std::move(options));
    auto client = std::make_shared<FakeStorageClient>(ss, clock_);
    auto server = std::make_shared<FakeServer>(serverid, tubid, client);
    servers_.push_back(server);
    broker->servers.push_back(server);
    return *server;
  }

  FakeServer& server(int i) { return *servers_.at(static_cast<size_t>(i)); }
  const std::shared_ptr<FakeServer>& server_ptr(int i) const {
    return servers_.at(static_cast<size_t>(i));
  }
  int size() const { return static_cast<int>(servers_.size()); }

  // The finished share files of a storage index on server i: share number to path.
  std::map<ShareNum, std::string> share_files(int i, BytesView storage_index) const {
    std::map<ShareNum, std::string> out;
    for (auto& [n, path] : servers_.at(static_cast<size_t>(i))
                               ->client()
                               ->storage_server()
                               ->get_shares(StorageIndex(storage_index))) {
      out.emplace(n, path);
    }
    return out;
  }
  // Share files in progress (allocated, not closed) on server i.
  size_t open_writers(int i) const {
    return servers_.at(static_cast<size_t>(i))->client()->storage_server()->open_writer_count();
  }

  // Stores a finished share on server i directly, as an earlier upload would
  // have left it.
  void store_share(int i, BytesView storage_index, ShareNum shnum, BytesView data) {
    auto ss = servers_.at(static_cast<size_t>(i))->client()->storage_server();
    auto r = ss->allocate_buckets(StorageIndex(storage_index), LeaseRenewSecret(Bytes(32, 'r')),
                                  LeaseCancelSecret(Bytes(32, 'c')), {shnum},
                                  static_cast<int64_t>(data.size()));
    r.writers.at(shnum)->write(0, data);
    r.writers.at(shnum)->close();
  }

  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();

 private:
  platform::clock::Clock& clock_;
  platform::testing::TempDir dir_;
  std::vector<std::shared_ptr<FakeServer>> servers_;
};

// The value of a finished operation, or AssertionError with its failure.
template <typename T>
T value_of(const std::shared_ptr<util::testing::Outcome<T>>& r, const char* what) {
  if (!r->ok()) throw AssertionError(std::string(what) + ": " + r->text());
  return *r->value;
}

inline void check(bool ok, const std::string& what) {
  if (!ok) throw AssertionError(what);
}

// Runs operations on a test loop with a manual clock, until it is idle.
struct LoopRunner {
  util::testing::Loop& l;
  template <typename T>
  T operator()(boost::asio::awaitable<T> op) const {
    return value_of(l.spawn(std::move(op)), "operation");
  }
};

// Reads a file's shares back from `servers` through read proxies, checks
// every hash against the extension block its verify capability names, and
// decodes the ciphertext from the shares of `use` (k of them). `run` runs
// one operation to its end (see LoopRunner). Any mismatch is an
// AssertionError.
template <typename Runner>
Bytes read_back(const Runner& run, const std::vector<ServerPtr>& servers,
                const CHKFileVerifierURI& cap, const std::vector<ShareNum>& use) {
  std::map<ShareNum, std::shared_ptr<ReadBucketProxy>> readers;
  for (const auto& server : servers) {
    auto b = run(server->get_storage_server()->get_buckets(StorageIndex(cap.storage_index)));
    for (auto& [s, r] : b) {
      readers[s] = std::make_shared<ReadBucketProxy>(r, server, cap.storage_index);
    }
  }
  const Bytes ueb = run(readers.at(use.at(0))->get_uri_extension());
  check(util::uri_extension_hash(ueb) == cap.uri_extension_hash, "extension block hash");
  ExtensionMap d = unpack_extension(ueb);
  const auto segsize = std::get<uint64_t>(d.at("segment_size"));
  const auto segments = std::get<uint64_t>(d.at("num_segments"));
  const auto size = std::get<uint64_t>(d.at("size"));
  const int k = static_cast<int>(cap.needed_shares);
  const int n = static_cast<int>(cap.total_shares);
  const CodecParams tail = parse_params(to_text(std::get<Bytes>(d.at("tail_codec_params"))));

  IncompleteHashTree share_tree(static_cast<size_t>(n));
  share_tree.set_hashes({{0, std::get<Bytes>(d.at("share_root_hash"))}});
  std::map<ShareNum, std::vector<Bytes>> blocks;
  for (ShareNum s : use) {
    auto& r = *readers.at(s);
    const std::string name = "share " + to_string(s);
    auto chain = run(r.get_share_hashes());
    auto tree = run(r.get_block_hashes({0}));
    auto ct = run(r.get_crypttext_hashes());
    // Leaves are the last half (rounded up) of every stored tree.
    auto leaves = [](const std::vector<Bytes>& nodes) {
      return std::vector<Bytes>(nodes.end() - static_cast<long>((nodes.size() + 1) / 2),
                                nodes.end());
    };
    check(HashTree(leaves(ct)).root() == std::get<Bytes>(d.at("crypttext_root_hash")),
          name + ": crypttext root");
    std::map<size_t, Bytes> hashes;
    for (const auto& [i, h] : chain) hashes[static_cast<size_t>(i)] = h;
    // The chain holds the share's own leaf: its block tree's root.
    check(hashes.at(share_tree.get_leaf_index(static_cast<size_t>(s.value()))) == tree.at(0),
          name + ": chain leaf");
    share_tree.set_hashes(hashes);
    HashTree block_tree(leaves(tree));
    for (uint64_t seg = 0; seg < segments; ++seg) {
      const bool last = seg + 1 == segments;
      const uint64_t bs = last ? tail.data_size / static_cast<uint64_t>(k) : segsize / k;
      Bytes blk = run(r.get_block_data(seg, segsize / k, bs));
      check(util::block_hash(blk) == block_tree.get_leaf(seg), name + ": block hash");
      blocks[s].push_back(std::move(blk));
    }
  }
  Bytes out;
  std::vector<int> numbers;
  for (ShareNum s : use) numbers.push_back(s.value());
  for (uint64_t seg = 0; seg < segments; ++seg) {
    std::vector<Bytes> given;
    for (ShareNum s : use) given.push_back(blocks[s][seg]);
    for (const auto& piece : erasure_decode(k, n, given, numbers)) out.append(piece);
  }
  out.resize(static_cast<size_t>(size));
  return out;
}

}  // namespace orvanta::immutable::testing
