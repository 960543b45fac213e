/*
 * Builds whole client nodes in temporary directories and checks the files they write, the settings
 * they take up, the announcements they publish and the errors that stop a build. A Fixture holds
 * the directory, the event loop, a hand-driven clock and a count of stop requests, and its tests
 * go through it in a fixed order: write the configuration, build, then start and stop where
 * running behaviour matters. Restart tests build again on the same directory and compare what was
 * kept. A recording plug-in and its registry stand in for installed storage plug-ins, and the
 * upload test runs two nodes on one loop and one clock.
 */
#include "orvanta/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>

#include "orvanta/blacklist.h"
#include "orvanta/crypto/ed25519.h"
#include "orvanta/history.h"
#include "orvanta/immutable/helper.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/introducer/client.h"
#include "orvanta/nodemaker.h"
#include "orvanta/stats.h"
#include "orvanta/storage/expirer.h"
#include "orvanta/storage/server.h"
#include "orvanta/storage_broker.h"
#include "orvanta/terminator.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/i2p_provider.h"
#include "orvanta/util/tor_provider.h"
#include "platform/clock/clock.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"

namespace orvanta {
namespace client_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::TempDir;
using platform::testing::write_file;
using ::testing::HasSubstr;

// Seconds since the Unix epoch with their fraction, the same scale as file modification times, so
// the two can be subtracted directly.
double real_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// [node] settings of a node that listens on a fresh loopback port.
std::string listening() {
  // The port is chosen once per call and written into both settings, so the advertised address is
  // the one listened on. A test that keeps the same text across builds keeps the same port. The
  // text ends with a newline, so callers can append another section directly.
  std::string port = std::to_string(platform::rpc::Tub::allocate_tcp_port());
  return "[node]\ntub.port = tcp:" + port +
         ":interface=127.0.0.1\ntub.location = tcp:127.0.0.1:" + port + "\n";
}
// A plain C string, so callers must turn the other operand into a std::string before joining with
// +. Storage is on by default and refuses a node that does not listen, so builds with this text
// that should succeed also switch storage off.
const char* kNotListening = "[node]\ntub.port = disabled\ntub.location = disabled\n";

// A node directory and a loop whose clock starts at the real time (file
// times are compared with it).
struct Fixture {
  // Member order matters: the clock takes its executor from io, so io has to be constructed before
  // it and destroyed after it.
  TempDir tmp;
  asio::io_context io;
  platform::clock::ManualClock clock{io.get_executor(), real_now()};
  // Counts calls of the stop function over all nodes built by this fixture; it is not reset
  // between builds.
  int stops = 0;

  // The node lives in a subdirectory, which leaves room for a second node directory beside it
  // under the same temporary root.
  std::string dir() const { return (tmp / "node").string(); }
  fs::path path(const std::string& name) const { return tmp / "node" / name; }
  // Creates the node directory first, so tests call this before writing other files with path().
  // Calling it again replaces the configuration the next build reads.
  void cfg(const std::string& text) {
    fs::create_directories(tmp / "node");
    write_file(path("quarn.cfg"), text);
  }
  // The default is an empty registry rather than the global one, so plug-ins installed in the
  // program cannot change a result. That default is a temporary which lives until the calling
  // expression ends, long enough because run() drives the build to its result before returning.
  // The stop function captures this fixture, which must therefore outlive the nodes it builds.
  std::shared_ptr<Client> build(const StoragePluginRegistry& plugins = StoragePluginRegistry()) {
    return platform::rpc::testing::run(io, create_client(
                                               dir(), clock, [this] { ++stops; }, plugins));
  }
  void start(const std::shared_ptr<Client>& c) { c->start_service(); }
  // Stopping is asynchronous, unlike starting, so the loop has to be run until the stop has
  // finished.
  void stop(const std::shared_ptr<Client>& c) {
    platform::rpc::testing::run(io, c->stop_service());
  }
};

TEST(Client, AFreshDirectoryGainsItsSecretsAndKeys) {
  Fixture f;
  f.cfg(kNotListening + std::string("[storage]\nenabled = false\n"));
  auto c = f.build();
  EXPECT_THAT(read_file(f.path("private/README")), HasSubstr("private data for the Quarn node"));
  // Both secrets are stored as base32 text and a newline. The newline is cut off before decoding,
  // and 32 bytes must come back.
  for (const char* name : {"private/secret", "private/convergence"}) {
    std::string text = read_file(f.path(name));
    ASSERT_EQ(text.back(), '\n') << name;
    EXPECT_EQ(util::a2b(text.substr(0, text.size() - 1)).size(), 32u) << name;
  }
  // 32 bytes are 256 bits, and at 5 bits a character that takes 52 characters, so taking 52 leaves
  // out the final newline.
  EXPECT_EQ(c->convergence(), util::a2b(read_file(f.path("private/convergence")).substr(0, 52)));
  // The public key file is the private key's.
  std::string priv = read_file(f.path("private/node.privkey"));
  auto pair =
      crypto::ed25519::signing_keypair_from_string(to_bytes(priv.substr(0, priv.size() - 1)));
  EXPECT_EQ(read_file(f.path("node.pubkey")),
            to_text(crypto::ed25519::string_from_verifying_key(pair.second)) + "\n");
  // The file's text has a "pub-" prefix that the long node id leaves out; the rest is identical.
  EXPECT_EQ("pub-" + c->get_long_nodeid() + "\n", read_file(f.path("node.pubkey")));
  EXPECT_EQ(read_file(f.path("my_nodeid")), c->get_long_tubid() + "\n");
  EXPECT_EQ(c->short_nodeid(), c->get_long_tubid().substr(0, 8));
  // URL-safe base64 of 32 bytes, with its fill.
  std::string token = read_file(f.path("private/api_auth_token"));
  // 32 bytes are ten groups of three and two bytes over: 40 characters, then three more and one
  // "=", which makes 44. The newline brings the file to 45, so "=" stands at index 43.
  EXPECT_EQ(token.size(), 45u);
  EXPECT_EQ(token.substr(43), "=\n");
  EXPECT_EQ(token.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(c->get_auth_token() + "\n", token);
  EXPECT_FALSE(fs::exists(f.path("private/storage.furl")));
  EXPECT_FALSE(c->storage_announcement());
}

TEST(Client, AnnouncesItsStorageOnBothProtocols) {
  Fixture f;
  f.cfg(listening());
  auto c = f.build();
  ASSERT_TRUE(c->storage_announcement());
  const JsonValue& ann = *c->storage_announcement();
  // Alphabetical order would put "anonymous-storage-FURL" first, so this pins the seed as the
  // leading entry of the announcement.
  EXPECT_EQ(ann.begin().key(), "permutation-seed-base32");
  // Without shares, the seed is the base32 of the public key's text.
  std::string key = to_text(crypto::ed25519::string_from_verifying_key(c->node_public_key()));
  std::string seed = ann["permutation-seed-base32"];
  // The seed is base32 applied to text that is already base32. Dropping the 7 characters of
  // "pub-v0-" leaves 52 characters, which are 416 bits, and 416 / 5 rounded up is 84.
  EXPECT_EQ(seed.size(), 84u);
  EXPECT_EQ(to_text(util::a2b(seed)), key.substr(7));
  EXPECT_EQ(read_file(f.path("permutation-seed")), seed + "\n");
  std::string furl = ann["anonymous-storage-FURL"];
  // Position 0 means the file begins with the reference; comparing this way tolerates the line
  // ending after it.
  EXPECT_EQ(read_file(f.path("private/storage.furl")).find(furl), 0u);
  ASSERT_TRUE(c->storage_nurls());
  EXPECT_EQ(ann["anonymous-storage-NURLs"], JsonValue(*c->storage_nurls()));
  ASSERT_EQ(c->storage_nurls()->size(), 1u);
  // The last path segment of the FURL, slash included, must appear in the NURL too: both protocols
  // reach the server under the same secret name.
  EXPECT_THAT(c->storage_nurls()->front(), HasSubstr(furl.substr(furl.rfind('/'))));
  EXPECT_FALSE(ann.contains("storage-options"));
  EXPECT_EQ(c->get_anonymous_storage_server()->name(), "storage");
}

TEST(Client, KeepsTheReferencesAndAGivenPermutationSeedAcrossRestarts) {
  Fixture f;
  f.cfg(listening());
  // A seed already on disk wins over the one derived from the public key. This write has to follow
  // cfg(), which creates the directory.
  write_file(f.path("permutation-seed"), "aaaa\n");
  std::string furl;
  {
    // The inner scope drops the test's hold on the first node before a second one is built on the
    // same directory and port.
    auto c = f.build();
    furl = (*c->storage_announcement())["anonymous-storage-FURL"];
    EXPECT_EQ((*c->storage_announcement())["permutation-seed-base32"], "aaaa");
  }
  auto c = f.build();
  EXPECT_EQ((*c->storage_announcement())["anonymous-storage-FURL"], furl);
  EXPECT_EQ((*c->storage_announcement())["permutation-seed-base32"], "aaaa");
}

TEST(Client, RunsTheUploadHelperWhenEnabledUnderOneReferenceAcrossRestarts) {
  Fixture f;
  f.cfg(listening() + "[helper]\nenabled = true\n");
  std::string furl;
  {
    auto c = f.build();
    ASSERT_NE(c->helper(), nullptr);
    furl = read_file(f.path("private/helper.furl"));
    EXPECT_TRUE(fs::is_directory(f.path("helper/CHK_incoming")));
    EXPECT_TRUE(fs::is_directory(f.path("helper/CHK_encoding")));
    JsonValue stats = c->stats_provider()->get_stats()["stats"];
    EXPECT_EQ(stats["chk_upload_helper.active_uploads"], 0);
    EXPECT_EQ(stats["chk_upload_helper.upload_requests"], 0);
    // The node's stop stops the helper, which then takes no uploads.
    f.start(c);
    f.stop(c);
    EXPECT_THROW(platform::rpc::testing::run(f.io, c->helper()->remote_upload_chk(
                                                       StorageIndex(Bytes(std::string(16, 's'))))),
                 RuntimeError);
  }
  // The returned node is dropped at once; what counts is that building again leaves the helper's
  // reference file with the same content.
  f.build();
  EXPECT_EQ(read_file(f.path("private/helper.furl")), furl);

  f.cfg(listening());
  EXPECT_EQ(f.build()->helper(), nullptr);
}

TEST(Client, ReadsTheStorageServersSettings) {
  Fixture f;
  f.cfg(listening() +
        "[storage]\nreserved_space = 1G\nreadonly = true\nstorage_dir = shares-here\n"
        "expire.enabled = true\nexpire.mode = cutoff-date\nexpire.cutoff_date = 2020-01-02\n"
        "expire.mutable = false\n");
  // The test keeps just the server, not the node, so the settings below are read from the server
  // object itself.
  auto ss = f.build()->get_anonymous_storage_server();
  // The suffix is decimal: 1G is 1000 * 1000 * 1000 bytes, not 2 to the power 30.
  EXPECT_EQ(ss->reserved_space(), 1000000000u);
  EXPECT_TRUE(ss->readonly());
  // A relative storage_dir is taken from the node directory, not from the working directory of the
  // process.
  EXPECT_EQ(ss->storedir(), f.path("shares-here").string());
  EXPECT_TRUE(ss->lease_checker()->expiration_enabled());
  EXPECT_EQ(ss->lease_checker()->mode(), "cutoff-date");
  // Midnight UTC at the start of 2020-01-02: 1577836800 for the first of January plus 86400 for
  // one day.
  EXPECT_EQ(ss->lease_checker()->cutoff_date(), 1577923200.0);
  // Switching off expire.mutable leaves immutable shares as the one type to expire.
  EXPECT_EQ(ss->lease_checker()->sharetypes_to_expire(), std::vector<std::string>{"immutable"});
}

TEST(Client, ReadsTheClientSettings) {
  struct Case {
    std::string client;
    int mutable_format;
    ClientEncodingParameters params;
  };
  // The parameters are needed, happy and total shares, then the largest segment size, as the last
  // row shows with 2, 3, 4 and 1000. The default segment is 1024 * 1024 = 1048576 bytes. The
  // format is matched without regard to case, and an unknown word such as "mdfm" falls back to
  // SDMF instead of failing the build.
  const Case cases[] = {
      {"", SDMF_VERSION, {3, 7, 10, 1048576}},
      {"mutable.format = mdmf\n", MDMF_VERSION, {3, 7, 10, 1048576}},
      {"mutable.format = MDMF\n", MDMF_VERSION, {3, 7, 10, 1048576}},
      {"mutable.format = mdfm\n", SDMF_VERSION, {3, 7, 10, 1048576}},
      {"shares.needed = 2\nshares.happy = 3\nshares.total = 4\n"
       "shares._max_immutable_segment_size_for_testing = 1000\n",
       SDMF_VERSION,
       {2, 3, 4, 1000}},
  };
  for (const Case& k : cases) {
    Fixture f;
    f.cfg(kNotListening + std::string("[storage]\nenabled = false\n[client]\n") + k.client);
    auto c = f.build();
    EXPECT_EQ(c->mutable_file_default(), k.mutable_format) << k.client;
    // The node maker holds its own copy of the format, so it is checked besides the client's: new
    // mutable files are made through it.
    EXPECT_EQ(std::dynamic_pointer_cast<NodeMaker>(c->nodemaker())->mutable_format(),
              k.mutable_format)
        << k.client;
    EXPECT_EQ(c->get_encoding_parameters(), k.params) << k.client;
  }
}

TEST(Client, RefusesToStartOnBadSettings) {
  struct Case {
    std::string cfg;
    std::string error;
  };
  const std::string listen = listening();
  // The first case has no storage section at all and still fails, because storage defaults to on.
  // In the plug-in case "a, b" is split at the comma with the blank kept, giving "a" and " b"; the
  // message lists them sorted, and a blank sorts before a letter.
  const Case cases[] = {
      {kNotListening,
       "config error: storage is enabled, but tub is not listening ('tub.port=' is empty)"},
      {kNotListening + std::string("[storage]\nenabled = false\n[helper]\nenabled = true\n"),
       "config error: helper is enabled, but tub is not listening ('tub.port=' is empty)"},
      {listen + "[storage]\nreserved_space = lots\n", "unparseable value"},
      {listen + "[storage]\nexpire.enabled = true\n", "[storage]expire.mode entry"},
      {listen + "[client]\nshares.needed = three\n", "invalid literal for int()"},
      {listen + "[storage]\nplugins = a, b\n",
       "Storage plugins {' b', 'a'} are enabled but not known on this system."},
      {listen + "[sftpd]\nenabled = true\nhost_pubkey_file = k.pub\nhost_privkey_file = k\n",
       "must provide an account file"},
  };
  for (const Case& k : cases) {
    Fixture f;
    f.cfg(k.cfg);
    // ADD_FAILURE records the failure without throwing, so it cannot land in the handler below. An
    // exception of another type leaves the test and fails it.
    try {
      f.build();
      ADD_FAILURE() << "started with " << k.cfg;
    } catch (const platform::Error& e) {
      EXPECT_THAT(e.message(), HasSubstr(k.error)) << k.cfg;
    }
  }
}

TEST(Client, MakesNodesThroughItsNodeMakerAndTheNodeDirectorysBlacklist) {
  // The two capabilities differ just in their read key. The storage index is derived from that
  // key, so a blacklist entry for one does not match the other.
  const CHKFileURI listed(ReadKey(Bytes(16, 'k')), Bytes(32, 'u'), 3, 10, 1234);
  const CHKFileURI free(ReadKey(Bytes(16, 'j')), Bytes(32, 'u'), 3, 10, 1234);
  Fixture f;
  f.cfg(kNotListening + std::string("[storage]\nenabled = false\n"));
  write_file(f.path("access.blacklist"),
             to_text(util::si_b2a(listed.storage_index().view())) + " taken down\n");
  auto c = f.build();
  EXPECT_TRUE(
      std::dynamic_pointer_cast<ProhibitedNode>(c->create_node_from_uri(listed.to_string())));
  // The capability that is not listed must still give a usable node, which shows that the list
  // blocks by index and not wholesale.
  EXPECT_FALSE(c->create_node_from_uri(free.to_string())->is_unknown());

  // A list it cannot read keeps the node from starting.
  write_file(f.path("access.blacklist"),
             to_text(util::si_b2a(listed.storage_index().view())) + "\n");
  EXPECT_THAT([&] { f.build(); },
              ::testing::ThrowsMessage<ValueError>(HasSubstr("access.blacklist line 1: ")));
}

TEST(Client, UsesTheStaticServersOfServersYaml) {
  Fixture f;
  f.cfg(kNotListening + std::string("[storage]\nenabled = false\n"));
  fs::create_directories(f.path("private"));
  write_file(f.path("private/servers.yaml"),
             "storage:\n  v0-aaaa:\n    ann:\n      anonymous-storage-FURL: "
             "pb://" +
                 std::string(32, 'a') +
                 "@tcp:127.0.0.1:1/swiss\n"
                 "      permutation-seed-base32: aaaa\n");
  // The server is known from the file alone, with no introducer and no connection: this node is
  // built but not started, so the address is not dialled.
  EXPECT_EQ(f.build()->get_storage_broker()->get_known_servers().size(), 1u);

  // Valid YAML, but a list where a map is expected at the top, so the build must fail rather than
  // ignore the file.
  write_file(f.path("private/servers.yaml"), "- a list\n");
  EXPECT_THROW(f.build(), ValueError);
}

// A server-side plug-in that records what it was given.
class FakePlugin final : public IFoolscapStoragePlugin {
 public:
  explicit FakePlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  // Asks for the anonymous server at once, which makes the node create it if it does not exist
  // yet. The returned announcement holds just "plugin-key"; the client adds the name and the
  // reference when it publishes.
  asio::awaitable<std::shared_ptr<IAnnounceableStorageServer>> get_storage_server(
      std::map<std::string, std::string> configuration,
      std::function<std::shared_ptr<storage::StorageServer>()> get_anonymous) override {
    configuration_ = configuration;
    anonymous_ = get_anonymous();
    co_return std::make_shared<AnnounceableStorageServer>(
        JsonValue{{"plugin-key", name_}}, std::make_shared<platform::rpc::Referenceable>());
  }
  StorageServerPtr get_storage_client(const Config&, JsonValue,
                                      std::function<platform::rpc::RemoteReferencePtr()>) override {
    return nullptr;
  }
  std::shared_ptr<platform::web::Resource> get_client_resource(const Config&) override {
    return nullptr;
  }

  // What the last get_storage_server call received, left public so tests can read it after a
  // build.
  std::string name_;
  std::map<std::string, std::string> configuration_;
  std::shared_ptr<storage::StorageServer> anonymous_;
};

struct Plugins {
  std::shared_ptr<FakePlugin> a = std::make_shared<FakePlugin>("a");
  std::shared_ptr<FakePlugin> b = std::make_shared<FakePlugin>("b");
  std::vector<std::string> hooks;  // what each hook saw
  StoragePluginRegistry registry;
  // The loaders capture this object, so it must stay in place, neither copied nor moved, while its
  // registry is in use. They hand out the same two plug-in objects on each load, so a rebuild
  // reuses them and overwrites what they recorded.
  Plugins() {
    registry.install([this] {
      return StoragePluginRegistry::Installed{
          a,
          [this](Client& c) { hooks.push_back(c.storage_announcement() ? "announced" : "none"); }};
    });
    // An empty hook is allowed; this plug-in adds nothing to the hooks list.
    registry.install([this] { return StoragePluginRegistry::Installed{b, {}}; });
  }
};

TEST(Client, AnnouncesTheServersOfItsStoragePlugins) {
  Fixture f;
  f.cfg(listening() + "[storage]\nplugins = b,a\n[storageserver.plugins.b]\nprice = 3\n");
  Plugins p;
  std::string furl_b;
  {
    auto c = f.build(p.registry);
    // The plug-in's own section becomes its configuration map. Plug-in a has no section and gets
    // an empty map instead of an error.
    EXPECT_EQ(p.b->configuration_, (std::map<std::string, std::string>{{"price", "3"}}));
    EXPECT_TRUE(p.a->configuration_.empty());
    // The plug-in and the node share one anonymous server; a second instance would work on the
    // same shares separately.
    EXPECT_EQ(p.a->anonymous_, c->get_anonymous_storage_server());
    const JsonValue& options = (*c->storage_announcement())["storage-options"];
    ASSERT_EQ(options.size(), 2u);
    // The options come out as a, then b, although the setting names b first, so index 1 is b here
    // and after the restart.
    EXPECT_EQ(options[0]["name"], "a");
    EXPECT_EQ(options[0]["plugin-key"], "a");
    EXPECT_EQ(options[1]["name"], "b");
    furl_b = options[1]["storage-server-FURL"];
    EXPECT_EQ(read_file(f.path("private/storage-plugin.b.furl")).find(furl_b), 0u);
    // One entry, since a alone has a hook, and it reads "announced" because the hook runs after
    // the announcement was made.
    EXPECT_EQ(p.hooks, std::vector<std::string>{"announced"});
  }
  // The plug-in's reference stays across restarts.
  auto c = f.build(p.registry);
  EXPECT_EQ((*c->storage_announcement())["storage-options"][1]["storage-server-FURL"], furl_b);
}

TEST(Client, RunsTheAfterStorageHooksWhenStorageIsOff) {
  Fixture f;
  f.cfg(kNotListening + std::string("[storage]\nenabled = false\nplugins = a\n"));
  Plugins p;
  auto c = f.build(p.registry);
  // Made for the plug-in, but neither registered nor announced.
  ASSERT_TRUE(p.a->anonymous_);
  // The hook still runs with storage off, and finds no announcement.
  EXPECT_EQ(p.hooks, std::vector<std::string>{"none"});
  EXPECT_FALSE(fs::exists(f.path("private/storage.furl")));
}

// What starts in which order.
std::vector<std::string> kinds(const Client& c) {
  std::vector<std::string> out;
  // Children are listed in the order they were added, which is also the order in which they start.
  for (const auto& child : c.children()) {
    const auto* s = child.get();
    if (dynamic_cast<const platform::rpc::Tub*>(s)) {
      out.push_back("tub");
    } else if (dynamic_cast<const StatsProvider*>(s)) {
      out.push_back("stats");
    } else if (dynamic_cast<const Terminator*>(s)) {
      out.push_back("terminator");
    } else if (dynamic_cast<const storage::StorageServer*>(s)) {
      out.push_back("storage");
    } else if (dynamic_cast<const util::i2p_provider::Provider*>(s)) {
      out.push_back("i2p");
    } else if (dynamic_cast<const util::tor_provider::Provider*>(s)) {
      out.push_back("tor");
    } else if (dynamic_cast<const introducer::IntroducerClient*>(s)) {
      out.push_back("introducer");
    } else if (dynamic_cast<const StorageFarmBroker*>(s)) {
      out.push_back("broker");
    } else if (dynamic_cast<const immutable::Uploader*>(s)) {
      out.push_back("uploader");
    } else {
      out.push_back("other");  // the exit trigger
    }
  }
  return out;
}

TEST(Client, ChildrenStartInTheStartUpOrder) {
  Fixture f;
  f.cfg(listening());
  fs::create_directories(f.path("private"));
  // Both introducers use the same reference under different names; they must still become two
  // separate clients.
  std::string furl = "pb://" + std::string(32, 'a') + "@tcp:127.0.0.1:1/swiss";
  write_file(f.path("private/introducers.yaml"),
             "introducers:\n  one:\n    furl: " + furl + "\n  two:\n    furl: " + furl + "\n");
  write_file(f.path("exit_trigger"), "");
  auto c = f.build();
  EXPECT_EQ(kinds(*c), (std::vector<std::string>{"tub", "tub", "stats", "terminator", "uploader",
                                                 "other", "storage", "i2p", "tor", "introducer",
                                                 "introducer", "broker"}));
  EXPECT_EQ(c->introducer_connection_statuses().size(), 2u);
  // The first tub is the log tub, and the second is the main one.
  EXPECT_EQ(c->tub(), c->children()[1]);
  // The two values come from different producers, the client and the CPU monitor, so both must
  // have registered with the provider.
  JsonValue stats = c->stats_provider()->get_stats();
  EXPECT_TRUE(stats["stats"].contains("node.uptime"));
  EXPECT_TRUE(stats["stats"].contains("cpu_monitor.total"));
}

TEST(Client, RunsTheSFTPServerWhenEnabled) {
  Fixture f;
  f.cfg(listening() +
        "[sftpd]\nenabled = true\nport = tcp:0:interface=127.0.0.1\naccounts.file = accounts\n"
        "host_pubkey_file = host.pub\nhost_privkey_file = host\n");
  // Needs ssh-keygen on the machine running the test. Input comes from /dev/null, so a prompt
  // cannot hang the run.
  std::string keygen = "ssh-keygen -q -t ed25519 -N '' -f ";
  ASSERT_EQ(std::system((keygen + f.path("host").string() + " </dev/null >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((keygen + f.path("user").string() + " </dev/null >/dev/null").c_str()), 0);
  std::string pub = read_file(f.path("user.pub"));
  // An account line is a name, a public key and a capability. The key file's newline is cut off,
  // since it would split the entry over two lines.
  write_file(f.path("accounts"), "alice " + pub.substr(0, pub.find('\n')) + " URI:DIR2:a:b\n");
  auto c = f.build();
  EXPECT_EQ(c->get_service_named("frontend:sftp")->parent(), c.get());
  // A bad line of the accounts file stops the start.
  Fixture bad;
  bad.cfg(listening() +
          "[sftpd]\nenabled = true\naccounts.file = accounts\n"
          "host_pubkey_file = host.pub\nhost_privkey_file = host\n");
  // No host keys are generated for this node, so getting the password message also shows that the
  // accounts are checked before the absence of those keys stops the build.
  write_file(bad.path("accounts"), "alice password URI:DIR2:a:b\n");
  try {
    bad.build();
    ADD_FAILURE() << "started with a password line";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.message(),
              "Password-based authentication is not supported; configure key-based "
              "authentication instead.");
  }
}

TEST(Client, UploadsThroughItsUploaderToTheServersItKnows) {
  // A storage node, and a client that knows it from servers.yaml.
  Fixture f;
  f.cfg(listening());
  auto server = f.build();
  JsonValue ann = *server->storage_announcement();
  const std::string client_dir = (f.tmp / "client").string();
  fs::create_directories(f.tmp / "client" / "private");
  // With one server, the default of 7 happy shares could not be met. Needing 1, with 1 happy and 2
  // in total, lets a single server take both shares.
  write_file(f.tmp / "client" / "quarn.cfg",
             kNotListening + std::string("[storage]\nenabled = false\n"
                                         "[client]\nshares.needed = 1\nshares.happy = 1\n"
                                         "shares.total = 2\n"));
  // JSON is accepted as inline YAML, so the dumped announcement can stand on one line after
  // "ann:".
  write_file(f.tmp / "client" / "private" / "servers.yaml",
             "storage:\n  " + server->get_long_nodeid() + ":\n    ann: " + ann.dump() + "\n");
  // Calls create_client directly because build() is tied to the "node" directory. The loop and the
  // clock are shared, so running the loop moves both nodes forward.
  auto client = platform::rpc::testing::run(
      f.io, create_client(client_dir, f.clock, {}, StoragePluginRegistry()));
  ASSERT_TRUE(client->uploader());
  EXPECT_EQ(std::dynamic_pointer_cast<platform::service::Service>(client->uploader())->name(),
            "uploader");
  f.start(server);
  f.start(client);
  // Starting does not wait for connections, so the loop is run until the server is connected; an
  // upload before that would find nowhere to put its shares.
  ASSERT_TRUE(platform::rpc::testing::spin_until(
      f.io, [&] { return client->get_storage_broker()->get_connected_servers().size() == 1; },
      120));

  Bytes data(5000, 'q');
  auto chk = platform::rpc::testing::run(
      f.io, client->upload(std::make_shared<immutable::Data>(data, client->convergence())));
  EXPECT_EQ(to_text(chk->get_uri()).rfind("URI:CHK:", 0), 0u);
  EXPECT_EQ(chk->get_file_size(), data.size());
  // Equals shares.total: both shares went to the one server.
  EXPECT_EQ(chk->get_pushed_shares(), 2);
  EXPECT_TRUE(server->get_anonymous_storage_server()->have_shares());
  // The node's convergence secret makes the same file the same capability.
  auto again = platform::rpc::testing::run(
      f.io, client->upload(std::make_shared<immutable::Data>(data, client->convergence())));
  EXPECT_EQ(again->get_uri(), chk->get_uri());
  // Ten bytes are few enough to be carried inside the capability itself, while the 5000 above had
  // to be stored as shares. No convergence secret is given here.
  auto lit = platform::rpc::testing::run(
      f.io, client->upload(std::make_shared<immutable::Data>(Bytes(10, 'q'), std::nullopt)));
  EXPECT_EQ(to_text(lit->get_uri()).rfind("URI:LIT:", 0), 0u);
  f.stop(client);
  f.stop(server);
}

void set_mtime(const fs::path& path, double when) {
  timeval times[2];
  // The fraction of a second is cut off, so the file can look up to one second older than asked;
  // the tests leave room for that around the 120 second limit, or err on the old side.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
  times[0].tv_usec = times[1].tv_usec = 0;
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(Client, TheExitTriggerStopsTheRunOnceTheFileIsGoneOrStale) {
  Fixture f;
  f.cfg(kNotListening + std::string("[storage]\nenabled = false\n"));
  write_file(f.path("exit_trigger"), "");
  set_mtime(f.path("exit_trigger"), f.clock.now() - 60);
  auto c = f.build();
  f.start(c);
  // One second at a time, matching the check interval. The file goes from 60 to 90 seconds old,
  // still within the limit of 120.
  for (int i = 0; i < 30; ++i) f.clock.advance(1);  // 90 seconds old by now
  EXPECT_EQ(f.stops, 0);
  set_mtime(f.path("exit_trigger"), f.clock.now());  // touched again
  // After the touch the file reaches an age of about 100 seconds. Without it the age would be 190,
  // so a count of 0 shows that the time is read afresh.
  for (int i = 0; i < 100; ++i) f.clock.advance(1);
  EXPECT_EQ(f.stops, 0);
  fs::remove(f.path("exit_trigger"));
  f.clock.advance(1);
  EXPECT_EQ(f.stops, 1);
  // The file is still gone, yet the count stays at 1: the stop is requested once, not at each
  // later check.
  f.clock.advance(5);
  EXPECT_EQ(f.stops, 1);
  f.stop(c);

  // Too old already at the start: the first check, at once, ends the run.
  write_file(f.path("exit_trigger"), "");
  // One second over the limit. The counter carries on from the first node, so the expected value
  // is 2.
  set_mtime(f.path("exit_trigger"), f.clock.now() - 121);
  auto again = f.build();
  f.start(again);
  EXPECT_EQ(f.stops, 2);
  f.stop(again);
}

}  // namespace client_test
}  // namespace orvanta
