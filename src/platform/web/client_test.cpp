/*
 * Drives the HTTPS client against TLS servers on the loopback address and checks connection reuse,
 * certificate pins, time-outs, body limits and retries. Client and server share one io_context,
 * which turns only while a test runs or spins it, so a test that must act while a request waits
 * spawns that request as a coroutine. Time-outs are measured on a manual clock that the test
 * advances by hand. Four tests repeat over the read modes, so the path on the loop and the paths
 * through worker threads must give the same results. A raw server takes over where a connection
 * has to break at a chosen point.
 */
#include "platform/web/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <set>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/rpc/test_support.h"
#include "platform/web/coalescing_socket.h"
#include "platform/web/server.h"
#include "platform/web/test_support.h"
#include "platform/web/tls.h"

namespace platform::web {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using platform::rpc::testing::run;
using platform::rpc::testing::spin_for;
using platform::rpc::testing::spin_until;

// A test calls serve() or serve_echo() before get(), because get() copies the listener's port at
// that moment.
class WebClientTest : public ::testing::Test {
 protected:
  // May be called again within a test: the new server and listener replace the earlier ones, so
  // later requests meet the new handler and certificate.
  void serve(Handler handler, const testing::TestCertificate& c) {
    server = Server::create(std::move(handler), clock);
    listener.emplace(io, server,
                     std::make_shared<TlsServerContext>(c.certificate_pem, c.private_key_pem));
  }
  // An echo of what arrived: "<method> <target> <x-thing> <body>".
  void serve_echo(const testing::TestCertificate& c) {
    serve(
        [this](Request& req) -> asio::awaitable<Response> {
          // Counts requests that got as far as the handler, so a refused handshake must leave it
          // unchanged.
          ++handled;
          std::string body;
          // An empty piece marks the end of the body, which is why the assignment sits in the
          // loop's condition.
          for (Bytes b; !(b = co_await req.body().read(100)).empty();) body += b.as_chars();
          // A missing X-Thing shows as "-", and an empty body leaves the trailing space: a plain
          // get() echoes "GET /x - ".
          co_return Response::text(200, req.method + " " + req.target + " " +
                                            std::string(req.headers.get("X-Thing").value_or("-")) +
                                            " " + body);
        },
        c);
  }
  std::unique_ptr<Client> client_for(const Bytes& pinned, ClientOptions options = {}) {
    // The pin is captured by value because the check outlives this call, and with an offload it
    // runs on the worker thread, where it reads nothing but its own copy.
    auto check = [pinned](BytesView spki) { return spki == pinned.view(); };
    return std::make_unique<Client>(clock, check, direct_connector(), options);
  }
  ClientRequest get(std::string target = "/x") {
    ClientRequest r;
    r.method = "GET";
    r.host = "127.0.0.1";
    // Without a listener the port is 0; tests that use the raw server set the port themselves.
    r.port = listener ? listener->port() : 0;
    r.target = std::move(target);
    return r;
  }
  // Options whose offload runs every job (of any size) on a thread of its
  // own while the loop goes on.
  static ClientOptions off_loop() {
    ClientOptions o;
    o.offload_at_least = 1;
    o.offload = [](std::function<void()> job) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The worker writes this flag while the loop reads it, so it must be atomic. It lives in the
      // coroutine's frame, which stays alive until the join below.
      std::atomic<bool> done{false};
      std::thread worker([&] {
        job();
        done = true;
      });
      // Polls on a real timer, not the manual clock, so a job can finish while the test's time
      // stands still. Waiting by coroutine keeps the loop turning for the server, whose bytes the
      // job may depend on.
      while (!done) {
        asio::steady_timer tick(ex, std::chrono::milliseconds(1));
        co_await tick.async_wait(asio::use_awaitable);
      }
      worker.join();
    };
    return o;
  }
  // How an answer is read: on the loop, off it, off it from its header
  // on (a request that expects a large answer), and the same with bodies
  // up to twice the inbox's size read by the header's jobs.
  struct ReadMode {
    const char* name;
    ClientOptions options;
    bool large_answer;
    uint64_t body_with_header_up_to = 0;
    void apply(ClientRequest& r) const {
      r.large_answer = large_answer;
      r.body_with_header_up_to = body_with_header_up_to;
    }
  };
  static std::vector<ReadMode> read_modes() {
    // The last mode's bound is 2 * 65536 = 131072 bytes: shorter announced bodies come with the
    // header, longer ones are read separately after it.
    return {{"reads on the loop", {}, false},
            {"reads off the loop", off_loop(), false},
            {"header and body off the loop", off_loop(), true},
            {"bodies read with their header", off_loop(), true, 2 * CoalescingSocket::kInboxSize}};
  }
  std::string fetch(Client& client, ClientRequest r) {
    // The answer is destroyed on return with its body read to the end, which is what lets the
    // connection go back to the pool before the caller looks at idle_count().
    auto answer = run(io, client.request(std::move(r)));
    return std::string(run(io, answer->read_all(1 << 20)).as_chars());
  }

  // Declared first and so destroyed last: the clock, the server and the listener are built on this
  // loop and must go before it.
  asio::io_context io{1};
  clock::ManualClock clock{io.get_executor(), 1.7e9};
  testing::TestCertificate cert = testing::make_certificate();
  int handled = 0;
  std::shared_ptr<Server> server;
  std::optional<testing::LoopbackListener> listener;
};

TEST_F(WebClientTest, RequestsGoOverOneKeptConnection) {
  serve_echo(cert);
  auto client = client_for(cert.spki_der);
  ClientRequest first = get("/one?a=b");
  first.headers.add("X-Thing", "thing");
  EXPECT_EQ(fetch(*client, first), "GET /one?a=b thing ");
  EXPECT_EQ(client->idle_count(), 1u);
  ClientRequest post = get("/two");
  post.method = "POST";
  post.body = Bytes(std::string(1000, 'p'));
  EXPECT_EQ(fetch(*client, post), "POST /two - " + std::string(1000, 'p'));
  EXPECT_EQ(handled, 2);
  // Two requests but one connection: the POST went over the one the GET left in the pool.
  EXPECT_EQ(server->connection_count(), 1u);

  // Without persistence nothing is kept.
  ClientOptions options;
  options.persistent = false;
  auto once = client_for(cert.spki_der, options);
  EXPECT_EQ(fetch(*once, get()), "GET /x - ");
  EXPECT_EQ(once->idle_count(), 0u);
}

// Request bodies leave in large sends gathered from the TLS records, and
// answers are read through the socket's inbox, both done on the loop or
// (with an offload) on another thread: every byte must arrive once and in
// order, whatever the body's length is next to the gathering buffer and
// the inbox, whether it is one buffer or pieces (empty ones among them),
// and the connection must stay usable after.
TEST_F(WebClientTest, BodiesOfAnyLengthArriveWhole) {
  serve_echo(cert);
  for (const ReadMode& mode : read_modes()) {
    auto client = client_for(cert.spki_der, mode.options);
    constexpr size_t cap = CoalescingSocket::kCapacity;
    constexpr size_t inbox = CoalescingSocket::kInboxSize;
    // The lengths lie on both sides of the inbox (65535, 65537) and of the gathering buffer
    // (262143, 262144, 262145); the last, 798777, is more than three full buffers.
    for (size_t size : {size_t{1}, inbox - 1, inbox + 1, cap - 1, cap, cap + 1, 3 * cap + 12345}) {
      std::string body(size, '\0');
      // Seven steps through 26 letters alone would repeat every 26 bytes and hide a loss or repeat
      // of a multiple of that. The i / 251 term shifts the pattern every 251 bytes, so such a slip
      // shows.
      for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
      for (bool pieces : {false, true}) {
        ClientRequest r = get("/big");
        r.method = "PUT";
        mode.apply(r);
        if (pieces) {
          // The pieces are views into this buffer, so it is shared with the request through
          // body_keep; moving the request does not move the bytes.
          auto kept = std::make_shared<const Bytes>(body);
          size_t at = 0;
          for (size_t cut : {size_t{0}, size_t{1}, size / 3, size / 3, size / 3 + 7, size}) {
            // Clamps each cut to between the previous cut and the size, so cuts never run
            // backwards. Size 65535 gives pieces of 0, 1, 21844, 0, 7 and 43683 bytes; size 1
            // gives one byte among five empty pieces.
            cut = std::max(at, std::min(cut, size));
            r.body_pieces.push_back(kept->view().substr(at, cut - at));
            at = cut;
          }
          r.body_keep = kept;
        } else {
          r.body = Bytes(body);
        }
        auto answer = run(io, client->request(std::move(r)));
        std::string got(run(io, answer->read_all(8 << 20)).as_chars());
        EXPECT_EQ(got, "PUT /big - " + body)
            << size << ", " << mode.name << (pieces ? ", in pieces" : "");
      }
    }
    EXPECT_EQ(client->idle_count(), 1u);
  }
}

TEST_F(WebClientTest, OnlyThePinnedKeyCountsNotTheCertificatesDates) {
  struct Case {
    const char* name;
    testing::TestCertificate served;
    bool pinned;
  } cases[] = {
      {"expired", testing::make_certificate(-2 * 86400, -86400), true},
      {"not yet valid", testing::make_certificate(86400, 2 * 86400), true},
      {"valid but another key", testing::make_certificate(), false},
  };
  // A context of the client's own trusts the system's roots, the shared
  // one none: the pin decides alike.
  for (const auto& tls : {std::shared_ptr<ClientTls>(), pinned_client_tls()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " (shared context)" : ""));
      // Earlier cases have already been counted, and the refused case below compares with zero.
      handled = 0;
      serve_echo(c.served);
      ClientOptions options;
      options.tls = tls;
      // In the refused case the client pins the fixture's key while the server presents its own,
      // so a certificate valid by its dates still fails.
      auto client = client_for(c.pinned ? c.served.spki_der : cert.spki_der, options);
      if (c.pinned) {
        EXPECT_EQ(fetch(*client, get()), "GET /x - ");
      } else {
        EXPECT_THROW(run(io, client->request(get())), CertificateRefused);
        EXPECT_EQ(handled, 0);
      }
    }
  }
}

// Clients that share one context keep their own checks: each reaches the
// server it pins and is refused by the other's.
TEST_F(WebClientTest, ClientsSharingAContextKeepTheirOwnPins) {
  serve_echo(cert);
  testing::TestCertificate other = testing::make_certificate();
  ClientOptions shared;
  shared.tls = pinned_client_tls();
  // Other holders of the shared context are counted here, so only the increase is compared.
  long before = shared.tls.use_count();
  std::vector<std::unique_ptr<Client>> right, wrong;
  for (int i = 0; i < 4; ++i) {
    right.push_back(client_for(cert.spki_der, shared));
    wrong.push_back(client_for(other.spki_der, shared));
  }
  // Each of the eight clients holds exactly one reference, so none has made a context of its own.
  EXPECT_EQ(shared.tls.use_count(), before + 8);
  for (auto& client : right) EXPECT_EQ(fetch(*client, get()), "GET /x - ");
  // The refusals come after accepted handshakes on the same context, so an acceptance remembered
  // there would show as a missing exception.
  for (auto& client : wrong) EXPECT_THROW(run(io, client->request(get())), CertificateRefused);
  EXPECT_EQ(handled, 4);
}

TEST_F(WebClientTest, SilenceEndsARequestOnTheClock) {
  // One piece, then nothing more of the answer for as long as it takes.
  class Stalling final : public BodySource {
   public:
    explicit Stalling(clock::Clock& c) : clock_(c) {}
    asio::awaitable<std::optional<Bytes>> next() override {
      if (sent_++ == 0) co_return Bytes("first");
      // The four modes advance the clock by 480 seconds in all, far short of this sleep, so the
      // server stays silent throughout.
      co_await clock_.sleep(1e6);
      co_return std::nullopt;
    }

   private:
    clock::Clock& clock_;
    int sent_ = 0;
  };
  bool arrived = false;
  serve(
      [&](Request& req) -> asio::awaitable<Response> {
        if (req.target == "/never") {
          // The client armed its answer time-out before it sent the request.
          arrived = true;
          co_await clock.sleep(1e6);
        }
        Response r;
        r.source = std::make_shared<Stalling>(clock);
        co_return r;
      },
      cert);
  for (const ReadMode& mode : read_modes()) {
    SCOPED_TRACE(mode.name);
    auto client = client_for(cert.spki_der, mode.options);
    arrived = false;
    bool failed = false;
    // Spawned rather than run, since the test has to advance the clock while the request waits.
    // Any other exception is dropped by the handler and leaves `failed` false, which fails the
    // test.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          try {
            ClientRequest never = get("/never");
            mode.apply(never);
            co_await client->request(std::move(never));
          } catch (const CancelledError&) {
            failed = true;
          }
        },
        [](std::exception_ptr) {});
    ASSERT_TRUE(spin_until(io, [&] { return arrived; }));
    clock.advance(59.9);
    // Gives the loop real time in which a time-out that fired too early would be noticed.
    spin_for(io, 0.05);
    EXPECT_FALSE(failed);
    // 59.9 + 0.1 reaches the default answer time-out of 60 seconds.
    clock.advance(0.1);
    EXPECT_TRUE(spin_until(io, [&] { return failed; }));

    ClientRequest stall = get("/stall");
    mode.apply(stall);
    auto answer = run(io, client->request(std::move(stall)));
    // Taking the first piece restarts the silence timer, so the next read has its full 60 seconds.
    EXPECT_EQ(run(io, answer->read(100)), Bytes("first"));
    bool reading = false, stalled = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          reading = true;  // the read arms the silence time-out before it waits
          try {
            co_await answer->read(100);
          } catch (const CancelledError&) {
            stalled = true;
          }
        },
        [](std::exception_ptr) {});
    // The flag is set in the same turn of the loop that starts the read, so once it is seen the
    // time-out is armed and the clock may move.
    ASSERT_TRUE(spin_until(io, [&] { return reading; }));
    clock.advance(59.9);
    spin_for(io, 0.05);
    EXPECT_FALSE(stalled);
    clock.advance(0.1);
    EXPECT_TRUE(spin_until(io, [&] { return stalled; }));
  }
}

TEST_F(WebClientTest, BodiesAreLimitedBeforeTheyAreHeld) {
  serve(
      [](Request& req) -> asio::awaitable<Response> {
        Response r = Response::text(200, std::string(5000, 'b'));
        if (req.target == "/chunked") {
          class Big final : public BodySource {
            asio::awaitable<std::optional<Bytes>> next() override {
              // Calls 0 to 4 give 1000 bytes each and the sixth ends the body: 5000 bytes in
              // total, like the other target.
              if (n_++ == 5) co_return std::nullopt;
              co_return Bytes(1000, 'c');
            }
            int n_ = 0;
          };
          r.body = Bytes();
          r.source = std::make_shared<Big>();
        }
        co_return r;
      },
      cert);
  auto client = client_for(cert.spki_der);
  for (const char* target : {"/sized", "/chunked"}) {
    SCOPED_TRACE(target);
    auto answer = run(io, client->request(get(target)));
    // One byte under the length must fail, while a limit equal to the length is allowed below.
    EXPECT_THROW(run(io, answer->read_all(4999)), BodyTooLong);
    // The unread answer is still alive while this request runs, so its connection is not in the
    // pool and cannot be reused.
    answer = run(io, client->request(get(target)));
    EXPECT_EQ(run(io, answer->read_all(5000)).size(), 5000u);
  }
}

// A raw HTTPS server that drops a kept connection when its second request
// arrives, without answering it; or, given `cut`, writes that for every
// request and closes the connection.
class DroppingServer {
 public:
  // The state is shared with the coroutines, which may still be unwinding on the loop after this
  // object is gone.
  DroppingServer(asio::io_context& io, const testing::TestCertificate& c, std::string cut = "")
      : shared_(std::make_shared<Shared>(io)) {
    shared_->cut = std::move(cut);
    shared_->ctx.use_certificate_chain(asio::buffer(c.certificate_pem));
    shared_->ctx.use_private_key(asio::buffer(c.private_key_pem), ssl::context::pem);
    asio::co_spawn(io, accept(shared_), [](std::exception_ptr) {});
  }
  // Closing the acceptor and the open sockets makes the pending operations fail, which ends the
  // coroutines waiting on them.
  ~DroppingServer() {
    boost::system::error_code ec;
    shared_->acceptor.close(ec);
    for (auto* s : shared_->open) s->close(ec);
  }
  uint16_t port() const { return shared_->acceptor.local_endpoint().port(); }
  int accepted() const { return shared_->accepted; }

 private:
  struct Shared {
    // Port 0 lets the system choose a free port, which port() then reports.
    explicit Shared(asio::io_context& io)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    ssl::context ctx{ssl::context::tls_server};
    tcp::acceptor acceptor;
    std::set<tcp::socket*> open;
    int accepted = 0;
    std::string cut;
  };

  static asio::awaitable<void> accept(std::shared_ptr<Shared> sh) {
    for (;;) {
      tcp::socket s = co_await sh->acceptor.async_accept(asio::use_awaitable);
      // Each connection gets its own coroutine, so accepting goes on while earlier ones stay open.
      // They are numbered from 1.
      asio::co_spawn(sh->acceptor.get_executor(), serve(sh, std::move(s), ++sh->accepted),
                     [](std::exception_ptr) {});
    }
  }
  static asio::awaitable<void> serve(std::shared_ptr<Shared> sh, tcp::socket s, int number) {
    ssl::stream<tcp::socket> stream(std::move(s), sh->ctx);
    // Registered only after the move into the stream, since the set holds the socket's address.
    sh->open.insert(&stream.next_layer());
    // Takes the socket out of the set on every way out of the coroutine. Declared after the
    // stream, it is destroyed before it, so the set never keeps a pointer to a dead socket.
    struct Forget {
      Shared& sh;
      tcp::socket* s;
      ~Forget() { sh.open.erase(s); }
    } forget{*sh, &stream.next_layer()};
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    std::string buffer;
    for (int request = 1;; ++request) {
      auto [ec, n] = co_await asio::async_read_until(
          stream, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Drops the header just read and keeps anything that came after it. The requests sent here
      // have no body, so the header is the whole request.
      buffer.erase(0, n);
      // Only the first connection is dropped. A request sent again arrives as the first on
      // connection 2 and is answered.
      if (number == 1 && request == 2) {
        stream.next_layer().close();
        co_return;
      }
      std::string answer =
          sh->cut.empty() ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" : sh->cut;
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(answer),
                                                  asio::as_tuple(asio::use_awaitable));
      // With `cut`, returning destroys the stream and closes the socket without a TLS shutdown, so
      // the client sees the connection lost.
      if (wec || !sh->cut.empty()) co_return;
    }
  }

  std::shared_ptr<Shared> shared_;
};

TEST_F(WebClientTest, OnlyIdempotentRequestsAreRetriedOnADroppedConnection) {
  for (const ReadMode& mode : read_modes()) {
    for (std::string method : {"GET", "PUT", "POST", "PATCH"}) {
      SCOPED_TRACE(method + ", " + mode.name);
      DroppingServer dropping(io, cert);
      auto client = client_for(cert.spki_der, mode.options);
      ClientRequest r = get();
      r.port = dropping.port();
      mode.apply(r);
      // This GET puts a connection into the pool; the request under test then reuses it and is
      // dropped.
      EXPECT_EQ(fetch(*client, r), "ok");
      r.method = method;
      bool retried = method == "GET" || method == "PUT";
      if (retried) {
        EXPECT_EQ(fetch(*client, r), "ok");
        EXPECT_EQ(dropping.accepted(), 2);
      } else {
        EXPECT_THROW(fetch(*client, r), ConnectionLost);
        // Still one connection: the failed POST or PATCH was not sent a second time.
        EXPECT_EQ(dropping.accepted(), 1);
      }
    }
  }
}

// A connection lost in the body fails the reading of the body, never the
// request (which is not sent again): its answer has begun.
TEST_F(WebClientTest, ABodyCutShortFailsItsReaderNotTheRequest) {
  for (const ReadMode& mode : read_modes()) {
    SCOPED_TRACE(mode.name);
    // Ten bytes are announced and three sent. In the last read mode the body is read along with
    // the header, yet the loss must still surface only when the body is read.
    DroppingServer cutting(io, cert, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    auto client = client_for(cert.spki_der, mode.options);
    ClientRequest r = get();
    r.port = cutting.port();
    mode.apply(r);
    auto answer = run(io, client->request(r));
    EXPECT_EQ(answer->status, 200);
    EXPECT_THROW(run(io, answer->read_all(100)), ConnectionLost);
    answer = run(io, client->request(r));
    auto read_to_end = [&] {
      while (!run(io, answer->read(100)).empty()) {
      }
    };
    EXPECT_THROW(read_to_end(), ConnectionLost);
    EXPECT_FALSE(answer->done());
    // One connection for each of the two requests; a resend would have made a third.
    EXPECT_EQ(cutting.accepted(), 2);
  }
}

}  // namespace
}  // namespace platform::web
