// The node's statistics: named counters, and the figures of registered
// producers, gathered for the statistics page and the `status` command.
//
//   auto stats = std::make_shared<StatsProvider>(clock);
//   stats->set_service_parent(node);     // starts the CPU monitor
//   stats->register_producer(storage_server);
//   stats->count("uploader.files_uploaded");
//   JsonValue s = stats->get_stats();    // {"counters": {...}, "stats": {...}}
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/interfaces_storage.h"
#include "platform/clock/clock.h"
#include "platform/service/service.h"

namespace orvanta {

// Samples the process's CPU time every POLL_INTERVAL seconds and reports
// its averages over the last 1, 5 and 15 minutes.
class CPUUsageMonitor : public platform::service::Service, public IStatsProducer {
 public:
  static constexpr size_t HISTORY_LENGTH = 15;
  static constexpr double POLL_INTERVAL = 60;

  // The process's CPU seconds so far (user and system).
  using CpuTime = std::function<double()>;
  static double process_cpu_time();

  // `cpu_time` is replaced in tests.
  explicit CPUUsageMonitor(platform::clock::Clock& clock, CpuTime cpu_time = process_cpu_time);
  ~CPUUsageMonitor() override;

  // Records the starting CPU time and takes the first sample at once.
  void start_service() override;
  boost::asio::awaitable<void> stop_service() override;

  // "cpu_monitor.{1,5,15}min_avg" once enough samples exist (a fraction of
  // one processor), and always "cpu_monitor.total", the CPU seconds used
  // since the start.
  JsonValue get_stats() override;

  // (wall-clock time, CPU time), oldest first; at most HISTORY_LENGTH + 1.
  const std::deque<std::pair<double, double>>& samples() const { return samples_; }

 private:
  void check();
  std::optional<double> average_n_minutes(size_t n) const;

  platform::clock::Clock& clock_;
  CpuTime cpu_time_;
  double initial_cpu_ = 0;
  std::deque<std::pair<double, double>> samples_;
  platform::clock::DelayedCall timer_;
};

// Named counters and the producers' figures. Its CPU monitor is a child
// service and the first producer.
class StatsProvider : public platform::service::MultiService {
 public:
  explicit StatsProvider(platform::clock::Clock& clock,
                         CPUUsageMonitor::CpuTime cpu_time = CPUUsageMonitor::process_cpu_time);

  // Adds delta to the named counter (absent counters start at 0).
  void count(std::string_view name, int64_t delta = 1);
  // Producers are asked in registration order.
  void register_producer(std::shared_ptr<IStatsProducer> producer);

  // {"counters": the counters, "stats": every producer's map merged in
  // registration order, a later entry replacing an earlier one}. Also
  // written to the event log at the noisy level.
  JsonValue get_stats() const;

  const JsonValue& counters() const { return *counters_; }
  const std::vector<std::shared_ptr<IStatsProducer>>& stats_producers() const { return producers_; }
  const std::shared_ptr<CPUUsageMonitor>& cpu_monitor() const { return cpu_monitor_; }

 private:
  // A JSON object, names in the order first counted (held by pointer so
  // that this header needs only the JSON declarations).
  std::shared_ptr<JsonValue> counters_;
  std::vector<std::shared_ptr<IStatsProducer>> producers_;
  std::shared_ptr<CPUUsageMonitor> cpu_monitor_;
};

}  // namespace orvanta
