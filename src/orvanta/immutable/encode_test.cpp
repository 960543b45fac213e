/*
 * Runs whole uploads through the encoder against an in-process grid of ten servers and checks what
 * ends up in the buckets. A test builds a ciphertext source, then the fixture has the encoder read
 * its parameters, allocates buckets sized from them and hands them over; after that the test
 * starts the run. Results are judged from the returned verify capability, the extension data, the
 * share files left behind and the bytes read back. Failures are injected before the start as
 * server faults, wrong read lengths, an early abort or a landlord that waits.
 */
#include "orvanta/immutable/encode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <set>

#include "orvanta/hashtree.h"
#include "orvanta/immutable/layout.h"
#include "orvanta/immutable/upload_status.h"
#include "orvanta/testing/immutable.h"
#include "orvanta/util/async_test_support.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/hashutil.h"

namespace orvanta::immutable {
namespace {

using testing::Fault;
using ::testing::HasSubstr;
using testing::TestGrid;
using util::testing::Loop;

using testing::random_bytes;

// Ciphertext from memory. `skew` bytes are added to (or, negative, taken
// from) the answer to the read of segment `skewed_read`.
class MemorySource final : public IEncryptedUploadable {
 public:
  // Nothing is skewed by default, since the read counter starts at 0 and never equals -1.
  MemorySource(Bytes data, EncodingParameters params) : data_(std::move(data)), params_(params) {}
  int skewed_read = -1;
  int skew = 0;
  bool closed = false;

  void set_upload_status(std::shared_ptr<UploadStatus>) override {}
  boost::asio::awaitable<uint64_t> get_size() override { co_return data_.size(); }
  boost::asio::awaitable<EncodingParameters> get_all_encoding_parameters() override {
    co_return params_;
  }
  // The index is built when asked for, so `si` must be set before the source goes to
  // set_encrypted_uploadable, which reads it.
  boost::asio::awaitable<StorageIndex> get_storage_index() override { co_return StorageIndex(si); }
  Bytes si = Bytes(16, 'S');
  boost::asio::awaitable<std::vector<Bytes>> read_encrypted(uint64_t length, bool) override {
    Bytes piece = data_.substr(offset_, length);
    // The offset moves by what was taken from the data, before any skew, so one wrong answer does
    // not shift the reads after it.
    offset_ += piece.size();
    if (reads_++ == skewed_read) {
      if (skew > 0) piece.append(Bytes(static_cast<size_t>(skew), 'x'));
      if (skew < 0) piece.resize(piece.size() - static_cast<size_t>(-skew));
    }
    // Two pieces, as a source reading in chunks would give them.
    std::vector<Bytes> out;
    // A tail of 7 bytes comes as 3 and 4; a single byte would come as an empty piece and a full
    // one.
    out.push_back(piece.substr(0, piece.size() / 2));
    out.push_back(piece.substr(piece.size() / 2));
    co_return out;
  }
  void close() override { closed = true; }

 private:
  Bytes data_;
  EncodingParameters params_;
  size_t offset_ = 0;
  int reads_ = 0;
};

// gtest builds a new fixture for each test, so faults and buckets do not carry over between tests.
// Within one test the grid and status are shared by all its uploads, which is why tests that
// upload more than once change `si`.
class Encoding : public ::testing::Test {
 protected:
  Encoding() { grid.refuse_reads_past_end(); }

  Loop l;
  // Declared after the loop it is built on: members are constructed in this order and destroyed in
  // reverse, so the loop outlives the grid.
  TestGrid grid{l, {.servers = 10}};
  Bytes si = Bytes(16, 'S');
  std::shared_ptr<UploadStatus> status = std::make_shared<UploadStatus>();

  // Spawns `op` and runs the loop until nothing is left to do, the coding
  // jobs on the CPU pool included.
  template <typename T>
  std::shared_ptr<util::testing::Outcome<T>> run(boost::asio::awaitable<T> op) {
    auto r = l.spawn(std::move(op));
    // An io_context that ran out of work stays stopped, and run() would return at once without
    // this restart.
    l.io.restart();
    l.io.run();
    return r;
  }

  // An encoder over `data`, with share i's bucket on server i % 10 (shares
  // in `skip` get none; they count as held by server 0).
  using Wrap = std::function<std::shared_ptr<IStorageBucketWriter>(
      ShareNum, std::shared_ptr<IStorageBucketWriter>)>;
  // `wrap`, when given, may put another landlord in front of each one.
  std::shared_ptr<Encoder> prepare(std::shared_ptr<MemorySource> source,
                                   std::set<ShareNum> skip = {}, Wrap wrap = {}) {
    auto e = std::make_shared<Encoder>(0, status);
    source->si = si;
    auto r = l.spawn(e->set_encrypted_uploadable(source));
    EXPECT_TRUE(r->ok()) << r->text();
    // Bucket sizes derive from the encoder's own figures, so the parameters must have been read
    // before this point.
    const auto [k, happy, n] = std::get<std::tuple<int, int, int>>(e->get_param("share_counts"));
    const uint64_t share_size = std::get<uint64_t>(e->get_param("share_size"));
    const uint64_t block_size = std::get<uint64_t>(e->get_param("block_size"));
    const uint64_t segments = std::get<uint64_t>(e->get_param("num_segments"));
    const uint64_t ueb = e->get_uri_extension_size();
    std::map<ShareNum, std::shared_ptr<IStorageBucketWriter>> landlords;
    std::map<ShareNum, std::set<ServerId>> servermap;
    for (int i = 0; i < n; ++i) {
      const ShareNum s(i);
      // With ten shares each one has a server to itself, so losing a bucket costs one server of
      // happiness. Skipping share 9 puts it beside share 0 on server 0: nine distinct servers
      // remain, still above the 7 asked for.
      auto& server = grid.server(skip.contains(s) ? 0 : i % grid.size());
      servermap[s].insert(server.get_serverid());
      if (skip.contains(s)) continue;
      // The space must be known before a bucket can be allocated, so a proxy with no bucket and no
      // server behind it is made just to compute the size. The real proxy below must get the same
      // figures, or its layout would not match the allocation.
      auto sizing = make_write_bucket_proxy(nullptr, nullptr, share_size, block_size, segments,
                                            num_share_hashes(n), ueb);
      auto a = l.spawn(server.get_storage_server()->allocate_buckets(
          StorageIndex(si), LeaseRenewSecret(Bytes(32, 'r')), LeaseCancelSecret(Bytes(32, 'c')),
          {s}, sizing->get_allocated_size(), nullptr));
      EXPECT_TRUE(a->ok()) << a->text();
      landlords[s] =
          make_write_bucket_proxy(a->value->writers.at(s), grid.server_ptr(i % grid.size()),
                                  share_size, block_size, segments, num_share_hashes(n), ueb);
      if (wrap) landlords[s] = wrap(s, landlords[s]);
    }
    e->set_shareholders(landlords, servermap);
    return e;
  }

  Bytes read_back(const CHKFileVerifierURI& cap, const std::vector<ShareNum>& use) {
    return testing::read_back(testing::LoopRunner{l}, grid.broker()->servers, cap, use);
  }

  // Counts files of the current `si`, so after a test changes it the earlier uploads no longer
  // show up here.
  size_t share_files() const {
    size_t total = 0;
    for (int i = 0; i < grid.size(); ++i) total += grid.share_files(i, StorageIndex(si)).size();
    return total;
  }
  // Unlike share_files() this is not tied to a storage index: a bucket left open by an earlier
  // upload of the same test counts too.
  size_t open_writers() const {
    size_t total = 0;
    for (int i = 0; i < grid.size(); ++i) total += grid.open_writers(i);
    return total;
  }
};

TEST_F(Encoding, ASmallFileMakesTenVerifiableShares) {
  Bytes data = random_bytes(100, 1);
  // The parameters are k, happy, n and the segment size. The 100 bytes fit in one segment, which
  // is padded to 102, the next multiple of 3, and so gives blocks of 34 bytes.
  auto source = std::make_shared<MemorySource>(data, EncodingParameters{3, 7, 10, 102});
  auto e = prepare(source);
  EXPECT_EQ(e->get_uri_extension_size(), 312u);
  // Segment size, k and n; the happiness threshold is not part of it.
  EXPECT_EQ(std::get<std::string>(e->get_param("serialized_params")), "102-3-10");
  auto r = run(e->start());
  ASSERT_TRUE(r->ok()) << r->text();
  auto cap = std::dynamic_pointer_cast<const CHKFileVerifierURI>(*r->value);
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->size, 100u);
  EXPECT_EQ(cap->storage_index, StorageIndex(si));
  EXPECT_EQ(cap->uri_extension_hash, e->get_uri_extension_hash());
  EXPECT_EQ(e->get_shares_placed().size(), 10u);
  EXPECT_TRUE(source->closed);
  ExtensionMap d = e->get_uri_extension_data();
  EXPECT_EQ(d.size(), 11u);
  EXPECT_EQ(d.at("codec_params"), ExtensionValue(Bytes("102-3-10")));
  EXPECT_EQ(d.at("tail_codec_params"), ExtensionValue(Bytes("102-3-10")));
  // The expected hash is taken over the 100 bytes as given, so the padding added for coding must
  // not enter the file hash.
  EXPECT_EQ(d.at("crypttext_hash"), ExtensionValue(util::crypttext_hash(data)));
  EXPECT_EQ(status->get_status(), "Finished");
  EXPECT_DOUBLE_EQ(status->get_progress()[2], 1.0);
  EXPECT_EQ(share_files(), 10u);
  // Three shares are as many as k, the least that can restore the file.
  EXPECT_EQ(read_back(*cap, testing::share_list({9, 4, 7})), data);
}

TEST_F(Encoding, SegmentsAndTheirTail) {
  struct Case {
    const char* name;
    size_t size;
    const char* tail_params;
  };
  // Segments of 300 bytes (k = 3): a short tail padded to a multiple of k,
  // and a file of whole segments whose tail is a full segment.
  const std::vector<Case> cases = {{"short tail", 3 * 300 + 7, "9-3-10"},
                                   {"whole segments", 3 * 300, "300-3-10"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The names start with different letters, so the two uploads get separate storage indexes on
    // the shared grid.
    si = Bytes(16, c.name[0]);
    Bytes data = random_bytes(c.size, 2);
    auto source = std::make_shared<MemorySource>(data, EncodingParameters{3, 7, 10, 300});
    auto e = prepare(source);
    auto r = run(e->start());
    ASSERT_TRUE(r->ok()) << r->text();
    auto cap = std::dynamic_pointer_cast<const CHKFileVerifierURI>(*r->value);
    EXPECT_EQ(e->get_uri_extension_data().at("tail_codec_params"),
              ExtensionValue(Bytes(c.tail_params)));
    EXPECT_EQ(read_back(*cap, testing::share_list({0, 5, 8})), data);
    EXPECT_EQ(read_back(*cap, testing::share_list({3, 4, 9})), data);
  }
}

// The same data is uploaded twice, once with a bucket for each share and once without one for
// share 9. Equal share roots mean that the blocks of share 9 are hashed into the tree even though
// they are sent nowhere.
TEST_F(Encoding, SharesWithoutALandlordStillCountInTheShareTree) {
  Bytes data = random_bytes(1000, 3);
  auto full = prepare(std::make_shared<MemorySource>(data, EncodingParameters{3, 7, 10, 300}));
  auto a = run(full->start());
  ASSERT_TRUE(a->ok()) << a->text();
  // A new index keeps the second upload's buckets apart from the shares the first one just stored.
  si = Bytes(16, 'T');
  // Share 9 already lives on a server: no bucket for it.
  auto partial = prepare(std::make_shared<MemorySource>(data, EncodingParameters{3, 7, 10, 300}),
                         testing::share_set({9}));
  auto b = run(partial->start());
  ASSERT_TRUE(b->ok()) << b->text();
  EXPECT_EQ(partial->get_uri_extension_data().at("share_root_hash"),
            full->get_uri_extension_data().at("share_root_hash"));
  // Share 9 counts for happiness through the servermap, but it is not reported as placed, because
  // this upload had no bucket for it.
  EXPECT_EQ(partial->get_shares_placed().size(), 9u);
}

TEST_F(Encoding, LostBucketsAreAbsorbedWhileHappinessHolds) {
  // Server 2 holds just share 2, so nine shares on nine servers are left, enough for a threshold
  // of 7.
  grid.server(2).faults.set("write", Fault::remote_failure);
  Bytes data = random_bytes(1000, 4);
  auto e = prepare(std::make_shared<MemorySource>(data, EncodingParameters{3, 7, 10, 300}));
  auto r = run(e->start());
  ASSERT_TRUE(r->ok()) << r->text();
  EXPECT_EQ(e->get_shares_placed(), testing::share_set({0, 1, 3, 4, 5, 6, 7, 8, 9}));
  // A dropped bucket is aborted in the background, apart from the run's own result, so the loop
  // gets another turn before files and writers are counted.
  l.run();
  EXPECT_EQ(share_files(), 9u);
  EXPECT_EQ(open_writers(), 0u);
  auto cap = std::dynamic_pointer_cast<const CHKFileVerifierURI>(*r->value);
  EXPECT_EQ(read_back(*cap, testing::share_list({1, 3, 9})), data);
}

TEST_F(Encoding, LosingHappinessFailsAtOnceAndAbortsEveryBucket) {
  // Ten servers less four leaves 6. Three losses would still leave the 7 that were asked for, so
  // it is the fourth that ends the run.
  for (int i : {1, 2, 5, 8}) grid.server(i).faults.set("write", Fault::remote_failure);
  // Blocks of 1000000 bytes: every bucket gets its first write with block 0,
  // so the four losses come while the other buckets are still open.
  auto e = prepare(std::make_shared<MemorySource>(random_bytes(3000000 + 10, 5),
                                                  EncodingParameters{3, 7, 10, 3000000}));
  auto r = run(e->start());
  ASSERT_TRUE(r->done && r->error);
  // The message names the last server lost and the kind of failure, not
  // the failure's own text.
  const std::string unhappy =
      "orvanta.interfaces.UploadUnhappinessError: shares could be placed on only 6 "
      "server(s) such that any 3 of them have enough shares to recover the file, but we "
      "were asked to place shares on at least 7 such servers.: lost server ";
  const std::string text = r->text();
  // This has to stop the test on a mismatch: the substr below throws if the text is shorter than
  // the prefix.
  ASSERT_TRUE(text.starts_with(unhappy)) << text;
  std::set<std::string> lost;
  for (int i : {1, 2, 5, 8}) {
    // The landlords are written to at once, so which of the four is lost last is not fixed; the
    // message may end with any of these names.
    lost.insert(grid.server(i).get_name() + ": the server failed the request");
  }
  EXPECT_EQ(lost.count(text.substr(unhappy.size())), 1u) << text;
  EXPECT_EQ(status->get_status(), "Failed");
  l.run();
  EXPECT_EQ(share_files(), 0u);
  EXPECT_EQ(open_writers(), 0u);
}

// A landlord whose block writes wait for `gate`; what comes after the wait
// uses the landlord itself.
class HeldWriter final : public IStorageBucketWriter {
 public:
  HeldWriter(std::shared_ptr<IStorageBucketWriter> inner, std::shared_ptr<util::OneShot<void>> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  boost::asio::awaitable<void> put_header() override { return inner_->put_header(); }
  boost::asio::awaitable<void> put_block(uint64_t, Bytes) override {
    // The wait suspends the coroutine, and the increment after it writes to this object, so the
    // caller must keep the writer alive until the call ends. The block itself is dropped and never
    // reaches `inner_`.
    co_await gate_->when_fired();
    ++blocks_after_gate_;
  }
  boost::asio::awaitable<void> put_crypttext_hashes(std::vector<Hash> h) override {
    return inner_->put_crypttext_hashes(std::move(h));
  }
  boost::asio::awaitable<void> put_block_hashes(std::vector<Hash> h) override {
    return inner_->put_block_hashes(std::move(h));
  }
  boost::asio::awaitable<void> put_share_hashes(ShareHashes h) override {
    return inner_->put_share_hashes(std::move(h));
  }
  boost::asio::awaitable<void> put_uri_extension(Bytes d) override {
    return inner_->put_uri_extension(std::move(d));
  }
  boost::asio::awaitable<void> close() override { return inner_->close(); }
  boost::asio::awaitable<void> abort() override { return inner_->abort(); }
  uint64_t get_allocated_size() const override { return inner_->get_allocated_size(); }
  std::string get_servername() const override { return inner_->get_servername(); }
  ServerId get_peerid() const override { return inner_->get_peerid(); }

 private:
  std::shared_ptr<IStorageBucketWriter> inner_;
  std::shared_ptr<util::OneShot<void>> gate_;
  int blocks_after_gate_ = 0;
};

TEST_F(Encoding, ALandlordCallStillUnderWayWhenTheRunFailsKeepsItsLandlord) {
  for (int i : {1, 2, 5, 8}) grid.server(i).faults.set("write", Fault::remote_failure);
  auto gate = std::make_shared<util::OneShot<void>>();
  // A weak pointer watches the landlord without keeping it alive, so its expiry tells when the
  // last real owner let go.
  std::weak_ptr<IStorageBucketWriter> held;
  auto e = prepare(std::make_shared<MemorySource>(random_bytes(3000000 + 10, 5),
                                                  EncodingParameters{3, 7, 10, 3000000}),
                   {}, [&](ShareNum s, std::shared_ptr<IStorageBucketWriter> w) {
                     // Share 0 sits on server 0, which has no fault, so its call is still waiting
                     // when the four others fail the run.
                     if (s != ShareNum(0)) return w;
                     auto h = std::make_shared<HeldWriter>(std::move(w), gate);
                     held = h;
                     // Converted explicitly because the lambda's return type is deduced, and both
                     // returns must have the same type.
                     return std::shared_ptr<IStorageBucketWriter>(h);
                   });
  // The waiting call is pending work: the loop runs until the run's end
  // (the coding jobs come back from the CPU pool meanwhile).
  auto r = l.spawn(e->start());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The fixture's run() would not come back while the gate is shut. Short steps let `done` be
  // checked in between, and the deadline turns a run that never ends into a failed assertion
  // instead of a hang.
  while (!r->done && std::chrono::steady_clock::now() < deadline) {
    l.io.restart();
    l.io.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(r->done && r->error);
  EXPECT_THAT(r->text(), HasSubstr("UploadUnhappinessError"));
  // The run dropped its landlords; the call waiting at the gate keeps its own.
  EXPECT_FALSE(held.expired());
  gate->fire();
  l.run();
  // The encoder `e` still exists here, so the expiry shows that it kept no reference of its own
  // and that the finished call released the last one.
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(share_files(), 0u);
}

TEST_F(Encoding, ASourceGivingMoreOrLessThanAskedFailsTheUpload) {
  struct Case {
    const char* name;
    int read;
    int skew;
  };
  // Reads 0 to 2 ask for 300 bytes and read 3 for the tail of 7. The cases thus deliver 299, 301,
  // 5 and 12 bytes. The tail cases matter because a tail is padded before coding, which could
  // otherwise hide a wrong length.
  const std::vector<Case> cases = {
      {"short segment", 0, -1}, {"long segment", 1, 1}, {"short tail", 3, -2}, {"long tail", 3, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first letters alone repeat (s, l, s, l); combined with the seventh they give 0, 9, 7 and
    // 13, a separate index for each case.
    si = Bytes(16, c.name[0] ^ c.name[6]);
    auto source = std::make_shared<MemorySource>(random_bytes(3 * 300 + 7, 6),
                                                 EncodingParameters{3, 7, 10, 300});
    source->skewed_read = c.read;
    source->skew = c.skew;
    auto e = prepare(source);
    auto r = run(e->start());
    ASSERT_TRUE(r->done && r->error);
    EXPECT_THAT(r->text(), HasSubstr("AssertionError: segment "));
    l.run();
    EXPECT_EQ(share_files(), 0u);
    EXPECT_EQ(open_writers(), 0u);
  }
}

TEST_F(Encoding, AnAbortedUploadFailsAtTheNextRead) {
  auto e = prepare(
      std::make_shared<MemorySource>(random_bytes(1000, 7), EncodingParameters{3, 7, 10, 300}));
  // The abort comes after prepare(), because the encoder must already have its source. It reports
  // nothing by itself; the error surfaces from start(), at the first read.
  e->abort();
  auto r = run(e->start());
  ASSERT_TRUE(r->done && r->error);
  EXPECT_THAT(r->text(), HasSubstr("orvanta.immutable.encode.UploadAborted"));
  l.run();
  EXPECT_EQ(open_writers(), 0u);
}

TEST_F(Encoding, Parameters) {
  auto e = prepare(
      std::make_shared<MemorySource>(random_bytes(1000, 8), EncodingParameters{3, 7, 10, 300}));
  EXPECT_EQ(std::get<Bytes>(e->get_param("storage_index")), si);
  // 1000 bytes make three segments of 300 and a tail of 100.
  EXPECT_EQ(std::get<uint64_t>(e->get_param("num_segments")), 4u);
  EXPECT_EQ(std::get<uint64_t>(e->get_param("segment_size")), 300u);
  EXPECT_EQ(std::get<uint64_t>(e->get_param("block_size")), 100u);
  // A third of 1000, rounded up. It is also the sum of a share's blocks: three of 100 and a tail
  // block of 34, since the tail is padded from 100 to 102.
  EXPECT_EQ(std::get<uint64_t>(e->get_param("share_size")), 334u);
  EXPECT_EQ(e->get_param("share_counts"), IEncoder::Param(std::make_tuple(3, 7, 10)));
  // Caught by hand so that the message can be checked along with the type; FAIL() covers the case
  // where nothing is thrown.
  try {
    e->get_param("colour");
    FAIL();
  } catch (const KeyError& err) {
    EXPECT_STREQ(err.what(), "unknown parameter name 'colour'");
  }
}

}  // namespace
}  // namespace orvanta::immutable
