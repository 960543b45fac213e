/*
 * Exercises publishing of mutable files on small test grids: where shares land, which failures a
 * publish survives and how competing writers are noticed. A typical test creates version 1 through
 * the node, maps the shares, publishes over that map, then checks the stored shares, the map and
 * the contents read back. A publish works from what its map recorded, so several tests change the
 * grid between mapping and publishing to provoke a refusal. Faults must be set before the call
 * they are to hit, and a held call has to be released and the grid settled before its final
 * outcome is checked.
 */
#include "orvanta/mutable/publish.h"

#include <gtest/gtest.h>

#include <random>

#include "orvanta/testing/mutable.h"
#include "orvanta/util/cputhreadpool.h"

namespace orvanta::mutable_ {
namespace {

using orvanta::testing::Fault;
using orvanta::testing::go;
using orvanta::testing::MutableTestFile;
using orvanta::testing::read_back;
using orvanta::testing::settle;
using orvanta::testing::start;
using orvanta::testing::test_keypair;
using orvanta::testing::TestGrid;

using orvanta::testing::contents;

// The first publish of `data` through the node, as a new file.
void create(MutableTestFile& f, const Bytes& data, int format) {
  auto r = go(f.grid, f.node->create_with_keys(test_keypair(), data, format));
  // ASSERT_TRUE returns from this helper alone: after a failed create the calling test still runs
  // on, and its later checks fail as well.
  ASSERT_TRUE(r->ok()) << r->text();
}

// Builds a new map instead of refreshing an old one, so the result shows what the servers hold
// now. It checks with EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
std::shared_ptr<ServerMap> fresh_map(MutableTestFile& f, std::string_view mode = MODE_WRITE) {
  auto map = std::make_shared<ServerMap>();
  auto r = start(f, map, mode);
  EXPECT_TRUE(r.outcome->ok()) << r.outcome->text();
  return map;
}

// Reads through a map of its own, independent of the one a publish has just updated. A failed read
// is reported here and yields empty bytes, so for an empty file the caller's comparison alone
// would not reveal it.
Bytes read_all(MutableTestFile& f) {
  auto map = fresh_map(f, MODE_READ);
  auto r = go(f.grid, read_back(map, f.node->get_readkey()));
  EXPECT_TRUE(r->ok()) << r->text();
  return r->value.value_or(Bytes());
}

// A publish over `map` of `data`, left running on the loop.
struct Running {
  std::shared_ptr<Publish> publish;
  std::shared_ptr<util::testing::Outcome<void>> outcome;
};
// Hands back the publish together with its outcome, so that a test can look at the status
// afterwards. The outcome may still be open on return, when a server holds a write. The broker is
// that of the file's own client, which matters when two clients write the same file.
Running start_publish(MutableTestFile& f, std::shared_ptr<ServerMap> map, const Bytes& data) {
  auto p = std::make_shared<Publish>(f.node, f.grid.broker(f.client), std::move(map));
  return {p, go(f.grid, p->publish(std::make_shared<MutableData>(data)))};
}

TEST(Publish, FirstPublishesReadBackInBothFormats) {
  struct Case {
    int format;
    size_t size;
  };
  // The MDMF sizes sit around the segment size of 131073, a multiple of k = 3: one full segment,
  // then 262146 for exactly two, then 262151 for two and a tail of 5 bytes, which is padded to 6
  // so that it splits into three blocks. Size 0 has no segment at all.
  const std::vector<Case> cases = {
      {SDMF_FORMAT, 0},      {SDMF_FORMAT, 1},
      {SDMF_FORMAT, 1000},   {MDMF_FORMAT, 0},
      {MDMF_FORMAT, 1000},   {MDMF_FORMAT, 131073},
      {MDMF_FORMAT, 262146}, {MDMF_FORMAT, 2 * 131073 + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + "/" + std::to_string(c.size));
    TestGrid grid({.servers = 10});
    MutableTestFile f(grid, c.format);
    const Bytes data = contents(c.size);
    create(f, data, c.format);
    // Share i on the i-th permuted server.
    for (int pos = 0; pos < 10; ++pos)
      EXPECT_EQ(grid.share_files(f.order[pos], f.si()).count(ShareNum(pos)), 1u) << pos;
    auto map = fresh_map(f, MODE_CHECK);
    ASSERT_EQ(map->recoverable_versions().size(), 1u);
    EXPECT_EQ(map->best_recoverable_version()->seqnum, 1u);
    EXPECT_EQ(map->get_known_shares().size(), 10u);
    EXPECT_EQ(read_all(f), data);
    EXPECT_EQ(f.node->get_downloader_hints().at("k"), 3u);
  }
}

// Share n goes to permuted server n % 4, so share 9 lands on server 1. The first two servers end
// up with three shares and the last two with two.
TEST(Publish, FourServersTakeTenSharesInTurn) {
  TestGrid grid({.servers = 4});
  MutableTestFile f(grid);
  create(f, contents(100), MDMF_FORMAT);
  const std::vector<std::set<int>> expect = {{0, 4, 8}, {1, 5, 9}, {2, 6}, {3, 7}};
  for (int pos = 0; pos < 4; ++pos) {
    std::set<int> got;
    for (const auto& [n, path] : grid.share_files(f.order[pos], f.si())) got.insert(n.value());
    EXPECT_EQ(got, expect[static_cast<size_t>(pos)]) << pos;
  }
}

TEST(Publish, KnownPairsStayAndHomelessSharesGoToEmptyServersFirst) {
  TestGrid grid({.servers = 10});
  MutableTestFile f(grid);
  // Server A (permuted 5) holds shares 0 and 1, server B (permuted 6) share 2.
  const orvanta::testing::ShareSpec spec{MDMF_VERSION, 3, 10, 999, 1000, 1};
  // The last argument makes the planted share accept this node's writes; without it the share
  // belongs to another write enabler, as in AnotherWriteEnablerDropsOnlyThatShare.
  f.put(5, 0, spec, {}, true);
  f.put(5, 1, spec, {}, true);
  f.put(6, 2, spec, {}, true);
  auto map = fresh_map(f);
  ASSERT_EQ(map->get_known_shares().size(), 3u);
  auto run = start_publish(f, map, contents(200, 9));
  ASSERT_TRUE(run.outcome->ok()) << run.outcome->text();
  auto held = [&](int pos) {
    std::set<int> got;
    for (const auto& [n, path] : grid.share_files(f.order[pos], f.si())) got.insert(n.value());
    return got;
  };
  EXPECT_EQ(held(5), (std::set<int>{0, 1}));
  EXPECT_EQ(held(6), (std::set<int>{2}));
  // Shares 3..9 in turn on the servers holding no goal pair.
  const std::vector<int> others = {0, 1, 2, 3, 4, 7, 8};
  // Seven shares need a home and eight servers hold no goal pair, so share 3 goes to position 0,
  // share 7 to position 4, and shares 8 and 9 skip the occupied 5 and 6 to reach 7 and 8.
  for (size_t i = 0; i < others.size(); ++i)
    EXPECT_EQ(held(others[i]), (std::set<int>{static_cast<int>(i) + 3})) << others[i];
  EXPECT_EQ(read_all(f), contents(200, 9));
}

TEST(Publish, RepublishOverAFullMapReplacesEveryShare) {
  TestGrid grid({.servers = 12});
  MutableTestFile f(grid);
  create(f, contents(5000), MDMF_FORMAT);
  auto map = fresh_map(f);
  auto run = start_publish(f, map, contents(7000, 3));
  ASSERT_TRUE(run.outcome->ok()) << run.outcome->text();
  // This is the map the publish was given, not a new one: a successful publish must record the new
  // version in it.
  EXPECT_EQ(map->best_recoverable_version()->seqnum, 2u);
  EXPECT_EQ(read_all(f), contents(7000, 3));
  // The same servers as before, and no more.
  for (int pos = 10; pos < 12; ++pos) EXPECT_TRUE(grid.share_files(f.order[pos], f.si()).empty());
  const auto& st = *run.publish->get_status();
  EXPECT_EQ(st.get_status(), "Finished");
  EXPECT_EQ(st.get_progress(), 1.0);
  EXPECT_EQ(st.get_encoding(), std::make_pair(std::string("3"), std::string("10")));
}

TEST(Publish, RepublishReplacesABadShareInPlace) {
  TestGrid grid({.servers = 10});
  MutableTestFile f(grid);
  create(f, contents(3000), SDMF_FORMAT);
  auto map = fresh_map(f);
  ASSERT_EQ(map->get_known_shares().size(), 10u);
  // Share 4's header says k = 0 on its server.
  const ServerPtr holder = f.server(4);
  // These are the node's own secrets for this server, so the storage server accepts the damaging
  // write as one from the file's writer.
  const SlotSecrets secrets{f.node->get_write_enabler(*holder), f.node->get_renewal_secret(*holder),
                            f.node->get_cancel_secret(*holder)};
  ClientTestAndWriteVectorsForShares tw;
  // No test vector is given, so the write does not depend on what the share holds now.
  tw[ShareNum(4)].write.push_back({57, Bytes(1, 0)});
  auto damage = go(
      grid, holder->get_storage_server()->slot_testv_and_readv_and_writev(f.si(), secrets, tw, {}));
  ASSERT_TRUE(damage->ok()) << damage->text();
  // The earlier map still lists ten good shares. Mapping again is what moves share 4 to the bad
  // ones and gives the publish its present state.
  map = fresh_map(f);
  ASSERT_EQ(map->get_bad_shares().size(), 1u);
  ASSERT_EQ(map->get_known_shares().size(), 9u);
  // The write tests the bad share's old bytes and replaces it.
  auto run = start_publish(f, map, contents(3000, 5));
  ASSERT_TRUE(run.outcome->ok()) << run.outcome->text();
  auto after = fresh_map(f, MODE_CHECK);
  EXPECT_TRUE(after->get_bad_shares().empty());
  EXPECT_EQ(after->get_known_shares().size(), 10u);
  EXPECT_EQ(after->best_recoverable_version()->seqnum, 2u);
  EXPECT_EQ(read_all(f), contents(3000, 5));
}

TEST(Publish, WritesThatFailLeaveTooFewShares) {
  for (auto transport :
       {orvanta::testing::Transport::remote_object, orvanta::testing::Transport::http}) {
    TestGrid grid({.servers = 10, .transport = transport});
    MutableTestFile f(grid);
    create(f, contents(100), MDMF_FORMAT);
    auto map = fresh_map(f);
    // Eight of the ten writes fail, odd positions by a lost connection and even ones by a remote
    // error. The two shares that land are fewer than k = 3, so the new version could not be read
    // back and the publish has to fail.
    for (int pos = 2; pos < 10; ++pos)
      grid.server(f.order[pos])
          .faults.set("slot_testv_and_readv_and_writev",
                      pos % 2 ? Fault::lost_connection : Fault::remote_failure);
    auto run = start_publish(f, map, contents(100, 2));
    ASSERT_TRUE(run.outcome->done);
    ASSERT_FALSE(run.outcome->ok());
    const std::string text = run.outcome->text();
    EXPECT_NE(
        text.find("NotEnoughServersError: Publish ran out of good servers, last failure was: "),
        std::string::npos)
        << text;
    // The two that landed are in the map with the new version.
    EXPECT_EQ(map->get_known_shares().at({f.server(0), 0}).first.seqnum, 2u);
    // Share 2's write failed, so its map entry must stay at the old version; a map that claimed
    // version 2 here would mislead the next publish.
    EXPECT_EQ(map->get_known_shares().at({f.server(2), 2}).first.seqnum, 1u);
  }
}

TEST(Publish, TwoServersAreEnoughAndAnUnansweredWriteIsWaitedFor) {
  TestGrid grid({.servers = 2});
  MutableTestFile f(grid);
  // Held before the create starts, so that the first write to this server is already caught.
  grid.server(f.order[1]).faults.hold("slot_testv_and_readv_and_writev");
  auto r = go(grid, f.node->create_with_keys(test_keypair(), contents(300), MDMF_FORMAT));
  // The other server's five shares would be enough for k = 3, yet the publish may not finish while
  // a write is unanswered.
  EXPECT_FALSE(r->done);
  grid.server(f.order[1]).faults.release("slot_testv_and_readv_and_writev");
  settle(grid);
  ASSERT_TRUE(r->ok()) << r->text();
  EXPECT_EQ(grid.share_files(f.order[0], f.si()).size(), 5u);
  EXPECT_EQ(grid.share_files(f.order[1], f.si()).size(), 5u);
  EXPECT_EQ(read_all(f), contents(300));
}

TEST(Publish, AnotherWriteEnablerDropsOnlyThatShare) {
  TestGrid grid({.servers = 10});
  MutableTestFile f(grid);
  // Share 0 already exists there, made with another write enabler.
  f.put(0, 0, orvanta::testing::ShareSpec{MDMF_VERSION, 3, 10, 999, 1000, 1});
  auto map = std::make_shared<ServerMap>();
  auto r = start(f, map, MODE_WRITE);
  ASSERT_TRUE(r.outcome->ok());
  auto run = start_publish(f, map, contents(100));
  // The refused write is a failed call; the other nine land.
  ASSERT_TRUE(run.outcome->ok()) << run.outcome->text();
  // The refused share keeps the version the map first saw. That lone share is too few to recover
  // with k = 3, but it still counts for numbering: the new version becomes 2, not 1.
  EXPECT_EQ(map->get_known_shares().at({f.server(0), 0}).first.seqnum, 1u);
  EXPECT_EQ(map->best_recoverable_version()->seqnum, 2u);
}

TEST(Publish, InterleavedWritersBothSeeTheirTestsRefused) {
  TestGrid grid({.servers = 10});
  MutableTestFile a(grid);
  create(a, contents(100), MDMF_FORMAT);
  const int second = grid.add_client();
  MutableTestFile b(grid, MDMF_FORMAT, second);
  // Both learn the keys from the shares.
  auto map_a = fresh_map(a);
  auto map_b = fresh_map(b);
  // A's write to the first server waits; B publishes meanwhile.
  grid.server(a.order[0]).faults.hold("slot_testv_and_readv_and_writev");
  // Both maps were made at version 1, so both writers aim for version 2. A's nine other writes
  // land at once and B's tests of the old bytes then fail on those servers, while B does get share
  // 0 in.
  auto run_a = start_publish(a, map_a, contents(100, 1));
  EXPECT_FALSE(run_a.outcome->done);
  auto run_b = start_publish(b, map_b, contents(100, 2));
  ASSERT_TRUE(run_b.outcome->done);
  EXPECT_NE(run_b.outcome->text().find("UncoordinatedWriteError"), std::string::npos)
      << run_b.outcome->text();
  // A's delayed write now arrives at a share B has replaced, so its test fails too. Neither writer
  // may report success, since the servers hold a mixture of both versions.
  grid.server(a.order[0]).faults.release("slot_testv_and_readv_and_writev");
  settle(grid);
  ASSERT_TRUE(run_a.outcome->done);
  EXPECT_NE(run_a.outcome->text().find("UncoordinatedWriteError"), std::string::npos)
      << run_a.outcome->text();
  // Each map holds the shares its writer placed.
  EXPECT_EQ(map_a->get_known_shares().at({a.server(1), 1}).first.seqnum, 2u);
  EXPECT_EQ(map_b->get_known_shares().at({b.server(0), 0}).first.seqnum, 2u);
}

TEST(Publish, HomelessShareCreatedMeanwhileIsASurprise) {
  TestGrid grid({.servers = 10});
  MutableTestFile a(grid);
  const int second = grid.add_client();
  MutableTestFile b(grid, MDMF_FORMAT, second);
  // Holding this one write leaves a gap in A's otherwise complete set. B fills the gap and is
  // refused on the other nine shares, and A's write, once released, finds a share where it
  // expected none.
  grid.server(a.order[3]).faults.hold("slot_testv_and_readv_and_writev");
  auto run_a = go(grid, a.node->create_with_keys(test_keypair(), contents(50), MDMF_FORMAT));
  EXPECT_FALSE(run_a->done);
  // B makes the same file: only share 3 is still free for it.
  auto run_b = go(grid, b.node->create_with_keys(test_keypair(), contents(60), MDMF_FORMAT));
  ASSERT_TRUE(run_b->done);
  EXPECT_NE(run_b->text().find("UncoordinatedWriteError"), std::string::npos) << run_b->text();
  grid.server(a.order[3]).faults.release("slot_testv_and_readv_and_writev");
  settle(grid);
  ASSERT_TRUE(run_a->done);
  EXPECT_NE(run_a->text().find("UncoordinatedWriteError"), std::string::npos) << run_a->text();
}

TEST(Publish, UnknownShareOnAWrittenServerIsASurprise) {
  TestGrid grid({.servers = 10});
  MutableTestFile f(grid);
  create(f, contents(100), MDMF_FORMAT);
  auto map = fresh_map(f);
  // Share 7 of another version turns up beside share 0, after the map.
  f.put(0, 7, orvanta::testing::ShareSpec{MDMF_VERSION, 3, 10, 999, 1000, 5}, {}, true);
  // All of the publish's own tests pass, since share 0 is unchanged. The surprise is share 7,
  // which the map does not know on that server, and it alone must turn the outcome into an error.
  auto run = start_publish(f, map, contents(100, 4));
  ASSERT_TRUE(run.outcome->done);
  EXPECT_NE(run.outcome->text().find("UncoordinatedWriteError"), std::string::npos)
      << run.outcome->text();
  // Every write landed nonetheless.
  EXPECT_EQ(map->get_known_shares().at({f.server(0), 0}).first.seqnum, 2u);
}

TEST(Publish, RefusesBeforeSendingAnything) {
  TestGrid grid({.servers = 10});
  MutableTestFile f(grid);
  create(f, contents(100), MDMF_FORMAT);
  auto writes = [&] {
    int n = 0;
    for (int i = 0; i < 10; ++i) n += f.calls(i, "slot_testv_and_readv_and_writev");
    return n;
  };
  // The create above has already made write calls, so the refusals are judged by the count staying
  // the same, not by zero.
  const int before = writes();

  // A map of a mode that cannot be written over.
  auto read_map = fresh_map(f, MODE_READ);
  auto over_read = start_publish(f, read_map, contents(10));
  EXPECT_NE(over_read.outcome->text().find("AssertionError"), std::string::npos);

  // A node that never learned its private key.
  MutableTestFile keyless(grid);
  // Mapped for reading so that the node does not pick up the private key on the way.
  auto map = fresh_map(keyless, MODE_READ);
  // Relabels the map as a write map. Otherwise the mode check would refuse it first, as above, and
  // the missing key would never be reached.
  map->set_last_update(std::string(MODE_WRITE), 0);
  auto no_key = start_publish(keyless, map, contents(10));
  EXPECT_NE(no_key.outcome->text().find("NotWriteableError"), std::string::npos)
      << no_key.outcome->text();

  // An update without the old block hash tree of every share number.
  auto wmap = fresh_map(f);
  auto p = std::make_shared<Publish>(f.node, grid.broker(), wmap);
  const Verinfo v = *wmap->best_recoverable_version();
  // Trees for shares 0 and 1 only, out of the ten numbers an update has to extend.
  std::map<int, std::vector<Hash>> some{{0, {}}, {1, {}}};
  auto no_data = go(grid, p->update(std::make_shared<TransformingUploadable>(
                                        contents(5), 0, v.segsize, Bytes(), Bytes()),
                                    0, some, v));
  EXPECT_NE(no_data->text().find("NotEnoughSharesError"), std::string::npos) << no_data->text();
  EXPECT_EQ(writes(), before);
}

// An uploadable that claims more bytes than it gives: its read number
// `short_read` (from 0) and those after it give half of what is asked.
class ShortUploadable : public IMutableUploadable {
 public:
  ShortUploadable(uint64_t size, int short_read) : size_(size), short_read_(short_read) {}
  uint64_t get_size() const override { return size_; }
  std::vector<Bytes> read(uint64_t length) override {
    // The counter is compared before it goes up, so reads are numbered from 0: with `short_read`
    // 3, reads 0 to 2 are full and later ones halved, a request for 1000 bytes giving 500.
    if (reads_++ >= short_read_) length /= 2;
    std::vector<Bytes> out;
    out.emplace_back(static_cast<size_t>(length), 'x');
    return out;
  }
  void close() override {}

 private:
  uint64_t size_;
  int short_read_;
  int reads_ = 0;
};

TEST(Publish, AnUploadableGivingTooFewBytesFailsThePublish) {
  struct Case {
    int format;
    uint64_t size;
    int short_read;  // in format 1, while earlier segments are being coded
  };
  for (const Case& c : {Case{SDMF_FORMAT, 1000, 0}, Case{MDMF_FORMAT, 6 * 131073, 3}}) {
    SCOPED_TRACE(c.format);
    TestGrid grid({.servers = 10});
    MutableTestFile f(grid);
    auto r = go(
        grid, f.node->create_with_keys(test_keypair(),
                                       std::shared_ptr<IMutableUploadable>(
                                           std::make_shared<ShortUploadable>(c.size, c.short_read)),
                                       c.format));
    ASSERT_TRUE(r->done);
    EXPECT_NE(r->text().find("Publish ran out of good servers, last failure was: "),
              std::string::npos)
        << r->text();
    // Every segment job started has come back before the failure.
    EXPECT_EQ(util::cpu_pool().jobs_in_flight(), 0u);
    // Reading the data fails before a share is complete, so no server may have received a write.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(f.calls(i, "slot_testv_and_readv_and_writev"), 0);
  }
}

TEST(TransformingUploadable, PresentsOldAndNewBytesFromTheFirstSegment) {
  // Segments of 10; new data "NNNN" at 13 within old "0123456789abcdefghij".
  TransformingUploadable u(Bytes("NNNN"), 13, 10, Bytes("abcdefghij"), Bytes("abcdefghij"));
  // The size is counted from the start of the file, 13 + 4 = 17, although the reads begin at byte
  // 10.
  EXPECT_EQ(u.get_size(), 17u);
  Bytes got;
  // The reads ask for 19 bytes and only 10 exist: after 2 + 3 + 4 = 9, the last one gets a single
  // byte.
  for (uint64_t n : {2u, 3u, 4u, 10u})
    for (auto& piece : u.read(n)) got.append(piece);
  EXPECT_EQ(got, Bytes("abcNNNNhij"));
  EXPECT_EQ(u.pos(), 10u);
}

TEST(Publish, InPlaceUpdateRewritesOnlyTouchedSegments) {
  TestGrid grid({.servers = 10});
  MutableTestFile f(grid);
  const uint64_t seg = 131073;
  const Bytes old = contents(3 * seg - 100);
  create(f, old, MDMF_FORMAT);
  // A write that starts in segment 1 and runs past the end: 5 segments.
  const uint64_t offset = seg + 10;
  const Bytes fresh = contents(4 * seg, 11);
  // The new data runs past the old end, so nothing of the old contents remains behind it.
  Bytes expect = old.substr(0, offset);
  expect.append(fresh);

  // 131083 / 131073 = 1. No old bytes are needed after the new data, so segment 1 stands for both
  // ends of the range.
  const uint64_t first = offset / seg, last = first;
  auto map = std::make_shared<ServerMap>();
  // The segment range makes the map update also collect what an in-place update needs, above all
  // each share's old block hash tree.
  auto u = start(f, map, MODE_WRITE, false, std::pair{first, last});
  ASSERT_TRUE(u.outcome->ok());
  ASSERT_EQ(map->update_data().size(), 10u);
  const Verinfo v = *map->best_recoverable_version();
  std::map<int, std::vector<Hash>> trees;
  for (const auto& [shnum, entries] : map->update_data())
    trees[shnum] = entries.front().second.block_hashes;
  // Takes share 0's stored bytes for segment 0: a 16-byte salt and a block of 131073 / 3 = 43691
  // bytes. Comparing them raw shows whether the segment was written anew, which reading back the
  // plaintext could not.
  const Bytes segment0_before =
      grid.storage(f.order[0])
          .slot_readv(f.si(), {ShareNum(0)}, {{MDMF_DATA_OFFSET, 16 + seg / 3}})[ShareNum(0)][0];
  auto p = std::make_shared<Publish>(f.node, grid.broker(), map);
  // The old segment 1 supplies the ten bytes before the offset, as the update has to encode whole
  // segments.
  auto data = std::make_shared<TransformingUploadable>(
      fresh, offset, seg, old.substr(first * seg, seg), old.substr(last * seg, seg));
  auto r = go(grid, p->update(data, offset, trees, v));
  ASSERT_TRUE(r->ok()) << r->text();
  EXPECT_EQ(read_all(f), expect);
  const Bytes segment0_after =
      grid.storage(f.order[0])
          .slot_readv(f.si(), {ShareNum(0)}, {{MDMF_DATA_OFFSET, 16 + seg / 3}})[ShareNum(0)][0];
  EXPECT_EQ(segment0_after, segment0_before);
}

}  // namespace
}  // namespace orvanta::mutable_
