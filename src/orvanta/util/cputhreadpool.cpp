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
  unsigned jobs = 0;  // counted in, not yet done
  // Empty until the first job, then all max_threads threads, until they are
  // joined: once it is filled the list never changes.
  std::vector<std::thread> started;

  // A pool thread: runs jobs until the pool lets go of its work guard and
  // none is left.
  void serve() {
    pthread_setname_np(pthread_self(), "QuarnCPU");
    io.run();
  }
};

CpuPool::CpuPool(unsigned max_threads)
    : impl_(std::make_unique<Impl>(max_threads != 0 ? max_threads : default_size())) {}

CpuPool::~CpuPool() {
  // Without the work guard each thread returns once the queued jobs are
  // done. The threads are joined, not only left to end: a thread's own exit
  // steps (the crypto library frees its per-thread state there) are over
  // before the pool, and perhaps the process, is gone. The list stays in
  // place (a job still running may queue another, which then finds the
  // threads started) and, being full, is not changed while it is walked.
  {
    std::lock_guard lock(impl_->mu);
    impl_->work.reset();
  }
  for (auto& t : impl_->started) {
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
  return static_cast<unsigned>(impl_->started.size());
}

void CpuPool::job_queued() {
  std::lock_guard lock(impl_->mu);
  ++impl_->jobs;
  if (!impl_->started.empty()) return;
  while (impl_->started.size() < impl_->max_threads)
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
