// The introducer client and service together, over real tubs on loopback.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvanta/crypto/ed25519.h"
#include "orvanta/errors.h"
#include "orvanta/introducer/client.h"
#include "orvanta/introducer/common.h"
#include "orvanta/introducer/interfaces.h"
#include "orvanta/introducer/server.h"
#include "orvanta/node_config.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/jsonutil.h"
#include "orvanta/util/log.h"
#include "orvanta/util/yamlutil.h"
#include "platform/clock/clock.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/furl.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::introducer {
namespace {

namespace asio = boost::asio;
namespace ed25519 = crypto::ed25519;
using namespace platform::literals;
using platform::rpc::CallArgs;
using platform::rpc::Referenceable;
using platform::rpc::RemoteException;
using platform::rpc::RemoteReferencePtr;
using platform::rpc::Tub;
using platform::rpc::Value;
using platform::rpc::testing::run;
using platform::rpc::testing::spin_for;
using platform::rpc::testing::spin_until;
using platform::testing::read_file;
using platform::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The last path part of kStorageFurl, kept separately so that TearDown can search the log lines
// for it.
const char kStorageSecret[] = "storageswissnumstorageswissnumst";
const char kStorageFurl[] =
    "pb://abcdefghijklmnopqrstuvwxyz234567@tcp:127.0.0.1:9/storageswissnumstorageswissnumst";

// The key text ("v0-...") of a signing key.
std::string key_text(const crypto::PrivateKey& k) {
  // The verifying key's text has four characters in front of "v0-". Dropping them gives the form
  // in which announcements name their sender.
  return std::string(ed25519::string_from_verifying_key(ed25519::verifying_key_from_signing_key(k))
                         .substr(4)
                         .as_chars());
}

// Only the service's own fields. The client adds the standard ones, the seqnum and the nonce when
// it publishes, whereas announcement() below builds a dictionary that is signed as it stands.
JsonValue storage_fields(const std::string& furl = kStorageFurl) {
  JsonValue ann = JsonValue::object();
  ann["anonymous-storage-FURL"] = furl;
  ann["permutation-seed-base32"] = "aaaa";
  return ann;
}

// An announcement as an announcer's client would build it.
JsonValue announcement(const std::string& service, std::optional<int64_t> seqnum,
                       const std::string& nickname = "n") {
  JsonValue ann = JsonValue::object();
  ann["version"] = 0;
  ann["nickname"] = nickname;
  ann["service-name"] = service;
  ann["anonymous-storage-FURL"] = kStorageFurl;
  // Left out altogether when empty, so that tests can send an announcement that has no seqnum.
  if (seqnum) ann["seqnum"] = *seqnum;
  return ann;
}

// Records what an introducer sends to a subscriber.
class RecordingSubscriber : public Referenceable {
 public:
  // Each announce_v2 call becomes one entry of batches, so a test can tell one call with two
  // announcements from two calls with one each.
  RecordingSubscriber() : Referenceable(RIIntroducerSubscriberClient_v2()) {
    on_sync("announce_v2", [this](const CallArgs& a) {
      std::vector<SignedAnnouncement> batch;
      for (const Value& t : a["announcements"].items())
        batch.push_back(SignedAnnouncement::from_value(t));
      batches.push_back(std::move(batch));
      return Value();
    });
  }
  // The seqnums of every announcement received, batch by batch.
  std::vector<std::vector<int64_t>> seqnums() const {
    std::vector<std::vector<int64_t>> out;
    for (const auto& b : batches) {
      out.emplace_back();
      // verify_announcement throws on a bad signature, so reading the seqnums also checks that the
      // introducer passed the signed message on unchanged.
      for (const auto& s : b) out.back().push_back(verify_announcement(s).first["seqnum"]);
    }
    return out;
  }
  std::vector<std::vector<SignedAnnouncement>> batches;
};

// An introducer of an older protocol: its version map lacks version 2.
class OldIntroducer : public Referenceable {
 public:
  // With fail_get_version the version call itself fails; otherwise it answers with a map that
  // holds only the V1 protocol key.
  explicit OldIntroducer(bool fail_get_version)
      : Referenceable(RIIntroducerPublisherAndSubscriberService_v2()) {
    on_sync("get_version", [fail_get_version](const CallArgs&) -> Value {
      if (fail_get_version) throw NotImplementedError("no get_version");
      return Value::dict({{Value(to_bytes(INTRODUCER_PROTOCOL_V1)), Value::dict({})}});
    });
    // Both methods exist and just count, so a client that went ahead in spite of the version would
    // show up in calls.
    on_sync("publish_v2", [this](const CallArgs&) {
      ++calls;
      return Value();
    });
    on_sync("subscribe_v2", [this](const CallArgs&) {
      ++calls;
      return Value();
    });
  }
  int calls = 0;
};

// One delivery to a subscription callback: the sender's key text and the announcement's fields.
struct Received {
  std::string key;
  JsonValue ann;
};

// Runs an introducer and its clients in one io_context. Network traffic is real and is waited for
// with run and spin_until, but time is a manual clock that stays at 1000.0 until a test advances
// it, which makes the expected when and get_since values exact.
class IntroducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps both the rendered text and the JSON of an event, because a secret could sit in a field
    // that the text does not show.
    log_observer = log::EventLog::global().subscribe(
        [this](const log::Event& e) { logged.push_back(e.text() + " " + e.to_json().dump()); });
    // Started after the observer is in place, so that its start-up messages are searched for
    // secrets too.
    start_introducer();
  }

  void TearDown() override {
    // Clients stop before the tubs they use, and the running() checks allow for tests that stopped
    // some themselves. The short spin afterwards lets work that is already queued run while the
    // observer still listens, so those log lines are checked as well.
    for (auto& c : clients)
      if (c->running()) run(io, c->stop_service());
    for (auto& t : tubs)
      if (t->running()) run(io, t->stop());
    spin_for(io, 0.02);
    log::EventLog::global().unsubscribe(log_observer);
    // No log line or failure shows a reference URL's secret.
    for (const std::string& line : logged) {
      // A restart within a test reads the same URL file, so the current secret is also the one of
      // the introducer before it.
      EXPECT_THAT(line, Not(HasSubstr(platform::rpc::swissnum_of(ifurl))));
      EXPECT_THAT(line, Not(HasSubstr(kStorageSecret)));
    }
  }

  // Tubs are recorded in the order they are made, for TearDown and for tests that pick one by
  // position: tubs[0] is the introducer's, and each make_client call adds the next.
  std::shared_ptr<Tub> make_tub() {
    auto t = std::make_shared<Tub>(io.get_executor(), &clock);
    tubs.push_back(t);
    return t;
  }

  // An introducer with a persistent identity and URL, on `port` (0: any).
  void start_introducer(uint16_t port = 0) {
    // The key file here and the URL file below stay in the test's directory, so a second call
    // brings up an introducer with the same identity and the same URL.
    itub = std::make_shared<Tub>(io.get_executor(), dir / "introducer.pem", &clock);
    tubs.push_back(itub);
    // With port 0 the real port is known only from this return value. It goes into the location,
    // which has to be set before register_reference makes a URL from it.
    iport = itub->listen_on(fmt::format("tcp:{}:interface=127.0.0.1", port));
    itub->set_location(fmt::format("tcp:127.0.0.1:{}", iport));
    introducer = IntroducerService::create(clock, "quarn-vesk/introducer");
    ifurl = itub->register_reference(introducer->remote_object(), std::nullopt,
                                     dir / "introducer.furl");
    itub->start_service();
    introducer->start_service();
  }

  // Makes a client that is not yet started, with a tub of its own. Without a furl it uses the
  // current introducer. The nickname also selects the cache file, so a later client of the same
  // nickname reads what an earlier one saved.
  std::shared_ptr<IntroducerClient> make_client(const std::string& nickname,
                                                std::optional<std::string> furl = std::nullopt) {
    auto tub = make_tub();
    tub->start_service();
    // Copies of the lambda share this counter; a plain captured number would be counted up
    // separately in each copy. The client thus draws (1, "nonce1"), (2, "nonce2") and so on, which
    // tests can predict.
    auto n = std::make_shared<int64_t>(0);
    Sequencer seq = [n] {
      ++*n;
      return std::make_pair(*n, "nonce" + std::to_string(*n));
    };
    auto c = IntroducerClient::create(tub, furl.value_or(ifurl), nickname, "quarn-vesk/test",
                                      "1.0.0", seq, cache_path(nickname), clock);
    clients.push_back(c);
    return c;
  }

  std::string cache_path(const std::string& nickname) {
    return (dir / ("introducer_" + nickname + "_cache.yaml")).string();
  }

  // Subscribes `c` to `service`, recording deliveries in `into`.
  void subscribe(IntroducerClient& c, const std::string& service, std::vector<Received>& into) {
    // The callback holds a reference to the vector, so the vector has to outlive any delivery to
    // it.
    c.subscribe_to(service, [&into](const Bytes& key, const JsonValue& ann) {
      into.push_back({std::string(key.as_chars()), ann});
    });
  }

  // A failed assertion here ends only this helper, and the calling test goes on.
  void start_and_connect(IntroducerClient& c) {
    c.start_service();
    ASSERT_TRUE(spin_until(io, [&] { return c.connected_to_introducer(); }));
  }

  // Client "a" publishing `fields` as "storage" with key_a, and client "b"
  // subscribed to "storage", both connected, b holding a's announcement.
  std::pair<std::shared_ptr<IntroducerClient>, std::shared_ptr<IntroducerClient>>
  publisher_and_subscriber(const JsonValue& fields, std::vector<Received>& got) {
    // a is made before b, so in a fresh test a's tub is tubs[1] and b's is tubs[2].
    auto a = make_client("a");
    a->publish("storage", fields, key_a);
    start_and_connect(*a);
    auto b = make_client("b");
    subscribe(*b, "storage", got);
    start_and_connect(*b);
    // ASSERT_TRUE cannot be used in a function that returns a value, so the callers repeat the
    // size check as an assertion before they go on.
    EXPECT_TRUE(spin_until(io, [&] { return got.size() == 1; }));
    return {a, b};
  }

  // A bare reference with no IntroducerClient on top, for tests that make the remote calls
  // themselves and need full control of the arguments.
  RemoteReferencePtr raw_introducer_reference() {
    auto raw = make_tub();
    raw->start_service();
    return run(io, raw->get_reference(ifurl));
  }

  // A signed triple from `key`.
  static Value triple(const JsonValue& ann, const crypto::PrivateKey& key) {
    return sign_announcement(ann, key).to_value();
  }

  // Declared first so that it is destroyed last: the clock and the tubs below were given its
  // executor.
  asio::io_context io{1};
  platform::clock::ManualClock clock{io.get_executor(), 1000.0};
  platform::testing::TempDir dir;
  std::vector<std::shared_ptr<Tub>> tubs;
  std::vector<std::shared_ptr<IntroducerClient>> clients;
  std::shared_ptr<Tub> itub;
  std::shared_ptr<IntroducerService> introducer;
  std::string ifurl;
  // Remembered so that a restarted introducer can listen where the clients already look for it.
  uint16_t iport = 0;
  log::EventLog::ObserverId log_observer = 0;
  std::vector<std::string> logged;
  // Announcements are stored by service name and key, so two keys are needed to have two "storage"
  // announcements side by side.
  crypto::PrivateKey key_a = ed25519::create_signing_keypair().first;
  crypto::PrivateKey key_b = ed25519::create_signing_keypair().first;
};

// Follows one announcement from a's publish through the introducer to b's callback, then checks
// what the introducer and b report about it.
TEST_F(IntroducerTest, AnnouncementsReachSubscribersWithTheStandardFieldsFirst) {
  // The non-ASCII letter checks that text comes through signing, transport and the status data
  // unchanged.
  auto a = make_client("Zo\u00eb");
  a->publish("storage", storage_fields(), key_a);  // queued until connected
  start_and_connect(*a);

  auto b = make_client("bee");
  std::vector<Received> got;
  subscribe(*b, "storage", got);
  start_and_connect(*b);
  ASSERT_TRUE(spin_until(io, [&] { return got.size() == 1; }));

  EXPECT_EQ(got[0].key, key_text(key_a));
  std::vector<std::string> keys;
  // The order is part of the check: the client's standard fields come first, then the published
  // ones, and the seqnum and nonce come last.
  for (auto it = got[0].ann.begin(); it != got[0].ann.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("version", "nickname", "app-versions", "my-version",
                                "oldest-supported", "service-name", "anonymous-storage-FURL",
                                "permutation-seed-base32", "seqnum", "nonce"));
  EXPECT_EQ(got[0].ann["nickname"], "Zo\u00eb");
  EXPECT_EQ(got[0].ann["my-version"], "quarn-vesk/test");
  EXPECT_EQ(got[0].ann["seqnum"], 1);
  EXPECT_EQ(got[0].ann["nonce"], "nonce1");

  // The introducer's status data.
  std::vector<AnnouncementDescriptor> anns = introducer->get_announcements();
  ASSERT_EQ(anns.size(), 1u);
  EXPECT_EQ(anns[0].service_name, "storage");
  EXPECT_EQ(anns[0].serverid, key_text(key_a));
  EXPECT_EQ(anns[0].nickname, "Zo\u00eb");
  EXPECT_EQ(anns[0].version, "quarn-vesk/test");
  // What is left of kStorageFurl once its tub id and its secret path part are taken off.
  EXPECT_THAT(anns[0].connection_hints, ElementsAre("tcp:127.0.0.1:9"));
  EXPECT_EQ(anns[0].when, 1000.0);
  std::vector<SubscriberDescriptor> subs = introducer->get_subscribers();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].service_name, "storage");
  EXPECT_EQ(subs[0].nickname, "bee");
  EXPECT_EQ(subs[0].version, "quarn-vesk/test");
  // tubs[0] belongs to the introducer and tubs[1] to a, which leaves tubs[2] for b.
  EXPECT_EQ(subs[0].tubid, tubs[2]->tub_id());
  EXPECT_THAT(subs[0].remote_address, HasSubstr("127.0.0.1:"));

  ConnectionStatusPtr status = b->connection_status();
  EXPECT_TRUE(status->connected());
  EXPECT_EQ(status->summary(), fmt::format("Connected to tcp:127.0.0.1:{} via tcp", iport));
  EXPECT_TRUE(status->last_received_time().has_value());
  EXPECT_EQ(b->get_since(), 1000.0);
}

// Each publish draws one new seqnum and sends all of the client's announcements again under it.
// The three calls here draw 1, 2 and 3, so "storage" goes out with 1, 2 and 3 and "other" with 2
// and 3. That gives the three and two deliveries awaited below.
TEST_F(IntroducerTest, RepublishingRaisesTheSeqnumOfEveryOutboundAnnouncement) {
  auto a = make_client("a");
  start_and_connect(*a);
  auto b = make_client("b");
  std::vector<Received> storage, other;
  subscribe(*b, "storage", storage);
  subscribe(*b, "other", other);
  start_and_connect(*b);

  a->publish("storage", storage_fields(), key_a);
  a->publish("other", JsonValue::object(), key_a);
  ASSERT_TRUE(spin_until(io, [&] { return other.size() == 1; }));
  a->publish("storage", storage_fields(), key_a);
  ASSERT_TRUE(spin_until(io, [&] { return storage.size() == 3 && other.size() == 2; }));

  EXPECT_EQ(storage.back().ann["seqnum"], 3);
  EXPECT_EQ(other.back().ann["seqnum"], 3);
  EXPECT_EQ(storage.back().ann["nonce"], "nonce3");
  EXPECT_EQ(other.back().ann["nonce"], "nonce3");
  // Newer versions replaced the older ones under the same service and key, so five deliveries
  // leave two entries.
  EXPECT_EQ(introducer->get_announcements().size(), 2u);
}

TEST_F(IntroducerTest, ALateSubscriberGetsEveryStoredAnnouncementInOneCallOnce) {
  auto a = make_client("a");
  a->publish("storage", storage_fields(), key_a);
  start_and_connect(*a);
  auto c = make_client("c");
  // Signed with key_b, this is a second "storage" entry and not a replacement of a's.
  c->publish("storage", storage_fields(), key_b);
  c->publish("other", JsonValue::object(), key_b);
  start_and_connect(*c);
  // The first subscription is answered with what is stored at that moment, so all three
  // announcements have to be there before it is made.
  ASSERT_TRUE(spin_until(io, [&] { return introducer->get_announcements().size() == 3; }));

  RemoteReferencePtr ref = raw_introducer_reference();
  auto recorder = std::make_shared<RecordingSubscriber>();
  run(io, ref->call_remote("subscribe_v2", recorder, "storage"_b, Value::dict({})));
  // The same object subscribes again for the same service. The introducer recognises it and sends
  // nothing more, so one batch is all that may arrive.
  run(io, ref->call_remote("subscribe_v2", recorder, "storage"_b, Value::dict({})));
  // Nothing signals that a call did not happen, so this gives an unwanted second batch time to
  // arrive before the count is checked.
  spin_for(io, 0.05);
  ASSERT_EQ(recorder->batches.size(), 1u);
  // The introducer sends the batch as a set, so the test compares senders without relying on their
  // order.
  std::set<std::string> senders;
  for (const SignedAnnouncement& s : recorder->batches[0])
    senders.insert(verify_announcement(s).second);
  EXPECT_EQ(senders, (std::set<std::string>{key_text(key_a), key_text(key_b)}));

  // The subscriber info without a nickname shows "?".
  std::vector<SubscriberDescriptor> subs = introducer->get_subscribers();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].nickname, "?");
  EXPECT_EQ(subs[0].version, "?");
}

TEST_F(IntroducerTest, TheIntroducerReplacesAnAnnouncementOnlyWithAHigherSeqnum) {
  RemoteReferencePtr ref = raw_introducer_reference();
  auto recorder = std::make_shared<RecordingSubscriber>();
  run(io, ref->call_remote("subscribe_v2", recorder, "storage"_b, Value::dict({})));
  auto canary = std::make_shared<Referenceable>();
  // run waits for the answer to each call, so the announcements are judged one after the other in
  // the order written here.
  auto publish = [&](const JsonValue& ann) {
    run(io, ref->call_remote("publish_v2", triple(ann, key_a), canary));
  };

  publish(announcement("storage", 5));
  publish(announcement("storage", 5));                 // the same: reaches nobody
  publish(announcement("storage", 4, "older"));        // too old
  publish(announcement("storage", 5, "same seqnum"));  // not greater
  // The stored announcement has a seqnum, so one without any cannot take its place.
  publish(announcement("storage", std::nullopt, "no seqnum"));
  publish(announcement("storage", 6));
  ASSERT_TRUE(spin_until(io, [&] { return recorder->batches.size() == 2; }));
  spin_for(io, 0.05);
  // The first 5 is forwarded because nothing was stored yet, and 6 because it is greater than 5.
  // The four calls in between succeed for the publisher but reach no subscriber.
  EXPECT_EQ(recorder->seqnums(), (std::vector<std::vector<int64_t>>{{5}, {6}}));
  std::vector<AnnouncementDescriptor> anns = introducer->get_announcements();
  ASSERT_EQ(anns.size(), 1u);
  EXPECT_EQ(anns[0].announcement["seqnum"], 6);
  EXPECT_NE(anns[0].canary, nullptr);  // kept, though not used
  bool logged_replay = false;
  // "(4 <= 5)" can come only from the announcement nicknamed "older"; the one that repeats the
  // seqnum is logged as "(5 <= 5)".
  for (const auto& line : logged)
    if (line.find("not replacing old ann, new seqnum is too old (4 <= 5) (replay attack?)") !=
        std::string::npos)
      logged_replay = true;
  EXPECT_TRUE(logged_replay);
}

TEST_F(IntroducerTest, TheIntroducerRefusesBadAnnouncementsWithTheVerificationError) {
  RemoteReferencePtr ref = raw_introducer_reference();
  auto canary = std::make_shared<Referenceable>();
  SignedAnnouncement good = sign_announcement(announcement("storage", 1), key_a);
  SignedAnnouncement unsigned_ann = good;
  unsigned_ann.signature = Bytes();
  // Keeps the signature made for seqnum 1 but carries a message with seqnum 2, so the signature no
  // longer fits the message.
  SignedAnnouncement forged = good;
  forged.message = util::jsonutil::dumps_bytes(announcement("storage", 2));
  struct Case {
    SignedAnnouncement s;
    std::string type, text;
  };
  for (const Case& c : {Case{unsigned_ann, "orvanta.introducer.common.UnknownKeyError",
                             "only signed announcements recognized"},
                        Case{forged, "orvanta.crypto.error.BadSignature", ""}}) {
    try {
      run(io, ref->call_remote("publish_v2", c.s.to_value(), canary));
      ADD_FAILURE() << "accepted";
    } catch (const RemoteException& e) {
      // The failure crosses the connection as a type name and a text, so the test compares these
      // and not a C++ exception type.
      EXPECT_EQ(e.remote_type(), c.type);
      // An empty text in the case means that only the type is checked.
      if (!c.text.empty()) {
        EXPECT_EQ(e.remote_text(), c.text);
      }
    }
  }
  EXPECT_TRUE(introducer->get_announcements().empty());
}

// Calls announce_v2 directly on a client that was never started. Deliveries happen within the
// call, so the results can be checked right after it without spinning.
TEST_F(IntroducerTest, TheClientAcceptsAnnouncementsByTheReplayRuleAndCachesEachBatch) {
  auto c = make_client("c");
  std::vector<Received> got;
  subscribe(*c, "storage", got);
  auto batch = [&](std::vector<JsonValue> anns, const crypto::PrivateKey& key) {
    std::vector<SignedAnnouncement> out;
    for (const JsonValue& a : anns) out.push_back(sign_announcement(a, key));
    return out;
  };
  // Shortens each delivery to sender and seqnum, such as "a5" for seqnum 5 signed by key_a, so
  // that the order across both senders is checked too.
  auto seqnums = [&] {
    std::vector<std::string> out;
    for (const Received& r : got)
      out.push_back((r.key == key_text(key_a) ? "a" : "b") + seqnum_text(r.ann));
    return out;
  };

  // A bad signature is skipped, the rest of the batch goes on.
  std::vector<SignedAnnouncement> first = batch({announcement("storage", 5)}, key_a);
  // Signed with seqnum 1 and then given a message with seqnum 9. If it were accepted, "b9" would
  // appear and the genuine b5 after it would be refused as too old.
  SignedAnnouncement forged = sign_announcement(announcement("storage", 1), key_b);
  forged.message = util::jsonutil::dumps_bytes(announcement("storage", 9));
  first.push_back(forged);
  // Nobody subscribed to "other", so that announcement shows up neither in the deliveries nor in
  // the cache checked below.
  for (auto& s : batch({announcement("storage", 5), announcement("other", 1)}, key_b))
    first.push_back(s);
  c->announce_v2(first);
  EXPECT_THAT(seqnums(), ElementsAre("a5", "b5"));

  // The entries of a batch are taken in order, each against what is stored by then. The first four
  // are weighed against a's 5 and dropped, then 7 replaces it.
  c->announce_v2(batch({announcement("storage", 5),                           // equal: ignored
                        announcement("storage", 4, "older"),                  // too old
                        announcement("storage", 5, "changed"),                // not greater
                        announcement("storage", std::nullopt, "unnumbered"),  // no seqnum
                        announcement("storage", 7)},
                       key_a));
  EXPECT_THAT(seqnums(), ElementsAre("a5", "b5", "a7"));

  // A malformed key ends the batch; what came before it stays accepted and
  // cached.
  std::vector<SignedAnnouncement> third = batch({announcement("storage", 6)}, key_b);
  SignedAnnouncement no_key = third[0];
  no_key.key = Bytes();
  third.push_back(no_key);
  third.push_back(batch({announcement("storage", 8)}, key_a)[0]);
  EXPECT_THROW(c->announce_v2(third), UnknownKeyError);
  EXPECT_THAT(seqnums(), ElementsAre("a5", "b5", "a7", "b6"));

  const std::string cache_text = read_file(cache_path("c"));
  JsonValue cache = util::safe_load(cache_text);
  ASSERT_EQ(cache.size(), 2u);  // first stored first, replaced in place
  // The file, written from each entry's text, is the dump of the whole list.
  EXPECT_EQ(cache_text, util::safe_dump(cache));
  EXPECT_EQ(cache[0]["key_s"], key_text(key_a));
  EXPECT_EQ(cache[0]["ann"]["seqnum"], 7);
  EXPECT_EQ(cache[1]["key_s"], key_text(key_b));
  EXPECT_EQ(cache[1]["ann"]["seqnum"], 6);

  // A subscriber added later hears the stored announcements at once.
  std::vector<Received> late;
  // The two are a's 7 and b's 6, the latest accepted from each sender; replaced versions are not
  // delivered again.
  subscribe(*c, "storage", late);
  EXPECT_EQ(late.size(), 2u);
}

TEST_F(IntroducerTest, TheCacheServesSubscribersWhileTheIntroducerIsDown) {
  JsonValue fields = storage_fields();
  // Looks like a number on purpose: written to YAML without quotes, it would be read back as an
  // integer.
  fields["nickname"] = "123";
  std::vector<Received> got;
  auto [a, b] = publisher_and_subscriber(fields, got);
  ASSERT_EQ(got.size(), 1u);
  run(io, b->stop_service());
  run(io, itub->stop());

  // A restarted node finds the introducer gone and falls back on its cache;
  // the types of the announcement survive it.
  auto b2 = make_client("b");
  std::vector<Received> cached;
  subscribe(*b2, "storage", cached);
  b2->start_service();
  ASSERT_TRUE(spin_until(io, [&] { return cached.size() == 1; }));
  EXPECT_EQ(cached[0].key, key_text(key_a));
  EXPECT_TRUE(cached[0].ann["nickname"].is_string());
  EXPECT_EQ(cached[0].ann["nickname"], "123");
  EXPECT_TRUE(cached[0].ann["seqnum"].is_number_integer());
  EXPECT_TRUE(announcements_equal(cached[0].ann, got[0].ann));
  EXPECT_FALSE(b2->connected_to_introducer());
}

TEST_F(IntroducerTest, AMalformedCacheIsLoggedAndIgnored) {
  // An introducer URL that nobody answers.
  platform::rpc::Furl unreachable = platform::rpc::parse_furl(ifurl);
  // Keeps the tub id and the path but names a port nobody listens on, so the connection fails and
  // the client is left with its cache.
  unreachable.hints = {fmt::format("tcp:127.0.0.1:{}", Tub::allocate_tcp_port())};
  const std::string valid = "{ann: {service-name: storage, nickname: ok}, key_s: v0-k}";
  struct Case {
    std::string content;
    size_t delivered;
  };
  // The first four files are rejected whole: broken YAML, a plain string, a map where a list is
  // needed, and a tag that safe loading does not accept. The other four put one bad entry before a
  // valid one (a number, no ann, no service-name, a key that is not text). The bad entry is
  // skipped and the valid one still delivered.
  const std::vector<Case> cases = {
      {"[unclosed", 0},
      {"just text", 0},
      {"{ann: {}}", 0},
      {"!!python/object:os.system {}", 0},
      {"- 5\n- " + valid, 1},
      {"- {key_s: v0-x}\n- " + valid, 1},
      {"- {ann: {nickname: x}, key_s: v0-x}\n- " + valid, 1},
      {"- {ann: {service-name: storage}, key_s: 5}\n- " + valid, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].content);
    // A nickname for each case gives it a cache file of its own.
    std::string nick = "m" + std::to_string(i);
    write_file(cache_path(nick), cases[i].content);
    auto c = make_client(nick, unreachable.to_string());
    std::vector<Received> got;
    subscribe(*c, "storage", got);
    // Earlier passes logged the same message, so only lines from this point on may end the wait.
    size_t before = logged.size();
    c->start_service();
    ASSERT_TRUE(spin_until(io, [&] {
      for (size_t j = before; j < logged.size(); ++j)
        if (logged[j].find("Initial Introducer connection failed") != std::string::npos)
          return true;
      return false;
    }));
    // Leaves time for deliveries that follow the logged failure, unwanted ones included.
    spin_for(io, 0.02);
    ASSERT_EQ(got.size(), cases[i].delivered);
    if (!got.empty()) {
      EXPECT_EQ(got[0].ann["nickname"], "ok");
    }
    // Stopped within the pass, because got goes out of scope here and the client's callback still
    // refers to it.
    run(io, c->stop_service());
  }
}

TEST_F(IntroducerTest, AfterAnIntroducerRestartClientsPublishAndSubscribeAgain) {
  std::vector<Received> got;
  auto [a, b] = publisher_and_subscriber(storage_fields(), got);
  ASSERT_EQ(got.size(), 1u);

  std::string old_furl = ifurl;
  run(io, itub->stop());
  // Waits until b is in its back-off. The manual clock stands still, so the retry timer cannot run
  // out before the test advances the time.
  ASSERT_TRUE(spin_until(io, [&] {
    return !a->connected_to_introducer() && !b->connected_to_introducer() &&
           b->connection_status()->summary().starts_with("Reconnecting in");
  }));
  EXPECT_FALSE(b->connection_status()->connected());
  // Ten seconds without a connection must not move get_since, which is a recorded time and not the
  // current one.
  clock.advance(10);
  EXPECT_EQ(b->get_since(), 1000.0);

  // The new introducer knows nothing until the clients reconnect.
  start_introducer(iport);
  EXPECT_EQ(ifurl, old_furl);
  EXPECT_TRUE(introducer->get_announcements().empty());
  clock.advance(400);  // past the longest back-off
  ASSERT_TRUE(spin_until(io, [&] {
    return a->connected_to_introducer() && b->connected_to_introducer() &&
           introducer->get_announcements().size() == 1 && introducer->get_subscribers().size() == 1;
  }));
  // 1000 + 10 + 400, the clock's time when b connected again.
  EXPECT_EQ(b->get_since(), 1410.0);

  // The re-sent announcement is the one b already holds; a new one reaches it.
  a->publish("storage", storage_fields(), key_a);
  ASSERT_TRUE(spin_until(io, [&] { return got.size() == 2; }));
  EXPECT_EQ(got[1].ann["seqnum"], 2);
}

TEST_F(IntroducerTest, AnIntroducerWithoutVersionTwoIsNeverUsed) {
  for (bool fail_get_version : {false, true}) {
    SCOPED_TRACE(fail_get_version);
    auto old = std::make_shared<OldIntroducer>(fail_get_version);
    // Registered on the running introducer's tub, so connecting works and only the version check
    // can hold the client back.
    std::string furl = itub->register_reference(old);
    auto c = make_client(fail_get_version ? "failing" : "old", furl);
    c->publish("storage", storage_fields(), key_a);
    std::vector<Received> got;
    subscribe(*c, "storage", got);
    c->start_service();
    // The error is set once the version check has failed. The spin after it leaves time for a
    // publish or subscribe call that should not come.
    ASSERT_TRUE(spin_until(io, [&] { return c->introducer_error() != nullptr; }));
    spin_for(io, 0.05);
    EXPECT_FALSE(c->connected_to_introducer());
    EXPECT_EQ(old->calls, 0);
    try {
      std::rethrow_exception(c->introducer_error());
    } catch (const InsufficientVersionError& e) {
      // Both passes end in the same error: a get_version that fails is treated like an answer that
      // offers only V1.
      EXPECT_EQ(e.needed(), "V2");
      EXPECT_THAT(e.got(), HasSubstr("introducer/v1"));
    }
  }
}

TEST_F(IntroducerTest, DisconnectedSubscribersAreForgottenButAnnouncementsStay) {
  std::vector<Received> got;
  auto [a, b] = publisher_and_subscriber(storage_fields(), got);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(introducer->get_subscribers().size(), 1u);

  // Stopping the tubs cuts the connections without the clients being told to stop, so the
  // introducer has only the disconnect to go by.
  run(io, tubs[1]->stop());  // a's tub
  run(io, tubs[2]->stop());  // b's tub
  ASSERT_TRUE(spin_until(io, [&] { return introducer->get_subscribers().empty(); }));
  // The publisher is gone as well, yet its announcement is kept for later subscribers.
  EXPECT_EQ(introducer->get_announcements().size(), 1u);
}

TEST(SequencerTest, CountsUpInTheNodeDirectoryWithFreshNonces) {
  platform::testing::TempDir dir;
  std::filesystem::create_directories(dir / "private");
  // Two entries, hence the two clients expected at the end.
  write_file(
      dir / "private" / "introducers.yaml",
      "introducers:\n  one: {furl: 'pb://aaaa@tcp:h:1/x'}\n  two: {furl: 'pb://bbbb@tcp:h:2/y'}\n");
  Config config =
      config_from_string(dir.str(), "client.port", std::string_view(""), client_valid_config());
  // The count is kept in announcement-seqnum in the node directory, so a later call goes on from
  // the number the last one wrote.
  auto [n1, nonce1] = sequencer(config);
  auto [n2, nonce2] = sequencer(config);
  EXPECT_EQ(n1, 1);
  EXPECT_EQ(n2, 2);
  EXPECT_EQ(read_file(dir / "announcement-seqnum"), "2\n");
  EXPECT_TRUE(util::is_base32_of_length(nonce1, 32));
  EXPECT_NE(nonce1, nonce2);
  // An empty file counts as no number yet, so counting starts again at 1.
  write_file(dir / "announcement-seqnum", "");
  EXPECT_EQ(sequencer(config).first, 1);

  asio::io_context io{1};
  platform::clock::ManualClock clock{io.get_executor()};
  auto tub = std::make_shared<Tub>(io.get_executor(), &clock);
  auto clients = create_introducer_clients(config, tub, clock);
  EXPECT_EQ(clients.size(), 2u);
}

}  // namespace
}  // namespace orvanta::introducer
