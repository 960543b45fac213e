/*
 * Brings up a service tree under a root service, waits for a stop request from a call or a signal,
 * then takes the tree down again. run() and the requests meet in a shared State: a request sets
 * stop_requested and posts the stored waiter, which resumes the suspended coroutine. A request
 * that comes before the wait leaves only the flag, and the wait then posts its own resumption.
 * State has no lock, so all of it belongs on the loop's one thread.
 */
#include "platform/service/application_runner.h"

#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>

#include "platform/base/error.h"

namespace platform::service {

namespace asio = boost::asio;

struct ApplicationRunner::State : std::enable_shared_from_this<State> {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

  asio::any_io_executor ex;
  bool stop_requested = false;
  // Resumes run(); empty while nothing waits.
  std::function<void()> waiter;
  std::optional<asio::signal_set> signals;

  void request_stop() {
    if (stop_requested) return;
    stop_requested = true;
    if (!waiter) return;
    // The exchange empties waiter first, so the handler, which is moved from when it runs, is
    // posted only once. Posting lets the caller of stop() return before run() goes on.
    asio::post(ex, std::exchange(waiter, nullptr));
  }

  void watch_signals() {
    signals.emplace(ex, SIGINT, SIGTERM);
    // Weak, because State owns the signal set: a strong pointer in the pending wait would keep
    // State alive until a signal or a cancel.
    signals->async_wait([w = weak_from_this()](const boost::system::error_code& ec, int) {
      if (ec) return;  // cancelled when the run ends
      if (auto s = w.lock()) s->request_stop();
    });
  }

  asio::awaitable<void> wait_for_stop() {
    auto self = shared_from_this();
    // A named initiation: this compiler destroys lambda temporaries of a
    // co_await expression twice, which would drop `self` once too often.
    auto init = [self](auto handler) {
      // Held through a pointer: the resumption must be copyable.
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      std::function<void()> resume = [h] { std::move (*h)(); };
      if (self->stop_requested) {
        asio::post(self->ex, std::move(resume));
      } else {
        self->waiter = std::move(resume);
      }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(init),
                                                                         asio::use_awaitable);
  }
};

ApplicationRunner::ApplicationRunner(asio::any_io_executor ex, RunnerConfig config)
    : config_(std::move(config)),
      application_(std::make_shared<MultiService>()),
      state_(std::make_shared<State>(std::move(ex))) {}

ApplicationRunner::~ApplicationRunner() {
  if (state_->signals) state_->signals->cancel();
}

MultiService& ApplicationRunner::application() { return *application_; }

asio::any_io_executor ApplicationRunner::get_executor() const { return state_->ex; }

void ApplicationRunner::stop() { state_->request_stop(); }

bool ApplicationRunner::stopping() const { return state_->stop_requested; }

asio::awaitable<void> ApplicationRunner::run(std::shared_ptr<Service> top) {
  // Comes first so that a relative pidfile lands in rundir; a throw here leaves nothing started.
  throw_errno_if(::chdir(config_.rundir.c_str()) != 0, config_.rundir);
  if (!config_.pidfile.empty()) {
    std::ofstream f(config_.pidfile, std::ios::trunc);
    f << ::getpid() << "\n";
    if (!f.flush()) throw OSError(errno, config_.pidfile);
  }
  auto remove_pidfile = [this] {
    if (!config_.pidfile.empty()) ::unlink(config_.pidfile.c_str());
  };

  state_->watch_signals();
  std::exception_ptr failure;
  try {
    application_->add_service(std::move(top));
    application_->start_service();
  } catch (...) {
    // Kept rather than handled here, since a catch block cannot co_await the stop that must
    // follow.
    failure = std::current_exception();
  }
  if (!failure) co_await state_->wait_for_stop();
  state_->stop_requested = true;
  // Ends the pending wait, which would otherwise keep the loop busy. The signals stay registered,
  // so a second SIGINT during the shutdown does not kill the process.
  state_->signals->cancel();

  std::exception_ptr stop_failure;
  try {
    co_await application_->stop_service();
  } catch (...) {
    stop_failure = std::current_exception();
  }
  remove_pidfile();
  // A failed start wins over a failure while stopping.
  if (failure) std::rethrow_exception(failure);
  if (stop_failure) std::rethrow_exception(stop_failure);
}

}  // namespace platform::service
