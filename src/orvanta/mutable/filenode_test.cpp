/*
 * Drives mutable files through a simulated grid of ten servers, where two clients share one file
 * and can be made to collide at chosen moments. A typical test holds one of a's writes, lets b
 * overwrite the file, then releases the write and looks at a's outcome, the timers left on the
 * manual clock and the shares on the servers. Time moves when a test advances the clock, so
 * back-off delays are compared with exact values. Call counters per server, read before and after
 * an operation, show whether it sent anything. Holds and slow-read faults must be in place before
 * the operation they are meant to catch starts.
 */
#include "orvanta/mutable/filenode.h"

#include <gtest/gtest.h>

#include <cmath>

#include "orvanta/consumer.h"
#include "orvanta/errors.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/mutable/servermap.h"
#include "orvanta/testing/mutable.h"

namespace orvanta::mutable_ {
namespace {

using orvanta::testing::go;
using orvanta::testing::MutableTestFile;
using orvanta::testing::settle;
using orvanta::testing::test_keypair;
using orvanta::testing::TestGrid;

using orvanta::testing::SLOT_WRITE;
// Sizes below are written relative to this, so a case states directly how many whole segments it
// has and how long its tail is.
constexpr uint64_t SEG = DEFAULT_MUTABLE_MAX_SEGMENT_SIZE;

Bytes text(std::string_view s) { return Bytes(std::string(s)); }

// Bytes that differ at every position from their neighbours, so a shifted
// or misplaced range shows.
Bytes pattern(size_t n, uint8_t salt = 0) {
  Bytes b(n, 0);
  // Neighbours differ by 7 or 8. Since i * 7 alone repeats after 256 bytes, i / 251 breaks the
  // period: with salt 0, position 0 holds 0, but position 256 holds (1792 + 1) & 0xff = 1. Another
  // salt changes the byte at every position, so old and new contents of one length are told apart
  // anywhere.
  for (size_t i = 0; i < n; ++i) b.set(i, static_cast<uint8_t>((i * 7 + i / 251 + salt) & 0xff));
  return b;
}

std::shared_ptr<MutableData> data(Bytes b) { return std::make_shared<MutableData>(std::move(b)); }

// Two writers of one file over the same servers: `a` made it, `b` learns
// the keys from the shares. Both back off by the mean of the distribution.
struct TwoWriters {
  // Only a's node creates the file, as sequence number 1. b sits on a second client of the same
  // grid, so it has its own node state and has to find the file through the servers.
  explicit TwoWriters(int format = MDMF_FORMAT, const Bytes& initial = text("start;"))
      : grid({.servers = 10}), a(grid, format), b(grid, format, grid.add_client()) {
    auto made = go(grid, a.node->create_with_keys(test_keypair(), initial, format));
    EXPECT_TRUE(made->ok()) << made->text();
    // With the random draw replaced by its mean, the retry delays become fixed numbers that tests
    // can wait out exactly.
    for (auto* f : {&a, &b})
      f->node->set_normal_generator([](double mean, double) { return mean; });
  }
  // A failed read is recorded and gives empty bytes, so the caller's comparison fails instead of
  // an empty optional being dereferenced.
  Bytes contents(MutableTestFile& f) {
    auto r = go(grid, f.node->download_best_version());
    EXPECT_TRUE(r->ok()) << r->text();
    return r->value.value_or(Bytes());
  }
  // The total covers the whole life of the file, creation included, so tests compare two readings
  // instead of expecting an absolute number.
  int calls(MutableTestFile& f, const std::string& name) {
    int n = 0;
    for (int pos = 0; pos < grid.size(); ++pos) n += f.calls(pos, name);
    return n;
  }
  // The versions the shares on the grid are of.
  std::shared_ptr<ServerMap> survey() {
    // The map is made through b's node and gives null on failure, which callers dereference
    // without a check of their own.
    auto m = go(grid, b.node->get_servermap(std::string(MODE_CHECK)));
    EXPECT_TRUE(m->ok()) << m->text();
    return m->value.value_or(nullptr);
  }
  // Client a's writes to the server of permuted position 0 wait.
  void hold_a() { grid.server(a.order[0], a.client).faults.hold(SLOT_WRITE); }
  // Tests expect 1 here before they go on: it proves that a's publish has really got as far as the
  // held server.
  size_t held_a() { return grid.server(a.order[0], a.client).faults.held(SLOT_WRITE); }
  // Settling afterwards lets a's operation run on until it ends or waits for a timer.
  void release_a() {
    grid.server(a.order[0], a.client).faults.release(SLOT_WRITE);
    settle(grid);
  }
  // The delay of the one timer the loop waits for.
  double pending_delay() {
    // Timers hold absolute times, so the current time is taken off to get the delay still to run.
    auto calls = grid.loop.clock.pending_calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? 0.0 : calls.front().time() - grid.loop.clock.now();
  }

  // Must stay the first member: a and b are built from it, and members are built in this order and
  // destroyed in reverse.
  TestGrid grid;
  MutableTestFile a;
  MutableTestFile b;
};

// An operation still pending counts as not failed. The error is recognised by its type name in the
// outcome's text.
bool fails_with(const std::shared_ptr<util::testing::Outcome<void>>& r, std::string_view name) {
  return r->done && r->text().find(name) != std::string::npos;
}

// Appends `item` unless it is there already.
Modifier append(std::string item, int* calls = nullptr) {
  // The modifier may run again long after this call returns, so it owns a copy of `item`, while
  // the counter behind `calls` must outlive the modify. The search makes a rerun harmless:
  // "start;B;" becomes "start;B;A;", and a text that already holds "A;" gives nullopt, meaning no
  // change.
  return [item, calls](const Bytes& old, const ServerMapPtr&, bool) -> std::optional<Bytes> {
    if (calls) ++*calls;
    if (old.as_chars().find(item) != std::string_view::npos) return std::nullopt;
    Bytes out = old;
    out.append(Bytes(item));
    return out;
  };
}

TEST(MutableFileNode, BothFormatsRoundTripThroughVersions) {
  for (int format : {SDMF_FORMAT, MDMF_FORMAT}) {
    SCOPED_TRACE(format);
    // The MDMF file has two full segments and a tail of 77 bytes.
    const Bytes original = format == SDMF_FORMAT ? pattern(5000) : pattern(2 * SEG + 77);
    TwoWriters w(format, original);
    EXPECT_EQ(w.contents(w.b), original);
    EXPECT_EQ(w.b.node->get_size(), original.size());

    auto v = go(w.grid, w.b.node->get_best_readable_version());
    ASSERT_TRUE(v->ok()) << v->text();
    auto version = std::dynamic_pointer_cast<MutableFileVersion>(*v->value);
    // A readable version is read-only even though b's node can write.
    EXPECT_TRUE(version->is_readonly());
    EXPECT_EQ(version->get_sequence_number(), 1u);
    // For 5000 bytes this is 2497. For 2 * SEG + 77 it is SEG + 35, so the partial read starts
    // inside the second segment and needs the right segment as well as the right offset in it.
    const uint64_t at = original.size() / 2 - 3;
    auto part = go(w.grid, download_to_data(version, at, 1000));
    ASSERT_TRUE(part->ok()) << part->text();
    EXPECT_EQ(*part->value, Bytes(BytesView(original).substr(at, 1000)));

    auto replaced = go(w.grid, w.b.node->overwrite(data(text("second"))));
    ASSERT_TRUE(replaced->ok()) << replaced->text();
    // b's node knows the new size from its own write, with no read in between. a still has to
    // discover the new version from the servers.
    EXPECT_EQ(w.b.node->get_size(), 6u);
    EXPECT_EQ(w.contents(w.a), text("second"));
    auto size = go(w.grid, w.a.node->get_current_size());
    EXPECT_EQ(size->value.value_or(std::nullopt), 6u);
  }
}

TEST(MutableFileNode, WritesThatMustBeRefusedSendNothing) {
  TwoWriters w(MDMF_FORMAT, pattern(1000));
  auto ro = w.b.node->get_readonly();
  ASSERT_TRUE(ro->is_readonly());
  EXPECT_FALSE(ro->get_write_uri());
  auto version = go(w.grid, w.b.node->get_best_mutable_version());
  ASSERT_TRUE(version->ok()) << version->text();
  auto v = std::dynamic_pointer_cast<MutableFileVersion>(*version->value);
  auto rov = go(w.grid, ro->get_best_mutable_version());
  ASSERT_TRUE(rov->ok()) << rov->text();
  auto ro_version = std::dynamic_pointer_cast<MutableFileVersion>(*rov->value);
  EXPECT_TRUE(ro_version->is_readonly());

  // The operation is kept as a function, so it is created after the call counts have been taken.
  struct Case {
    const char* what;
    std::function<boost::asio::awaitable<void>()> op;
    const char* error;
  };
  // The file has 1000 bytes, so offset 1001 would leave a gap. Offset 1000 would be a plain
  // append, which is allowed.
  const std::vector<Case> cases = {
      {"overwrite through a read-only node", [&] { return ro->overwrite(data(text("x"))); },
       "NotWriteableError"},
      {"modify through a read-only node", [&] { return ro->modify(append("x")); },
       "NotWriteableError"},
      {"upload through a read-only node",
       [&] { return ro->upload(data(text("x")), ro_version->get_servermap()); },
       "NotWriteableError"},
      {"overwrite of a read-only version", [&] { return ro_version->overwrite(data(text("x"))); },
       "NotWriteableError"},
      {"modify of a read-only version", [&] { return ro_version->modify(append("x")); },
       "NotWriteableError"},
      {"update of a read-only version", [&] { return ro_version->update(data(text("x")), 0); },
       "NotWriteableError"},
      {"update past the end", [&] { return v->update(data(text("x")), 1001); }, "AssertionError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reads are compared too, since a refusal has to come before the operation even updates its
    // map. The versions used were fetched earlier and do not disturb the counts.
    const int reads = w.calls(w.b, "slot_readv");
    const int writes = w.calls(w.b, SLOT_WRITE);
    auto r = go(w.grid, c.op());
    EXPECT_TRUE(fails_with(r, c.error)) << r->text();
    EXPECT_EQ(w.calls(w.b, "slot_readv"), reads);
    EXPECT_EQ(w.calls(w.b, SLOT_WRITE), writes);
  }

  // A range outside the file.
  auto outside = go(w.grid, download_to_data(v, 990, 20));
  // 990 + 20 is 1010, past the 1000 bytes: the read is refused, not cut short to the ten bytes
  // that exist.
  EXPECT_NE(outside->text().find("AssertionError"), std::string::npos) << outside->text();
  EXPECT_EQ(w.contents(w.a), pattern(1000));
}

TEST(MutableFileNode, EmptyUpdatesWriteNothingInBothFormats) {
  for (int format : {SDMF_FORMAT, MDMF_FORMAT}) {
    SCOPED_TRACE(format);
    TwoWriters w(format, pattern(300));
    auto v = go(w.grid, w.a.node->get_best_mutable_version());
    ASSERT_TRUE(v->ok()) << v->text();
    // Counted after the version is fetched, so the difference belongs to the update alone.
    const int writes = w.calls(w.a, SLOT_WRITE);
    auto r = go(w.grid, std::dynamic_pointer_cast<MutableFileVersion>(*v->value)->update(
                            data(Bytes()), 100));
    EXPECT_TRUE(r->ok()) << r->text();
    EXPECT_EQ(w.calls(w.a, SLOT_WRITE), writes);
    // Still the number given at creation: an empty update does not publish a new version either.
    EXPECT_EQ(w.survey()->highest_seqnum(), 1u);
  }
}

TEST(MutableFileNode, UpdatesWriteAtTheirOffset) {
  struct Case {
    const char* what;
    int format;
    size_t size;
    uint64_t offset;
    size_t length;
  };
  // Offsets sit on both sides of the edges that matter: within a segment, over a boundary (SEG - 4
  // plus 9 bytes puts 4 in the first segment and 5 in the second), and at the end of a file with a
  // partial, a full or no last segment.
  const std::vector<Case> cases = {
      {"format 0, inside", SDMF_FORMAT, 1000, 10, 20},
      {"format 0, past the end", SDMF_FORMAT, 1000, 990, 30},
      {"format 1, inside one segment", MDMF_FORMAT, 2 * SEG + 10, 5, 1},
      {"format 1, across a segment boundary", MDMF_FORMAT, 2 * SEG + 10, SEG - 4, 9},
      {"format 1, appending to a partial segment", MDMF_FORMAT, 2 * SEG + 10, 2 * SEG + 10, 50},
      {"format 1, appending to whole segments", MDMF_FORMAT, 2 * SEG, 2 * SEG, SEG + 3},
      {"format 1, into an empty file", MDMF_FORMAT, 0, 0, SEG + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes before = pattern(c.size);
    TwoWriters w(c.format, before);
    // Surveyed before the update, because the old salt can't be read back once the shares are
    // replaced.
    auto old = w.survey()->best_recoverable_version();
    auto v = go(w.grid, w.a.node->get_best_mutable_version());
    ASSERT_TRUE(v->ok()) << v->text();
    // The salt sets new bytes apart from old: at offset 10 the file holds 70 and the new data
    // starts with 99.
    const Bytes fresh = pattern(c.length, 99);
    auto r = go(w.grid, std::dynamic_pointer_cast<MutableFileVersion>(*v->value)->update(
                            data(fresh), c.offset));
    ASSERT_TRUE(r->ok()) << r->text();
    // Old head, new data, then whatever old tail is left. Writing 20 bytes at 10 keeps the tail
    // from 30 on. Writing 30 bytes at 990 ends at 1020, past the old 1000, so no tail is left and
    // the file grows.
    Bytes expected(BytesView(before).substr(0, c.offset));
    expected.append(fresh);
    if (c.offset + c.length < before.size())
      expected.append(BytesView(before).substr(c.offset + c.length));
    EXPECT_EQ(w.contents(w.b), expected);
    auto now = w.survey()->best_recoverable_version();
    ASSERT_TRUE(now && old);
    EXPECT_EQ(now->seqnum, 2u);
    // Format 0 is encrypted again under a new IV.
    if (c.format == SDMF_FORMAT) {
      EXPECT_NE(now->salt, old->salt);
    }
  }
}

TEST(MutableFileNode, AStaleVersionsOverwriteIsRefused) {
  TwoWriters w;
  // This version keeps the map made now, at sequence number 1. b's overwrite then moves the
  // servers to 2, so a's write rests on an outdated view and is refused.
  auto stale = go(w.grid, w.a.node->get_best_mutable_version());
  ASSERT_TRUE(stale->ok()) << stale->text();
  auto b_wrote = go(w.grid, w.b.node->overwrite(data(text("from b"))));
  ASSERT_TRUE(b_wrote->ok()) << b_wrote->text();
  auto r = go(w.grid, (*stale->value)->overwrite(data(text("from a"))));
  EXPECT_TRUE(fails_with(r, "UncoordinatedWriteError")) << r->text();
  // Every share is still b's.
  auto map = w.survey();
  EXPECT_EQ(map->recoverable_versions().size(), 1u);
  // One share on each of the ten servers, all of one version: a's refused write replaced none of
  // them.
  EXPECT_EQ(map->get_known_shares().size(), 10u);
  EXPECT_EQ(map->highest_seqnum(), 2u);
  EXPECT_EQ(w.contents(w.a), text("from b"));
}

// Each attempt of a's modify collides with an overwrite by b: a's write to
// one server waits until b has written everywhere.
struct Collisions {
  TwoWriters w;
  int modifier_calls = 0;
  std::shared_ptr<util::testing::Outcome<void>> modify;

  explicit Collisions(Modifier modifier = nullptr) {
    // The counter is a member reached by pointer, so this object has to stay where it was built. A
    // modifier passed in leaves the counter at 0.
    if (!modifier) modifier = append("A;", &modifier_calls);
    // The hold comes before the modify starts, so `go` returns with the first attempt stuck at its
    // write and `modify` still pending.
    w.hold_a();
    modify = go(w.grid, w.a.node->modify(std::move(modifier)));
  }
  // b overwrites while a's attempt waits, then a's attempt fails.
  void collide(const Bytes& b_contents) {
    // Without a write waiting here, b's overwrite would simply follow a finished modify and there
    // would be no collision.
    ASSERT_EQ(w.held_a(), 1u);
    auto b = go(w.grid, w.b.node->overwrite(data(b_contents)));
    ASSERT_TRUE(b->ok()) << b->text();
    w.release_a();
  }
  // Waits `seconds` on the clock and lets the next attempt reach its hold.
  void wait(double seconds, bool hold_again = true) {
    // Set before the clock moves, because the retry starts as soon as its timer fires. With
    // `hold_again` false the retry meets no hold and can finish.
    if (hold_again) w.hold_a();
    w.grid.loop.clock.advance(seconds);
    settle(w.grid);
  }
};

TEST(MutableFileNode, ModifyBacksOffAfterEachCollisionAndGivesUpAtTheFourth) {
  Collisions c;
  // About 2.72, 7.39 and 20.09 seconds: the exponent grows by one with each collision.
  const double expected[] = {std::exp(1.0), std::exp(2.0), std::exp(3.0)};
  for (double delay : expected) {
    c.collide(text("b;"));
    ASSERT_FALSE(c.modify->done) << c.modify->text();
    // The clock's times are seconds since the epoch: a microsecond apart.
    EXPECT_NEAR(c.w.pending_delay(), delay, 1e-6);
    // Not a moment early.
    c.w.grid.loop.clock.advance(delay - 0.01);
    settle(c.w.grid);
    // With 0.01 seconds still to go, no write of a's is waiting. The 0.02 that follow carry the
    // clock past the timer, and the renewed hold catches the next attempt.
    EXPECT_EQ(c.w.held_a(), 0u);
    c.wait(0.02);
  }
  c.collide(text("b;"));
  EXPECT_TRUE(fails_with(c.modify, "UncoordinatedWriteError")) << c.modify->text();
  // One first attempt and three retries, each calling the modifier on freshly read contents. After
  // the fourth collision no timer is set.
  EXPECT_EQ(c.modifier_calls, 4);
  EXPECT_TRUE(c.w.grid.loop.clock.pending_calls().empty());
}

TEST(MutableFileNode, AModifyRetriedAfterACollisionKeepsBothChanges) {
  Collisions c;
  c.collide(text("start;B;"));
  // No new hold, so the second attempt goes through.
  c.wait(std::exp(1.0) + 0.01, false);
  ASSERT_TRUE(c.modify->ok()) << c.modify->text();
  EXPECT_EQ(c.w.contents(c.w.b), text("start;B;A;"));
  // The retry read b's version over a map of every share.
  EXPECT_EQ(c.modifier_calls, 2);
}

TEST(MutableFileNode, AModifyWhoseReadMeetsReplacedSharesIsRetried) {
  // Blocks past what the map update fetches, so the read asks the servers.
  TwoWriters w(MDMF_FORMAT, pattern(SEG + 100));
  auto record = [&](int shnum) -> orvanta::testing::GridServer& {
    return w.grid.server(w.grid.holder_of(w.a.si(), ShareNum(shnum)).value(), w.a.client);
  };
  // How many reads the map updates of one modify ask of a server: share 9,
  // past the k shares read, is asked nothing else.
  const int before = record(9).counters.calls["slot_readv"];
  // A modifier that returns no change makes the node update its map and read, but not write, which
  // gives the number of reads of one map update on its own.
  auto unchanged = go(w.grid, w.a.node->modify([](const Bytes&, const ServerMapPtr&, bool) {
    return std::optional<Bytes>();
  }));
  ASSERT_TRUE(unchanged->ok()) << unchanged->text();
  const int update_reads = record(9).counters.calls["slot_readv"] - before;
  ASSERT_GT(update_reads, 0);
  // a's first block read of share 0 waits on the clock; b replaces every
  // share meanwhile.
  auto& first = record(0);
  // The rule starts after the calls made so far plus those of one map update. With 6 calls made
  // and 2 per update, calls 7 and 8 pass and the ninth, the first block read, is the slow one. Its
  // answer comes when the clock has moved 100 seconds.
  first.faults.set("slot_readv", orvanta::testing::FaultRule{
                                     orvanta::testing::Fault::slow, 100, 1,
                                     first.counters.calls["slot_readv"] + update_reads, 1});
  int modifier_calls = 0;
  auto modify = go(w.grid, w.a.node->modify(append("A;", &modifier_calls)));
  ASSERT_FALSE(modify->done) << modify->text();
  auto b = go(w.grid, w.b.node->overwrite(data(pattern(SEG + 100, 1))));
  ASSERT_TRUE(b->ok()) << b->text();
  w.grid.loop.clock.advance(100);
  settle(w.grid);
  // The read ran out of shares of the replaced version: a collision.
  ASSERT_FALSE(modify->done) << modify->text();
  EXPECT_NEAR(w.pending_delay(), std::exp(1.0), 1e-6);
  w.grid.loop.clock.advance(std::exp(1.0) + 0.01);
  settle(w.grid);
  ASSERT_TRUE(modify->ok()) << modify->text();
  // The first attempt failed while still reading, before it had contents to hand to the modifier,
  // so only the retry called it.
  EXPECT_EQ(modifier_calls, 1);
  Bytes expected = pattern(SEG + 100, 1);
  expected.append(text("A;"));
  EXPECT_EQ(w.contents(w.b), expected);
  // Shares replaced by another writer must not be reported to the servers as corrupt.
  EXPECT_EQ(w.calls(w.a, "advise_corrupt_share"), 0);
}

TEST(MutableFileNode, NoChangeWritesNothingFirstAndRepublishesOnARetry) {
  {
    TwoWriters w(MDMF_FORMAT, text("start;A;"));
    const int writes = w.calls(w.a, SLOT_WRITE);
    int calls = 0;
    auto r = go(w.grid, w.a.node->modify(append("A;", &calls)));
    ASSERT_TRUE(r->ok()) << r->text();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(w.calls(w.a, SLOT_WRITE), writes);
  }
  // Changes once; from then on finds nothing to do.
  bool changed = false;
  Collisions c([&](const Bytes& old, const ServerMapPtr&, bool first) -> std::optional<Bytes> {
    // On a retry the unchanged contents are returned, and the node still has to publish them,
    // because the failed attempt may have left shares of its own behind.
    if (!first) return old;
    changed = true;
    Bytes out = old;
    out.append(text("A;"));
    return out;
  });
  c.collide(text("b;"));
  c.wait(std::exp(1.0) + 0.01, false);
  ASSERT_TRUE(c.modify->ok()) << c.modify->text();
  EXPECT_TRUE(changed);
  // b's contents published again above a's half-written version.
  auto map = c.w.survey();
  EXPECT_EQ(map->recoverable_versions().size(), 1u);
  EXPECT_EQ(map->get_known_shares().size(), 10u);
  // Creation made 1, a's interrupted attempt 2, b's overwrite 3 and a's republishing 4.
  EXPECT_EQ(map->highest_seqnum(), 4u);
  EXPECT_EQ(c.w.contents(c.w.b), text("b;"));
}

TEST(MutableFileNode, AnInPlaceUpdateLosingToAnOverwriteIsNotRetried) {
  TwoWriters w(MDMF_FORMAT, pattern(SEG + 100));
  auto v = go(w.grid, w.a.node->get_best_mutable_version());
  ASSERT_TRUE(v->ok()) << v->text();
  w.hold_a();
  auto update = go(w.grid, std::dynamic_pointer_cast<MutableFileVersion>(*v->value)->update(
                               data(text("patch")), 10));
  ASSERT_EQ(w.held_a(), 1u);
  auto b = go(w.grid, w.b.node->overwrite(data(text("from b"))));
  ASSERT_TRUE(b->ok()) << b->text();
  w.release_a();
  EXPECT_TRUE(fails_with(update, "UncoordinatedWriteError")) << update->text();
  // Unlike a modify, the update leaves no timer behind: the collision goes straight to the caller.
  EXPECT_TRUE(w.grid.loop.clock.pending_calls().empty());
  const int writes = w.calls(w.a, SLOT_WRITE);
  settle(w.grid);
  EXPECT_EQ(w.calls(w.a, SLOT_WRITE), writes);
}

TEST(MutableFileNode, TheNodeRunsItsOperationsInTheOrderAsked) {
  TwoWriters w;
  w.hold_a();
  // All three are spawned before the loop runs, so they are queued in this order while the first
  // is stuck at its held write.
  auto first = w.grid.loop.spawn(w.a.node->overwrite(data(text("one"))));
  auto read = w.grid.loop.spawn(w.a.node->download_best_version());
  auto second = w.grid.loop.spawn(w.a.node->overwrite(data(text("two"))));
  settle(w.grid);
  ASSERT_EQ(w.held_a(), 1u);
  // Nothing after the first has asked a server anything.
  const int reads = w.calls(w.a, "slot_readv");
  settle(w.grid);
  EXPECT_EQ(w.calls(w.a, "slot_readv"), reads);
  EXPECT_FALSE(read->done);
  w.release_a();
  ASSERT_TRUE(first->ok()) << first->text();
  ASSERT_TRUE(read->ok()) << read->text();
  ASSERT_TRUE(second->ok()) << second->text();
  // The read sees the write asked before it and not the one asked after it.
  EXPECT_EQ(*read->value, text("one"));
  EXPECT_EQ(w.contents(w.b), text("two"));
}

TEST(MutableFileNode, AVersionRunsItsOperationsInTheOrderAsked) {
  TwoWriters w;
  auto got = go(w.grid, w.a.node->get_best_mutable_version());
  ASSERT_TRUE(got->ok()) << got->text();
  auto v = *got->value;
  // The same ordering, but for calls made on one version object instead of on the node.
  w.hold_a();
  auto write = w.grid.loop.spawn(v->overwrite(data(text("one"))));
  auto read = w.grid.loop.spawn(v->download_to_data());
  settle(w.grid);
  ASSERT_EQ(w.held_a(), 1u);
  // The read would need no server: what the map update fetched holds it.
  EXPECT_FALSE(read->done);
  w.release_a();
  ASSERT_TRUE(write->ok()) << write->text();
  EXPECT_TRUE(read->done);
}

TEST(MutableFileNode, ABestVersionReadShortOfSharesIsTriedOnceMoreOverEveryServer) {
  TwoWriters w(MDMF_FORMAT, pattern(1000));
  auto read_map = w.survey();
  const Verinfo v = *read_map->best_recoverable_version();
  // The blocks of the first seven shares are bad; a read-mode map knows
  // too few of the good ones.
  for (int pos = 0; pos < 7; ++pos) {
    // Three good shares of ten are left, just the k needed. The changed byte lies in the share
    // data, so a map update still counts these shares as usable and the damage shows only when
    // blocks are read. The first positions in the permuted order are the ones a read-mode map
    // finds first.
    orvanta::testing::overwrite_share(w.grid.share_files(w.a.order[pos], w.a.si()).begin()->second,
                                      v.offsets.at("share_data") + 1, Bytes(1, 0x55));
  }
  // The node's own download makes a wider map after running short, which brings in the three good
  // shares.
  auto r = go(w.grid, w.a.node->download_best_version());
  ASSERT_TRUE(r->ok()) << r->text();
  EXPECT_EQ(*r->value, pattern(1000));
  // A plain read of the read-mode map's best version runs short.
  auto plain = go(w.grid, w.b.node->get_best_readable_version());
  ASSERT_TRUE(plain->ok()) << plain->text();
  // Fetching a version and reading it is a single attempt with the map it was given, so the
  // shortage reaches the caller.
  auto once = go(w.grid, (*plain->value)->download_to_data());
  EXPECT_NE(once->text().find("NotEnoughSharesError"), std::string::npos) << once->text();
}

}  // namespace
}  // namespace orvanta::mutable_
