/*
 * Runs the HTTP server end to end over loopback sockets, with client and server sharing one thread
 * and one io_context. The fixture builds a server around the handler a test gives it, and a
 * listener passes it connections. The client side connects and writes with blocking calls, and the
 * server only gets to act while a helper spins the loop, as receive does. Handlers record what
 * they saw in locals of the test, captured by reference, and these are compared with the raw bytes
 * of the answer. Time comes from a manual clock, so time-outs are reached by advancing it. The
 * last test needs none of this and checks header validation alone.
 */
#include "platform/web/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/rpc/test_support.h"
#include "platform/web/test_support.h"

namespace platform::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::rpc::testing::spin_for;
using platform::rpc::testing::spin_until;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A body source that gives fixed pieces.
class Pieces final : public BodySource {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // Gives the pieces in order, then nullopt for the end. An empty piece is handed on as it is, so
  // it is not mistaken for the end. The index only moves forward, so a source can be pulled
  // through once.
  asio::awaitable<std::optional<Bytes>> next() override {
    if (i_ == pieces_.size()) co_return std::nullopt;
    co_return Bytes(pieces_[i_++]);
  }

 private:
  std::vector<std::string> pieces_;
  size_t i_ = 0;
};

class WebServerTest : public ::testing::Test {
 protected:
  // May be called again within a test: server and listener are replaced, and later calls of
  // connect reach the new pair.
  void start(Handler handler, ServerOptions options = {}) {
    server = Server::create(std::move(handler), clock, std::move(options));
    listener = std::make_unique<testing::LoopbackListener>(io, server);
  }

  tcp::socket connect() {
    tcp::socket s(io);
    // Blocking, yet it needs no turn of the loop: the kernel completes the connection from the
    // listener's backlog. The server hears of it only once the loop runs.
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener->port()));
    return s;
  }

  // Nothing on the server's side reads during this blocking write, so the data must fit into the
  // kernel's socket buffers.
  void send(tcp::socket& s, std::string_view data) { asio::write(s, asio::buffer(data)); }

  // Reads until `done(received)` or the server closes; returns what came.
  std::string receive(tcp::socket& s, const std::function<bool(const std::string&)>& done) {
    std::string got;
    bool eof = false;
    bool reading = false;
    std::array<char, 4096> buf;
    // Each completed read starts the next one until `done` holds or an error comes. A reset counts
    // as the end just like an orderly close. Whatever arrived together with the awaited bytes is
    // returned too; the rest stays in the socket for the next call.
    std::function<void()> next = [&] {
      reading = true;
      s.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
        reading = false;
        if (ec) {
          eof = true;
          return;
        }
        got.append(buf.data(), n);
        if (!done(got)) next();
      });
    };
    next();
    EXPECT_TRUE(spin_until(io, [&] { return eof || done(got); }));
    // A read is still pending here when the wait gave up. Its handler refers to `buf` and the
    // other locals, so it is cancelled and the loop run until the handler has finished; otherwise
    // it would write into a dead stack frame.
    if (reading) {
      s.cancel();
      spin_until(io, [&] { return !reading; });
    }
    return got;
  }
  // The condition is never met, so only the end of the connection finishes this. Use it where the
  // server is expected to close; on a kept-alive connection the wait fails.
  std::string receive_all(tcp::socket& s) {
    return receive(s, [](const std::string&) { return false; });
  }
  // Returns once the marker has been seen `count` times, which may be before the last answer is
  // complete. With a status line as marker, seeing the second one shows only that the first answer
  // has fully arrived.
  std::string receive_count(tcp::socket& s, std::string_view marker, size_t count) {
    return receive(s, [&](const std::string& got) {
      size_t n = 0;
      for (size_t p = got.find(marker); p != std::string::npos; p = got.find(marker, p + 1)) ++n;
      return n >= count;
    });
  }
  bool closed_by_server(tcp::socket& s, bool expected) {
    return testing::closed_by_peer(io, s, expected);
  }

  // Declared first and so destroyed last: the clock is built on its executor, and the listener and
  // the server use it too.
  asio::io_context io;
  clock::ManualClock clock{io.get_executor(), 1000};
  std::shared_ptr<Server> server;
  std::unique_ptr<testing::LoopbackListener> listener;
};

TEST_F(WebServerTest, TheHandlerReadsTheBodyInPiecesAndTheAnswerIsPulledInPieces) {
  std::vector<size_t> piece_sizes;
  std::string body_seen;
  start([&](Request& req) -> asio::awaitable<Response> {
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.path(), "/a/b");
    EXPECT_EQ(req.query(), "x=1");
    EXPECT_EQ(req.content_length, 10u);
    // Sent as X-Thing: the lookup ignores case.
    EXPECT_EQ(req.headers.get("x-thing"), "one");
    for (;;) {
      Bytes piece = co_await req.body().read(4);
      // An empty piece marks the end of the body, here after ten bytes in pieces of at most four.
      // How the bytes are split depends on their arrival, so only the upper bound is checked.
      if (piece.empty()) break;
      piece_sizes.push_back(piece.size());
      body_seen += piece.as_chars();
    }
    Response r;
    r.status = 201;
    // No content_length is set, so the answer is chunked. The empty middle piece must be skipped:
    // written out, it would be a chunk of size 0, which ends the body before "cde".
    r.source = std::make_shared<Pieces>(std::vector<std::string>{"ab", "", "cde"});
    co_return r;
  });
  tcp::socket c = connect();
  send(c,
       "PUT /a/b?x=1 HTTP/1.1\r\nHost: h\r\nX-Thing: one\r\nContent-Length: 10\r\n\r\n0123456789");
  // The connection stays open after the answer, so the closing chunk tells that it is complete.
  std::string answer =
      receive(c, [](const std::string& got) { return got.ends_with("0\r\n\r\n"); });
  EXPECT_EQ(body_seen, "0123456789");
  for (size_t n : piece_sizes) EXPECT_LE(n, 4u);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 201 Created\r\n"));
  EXPECT_THAT(answer, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"));
}

// A connection handed over outside the loop's handlers, with bytes already
// read from it (as the one-port switch hands them on), is served once the
// loop runs.
TEST_F(WebServerTest, AConnectionHandedOverOutsideTheLoopIsServed) {
  server = Server::create(
      [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "hi"); }, clock);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c(io);
  c.connect(acceptor.local_endpoint());
  // Accepted with a blocking call before the loop has run. The client itself sends nothing: the
  // request exists only in the bytes handed over, so an answer proves that they were used.
  server->serve(acceptor.accept(), Bytes("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string answer = receive(c, [](const std::string& got) { return got.ends_with("hi"); });
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Bodies of known length are read straight from the stream: each to its
// end and not a byte into the next request, however the bytes arrive.
TEST_F(WebServerTest, PipelinedBodiesReadIntoTheCallersMemoryStayApart) {
  std::vector<std::string> bodies;
  size_t largest = 0;
  start([&](Request& req) -> asio::awaitable<Response> {
    std::string body;
    std::array<char, 3> buf;
    // Zero means the end of the body. With three bytes of room, the first body of ten takes at
    // least four reads.
    for (size_t n; (n = co_await req.body().read_into(buf)) > 0;) {
      largest = std::max(largest, n);
      body.append(buf.data(), n);
    }
    bodies.push_back(body);
    co_return Response::text(200, "got " + body);
  });
  tcp::socket c = connect();
  // One write carries two whole requests and the start of a third, with two of its six body bytes.
  // The third handler has to wait, so only two answers can come now.
  send(c,
       "PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
       "PUT /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n"
       "PUT /c HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nxy");
  receive_count(c, "HTTP/1.1 200", 2);
  // The rest of the last body in pieces of its own.
  send(c, "zw");
  // Lets the server take "zw" by itself; without the pause it could arrive joined to the next
  // write.
  spin_for(io, 0.05);
  // "uv" completes the six bytes xy, zw, uv, and the next request starts right behind it in the
  // same write. Reading past the body would eat the start of GET /d.
  send(c, "uvGET /d HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answer = receive_count(c, "HTTP/1.1 200", 2);  // the answers to /c and /d
  EXPECT_EQ(bodies, (std::vector<std::string>{"0123456789", "abcdef", "xyzwuv", ""}));
  EXPECT_THAT(answer, HasSubstr("got xyzwuv"));
  EXPECT_LE(largest, 3u);

  // A body cut short fails the read that needs its missing bytes.
  c.close();
  std::string seen;
  std::string failure;
  start([&](Request& req) -> asio::awaitable<Response> {
    std::array<char, 64> buf;
    try {
      // The buffer has room for 64 bytes but ten arrive, so a read must return what is there
      // instead of waiting to be filled.
      for (size_t n; (n = co_await req.body().read_into(buf)) > 0;) seen.append(buf.data(), n);
    } catch (const ConnectionLost& e) {
      failure = e.what();
      throw;
    }
    co_return Response::empty(200);
  });
  tcp::socket d = connect();
  send(d, "PUT /cut HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789");
  // Closing only after the ten bytes were seen makes the failure belong to the following read,
  // which needs the missing 90.
  spin_until(io, [&] { return seen.size() == 10; });
  d.close();
  EXPECT_TRUE(spin_until(io, [&] { return !failure.empty(); }));
  EXPECT_EQ(seen, "0123456789");
}

TEST_F(WebServerTest, AnAnnouncedLengthIsKeptAndTheConnectionServesTheNextRequest) {
  int calls = 0;
  start([&](Request& req) -> asio::awaitable<Response> {
    ++calls;
    Response r;
    if (req.path() == "/long") {
      // The source offers more than announced: the rest is not sent.
      r.source = std::make_shared<Pieces>(std::vector<std::string>{"12345", "6789"});
      // Seven bytes take all of "12345" and "67" of the second piece. The next status line must
      // follow directly, as a surplus byte would be read as part of the next answer.
      r.content_length = 7;
    } else {
      r = Response::text(404, "nope");
    }
    co_return r;
  });
  tcp::socket c = connect();
  send(c, "GET /long HTTP/1.1\r\nHost: h\r\n\r\nGET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answer = receive(c, [](const std::string& got) { return got.ends_with("nope"); });
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(answer, HasSubstr("Content-Length: 7\r\n\r\n1234567HTTP/1.1 404 Not Found\r\n"));
  // Holds for both answers: neither the text response nor the server adds a type by itself.
  EXPECT_THAT(answer, Not(HasSubstr("Content-Type")));
}

TEST_F(WebServerTest, ContinueIsSentOnlyWhenTheHandlerReadsTheBody) {
  start([&](Request& req) -> asio::awaitable<Response> {
    if (req.path() == "/refuse") co_return Response::empty(413);
    Bytes piece = co_await req.body().read(100);
    co_return Response::text(200, std::string(piece.as_chars()));
  });
  tcp::socket c = connect();
  send(c, "POST /refuse HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // Ends only because the server closes after refusing: the client was never told to go on and has
  // not sent its five bytes.
  std::string refused = receive_all(c);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(refused, Not(HasSubstr("100 Continue")));

  tcp::socket d = connect();
  send(d, "POST /read HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::string cont = receive_count(d, "\r\n\r\n", 1);
  // Compared whole: the interim answer stands alone, with no other header, and the final one waits
  // for the body.
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  send(d, "hello");
  EXPECT_THAT(receive(d, [](const std::string& got) { return got.ends_with("hello"); }),
              StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(WebServerTest, AFailingHandlerAnswers500AndTheConnectionGoesOn) {
  std::vector<std::string> errors;
  ServerOptions options;
  options.on_error = [&](std::string_view what, std::exception_ptr) { errors.emplace_back(what); };
  start(
      [&](Request& req) -> asio::awaitable<Response> {
        // Thrown inside the coroutine, so the server gets it when it awaits the handler. No part
        // of an answer exists yet, which leaves room for a 500.
        if (req.path() == "/fail") throw std::runtime_error("boom");
        co_return Response::text(200, "fine");
      },
      options);
  tcp::socket c = connect();
  // Both requests go out together, so the second already waits behind the failing one and must
  // survive it.
  send(c, "GET /fail HTTP/1.1\r\nHost: h\r\n\r\nGET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answer = receive(c, [](const std::string& got) { return got.ends_with("fine"); });
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(errors, std::vector<std::string>{"request handler"});
}

TEST_F(WebServerTest, AnUnreadLargeBodyClosesTheConnectionAfterTheAnswer) {
  start([&](Request&) -> asio::awaitable<Response> { co_return Response::empty(413); });
  tcp::socket c = connect();
  // Ten million bytes are far over the default max_drain_bytes of 65536, so the rest is not
  // drained for the sake of keeping the connection.
  send(c, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n");
  send(c, std::string(100000, 'x'));
  std::string answer = receive_all(c);  // ends: the server closed
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
}

TEST_F(WebServerTest, ASourceThatEndsBeforeItsLengthBreaksTheConnection) {
  start([&](Request&) -> asio::awaitable<Response> {
    Response r;
    r.source = std::make_shared<Pieces>(std::vector<std::string>{"abc"});
    // Three of ten announced bytes come. The header has left by then and cannot become an error
    // answer, so closing early is what tells the client that the body is incomplete.
    r.content_length = 10;
    co_return r;
  });
  tcp::socket c = connect();
  send(c, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answer = receive_all(c);
  EXPECT_TRUE(answer.ends_with("\r\n\r\nabc")) << answer;
}

// Each time-out, on the manual clock: the connection stays open just
// before it and is closed at it.
TEST_F(WebServerTest, TimeOutsCloseTheConnection) {
  ServerOptions options;
  // Three different values, so that a wrong timer shows: in an idle case the header time-out would
  // already have closed the connection by second 59.
  options.idle_timeout = 60;
  options.header_timeout = 30;
  options.body_timeout = 45;
  std::string body;
  start(
      [&](Request& req) -> asio::awaitable<Response> {
        for (Bytes b; !(b = co_await req.body().read(100)).empty();) body += b.as_chars();
        co_return Response::text(200, "ok");
      },
      options);
  // Each case waits until the server has armed the time-out it tests (the
  // clock moves only after that, so the deadline is known).
  auto header_timer_armed = [&] {
    // Looks for a pending call due one header time-out from now, with a small tolerance because
    // times are doubles. It works only while the clock has not moved since the timer was set.
    for (const clock::DelayedCall& call : clock.pending_calls())
      if (std::abs(call.time() - (clock.now() + options.header_timeout)) < 1e-6) return true;
    return false;
  };
  struct Case {
    const char* name;
    std::string sent;
    double timeout;
    std::function<bool()> armed;
  } cases[] = {
      {"idle before any request", "", 60, [&] { return server->connection_count() == 1; }},
      // Once the client has the answer, the server's write has happened and
      // only its completion may still wait to run; the idle wait follows it.
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 60, nullptr},
      {"header incomplete", "GET / HTTP/1.1\r\nHo", 30, header_timer_armed},
      // The handler has its first piece and waits for the next one.
      {"body stalled", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", 45,
       [&] { return body == "abc"; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    body.clear();
    tcp::socket c = connect();
    if (!k.sent.empty()) send(c, k.sent);
    // Without a condition, the case waits for its answer and then lets the loop run dry, so that
    // the idle wait has begun. The comma keeps both steps in the else branch.
    if (k.armed)
      ASSERT_TRUE(spin_until(io, k.armed));
    else
      receive_count(c, "ok", 1), clock::run_until_idle(io);
    // For a time-out of 60 this stops at 59, where the connection must still be open; one more
    // second reaches the deadline exactly.
    clock.advance(k.timeout - 1);
    EXPECT_FALSE(closed_by_server(c, false));
    clock.advance(1);
    EXPECT_TRUE(closed_by_server(c, true));
  }
}

TEST_F(WebServerTest, CloseEndsOpenConnectionsAndRefusesNewOnes) {
  start([&](Request&) -> asio::awaitable<Response> { co_return Response::empty(204); });
  tcp::socket c = connect();
  // The client's connect succeeds before the server has accepted anything; the count rises only
  // after the loop has run.
  spin_for(io, 0.05);
  EXPECT_EQ(server->connection_count(), 1u);
  server->close();
  EXPECT_TRUE(closed_by_server(c, true));
  EXPECT_EQ(server->connection_count(), 0u);
  // The listener is still there, so connecting works; the refusal shows as the server closing the
  // connection.
  tcp::socket d = connect();
  EXPECT_TRUE(closed_by_server(d, true));
}

TEST_F(WebServerTest, BadRequestsAreRefusedWithTheConfiguredHeaders) {
  ServerOptions o;
  o.max_header_bytes = 1024;
  o.response_headers.add("X-Frame-Options", "DENY");
  int calls = 0;
  start(
      [&](Request&) -> asio::awaitable<Response> {
        ++calls;
        co_return Response::text(200, "ok");
      },
      std::move(o));
  // The rows are a line that is no request, a header line without a colon, a length that is no
  // number, and a header of over 2000 bytes against the limit of 1024.
  struct Case {
    std::string name, sent, status_line;
  } cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad header line", "GET / HTTP/1.1\r\nHost h\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"long header", "GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tcp::socket c = connect();
    send(c, k.sent);
    std::string answer = receive_all(c);
    EXPECT_THAT(answer, StartsWith(k.status_line));
    // The server makes these answers itself, without the handler, and the configured headers must
    // be on them as well.
    EXPECT_THAT(answer, HasSubstr("X-Frame-Options: DENY\r\n"));
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(WebServerTest, HeadGetsTheHeadersOfGetWithoutTheBodyAndEveryAnswerIsLogged) {
  std::vector<std::string> log;
  ServerOptions o;
  o.response_headers.add("Referrer-Policy", "no-referrer");
  // The record holds string views, so the callback formats them into a string of its own instead
  // of keeping them. A missing byte count is logged as "-".
  o.on_access = [&](const AccessRecord& r) {
    log.push_back(fmt::format("{} {} {} {} {}", r.peer_address, r.method, r.target, r.status,
                              r.body_bytes ? std::to_string(*r.body_bytes) : "-"));
  };
  start(
      [&](Request& req) -> asio::awaitable<Response> {
        EXPECT_EQ(req.peer_address, "127.0.0.1");
        EXPECT_EQ(req.local_port, listener->port());
        EXPECT_EQ(req.scheme, "http");
        if (req.path() == "/pulled") {
          Response r;
          r.source = std::make_shared<Pieces>(std::vector<std::string>{"abc", "de"});
          r.content_length = 5;
          co_return r;
        }
        if (req.path() == "/empty") co_return Response::empty(200);
        Response r = Response::with_body(200, "text/plain", Bytes("hello"));
        // Set by the response, so it replaces the configured no-referrer; /pulled sets none and
        // gets the configured value.
        r.headers.add("Referrer-Policy", "same-origin");
        co_return r;
      },
      std::move(o));
  tcp::socket c = connect();
  // %41 must appear undecoded in the log, since the target is logged as sent.
  send(c,
       "HEAD /held?x=%41 HTTP/1.1\r\nHost: h\r\n\r\n"
       "HEAD /pulled HTTP/1.1\r\nHost: h\r\n\r\n"
       "GET /pulled HTTP/1.1\r\nHost: h\r\n\r\n"
       "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answer = receive_count(c, "HTTP/1.1 200 OK", 4);
  // The log entry follows the write, so the client may have the answer before the entry exists.
  spin_until(io, [&] { return log.size() == 4; });
  std::vector<std::string> heads;
  // Cuts the stream at each status line. For the last answer the inner find gives npos, and the
  // huge count makes substr run to the end. That answer may still be partial, so below only its
  // log entry is checked.
  for (size_t p = 0; (p = answer.find("HTTP/1.1", p)) != std::string::npos; ++p)
    heads.push_back(answer.substr(p, answer.find("HTTP/1.1", p + 1) - p));
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_THAT(heads[0], HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("Referrer-Policy: same-origin\r\n"));
  EXPECT_THAT(heads[0], ::testing::EndsWith("\r\n\r\n"));
  EXPECT_THAT(heads[1], HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(heads[1], HasSubstr("Referrer-Policy: no-referrer\r\n"));
  EXPECT_THAT(heads[1], ::testing::EndsWith("\r\n\r\n"));
  EXPECT_THAT(heads[2], ::testing::EndsWith("\r\n\r\nabcde"));
  EXPECT_THAT(log, ::testing::ElementsAre(
                       "127.0.0.1 HEAD /held?x=%41 200 -", "127.0.0.1 HEAD /pulled 200 -",
                       "127.0.0.1 GET /pulled 200 5", "127.0.0.1 GET /empty 200 -"));
}

// The header block as the HTTP library lays it out: the answer's fields in
// order (values without surrounding blanks), the server's own after them,
// Connection, then the framing field in place of any Content-Length given.
TEST_F(WebServerTest, HeaderBlocksAreLaidOutFieldByField) {
  ServerOptions o;
  o.response_headers.add("Referrer-Policy", "no-referrer");
  start(
      [&](Request& req) -> asio::awaitable<Response> {
        Response r;
        if (req.path() == "/held") {
          r = Response::with_body(200, "text/plain", Bytes("hi"));
          // Contradicts the two bytes of "hi": the server drops it and writes its own count.
          r.headers.add("Content-Length", "99");
          r.headers.add("X-Pad", " v \t");
        } else if (req.path() == "/chunked") {
          r.source = std::make_shared<Pieces>(std::vector<std::string>{"ab", "cde"});
        } else if (req.path() == "/none") {
          r = Response::empty(204);
          // A 204 has no body and gets no framing field from the server, so this one stays, in its
          // place among the answer's fields.
          r.headers.add("Content-Length", "7");
        } else if (req.path() == "/odd") {
          r = Response::empty(555);
        } else {
          // Only x-token comes through: keep-alive is the server's to decide, so it is taken out
          // of the list.
          r.headers.add("Connection", "keep-alive, x-token");
        }
        co_return r;
      },
      std::move(o));
  tcp::socket c = connect();
  send(c,
       "GET /held HTTP/1.1\r\nHost: h\r\n\r\n"
       "GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n"
       "GET /none HTTP/1.1\r\nHost: h\r\n\r\n"
       "GET /odd HTTP/1.1\r\nHost: h\r\n\r\n"
       "GET /token HTTP/1.1\r\nHost: h\r\n\r\n"
       "GET /held HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The last request asks for close, which lets receive_all finish. Comparing the whole stream
  // pins the order of fields and shows that nothing stands between answers.
  EXPECT_EQ(receive_all(c),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Pad: v\r\n"
            "Referrer-Policy: no-referrer\r\nContent-Length: 2\r\n\r\nhi"
            "HTTP/1.1 200 OK\r\nReferrer-Policy: no-referrer\r\nTransfer-Encoding: chunked\r\n\r\n"
            "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"
            "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\nReferrer-Policy: no-referrer\r\n\r\n"
            "HTTP/1.1 555 <unknown-status>\r\nReferrer-Policy: no-referrer\r\n"
            "Content-Length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nReferrer-Policy: no-referrer\r\nConnection: x-token\r\n"
            "Content-Length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Pad: v\r\n"
            "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi");
}

// Bodies larger than one write, held whole or pulled in pieces, arrive whole.
TEST_F(WebServerTest, LargeBodiesLeaveInSeveralWritesAndArriveWhole) {
  std::string big(1 << 20, 'x');
  // Puts a letter at every 4093rd byte, 'a' at 0 and 'l' at 4093, so that lost, repeated or
  // swapped parts change the text. A body of x alone would reveal only a wrong length.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  start([&](Request& req) -> asio::awaitable<Response> {
    if (req.path() == "/held") co_return Response::with_body(200, "text/plain", Bytes(big));
    std::vector<std::string> pieces;
    // Gives eleven pieces, the last one of 48576 bytes, as substr stops at the end of the string.
    for (size_t at = 0; at < big.size(); at += 100000) pieces.push_back(big.substr(at, 100000));
    Response r;
    r.content_length = big.size();
    r.source = std::make_shared<Pieces>(std::move(pieces));
    co_return r;
  });
  for (const char* path : {"/held", "/pieces"}) {
    SCOPED_TRACE(path);
    tcp::socket c = connect();
    send(c, fmt::format("GET {} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", path));
    std::string answer = receive_all(c);
    EXPECT_THAT(answer, HasSubstr(fmt::format("Content-Length: {}\r\n", big.size())));
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // Skips the four bytes of the blank line and compares the rest. As a plain truth test, a
    // failure does not print a megabyte.
    EXPECT_TRUE(answer.compare(body + 4, std::string::npos, big) == 0);
  }
}

TEST(WebHeaders, AValueOrNameWithALineBreakOrNulIsRefused) {
  Headers h;
  // A line break would let one value start a header line of its own, as the first sample shows.
  // The last sample needs its explicit length: without it the string would stop at the NUL and be
  // the valid "a".
  for (std::string bad : {std::string("a\r\nSet-Cookie: x"), std::string("a\nb"),
                          std::string("a\rb"), std::string("a\0b", 3)}) {
    EXPECT_THROW(h.add("X-Test", bad), ValueError);
    EXPECT_THROW(h.set("X-Test", bad), ValueError);
    EXPECT_THROW(h.add(bad, "v"), ValueError);
  }
  EXPECT_THROW(h.add("", "v"), ValueError);
  // The refused calls must leave nothing behind, not even a name without its value.
  EXPECT_TRUE(h.fields().empty());
}

}  // namespace
}  // namespace platform::web
