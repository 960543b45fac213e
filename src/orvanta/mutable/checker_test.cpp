/*
 * Runs checks and repairs against a test grid of ten servers and compares the results with what
 * was done to the shares. Each test builds its own file, then removes, damages or replaces shares,
 * or makes two clients write at once, and reads the effect from the counters, the summary text and
 * the sequence numbers. The fixture's helpers drive the coroutines to their end, so a test reads
 * as a plain sequence of steps.
 */
#include "orvanta/mutable/checker.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "orvanta/monitor.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/mutable/repairer.h"
#include "orvanta/testing/mutable.h"

namespace orvanta::mutable_ {
namespace {

using orvanta::testing::go;
using orvanta::testing::MutableTestFile;
using orvanta::testing::settle;
using orvanta::testing::ShareSpec;
using orvanta::testing::test_keypair;
using orvanta::testing::TestGrid;

using orvanta::testing::SLOT_WRITE;

// A format-1 file of 1000 bytes, shares 0..9 on the permuted servers 0..9.
struct Checked {
  Checked() : grid({.servers = 10}), f(grid) {
    auto made = go(grid, f.node->create_with_keys(test_keypair(), Bytes(1000, 'q'), MDMF_FORMAT));
    EXPECT_TRUE(made->ok()) << made->text();
  }
  // A failed check is recorded as a test failure and gives back null, so a caller that goes on
  // must expect a null pointer.
  std::shared_ptr<CheckResults> check(bool verify = false) {
    auto r = go(grid, f.node->check(std::make_shared<Monitor>(), verify));
    EXPECT_TRUE(r->ok()) << r->text();
    return std::dynamic_pointer_cast<CheckResults>(r->value.value_or(nullptr));
  }
  // Takes the node as an argument so that the same file can be tried through its read-only node
  // too.
  std::shared_ptr<MutableCheckAndRepairResults> check_and_repair(MutableFileNode& node) {
    auto r = go(grid, node.check_and_repair(std::make_shared<Monitor>()));
    EXPECT_TRUE(r->ok()) << r->text();
    return std::dynamic_pointer_cast<MutableCheckAndRepairResults>(r->value.value_or(nullptr));
  }
  // Runs a fresh check first, because the repair works from check results. The outcome is returned
  // unjudged, since some callers expect a refusal.
  std::shared_ptr<util::testing::Outcome<std::shared_ptr<RepairResults>>> repair(bool force) {
    auto pre = check();
    return go(grid, f.node->repair(pre, force));
  }
  // Deletes whatever share files of this file the server at permuted position `pos` holds, while
  // the server itself goes on answering.
  void remove_share(int pos) {
    for (const auto& [shnum, path] : grid.share_files(f.order[pos], f.si()))
      std::filesystem::remove(path);
  }
  // Changes one byte of the share at permuted position `pos`, `at` bytes
  // into its data.
  void flip(int pos, uint64_t at) {
    // Works on the first share file found, so the server must still hold one. The mask 0x40
    // inverts a single bit, which guarantees that the byte changes.
    orvanta::testing::flip_share_bit(grid.share_files(f.order[pos], f.si()).begin()->second, at,
                                     0x40);
  }

  // Has to stay ahead of `f`: members are built in the order they are declared, and `f` is built
  // from the grid.
  TestGrid grid;
  MutableTestFile f;
};

TEST(MutableChecker, CountsAndSummaryFollowTheShares) {
  struct Case {
    const char* what;
    int removed;
    bool healthy;
    int good, hosts;
    const char* summary;
  };
  // Each server starts with one share, so every removal costs one share and one host: one removed
  // leaves 9 and 9.
  const std::vector<Case> cases = {
      {"all ten shares", 0, true, 10, 10, "Healthy"},
      {"nine shares", 1, false, 9, 9, "Unhealthy: 9 shares (enc 3-of-10)"},
      {"no shares", 10, false, 0, 0, "Unhealthy: no versions are recoverable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Checked t;
    for (int pos = 0; pos < c.removed; ++pos) t.remove_share(pos);
    auto r = t.check();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->is_healthy(), c.healthy);
    // Holds for counts of 0, 9 and 10. A case with one or two good shares would need another rule,
    // as three are needed to recover the file.
    EXPECT_EQ(r->is_recoverable(), c.good > 0);
    EXPECT_EQ(r->get_summary(), c.summary);
    EXPECT_EQ(r->get_share_counter_good(), c.good);
    EXPECT_EQ(r->get_host_counter_good_shares(), c.hosts);
    EXPECT_EQ(r->get_happiness(), c.hosts);
    // In the case with no shares these two values do not come from a version but from the fallback
    // of 3 and 10.
    EXPECT_EQ(r->get_encoding_needed(), 3);
    EXPECT_EQ(r->get_encoding_expected(), 10);
    EXPECT_EQ(r->get_share_counter_wrong(), 0);
    EXPECT_EQ(r->get_version_counter_recoverable(), c.good > 0 ? 1 : 0);
    EXPECT_EQ(r->get_sharemap().size(), static_cast<size_t>(c.good));
    // Removing shares does not stop a server from answering, so all ten respond even when none
    // holds anything.
    EXPECT_EQ(r->get_servers_responding().size(), 10u);
  }
}

TEST(MutableChecker, VerifyFindsACorruptBlockThatAPlainCheckCannotSee) {
  Checked t;
  // Inside the first block, past the header and the private key's place.
  auto map = go(t.grid, t.f.node->get_servermap(std::string(MODE_READ)));
  ASSERT_TRUE(map->ok());
  const Verinfo v = *(*map->value)->best_recoverable_version();
  t.flip(4, v.offsets.at("share_data") + 1);

  // The same damaged share is checked twice. The plain check still counts all ten shares, and only
  // the verify notices.
  EXPECT_TRUE(t.check(false)->is_healthy());
  auto r = t.check(true);
  EXPECT_FALSE(r->is_healthy());
  const auto corrupt = r->get_corrupt_shares();
  ASSERT_EQ(corrupt.size(), 1u);
  const auto& bad = corrupt[0];
  EXPECT_EQ(bad.shnum, ShareNum(4));
  const std::string name = bad.server->get_name() + "-sh4";
  // The verify dropped the bad share from the map it counts.
  EXPECT_EQ(r->get_summary(), "Unhealthy: 9 shares (enc 3-of-10) Corrupt Shares: " + name);
  const auto report = r->get_report();
  auto line = std::find(report.begin(), report.end(), "Corrupt Shares:");
  ASSERT_NE(line, report.end());
  ASSERT_NE(line + 1, report.end());
  // rfind() with position 0 can only match at the start, so this tests for a prefix; the reason
  // after it is left open.
  EXPECT_EQ((line + 1)->rfind(" " + name + ": ", 0), 0u) << *(line + 1);
  EXPECT_EQ(r->get_share_problems().size(), 1u);
}

TEST(MutableChecker, ASplitBrainNeedsAForcedRepair) {
  Checked t;
  const int second = t.grid.add_client();
  MutableTestFile b(t.grid, MDMF_FORMAT, second);
  // Both maps are made before either client publishes, so both writers start from the same version
  // and choose the same next sequence number.
  auto map_a = go(t.grid, t.f.node->get_servermap(std::string(MODE_WRITE)));
  auto map_b = go(t.grid, b.node->get_servermap(std::string(MODE_WRITE)));
  ASSERT_TRUE(map_a->ok() && map_b->ok());
  // Each writer reaches half of the servers before the other.
  for (int pos = 0; pos < 10; ++pos) {
    // Holds are set per client. The second client's writes wait on servers 0 to 4 and the first
    // client's on 5 to 9, so `a` lands on the first five and `b` on the last five.
    if (pos < 5)
      t.grid.server(t.f.order[pos], second).faults.hold(SLOT_WRITE);
    else
      t.grid.server(t.f.order[pos], 0).faults.hold(SLOT_WRITE);
  }
  auto pa = std::make_shared<Publish>(t.f.node, t.grid.broker(), *map_a->value);
  auto pb = std::make_shared<Publish>(b.node, t.grid.broker(second), *map_b->value);
  auto ra = t.grid.loop.spawn(pa->publish(std::make_shared<MutableData>(Bytes(10, 'a'))));
  auto rb = t.grid.loop.spawn(pb->publish(std::make_shared<MutableData>(Bytes(10, 'b'))));
  // Lets the free writes land before the held ones are released; the late writes then find shares
  // that have already changed.
  settle(t.grid);
  for (int pos = 0; pos < 10; ++pos) {
    t.grid.server(t.f.order[pos], pos < 5 ? second : 0).faults.release(SLOT_WRITE);
  }
  settle(t.grid);
  ASSERT_TRUE(ra->done && rb->done);

  auto r = t.check();
  EXPECT_FALSE(r->is_healthy());
  EXPECT_EQ(r->get_version_counter_recoverable(), 2);
  EXPECT_EQ(r->get_summary(),
            "Unhealthy: multiple versions are recoverable 5 shares (enc 3-of-10)");
  // Ten shares are known and the counted version has five of them, which leaves five wrong.
  EXPECT_EQ(r->get_share_counter_wrong(), 5);
  EXPECT_TRUE(r->get_servermap()->needs_merge());

  auto refused = t.repair(false);
  EXPECT_NE(refused->text().find("MustForceRepairError: There were multiple recoverable versions "
                                 "with identical seqnums"),
            std::string::npos)
      << refused->text();
  auto forced = t.repair(true);
  ASSERT_TRUE(forced->ok()) << forced->text();
  EXPECT_TRUE((*forced->value)->get_successful());
  auto after = t.check();
  EXPECT_TRUE(after->is_healthy()) << after->get_summary();
  // The file started at 1, both rivals wrote 2, and the repair publishes 3 to stand above them
  // both.
  EXPECT_EQ(after->get_servermap()->highest_seqnum(), 3u);
}

TEST(MutableChecker, AnUnrecoverableNewerVersionNeedsAForcedRepair) {
  Checked t;
  // Two shares of a version 5 replace shares 0 and 1.
  const ShareSpec newer{MDMF_VERSION, 3, 10, 999, 1000, 5};
  t.remove_share(0);
  t.remove_share(1);
  t.f.put(0, 0, newer, {}, true);
  t.f.put(1, 1, newer, {}, true);
  auto r = t.check();
  EXPECT_EQ(r->get_summary(), "Unhealthy: some versions are unrecoverable 8 shares (enc 3-of-10)");

  auto refused = t.repair(false);
  EXPECT_NE(refused->text().find("There were unrecoverable newer versions, so force=True must be "
                                 "passed to the repair() operation"),
            std::string::npos)
      << refused->text();
  auto forced = t.repair(true);
  ASSERT_TRUE(forced->ok()) << forced->text();
  auto after = t.check();
  EXPECT_TRUE(after->is_healthy()) << after->get_summary();
  // One more than the unrecoverable version's 5, so the repaired file outranks any share of it.
  // The contents checked below are those of the older version that could be read.
  EXPECT_EQ(after->get_servermap()->highest_seqnum(), 6u);
  auto back = go(t.grid, t.f.node->download_best_version());
  EXPECT_EQ(back->value.value_or(Bytes()), Bytes(1000, 'q'));
}

TEST(MutableChecker, CheckAndRepairMendsAWriteableFileOnly) {
  Checked t;
  t.remove_share(0);
  t.remove_share(1);
  auto ro = t.f.node->get_readonly();
  auto seen = t.check_and_repair(*ro);
  EXPECT_FALSE(seen->get_repair_attempted());
  // With no repair tried, the results after are the same object as the results before.
  EXPECT_EQ(seen->get_post_repair_results(), seen->get_pre_repair_results());
  EXPECT_FALSE(seen->get_pre_repair_results()->is_healthy());
  // Asked for directly, a repair through a read-only node fails, whereas the check-and-repair
  // above just skipped it.
  auto ro_repair = go(t.grid, ro->repair(seen->get_pre_repair_results()));
  EXPECT_NE(ro_repair->text().find("RepairRequiresWritecapError"), std::string::npos)
      << ro_repair->text();

  auto mended = t.check_and_repair(*t.f.node);
  EXPECT_TRUE(mended->get_repair_attempted());
  EXPECT_TRUE(mended->get_repair_successful());
  EXPECT_EQ(mended->get_pre_repair_results()->get_share_counter_good(), 8);
  EXPECT_TRUE(mended->get_post_repair_results()->is_healthy());
  EXPECT_TRUE(mended->get_repair_results());
  // Asks the servers again, where the results above came from the repair's own map.
  EXPECT_TRUE(t.check()->is_healthy());
}

TEST(MutableChecker, ACancelledMonitorFailsTheCheckBeforeAnyQuery) {
  Checked t;
  auto monitor = std::make_shared<Monitor>();
  monitor->cancel();
  int reads = 0;
  // Creating the file may have caused reads, so the test compares the totals before and after the
  // check and does not expect zero.
  for (int pos = 0; pos < 10; ++pos) reads += t.f.reads(pos);
  auto r = go(t.grid, t.f.node->check(monitor));
  EXPECT_NE(r->text().find("OperationCancelledError"), std::string::npos) << r->text();
  int after = 0;
  for (int pos = 0; pos < 10; ++pos) after += t.f.reads(pos);
  EXPECT_EQ(after, reads);
}

}  // namespace
}  // namespace orvanta::mutable_
