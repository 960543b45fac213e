/*
 * Checks uploads from the uploadable to the stored shares on a test grid of ten servers. The
 * fixture's upload() spawns the coroutine, runs the loop until no work is left and returns the
 * outcome, which the tests compare with the capability, the share files, the history and the
 * counters. The uploader reaches its parameters and broker through the fixture's client, so a test
 * changes those before it uploads. Other tests drive an uploadable alone, to look at its key,
 * segment size, ciphertext or progress without any server.
 */
#include "orvanta/immutable/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "orvanta/crypto/aes.h"
#include "orvanta/history.h"
#include "orvanta/stats.h"
#include "orvanta/storage/common.h"
#include "orvanta/testing/immutable.h"
#include "orvanta/util/async_test_support.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::immutable {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestGrid;
using util::testing::Loop;

using testing::random_bytes;

ClientEncodingParameters defaults(int k = 3, int happy = 7, int n = 10,
                                  uint64_t segsize = 1048576) {
  return {k, happy, n, segsize};
}

// Data that records being closed.
class ClosingData final : public FileHandle {
 public:
  // release() gives up the bytes of the parameter, which the stream then holds as its own string.
  ClosingData(Bytes data, std::optional<Bytes> convergence)
      : FileHandle(std::make_shared<std::istringstream>(std::move(data).release()),
                   std::move(convergence)) {}
  // FileHandle's close() does nothing, so this flag is how a test sees that the uploader closed
  // the file.
  void close() override { closed = true; }
  std::string to_string() const override { return "<ClosingData>"; }
  bool closed = false;
};

struct UploadClient final : IUploaderClient {
  ClientEncodingParameters params = defaults();
  std::shared_ptr<IStorageBroker> broker;
  SecretHolder secrets{Bytes(32, 'L'), Bytes(32, 'C')};
  ClientEncodingParameters get_encoding_parameters() const override { return params; }
  std::shared_ptr<IStorageBroker> get_storage_broker() const override { return broker; }
  const SecretHolder& get_secret_holder() const override { return secrets; }
};

// Declaration order matters: the loop comes before everything that takes it or its clock, and the
// stats before the history, which gets a bare pointer to them.
class Uploading : public ::testing::Test {
 protected:
  Loop l;
  TestGrid grid{l, {.servers = 10}};
  UploadClient client;
  std::shared_ptr<StatsProvider> stats = std::make_shared<StatsProvider>(l.clock);
  std::shared_ptr<History> history = std::make_shared<History>(stats.get());
  std::shared_ptr<Uploader> uploader =
      std::make_shared<Uploader>(std::nullopt, stats, history, l.clock);

  void SetUp() override {
    grid.refuse_reads_past_end();
    client.broker = grid.broker();
    uploader->set_client(&client);
    uploader->start_service();
  }

  std::shared_ptr<util::testing::Outcome<std::shared_ptr<IUploadResults>>> upload(
      std::shared_ptr<IUploadable> u) {
    auto r = l.spawn(uploader->upload(std::move(u)));
    // An io_context that has run out of work stays stopped, and a later run() would return at
    // once. The restart lets one test upload several times.
    l.io.restart();
    l.io.run();  // the coding jobs on the CPU pool
    return r;
  }

  // Sums the get_buckets calls over all servers. The counts grow over a test, so callers compare
  // the values before and after an upload.
  int queries() {
    int n = 0;
    for (int i = 0; i < grid.size(); ++i) n += grid.server(i).counters.calls["get_buckets"];
    return n;
  }
};

TEST_F(Uploading, SmallFilesLiveInTheirCapability) {
  struct Case {
    size_t size;
    const char* prefix;
    bool contacts_servers;
  };
  // 55 bytes is the last size that fits in the capability and 56 the first that goes to servers.
  // The empty file is the lower edge.
  const std::vector<Case> cases = {
      {0, "URI:LIT:", false}, {55, "URI:LIT:", false}, {56, "URI:CHK:", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const int before = queries();
    auto r = upload(std::make_shared<Data>(random_bytes(c.size, 1), Bytes("secret")));
    ASSERT_TRUE(r->ok()) << r->text();
    EXPECT_THAT(to_text((*r->value)->get_uri()), StartsWith(c.prefix));
    EXPECT_EQ(queries() > before, c.contacts_servers);
    EXPECT_EQ((*r->value)->get_file_size(), c.size);
  }
  EXPECT_EQ(LiteralFileURI(Bytes()).to_string(), Bytes("URI:LIT:"));
}

TEST_F(Uploading, ACHKUploadStoresTheEncryptedFile) {
  // Segments are 1048578 bytes, the maximum rounded up to a multiple of 3, so this file has three
  // full segments and a tail of 12339 bytes.
  Bytes data = random_bytes(3 * 1048576 + 12345, 2);
  auto r = upload(std::make_shared<Data>(data, Bytes("secret")));
  ASSERT_TRUE(r->ok()) << r->text();
  const auto& res = **r->value;
  auto cap = CHKFileURI::init_from_string(res.get_uri());
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->size, data.size());
  EXPECT_EQ(res.get_pushed_shares(), 10);
  EXPECT_EQ(res.get_preexisting_shares(), 0);
  // The file is uploaded directly, without a helper, so no ciphertext counts as fetched.
  EXPECT_EQ(res.get_ciphertext_fetched(), 0u);
  EXPECT_EQ(res.get_sharemap().size(), 10u);
  EXPECT_EQ(res.get_servermap().size(), 10u);
  EXPECT_EQ(res.get_verifycapstr(), cap->get_verify_cap()->to_string());
  for (const char* t : {"total", "storage_index", "peer_selection", "cumulative_encoding",
                        "cumulative_sending", "hashes_and_close", "total_encode_and_push"}) {
    EXPECT_TRUE(res.get_timings().contains(t)) << t;
  }
  // Shares decode to the ciphertext, which decrypts to the file.
  auto verifier = std::dynamic_pointer_cast<const CHKFileVerifierURI>(cap->get_verify_cap());
  // Three shares, as many as k, must be enough to rebuild the ciphertext.
  Bytes ciphertext = testing::read_back(testing::LoopRunner{l}, grid.broker()->servers, *verifier,
                                        testing::share_list({2, 6, 9}));
  auto dec = crypto::aes::create_decryptor(cap->key.view());
  EXPECT_TRUE(crypto::aes::decrypt_data(dec, ciphertext) == data);

  auto statuses = history->list_all_upload_statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]->get_status(), "Finished");
  EXPECT_FALSE(statuses[0]->get_active());
  // Compares pointers: the history's record holds the very results object that the caller
  // received.
  EXPECT_EQ(statuses[0]->get_results(), *r->value);
}

// The bytes of every share, for a fixed file, secret and encoding: any
// change to how shares are cut, coded, hashed or laid out shows here.
TEST_F(Uploading, SharesKeepTheirBytesForTheSameFileAndParameters) {
  // 4096 is rounded up to 4098 for k = 3, so the tail is 10000 - 2 * 4098 = 1804 bytes.
  client.params = defaults(3, 7, 10, 4096);  // two full segments and a short tail
  auto r = upload(std::make_shared<Data>(random_bytes(10000, 9), Bytes("secret")));
  ASSERT_TRUE(r->ok()) << r->text();
  auto cap = CHKFileURI::init_from_string((*r->value)->get_uri());
  ASSERT_TRUE(cap);
  auto all = util::tagged_hasher(Bytes("share files"));
  int shares = 0;
  // The shares go into one hash server by server, so the digest also changes when shares land on
  // other servers, even if the bytes of each share are the same.
  for (int i = 0; i < grid.size(); ++i) {
    for (const auto& [n, path] : grid.share_files(i, cap->storage_index())) {
      // The share behind its container's 12-byte header, without the leases.
      Bytes file(platform::testing::read_file(path));
      all.update(Bytes(std::to_string(n.value()) + ":"));
      // The header's word at offset 4 gives the length of the share data, which is where the
      // hashed part stops.
      all.update(file.substr(12, storage::get_u32(file, 4)));
      ++shares;
    }
  }
  EXPECT_EQ(shares, 10);
  EXPECT_EQ(to_text(util::b2a(all.digest())),
            "doclzfllvtnnlturrqy7rzdzthvw4kgset6zvqdbea4fuzrydvfa");
}

TEST_F(Uploading, UploadingTheSameFileAgainFindsItsShares) {
  Bytes data = random_bytes(5000, 3);
  // The same content, secret and encoding give the same key and so the same storage index. The
  // second upload therefore finds all ten shares in place and pushes none.
  auto first = upload(std::make_shared<Data>(data, Bytes("secret")));
  auto again = upload(std::make_shared<Data>(data, Bytes("secret")));
  ASSERT_TRUE(first->ok() && again->ok()) << first->text() << again->text();
  EXPECT_EQ((*again->value)->get_uri(), (*first->value)->get_uri());
  EXPECT_EQ((*again->value)->get_preexisting_shares(), 10);
  EXPECT_EQ((*again->value)->get_pushed_shares(), 0);
}

TEST_F(Uploading, ConvergentKeysFollowContentSecretAndEncoding) {
  Bytes data = random_bytes(2000, 4);
  // Builds a new uploadable for each call, because an uploadable remembers its parameters and key
  // once computed. The check inside is an EXPECT, as an ASSERT cannot be used in a function that
  // returns a value.
  auto key = [&](Bytes content, std::optional<Bytes> secret,
                 const ClientEncodingParameters& params) {
    auto d = std::make_shared<Data>(std::move(content), std::move(secret));
    d->set_default_encoding_parameters(params);
    auto r = l.spawn(d->get_encryption_key());
    EXPECT_TRUE(r->ok()) << r->text();
    return *r->value;
  };
  const Bytes base = key(data, Bytes("s"), defaults());
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(key(data, Bytes("s"), defaults()), base);
  EXPECT_EQ(key(data, Bytes("s"), defaults(3, 5, 10)), base);  // happy does not count
  EXPECT_NE(key(data, Bytes("t"), defaults()), base);
  // Changing k also changes the segment size here: 2000 is already a multiple of 2, while k = 3
  // makes it 2001.
  EXPECT_NE(key(data, Bytes("s"), defaults(2, 7, 10)), base);
  EXPECT_NE(key(data, Bytes("s"), defaults(3, 7, 11)), base);
  EXPECT_NE(key(data, Bytes("s"), defaults(3, 7, 10, 999)), base);  // another segment size
  Bytes other = data;
  // Flips a single bit in a copy, the smallest possible change of content.
  other.set(0, other[0] ^ 1);
  EXPECT_NE(key(other, Bytes("s"), defaults()), base);
  // Without a secret, every uploadable draws its own key.
  EXPECT_NE(key(data, std::nullopt, defaults()), key(data, std::nullopt, defaults()));
  // The tag takes the segment the upload uses, not the maximum.
  EXPECT_EQ(base, util::convergence_hash(3, 10, 2001, data, Bytes("s")));
}

// A file whose reads are counted.
class CountingBuf final : public std::stringbuf {
 public:
  // Counts only block reads, which istream::read makes through xsgetn. Characters taken one at a
  // time from the buffer would not be counted, and neither are seeks.
  explicit CountingBuf(std::string s) : std::stringbuf(std::move(s)) {}
  uint64_t bytes_read = 0;

 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    std::streamsize got = std::stringbuf::xsgetn(s, n);
    bytes_read += static_cast<uint64_t>(got);
    return got;
  }
};

struct CountingFile final : std::istream {
  // The base class is built before `buf` exists, so it starts with no buffer, which sets the
  // stream's bad bit. The rdbuf() call in the body attaches the buffer and clears that state.
  explicit CountingFile(const Bytes& data) : std::istream(nullptr), buf(data.raw()) { rdbuf(&buf); }
  CountingBuf buf;
};

// The key of `data` hashed in uneven pieces, as a body arrives.
std::optional<PrecomputedKey> hashed_ahead(const Bytes& data, const KeyEncoding& encoding,
                                           Bytes secret, std::optional<uint64_t> size) {
  ConvergentKeyHasher h(encoding, std::move(secret), size);
  // Pieces are 1, 4, 13, 40 bytes and so on, the last one cut to what remains. Empty data makes no
  // update at all, and finish() must still give a key for it.
  for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
    h.update(data.view().substr(at, std::min(step, data.size() - at)));
  return h.finish();
}

TEST_F(Uploading, AKeyHashedAsTheFileArrivesGivesTheSameUploadFromOnePass) {
  // Must agree with the fixture's default parameters, or the uploadable would reject the key and
  // read the file twice.
  const KeyEncoding encoding{3, 10, 1048576};
  // Empty, literal, one short segment, one full segment, a full segment and
  // one byte, several segments.
  for (uint64_t size :
       {0ull, 30ull, 55ull, 56ull, 1000ull, 1048576ull, 1048577ull, 3 * 1048576ull + 17}) {
    SCOPED_TRACE(size);
    const Bytes data = random_bytes(size, static_cast<unsigned>(size % 1000) + 20);
    auto plain = std::make_shared<CountingFile>(data);
    auto usual = upload(std::make_shared<FileHandle>(plain, Bytes("secret")));
    auto early = std::make_shared<CountingFile>(data);
    auto ahead = std::make_shared<FileHandle>(early, Bytes("secret"));
    // Hashes from memory and not through `early`, so the count of that stream covers the upload
    // alone.
    auto key = hashed_ahead(data, encoding, Bytes("secret"), size);
    ASSERT_TRUE(key);
    ahead->set_precomputed_key(*key);
    auto hashed = upload(ahead);
    ASSERT_TRUE(usual->ok() && hashed->ok()) << usual->text() << hashed->text();
    // The capability names the key, the storage index and the hash of the
    // extension block, which covers every share's blocks: the same
    // capability is the same stored file.
    EXPECT_EQ((*hashed->value)->get_uri(), (*usual->value)->get_uri());
    const bool literal = size <= URI_LIT_SIZE_THRESHOLD;
    // A literal file needs no key and is read once. A CHK upload reads once for the key and once
    // to encrypt, so 1000 bytes count as 2000, against 1000 when the key was hashed ahead.
    EXPECT_EQ(plain->buf.bytes_read, literal ? size : 2 * size);
    EXPECT_EQ(early->buf.bytes_read, size);
  }
}

TEST_F(Uploading, APrecomputedKeyIsTakenOnlyWhenItFitsTheUpload) {
  const KeyEncoding encoding{3, 10, 1048576};
  const Bytes small = random_bytes(1000, 30);
  const Bytes large = random_bytes(3 * 1048576 + 5, 31);
  struct Case {
    const char* name;
    const Bytes& data;
    std::optional<PrecomputedKey> key;
    bool taken;
  };
  auto with = [](std::optional<PrecomputedKey> k, auto change) {
    // Changes a copy of the key. A missing key passes through unchanged and is caught by the
    // ASSERT in the loop.
    if (k) change(*k);
    return k;
  };
  // With the size unknown the hasher assumes a full segment of 1048578 bytes. That is right for
  // the large file, but the small one has a segment of 334 * 3 = 1002, so its key does not fit. In
  // the last row the key bytes are correct and only the recorded size is off by one, which is
  // enough to refuse it.
  const std::vector<Case> cases = {
      {"size known", small, hashed_ahead(small, encoding, Bytes("s"), small.size()), true},
      // Hashed before the size was known, for at least one maximum segment.
      {"size unknown, large", large, hashed_ahead(large, encoding, Bytes("s"), std::nullopt), true},
      {"size unknown, small", small, hashed_ahead(small, encoding, Bytes("s"), std::nullopt),
       false},
      {"another secret", small, hashed_ahead(small, encoding, Bytes("t"), small.size()), false},
      {"another k", small, hashed_ahead(small, {2, 10, 1048576}, Bytes("s"), small.size()), false},
      {"another n", small, hashed_ahead(small, {3, 9, 1048576}, Bytes("s"), small.size()), false},
      {"another size", small,
       with(hashed_ahead(small, encoding, Bytes("s"), small.size()),
            [](PrecomputedKey& k) { k.size += 1; }),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.key);
    auto file = std::make_shared<CountingFile>(c.data);
    auto u = std::make_shared<FileHandle>(file, Bytes("s"));
    u->set_default_encoding_parameters(defaults());
    // Has to come before get_encryption_key(), which remembers its first answer.
    u->set_precomputed_key(*c.key);
    auto status = std::make_shared<UploadStatus>();
    u->set_upload_status(status);
    auto r = l.spawn(u->get_encryption_key());
    ASSERT_TRUE(r->ok()) << r->text();
    // The expected key is the same whether the precomputed one was taken or not, so a refused key
    // must leave no trace in the result.
    EXPECT_EQ(*r->value, util::convergence_hash(3, 10, segment_size_for(c.data.size(), 1048576, 3),
                                                c.data, Bytes("s")));
    // A key that fits costs no reads, since finding the size only seeks. One that does not fit
    // costs a full pass over the file.
    EXPECT_EQ(file->buf.bytes_read, c.taken ? 0u : c.data.size());
    // Key progress must reach 1 on both paths, including the one that hashes nothing.
    EXPECT_EQ(status->get_progress()[0], 1.0);
  }
  // A hasher given a size gives no key for a file of another.
  EXPECT_FALSE(hashed_ahead(small, encoding, Bytes("s"), small.size() + 1));
  EXPECT_FALSE(hashed_ahead(small, encoding, Bytes("s"), small.size() - 1));
}

TEST_F(Uploading, SegmentSizeIsTheSmallerOfMaximumAndFileRoundedToK) {
  // Each row is file size, maximum segment and expected segment. 100 becomes 34 * 3 = 102, 1048576
  // becomes 349526 * 3 = 1048578, 3000000 is first cut to the maximum, and 30 is a multiple of 3
  // already.
  const std::vector<std::tuple<size_t, uint64_t, uint64_t>> cases = {
      {100, 1048576, 102}, {1048576, 1048576, 1048578}, {3000000, 1048576, 1048578}, {56, 30, 30}};
  for (const auto& [size, max, want] : cases) {
    auto d = std::make_shared<Data>(Bytes(size, 0), std::nullopt);
    d->set_default_encoding_parameters(defaults(3, 7, 10, max));
    auto r = l.spawn(d->get_all_encoding_parameters());
    ASSERT_TRUE(r->ok()) << r->text();
    EXPECT_EQ(r->value->segment_size, want) << size;
  }
  auto d = std::make_shared<Data>(Bytes(10, 0), std::nullopt);
  auto r = l.spawn(d->get_all_encoding_parameters());
  EXPECT_EQ(r->text(), "AssertionError: set_default_encoding_parameters not called on <Data>");
  // The encrypting wrapper makes the same demand in its constructor, before anything is read.
  EXPECT_THROW(EncryptAnUploadable{d}, AssertionError);
}

TEST_F(Uploading, CiphertextIsOneKeystreamWhateverTheReadSizes) {
  Bytes data = random_bytes(300000, 5);
  auto d = std::make_shared<Data>(data, Bytes("s"));
  d->set_default_encoding_parameters(defaults());
  EncryptAnUploadable eu(d);
  Bytes ciphertext;
  // The sizes fall on both sides of the 51200-byte piece and off the 16-byte AES block, so the
  // cipher must carry its position from one read to the next. The first four reads take 102409
  // bytes, the fifth gets the remaining 197591, and the last one starts at the end of the file.
  for (uint64_t n : {1u, 51200u, 51201u, 7u, 200000u, 100000u}) {
    auto r = l.spawn(eu.read_encrypted(n, false));
    ASSERT_TRUE(r->ok()) << r->text();
    for (const auto& piece : *r->value) ciphertext.append(piece);
  }
  auto key = l.spawn(d->get_encryption_key());
  auto enc = crypto::aes::create_encryptor(*key->value);
  // The reference encrypts the whole file in a single call; a keystream restarted at any read
  // would differ from it.
  EXPECT_TRUE(ciphertext == crypto::aes::encrypt_data(enc, data));
  auto si = l.spawn(eu.get_storage_index());
  EXPECT_EQ(si->value->bytes(), util::storage_index_hash(*key->value));
}

// Records the key-hashing progress on every turn of the loop until it is
// complete.
boost::asio::awaitable<void> watch(std::shared_ptr<UploadStatus> status,
                                   std::vector<double>* seen) {
  // The limit on samples ends the watcher even if the progress never reaches 1, so that it cannot
  // keep the loop busy for good.
  while (status->get_progress()[0] < 1.0 && seen->size() < 100000) {
    seen->push_back(status->get_progress()[0]);
    co_await util::later_turn();
  }
}

TEST_F(Uploading, HashingALargeFileForItsKeyLetsTheLoopRun) {
  // Four megabytes against a yield after each megabyte, so the watcher gets turns part way
  // through, with about 0.5 among the values it can see.
  auto d = std::make_shared<Data>(Bytes(4 << 20, 'x'), Bytes("s"));
  d->set_default_encoding_parameters(defaults());
  auto status = std::make_shared<UploadStatus>();
  d->set_upload_status(status);
  std::vector<double> seen;
  // Started before the key pass, so it is already waiting for a turn when the hashing first
  // yields. It writes through a pointer to `seen`, which lives until the test ends.
  boost::asio::co_spawn(l.io, watch(status, &seen), util::log_unhandled);
  auto r = l.spawn(d->get_encryption_key());
  ASSERT_TRUE(r->ok()) << r->text();
  // The watcher ran while the file was half hashed.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double p) { return p > 0.3 && p < 0.7; }));
}

TEST_F(Uploading, FailedUploadsAreCountedClosedAndInactive) {
  auto none = std::make_shared<testing::GridBroker>();
  client.broker = none;
  auto u = std::make_shared<ClosingData>(random_bytes(1000, 6), Bytes("s"));
  auto r = upload(u);
  ASSERT_TRUE(r->done && r->error);
  EXPECT_EQ(r->text(), "orvanta.interfaces.NoServersError: client gave us zero servers");
  EXPECT_TRUE(u->closed);
  // The counters include an upload that failed: they record the file and its 1000 bytes although
  // nothing was stored.
  EXPECT_EQ(stats->counters().at("uploader.files_uploaded"), 1);
  EXPECT_EQ(stats->counters().at("uploader.bytes_uploaded"), 1000);
  auto statuses = history->list_all_upload_statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_FALSE(statuses[0]->get_active());

  // Unhappy: two servers for k = 3.
  TestGrid small(l, {.servers = 2});
  // Swapping the broker is enough, because the uploader asks its client for one. Two servers
  // cannot meet happy = 7, so this upload fails in server selection and not for lack of servers
  // altogether.
  client.broker = small.broker();
  auto v = std::make_shared<ClosingData>(random_bytes(1000, 7), Bytes("s"));
  auto s = upload(v);
  ASSERT_TRUE(s->done && s->error);
  EXPECT_THAT(s->text(), HasSubstr("UploadUnhappinessError: server selection failed"));
  EXPECT_TRUE(v->closed);
  // Both failed uploads are counted, 1000 bytes each.
  EXPECT_EQ(stats->counters().at("uploader.bytes_uploaded"), 2000);
}

TEST_F(Uploading, TheServiceMustRun) {
  // The text "None" counts as no helper, so the helper info equals an empty pair: no FURL and not
  // connected.
  auto idle = std::make_shared<Uploader>(std::string("None"), nullptr, nullptr, l.clock);
  EXPECT_EQ(idle->get_helper_info(), (std::pair<std::optional<std::string>, bool>{}));
  EXPECT_EQ(idle->name(), "uploader");
  // This uploader was neither started nor given a client, and the upload must end in an assertion
  // error, even for a one-byte file that would need no server.
  auto r = l.spawn(idle->upload(std::make_shared<Data>(Bytes("x"), std::nullopt)));
  EXPECT_THAT(r->text(), HasSubstr("AssertionError"));
}

}  // namespace
}  // namespace orvanta::immutable
