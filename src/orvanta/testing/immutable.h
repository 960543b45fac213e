// Test helpers for immutable files on the in-process grid (grid.h): files
// encoded here (their bytes taken as the ciphertext) and stored by permuted
// position, a real CHK upload, shares read back with every hash checked,
// downloads run until the loop and the CPU pool are done, and a consumer
// that collects what a read writes.
//
//   DownloadFixture x(encode_test_file(random_bytes(5000, 1), 3, 10));
//   auto& [l, grid, f] = x;                       // share s on permuted server s
//   grid.server(2).faults.set("get_buckets", Fault::never_answers);
//   auto r = read(l, download_node(grid, f));
//   EXPECT_EQ(r.consumer->data, f.data);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/codec.h"
#include "orvanta/hashtree.h"
#include "orvanta/history.h"
#include "orvanta/immutable/downloader/node.h"
#include "orvanta/immutable/layout.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/secret_holder.h"
#include "orvanta/testing/grid.h"
#include "orvanta/uri.h"
#include "orvanta/util/async_test_support.h"
#include "orvanta/util/hashutil.h"

namespace orvanta::testing {

// --- files encoded here --------------------------------------------------------------------

// An immutable file's shares, held in memory.
struct TestFile {
  Bytes data;
  int k = 0;
  int n = 0;
  immutable::downloader::SegmentSizes sizes;
  StorageIndex storage_index{Bytes(STORAGE_INDEX_SIZE, 0)};
  Bytes ueb;
  std::vector<Bytes> segment_hashes;  // the ciphertext tree's leaves
  Bytes share_root;
  std::vector<Bytes> crypttext_nodes;                // the whole ciphertext tree
  std::vector<std::vector<Bytes>> blocks;            // [shnum][segnum]
  std::vector<std::vector<Bytes>> block_tree_nodes;  // [shnum]: every node
  std::vector<ShareHashes> share_chains;             // [shnum]
  std::shared_ptr<const CHKFileVerifierURI> verifycap;

  const StorageIndex& si() const { return storage_index; }
  uint64_t data_size() const;
  // A proxy that only knows the layout: version 0 picks as uploads do.
  std::shared_ptr<immutable::WriteBucketProxy> layout(int version = 0) const;
  // The whole share as a storage server keeps it.
  Bytes share_bytes(int shnum, int version = 0) const;
};

// Builds the ciphertext tree, the extension block and the capability from
// the segment hashes and the share root (again, after a test changed them).
void seal_test_file(TestFile& f);

// Encodes `data` as the ciphertext of a k-of-n file with segments of at most
// `max_segment_size` bytes.
TestFile encode_test_file(Bytes data, int k, int n,
                          uint64_t max_segment_size = DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE);

// Stores share s of the file on the server at position s of its permuted
// order (wrapping around), unless `where` maps it to another server.
void store_shares(TestGrid& grid, const TestFile& f, std::map<int, int> where = {});

// A download node for the file over the grid's first client.
std::shared_ptr<immutable::downloader::DownloadNode> download_node(
    TestGrid& grid, const TestFile& f, std::shared_ptr<History> history = nullptr,
    std::shared_ptr<immutable::downloader::ITerminator> terminator = nullptr);

// --- running on the loop -------------------------------------------------------------------

// Lets the loop settle: runs it until nothing is ready and no job of a
// download is on the pool. Operations hanging on the manual clock stay
// pending.
void settle(util::testing::Loop& l);
void advance(util::testing::Loop& l, double seconds);

// Runs `op` until the loop settles.
template <typename T>
std::shared_ptr<util::testing::Outcome<T>> run(util::testing::Loop& l,
                                               boost::asio::awaitable<T> op) {
  auto out = l.spawn(std::move(op));
  settle(l);
  return out;
}

// Runs `op` until the loop and the pool jobs it waits for are done.
template <typename T>
std::shared_ptr<util::testing::Outcome<T>> drive(util::testing::Loop& l,
                                                 boost::asio::awaitable<T> op) {
  auto r = run(l, std::move(op));
  l.io.restart();
  l.io.run();
  return r;
}

// The value of a finished operation, or AssertionError with its failure.
template <typename T>
T value_of(const std::shared_ptr<util::testing::Outcome<T>>& r, const char* what) {
  if (!r->ok()) throw AssertionError(std::string(what) + ": " + r->text());
  return *r->value;
}

void check(bool ok, const std::string& what);

// Runs operations on a test loop with a manual clock, until it is idle.
struct LoopRunner {
  util::testing::Loop& l;
  template <typename T>
  T operator()(boost::asio::awaitable<T> op) const {
    return value_of(l.spawn(std::move(op)), "operation");
  }
};

// --- a real upload -------------------------------------------------------------------------

SecretHolder client_secrets();

struct UploadedFile {
  Bytes data;
  std::shared_ptr<const CHKFileURI> cap;
  std::shared_ptr<const CHKFileVerifierURI> verifycap;
  std::shared_ptr<immutable::UploadResults> results;

  const StorageIndex& si() const { return verifycap->storage_index; }
};

// Uploads `data` as a 3-of-10 CHK file with segments of at most `segsize`,
// after the grid's refuse_read_overrun(): downloads then ask only for bytes
// that exist.
UploadedFile upload_file(util::testing::Loop& l, TestGrid& grid, Bytes data,
                         uint64_t segsize = 4096);

// The offsets the header of a stored immutable share gives.
immutable::ShareOffsets offsets_of(const std::string& share_path);

// Reads a file's shares back from `servers` through read proxies, checks
// every hash against the extension block its verify capability names, and
// decodes the ciphertext from the shares of `use` (k of them). `run` runs
// one operation to its end (see LoopRunner). Any mismatch is an
// AssertionError.
template <typename Runner>
Bytes read_back(const Runner& run, const std::vector<ServerPtr>& servers,
                const CHKFileVerifierURI& cap, const std::vector<ShareNum>& use) {
  using namespace immutable;
  std::map<ShareNum, std::shared_ptr<ReadBucketProxy>> readers;
  for (const auto& server : servers) {
    auto b = run(server->get_storage_server()->get_buckets(cap.storage_index));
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

// --- reads ---------------------------------------------------------------------------------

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

  void registerProducer(std::shared_ptr<IProducer> p, bool s) override;
  void write(BytesView d) override;
  void unregisterProducer() override;
};

// A loop, a grid of `servers` and a file stored on it (unless told not
// to). Tests take the three apart: auto& [l, grid, f] = x;
struct DownloadFixture {
  util::testing::Loop l;
  TestGrid grid;
  TestFile f;

  // The file most tests use: 9000 bytes in three segments, 3 of 10.
  static TestFile three_segments();

  explicit DownloadFixture(TestFile file = three_segments(), int servers = 10, bool store = true);
};

// One read of a download node and the consumer it wrote into.
struct ReadResult {
  std::shared_ptr<util::testing::Outcome<ConsumerPtr>> outcome;
  std::shared_ptr<TestConsumer> consumer;
  bool ok() const { return outcome->ok(); }
  std::string text() const { return outcome->text(); }
};

// Reads until the loop settles.
ReadResult read(util::testing::Loop& l,
                const std::shared_ptr<immutable::downloader::DownloadNode>& node,
                uint64_t offset = 0, std::optional<uint64_t> size = std::nullopt);
// Starts a read and runs only what is ready.
ReadResult start_read(util::testing::Loop& l,
                      const std::shared_ptr<immutable::downloader::DownloadNode>& node,
                      uint64_t offset = 0, std::optional<uint64_t> size = std::nullopt);

// The bytes of the file a read of [offset, offset + size) should give.
Bytes expected(const TestFile& f, uint64_t offset, std::optional<uint64_t> size);

}  // namespace orvanta::testing
