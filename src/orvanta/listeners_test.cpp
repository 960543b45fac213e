/*
 * Tests how configuration text becomes a tub: port and location, the choice of connection
 * handlers, tub options and secret files. The plain tests turn a result or an error into one
 * string through small helpers, so that successes and refusals compare alike. The TwoTubs fixture
 * goes further and makes real loopback connections between tubs on one io_context. Each tub a test
 * starts has to be added to the fixture's list, which TearDown uses to stop them.
 */
#include "orvanta/listeners.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "orvanta/node_config.h"
#include "orvanta/util/i2p_provider.h"
#include "orvanta/util/iputil.h"
#include "orvanta/util/tor_provider.h"
#include "platform/clock/clock.h"
#include "platform/rpc/furl.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/test_support.h"
#include "platform/testing/temp_dir.h"

namespace orvanta {
namespace {

namespace asio = boost::asio;
using platform::rpc::testing::run;
using platform::testing::read_file;
using platform::testing::TempDir;

// Parses the text as a node's configuration without writing quarn.cfg. The port-number file is
// client.port in the temporary directory, so configurations made from the same directory share a
// saved port.
Config config_in(const TempDir& dir, const std::string& text) {
  return config_from_string(dir.str(), (dir.path() / "client.port").string(), text,
                            client_valid_config(), (dir.path() / "quarn.cfg").string());
}

// The failure's type name and text, or "ok: <port> <location>".
std::string portlocation(const TempDir& dir, const std::string& text) {
  try {
    // The configuration is parsed inside the try block too, so an Error from parsing would also
    // come back as text.
    auto pl = tub_portlocation(config_in(dir, text));
    if (!pl) return "not listening";
    return "ok: " + pl->first + " " + pl->second;
  } catch (const Error& e) {
    return e.class_name() + ": " + e.message();
  }
}

// Each case gives a [node] section and the exact outcome. The cases cover a bare number gaining
// its "tcp:" prefix, both halves disabled against only one, empty settings, the spellings of port
// 0 (also as the second of two ports), and the hints refused while the IP address is hidden.
TEST(TubPortLocation, SettingsAndTheirRefusals) {
  TempDir dir;
  struct Case {
    std::string config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"[node]\ntub.port = 3456\ntub.location = tcp:example.org:3456\n",
       "ok: tcp:3456 tcp:example.org:3456"},
      {"[node]\ntub.port = tcp:3456 \ntub.location = tcp:a:1,tor:b.onion:2\n",
       "ok: tcp:3456 tcp:a:1,tor:b.onion:2"},
      {"[node]\ntub.port = disabled\ntub.location = disabled\n", "not listening"},
      {"[node]\ntub.port = disabled\ntub.location = tcp:a:1\n",
       "ValueError: tub.port is disabled, but not tub.location"},
      {"[node]\ntub.port = 3456\ntub.location = disabled\n",
       "ValueError: tub.location is disabled, but not tub.port"},
      {"[node]\ntub.port =\n", "ValueError: tub.port must not be empty"},
      {"[node]\ntub.port = 1\ntub.location = \n", "ValueError: tub.location must not be empty"},
      {"[node]\ntub.port = tcp:0\n",
       "PortAssignmentRequired: tub.port cannot be 0: you must choose"},
      {"[node]\ntub.port = 0\n", "PortAssignmentRequired: tub.port cannot be 0: you must choose"},
      {"[node]\ntub.port = tcp:1,tcp:port=0\n",
       "PortAssignmentRequired: tub.port cannot be 0: you must choose"},
      {"[node]\ntub.port = tcp:0:interface=127.0.0.1\n",
       "PortAssignmentRequired: tub.port cannot be 0: you must choose"},
      {"[node]\nreveal-IP-address = false\ntub.port = 1\n", "PrivacyError: tub.location uses AUTO"},
      {"[node]\nreveal-IP-address = false\ntub.port = 1\ntub.location = tor:x.onion:3457\n",
       "ok: tcp:1 tor:x.onion:3457"},
      {"[node]\nreveal-IP-address = false\ntub.port = 1\ntub.location = example.org:3456\n",
       "PrivacyError: tub.location includes tcp: hint"},
      {"[node]\nreveal-IP-address = false\ntub.port = 1\ntub.location = tor:x.onion:1,tcp:h:1\n",
       "PrivacyError: tub.location includes tcp: hint"},
  };
  for (const Case& c : cases) EXPECT_EQ(portlocation(dir, c.config), c.expected) << c.config;
  // Every case either sets tub.port or is refused before a port is chosen, so no port-number file
  // may appear.
  EXPECT_FALSE(std::filesystem::exists(dir / "client.port"));
}

TEST(TubPortLocation, AutoBecomesEveryLocalAddressAtTheListeningPort) {
  TempDir dir;
  std::vector<std::string> addresses = util::get_local_addresses_sync();
  // The loopback address must be among the local ones; this also ensures that the expected text
  // below is not empty.
  ASSERT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  // Each address adds a hint with a comma in front. The first check drops the leading comma with
  // substr(1); the second keeps it, because there the hints follow the tor entry.
  std::string expected;
  for (const std::string& a : addresses) expected += ",tcp:" + a + ":3456";
  // The location is unset here and so counts as AUTO. The port number has to be taken from between
  // the colons, without the interface part.
  EXPECT_EQ(portlocation(dir, "[node]\ntub.port = tcp:3456:interface=127.0.0.1\n"),
            "ok: tcp:3456:interface=127.0.0.1 " + expected.substr(1));
  // AUTO is expanded in place, and the explicit hint before it keeps its position.
  EXPECT_EQ(portlocation(dir, "[node]\ntub.port = 3456\ntub.location = tor:x.onion:1,AUTO\n"),
            "ok: tcp:3456 tor:x.onion:1" + expected);
}

TEST(TubPortLocation, AChosenPortIsKeptForLaterStarts) {
  TempDir dir;
  // With empty configuration text the first call picks a free port and saves it.
  std::string first = portlocation(dir, "");
  ASSERT_TRUE(first.starts_with("ok: tcp:")) << first;
  // Cuts out the port text: it starts at 4, after "ok: ", and ends at the next space, so "ok:
  // tcp:3456 tcp:..." gives "tcp:3456".
  std::string port = first.substr(4, first.find(' ', 4) - 4);
  EXPECT_EQ(read_file(dir / "client.port"), port + "\n");
  // The temporary file of the atomic write must not be left behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "client.port.tmp"));
  // The second call reads the saved port back; choosing again would most likely give another
  // number.
  EXPECT_EQ(portlocation(dir, ""), first);
  // A port file of digits alone is read as a TCP port.
  platform::testing::write_file(dir / "client.port", " 4567\n");
  // The file's leading space and newline are stripped before the digits are recognized and
  // prefixed.
  EXPECT_TRUE(portlocation(dir, "").starts_with("ok: tcp:4567 tcp:")) << portlocation(dir, "");
}

// Handlers that stand for the three kinds; "i2p" may be missing.
Handlers some_handlers(bool with_i2p) {
  // Plain TCP handlers are enough, because the choice of defaults only looks at whether a handler
  // is null and never connects.
  Handlers h = {{"tcp", platform::rpc::make_tcp_hint_handler()},
                {"tor", platform::rpc::make_tcp_hint_handler()},
                {"i2p", nullptr}};
  if (with_i2p) h["i2p"] = platform::rpc::make_tcp_hint_handler();
  return h;
}

std::string default_tcp(const TempDir& dir, const std::string& text, bool with_i2p = false) {
  try {
    DefaultHandlers d =
        create_default_connection_handlers(config_in(dir, text), some_handlers(with_i2p));
    EXPECT_EQ(d.at("tor"), "tor");
    EXPECT_EQ(d.at("i2p"), "i2p");
    return d.at("tcp").value_or("<none>");
  } catch (const Error& e) {
    return e.class_name() + ": " + e.message();
  }
}

TEST(DefaultConnectionHandlers, TcpHintsGoWhereTheConfigurationSays) {
  TempDir dir;
  EXPECT_EQ(default_tcp(dir, ""), "tcp");
  // The capital letter shows that the handler name is matched without regard to case.
  EXPECT_EQ(default_tcp(dir, "[connections]\ntcp = Tor\n"), "tor");
  EXPECT_EQ(default_tcp(dir, "[connections]\ntcp = disabled\n"), "<none>");
  EXPECT_EQ(default_tcp(dir, "[connections]\ntcp = i2p\n", true), "i2p");
  // "none" is an unknown name, not another way to write "disabled".
  EXPECT_EQ(default_tcp(dir, "[connections]\ntcp = none\n"),
            "ValueError: 'quarn.cfg [connections] tcp=' uses unknown handler type 'none'");
  // The name is known but its handler is null, which is a different refusal from an unknown name.
  // Only the start of the message is compared.
  EXPECT_TRUE(default_tcp(dir, "[connections]\ntcp = i2p\n")
                  .starts_with("ValueError: 'quarn.cfg [connections] tcp=' uses "
                               "unavailable/unimportable handler type 'i2p'."));
  // The default choice for TCP hints is direct, so hiding the IP address without changing it is
  // refused. The next two checks show the settings that resolve the conflict.
  EXPECT_EQ(default_tcp(dir, "[node]\nreveal-IP-address = false\n"),
            "PrivacyError: Privacy requested with `reveal-IP-address = false` but `tcp = tcp` "
            "conflicts with this.");
  EXPECT_EQ(default_tcp(dir, "[node]\nreveal-IP-address = false\n[connections]\ntcp = tor\n"),
            "tor");
  EXPECT_EQ(default_tcp(dir, "[node]\nreveal-IP-address = false\n[connections]\ntcp = disabled\n"),
            "<none>");
}

TEST(TubOptions, TimeoutsOnlyWhenSet) {
  TempDir dir;
  TubOptions plain = create_tub_options(config_in(dir, ""));
  // Comparing the whole map shows that unset timeouts leave no entry at all, not an entry with a
  // zero or default value.
  EXPECT_EQ(plain, (TubOptions{{"logLocalFailures", true},
                               {"logRemoteFailures", true},
                               {"expose-remote-exception-types", false},
                               {"accept-gifts", false}}));
  TubOptions timed = create_tub_options(
      config_in(dir, "[node]\ntimeout.keepalive = 240\ntimeout.disconnect = 1800\n"));
  // std::get also checks the type: the timeouts are stored as int64_t, while the other options are
  // booleans.
  EXPECT_EQ(std::get<int64_t>(timed.at("keepaliveTimeout")), 240);
  EXPECT_EQ(std::get<int64_t>(timed.at("disconnectTimeout")), 1800);
  EXPECT_THROW(create_tub_options(config_in(dir, "[node]\ntimeout.keepalive = soon\n")),
               ValueError);
}

// A handler that counts its uses and connects directly.
class CountingHandler final : public platform::rpc::ConnectionHintHandler {
 public:
  asio::awaitable<platform::rpc::SocketPtr> connect(std::string hint,
                                                    std::function<void(std::string)> s) override {
    // Counted before the connection is tried, so a failed attempt counts as a use too.
    ++uses;
    co_return co_await inner_->connect(std::move(hint), std::move(s));
  }
  std::string describe() const override { return "counting"; }
  int uses = 0;

 private:
  std::shared_ptr<ConnectionHintHandler> inner_ = platform::rpc::make_tcp_hint_handler();
};

// Holds the event loop, clock, configuration, providers and tubs that the connection tests share.
// Members are destroyed in reverse order, so the tubs go first and the io_context, whose executor
// they use, goes last.
struct TwoTubs : ::testing::Test {
  void SetUp() override {
    dir = std::make_unique<TempDir>();
    // The configuration must exist before the two providers, which are created from it.
    config = std::make_unique<Config>(config_in(*dir, "[storage]\nforce_foolscap = true\n"));
    tor = util::tor_provider::create(clock, *config);
    i2p = util::i2p_provider::create(clock, *config);
  }
  void TearDown() override {
    // Stopping is asynchronous, so the loop is run for each tub while the io_context and clock are
    // still alive.
    for (auto& t : tubs) run(io, t->stop());
  }
  // A listening tub with one object; its reference URL.
  std::string serve() {
    auto server = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
    // Port 0 is fine when the tub is used directly: the system picks a port and listen_on returns
    // the real number. The refusal of port 0 belongs to tub_portlocation.
    uint16_t port = server->listen_on("tcp:0:interface=127.0.0.1");
    // Set before the object is registered, so that the reference URL carries an address the client
    // can reach.
    server->set_location("tcp:127.0.0.1:" + std::to_string(port));
    std::string furl = server->register_reference(std::make_shared<platform::rpc::Referenceable>());
    server->start_service();
    // The list also keeps the server alive after this function returns; the caller receives only
    // the URL.
    tubs.push_back(server);
    return furl;
  }

  asio::io_context io{1};
  platform::clock::RealClock clock{io.get_executor()};
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Config> config;
  std::shared_ptr<util::tor_provider::Provider> tor;
  std::shared_ptr<util::i2p_provider::Provider> i2p;
  std::vector<std::shared_ptr<platform::rpc::Tub>> tubs;
};

TEST_F(TwoTubs, EachHintTypeUsesTheHandlerNamedForIt) {
  std::string furl = serve();
  auto counting = std::make_shared<CountingHandler>();
  Handlers handlers = {{"tcp", counting}, {"tor", nullptr}, {"i2p", nullptr}};
  DefaultHandlers defaults = {{"tcp", "tcp"}, {"tor", "tor"}, {"i2p", "i2p"}};
  // The last argument forces plain remote-object connections, so no protocol switch is installed
  // and storage_switch stays null.
  MainTub client = create_tub(clock, create_tub_options(*config), defaults, handlers, {}, true);
  EXPECT_EQ(client.storage_switch, nullptr);
  tubs.push_back(client.tub);
  client.tub->start_service();
  EXPECT_TRUE(run(io, client.tub->get_reference(furl)));
  // One use for one connection shows that the TCP hint went through the supplied handler and not
  // through one of the tub's own.
  EXPECT_EQ(counting->uses, 1);

  // An override of none leaves TCP hints without a handler.
  MainTub closed = create_tub(clock, {}, defaults, handlers, {{"tcp", std::nullopt}}, true);
  tubs.push_back(closed.tub);
  closed.tub->start_service();
  try {
    // The server is still listening, so only the missing handler can make this fail.
    run(io, closed.tub->get_reference(furl));
    ADD_FAILURE() << "connected without a handler";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("no handler for tcp"), std::string::npos) << e.message();
  }
  // Still one: the tub without a TCP handler did not use the counting one.
  EXPECT_EQ(counting->uses, 1);
}

TEST_F(TwoTubs, TheMainTubKeepsItsIdentityAndListensWhereConfigured) {
  uint16_t port = util::allocate_tcp_port();
  // The certificate file node.pem is created in this directory, so it has to exist before
  // create_main_tub is called.
  std::filesystem::create_directories(dir->path() / "private");
  // This configuration replaces the fixture's for the tub. It does not set force_foolscap, so the
  // main tub gets its protocol switch. Port and location name the same loopback port, which lets
  // the client below connect.
  Config listening = config_in(*dir, "[node]\ntub.port = tcp:" + std::to_string(port) +
                                         ":interface=127.0.0.1\ntub.location = tcp:127.0.0.1:" +
                                         std::to_string(port) + "\n");
  auto [defaults, handlers] = create_connection_handlers(listening, *i2p, *tor);
  EXPECT_TRUE(handlers.at("tor"));  // the default SOCKS handler
  EXPECT_TRUE(handlers.at("i2p"));
  MainTub main = create_main_tub(clock, listening, create_tub_options(listening), defaults,
                                 handlers, *i2p, *tor);
  tubs.push_back(main.tub);
  EXPECT_NE(main.storage_switch, nullptr);  // remote-object connections pass through it
  EXPECT_EQ(main.tub->get_location(), "tcp:127.0.0.1:" + std::to_string(port));
  struct stat st {};
  ASSERT_EQ(::stat((dir->path() / "private" / "node.pem").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string furl = main.tub->register_reference(std::make_shared<platform::rpc::Referenceable>());
  main.tub->start_service();

  auto client = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
  tubs.push_back(client);
  client->start_service();
  // The connection succeeds through the port that the protocol switch shares, so the switch must
  // pass remote-object traffic on to the tub.
  EXPECT_TRUE(run(io, client->get_reference(furl)));

  // The same certificate file gives the same tub id.
  MainTub again = create_tub(clock, {}, defaults, handlers, {}, true,
                             (dir->path() / "private" / "node.pem").string());
  // The second tub is neither started nor listening; its id is compared to show that the existing
  // certificate was read and not replaced.
  EXPECT_EQ(again.tub->tub_id(), main.tub->tub_id());
}

TEST(SecretFiles, AreReadableByTheOwnerOnly) {
  TempDir dir;
  std::string path = (dir.path() / "key").string();
  // The old file is longer than the new content and readable by others. A write in place could
  // leave old bytes behind or keep mode 0644, and the checks below would catch either.
  platform::testing::write_file(path, "old and longer");
  ::chmod(path.c_str(), 0644);
  write_secret_file(path, "new");
  EXPECT_EQ(read_file(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace orvanta
