/*
 * Checks the HTTP client against loopback sockets that play a node, and its text helpers on fixed
 * inputs. A server thread accepts one connection, reads the request up to its blank line and sends
 * a scripted answer, so a test controls the framing and, where it matters, the moment each part is
 * sent. The recorded request is shared between that thread and the test, which may read it only
 * after the join. Tests that set the time-out variable change the environment of the whole process
 * and unset it when they finish.
 */
#include "orvanta/scripts/cli_http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <sstream>
#include <thread>

namespace orvanta::scripts {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(EscapePath, EncodesEachSegment) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a b/c~d-e_f.g", "a%20b/c~d-e_f.g"},
      {"d/\xc3\xa9/", "d/%C3%A9/"},
      {"q?#%:+", "q%3F%23%25%3A%2B"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_path(c.in), c.out) << c.in;
  // Here the slash is encoded too, so a capability that holds one still fills a single path
  // segment.
  EXPECT_EQ(url_quote("URI:DIR2:a/b"), "URI%3ADIR2%3Aa%2Fb");
}

TEST(BytesRepr, QuotesLikeAByteLiteral) {
  EXPECT_EQ(bytes_repr(Bytes("")), "b''");
  // An apostrophe alone switches the outer marks to double quotes; with both kinds present, as in
  // the next case, the marks stay single and the apostrophe is escaped.
  EXPECT_EQ(bytes_repr(Bytes("it's")), "b\"it's\"");
  EXPECT_EQ(bytes_repr(Bytes("a'\"\\\n\t\x01\xff")), "b'a\\'\"\\\\\\n\\t\\x01\\xff'");
}

// One connection on a loopback port: records the request's head and as many
// body bytes as its Content-Length says, then sends `answer` and closes.
class OneShotServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens before the thread starts, so a
  // client may connect at once and wait until accept runs.
  explicit OneShotServer(std::string answer)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this, answer] {
          tcp::socket s(io_);
          acceptor_.accept(s);
          asio::streambuf buf;
          size_t n = asio::read_until(s, buf, "\r\n\r\n");
          std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
          head_ = data.substr(0, n);
          // The head must hold this header even when the body is empty: the number is read 16
          // characters on, the length of the name, colon and blank.
          size_t at = head_.find("Content-Length: ");
          size_t length = std::stoul(head_.substr(at + 16));
          // read_until may take in more than the blank line; what follows it is already the start
          // of the body.
          body_ = data.substr(n);
          while (body_.size() < length) {
            char chunk[4096];
            boost::system::error_code ec;
            size_t got = s.read_some(asio::buffer(chunk), ec);
            if (ec) break;
            body_.append(chunk, got);
          }
          asio::write(s, asio::buffer(answer));
        }) {}
  // A std::thread destroyed while still joinable ends the process, so tests that never call join()
  // are covered here.
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  // Must come before head() or body() is read, because the server thread writes both strings
  // without a lock.
  void join() { thread_.join(); }
  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string head_, body_;
  // Declared last so that the acceptor and the strings exist before the thread starts to use them.
  std::thread thread_;
};

TEST(DoHttp, StreamBodyIsSentFromItsPositionWithTheFixedHeaders) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  std::istringstream body("skipped|sent");
  // Offset 8 is just past "skipped|", which leaves the 4 bytes of "sent" and hence the
  // Content-Length of 4 below.
  body.seekg(8);
  HttpResponse r = do_http("PUT", server.url() + "uri/a%3Ab?x=1", &body);
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.reason(), "OK");
  EXPECT_EQ(r.read().raw(), "hello");
  EXPECT_EQ(r.read().raw(), "");
  server.join();
  std::string host = server.url().substr(7, server.url().size() - 8);
  EXPECT_EQ(server.head(), "PUT /uri/a%3Ab?x=1 HTTP/1.1\r\nHost: " + host +
                               "\r\nHostname: 127.0.0.1\r\nUser-Agent: quarn-vesk/1.19.0 "
                               "(quarn-client)\r\nAccept: text/plain, application/octet-stream\r\n"
                               "Connection: close\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(server.body(), "sent");
}

TEST(DoHttp, BodyShorterOrLongerThanItsLengthFails) {
  // Large bodies come past what arrives with the header, straight off the
  // socket.
  const std::string large(300000, 'x');
  // Each size is tried once too short and once too long: the large pair declares 300001 and 299999
  // for 300000 bytes. The status is still 200, since the mismatch shows only when the body is
  // read.
  for (std::string answer : {std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"),
                             std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nlonger"),
                             "HTTP/1.1 200 OK\r\nContent-Length: 300001\r\n\r\n" + large,
                             "HTTP/1.1 200 OK\r\nContent-Length: 299999\r\n\r\n" + large}) {
    OneShotServer server(answer);
    HttpResponse r = do_http("GET", server.url());
    EXPECT_EQ(r.status(), 200);
    EXPECT_THROW(r.read(), HttpBodyError) << answer.substr(0, 40);
  }
  OneShotServer server_exact("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + large);
  HttpResponse exact = do_http("GET", server_exact.url());
  std::string pieces;
  char piece[7000];
  while (size_t n = exact.read_into(piece, sizeof piece)) pieces.append(piece, n);
  EXPECT_EQ(pieces, large);

  // Without a length, the body runs to the end of the connection.
  OneShotServer server("HTTP/1.1 404 Not Found\r\n\r\nall of it");
  HttpResponse r = do_http("GET", server.url());
  std::ostringstream err;
  EXPECT_EQ(check_http_error(r, err), 1);
  EXPECT_EQ(err.str(), "Error during HTTP request: 404 Not Found\n\"b'all of it'\"\n");
}

TEST(DoHttp, ReadIntoGivesWhatHasArrivedWithoutWaitingForMore) {
  // The node sends the first part, then the rest only once the client has
  // read all of the first: a read that waited to fill its piece would time
  // out instead.
  ::setenv("__QUARN_CLI_HTTP_TIMEOUT", "60", 1);
  // One case for each way a body's end is marked: by length, by a zero chunk, or by the connection
  // closing.
  struct Case {
    const char* framing;
    std::string first, rest;
  } cases[] = {
      {"Content-Length: 11\r\n", "hello", " world"},
      {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n", "6\r\n world\r\n0\r\n\r\n"},
      {"", "hello", " world"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Holds the node back between the two parts until the client reports that it has the first.
    std::promise<void> first_read;
    std::thread node([&] {
      tcp::socket s(io);
      acceptor.accept(s);
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n");
      asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\n" + std::string(c.framing) +
                                  "Connection: close\r\n\r\n" + c.first));
      first_read.get_future().wait();
      asio::write(s, asio::buffer(c.rest));
    });
    HttpResponse r = do_http(
        "POST", "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
    std::string body;
    char piece[65536];
    // A failure is recorded rather than thrown on, because the node thread still has to be
    // released and joined below.
    try {
      // The first part may itself arrive in pieces, so reading goes on until its 5 bytes are
      // there.
      while (body.size() < 5) {
        const size_t n = r.read_into(piece, sizeof piece);
        if (n == 0) break;
        body.append(piece, n);
      }
    } catch (const HttpBodyError& e) {
      ADD_FAILURE() << c.framing << e.message();
    }
    EXPECT_EQ(body, "hello") << c.framing;
    first_read.set_value();
    while (size_t n = r.read_into(piece, sizeof piece)) body.append(piece, n);
    EXPECT_EQ(body, "hello world") << c.framing;
    node.join();
  }
  ::unsetenv("__QUARN_CLI_HTTP_TIMEOUT");
}

TEST(DoHttp, UnreachableNodeAndUnknownScheme) {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string port = std::to_string(a.local_endpoint().port());
  // Closing the acceptor leaves a port that nothing listens on, so the connection is refused.
  a.close();
  HttpResponse r = do_http("GET", "http://127.0.0.1:" + port + "/uri/URI%3ASECRET/x");
  EXPECT_EQ(r.status(), -1);
  EXPECT_EQ(r.reason(),
            "Error trying to connect to http://127.0.0.1:" + port + ": Connection refused");
  // The failure answer can be read like any other, and its body is empty.
  EXPECT_EQ(r.read().raw(), "");
  EXPECT_EQ(format_http_success(r),
            "-1 Error trying to connect to http://127.0.0.1:" + port + ": Connection refused");
  try {
    // A wrong scheme is thrown as an error, not turned into a status -1 answer.
    do_http("GET", "ftp://127.0.0.1/");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "unknown scheme 'ftp', need http or https");
  }
}

TEST(CliHttpTimeout, ReadsDecimalSeconds) {
  struct Case {
    const char* value;
    std::optional<double> timeout;
  } cases[] = {{nullptr, std::nullopt}, {"2.5", 2.5}, {"", std::nullopt}, {"soon", std::nullopt}};
  // A null value stands for the variable being unset, which must give the same result as an empty
  // or non-numeric one.
  for (const Case& c : cases) {
    if (c.value)
      ::setenv("__QUARN_CLI_HTTP_TIMEOUT", c.value, 1);
    else
      ::unsetenv("__QUARN_CLI_HTTP_TIMEOUT");
    EXPECT_EQ(cli_http_timeout(), c.timeout) << (c.value ? c.value : "unset");
  }
  ::unsetenv("__QUARN_CLI_HTTP_TIMEOUT");
}

}  // namespace
}  // namespace orvanta::scripts
