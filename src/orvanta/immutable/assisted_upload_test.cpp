// Uploads through a fake upload helper on loopback: the uploader's version
// gate, the ciphertext the helper pulls, a file already in the grid, and
// results records that do not describe the file.
#include "orvanta/immutable/assisted_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "orvanta/crypto/aes.h"
#include "orvanta/history.h"
#include "orvanta/immutable/helper_interfaces.h"
#include "orvanta/stats.h"
#include "orvanta/testing/grid.h"
#include "orvanta/util/async_test_support.h"
#include "orvanta/util/hashutil.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"

namespace orvanta::immutable {
namespace {

namespace asio = boost::asio;
namespace rpc = platform::rpc;
using rpc::Value;
using ::testing::HasSubstr;
using testing::random_bytes;
using testing::TestGrid;
using util::testing::Loop;

// The version dictionaries are keyed by byte strings, not text, so their keys must be built this
// way.
Value bytes_key(std::string_view s) { return Value(to_bytes(std::string(s))); }

// One upload on the helper's side: pulls the whole ciphertext in the
// helper's read size and answers a record that describes it.
class FakeUploadHelper : public rpc::Referenceable {
 public:
  explicit FakeUploadHelper(std::function<void(HelperUploadResults&)> tamper)
      : Referenceable(RICHKUploadHelper()), tamper_(std::move(tamper)) {
    // Announces the upload protocol with an empty parameter dictionary.
    on_sync("get_version", [](const rpc::CallArgs&) {
      return Value::dict({{bytes_key(CHK_UPLOAD_HELPER_PROTOCOL_V1), Value::dict({})}});
    });
    on("upload", [this](rpc::CallArgs a) { return upload(a["reader"].as_remote()); });
  }

  // Everything pulled so far. Its size doubles as the next offset to read, and the tests decrypt
  // it afterwards.
  Bytes ciphertext;

 private:
  asio::awaitable<Value> upload(rpc::RemoteReferencePtr reader) {
    // Read by position: index 0 is k, 2 is n and 3 is the segment size, as the client's reader
    // packs them.
    const Value params = co_await reader->call_remote("get_all_encoding_parameters");
    const uint64_t size = (co_await reader->call_remote("get_size")).as_uint();
    while (ciphertext.size() < size) {
      // A file of 300000 bytes takes five reads of 51200 and a last one of 44000.
      const uint64_t want = std::min<uint64_t>(size - ciphertext.size(), 51200);
      // Asking at the number of bytes already held keeps the reads contiguous, so the client's
      // reader never has to skip or refuse.
      Value pieces = co_await reader->call_remote("read_encrypted", ciphertext.size(), want);
      for (const auto& p : pieces.items()) ciphertext.append(Bytes(p.as_bytes()));
    }
    co_await reader->call_remote("close");
    HelperUploadResults r;
    r.file_size = size;
    r.ciphertext_fetched = size;
    r.preexisting_shares = 0;
    // Claims that all n shares were pushed, although this fake places none.
    r.pushed_shares = static_cast<int>(params[2].as_int());
    // The first four entries repeat the client's own values and must match what the uploader
    // expects. The ciphertext hash is an extra entry, covered by the block's hash but not compared
    // on its own.
    r.uri_extension_data = ExtensionMap{{"needed_shares", params[0].as_uint()},
                                        {"total_shares", params[2].as_uint()},
                                        {"segment_size", params[3].as_uint()},
                                        {"size", size},
                                        {"crypttext_hash", util::tagged_hash("ct"_b, ciphertext)}};
    // The total of 2.5 is a recognisable value that must turn up as helper_total in the client's
    // results.
    r.timings = {{"total", 2.5}, {"cumulative_fetch", 1.0}};
    // Runs before the hash is computed, so a changed field still gets a matching hash and fails on
    // the field itself. A hash set by the tamper function is kept, and a removed block gets no
    // hash at all.
    tamper_(r);
    if (!r.uri_extension_hash && r.uri_extension_data) {
      r.uri_extension_hash = util::uri_extension_hash(pack_extension(*r.uri_extension_data));
    }
    co_return r.to_value();
  }

  std::function<void(HelperUploadResults&)> tamper_;
};

// The helper service: its version map, and for upload_chk either a record
// of a file already in the grid or a fresh upload helper.
class FakeHelper : public rpc::Referenceable {
 public:
  // The three ways a helper can answer the version question: with the upload protocol, without it,
  // or by not having the method.
  enum class Version { offers_protocol, lacks_protocol, has_no_get_version };

  explicit FakeHelper(Version version) : Referenceable(RIHelper()) {
    on_sync("get_version", [this, version](const rpc::CallArgs&) -> Value {
      // Counted before the throw, so start_uploader() sees the call even from a helper without
      // get_version.
      ++version_calls;
      if (version == Version::has_no_get_version)
        throw platform::NotImplementedError("get_version");
      Value::Entries e{{bytes_key(APPLICATION_VERSION_KEY), bytes_key("fake 1.0")}};
      if (version == Version::offers_protocol)
        e.emplace_back(bytes_key(HELPER_PROTOCOL_V1), Value::dict({}));
      return Value::dict(std::move(e));
    });
    on_sync("upload_chk", [this](const rpc::CallArgs&) {
      ++upload_chk_calls;
      // A record and an empty second slot mean that nothing needs to be sent.
      if (in_grid) return Value::tuple({in_grid->to_value(), Value()});
      // A new object for each upload, so upload refers to the latest one. The tamper function is
      // copied here, so a test must set it before it starts the upload.
      upload = std::make_shared<FakeUploadHelper>(tamper);
      return Value::tuple({Value(), Value(upload)});
    });
  }

  int version_calls = 0;
  int upload_chk_calls = 0;
  // When set, upload_chk answers this record in place of a fresh upload helper.
  std::optional<HelperUploadResults> in_grid;
  std::function<void(HelperUploadResults&)> tamper = [](HelperUploadResults&) {};
  std::shared_ptr<FakeUploadHelper> upload;
};

// The little that an Uploader asks of its client: encoding parameters, a broker, secrets and a
// tub.
struct AssistedClient final : IUploaderClient {
  std::shared_ptr<IStorageBroker> broker;
  std::shared_ptr<rpc::Tub> tub;
  SecretHolder secrets{Bytes(32, 'L'), Bytes(32, 'C')};
  ClientEncodingParameters get_encoding_parameters() const override {
    // With k = 3 and n = 10, the expected share counts in the tests below are 10.
    return {.k = 3, .happy = 7, .n = 10, .max_segment_size = 131072};
  }
  std::shared_ptr<IStorageBroker> get_storage_broker() const override { return broker; }
  const SecretHolder& get_secret_holder() const override { return secrets; }
  std::shared_ptr<rpc::Tub> get_tub() const override { return tub; }
};

class AssistedUploading : public ::testing::Test {
 protected:
  // Declared first because the members below are built on its io context and clock, and so it is
  // destroyed last.
  Loop l;
  TestGrid grid{l, {.servers = 10}};
  AssistedClient client;
  std::shared_ptr<rpc::Tub> helper_tub;
  // Declared before the history, which keeps a bare pointer to it and must be destroyed first.
  std::shared_ptr<StatsProvider> stats = std::make_shared<StatsProvider>(l.clock);
  std::shared_ptr<History> history = std::make_shared<History>(stats.get());
  std::shared_ptr<FakeHelper> helper;
  std::shared_ptr<Uploader> uploader;

  void SetUp() override {
    client.broker = grid.broker();
    client.tub = std::make_shared<rpc::Tub>(l.io.get_executor(), &l.clock);
    client.tub->start_service();
    helper_tub = std::make_shared<rpc::Tub>(l.io.get_executor(), &l.clock);
    // Port 0 lets the system pick a free port, so the location can only be set once listening has
    // returned the real number.
    const uint16_t port = helper_tub->listen_on("tcp:0:interface=127.0.0.1");
    helper_tub->set_location("tcp:127.0.0.1:" + std::to_string(port));
    helper_tub->start_service();
  }

  void TearDown() override {
    // The uploader stops before the tubs it talks through. It is null if a test never started one.
    if (uploader) run(uploader->stop_service());
    run(client.tub->stop_service());
    run(helper_tub->stop_service());
  }

  template <typename T>
  T run(asio::awaitable<T> op) {
    return rpc::testing::run(l.io, std::move(op));
  }

  // An uploader whose helper.furl names a fake helper, once it has asked
  // the helper for its version.
  void start_uploader(FakeHelper::Version version) {
    helper = std::make_shared<FakeHelper>(version);
    // Registering the helper yields the furl the uploader needs, so it has to come before the
    // uploader is built.
    const std::string furl = helper_tub->register_reference(helper);
    uploader = std::make_shared<Uploader>(furl, stats, history, l.clock);
    uploader->set_client(&client);
    uploader->start_service();
    // The version call, and the uploader's answer to it.
    ASSERT_TRUE(rpc::testing::spin_until(l.io, [&] { return helper->version_calls > 0; }));
    // The outcome is ignored on purpose: with a helper that lacks the protocol the condition never
    // turns true and the wait just runs out. The callers check the flag themselves.
    rpc::testing::spin_until(
        l.io, [&] { return uploader->get_helper_info().second; }, 0.5);
  }

  std::shared_ptr<IUploadResults> upload(const Bytes& data) {
    return run(uploader->upload(std::make_shared<Data>(data, Bytes("secret"))));
  }
};

TEST_F(AssistedUploading, HelperCiphertextIsTheFileEncryptedOnce) {
  start_uploader(FakeHelper::Version::offers_protocol);
  ASSERT_TRUE(uploader->get_helper_info().second);
  // Larger than two segments of 131072 bytes, so the helper's reads cross segment boundaries.
  const Bytes data = random_bytes(300000, 5);
  auto results = upload(data);

  ASSERT_TRUE(helper->upload);
  auto cap = CHKFileURI::init_from_string(results->get_uri());
  auto dec = crypto::aes::create_decryptor(cap->key.view());
  // The key comes from the read capability, so a match shows that the bytes the helper received
  // are this file under that key, complete and in order.
  EXPECT_TRUE(crypto::aes::decrypt_data(dec, helper->upload->ciphertext) == data);
  EXPECT_EQ(cap->size, data.size());
  EXPECT_EQ(cap->needed_shares, 3u);
  EXPECT_EQ(cap->total_shares, 10u);
  EXPECT_EQ(results->get_ciphertext_fetched(), data.size());
  EXPECT_EQ(results->get_pushed_shares(), 10);
  // The uploader built its verify capability without the key; it must equal the one derived from
  // the finished read capability.
  EXPECT_EQ(results->get_verifycapstr(), cap->get_verify_cap()->to_string());
  const auto timings = results->get_timings();
  for (const char* t :
       {"storage_index", "contacting_helper", "helper_total", "cumulative_fetch", "total"}) {
    EXPECT_TRUE(timings.contains(t)) << t;
  }
  EXPECT_EQ(timings.at("helper_total"), 2.5);
  // No share went anywhere from this client.
  EXPECT_EQ(grid.share_files(0, *cap->get_storage_index()).size(), 0u);

  // The record must be the assisted uploader's own status, carrying the helper flag and the same
  // results object the caller received.
  auto statuses = history->list_all_upload_statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(statuses[0]->using_helper());
  EXPECT_EQ(statuses[0]->get_status(), "Finished");
  EXPECT_FALSE(statuses[0]->get_active());
  EXPECT_EQ(statuses[0]->get_results(), results);
}

TEST_F(AssistedUploading, HelpersWithoutTheProtocolAreNotUsed) {
  struct Case {
    FakeHelper::Version version;
    bool used;
  };
  // A helper without get_version still counts as usable; only one that answers without the
  // protocol entry is passed over.
  for (const Case c : {Case{FakeHelper::Version::offers_protocol, true},
                       Case{FakeHelper::Version::lacks_protocol, false},
                       Case{FakeHelper::Version::has_no_get_version, true}}) {
    SCOPED_TRACE(static_cast<int>(c.version));
    // Each round replaces the uploader, so the previous one has to be stopped first; TearDown only
    // stops the last.
    if (uploader) run(uploader->stop_service());
    start_uploader(c.version);
    EXPECT_EQ(uploader->get_helper_info().second, c.used);
    EXPECT_TRUE(uploader->get_helper_info().first);
    auto results = upload(random_bytes(1000, 6));
    EXPECT_EQ(helper->upload_chk_calls, c.used ? 1 : 0);
    // Without the helper the client places the shares itself.
    EXPECT_EQ(results->get_pushed_shares(), 10);
    // A direct upload fetches no ciphertext through a helper, so the figure tells which path was
    // taken.
    EXPECT_EQ(results->get_ciphertext_fetched(), c.used ? 1000u : 0u);
  }
}

TEST_F(AssistedUploading, ALostHelperIsNoLongerUsed) {
  start_uploader(FakeHelper::Version::offers_protocol);
  ASSERT_TRUE(uploader->get_helper_info().second);
  // Stopping the helper's tub takes the connection down, and the uploader has to notice that
  // without making a call.
  run(helper_tub->stop_service());
  ASSERT_TRUE(rpc::testing::spin_until(l.io, [&] { return !uploader->get_helper_info().second; }));
  auto results = upload(random_bytes(1000, 7));
  EXPECT_EQ(results->get_ciphertext_fetched(), 0u);
  // The upload went directly to the servers and did not even ask the lost helper.
  EXPECT_EQ(helper->upload_chk_calls, 0);
}

TEST_F(AssistedUploading, AFileInTheGridSendsNoCiphertext) {
  start_uploader(FakeHelper::Version::offers_protocol);
  const Bytes data = random_bytes(1000, 8);
  // The record a helper gives for this file when all its shares are found.
  auto eu = std::make_shared<EncryptAnUploadable>([&] {
    auto d = std::make_shared<Data>(data, Bytes("secret"));
    // The same parameters as the client's, so that the segment size in the record equals the one
    // the uploader works out for itself.
    d->set_default_encoding_parameters(client.get_encoding_parameters());
    return d;
  }());
  const EncodingParameters p = run(eu->get_all_encoding_parameters());
  HelperUploadResults r;
  r.uri_extension_data = ExtensionMap{{"needed_shares", 3u},
                                      {"total_shares", 10u},
                                      {"segment_size", p.segment_size},
                                      {"size", data.size()}};
  // Computed here because a record from in_grid is returned as it is, without the fake's own
  // hashing step.
  r.uri_extension_hash = util::uri_extension_hash(pack_extension(*r.uri_extension_data));
  const Bytes known = grid.server(4).get_serverid().bytes();
  const Bytes unknown = to_bytes("v0-") + Bytes(52, 'a');
  // Share 0 sits on a server the broker has never heard of and shares 1 to 9 on a known one, which
  // covers both outcomes of the id lookup.
  for (int s = 0; s < 10; ++s) r.sharemap[ShareNum(s)] = {s == 0 ? unknown : known};
  r.preexisting_shares = 10;
  r.pushed_shares = 0;
  helper->in_grid = r;

  auto results = upload(data);
  // No upload helper was created, so there was nothing to send ciphertext to.
  EXPECT_FALSE(helper->upload);
  EXPECT_EQ(results->get_pushed_shares(), 0);
  EXPECT_EQ(results->get_preexisting_shares(), 10);
  EXPECT_EQ(results->get_ciphertext_fetched(), 0u);
  auto cap = CHKFileURI::init_from_string(results->get_uri());
  // The hash from the helper's record must reach the read capability unchanged.
  EXPECT_EQ(cap->uri_extension_hash, *r.uri_extension_hash);
  // Ids map back to the broker's records, or to stubs that know their id.
  const auto sharemap = results->get_sharemap();
  ASSERT_EQ(sharemap.size(), 10u);
  EXPECT_EQ(sharemap.at(ShareId(ShareNum(1))).at(0), grid.server_ptr(4));
  EXPECT_EQ(sharemap.at(ShareId(ShareNum(0))).at(0)->get_serverid(), ServerId(unknown));
  // Nothing was read, so this value comes from the branch that marks the ciphertext stage
  // complete.
  EXPECT_EQ(history->list_all_upload_statuses().at(0)->get_progress()[1], 1.0);
}

TEST_F(AssistedUploading, RecordsThatDoNotDescribeTheFileFail) {
  struct Case {
    const char* name;
    std::function<void(HelperUploadResults&)> tamper;
    const char* error;
  };
  // Each row alters one thing in an otherwise correct record and names a piece of text the error
  // must contain.
  const std::vector<Case> cases = {
      {"hash of another block",
       [](HelperUploadResults& r) { r.uri_extension_hash = Bytes(32, 'x'); },
       "not the hash of its extension data"},
      {"other k",
       [](HelperUploadResults& r) { (*r.uri_extension_data)["needed_shares"] = uint64_t{2}; },
       "needed_shares"},
      {"other size",
       [](HelperUploadResults& r) { (*r.uri_extension_data)["size"] = uint64_t{999}; }, "size"},
      {"no block", [](HelperUploadResults& r) { r.uri_extension_data.reset(); },
       "no URI extension"},
  };
  start_uploader(FakeHelper::Version::offers_protocol);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes effect on the next upload_chk, so one running helper serves all the cases.
    helper->tamper = c.tamper;
    try {
      upload(random_bytes(2000, 9));
      ADD_FAILURE() << "the upload succeeded";
    } catch (const AssertionError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
    // A failed upload must not stay marked as active in the history.
    EXPECT_FALSE(history->list_all_upload_statuses().back()->get_active());
  }
}

// The reader as the helper uses it, called directly.
TEST(RemoteEncryptedUploadable, ReadsGoForwardSkippingGapsInStep) {
  Loop l;
  const Bytes data = random_bytes(200000, 10);
  // Each call gives a fresh uploadable, since one can be read only once from front to back. The
  // same data, secret and parameters give the same ciphertext, so one can check another.
  auto make = [&] {
    auto d = std::make_shared<Data>(data, Bytes("secret"));
    d->set_default_encoding_parameters({.k = 3, .happy = 7, .n = 10});
    return std::make_shared<EncryptAnUploadable>(d);
  };
  auto whole = make();
  auto run = [&](auto op) { return rpc::testing::run(l.io, std::move(op)); };
  Bytes ciphertext;
  // The reference ciphertext, taken in a single read from start to end.
  for (auto& p : run(whole->read_encrypted(data.size(), false))) ciphertext.append(p);

  auto status = std::make_shared<UploadStatus>();
  RemoteEncryptedUploadable reader(make(), status);
  auto read = [&](int64_t offset, int64_t length) {
    Bytes out;
    for (auto& p : run(reader.read_encrypted(offset, length))) out.append(p);
    return out;
  };
  // This leaves the next unread byte at 1000; the read after it skips 149000 bytes and leaves it
  // at 152000.
  EXPECT_TRUE(read(0, 1000) == ciphertext.substr(0, 1000));
  // Ahead: the gap is encrypted and dropped, the bytes asked still match.
  EXPECT_TRUE(read(150000, 2000) == ciphertext.substr(150000, 2000));
  // Offset 1000 lies behind 152000. Both refused calls throw before any state changes, so the
  // reads that follow still work.
  EXPECT_THROW(read(1000, 10), AssertionError);
  EXPECT_THROW(read(-1, 10), AssertionError);
  // The end: short, then nothing.
  EXPECT_TRUE(read(199000, 5000) == ciphertext.substr(199000));
  // The offset equals the size, which is not an error: the answer is simply empty.
  EXPECT_EQ(read(200000, 10).size(), 0u);
  // Only bytes handed over are counted: 1000, 2000 and the final 1000 before the end. The skipped
  // stretches of 149000 and 47000 are left out.
  EXPECT_EQ(reader.bytes_sent(), 1000u + 2000u + 1000u);
}

}  // namespace
}  // namespace orvanta::immutable
