#include "orvanta/util/cputhreadpool.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace orvanta::util {

namespace asio = boost::asio;

struct CpuPool::Impl {
  explicit Impl(unsigned max) : max_threads(max), work(asio::make_work_guard(io)) {}

  const unsigned max_threads;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  mutable std::mutex mu;
  unsigned jobs = 0;     // counted in, not yet done
  unsigned threads = 0;  // running
  std::vector<std::thread> started;

  // A pool thread: runs jobs until the pool lets go of its work guard and
  // none is left.
  void serve() {
    pthread_setname_np(pthread_self(), "QuarnCPU");
    io.run();
    std::lock_guard lock(mu);
    --threads;
  }
};

CpuPool::CpuPool(unsigned max_threads)
    : impl_(std::make_unique<Impl>(max_threads != 0 ? max_threads : default_size())) {}

CpuPool::~CpuPool() {
  // Without the work guard each thread returns once the queued jobs are
  // done. The threads are joined, not only counted out: a thread's own
  // exit steps (the crypto library frees its per-thread state there) are
  // over before the pool, and perhaps the process, is gone.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    impl_->work.reset();
    threads = std::move(impl_->started);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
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
  for (; impl_->threads < impl_->max_threads; ++impl_->threads)
    impl_->started.emplace_back([impl = impl_.get()] { impl->serve(); });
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
