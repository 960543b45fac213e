// Shared by the rpc tests: a loop runner and a small test interface with an
// object that serves it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/base/error.h"
#include "platform/clock/clock.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/remote_reference.h"
#include "platform/rpc/schema.h"

namespace platform::rpc::testing {

namespace asio = boost::asio;
namespace s = schema;

// Runs the loop until `done()` holds; fails the test after `seconds` of
// real time (sockets are real even when the clock is not).
inline bool spin_until(asio::io_context& io, const std::function<bool()>& done,
                       double seconds = 20) {
  // The steady clock keeps this limit independent of any manual clock the test uses. A condition
  // that already holds returns true before the limit is looked at.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // An io_context that runs out of work stays stopped, and later run calls return at once until
    // restart() is called. The 20 ms cap lets done() and the deadline be checked again even when
    // no handler becomes ready.
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Lets the loop work for a while (for things that should not happen).
inline void spin_for(asio::io_context& io, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
}

// Drives one coroutine to its end from ordinary test code. The result or exception is parked in
// locals while the loop turns, then returned or rethrown to the caller.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Catching here carries the failure out to the test. The completion handler below ignores
        // its exception, so one that escaped this lambda would be lost and the wait would end in a
        // timeout.
        try {
          result.emplace(co_await std::move(op));
        } catch (...) {
          error = std::current_exception();
        }
        // Set on success and failure alike, so a throwing operation ends the wait promptly.
        done = true;
      },
      [](std::exception_ptr) {});
  if (!spin_until(io, [&] { return done; })) throw std::runtime_error("timed out");
  // Must come before the dereference below: result is empty when the operation threw.
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// std::optional<void> cannot exist, so the operation is wrapped in a coroutine that yields a bool.
// It is passed as a parameter, which places it in the coroutine's own frame.
inline void run(asio::io_context& io, asio::awaitable<void> op) {
  auto wrapped = [](asio::awaitable<void> op) -> asio::awaitable<bool> {
    co_await std::move(op);
    co_return true;
  };
  run(io, wrapped(std::move(op)));
}

inline const RemoteInterface& RIThing() {
  static const RemoteInterface& i =
      register_interface("RIThing.rpc-test.example", {{"get_value", {}, s::Int()}});
  return i;
}

// Calling RIThing() inside the list registers that interface before this one. The default for b is
// 5, so add with a = 3 alone gives 8.
inline const RemoteInterface& RITest() {
  static const RemoteInterface& i = register_interface(
      "RITest.rpc-test.example",
      {
          {"add", {{"a", s::Int()}, {"b", s::Int(0, 100), Value(5)}}, s::Int()},
          {"echo", {{"x", s::Any()}}, s::Any()},
          {"fail", {{"type", s::Text()}}, s::Nothing()},
          {"make_thing", {{"v", s::Int()}}, s::RemoteInterfaceRef(RIThing().name())},
          {"fresh_thing", {}, s::RemoteInterfaceRef(RIThing().name())},
          {"call_thing", {{"thing", s::RemoteInterfaceRef(RIThing().name())}}, s::Int()},
          {"is_mine", {{"thing", s::RemoteInterfaceRef(RIThing().name())}}, s::Bool()},
          {"hold", {{"canary", s::RemoteInterfaceRef()}}, s::Nothing()},
          {"bad_result", {}, s::Int()},
          {"take_share",
           {{"data", s::Bytes(0, kUnbounded)}, {"sharenums", s::SetOf(s::Int(0, 255), 256)}},
           s::Int()},
          {"slow", {}, s::Int()},
          {"blob", {{"n", s::Int(0, 1 << 24)}}, s::Bytes(0, kUnbounded)},
      });
  return i;
}

class Thing : public Referenceable {
 public:
  explicit Thing(int64_t v) : Referenceable(RIThing()), value(v) {
    on_sync("get_value", [this](const CallArgs&) { return Value(value); });
  }
  int64_t value;
};

// Serves RITest and counts the calls that reached it.
class TestServer : public Referenceable {
 public:
  // The clock may be null as long as the test does not call "slow", the one handler that uses it.
  explicit TestServer(clock::Clock* clock = nullptr) : Referenceable(RITest()), clock(clock) {
    on_sync("add", [this](const CallArgs& a) {
      ++calls;
      return Value(a["a"].as_int() + a["b"].as_int());
    });
    on_sync("echo", [this](const CallArgs& a) {
      ++calls;
      return a["x"];
    });
    on_sync("fail", [this](const CallArgs& a) -> Value {
      ++calls;
      if (a["type"].as_text() == "KeyError") throw KeyError("no such key");
      throw ValueError("bad value");
    });
    on_sync("make_thing", [this](const CallArgs& a) {
      ++calls;
      // Indexing creates a null entry for a new number, filled on the next line. Asking twice for
      // the same number therefore yields the same object, kept alive by the map.
      auto& t = things[a["v"].as_int()];
      if (!t) t = std::make_shared<Thing>(a["v"].as_int());
      return Value(t);
    });
    on_sync("fresh_thing", [this](const CallArgs&) {
      ++calls;
      auto t = std::make_shared<Thing>(99);
      // Keeping just a weak pointer lets a test observe when the last owner elsewhere lets go.
      fresh = t;
      return Value(t);
    });
    // Calls back through the reference it was given, so it has to be a coroutine. Taking the
    // arguments by value keeps them valid across the suspension. A thing holding 7 gives 70.
    on("call_thing", [this](CallArgs a) -> asio::awaitable<Value> {
      ++calls;
      RemoteReferencePtr thing = a["thing"].as_remote();
      Value v = co_await thing->call_remote("get_value");
      co_return Value(v.as_int() * 10);
    });
    on_sync("is_mine", [this](const CallArgs& a) {
      ++calls;
      const Value& t = a["thing"];
      if (!t.is_local()) return Value(false);
      // Compares object identity, not value. An object from fresh_thing is absent from this map
      // and gives false.
      for (auto& [k, mine] : things)
        if (mine == t.as_local()) return Value(true);
      return Value(false);
    });
    on_sync("hold", [this](const CallArgs& a) {
      ++calls;
      canary = a["canary"].as_remote();
      canary->notify_on_disconnect([this] { ++canary_fired; });
      return Value();
    });
    // Returns text where the interface declares an integer, to exercise result checking.
    on_sync("bad_result", [this](const CallArgs&) {
      ++calls;
      return Value("not an int");
    });
    on_sync("take_share", [this](const CallArgs& a) {
      ++calls;
      return Value(a["data"].size() + a["sharenums"].size());
    });
    on_sync("blob", [this](const CallArgs& a) {
      ++calls;
      return Value(Bytes(static_cast<size_t>(a["n"].as_int()), 'x'));
    });
    on("slow", [this](CallArgs) -> asio::awaitable<Value> {
      ++calls;
      // Counted before sleeping, so a test can wait for the call to arrive and then advance the
      // clock.
      ++slow_started;
      // Answers only when the (manual) clock says an hour has passed.
      co_await this->clock->sleep(3600);
      co_return Value(0);
    });
  }

  clock::Clock* clock;
  int calls = 0;
  int canary_fired = 0;
  int slow_started = 0;
  std::map<int64_t, std::shared_ptr<Thing>> things;
  std::weak_ptr<Thing> fresh;
  RemoteReferencePtr canary;
};

}  // namespace platform::rpc::testing
