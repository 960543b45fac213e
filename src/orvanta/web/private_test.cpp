/*
 * Tests the token-guarded log stream, the plug-in mount, the censoring of logged request fields
 * and the introducer's static file gateway. The two fixtures mount their resource on the root,
 * then listen, and let curl or a python3 process act as the client. The server side runs on an
 * io_context that the test itself must turn, so waiting for an effect there goes through
 * spin_until or a similar helper. The stream tests use a logger of their own, while the censoring
 * test listens on the global one and must detach again.
 */
#include "orvanta/web/private.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "orvanta/web/common.h"
#include "orvanta/web/storage_plugins.h"
#include "orvanta/web/webish.h"
#include "platform/clock/clock.h"
#include "platform/rpc/test_support.h"
#include "platform/structlog/logger.h"
#include "platform/testing/temp_dir.h"
#include "platform/web/test_support.h"

namespace orvanta::web {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A private tree following a logger of its own, with curl and python3.
class LogStreamTest : public ::testing::Test, public platform::web::testing::SiteOnLoopback {
 protected:
  void SetUp() override {
    // The callback reads the `token` field at each request, so a test can change the token after
    // the site is up.
    root->put_child("private", create_private_tree([this] { return token; }, clock, &logger));
    listen();
    url = base;
    // Replaces the four letters "http" by "ws" and keeps the host and port that listen() chose.
    url.replace(0, 4, "ws");
    url += "/private/logs/v1";
  }

  // A python3 client of the stream; it prints "open" once connected and
  // then runs `then`.
  std::unique_ptr<platform::web::testing::ChildProcess> client(const std::string& then) {
    // `then` lands inside the "async with" block, so its lines must be indented by eight spaces. A
    // max_queue of 1 keeps the client from buffering many unread messages. The header spells the
    // scheme in another case than SCHEME, so connecting also shows that case does not matter.
    std::string script = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], max_queue=1,
                                  extra_headers={"Authorization": "Quarn-Vesk " + sys.argv[2]}) as ws:
        print("open", flush=True)
)" + then + R"(
asyncio.run(main())
)";
    return std::make_unique<platform::web::testing::ChildProcess>(
        io, std::vector<std::string>{"/usr/bin/python3", "-c", script, url, token});
  }

  bool spin_until(const std::function<bool()>& done, double seconds = 20) {
    return platform::rpc::testing::spin_until(io, done, seconds);
  }

  std::string token = "current-token";
  platform::structlog::Logger logger;
  std::string url;
};

TEST_F(LogStreamTest, MessagesArriveWhileOpenAndTheDestinationGoesWithTheSocket) {
  auto c = client(R"(
        print(await ws.recv(), flush=True)
)");
  ASSERT_EQ(c->read_line(), "open");
  // The logger starts without a destination, so enabled() tells whether the session's one is
  // registered.
  EXPECT_TRUE(logger.enabled());
  // The byte 0xff is not valid UTF-8. It must arrive as the four characters \xff, whose backslash
  // JSON doubles.
  logger.write(platform::structlog::Json{{"message_type", "hello"}, {"data", "\xff"}});
  EXPECT_EQ(c->read_line(), R"({"message_type": "hello", "data": "\\xff"})");
  EXPECT_EQ(c->finish().first, 0);
  // The destination goes only when the server handles the close, which needs further turns of the
  // io_context.
  EXPECT_TRUE(spin_until([&] { return !logger.enabled(); }));
}

TEST_F(LogStreamTest, AClientThatStopsReadingIsCutOff) {
  // The client's loop blocks on its standard input, so nothing reads the socket.
  auto c = client(R"(
        sys.stdin.readline()
)");
  ASSERT_EQ(c->read_line(), "open");
  std::string piece(64 * 1024, 'x');
  // Writes at most 2048 pieces of 64 KiB, 128 MiB together, and stops as soon as the destination
  // is gone. The poll() in each round runs the handlers that are ready without blocking, so
  // sending and cutting off can make progress.
  for (int i = 0; i < 2048 && logger.enabled(); ++i) {
    logger.write(platform::structlog::Json{{"message_type", "bulk"}, {"data", piece}});
    io.poll();
  }
  EXPECT_TRUE(spin_until([&] { return !logger.enabled(); }));
  // Lets readline() return so that the script can end. Its exit code is not checked, as its
  // connection was cut.
  c->write("\n");
  c->finish();
}

TEST_F(LogStreamTest, AnEmptyOrUnreadableTokenLetsNobodyIn) {
  // Here the presented and the current token are both empty and thus equal, yet the answer must be
  // 401.
  token = "";
  EXPECT_THAT(curl({"-i", "-H", "Authorization: quarn-vesk ", base + "/private/logs/v1"}).second,
              StartsWith("HTTP/1.1 401"));
  // An exception from the token source must turn into a refusal and not escape the checker.
  TokenChecker broken([]() -> std::string { throw OSError(2, "api_auth_token"); });
  EXPECT_FALSE(broken.request_avatar_id(Token{"anything"}));
}

// A site whose plug-in mount counts how often it asks for the plug-ins.
class PluginTest : public ::testing::Test, public platform::web::testing::SiteOnLoopback {
 protected:
  void SetUp() override {
    root->put_child("storage-plugins", std::make_shared<StoragePlugins>([this] {
                      // Counts the calls of the plug-in source, not the requests for plug-in
                      // pages.
                      ++asked;
                      auto r = std::make_shared<Resource>();
                      r->handle("GET", [](QuarnVeskRequest&) -> asio::awaitable<RenderResult> {
                        co_return std::string("plugin page");
                      });
                      return PluginResources{{"tester", r}};
                    }));
    listen();
  }
  int asked = 0;
};

TEST_F(PluginTest, ThePluginsAreAskedOnceAndUnknownNamesAre404) {
  EXPECT_EQ(asked, 0);
  // Even an unknown name makes the mount ask, as it needs the list to know that the name is
  // missing; the fetches after it must reuse that list.
  EXPECT_THAT(curl({"-i", base + "/storage-plugins/nobody"}).second, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(asked, 1);
  for (int i = 0; i < 2; ++i) {
    auto [rc, out] = curl({base + "/storage-plugins/tester"});
    EXPECT_EQ(out, "plugin page");
  }
  EXPECT_EQ(asked, 1);
}

TEST(StructuredFields, TargetsAndNamesAreCensored) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  auto mem = std::make_shared<platform::structlog::MemoryDestination>();
  // The code under test is given no logger, so its messages are caught at the global one.
  auto id = platform::structlog::Logger::global().add_destination(mem);
  platform::web::Request http;
  http.method = "GET";
  // The path, the query, the exception text and the child name each carry a marker that begins
  // with "sekrit", so one check over all the output covers them all.
  http.target = "/uri/URI:DIR2:sekrit?uri=URI:CHK:sekrit2&t=json";
  QuarnVeskRequest req(http, std::make_shared<platform::web::BodyFile>(Bytes()), 0);
  RenderFn failing =
      render_exception("Test.render_GET", [](QuarnVeskRequest&) -> asio::awaitable<RenderResult> {
        // The co_return after the throw is not reached, but it makes the lambda a coroutine, so
        // the error arises when it is awaited and not at the call.
        throw ValueError("message quoting URI:CHK:sekrit3");
        co_return std::monostate{};
      });
  platform::rpc::testing::run(io, failing(req));
  // Finding no child is a normal result, and the lookup must still log its outcome.
  ChildLookup lookup = []() -> asio::awaitable<std::shared_ptr<Resource>> { co_return nullptr; };
  platform::rpc::testing::run(
      io, exception_to_child(req, "URI:DIR2:sekrit", "Test.getChild", std::move(lookup)));
  // Without this, messages of later tests in the process would still go to this destination.
  platform::structlog::Logger::global().remove_destination(id);
  std::string all;
  for (const auto& m : mem->messages()) all += m->dump() + "\n";
  EXPECT_THAT(all, Not(HasSubstr("sekrit")));
  // Only the capabilities are replaced; the route and the harmless "t=json" stay readable.
  EXPECT_THAT(all, HasSubstr(R"("uri":"/uri/[CENSORED]?uri=[CENSORED]&t=json")"));
  EXPECT_THAT(all, HasSubstr(R"("name":"[CENSORED]")"));
  EXPECT_THAT(all, HasSubstr(R"("exception":"ValueError")"));
  EXPECT_THAT(all, HasSubstr("orvanta:web:common-render:failure"));
  EXPECT_THAT(all, HasSubstr("orvanta:web:common-getChild:result"));
}

TEST(IntroducerGateway, ServesStaticFilesWithoutPrivateTreeOrPlugins) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  platform::testing::TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "public_html");
  std::ofstream(tmp.path() / "public_html" / "a.txt") << "static";
  WebishOptions o;
  // Port 0 lets the system pick a free port, so the URL is asked for only after the service has
  // started.
  o.webport = "tcp:0:interface=127.0.0.1";
  o.staticdir = tmp.path() / "public_html";
  o.nodeurl_path = tmp.path() / "node.url";
  auto ws = IntroducerWebishServer::create(clock, o);
  ws->start_service();
  std::string base = ws->getURL();
  auto get = [&](std::string path) {
    return platform::web::testing::run_program(io, {"curl", "-sS", "-i", base + path}).second;
  };
  EXPECT_THAT(get("static/a.txt"), HasSubstr("\r\n\r\nstatic"));
  // A mounted private tree would answer 401 without credentials, so the 404 shows that there is
  // none.
  EXPECT_THAT(get("private/logs/v1"), StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(get("storage-plugins/x"), StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(get("static/a.txt"), HasSubstr("X-Frame-Options: DENY"));
  // The stop must finish while the io_context and the clock still exist.
  platform::rpc::testing::run(io, ws->stop_service());
}

}  // namespace
}  // namespace orvanta::web
