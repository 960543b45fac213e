/*
 * Checks the matching count, the failure messages, the placement rules and PeerSelector against
 * answers worked out by hand. Small builders turn literals such as {0, {"A", "B"}} into share
 * maps, existing claims and placements, so each case reads as a table row. The placement tests
 * compare exact servers rather than totals, because the order of the writable servers is part of
 * the result. The PeerSelector test also captures what it logs by attaching an in-memory
 * destination to the process-wide logger around a single call.
 */
#include "orvanta/immutable/happiness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/structlog/logger.h"

namespace orvanta::immutable {
namespace {

using ::testing::ElementsAre;

ServerId id(const std::string& name) { return ServerId(to_bytes(name)); }

// A share listed with no servers leaves no entry, since the insert is what creates one.
ShareMap sharemap(std::initializer_list<std::pair<int, std::vector<std::string>>> entries) {
  ShareMap m;
  for (const auto& [s, servers] : entries) {
    for (const auto& x : servers) m[ShareNum(s)].insert(id(x));
  }
  return m;
}

// The order of the list matters here: servers are recorded in the order they are added, and a
// server listed without shares is not recorded at all.
ExistingShares existing(std::initializer_list<std::pair<std::string, std::vector<int>>> entries) {
  ExistingShares e;
  for (const auto& [server, shares] : entries) {
    for (int s : shares) e.add(id(server), ShareNum(s));
  }
  return e;
}

Placement placement(std::initializer_list<std::pair<int, std::string>> entries) {
  Placement p;
  for (const auto& [s, server] : entries) p.emplace(ShareNum(s), id(server));
  return p;
}

std::vector<ServerId> ids(std::initializer_list<std::string> names) {
  std::vector<ServerId> out;
  for (const auto& n : names) out.push_back(id(n));
  return out;
}

// Share numbers 0 to n - 1, the numbering an upload of n shares uses; n = 0 gives an empty set.
std::set<ShareNum> shares_upto(int n) {
  std::set<ShareNum> s;
  for (int i = 0; i < n; ++i) s.insert(ShareNum(i));
  return s;
}

// In the chain case share 2 can only use A, which pushes share 0 to B and share 1 to C, so the
// answer of 3 needs two moves in a row. A greedy count that never revisits a choice could stop at
// 2.
TEST(ServersOfHappiness, IsTheSizeOfAMaximumMatching) {
  struct Case {
    const char* name;
    ShareMap map;
    int happiness;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"one server, three shares", sharemap({{0, {"A"}}, {1, {"A"}}, {2, {"A"}}}), 1},
      {"five of six servers",
       sharemap(
           {{1, {"S1"}}, {2, {"S1", "S5"}}, {3, {"S1", "S3"}}, {4, {"S1", "S4"}}, {6, {"S2"}}}),
       5},
      // Share 0 first takes A; only moving it to B frees A for share 1.
      {"needs an augmenting path", sharemap({{0, {"A", "B"}}, {1, {"A"}}}), 2},
      {"chain of three", sharemap({{0, {"A", "B"}}, {1, {"B", "C"}}, {2, {"A"}}}), 3},
  };
  for (const auto& c : cases) EXPECT_EQ(servers_of_happiness(c.map), c.happiness) << c.name;
}

// The three wordings follow from comparing with k = 3. Two servers are fewer than k; five servers
// are enough but a happiness of 2 is below k; a happiness of 5 reaches k yet misses the target of
// 7.
TEST(ServersOfHappiness, FailureMessages) {
  EXPECT_EQ(failure_message(2, 3, 7, 2),
            "shares could be placed or found on only 2 server(s). We were asked to place shares "
            "on at least 7 server(s) such that any 3 of them have enough shares to recover the "
            "file.");
  EXPECT_EQ(failure_message(5, 3, 7, 2),
            "shares could be placed or found on 5 server(s), but they are not spread out evenly "
            "enough to ensure that any 3 of these servers would have enough shares to recover "
            "the file. We were asked to place shares on at least 7 servers such that any 3 of "
            "them have enough shares to recover the file.");
  EXPECT_EQ(failure_message(10, 3, 7, 5),
            "shares could be placed on only 5 server(s) such that any 3 of them have enough "
            "shares to recover the file, but we were asked to place shares on at least 7 such "
            "servers.");
}

TEST(SharePlacement, SpreadsOverWritableServersInTheirOrder) {
  // The ids are deliberately out of sorted order, so a placement that walked a sorted set of
  // servers would fail here.
  auto w = ids({"s9", "s3", "s5", "s1", "s7", "s0", "s2", "s4", "s6", "s8"});
  auto p = share_placement(w, {}, shares_upto(10), {});
  ASSERT_EQ(p.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(p.at(ShareNum(i)), w[static_cast<size_t>(i)]) << "share " << i;
  }
  EXPECT_EQ(calculate_happiness(p), 10);
}

TEST(SharePlacement, SurplusSharesGoRoundRobinInServerOrder) {
  auto w = ids({"e", "d", "c", "b", "a"});
  auto p = share_placement(w, {}, shares_upto(10), {});
  ASSERT_EQ(p.size(), 10u);
  // With five servers, shares 0 to 4 take one each and the next five repeat the same order: shares
  // 2 and 7 both land on w[2], which is "c". Doubling up adds no happiness, so it stays at 5.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(p.at(ShareNum(i)), w[static_cast<size_t>(i % 5)]) << "share " << i;
  }
  EXPECT_EQ(calculate_happiness(p), 5);
}

TEST(SharePlacement, ExistingSharesStayWhereTheyAre) {
  struct Case {
    const char* name;
    std::vector<ServerId> writable;
    std::set<ServerId> readonly;
    ExistingShares existing;
    int n;
    Placement expected;
  };
  const std::vector<Case> cases = {
      {"a writable server keeps the share it holds",
       ids({"A", "B", "C", "D"}),
       {},
       existing({{"C", {3}}}),
       4,
       placement({{0, "A"}, {1, "B"}, {2, "D"}, {3, "C"}})},
      {"a read-only server is credited one share it holds, the other goes elsewhere",
       ids({"A", "B"}),
       {id("R")},
       existing({{"R", {0, 1}}}),
       3,
       placement({{0, "R"}, {1, "A"}, {2, "B"}})},
      // A holds 0, 1 and 2 but is credited only 0; B takes 1; 2 stays on A,
      // and 3 goes to the writable holder with the fewest shares: A.
      {"homeless shares go to their writable holders",
       ids({"A", "B"}),
       {},
       existing({{"A", {0, 1, 2}}}),
       4,
       placement({{0, "A"}, {1, "B"}, {2, "A"}, {3, "A"}})},
      {"claims outside the file's shares are ignored",
       ids({"A", "B"}),
       {},
       existing({{"A", {7}}}),
       2,
       placement({{0, "A"}, {1, "B"}})},
  };
  // In the first case C is credited with share 3 before new shares are matched, so shares 0, 1 and
  // 2 go to A, B and D and all four servers count.
  for (const auto& c : cases) {
    EXPECT_EQ(share_placement(c.writable, c.readonly, shares_upto(c.n), c.existing), c.expected)
        << c.name;
  }
  // Without a writable server the placement is empty, even though R already holds share 0.
  EXPECT_TRUE(share_placement({}, {id("R")}, shares_upto(3), existing({{"R", {0}}})).empty());
}

TEST(PeerSelector, ReadOnlyAndBadPeersGetNoNewShares) {
  // One segment, N = 4 shares, k = 2 and a happiness target of 3.
  PeerSelector ps(1, 4, 2, 3);
  for (const char* p : {"A", "B", "C", "D"}) ps.add_peer(id(p));
  ps.add_peer_with_share(id("B"), ShareNum(1));
  ps.mark_readonly_peer(id("B"));
  ps.mark_bad_peer(id("C"));
  ps.mark_bad_peer(id("B"));  // from the read-only peers too
  // C left the candidates when it was marked bad, so it can no longer be marked read-only.
  EXPECT_THROW(ps.mark_readonly_peer(id("C")), KeyError);
  EXPECT_THAT(ps.peers(), ElementsAre(id("A"), id("D")));
  EXPECT_THAT(ps.bad_peers(), ElementsAre(id("B"), id("C")));

  auto memory = std::make_shared<platform::structlog::MemoryDestination>();
  auto& logger = platform::structlog::Logger::global();
  // The logger is shared by the whole process, so the destination is attached just before the call
  // and removed right after it; otherwise messages from elsewhere could upset the count of one
  // below.
  auto dest = logger.add_destination(memory);
  Placement p = ps.get_share_placements();
  logger.remove_destination(dest);
  for (const auto& [s, server] : p) EXPECT_TRUE(server == id("A") || server == id("D"));
  // Four shares over A and D give two distinct servers. That is below the target of 3, and the
  // placement is still returned rather than refused.
  EXPECT_EQ(ps.happiness(), 2);
  // Marking B bad takes away its role as a candidate but not the record that it holds share 1.
  EXPECT_EQ(ps.get_sharemap_of_preexisting_shares(), sharemap({{1, {"B"}}}));

  ASSERT_EQ(memory->messages().size(), 1u);
  const auto& m = *memory->messages()[0];
  EXPECT_EQ(m["message_type"], "immutable:upload:get-share-placements");
  EXPECT_EQ(m["total_shares"], 4);
  EXPECT_EQ(m["happiness"], 2);
  EXPECT_EQ(m["existing_shares"]["B"], platform::structlog::Json::array({1}));
  EXPECT_EQ(m["peers"].size(), 2u);
  EXPECT_EQ(m["happiness_mappings"].size(), 4u);
}

}  // namespace
}  // namespace orvanta::immutable
