// Running coroutines to their end on a loop, for the benchmarks that use
// one (kept apart from bench_util.h, which needs no networking library).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <optional>

namespace bench {

// Runs `op` on the loop to its end.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    result = std::move(v);
  });
  // A loop that ran out of work stops; each turn restarts it.
  while (!result && !error) {
    io.restart();
    io.run_one();
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> op) {
  auto wrapped = [](boost::asio::awaitable<void> op) -> boost::asio::awaitable<bool> {
    co_await std::move(op);
    co_return true;
  };
  run(io, wrapped(std::move(op)));
}

// Runs `fn` on a loop that another thread runs, and waits for its result.
template <class Fn>
auto on_loop(boost::asio::io_context& io, Fn fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  boost::asio::post(io, [&task] { task(); });
  return result.get();
}

}  // namespace bench
