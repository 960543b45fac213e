// One result that many coroutines wait on, fired once by someone else: the
// promise-like outcome of the event loop (the RPC layer's pending calls,
// connection attempts, monitors, downloads).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/error.h"
#include "platform/base/loop_thread.h"
#include "platform/base/repr.h"
#include "platform/clock/wait_registry.h"

namespace platform::clock {

namespace detail {
inline std::exception_ptr aborted_error() {
  return std::make_exception_ptr(
      boost::system::system_error(boost::asio::error::operation_aborted, "no result will come"));
}
inline std::exception_ptr already_fired_error() {
  return std::make_exception_ptr(AssertionError("OneShotObserverList fired twice"));
}
template <typename V>
std::string describe_value(const V& v) {
  if constexpr (std::is_same_v<V, std::monostate>) {
    return "None";
  } else if constexpr (requires { platform::repr(v); }) {
    return platform::repr(v);
  } else {
    return "<value>";
  }
}
}  // namespace detail

// A result that several parties wait on, fired once by someone else:
//
//   OneShot<Bytes> done;
//   ... co_await done.when_fired() ...      // any number of waiters
//   done.fire(data);                        // or fire_error(eptr)
//
// fire() stores the result and posts it to every waiter in the order they
// began waiting; a waiter that comes after the fire gets the stored result
// on a later turn. Waiters get copies of the value. A waiter whose coroutine
// is cancelled stops waiting and throws operation_aborted; destroying an
// unfired list makes every waiter throw operation_aborted. Loop thread
// only: firing from another thread aborts the test build.
template <typename T>
class OneShotObserverList {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Signature = void(std::exception_ptr, std::optional<Value>);

 public:
  // Made on the loop thread, which it then belongs to.
  OneShotObserverList() : state_(std::make_shared<State>()) {
    PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  }
  ~OneShotObserverList() {
    if (!state_->fired) state_->deliver(detail::aborted_error(), std::nullopt);
  }
  OneShotObserverList(const OneShotObserverList&) = delete;
  OneShotObserverList& operator=(const OneShotObserverList&) = delete;

  // Delivers the result: its value, or throws its failure.
  boost::asio::awaitable<T> when_fired() { return wait(Initiate{state_}); }

  // Fires with a value (a second fire of any kind is an AssertionError).
  template <typename U = T>
  requires(!std::is_void_v<U>) void fire(Value v) {
    check_unfired();
    state_->deliver(nullptr, std::move(v));
  }
  template <typename U = T>
  requires std::is_void_v<U>
  void fire() {
    check_unfired();
    state_->deliver(nullptr, Value{});
  }
  void fire_error(std::exception_ptr e) {
    check_unfired();
    state_->deliver(std::move(e), std::nullopt);
  }
  template <typename U = T>
  requires(!std::is_void_v<U>) void fire_if_not_fired(Value v) {
    if (!fired()) fire(std::move(v));
  }
  template <typename U = T>
  requires std::is_void_v<U>
  void fire_if_not_fired() {
    if (!fired()) fire();
  }
  void fire_error_if_not_fired(std::exception_ptr e) {
    if (!fired()) fire_error(std::move(e));
  }

  bool fired() const { return state_->fired; }
  // "<OneShotObserverList [<waiter>, ...]>" before firing,
  // "<OneShotObserverList -> result>" after.
  std::string to_string() const {
    if (!state_->fired) {
      std::string s = "<OneShotObserverList [";
      for (std::size_t i = 0; i < state_->waiters.size(); ++i) s += i ? ", <waiter>" : "<waiter>";
      return s + "]>";
    }
    std::string r = state_->error ? "<failure " + describe_failure(state_->error) + ">"
                                  : detail::describe_value(*state_->value);
    return "<OneShotObserverList -> " + r + ">";
  }

 private:
  struct Waiter {
    template <typename H>
    Waiter(uint64_t i, H&& h, const boost::asio::any_io_executor& e)
        : id(i), ex(e), handler(std::forward<H>(h)) {}
    uint64_t id;
    boost::asio::any_io_executor ex;
    // Move-construct only: this Asio version's move assignment recurses.
    boost::asio::any_completion_handler<Signature> handler;
    boost::asio::cancellation_slot slot;
    std::optional<WaitEnrolment> enrolment;
  };

  struct State {
    bool fired = false;
    std::exception_ptr error;
    std::optional<Value> value;
    uint64_t next_id = 0;
    std::list<Waiter> waiters;

    void deliver(std::exception_ptr e, std::optional<Value> v) {
      fired = true;
      error = std::move(e);
      value = std::move(v);
      auto ws = std::move(waiters);
      for (auto& w : ws) {
        if (w.slot.is_connected()) w.slot.clear();
        w.enrolment.reset();
        post(std::move(w), error, value);
      }
    }

    static void post(Waiter&& w, std::exception_ptr e, std::optional<Value> v) {
      boost::asio::post(w.ex, [h = std::move(w.handler), e = std::move(e),
                               v = std::move(v)]() mutable { std::move(h)(e, std::move(v)); });
    }

    // Takes waiter `id` out of the list; false if it is not there.
    bool extract(uint64_t id, std::list<Waiter>& out) {
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id == id) {
          out.splice(out.end(), waiters, it);
          return true;
        }
      }
      return false;
    }
  };

  struct Initiate {
    std::weak_ptr<State> weak;
    template <typename Handler>
    void operator()(Handler&& handler) const {
      namespace asio = boost::asio;
      auto ex = asio::get_associated_executor(handler);
      auto s = weak.lock();
      std::list<Waiter> one;
      if (!s) {  // the list went away before the wait began
        one.emplace_back(0, std::forward<Handler>(handler), ex);
        State::post(std::move(one.front()), detail::aborted_error(), std::nullopt);
        return;
      }
      uint64_t id = s->next_id++;
      one.emplace_back(id, std::forward<Handler>(handler), ex);
      if (s->fired) {
        State::post(std::move(one.front()), s->error, s->value);
        return;
      }
      s->waiters.splice(s->waiters.end(), one);
      Waiter& w = s->waiters.back();
      std::weak_ptr<State> ws = s;
      // Loop teardown drops the waiter unrun.
      w.enrolment.emplace(ex, [ws, id] {
        if (auto st = ws.lock()) {
          std::list<Waiter> gone;
          st->extract(id, gone);
        }
      });
      w.slot = asio::get_associated_cancellation_slot(w.handler);
      if (w.slot.is_connected()) {
        w.slot.assign([ws, id](asio::cancellation_type_t t) {
          auto st = ws.lock();
          std::list<Waiter> gone;
          if (t == asio::cancellation_type::none || !st || !st->extract(id, gone)) return;
          gone.front().enrolment.reset();
          State::post(std::move(gone.front()), detail::aborted_error(), std::nullopt);
        });
      }
    }
  };

  static boost::asio::awaitable<T> wait(Initiate init) {
    namespace asio = boost::asio;
    auto v = co_await asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
        std::move(init), asio::use_awaitable);
    if constexpr (!std::is_void_v<T>) co_return std::move(*v);
  }

  void check_unfired() const {
    PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
    if (state_->fired) std::rethrow_exception(detail::already_fired_error());
  }

  std::shared_ptr<State> state_;
  LoopThreadCheck loop_check_;
};

template <typename T>
using OneShot = OneShotObserverList<T>;

}  // namespace platform::clock
