// Cost of logging 100,000 structured messages on the loop thread, and proof
// that a slow destination does not hold the loop up.
//
// The baseline is a raw in-memory append: the same message object built and
// stored in a ring of slots (so memory does not grow), with no router and no
// queue. Against it, in the same run: the router into a destination that
// stores into such a ring, the router into a rotating file behind its writer
// thread (the message is encoded on the loop thread and the line queued), and
// the router into a destination whose writes sleep (about 1 ms per 100
// lines, so writing everything takes about a second). For each: the loop
// thread's own CPU time per message and its ratio to the baseline, the wall
// time per message, and the slowest calls. The sleeping destination costs the
// loop about what the file does, while its writer is still busy long after
// the loop has finished.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/structlog/action.h"
#include "platform/structlog/destination.h"

namespace sl = platform::structlog;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 100000;

double thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

struct Timing {
  double cpu_ns;  // the loop thread's own CPU time per message
  double mean_ns;
  double max_ns;
  double p999_ns;
};

sl::Json fields_for(int i) {
  return sl::Json{
      {"storage_index", "aaaabbbbccccddddeeeeffffgg"}, {"shnum", i % 10}, {"size", 1 << 20}};
}

template <typename F>
Timing time_calls(F&& call) {
  std::vector<double> each;
  each.reserve(kMessages);
  double cpu0 = thread_cpu_ns();
  auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    auto t0 = Clock::now();
    call(i);
    each.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  double total = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  double cpu = thread_cpu_ns() - cpu0;
  std::sort(each.begin(), each.end());
  return {cpu / kMessages, total / kMessages, each.back(),
          each[static_cast<size_t>(kMessages * 0.999)]};
}

class SleepyOutput : public sl::Output {
 public:
  void write_line(std::string_view) override {
    if (++lines_ % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  uint64_t lines_ = 0;
};

constexpr size_t kRing = 1024;

class RingDestination : public sl::Destination {
 public:
  RingDestination() : slots_(kRing) {}
  void write(const sl::MessagePtr& m) override { slots_[next_++ % kRing] = m; }

 private:
  std::vector<sl::MessagePtr> slots_;
  size_t next_ = 0;
};

void report(const char* name, const Timing& t, double baseline) {
  std::printf(
      "%-34s cpu %6.0f ns/msg (ratio %5.2f)  wall %6.0f ns/msg  p99.9 %7.0f ns  max %9.0f ns\n",
      name, t.cpu_ns, t.cpu_ns / baseline, t.mean_ns, t.p999_ns, t.max_ns);
}

}  // namespace

int main() {
  // Raw in-memory append of the same message.
  std::vector<std::shared_ptr<const sl::Json>> raw(kRing);
  Timing base = time_calls([&](int i) {
    sl::Json m = sl::Json::object();
    m["timestamp"] = sl::now_timestamp();
    m["task_uuid"] = "c6a1cf3e-5b1e-4f55-9a2f-7e0a3c1f9d2b";
    m["task_level"] = sl::Json::array({1});
    m["message_type"] = "bench:share";
    sl::Json fields = fields_for(i);
    for (auto& kv : fields.items()) m[kv.key()] = kv.value();
    raw[static_cast<size_t>(i) % kRing] = std::make_shared<const sl::Json>(std::move(m));
  });

  Timing memory;
  {
    sl::Logger logger;
    logger.add_destination(std::make_shared<RingDestination>());
    memory =
        time_calls([&](int i) { sl::log_message("bench:share", fields_for(i), nullptr, &logger); });
  }

  std::filesystem::path dir = std::filesystem::temp_directory_path() / "structlog_bench";
  std::filesystem::remove_all(dir);
  Timing file;
  double file_drain_ms;
  {
    sl::Logger logger;
    auto dest = sl::open_destination(
        sl::parse_destination_description("file:" + (dir / "log.json").string()));
    logger.add_destination(dest);
    file =
        time_calls([&](int i) { sl::log_message("bench:share", fields_for(i), nullptr, &logger); });
    auto t0 = Clock::now();
    dest->close();
    file_drain_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  Timing slow;
  double slow_drain_ms;
  {
    sl::Logger logger;
    auto dest = std::make_shared<sl::ThreadedDestination>(std::make_unique<SleepyOutput>());
    logger.add_destination(dest);
    slow =
        time_calls([&](int i) { sl::log_message("bench:share", fields_for(i), nullptr, &logger); });
    auto t0 = Clock::now();
    dest->close();
    slow_drain_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  std::filesystem::remove_all(dir);

  std::printf("%d structured-log messages queued from one thread\n", kMessages);
  report("raw in-memory append (baseline)", base, base.cpu_ns);
  report("router -> in-memory ring", memory, base.cpu_ns);
  report("router -> rotating file (thread)", file, base.cpu_ns);
  report("router -> sleeping destination", slow, base.cpu_ns);
  double slow_enqueue_ms = slow.mean_ns * kMessages / 1e6;
  std::printf("file writer still busy after the loop: %.1f ms\n", file_drain_ms);
  std::printf("sleeping writer still busy after the loop: %.1f ms (%.1fx the loop's own %.1f ms)\n",
              slow_drain_ms, slow_drain_ms / slow_enqueue_ms, slow_enqueue_ms);
  return 0;
}
