#include "orvanta/util/cputhreadpool.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace orvanta::util {

namespace asio = boost::asio;

struct CpuPool::Impl {
  explicit Impl(unsigned max) : max_threads(max), work(asio::make_work_guard(io)) {}

  const unsigned max_threads;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  mutable std::mutex mu;
  std::condition_variable ended;
  unsigned jobs = 0;     // counted in, not yet done
  unsigned threads = 0;  // running

  // A pool thread: runs jobs until the pool lets go of its work guard and
  // none is left.
  void serve() {
    pthread_setname_np(pthread_self(), "QuarnCPU");
    io.run();
    std::lock_guard lock(mu);
    --threads;
    ended.notify_all();
  }
};

CpuPool::CpuPool(unsigned max_threads)
    : impl_(std::make_unique<Impl>(max_threads != 0 ? max_threads : default_size())) {}

CpuPool::~CpuPool() {
  // Without the work guard each thread returns once the queued jobs are
  // done.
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
  if (impl_->threads != 0) return;
  // Detached: the pool waits for its threads through `threads`, and a thread
  // touches nothing of the pool after counting itself out.
  for (; impl_->threads < impl_->max_threads; ++impl_->threads)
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
