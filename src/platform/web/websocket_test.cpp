/*
 * Runs real WebSocket clients, written in Python, against a site on the loopback interface and
 * checks both what they print and which closes the server reports. The fixture's SetUp builds the
 * resource tree; each test then calls listen before it starts a client. Server and test share one
 * event loop, so the tests wait by running that loop, with spin_until or while a client process
 * finishes. Session callbacks record their results in the fixture's closes and feed.
 */
#include "platform/web/websocket.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/temp_dir.h"
#include "platform/web/guard.h"
#include "platform/web/test_support.h"

namespace platform::web {
namespace {

using platform::rpc::testing::spin_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class WebSocketTest : public ::testing::Test, public testing::SiteOnLoopback {
 protected:
  void SetUp() override {
    // Echoes text; "close" closes with 4000, "thread" answers from another
    // thread.
    WebSocketOptions echo_options;
    echo_options.server_name = "test-server";
    root->put_child("echo", std::make_shared<WebSocketResource>(
                                clock,
                                [this](std::shared_ptr<WebSocketSession> s) {
                                  // The handler is stored in the session itself, so a shared
                                  // pointer in it would form a cycle and the session would never
                                  // be freed.
                                  std::weak_ptr<WebSocketSession> weak = s;
                                  s->on_message = [weak](std::string m) {
                                    auto s = weak.lock();
                                    if (m == "close") {
                                      s->close(4000, "Unexpected incoming message");
                                    } else if (m == "thread") {
                                      // Joining on the loop thread does not deadlock, as send_text
                                      // from another thread only posts the message and returns.
                                      // The message is queued once the loop runs again.
                                      std::thread([s] { s->send_text("from a thread"); }).join();
                                    } else {
                                      s->send_text("echo: " + m);
                                    }
                                  };
                                  s->on_close = [this](int code, std::string reason) {
                                    closes.push_back(fmt::format("{} {}", code, reason));
                                  };
                                },
                                echo_options));
    root->put_child(
        "feed",
        std::make_shared<WebSocketResource>(clock, [this](std::shared_ptr<WebSocketSession> s) {
          s->on_close = [this](int code, std::string) { closes.push_back(std::to_string(code)); };
          // Keeps the session alive and lets a test send to it. Sessions stand in the order in
          // which their handshakes were completed.
          feed.push_back(s);
        }));
    auto inner = std::make_shared<Resource>();
    // The same resource object is reachable twice: openly as /echo and behind the bearer token as
    // /private/ws.
    inner->put_child("ws", root->static_child("echo"));
    root->put_child("private", std::make_shared<BearerGuard>(inner, [] { return "token"; }));
    SiteOptions o;
    // A header of the whole site, used to check that the 101 answer carries the site's headers as
    // well as the resource's own Server header.
    o.headers.add("X-Frame-Options", "DENY");
    options = o;
  }

  SiteOptions options;
  std::vector<std::string> closes;
  std::vector<std::shared_ptr<WebSocketSession>> feed;
};

// Each endpoint gets two connections. The first is closed by the application with 4000; the second
// sends 1048577 bytes, one more than the default max_message, and is closed with 1009.
TEST_F(WebSocketTest, EchoAnApplicationCloseAndTooLongAMessageOverHttpAndHttps) {
  testing::TestCertificate cert = testing::make_certificate();
  platform::testing::TempDir dir;
  platform::testing::write_file(dir / "key.pem", cert.private_key_pem);
  platform::testing::write_file(dir / "cert.pem", cert.certificate_pem);
  for (std::string endpoint :
       {std::string("tcp:0:interface=127.0.0.1"),
        fmt::format("ssl:0:privateKey={}:certKey={}:interface=127.0.0.1",
                    (dir / "key.pem").string(), (dir / "cert.pem").string())}) {
    SCOPED_TRACE(endpoint);
    // The fixture lives through both rounds, so the closes of the plain one must not count towards
    // the TLS one.
    closes.clear();
    listen(options, endpoint);
    // Replacing the first "http" by "ws" also turns "https" into "wss". The client skips
    // certificate checks, as the certificate was made for this test.
    auto [rc, out] = python(R"(
import asyncio, ssl, sys, websockets
url = sys.argv[1].replace("http", "ws", 1) + "/echo"
context = None
if url.startswith("wss:"):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
async def main():
    async with websockets.connect(url, ssl=context) as ws:
        print(ws.response_headers.get("Server"), ws.response_headers.get("X-Frame-Options"))
        await ws.send("hello")
        print(await ws.recv())
        await ws.send("thread")
        print(await ws.recv())
        await ws.send("close")
        try:
            await ws.recv()
        except websockets.ConnectionClosed as e:
            print(e.code, e.reason)
    async with websockets.connect(url, ssl=context, max_size=None) as ws:
        await ws.send("x" * ((1 << 20) + 1))
        try:
            await ws.recv()
        except websockets.ConnectionClosed as e:
            print(e.code)
asyncio.run(main())
)");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out,
              "test-server DENY\n"
              "echo: hello\n"
              "from a thread\n"
              "4000 Unexpected incoming message\n"
              "1009\n");
    // The client may exit before the server has noticed the end of its last session, so the loop
    // runs on until both closes are recorded.
    spin_until(io, [&] { return closes.size() == 2; });
    EXPECT_THAT(closes,
                ElementsAre("4000 Unexpected incoming message", "1009 the message is too long"));
  }
}

// A missing and a wrong token both get 401, which the client sees as a failed handshake; only the
// right token reaches the echo resource.
TEST_F(WebSocketTest, AGuardRefusesTheHandshakeBeforeAnyUpgrade) {
  listen(options);
  auto [rc, out] = python(R"(
import asyncio, sys, websockets
url = sys.argv[1].replace("http", "ws", 1) + "/private/ws"
async def main():
    for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "Bearer token"}):
        try:
            async with websockets.connect(url, extra_headers=headers) as ws:
                await ws.send("in")
                print(await ws.recv())
        except websockets.InvalidStatusCode as e:
            print(e.status_code)
asyncio.run(main())
)");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "401\n401\necho: in\n");
  // A plain GET on the unguarded endpoint lacks the upgrade headers, so the resource itself
  // answers 400.
  auto [crc, plain] = curl({"-i", base + "/echo"});
  EXPECT_THAT(plain, ::testing::StartsWith("HTTP/1.1 400"));
}

// One process runs both clients. The first uses a bare socket, as a WebSocket library would go on
// reading in the background and never let the server's queue fill.
TEST_F(WebSocketTest, AClientThatDoesNotReadIsClosedWhileAnotherKeepsReceiving) {
  listen(options);
  testing::ChildProcess clients(io, {"/usr/bin/python3", "-c", R"(
import asyncio, base64, os, socket, sys, websockets
# The first client shakes hands by hand, then never reads again.
s = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /feed HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
head = b""
while not head.endswith(b"\r\n\r\n"):
    head += s.recv(1)
print(head.split(b"\r\n")[0].decode(), flush=True)
async def main():
    async with websockets.connect(sys.argv[1].replace("http", "ws", 1) + "/feed",
                                  max_size=None, max_queue=None) as ws:
        n = total = 0
        async for m in ws:
            n += 1
            total += len(m)
        print(n, total, ws.close_code)
asyncio.run(main())
)",
                                     base, std::to_string(listener->port())});
  // The first client prints this before the second one connects, so feed[0] is the one that does
  // not read and feed[1] the one that does.
  EXPECT_EQ(clients.read_line(), "HTTP/1.1 101 Switching Protocols");
  ASSERT_TRUE(spin_until(io, [&] { return feed.size() == 2; }));
  // 400 messages of 64 KiB to each, paced so that a reader keeps up.
  const std::string message(64 << 10, 'm');
  size_t most_queued = 0;
  int sent = 0;
  // Each step sends one message to both sessions and schedules the next 5 ms later, about two
  // seconds in all. Once feed[0] is closing, further messages to it are dropped, so the loop needs
  // no special case.
  std::function<void()> step = [&] {
    for (auto& s : feed) {
      s->send_text(message);
      most_queued = std::max(most_queued, s->queued());
    }
    if (++sent < 400)
      clock.call_later(0.005, step);
    else
      feed[1]->close(1000, "done");
  };
  step();
  auto [rc, out] = clients.finish(60);
  EXPECT_EQ(rc, 0) << out;
  // 400 messages of 65536 bytes make 26214400 bytes: the stalled client cost the other one
  // nothing.
  EXPECT_EQ(out, "400 26214400 1000\n");
  ASSERT_TRUE(spin_until(io, [&] { return closes.size() == 2; }));
  // Their order is left open, because the stalled session ends only when its connection does.
  EXPECT_THAT(closes, ::testing::UnorderedElementsAre("1008", "1000"));
  // The bound is tested before a message is added, so the count cannot pass it even for a moment.
  EXPECT_LE(most_queued, WebSocketOptions{}.max_queued);
  EXPECT_FALSE(feed[0]->is_open());
}

}  // namespace
}  // namespace platform::web
