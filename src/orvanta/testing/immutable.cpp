/*
 * Builds the shares of a k-of-n file in memory, puts them on a test grid and reads them back
 * through download nodes. encode_test_file cuts the data into segments, erasure-codes them and
 * hashes the results, then seal_test_file derives the extension block and the verify cap.
 * share_bytes lays these parts out as one stored share, which store_shares hands to the grid.
 * Reads write into a TestConsumer while settle alternates between the loop and the pool.
 * upload_file takes the other route, through the real uploader.
 */
#include "orvanta/testing/immutable.h"

#include <fmt/format.h>

#include <algorithm>

#include "orvanta/history.h"
#include "orvanta/immutable/downloader/status.h"

namespace orvanta::testing {

using immutable::downloader::DownloadNode;
using immutable::downloader::DownloadStatus;

// --- files encoded here --------------------------------------------------------------------

uint64_t TestFile::data_size() const {
  // Rounds up: 5000 bytes with k = 3 give 1666 + 1 = 1667, the total length of one share's blocks.
  // k must not be 0.
  return data.size() / static_cast<uint64_t>(k) + (data.size() % k != 0 ? 1 : 0);
}

// The null arguments leave nothing to write to, so the proxy serves for its header and sizes. Any
// version but 2 lets make_write_bucket_proxy choose, so passing 1 does not force version 1. The
// extension block's length enters the layout, so the file must be sealed first.
std::shared_ptr<immutable::WriteBucketProxy> TestFile::layout(int version) const {
  const uint64_t h = immutable::num_share_hashes(n);
  if (version == 2) {
    return std::make_shared<immutable::WriteBucketProxy_v2>(
        nullptr, nullptr, data_size(), sizes.block_size, sizes.num_segments, h, ueb.size());
  }
  return immutable::make_write_bucket_proxy(nullptr, nullptr, data_size(), sizes.block_size,
                                            sizes.num_segments, h, ueb.size());
}

Bytes TestFile::share_bytes(int shnum, int version) const {
  auto p = layout(version);
  Bytes out = p->header();
  for (const auto& b : blocks[shnum]) out.append(b);
  // This zero-filled region is as large as the ciphertext tree appended after it.
  const size_t region = crypttext_nodes.size() * immutable::HASH_ENTRY_SIZE;
  out.append(Bytes(region, 0));
  for (const auto& h : crypttext_nodes) out.append(h);
  for (const auto& h : block_tree_nodes[shnum]) out.append(h);
  for (const auto& [index, hash] : share_chains[shnum]) {
    out.append(big_endian(static_cast<uint64_t>(index), 2));
    out.append(hash);
  }
  // The proxy is asked for its version, not the argument, which may be 0. The length field takes 4
  // bytes in version 1 and 8 otherwise.
  out.append(big_endian(ueb.size(), p->version() == 1 ? 4 : 8));
  out.append(ueb);
  // Catches a difference between the bytes appended above and the sizes the proxy computed, such
  // as a chain with one hash too many.
  if (out.size() != p->get_allocated_size()) throw AssertionError("test share of the wrong size");
  return out;
}

// The order matters: the tree's root goes into the extension block, and that block's hash goes
// into the cap. After a changed segment hash or share root the cap still matches the block, so a
// reader gets past that check and meets the bad hash later. A change made to f.ueb itself is
// overwritten.
void seal_test_file(TestFile& f) {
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

TestFile encode_test_file(Bytes data, int k, int n, uint64_t max_segment_size) {
  TestFile f;
  f.k = k;
  f.n = n;
  const auto kk = static_cast<uint64_t>(k);
  uint64_t segsize = std::min<uint64_t>(data.size(), max_segment_size);
  // Rounds up to a multiple of k, with k as the least: 10 bytes with k = 3 give 12, and empty data
  // gives 3. A limit of 4096 becomes 4098, so a segment can exceed the limit by up to k - 1 bytes.
  segsize = std::max<uint64_t>((segsize + kk - 1) / kk * kk, kk);
  f.sizes = immutable::downloader::compute_sizes(data.size(), segsize, k);
  f.blocks.resize(static_cast<size_t>(n));
  std::vector<Bytes> segment_hashes;
  // Names every share, so the encoder returns n blocks in share order.
  std::vector<int> all;
  for (int s = 0; s < n; ++s) all.push_back(s);
  for (uint64_t i = 0; i < f.sizes.num_segments; ++i) {
    const bool tail = i + 1 == f.sizes.num_segments;
    Bytes seg(data.view().substr(i * segsize, tail ? f.sizes.tail_segment_size : segsize));
    // The hash must be taken before the resize below, as it covers the tail without its padding.
    segment_hashes.push_back(util::crypttext_segment_hash(seg));
    const uint64_t piece = tail ? f.sizes.tail_block_size : f.sizes.block_size;
    // A tail of 1000 bytes in 334-byte blocks grows to 1002, so that it splits into k equal
    // pieces.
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
    // With true the list includes the share's own leaf, the root of its block tree, which
    // read_back looks up in the chain.
    for (size_t i : share_tree.needed_hashes(static_cast<size_t>(s), true)) {
      chain.emplace_back(static_cast<int>(i), share_tree[i]);
    }
    f.share_chains.push_back(chain);
  }
  f.segment_hashes = std::move(segment_hashes);
  f.share_root = share_tree.root();
  // Depends on the data alone, so the same data encoded with another k or n gets the same storage
  // index. It has to come before the move below.
  f.storage_index = StorageIndex(util::storage_index_hash(util::tagged_hash("test file"_b, data)));
  f.data = std::move(data);
  seal_test_file(f);
  return f;
}

// The values of where are grid server numbers, not permuted positions. With 4 servers and no
// mapping, share 5 goes to position 5 % 4 = 1.
void store_shares(TestGrid& grid, const TestFile& f, std::map<int, int> where) {
  const auto order = grid.permuted(f.si());
  for (int s = 0; s < f.n; ++s) {
    const int i = where.count(s) ? where.at(s) : order.at(static_cast<size_t>(s) % order.size());
    grid.store_share(i, f.si(), ShareNum(s), f.share_bytes(s));
  }
}

std::shared_ptr<DownloadNode> download_node(
    TestGrid& grid, const TestFile& f, std::shared_ptr<History> history,
    std::shared_ptr<immutable::downloader::ITerminator> terminator) {
  return DownloadNode::create(f.verifycap, grid.broker(), nullptr, terminator, history,
                              DownloadStatus::create(f.storage_index, f.data.size()),
                              grid.loop.clock);
}

// --- running on the loop -------------------------------------------------------------------

void settle(util::testing::Loop& l) {
  for (;;) {
    l.run();
    if (DownloadNode::pool_jobs_in_flight() == 0) return;
    // The loop ran out of ready work and stopped, so without the restart run_one would return at
    // once. It then blocks for one handler, and the next round runs whatever that made ready.
    l.io.restart();
    l.io.run_one();  // the pool's answer
  }
}

void advance(util::testing::Loop& l, double seconds) {
  l.clock.advance(seconds);
  settle(l);
}

void check(bool ok, const std::string& what) {
  if (!ok) throw AssertionError(what);
}

// --- a real upload -------------------------------------------------------------------------

SecretHolder client_secrets() { return SecretHolder(Bytes(32, 'L'), Bytes(32, 'C')); }

UploadedFile upload_file(util::testing::Loop& l, TestGrid& grid, Bytes data, uint64_t segsize) {
  grid.refuse_read_overrun();
  auto d = std::make_shared<immutable::Data>(data, Bytes("secret"));
  d->set_default_encoding_parameters({.k = 3, .happy = 7, .n = 10, .max_segment_size = segsize});
  immutable::CHKUploader uploader(grid.broker(), client_secrets(), l.clock);
  // settle counts only download jobs on the pool, so drive is used here: it keeps the loop going
  // until no work is left.
  auto r = drive(l, uploader.start(std::make_shared<immutable::EncryptAnUploadable>(d)));
  auto results = value_of(r, "upload");
  // The verify cap does not hold the read key, so the key comes from the uploadable, and both
  // together make the read cap.
  const Bytes key = value_of(drive(l, d->get_encryption_key()), "key");
  auto verifier = CHKFileVerifierURI::init_from_string(*results->verifycapstr);
  auto cap = std::make_shared<const CHKFileURI>(ReadKey(key), verifier->uri_extension_hash,
                                                verifier->needed_shares, verifier->total_shares,
                                                verifier->size);
  return {std::move(data), cap, verifier, results};
}

immutable::ShareOffsets offsets_of(const std::string& share_path) {
  return immutable::parse_share_header(read_share_data(share_path).view().substr(0, 68)).offsets;
}

// --- reads ---------------------------------------------------------------------------------

void TestConsumer::registerProducer(std::shared_ptr<IProducer> p, bool s) {
  producer = std::move(p);
  registered = true;
  streaming = s;
}

void TestConsumer::write(BytesView d) {
  data.append(d);
  ++writes;
  // Runs after the data and the count are updated, so the callback sees this write included.
  if (on_write) on_write(*this);
}

void TestConsumer::unregisterProducer() {
  unregistered = true;
  producer = nullptr;
}

TestFile DownloadFixture::three_segments() {
  return encode_test_file(random_bytes(9000, 11), 3, 10, 3000);
}

// Members are built in declaration order: the loop, the grid on it, then the file. The shares are
// made from f, since file has been moved from by then.
DownloadFixture::DownloadFixture(TestFile file, int servers, bool store)
    : grid(l, {.servers = servers}), f(std::move(file)) {
  if (store) store_shares(grid, f);
}

ReadResult read(util::testing::Loop& l, const std::shared_ptr<DownloadNode>& node, uint64_t offset,
                std::optional<uint64_t> size) {
  auto c = std::make_shared<TestConsumer>();
  auto r = run(l, node->read(c, offset, size));
  return {r, c};
}

ReadResult start_read(util::testing::Loop& l, const std::shared_ptr<DownloadNode>& node,
                      uint64_t offset, std::optional<uint64_t> size) {
  auto c = std::make_shared<TestConsumer>();
  // Does not wait for pool jobs, so a test can act while the read is under way and call settle
  // later.
  auto r = l.spawn(node->read(c, offset, size));
  return {r, c};
}

Bytes expected(const TestFile& f, uint64_t offset, std::optional<uint64_t> size) {
  // A read at or past the end gives nothing, and substr would throw past it. A size beyond the end
  // is cut: offset 8900 and size 500 in 9000 bytes give 100.
  if (offset >= f.data.size()) return {};
  return Bytes(f.data.view().substr(offset, size ? *size : std::string_view::npos));
}

}  // namespace orvanta::testing
