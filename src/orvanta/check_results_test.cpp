/*
 * Checks the result records by building them from small made-up fields and reading them back. The
 * helpers supply a capability, named servers and ready results, so a test states just the values
 * it cares about. Single results are tested for their getters, summaries and refusals, then the
 * repair record for how its flags and fallbacks interact. The deep tests feed in several results,
 * null ones included, and compare the whole counter map, so a miscounted object shows up in its
 * exact key.
 */
#include "orvanta/check_results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/util/base32.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;

// One name serves for all three getters, as the tests compare servers by pointer and never by
// text.
class FakeServer : public IDisplayableServer {
 public:
  explicit FakeServer(std::string name) : name_(std::move(name)) {}
  std::string get_nickname() const override { return name_; }
  std::string get_name() const override { return name_; }
  std::string get_longname() const override { return name_; }

 private:
  std::string name_;
};

// Shared by all tests, so a server put into a field can be recognised again by pointer.
const DisplayableServerPtr server_a = std::make_shared<FakeServer>("a");
const DisplayableServerPtr server_b = std::make_shared<FakeServer>("b");

// Sixteen copies of one character, which gives each letter or digit its own storage index.
StorageIndex si(char c) { return StorageIndex(Bytes(16, static_cast<uint8_t>(c))); }

// Builds a new object on each call, so comparing two capabilities by pointer holds only for copies
// of the same one.
URIPtr cap() {
  return std::make_shared<CHKFileURI>(ReadKey(Bytes(16, 'k')), Bytes(32, 1), 3, 10, 1234);
}

// Callers must pass a consistent pair of flags unless they want construction to fail: healthy
// without recoverable is accepted here but refused by CheckResults.
CheckResultsFields fields(StorageIndex storage_index, bool healthy, bool recoverable,
                          std::vector<ShareLocator> corrupt = {}) {
  CheckResultsFields f(cap(), std::move(storage_index));
  f.healthy = healthy;
  f.recoverable = recoverable;
  f.list_corrupt_shares = std::move(corrupt);
  // Taken from the member, because the corrupt parameter has already been moved from.
  f.count_corrupt_shares = static_cast<int>(f.list_corrupt_shares.size());
  return f;
}

std::shared_ptr<CheckResults> results(StorageIndex storage_index, bool healthy, bool recoverable,
                                      std::vector<ShareLocator> corrupt = {}) {
  return std::make_shared<CheckResults>(
      fields(std::move(storage_index), healthy, recoverable, std::move(corrupt)));
}

TEST(CheckResults, GettersReturnTheFields) {
  // Most counts below differ from each other, so a getter that returned a neighbouring field would
  // be noticed.
  CheckResultsFields f = fields(si('s'), false, true, {{server_a, si('s'), ShareNum(4)}});
  f.count_happiness = 6;
  f.count_shares_needed = 3;
  f.count_shares_expected = 10;
  f.count_shares_good = 7;
  f.count_good_share_hosts = 5;
  f.count_recoverable_versions = 1;
  f.count_unrecoverable_versions = 2;
  f.count_wrong_shares = 1;
  f.servers_responding = {server_a, server_b};
  // Share ids come in two forms, a plain share number and a text id; both must survive as map
  // keys.
  f.sharemap = {{ShareId(ShareNum(4)), {server_a}}, {ShareId("seq3-abcd-sh0"), {server_b}}};
  f.list_incompatible_shares = {{server_b, si('s'), ShareNum(9)}};
  f.report = {"line one", "line two"};
  f.summary = std::string("Not Healthy: 7 shares (enc 3-of-10)");
  // Passes a copy, which leaves f intact for the comparisons below.
  CheckResults r(f);
  EXPECT_EQ(r.get_storage_index(), si('s'));
  // Encoded with the general base32 function, which must give the same text as the storage index
  // encoder used by the getter.
  EXPECT_EQ(r.get_storage_index_string(), to_text(util::b2a(si('s').view())));
  EXPECT_EQ(r.get_uri(), f.uri);
  EXPECT_FALSE(r.is_healthy());
  EXPECT_TRUE(r.is_recoverable());
  EXPECT_EQ(r.get_happiness(), 6);
  EXPECT_EQ(r.get_encoding_needed(), 3);
  EXPECT_EQ(r.get_encoding_expected(), 10);
  EXPECT_EQ(r.get_share_counter_good(), 7);
  EXPECT_EQ(r.get_share_counter_wrong(), 1);
  EXPECT_EQ(r.get_host_counter_good_shares(), 5);
  EXPECT_EQ(r.get_version_counter_recoverable(), 1);
  EXPECT_EQ(r.get_version_counter_unrecoverable(), 2);
  ASSERT_EQ(r.get_corrupt_shares().size(), 1u);
  EXPECT_EQ(r.get_corrupt_shares()[0].shnum, ShareNum(4));
  ASSERT_EQ(r.get_incompatible_shares().size(), 1u);
  EXPECT_EQ(r.get_incompatible_shares()[0].server, server_b);
  EXPECT_THAT(r.get_servers_responding(), ElementsAre(server_a, server_b));
  EXPECT_EQ(r.get_sharemap(), f.sharemap);
  EXPECT_EQ(r.get_summary(), "Not Healthy: 7 shares (enc 3-of-10)");
  EXPECT_THAT(r.get_report(), ElementsAre("line one", "line two"));
  // The server map was never set, and null is its valid answer.
  EXPECT_EQ(r.get_servermap(), nullptr);
}

TEST(CheckResults, Summaries) {
  // With no summary given, the wording depends on health alone: the second object is recoverable
  // and still reads "not healthy".
  EXPECT_EQ(results(si('s'), true, true)->get_summary(), "healthy");
  EXPECT_EQ(results(si('s'), false, true)->get_summary(), "not healthy");
  auto f = fields(si('s'), false, false);
  // The bytes c3 a9 are one character in UTF-8 and pass unchanged. A lone e9, tried next, opens a
  // longer sequence that never continues, so it is refused.
  f.summary = Bytes("caf\xc3\xa9");
  EXPECT_EQ(CheckResults(f).get_summary(), "caf\xc3\xa9");
  f.summary = Bytes("caf\xe9");
  // The braces matter: with parentheses the statement would be read as declaring a new variable f.
  EXPECT_THROW(CheckResults{f}, ValueError);
}

TEST(CheckResults, RefusesInconsistentFields) {
  // The helper constructs the result itself, so the exception is thrown inside the macro's
  // statement.
  EXPECT_THROW(results(si('s'), true, false), AssertionError);
  // Each case from here on starts from flags that pass and spoils one thing, so the error can only
  // come from that.
  auto no_cap = fields(si('s'), true, true);
  no_cap.uri = nullptr;
  EXPECT_THROW(CheckResults{no_cap}, AssertionError);
  auto no_server = fields(si('s'), true, true);
  // The null comes second, so looking at the first server alone would miss it.
  no_server.servers_responding = {server_a, nullptr};
  EXPECT_THROW(CheckResults{no_server}, AssertionError);
  auto bad_locator = fields(si('s'), false, true, {{nullptr, si('s'), ShareNum(1)}});
  EXPECT_THROW(CheckResults{bad_locator}, AssertionError);
  auto bad_map = fields(si('s'), true, true);
  bad_map.sharemap = {{ShareId(ShareNum(0)), {nullptr}}};
  EXPECT_THROW(CheckResults{bad_map}, AssertionError);
}

TEST(CheckAndRepairResults, RepairFlags) {
  auto pre = results(si('s'), false, true);
  CheckAndRepairResults r(si('s'));
  r.set_pre_repair_results(pre);
  r.set_repair_successful(true);  // ignored: no repair was attempted
  EXPECT_FALSE(r.get_repair_attempted());
  EXPECT_FALSE(r.get_repair_successful());
  // No post-repair results are set yet, so the getter falls back to the very same object.
  EXPECT_EQ(r.get_post_repair_results(), pre);
  EXPECT_EQ(r.get_storage_index_string(), to_text(util::b2a(si('s').view())));

  auto post = results(si('s'), true, true);
  // The success flag set earlier was stored, not discarded. The getter combines both flags when
  // asked, so it turns true now without being set again.
  r.set_repair_attempted(true);
  r.set_post_repair_results(post);
  EXPECT_TRUE(r.get_repair_successful());
  EXPECT_EQ(r.get_post_repair_results(), post);
}

TEST(DeepCheckResults, CountsAndKeepsResults) {
  DeepCheckResults d(si('r'));
  EXPECT_EQ(d.get_root_storage_index_string(), to_text(util::b2a(si('r').view())));
  // The empty path stands for the root of the tree.
  d.add_check(results(si('1'), true, true), {});
  // A null result is dropped whole: it raises no counter and its path is not kept.
  d.add_check(nullptr, {"literal"});
  d.add_check(results(si('2'), false, true,
                      {{server_a, si('2'), ShareNum(1)}, {server_b, si('2'), ShareNum(2)}}),
              {"sub"});
  auto first = results(si('3'), false, false, {{server_a, si('3'), ShareNum(0)}});
  d.add_check(first, {"sub", "x"});
  // This result has no corrupt shares, but it does not withdraw the one reported by the first
  // result for the same index.
  auto later = results(si('3'), false, false);
  d.add_check(later, {"sub", "y"});

  // Index 3 was added twice and counts twice, so four objects are checked: one healthy and three
  // unhealthy. Both results for 3 are unrecoverable, and the corrupt shares are 2 + 1 + 0 = 3.
  EXPECT_EQ(d.get_counters(), (std::map<std::string, int64_t>{
                                  {"count-objects-checked", 4},
                                  {"count-objects-healthy", 1},
                                  {"count-objects-unhealthy", 3},
                                  {"count-objects-unrecoverable", 2},
                                  {"count-corrupt-shares", 3},
                              }));
  EXPECT_EQ(d.get_corrupt_shares().size(), 3u);
  auto all = d.get_all_results();
  EXPECT_EQ(all.size(), 4u);
  EXPECT_FALSE(all.contains(TraversalPath{"literal"}));
  // The same storage index twice: the index keeps the later, both paths stay.
  EXPECT_EQ(all.at({"sub", "x"}), first);
  EXPECT_EQ(all.at({"sub", "y"}), later);
  EXPECT_EQ(d.get_results_for_storage_index(si('3')), later);
  // An index that was never added throws instead of giving null.
  EXPECT_THROW(d.get_results_for_storage_index(si('9')), KeyError);
}

TEST(DeepCheckResults, LiteralOnlyTreeAndStatistics) {
  DeepCheckResults d(std::nullopt);
  EXPECT_EQ(d.get_root_storage_index_string(), "<none>");
  d.add_check(nullptr, {"a"});
  d.add_check(nullptr, {"b"});
  EXPECT_EQ(d.get_counters().at("count-objects-checked"), 0);
  EXPECT_TRUE(d.get_all_results().empty());

  // The second update overlaps the first in one key: count-files goes from 2 to 3, while
  // size-literal-files keeps its 10.
  d.update_stats({{"count-files", 2}, {"size-literal-files", 10}});
  d.update_stats({{"count-files", 3}});
  EXPECT_EQ(d.get_stats(), (JsonValue{{"count-files", 3}, {"size-literal-files", 10}}));
  // An array has no keys to merge, so it is refused before the statistics are touched.
  EXPECT_THROW(d.update_stats(JsonValue::array()), AssertionError);
}

TEST(DeepCheckAndRepairResults, CountsBeforeAndAfterRepair) {
  // Builds a locator on server_a; each corrupt share below carries the index of the object it
  // belongs to.
  auto locator = [](char c, int sh) { return ShareLocator{server_a, si(c), ShareNum(sh)}; };
  DeepCheckAndRepairResults d(si('r'));

  // Healthy, no repair: post-repair health comes from the same results.
  auto healthy = std::make_shared<CheckAndRepairResults>(si('1'));
  healthy->set_pre_repair_results(results(si('1'), true, true));
  // Unhealthy, repaired successfully.
  auto fixed = std::make_shared<CheckAndRepairResults>(si('2'));
  // The corrupt share is only in the results from before the repair, so it must not be among the
  // remaining ones.
  fixed->set_pre_repair_results(results(si('2'), false, true, {locator('2', 0)}));
  fixed->set_repair_attempted(true);
  fixed->set_repair_successful(true);
  fixed->set_post_repair_results(results(si('2'), true, true));
  // Unrecoverable, repair failed, a corrupt share remains.
  auto lost = std::make_shared<CheckAndRepairResults>(si('3'));
  lost->set_pre_repair_results(results(si('3'), false, false, {locator('3', 1)}));
  lost->set_repair_attempted(true);
  // The success flag is left at its default of false, which after an attempt counts as an
  // unsuccessful repair.
  lost->set_post_repair_results(results(si('3'), false, false, {locator('3', 1)}));
  // Unhealthy, no repair attempted: neither successful nor unsuccessful.
  auto left = std::make_shared<CheckAndRepairResults>(si('4'));
  left->set_pre_repair_results(results(si('4'), false, true));

  d.add_check_and_repair(healthy, {});
  d.add_check_and_repair(fixed, {"a"});
  d.add_check_and_repair(lost, {"b"});
  d.add_check_and_repair(left, {"c"});
  d.add_check_and_repair(nullptr, {"lit"});

  // Before repair only object 1 is healthy; afterwards 1 and 2 are, while 3 and 4 stay unhealthy.
  // Repairs were attempted on 2 and 3, and one succeeded. Corrupt shares fall from two, on 2 and
  // 3, to the one on 3. The null entry counts nowhere.
  EXPECT_EQ(d.get_counters(), (std::map<std::string, int64_t>{
                                  {"count-objects-checked", 4},
                                  {"count-objects-healthy-pre-repair", 1},
                                  {"count-objects-unhealthy-pre-repair", 3},
                                  {"count-objects-unrecoverable-pre-repair", 1},
                                  {"count-objects-healthy-post-repair", 2},
                                  {"count-objects-unhealthy-post-repair", 2},
                                  {"count-objects-unrecoverable-post-repair", 1},
                                  {"count-repairs-attempted", 2},
                                  {"count-repairs-successful", 1},
                                  {"count-repairs-unsuccessful", 1},
                                  {"count-corrupt-shares-pre-repair", 2},
                                  {"count-corrupt-shares-post-repair", 1},
                              }));
  ASSERT_EQ(d.get_remaining_corrupt_shares().size(), 1u);
  EXPECT_EQ(d.get_remaining_corrupt_shares()[0].storage_index, si('3'));
  // Compared by pointer: the tree keeps the object that was added, not a copy.
  EXPECT_EQ(d.get_all_results().at({"a"}), fixed);
  EXPECT_EQ(d.get_results_for_storage_index(si('4')), left);
  EXPECT_THROW(d.get_results_for_storage_index(si('9')), KeyError);
}

TEST(DeepCheckAndRepairResults, RepairCountersArePresentWithoutRepairs) {
  DeepCheckAndRepairResults d(std::nullopt);
  auto counters = d.get_counters();
  // The size guards against a key being left out while its value is zero; a new counter has to be
  // added to this number as well.
  EXPECT_EQ(counters.size(), 12u);
  EXPECT_EQ(counters.at("count-repairs-attempted"), 0);
}

}  // namespace
}  // namespace orvanta
