/*
 * Checks how a share is laid out in bytes and how the write and read proxies move it to and from a
 * storage bucket. The first tests are plain arithmetic on sizes and offsets, with proxies that
 * have no bucket. The parameterized tests then pass one Contents value through write_all into a
 * test storage server, compare the stored bytes with expected_share, which computes the layout on
 * its own, and fetch them again through read_all. The puts have to follow offset order and end
 * with close. The last tests replace the server with small in-memory buckets, so that bad put
 * sequences, damaged shares, remote failures and overlapping operations can be set up exactly.
 */
#include "orvanta/immutable/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/testing/grid.h"
#include "orvanta/util/async_test_support.h"
#include "platform/rpc/errors.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::immutable {
namespace {

using testing::BucketCall;
using ::testing::HasSubstr;
using testing::TestGrid;
using util::testing::Loop;

// A failure raised by the remote side of a bucket.
[[noreturn]] void remote_failure(std::string text) {
  throw platform::rpc::RemoteException("orvanta.testing.FakeFailure", std::move(text));
}

// Encodes v big-endian in width bytes, highest byte first: be(36, 4) gives 00 00 00 24. Bits above
// the width are dropped by the cast, and width must not exceed 8, because a shift by 64 or more is
// undefined.
Bytes be(uint64_t v, int width) {
  Bytes b;
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

Bytes filled(size_t n, char c) { return Bytes(n, static_cast<uint8_t>(c)); }

// --- sizes and offsets ---------------------------------------------------------

TEST(ShareLayout, ShareHashCountFollowsTheTreeDepth) {
  // The expected count is the depth of a binary tree with room for n leaves, plus one. Ten shares
  // round up to 16 = 2^4 leaves, giving 4 + 1 = 5; 129 rounds up to 256 = 2^8, giving 9. A single
  // share still has one hash.
  const std::vector<std::pair<int, uint64_t>> cases = {{1, 1},  {2, 2},  {3, 3},   {4, 3},  {9, 5},
                                                       {10, 5}, {16, 5}, {129, 9}, {256, 9}};
  for (auto [n, h] : cases) EXPECT_EQ(num_share_hashes(n), h) << "N = " << n;
}

TEST(ShareLayout, OffsetsAndAllocatedSizes) {
  // The five inputs go to make_write_bucket_proxy in this order: data size, block size, number of
  // segments, number of share hashes, extension block size. The version is an expected result, not
  // an input, since the factory picks it.
  struct Case {
    const char* name;
    uint64_t d, b, s, h, u;
    int version;
    ShareOffsets offsets;
    uint64_t allocated;
  };
  // The small file row shows the sums. The header is nine 4-byte fields, so data starts at 36 and
  // ends at 36 + 34 = 70. Three 32-byte hash regions lead to 166, five share hash entries of 34
  // bytes to 336, and the 4-byte length field plus 312 bytes of extension to 652. Version 2 keeps
  // a 4-byte version field but widens the other eight to 8 bytes, hence 68.
  const std::vector<Case> cases = {
      // 100 bytes, k = 3, N = 10: one segment of 102 bytes.
      {"small file", 34, 34, 1, 5, 312, 1, {36, 70, 102, 134, 166, 336}, 652},
      // 3145729 bytes, k = 3: segments of 1048578 bytes, P = 4, 224-byte hash regions.
      {"three segments",
       1048577,
       349526,
       3,
       5,
       312,
       1,
       {36, 1048613, 1048837, 1049061, 1049285, 1049455},
       1049455 + 4 + 312},
      {"one share", 34, 34, 1, 1, 312, 1, {36, 70, 102, 134, 166, 200}, 516},
      // A share data size of 2^32 needs 64-bit fields.
      {"large data",
       uint64_t(1) << 32,
       uint64_t(1) << 30,
       4,
       5,
       312,
       2,
       {68, 68 + (uint64_t(1) << 32), 68 + (uint64_t(1) << 32) + 224,
        68 + (uint64_t(1) << 32) + 448, 68 + (uint64_t(1) << 32) + 672,
        68 + (uint64_t(1) << 32) + 842},
       68 + (uint64_t(1) << 32) + 842 + 8 + 312},
      // D fits 32 bits, but the hash regions push the extension past 2^32.
      {"large offsets",
       (uint64_t(1) << 32) - 100,
       1000,
       1,
       5,
       312,
       2,
       {68, (uint64_t(1) << 32) - 32, (uint64_t(1) << 32), (uint64_t(1) << 32) + 32,
        (uint64_t(1) << 32) + 64, (uint64_t(1) << 32) + 234},
       (uint64_t(1) << 32) + 234 + 8 + 312},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Null bucket and server are enough here, because only computed values are read and nothing is
    // put.
    auto p = make_write_bucket_proxy(nullptr, nullptr, c.d, c.b, c.s, c.h, c.u);
    EXPECT_EQ(p->version(), c.version);
    EXPECT_EQ(p->offsets(), c.offsets);
    EXPECT_EQ(p->get_allocated_size(), c.allocated);
    EXPECT_EQ(p->header().size(), c.version == 1 ? 36u : 68u);
  }
}

TEST(ShareLayout, SizesNoVersionCanHoldAreRefused) {
  // The smallest size that does not fit an unsigned 32-bit field; the largest that fits is 2^32 -
  // 1.
  const uint64_t big = uint64_t(1) << 32;
  try {
    WriteBucketProxy(nullptr, nullptr, big, 10, 1, 5, 312);
    FAIL() << "version 1 took a 2^32-byte share";
  } catch (const FileTooLargeError& e) {
    EXPECT_STREQ(e.what(), "This file is too large to be uploaded (data_size).");
  }
  try {
    // The data size fits 32 bits this time, but 36 + (2^32 - 100) + 3 * 32 + 5 * 34 puts the
    // extension block at 2^32 + 202. The message therefore names the offsets and not the data
    // size.
    WriteBucketProxy(nullptr, nullptr, big - 100, 1000, 1, 5, 312);
    FAIL() << "version 1 took an extension offset past 2^32";
  } catch (const FileTooLargeError& e) {
    EXPECT_STREQ(e.what(), "This file is too large to be uploaded (offsets).");
  }
  try {
    // The size itself fits a 64-bit field, but adding the 68-byte header already passes 2^64. The
    // sum must be caught before it wraps round to a small offset that looks valid.
    make_write_bucket_proxy(nullptr, nullptr, UINT64_MAX - 10, 1 << 20, 1, 5, 312);
    FAIL() << "version 2 took an extension offset past 2^64";
  } catch (const FileTooLargeError& e) {
    EXPECT_STREQ(e.what(), "This file is too large to be uploaded (offsets).");
  }
}

// --- writing and reading through a real storage server ---------------------------

struct Contents {
  // Length of every block but the last, which may be shorter. It is also the value written to the
  // share header.
  uint64_t block_size = 0;
  std::vector<Bytes> blocks;
  std::vector<Hash> crypttext;
  std::vector<Hash> block_hashes;
  ShareHashes share_hashes;
  Bytes ueb;

  // Adds up the real block lengths, so a short tail is counted as it is: 2 * 349526 + 349525 =
  // 1048577, not 3 * 349526.
  uint64_t data_size() const {
    uint64_t d = 0;
    for (const auto& b : blocks) d += b.size();
    return d;
  }
};

// A share of `segments` blocks of `block_size` (the last `last` long), with
// distinct hash fillers, for N shares.
Contents make_contents(uint64_t segments, uint64_t block_size, uint64_t last, int n,
                       size_t ueb_size) {
  Contents c;
  c.block_size = block_size;
  for (uint64_t i = 0; i < segments; ++i) {
    c.blocks.push_back(
        filled(i + 1 < segments ? block_size : last, static_cast<char>('a' + i % 26)));
  }
  // Number of nodes in a full binary tree whose leaves are the segments rounded up to a power of
  // two: 3 segments give 4 leaves and 7 nodes, 1 segment gives 1 node, 8 give 15.
  const size_t tree = 2 * std::bit_ceil(segments) - 1;
  for (size_t i = 0; i < tree; ++i) {
    c.crypttext.push_back(filled(32, static_cast<char>('A' + i % 26)));
    c.block_hashes.push_back(filled(32, static_cast<char>('0' + i % 10)));
  }
  // Share numbers run 1, 4, 7 and so on. The gaps make sure the stored 2-byte number is checked,
  // since a reader that numbered the entries by position would return something else.
  for (uint64_t i = 0; i < num_share_hashes(n); ++i) {
    c.share_hashes.emplace_back(static_cast<int>(i * 3 + 1),
                                filled(32, static_cast<char>('s' + i)));
  }
  c.ueb = filled(ueb_size, 'u');
  return c;
}

// Puts a whole share in offset order, which the proxy insists on: a put that does not start where
// the last one ended is refused. Both parameters are taken by value so that the coroutine frame
// keeps them alive while it is suspended on a write.
boost::asio::awaitable<void> write_all(std::shared_ptr<WriteBucketProxy> p, Contents c) {
  co_await p->put_header();
  for (size_t i = 0; i < c.blocks.size(); ++i) co_await p->put_block(i, c.blocks[i]);
  co_await p->put_crypttext_hashes(c.crypttext);
  co_await p->put_block_hashes(c.block_hashes);
  co_await p->put_share_hashes(c.share_hashes);
  co_await p->put_uri_extension(c.ueb);
  co_await p->close();
}

struct ReadBack {
  std::vector<Bytes> blocks;
  std::vector<Hash> crypttext;
  std::vector<Hash> block_hashes;
  ShareHashes share_hashes;
  Bytes ueb;
};

boost::asio::awaitable<ReadBack> read_all(std::shared_ptr<ReadBucketProxy> r, Contents c) {
  ReadBack out;
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    // The caller supplies the length of the block it wants, so the last one is asked for with its
    // own, possibly shorter, size.
    out.blocks.push_back(co_await r->get_block_data(i, c.block_size, c.blocks[i].size()));
  }
  out.crypttext = co_await r->get_crypttext_hashes();
  // Naming node 0 alone is enough to get the whole tree back, as the round-trip test compares the
  // result with the full list. With no wanted nodes the call returns an empty list and reads
  // nothing.
  std::set<int> wanted{0};
  out.block_hashes = co_await r->get_block_hashes(wanted);
  out.share_hashes = co_await r->get_share_hashes();
  out.ueb = co_await r->get_uri_extension();
  co_return out;
}

// The share bytes as the layout prescribes them, assembled independently.
Bytes expected_share(const Contents& c, int version, uint64_t n_hashes) {
  const uint64_t tree = c.crypttext.size() * 32;
  // The version decides the width of the size, offset and length fields, and so the header length:
  // 4 + 8 * 4 = 36 or 4 + 8 * 8 = 68. The version field itself and the 2-byte share hash numbers
  // keep their width in both.
  const int w = version == 1 ? 4 : 8;
  const uint64_t data = version == 1 ? 36 : 68;
  const uint64_t d = c.data_size();
  const uint64_t offsets[] = {data,
                              data + d,
                              data + d + tree,
                              data + d + 2 * tree,
                              data + d + 3 * tree,
                              data + d + 3 * tree + n_hashes * 34};
  Bytes s = be(static_cast<uint64_t>(version), 4) + be(c.block_size, w) + be(d, w);
  for (uint64_t o : offsets) s += be(o, w);
  for (const auto& b : c.blocks) s += b;
  // A region as large as one hash tree, filled with zeros, lies between the blocks and the
  // crypttext hashes. None of the calls in write_all supplies it, so the proxy has to send these
  // zeros itself or the stored share would not match.
  s += Bytes(tree, 0);
  for (const auto& h : c.crypttext) s += h;
  for (const auto& h : c.block_hashes) s += h;
  for (const auto& [i, h] : c.share_hashes) s += be(static_cast<uint64_t>(i), 2) + h;
  s += be(c.ueb.size(), w) + c.ueb;
  return s;
}

// Runs each test once per layout version, which is the test parameter. The helpers build on one
// another: proxy makes a write proxy of that version, writable gives it an allocated bucket,
// written sends a share through it, and reader opens the stored result.
class ShareProxies : public ::testing::TestWithParam<int> {
 protected:
  ShareProxies() { grid.refuse_reads_past_end(); }

  // Has to be declared before the grid, whose initializer uses it; members are constructed in
  // declaration order.
  Loop l;
  TestGrid grid{l, {.servers = 1}};
  // A test that stores more than one share changes this between them, since allocate, written and
  // reader all look the share up under the current value.
  Bytes si = filled(16, 'i');

  // Reserves share 0 on the single server with exactly this many bytes and returns its writer. The
  // secrets are fixed fillers.
  RemoteBucketWriterPtr allocate(uint64_t size) {
    auto client = grid.server(0).get_storage_server();
    auto r = l.spawn(client->allocate_buckets(StorageIndex(si), LeaseRenewSecret(filled(32, 'r')),
                                              LeaseCancelSecret(filled(32, 'c')), {ShareNum(0)},
                                              size, nullptr));
    EXPECT_TRUE(r->ok()) << r->text();
    return r->value->writers.at(ShareNum(0));
  }

  std::shared_ptr<WriteBucketProxy> proxy(RemoteBucketWriterPtr w, const Contents& c, int n) {
    const uint64_t s = c.blocks.size();
    if (GetParam() == 1) {
      return make_write_bucket_proxy(w, grid.server_ptr(0), c.data_size(), c.block_size, s,
                                     num_share_hashes(n), c.ueb.size());
    }
    // The factory would choose version 1 for shares this small, so version 2 has to be constructed
    // directly.
    return std::make_shared<WriteBucketProxy_v2>(w, grid.server_ptr(0), c.data_size(), c.block_size,
                                                 s, num_share_hashes(n), c.ueb.size());
  }

  std::shared_ptr<WriteBucketProxy> writable(const Contents& c, int n) {
    // The bucket's size must be known before it exists. A first proxy without a bucket works out
    // the allocated size, and a second one with the same inputs gets the bucket reserved for it.
    return proxy(allocate(proxy(nullptr, c, n)->get_allocated_size()), c, n);
  }

  // Writes the share; the remote calls its bucket received.
  std::vector<BucketCall> written(const std::shared_ptr<WriteBucketProxy>& p, const Contents& c) {
    auto done = l.spawn(write_all(p, c));
    EXPECT_TRUE(done->ok()) << done->text();
    return grid.server(0).counters.share(StorageIndex(si), ShareNum(0)).writes;
  }

  std::shared_ptr<ReadBucketProxy> reader() {
    auto r = l.spawn(grid.server(0).get_storage_server()->get_buckets(StorageIndex(si)));
    EXPECT_TRUE(r->ok()) << r->text();
    return std::make_shared<ReadBucketProxy>(r->value->at(ShareNum(0)), grid.server_ptr(0),
                                             StorageIndex(si));
  }
};

TEST_P(ShareProxies, ShareBytesInTheContainerFileAndBackThroughTheReader) {
  // Three segments with a short tail, ten shares.
  Contents c = make_contents(3, 349526, 349525, 10, 312);
  auto p = writable(c, 10);
  ASSERT_EQ(p->version(), GetParam());
  auto done = l.spawn(write_all(p, c));
  ASSERT_TRUE(done->ok()) << done->text();

  auto files = grid.share_files(0, StorageIndex(si));
  ASSERT_EQ(files.size(), 1u);
  Bytes file(platform::testing::read_file(files.at(ShareNum(0))));
  Bytes want = expected_share(c, GetParam(), 5);
  ASSERT_EQ(want.size(), p->get_allocated_size());
  // The container puts a 12-byte header before the share and leases after it.
  ASSERT_GE(file.size(), 12 + want.size());
  // Compared as a plain boolean, so a mismatch reports only false and does not print more than a
  // megabyte of share bytes.
  EXPECT_TRUE(file.substr(12, want.size()) == want);

  auto got = l.spawn(read_all(reader(), c));
  ASSERT_TRUE(got->ok()) << got->text();
  EXPECT_EQ(got->value->blocks, c.blocks);
  EXPECT_EQ(got->value->crypttext, c.crypttext);
  EXPECT_EQ(got->value->block_hashes, c.block_hashes);
  EXPECT_EQ(got->value->share_hashes, c.share_hashes);
  EXPECT_EQ(got->value->ueb, c.ueb);
}

TEST_P(ShareProxies, OneSegmentOneShareRoundTrip) {
  // P = 1 (32-byte hash regions), H = 1, the only block is the last one.
  Contents c = make_contents(1, 34, 34, 1, 312);
  auto p = writable(c, 1);
  // One segment makes a tree of 2 * 1 - 1 = 1 node, so the region holds a single 32-byte hash.
  EXPECT_EQ(p->offsets().block_hashes - p->offsets().crypttext_hash_tree, 32u);
  // One share still carries one entry: a 2-byte number and a 32-byte hash.
  EXPECT_EQ(p->offsets().uri_extension - p->offsets().share_hashes, 34u);
  auto done = l.spawn(write_all(p, c));
  ASSERT_TRUE(done->ok()) << done->text();
  auto got = l.spawn(read_all(reader(), c));
  ASSERT_TRUE(got->ok()) << got->text();
  EXPECT_EQ(got->value->blocks, c.blocks);
  EXPECT_EQ(got->value->share_hashes, c.share_hashes);
}

TEST_P(ShareProxies, WritesAreBatchedInOffsetOrderWithoutHolesOrEmptyWrites) {
  // Eight blocks of 300000 bytes: writes when the queue passes 1000000.
  Contents c = make_contents(8, 300000, 300000, 10, 312);
  auto p = writable(c, 10);
  auto calls = written(p, c);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back().method, "close");
  uint64_t next = 0;
  // Covers the writes and leaves out the final close. Each write must begin where the one before
  // it ended, so a hole, an overlap or a swapped pair shows up as a wrong offset.
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, "write");
    EXPECT_EQ(calls[i].offset, next);
    // The last write is exempt from the minimum, because it carries whatever is still queued at
    // close.
    if (i + 2 < calls.size()) {
      EXPECT_GE(calls[i].length, WriteBucketProxy::BATCH_SIZE);
    }
    next += calls[i].length;
  }
  EXPECT_EQ(next, p->get_allocated_size());
  // 2400000 bytes of blocks and a small tail: three writes.
  EXPECT_EQ(calls.size(), 4u);
}

// A bucket whose writes each wait until the test lets them through.
class GatedBucket final : public IRemoteBucketWriter {
 public:
  explicit GatedBucket(RemoteBucketWriterPtr inner) : inner_(std::move(inner)) {}
  // Records the call and then suspends until the test fires the gate with the same index. Only
  // then do the bytes reach the inner bucket, so the test decides when a write finishes and can
  // see whether a second one begins in the meantime.
  boost::asio::awaitable<void> write(Offset offset, ShareData data) override {
    auto gate = std::make_shared<util::OneShot<void>>();
    gates.push_back(gate);
    offsets.push_back(offset);
    // Keeps the highest number of writes that were waiting together; a value of 1 at the end shows
    // that the proxy did not overlap them.
    most_at_once = std::max(most_at_once, ++at_once);
    co_await gate->when_fired();
    --at_once;
    co_await inner_->write(offset, std::move(data));
  }
  boost::asio::awaitable<void> close() override { return inner_->close(); }
  boost::asio::awaitable<void> abort() override { return inner_->abort(); }

  std::vector<std::shared_ptr<util::OneShot<void>>> gates;
  std::vector<uint64_t> offsets;
  int at_once = 0, most_at_once = 0;

 private:
  RemoteBucketWriterPtr inner_;
};

TEST_P(ShareProxies, OverlappingPutsSendOneWriteAtATimeInOffsetOrder) {
  // Eight blocks of 300000 bytes: the puts of blocks 3 and 7 fill a batch.
  Contents c = make_contents(8, 300000, 300000, 10, 312);
  auto gated = std::make_shared<GatedBucket>(allocate(proxy(nullptr, c, 10)->get_allocated_size()));
  auto p = proxy(gated, c, 10);
  // The header is only 36 or 68 bytes, so this put is queued and completes without a gate being
  // created.
  ASSERT_TRUE(l.spawn(p->put_header())->ok());
  std::vector<std::shared_ptr<util::testing::Outcome<void>>> puts;
  for (size_t i = 0; i < c.blocks.size(); ++i)
    puts.push_back(l.spawn(p->put_block(i, c.blocks[i])));
  // The second batch filled while the first write waits: it is queued, not
  // sent, and the puts between the two went on at once.
  ASSERT_EQ(gated->gates.size(), 1u);
  for (size_t i : {0, 1, 2, 4, 5, 6}) EXPECT_TRUE(puts[i]->ok()) << i;
  EXPECT_FALSE(puts[3]->done);
  EXPECT_FALSE(puts[7]->done);
  // Releasing the first write completes put 3, whose batch it was, and lets the batch that put 7
  // filled go out. That one then waits at a gate of its own.
  gated->gates[0]->fire();
  l.run();
  EXPECT_TRUE(puts[3]->ok());
  ASSERT_EQ(gated->gates.size(), 2u);
  EXPECT_FALSE(puts[7]->done);
  gated->gates[1]->fire();
  l.run();
  EXPECT_TRUE(puts[7]->ok());
  // The second write starts after the header and the first four blocks, which is 36 + 1200000 =
  // 1200036 in version 1.
  EXPECT_EQ(gated->offsets, (std::vector<uint64_t>{0, p->offsets().data + 4 * 300000}));

  // The steps of write_all that are still to do. Calling write_all itself would put the header
  // again, which is refused once the position has moved on.
  auto rest = [](std::shared_ptr<WriteBucketProxy> p, Contents c) -> boost::asio::awaitable<void> {
    co_await p->put_crypttext_hashes(c.crypttext);
    co_await p->put_block_hashes(c.block_hashes);
    co_await p->put_share_hashes(c.share_hashes);
    co_await p->put_uri_extension(c.ueb);
    co_await p->close();
  };
  auto closing = l.spawn(rest(p, c));
  // The remaining hashes and the extension block stay far below a batch, so the third write
  // appears only when close flushes the queue.
  ASSERT_EQ(gated->gates.size(), 3u);
  gated->gates[2]->fire();
  l.run();
  ASSERT_TRUE(closing->ok()) << closing->text();
  EXPECT_EQ(gated->most_at_once, 1);
  auto files = grid.share_files(0, StorageIndex(si));
  ASSERT_EQ(files.size(), 1u);
  Bytes file(platform::testing::read_file(files.at(ShareNum(0))));
  Bytes want = expected_share(c, GetParam(), num_share_hashes(10));
  ASSERT_GE(file.size(), 12 + want.size());
  EXPECT_TRUE(file.substr(12, want.size()) == want);
}

TEST_P(ShareProxies, ASmallShareTravelsInOneWriteAndCloseSendsNoEmptyOne) {
  // Taken off the block size below so that header and data come to exactly 999000 bytes in both
  // versions. The 96 bytes of hash regions and 170 bytes of share hashes bring the queue to
  // 999266, still under the batch size, and the 900-byte extension block with its length field
  // then passes 1000000.
  const uint64_t header = GetParam() == 1 ? 36 : 68;
  const std::vector<std::pair<const char*, Contents>> cases = {
      {"small share", make_contents(1, 34, 34, 10, 312)},
      // The extension block's put brings the queue past the batch size, so
      // nothing is left for close; the strict bucket refuses an empty write.
      {"last put fills the batch", make_contents(1, 999000 - header, 999000 - header, 10, 900)},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    // Gives each case its own storage index, 's' or 'l' repeated, so the second case gets a new
    // bucket and does not meet the share of the first.
    si = filled(16, name[0]);
    auto p = writable(c, 10);
    auto calls = written(p, c);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (BucketCall{"write", 0, p->get_allocated_size()}));
    EXPECT_EQ(calls[1].method, "close");
    EXPECT_EQ(grid.share_files(0, StorageIndex(si)).size(), 1u);
  }
}

// The values are layout versions: with 1 the fixture uses the factory, with any other value it
// builds the version 2 proxy.
INSTANTIATE_TEST_SUITE_P(BothVersions, ShareProxies, ::testing::Values(1, 2));

// --- the write proxy's checks ------------------------------------------------------

TEST(WriteBucketProxy, PutsOutOfOrderOrOfTheWrongSizeAreRefusedBeforeQueueing) {
  Loop l;
  // Two segments of 10 bytes, the last 7; N = 4 (H = 3); U = 20.
  auto fresh = [] { return make_write_bucket_proxy(nullptr, nullptr, 17, 10, 2, 3, 20); };
  auto hashes = [](size_t n) { return std::vector<Hash>(n, filled(32, 'h')); };
  auto chain = [](size_t n) { return ShareHashes(n, {1, filled(32, 'h')}); };
  using Step = std::function<boost::asio::awaitable<void>(WriteBucketProxy&)>;
  struct Case {
    const char* name;
    std::vector<Step> before;  // valid puts first
    Step bad;
    const char* text;
  };
  Step header = [](WriteBucketProxy& p) { return p.put_header(); };
  Step block0 = [](WriteBucketProxy& p) { return p.put_block(0, filled(10, 'a')); };
  Step block1 = [](WriteBucketProxy& p) { return p.put_block(1, filled(7, 'b')); };
  Step crypt = [&](WriteBucketProxy& p) { return p.put_crypttext_hashes(hashes(3)); };
  // The expected numbers follow from the sizes above. The header ends at 36, block 0 at 46 and
  // block 1 at 53. Two segments make a tree of 3 nodes or 96 bytes, and three share hash entries
  // take 3 * 34 = 102 bytes.
  const std::vector<Case> cases = {
      {"block before header", {}, block0, "must start at 36"},
      {"short block",
       {header},
       [](WriteBucketProxy& p) { return p.put_block(0, filled(9, 'a')); },
       "block 0 is 9 bytes long, not 10"},
      {"long last block",
       {header, block0},
       [](WriteBucketProxy& p) { return p.put_block(1, filled(10, 'b')); },
       "block 1 is 10 bytes long, not 7"},
      {"segment past the end",
       {header, block0, block1},
       [](WriteBucketProxy& p) { return p.put_block(2, filled(7, 'b')); },
       "segment number 2 is not below 2"},
      {"skipped block", {header}, block1, "must start at 46"},
      {"too few segment hashes",
       {header, block0, block1},
       [&](WriteBucketProxy& p) { return p.put_crypttext_hashes(hashes(2)); },
       "the crypttext hash tree is 64 bytes long, not 96"},
      {"short hash",
       {header, block0, block1},
       [](WriteBucketProxy& p) {
         // The lengths add up to 32 + 31 + 33 = 96, the right total, so a check of the region size
         // alone would let this through. Each hash has to be measured as well.
         return p.put_crypttext_hashes({filled(32, 'h'), filled(31, 'h'), filled(33, 'h')});
       },
       "is 31 bytes long"},
      {"chain too long",
       {header, block0, block1, crypt,
        [&](WriteBucketProxy& p) { return p.put_block_hashes(hashes(3)); }},
       [&](WriteBucketProxy& p) { return p.put_share_hashes(chain(4)); },
       "the share hash chain is 136 bytes long, not 102"},
      {"chain before block tree",
       {header, block0, block1, crypt},
       [&](WriteBucketProxy& p) { return p.put_share_hashes(chain(3)); },
       "must start at"},
      {"close before the end",
       {header, block0, block1},
       [](WriteBucketProxy& p) { return p.close(); },
       "53 != "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = fresh();
    // Sizing proxies have no bucket; nothing in these cases reaches a write.
    for (const auto& step : c.before) ASSERT_TRUE(l.spawn(step(*p))->ok());
    // A refused put must leave the queue as it was. Part of a bad region left behind would shift
    // everything put after it.
    const uint64_t queued = p->bytes_queued();
    auto r = l.spawn(c.bad(*p));
    ASSERT_TRUE(r->done);
    ASSERT_TRUE(r->error);
    EXPECT_THAT(r->text(), HasSubstr("AssertionError"));
    EXPECT_THAT(r->text(), HasSubstr(c.text));
    EXPECT_EQ(p->bytes_queued(), queued);
  }
}

TEST(WriteBucketProxy, AbortSwallowsARemoteFailure) {
  struct FailingWriter final : IRemoteBucketWriter {
    boost::asio::awaitable<void> write(Offset, ShareData) override { co_return; }
    boost::asio::awaitable<void> close() override { co_return; }
    // The body has no co_return, so this is an ordinary function and throws when it is called,
    // before any awaitable exists. The proxy has to catch failures from the call itself and not
    // just from awaiting its result. It compiles without a return value because remote_failure is
    // marked noreturn.
    boost::asio::awaitable<void> abort() override { remote_failure("gone"); }
  };
  Loop l;
  util::testing::CaptureFailures failures;
  auto p = make_write_bucket_proxy(std::make_shared<FailingWriter>(), nullptr, 17, 10, 2, 3, 20);
  auto r = l.spawn(p->abort());
  EXPECT_TRUE(r->ok()) << r->text();
}

// --- the read proxy on hand-made shares ---------------------------------------------

// A bucket over fixed bytes that records reads. A strict one refuses empty
// reads and reads past the end; a lenient one returns what is there.
struct BytesReader final : IRemoteBucketReader {
  explicit BytesReader(Bytes b, bool strict_reads = true)
      : bytes(std::move(b)), strict(strict_reads) {}
  Bytes bytes;
  bool strict;
  bool fail = false;
  std::vector<BucketCall> calls;
  boost::asio::awaitable<ShareData> read(Offset offset, ReadSize length) override {
    // Recorded before the failure checks, so reads that fail are counted too.
    calls.push_back({"read", offset, length});
    if (fail) remote_failure("unreachable");
    if (strict && (length == 0 || offset + length > bytes.size())) {
      remote_failure("bad read");
    }
    // For a lenient bucket substr cuts the result at the end of the data. The test on offset is
    // needed because substr throws when the start lies past the end.
    co_return offset < bytes.size() ? bytes.substr(offset, length) : Bytes();
  }
  boost::asio::awaitable<void> advise_corrupt_share(Bytes) override { co_return; }
};

// A version-1 share of one 4-byte block with the given share-hash region and
// extension length field; `tail` follows the length field.
Bytes v1_share(uint64_t share_hash_bytes, uint64_t ueb_length, Bytes tail) {
  // The share hashes start after the 36-byte header, the 4-byte block and three 32-byte regions,
  // at 136. With a 34-byte share hash region the extension length field is at 170.
  const uint64_t sh = 36 + 4 + 3 * 32;
  const uint64_t ue = sh + share_hash_bytes;
  Bytes s = be(1, 4) + be(4, 4) + be(4, 4) + be(36, 4) + be(40, 4) + be(72, 4) + be(104, 4) +
            be(sh, 4) + be(ue, 4);
  s += filled(4, 'd') + Bytes(32, 0) + filled(32, 'c') + filled(32, 'b');
  s += filled(share_hash_bytes, 's');
  // The length field is written as given and not taken from the tail, so a test can make the two
  // disagree.
  s += be(ueb_length, 4) + tail;
  return s;
}

// Drops the result of an operation. Operations with different result types then share the type
// awaitable<void> and can be the two branches of one conditional expression.
template <typename T>
boost::asio::awaitable<void> discard(boost::asio::awaitable<T> op) {
  co_await std::move(op);
}

// Starts `op` without running the loop, so that several can start together.
template <typename T>
std::shared_ptr<util::testing::Outcome<T>> start(Loop& l, boost::asio::awaitable<T> op) {
  // Shared between the caller and the running coroutine, so it outlives whichever of them finishes
  // first.
  auto out = std::make_shared<util::testing::Outcome<T>>();
  // Everything is passed as a parameter and nothing is captured. The coroutine runs after this
  // function has returned, when the lambda object and its captures would be gone, while parameters
  // are kept in the coroutine frame.
  auto body = [](std::shared_ptr<util::testing::Outcome<T>> o,
                 boost::asio::awaitable<T> a) -> boost::asio::awaitable<void> {
    try {
      o->value.emplace(co_await std::move(a));
    } catch (...) {
      o->error = std::current_exception();
    }
    o->done = true;
  };
  boost::asio::co_spawn(l.io, body(out, std::move(op)), util::log_unhandled);
  return out;
}

TEST(ReadBucketProxy, HeaderVersionsOtherThanOneAndTwoAreIncompatible) {
  for (uint32_t version : {0u, 3u}) {
    Loop l;
    Bytes share = v1_share(34, 5, filled(5, 'u'));
    // Replaces only the 4-byte version field. The rest stays a valid version 1 share, so the
    // version is the one thing left to object to.
    share = be(version, 4) + share.substr(4);
    ReadBucketProxy p(std::make_shared<BytesReader>(share), nullptr, StorageIndex(filled(16, 'i')));
    auto r = l.spawn(p.get_uri_extension());
    ASSERT_TRUE(r->done && r->error);
    try {
      // An exception of another type is not caught here and fails the test.
      std::rethrow_exception(r->error);
    } catch (const ShareVersionIncompatible& e) {
      EXPECT_EQ(e.version(), version);
    }
  }
}

TEST(ReadBucketProxy, ExtensionLengthLimit) {
  {
    Loop l;
    // The limit is exclusive: a length of 1999 is read in full, while 2000 is refused below
    // although the share really holds that many bytes.
    auto bucket = std::make_shared<BytesReader>(v1_share(34, 1999, filled(1999, 'u')));
    ReadBucketProxy p(bucket, nullptr, StorageIndex(filled(16, 'i')));
    auto r = l.spawn(p.get_uri_extension());
    ASSERT_TRUE(r->ok()) << r->text();
    EXPECT_EQ(*r->value, filled(1999, 'u'));
  }
  {
    Loop l;
    auto bucket = std::make_shared<BytesReader>(v1_share(34, 2000, filled(2000, 'u')));
    ReadBucketProxy p(bucket, nullptr, StorageIndex(filled(16, 'i')));
    auto r = l.spawn(p.get_uri_extension());
    ASSERT_TRUE(r->done && r->error);
    EXPECT_EQ(r->text(), "orvanta.immutable.layout.RidiculouslyLargeURIExtensionBlock: 2000");
  }
}

TEST(ReadBucketProxy, CorruptRegionsAreInvalidLayouts) {
  // With no tail the share ends right after the length field, at 174 bytes. Cutting it to 172
  // leaves half of that field.
  Bytes cut = v1_share(34, 5, {});
  cut = cut.substr(0, cut.size() - 2);  // the length field cut to 2 bytes
  struct Case {
    const char* name;
    std::shared_ptr<BytesReader> bucket;
    bool share_hashes;  // else the extension block
    const char* text;
    size_t reads;  // remote reads made, the header's included
  };
  // The read counts show when each fault is found. A region of 171 bytes, one more than 5 * 34, is
  // already visible in the header offsets, so no second read is made. The other two show only when
  // the region itself comes back short, and they need a lenient bucket, as a strict one would
  // answer with a remote failure instead.
  const std::vector<Case> cases = {
      {"share-hash region of 171 bytes",
       std::make_shared<BytesReader>(v1_share(171, 5, filled(5, 'u'))), true,
       "share hash tree corrupted -- should occupy a multiple of 34 bytes, not 171 bytes", 1},
      {"share-hash region read short", std::make_shared<BytesReader>(v1_share(34, 5, {}), false),
       true, "got a short read of the share data -- should have gotten 34, not 8 bytes", 2},
      {"extension length cut short", std::make_shared<BytesReader>(cut, false), false,
       "not enough bytes to encode URI length -- should be 4 bytes long, not 2 ", 2},
  };
  // The short read: the share ends 8 bytes into its share-hash region.
  cases[1].bucket->bytes = cases[1].bucket->bytes.substr(0, 36 + 4 + 96 + 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    ReadBucketProxy p(c.bucket, nullptr, StorageIndex(filled(16, 'i')));
    auto r =
        l.spawn(c.share_hashes ? discard(p.get_share_hashes()) : discard(p.get_uri_extension()));
    ASSERT_TRUE(r->done && r->error);
    EXPECT_THAT(r->text(), HasSubstr("orvanta.immutable.layout.LayoutInvalid"));
    EXPECT_THAT(r->text(), HasSubstr(c.text));
    EXPECT_EQ(c.bucket->calls.size(), c.reads);
  }
}

TEST(ReadBucketProxy, BlockHashesWithoutWantedNodesTouchNothing) {
  Loop l;
  auto bucket = std::make_shared<BytesReader>(v1_share(34, 5, filled(5, 'u')));
  ReadBucketProxy p(bucket, nullptr, StorageIndex(filled(16, 'i')));
  // Not even the header may be fetched, which is why the list of calls is expected to be empty.
  auto r = l.spawn(p.get_block_hashes());
  ASSERT_TRUE(r->ok()) << r->text();
  EXPECT_TRUE(r->value->empty());
  EXPECT_TRUE(bucket->calls.empty());
}

TEST(ReadBucketProxy, OperationsShareOneHeaderReadAndItsFailure) {
  Loop l;
  auto bucket = std::make_shared<BytesReader>(v1_share(34, 5, filled(5, 'u')));
  ReadBucketProxy p(bucket, nullptr, StorageIndex(filled(16, 'i')));
  // Both operations are started before the loop runs, so the second one asks for the header while
  // the first has not yet received it.
  auto a = start(l, p.get_crypttext_hashes());
  auto b = start(l, p.get_share_hashes());
  l.run();
  ASSERT_TRUE(a->ok() && b->ok()) << a->text() << b->text();
  EXPECT_EQ(*a->value, std::vector<Hash>{filled(32, 'c')});
  // The region is 34 bytes of 's'. The first two form the big-endian share number 0x7373 = 29555,
  // and the other 32 are the hash.
  EXPECT_EQ(*b->value, (ShareHashes{{(int('s') << 8) | 's', filled(32, 's')}}));
  // The header is fetched with 68 bytes, the longer of the two header sizes, even though this
  // share is version 1.
  EXPECT_EQ(std::count(bucket->calls.begin(), bucket->calls.end(), BucketCall{"read", 0, 68}), 1);

  auto broken = std::make_shared<BytesReader>(Bytes());
  broken->fail = true;
  ReadBucketProxy q(broken, nullptr, StorageIndex(filled(16, 'i')));
  auto x = start(l, q.get_uri_extension());
  auto y = start(l, q.get_block_data(0, 4, 4));
  l.run();
  ASSERT_TRUE(x->done && x->error && y->done && y->error);
  EXPECT_THAT(x->text(), HasSubstr("unreachable"));
  EXPECT_THAT(y->text(), HasSubstr("unreachable"));
  // One failed header read serves both operations: each reports the same remote error, and neither
  // sends a read of its own.
  EXPECT_EQ(broken->calls.size(), 1u);
}

}  // namespace
}  // namespace orvanta::immutable
