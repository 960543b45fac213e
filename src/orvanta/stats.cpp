/*
 * Gathers named counters and the figures of registered producers into one JSON value. Starting the
 * CPU monitor takes a first sample and arms a timer that takes another each minute; averages are
 * worked out from two stored samples when figures are requested. The provider holds the monitor
 * both as a child service, which ties its start and stop to the provider's, and as its first
 * producer.
 */
#include "orvanta/stats.h"

#include <time.h>

#include <nlohmann/json.hpp>

#include "orvanta/util/log.h"

namespace orvanta {

double CPUUsageMonitor::process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

CPUUsageMonitor::CPUUsageMonitor(platform::clock::Clock& clock, CpuTime cpu_time)
    : clock_(clock), cpu_time_(std::move(cpu_time)) {}

CPUUsageMonitor::~CPUUsageMonitor() { timer_.cancel(); }

void CPUUsageMonitor::start_service() {
  Service::start_service();
  // Read again at every start, so the reported total counts from the latest one.
  initial_cpu_ = cpu_time_();
  check();
}

boost::asio::awaitable<void> CPUUsageMonitor::stop_service() {
  timer_.cancel();
  co_await Service::stop_service();
}

void CPUUsageMonitor::check() {
  samples_.emplace_back(clock_.now(), cpu_time_());
  while (samples_.size() > HISTORY_LENGTH + 1) samples_.pop_front();
  // The call refers to this monitor: stopping or destroying it cancels the call.
  timer_ = clock_.call_later(POLL_INTERVAL, [this] { check(); });
}

std::optional<double> CPUUsageMonitor::average_n_minutes(size_t n) const {
  // n intervals need n + 1 samples: a 5-minute average compares the newest of six with the oldest
  // of them.
  if (samples_.size() < n + 1) return std::nullopt;
  const auto& last = samples_.back();
  const auto& first = samples_[samples_.size() - n - 1];
  double elapsed = last.first - first.first;
  // Samples taken without time passing (a stopped clock) give no average.
  if (elapsed <= 0) return std::nullopt;
  // Several busy threads can push this above 1: 90 CPU seconds within 60 seconds give 1.5.
  return (last.second - first.second) / elapsed;
}

JsonValue CPUUsageMonitor::get_stats() {
  JsonValue s = JsonValue::object();
  const std::pair<size_t, const char*> averages[] = {
      {1, "cpu_monitor.1min_avg"}, {5, "cpu_monitor.5min_avg"}, {15, "cpu_monitor.15min_avg"}};
  for (auto [n, name] : averages)
    if (auto avg = average_n_minutes(n)) s[name] = *avg;
  s["cpu_monitor.total"] = cpu_time_() - initial_cpu_;
  return s;
}

StatsProvider::StatsProvider(platform::clock::Clock& clock, CPUUsageMonitor::CpuTime cpu_time)
    : counters_(std::make_shared<JsonValue>(JsonValue::object())),
      cpu_monitor_(std::make_shared<CPUUsageMonitor>(clock, std::move(cpu_time))) {
  add_service(cpu_monitor_);
  register_producer(cpu_monitor_);
}

void StatsProvider::count(std::string_view name, int64_t delta) {
  // Looking up an absent name inserts null, which the next line counts as 0.
  JsonValue& c = (*counters_)[std::string(name)];
  c = (c.is_null() ? 0 : c.get<int64_t>()) + delta;
}

void StatsProvider::register_producer(std::shared_ptr<IStatsProducer> producer) {
  producers_.push_back(std::move(producer));
}

JsonValue StatsProvider::get_stats() const {
  JsonValue stats = JsonValue::object();
  for (const auto& p : producers_) {
    // Kept in a variable because items() refers to the object it walks and does not own it.
    JsonValue figures = p->get_stats();
    for (auto& [name, value] : figures.items()) stats[name] = value;
  }
  JsonValue ret = {{"counters", *counters_}, {"stats", std::move(stats)}};
  log::msg(log::Format{"get_stats() -> %(stats)s"}, {{"stats", ret.dump()}, {"level", log::NOISY}});
  return ret;
}

}  // namespace orvanta
