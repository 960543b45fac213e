/*
 * Drives ServermapUpdater against a simulated grid and compares the resulting map with the shares
 * placed on it; one last test fills a ServerMap by hand. Each updater test builds a grid, puts
 * shares on servers by their position in the file's permuted order, sets any faults, and then
 * calls start, which runs the update as far as it can go. Where a held or timed call leaves the
 * outcome not done, the test must release it or advance the clock before it reads the final map.
 * Shares and faults have to be in place before start, because queries go out during that call.
 */
#include "orvanta/mutable/servermap.h"

#include <gtest/gtest.h>

#include <numeric>

#include "orvanta/mutable/keys.h"
#include "orvanta/testing/mutable.h"
#include "orvanta/uri.h"

namespace orvanta::mutable_ {
namespace {

using orvanta::testing::Fault;
using orvanta::testing::FaultRule;
using orvanta::testing::make_share;
using orvanta::testing::MutableTestFile;
using orvanta::testing::PublishedShare;
using orvanta::testing::ShareSpec;
using orvanta::testing::start;
using orvanta::testing::test_keypair;
using orvanta::testing::TestGrid;

// k = 3 and N = 10, which the expected counts below build on, then a segment size of 999, a data
// length of 1000 and sequence number 1. 1000 bytes at 999 a segment make two segments.
const ShareSpec kSmall{MDMF_VERSION, 3, 10, 999, 1000, 1};

// The READ count follows from k = 3: six queries go out first. The first answer leaves five in
// flight, which is enough; answers two to five each leave four and draw one more query; the sixth
// answer ends the update, so 6 + 4 = 10. WRITE asks 10 + 3 = 13: shares sit at positions 0 to 9,
// and 10, 11 and 12 are the three empty servers.
TEST(ServermapUpdater, QueriesPerModeOnAGridOfTwenty) {
  struct Case {
    std::string_view mode;
    size_t asked;  // the first this many permuted servers, and no other
  };
  // READ asks 2k and tops up to 5 in flight until 2k have answered;
  // ANYTHING stops at the first recoverable version; WRITE asks N + k and
  // stops at the third empty server after the last with shares.
  const std::vector<Case> cases = {
      {MODE_READ, 10}, {MODE_ANYTHING, 6}, {MODE_WRITE, 13}, {MODE_CHECK, 20}, {MODE_REPAIR, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode));
    TestGrid grid({.servers = 20});
    MutableTestFile f(grid);
    f.put_all(kSmall);
    auto map = std::make_shared<ServerMap>();
    auto r = start(f, map, c.mode);
    ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
    std::vector<int> first(c.asked);
    std::iota(first.begin(), first.end(), 0);
    EXPECT_EQ(f.asked(), first);
    // Ten shares of one version, of which even the least asking mode reads at least k = 3, so
    // exactly one version is recoverable in each case.
    ASSERT_EQ(map->recoverable_versions().size(), 1u);
    EXPECT_EQ(map->get_last_update().first, std::string(c.mode));
    const auto& st = *r.updater->get_status();
    EXPECT_EQ(st.get_status(), "Finished");
    EXPECT_FALSE(st.get_active());
    EXPECT_EQ(st.get_progress(), 1.0);
  }
}

// Shares fill positions 0 to 9, so the three empty servers needed are 10, 11 and 12. While
// position 12 is held just two are known to be empty, and the update must stay open even though
// all ten shares have been found.
TEST(ServermapUpdater, WriteModeWaitsForThreeEmptyServersAfterTheShares) {
  TestGrid grid({.servers = 20});
  MutableTestFile f(grid);
  f.put_all(kSmall);
  // The 13th server answers late: the boundary is not known before it.
  grid.server(f.order[12]).faults.hold("slot_readv");
  auto map = std::make_shared<ServerMap>();
  auto r = start(f, map, MODE_WRITE);
  EXPECT_FALSE(r.outcome->done);
  grid.server(f.order[12]).faults.release("slot_readv");
  grid.loop.run();
  ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
  EXPECT_EQ(map->get_known_shares().size(), 10u);
  // The private key came with the first answers.
  EXPECT_TRUE(f.node->get_privkey().has_value());
  EXPECT_TRUE(r.updater->get_status()->get_privkey_from() != nullptr);
}

// With positions 10 and 11 failing, the three empty servers are 12, 13 and 14, so positions 0 to
// 14 must all be asked. The test fixes those fifteen and leaves open whether further ones were
// asked too.
TEST(ServermapUpdater, WriteModeBoundarySkipsBadServers) {
  TestGrid grid({.servers = 20});
  MutableTestFile f(grid);
  f.put_all(kSmall);
  // Two of the servers after the shares fail: they neither count as empty
  // nor end the run of empty ones, so the boundary moves two further out.
  grid.server(f.order[10]).faults.set("slot_readv", Fault::remote_failure);
  grid.server(f.order[11]).faults.set("slot_readv", Fault::lost_connection);
  auto map = std::make_shared<ServerMap>();
  auto r = start(f, map, MODE_WRITE);
  ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
  const auto asked = f.asked();
  ASSERT_GE(asked.size(), 15u);
  for (int pos = 0; pos < 15; ++pos) EXPECT_EQ(asked[static_cast<size_t>(pos)], pos);
  EXPECT_EQ(map->get_unreachable_servers().size(), 2u);
  EXPECT_EQ(map->get_known_shares().size(), 10u);
}

// Two shares of sequence number 2 are placed where k = 3 are needed. An update that stopped at the
// recoverable sequence number 1 would hide from the caller that a newer version may exist, so
// seeing the newer one has to keep the search going.
TEST(ServermapUpdater, ReadModeChasesANewerVersionOnFewerThanKShares) {
  TestGrid grid({.servers = 20});
  MutableTestFile f(grid);
  f.put_all(kSmall);
  ShareSpec newer = kSmall;
  newer.seqnum = 2;
  f.put(2, 5, newer);
  f.put(3, 6, newer);
  auto map = std::make_shared<ServerMap>();
  auto r = start(f, map, MODE_READ);
  ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
  // The newer version never becomes recoverable, so every server is asked.
  EXPECT_EQ(f.asked().size(), 20u);
  auto newer_versions = map->unrecoverable_newer_versions();
  ASSERT_EQ(newer_versions.size(), 1u);
  EXPECT_EQ(newer_versions.begin()->first.seqnum, 2u);
  // The pair is (distinct shares found, k): shares 5 and 6 make two, one short of the three
  // needed.
  EXPECT_EQ(newer_versions.begin()->second, std::make_pair(2, 3));
  EXPECT_EQ(map->highest_seqnum(), 2u);
  // highest_seqnum counts versions that cannot be recovered, while the best version is chosen from
  // recoverable ones only, so the two differ here: 2 against 1.
  EXPECT_EQ(map->best_recoverable_version()->seqnum, 1u);
}

// Eleven shares of two versions, ten with sequence number 1 and one with 2, cost two checks. Once
// a version's signature has been verified, its other shares are accepted without verifying it
// again.
TEST(ServermapUpdater, OneSignatureCheckPerVersion) {
  TestGrid grid({.servers = 12});
  MutableTestFile f(grid);
  f.put_all(kSmall);
  ShareSpec newer = kSmall;
  newer.seqnum = 2;
  f.put(10, 0, newer);
  auto r = start(f, std::make_shared<ServerMap>(), MODE_CHECK);
  ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
  EXPECT_EQ(r.updater->signature_checks(), 2);
}

TEST(ServermapUpdater, BadSignatureIsAdvisedOnceAndKeptAsBadShare) {
  TestGrid grid({.servers = 12});
  MutableTestFile f(grid);
  f.put_all(kSmall);
  ShareSpec other = kSmall;
  other.seqnum = 7;
  // Flipping one bit spoils the signature but leaves sequence number 7 readable. If the share were
  // taken into the map before its signature was checked, highest_seqnum would give 7 and not 1.
  f.put(10, 4, other, [](PublishedShare& s) { s.signature.set(10, s.signature[10] ^ 1); });
  auto map = std::make_shared<ServerMap>();
  auto r = start(f, map, MODE_WRITE);
  ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
  EXPECT_EQ(grid.server(f.order[10]).counters.calls["advise_corrupt_share"], 1);
  for (int pos = 0; pos < 10; ++pos)
    EXPECT_EQ(grid.server(f.order[pos]).counters.calls["advise_corrupt_share"], 0);
  const auto& bad = map->get_bad_shares();
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad.begin()->first.second, 4);
  EXPECT_EQ(bad.begin()->second.size(), 75u);
  // The expected string is packed with a root hash of zero bytes, which is not the share's root,
  // so the comparison covers the leading bytes and stops before the root.
  EXPECT_EQ(bad.begin()->second.substr(0, 9), pack_mdmf_checkstring(7, Bytes(32, 0)).substr(0, 9));
  EXPECT_FALSE(map->version_on_server(f.server(10), 4).has_value());
  EXPECT_EQ(map->highest_seqnum(), 1u);
  ASSERT_FALSE(map->get_problems().empty());
  EXPECT_NE(platform::describe_failure(map->get_problems().back()).find("signature is invalid"),
            std::string::npos);

  // A share marked bad by an earlier user of the map stays out, though it
  // validates now.
  map->mark_bad_share(f.server(0), 0, Bytes("old"));
  auto again = start(f, map, MODE_READ);
  ASSERT_TRUE(again.outcome->ok());
  // add_new_share clears a bad mark, as the last test shows, so the updater itself has to leave
  // marked shares alone; adding this one again would both list it and lose the mark.
  EXPECT_FALSE(map->version_on_server(f.server(0), 0).has_value());
  EXPECT_TRUE(map->version_on_server(f.server(1), 1).has_value());
}

// The write key is unchanged, so the node still finds the shares, but the verification key in them
// no longer matches the fingerprint. The update succeeds with an empty map, and the node must not
// keep the key it rejected.
TEST(ServermapUpdater, WrongFingerprintMakesEveryShareCorrupt) {
  TestGrid grid({.servers = 10});
  MutableTestFile f(grid);
  f.put_all(kSmall);
  // Another file's capability over the same storage index cannot exist; a
  // node whose fingerprint differs stands in for a forged verification key.
  auto other_keys = derive_mutable_keys(testing::test_keypair());
  Bytes fp = other_keys.fingerprint.bytes();
  fp.set(0, fp[0] ^ 1);
  f.node->init_from_cap(
      std::make_shared<WriteableMDMFFileURI>(other_keys.writekey, Fingerprint(fp)));
  auto map = std::make_shared<ServerMap>();
  auto r = start(f, map, MODE_READ);
  ASSERT_TRUE(r.outcome->ok());
  EXPECT_TRUE(map->get_known_shares().empty());
  EXPECT_FALSE(f.node->get_pubkey().has_value());
}

// A lease call may fail or lose its connection without its server becoming unreachable or a
// problem being recorded, and the shares on it still count. A slow one does delay the update,
// since the share of position 2 enters the map only after its lease call has ended.
TEST(ServermapUpdater, LeaseFailuresNeverFailTheUpdate) {
  for (auto transport :
       {orvanta::testing::Transport::remote_object, orvanta::testing::Transport::http}) {
    TestGrid grid({.servers = 10, .transport = transport});
    MutableTestFile f(grid);
    f.put_all(kSmall);
    grid.server(f.order[0]).faults.set("add_lease", Fault::remote_failure);
    grid.server(f.order[1]).faults.set("add_lease", Fault::lost_connection);
    // The read's answer waits for the lease call.
    grid.server(f.order[2]).faults.hold("add_lease");
    auto map = std::make_shared<ServerMap>();
    auto r = start(f, map, MODE_CHECK, /*lease=*/true);
    EXPECT_FALSE(r.outcome->done);
    EXPECT_FALSE(map->version_on_server(f.server(2), 2).has_value());
    grid.server(f.order[2]).faults.release("add_lease");
    grid.loop.run();
    ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
    for (int pos = 0; pos < 10; ++pos)
      EXPECT_EQ(grid.server(f.order[pos]).counters.calls["add_lease"], 1);
    EXPECT_EQ(map->get_known_shares().size(), 10u);
    EXPECT_EQ(map->get_reachable_servers().size(), 10u);
    EXPECT_TRUE(map->get_problems().empty());
  }
}

// The first update fills the map, so the second one starts with servers already known to hold
// shares. Position 0 times out after 30 seconds and position 1 fails at once; each ends up
// unreachable and adds one problem, which gives the two counted at the end.
TEST(ServermapUpdater, FailedQueriesMarkServersUnreachable) {
  for (auto transport :
       {orvanta::testing::Transport::remote_object, orvanta::testing::Transport::http}) {
    TestGrid grid({.servers = 10, .transport = transport});
    MutableTestFile f(grid);
    f.put_all(kSmall);
    auto map = std::make_shared<ServerMap>();
    ASSERT_TRUE(start(f, map, MODE_READ).outcome->ok());
    // A server the map knows is now silent: the update waits for its query
    // to time out before finishing.
    grid.server(f.order[0]).faults.set("slot_readv", FaultRule{Fault::timed_out, 30});
    grid.server(f.order[1]).faults.set("slot_readv", Fault::remote_failure);
    auto r = start(f, map, MODE_READ);
    EXPECT_FALSE(r.outcome->done);
    grid.loop.advance(30);
    ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
    EXPECT_TRUE(map->get_unreachable_servers().contains(f.server(0)));
    EXPECT_TRUE(map->get_unreachable_servers().contains(f.server(1)));
    EXPECT_EQ(map->get_problems().size(), 2u);
  }
}

// With nobody to ask, no answer will ever arrive to trigger the check for completion, so the
// update has to finish by itself. An empty map is a success here, not a failure.
TEST(ServermapUpdater, NoServersIsAnEmptyMapAtOnce) {
  TestGrid grid({.servers = 0});
  MutableTestFile f(grid);
  auto map = std::make_shared<ServerMap>();
  auto r = start(f, map, MODE_WRITE);
  ASSERT_TRUE(r.outcome->ok());
  EXPECT_TRUE(map->get_known_shares().empty());
  EXPECT_FALSE(map->best_recoverable_version().has_value());
}

TEST(ServermapUpdater, UpdateDataOnlyForSharesThatCheckToTheRoot) {
  TestGrid grid({.servers = 13});
  MutableTestFile f(grid);
  const ShareSpec spec{MDMF_VERSION, 3, 10, 30, 80, 1};  // 3 segments
  for (int i = 0; i < 10; ++i) {
    if (i == 6) {
      // The changed byte is in the block of segment 1, the first segment of the range asked for
      // below, so it is a block the updater must read and check against the share's hashes.
      f.put(i, i, spec, [](PublishedShare& s) { s.blocks[1].set(0, s.blocks[1][0] ^ 1); });
    } else {
      f.put(i, i, spec);
    }
  }
  auto map = std::make_shared<ServerMap>();
  // 80 bytes at 30 a segment give segments 0, 1 and 2 of 30, 30 and 20 bytes. The range (1, 3)
  // therefore starts inside the file and ends one segment past it, as an update that appends data
  // would.
  auto r = start(f, map, MODE_WRITE, false, std::pair<uint64_t, uint64_t>{1, 3});
  ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
  const auto& data = map->update_data();
  // Ten shares less the damaged share 6, which gets no entry at all and is reported to its server
  // once.
  EXPECT_EQ(data.size(), 9u);
  EXPECT_FALSE(data.contains(6));
  EXPECT_EQ(grid.server(f.order[6]).counters.calls["advise_corrupt_share"], 1);
  ASSERT_TRUE(data.contains(0));
  const UpdateData& d = data.at(0).at(0).second;
  const PublishedShare s0 = make_share(spec, ShareNum(0), 1);
  EXPECT_EQ(d.block_hashes, s0.block_hash_tree);
  EXPECT_EQ(d.first, std::make_pair(s0.blocks[1], s0.salts[1]));
  // Segment 3 is past the end: empty block and salt.
  EXPECT_EQ(d.last, std::make_pair(Bytes(), Bytes()));
}

TEST(ServerMap, VersionQueries) {
  TestGrid grid({.servers = 4});
  auto s = grid.broker()->get_connected_servers();
  // Builds the same value for the same arguments, so a later call with equal arguments names the
  // version added earlier.
  auto v = [](uint64_t seq, char root, int k) {
    Verinfo info;
    info.seqnum = seq;
    info.root_hash = Bytes(32, static_cast<uint8_t>(root));
    info.k = k;
    info.n = 10;
    info.datalength = 100 * seq;
    return info;
  };
  ServerMap m;
  EXPECT_EQ(m.highest_seqnum(), 0u);
  for (int i = 0; i < 3; ++i) m.add_new_share(s[i], i, v(1, 'a', 3), 5.0);
  for (int i = 0; i < 3; ++i) m.add_new_share(s[i], i + 3, v(1, 'b', 3), 5.0);
  m.add_new_share(s[3], 9, v(4, 'c', 3), 6.0);
  EXPECT_TRUE(m.needs_merge());
  // Sequence number 4 has one share of the three it needs and is passed over. The two recoverable
  // versions tie at sequence number 1, and the larger root hash, 'b' over 'a', decides.
  EXPECT_EQ(m.best_recoverable_version(), v(1, 'b', 3));
  EXPECT_EQ(m.unrecoverable_newer_versions().size(), 1u);
  EXPECT_EQ(m.highest_seqnum(), 4u);
  EXPECT_EQ(m.summarize_versions(), "3*seq1-mfqw/3*seq1-mjrg/1*seq4-mnrw");
  // Share numbers 0 to 2 from the first version, 3 to 5 from the second and 9 from the third make
  // seven.
  EXPECT_EQ(m.make_sharemap().size(), 7u);
  EXPECT_EQ(m.all_servers_for_version(v(4, 'c', 3)).size(), 1u);

  auto c = m.copy();
  c->mark_bad_share(s[3], 9, Bytes("cs"));
  EXPECT_EQ(m.get_known_shares().size(), 7u);
  // Marking a share bad also removes it from the known shares, 7 to 6 in the copy, while the map
  // it was copied from keeps all seven.
  EXPECT_EQ(c->get_known_shares().size(), 6u);
  // The copy lost only the share of sequence number 4. Both versions with sequence number 1 are
  // still recoverable, so it still needs a merge.
  EXPECT_FALSE(c->needs_merge() == false);
  // Adding a share under a key that was marked bad drops the mark, so a share is never listed as
  // known and bad at once after this call.
  c->add_new_share(s[3], 9, v(4, 'c', 3), 7.0);
  EXPECT_TRUE(c->get_bad_shares().empty());
}

}  // namespace
}  // namespace orvanta::mutable_
