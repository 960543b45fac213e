/*
 * Checks counters, the merging of producers and the CPU averages against a clock moved by hand and
 * a CPU reading set by the test, so no real time passes. The tests raise the reading and may then
 * advance the clock, which fires the monitor's timer and takes a sample. Each ends by stopping its
 * service on the event loop.
 */
#include "orvanta/stats.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "platform/clock/clock.h"

namespace orvanta {
namespace stats_test {

namespace asio = boost::asio;
using platform::clock::ManualClock;
using platform::clock::run_until_idle;

class FixedProducer : public IStatsProducer {
 public:
  explicit FixedProducer(JsonValue stats) : stats_(std::move(stats)) {}
  JsonValue get_stats() override { return stats_; }

 private:
  JsonValue stats_;
};

struct Fixture {
  asio::io_context io;
  ManualClock clock{io.get_executor(), 1000};
  double cpu = 5;  // the process's CPU seconds, as the monitor reads them

  // The stop is a coroutine that makes progress only while the loop runs; `done` shows that it
  // finished and is not still suspended.
  void stop(platform::service::Service& s) {
    bool done = false;
    asio::co_spawn(io, s.stop_service(), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      done = true;
    });
    run_until_idle(io);
    EXPECT_TRUE(done);
  }
};

TEST(StatsProvider, CountersAndProducersRightAfterStart) {
  Fixture f;
  auto stats = std::make_shared<StatsProvider>(f.clock, [&] { return f.cpu; });
  stats->register_producer(std::make_shared<FixedProducer>(
      JsonValue{{"node.uptime", 0.5}, {"storage_server.allocated", 1}}));
  stats->register_producer(std::make_shared<FixedProducer>(JsonValue{{"node.uptime", 2.0}}));
  stats->start_service();
  // The reading was 5 at the start, so the total becomes 0.25. Only one sample exists, so the
  // exact comparison below expects no averages.
  f.cpu = 5.25;

  stats->count("uploader.files_uploaded");
  stats->count("uploader.bytes_uploaded", 300);
  stats->count("uploader.files_uploaded", 2);
  JsonValue s = stats->get_stats();
  EXPECT_EQ(s["counters"],
            JsonValue({{"uploader.files_uploaded", 3}, {"uploader.bytes_uploaded", 300}}));
  EXPECT_FALSE(s["counters"].contains("downloader.files_downloaded"));
  // The CPU monitor first, then the others in order: the later uptime wins.
  EXPECT_EQ(s["stats"], JsonValue({{"cpu_monitor.total", 0.25},
                                   {"node.uptime", 2.0},
                                   {"storage_server.allocated", 1}}));
  f.stop(*stats);
}

TEST(CPUUsageMonitor, AveragesNeedEnoughSamplesAndOldOnesFallOut) {
  Fixture f;
  auto monitor = std::make_shared<CPUUsageMonitor>(f.clock, [&] { return f.cpu; });
  monitor->start_service();
  ASSERT_EQ(monitor->samples().size(), 1u);

  // Minute i uses 0.1 * i CPU seconds per second.
  auto minute = [&](int i) {
    // The reading must rise before the clock moves, since the sample is taken during advance().
    f.cpu += 6.0 * i;
    f.clock.advance(60);
  };
  minute(1);
  JsonValue s = monitor->get_stats();
  EXPECT_DOUBLE_EQ(s["cpu_monitor.1min_avg"].get<double>(), 0.1);
  EXPECT_FALSE(s.contains("cpu_monitor.5min_avg"));
  EXPECT_DOUBLE_EQ(s["cpu_monitor.total"].get<double>(), 6.0);

  for (int i = 2; i <= 5; ++i) minute(i);
  s = monitor->get_stats();
  EXPECT_DOUBLE_EQ(s["cpu_monitor.1min_avg"].get<double>(), 0.5);
  // Minutes 1 to 5 use 6 + 12 + 18 + 24 + 30 = 90 CPU seconds in 300 seconds.
  EXPECT_DOUBLE_EQ(s["cpu_monitor.5min_avg"].get<double>(), 0.3);
  EXPECT_FALSE(s.contains("cpu_monitor.15min_avg"));

  for (int i = 6; i <= 20; ++i) minute(i);
  EXPECT_EQ(monitor->samples().size(), CPUUsageMonitor::HISTORY_LENGTH + 1);
  // Of the 21 samples taken, the last 16 remain, so the oldest is the one from the end of minute
  // 5.
  EXPECT_DOUBLE_EQ(monitor->samples().front().first, 1000 + 5 * 60);
  s = monitor->get_stats();
  // Minutes 6 to 20: a mean of 1.3 processors.
  EXPECT_DOUBLE_EQ(s["cpu_monitor.15min_avg"].get<double>(), 1.3);

  f.stop(*monitor);
  // Each sample arms the next timer, so one would still be pending had the stop not cancelled it.
  EXPECT_TRUE(f.clock.pending_calls().empty());
}

}  // namespace stats_test
}  // namespace orvanta
