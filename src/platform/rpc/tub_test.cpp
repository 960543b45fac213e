#include "platform/rpc/tub.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <thread>

#include "platform/rpc/connection.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/furl.h"
#include "platform/rpc/identity.h"
#include "platform/rpc/socket.h"
#include "platform/rpc/test_support.h"
#include "platform/testing/temp_dir.h"

namespace platform::rpc {
namespace {

using namespace platform::rpc::testing;
using asio::ip::tcp;
using ::testing::HasSubstr;

// Forwards TCP connections to a port and can cut them all at once, the way
// a crashed peer or a broken network does.
class Proxy {
 public:
  Proxy(asio::io_context& io, uint16_t target)
      : io_(io),
        target_(target),
        acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), [](std::exception_ptr) {});
  }
  ~Proxy() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    release_replies();
    cut();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string hint() const { return fmt::format("tcp:127.0.0.1:{}", port()); }
  // Stops (and restarts) forwarding what the target sends back, like a peer
  // that sends but never reads.
  void hold_replies() { gate_->held = true; }
  void release_replies() {
    gate_->held = false;
    gate_->timer.cancel();
  }
  // Resets every forwarded connection.
  void cut() {
    for (auto& s : sockets_) {
      boost::system::error_code ec;
      s->set_option(asio::socket_base::linger(true, 0), ec);
      s->close(ec);
    }
    sockets_.clear();
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, in] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto a = std::make_shared<tcp::socket>(std::move(in));
      auto b = std::make_shared<tcp::socket>(io_);
      co_await b->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_),
                                asio::as_tuple(asio::use_awaitable));
      sockets_.push_back(a);
      sockets_.push_back(b);
      asio::co_spawn(io_, pump(a, b, nullptr), [](std::exception_ptr) {});
      asio::co_spawn(io_, pump(b, a, gate_), [](std::exception_ptr) {});
    }
  }
  // What the proxy's pumps share; they may outlive the proxy.
  struct Gate {
    explicit Gate(asio::io_context& io) : timer(io) {}
    bool held = false;
    // Waited on while replies are held; cancelled to let them go.
    asio::steady_timer timer;
  };
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to, std::shared_ptr<Gate> gate) {
    std::vector<char> buf(16384);
    for (;;) {
      while (gate && gate->held) {
        gate->timer.expires_at(asio::steady_timer::time_point::max());
        co_await gate->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto [ec, n] =
          co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, m] = co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ec;
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::io_context& io_;
  uint16_t target_;
  tcp::acceptor acceptor_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>(io_);
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
};

class TubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = make_tub();
    port = server->listen_on("tcp:0:interface=127.0.0.1");
    server->set_location(fmt::format("tcp:127.0.0.1:{}", port));
    object = std::make_shared<TestServer>(&clock);
    furl = server->register_reference(object);
    server->start_service();
    client = make_tub();
    client->start_service();
  }

  void TearDown() override {
    for (auto& t : tubs) run(io, t->stop());
    spin_for(io, 0.02);
    object.reset();
    server.reset();
    client.reset();
    tubs.clear();
  }

  std::shared_ptr<Tub> make_tub() {
    auto t = std::make_shared<Tub>(io.get_executor(), &clock);
    tubs.push_back(t);
    return t;
  }

  RemoteReferencePtr connect(const std::string& url) { return run(io, client->get_reference(url)); }
  RemoteReferencePtr connect() { return connect(furl); }

  template <typename... A>
  Value call(const RemoteReferencePtr& ref, std::string_view method, A&&... args) {
    return run(io, ref->call_remote(method, std::forward<A>(args)...));
  }

  // The URL of the test object through another hint.
  std::string furl_via(const std::string& hints) {
    Furl f = parse_furl(furl);
    f.hints = split_location(hints);
    return f.to_string();
  }

  asio::io_context io{1};
  clock::ManualClock clock{io.get_executor(), 1000.0};
  std::vector<std::shared_ptr<Tub>> tubs;
  std::shared_ptr<Tub> server;
  std::shared_ptr<Tub> client;
  std::shared_ptr<TestServer> object;
  std::string furl;
  uint16_t port = 0;
};

TEST_F(TubTest, CallsReachTheObjectWithDefaultsFilledIn) {
  RemoteReferencePtr ref = connect();
  EXPECT_EQ(ref->get_remote_interface_name(), RITest().name());
  EXPECT_EQ(ref->get_remote_tub_id(), server->tub_id());
  EXPECT_EQ(ref->furl(), furl);
  EXPECT_TRUE(ref->is_connected());
  EXPECT_EQ(ref->get_peer().host, "127.0.0.1");
  EXPECT_EQ(ref->get_peer().port, port);
  EXPECT_EQ(call(ref, "add", 2, 3).as_int(), 5);
  EXPECT_EQ(call(ref, "add", 2).as_int(), 7);
  EXPECT_EQ(object->calls, 2);
}

TEST_F(TubTest, ValuesSurviveTheWire) {
  RemoteReferencePtr ref = connect();
  using namespace platform::literals;
  // 2^64 (an unknown available space) travels as a big integer.
  cbor::Value two_to_64 = cbor::Value::tag(2, cbor::Value(Bytes("\x01\0\0\0\0\0\0\0\0"_b)));
  std::vector<Value> cases = {
      Value(),
      Value(true),
      Value(-5),
      Value(std::numeric_limits<uint64_t>::max()),
      Value::from_cbor(two_to_64),
      Value(Bytes("\0\xff"_b)),
      Value("text é"),
      Value::list({1, "two", Value::list({})}),
      Value::set({0, 1, 2}),
      Value::dict({{1, "int key"}, {Bytes("b"_b), "bytes key"}, {"t", Value::set({})}}),
      Value(Copyable{"ShareStat", {{"size", 10}, {"lease_expiration", 1700000000}}}),
  };
  for (const Value& v : cases) EXPECT_EQ(call(ref, "echo", v), v) << describe(v);
}

TEST_F(TubTest, LargeByteStringsArriveWhole) {
  RemoteReferencePtr ref = connect();
  Bytes a(3 * 1024 * 1024 + 7, 0xab), b(1024 * 1024, 0xcd), c(2 * 1024 * 1024, 0xef);
  a.set(12345, 1);
  // Received bytes refer into their frame; a held answer keeps its frame
  // from being used for the next one.
  Value first = call(ref, "echo", a);
  Value second = call(ref, "echo", b);
  EXPECT_TRUE(first.as_bytes() == a.view());
  EXPECT_TRUE(second.as_bytes() == b.view());
  second = Value();
  Value third = call(ref, "echo", c);
  EXPECT_TRUE(third.as_bytes() == c.view());
  EXPECT_TRUE(first.as_bytes() == a.view());
}

TEST_F(TubTest, ArgumentsOutsideTheSchemaAreRefusedBeforeTheObjectRuns) {
  RemoteReferencePtr ref = connect();
  std::vector<Value> items257;
  for (int i = 0; i < 257; ++i) items257.emplace_back(i);
  struct Case {
    std::string method;
    std::vector<Value> args;
    std::string text;
  };
  std::vector<Case> cases = {
      {"add", {"x", 1}, "argument 'a': expected int, got text"},
      {"add", {1, 101}, "int 101 is above the maximum 100"},
      {"add", {1, -1}, "below the minimum 0"},
      {"add", {}, "missing the argument 'a'"},
      {"add", {1, 2, 3}, "takes 2 arguments, 3 given"},
      {"take_share", {Bytes(), Value::set(items257)}, "set of 257 items, more than 256"},
      {"take_share", {Bytes(), Value::set({256})}, "[0]: int 256 is above the maximum 255"},
      {"take_share", {Bytes(), Value::list({1})}, "expected set, got list"},
      {"no_such_method", {}, "has no method 'no_such_method'"},
      {"is_mine", {Value::list({})}, "expected a reference"},
  };
  for (const auto& c : cases) {
    try {
      run(io, ref->call_remote_args(c.method, c.args));
      ADD_FAILURE() << c.method << " was not refused";
    } catch (const RemoteException& e) {
      EXPECT_TRUE(e.is_violation()) << c.method;
      EXPECT_EQ(e.remote_type(), "platform.rpc.errors.Violation");
      EXPECT_THAT(e.remote_text(), HasSubstr(c.text));
    }
  }
  EXPECT_EQ(object->calls, 0);
  // The connection is still good.
  EXPECT_EQ(call(ref, "add", 1, 1).as_int(), 2);
}

TEST_F(TubTest, RemoteFailuresCarryTypeAndText) {
  RemoteReferencePtr ref = connect();
  struct Case {
    std::string arg;
    std::string type;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{"KeyError", "KeyError", "no such key"},
                                         {"other", "ValueError", "bad value"}}) {
    try {
      call(ref, "fail", c.arg);
      ADD_FAILURE() << "no failure";
    } catch (const RemoteException& e) {
      EXPECT_FALSE(e.is_violation());
      EXPECT_EQ(e.remote_type(), c.type);
      EXPECT_EQ(e.remote_text(), c.text);
    }
  }
  // A result outside its schema is refused on the serving side.
  try {
    call(ref, "bad_result");
    ADD_FAILURE() << "no failure";
  } catch (const RemoteException& e) {
    EXPECT_TRUE(e.is_violation());
    EXPECT_THAT(e.remote_text(), HasSubstr("result of bad_result()"));
  }
}

TEST_F(TubTest, AnUnknownNameOrTubIsRefused) {
  Furl f = parse_furl(furl);
  f.swissnum = new_swissnum();
  try {
    connect(f.to_string());
    ADD_FAILURE() << "unknown swissnum resolved";
  } catch (const RemoteException& e) {
    EXPECT_EQ(e.remote_text(), "unknown name");
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr(f.swissnum)));
  }
  f = parse_furl(furl);
  f.tub_id = client->tub_id();  // the server does not host this tub
  EXPECT_THROW(connect(f.to_string()), ConnectionError);
}

TEST_F(TubTest, ReferencesTravelBothWaysWithOneObjectPerRemoteObject) {
  RemoteReferencePtr ref = connect();
  EXPECT_EQ(connect(), ref);  // the same connection, the same reference

  Value t1 = call(ref, "make_thing", 7);
  Value t2 = call(ref, "make_thing", 7);
  ASSERT_TRUE(t1.is_remote());
  EXPECT_EQ(t1.as_remote(), t2.as_remote());
  EXPECT_EQ(t1.as_remote()->get_remote_interface_name(), RIThing().name());
  EXPECT_EQ(call(t1.as_remote(), "get_value").as_int(), 7);

  // Sent back, it arrives as the server's own object.
  EXPECT_TRUE(call(ref, "is_mine", t1).as_bool());

  // A local object passed to the server can be called back.
  auto mine = std::make_shared<Thing>(4);
  EXPECT_EQ(call(ref, "call_thing", mine).as_int(), 40);
  // The server side's reference to it is refused as not being the server's.
  EXPECT_FALSE(call(ref, "is_mine", mine).as_bool());
}

TEST_F(TubTest, DroppingTheLastReferenceFreesTheExport) {
  RemoteReferencePtr ref = connect();
  RemoteReferencePtr thing = call(ref, "fresh_thing").as_remote();
  EXPECT_EQ(call(thing, "get_value").as_int(), 99);
  // Held only by the connection's export table now.
  EXPECT_FALSE(object->fresh.expired());
  spin_for(io, 0.05);
  EXPECT_FALSE(object->fresh.expired());
  thing.reset();
  EXPECT_TRUE(spin_until(io, [&] { return object->fresh.expired(); }));
}

TEST_F(TubTest, AReferenceFromAnotherConnectionIsNotPassedOn) {
  auto other = make_tub();
  uint16_t p = other->listen_on("tcp:0:interface=127.0.0.1");
  other->set_location(fmt::format("127.0.0.1:{}", p));  // a bare hint means TCP
  auto other_object = std::make_shared<TestServer>(&clock);
  std::string other_furl = other->register_reference(other_object);
  other->start_service();

  RemoteReferencePtr ref = connect();
  RemoteReferencePtr other_ref = connect(other_furl);
  EXPECT_EQ(call(other_ref, "add", 1, 2).as_int(), 3);
  EXPECT_THROW(call(ref, "call_thing", other_ref), Violation);
}

TEST_F(TubTest, DeliveryIsNeverSynchronous) {
  RemoteReferencePtr ref = connect();
  run(io, server->stop());
  ASSERT_TRUE(spin_until(io, [&] { return !ref->is_connected(); }));

  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await ref->call_remote("add", 1, 2);
        } catch (const DeadReferenceError&) {
          done = true;
        }
      },
      [](std::exception_ptr) {});
  bool notified = false;
  ref->notify_on_disconnect([&] { notified = true; });
  EXPECT_FALSE(done);
  EXPECT_FALSE(notified);
  EXPECT_TRUE(spin_until(io, [&] { return done && notified; }));
}

TEST_F(TubTest, AnAbruptDisconnectFailsPendingCallsAndNotifiesOnce) {
  Proxy proxy(io, port);
  RemoteReferencePtr ref = connect(furl_via(proxy.hint()));
  auto canary = std::make_shared<Referenceable>();
  call(ref, "hold", canary);
  RemoteReferencePtr thing = call(ref, "fresh_thing").as_remote();

  int fired = 0, removed_fired = 0;
  ref->notify_on_disconnect([&] { ++fired; });
  thing->notify_on_disconnect([&] { ++fired; });
  auto marker = ref->notify_on_disconnect([&] { ++removed_fired; });
  ref->dont_notify_on_disconnect(marker);

  std::exception_ptr pending_failure;
  bool pending_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await ref->call_remote("slow");
        } catch (...) {
          pending_failure = std::current_exception();
        }
        pending_done = true;
      },
      [](std::exception_ptr) {});
  ASSERT_TRUE(spin_until(io, [&] { return object->slow_started == 1; }));

  proxy.cut();
  ASSERT_TRUE(spin_until(io, [&] {
    return pending_done && fired == 2 && object->canary_fired == 1 && object->fresh.expired();
  }));
  EXPECT_THROW(std::rethrow_exception(pending_failure), DeadReferenceError);
  EXPECT_FALSE(ref->is_connected());
  EXPECT_THROW(call(ref, "add", 1, 1), DeadReferenceError);
  spin_for(io, 0.05);
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(removed_fired, 0);
  EXPECT_EQ(object->canary_fired, 1);

  // A new connection gives new references.
  RemoteReferencePtr again = connect();
  EXPECT_NE(again, ref);
  EXPECT_EQ(call(again, "add", 1, 1).as_int(), 2);
}

TEST_F(TubTest, StoppingTheServerKillsItsReferences) {
  RemoteReferencePtr ref = connect();
  bool fired = false;
  ref->notify_on_disconnect([&] { fired = true; });
  run(io, server->stop());
  EXPECT_TRUE(spin_until(io, [&] { return fired; }));
  EXPECT_THROW(call(ref, "add", 1, 1), DeadReferenceError);
}

TEST_F(TubTest, SilenceBeyondTheDisconnectTimeoutClosesTheConnection) {
  client->set_option("disconnectTimeout", int64_t{60});
  RemoteReferencePtr ref = connect();
  clock.advance(40);
  spin_for(io, 0.02);
  EXPECT_TRUE(ref->is_connected());
  clock.advance(40);
  EXPECT_TRUE(spin_until(io, [&] { return !ref->is_connected(); }));
}

TEST_F(TubTest, KeepalivePingsKeepAQuietConnectionAlive) {
  // The server pings after 10 s of silence; the client's pongs keep the
  // server's data flowing, so the client's 60 s limit is never reached.
  server->set_option("keepaliveTimeout", int64_t{10});
  client->set_option("keepaliveTimeout", int64_t{10});
  client->set_option("disconnectTimeout", int64_t{60});
  RemoteReferencePtr ref = connect();
  for (int i = 0; i < 30; ++i) {
    clock.advance(5);
    spin_for(io, 0.01);
  }
  EXPECT_TRUE(ref->is_connected());
  EXPECT_GT(*ref->get_data_last_received_at(), 1100.0);
}

// Sends `count` calls for 1 MiB each through a proxy that holds every
// reply back, and waits until the server stops taking more.
// The count of answers is shared: calls still pending at the end of a test
// fail later, when the tubs stop.
std::shared_ptr<int> flood(asio::io_context& io, const RemoteReferencePtr& ref, int count) {
  auto answered = std::make_shared<int>(0);
  for (int i = 0; i < count; ++i)
    asio::co_spawn(io, ref->call_remote("blob", int64_t{1} << 20),
                   [answered](std::exception_ptr e, Value v) {
                     if (!e && v.size() == size_t{1} << 20) ++*answered;
                   });
  return answered;
}

TEST_F(TubTest, APeerThatDoesNotReadCannotGrowTheQueuedOutput) {
  Proxy proxy(io, port);
  RemoteReferencePtr ref = connect(furl_via(proxy.hint()));
  proxy.hold_replies();
  constexpr int kCalls = 100;
  auto answered = flood(io, ref, kCalls);
  // The server answers until its output bound (plus what the sockets hold)
  // is full, then reads nothing more.
  ASSERT_TRUE(spin_until(io, [&] { return object->calls > 0; }));
  int seen = -1;
  while (seen != object->calls) {
    seen = object->calls;
    spin_for(io, 0.2);
  }
  EXPECT_LT(object->calls, kCalls / 2);
  EXPECT_LE(server->peak_unsent_output(), detail::kMaxUnsentOutput + (size_t{2} << 20));
  // Once the peer reads again, everything is answered.
  proxy.release_replies();
  // 100 MiB through the proxy: slow on a loaded machine with sanitizers.
  EXPECT_TRUE(spin_until(
      io, [&] { return *answered == kCalls; }, 180));
  EXPECT_EQ(object->calls, kCalls);
}

TEST_F(TubTest, AConnectionStuckOnItsOutputIsClosedAfterTheDisconnectTimeout) {
  server->set_option("disconnectTimeout", int64_t{60});
  // The client keeps sending (pings), so only a server that has stopped
  // reading sees no data; what closes the connection is its stuck output.
  client->set_option("keepaliveTimeout", int64_t{10});
  Proxy proxy(io, port);
  RemoteReferencePtr ref = connect(furl_via(proxy.hint()));
  call(ref, "hold", std::make_shared<Thing>(1));
  proxy.hold_replies();
  flood(io, ref, 40);
  ASSERT_TRUE(
      spin_until(io, [&] { return server->peak_unsent_output() > detail::kMaxUnsentOutput; }));
  // A peer that reads nothing still takes a few bytes now and then (the
  // kernel's window probes), at moments of real time. Each of those counts
  // as progress, stamped with the clock's time of the turn it lands in, so
  // the test tracks the last one the same way and expects the close between
  // the time-out and the time-out plus one check period (half of it) after.
  double last_progress = clock.now();
  uint64_t written = server->output_written();
  while (object->canary_fired == 0 && clock.now() - last_progress < 200) {
    clock.advance(5);
    spin_for(io, 0.02);
    if (object->canary_fired != 0) break;
    if (server->output_written() != written) {
      written = server->output_written();
      last_progress = clock.now();
    }
  }
  EXPECT_TRUE(spin_until(io, [&] { return object->canary_fired == 1; }));
  EXPECT_GE(clock.now() - last_progress, 60);
  EXPECT_LE(clock.now() - last_progress, 60 + 30 + 5);
}

TEST_F(TubTest, AFrameLargerThanThePeerAcceptsFailsLocally) {
  auto small = make_tub();
  small->set_option("max-message", int64_t{1000});
  uint16_t p = small->listen_on("tcp:0:interface=127.0.0.1");
  small->set_location(fmt::format("tcp:127.0.0.1:{}", p));
  auto small_object = std::make_shared<TestServer>(&clock);
  std::string small_furl = small->register_reference(small_object);
  small->start_service();
  RemoteReferencePtr ref = connect(small_furl);
  EXPECT_THROW(call(ref, "echo", Bytes(2000, 1)), Violation);
  EXPECT_EQ(call(ref, "echo", Bytes(500, 1)).size(), 500u);
  EXPECT_EQ(small_object->calls, 1);
}

TEST_F(TubTest, TheFirstHintThatWorksWins) {
  uint16_t closed = Tub::allocate_tcp_port();
  std::string bad = fmt::format("tcp:127.0.0.1:{}", closed);
  std::string good = fmt::format("tcp:127.0.0.1:{}", port);
  std::string url = furl_via(bad + ",tor:abc.onion:80," + good);
  auto r = client->connect_to(url, [](RemoteReferencePtr) {});
  ASSERT_TRUE(spin_until(
      io, [&] { return r->get_reconnection_info().state == ReconnectionState::connected; }));
  spin_until(io, [&] {
    return r->get_reconnection_info().connection_info.connectors[bad] != "connecting";
  });
  ConnectionInfo info = r->get_reconnection_info().connection_info;
  EXPECT_EQ(info.winning_hint, good);
  EXPECT_EQ(info.connectors[good], "connected");
  EXPECT_EQ(info.connectors["tor:abc.onion:80"], "no handler for tor");
  EXPECT_THAT(info.connectors[bad], HasSubstr("failed: "));
  EXPECT_EQ(info.connection_handlers[good], "tcp");
  EXPECT_FALSE(info.connection_handlers.contains("tor:abc.onion:80"));
  EXPECT_EQ(info.established_at, 1000.0);
}

TEST_F(TubTest, TheReconnectorBacksOffAndReconnects) {
  uint16_t later_port = Tub::allocate_tcp_port();
  Furl f = parse_furl(furl);
  f.hints = {fmt::format("tcp:127.0.0.1:{}", later_port)};
  std::vector<RemoteReferencePtr> connections;
  auto r = client->connect_to(f.to_string(),
                              [&](RemoteReferencePtr ref) { connections.push_back(ref); });

  // Each failure waits 1.5 times longer than the one before, +-10%.
  auto wait_for_state = [&](ReconnectionState s) {
    return spin_until(io, [&] { return r->get_reconnection_info().state == s; });
  };
  for (double expected : {1.0, 1.5, 2.25, 3.375}) {
    ASSERT_TRUE(wait_for_state(ReconnectionState::waiting));
    ReconnectionInfo info = r->get_reconnection_info();
    ASSERT_TRUE(info.next_attempt && info.last_attempt);
    double delay = *info.next_attempt - clock.now();
    EXPECT_GE(delay, expected * 0.9 - 1e-9);
    EXPECT_LE(delay, expected * 1.1 + 1e-9);
    EXPECT_EQ(*info.last_attempt, clock.now());
    clock.advance(delay);
    EXPECT_EQ(r->get_reconnection_info().state, ReconnectionState::connecting);
  }
  ASSERT_TRUE(wait_for_state(ReconnectionState::waiting));
  EXPECT_TRUE(connections.empty());

  // The server appears; reset() tries at once.
  server->listen_on(fmt::format("tcp:{}:interface=127.0.0.1", later_port));
  r->reset();
  ASSERT_TRUE(spin_until(io, [&] { return connections.size() == 1; }));
  EXPECT_EQ(r->get_reconnection_info().state, ReconnectionState::connected);
  EXPECT_EQ(call(connections[0], "add", 1, 2).as_int(), 3);

  // A lost connection is retried after the first delay again.
  run(io, server->stop());
  ASSERT_TRUE(wait_for_state(ReconnectionState::waiting));
  double delay = *r->get_reconnection_info().next_attempt - clock.now();
  EXPECT_GE(delay, 0.9 - 1e-9);
  EXPECT_LE(delay, 1.1 + 1e-9);

  r->stop_connecting();
  clock.advance(10);
  spin_for(io, 0.05);
  EXPECT_EQ(r->get_reconnection_info().state, ReconnectionState::waiting);
  EXPECT_FALSE(r->get_reconnection_info().next_attempt);
}

TEST_F(TubTest, AConnectionAcceptorCanHandTheSocketBack) {
  auto switched = make_tub();
  uint16_t p = switched->listen_on("tcp:0:interface=127.0.0.1");
  switched->set_location(fmt::format("tcp:127.0.0.1:{}", p));
  auto switched_object = std::make_shared<TestServer>(&clock);
  std::string url = switched->register_reference(switched_object);
  std::string seen;
  switched->set_connection_acceptor([&, t = switched.get()](SocketPtr socket) {
    auto sock = std::make_shared<SocketPtr>(std::move(socket));
    auto first = std::make_shared<std::array<char, 8>>();
    asio::async_read((*sock)->socket, asio::buffer(*first),
                     [&, t, sock, first](boost::system::error_code ec, size_t) {
                       if (ec) return;
                       seen.assign(first->data(), first->size());
                       t->accept_negotiation(std::move(*sock), Bytes(first->data(), first->size()));
                     });
  });
  switched->start_service();
  RemoteReferencePtr ref = connect(url);
  EXPECT_EQ(seen, "GET /id/");
  EXPECT_EQ(call(ref, "add", 20, 1).as_int(), 21);
}

TEST_F(TubTest, AnAdoptedSocketListens) {
  auto adopted = make_tub();
  tcp::acceptor bound(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t p = adopted->listen_on_fd(bound.release());
  adopted->set_location(fmt::format("tcp:127.0.0.1:{}", p));
  std::string url = adopted->register_reference(std::make_shared<TestServer>(&clock));
  adopted->start_service();
  EXPECT_EQ(call(connect(url), "add", 2, 2).as_int(), 4);
}

TEST(TubDeathTest, AnEntryPointCalledOffTheLoopThreadAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out of release builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context io{1};
  auto tub = std::make_shared<Tub>(io.get_executor());
  tub->set_location("tcp:127.0.0.1:1");  // the tub is this thread's now
  EXPECT_DEATH(std::thread([&] { tub->set_location("tcp:127.0.0.1:2"); }).join(),
               "set_location called off its loop thread");
#endif
}

TEST(TubOptions, UnknownOrUnsupportedValuesAreRefused) {
  asio::io_context io;
  Tub tub(io.get_executor());
  EXPECT_THROW(tub.set_option("noSuchOption", true), KeyError);
  EXPECT_THROW(tub.set_option("expose-remote-exception-types", true), ValueError);
  EXPECT_THROW(tub.set_option("accept-gifts", true), ValueError);
  EXPECT_THROW(tub.set_option("keepaliveTimeout", std::string("10")), ValueError);
  EXPECT_THROW(tub.set_option("max-message", int64_t{0}), ValueError);
  tub.set_option("expose-remote-exception-types", false);
  tub.set_option("accept-gifts", false);
  tub.set_option("logLocalFailures", true);
  EXPECT_THROW(tub.listen_on("udp:53"), ValueError);
  EXPECT_THROW(tub.listen_on("tcp:99999"), ValueError);
  EXPECT_THROW(tub.listen_on("tcp:0:frobnicate=1"), ValueError);
  EXPECT_THROW(tub.listen_on("ssl:0:privateKey=k.pem:certKey=c.pem"), ValueError);
  EXPECT_THROW(tub.register_reference(std::make_shared<Referenceable>()), RuntimeError);
}

// --- persistent identity and reference files ---------------------------------------

class PersistenceTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir;
  asio::io_context io{1};
};

TEST_F(PersistenceTest, TheIdentityFileIsWrittenOnceAndKept) {
  auto path = dir / "node.pem";
  std::string id;
  {
    Tub tub(io.get_executor(), path);
    id = tub.tub_id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(tub.tub_id_bytes().size(), 20u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "node.pem.tmp"));
  std::string pem = platform::testing::read_file(path);
  EXPECT_THAT(pem, HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_THAT(pem, HasSubstr("BEGIN PRIVATE KEY"));

  Tub again(io.get_executor(), path);
  EXPECT_EQ(again.tub_id(), id);
  EXPECT_EQ(platform::testing::read_file(path), pem);
}

TEST_F(PersistenceTest, AnUnusableIdentityFileStopsTheStartAndIsLeftAlone) {
  std::string pem = Identity::generate().pem();
  std::string other_key = Identity::generate().private_key_pem();
  std::string cert_only = pem.substr(0, pem.find("-----BEGIN PRIVATE KEY"));
  struct Case {
    std::string name;
    std::string content;
  };
  for (const auto& c : std::vector<Case>{{"empty", ""},
                                         {"garbage", "not a pem file\n"},
                                         {"certificate only", cert_only},
                                         {"another key", cert_only + other_key},
                                         {"truncated", pem.substr(0, pem.size() / 2)}}) {
    auto path = dir / "node.pem";
    platform::testing::write_file(path, c.content);
    EXPECT_THROW(Tub(io.get_executor(), path), CorruptIdentityError) << c.name;
    EXPECT_EQ(platform::testing::read_file(path), c.content) << c.name;
  }
}

TEST_F(PersistenceTest, AReferenceKeepsItsNameAcrossRestarts) {
  auto pem = dir / "node.pem";
  auto furl_file = dir / "storage.furl";
  std::string first;
  {
    Tub tub(io.get_executor(), pem);
    tub.set_location("tcp:example.org:1234");
    first = tub.register_reference(std::make_shared<TestServer>(), std::nullopt, furl_file);
    EXPECT_EQ(platform::testing::read_file(furl_file), first + "\n");
  }
  Tub tub(io.get_executor(), pem);
  tub.set_location("tcp:example.org:5678,tor:abc.onion:80");
  std::string second =
      tub.register_reference(std::make_shared<TestServer>(), std::nullopt, furl_file);
  EXPECT_EQ(swissnum_of(second), swissnum_of(first));
  EXPECT_EQ(parse_furl(second).hints,
            (std::vector<std::string>{"tcp:example.org:5678", "tor:abc.onion:80"}));
  EXPECT_EQ(platform::testing::read_file(furl_file), second + "\n");

  // A file of another tub is not silently taken over.
  Tub stranger(io.get_executor());
  stranger.set_location("tcp:example.org:1");
  EXPECT_THROW(stranger.register_reference(std::make_shared<TestServer>(), std::nullopt, furl_file),
               ValueError);
}

}  // namespace
}  // namespace platform::rpc
