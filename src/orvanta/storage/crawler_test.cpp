/*
 * Tests the share crawler on real temporary directories with a hand-driven clock, so that hours of
 * crawling take no real time. Two time sources are at work: ManualClock decides when a slice
 * starts, while a separate budget number decides when a running slice has used up its time. Each
 * test builds buckets, starts a crawler, advances the clock past the slow start and then checks
 * the visited buckets, the state file or the next wake time. Restart tests stop one crawler and
 * give a second one the same state file.
 */
#include "orvanta/storage/crawler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/storage/test_values.h"
#include "orvanta/util/jsonutil.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::storage {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::clock::ManualClock;
using platform::testing::TempDir;
using testing::numbered_si_text;

// Lays a bucket out as the walk expects it: the first two characters of the storage index name the
// prefix directory, and the bucket directory sits inside it.
void make_bucket(const fs::path& sharedir, const std::string& si) {
  fs::path d = sharedir / si.substr(0, 2) / si;
  fs::create_directories(d);
  platform::testing::write_file(d / "0", "x");
}

// Walk steps recorded; every bucket costs `cost` seconds of budget time.
class RecordingCrawler : public ShareCrawler {
 public:
  // The base class reads budget time through the pointer that process_bucket advances, so only
  // visited buckets use up budget and a slice's length is exactly the sum of their costs. The
  // pointed-to number belongs to the caller and must outlive the crawler.
  RecordingCrawler(platform::clock::Clock& clock, std::string sharedir, std::string statefile,
                   double* budget, double cost)
      : ShareCrawler(clock, std::move(sharedir), std::move(statefile),
                     [budget] { return *budget; }),
        budget_(budget),
        cost_(cost) {}
  std::vector<std::string> visited;
  std::vector<int64_t> started, finished;

 protected:
  void started_cycle(int64_t cycle) override { started.push_back(cycle); }
  void process_bucket(int64_t, const std::string&, const std::string&,
                      const std::string& si) override {
    visited.push_back(si);
    *budget_ += cost_;
  }
  void finished_cycle(int64_t cycle) override { finished.push_back(cycle); }

 private:
  double* budget_;
  double cost_;
};

// Member order matters here: clock takes its executor from io, and both paths are built from tmp.
struct CrawlerTest : ::testing::Test {
  asio::io_context io;
  ManualClock clock{io.get_executor(), 1000.0};
  TempDir tmp;
  fs::path sharedir = tmp / "shares";
  std::string statefile = (tmp / "crawler.state.json").string();
  // Shared by the crawlers of a test and not reset between them; the expected sleeps still hold
  // because they depend on elapsed budget time, not on its absolute value.
  double budget = 0;

  void SetUp() override { fs::create_directories(sharedir); }
  // The detached coroutine needs the io context to run, so it is drained here. A following crawler
  // can then start from the state file without the old one still being at work.
  void stop(ShareCrawler& c) {
    asio::co_spawn(io, c.stop_service(), asio::detached);
    platform::clock::run_until_idle(io);
  }
};

TEST_F(CrawlerTest, FirstSliceAfterSlowStartAndWholeCycleInOrder) {
  std::vector<std::string> sis = {numbered_si_text("b2", 1), numbered_si_text("22", 2),
                                  numbered_si_text("22", 1), numbered_si_text("zz", 0),
                                  numbered_si_text("a7", 3)};
  for (auto& s : sis) make_bucket(sharedir, s);
  // A bucket below "incoming" is an upload in progress and must not be visited; its number 5
  // occurs nowhere else, so a visit would show up in the comparison.
  fs::create_directories(sharedir / "incoming" / "22" / numbered_si_text("22", 5));
  auto c = std::make_shared<RecordingCrawler>(clock, sharedir.string(), statefile, &budget, 0);
  c->start_service();
  // The clock starts at 1000 and the first slice is due 300 s later, so 1299.5 is still too early
  // and 1300.5 is past it.
  clock.advance(299.5);
  EXPECT_TRUE(c->visited.empty());
  EXPECT_FALSE(fs::exists(statefile));
  clock.advance(1);
  // The buckets were created out of order; the walk must sort by prefix and then by storage index
  // within a prefix.
  std::vector<std::string> expected = {numbered_si_text("22", 1), numbered_si_text("22", 2),
                                       numbered_si_text("a7", 3), numbered_si_text("b2", 1),
                                       numbered_si_text("zz", 0)};
  EXPECT_EQ(c->visited, expected);
  EXPECT_EQ(c->started, std::vector<int64_t>{0});
  EXPECT_EQ(c->finished, std::vector<int64_t>{0});
  Json st = util::jsonutil::loads(platform::testing::read_file(statefile));
  EXPECT_EQ(st["last-cycle-finished"], 0);
  EXPECT_TRUE(st["current-cycle"].is_null());
  // A finished cycle waits at least the minimum cycle time.
  ASSERT_TRUE(c->next_wake_time());
  EXPECT_DOUBLE_EQ(*c->next_wake_time(), 1300.0 + 300.0);
  Json p = c->get_progress();
  EXPECT_FALSE(p["cycle-in-progress"].get<bool>());
  EXPECT_DOUBLE_EQ(p["next-crawl-time"].get<double>(), 1600.0);
  // Moves the clock from 1300.5 to 1800.5, past the wake time of 1600, which is enough for exactly
  // one more cycle.
  clock.advance(300);
  EXPECT_EQ(c->finished, (std::vector<int64_t>{0, 1}));
  stop(*c);
}

TEST_F(CrawlerTest, SliceEndsOnBudgetAndRestartResumesAtTheSavedBucket) {
  std::vector<std::string> expected;
  for (const char* p : {"22", "33", "ab"})
    for (int i = 0; i < 3; ++i) {
      make_bucket(sharedir, numbered_si_text(p, i));
      expected.push_back(numbered_si_text(p, i));
    }
  auto c = std::make_shared<RecordingCrawler>(clock, sharedir.string(), statefile, &budget, 0.4);
  c->start_service();
  clock.advance(300);
  // 0.4 s per bucket: the budget of 1 s is passed after the third bucket.
  ASSERT_EQ(c->visited.size(), 3u);
  // Three buckets at 0.4 s make a slice of 1.2 s, and nine times that gives a sleep of 10.8 s.
  EXPECT_NEAR(*c->next_wake_time() - clock.now(), 1.2 * 9, 1e-9);
  Json progress = c->get_progress();
  EXPECT_TRUE(progress["cycle-in-progress"].get<bool>());
  // No prefix is complete yet: the index counts as -1.
  EXPECT_DOUBLE_EQ(progress["cycle-complete-percentage"].get<double>(), -100.0 / 1024);
  // The second slice is due after 10.8 s and the third only after 21.6 s, so 20 s lets exactly one
  // more slice run.
  clock.advance(20);
  ASSERT_EQ(c->visited.size(), 6u);
  stop(*c);
  std::vector<std::string> first = c->visited;

  auto c2 = std::make_shared<RecordingCrawler>(clock, sharedir.string(), statefile, &budget, 0.4);
  c2->start_service();
  // The new crawler goes through its own slow start of 300 s; the extra 20 s leave room for one
  // more slice should the cycle not end in the first.
  clock.advance(300 + 20);
  first.insert(first.end(), c2->visited.begin(), c2->visited.end());
  EXPECT_EQ(first, expected);
  EXPECT_TRUE(c2->started.empty());  // the cycle continued, it did not restart
  EXPECT_EQ(c2->finished, std::vector<int64_t>{0});
  stop(*c2);
}

// With a cost of 1.25 the slice ends after one bucket and sleeps 9 * 1.25 = 11.25 s. A cost of 40
// would give 360 s and is clipped to 299. At 0.3 both buckets fit into 0.6 s, the cycle ends and
// the minimum cycle time of 300 s applies instead.
TEST_F(CrawlerTest, SleepAfterSliceIsNineTimesItsLengthClipped) {
  struct Case {
    double cost;
    double sleep;
  } cases[] = {{1.25, 11.25}, {40, 299}, {0.3, 300}};  // the last finishes the cycle
  for (const auto& k : cases) {
    // Without removing the state file the next case would continue from the cycle of the previous
    // one.
    fs::remove_all(sharedir);
    fs::remove(statefile);
    make_bucket(sharedir, numbered_si_text("22", 0));
    make_bucket(sharedir, numbered_si_text("33", 0));
    auto c =
        std::make_shared<RecordingCrawler>(clock, sharedir.string(), statefile, &budget, k.cost);
    c->start_service();
    clock.advance(300);
    ASSERT_TRUE(c->next_wake_time());
    EXPECT_NEAR(*c->next_wake_time() - clock.now(), k.sleep, 1e-9) << k.cost;
    stop(*c);
  }
}

TEST_F(CrawlerTest, UnreadableStateFileGivesAFreshState) {
  make_bucket(sharedir, numbered_si_text("22", 0));
  // In turn: no JSON at all, JSON that is not an object, an unknown version, a cycle number of the
  // wrong type, and a last prefix that is not a valid one.
  const char* bad[] = {"not json", "[1, 2]", "{\"version\": 7}",
                       "{\"version\": 1, \"current-cycle\": \"x\"}",
                       "{\"version\": 1, \"current-cycle\": 3, \"last-complete-prefix\": \"!!\"}"};
  for (const char* text : bad) {
    platform::testing::write_file(statefile, text);
    auto c = std::make_shared<RecordingCrawler>(clock, sharedir.string(), statefile, &budget, 0);
    c->start_service();
    clock.advance(300);
    EXPECT_EQ(c->visited.size(), 1u) << text;
    // Cycle 0 shows that nothing was taken over from the damaged file, not even the cycle number 3
    // of the last text.
    EXPECT_EQ(c->finished, std::vector<int64_t>{0}) << text;
    Json st = util::jsonutil::loads(platform::testing::read_file(statefile));
    EXPECT_EQ(st["last-cycle-finished"], 0) << text;
    stop(*c);
  }
}

TEST_F(CrawlerTest, BucketCounterCountsAcrossARestartInTheMiddleOfACycle) {
  int n = 0;
  for (const char* p : {"22", "23", "m4", "zz"})
    for (int i = 0; i < 3; ++i, ++n) make_bucket(sharedir, numbered_si_text(p, i));
  // Every look at the budget clock costs 0.01 s: a slice covers about 100
  // prefixes, so the walk needs several slices.
  auto tick = [this] { return budget += 0.01; };
  auto c = std::make_shared<BucketCountingCrawler>(clock, sharedir.string(), statefile, tick);
  c->start_service();
  clock.advance(300);
  Json st = c->get_state();
  EXPECT_EQ(st["current-cycle"], 0);
  // The sample holds the cycle number and the bucket names; prefix "22" comes early enough to be
  // covered by the first slice.
  EXPECT_EQ(st["storage-index-samples"]["22"],
            Json::array({0, Json::array({numbered_si_text("22", 0), numbered_si_text("22", 1),
                                         numbered_si_text("22", 2)})}));
  stop(*c);

  auto c2 = std::make_shared<BucketCountingCrawler>(clock, sharedir.string(), statefile, tick);
  c2->start_service();
  clock.advance(300);
  // A cycle of 1024 prefixes at 0.01 s each needs about 11 slices with some 9 s of sleep between
  // them, so 200 s are ample; the bound keeps a stuck crawler from looping forever.
  for (int i = 0; i < 20 && c2->get_state()["last-cycle-finished"].is_null(); ++i)
    clock.advance(10);
  st = c2->get_state();
  EXPECT_EQ(st["last-cycle-finished"], 0);
  // All 12 buckets are counted although two crawlers shared the cycle, so the counts of the first
  // one came back from the state file.
  EXPECT_EQ(st["last-complete-bucket-count"], n);
  EXPECT_EQ(st["bucket-counts"].size(), 1u);
  EXPECT_EQ(st["bucket-counts"]["0"]["m4"], 3);
  EXPECT_GT(*c2->next_wake_time() - clock.now(), 3500);
  stop(*c2);
}

}  // namespace
}  // namespace orvanta::storage
