#include "orvanta/util/cputhreadpool.h"

#include <pthread.h>
#include <sched.h>

#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace orvanta::util {

struct CpuPool::Impl {
  explicit Impl(unsigned max) : max_threads(max) {}

  const unsigned max_threads;
  mutable std::mutex mu;
  std::deque<std::unique_ptr<Job>> queue;
  // One release per queued job, and one per thread when the pool ends. A
  // release never blocks, whoever holds the waiting threads.
  std::counting_semaphore<> ready{0};
  bool ending = false;
  unsigned jobs = 0;     // counted in, not yet done
  unsigned threads = 0;  // running
  std::vector<std::thread> started;

  // A pool thread: runs jobs until the pool ends and none is left.
  void serve() {
    pthread_setname_np(pthread_self(), "QuarnCPU");
    // A batch thread does not preempt the thread it wakes beside (the loop,
    // which handed it the job) and is otherwise scheduled as before.
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    while (true) {
      ready.acquire();
      std::unique_ptr<Job> job;
      {
        std::lock_guard lock(mu);
        if (queue.empty()) {
          if (ending) break;
          continue;
        }
        job = std::move(queue.front());
        queue.pop_front();
      }
      job->run();
    }
    std::lock_guard lock(mu);
    --threads;
  }
};

CpuPool::CpuPool(unsigned max_threads)
    : impl_(std::make_unique<Impl>(max_threads != 0 ? max_threads : default_size())) {}

CpuPool::~CpuPool() {
  // Each thread returns once the queued jobs are done. The threads are
  // joined, not only counted out: a thread's own exit steps (the crypto
  // library frees its per-thread state there) are over before the pool,
  // and perhaps the process, is gone.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    impl_->ending = true;
    threads = std::move(impl_->started);
  }
  impl_->ready.release(static_cast<std::ptrdiff_t>(threads.size()));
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

void CpuPool::submit(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->jobs;
    impl_->queue.push_back(std::move(job));
    for (; impl_->threads < impl_->max_threads; ++impl_->threads)
      impl_->started.emplace_back([impl = impl_.get()] { impl->serve(); });
  }
  impl_->ready.release();
}

unsigned CpuPool::jobs_in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->jobs;
}

void CpuPool::job_done() {
  std::lock_guard lock(impl_->mu);
  --impl_->jobs;
}

CpuPool& cpu_pool() {
  static CpuPool pool;
  return pool;
}

}  // namespace orvanta::util
