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
// and go. A job is not cancellable: when the awaiting coroutine is
// cancelled (a timeout, the losing branch of a race), the job still runs to
// its end and its result still comes back. Destroying the pool (the
// process-wide one at exit) finishes the queued jobs and waits for the
// threads to end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  // Jobs queued or running now (tests wait for them to come back).
  unsigned jobs_in_flight() const;

  // Runs fn() on a pool thread; delivers its result on the caller's loop.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> defer_to_thread(F fn);

 private:
  // Counts a job in, starting the threads with the first one.
  void job_queued();
  void job_done();
  boost::asio::any_io_executor executor() const;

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

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> CpuPool::defer_to_thread(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  // co_spawn completes with (exception_ptr, value): optional makes any R fit.
  using Carried = std::conditional_t<std::is_void_v<R>, std::optional<bool>, std::optional<R>>;
  struct Done {
    CpuPool* pool;
    ~Done() { pool->job_done(); }
  };
  job_queued();
  auto job = [pool = this, f = std::move(fn)]() mutable -> asio::awaitable<Carried> {
    Done done{pool};  // counted out on the pool thread, as soon as f ends
    if constexpr (std::is_void_v<R>) {
      f();
      co_return Carried(true);
    } else {
      co_return Carried(f());
    }
  };
  // The completion is dispatched to this coroutine's executor: the loop.
  // The empty slot keeps the awaiter's cancellation away from the job: a
  // forwarded cancellation would be delivered on a pool thread, possibly
  // after the loop has already freed the awaiter's signal.
  auto v = co_await asio::co_spawn(
      executor(), std::move(job),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if constexpr (!std::is_void_v<R>) co_return std::move(*v);
}

}  // namespace orvanta::util
