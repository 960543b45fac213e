#include "orvanta/util/cputhreadpool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/util/deferredutil.h"

namespace orvanta::util {
namespace {

namespace asio = boost::asio;

// Spawns `body` on `io` and runs the loop until everything has finished;
// rethrows what escaped the body.
void run_on_loop(asio::io_context& io, asio::awaitable<void> body) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

struct Where {
  std::thread::id thread;
  std::string name;
};

Where where_am_i() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return {std::this_thread::get_id(), name};
}

TEST(CpuPool, RunsOnANamedPoolThreadAndResumesOnTheLoop) {
  asio::io_context io;
  CpuPool pool(2);
  EXPECT_EQ(pool.thread_count(), 0u);  // started with the first job
  Where job, resumed;
  int sum = 0;
  run_on_loop(io, [&]() -> asio::awaitable<void> {
    job = co_await pool.defer_to_thread([] { return where_am_i(); });
    resumed = where_am_i();
    std::vector<int> values{1, 2, 3};
    auto add = [v = std::move(values)] {
      int s = 0;
      for (int x : v) s += x;
      return s;
    };
    sum = co_await pool.defer_to_thread(std::move(add));
    co_await pool.defer_to_thread([] {});
  }());
  EXPECT_EQ(job.name, "QuarnCPU");
  EXPECT_NE(job.thread, std::this_thread::get_id());
  EXPECT_EQ(resumed.thread, std::this_thread::get_id());
  EXPECT_EQ(sum, 6);
  EXPECT_EQ(pool.thread_count(), 2u);  // every thread, though one job at a time ran
}

TEST(CpuPool, AResumedAwaiterNoLongerCountsItsJob) {
  asio::io_context io;
  CpuPool pool(1);
  int seen_in_flight = 0;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2000; ++i) {
          co_await pool.defer_to_thread([] {});
          if (pool.jobs_in_flight() != 0) ++seen_in_flight;
        }
      },
      [&](std::exception_ptr) { done = true; });
  // Polled without sleeping, so that a completion runs as soon as it is queued.
  while (!done) io.poll();
  EXPECT_EQ(seen_in_flight, 0);
}

TEST(CpuPool, ExceptionsReachTheAwaitingCoroutine) {
  asio::io_context io;
  CpuPool pool(1);
  std::string caught;
  run_on_loop(io, [&]() -> asio::awaitable<void> {
    try {
      co_await pool.defer_to_thread([]() -> int { throw ValueError("bad parameters"); });
    } catch (const ValueError& e) {
      caught = e.what();
    }
  }());
  EXPECT_EQ(caught, "bad parameters");
}

TEST(CpuPool, ParallelJobsUseAtMostMaxThreads) {
  asio::io_context io;
  CpuPool pool(2);
  struct Counters {
    std::atomic<int> running{0}, peak{0};
  };
  auto counters = std::make_shared<Counters>();
  std::vector<int> results;
  run_on_loop(io, [&]() -> asio::awaitable<void> {
    std::vector<asio::awaitable<int>> jobs;
    for (int i = 0; i < 6; ++i) {
      jobs.push_back(pool.defer_to_thread([c = counters, i] {
        int now = ++c->running;
        int seen = c->peak.load();
        while (now > seen && !c->peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        --c->running;
        return i * i;
      }));
    }
    results = co_await gather_results(std::move(jobs));
  }());
  EXPECT_EQ(results, (std::vector<int>{0, 1, 4, 9, 16, 25}));
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_LE(counters->peak.load(), 2);
}

TEST(CpuPool, ThreadsStayBetweenRunsOfJobs) {
  // The same threads serve a later run of jobs: none ends while idle, none
  // starts for more work.
  asio::io_context io;
  CpuPool pool(3);
  std::set<std::thread::id> seen;
  for (int round = 0; round < 2; ++round) {
    run_on_loop(io, [&]() -> asio::awaitable<void> {
      std::vector<asio::awaitable<std::thread::id>> jobs;
      for (int i = 0; i < 12; ++i)
        jobs.push_back(pool.defer_to_thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return std::this_thread::get_id();
        }));
      for (auto id : co_await gather_results(std::move(jobs))) seen.insert(id);
    }());
    io.restart();
    EXPECT_EQ(pool.thread_count(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // idle for a while
  }
  EXPECT_LE(seen.size(), 3u);
}

TEST(CpuPool, TheLoopRunsWhileAJobRuns) {
  // Once started, the job waits for a flag that only the loop sets; were the
  // loop blocked by the job, the flag would never come and the job would
  // give up.
  asio::io_context io;
  CpuPool pool(1);
  struct Flags {
    std::atomic<bool> started{false}, go{false};
  };
  auto flags = std::make_shared<Flags>();
  std::function<void()> answer = [&] {
    if (flags->started) {
      flags->go = true;
    } else {
      asio::post(io, answer);
    }
  };
  bool saw_go = false;
  run_on_loop(io, [&]() -> asio::awaitable<void> {
    asio::post(io, answer);
    auto wait_for_go = [flags] {
      flags->started = true;
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!flags->go && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      return flags->go.load();
    };
    saw_go = co_await pool.defer_to_thread(std::move(wait_for_go));
  }());
  EXPECT_TRUE(saw_go);
}

TEST(CpuPool, AnAwaiterCancelledAfterTheJobEndedLeavesNothingForThePoolToTouch) {
  // A job awaited in a race against a timer, where the timer's completion
  // reaches the loop just before the job's: the race then cancels the
  // job's branch although the job has already ended on the pool. The
  // cancellation must stay on the loop; forwarded to the pool, it would
  // run there on the job's finished, freed state.
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  CpuPool pool(1);
  struct Flags {
    std::atomic<bool> a_started{false}, release_a{false}, a_finished{false};
    bool rival_waiting = false;
  };
  auto flags = std::make_shared<Flags>();
  auto wait_for = [](const std::atomic<bool>& flag) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!flag && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
  };
  asio::steady_timer rival_timer(io, std::chrono::hours(1));
  // Runs on the loop once both branches wait: queues the timer's completion,
  // lets the job end and waits until the job's completion is queued too.
  std::function<void()> order = [&] {
    if (!flags->a_started || !flags->rival_waiting) {
      asio::post(io, order);
      return;
    }
    rival_timer.cancel();
    flags->release_a = true;
    wait_for(flags->a_finished);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  size_t winner = 0;
  run_on_loop(io, [&]() -> asio::awaitable<void> {
    auto job_a = [flags, wait_for] {
      flags->a_started = true;
      wait_for(flags->release_a);
      flags->a_finished = true;
      return 42;
    };
    auto rival = [&]() -> asio::awaitable<void> {
      flags->rival_waiting = true;
      boost::system::error_code ec;
      co_await rival_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    asio::post(io, order);
    auto a = pool.defer_to_thread(std::move(job_a));
    auto result = co_await (std::move(a) || rival());
    winner = result.index();
  }());
  EXPECT_EQ(winner, 1u);
  // The pool is still usable.
  io.restart();
  int v = 0;
  run_on_loop(io, [&]() -> asio::awaitable<void> {
    v = co_await pool.defer_to_thread([] { return 7; });
  }());
  EXPECT_EQ(v, 7);
}

TEST(CpuPool, ALoopDestroyedWhileItsJobRunsWaitsForTheJobToQueueItsCompletion) {
  // Without the wait, the job would queue its completion on the freed loop.
  CpuPool pool(1);
  struct Flags {
    std::atomic<bool> started{false}, release{false}, finished{false};
  };
  auto flags = std::make_shared<Flags>();
  bool resumed = false;
  std::thread releaser;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto job = [flags] {
            flags->started = true;
            while (!flags->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            flags->finished = true;
          };
          co_await pool.defer_to_thread(std::move(job));
          resumed = true;
        },
        asio::detached);
    while (!flags->started) io.poll();
    releaser = std::thread([flags] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      flags->release = true;
    });
  }
  EXPECT_TRUE(flags->finished);
  EXPECT_FALSE(resumed);  // the completion was destroyed with the loop
  releaser.join();
}

TEST(CpuPool, ProcessWidePool) {
  EXPECT_EQ(&cpu_pool(), &cpu_pool());
  EXPECT_EQ(cpu_pool().max_threads(), CpuPool::default_size());
  asio::io_context io;
  int v = 0;
  run_on_loop(io,
              [&]() -> asio::awaitable<void> { v = co_await defer_to_thread([] { return 7; }); }());
  EXPECT_EQ(v, 7);
}

}  // namespace
}  // namespace orvanta::util
