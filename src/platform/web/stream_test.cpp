#include "platform/web/stream.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>

#include "platform/base/error.h"
#include "platform/clock/clock.h"
#include "platform/testing/temp_dir.h"
#include "platform/web/test_support.h"

namespace platform::web {
namespace {

namespace asio = boost::asio;
using platform::rpc::testing::spin_for;
using platform::rpc::testing::spin_until;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The byte at offset `o` of every produced body.
char pattern_at(uint64_t o) { return static_cast<char>((o * 7 + o / 65536) & 0xff); }

std::string pattern(uint64_t size) {
  std::string s(size, 0);
  for (uint64_t i = 0; i < size; ++i) s[i] = pattern_at(i);
  return s;
}

// Writes `total` bytes of the pattern into a stream in 64 KiB pieces:
// streaming, one piece per turn of the loop while not paused; pulling, one
// piece each time it is asked. With `fail_at` it fails the stream once that
// many bytes are written; with a clock, a streaming one writes its first
// piece at once and then waits `gap` seconds before each further piece.
class PatternProducer : public Producer, public std::enable_shared_from_this<PatternProducer> {
 public:
  static constexpr size_t kPiece = 65536;

  PatternProducer(asio::io_context& io, std::shared_ptr<ResponseStream> stream, uint64_t total,
                  bool streaming, std::optional<uint64_t> fail_at = std::nullopt,
                  clock::Clock* clock = nullptr, double gap = 0)
      : io_(io),
        stream_(std::move(stream)),
        total_(total),
        streaming_(streaming),
        fail_at_(fail_at),
        clock_(clock),
        gap_(gap) {
    for (size_t j = 0; j < block_.size(); ++j) block_[j] = static_cast<char>((j * 7) & 0xff);
  }

  void start() {
    stream_->registerProducer(shared_from_this(), streaming_);
    if (streaming_ && clock_) write_one();
    if (streaming_) schedule();
  }
  void pauseProducing() override {
    paused_ = true;
    ++pauses;
  }
  void resumeProducing() override {
    ++asks;
    if (!streaming_) return write_one();
    paused_ = false;
    schedule();
  }
  void stopProducing() override { stopped = true; }

  uint64_t written = 0;
  size_t max_unsent = 0;
  int pauses = 0, asks = 0;
  bool stopped = false;

 private:
  void schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    auto step = [self = shared_from_this()] {
      self->scheduled_ = false;
      if (self->paused_ || self->stopped || self->done_) return;
      self->write_one();
      if (self->streaming_) self->schedule();
    };
    if (clock_)
      clock_->call_later(gap_, step);
    else
      asio::post(io_, step);
  }
  void write_one() {
    if (done_ || stopped) return;
    if (fail_at_ && written >= *fail_at_) {
      done_ = true;
      stream_->unregisterProducer();
      stream_->fail(std::make_exception_ptr(RuntimeError("the read broke")));
      return;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, total_ - written));
    // Pieces start on 64 KiB edges, where the pattern's slow term moves:
    // from there it is (7 * j) & 0xff from j = written + 183 * term (183
    // being 7's inverse modulo 256).
    size_t from = static_cast<size_t>((written + (written / kPiece) * 183) & 0xff);
    stream_->write(BytesView(block_.data() + from, n));
    written += n;
    max_unsent = std::max(max_unsent, stream_->unsent());
    if (written == total_) {
      done_ = true;
      stream_->unregisterProducer();
      stream_->finish();
    }
  }

  asio::io_context& io_;
  std::shared_ptr<ResponseStream> stream_;
  uint64_t total_;
  bool streaming_;
  std::optional<uint64_t> fail_at_;
  clock::Clock* clock_;
  double gap_;
  std::string block_ = std::string(kPiece + 256, 0);
  bool paused_ = false, scheduled_ = false, done_ = false;
};

size_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

class StreamTest : public ::testing::Test, public testing::SiteOnLoopback {
 protected:
  // GET /stream answers `total` bytes from a new producer, with or without
  // their length.
  void start() {
    auto r = std::make_shared<Resource>();
    r->handle("GET", [this](SiteRequest&) -> asio::awaitable<RenderResult> {
      auto stream = std::make_shared<ResponseStream>();
      producer = std::make_shared<PatternProducer>(io, stream, total, streaming, fail_at,
                                                   gap > 0 ? &clock : nullptr, gap);
      producer->start();
      Response res;
      res.headers.add("Content-Type", "application/octet-stream");
      res.source = stream;
      if (with_length) res.content_length = total;
      co_return res;
    });
    root->put_child("stream", r);
    SiteOptions o;
    o.on_failure = [](SiteRequest&, std::exception_ptr e) {
      return Response::text(500, "failed: " + describe_failure(e));
    };
    o.on_error = [this](std::string_view what, std::exception_ptr e) {
      errors.push_back(std::string(what) + ": " + describe_failure(e));
    };
    listen(std::move(o));
  }

  platform::testing::TempDir dir;
  std::vector<std::string> errors;

  uint64_t total = 0;
  bool streaming = true, with_length = true;
  std::optional<uint64_t> fail_at;
  double gap = 0;
  std::shared_ptr<PatternProducer> producer;
};

TEST_F(StreamTest, ASlowReaderPausesALargeProducerAndLittleIsHeld) {
  total = uint64_t(1) << 30;
  start();
  size_t before = resident_bytes();
  size_t peak = before;
  bool done = false;
  int rc = -1;
  std::string out;
  // A reader that stalls for a second, then reads everything.
  testing::ChildProcess reader(io, {"/usr/bin/python3", "-c", R"(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
time.sleep(1)
got = b""
while b"\r\n\r\n" not in got:
    got += s.recv(65536)
head, body = got.split(b"\r\n\r\n", 1)
n = len(body)
while True:
    piece = s.recv(1 << 20)
    if not piece:
        break
    n += len(piece)
print(head.split(b"\r\n")[0].decode(), n)
)",
                                    std::to_string(listener->port())});
  // Samples the process's size while the answer streams.
  std::function<void()> sample = [&] {
    peak = std::max(peak, resident_bytes());
    if (!done) clock.call_later(0.05, sample);
  };
  sample();
  std::tie(rc, out) = reader.finish(120);
  done = true;
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "HTTP/1.1 200 OK 1073741824\n");
  EXPECT_GT(producer->pauses, 0);
  // What waits to be sent stays near the pause mark, one piece above it.
  EXPECT_LE(producer->max_unsent, ResponseStream::kPauseAbove + PatternProducer::kPiece);
  // The sanitizer's quarantine keeps freed memory for a while; even so the
  // process holds far less than the answer.
  EXPECT_LT(peak - before, size_t(512) << 20);
}

TEST_F(StreamTest, StreamingAndPullingProducersWithAndWithoutLength) {
  struct Case {
    bool streaming, with_length;
    std::string framing;
  } cases[] = {
      {true, true, "Content-Length: 3145733"},
      {true, false, "Transfer-Encoding: chunked"},
      {false, true, "Content-Length: 3145733"},
      {false, false, "Transfer-Encoding: chunked"},
  };
  total = (3 << 20) + 5;
  start();
  std::string expected = pattern(total);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framing + (c.streaming ? " streaming" : " pulling"));
    streaming = c.streaming;
    with_length = c.with_length;
    auto file = dir / "got";
    auto [rc, out] = curl({"-D", "-", "-o", file.string(), base + "/stream"});
    EXPECT_EQ(rc, 0) << out;
    EXPECT_THAT(out, HasSubstr(c.framing));
    std::ifstream in(file, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == expected) << got.size();
    // A pulling producer is asked once per piece the socket took.
    if (!c.streaming) {
      EXPECT_GE(producer->asks, 48);
    }
  }
}

TEST_F(StreamTest, AFailureBeforeTheFirstByteIsAnErrorAnswerAfterItACutBody) {
  struct Case {
    std::optional<uint64_t> fail_at;
    bool with_length;
    int curl_rc;
    std::string status;
  } cases[] = {
      {0, true, 0, "500"},
      {1 << 20, true, 18, "200"},
      {1 << 20, false, 18, "200"},
  };
  total = 4 << 20;
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("at {} length {}", *c.fail_at, c.with_length));
    fail_at = c.fail_at;
    with_length = c.with_length;
    errors.clear();
    auto [rc, out] = curl({"-i", base + "/stream"});
    EXPECT_EQ(rc, c.curl_rc);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 " + c.status));
    if (c.status == "500") {
      EXPECT_THAT(out, HasSubstr("failed: RuntimeError: the read broke"));
    } else {
      EXPECT_THAT(out, HasSubstr("curl: (18)"));
      // Broken off without the last chunk: nothing that ends a body.
      EXPECT_THAT(out, ::testing::Not(HasSubstr("\r\n0\r\n\r\n")));
      spin_until(io, [&] { return !errors.empty(); });
      EXPECT_THAT(errors, ::testing::ElementsAre("response body: RuntimeError: the read broke"));
    }
  }
}

TEST_F(StreamTest, AClientKilledWhileItsHandlerRunsCancelsIt) {
  std::vector<std::string> events;
  bool entered = false, finished = false;
  auto r = std::make_shared<Resource>();
  r->handle("GET", [&](SiteRequest& req) -> asio::awaitable<RenderResult> {
    entered = true;
    req.http.on_cancel([&] { events.push_back("on_cancel"); });
    try {
      co_await clock.sleep(60);
      events.push_back("slept");
    } catch (const boost::system::system_error& e) {
      events.push_back(e.code() == asio::error::operation_aborted ? "aborted" : "other");
      finished = true;
      throw;
    }
    finished = true;
    co_return std::string("late");
  });
  root->put_child("wait", r);
  auto quick = std::make_shared<Resource>();
  quick->handle("GET", [](SiteRequest&) -> asio::awaitable<RenderResult> { co_return "quick"; });
  root->put_child("quick", quick);
  start();
  // The connection is watched from its first request on: a hang-up during
  // a later request on it cancels that one too.
  const std::vector<std::vector<std::string>> cases = {{"/wait"}, {"/quick", "/quick", "/wait"}};
  for (const auto& paths : cases) {
    SCOPED_TRACE(paths.size());
    events.clear();
    entered = finished = false;
    std::vector<std::string> command = {"curl", "-sS"};
    for (const auto& p : paths) command.push_back(base + p);
    testing::ChildProcess client(io, command);
    ASSERT_TRUE(spin_until(io, [&] { return entered; }));
    ::kill(client.pid(), SIGKILL);
    ASSERT_TRUE(spin_until(
        io, [&] { return finished; }, 10));
    EXPECT_EQ(events, (std::vector<std::string>{"on_cancel", "aborted"}));
    ASSERT_TRUE(spin_until(io, [&] { return site->server()->connection_count() == 0; }));
  }
}

TEST_F(StreamTest, AClientKilledWhileItsAnswerStreamsStopsTheProducer) {
  // A producer that writes one piece, then nothing for a minute: the
  // answer has nothing to write when the client dies.
  total = uint64_t(1) << 30;
  gap = 60;
  start();
  testing::ChildProcess client(io, {"curl", "-sS", "-o", "/dev/null", base + "/stream"});
  ASSERT_TRUE(spin_until(io, [&] { return producer && producer->written > 0; }));
  spin_for(io, 0.2);
  ::kill(client.pid(), SIGKILL);
  ASSERT_TRUE(spin_until(
      io, [&] { return producer->stopped; }, 10));
  EXPECT_LT(producer->written, total);
  ASSERT_TRUE(spin_until(io, [&] { return site->server()->connection_count() == 0; }));
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(StreamTest, PipelinedRequestsAreNotTakenForAHangUp) {
  auto r = std::make_shared<Resource>();
  r->handle("GET", [&](SiteRequest& req) -> asio::awaitable<RenderResult> {
    co_await clock.sleep(0.3);
    co_return "answer to " + req.http.target;
  });
  root->put_child("wait", r);
  start();
  std::string got = testing::raw_exchange(io, listener->port(),
                                          "GET /wait?a HTTP/1.1\r\nHost: h\r\n\r\n"
                                          "GET /wait?b HTTP/1.1\r\nHost: h\r\n"
                                          "Connection: close\r\n\r\n");
  EXPECT_THAT(got, HasSubstr("answer to /wait?a"));
  EXPECT_THAT(got, HasSubstr("answer to /wait?b"));
}

}  // namespace
}  // namespace platform::web
