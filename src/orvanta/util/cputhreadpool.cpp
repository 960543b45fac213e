#include "orvanta/util/cputhreadpool.h"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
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
  unsigned jobs = 0;  // counted in, not yet done
  // Empty until the first job, then all max_threads threads, until they are
  // joined: once it is filled the list never changes.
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
  }
};

CpuPool::CpuPool(unsigned max_threads)
    : impl_(std::make_unique<Impl>(max_threads != 0 ? max_threads : default_size())) {}

CpuPool::~CpuPool() {
  // Each thread returns once the queued jobs are done. The threads are
  // joined, not only left to end: a thread's own exit steps (the crypto
  // library frees its per-thread state there) are over before the pool,
  // and perhaps the process, is gone. The list stays in place (a job still
  // running may queue another, which then finds the threads started) and,
  // being full, is not changed while it is walked.
  size_t threads = 0;
  {
    std::lock_guard lock(impl_->mu);
    impl_->ending = true;
    threads = impl_->started.size();
  }
  impl_->ready.release(static_cast<std::ptrdiff_t>(threads));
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

void CpuPool::submit(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->jobs;
    impl_->queue.push_back(std::move(job));
    if (impl_->started.empty())
      while (impl_->started.size() < impl_->max_threads)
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

class CpuPool::ContextJobs final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ContextJobs(boost::asio::execution_context& ctx) : service(ctx) {}

  void add() {
    std::lock_guard lock(mu_);
    ++jobs_;
  }
  void remove() {
    std::lock_guard lock(mu_);
    if (--jobs_ == 0) none_left_.notify_all();
  }

 private:
  // Runs first as the context is destroyed (services shut down newest
  // first, so its scheduler is still whole): a job still out queues its
  // completion there, and the context destroys it with the rest.
  void shutdown() override {
    std::unique_lock lock(mu_);
    none_left_.wait(lock, [this] { return jobs_ == 0; });
  }

  std::mutex mu_;
  std::condition_variable none_left_;
  unsigned jobs_ = 0;
};

CpuPool::ContextJobs& CpuPool::count_in(boost::asio::execution_context& ctx) {
  auto& jobs = boost::asio::use_service<ContextJobs>(ctx);
  jobs.add();
  return jobs;
}

void CpuPool::count_out(ContextJobs& jobs) { jobs.remove(); }

CpuPool& cpu_pool() {
  static CpuPool pool;
  return pool;
}

}  // namespace orvanta::util
