#include "platform/clock/clock.h"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "platform/clock/wait_registry.h"

namespace platform::clock {

namespace asio = boost::asio;
using boost::system::error_code;

void detail::PendingCall::run() {
  if (!active) return;
  active = false;
  auto f = std::move(fn);
  fn = nullptr;
  f();
}

void DelayedCall::cancel() {
  if (!p_ || !p_->active) return;
  p_->active = false;
  p_->fn = nullptr;
  p_->on_cancel();
}

namespace {

// A sleep waiting for its call. The call's callable owns it; the
// cancellation handler only observes it.
//
// any_completion_handler of this Asio version must only be move-constructed:
// its move assignment recurses without end.
struct SleepState {
  template <typename Handler>
  explicit SleepState(Handler&& h, const asio::any_io_executor& fallback)
      : handler_ex(asio::get_associated_executor(h, fallback)),
        handler(std::forward<Handler>(h)),
        slot(asio::get_associated_cancellation_slot(handler)) {}

  asio::any_io_executor handler_ex;
  asio::any_completion_handler<void(error_code)> handler;
  // The type-erased handler relays the caller's cancellation to this slot.
  asio::cancellation_slot slot;
  DelayedCall call;
  std::optional<WaitEnrolment> enrolment;
  bool done = false;

  void complete(error_code ec) {
    done = true;
    enrolment.reset();
    asio::post(handler_ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
};

template <typename Handler>
void start_sleep(Clock& clock, double delay, Handler handler) {
  auto state = std::make_shared<SleepState>(std::move(handler), clock.get_executor());
  state->call = clock.call_later(delay, [state] {
    if (state->done) return;
    // Drop our cancellation handler; the slot outlives this sleep.
    if (state->slot.is_connected()) state->slot.clear();
    state->complete({});
  });
  // Loop teardown drops the handler (and the coroutine waiting on it).
  state->enrolment.emplace(state->handler_ex, [w = std::weak_ptr<SleepState>(state)] {
    auto s = w.lock();
    if (!s || s->done) return;
    s->done = true;
    auto dropped = std::move(s->handler);
    s->call.cancel();
  });
  if (state->slot.is_connected()) {
    state->slot.assign([w = std::weak_ptr<SleepState>(state)](asio::cancellation_type_t t) {
      if (t == asio::cancellation_type::none) return;
      auto s = w.lock();
      if (!s || s->done) return;
      s->call.cancel();  // frees the call's reference; `s` keeps the state
      s->complete(asio::error::operation_aborted);
    });
  }
}

// Longest delay a timer accepts (about 100 years); a longer one never fires
// in practice and would overflow the timer's duration.
constexpr double kMaxDelay = 3.2e9;

double clamp_delay(double delay) {
  if (!(delay > 0)) return 0;  // negative or NaN
  return std::min(delay, kMaxDelay);
}

struct TimerCall final : detail::PendingCall {
  explicit TimerCall(const asio::any_io_executor& ex) : timer(ex) {}
  void on_cancel() override { timer.cancel(); }
  asio::steady_timer timer;
};

// The wait keeps the call alive until it completes; after cancel() it
// completes at once with operation_aborted and run() does nothing. A handler
// destroyed unrun (the loop is torn down) frees the callable, which may own
// state that refers back to the call.
struct TimerHandler {
  std::shared_ptr<TimerCall> p;
  TimerHandler(std::shared_ptr<TimerCall> call) : p(std::move(call)) {}
  TimerHandler(TimerHandler&&) = default;
  TimerHandler& operator=(TimerHandler&&) = delete;
  ~TimerHandler() {
    if (p) p->fn = nullptr;
  }
  void operator()(error_code) {
    auto call = std::move(p);
    call->run();
  }
};

}  // namespace

asio::awaitable<void> Clock::sleep(double delay) {
  // Named, not a temporary in the co_await expression (GCC 12 destroys
  // those twice).
  auto init = [this, delay](auto handler) { start_sleep(*this, delay, std::move(handler)); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(
      std::move(init), asio::use_awaitable);
}

RealClock::RealClock(asio::any_io_executor ex) : ex_(std::move(ex)) {}

double RealClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

DelayedCall RealClock::call_later(double delay, std::function<void()> fn) {
  delay = clamp_delay(delay);
  auto p = std::make_shared<TimerCall>(ex_);
  p->when = now() + delay;
  p->fn = std::move(fn);
  p->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(delay)));
  p->timer.async_wait(TimerHandler{p});
  return DelayedCall(p);
}

ManualClock::ManualClock(asio::any_io_executor ex, double start)
    : ex_(std::move(ex)), now_(start) {}

ManualClock::~ManualClock() {
  // Free the callables: a sleep's callable owns state that refers back to
  // its call.
  auto calls = std::move(calls_);
  for (auto& c : calls) {
    c->active = false;
    c->fn = nullptr;
  }
}

DelayedCall ManualClock::call_later(double delay, std::function<void()> fn) {
  auto p = std::make_shared<detail::PendingCall>();
  p->when = now_ + clamp_delay(delay);
  p->seq = next_seq_++;
  p->fn = std::move(fn);
  calls_.push_back(p);
  return DelayedCall(p);
}

namespace {
bool runs_before(const std::shared_ptr<detail::PendingCall>& a,
                 const std::shared_ptr<detail::PendingCall>& b) {
  return a->when != b->when ? a->when < b->when : a->seq < b->seq;
}
}  // namespace

void ManualClock::advance(double seconds) {
  const double target = now_ + (seconds > 0 ? seconds : 0);
  for (;;) {
    std::erase_if(calls_, [](const auto& c) { return !c->active; });
    auto next = std::min_element(calls_.begin(), calls_.end(), runs_before);
    if (next == calls_.end() || (*next)->when > target) break;
    auto call = *next;
    calls_.erase(next);
    now_ = std::max(now_, call->when);
    call->run();
  }
  now_ = target;
}

std::vector<DelayedCall> ManualClock::pending_calls() const {
  std::vector<std::shared_ptr<detail::PendingCall>> active;
  for (const auto& c : calls_) {
    if (c->active) active.push_back(c);
  }
  std::sort(active.begin(), active.end(), runs_before);
  return {active.begin(), active.end()};
}

std::size_t run_until_idle(asio::io_context& io) {
  std::size_t total = 0;
  for (;;) {
    io.restart();
    std::size_t n = io.poll();
    if (n == 0) return total;
    total += n;
  }
}

}  // namespace platform::clock
