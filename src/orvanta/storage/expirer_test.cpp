/*
 * Tests the lease checker against real share files whose leases are dated relative to a
 * hand-driven clock. The usual path is to write shares, start a crawler, advance the clock by the
 * slow start of 360 s and then look at which files remain and what the history record of cycle 0
 * says. The budget clock normally stands still, so a whole cycle fits into one slice; the restart
 * test uses a ticking one to split the cycle. State and history files lie beside the share
 * directory, and successive crawlers in a test share them.
 */
#include "orvanta/storage/expirer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "orvanta/storage/immutable.h"
#include "orvanta/storage/lease.h"
#include "orvanta/storage/mutable.h"
#include "orvanta/storage/test_values.h"
#include "orvanta/util/jsonutil.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::storage {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::clock::ManualClock;
using platform::testing::TempDir;

constexpr double kDay = 86400;
constexpr double kNow = 1.7e9;

using namespace testing;

struct LeaseCheckerTest : ::testing::Test {
  asio::io_context io;
  // Starts 360 s early so that the first slice runs exactly at kNow.
  ManualClock clock{io.get_executor(), kNow - 360};
  TempDir tmp;
  fs::path sharedir = tmp / "shares";
  std::string statefile = (tmp / "lease_checker.state.json").string();
  std::string historyfile = (tmp / "lease_checker.history.json").string();
  double budget = 0;

  void SetUp() override { fs::create_directories(sharedir); }

  // Follows the layout the crawler walks: prefix directory, bucket directory, then a file named by
  // the share number.
  std::string share_path(const std::string& si, int shnum = 0) {
    return (sharedir / si.substr(0, 2) / si / std::to_string(shnum)).string();
  }
  // An immutable share whose one lease was granted at `granted`.
  std::string immutable_share(const std::string& si, double granted, char who = 'a') {
    std::string p = share_path(si);
    ShareFile sf = ShareFile::create(p, 0);
    // The cancel secret uses the letter after the renew secret's, so the default 'a' gives
    // cancel('b'). LeasesSharingACancelSecretExpireTogether depends on that.
    sf.add_lease(
        LeaseInfo(1, renew(who), cancel(static_cast<char>(who + 1)), granted + LEASE_PERIOD));
    return p;
  }
  std::string mutable_share(const std::string& si, double granted) {
    std::string p = share_path(si);
    fs::create_directories(fs::path(p).parent_path());
    MutableShareFile sf = create_mutable_sharefile(p, nodeid('n'), enabler('w'));
    sf.add_lease(std::nullopt,
                 LeaseInfo(1, renew('r'), cancel('c'), granted + LEASE_PERIOD, nodeid('n')));
    return p;
  }
  std::shared_ptr<LeaseCheckingCrawler> crawler(ExpirationSettings s,
                                                ShareCrawler::TimeSource t = {}) {
    // A budget clock that never moves means a slice never runs out of time, so one slice does the
    // whole cycle.
    if (!t) t = [] { return 0.0; };
    return std::make_shared<LeaseCheckingCrawler>(clock, sharedir.string(), statefile, historyfile,
                                                  std::move(s), t);
  }
  // Runs the io context until the stop has been carried out, so that the next crawler can use the
  // same files.
  void stop(ShareCrawler& c) {
    asio::co_spawn(io, c.stop_service(), asio::detached);
    platform::clock::run_until_idle(io);
  }
};

// Each case has three buckets with one share each: an immutable and a mutable one with leases 32
// days old, and an immutable one with a lease one day old. The first two have outlived the lease
// period, the third has not.
TEST_F(LeaseCheckerTest, ExpirationModes) {
  struct Case {
    const char* name;
    ExpirationSettings settings;
    bool old_imm_gone, new_imm_gone, old_mut_gone;
    int configured_shares, actual_shares;
  };
  ExpirationSettings no_mutable;
  no_mutable.enabled = true;
  no_mutable.sharetypes_to_expire = {"immutable"};
  Case cases[] = {
      {"disabled", {}, false, false, false, 2, 0},
      {"age",
       {true, "age", std::nullopt, std::nullopt, {"mutable", "immutable"}},
       true,
       false,
       true,
       2,
       2},
      {"age, mutable kept", no_mutable, true, false, false, 1, 1},
      {"age override half a day",
       {true, "age", kDay / 2, std::nullopt, {"mutable", "immutable"}},
       true,
       true,
       true,
       3,
       3},
      // The new lease was granted one day ago: just before the cutoff it
      // expires, just after it does not.
      {"cutoff after renewal",
       {true, "cutoff-date", std::nullopt, -kDay + 1, {"mutable", "immutable"}},
       true,
       true,
       true,
       3,
       3},
      {"cutoff before renewal",
       {true, "cutoff-date", std::nullopt, -kDay - 1, {"mutable", "immutable"}},
       true,
       false,
       true,
       2,
       2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Removes the state and history files too, so every case begins with cycle 0 and its record is
    // found under "0".
    fs::remove_all(tmp.path());
    fs::create_directories(sharedir);
    // Times relative to the moment of the first slice.
    const double now = clock.now() + 360;
    ExpirationSettings settings = k.settings;
    // The table holds offsets from the first slice. An offset of -86399 puts the cutoff one second
    // after the new lease's grant at -86400, so it expires; -86401 puts it one second before, so
    // it stays.
    if (settings.cutoff_date) *settings.cutoff_date += now;
    std::string old_imm = immutable_share(numbered_si_text("22", 0), now - 32 * kDay);
    std::string new_imm = immutable_share(numbered_si_text("a3", 0), now - kDay);
    std::string old_mut = mutable_share(numbered_si_text("zz", 0), now - 32 * kDay);
    auto c = crawler(settings);
    c->start_service();
    clock.advance(360);
    EXPECT_EQ(!fs::exists(old_imm), k.old_imm_gone);
    EXPECT_EQ(!fs::exists(new_imm), k.new_imm_gone);
    EXPECT_EQ(!fs::exists(old_mut), k.old_mut_gone);
    Json hist = c->read_history();
    ASSERT_TRUE(hist.contains("0"));
    const Json& rec = hist["0"]["space-recovered"];
    EXPECT_EQ(rec["examined-shares"], 3);
    EXPECT_EQ(rec["examined-buckets"], 3);
    EXPECT_EQ(rec["examined-shares-mutable"], 1);
    EXPECT_EQ(rec["original-shares"], 2);  // by the leases' own times
    EXPECT_EQ(rec["original-buckets"], 2);
    EXPECT_EQ(rec["configured-shares"], k.configured_shares);
    EXPECT_EQ(rec["actual-shares"], k.actual_shares);
    // Equal to the number of shares because each bucket holds just one.
    EXPECT_EQ(rec["actual-buckets"], k.actual_shares);
    EXPECT_EQ(hist["0"]["leases-per-share-histogram"], Json({{"1", 3}}));
    // One day falls into the range starting at 86400, and 32 days into the one starting at 32 *
    // 86400 = 2764800. Cancelled leases are included, as ages are counted first.
    EXPECT_EQ(hist["0"]["lease-age-histogram"],
              Json::array({Json::array({86400, 172800, 1}), Json::array({2764800, 2851200, 2})}));
    EXPECT_EQ(hist["0"]["expiration-enabled"], k.settings.enabled);
    // Start and finish are the same moment because the manual clock does not move during a slice.
    EXPECT_EQ(hist["0"]["cycle-start-finish-times"], Json::array({now, now}));
    EXPECT_FALSE(c->get_state().contains("cycle-to-date"));
    EXPECT_NEAR(*c->next_wake_time() - clock.now(), 43200, 1);
    stop(*c);
  }
}

TEST_F(LeaseCheckerTest, CorruptSharesAreListedKeptAndNotFatal) {
  std::string si = numbered_si_text("m2", 1);
  fs::create_directories(fs::path(share_path(si)).parent_path());
  // Two bytes that do not parse as a share container. The expired share next to it proves that the
  // walk goes on after the failure.
  platform::testing::write_file(share_path(si), "xx");
  std::string good = immutable_share(numbered_si_text("m3", 0), kNow - 40 * kDay);
  ExpirationSettings s;
  s.enabled = true;
  auto c = crawler(s);
  c->start_service();
  clock.advance(360);
  EXPECT_TRUE(fs::exists(share_path(si)));
  EXPECT_FALSE(fs::exists(good));
  Json rec = c->read_history()["0"];
  EXPECT_EQ(rec["corrupt-shares"], Json::array({Json::array({si, 0})}));
  EXPECT_EQ(rec["space-recovered"]["examined-buckets-unknown"], 1);
  // Only the bucket of the good share counts as recovered; a corrupt share counts as kept.
  EXPECT_EQ(rec["space-recovered"]["actual-buckets"], 1);
  stop(*c);
}

TEST_F(LeaseCheckerTest, LeasesSharingACancelSecretExpireTogether) {
  // Any client can give two leases one cancel secret (add_lease with a new
  // renew secret): cancelling by it removes both, once, and the share is not
  // taken for corrupt.
  const double now = clock.now() + 360;
  // The expiry time of a lease granted 32 days ago, which is already in the past.
  const double expired = now - 32 * kDay + LEASE_PERIOD;
  std::string imm = immutable_share(numbered_si_text("b2", 0), now - 32 * kDay, 'a');
  // Same cancel secret as the lease made by immutable_share, but a different renew secret, so it
  // is a second lease rather than a renewal.
  ShareFile(imm).add_lease(LeaseInfo(1, renew('x'), cancel('b'), expired));
  std::string kept = share_path(numbered_si_text("b3", 0));
  {
    ShareFile sf = ShareFile::create(kept, 0);
    sf.add_lease(LeaseInfo(1, renew('p'), cancel('q'), expired));
    sf.add_lease(LeaseInfo(1, renew('s'), cancel('q'), expired));
    // Valid for another day and under its own cancel secret, so it must survive the cancelling of
    // the two others.
    sf.add_lease(LeaseInfo(1, renew('t'), cancel('u'), now + kDay));
  }
  std::string mut = mutable_share(numbered_si_text("b4", 0), now - 32 * kDay);
  MutableShareFile(mut).add_lease(std::nullopt,
                                  LeaseInfo(1, renew('x'), cancel('c'), expired, nodeid('n')));
  ExpirationSettings s;
  s.enabled = true;
  auto c = crawler(s);
  c->start_service();
  clock.advance(360);
  EXPECT_FALSE(fs::exists(imm));
  EXPECT_FALSE(fs::exists(mut));
  ASSERT_TRUE(fs::exists(kept));
  auto left = ShareFile(kept).get_leases();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].is_renew_secret(renew('t')));
  Json rec = c->read_history()["0"];
  EXPECT_EQ(rec["corrupt-shares"], Json::array());
  // Both fully expired shares are counted once each, although each held two leases.
  EXPECT_EQ(rec["space-recovered"]["actual-shares"], 2);
  // These are the counts before cancelling: two shares with two leases and one with three,
  // although a single lease is left in the latter.
  EXPECT_EQ(rec["leases-per-share-histogram"], Json({{"2", 2}, {"3", 1}}));
  stop(*c);
}

TEST_F(LeaseCheckerTest, RestartMidCycleKeepsStatisticsComplete) {
  int n = 0;
  for (const char* p : {"22", "4f", "qq", "z7"})
    for (int i = 0; i < 3; ++i, ++n) immutable_share(numbered_si_text(p, i), kNow - 2.5 * kDay);
  // Every look at the budget clock costs 0.05 s, so a slice ends long before all prefixes are
  // walked and the first crawler is stopped in mid-cycle.
  auto tick = [this] { return budget += 0.05; };
  auto c = crawler({}, tick);
  c->start_service();
  clock.advance(360);
  Json st = c->get_state();
  ASSERT_TRUE(st.contains("cycle-to-date"));
  EXPECT_TRUE(st["estimated-remaining-cycle"]["space-recovered"].contains("examined-shares"));
  stop(*c);

  auto c2 = crawler({}, tick);
  c2->start_service();
  clock.advance(360);
  // Steps through the remaining slices; the bound of 400 steps ends the loop if the cycle never
  // finishes.
  for (int i = 0; i < 400 && !c2->read_history().contains("0"); ++i) clock.advance(10);
  Json rec = c2->read_history()["0"];
  // All 12 shares appear exactly once: none was lost with the first crawler and none was counted
  // again by the second.
  EXPECT_EQ(rec["space-recovered"]["examined-shares"], n);
  EXPECT_EQ(rec["space-recovered"]["examined-buckets"], n);
  EXPECT_EQ(rec["leases-per-share-histogram"], Json({{"1", n}}));
  EXPECT_EQ(rec["lease-age-histogram"], Json::array({Json::array({172800, 259200, n})}));
  stop(*c2);
}

TEST_F(LeaseCheckerTest, HistoryKeepsTheTenNewestCycles) {
  immutable_share(numbered_si_text("22", 0), kNow);
  // The constructor leaves an existing file alone, so the garbage is still there when cycle 0 ends
  // and has to be replaced by a new history.
  platform::testing::write_file(historyfile, "garbage");
  auto c = crawler({});
  c->start_service();
  clock.advance(360);
  // Each step is one minimum cycle time of 12 hours, so cycles 1 to 11 follow cycle 0. Of these
  // twelve the two oldest, 0 and 1, are dropped.
  for (int i = 0; i < 11; ++i) clock.advance(43200);
  Json h = c->read_history();
  EXPECT_EQ(h.size(), 10u);
  EXPECT_FALSE(h.contains("1"));
  EXPECT_TRUE(h.contains("2"));
  EXPECT_TRUE(h.contains("11"));
  stop(*c);
}

TEST_F(LeaseCheckerTest, UnknownModeIsRefused) {
  ExpirationSettings s;
  s.mode = "whenever";
  try {
    // The constructor throws, so no crawler comes into being and nothing needs to be stopped.
    crawler(s);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "GC mode 'whenever' must be 'age' or 'cutoff-date'");
  }
}

}  // namespace
}  // namespace orvanta::storage
