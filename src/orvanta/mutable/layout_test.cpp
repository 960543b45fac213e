/*
 * Lays out mutable shares of both formats with the slot writers, sends them to an in-process
 * storage server and compares what is stored and read back with the pieces that went in. A
 * ShareSpec fixes the encoding, make_share supplies the pieces, laid_out puts them into the
 * matching writer, and finish_publishing sends them. Operations are spawned on the grid's loop and
 * their outcomes taken through value or rethrow, so the writer or reader must stay alive until
 * then. Server counters run on through a test, which makes each expected count depend on the steps
 * before it. Later tests feed altered bytes to the parsers and check the refusal.
 */
#include "orvanta/mutable/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "orvanta/hashtree.h"
#include "orvanta/storage/failure.h"
#include "orvanta/testing/grid.h"
#include "orvanta/testing/mutable.h"
#include "orvanta/util/async_test_support.h"
#include "platform/testing/thrown.h"

namespace orvanta::mutable_ {
namespace {

using orvanta::testing::Fault;
using orvanta::testing::FaultRule;
using orvanta::testing::GridServer;
using orvanta::testing::TestGrid;
using orvanta::testing::Transport;
using platform::testing::thrown_text;
using ::testing::HasSubstr;
using testing::make_share;
using testing::PublishedShare;
using testing::put_share;
using testing::share_bytes;
using testing::ShareSpec;
using testing::write_params;

// Sixteen bytes, the length of a storage index. Tests that need a second slot build another index
// from a different letter, because a write to an occupied share number is refused without the
// right checkstring.
const StorageIndex SI(Bytes(16, 'i'));
using orvanta::testing::SLOT_WRITE;
// The name under which the server counts read calls and under which faults for them are set; it
// has to match the server's own spelling or the counts would stay at 0.
const char* const READ = "slot_readv";

// Takes the result out of a spawned operation, which must have finished without an error. It
// throws rather than using a fatal gtest assertion, since those can only leave a function that
// returns void; the thrown text carries the operation's own error.
template <typename T>
T value(const std::shared_ptr<util::testing::Outcome<T>>& r) {
  if (!r->ok()) throw AssertionError("operation: " + r->text());
  return *r->value;
}

// The failure of a finished operation, rethrown.
template <typename T>
void rethrow(const std::shared_ptr<util::testing::Outcome<T>>& r) {
  // A pending operation is reported apart from a failed one. An operation that finished without an
  // error makes this function return quietly, so an EXPECT_THROW around it fails, as it should.
  if (!r->done) throw AssertionError("still pending");
  if (r->error) std::rethrow_exception(r->error);
}

// The segment size a publish would choose for `datalength` bytes.
uint64_t default_segsize(int version, int k, uint64_t datalength) {
  // The rounding is done in unsigned 64-bit arithmetic: adding k - 1 before the division raises
  // the base to the next multiple of k. With k = 3, format 1 gives 131072 -> 131073, and format 0
  // gives 1000 -> 1002 and 1 -> 3. A format-0 file of 0 bytes keeps segment size 0, since (0 + 2)
  // / 3 is 0.
  const auto kk = static_cast<uint64_t>(k);
  const uint64_t base = version == SDMF_VERSION ? datalength : DEFAULT_MUTABLE_MAX_SEGMENT_SIZE;
  return (base + kk - 1) / kk * kk;
}

// A writer of the spec's format for share `s`, with its pieces put in the
// publisher's order.
std::unique_ptr<IMutableSlotWriter> laid_out(const ShareSpec& spec, const PublishedShare& s,
                                             StorageServerPtr client, const StorageIndex& si) {
  // The client is moved into the parameters, so each call needs its own copy of the pointer; the
  // fixture's member is copied when it is passed by value.
  auto p = write_params(spec, s.shnum, std::move(client), si);
  if (spec.version == SDMF_VERSION) {
    // The concrete type is kept until the pieces are in, because put_share is called with the
    // writer's own class and uses puts, such as put_root_hash, that both writers declare for
    // themselves without an override.
    auto w = std::make_unique<SDMFSlotWriteProxy>(std::move(p));
    put_share(*w, s);
    return w;
  }
  auto w = std::make_unique<MDMFSlotWriteProxy>(std::move(p));
  put_share(*w, s);
  return w;
}

// Both writers declare get_verinfo on their own class, so the interface reference has to be cast
// back. The pointer cast tests for format 0 and gives null otherwise; the reference cast that
// follows throws std::bad_cast if the writer is of neither class.
Verinfo verinfo_of(const IMutableSlotWriter& w) {
  if (const auto* w0 = dynamic_cast<const SDMFSlotWriteProxy*>(&w)) return w0->get_verinfo();
  return dynamic_cast<const MDMFSlotWriteProxy&>(w).get_verinfo();
}

// One storage server of the in-process grid, reached through client 0.
struct Fixture : ::testing::Test {
  // Declared first because the members below are initialised in order of declaration and refer
  // into the grid; moving it down would bind them to an object not yet built.
  TestGrid grid{{.servers = 1}};
  util::testing::Loop& l = grid.loop;
  GridServer& server = grid.server(0);
  StorageServerPtr client = server.get_storage_server();

  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    // The outcome is taken as soon as spawn returns, so this fits operations that need no further
    // push of the loop. One that waits on a delay or a held call is not finished here, and value
    // throws; such tests spawn by hand.
    return value(l.spawn(std::move(op)));
  }
  // Indexing by name gives 0 for a call that was not made, which is what the tests that expect no
  // traffic compare with.
  int calls(const char* name) { return server.counters.calls[name]; }
  Bytes stored(const StorageIndex& si, ShareNum n) { return share_bytes(grid.storage(0), si, n); }

  // Lays the share out with a writer and sends it; the writer's verinfo.
  Verinfo publish(const ShareSpec& spec, const PublishedShare& s, const StorageIndex& si = SI) {
    // The local pointer keeps the writer alive across the send, as finish_publishing requires, and
    // lets verinfo_of read the offsets afterwards.
    auto w = laid_out(spec, s, client, si);
    // make_share signed its own prefix. Unless the writer builds the same bytes from its
    // parameters and the root hash, the stored signature would not cover the stored header.
    EXPECT_EQ(w->get_signable(), s.prefix);
    EXPECT_TRUE(run(w->finish_publishing()).applied);
    return verinfo_of(*w);
  }
};

// --- both layouts, written and read back --------------------------------------

struct LayoutCase {
  const char* name;
  int version;
  int k, n;
  uint64_t datalength;
  // The number of segments the reader must report: the data length divided by the segment size,
  // rounded up, and 0 for an empty file.
  uint64_t segments;
};

class Layouts : public Fixture, public ::testing::WithParamInterface<LayoutCase> {};

// Publishes one share and takes each region back through its getter, then looks at the stored
// bytes directly. The two views check each other: a writer and a reader that shared a wrong offset
// would still have to agree with the share's size, its leading checkstring and, in format 0,
// unpack_share.
TEST_P(Layouts, EveryRegionReadsBackAsWrittenAndTheSignatureHolds) {
  const LayoutCase& c = GetParam();
  // The last value is the sequence number, found again below in the unpacked share.
  ShareSpec spec{c.version,    c.k, c.n, default_segsize(c.version, c.k, c.datalength),
                 c.datalength, 7};
  // The highest share number of the encoding, so that the boundary shnum = N - 1 is used
  // throughout: share 9 of 10, share 254 of 255, and share 0 of 1.
  const ShareNum shnum(c.n - 1);
  PublishedShare s = make_share(spec, shnum);
  const Verinfo written = publish(spec, s);

  MDMFSlotReadProxy r(client, SI, shnum);
  EXPECT_EQ(run(r.get_verinfo()), written);
  EXPECT_EQ(run(r.get_num_segments()), c.segments);
  // A fatal check, because the loop below indexes the blocks and salts by segment and would run
  // past them if the counts differed.
  ASSERT_EQ(s.blocks.size(), c.segments);
  for (uint64_t i = 0; i < c.segments; ++i) {
    // The block is compared with its salt although format 0 stores no salt beside it: there the
    // reader has to answer with the IV from the header.
    auto [block, salt] = run(r.get_block_and_salt(i));
    EXPECT_EQ(block, s.blocks[i]) << "segment " << i;
    EXPECT_EQ(salt, s.salts[i]) << "segment " << i;
    // As stored: the salt ahead of the block in format 1 alone.
    auto stored = run(r.get_stored_block(i));
    // Splitting the buffer at block_at covers both formats in one pair of checks. In format 1 the
    // cut is at 16, with the salt before it; in format 0 it is at 0, and the part before it must
    // be empty.
    EXPECT_EQ(stored.stored.substr(stored.block_at), s.blocks[i]) << "segment " << i;
    EXPECT_EQ(stored.stored.substr(0, stored.block_at),
              c.version == MDMF_VERSION ? s.salts[i] : Bytes())
        << "segment " << i;
    EXPECT_EQ(stored.salt, s.salts[i]) << "segment " << i;
  }
  EXPECT_EQ(run(r.get_blockhashes()), s.block_hash_tree);
  EXPECT_EQ(run(r.get_sharehashes()), s.share_hash_chain);
  EXPECT_EQ(run(r.get_encprivkey()), s.encprivkey);
  EXPECT_EQ(run(r.get_signature()), s.signature);
  const Bytes vk = run(r.get_verification_key());
  EXPECT_EQ(vk, s.verification_key);
  // The key is the one read back from the server and the prefix is the one the writer reports, so
  // the check fails if either was altered on the way. verify_signature signals a bad signature by
  // throwing.
  EXPECT_NO_THROW(crypto::rsa::verify_signature(crypto::rsa::create_verifying_key_from_string(vk),
                                                s.signature, written.prefix));

  const Bytes whole = stored(SI, shnum);
  // EOF is both the last offset and the length of the share; a mismatch would mean a region
  // written past it or left short.
  EXPECT_EQ(whole.size(), written.offsets.at("EOF"));
  // The checkstring leads the share.
  const size_t cs = c.version == SDMF_VERSION ? SDMF_CHECKSTRING_SIZE : MDMF_CHECKSTRING_SIZE;
  EXPECT_EQ(whole.substr(0, cs), written.prefix.substr(0, cs));
  if (c.version == SDMF_VERSION) {
    SDMFShare u = unpack_share(whole);
    EXPECT_EQ(u.seqnum, 7u);
    // An empty file has no block to index, yet its share still parses, with an empty share data
    // region.
    EXPECT_EQ(u.share_data, c.segments ? s.blocks[0] : Bytes());
    EXPECT_EQ(u.enc_privkey, s.encprivkey);
    EXPECT_EQ(u.share_hash_chain, s.share_hash_chain);
    EXPECT_EQ(u.block_hash_tree, s.block_hash_tree);
    EXPECT_EQ(unpack_header(whole).offsets, written.offsets);
  }
}

// With k = 3 a format-1 segment is 131073 bytes, so 2 * 131073 fills two segments exactly, while
// 131073 + 1 leaves a second segment of 1 byte, padded to 3 and stored as a 1-byte block. With k =
// 1, 3 * 131072 + 5 gives four segments and a 5-byte tail block. With k = 7 the segment size rises
// to 131075, and 50000 bytes fit in one.
INSTANTIATE_TEST_SUITE_P(
    EdgeSizes, Layouts,
    ::testing::Values(LayoutCase{"sdmf_empty", SDMF_VERSION, 3, 10, 0, 0},
                      LayoutCase{"sdmf_one_byte", SDMF_VERSION, 3, 10, 1, 1},
                      LayoutCase{"sdmf_3_of_10", SDMF_VERSION, 3, 10, 1000, 1},
                      LayoutCase{"sdmf_1_of_1", SDMF_VERSION, 1, 1, 4096, 1},
                      LayoutCase{"mdmf_empty", MDMF_VERSION, 3, 10, 0, 0},
                      LayoutCase{"mdmf_small", MDMF_VERSION, 3, 10, 1000, 1},
                      LayoutCase{"mdmf_two_segments", MDMF_VERSION, 3, 10, 2 * 131073, 2},
                      LayoutCase{"mdmf_one_byte_past", MDMF_VERSION, 3, 10, 131073 + 1, 2},
                      LayoutCase{"mdmf_1_of_2", MDMF_VERSION, 1, 2, 3 * 131072 + 5, 4},
                      LayoutCase{"mdmf_7_of_255", MDMF_VERSION, 7, 255, 50000, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, EmptyFilesHaveTheLayoutsOfTheirFormat) {
  // Format 1: the block hash tree of one node at 2167, EOF at 2199.
  ShareSpec mdmf{MDMF_VERSION, 3, 10, 131073, 0};
  Verinfo v1 = publish(mdmf, make_share(mdmf, ShareNum(0)));
  // With no segments the tree starts right where share data would, at 123 + 1220 + 260 + 292 + 272
  // = 2167. Its single node of 32 bytes brings EOF to 2199.
  EXPECT_EQ(v1.offsets.at("block_hash_tree"), 2167u);
  EXPECT_EQ(v1.offsets.at("EOF"), 2199u);
  EXPECT_EQ(v1.salt, std::nullopt);
  // Format 0: segment size 0, empty share data, a tree of the empty leaf.
  ShareSpec sdmf{SDMF_VERSION, 3, 10, 0, 0};
  PublishedShare s0 = make_share(sdmf, ShareNum(1));
  // Fatal because the rest relies on it: even with no segments the tree has one node, so the hash
  // region of an empty file is not empty.
  ASSERT_EQ(s0.block_hash_tree, std::vector<Hash>{empty_leaf_hash(0)});
  Verinfo v0 = publish(sdmf, s0);
  // The private key begins where the share data begins, which is how a region of zero bytes shows
  // in a table that stores only the starts.
  EXPECT_EQ(v0.offsets.at("share_data"), v0.offsets.at("enc_privkey"));
  EXPECT_EQ(v0.salt, s0.iv);
  MDMFSlotReadProxy r(client, SI, ShareNum(1));
  EXPECT_EQ(run(r.get_num_segments()), 0u);
  EXPECT_EQ(run(r.get_blockhashes()), s0.block_hash_tree);
}

TEST_F(Fixture, ThreeOfTenChainHasFourEntries) {
  ShareSpec spec{MDMF_VERSION, 3, 10, 131073, 10};
  PublishedShare s = make_share(spec, ShareNum(4));
  // Ten leaves need a binary tree with room for 16, and proving one leaf of 16 takes a hash at
  // each of four levels.
  EXPECT_EQ(s.share_hash_chain.size(), 4u);
  Verinfo v = publish(spec, s);
  // Each entry is a 2-byte node index and a 32-byte hash, so four take 4 * 34 = 136 bytes. The
  // signature starts directly after the chain, although the key room reserves 272 bytes for it.
  EXPECT_EQ(v.offsets.at("signature") - v.offsets.at("share_hash_chain"), 136u);
}

// --- test-and-set ----------------------------------------------------------------

class BothFormats : public Fixture, public ::testing::WithParamInterface<int> {
 protected:
  ShareSpec spec() const {
    // 300 bytes with k = 2 make one segment in either format: the segment size is 300 in format 0
    // and 131072 in format 1, and the only block holds 150 bytes.
    return ShareSpec{GetParam(), 2, 4, default_segsize(GetParam(), 2, 300), 300, 3};
  }
  size_t checkstring_size() const {
    return GetParam() == SDMF_VERSION ? SDMF_CHECKSTRING_SIZE : MDMF_CHECKSTRING_SIZE;
  }
};

// Walks one slot through an empty start, a write to a second share number, a refused overwrite and
// an accepted one. The order matters, since each expected call and byte count includes the writes
// before it.
TEST_P(BothFormats, AWriteWithoutCheckstringLandsOnlyWhereNoShareIs) {
  const ShareSpec sp = spec();
  const PublishedShare s = make_share(sp, ShareNum(1));
  const Verinfo v = publish(sp, s);
  const Bytes first = stored(SI, ShareNum(1));
  // One call carried the whole share: format 1 leaves the key room's slack
  // unwritten and sends its checkstring twice (with the root hash, and last).
  EXPECT_EQ(calls(SLOT_WRITE), 1);
  // A copy, taken while the counter holds one send, so that it stays fixed as the baseline when
  // the counter moves on.
  const uint64_t sent = server.counters.bytes_written;
  if (GetParam() == SDMF_VERSION)
    EXPECT_EQ(sent, first.size());
  else
    EXPECT_EQ(sent, first.size() - (MDMF_DATA_OFFSET - v.offsets.at("verification_key_end")) +
                        MDMF_CHECKSTRING_SIZE);

  // Another share number of the same index is no share: the write lands,
  // and the answer tells the checkstring of the share already there.
  const PublishedShare s0 = make_share(sp, ShareNum(0));
  // The writer is a temporary that lives to the end of the full expression. That is long enough
  // because run finishes the operation inside it.
  TestAndWriteResult r0 = run(laid_out(sp, s0, client, SI)->finish_publishing());
  EXPECT_TRUE(r0.applied);
  // The answer lists shares of the slot other than the one written, each with as many bytes as the
  // format's checkstring. A publisher can learn of another version this way even when its own
  // write lands.
  EXPECT_EQ(r0.read_data.at(ShareNum(1)), ReadData{first.substr(0, checkstring_size())});

  // The same write again, with other contents, finds a share: the server
  // takes the whole share, writes nothing, and tells what is there.
  const PublishedShare other = make_share(sp, ShareNum(1), 99);
  auto w = laid_out(sp, other, client, SI);
  TestAndWriteResult r = run(w->finish_publishing());
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(r.read_data.at(ShareNum(1)), ReadData{first.substr(0, checkstring_size())});
  EXPECT_EQ(calls(SLOT_WRITE), 3);
  // Refusal comes after the transfer, so the rejected share counts in full. All three shares come
  // from one spec and have the same size, which makes the total exactly three times the first.
  EXPECT_EQ(server.counters.bytes_written, 3 * sent);
  EXPECT_EQ(stored(SI, ShareNum(1)), first);
  // A second client sees the first share, whole.
  MDMFSlotReadProxy seen(grid.server(0, grid.add_client()).get_storage_server(), SI, ShareNum(1));
  EXPECT_EQ(run(seen.get_signature()), s.signature);
  EXPECT_EQ(run(seen.get_block_and_salt(0)).first, s.blocks[0]);

  // With the checkstring of what is there, it replaces it.
  w = laid_out(sp, other, client, SI);
  // Without this call the writer tests that no share is there, as the refused attempt did; with
  // it, the test compares the leading bytes and passes because the slot still holds the first
  // share.
  w->set_checkstring(first.substr(0, checkstring_size()));
  EXPECT_TRUE(run(w->finish_publishing()).applied);
  // The same reader is asked again after the replacement. A header it kept from the first share
  // still leads to the right place, because both shares have the same encoding and piece sizes.
  EXPECT_EQ(run(seen.get_signature()), other.signature);
}

INSTANTIATE_TEST_SUITE_P(Formats, BothFormats, ::testing::Values(SDMF_VERSION, MDMF_VERSION));

// A failed call reaches the caller of the writer and of the reader as the
// transport delivered it, classified as such; the share stays as it was.
TEST(SlotFailures, ReachTheCallerAsTheTransportDeliveredThem) {
  using storage::Failure;
  // A timeout exists only in the HTTP rows and is expected to be classified as a lost connection,
  // so a caller has two kinds to handle, not three.
  struct Case {
    Transport transport;
    Fault fault;
    Failure kind;
  };
  const std::vector<Case> cases = {
      {Transport::remote_object, Fault::remote_failure, Failure::remote_failure},
      {Transport::remote_object, Fault::lost_connection, Failure::lost_connection},
      {Transport::http, Fault::remote_failure, Failure::remote_failure},
      {Transport::http, Fault::lost_connection, Failure::lost_connection},
      {Transport::http, Fault::timed_out, Failure::lost_connection},
  };
  for (const int version : {SDMF_VERSION, MDMF_VERSION}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "format " << version << " transport " << static_cast<int>(c.transport)
                   << " fault " << static_cast<int>(c.fault));
      TestGrid grid({.servers = 1, .transport = c.transport});
      GridServer& server = grid.server(0);
      const ShareSpec spec{version, 2, 3, default_segsize(version, 2, 500), 500, 4};
      const PublishedShare s = make_share(spec, ShareNum(0));
      auto w = laid_out(spec, s, server.get_storage_server(), SI);
      // The first version goes in before any fault is set, so there is a share whose bytes can be
      // compared after the failed write.
      ASSERT_TRUE(grid.loop.spawn(w->finish_publishing())->ok());
      const Bytes before = share_bytes(grid.storage(0), SI, ShareNum(0));

      // The faults answer after a delay of 5, so both operations are still pending when they are
      // spawned and end once the loop is advanced by the same amount.
      server.faults.set(SLOT_WRITE, FaultRule{c.fault, 5});
      server.faults.set(READ, FaultRule{c.fault, 5});
      ShareSpec newer = spec;
      newer.seqnum = 5;
      auto w2 = laid_out(newer, make_share(newer, ShareNum(0), 2), server.get_storage_server(), SI);
      // The test would pass on a working server, so the later retry can land and the failure here
      // comes from the fault alone. The lengths are the checkstrings of format 0 and format 1.
      w2->set_checkstring(before.substr(0, version == SDMF_VERSION ? 57 : 41));
      MDMFSlotReadProxy reader(server.get_storage_server(), SI, ShareNum(0));
      auto wrote = grid.loop.spawn(w2->finish_publishing());
      auto read = grid.loop.spawn(reader.get_verinfo());
      grid.loop.advance(5);
      // Fatal, because the next lines read the errors; classifying the error of an operation that
      // is pending or succeeded would tell nothing.
      ASSERT_TRUE(wrote->done && read->done);
      ASSERT_TRUE(wrote->error && read->error);
      EXPECT_EQ(storage::classify(wrote->error), c.kind) << wrote->text();
      EXPECT_EQ(storage::classify(read->error), c.kind) << read->text();
      EXPECT_EQ(share_bytes(grid.storage(0), SI, ShareNum(0)), before);

      // A format-1 writer gave its queued pieces to the failed call: sending
      // again would put a header over blocks never written, so it refuses.
      server.faults.clear();
      // The format-0 writer still has its pieces and the slot still holds the old checkstring, so
      // its second send lands. The format-1 writer refuses before calling, which leaves the count
      // at 2: the first publish and the failed call.
      auto again = grid.loop.spawn(w2->finish_publishing());
      if (version == MDMF_VERSION) {
        EXPECT_THROW(rethrow(again), LayoutInvalid);
        EXPECT_EQ(server.counters.calls[SLOT_WRITE], 2);
      } else {
        EXPECT_TRUE(again->ok() && again->value->applied) << again->text();
      }
      // The reader whose header read failed is used again. A failure must not stick to it, and the
      // next getter has to fetch the header anew.
      EXPECT_TRUE(grid.loop.spawn(reader.get_verinfo())->ok());
    }
  }
}

// The writers are built with sequence number 5 but told to test for 4, so the number in the result
// shows which checkstring get_checkstring means: format 0 returns the 4 it compares with, format 1
// the 5 it will write.
TEST_F(Fixture, CheckstringsDifferByFormat) {
  const Bytes root(32, 'R'), salt(16, 'S');
  ShareSpec sdmf{SDMF_VERSION, 1, 1, 10, 10, 5};
  SDMFSlotWriteProxy w0(write_params(sdmf, ShareNum(0), client, SI));
  // Empty stands for a test that no share exists, the state of a writer before set_checkstring.
  EXPECT_EQ(w0.get_checkstring(), Bytes());
  w0.set_checkstring(uint64_t{4}, root, salt);
  EXPECT_EQ(w0.get_checkstring(), pack_sdmf_checkstring(4, root, salt));
  EXPECT_EQ(w0.get_checkstring().size(), SDMF_CHECKSTRING_SIZE);

  // Format 1 tells the checkstring it will leave: the new seqnum, and the
  // root hash once given.
  ShareSpec mdmf{MDMF_VERSION, 1, 1, 10, 10, 5};
  MDMFSlotWriteProxy w1(write_params(mdmf, ShareNum(0), client, SI));
  w1.set_checkstring(uint64_t{4}, root, salt);
  EXPECT_EQ(w1.get_checkstring(), pack_mdmf_checkstring(5, Bytes(32, 0)));
  w1.put_root_hash(root);
  EXPECT_EQ(w1.get_checkstring(), pack_mdmf_checkstring(5, root));
  EXPECT_EQ(pack_mdmf_checkstring(5, root).size(), MDMF_CHECKSTRING_SIZE);
}

TEST_F(Fixture, AnMdmfWriterThatWroteTestsForItsOwnCheckstring) {
  ShareSpec spec{MDMF_VERSION, 1, 2, 131072, 100};
  PublishedShare s = make_share(spec, ShareNum(0));
  MDMFSlotWriteProxy w(write_params(spec, ShareNum(0), client, SI));
  put_share(w, s);
  // This send empties the queue of pieces. It also moves the writer's test from "no share" to its
  // own checkstring, without which the second send would be refused by the share it wrote itself.
  EXPECT_TRUE(run(w.finish_publishing()).applied);
  // A second send of the same writer passes its test: what it wrote is there.
  EXPECT_TRUE(run(w.finish_publishing()).applied);
  // After another writer's change it no longer does.
  ShareSpec newer = spec;
  newer.seqnum = 2;
  MDMFSlotWriteProxy other(write_params(newer, ShareNum(0), client, SI));
  // The second writer must name the first one's checkstring to replace its share. From then on the
  // server holds a newer sequence number, and the first writer's test fails as an ordinary
  // refusal, not as an error.
  other.set_checkstring(w.get_checkstring());
  put_share(other, make_share(newer, ShareNum(0), 5));
  EXPECT_TRUE(run(other.finish_publishing()).applied);
  EXPECT_FALSE(run(w.finish_publishing()).applied);
}

// The share data given at once, as a publish codes it, is stored as the
// same blocks given one by one, by each writer holding the buffer; a range
// of segments leaves the others as they were (an in-place update).
TEST_F(Fixture, MdmfShareDataGivenAtOnceIsStoredAsBlockByBlock) {
  // The data makes four segments. The last holds 7 bytes, raised to 9 and divided by k = 3, which
  // gives the 3-byte block; the other blocks are 131073 / 3 = 43691 bytes.
  const ShareSpec spec{MDMF_VERSION, 3, 10, 131073, 3 * 131073 + 7};  // a tail of 3 bytes
  const PublishedShare s = make_share(spec, ShareNum(0));
  const PublishedShare newer = make_share(spec, ShareNum(0), 5);
  auto joined = [](const PublishedShare& from, uint64_t first, uint64_t last) {
    auto b = std::make_shared<Bytes>();
    // Each salt goes directly before its block, as the share stores them. The full range comes to
    // 3 * (16 + 43691) + 16 + 3 = 131140 bytes, the size put_share_data demands for segments 0 to
    // 3.
    for (uint64_t i = first; i <= last; ++i) b->append(from.salts[i]).append(from.blocks[i]);
    return b;
  };
  auto send = [&](MDMFSlotWriteProxy& w, PublishedShare rest) {
    // Only the blocks are dropped, so put_share adds the key, hashes and signature but does not
    // queue the segments a second time. The parameter is a copy, which leaves the caller's share
    // whole for later comparisons.
    rest.blocks.clear();
    put_share(w, std::move(rest));
    EXPECT_TRUE(run(w.finish_publishing()).applied);
  };
  publish(spec, s);
  // Two further slots, both empty, so each writer can send without a checkstring and the results
  // can be set beside the share written block by block.
  const StorageIndex a(Bytes(16, 'a')), b(Bytes(16, 'b'));
  auto whole = joined(s, 0, 3);
  MDMFSlotWriteProxy wa(write_params(spec, ShareNum(0), client, a));
  MDMFSlotWriteProxy wb(write_params(spec, ShareNum(0), client, b));
  wa.put_share_data(whole, 0, 3);
  wb.put_share_data(whole, 0, 3);
  // Leaves the two writers as the only holders of the buffer. The last sender may then give it
  // away without a copy, and the stored bytes of b show that the send to a left the contents
  // intact.
  whole.reset();
  send(wa, s);
  send(wb, s);
  EXPECT_EQ(stored(a, ShareNum(0)), stored(SI, ShareNum(0)));
  EXPECT_EQ(stored(b, ShareNum(0)), stored(SI, ShareNum(0)));

  MDMFSlotWriteProxy update(write_params(spec, ShareNum(0), client, SI));
  // An update goes to an existing share and therefore has to name its current checkstring, here
  // cut from the stored bytes.
  update.set_checkstring(stored(SI, ShareNum(0)).substr(0, MDMF_CHECKSTRING_SIZE));
  // Segments 1 and 2 lie between others that must survive: a write at a wrong offset or of a wrong
  // length would spill into segment 0 or 3. The hashes sent along are those of the newer share, so
  // the mixed result is compared as bytes and not validated against its tree.
  update.put_share_data(joined(newer, 1, 2), 1, 2);
  send(update, newer);
  MDMFSlotReadProxy r(client, SI, ShareNum(0));
  for (uint64_t i = 0; i < 4; ++i) {
    const PublishedShare& from = i == 1 || i == 2 ? newer : s;
    EXPECT_EQ(run(r.get_block_and_salt(i)), std::pair(from.blocks[i], from.salts[i])) << i;
  }

  // A buffer that is not exactly its segments is refused.
  MDMFSlotWriteProxy w(write_params(spec, ShareNum(0), client, SI));
  // Three full segments are 131121 bytes, 19 fewer than the range 0 to 3 needs.
  EXPECT_THAT(thrown_text<LayoutInvalid>([&] { w.put_share_data(joined(s, 0, 2), 0, 3); }),
              HasSubstr("wrong size"));
  // The last segment is 3, so a range ending at 4 would run into the tree behind the share data.
  EXPECT_THAT(thrown_text<LayoutInvalid>([&] { w.put_share_data(joined(s, 2, 3), 2, 4); }),
              HasSubstr("block hash tree"));
  // The opposite of the first case: two segments, 87414 bytes, offered for a range that takes
  // 43707.
  EXPECT_THAT(thrown_text<LayoutInvalid>([&] { w.put_share_data(joined(s, 1, 2), 1, 1); }),
              HasSubstr("wrong size"));
}

// --- the format-1 writer's order and sizes -----------------------------------------

TEST_F(Fixture, MdmfWriterRefusesPiecesOutOfOrder) {
  // Two segments: block 0 has 43691 bytes and block 1 has 1. Swapping the two blocks therefore
  // gives a size error in both directions.
  ShareSpec spec{MDMF_VERSION, 3, 10, 131073, 131073 + 1};  // a tail block of 1 byte
  PublishedShare s = make_share(spec, ShareNum(0));
  // Each case starts from a new writer, since every put fixes offsets that decide what the next
  // one may do.
  auto fresh = [&] {
    return std::make_unique<MDMFSlotWriteProxy>(write_params(spec, ShareNum(0), client, SI));
  };
  const Bytes h(32, 'h');
  struct Case {
    const char* text;
    std::function<void(MDMFSlotWriteProxy&)> f;
  };
  // Where a case needs several puts, the earlier ones are valid and only the last is refused. The
  // block hash tree is left out of them, as the puts used here do not ask for it. In the last case
  // the key room from 123 to 2167 holds 2044 bytes; a key of 1800 and a chain of 136 leave 108,
  // too few for the signature and verification key.
  const std::vector<Case> cases = {
      {"I won't overwrite the block hash tree",
       [&](auto& w) { w.put_block(s.blocks[0], 2, s.salts[0]); }},
      {"I was given a salt of size 15, but I wanted a salt of size 16",
       [&](auto& w) { w.put_block(s.blocks[0], 0, Bytes(15, 's')); }},
      {"I was given the wrong size block to write",
       [&](auto& w) { w.put_block(s.blocks[0], 1, s.salts[1]); }},
      {"I was given the wrong size block to write",
       [&](auto& w) { w.put_block(s.blocks[1], 0, s.salts[0]); }},
      {"You can't put the encrypted private key after putting the share hash chain",
       [&](auto& w) {
         w.put_encprivkey(s.encprivkey);
         w.put_sharehashes(s.share_hash_chain);
         w.put_encprivkey(s.encprivkey);
       }},
      {"You must put the encrypted private key",
       [&](auto& w) { w.put_sharehashes(s.share_hash_chain); }},
      {"You must write the share hash chain before you write the signature",
       [&](auto& w) {
         w.put_encprivkey(s.encprivkey);
         w.put_sharehashes(s.share_hash_chain);
         w.put_root_hash(h);
         w.put_signature(s.signature);
         w.put_sharehashes(s.share_hash_chain);
       }},
      {"hashes and salts must be exactly 32 bytes",
       [&](auto& w) { w.put_root_hash(Bytes(31, 0)); }},
      {"You need to set the root hash before getting something to sign",
       [&](auto& w) { (void)w.get_signable(); }},
      {"You must put the share hash chain before putting the signature",
       [&](auto& w) { w.put_signature(s.signature); }},
      {"You must complete the signed prefix before computing a signature",
       [&](auto& w) {
         w.put_encprivkey(s.encprivkey);
         w.put_sharehashes(s.share_hash_chain);
         w.put_signature(s.signature);
       }},
      {"You can't put the signature after the verification key",
       [&](auto& w) {
         w.put_encprivkey(s.encprivkey);
         w.put_sharehashes(s.share_hash_chain);
         w.put_root_hash(h);
         w.put_signature(s.signature);
         w.put_verification_key(s.verification_key);
         w.put_signature(s.signature);
       }},
      {"You must put the signature before you can put the verification key",
       [&](auto& w) { w.put_verification_key(s.verification_key); }},
      {"past the share data",
       [&](auto& w) {
         w.put_encprivkey(Bytes(1800, 'e'));
         w.put_sharehashes(s.share_hash_chain);
         w.put_root_hash(h);
         w.put_signature(s.signature);
         w.put_verification_key(s.verification_key);
       }},
  };
  for (const auto& c : cases) {
    auto w = fresh();
    // BadShareError is the base of LayoutInvalid, so catching it covers the refusals of the puts.
    // The text then tells the cases apart, which the class alone could not do.
    EXPECT_THAT(thrown_text<BadShareError>([&] { c.f(*w); }), HasSubstr(c.text));
  }
  auto w = fresh();
  auto r = l.spawn(w->finish_publishing());
  // A writer with nothing put also refuses, but through the awaitable, so the error appears in the
  // outcome. The count below shows that it did so before calling the server.
  EXPECT_THROW(rethrow(r), LayoutInvalid);
  EXPECT_EQ(calls(SLOT_WRITE), 0);
}

TEST_F(Fixture, WritersRefuseEncodingsTheirFormatCannotHold) {
  // The constructor does the checking, so building the writer and dropping it is enough; nothing
  // is sent.
  auto make0 = [&](int k, int n, uint64_t segsize, uint64_t len) {
    SDMFSlotWriteProxy w(write_params({SDMF_VERSION, k, n, segsize, len}, ShareNum(0), client, SI));
  };
  // The data length stays at 10 because format 1 does not tie the segment size to it: 12 is
  // accepted merely as a nonzero multiple of 3.
  auto make1 = [&](int shnum, int k, int n, uint64_t segsize) {
    MDMFSlotWriteProxy w(
        write_params({MDMF_VERSION, k, n, segsize, 10}, ShareNum(shnum), client, SI));
  };
  EXPECT_THROW(make0(0, 10, 0, 0), LayoutInvalid);
  // Format 0 has one segment, so its size must be the data length raised to a multiple of k: 10
  // with k = 3 gives 12. The value 9 is a multiple too, but cannot hold the data.
  EXPECT_THROW(make0(3, 10, 9, 10), LayoutInvalid);  // must be 12
  EXPECT_THROW(make0(4, 3, 12, 12), LayoutInvalid);
  EXPECT_NO_THROW(make0(3, 10, 12, 10));
  // Share numbers run from 0 to N - 1, so 10 is the first one refused with N = 10, and 9 below is
  // the last accepted.
  EXPECT_THROW(make1(10, 3, 10, 12), LayoutInvalid);
  EXPECT_THROW(make1(0, 3, 10, 10), LayoutInvalid);
  EXPECT_THROW(make1(0, 3, 10, 0), LayoutInvalid);
  EXPECT_NO_THROW(make1(9, 3, 10, 12));
}

// --- the reader --------------------------------------------------------------------

TEST_F(Fixture, ReaderAnswersFromGivenBytesAndFetchesTheRestOneCallPerGetter) {
  ShareSpec spec{SDMF_VERSION, 1, 3, 8000, 8000};
  PublishedShare s = make_share(spec, ShareNum(2));
  publish(spec, s);
  const Bytes whole = stored(SI, ShareNum(2));
  // The test depends on the first 4000 bytes ending inside the share; were the whole share
  // shorter, there would be nothing left to fetch.
  ASSERT_GT(whole.size(), 4000u);
  // A reference, so it follows the counter as reads are made, unlike a copied baseline.
  const uint64_t& read = server.counters.bytes_read;

  MDMFSlotReadProxy r(client, SI, ShareNum(2), whole.substr(0, 4000));
  EXPECT_EQ(run(r.get_verification_key()), s.verification_key);
  EXPECT_EQ(run(r.get_signature()), s.signature);
  EXPECT_EQ(run(r.get_sharehashes()), s.share_hash_chain);
  EXPECT_EQ(run(r.get_blockhashes()), s.block_hash_tree);
  run(r.get_verinfo());
  // The 4000 bytes cover the header, keys, chain and tree, which format 0 places ahead of the
  // share data. They end inside the 8000-byte block, and the encrypted key lies behind it.
  EXPECT_EQ(calls(READ), 0);
  // What lies past the given bytes comes in one call each, exactly its bytes.
  EXPECT_EQ(run(r.get_encprivkey()), s.encprivkey);
  EXPECT_EQ(calls(READ), 1);
  EXPECT_EQ(read, s.encprivkey.size());
  EXPECT_EQ(run(r.get_block_and_salt(0)).first, s.blocks[0]);
  EXPECT_EQ(calls(READ), 2);
  // The block begins within the given bytes but ends past them, and is fetched whole instead of
  // being pieced together: all 8000 bytes are counted. The salt adds no read, as it is in the
  // header.
  EXPECT_EQ(read, s.encprivkey.size() + s.blocks[0].size());

  // Nothing needed, nothing read, not even the header.
  MDMFSlotReadProxy cold(client, SI, ShareNum(2));
  EXPECT_TRUE(run(cold.get_blockhashes(std::set<int>{})).empty());
  EXPECT_TRUE(run(cold.get_sharehashes(std::set<int>{})).empty());
  EXPECT_EQ(calls(READ), 2);
  // Without bytes: the header once, then one call per getter.
  run(cold.get_signature());
  run(cold.get_encprivkey());
  // Three calls on top of the 2 before: the header, fetched by the first getter and kept, then the
  // signature and the encrypted key.
  EXPECT_EQ(calls(READ), 5);

  // The whole share given: no calls at all.
  MDMFSlotReadProxy all(client, SI, ShareNum(2), whole, true);
  EXPECT_EQ(run(all.get_encprivkey()), s.encprivkey);
  EXPECT_EQ(calls(READ), 5);
  // 8000 bytes with segment size 8000 are one segment, numbered 0; asking for 1 is refused from
  // the header alone.
  EXPECT_THAT(thrown_text<BadShareError>([&] { rethrow(l.spawn(all.get_block_and_salt(1))); }),
              HasSubstr("Not a valid segment number"));
}

TEST_F(Fixture, ReadsInFlightAreAnsweredEachOnItsOwn) {
  ShareSpec spec{MDMF_VERSION, 2, 3, 131072, 3 * 131072};
  PublishedShare s = make_share(spec, ShareNum(0));
  publish(spec, s);
  MDMFSlotReadProxy r(client, SI, ShareNum(0));
  // Reads the header ahead of the hold. Otherwise the three getters would be waiting for header
  // reads, and the held calls would not be those for their own regions.
  run(r.get_verinfo());
  server.faults.hold(READ);
  auto last = l.spawn(r.get_block_and_salt(2));
  auto key = l.spawn(r.get_encprivkey());
  auto first = l.spawn(r.get_block_and_salt(0));
  ASSERT_EQ(server.faults.held(READ), 3u);
  // Lets only the oldest held call go, the one for segment 2. If the reader kept a shared buffer
  // or queue, this answer could finish the wrong getter or all three.
  server.faults.release(READ, 1);
  l.run();
  EXPECT_TRUE(last->ok());
  EXPECT_FALSE(key->done || first->done);
  server.faults.release(READ);
  l.run();
  EXPECT_EQ(value(last).first, s.blocks[2]);
  EXPECT_EQ(value(key), s.encprivkey);
  EXPECT_EQ(value(first).first, s.blocks[0]);
}

TEST_F(Fixture, ReaderRefusesAnswersOfTheWrongShape) {
  ShareSpec spec{MDMF_VERSION, 2, 3, 131072, 500};
  publish(spec, make_share(spec, ShareNum(0)));
  const Bytes whole = stored(SI, ShareNum(0));
  // The offset is taken from the stored header so that the cut below falls inside the signature
  // whatever the length of the pieces before it.
  const uint64_t signature_at = parse_share_header(whole).offsets.at("signature");
  auto text = [&](MDMFSlotReadProxy& r) {
    return thrown_text<BadShareError>(l.spawn(r.get_signature())->error);
  };
  // The share as the server keeps it cut to `length` bytes.
  auto cut_to = [&](uint64_t length) {
    // With an empty test vector the write is unconditional. It puts the whole share back and then
    // sets the length, so one cut does not depend on an earlier one.
    grid.storage(0).slot_testv_and_readv_and_writev(
        SI, testing::test_secrets(), {{ShareNum(0), {{}, {{0, whole}}, length}}}, {});
  };
  MDMFSlotReadProxy missing(client, SI, ShareNum(2));
  EXPECT_EQ(text(missing), "no data for shnum 2");

  // One byte less than a format-1 header, the longest input that must still be refused as short.
  cut_to(122);
  MDMFSlotReadProxy shorter(client, SI, ShareNum(0));
  EXPECT_THAT(text(shorter), HasSubstr("header is 122 bytes"));

  // A header that came whole, then a region cut short or answered long.
  cut_to(signature_at + 100);
  // Handing over the 123 header bytes lets the offsets parse, so the getter reaches the
  // signature's range and finds only the 100 bytes left of it.
  MDMFSlotReadProxy cut(client, SI, ShareNum(0), whole.substr(0, 123));
  EXPECT_THAT(text(cut), HasSubstr("got 100"));
  cut_to(whole.size());
  server.faults.set(READ, FaultRule{Fault::returns_more});
  MDMFSlotReadProxy longer(client, SI, ShareNum(0), whole.substr(0, 123));
  // An answer that is too long is refused like a short one and not trimmed: one byte beyond the
  // 256 of the signature is enough.
  EXPECT_THAT(text(longer), HasSubstr("got 257"));
}

// Share bytes are untrusted: a header that breaks the layout is a bad share,
// never a crash or a huge allocation.
TEST(ShareHeaders, BrokenHeadersAreBadShares) {
  TestGrid grid({.servers = 1});
  util::testing::Loop& l = grid.loop;
  ShareSpec s0{SDMF_VERSION, 3, 10, 1002, 1000};
  ShareSpec s1{MDMF_VERSION, 3, 10, 131073, 131073 + 1};
  auto bytes_of = [&](const ShareSpec& spec) {
    // The format number is added to the letter, so the two shares get different slots and neither
    // write meets the other.
    const StorageIndex si(Bytes(16, static_cast<uint8_t>('a' + spec.version)));
    auto w = laid_out(spec, make_share(spec, ShareNum(0)), grid.server(0).get_storage_server(), si);
    l.spawn(w->finish_publishing());
    return share_bytes(grid.storage(0), si, ShareNum(0));
  };
  const Bytes good0 = bytes_of(s0), good1 = bytes_of(s1);
  // Both helpers take the share by value and return the altered copy, so each case differs from
  // the good share in one field. put64 writes the highest byte first, as the header stores
  // integers.
  auto set = [](Bytes b, size_t at, std::initializer_list<uint8_t> v) {
    for (uint8_t x : v) b.set(at++, x);
    return b;
  };
  auto put64 = [](Bytes b, size_t at, uint64_t v) {
    for (int i = 7; i >= 0; --i) b.set(at++, static_cast<uint8_t>(v >> (8 * i)));
    return b;
  };
  struct Case {
    const char* name;
    Bytes share;
    const char* text;
  };
  // Each value gets past the earlier checks to reach the one it names. 999 is a multiple of 3, but
  // 1000 bytes need 1002. A chain offset of 3000 lies beyond the signature that should follow it.
  // A data length of 2^40 is below the largest share, so only the tree offset contradicts it,
  // while UINT64_MAX would overflow when rounded up. Moving format 0's key offset to the end keeps
  // the offsets in order but stretches the share data over the key.
  const std::vector<Case> cases = {
      {"format 2", set(good1, 0, {2}),
       "You asked me to read mutable file version 2, but I only understand 0 and 1"},
      {"k of 0 (format 0)", set(good0, 57, {0}), "k is 0"},
      {"k of 0 (format 1)", set(good1, 41, {0}), "k is 0"},
      {"k above N", set(good1, 41, {11}), "more than N"},
      {"segment size 0 with data", put64(good1, 43, 0), "segment size is 0"},
      {"segment size not a multiple of k", put64(good1, 43, 131072), "multiple of k"},
      {"format 0 segment size not the data length's", put64(good0, 59, 999), "segment size"},
      {"EOF past the largest share", put64(good1, 115, MAX_MUTABLE_SHARE_SIZE + 1), "EOF"},
      {"offsets out of order", put64(good1, 67, 3000), "out of order"},
      {"key room offset moved", put64(good1, 59, 124), "encrypted private key offset"},
      {"data length that disagrees with the tree offset", put64(good1, 51, uint64_t{1} << 40),
       "share data length"},
      {"huge data length", put64(good1, 51, UINT64_MAX), "data length"},
      {"format 0 EOF past the largest share", put64(good0, 99, UINT64_MAX), "EOF"},
      {"format 0 share data too long", put64(good0, 91, good0.size()), "share data length"},
      {"truncated header", Bytes(good1.substr(0, 100)), "header is 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader has no server, only bytes declared to be the whole share, so the refusal has to
    // come from the header itself.
    MDMFSlotReadProxy r(nullptr, SI, ShareNum(0), c.share, true);
    auto o = l.spawn(r.get_block_and_salt(0));
    ASSERT_TRUE(o->done);
    try {
      rethrow(o);
      ADD_FAILURE() << "no failure";
    } catch (const BadShareError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
  }
  // The unchanged shares read.
  MDMFSlotReadProxy ok(nullptr, SI, ShareNum(0), good1, true);
  // Shows that the refusals above come from the altered fields. Segment 1 is the 1-byte tail
  // block, the last thing before the tree.
  EXPECT_TRUE(l.spawn(ok.get_block_and_salt(1))->ok());
}

TEST_F(Fixture, UnpackShareParsesWholeShareAndAsksForMoreWhenTruncated) {
  ShareSpec spec{SDMF_VERSION, 3, 10, 99, 99};
  PublishedShare p = make_share(spec, ShareNum(3));
  // The writer's offsets serve as the expected values for both parsers below and for placing the
  // altered field at the end.
  const Offsets o = publish(spec, p).offsets;
  const Bytes whole = stored(SI, ShareNum(3));

  SDMFShare s = unpack_share(whole);
  EXPECT_EQ(s.root_hash, p.root_hash);
  EXPECT_EQ(s.iv, p.iv);
  EXPECT_EQ(std::tie(s.k, s.n, s.segsize, s.datalength),
            std::tie(spec.k, spec.n, spec.segsize, spec.datalength));
  EXPECT_EQ(s.verification_key, p.verification_key);
  EXPECT_EQ(s.signature, p.signature);

  SDMFHeader h = unpack_header(whole);
  EXPECT_EQ(h.version, 0);
  EXPECT_EQ(h.offsets, o);

  try {
    // 407 bytes hold the 107-byte header, so the offsets can be read, but stop short of EOF. The
    // parser can therefore say how much it needs and where the encrypted key lies, and a caller
    // can fetch exactly that.
    unpack_share(whole.substr(0, 4 * 100 + 7));
    ADD_FAILURE() << "no failure";
  } catch (const NeedMoreDataError& e) {
    EXPECT_EQ(e.needed_bytes(), o.at("EOF"));
    EXPECT_EQ(e.encprivkey_offset(), o.at("enc_privkey"));
    EXPECT_EQ(e.encprivkey_length(), o.at("EOF") - o.at("enc_privkey"));
    EXPECT_EQ(std::string(e.what()),
              "<NeedMoreDataError (" + std::to_string(o.at("EOF")) + " bytes)>");
  }
  Bytes v1 = whole;
  // Only the format byte changes. unpack_share reads format 0 alone and must stop there, before
  // taking the other fields at format-0 positions.
  v1.set(0, 1);
  EXPECT_THROW(
      {
        try {
          unpack_share(v1);
        } catch (const UnknownVersionError& e) {
          EXPECT_STREQ(e.what(), "got mutable share version 1, but I only understand version 0");
          // Thrown on after the text is checked, so that the surrounding EXPECT_THROW still sees
          // the exception and its type.
          throw;
        }
      },
      UnknownVersionError);
  // A chain region that is not whole entries.
  Bytes odd = whole;
  // The chain ends where the tree begins, so moving the tree's start back by one byte shortens a
  // chain of 136 bytes to 135, which is three entries of 34 and 33 bytes over.
  const uint64_t chain_end = o.at("block_hash_tree") - 1;
  // The block hash tree offset is a 4-byte field at 83 in format 0; the shifts 24, 16, 8 and 0
  // store it big-endian.
  for (size_t i = 0; i < 4; ++i) odd.set(83 + i, static_cast<uint8_t>(chain_end >> (24 - 8 * i)));
  EXPECT_THAT(thrown_text<BadShareError>([&] { unpack_share(odd); }),
              HasSubstr("not multiple of 34"));
}

// --- an outside reader ---------------------------------------------------------------

// The shares as the server keeps them on disk, read by a reader written from
// the format alone: every offset, region, hash and the signature.
TEST_F(Fixture, SharesOnDiskPassAnOutsideReader) {
  // Covers empty files, exact fits and tails in both formats. In the 5-of-7 case 4321 bytes make
  // four segments of 1000 and a tail of 321, raised to 325, so its last block has 65 bytes against
  // 200 for the others.
  const std::vector<ShareSpec> specs = {{SDMF_VERSION, 3, 10, 0, 0},
                                        {SDMF_VERSION, 3, 10, 1002, 1001},
                                        {SDMF_VERSION, 1, 1, 7, 7},
                                        {MDMF_VERSION, 3, 10, 131073, 0},
                                        {MDMF_VERSION, 3, 10, 131073, 2 * 131073},
                                        {MDMF_VERSION, 3, 10, 131073, 131074},
                                        {MDMF_VERSION, 5, 7, 1000, 4321},
                                        {MDMF_VERSION, 1, 2, 131072, 100}};
  // The script's path is relative, so the test has to run from the directory that contains
  // tests/grid.
  std::string command = "/usr/bin/python3 tests/grid/mutable_share_reader.py";
  std::vector<Verinfo> written;
  for (size_t i = 0; i < specs.size(); ++i) {
    // A slot of its own for each spec, so that the listing of its files below holds exactly one
    // share.
    const StorageIndex si(Bytes(16, static_cast<uint8_t>('a' + i)));
    const ShareNum shnum(specs[i].n - 1);
    written.push_back(publish(specs[i], make_share(specs[i], shnum, i), si));
    auto files = grid.share_files(0, si);
    ASSERT_EQ(files.size(), 1u);
    command += " " + files.begin()->second + " " + std::to_string(shnum.value());
  }
  // popen hands the command to a shell, which joins standard error to the output; a failure of the
  // script then shows its message in the assertion below.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output is read to its end before this point, so the script cannot stall on a full pipe.
  // The status is 0 only if it exited normally and accepted the shares.
  ASSERT_EQ(::pclose(p), 0) << out;
  std::vector<std::string> lines;
  // Collects the text before each newline; one line is expected for each share, in the order the
  // files were named on the command line.
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), specs.size()) << out;
  for (size_t i = 0; i < specs.size(); ++i) {
    // The reader's own view of the offsets is the writer's.
    for (const auto& [name, v] : written[i].offsets)
      EXPECT_THAT(lines[i], HasSubstr("\"" + name + "\": " + std::to_string(v))) << lines[i];
    EXPECT_THAT(lines[i], HasSubstr("\"format\": " + std::to_string(specs[i].version)));
  }
}

// --- exceptions ------------------------------------------------------------------

TEST(MutableErrors, TextsAndNames) {
  EXPECT_EQ(CorruptShareError("xgru5adv", 3, "bad sig").message(),
            "<CorruptShareError server='xgru5adv' shnum[3]: bad sig");
  EXPECT_EQ(UncoordinatedWriteError().message(),
            "<UncoordinatedWriteError -- You, oh user, tried to change a file or directory at the "
            "same time as another process was trying to change it.  To avoid data loss, don't do "
            "this.  Please see docs/write_coordination.rst for details.>");
  const std::vector<std::pair<std::string, std::string>> names = {
      {NotWriteableError().type_name(), "NotWriteableError"},
      {BadShareError().type_name(), "BadShareError"},
      {NeedMoreDataError(1, 2, 3).type_name(), "NeedMoreDataError"},
      {UncoordinatedWriteError().type_name(), "UncoordinatedWriteError"},
      {UnrecoverableFileError().type_name(), "UnrecoverableFileError"},
      {NotEnoughServersError().type_name(), "NotEnoughServersError"},
      {CorruptShareError("s", 0, "r").type_name(), "CorruptShareError"},
      {UnknownVersionError().type_name(), "UnknownVersionError"},
      {LayoutInvalid().type_name(), "LayoutInvalid"},
  };
  // type_name gives the full dotted name, compared here with the module part in front, so renaming
  // a class or moving it changes the text callers see.
  for (const auto& [got, cls] : names) EXPECT_EQ(got, "orvanta.mutable.common." + cls);
  // The share errors are all caught as one.
  EXPECT_THROW(throw CorruptShareError("s", 0, "r"), BadShareError);
  // Holds the order of handlers in place: a caller that catches BadShareError also receives
  // requests for more data, unless it handles those first.
  EXPECT_THROW(throw NeedMoreDataError(1, 2, 3), BadShareError);
}

}  // namespace
}  // namespace orvanta::mutable_
