// The node's CPU thread pool, "QuarnCPU": erasure coding, RSA key
// generation, segment crypto and CBOR work run here so that they never
// block the loop.
//
//   auto job = [params = params, data = std::move(data)] { return encode(params, data); };
//   Bytes shares = co_await defer_to_thread(std::move(job));
//
// The callable runs on a pool thread; its value (or exception) comes back
// to the awaiting coroutine on the loop. The callable must own everything
// it touches: move or copy the bytes, keys and parameters into it, never
// capture `this`, references or objects of the loop. Name the callable
// before the co_await (see deferredutil.h on GCC 12 and temporaries).
//
// The pool has one thread per processor, all started with its first job
// (not before, so that a process may fork until it has work for them) and
// kept until the pool ends: no thread is started or ended while jobs come
// and go. Jobs wait in one queue, first in first out. Handing a job over
// never waits for a pool thread: a loaded machine may leave a woken thread
// waiting for a processor, and a condition variable's signal can wait for
// such a thread, stalling the loop. The pool's threads yield to the loop
// when they wake (they are batch threads to the scheduler). The callable
// is destroyed on the pool thread, before its result comes back, so that
// what it owns is freed there. A job is not cancellable: when the awaiting
// coroutine is cancelled (a timeout, the losing branch of a race), the job
// still runs to its end and its result still comes back. A loop (an
// execution context) that is destroyed while jobs of its coroutines are
// queued or running waits for them to queue their completions, which it
// then destroys with its other handlers; a job's completion never goes to a
// freed loop. Destroying the pool (the process-wide one at exit) finishes
// the queued jobs and waits for the threads to end.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvanta::util {

class CpuPool {
 public:
  // `max_threads` threads; 0 means the processor count (1 when it is
  // unknown).
  explicit CpuPool(unsigned max_threads = 0);
  ~CpuPool();
  CpuPool(const CpuPool&) = delete;
  CpuPool& operator=(const CpuPool&) = delete;

  // The processor count, or 1 when it is unknown.
  static unsigned default_size();
  unsigned max_threads() const;
  // Threads running now: none before the first job, then max_threads().
  unsigned thread_count() const;
  // Jobs queued or running now, a job counted out as its completion is
  // queued (tests wait for them to come back).
  unsigned jobs_in_flight() const;

  // Runs fn() on a pool thread; delivers its result on the caller's loop.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> defer_to_thread(F fn);

 private:
  // A queued job; run() runs it on a pool thread.
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  // Counts the job in, starting the threads with the first one, and
  // queues it.
  void submit(std::unique_ptr<Job> job);
  void job_done();
  // The jobs whose completions go to one execution context: counted in when
  // made, out once the completion is queued; the context's shutdown waits
  // for none to be left.
  class ContextJobs;
  static ContextJobs& count_in(boost::asio::execution_context& ctx);
  static void count_out(ContextJobs& jobs);
  // The job of defer_to_thread: runs `fn`, destroys it, then queues the
  // completion on the awaiter's executor.
  template <typename F, typename Handler>
  struct Pooled;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The one pool of the process.
CpuPool& cpu_pool();

// cpu_pool().defer_to_thread(fn).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> defer_to_thread(F fn) {
  return cpu_pool().defer_to_thread(std::move(fn));
}

// The completion of a job is (exception_ptr, value): optional makes any
// result fit.
template <typename R>
using PooledResult = std::conditional_t<std::is_void_v<R>, std::optional<bool>, std::optional<R>>;

template <typename F, typename Handler>
struct CpuPool::Pooled final : Job {
  using R = std::invoke_result_t<F&>;
  Pooled(CpuPool* p, F f, Handler h)
      : pool(p),
        fn(std::move(f)),
        handler(std::move(h)),
        work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
        context_jobs(
            &count_in(boost::asio::query(work.get_executor(), boost::asio::execution::context))) {}
  void run() override {
    std::exception_ptr failure;
    PooledResult<R> value;
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
        value.emplace(true);
      } else {
        value.emplace((*fn)());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    fn.reset();
    // Counted out before its completion can run: the awaiter, resumed on
    // the loop, never sees its own job still in flight.
    pool->job_done();
    // The completion is dispatched to the awaiter's executor: the loop. The
    // awaiter's cancellation slot is left alone: a job cannot be cancelled,
    // and the slot belongs to the loop.
    boost::asio::post(work.get_executor(),
                      [h = std::move(handler), failure, v = std::move(value)]() mutable {
                        std::move(h)(failure, std::move(v));
                      });
    work.reset();
    count_out(*context_jobs);
  }
  CpuPool* pool;
  std::optional<F> fn;
  Handler handler;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
  ContextJobs* context_jobs;
};

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> CpuPool::defer_to_thread(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Carried = PooledResult<R>;
  auto initiate = [this, &fn](auto handler) {
    submit(std::make_unique<Pooled<F, decltype(handler)>>(this, std::move(fn), std::move(handler)));
  };
  auto v = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                         void(std::exception_ptr, Carried)>(initiate,
                                                                            asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*v);
}

}  // namespace orvanta::util
