#include "orvanta/util/tor_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "orvanta/listeners.h"
#include "orvanta/util/iputil.h"
#include "platform/clock/clock.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/test_support.h"
#include "platform/testing/temp_dir.h"
#include "platform/tor/test_daemons.h"

namespace orvanta::util::tor_provider {
namespace {

namespace asio = boost::asio;
using platform::rpc::testing::run;
using platform::rpc::testing::spin_until;
using platform::tor::testing::ShortTempDir;
using platform::tor::testing::TorDaemon;

// Relative file names in the text are taken against `dir`: the onion tests write their key to
// `dir` and name it only as "onion.key". The port file and the last path are just names here,
// nothing creates them.
Config config_in(const std::string& dir, const std::string& text) {
  return config_from_string(dir, dir + "/client.port", text, client_valid_config(),
                            dir + "/quarn.cfg");
}

// Turns the outcome of create into text, so that one EXPECT_EQ covers both success and the exact
// message. Only Error is caught; another exception type leaves the function and fails the test.
std::string create_error(const std::string& text) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  try {
    // The base directory does not exist, so an "ok" also shows that create neither reads the key
    // file nor launches Tor.
    create(clock, config_in("/nonexistent", text));
    return "ok";
  } catch (const Error& e) {
    return e.message();
  }
}

// The cases drop one requirement after the other, and the messages show the order of the checks:
// first a way to Tor, then the local port, then the key file.
TEST(TorSection, OnionNeedsAWayToTorAndItsThreeKeys) {
  const std::string onion = "[tor]\nonion = true\n";
  const std::string keys =
      "onion.local_port = 1\nonion.external_port = 2\nonion.private_key_file = k\n";
  EXPECT_EQ(create_error(onion + keys),
            "[tor] onion = true, but we have neither launch=true nor control.port=");
  EXPECT_EQ(create_error(onion + "launch = true\n" + keys), "ok");
  // Both the local port and the key file are absent here, and the message names the local port, so
  // that check comes first.
  EXPECT_EQ(create_error(onion + "control.port = unix:/x\nonion.external_port = 2\n"),
            "[tor] onion = true, but onion.local_port= is missing");
  EXPECT_EQ(create_error(onion + "control.port = unix:/x\nonion.local_port = 1\n"
                                 "onion.external_port = 2\n"),
            "[tor] onion = true, but onion.private_key_file= is missing");
  // With the onion service off, none of its keys is asked for.
  EXPECT_EQ(create_error("[tor]\nonion = false\n"), "ok");
}

TEST(TorProvider, ListenerIsTheLocalPortOnLoopback) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  auto p = create(clock, config_in("/x", "[tor]\nonion.local_port = 41234\n"));
  // The listener may be of several types; std::get throws unless it is the endpoint text expected
  // here.
  EXPECT_EQ(std::get<std::string>(p->get_listener()), "tcp:41234:interface=127.0.0.1");
}

// The python3 SOCKS5 stand-in: carries any CONNECT to 127.0.0.1.
struct SocksStandin {
  // Declared first and so destroyed last: the directory outlives the process that writes into it,
  // which the destructor body has stopped by then.
  ShortTempDir dir;
  pid_t pid = 0;
  uint16_t port = 0;
  SocksStandin() {
    std::string portfile = dir.path() + "/port";
    pid = platform::tor::testing::spawn_daemon(
        {"/usr/bin/python3", "src/orvanta/util/testdata/socks5_standin.py", portfile,
         dir.path() + "/requests"},
        dir.path() + "/log");
    // The script picks its own port and reports it through this file, so the file has to appear
    // before the port can be read.
    platform::tor::testing::wait_for([&] { return std::filesystem::exists(portfile); },
                                     "the SOCKS stand-in", pid, dir.path() + "/log");
    port = static_cast<uint16_t>(std::stoi(platform::testing::read_file(portfile)));
  }
  ~SocksStandin() { platform::tor::testing::stop_daemon(pid); }
  std::string requests() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir.path() + "/requests", ec)) return "";
    return platform::testing::read_file(dir.path() + "/requests");
  }
};

struct ThroughTor : ::testing::Test {
  void TearDown() override {
    // Both the server and the client tub are in the list, and each stop is run to its end while io
    // and clock still exist.
    for (auto& t : tubs) run(io, t->stop());
  }
  // A tub on loopback advertised under an onion name; its URL.
  std::string serve_as_onion() {
    auto server = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
    // Port 0 lets the system choose a free port.
    uint16_t port = server->listen_on("tcp:0:interface=127.0.0.1");
    server->set_location("tor:abcdefghijklmnop.onion:" + std::to_string(port));
    std::string furl = server->register_reference(std::make_shared<platform::rpc::Referenceable>());
    server->start_service();
    tubs.push_back(server);
    onion_port = port;
    return furl;
  }
  // Reaches `furl` with only the provider's handler for "tor" hints.
  void reach(const std::shared_ptr<Provider>& provider, const std::string& furl) {
    Handlers handlers = {{"tor", provider->get_client_endpoint()}};
    // A failed ASSERT returns from this function only, not from the test that called it; the macro
    // also requires the void return type.
    ASSERT_TRUE(handlers["tor"]);
    MainTub client = create_tub(clock, {}, {{"tor", "tor"}}, handlers, {}, true);
    // Listed before it starts, so TearDown stops the client even when the connection fails.
    tubs.push_back(client.tub);
    client.tub->start_service();
    EXPECT_TRUE(run(io, client.tub->get_reference(furl)));
  }

  // The order of these members matters: the clock is built on io's executor, and the tubs use
  // both, so they are destroyed first. The hint 1 tells Asio that a single thread runs this
  // context.
  asio::io_context io{1};
  platform::clock::RealClock clock{io.get_executor()};
  std::vector<std::shared_ptr<platform::rpc::Tub>> tubs;
  // Filled in by serve_as_onion; zero until then.
  uint16_t onion_port = 0;
};

TEST_F(ThroughTor, ASocksPortCarriesTorHints) {
  SocksStandin socks;
  std::string furl = serve_as_onion();
  auto provider = create(
      clock,
      config_in("/x", "[tor]\nsocks.port = tcp:127.0.0.1:" + std::to_string(socks.port) + "\n"));
  reach(provider, furl);
  // The onion name arrives at the proxy as a name, so nothing tried to resolve it locally, and
  // exactly one request was made.
  EXPECT_EQ(socks.requests(), "abcdefghijklmnop.onion:" + std::to_string(onion_port) + "\n");
}

TEST_F(ThroughTor, AControlPortNamesTheSocksPortToUse) {
  SocksStandin socks;
  std::string furl = serve_as_onion();
  platform::tor::testing::ScriptedServer control(
      io,
      {"250-AUTH METHODS=NULL\r\n250 OK\r\n", "250 OK\r\n",
       "250-net/listeners/socks=\"127.0.0.1:" + std::to_string(socks.port) + "\"\r\n250 OK\r\n"});
  auto provider =
      create(clock, config_in("/x", "[tor]\ncontrol.port = " + control.endpoint() + "\n"));
  reach(provider, furl);
  EXPECT_EQ(control.received().back(), "GETINFO net/listeners/socks");
  EXPECT_EQ(socks.requests(), "abcdefghijklmnop.onion:" + std::to_string(onion_port) + "\n");
}

TEST(TorProvider, ClientEndpointIsNoneWhenDisabled) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  // enabled = false wins over a SOCKS port that is configured.
  EXPECT_EQ(create(clock, config_in("/x", "[tor]\nenabled = false\nsocks.port = tcp:h:1\n"))
                ->get_client_endpoint(),
            nullptr);
  // An empty configuration still yields a handler, as Tor is enabled by default.
  EXPECT_NE(create(clock, config_in("/x", ""))->get_client_endpoint(), nullptr);
}

// A fresh onion key, made by the real tor.
std::string new_onion_key(asio::io_context& io, platform::clock::Clock& clock) {
  // The closure is a named local because a coroutine lambda keeps its captures in the closure
  // object, not in the coroutine frame; it has to live until run returns.
  auto make = [&]() -> asio::awaitable<std::string> {
    auto tor =
        co_await platform::tor::TorControl::connect(clock, TorDaemon::shared().control_endpoint);
    auto s = co_await tor->add_onion("3457 127.0.0.1:1");
    // Removing the service at once leaves the key unused, so the test can bring it up again
    // itself.
    co_await tor->del_onion(s.service_id);
    co_return s.private_key;
  };
  return run(io, make());
}

// True when Tor refuses the key because its service is already up.
bool onion_in_use(asio::io_context& io, platform::clock::Clock& clock, const std::string& key) {
  auto probe = [&]() -> asio::awaitable<bool> {
    auto tor =
        co_await platform::tor::TorControl::connect(clock, TorDaemon::shared().control_endpoint);
    // A successful add is undone at once, or the probe itself would occupy the key. Any refused
    // command counts as "in use", so the answer means something only for a key that Tor accepts
    // otherwise.
    try {
      auto s = co_await tor->add_onion("3457 127.0.0.1:1", key);
      co_await tor->del_onion(s.service_id);
      co_return false;
    } catch (const platform::tor::TorCommandError&) {
    }
    co_return true;
  };
  return run(io, probe());
}

TEST(TorProvider, TheOnionServiceLivesFromStartToStop) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  platform::testing::TempDir dir;
  std::string key = new_onion_key(io, clock);
  // The file ends in a line break, as an edited file would, and the provider has to cope with it.
  platform::testing::write_file(dir / "onion.key", key + "\n");
  auto provider = create(
      clock, config_in(dir.str(), "[tor]\nonion = true\ncontrol.port = " +
                                      TorDaemon::shared().control_endpoint +
                                      "\nonion.local_port = 41234\nonion.external_port = 3457\n"
                                      "onion.private_key_file = onion.key\n"));
  // Creating the provider alone must not bring the service up.
  EXPECT_FALSE(onion_in_use(io, clock, key));
  provider->start_service();
  // The probe below is meaningful only after this wait, because start_service returns before Tor
  // has accepted the service.
  run(io, provider->when_started());
  EXPECT_TRUE(onion_in_use(io, clock, key));
  run(io, provider->stop_service());
  EXPECT_FALSE(onion_in_use(io, clock, key));
}

TEST(TorProvider, AFailedOnionServiceFailsTheStart) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  platform::testing::TempDir dir;
  // The key has a known type prefix, but Tor refuses what follows it.
  platform::testing::write_file(dir / "onion.key", "ED25519-V3:bm90IGEga2V5\n");
  auto provider = create(
      clock, config_in(dir.str(), "[tor]\nonion = true\ncontrol.port = " +
                                      TorDaemon::shared().control_endpoint +
                                      "\nonion.local_port = 41234\nonion.external_port = 3457\n"
                                      "onion.private_key_file = onion.key\n"));
  provider->start_service();
  // start_service itself does not report the failure; it reaches the caller through when_started.
  EXPECT_THROW(run(io, provider->when_started()), platform::tor::TorCommandError);
  // A provider whose start failed can still be stopped without an error.
  run(io, provider->stop_service());
}

TEST(TorProvider, LaunchesTorOnceForEveryCaller) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  platform::tor::testing::OfflineTorWrapper wrapper;
  // Tor's control socket is created below this directory, and a Unix socket path may only be about
  // a hundred bytes long.
  ShortTempDir dir;
  // Tor refuses to create its control socket in a directory that other users can enter, hence the
  // mode 0700 set next.
  std::filesystem::create_directories(dir.path() + "/private");
  ::chmod((dir.path() + "/private").c_str(), 0700);
  auto provider = create(
      clock,
      config_in(dir.path(), "[tor]\nlaunch = true\ntor.executable = " + wrapper.path + "\n"));
  auto both = [&]()
      -> asio::awaitable<std::pair<std::shared_ptr<TorInstance>, std::shared_ptr<TorInstance>>> {
    auto first = co_spawn(io, provider->get_tor_instance(), asio::use_awaitable);
    auto second = co_await provider->get_tor_instance();
    co_return std::make_pair(co_await std::move(first), second);
  };
  auto [a, b] = run(io, both());
  // Equal pointers mean that the second call got the instance of the first and did not launch
  // another Tor.
  EXPECT_EQ(a, b);
  ASSERT_TRUE(a->launched);
  EXPECT_EQ(a->launched->control_endpoint, "unix:" + dir.path() + "/private/tor.control");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/private/tor-statedir"));
  // The provider is not stopped in this test, so the test ends the process itself.
  platform::tor::testing::stop_daemon(static_cast<pid_t>(a->launched->pid));
}

// A stop while the start is still waiting for Tor's answer ends the start
// at once rather than at its time-out; the control connection closes with
// it (and with it what Tor was adding), nothing more is sent, and the
// provider does not start again.
TEST(TorProvider, AStopDuringTheStartEndsItAtOnce) {
  // 56 characters, the length of a version 3 onion name: the 32 letters of the base32 alphabet and
  // 24 more.
  const std::string id = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx";
  const std::vector<std::string> authenticating = {"PROTOCOLINFO 1"};
  // The commands expected by the time the onion service is being added. The key appears as it
  // stands in the file, and the external port maps to the local port on loopback.
  const std::vector<std::string> adding = {"PROTOCOLINFO 1", "AUTHENTICATE",
                                           "ADD_ONION ED25519-V3:a2V5 Port=3457,127.0.0.1:41234"};
  struct Case {
    const char* stage;
    size_t held_line;  // the line whose answer is held when the stop comes
    // A reference to one of the vectors above, which outlive the loop.
    const std::vector<std::string>& lines;
  };
  // The held line equals the number of commands expected: holding answer 1 leaves only
  // PROTOCOLINFO sent, holding answer 3 leaves all three.
  for (const Case& c : {Case{"authenticating", 1, authenticating}, Case{"adding", 3, adding}}) {
    SCOPED_TRACE(c.stage);
    asio::io_context io;
    // This clock moves only when told to, and nothing here moves it, so a time-out cannot be what
    // ends the start.
    platform::clock::ManualClock clock(io.get_executor());
    platform::testing::TempDir dir;
    platform::testing::write_file(dir / "onion.key", "ED25519-V3:a2V5\n");
    platform::tor::testing::ScriptedServer control(
        io, {"250-AUTH METHODS=NULL\r\n250 OK\r\n", "250 OK\r\n",
             "250-ServiceID=" + id + "\r\n250 OK\r\n", "250 OK\r\n"});
    control.hold_from(c.held_line);
    auto provider = create(
        clock, config_in(dir.str(), "[tor]\nonion = true\ncontrol.port = " + control.endpoint() +
                                        "\nonion.local_port = 41234\nonion.external_port = 3457\n"
                                        "onion.private_key_file = onion.key\n"));
    provider->start_service();
    // Once the server has the command whose answer is held, the provider is waiting inside that
    // step.
    ASSERT_TRUE(spin_until(io, [&] { return control.received().size() == c.held_line; }));
    bool stopped = false;
    // The stop runs while the answer is still held, so it has to finish without it.
    asio::co_spawn(io, provider->stop_service(), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      stopped = true;
    });
    ASSERT_TRUE(spin_until(io, [&] { return stopped; }));
    EXPECT_TRUE(clock.pending_calls().empty());  // the step's time-out went with it
    // Now the held answers may go out. Running everything left shows that a late answer does not
    // make the provider send another command.
    control.release();
    platform::clock::run_until_idle(io);
    EXPECT_EQ(control.received(), c.lines);
    // After a stop, waiting for the start, starting again and asking for a Tor instance are all
    // refused.
    EXPECT_THROW(run(io, provider->when_started()), RuntimeError);
    EXPECT_THROW(provider->start_service(), RuntimeError);
    EXPECT_THROW(run(io, provider->get_tor_instance()), RuntimeError);
  }
}

// Whether a running process has `text` in its command line.
bool process_mentions(const std::string& text) {
  // Each cmdline file holds the arguments with NUL bytes between them, so `text` has to lie within
  // one argument. A process that ends during the walk gives an empty line and no match.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The launched Tor ends with the provider's stop, also when the stop comes
// while Tor is still coming up.
TEST(TorProvider, StoppingEndsTheTorItLaunched) {
  platform::tor::testing::OfflineTorWrapper wrapper;
  for (bool mid_launch : {false, true}) {
    SCOPED_TRACE(mid_launch ? "while launching" : "once launched");
    asio::io_context io;
    platform::clock::RealClock clock(io.get_executor());
    ShortTempDir dir;
    std::filesystem::create_directories(dir.path() + "/private");
    ::chmod((dir.path() + "/private").c_str(), 0700);
    auto provider = create(
        clock,
        config_in(dir.path(), "[tor]\nlaunch = true\ntor.executable = " + wrapper.path + "\n"));
    bool done = false;
    // Stays null when get_tor_instance succeeds; set before `done`, so it can be read once `done`
    // is true.
    std::exception_ptr failure;
    asio::co_spawn(io, provider->get_tor_instance(),
                   [&](std::exception_ptr e, std::shared_ptr<TorInstance>) {
                     failure = e;
                     done = true;
                   });
    const std::string state_dir = dir.path() + "/private/tor-statedir";
    if (mid_launch) {
      // The state directory shows up in a command line as soon as the process runs, which is
      // before the launch has completed.
      ASSERT_TRUE(spin_until(io, [&] { return process_mentions(state_dir); }));
    } else {
      ASSERT_TRUE(spin_until(io, [&] { return done; }));
      ASSERT_FALSE(failure);
    }
    run(io, provider->stop_service());
    // A caller still waiting for the instance has to be let go by the stop; in the other case
    // `done` is already true.
    ASSERT_TRUE(spin_until(io, [&] { return done; }));
    // Only the caller caught in mid launch gets an exception.
    EXPECT_EQ(failure != nullptr, mid_launch);
    // The path lies in this round's own temporary directory, so a Tor from another test cannot
    // match.
    EXPECT_FALSE(process_mentions(state_dir));
  }
}

// create_config for a new node, with its printed lines.
struct NewTorNode : ::testing::Test {
  NewTorNode() {
    std::filesystem::create_directories(dir.path() + "/private");
    ::chmod((dir.path() + "/private").c_str(), 0700);
    options.basedir = dir.path();
    options.out = &out;
  }
  ListenerConfig make() { return run(io, create_config(clock, options)); }

  asio::io_context io;
  platform::clock::RealClock clock{io.get_executor()};
  ShortTempDir dir;
  std::ostringstream out;
  ListenerOptions options;
};

TEST_F(NewTorNode, AllocatesAnOnionAddressThroughTheControlPort) {
  options.tor_control_port = TorDaemon::shared().control_endpoint;
  ListenerConfig config = make();
  EXPECT_EQ(out.str(),
            "connecting to Tor (to allocate .onion address)..\n"
            "Tor connection established\n"
            "allocating .onion address (takes ~40s)..\n"
            ".onion address allocated\n");
  ASSERT_EQ(config.tub_ports.size(), 1u);
  ASSERT_EQ(config.node_config.size(), 1u);
  const auto& [name, section] = config.node_config[0];
  EXPECT_EQ(name, "tor");
  // An ASSERT, because the fixed positions read below need all five entries.
  ASSERT_EQ(section.size(), 5u);
  // create_config chose this port itself, so the test takes it from the section and checks that
  // the listener uses the same one.
  std::string local = section[2].second;
  EXPECT_EQ(config.tub_ports[0], "tcp:" + local + ":interface=127.0.0.1");
  ASSERT_EQ(config.tub_locations.size(), 1u);
  EXPECT_TRUE(config.tub_locations[0].starts_with("tor:"));
  EXPECT_TRUE(config.tub_locations[0].ends_with(".onion:3457"));
  // "tor:" is 4 characters, the onion name 56, ".onion" 6 and ":3457" 5, together 71.
  EXPECT_EQ(config.tub_locations[0].size(), 4 + 56 + 6 + 5);
  EXPECT_EQ(section,
            (ListenerConfig::Section{{"control.port", *options.tor_control_port},
                                     {"onion", "true"},
                                     {"onion.local_port", local},
                                     {"onion.external_port", "3457"},
                                     {"onion.private_key_file", "private/tor_onion.privkey"}}));
  std::string key_file = dir.path() + "/private/tor_onion.privkey";
  EXPECT_TRUE(platform::testing::read_file(key_file).starts_with("ED25519-V3:"));
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask drops the file type bits; the private key may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The service was removed again: its key is free.
  EXPECT_FALSE(onion_in_use(io, clock, platform::testing::read_file(key_file)));
}

TEST_F(NewTorNode, AnUnreachableControlPortIsReportedAndRefused) {
  options.tor_control_port = "unix:" + dir.path() + "/nothing-here";
  try {
    make();
    FAIL() << "no failure";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "unable to reach any default Tor control port");
  }
  // Only the start is compared, since the reason after the colon comes from the system.
  EXPECT_TRUE(
      out.str().starts_with("connecting to Tor (to allocate .onion address)..\n"
                            "Unable to reach Tor at '" +
                            *options.tor_control_port + "': "))
      << out.str();
  // A failed set-up leaves no key file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/private/tor_onion.privkey"));
}

TEST_F(NewTorNode, LaunchesTorInThePrivateDirectory) {
  platform::tor::testing::OfflineTorWrapper wrapper;
  options.tor_launch = true;
  options.tor_executable = wrapper.path;
  ListenerConfig config = make();
  EXPECT_EQ(out.str(),
            "launching Tor (to allocate .onion address)..\n"
            "Tor launched\n"
            "allocating .onion address (takes ~40s)..\n"
            ".onion address allocated\n");
  const auto& section = config.node_config.at(0).second;
  // In launch mode the section records how to start Tor instead of a control port, so these two
  // entries come before the onion ones.
  EXPECT_EQ(section.at(0), (std::pair<std::string, std::string>{"launch", "true"}));
  EXPECT_EQ(section.at(1), (std::pair<std::string, std::string>{"tor.executable", wrapper.path}));
  EXPECT_EQ(section.at(2).first, "onion");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/private/tor-statedir"));
}

}  // namespace
}  // namespace orvanta::util::tor_provider
