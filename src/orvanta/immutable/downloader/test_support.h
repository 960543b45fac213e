// Helpers for tests of the download engine: a small encoder that turns bytes
// into the shares of an immutable file (treating them as its ciphertext), a
// grid of real storage servers whose records and storage clients have fault
// hooks for downloads, share-file surgery, and a consumer that collects what
// a read writes. For tests only.
//
//   util::testing::Loop l;
//   DownloadGrid grid(l.clock, 10);
//   auto file = encode_test_file(random_bytes(5000, 1), 3, 10);
//   grid.upload(file);                          // share s on server s % 10
//   grid.server(2).faults.get_buckets = Fault::never_answers;
//   auto node = grid.download_node(file);
//   auto c = std::make_shared<TestConsumer>();
//   auto r = run(l, node->read(c, 0, std::nullopt));
#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "orvanta/codec.h"
#include "orvanta/hashtree.h"
#include "orvanta/immutable/downloader/node.h"
#include "orvanta/immutable/grid_test_support.h"
#include "orvanta/immutable/layout.h"
#include "orvanta/storage/common.h"
#include "orvanta/storage/server.h"
#include "orvanta/uri.h"
#include "orvanta/util/async_test_support.h"
#include "orvanta/util/hashutil.h"

namespace orvanta::immutable::downloader::testing {

using immutable::testing::FakeBroker;
using immutable::testing::FakeGrid;
using immutable::testing::FakeServer;
using immutable::testing::Fault;

// Lets the loop settle: runs it until nothing is ready and no job of a
// download is on the pool. Operations hanging on the manual clock stay
// pending.
inline void settle(util::testing::Loop& l) {
  for (;;) {
    l.run();
    if (DownloadNode::pool_jobs_in_flight() == 0) return;
    l.io.restart();
    l.io.run_one();  // the pool's answer
  }
}

// Runs `op` until the loop settles.
template <typename T>
std::shared_ptr<util::testing::Outcome<T>> run(util::testing::Loop& l,
                                               boost::asio::awaitable<T> op) {
  auto out = l.spawn(std::move(op));
  settle(l);
  return out;
}

inline void advance(util::testing::Loop& l, double seconds) {
  l.clock.advance(seconds);
  settle(l);
}

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n, 0);
  for (size_t i = 0; i < n; ++i) b.set(i, static_cast<uint8_t>(gen()));
  return b;
}

inline Bytes big_endian(uint64_t v, int width) {
  Bytes b;
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

// An immutable file's shares, held in memory.
struct TestFile {
  Bytes data;
  int k = 0;
  int n = 0;
  SegmentSizes sizes;
  Bytes storage_index;
  Bytes ueb;
  std::vector<Bytes> segment_hashes;  // the ciphertext tree's leaves
  Bytes share_root;
  std::vector<Bytes> crypttext_nodes;                // the whole ciphertext tree
  std::vector<std::vector<Bytes>> blocks;            // [shnum][segnum]
  std::vector<std::vector<Bytes>> block_tree_nodes;  // [shnum]: every node
  std::vector<ShareHashes> share_chains;             // [shnum]
  std::shared_ptr<const CHKFileVerifierURI> verifycap;

  uint64_t data_size() const {
    return data.size() / static_cast<uint64_t>(k) + (data.size() % k != 0 ? 1 : 0);
  }
  // A proxy that only knows the layout: version 0 picks as uploads do.
  std::shared_ptr<WriteBucketProxy> layout(int version = 0) const {
    const uint64_t h = num_share_hashes(n);
    if (version == 2) {
      return std::make_shared<WriteBucketProxy_v2>(nullptr, nullptr, data_size(), sizes.block_size,
                                                   sizes.num_segments, h, ueb.size());
    }
    return make_write_bucket_proxy(nullptr, nullptr, data_size(), sizes.block_size,
                                   sizes.num_segments, h, ueb.size());
  }
  // The whole share as a storage server keeps it.
  Bytes share_bytes(int shnum, int version = 0) const {
    auto p = layout(version);
    Bytes out = p->header();
    for (const auto& b : blocks[shnum]) out.append(b);
    const size_t region = crypttext_nodes.size() * HASH_ENTRY_SIZE;
    out.append(Bytes(region, 0));
    for (const auto& h : crypttext_nodes) out.append(h);
    for (const auto& h : block_tree_nodes[shnum]) out.append(h);
    for (const auto& [index, hash] : share_chains[shnum]) {
      out.append(big_endian(static_cast<uint64_t>(index), 2));
      out.append(hash);
    }
    out.append(big_endian(ueb.size(), p->version() == 1 ? 4 : 8));
    out.append(ueb);
    if (out.size() != p->get_allocated_size()) throw AssertionError("test share of the wrong size");
    return out;
  }
};

// Builds the ciphertext tree, the extension block and the capability from
// the segment hashes and the share root (again, after a test changed them).
inline void seal_test_file(TestFile& f) {
  HashTree crypttext_tree(f.segment_hashes);
  f.crypttext_nodes = crypttext_tree.nodes();
  const auto params = [&](uint64_t size) {
    return to_bytes(fmt::format("{}-{}-{}", size, f.k, f.n));
  };
  ExtensionMap ueb{
      {"codec_name", "crs"_b},
      {"codec_params", params(f.sizes.segment_size)},
      {"tail_codec_params", params(f.sizes.padded_tail_segment_size)},
      {"crypttext_hash", util::crypttext_hash(f.data)},
      {"crypttext_root_hash", crypttext_tree.root()},
      {"share_root_hash", f.share_root},
      {"segment_size", f.sizes.segment_size},
      {"num_segments", f.sizes.num_segments},
      {"size", static_cast<uint64_t>(f.data.size())},
      {"needed_shares", static_cast<uint64_t>(f.k)},
      {"total_shares", static_cast<uint64_t>(f.n)},
  };
  f.ueb = pack_extension(ueb);
  f.verifycap = std::make_shared<CHKFileVerifierURI>(
      f.storage_index, util::uri_extension_hash(f.ueb), static_cast<uint64_t>(f.k),
      static_cast<uint64_t>(f.n), f.data.size());
}

// Encodes `data` as the ciphertext of a k-of-n file with segments of at most
// `max_segment_size` bytes.
inline TestFile encode_test_file(Bytes data, int k, int n,
                                 uint64_t max_segment_size = DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE) {
  TestFile f;
  f.k = k;
  f.n = n;
  const auto kk = static_cast<uint64_t>(k);
  uint64_t segsize = std::min<uint64_t>(data.size(), max_segment_size);
  segsize = std::max<uint64_t>((segsize + kk - 1) / kk * kk, kk);
  f.sizes = compute_sizes(data.size(), segsize, k);
  f.blocks.resize(static_cast<size_t>(n));
  std::vector<Bytes> segment_hashes;
  std::vector<int> all;
  for (int s = 0; s < n; ++s) all.push_back(s);
  for (uint64_t i = 0; i < f.sizes.num_segments; ++i) {
    const bool tail = i + 1 == f.sizes.num_segments;
    Bytes seg(data.view().substr(i * segsize, tail ? f.sizes.tail_segment_size : segsize));
    segment_hashes.push_back(util::crypttext_segment_hash(seg));
    const uint64_t piece = tail ? f.sizes.tail_block_size : f.sizes.block_size;
    seg.resize(piece * kk);
    std::vector<Bytes> pieces;
    for (uint64_t j = 0; j < kk; ++j) pieces.emplace_back(seg.view().substr(j * piece, piece));
    auto blocks = erasure_encode(k, n, std::move(pieces), all);
    for (int s = 0; s < n; ++s) f.blocks[s].push_back(std::move(blocks[s]));
  }
  std::vector<Bytes> roots;
  for (int s = 0; s < n; ++s) {
    std::vector<Bytes> leaves;
    for (const auto& b : f.blocks[s]) leaves.push_back(util::block_hash(b));
    HashTree t(leaves);
    f.block_tree_nodes.push_back(t.nodes());
    roots.push_back(t.root());
  }
  HashTree share_tree(roots);
  for (int s = 0; s < n; ++s) {
    ShareHashes chain;
    for (size_t i : share_tree.needed_hashes(static_cast<size_t>(s), true)) {
      chain.emplace_back(static_cast<int>(i), share_tree[i]);
    }
    f.share_chains.push_back(chain);
  }
  f.segment_hashes = std::move(segment_hashes);
  f.share_root = share_tree.root();
  f.storage_index = util::storage_index_hash(util::tagged_hash("test file"_b, data));
  f.data = std::move(data);
  seal_test_file(f);
  return f;
}

// How one test server answers a download.
struct DownloadFaults {
  Fault get_buckets = Fault::none;  // none, never_answers, fails or slow
  Fault reads = Fault::none;        // none, never_answers, fails or slow
  double slow_seconds = 20;
  // What the version map says about reads past the end of a share.
  bool tolerates_overrun = true;
  // Reads that pass the end of the share fail (as servers without overrun
  // tolerance do); otherwise they come back short.
  bool refuse_past_end = false;
  // Answers carry this many bytes more than asked.
  uint64_t extra_bytes = 0;
};

// Reads and advisories as one share saw them.
struct ShareLog {
  std::vector<std::pair<uint64_t, uint64_t>> reads;  // (offset, length)
  std::vector<std::string> advisories;
};

class TestBucketReader final : public IRemoteBucketReader {
 public:
  TestBucketReader(std::shared_ptr<storage::BucketReader> r, const DownloadFaults& faults,
                   platform::clock::Clock& clock, ShareLog& log)
      : r_(std::move(r)), faults_(faults), clock_(clock), log_(log) {}

  boost::asio::awaitable<ShareData> read(Offset offset, ReadSize length) override {
    log_.reads.emplace_back(offset, length);
    switch (faults_.reads) {
      case Fault::never_answers:
        co_await immutable::testing::hang(clock_);
        break;
      case Fault::fails:
        immutable::testing::remote_failure("read failed");
      case Fault::slow:
        co_await clock_.sleep(faults_.slow_seconds);
        break;
      default:
        break;
    }
    if (length == 0) immutable::testing::remote_failure("zero-length read");
    if (faults_.refuse_past_end && offset + length > r_->get_length()) {
      immutable::testing::remote_failure("read past the end of the share");
    }
    Bytes data = r_->read(static_cast<int64_t>(offset), static_cast<int64_t>(length));
    if (faults_.extra_bytes != 0) data.append(Bytes(faults_.extra_bytes, 'X'));
    co_return data;
  }
  boost::asio::awaitable<void> advise_corrupt_share(Bytes reason) override {
    log_.advisories.push_back(std::string(reason.as_chars()));
    r_->advise_corrupt_share(reason);
    co_return;
  }

 private:
  std::shared_ptr<storage::BucketReader> r_;
  const DownloadFaults& faults_;
  platform::clock::Clock& clock_;
  ShareLog& log_;
};

// The download side of one storage server.
class TestStorageClient final : public IStorageServer {
 public:
  TestStorageClient(std::shared_ptr<storage::StorageServer> ss, platform::clock::Clock& clock)
      : ss_(std::move(ss)), clock_(clock) {}

  DownloadFaults faults;
  int get_buckets_calls = 0;
  std::map<int, ShareLog> shares;  // by share number

  boost::asio::awaitable<VersionMessage> get_version() override { co_return ss_->get_version(); }
  boost::asio::awaitable<AllocateBucketsResult> allocate_buckets(StorageIndex, LeaseRenewSecret,
                                                                 LeaseCancelSecret,
                                                                 std::set<ShareNum>, Offset,
                                                                 Canary) override {
    immutable::testing::remote_failure("uploads go through the storage server directly");
  }
  boost::asio::awaitable<void> add_lease(StorageIndex, LeaseRenewSecret,
                                         LeaseCancelSecret) override {
    co_return;
  }
  boost::asio::awaitable<std::map<ShareNum, RemoteBucketReaderPtr>> get_buckets(
      StorageIndex storage_index) override {
    ++get_buckets_calls;
    switch (faults.get_buckets) {
      case Fault::never_answers:
        co_await immutable::testing::hang(clock_);
        break;
      case Fault::fails:
        immutable::testing::remote_failure("the server failed");
      case Fault::slow:
        co_await clock_.sleep(faults.slow_seconds);
        break;
      default:
        break;
    }
    std::map<ShareNum, RemoteBucketReaderPtr> out;
    for (auto& [n, r] : ss_->get_buckets(storage_index)) {
      out.emplace(n, std::make_shared<TestBucketReader>(r, faults, clock_, shares[n.value()]));
    }
    co_return out;
  }
  boost::asio::awaitable<std::map<ShareNum, ReadData>> slot_readv(StorageIndex,
                                                                  std::vector<ShareNum>,
                                                                  ReadVector) override {
    immutable::testing::remote_failure("not served");
  }
  boost::asio::awaitable<TestAndWriteResult> slot_testv_and_readv_and_writev(
      StorageIndex, SlotSecrets, ClientTestAndWriteVectorsForShares, ReadVector) override {
    immutable::testing::remote_failure("not served");
  }
  boost::asio::awaitable<void> advise_corrupt_share(Bytes share_type, StorageIndex storage_index,
                                                    ShareNum shnum, Bytes reason) override {
    ss_->advise_corrupt_share(share_type, storage_index, shnum, reason);
    co_return;
  }

 private:
  std::shared_ptr<storage::StorageServer> ss_;
  platform::clock::Clock& clock_;
};

// A server record with the ids of `base` and its own storage client; its
// version map says what `tolerates_overrun` says about reads past the end.
class TestServer final : public immutable::testing::ConnectedServer {
 public:
  TestServer(ServerPtr base, StorageServerPtr storage, std::function<bool()> tolerates_overrun)
      : base_(std::move(base)),
        storage_(std::move(storage)),
        tolerates_overrun_(std::move(tolerates_overrun)) {}
  // Over a test storage client, whose faults decide.
  TestServer(ServerPtr base, std::shared_ptr<TestStorageClient> client)
      : TestServer(std::move(base), client,
                   [c = client.get()] { return c->faults.tolerates_overrun; }) {}

  DownloadFaults& faults() { return client().faults; }
  TestStorageClient& client() { return dynamic_cast<TestStorageClient&>(*storage_); }

  std::string get_nickname() const override { return base_->get_nickname(); }
  std::string get_name() const override { return base_->get_name(); }
  std::string get_longname() const override { return base_->get_longname(); }
  StorageServerPtr get_storage_server() const override { return storage_; }
  Bytes get_serverid() const override { return base_->get_serverid(); }
  Bytes get_permutation_seed() const override { return base_->get_permutation_seed(); }
  Bytes get_lease_seed() const override { return base_->get_lease_seed(); }
  Bytes get_foolscap_write_enabler_seed() const override {
    return base_->get_foolscap_write_enabler_seed();
  }
  Bytes get_tubid() const override { return base_->get_tubid(); }
  std::optional<VersionMessage> get_version() const override {
    using platform::cbor::Value;
    platform::cbor::Map v1;
    v1.emplace_back(Value("tolerates-immutable-read-overrun"_b), Value(tolerates_overrun_()));
    platform::cbor::Map top;
    top.emplace_back(Value(Bytes(storage::STORAGE_PROTOCOL_V1)), Value::map(std::move(v1)));
    return Value::map(std::move(top));
  }

 private:
  ServerPtr base_;
  StorageServerPtr storage_;
  std::function<bool()> tolerates_overrun_;
};

// Share surgery on a container file, whose share data starts at byte 12.
inline void overwrite_share(const std::string& path, uint64_t offset, const Bytes& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(storage::ShareFile::HEADER_SIZE + offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline void flip_share_bit(const std::string& path, uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(storage::ShareFile::HEADER_SIZE + offset));
  char c = 0;
  in.get(c);
  in.close();
  overwrite_share(path, offset, Bytes(1, static_cast<uint8_t>(c ^ 0x01)));
}
// Keeps the first `length` bytes of the share (and its leases).
inline void truncate_share_file(const std::string& path, uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const uint64_t leases = storage::get_u32(BytesView(all), 8) * storage::ShareFile::LEASE_SIZE;
  const uint64_t data_end = all.size() - leases;
  if (storage::ShareFile::HEADER_SIZE + length > data_end) throw ValueError("not shorter");
  std::string cut = all.substr(0, storage::ShareFile::HEADER_SIZE + length) + all.substr(data_end);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(cut.data(), static_cast<std::streamsize>(cut.size()));
}

// `count` storage servers and a broker over their download records.
class DownloadGrid {
 public:
  DownloadGrid(platform::clock::Clock& clock, int count)
      : clock_(clock), grid_(clock, count), broker_(std::make_shared<FakeBroker>()) {
    for (int i = 0; i < count; ++i) {
      auto client =
          std::make_shared<TestStorageClient>(grid_.server(i).client()->storage_server(), clock);
      auto server = std::make_shared<TestServer>(grid_.server_ptr(i), client);
      servers_.push_back(server);
      broker_->servers.push_back(server);
    }
  }

  TestServer& server(int i) { return *servers_.at(static_cast<size_t>(i)); }
  // The same servers as uploads see them.
  FakeGrid& fake_grid() { return grid_; }
  const std::shared_ptr<TestServer>& server_ptr(int i) const {
    return servers_.at(static_cast<size_t>(i));
  }
  int size() const { return static_cast<int>(servers_.size()); }
  const std::shared_ptr<FakeBroker>& broker() const { return broker_; }
  // The grid's servers in the permuted order of the file.
  std::vector<int> permuted(const TestFile& f) const {
    std::vector<int> order;
    for (const auto& s : broker_->get_servers_for_psi(f.storage_index)) {
      for (int i = 0; i < size(); ++i) {
        if (servers_[static_cast<size_t>(i)] == s) order.push_back(i);
      }
    }
    return order;
  }

  // Stores `share` as share `shnum` of the file on server i.
  void place(int i, const TestFile& f, int shnum, const Bytes& share) {
    grid_.store_share(i, f.storage_index, ShareNum(shnum), share);
  }
  // Share s on the server at position s of the file's permuted order
  // (wrapping around), unless `where` maps it elsewhere.
  void upload(const TestFile& f, std::map<int, int> where = {}) {
    const auto order = permuted(f);
    for (int s = 0; s < f.n; ++s) {
      const int i = where.count(s) ? where.at(s) : order.at(static_cast<size_t>(s) % order.size());
      place(i, f, s, f.share_bytes(s));
    }
  }

  std::string share_path(int i, const TestFile& f, int shnum) const {
    return grid_.share_files(i, f.storage_index).at(ShareNum(shnum));
  }
  // Server i's share file of shnum, if it has one.
  bool has_share(int i, const TestFile& f, int shnum) const {
    return grid_.share_files(i, f.storage_index).count(ShareNum(shnum)) != 0;
  }
  // The server holding shnum.
  int holder(const TestFile& f, int shnum) const {
    for (int i = 0; i < size(); ++i) {
      if (has_share(i, f, shnum)) return i;
    }
    throw KeyError("no server holds the share");
  }

  // Share surgery on the container files.
  void delete_share(const TestFile& f, int shnum) {
    std::filesystem::remove(share_path(holder(f, shnum), f, shnum));
  }
  void flip_bit(const TestFile& f, int shnum, uint64_t offset) {
    flip_share_bit(share_path(holder(f, shnum), f, shnum), offset);
  }
  void overwrite(const TestFile& f, int shnum, uint64_t offset, const Bytes& bytes) {
    overwrite_share(share_path(holder(f, shnum), f, shnum), offset, bytes);
  }
  void truncate_share(const TestFile& f, int shnum, uint64_t length) {
    truncate_share_file(share_path(holder(f, shnum), f, shnum), length);
  }

  // A download node for the file over this grid.
  std::shared_ptr<DownloadNode> download_node(const TestFile& f,
                                              std::shared_ptr<History> history = nullptr,
                                              std::shared_ptr<ITerminator> terminator = nullptr) {
    return DownloadNode::create(f.verifycap, broker_, nullptr, terminator, history,
                                DownloadStatus::create(f.storage_index, f.data.size()), clock_);
  }

 private:
  platform::clock::Clock& clock_;
  FakeGrid grid_;
  std::shared_ptr<FakeBroker> broker_;
  std::vector<std::shared_ptr<TestServer>> servers_;
};

// Collects what a read writes.
class TestConsumer final : public IConsumer {
 public:
  Bytes data;
  int writes = 0;
  bool registered = false;
  bool streaming = false;
  bool unregistered = false;
  std::shared_ptr<IProducer> producer;
  // Called after every write.
  std::function<void(TestConsumer&)> on_write;

  void registerProducer(std::shared_ptr<IProducer> p, bool s) override {
    producer = std::move(p);
    registered = true;
    streaming = s;
  }
  void write(BytesView d) override {
    data.append(d);
    ++writes;
    if (on_write) on_write(*this);
  }
  void unregisterProducer() override {
    unregistered = true;
    producer = nullptr;
  }
};

// A loop, a grid of `servers` and a file uploaded to it (unless told not
// to). Tests take the three apart: auto& [l, grid, f] = x;
struct Fixture {
  util::testing::Loop l;
  DownloadGrid grid;
  TestFile f;

  // The file most tests use: 9000 bytes in three segments, 3 of 10.
  static TestFile three_segments() { return encode_test_file(random_bytes(9000, 11), 3, 10, 3000); }

  explicit Fixture(TestFile file = three_segments(), int servers = 10, bool upload = true)
      : grid(l.clock, servers), f(std::move(file)) {
    if (upload) grid.upload(f);
  }
};

// One read of a download node and the consumer it wrote into.
struct ReadResult {
  std::shared_ptr<util::testing::Outcome<ConsumerPtr>> outcome;
  std::shared_ptr<TestConsumer> consumer;
  bool ok() const { return outcome->ok(); }
  std::string text() const { return outcome->text(); }
};

// Reads until the loop settles.
inline ReadResult read(util::testing::Loop& l, const std::shared_ptr<DownloadNode>& node,
                       uint64_t offset = 0, std::optional<uint64_t> size = std::nullopt) {
  auto c = std::make_shared<TestConsumer>();
  auto r = run(l, node->read(c, offset, size));
  return {r, c};
}

// Starts a read and runs only what is ready.
inline ReadResult start_read(util::testing::Loop& l, const std::shared_ptr<DownloadNode>& node,
                             uint64_t offset = 0, std::optional<uint64_t> size = std::nullopt) {
  auto c = std::make_shared<TestConsumer>();
  auto r = l.spawn(node->read(c, offset, size));
  return {r, c};
}

// The bytes of the file a read of [offset, offset + size) should give.
inline Bytes expected(const TestFile& f, uint64_t offset, std::optional<uint64_t> size) {
  if (offset >= f.data.size()) return {};
  return Bytes(f.data.view().substr(offset, size ? *size : std::string_view::npos));
}

}  // namespace orvanta::immutable::downloader::testing
