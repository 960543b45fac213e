// Streamed answers and WebSocket sessions of the web layer, against peers
// measured in the same run on loopback:
// - 1 GiB streamed from a producer through a ResponseStream against the
//   same bytes from StaticDirectory, both read by curl (goal: at least
//   0.9x);
// - 100,000 small messages sent to a python3-websockets client from a
//   WebSocketResource against a python3-websockets server sending the same
//   to the same client (goal: ahead of it);
// - the process's memory growth with one client that does not read while
//   messages pile up (goal: within the queue bound plus 1 MiB).
//
// The server's loop runs on a thread of its own; the main thread runs the
// clients.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_loop.h"
#include "platform/clock/clock.h"
#include "platform/web/listener.h"
#include "platform/web/site.h"
#include "platform/web/static.h"
#include "platform/web/stream.h"
#include "platform/web/websocket.h"

namespace {

namespace asio = boost::asio;
using namespace platform::web;

constexpr uint64_t kStreamBytes = uint64_t(1) << 30;
constexpr int kMessages = 100000;
constexpr size_t kPiece = 256 << 10;

// Writes kStreamBytes of one block, a piece per turn while not paused.
class BlockProducer : public Producer, public std::enable_shared_from_this<BlockProducer> {
 public:
  BlockProducer(asio::io_context& io, std::shared_ptr<ResponseStream> s)
      : io_(io), stream_(std::move(s)), block_(kPiece, 'b') {}
  void start() {
    stream_->registerProducer(shared_from_this(), true);
    schedule();
  }
  void pauseProducing() override { paused_ = true; }
  void resumeProducing() override {
    paused_ = false;
    schedule();
  }
  void stopProducing() override { stopped_ = true; }

 private:
  void schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    asio::post(io_, [self = shared_from_this()] {
      self->scheduled_ = false;
      while (!self->paused_ && !self->stopped_ && self->written_ < kStreamBytes) {
        self->stream_->write(platform::BytesView(self->block_.data(), self->block_.size()));
        self->written_ += kPiece;
        if (self->written_ % (8 * kPiece) == 0) return self->schedule();  // let the socket run
      }
      if (self->written_ >= kStreamBytes && !self->stopped_ && !self->finished_) {
        self->finished_ = true;
        self->stream_->unregisterProducer();
        self->stream_->finish();
      }
    });
  }
  asio::io_context& io_;
  std::shared_ptr<ResponseStream> stream_;
  std::string block_;
  uint64_t written_ = 0;
  bool paused_ = false, stopped_ = false, scheduled_ = false, finished_ = false;
};

// Sends `left` small messages to `s`, keeping its queue under 1 MiB (a
// burst past the queue's bound would close it), then closes it.
void feed(asio::io_context& io, std::shared_ptr<WebSocketSession> s, int left) {
  while (left > 0 && s->queued() < (1 << 20)) {
    s->send_text(std::string(100, 'x'));
    --left;
  }
  if (left == 0) return s->close(1000, "done");
  asio::post(io, [&io, s, left] { feed(io, s, left); });
}

double seconds_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

size_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A python3-websockets client that counts kMessages messages from `url`
// and prints how long they took from the first.
const char* kCountingClient = R"(
import asyncio, sys, time, websockets
async def main():
    async with websockets.connect(sys.argv[1], max_size=None, max_queue=None) as ws:
        await ws.recv()
        t0 = time.monotonic()
        for _ in range(int(sys.argv[2]) - 1):
            await ws.recv()
        print(time.monotonic() - t0)
asyncio.run(main())
)";

// A python3-websockets server on a port of its own that sends kMessages
// messages to each client; prints its port, then serves one client.
const char* kPythonServer = R"(
import asyncio, sys, websockets
async def main():
    done = asyncio.Event()
    async def feed(ws, path=None):
        for _ in range(int(sys.argv[1])):
            await ws.send("x" * 100)
        await ws.close()
        done.set()
    async with websockets.serve(feed, "127.0.0.1", 0, max_queue=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await done.wait()
asyncio.run(main())
)";

}  // namespace

int main() {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  platform::clock::RealClock clock(io.get_executor());
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("web_stream_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream f(dir / "big.bin", std::ios::binary);
    std::string block(kPiece, 'b');
    for (uint64_t i = 0; i < kStreamBytes / kPiece; ++i)
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  auto root = std::make_shared<Resource>();
  root->put_child("static", std::make_shared<StaticDirectory>(dir));
  auto stream = std::make_shared<Resource>();
  stream->handle("GET", [&io](SiteRequest&) -> asio::awaitable<RenderResult> {
    auto s = std::make_shared<ResponseStream>();
    std::make_shared<BlockProducer>(io, s)->start();
    Response res;
    res.source = s;
    res.content_length = kStreamBytes;
    co_return res;
  });
  root->put_child("stream", stream);
  std::vector<std::shared_ptr<WebSocketSession>> sessions;
  root->put_child(
      "feed", std::make_shared<WebSocketResource>(clock, [&](std::shared_ptr<WebSocketSession> s) {
        sessions.push_back(s);
        feed(io, s, kMessages);
      }));
  auto stalled = std::make_shared<WebSocketResource>(
      clock, [&](std::shared_ptr<WebSocketSession> s) { sessions.push_back(s); });
  root->put_child("stalled", stalled);

  std::shared_ptr<Listener> listener;
  std::thread loop([&] { io.run(); });
  bench::on_loop(io, [&] {
    listener =
        Listener::listen(io.get_executor(), "tcp:0:interface=127.0.0.1", Site::create(root, clock));
    return 0;
  });
  std::string base = "http://127.0.0.1:" + std::to_string(listener->port());
  auto curl = [&](const std::string& path) {
    return seconds_of([&] { run("curl -sS -o /dev/null " + base + path); });
  };

  double mb = static_cast<double>(kStreamBytes) / 1e6;
  curl("/static/big.bin");  // warms the page cache
  double t_static = curl("/static/big.bin");
  double t_stream = curl("/stream");
  std::printf("1 GiB answer: streamed %.0f MB/s, static %.0f MB/s, ratio %.2f (goal >= 0.90)\n",
              mb / t_stream, mb / t_static, t_static / t_stream);

  std::string ws = "ws://127.0.0.1:" + std::to_string(listener->port());
  double ours = std::stod(run("/usr/bin/python3 -c '" + std::string(kCountingClient) + "' " + ws +
                              "/feed " + std::to_string(kMessages)));
  FILE* server = ::popen(
      ("/usr/bin/python3 -c '" + std::string(kPythonServer) + "' " + std::to_string(kMessages))
          .c_str(),
      "r");
  char port[32] = {0};
  double theirs = 0;
  if (server && std::fgets(port, sizeof port, server)) {
    theirs = std::stod(run("/usr/bin/python3 -c '" + std::string(kCountingClient) +
                           "' ws://127.0.0.1:" + std::string(port, std::strlen(port) - 1) + " " +
                           std::to_string(kMessages)));
  }
  if (server) ::pclose(server);
  std::printf(
      "100000 messages: ours %.0f messages/s, python3-websockets server %.0f messages/s, "
      "ratio %.2f (goal > 1)\n",
      kMessages / ours, theirs > 0 ? kMessages / theirs : 0.0, theirs / ours);

  // One client that shakes hands and never reads.
  std::string stall_script =
      "import socket, sys, time\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
      "s.sendall(b'GET /stalled HTTP/1.1\\r\\nHost: h\\r\\nUpgrade: websocket\\r\\n"
      "Connection: Upgrade\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n"
      "Sec-WebSocket-Version: 13\\r\\n\\r\\n')\n"
      "print(s.recv(12).decode(), flush=True)\n"
      "time.sleep(5)\n";
  FILE* stall = ::popen(
      ("/usr/bin/python3 -c \"" + stall_script + "\" " + std::to_string(listener->port())).c_str(),
      "r");
  char line[64] = {0};
  if (stall) std::fgets(line, sizeof line, stall);
  size_t before = resident_bytes();
  size_t peak = before;
  // 64 MiB offered in 64 KiB messages, paced.
  for (int i = 0; i < 1024; ++i) {
    bench::on_loop(io, [&] {
      if (!sessions.empty()) sessions.back()->send_text(std::string(64 << 10, 's'));
      return 0;
    });
    peak = std::max(peak, resident_bytes());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::printf("one stalled client: memory grew by %.1f MiB (goal <= %.1f MiB)\n",
              static_cast<double>(peak - before) / (1 << 20),
              static_cast<double>(WebSocketOptions{}.max_queued + (1 << 20)) / (1 << 20));
  if (stall) ::pclose(stall);

  bench::on_loop(io, [&] {
    listener->close();
    for (auto& s : sessions) s->close(1001, "bye");
    return 0;
  });
  work.reset();
  io.stop();
  loop.join();
  std::filesystem::remove_all(dir);
  return 0;
}
