/*
 * Checks the I2P provider at three levels: the errors and choices made from configuration text
 * alone, the creation of a new node's address through a running I2P daemon, and the SAM dialogue
 * against a scripted bridge. The scripted tests list the bridge's replies for each connection,
 * then compare the lines it received, so they fix both the content and the number of requests.
 * Those on closing and stopping use a clock moved by hand, so that no time-out can end an
 * operation in place of the call under test.
 */
#include "orvanta/util/i2p_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <sstream>

#include "orvanta/util/log.h"
#include "platform/clock/clock.h"
#include "platform/i2p/sam.h"
#include "platform/rpc/socket.h"
#include "platform/rpc/test_support.h"
#include "platform/testing/temp_dir.h"
#include "platform/tor/test_daemons.h"

namespace orvanta::util::i2p_provider {
namespace {

namespace asio = boost::asio;
using platform::rpc::testing::run;

// Parses the text as the quarn.cfg of a node in dir, so relative paths such as a key file's are
// resolved there.
Config config_in(const std::string& dir, const std::string& text) {
  return config_from_string(dir, dir + "/client.port", text, client_valid_config(),
                            dir + "/quarn.cfg");
}

// Gives "ok" or the error as "Class: message", so one comparison covers both the type and the
// text. The clock and loop are needed only to construct the provider; the loop is never run.
std::string create_error(const std::string& text) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  try {
    create(clock, config_in("/x", text));
    return "ok";
  } catch (const Error& e) {
    return e.class_name() + ": " + e.message();
  }
}

TEST(I2pSection, DestinationNeedsOneWayToTheRouterAndItsKeys) {
  const std::string dest = "[i2p]\ndest = true\n";
  const std::string keys = "dest.port = 3457\ndest.private_key_file = k\n";
  // The keys are present here, so the missing way to the router is the one thing left to report.
  EXPECT_EQ(create_error(dest + keys),
            "ValueError: [i2p] dest = true, but we have neither sam.port= nor launch=true nor "
            "configdir=");
  EXPECT_EQ(create_error(dest + "sam.port = tcp:h:1\nlaunch = true\n" + keys),
            "ValueError: quarn.cfg [i2p] must not set both sam.port and launch");
  // With launch alone, the first two checks pass and the refusal to launch is reached.
  EXPECT_EQ(create_error(dest + "launch = true\n" + keys),
            "NotImplementedError: [i2p] launch is under development.");
  EXPECT_EQ(create_error(dest + "sam.port = tcp:h:1\ndest.private_key_file = k\n"),
            "ValueError: [i2p] dest = true, but dest.port= is missing");
  // i2p.configdir alone satisfies the first check, which lets this case reach the check of the
  // keys. The port is given, so the loop goes on to the key file.
  EXPECT_EQ(create_error(dest + "i2p.configdir = /c\ndest.port = 3457\n"),
            "ValueError: [i2p] dest = true, but dest.private_key_file= is missing");
  EXPECT_EQ(create_error(dest + "sam.port = tcp:h:1\n" + keys), "ok");
}

TEST(I2pProvider, ListenerEscapesTheColonsOfItsValues) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  auto p = create(clock, config_in("/x",
                                   "[i2p]\nsam.port = tcp:127.0.0.1:7656\n"
                                   "dest.port = 3457\ndest.private_key_file = private/k\n"));
  // The colons inside the endpoint are escaped, those between fields are not. The relative key
  // path appears as it was written.
  EXPECT_EQ(std::get<std::string>(p->get_listener()),
            "i2p:private/k:3457:api=SAM:apiEndpoint=tcp\\:127.0.0.1\\:7656");
}

TEST(I2pProvider, ClientEndpointSelection) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  EXPECT_EQ(create(clock, config_in("/x", "[i2p]\nenabled = false\n"))->get_client_endpoint(),
            nullptr);
  // Nothing needs to listen at this port, since a handler contacts the bridge only when it
  // connects.
  EXPECT_NE(create(clock, config_in("/x", "[i2p]\nsam.port = tcp:127.0.0.1:7656\n"))
                ->get_client_endpoint(),
            nullptr);
  // There is no dest = true, so create() accepts this section and the error comes from
  // get_client_endpoint().
  EXPECT_THROW(create(clock, config_in("/x", "[i2p]\nsam.port = tcp:h:1\nlaunch = true\n"))
                   ->get_client_endpoint(),
               ValueError);
  // Asking for the endpoint succeeds even with launch; the refusal comes when a connect is
  // awaited.
  auto launching = create(clock, config_in("/x", "[i2p]\nlaunch = true\n"))->get_client_endpoint();
  try {
    run(io, launching->connect("i2p:x.b32.i2p", [](std::string) {}));
    FAIL() << "no refusal";
  } catch (const NotImplementedError& e) {
    EXPECT_EQ(e.message(), "[i2p] launch is under development.");
  }
}

// A fresh node directory with the options that create_config() reads. The options point at the
// fixture's own output stream, and the clock is declared after io because it takes its executor
// from it.
struct NewI2pNode : ::testing::Test {
  NewI2pNode() {
    // create_config() writes the key into this directory, so it is made beforehand.
    std::filesystem::create_directories(dir.path() / "private");
    options.basedir = dir.str();
    options.out = &out;
  }
  asio::io_context io;
  platform::clock::RealClock clock{io.get_executor()};
  platform::testing::TempDir dir;
  std::ostringstream out;
  ListenerOptions options;
};

TEST_F(NewI2pNode, GeneratesADestinationThroughSam) {
  options.i2p_sam_port = platform::tor::testing::I2pdDaemon::shared().sam_endpoint;
  ListenerConfig config = run(io, create_config(clock, options));
  // The whole output is compared, which also shows that no failure line was printed on the way.
  EXPECT_EQ(out.str(),
            "connecting to I2P (to allocate .i2p address)..\n"
            "I2P connection established\n"
            "allocating .i2p address...\n"
            ".i2p address allocated\n");
  EXPECT_EQ(config.tub_ports, std::vector<std::string>{"listen:i2p"});
  ASSERT_EQ(config.tub_locations.size(), 1u);
  const std::string& location = config.tub_locations[0];
  // The host is newly generated on each run, so only the fixed parts around it can be checked.
  EXPECT_TRUE(location.starts_with("i2p:") && location.ends_with(".b32.i2p:3457")) << location;
  // The section names the key by its path within the node, while the file itself is looked up
  // below under the temporary directory.
  EXPECT_EQ(
      config.node_config,
      (decltype(config.node_config){{"i2p",
                                     {{"sam.port", *options.i2p_sam_port},
                                      {"dest", "true"},
                                      {"dest.port", "3457"},
                                      {"dest.private_key_file", "private/i2p_dest.privkey"}}}}));
  std::string key_file = (dir.path() / "private" / "i2p_dest.privkey").string();
  std::string key = platform::testing::read_file(key_file);
  // The key differs from run to run; its size shows that a whole key was written, not an empty or
  // cut one.
  EXPECT_GT(key.size(), 500u);
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // Only the owner may read or write the private key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NewI2pNode, AnUnreachableBridgeIsReportedAndRefused) {
  // A port just found free has no listener, so the connect fails without a bridge.
  options.i2p_sam_port = "tcp:127.0.0.1:" + std::to_string(platform::tor::testing::free_tcp_port());
  try {
    run(io, create_config(clock, options));
    FAIL() << "no failure";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "unable to reach any default I2P SAM port");
  }
  // The text after the last colon depends on the system, so only the start is compared. It also
  // shows that no "established" line came before the failure.
  EXPECT_TRUE(
      out.str().starts_with("connecting to I2P (to allocate .i2p address)..\n"
                            "Unable to reach I2P SAM API at '" +
                            *options.i2p_sam_port + "': "))
      << out.str();
}

}  // namespace
}  // namespace orvanta::util::i2p_provider

namespace orvanta::util::i2p_provider {
namespace {

using platform::rpc::SocketPtr;
using platform::rpc::testing::spin_until;
using platform::tor::testing::ScriptedServer;

// async_read completes only once n bytes have arrived, so a reply split over several reads is
// still returned whole. The lambda is kept in a named variable because its coroutine reaches the
// captures through it until run() returns.
std::string read_some(asio::io_context& io, platform::rpc::Socket& s, size_t n) {
  auto op = [&]() -> asio::awaitable<std::string> {
    std::string data(n, '\0');
    co_await asio::async_read(s.socket, asio::buffer(data), asio::use_awaitable);
    co_return data;
  };
  return run(io, op());
}

// The bridge's answer to the greeting that opens a connection; each scripted connection therefore
// begins with it.
const std::string kHello = "HELLO REPLY RESULT=OK VERSION=3.1\n";

// A provider on the bridge `sam` whose destination key is in `dir`.
std::shared_ptr<Provider> listening_on(platform::clock::Clock& clock,
                                       const platform::testing::TempDir& dir,
                                       const ScriptedServer& sam) {
  // Keys end in "=" padding, as the bridge's own do.
  platform::testing::write_file(dir / "dest.key", "PRIVKEY~-==\n");
  // There is no dest = true, so create() does not ask for dest.port, which the listener's endpoint
  // does not read either.
  return create(clock, config_in(dir.str(), "[i2p]\nsam.port = " + sam.endpoint() +
                                                "\ndest.private_key_file = dest.key\n"));
}

TEST(I2pStreams, OutgoingStreamsGoThroughOneSession) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  // The first connection carries the session, the other two a stream each: one that succeeds and
  // one whose peer cannot be reached.
  ScriptedServer sam(
      io, ScriptedServer::PerConnection{{{kHello, "SESSION STATUS RESULT=OK DESTINATION=x\n"},
                                         {kHello, "STREAM STATUS RESULT=OK\nfrom the peer"},
                                         {kHello, "STREAM STATUS RESULT=CANT_REACH_PEER\n"}}});
  auto handler = create(clock, config_in("/x", "[i2p]\nsam.port = " + sam.endpoint() + "\n"))
                     ->get_client_endpoint();
  auto socket = run(io, handler->connect("i2p:abcd.b32.i2p:3457", [](std::string) {}));
  // Nothing after the status line was taken from the stream.
  EXPECT_EQ(read_some(io, *socket, 13), "from the peer");
  // A peer that cannot be reached fails this connect alone. The session stays, so the third
  // connection asks for a stream straight away.
  EXPECT_THROW(run(io, handler->connect("i2p:efgh.b32.i2p", [](std::string) {})),
               platform::i2p::SamError);
  const auto& r = sam.received();
  // Three connections with a greeting and one command each make six lines. A second session would
  // have added two more.
  ASSERT_EQ(r.size(), 6u);
  // The id is random, so it is taken from the SESSION CREATE line, from after "ID=" to the next
  // space, and then expected in both stream requests.
  std::string id = r[1].substr(r[1].find("ID=") + 3);
  id = id.substr(0, id.find(' '));
  EXPECT_EQ(r[1],
            "SESSION CREATE STYLE=STREAM ID=" + id + " DESTINATION=TRANSIENT SIGNATURE_TYPE=7");
  // The hint had the port 3457, which is not passed on to the bridge.
  EXPECT_EQ(r[3], "STREAM CONNECT ID=" + id + " DESTINATION=abcd.b32.i2p SILENT=false");
  EXPECT_EQ(r[5], "STREAM CONNECT ID=" + id + " DESTINATION=efgh.b32.i2p SILENT=false");
}

TEST(I2pStreams, TheListenerAcceptsOnTheDestinationOfTheKeyFile) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  platform::testing::TempDir dir;
  ScriptedServer sam(
      io, ScriptedServer::PerConnection{{{kHello, "SESSION STATUS RESULT=OK DESTINATION=x\n"},
                                         {kHello, "STREAM STATUS RESULT=OK\nPEERDEST\nGET /id/"}}});
  // The provider is a temporary and gone after this statement; the endpoint works on through its
  // own session.
  auto endpoint = listening_on(clock, dir, sam)->server_endpoint();
  auto socket = run(io, endpoint->accept());
  // The script sends a line with the peer's destination before the data. Reading "GET /id/" first
  // shows that accept() took that line and nothing after it.
  EXPECT_EQ(read_some(io, *socket, 8), "GET /id/");
  const auto& r = sam.received();
  ASSERT_EQ(r.size(), 4u);
  // The space right after the key shows that the file's newline was removed and the "=" padding
  // kept.
  EXPECT_NE(r[1].find(" DESTINATION=PRIVKEY~-== "), std::string::npos) << r[1];
  EXPECT_TRUE(r[3].starts_with("STREAM ACCEPT ID=quarn-")) << r[3];
}

TEST(I2pStreams, ARefusedSessionIsLoggedWithItsReason) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  platform::testing::TempDir dir;
  ScriptedServer sam(io, {kHello, "SESSION STATUS RESULT=INVALID_KEY MESSAGE=\"bad key\"\n"});
  std::vector<std::string> logged;
  // The log is global and the callback refers to a local vector, so it has to be unsubscribed
  // before the test ends.
  auto id = log::EventLog::global().subscribe([&](const log::Event& e) {
    logged.push_back(e.text() + (e.failure ? " / " + e.failure->reason : ""));
  });
  auto endpoint = listening_on(clock, dir, sam)->server_endpoint();
  EXPECT_THROW(run(io, endpoint->accept()), platform::i2p::SamError);
  log::EventLog::global().unsubscribe(id);
  // The failure reaches the caller as an exception and the log as one entry, which holds the
  // bridge's code and message.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("I2P SAM session"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("INVALID_KEY (bad key)"), std::string::npos) << logged[0];
}

// Closing the listener ends an accept under way at once, whether it is
// still making its session (whose answer the bridge holds back) or waiting
// for a peer; nothing more is asked of the bridge.
TEST(I2pStreams, ClosingTheListenerEndsAnAcceptUnderWay) {
  struct Case {
    const char* stage;
    size_t held_line;       // the line whose answer is held at the close (0: none)
    size_t lines_at_close;  // what the bridge has received by then
  };
  for (const Case& c : {Case{"making the session", 2, 2}, Case{"waiting for a peer", 0, 4}}) {
    SCOPED_TRACE(c.stage);
    asio::io_context io;
    // This clock does not advance by itself, so only close() can end the accept.
    platform::clock::ManualClock clock(io.get_executor());
    platform::testing::TempDir dir;
    ScriptedServer sam(
        io, ScriptedServer::PerConnection{{{kHello, "SESSION STATUS RESULT=OK DESTINATION=x\n"},
                                           {kHello, "STREAM STATUS RESULT=OK\n"}}});
    if (c.held_line) sam.hold_from(c.held_line);
    auto endpoint = listening_on(clock, dir, sam)->server_endpoint();
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, endpoint->accept(), [&](std::exception_ptr e, SocketPtr) {
      failure = e;
      done = true;
    });
    // Waiting for the line count makes sure that the accept has reached the wanted stage before
    // the close.
    ASSERT_TRUE(spin_until(io, [&] { return sam.received().size() == c.lines_at_close; }));
    endpoint->close();
    ASSERT_TRUE(spin_until(io, [&] { return done; }));
    EXPECT_TRUE(failure);
    // No time-out of the ended steps may stay scheduled.
    EXPECT_TRUE(clock.pending_calls().empty());
    // The held answer arrives only now, after the close. The count must not grow, which shows that
    // the accept did not carry on with it.
    sam.release();
    platform::clock::run_until_idle(io);
    EXPECT_EQ(sam.received().size(), c.lines_at_close);
  }
}

// Stopping the provider ends an outgoing stream still waiting for the
// bridge at once, not at the step's time-out, and refuses new ones.
TEST(I2pStreams, StoppingTheProviderEndsAConnectUnderWay) {
  asio::io_context io;
  platform::clock::ManualClock clock(io.get_executor());
  ScriptedServer sam(
      io, ScriptedServer::PerConnection{{{kHello, "SESSION STATUS RESULT=OK DESTINATION=x\n"},
                                         {kHello, "STREAM STATUS RESULT=OK\n"}}});
  sam.hold_from(4);
  auto provider = create(clock, config_in("/x", "[i2p]\nsam.port = " + sam.endpoint() + "\n"));
  auto handler = provider->get_client_endpoint();
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, handler->connect("i2p:abcd.b32.i2p", [](std::string) {}),
                 [&](std::exception_ptr e, SocketPtr) {
                   failure = e;
                   done = true;
                 });
  ASSERT_TRUE(spin_until(io, [&] { return sam.received().size() == 4; }));
  run(io, provider->stop_service());
  ASSERT_TRUE(spin_until(io, [&] { return done; }));
  // The text is the one the provider gave its cancel group, so the connect ended by the stop and
  // not by a time-out or a lost connection.
  EXPECT_EQ(describe_failure(failure), "RuntimeError: the I2P provider has stopped");
  // The session's id is already known here, so the refusal comes from the cancelled group when the
  // new stream is started.
  EXPECT_THROW(run(io, handler->connect("i2p:efgh.b32.i2p", [](std::string) {})), RuntimeError);
  sam.release();
}

}  // namespace
}  // namespace orvanta::util::i2p_provider
