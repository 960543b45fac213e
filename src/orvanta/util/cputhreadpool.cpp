#include "orvanta/util/cputhreadpool.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace orvanta::util {

namespace asio = boost::asio;

struct CpuPool::Impl {
  Impl(unsigned max, double idle) : max_threads(max), idle(idle), work(asio::make_work_guard(io)) {}

  const unsigned max_threads;
  const std::chrono::duration<double> idle;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  mutable std::mutex mu;
  std::condition_variable ended;
  unsigned jobs = 0;     // counted in, not yet done
  unsigned threads = 0;  // running

  // A pool thread: runs jobs until none has come for `idle` and the other
  // threads can take every job counted in.
  void serve() {
    pthread_setname_np(pthread_self(), "QuarnCPU");
    for (;;) {
      // run_one_for() runs nothing once its time is up, so a zero wait
      // polls first.
      if (io.poll_one() > 0 ||
          io.run_one_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle)) > 0)
        continue;
      std::lock_guard lock(mu);
      // A job counted in but not yet posted needs a thread: each counted job
      // keeps one.
      if (jobs >= threads) continue;
      --threads;
      ended.notify_all();
      return;
    }
  }
};

CpuPool::CpuPool(unsigned max_threads, double idle_seconds)
    : impl_(std::make_unique<Impl>(max_threads != 0 ? max_threads : default_size(), idle_seconds)) {
}

CpuPool::~CpuPool() {
  // Without the work guard an idle thread stops waiting at once; the
  // threads finish the queued jobs first.
  std::unique_lock lock(impl_->mu);
  impl_->work.reset();
  impl_->ended.wait(lock, [&] { return impl_->threads == 0; });
}

unsigned CpuPool::default_size() {
  unsigned n = std::thread::hardware_concurrency();
  return n != 0 ? n : 1;
}

unsigned CpuPool::max_threads() const { return impl_->max_threads; }

unsigned CpuPool::thread_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->threads;
}

void CpuPool::job_queued() {
  std::lock_guard lock(impl_->mu);
  ++impl_->jobs;
  if (impl_->jobs <= impl_->threads || impl_->threads >= impl_->max_threads) return;
  ++impl_->threads;
  // Detached: the pool waits for its threads through `threads`, and a thread
  // touches nothing of the pool after counting itself out.
  std::thread([impl = impl_.get()] { impl->serve(); }).detach();
}

unsigned CpuPool::jobs_in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->jobs;
}

void CpuPool::job_done() {
  std::lock_guard lock(impl_->mu);
  --impl_->jobs;
}

asio::any_io_executor CpuPool::executor() const { return impl_->io.get_executor(); }

CpuPool& cpu_pool() {
  static CpuPool pool;
  return pool;
}

}  // namespace orvanta::util
