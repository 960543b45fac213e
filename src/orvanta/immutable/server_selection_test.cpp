/*
 * Runs share placement against a test grid whose servers can be told to fail, stall or refuse, and
 * checks both the result and what the servers were asked. A test builds a grid, sets faults, then
 * calls select(), which spawns get_shareholders on the fixture's loop and returns its outcome.
 * Faults have to be set first, because without a stalled server the selection is finished when
 * select() returns. Time-outs are reached by advancing the loop's clock, and aborts run in the
 * background, so the loop must run before aborted buckets are gone.
 */
#include "orvanta/immutable/server_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/immutable/upload_status.h"
#include "orvanta/testing/grid.h"
#include "orvanta/util/async_test_support.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"

namespace orvanta::immutable {
namespace server_selection_test {

using platform::cbor::Value;
using testing::Fault;
using testing::FaultRule;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestGrid;
using util::testing::Loop;

// A 100-byte file with k = 3: one segment, 34-byte blocks, 652-byte shares.
constexpr uint64_t SHARE_SIZE = 34;
constexpr uint64_t UEB_SIZE = 312;
// The exact boundary for a server's size limit: a limit of 651 makes it read-only, 652 is
// accepted.
constexpr uint64_t ALLOCATED = 652;

class Selection : public ::testing::Test {
 protected:
  // Declared first so that it outlives the grid and the selector, which are built on it and its
  // clock.
  Loop l;
  std::unique_ptr<TestGrid> grid;
  SecretHolder secrets{Bytes(32, 'L'), Bytes(32, 'C')};
  StorageIndex si{Bytes(16, 's')};
  std::shared_ptr<UploadStatus> status = std::make_shared<UploadStatus>();
  std::unique_ptr<Quarn2ServerSelector> selector;

  void make_grid(int servers) {
    grid = std::make_unique<TestGrid>(l, TestGrid::Options{.servers = servers});
  }

  // The block size stays at 34 bytes and the segment count at 1; `share_size` varies to provoke
  // the size error. A further call replaces the selector, so the selection before it must have
  // ended.
  std::shared_ptr<util::testing::Outcome<Shareholders>> select(int n = 10, int k = 3, int happy = 7,
                                                               uint64_t share_size = SHARE_SIZE) {
    selector = std::make_unique<Quarn2ServerSelector>(upload_id(), 0, status, l.clock);
    return l.spawn(selector->get_shareholders(grid->broker(), secrets, si, share_size, SHARE_SIZE,
                                              1, n, k, happy, UEB_SIZE));
  }

  // The same five characters that the tracker's own text shows as its SI, so both kinds of message
  // can be compared with it.
  std::string upload_id() const { return to_text(util::si_b2a(si.view())).substr(0, 5); }

  // Share numbers held by the trackers in use, by server index.
  std::map<int, std::set<ShareNum>> placed(const Shareholders& h) {
    // Keyed by grid index, not by position in the permuted order. A server without a bucket gets
    // no entry, so count() and size() tell who received shares.
    std::map<int, std::set<ShareNum>> out;
    for (const auto& t : h.trackers) {
      for (int i = 0; i < grid->size(); ++i) {
        if (grid->server(i).get_serverid() != t->get_serverid()) continue;
        for (const auto& [s, b] : t->buckets()) out[i].insert(s);
      }
    }
    return out;
  }

  // Sums the writers still open on the servers, which shows buckets that no tracker knows of any
  // more.
  int open_writers() const {
    int n = 0;
    for (int i = 0; i < grid->size(); ++i) n += static_cast<int>(grid->open_writers(i));
    return n;
  }
};

// Ten servers for ten shares reach happiness 10, above the 7 wanted, so one existence query and
// one allocation per server are enough.
TEST_F(Selection, AHealthyGridTakesOneShareOnEachServerInOneRound) {
  make_grid(10);
  auto r = select();
  ASSERT_TRUE(r->ok()) << r->text();
  auto p = placed(*r->value);
  ASSERT_EQ(p.size(), 10u);
  std::set<ShareNum> all;
  for (const auto& [i, shares] : p) {
    EXPECT_EQ(shares.size(), 1u) << "server " << i;
    all.insert(shares.begin(), shares.end());
    EXPECT_EQ(grid->server(i).counters.calls["get_buckets"], 1);
    EXPECT_EQ(grid->server(i).counters.allocations.size(), 1u);
  }
  EXPECT_EQ(all.size(), 10u);
  EXPECT_TRUE(r->value->preexisting.empty());
  EXPECT_EQ(selector->counts().total, 10);
  EXPECT_EQ(selector->counts().good, 10);
  EXPECT_EQ(status->get_status(), "Placed all shares");
  EXPECT_EQ(open_writers(), 10);
}

TEST_F(Selection, ShareOrderFollowsTheBrokersPermutedOrder) {
  make_grid(5);
  auto r = select(10, 3, 5);
  ASSERT_TRUE(r->ok()) << r->text();
  auto order = grid->broker()->get_servers_for_psi(si);
  for (const auto& t : r->value->trackers) {
    size_t pos = 0;
    while (order[pos]->get_serverid() != t->get_serverid()) ++pos;
    // Ten shares go round five servers twice: the server at position 2 gets shares 2 and 7.
    std::set<ShareNum> want{ShareNum(static_cast<int>(pos)), ShareNum(static_cast<int>(pos + 5))};
    std::set<ShareNum> got;
    for (const auto& [s, b] : t->buckets()) got.insert(s);
    EXPECT_EQ(got, want) << "server at position " << pos;
  }
}

TEST_F(Selection, OnlyTheFirstTwiceNServersAreAsked) {
  make_grid(25);
  auto r = select();
  ASSERT_TRUE(r->ok()) << r->text();
  auto order = grid->broker()->get_servers_for_psi(si);
  for (size_t pos = 0; pos < order.size(); ++pos) {
    auto& server = *std::static_pointer_cast<testing::GridServer>(order[pos]);
    // With N = 10 the limit is 20, so positions 20 to 24 see no query.
    EXPECT_EQ(server.counters.calls["get_buckets"], pos < 20 ? 1 : 0) << "position " << pos;
  }
}

TEST_F(Selection, LeaseSecretsAreDerivedPerServer) {
  make_grid(3);
  auto r = select(3, 1, 3);
  ASSERT_TRUE(r->ok()) << r->text();
  const Bytes file_renew = util::file_renewal_secret_hash(secrets.get_renewal_secret(), si.view());
  const Bytes file_cancel = util::file_cancel_secret_hash(secrets.get_cancel_secret(), si.view());
  std::set<Bytes> seen;
  for (int i = 0; i < 3; ++i) {
    auto& s = grid->server(i);
    ASSERT_EQ(s.counters.allocations.size(), 1u);
    const Bytes& renew = s.counters.allocations[0].renew_secret;
    const Bytes& cancel = s.counters.allocations[0].cancel_secret;
    EXPECT_EQ(renew, util::bucket_renewal_secret_hash(file_renew, s.get_lease_seed()));
    EXPECT_EQ(cancel, util::bucket_cancel_secret_hash(file_cancel, s.get_lease_seed()));
    // Three different values show that the lease seed really enters the secret and that servers do
    // not share one.
    seen.insert(renew);
  }
  EXPECT_EQ(seen.size(), 3u);
}

// Five servers can give a happiness of 5 at most. No answer is bad, so the selection ends after
// one round with five queries, and the message still says that all ten shares were placed.
TEST_F(Selection, UnhappyPlacementsFailWithTheComposedTextAndAbortTheirBuckets) {
  make_grid(5);
  auto r = select();
  ASSERT_TRUE(r->done && r->error);
  const std::string prefix =
      "orvanta.interfaces.UploadUnhappinessError: server selection failed for "
      "<Quarn2ServerSelector for upload '" +
      upload_id() +
      "'>: shares could be placed on only 5 server(s) such that any 3 of them have enough "
      "shares to recover the file, but we were asked to place shares on at least 7 such "
      "servers. (placed all 10 shares, want to place shares on at least 7 servers such that any "
      "3 of them have enough shares to recover the file, sent 5 queries to 5 servers, 5 queries "
      "placed some shares, 0 placed none (of which 0 placed none due to the server being full "
      "and 0 placed none due to an error)), merged=sh0: ";
  EXPECT_THAT(r->text(), StartsWith(prefix));
  // Share 0 belongs to the first server in permuted order, which fixes the start of the merged
  // list.
  auto first = grid->broker()->get_servers_for_psi(si)[0]->get_serverid();
  EXPECT_THAT(r->text(), HasSubstr("sh0: " + util::shortnodeid_b2a(first.view()) + ", sh1: "));
  EXPECT_THAT(r->text(), HasSubstr(", sh9: "));
  // The aborts were only spawned when the error was thrown; the loop has to run them before the
  // writers are closed.
  l.run();
  EXPECT_EQ(open_writers(), 0);
}

// With 2 servers holding shares and k = 3 the file could not be recovered at all, and the message
// takes a different form from the one for 5 servers.
TEST_F(Selection, FewerServersThanNeededGiveTheFirstText) {
  make_grid(2);
  auto r = select();
  ASSERT_TRUE(r->done && r->error);
  EXPECT_THAT(r->text(), HasSubstr(": shares could be placed or found on only 2 server(s). We "
                                   "were asked to place shares on at least 7 server(s)"));
}

// Ten answers without a share demote all ten servers. No writable server is left, so there is no
// second round and each server sees a single allocation request.
TEST_F(Selection, FullServersEndTheSelectionAfterOneRound) {
  make_grid(10);
  for (int i = 0; i < 10; ++i) grid->server(i).faults.set("allocate_buckets", Fault::full);
  auto r = select();
  ASSERT_TRUE(r->done && r->error);
  EXPECT_THAT(r->text(), HasSubstr(": shares could be placed or found on only 0 server(s)."));
  EXPECT_THAT(r->text(),
              HasSubstr("sent 10 queries to 10 servers, 0 queries placed some shares, 10 placed "
                        "none (of which 10 placed none due to the server being full and 0 placed "
                        "none due to an error)"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(grid->server(i).counters.allocations.size(), 1u);
}

TEST_F(Selection, AServerThatNeverAnswersTheExistenceQueryGetsNoShares) {
  make_grid(11);
  auto& silent = grid->server(4);
  silent.faults.set("get_buckets", Fault::never_answers);
  auto r = select();
  // The ten other servers have answered, but the selection waits for the silent one until its 15
  // seconds are over.
  EXPECT_FALSE(r->done);
  l.advance(SELECTION_QUERY_TIMEOUT);
  ASSERT_TRUE(r->ok()) << r->text();
  // As a read-only server it is asked only for what it holds.
  for (const auto& a : silent.counters.allocations) EXPECT_TRUE(a.asked.empty());
  // The ten remaining servers take one share each.
  EXPECT_EQ(placed(*r->value).count(4), 0u);
  EXPECT_EQ(placed(*r->value).size(), 10u);
}

TEST_F(Selection, FailedAllocationsCountAsErrorsAndTheLastFailureIsReported) {
  make_grid(7);
  grid->server(2).faults.set("allocate_buckets", Fault::remote_failure);
  auto r = select();
  ASSERT_TRUE(r->done && r->error);
  // Round two places over the six that work, gains nothing, and stops.
  EXPECT_THAT(r->text(), HasSubstr("shares could be placed on only 6 server(s)"));
  EXPECT_THAT(r->text(), HasSubstr("placed none due to an error)), merged="));
  EXPECT_THAT(r->text(), HasSubstr(" (last failure (from <ServerTracker for server '" +
                                   grid->server(2).get_name() + "' and SI '" + upload_id() +
                                   "'>) was: platform.rpc.errors.RemoteException: "));
  // A lower bound, because the demoted server is asked again as a read-only one in round two and
  // may fail again.
  EXPECT_GE(selector->counts().error, 1);
  EXPECT_EQ(selector->counts().bad, selector->counts().full + selector->counts().error);
  l.run();
  EXPECT_EQ(open_writers(), 0);
}

TEST_F(Selection, ALaterRoundKeepsEarlierAllocationsAndPlacesOnlyTheHomelessShares) {
  // Ten of twelve servers get a share in round one; four of them fail.
  make_grid(12);
  auto order = grid->broker()->get_servers_for_psi(si);
  // Positions 0 to 9 are asked in round one, so these four failures leave six servers with a share
  // and four shares homeless. Two servers are still unused, which allows a happiness of 8, enough
  // for the 7 wanted.
  for (size_t pos : {1, 3, 5, 7}) {
    std::static_pointer_cast<testing::GridServer>(order[pos])
        ->faults.set("allocate_buckets", Fault::remote_failure);
  }
  auto r = select();
  ASSERT_TRUE(r->ok()) << r->text();
  std::map<ShareNum, int> holders;
  int buckets = 0;
  for (const auto& [i, shares] : placed(*r->value)) {
    for (ShareNum s : shares) ++holders[s];
    buckets += static_cast<int>(shares.size());
  }
  EXPECT_EQ(holders.size(), 10u);
  for (const auto& [s, n] : holders) EXPECT_EQ(n, 1) << "share " << s.value();
  // No bucket is left behind outside the trackers in use.
  l.run();
  // Equality shows that buckets moved between rounds were aborted on the server and not merely
  // forgotten by the tracker.
  EXPECT_EQ(open_writers(), buckets);
  // The six servers that took a share in round one keep it.
  auto p = placed(*r->value);
  for (int i = 0; i < grid->size(); ++i) {
    auto& server = grid->server(i);
    const auto rule = server.faults.rule("allocate_buckets");
    // Leaves out the failing servers and those that never got an allocation request.
    if ((rule && rule->fault == Fault::remote_failure) || server.counters.allocations.empty())
      continue;
    const auto& first = server.counters.allocations[0].asked;
    // The first request must be contained in the final holdings; a server may have gained further
    // shares in round two.
    EXPECT_TRUE(std::includes(p[i].begin(), p[i].end(), first.begin(), first.end()))
        << "server " << i;
  }
  EXPECT_GE(servers_of_happiness(merge_servers(r->value->preexisting, r->value->trackers)), 7);
}

TEST_F(Selection, AnAllocationAnsweredAfterItsTimeOutIsAbortedOnTheServer) {
  make_grid(10);
  auto& slow = grid->server(6);
  // Answers after 20 seconds: the time-out strikes at 15, and the later advance by 5 brings the
  // answer in.
  slow.faults.set("allocate_buckets",
                  FaultRule{.fault = Fault::slow, .seconds = SELECTION_QUERY_TIMEOUT + 5});
  auto r = select();
  EXPECT_FALSE(r->done);
  l.advance(SELECTION_QUERY_TIMEOUT);
  ASSERT_TRUE(r->ok()) << r->text();
  // The nine other servers already give a happiness of 9, so the selection succeeds without the
  // slow server's share.
  EXPECT_EQ(placed(*r->value).count(6), 0u);
  EXPECT_EQ(selector->counts().error, 1);
  // The late answer allocates, and its bucket is aborted at once.
  l.advance(5);
  EXPECT_EQ(slow.counters.allocations.size(), 1u);
  EXPECT_EQ(grid->open_writers(6), 0u);
  ASSERT_EQ(slow.counters.allocations.at(0).given.size(), 1u);
  const ShareNum given = *slow.counters.allocations.at(0).given.begin();
  // The last call recorded for the share shows that the bucket was closed by an abort and not by a
  // finished write.
  EXPECT_EQ(slow.counters.share(si, given).writes.back().method, "abort");
}

TEST_F(Selection, SharesAlreadyHeldAreKeptInPlaceAndReported) {
  make_grid(10);
  auto order = grid->broker()->get_servers_for_psi(si);
  // The server placed last in permuted order already holds share 3.
  int holder = 0;
  while (grid->server(holder).get_serverid() != order[9]->get_serverid()) ++holder;
  // By position alone share 3 would go to the fourth server, so finding it on the last one shows
  // that the existing copy decided the placement.
  grid->store_share(holder, si, ShareNum(3), Bytes(ALLOCATED, 'x'));
  auto r = select();
  ASSERT_TRUE(r->ok()) << r->text();
  // The holder is writable, so the share is listed because of its allocation answer, not because
  // of the existence query.
  EXPECT_EQ(r->value->preexisting.at(ShareNum(3)),
            std::set<ServerId>{grid->server(holder).get_serverid()});
  auto p = placed(*r->value);
  for (const auto& [i, shares] : p) EXPECT_FALSE(shares.contains(ShareNum(3))) << "server " << i;
  // Asking for share 3 again renewed its lease instead of copying it.
  EXPECT_EQ(grid->server(holder).counters.allocations.back().asked, testing::share_set({3}));
}

TEST_F(Selection, BucketsAllocatedWithoutBeingAskedAreAbortedAndLeftOut) {
  make_grid(10);
  grid->server(1).faults.set("allocate_buckets", Fault::returns_more);
  auto r = select();
  ASSERT_TRUE(r->ok()) << r->text();
  auto asked = grid->server(1).counters.allocations.at(0).asked;
  auto p = placed(*r->value);
  EXPECT_EQ(p.at(1), asked);
  l.run();
  // The stray buckets are aborted in the background; once the loop has run, only the requested
  // ones are open.
  EXPECT_EQ(grid->open_writers(1), asked.size());
}

TEST_F(Selection, ServersWithoutAUsableSizeLimitAreReadOnly) {
  // Builds a version message with one protocol entry whose size limit is the given value, so the
  // cases differ in the limit alone.
  auto v1 = [](Value limit) {
    platform::cbor::Map inner;
    inner.emplace_back(Value("maximum-immutable-share-size"_b), std::move(limit));
    platform::cbor::Map top;
    top.emplace_back(Value(Bytes(storage::STORAGE_PROTOCOL_V1)), Value::map(std::move(inner)));
    return Value::map(std::move(top));
  };
  const std::vector<std::pair<const char*, std::optional<VersionMessage>>> cases = {
      {"no version", std::nullopt},
      {"no protocol entry", Value::map({})},
      {"limit not an integer", v1(Value("big"_b))},
      {"limit below the share size", v1(Value(ALLOCATED - 1))},
  };
  for (const auto& [name, version] : cases) {
    SCOPED_TRACE(name);
    make_grid(10);
    grid->server(0).version_override = version;
    auto r = select(10, 3, 7);
    ASSERT_TRUE(r->ok()) << r->text();
    // As a read-only server it may still be queried, but with an empty set. The other nine carry
    // the ten shares and reach the 7 wanted.
    for (const auto& a : grid->server(0).counters.allocations) EXPECT_TRUE(a.asked.empty());
    EXPECT_EQ(placed(*r->value).count(0), 0u);
  }
  // The counterpart to the last case: a limit equal to the allocated size is enough.
  EXPECT_TRUE(ServerVersion::from(v1(Value(ALLOCATED))).accepts_immutable_share(ALLOCATED));
}

TEST_F(Selection, ErrorsBeforeAnyQuery) {
  make_grid(0);
  auto r = select();
  ASSERT_TRUE(r->done && r->error);
  EXPECT_EQ(r->text(), "orvanta.interfaces.NoServersError: client gave us zero servers");

  make_grid(3);
  // This size leaves room for 100 more bytes in 64 bits, while the URI extension alone takes 312,
  // so no layout can hold it.
  auto big = select(10, 3, 7, UINT64_MAX - 100);
  ASSERT_TRUE(big->done && big->error);
  EXPECT_EQ(big->text(),
            "orvanta.interfaces.FileTooLargeError: This file is too large to be uploaded "
            "(offsets).");
  // The size is checked before the broker is asked for servers, so none of the three sees a query.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(grid->server(i).counters.calls["get_buckets"], 0);
}

}  // namespace server_selection_test
}  // namespace orvanta::immutable
