/*
 * Drives a live StorageFarmBroker and its records against storage servers, introducers and
 * plug-ins in one process, over loopback sockets. The usual path is start_server, then an
 * announcement handed to the broker (as a static entry, directly or through an introducer), then
 * start_service, then waiting on the connected count. Network work advances while run, spin_for or
 * spin_until turns the io_context, and timers fire when the test moves the manual clock, so a test
 * that waits for a timeout or a retry needs both. The fixture keeps what it starts and TearDown
 * stops it, users of a tub before the tub.
 */
#include "orvanta/storage_broker.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvanta/crypto/ed25519.h"
#include "orvanta/introducer/client.h"
#include "orvanta/introducer/server.h"
#include "orvanta/node_config.h"
#include "orvanta/protocol_switch.h"
#include "orvanta/storage/remote_storage.h"
#include "orvanta/storage/server.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/log.h"
#include "platform/clock/clock.h"
#include "platform/rpc/furl.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"

namespace orvanta {
namespace {

namespace asio = boost::asio;
namespace ed25519 = crypto::ed25519;
using namespace platform::literals;
using platform::rpc::RemoteReferencePtr;
using platform::rpc::Tub;
using platform::rpc::testing::run;
using platform::rpc::testing::spin_for;
using platform::rpc::testing::spin_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Announcements carry the permutation seed as base32 text; this lets the ordering test choose the
// raw seed bytes.
std::string b32(std::string_view raw) { return to_text(util::b2a(Bytes(raw))); }

TEST(StaticServerEntry, IsReadOnlyFromAnAnnouncementMappingAndHandlerMapping) {
  struct Case {
    const char* entry;
    bool usable;
  };
  // An empty announcement mapping is enough, and "connections" may be left out. A null handler is
  // accepted where a number is not, and one bad part rejects the whole entry instead of being
  // dropped from it.
  const Case cases[] = {
      {R"({"ann": {"nickname": "a"}})", true},
      {R"({"ann": {}, "connections": {"tcp": "tor", "i2p": null}})", true},
      {R"({"ann": [1]})", false},
      {R"({"connections": {}})", false},
      {R"({"ann": {}, "connections": {"tcp": 5}})", false},
      {R"({"ann": {}, "connections": ["tor"]})", false},
      {R"({"ann": {}, "connections": "tor"})", false},
      {R"(3)", false},
  };
  for (const Case& c : cases) {
    std::optional<ServerEntry> e = parse_static_server(JsonValue::parse(c.entry));
    EXPECT_EQ(e.has_value(), c.usable) << c.entry;
  }
  auto e = parse_static_server(JsonValue::parse(
      R"({"ann": {"nickname": "a"}, "connections": {"tcp": "tor", "i2p": null}})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ann["nickname"], "a");
  // A null handler stays in the map as an empty optional. Dropping the "i2p" key would lose the
  // difference between "use no handler" and "nothing said about this hint type", and this
  // comparison would fail.
  EXPECT_EQ(e->connections, (ConnectionOverrides{{"tcp", "tor"}, {"i2p", std::nullopt}}));
}

// A storage server on its own tub, with a persistent identity so that it
// can come back at the same URL.
struct Server {
  // The private key is first and the public key second. It belongs to the Server and not to its
  // tub, so the id survives a restart.
  ed25519::KeyPair key = ed25519::create_signing_keypair();
  std::shared_ptr<storage::StorageServer> ss;
  std::shared_ptr<Tub> tub;
  std::string furl;
  // With the one-port switch: its storage addresses.
  std::vector<std::string> nurls;
  // Zero until start_server has bound a port; a test passes the value back in to restart at the
  // same place.
  uint16_t port = 0;

  std::string serverid() const {
    // The key text begins "pub-v0-". Cutting four characters removes "pub-" and leaves the server
    // id, "v0-" and 52 base32 characters.
    return to_text(ed25519::string_from_verifying_key(key.second).substr(4));
  }
};

// A client plug-in that records what it was asked.
class FakePlugin : public IFoolscapStoragePlugin {
 public:
  explicit FakePlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  asio::awaitable<std::shared_ptr<IAnnounceableStorageServer>> get_storage_server(
      std::map<std::string, std::string>,
      std::function<std::shared_ptr<storage::StorageServer>()>) override {
    co_return nullptr;
  }
  StorageServerPtr get_storage_client(const Config&, JsonValue announcement,
                                      std::function<RemoteReferencePtr()> get_rref) override {
    entries.push_back(announcement);
    // The record is built before there is a connection, so the getter is kept instead of its
    // result: a test calls it after connecting and sees the reference of that moment.
    rref_getter = std::move(get_rref);
    return nullptr;
  }
  std::shared_ptr<platform::web::Resource> get_client_resource(const Config&) override {
    ++resources;
    return nullptr;
  }
  std::string name_;
  std::vector<JsonValue> entries;
  std::function<RemoteReferencePtr()> rref_getter;
  int resources = 0;
};

class BrokerTest : public ::testing::Test {
 protected:
  // Brokers and introducer clients go first because they hold connections on the tubs. The
  // running() checks are needed since a test may have stopped a broker or a tub itself.
  void TearDown() override {
    for (auto& b : brokers)
      if (b->running()) run(io, b->stop_service());
    for (auto& c : introducer_clients)
      if (c->running()) run(io, c->stop_service());
    for (auto& t : tubs)
      if (t->running()) run(io, t->stop());
    // Lets handlers that the stops left queued run while the fixture's members still exist.
    spin_for(io, 0.02);
  }

  // The tub is not started and has no location: a caller that serves from it listens, sets the
  // location and registers its object before start_service. It is kept for TearDown.
  std::shared_ptr<Tub> make_tub() {
    auto t = std::make_shared<Tub>(io.get_executor(), &clock);
    tubs.push_back(t);
    return t;
  }

  // `http`: the storage server is also served over HTTPS on the tub's port,
  // as a node without force_foolscap does.
  Server& start_server(size_t i, uint16_t port = 0, bool http = false) {
    // Growing the vector can move its elements, so a Server& from an earlier call dangles once a
    // higher index is started. Tests with several servers go back through servers[i] for this
    // reason.
    if (servers.size() <= i) servers.resize(i + 1);
    Server& s = servers[i];
    // A second call for the same index keeps the storage server and replaces just the tub. The
    // tub's certificate and the reference's name come from files named after the index, so passing
    // the old port as well gives the old URL again.
    if (!s.ss) {
      storage::StorageServerOptions options;
      // A disk with 1 GB free for everyone.
      options.disk_stats = [](const std::string&, uint64_t) {
        // Fixed figures make the result independent of the machine's disk. The protocol test reads
        // 1000000000 back as the available space over both protocols.
        return std::optional<util::DiskStats>(
            util::DiskStats{2000000000, 1000000000, 1000000000, 1000000000, 1000000000});
      };
      // The node id is twenty copies of i + 1, so server 0 has twenty bytes of 1 and differs from
      // server 1.
      s.ss = storage::StorageServer::create((dir / fmt::format("storage{}", i)).string(),
                                            Nodeid(Bytes(20, static_cast<uint8_t>(i + 1))), clock,
                                            options);
    }
    s.tub = std::make_shared<Tub>(io.get_executor(), dir / fmt::format("server{}.pem", i), &clock);
    tubs.push_back(s.tub);
    // Port 0 asks the system for a free one and listen_on returns the port really bound. The
    // location needs that number, and the URL made by register_reference needs the location, so
    // these three steps keep this order.
    s.port = s.tub->listen_on(fmt::format("tcp:{}:interface=127.0.0.1", port));
    s.tub->set_location(fmt::format("tcp:127.0.0.1:{}", s.port));
    s.furl = s.tub->register_reference(storage::FoolscapStorageServer::create(s.ss), std::nullopt,
                                       dir / fmt::format("server{}.furl", i));
    if (http) {
      auto sw = FoolscapOrHttps::install(s.tub, clock);
      // The HTTP addresses reuse the secret part of the remote-object URL, so the reference must
      // be registered first. Without `http` the list stays empty, which announce takes to mean
      // that there are no addresses to publish.
      s.nurls = sw->add_storage_server(s.ss, Bytes(platform::rpc::swissnum_of(s.furl)));
    }
    s.tub->start_service();
    return s;
  }

  JsonValue storage_ann(const std::string& furl, const std::string& nickname = "n",
                        std::optional<std::string> seed = std::nullopt) {
    JsonValue ann = JsonValue::object();
    ann["version"] = 0;
    ann["nickname"] = nickname;
    ann["service-name"] = "storage";
    // Without a seed the field is left out, not set to null, so the record has to choose its own
    // seed.
    if (seed) ann["permutation-seed-base32"] = *seed;
    ann["anonymous-storage-FURL"] = furl;
    return ann;
  }

  std::shared_ptr<StorageFarmBroker> make_broker(const std::string& cfg = "",
                                                 std::vector<StoragePluginPtr> plugins = {}) {
    Config config =
        config_from_string(dir.str(), "client.port", std::string_view(cfg), client_valid_config());
    TubMaker maker = [this](const ConnectionOverrides& overrides) {
      // One entry for each tub asked for, which makes the size of overrides_seen the number of
      // tubs made. The overrides are just noted here and do not change the tub; the test of
      // create_storage_farm_broker covers their effect.
      overrides_seen.push_back(overrides);
      auto t = std::make_shared<Tub>(io.get_executor(), &clock);
      return t;
    };
    // The broker is returned stopped, so a test can add servers and look at unstarted records
    // before it calls start_service. The tubs from the maker are not added to `tubs`; stopping the
    // broker has to deal with them.
    auto b = std::make_shared<StorageFarmBroker>(
        clock, maker, config, StorageClientConfig::from_node_config(config), std::move(plugins),
        storage::StorageClientFactory("tcp", nullptr));
    brokers.push_back(b);
    return b;
  }

  // Static entries {"ann": ann}.
  static std::map<std::string, JsonValue> entries(
      std::vector<std::pair<std::string, JsonValue>> anns) {
    std::map<std::string, JsonValue> out;
    // The pairs were passed by value, so each announcement can be moved out. If an id comes twice,
    // the later one wins.
    for (auto& [id, ann] : anns) {
      JsonValue e = JsonValue::object();
      e["ann"] = std::move(ann);
      out[id] = std::move(e);
    }
    return out;
  }

  // Keeps the broker's order, which the permutation test depends on.
  static std::vector<std::string> ids(const std::vector<ServerPtr>& servers) {
    std::vector<std::string> out;
    for (const auto& s : servers) out.push_back(to_text(s->get_serverid().bytes()));
    return out;
  }

  // A running introducer; its URL.
  std::string start_introducer() {
    auto itub = make_tub();
    uint16_t iport = itub->listen_on("tcp:0:interface=127.0.0.1");
    itub->set_location(fmt::format("tcp:127.0.0.1:{}", iport));
    // Held by the fixture so that the service outlives this function; a second call in the same
    // test would replace it.
    introducer_service = introducer::IntroducerService::create(clock, "quarn-vesk/test");
    std::string ifurl = itub->register_reference(introducer_service->remote_object());
    itub->start_service();
    return ifurl;
  }

  // Returned before it is started, so that the caller can subscribe or publish first. The nickname
  // also names the cache file, so two clients in one test need different nicknames or they would
  // share a cache.
  std::shared_ptr<introducer::IntroducerClient> introducer_client(const std::string& ifurl,
                                                                  const std::string& nick) {
    auto tub = make_tub();
    tub->start_service();
    auto c = introducer::IntroducerClient::create(
        tub, ifurl, nick, "quarn-vesk/test", "1.0.0",
        [] { return std::make_pair(int64_t(1), std::string("n")); },
        (dir / ("cache_" + nick + ".yaml")).string(), clock);
    introducer_clients.push_back(c);
    return c;
  }

  // Publishes server i's storage announcement (its URL and, when it serves
  // HTTPS, its storage addresses) as a node would.
  void announce(const std::string& ifurl, size_t i) {
    // Copies the URLs as they are now, so start_server(i) must have run before.
    const Server& s = servers[i];
    auto c = introducer_client(ifurl, fmt::format("server{}", i));
    JsonValue fields = JsonValue::object();
    if (!s.nurls.empty()) fields["anonymous-storage-NURLs"] = s.nurls;
    fields["anonymous-storage-FURL"] = s.furl;
    // Signing with the server's own private key is what makes the announced id equal serverid().
    // The client is not connected yet; the announcement reaches the introducer once it is.
    c->publish("storage", fields, s.key.first);
    c->start_service();
  }

  bool all_connected(const StorageFarmBroker& b, size_t n) {
    // Waits for exactly n, so a broker that connects more than expected fails too. Spinning does
    // not move the manual clock: a server that waits for a retry delay stays unconnected here
    // until the test advances it.
    return spin_until(io, [&] { return b.get_connected_servers().size() == n; });
  }

  // Members are destroyed in reverse order, so the io_context, declared first, outlives the clock,
  // tubs and brokers built on its executor.
  asio::io_context io{1};
  platform::clock::ManualClock clock{io.get_executor(), 1767225600};  // 2026-01-01
  platform::testing::TempDir dir;
  std::vector<std::shared_ptr<Tub>> tubs;
  std::vector<Server> servers;
  std::vector<std::shared_ptr<StorageFarmBroker>> brokers;
  std::vector<std::shared_ptr<introducer::IntroducerClient>> introducer_clients;
  std::vector<ConnectionOverrides> overrides_seen;
  std::shared_ptr<introducer::IntroducerService> introducer_service;
};

TEST_F(BrokerTest, ServersAnnouncedThroughAnIntroducerBecomeConnectedRecords) {
  std::string ifurl = start_introducer();
  for (size_t i = 0; i < 2; ++i) {
    start_server(i);
    announce(ifurl, i);
  }

  auto broker = make_broker();
  auto ic = introducer_client(ifurl, "client");
  // Subscribing before the client starts means that no announcement can arrive without a handler.
  // The broker itself is still stopped, and records must appear all the same.
  broker->use_introducer(ic);
  ic->start_service();
  ASSERT_TRUE(spin_until(io, [&] { return broker->get_known_servers().size() == 2; }));
  // Known but not yet connecting: the broker has not started.
  auto record = broker->get_record(ServerId(Bytes(servers[0].serverid())));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->get_connection_status()->summary(), "unstarted");
  broker->start_service();
  ASSERT_TRUE(all_connected(*broker, 2));

  const Server& s0 = servers[0];
  EXPECT_EQ(record->get_nickname(), "server0");
  EXPECT_EQ(record->get_longname(), s0.serverid());
  EXPECT_EQ(record->get_name(), s0.serverid().substr(3, 8));
  // The tub id comes out of the announced URL and is compared as decoded bytes, not as its base32
  // text.
  EXPECT_EQ(record->get_tubid(), util::a2b(s0.tub->tub_id()));
  EXPECT_EQ(record->get_lease_seed(), record->get_tubid());
  // No announced seed: the key's 52 base32 characters decoded.
  EXPECT_EQ(record->get_permutation_seed(), util::a2b(s0.serverid().substr(3)));
  EXPECT_TRUE(record->get_version().has_value());
  EXPECT_TRUE(record->upload_permitted());
  ConnectionStatusPtr status = record->get_connection_status();
  EXPECT_TRUE(status->connected());
  EXPECT_EQ(status->summary(), fmt::format("Connected to tcp:127.0.0.1:{} via tcp", s0.port));
  EXPECT_EQ(broker->get_nickname_for_serverid(ServerId(Bytes(s0.serverid()))), "server0");
  // An unknown id gives no nickname at all, unlike the "?" of a stub server.
  EXPECT_EQ(broker->get_nickname_for_serverid(ServerId("v0-unknown"_b)), std::nullopt);
  EXPECT_EQ(broker->get_all_serverids().size(), 2u);
}

TEST_F(BrokerTest, ARecordReportsItsConnectionAndReconnectsOnTheClock) {
  Server& s = start_server(0);
  auto broker = make_broker();
  broker->set_static_servers(entries({{"v0-static", storage_ann(s.furl)}}));
  broker->start_service();
  ASSERT_TRUE(all_connected(*broker, 1));
  ServerRecordPtr record = broker->get_record(ServerId("v0-static"_b));
  // Outlives the test body: the broker's stop in TearDown changes it again.
  auto changes_seen = std::make_shared<int>(0);
  // Registered after the first connection, so that one is not counted and the counter starts from
  // a connected record.
  record->on_status_changed([changes_seen](IServer&) { ++*changes_seen; });
  const int& changes = *changes_seen;
  RemoteReferencePtr first = std::dynamic_pointer_cast<NativeStorageServer>(record)->get_rref();

  uint16_t port = s.port;
  run(io, s.tub->stop());
  ASSERT_TRUE(spin_until(io, [&] {
    return record->get_connection_status()->summary().starts_with("Reconnecting in");
  }));
  EXPECT_FALSE(record->is_connected());
  EXPECT_FALSE(record->get_connection_status()->connected());
  // One lost connection gives one notification; the failed attempts and countdowns that follow add
  // none.
  EXPECT_EQ(changes, 1);
  // The stale reference stays until a new connection replaces it.
  EXPECT_EQ(std::dynamic_pointer_cast<NativeStorageServer>(record)->get_rref(), first);
  // The record is still known, but a server that is not connected is left out of the permuted
  // list.
  EXPECT_TRUE(broker->get_servers_for_psi(StorageIndex(Bytes(16, 0))).empty());

  start_server(0, port);
  // The retry delay runs on the manual clock, so nothing is tried again until the clock moves. A
  // jump of 400 seconds makes the waiting retry due at once.
  clock.advance(400);
  ASSERT_TRUE(all_connected(*broker, 1));
  // One for the loss and one for the new connection.
  EXPECT_EQ(changes, 2);
  EXPECT_NE(std::dynamic_pointer_cast<NativeStorageServer>(record)->get_rref(), first);
  EXPECT_EQ(overrides_seen.size(), 1u);  // one tub per record, kept across reconnections
}

// Stores five bytes as share 0 of a fresh storage index and reads them back.
asio::awaitable<Bytes> share_round_trip(StorageServerPtr s, uint8_t tag) {
  // The tag fills all 16 bytes of the index, so calls with different tags use different storage
  // indexes.
  StorageIndex si(Bytes(16, tag));
  std::set<ShareNum> sharenums{ShareNum(0)};
  // Lives in the coroutine's frame, so it stays alive until the read at the end is done.
  auto canary = std::make_shared<platform::rpc::Referenceable>();
  AllocateBucketsResult r =
      co_await s->allocate_buckets(si, LeaseRenewSecret(Bytes(32, 'r')),
                                   LeaseCancelSecret(Bytes(32, 'c')), sharenums, 5, canary);
  // at() throws if the server refused or already had the share, so a failed allocation ends the
  // test with an error and not with a null writer.
  RemoteBucketWriterPtr w = r.writers.at(ShareNum(0));
  co_await w->write(0, Bytes("hello"));
  // The share is complete once its writer is closed, so this comes before get_buckets looks for
  // it.
  co_await w->close();
  std::map<ShareNum, RemoteBucketReaderPtr> readers = co_await s->get_buckets(si);
  co_return co_await readers.at(ShareNum(0))->read(0, 5);
}

TEST_F(BrokerTest, EachServerIsReachedOverTheProtocolItAnnounces) {
  std::string ifurl = start_introducer();
  start_server(0);
  start_server(1, 0, true);
  start_server(2, 0, true);
  // Servers 1 and 2 announce both kinds of address and server 0 just the remote-object URL. The
  // broker has to prefer HTTP where it is offered, which the record types below show.
  for (size_t i = 0; i < 3; ++i) announce(ifurl, i);
  auto broker = make_broker();
  auto ic = introducer_client(ifurl, "client");
  broker->use_introducer(ic);
  ic->start_service();
  broker->start_service();
  // The clock has not moved, so the HTTP records must make their first poll as soon as the broker
  // starts and not a second later.
  ASSERT_TRUE(all_connected(*broker, 3));

  ServerRecordPtr remote = broker->get_record(ServerId(Bytes(servers[0].serverid())));
  EXPECT_TRUE(std::dynamic_pointer_cast<NativeStorageServer>(remote));
  EXPECT_EQ(remote->get_available_space(), 1000000000u);
  for (size_t i = 1; i < 3; ++i) {
    auto http = std::dynamic_pointer_cast<HTTPNativeStorageServer>(
        broker->get_record(ServerId(Bytes(servers[i].serverid()))));
    ASSERT_TRUE(http);
    EXPECT_EQ(http->chosen_nurl(), servers[i].nurls[0]);
    ConnectionStatusPtr status = http->get_connection_status();
    EXPECT_EQ(status->summary(), "connected");
    EXPECT_TRUE(status->non_connected_statuses().empty());
    // Exact equality works because the manual clock has stood still since the connection was made.
    EXPECT_EQ(status->last_connection_time(), clock.now());
    EXPECT_EQ(status->last_received_time(), clock.now());
    EXPECT_EQ(http->get_tubid(), util::a2b(servers[i].tub->tub_id()));
    EXPECT_EQ(http->get_available_space(), 1000000000u);
  }
  // The storage client of every record stores and reads shares.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    StorageServerPtr client =
        broker->get_record(ServerId(Bytes(servers[i].serverid())))->get_storage_server();
    ASSERT_TRUE(client);
    // Five bytes written and read through the common storage interface show that callers need not
    // know which protocol a record uses.
    EXPECT_EQ(run(io, share_round_trip(client, static_cast<uint8_t>(i))), Bytes("hello"));
  }
}

TEST_F(BrokerTest, ForceFoolscapReachesAnHttpsServerOverTheRemoteObjectProtocol) {
  Server& s = start_server(0, 0, true);
  auto broker = make_broker("[client]\nforce_foolscap = true\n");
  JsonValue ann = storage_ann(s.furl);
  // Both kinds of address are present, so the setting alone decides that the record is a
  // NativeStorageServer.
  ann["anonymous-storage-NURLs"] = s.nurls;
  broker->set_static_servers(entries({{"v0-both", ann}}));
  broker->start_service();
  ASSERT_TRUE(all_connected(*broker, 1));
  ServerRecordPtr r = broker->get_record(ServerId("v0-both"_b));
  EXPECT_TRUE(std::dynamic_pointer_cast<NativeStorageServer>(r));
  EXPECT_EQ(run(io, share_round_trip(r->get_storage_server(), 7)), Bytes("hello"));
  // An HTTPS announcement without a remote-object URL cannot become a record.
  JsonValue no_furl = JsonValue::object();
  no_furl["service-name"] = "storage";
  no_furl["anonymous-storage-NURLs"] = s.nurls;
  // A broker without force_foolscap, so that the announcement takes the HTTP path. That path still
  // needs the remote-object URL, because the tub id is read from it, and the exception must leave
  // no half-made record behind.
  auto http_broker = make_broker();
  EXPECT_THROW(http_broker->got_announcement("v0-nofurl"_b, no_furl), ValueError);
  EXPECT_TRUE(http_broker->get_known_servers().empty());
}

// Accepts connections and never answers; counts how many are open at once.
class SilentListener {
 public:
  struct Counts {
    // `open` falls again when a peer closes, while `most_open` keeps the peak. Two overlapping
    // attempts would leave the peak at 2 even after both had ended.
    int open = 0;
    int most_open = 0;
    int accepted = 0;
  };
  // Port 0 picks a free port, and this acceptor constructor binds and listens at once, so port()
  // is valid as soon as the object exists.
  explicit SilentListener(asio::io_context& io)
      : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
            io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    accept(acceptor_, counts);
  }
  // Closing ends the pending accept with an error, which stops the accept loop and releases the
  // handler's share of the acceptor.
  ~SilentListener() { acceptor_->close(); }
  uint16_t port() const { return acceptor_->local_endpoint().port(); }
  // Outlives the listener: sockets close after the test body.
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();

 private:
  static void accept(std::shared_ptr<asio::ip::tcp::acceptor> a, std::shared_ptr<Counts> c) {
    // The handlers capture shared pointers and not `this`, because they can still run after the
    // listener is gone.
    a->async_accept([a, c](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      ++c->accepted;
      // The count rises inside the comparison. A first connection gives open 1 and peak 1; after
      // it closes, a second gives open 1 again and the peak stays 1.
      c->most_open = std::max(c->most_open, ++c->open);
      wait_closed(std::make_shared<asio::ip::tcp::socket>(std::move(socket)),
                  std::make_shared<std::array<char, 4096>>(), c);
      accept(a, c);
    });
  }
  static void wait_closed(std::shared_ptr<asio::ip::tcp::socket> s,
                          std::shared_ptr<std::array<char, 4096>> buf, std::shared_ptr<Counts> c) {
    // What the client sends is read and dropped. Reading goes on because a read error, such as end
    // of file, is how the close of the other side is noticed. The buffer is held by the handler
    // since it must outlive the read.
    s->async_read_some(asio::buffer(*buf), [s, buf, c](boost::system::error_code ec, size_t) {
      if (ec) {
        --c->open;
        return;
      }
      wait_closed(s, buf, c);
    });
  }
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
};

// HTTP records: the address of an HTTPS server with another port.
std::string nurl_at_port(const std::string& nurl, uint16_t port) {
  size_t colon = nurl.find(':', nurl.find('@'));
  size_t slash = nurl.find('/', colon);
  return nurl.substr(0, colon + 1) + std::to_string(port) + nurl.substr(slash);
}

JsonValue with_nurls(JsonValue ann, std::vector<std::string> nurls) {
  ann["anonymous-storage-NURLs"] = std::move(nurls);
  return ann;
}

TEST_F(BrokerTest, AnHttpRecordKeepsTheFirstAddressThatAnswersAndReportsFailures) {
  Server& s = start_server(0, 0, true);
  // A port that was free a moment ago, with nothing listening on it, so connecting fails quickly
  // instead of hanging.
  const std::string dead = nurl_at_port(s.nurls[0], Tub::allocate_tcp_port());
  auto broker = make_broker();
  broker->set_static_servers(
      entries({{"v0-dead", with_nurls(storage_ann(s.furl), {dead})},
               {"v0-second", with_nurls(storage_ann(s.furl), {dead, s.nurls[0]})}}));
  auto record = [&](const char* id) {
    return std::dynamic_pointer_cast<HTTPNativeStorageServer>(
        broker->get_record(ServerId(Bytes(id))));
  };
  EXPECT_EQ(record("v0-dead")->get_connection_status()->summary(), "unstarted");
  EXPECT_EQ(record("v0-dead")->get_storage_server(), nullptr);
  broker->start_service();

  // No address answers: a failure with its reason, and still no client.
  ASSERT_TRUE(spin_until(io, [&] {
    return record("v0-dead")->get_connection_status()->summary().starts_with("failure: ");
  }));
  EXPECT_FALSE(record("v0-dead")->is_connected());
  EXPECT_EQ(record("v0-dead")->get_storage_server(), nullptr);

  // The first address that answers is the one kept.
  ASSERT_TRUE(spin_until(io, [&] { return record("v0-second")->is_connected(); }));
  EXPECT_EQ(record("v0-second")->chosen_nurl(), s.nurls[0]);
  EXPECT_TRUE(record("v0-second")->get_storage_server());

  // Later polls that find it still there say nothing more of it.
  std::vector<std::string> said;
  // The handler writes to a local vector through a reference, so it must be unsubscribed before
  // the test ends. It filters on the message format and not on the server, so v0-dead, which keeps
  // failing in the same loop, must stay quiet as well.
  auto id = log::EventLog::global().subscribe([&](const log::Event& e) {
    if (e.format == "%(name)s is now %(state)s") said.push_back(e.text());
  });
  // Each second makes one poll due, and the short spin gives its attempt real time to finish
  // before the next one.
  for (int i = 0; i < 5; ++i) {
    clock.advance(1);
    spin_for(io, 0.05);
  }
  log::EventLog::global().unsubscribe(id);
  EXPECT_TRUE(record("v0-second")->is_connected());
  EXPECT_THAT(said, ::testing::IsEmpty());

  // Stopping has its own outcome: a record that was connected must report the shutdown as a
  // failure and stop counting as connected.
  run(io, broker->stop_service());
  EXPECT_EQ(record("v0-second")->get_connection_status()->summary(), "failure: shut down");
  EXPECT_FALSE(record("v0-second")->is_connected());
}

TEST_F(BrokerTest, AnHttpAttemptTimesOutAfterFiveSecondsAndPollsNeverOverlap) {
  Server& s = start_server(0, 0, true);
  SilentListener silent(io);
  auto broker = make_broker();
  broker->set_static_servers(entries(
      {{"v0-slow", with_nurls(storage_ann(s.furl), {nurl_at_port(s.nurls[0], silent.port())})}}));
  auto record =
      std::dynamic_pointer_cast<HTTPNativeStorageServer>(broker->get_record(ServerId("v0-slow"_b)));
  broker->start_service();
  // Makes sure the attempt has reached the listener before the clock moves; otherwise the time-out
  // could hit an attempt that had not connected yet.
  ASSERT_TRUE(spin_until(io, [&] { return silent.counts->accepted == 1; }));
  clock.advance(4.9);
  spin_for(io, 0.05);
  EXPECT_EQ(record->get_connection_status()->summary(), "unstarted");
  // The polls that came due during these 4.9 seconds found an attempt running and opened no
  // connection of their own.
  EXPECT_EQ(silent.counts->accepted, 1);
  clock.advance(0.1);
  // Read with no spin after advance, so the time-out must report the failure from the clock's own
  // callback and not wait for the cancelled attempt to unwind.
  EXPECT_EQ(record->get_connection_status()->summary(), "failure: timed out after 5 seconds");
  EXPECT_FALSE(record->is_connected());
  // Twelve more seconds leave room for further attempts to start and time out. The spins let each
  // cancelled socket close, so that the peak counts true overlap.
  for (int i = 0; i < 12; ++i) {
    clock.advance(1);
    spin_for(io, 0.02);
  }
  EXPECT_EQ(silent.counts->most_open, 1);
}

TEST_F(BrokerTest, ThePermutedOrderPutsPreferredServersFirstThenOrdersByDigest) {
  // One server is enough: the five records share its URL and differ in id and seed, which are what
  // the order is made from.
  Server& s = start_server(0);
  // The blank between the commas is dropped. v0-absent has no record, so preferring it adds
  // nothing to the list.
  auto broker = make_broker("[client]\npeers.preferred = v0-three, ,v0-absent\n");
  broker->set_static_servers(entries({
      {"v0-one", storage_ann(s.furl, "1", b32("one"))},
      {"v0-two", storage_ann(s.furl, "2", b32("two"))},
      {"v0-twin", storage_ann(s.furl, "2'", b32("two"))},
      {"v0-three", storage_ann(s.furl, "3", b32("three"))},
      {"v0-four", storage_ann(s.furl, "4", b32("four"))},
  }));
  broker->start_service();
  ASSERT_TRUE(all_connected(*broker, 5));

  // SHA-1 of the index and each seed, written down by an independent hasher.
  std::vector<std::string> order = ids(broker->get_servers_for_psi(
      StorageIndex(Bytes("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16))));
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "v0-three");  // the largest digest, but preferred
  EXPECT_EQ(order[1], "v0-one");
  // Equal seeds give equal digests: adjacent, in either order.
  EXPECT_THAT((std::set<std::string>{order[2], order[3]}),
              (std::set<std::string>{"v0-two", "v0-twin"}));
  EXPECT_EQ(order[4], "v0-four");

  // Another index turns the rest around, with v0-four now ahead of v0-one, while the preferred
  // server stays in front.
  std::vector<std::string> other = ids(broker->get_servers_for_psi(StorageIndex(Bytes(16, 0xff))));
  EXPECT_EQ(other[0], "v0-three");
  EXPECT_EQ(other[1], "v0-four");
  EXPECT_EQ(other[2], "v0-one");
}

TEST_F(BrokerTest, AChangedAnnouncementReplacesTheRecordAndStaticServersWin) {
  Server& s = start_server(0);
  auto broker = make_broker();
  broker->set_static_servers(entries({{"v0-static", storage_ann(s.furl, "from yaml")}}));
  broker->start_service();

  broker->got_announcement("v0-static"_b, storage_ann(s.furl, "from introducer"));
  // The static entry wins although the announcement came later.
  EXPECT_EQ(broker->get_record(ServerId("v0-static"_b))->get_nickname(), "from yaml");

  broker->got_announcement("v0-dyn"_b, storage_ann(s.furl, "first"));
  ServerRecordPtr first = broker->get_record(ServerId("v0-dyn"_b));
  ASSERT_TRUE(all_connected(*broker, 2));
  broker->got_announcement("v0-dyn"_b, storage_ann(s.furl, "first"));
  // An equal announcement keeps the same object, so its connection is not dropped for nothing.
  EXPECT_EQ(broker->get_record(ServerId("v0-dyn"_b)), first);

  broker->got_announcement("v0-dyn"_b, storage_ann(s.furl, "second"));
  ServerRecordPtr second = broker->get_record(ServerId("v0-dyn"_b));
  ASSERT_NE(second, first);
  EXPECT_EQ(second->get_nickname(), "second");
  // The new record takes the place at once, but the old one stops asynchronously, hence the wait.
  // The test's own pointer keeps the old record alive to be looked at.
  ASSERT_TRUE(spin_until(io, [&] { return !first->running() && first->parent() == nullptr; }));
  EXPECT_EQ(broker->get_known_servers().size(), 2u);
  ASSERT_TRUE(all_connected(*broker, 2));
}

TEST_F(BrokerTest, AnnouncementsThatCannotBecomeRecordsMakeNone) {
  Server& s = start_server(0);
  auto broker = make_broker();
  struct Case {
    std::string name;
    std::string key;
    JsonValue ann;
  };
  JsonValue other_service = storage_ann(s.furl);
  other_service["service-name"] = "other";
  JsonValue bad_seed = storage_ann(s.furl, "n", "not base32!");
  const std::vector<Case> cases = {
      {"key without v0-", "v1-abc", storage_ann(s.furl)},
      {"another service", "v0-a", other_service},
      {"not a pb URL", "v0-b", storage_ann("http://example/x")},
      {"no @", "v0-c", storage_ann("pb://abcd/secret")},
      {"bad tub id", "v0-d", storage_ann("pb://ab!cd@tcp:h:1/secret")},
      {"seed not base32", "v0-e", bad_seed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some of these announcements are ignored silently and others throw; both are accepted here.
    // What each case must show is that no record remains and that an error does not quote the
    // secret part of the URL.
    try {
      broker->got_announcement(Bytes(c.key), c.ann);
    } catch (const Error& e) {
      // What fails to build reaches the subscriber list without the URL.
      EXPECT_THAT(std::string(e.what()), ::testing::Not(HasSubstr("secret")));
    }
    EXPECT_TRUE(broker->get_known_servers().empty());
  }
  // The failures before must not have left the broker unable to take a good announcement.
  broker->got_announcement("v0-good"_b, storage_ann(s.furl));
  EXPECT_EQ(broker->get_known_servers().size(), 1u);
}

TEST_F(BrokerTest, AServerOfferingOnlyPluginsThisClientLacksIsListedButNeverConnects) {
  Server& s = start_server(0);
  auto broker = make_broker();
  JsonValue ann = JsonValue::object();
  ann["service-name"] = "storage";
  ann["nickname"] = "plugged";
  // The doubled braces are fmt's escapes for single ones. The plug-ins are announced as zeta, then
  // alpha, but the long name below lists them sorted.
  ann["storage-options"] = JsonValue::parse(fmt::format(
      R"([{{"name": "zeta", "storage-server-FURL": "{0}"}}, {{"name": "alpha", "storage-server-FURL": "{0}"}}])",
      s.furl));
  broker->got_announcement("v0-plugged"_b, ann);
  broker->start_service();
  // There is no event to wait for when nothing should happen, so a fixed spin gives an unwanted
  // connection time to show itself.
  spin_for(io, 0.05);

  ServerRecordPtr r = broker->get_record(ServerId("v0-plugged"_b));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_name(), "<unsupported>");
  EXPECT_EQ(r->get_longname(), "v0-plugged: missing plugin \"alpha, zeta\"");
  EXPECT_EQ(r->get_nickname(), "");
  Bytes empty_digest =
      util::a2b(std::string_view("4oymiquy7qobjgx36tejs35zeqt24qpemsnzgtfeswmrw6csxbkq"));
  EXPECT_EQ(r->get_permutation_seed(), empty_digest);
  // With no URL there is no tub id to read, so the record uses the same digest for this and for
  // the permutation seed.
  EXPECT_EQ(r->get_tubid(), empty_digest);
  EXPECT_EQ(r->get_connection_status()->summary(), "unstarted");
  EXPECT_EQ(r->get_storage_server(), nullptr);
  EXPECT_EQ(broker->get_known_servers().size(), 1u);
  EXPECT_TRUE(broker->get_connected_servers().empty());
}

TEST_F(BrokerTest, AConfiguredPluginGivesTheStorageClientAndTheURLToConnectTo) {
  Server& s = start_server(0);
  auto alpha = std::make_shared<FakePlugin>("alpha");
  auto broker =
      make_broker("[client]\nstorage.plugins = alpha\n[storageclient.plugins.alpha]\nk = v\n",
                  {alpha, std::make_shared<FakePlugin>("beta")});
  JsonValue ann = JsonValue::object();
  ann["service-name"] = "storage";
  ann["storage-options"] = JsonValue::array();
  // beta is installed but not configured, and it comes first in the list. The record must pass
  // over it and take alpha.
  ann["storage-options"].push_back(JsonValue::parse(R"({"name": "beta"})"));
  JsonValue entry = JsonValue::object();
  entry["name"] = "alpha";
  entry["storage-server-FURL"] = s.furl;
  entry["extra"] = 5;
  ann["storage-options"].push_back(entry);
  broker->got_announcement("v0-plug"_b, ann);
  broker->start_service();
  ASSERT_TRUE(all_connected(*broker, 1));

  ASSERT_EQ(alpha->entries.size(), 1u);
  // The plug-in receives its own entry and not the whole announcement, with fields the broker does
  // not know, such as "extra", left in.
  EXPECT_EQ(alpha->entries[0], entry);
  ServerRecordPtr r = broker->get_record(ServerId("v0-plug"_b));
  EXPECT_EQ(r->get_tubid(), util::a2b(s.tub->tub_id()));
  EXPECT_EQ(alpha->rref_getter(), std::dynamic_pointer_cast<NativeStorageServer>(r)->get_rref());
  // Needed beside the comparison above, which two null references would also satisfy.
  EXPECT_NE(alpha->rref_getter(), nullptr);
  // The fake returns a null resource, and the plug-in still has its entry in the map. The
  // configuration passed here names no plug-ins, so the set comes from the one the broker was
  // built with.
  EXPECT_EQ(broker
                ->get_client_storage_plugin_web_resources(config_from_string(
                    dir.str(), "client.port", std::string_view(""), client_valid_config()))
                .size(),
            1u);
  EXPECT_EQ(alpha->resources, 1);
}

TEST_F(BrokerTest, AConfiguredPluginThatIsNotInstalledStopsRecordsBeingBuilt) {
  Server& s = start_server(0);
  StorageClientConfig config;
  config.storage_plugins = {{"absent", {}}};
  try {
    get_configured_storage_plugins(config, {std::make_shared<FakePlugin>("present")});
    ADD_FAILURE() << "no error";
  } catch (const MissingPlugin& e) {
    EXPECT_EQ(std::string(e.what()), "Missing plugin 'absent'");
  }
  auto broker = make_broker("[client]\nstorage.plugins = absent\n");
  // The announcement offers anonymous storage and needs no plug-in, yet a missing configured
  // plug-in still stops the record from being built.
  EXPECT_THROW(broker->got_announcement("v0-x"_b, storage_ann(s.furl)), MissingPlugin);
  EXPECT_TRUE(broker->get_known_servers().empty());
  // The same failure is not thrown from here: static entries that cannot become records are
  // skipped.
  broker->set_static_servers(entries({{"v0-y", storage_ann(s.furl)}}));
  EXPECT_TRUE(broker->get_known_servers().empty());
}

TEST_F(BrokerTest, OnlyServersWithACurrentTrustedCertificateTakeUploads) {
  Server& s = start_server(0);
  auto gm = ed25519::create_signing_keypair();
  auto cert = [&](const std::string& serverid, const std::string& expires) {
    JsonValue payload = JsonValue::object();
    payload["expires"] = expires;
    // The certificate is tied to a server by its public key, which is "pub-" followed by the
    // server id.
    payload["public_key"] = "pub-" + serverid;
    payload["version"] = 1;
    SignedCertificate c;
    c.certificate = Bytes(payload.dump());
    // The signature covers these exact bytes, so the payload is serialized once and that text is
    // both signed and stored.
    c.signature = ed25519::sign_data(gm.first, c.certificate);
    return c.to_json();
  };
  auto ann = [&](const std::string& id, const std::string& expires) {
    JsonValue a = storage_ann(s.furl, id);
    a["grid-manager-certificates"] = JsonValue::array({cert(id, expires)});
    return a;
  };
  auto broker = make_broker(
      "[grid_managers]\nmain = " + to_text(ed25519::string_from_verifying_key(gm.second)) + "\n");
  // Measured from the start of the manual clock, the first certificate ran out a minute ago and
  // the second has an hour left. The third is current but made out to another server, and the last
  // server has none.
  broker->set_static_servers(entries({
      {"v0-expired", ann("v0-expired", "2025-12-31T23:59:00+00:00")},
      {"v0-hour", ann("v0-hour", "2026-01-01T01:00:00+00:00")},
      {"v0-other", ann("v0-someone-else", "2027-01-01T00:00:00+00:00")},
      {"v0-none", storage_ann(s.furl)},
  }));
  broker->start_service();
  ASSERT_TRUE(all_connected(*broker, 4));

  EXPECT_THAT(ids(broker->get_servers_for_psi(StorageIndex(Bytes(16, 1)), true)),
              ElementsAre("v0-hour"));
  // Without for_upload the certificates play no part, so files already stored on these servers
  // stay reachable.
  EXPECT_EQ(broker->get_servers_for_psi(StorageIndex(Bytes(16, 1))).size(), 4u);
  // Brings the clock to the very second at which v0-hour's certificate expires, and that second
  // already counts as expired. Permission is therefore worked out at each call, not kept from when
  // the record was made.
  clock.advance(3600);
  EXPECT_TRUE(broker->get_servers_for_psi(StorageIndex(Bytes(16, 1)), true).empty());
  EXPECT_EQ(broker->get_servers_for_psi(StorageIndex(Bytes(16, 1))).size(), 4u);
}

TEST_F(BrokerTest, AServerWithoutGetVersionGetsTheDefaultVersionMap) {
  using platform::rpc::testing::TestServer;
  auto tub = make_tub();
  uint16_t port = tub->listen_on("tcp:0:interface=127.0.0.1");
  tub->set_location(fmt::format("tcp:127.0.0.1:{}", port));
  // This object has no get_version, so the call made on connecting fails. The record must still
  // count as connected.
  std::string furl = tub->register_reference(std::make_shared<TestServer>());
  tub->start_service();
  auto broker = make_broker();
  broker->set_static_servers(entries({{"v0-old", storage_ann(furl)}}));
  broker->start_service();
  ASSERT_TRUE(all_connected(*broker, 1));
  ServerRecordPtr r = broker->get_record(ServerId("v0-old"_b));
  std::optional<VersionMessage> version = r->get_version();
  ASSERT_TRUE(version);
  // The default map stands in for a real answer, and its available space is 2^32 - 1 bytes.
  EXPECT_EQ(r->get_available_space(), 4294967295u);
  const auto* app = version->find(platform::cbor::Value("application-version"_b));
  // find gives a pointer, so a missing key has to be caught before it is dereferenced below.
  ASSERT_TRUE(app);
  EXPECT_EQ(app->as_bytes(), "unknown: no get_version()"_b);
}

TEST_F(BrokerTest, StubServersAndStaticConnectionOverrides) {
  Server& s = start_server(0);
  auto broker = make_broker();
  auto entry = entries({{"v0-static", storage_ann(s.furl)}});
  entry["v0-static"]["connections"] = JsonValue::parse(R"({"tcp": "tor", "i2p": null})");
  entry["v0-no-ann"] = JsonValue::parse(R"({"connections": {}})");
  broker->set_static_servers(entry);
  // The tub is made when the record is added, before the broker starts. The entry without an
  // announcement makes neither a tub nor a record.
  ASSERT_EQ(overrides_seen.size(), 1u);
  EXPECT_EQ(overrides_seen[0],
            (ConnectionOverrides{{"tcp", std::string("tor")}, {"i2p", std::nullopt}}));
  EXPECT_EQ(broker->get_known_servers().size(), 1u);

  EXPECT_EQ(broker->get_stub_server("v0-static"_b), broker->get_record(ServerId("v0-static"_b)));
  // The same record is found by the raw tub id, since the bytes given are first compared with the
  // server ids and match none.
  EXPECT_EQ(broker->get_stub_server(util::a2b(s.tub->tub_id())),
            broker->get_record(ServerId("v0-static"_b)));
  DisplayableServerPtr stub = broker->get_stub_server(Bytes(20, 0));
  // Twenty zero bytes are 160 bits, or 32 groups of five, and base32 writes a zero group as 'a'.
  // The short name is the first eight of them.
  EXPECT_EQ(stub->get_longname(), std::string(32, 'a'));
  EXPECT_EQ(stub->get_name(), "aaaaaaaa");
  EXPECT_EQ(stub->get_nickname(), "?");
}

// An introducer client that only records subscriptions.
class RecordingIntroducerClient : public introducer::IIntroducerClient {
 public:
  void publish(std::string, JsonValue, const crypto::PrivateKey&) override {}
  void subscribe_to(std::string service, AnnouncementCallback cb) override {
    // Both lists grow together, so callbacks[i] belongs to services[i].
    services.push_back(service);
    callbacks.push_back(std::move(cb));
  }
  bool connected_to_introducer() const override { return false; }
  ConnectionStatusPtr connection_status() const override { return nullptr; }
  std::vector<std::string> services;
  std::vector<AnnouncementCallback> callbacks;
};

TEST_F(BrokerTest, TheNodesBrokerUsesItsHandlersWithEachServersOverrides) {
  Server& s = start_server(0);
  Config config = config_from_string(dir.str(), "client.port",
                                     std::string_view("[client]\nstorage.plugins = absent\n"),
                                     client_valid_config());
  DefaultHandlers defaults{{"tcp", std::string("tcp")}};
  Handlers handlers{{"tcp", platform::rpc::make_tcp_hint_handler()}};
  // The plug-in check comes while the broker is being created, so a wrong configuration shows at
  // once and not at the first announcement.
  EXPECT_THROW(create_storage_farm_broker(config, defaults, handlers, {}, {}, nullptr, clock),
               MissingPlugin);

  auto ic1 = std::make_shared<RecordingIntroducerClient>();
  auto ic2 = std::make_shared<RecordingIntroducerClient>();
  auto broker = create_storage_farm_broker(
      config_from_string(dir.str(), "client.port", std::string_view(""), client_valid_config()),
      defaults, handlers, {}, {ic1, ic2}, nullptr, clock);
  // Made without make_broker, so it has to be added by hand for TearDown to stop it.
  brokers.push_back(broker);
  EXPECT_THAT(ic1->services, ElementsAre("storage"));
  EXPECT_THAT(ic2->services, ElementsAre("storage"));

  auto servers_yaml =
      entries({{"v0-direct", storage_ann(s.furl)}, {"v0-cut", storage_ann(s.furl)}});
  // A null handler takes "tcp" away from this one server although the node's own handlers include
  // it. Its URL has just a tcp hint, so there is nothing left to connect with.
  servers_yaml["v0-cut"]["connections"] = JsonValue::parse(R"({"tcp": null})");
  broker->set_static_servers(servers_yaml);
  broker->start_service();
  ASSERT_TRUE(all_connected(*broker, 1));
  EXPECT_TRUE(broker->get_record(ServerId("v0-direct"_b))->is_connected());
  ServerRecordPtr cut = broker->get_record(ServerId("v0-cut"_b));
  // The reason appears once a connection attempt has gone through the hints, so it is waited for
  // and not read straight after the start.
  ASSERT_TRUE(spin_until(
      io, [&] { return !cut->get_connection_status()->non_connected_statuses().empty(); }));
  std::map<std::string, std::string> statuses =
      cut->get_connection_status()->non_connected_statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses.begin()->second, "no handler for tcp");

  // Announcements reach the broker through the clients' callbacks.
  ic1->callbacks[0]("v0-announced"_b, storage_ann(s.furl));
  // The record exists as soon as the callback returns, with no turn of the loop in between.
  EXPECT_TRUE(broker->get_record(ServerId("v0-announced"_b)));
}

using BrokerDeathTest = BrokerTest;

// The alias gives this suite a name ending in DeathTest, which GoogleTest runs ahead of other
// suites, before they can leave threads behind.
TEST_F(BrokerDeathTest, AnEntryPointCalledOffTheLoopThreadAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out of release builds";
#else
  // This style runs the test again in a fresh process for each EXPECT_DEATH instead of just
  // forking, which matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto broker = make_broker();
  broker->get_connected_servers();  // the broker is this thread's now
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"get_connected_servers", [&] { broker->get_connected_servers(); }},
      {"get_servers_for_psi",
       [&] { broker->get_servers_for_psi(StorageIndex(Bytes(16, 0)), true); }},
      {"get_known_servers", [&] { broker->get_known_servers(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // The abort happens in the child process, so the loop can go on to the next entry point. The
    // message must begin with the name of the function that was called.
    EXPECT_DEATH(std::thread(call).join(), std::string(name) + " called off its loop thread");
  }
  // From its own thread the same calls go through.
  for (const auto& [name, call] : calls) call();
#endif
}

TEST(StorageClientConfigTest, ReadsPreferredPeersPluginsAndGridManagerKeys) {
  platform::testing::TempDir dir;
  auto key = ed25519::create_signing_keypair().second;
  std::string pub = to_text(ed25519::string_from_verifying_key(key));
  Config config = config_from_string(
      dir.str(), "client.port",
      std::string_view("[client]\npeers.preferred = v0-b, v0-a,, \nstorage.plugins = p1 , p2\n"
                       "[storageclient.plugins.p1]\nx = 1\n[grid_managers]\ngm = " +
                       pub + "\n"),
      client_valid_config());
  StorageClientConfig c = StorageClientConfig::from_node_config(config);
  // Blanks around the names are trimmed and empty pieces dropped, but the written order stays:
  // v0-b comes before v0-a because the order is a preference.
  EXPECT_THAT(c.preferred_peers, ElementsAre("v0-b", "v0-a"));
  ASSERT_EQ(c.storage_plugins.size(), 2u);
  EXPECT_EQ(c.storage_plugins[0].first, "p1");
  EXPECT_EQ(c.storage_plugins[0].second, (std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_EQ(c.storage_plugins[1].first, "p2");
  // p2 has no section of its own. That gives empty settings and not an error, and the plug-in
  // stays in the list.
  EXPECT_TRUE(c.storage_plugins[1].second.empty());
  ASSERT_EQ(c.grid_manager_keys.size(), 1u);
  EXPECT_EQ(ed25519::string_from_verifying_key(c.grid_manager_keys[0]), Bytes(pub));
}

TEST(StorageClientConfigTest, ABadGridManagerKeyNamesItsEntry) {
  platform::testing::TempDir dir;
  const std::string good =
      to_text(ed25519::string_from_verifying_key(ed25519::create_signing_keypair().second));
  // In turn: a key that is too short, one without "pub-", one of the right length made of '1',
  // which is not in the base32 alphabet, and one with the prefix of a private key. substr(7) cuts
  // "pub-v0-" from the good key.
  for (std::string bad :
       std::vector<std::string>{"pub-v0-abc", "v0-" + good.substr(7),
                                "pub-v0-" + std::string(52, '1'), "priv-v0-" + good.substr(7)}) {
    SCOPED_TRACE(bad);
    // The good entry stands beside the bad one to show that the error names the right one of the
    // two.
    Config config = config_from_string(
        dir.str(), "client.port",
        std::string_view("[grid_managers]\nmain = " + good + "\nfluffy = " + bad + "\n"),
        client_valid_config());
    try {
      StorageClientConfig::from_node_config(config);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("[grid_managers] entry 'fluffy' is not a public key: "));
      // The message must not quote the value, since someone may have pasted a private key there by
      // mistake, as in the last case.
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr(bad)));
    }
  }
}

}  // namespace
}  // namespace orvanta
