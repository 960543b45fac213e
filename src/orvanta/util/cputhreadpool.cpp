#include "orvanta/util/cputhreadpool.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace orvanta::util {

namespace asio = boost::asio;

struct CpuPool::Impl {
  explicit Impl(unsigned max) : max_threads(max), work(asio::make_work_guard(io)) {}

  const unsigned max_threads;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  mutable std::mutex mu;
  unsigned jobs = 0;  // queued or running
  std::vector<std::jthread> threads;
};

CpuPool::CpuPool(unsigned max_threads)
    : impl_(std::make_unique<Impl>(max_threads != 0 ? max_threads : default_size())) {}

CpuPool::~CpuPool() {
  // The threads finish the queued jobs, then run() returns for lack of work.
  impl_->work.reset();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads = std::move(impl_->threads);
  }
  threads.clear();  // joins
}

unsigned CpuPool::default_size() {
  unsigned n = std::thread::hardware_concurrency();
  return n != 0 ? n : 1;
}

unsigned CpuPool::max_threads() const { return impl_->max_threads; }

unsigned CpuPool::thread_count() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<unsigned>(impl_->threads.size());
}

void CpuPool::job_queued() {
  std::lock_guard lock(impl_->mu);
  ++impl_->jobs;
  if (impl_->jobs <= impl_->threads.size() || impl_->threads.size() >= impl_->max_threads) return;
  impl_->threads.emplace_back([io = &impl_->io] {
    pthread_setname_np(pthread_self(), "QuarnCPU");
    io->run();
  });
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
