// Mutable shares laid out by the writers on storage nodes of a process grid,
// over both storage protocols: read back through the share reader, and read
// from the nodes' disks by an outside reader written from the format alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "grid/grid.h"
#include "grid/grid_client.h"
#include "grid/https_front.h"
#include "orvanta/client.h"
#include "orvanta/consumer.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/keys.h"
#include "orvanta/mutable/layout.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/mutable/retrieve.h"
#include "orvanta/mutable/servermap.h"
#include "orvanta/secret_holder.h"
#include "orvanta/storage/failure.h"
#include "orvanta/storage/http_client.h"
#include "orvanta/storage/storage_client.h"
#include "orvanta/storage_broker.h"
#include "orvanta/testing/mutable.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "platform/testing/temp_dir.h"

// GCC 12 takes the coroutine frame of the reading lambda below for a
// mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using mutable_::MDMFSlotReadProxy;
using mutable_::MDMFSlotWriteProxy;
using mutable_::SDMFSlotWriteProxy;

constexpr int kNodes = 4;

// The writer parameters of share `shnum` of `spec` on `server`, with the
// node's lease secrets and the write enabler of the test key.
mutable_::SlotWriteParams slot_params(Client& node, const IServer& server, StorageServerPtr ss,
                                      const StorageIndex& si, const ShareSpec& spec,
                                      ShareNum shnum) {
  const auto keys = mutable_::derive_mutable_keys(test_keypair());
  auto [renew, cancel] = mutable_::make_lease_secrets(node.secret_holder()->get_renewal_secret(),
                                                      node.secret_holder()->get_cancel_secret(), si,
                                                      server.get_lease_seed());
  SlotSecrets secrets{
      mutable_::make_write_enabler(keys.writekey, server.get_foolscap_write_enabler_seed()), renew,
      cancel};
  return mutable_::SlotWriteParams{shnum,  std::move(ss), si,           secrets,        spec.seqnum,
                                   spec.k, spec.n,        spec.segsize, spec.datalength};
}

// Lays share `s` out with the writer of the spec's format and sends it.
asio::awaitable<TestAndWriteResult> write_share(mutable_::SlotWriteParams params,
                                                const ShareSpec& spec, const PublishedShare& s,
                                                std::optional<Bytes> checkstring = std::nullopt) {
  if (spec.version == SDMF_VERSION) {
    SDMFSlotWriteProxy w(std::move(params));
    if (checkstring) w.set_checkstring(*checkstring);
    put_share(w, s);
    co_return co_await w.finish_publishing();
  }
  MDMFSlotWriteProxy w(std::move(params));
  if (checkstring) w.set_checkstring(*checkstring);
  put_share(w, s);
  co_return co_await w.finish_publishing();
}

// The client's record of the storage node named `name`.
ServerPtr record_of(Client& node, const std::string& name) {
  for (const auto& s : node.get_storage_broker()->get_connected_servers())
    if (s->get_nickname() == name) return s;
  throw std::runtime_error("no connected server " + name);
}

// What one share's publish and read-back found.
struct ShareResult {
  bool applied = false;
  bool repeat_applied = true;
  bool regions_match = false;
};

class GridMutable : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new platform::testing::TempDir();
    grid_ = new Grid({.root = tmp_->path(),
                      .storage_nodes = kNodes,
                      .client_web = false,
                      .start_client = false});
    grid_->start();
  }
  static void TearDownTestSuite() {
    // Reset, so that a repeated run of the suite starts afresh.
    delete std::exchange(client_, nullptr);
    delete std::exchange(grid_, nullptr);
    delete std::exchange(tmp_, nullptr);
  }

  void SetUp() override {
    const bool rpc = GetParam();
    delete std::exchange(client_, nullptr);
    set_config(grid_->client().dir, "client", "force_foolscap", rpc ? "true" : "false");
    client_ = new GridClient(grid_->client().dir, kNodes);
  }

  // Publishes share i of `spec` to the i-th connected server, repeats the
  // same write, then reads every region back through a fresh reader.
  static std::vector<ShareResult> publish_and_read(const ShareSpec& spec, const StorageIndex& si) {
    return client_->call<std::vector<ShareResult>>(
        [spec, si](Client& node) -> asio::awaitable<std::vector<ShareResult>> {
          auto servers = node.get_storage_broker()->get_connected_servers();
          std::vector<ShareResult> out;
          for (size_t i = 0; i < servers.size(); ++i) {
            const ShareNum shnum(static_cast<int>(i));
            auto ss = servers[i]->get_storage_server();
            const auto params = slot_params(node, *servers[i], ss, si, spec, shnum);
            const PublishedShare s = make_share(spec, shnum);
            ShareResult r;
            r.applied = (co_await write_share(params, spec, s)).applied;
            r.repeat_applied = (co_await write_share(params, spec, s)).applied;
            MDMFSlotReadProxy reader(ss, si, shnum);
            bool match = true;
            for (uint64_t seg = 0; seg < s.blocks.size(); ++seg) {
              auto [block, salt] = co_await reader.get_block_and_salt(seg);
              match = match && block == s.blocks[seg] && salt == s.salts[seg];
            }
            match = match && (co_await reader.get_blockhashes()) == s.block_hash_tree;
            match = match && (co_await reader.get_sharehashes()) == s.share_hash_chain;
            match = match && (co_await reader.get_encprivkey()) == s.encprivkey;
            match = match && (co_await reader.get_signature()) == s.signature;
            match = match && (co_await reader.get_verification_key()) == s.verification_key;
            r.regions_match = match;
            out.push_back(r);
          }
          co_return out;
        });
  }

  // The share files of `si` on every storage node: path and share number.
  static std::vector<std::pair<fs::path, int>> share_files(const StorageIndex& si) {
    std::vector<std::pair<fs::path, int>> out;
    const std::string dir = util::storage_index_to_dir(si.bytes());
    for (int i = 0; i < kNodes; ++i) {
      std::error_code ec;
      const fs::path d = grid_->storage(static_cast<size_t>(i)).dir / "storage" / "shares" / dir;
      for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec))
        out.emplace_back(it->path(), std::stoi(it->path().filename().string()));
    }
    return out;
  }

  static inline platform::testing::TempDir* tmp_ = nullptr;
  static inline Grid* grid_ = nullptr;
  static inline GridClient* client_ = nullptr;
};

TEST_P(GridMutable, SharesOfEdgeSizesLandWholeAndPassTheOutsideReader) {
  const std::vector<ShareSpec> specs = {
      {SDMF_VERSION, 3, kNodes, 0, 0},
      {SDMF_VERSION, 2, kNodes, 1002, 1001},
      {SDMF_VERSION, 1, kNodes, 70000, 70000},
      {MDMF_VERSION, 3, kNodes, 131073, 0},
      {MDMF_VERSION, 3, kNodes, 131073, 2 * 131073},
      {MDMF_VERSION, 3, kNodes, 131073, 131074},
      {MDMF_VERSION, 1, kNodes, 131072, 3 * 131072 + 5},
  };
  std::string command = "/usr/bin/python3 tests/grid/mutable_share_reader.py";
  for (size_t c = 0; c < specs.size(); ++c) {
    SCOPED_TRACE(c);
    const StorageIndex si(Bytes(16, static_cast<uint8_t>((GetParam() ? 'A' : 'a') + c)));
    const auto results = publish_and_read(specs[c], si);
    ASSERT_EQ(results.size(), static_cast<size_t>(kNodes));
    std::map<fs::path, std::string> before;
    for (const auto& r : results) {
      EXPECT_TRUE(r.applied);
      EXPECT_FALSE(r.repeat_applied);  // a share was there: the test refuses
      EXPECT_TRUE(r.regions_match);
    }
    const auto files = share_files(si);
    ASSERT_EQ(files.size(), static_cast<size_t>(kNodes));
    for (const auto& [path, shnum] : files)
      command += " " + path.string() + " " + std::to_string(shnum);
  }
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
}

// Whether one writer's send through `ss` landed, how it and one reader's
// header read failed (the failure kinds the callers judge them by; none: no
// failure), and the failures' texts.
struct SlotOutcome {
  bool applied = false;
  std::optional<storage::Failure> write, read;
  std::string texts;
};

asio::awaitable<SlotOutcome> write_and_read(Client& node, const IServer& server,
                                            StorageServerPtr ss, const StorageIndex& si,
                                            const ShareSpec& spec, const PublishedShare& s,
                                            std::optional<Bytes> checkstring) {
  SlotOutcome o;
  auto failed = [&o](std::optional<storage::Failure>& kind) {
    const auto f = std::current_exception();
    kind = storage::classify(f);
    try {
      std::rethrow_exception(f);
    } catch (const std::exception& e) {
      o.texts += std::string(e.what()) + "\n";
    }
  };
  try {
    o.applied = (co_await write_share(slot_params(node, server, ss, si, spec, s.shnum), spec, s,
                                      checkstring))
                    .applied;
  } catch (...) {
    failed(o.write);
  }
  try {
    MDMFSlotReadProxy reader(ss, si, s.shnum);
    co_await reader.get_verinfo();
  } catch (...) {
    failed(o.read);
  }
  co_return o;
}

TEST_P(GridMutable, CallsToAStoppedNodeFailAsLostConnections) {
  GridNode& victim = grid_->storage(kNodes - 1);
  for (const int version : {SDMF_VERSION, MDMF_VERSION}) {
    SCOPED_TRACE(version);
    const ShareSpec spec{version, 2, kNodes, version == SDMF_VERSION ? 1000u : 131072u, 1000, 1};
    ShareSpec newer = spec;
    newer.seqnum = 2;
    const PublishedShare s = make_share(spec, ShareNum(0)), s2 = make_share(newer, ShareNum(0), 2);
    const StorageIndex si(Bytes(16, static_cast<uint8_t>((GetParam() ? 'S' : 's') + version)));
    ServerPtr record;
    StorageServerPtr ss;
    // The first share goes to the victim over its current connection: one
    // that a restart of the victim (the previous round) has just replaced
    // may still be the one the client holds, so the write is tried again
    // once the client is connected afresh. A try whose answer was lost may
    // have written the share: a later try that finds the slot taken tests
    // for the share itself.
    const Bytes checkstring = s.prefix.substr(0, version == SDMF_VERSION ? 57 : 41);
    bool landed = false;
    for (int attempt = 0; attempt < 3 && !landed; ++attempt) {
      try {
        landed = client_->call<bool>([&](Client& node) -> asio::awaitable<bool> {
          record = record_of(node, victim.name);
          ss = record->get_storage_server();
          auto params = [&] { return slot_params(node, *record, ss, si, spec, s.shnum); };
          if ((co_await write_share(params(), spec, s)).applied) co_return true;
          co_return attempt > 0 && (co_await write_share(params(), spec, s, checkstring)).applied;
        });
      } catch (const std::exception& e) {
        if (attempt == 2) FAIL() << e.what();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        client_->wait_for_servers(kNodes);
      }
    }
    ASSERT_TRUE(landed);
    grid_->kill(victim);
    const SlotOutcome o = client_->call<SlotOutcome>([&](Client& node) {
      return write_and_read(node, *record, ss, si, newer, s2, checkstring);
    });
    client_->call<bool>([&](Client&) -> asio::awaitable<bool> {
      ss.reset();
      record.reset();
      co_return true;
    });
    grid_->start(victim);
    client_->wait_for_servers(kNodes);
    EXPECT_EQ(o.write, storage::Failure::lost_connection) << o.texts;
    EXPECT_EQ(o.read, storage::Failure::lost_connection) << o.texts;
  }
}

// A node behind an HTTPS front that holds the node's key: its answers pass
// through untouched until the front is told to answer 500 to mutable calls;
// then the writer's and the reader's calls fail as remote failures and the
// share stays as it was.
TEST_P(GridMutable, CallsAnswered500FailAsRemoteFailures) {
  if (GetParam()) GTEST_SKIP() << "the front speaks HTTP";
  GridNode& node0 = grid_->storage(0);
  HttpsFront front(node0);
  const ShareSpec spec{MDMF_VERSION, 2, kNodes, 131072, 300000, 1};
  ShareSpec newer = spec;
  newer.seqnum = 2;
  const PublishedShare s = make_share(spec, ShareNum(0)), s2 = make_share(newer, ShareNum(0), 2);
  // Apart from the storage indexes of the other tests ('a' to 'g', 's', 't' and
  // their capitals).
  const StorageIndex si(Bytes(16, 'z'));
  const Bytes checkstring = s.prefix.substr(0, 41);
  ServerPtr record;
  StorageServerPtr ss;
  std::vector<SlotOutcome> outcomes;
  auto step = [&](std::function<asio::awaitable<SlotOutcome>(Client&)> op) {
    outcomes.push_back(client_->call<SlotOutcome>(std::move(op)));
  };
  step([&](Client& node) -> asio::awaitable<SlotOutcome> {
    record = record_of(node, node0.name);
    const std::string nurl =
        record->get_announcement().at("anonymous-storage-NURLs").at(0).get<std::string>();
    storage::StorageClientFactory factory(std::string("tcp"), nullptr);
    ss = std::make_shared<storage::HTTPStorageServer>(
        factory.create_storage_client(front.through(nurl), node.clock()));
    return write_and_read(node, *record, ss, si, spec, s, std::nullopt);
  });
  front.fail_mutable(true);
  step([&](Client& node) { return write_and_read(node, *record, ss, si, newer, s2, checkstring); });
  front.fail_mutable(false);
  // The share is the first one still: the write of the second did not land.
  step([&](Client& node) { return write_and_read(node, *record, ss, si, spec, s, checkstring); });
  client_->call<bool>([&](Client&) -> asio::awaitable<bool> {
    ss.reset();
    record.reset();
    co_return true;
  });
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].applied);
  EXPECT_EQ(outcomes[0].write, std::nullopt) << outcomes[0].texts;
  EXPECT_EQ(outcomes[0].read, std::nullopt) << outcomes[0].texts;
  EXPECT_EQ(outcomes[1].write, storage::Failure::remote_failure) << outcomes[1].texts;
  EXPECT_EQ(outcomes[1].read, storage::Failure::remote_failure) << outcomes[1].texts;
  EXPECT_THAT(outcomes[1].texts, ::testing::HasSubstr("500"));
  EXPECT_TRUE(outcomes[2].applied);
  EXPECT_EQ(outcomes[2].write, std::nullopt) << outcomes[2].texts;
  EXPECT_EQ(outcomes[2].read, std::nullopt) << outcomes[2].texts;
}

// Runs the outside reader over `args`; its exit status and output.
std::pair<int, std::string> outside_reader(const std::string& args) {
  const std::string command = "/usr/bin/python3 tests/grid/mutable_share_reader.py " + args;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {::pclose(p), out};
}

std::string hex(BytesView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    out += digits[static_cast<uint8_t>(b[i]) >> 4];
    out += digits[static_cast<uint8_t>(b[i]) & 15];
  }
  return out;
}

std::string sha256_hex(const Bytes& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.udata(), data.size(), digest);
  return hex(BytesView(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A new format-1 node of k=3, N=10 for `keys`, or for none yet.
std::shared_ptr<mutable_::MutableFileNode> new_node(Client& node,
                                                    const mutable_::MutableKeys* keys = nullptr) {
  auto file = std::make_shared<mutable_::MutableFileNode>(
      node.get_storage_broker(), node.secret_holder(), ClientEncodingParameters{.k = 3, .n = 10},
      node.get_history(), node.clock());
  if (keys)
    file->init_from_cap(std::make_shared<WriteableMDMFFileURI>(keys->writekey, keys->fingerprint));
  return file;
}

// The outside reader's arguments for `files`, with the read key.
std::string reader_args(const Bytes& readkey, const std::vector<std::pair<fs::path, int>>& files) {
  std::string args = "--readkey " + hex(readkey);
  for (const auto& [path, shnum] : files) args += " " + path.string() + " " + std::to_string(shnum);
  return args;
}

TEST_P(GridMutable, FirstPublishesDecodeFromTheDisksToTheirContents) {
  struct Case {
    int format;
    size_t size;
  };
  const std::vector<Case> cases = {
      {mutable_::SDMF_FORMAT, 0},     {mutable_::SDMF_FORMAT, 1000},
      {mutable_::SDMF_FORMAT, 70001}, {mutable_::MDMF_FORMAT, 0},
      {mutable_::MDMF_FORMAT, 1000},  {mutable_::MDMF_FORMAT, 2 * 131073 + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + "/" + std::to_string(c.size));
    Bytes data(c.size, 0);
    for (size_t i = 0; i < c.size; ++i) data.set(i, static_cast<uint8_t>(i * 7 + c.size));
    auto keypair = crypto::rsa::create_signing_keypair(2048);
    const int format = c.format;
    auto made = client_->call<std::pair<Bytes, Bytes>>(
        [keypair, data, format](Client& node) -> asio::awaitable<std::pair<Bytes, Bytes>> {
          auto file = new_node(node);
          co_await file->create_with_keys(keypair, data, format);
          co_return std::pair{file->get_readkey().bytes(), file->get_storage_index().bytes()};
        });
    const auto files = share_files(StorageIndex(made.second));
    ASSERT_EQ(files.size(), 10u);
    auto [status, out] = outside_reader(reader_args(made.first, files));
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\"plaintext_sha256\": \"" + sha256_hex(data) + "\""), std::string::npos)
        << out;
  }
}

TEST_P(GridMutable, RepublishReplacesCorruptAndDeletedShareFiles) {
  auto keypair = crypto::rsa::create_signing_keypair(2048);
  const auto keys = mutable_::derive_mutable_keys(keypair);
  const Bytes first(5000, 'a'), second(7000, 'b');

  auto si = client_->call<Bytes>([keypair, first, &keys](Client& node) -> asio::awaitable<Bytes> {
    auto file = new_node(node, &keys);
    co_await file->create_with_keys(keypair, first, mutable_::MDMF_FORMAT);
    co_return file->get_storage_index().bytes();
  });
  auto files = share_files(StorageIndex(si));
  ASSERT_EQ(files.size(), 10u);
  // One share file loses its k, another is gone.
  {
    std::fstream f(files[0].first, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(468 + 41);
    f.put('\0');
  }
  fs::remove(files[1].first);

  // A fresh node learns the keys from the shares and publishes over them.
  client_->call<bool>([second, &keys](Client& node) -> asio::awaitable<bool> {
    auto file = new_node(node, &keys);
    auto map = std::make_shared<mutable_::ServerMap>();
    auto updater = mutable_::ServermapUpdater::create(file, node.get_storage_broker(), nullptr, map,
                                                      mutable_::MODE_WRITE);
    co_await updater->update();
    auto publish = std::make_shared<mutable_::Publish>(file, node.get_storage_broker(), map);
    co_await publish->publish(std::make_shared<mutable_::MutableData>(second));
    co_return true;
  });
  files = share_files(StorageIndex(si));
  ASSERT_EQ(files.size(), 10u);
  auto [status, out] =
      outside_reader(reader_args(util::ssk_readkey_hash(keys.writekey.view()), files));
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("\"seqnum\": 1"), std::string::npos) << out;
  EXPECT_NE(out.find(sha256_hex(second)), std::string::npos) << out;
}

TEST_P(GridMutable, PublishGoesOnWithoutAKilledStorageNode) {
  auto keypair = crypto::rsa::create_signing_keypair(2048);
  const Bytes data(4000, 'k');
  grid_->kill(grid_->storage(kNodes - 1));
  auto made = client_->call<std::pair<Bytes, Bytes>>(
      [keypair, data](Client& node) -> asio::awaitable<std::pair<Bytes, Bytes>> {
        auto file = new_node(node);
        co_await file->create_with_keys(keypair, data, mutable_::MDMF_FORMAT);
        co_return std::pair{file->get_readkey().bytes(), file->get_storage_index().bytes()};
      });
  grid_->start(grid_->storage(kNodes - 1));
  // The shares that reached the live nodes are enough to decode.
  const auto files = share_files(StorageIndex(made.second));
  EXPECT_GE(files.size(), 7u);
  auto [status, out] = outside_reader(reader_args(made.first, files));
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find(sha256_hex(data)), std::string::npos) << out;
}

// Storage nodes whose bucket directory of the file is taken by a plain
// file fail every write to it (an internal error: 500 over HTTP) while they
// answer queries with no shares.
TEST_P(GridMutable, WritesFailingOnSomeNodesLeaveTheOthersOrFailThePublish) {
  struct Case {
    int failing;
    bool succeeds;
  };
  for (const Case c : {Case{1, true}, Case{kNodes, false}}) {
    SCOPED_TRACE(c.failing);
    auto keypair = crypto::rsa::create_signing_keypair(2048);
    const auto keys = mutable_::derive_mutable_keys(keypair);
    const Bytes readkey = util::ssk_readkey_hash(keys.writekey.view());
    const StorageIndex si(util::ssk_storage_index_hash(readkey));
    std::vector<fs::path> blockers;
    for (int i = 0; i < c.failing; ++i) {
      const fs::path b = grid_->storage(static_cast<size_t>(i)).dir / "storage" / "shares" /
                         util::storage_index_to_dir(si.bytes());
      fs::create_directories(b.parent_path());
      std::ofstream(b) << "not a directory";
      blockers.push_back(b);
    }
    const Bytes data(3000, 'f');
    auto outcome =
        client_->call<std::string>([keypair, data](Client& node) -> asio::awaitable<std::string> {
          try {
            co_await new_node(node)->create_with_keys(keypair, data, mutable_::MDMF_FORMAT);
          } catch (const std::exception& e) {
            co_return e.what();
          }
          co_return "";
        });
    for (const auto& b : blockers) fs::remove(b);
    if (!c.succeeds) {
      EXPECT_THAT(outcome,
                  ::testing::StartsWith("Publish ran out of good servers, last failure was: "));
      if (!GetParam()) {
        EXPECT_THAT(outcome, ::testing::HasSubstr("(500, "));
      }
      EXPECT_TRUE(share_files(si).empty());
      continue;
    }
    ASSERT_EQ(outcome, "");
    const auto files = share_files(si);
    EXPECT_GE(files.size(), 7u);
    EXPECT_LT(files.size(), 10u);
    auto [status, out] = outside_reader(reader_args(readkey, files));
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find(sha256_hex(data)), std::string::npos) << out;
  }
}

TEST_P(GridMutable, PublishGoesOnPastANodeKilledBetweenSegments) {
  Bytes data(24 * 131073, 0);
  for (size_t i = 0; i < data.size(); ++i) data.set(i, static_cast<uint8_t>(i % 251));
  GridNode& victim = grid_->storage(kNodes - 1);
  // The victim is killed as soon as its share appears, while its write is
  // answered; a publish fast enough to be done by then has not met the kill,
  // so that try is made again with a new file.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto keypair = crypto::rsa::create_signing_keypair(2048);
    const auto keys = mutable_::derive_mutable_keys(keypair);
    const Bytes readkey = util::ssk_readkey_hash(keys.writekey.view());
    const StorageIndex si(util::ssk_storage_index_hash(readkey));
    const fs::path bucket =
        victim.dir / "storage" / "shares" / util::storage_index_to_dir(si.bytes());

    auto publish = std::async(std::launch::async, [&] {
      return client_->call<bool>([keypair, data](Client& node) -> asio::awaitable<bool> {
        co_await new_node(node)->create_with_keys(keypair, data, mutable_::MDMF_FORMAT);
        co_return true;
      });
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(bucket) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    grid_->kill(victim);
    const bool still_running =
        publish.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    EXPECT_TRUE(publish.get());
    grid_->start(victim);
    client_->wait_for_servers(kNodes);
    if (!still_running) continue;

    std::vector<std::pair<fs::path, int>> live;
    for (const auto& f : share_files(si))
      if (f.first.parent_path() != bucket) live.push_back(f);
    EXPECT_GE(live.size(), 7u);
    EXPECT_LT(live.size(), 10u);
    auto [status, out] = outside_reader(reader_args(readkey, live));
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find(sha256_hex(data)), std::string::npos) << out;
    return;
  }
  FAIL() << "each publish ended before the node was killed";
}

// Per share file, the reader's digests of its segments (salt and block).
std::vector<std::vector<std::string>> segment_digests(const std::string& out) {
  std::vector<std::vector<std::string>> all;
  const std::string key = "\"pieces\": [";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
    at += key.size();
    const size_t end = out.find(']', at);
    std::vector<std::string> one;
    for (size_t q = out.find('"', at); q < end; q = out.find('"', q + 66))
      one.push_back(out.substr(q + 1, 64));
    all.push_back(std::move(one));
  }
  return all;
}

TEST_P(GridMutable, InPlaceUpdateLeavesUntouchedSegmentsAsTheyWere) {
  auto keypair = crypto::rsa::create_signing_keypair(2048);
  const auto keys = mutable_::derive_mutable_keys(keypair);
  const Bytes readkey = util::ssk_readkey_hash(keys.writekey.view());
  const StorageIndex si(util::ssk_storage_index_hash(readkey));
  const uint64_t seg = 131073;
  Bytes old(4 * seg - 50, 0);
  for (size_t i = 0; i < old.size(); ++i) old.set(i, static_cast<uint8_t>(i % 253));
  client_->call<bool>([keypair, old](Client& node) -> asio::awaitable<bool> {
    co_await new_node(node)->create_with_keys(keypair, old, mutable_::MDMF_FORMAT);
    co_return true;
  });
  const auto files = share_files(si);
  ASSERT_EQ(files.size(), 10u);
  auto [status, before] = outside_reader(reader_args(readkey, files));
  ASSERT_EQ(status, 0) << before;

  // 100 new bytes inside segment 2.
  const uint64_t offset = 2 * seg + 10;
  const Bytes fresh(100, 'U');
  Bytes expect = old;
  for (size_t i = 0; i < fresh.size(); ++i) expect.set(offset + i, 'U');
  client_->call<bool>([&keys, old, fresh, offset, seg](Client& node) -> asio::awaitable<bool> {
    auto file = new_node(node, &keys);
    auto map = std::make_shared<mutable_::ServerMap>();
    co_await mutable_::ServermapUpdater::create(file, node.get_storage_broker(), nullptr, map,
                                                mutable_::MODE_WRITE, false, std::pair{2, 2})
        ->update();
    std::map<int, std::vector<Hash>> trees;
    for (const auto& [shnum, entries] : map->update_data())
      trees[shnum] = entries.front().second.block_hashes;
    auto publish = std::make_shared<mutable_::Publish>(file, node.get_storage_broker(), map);
    co_await publish->update(
        std::make_shared<mutable_::TransformingUploadable>(
            fresh, offset, seg, old.substr(2 * seg, seg), old.substr(2 * seg, seg)),
        offset, trees, *map->best_recoverable_version());
    co_return true;
  });
  ASSERT_EQ(share_files(si), files);
  auto [status2, after] = outside_reader(reader_args(readkey, files));
  ASSERT_EQ(status2, 0) << after;
  EXPECT_NE(after.find("\"seqnum\": 2"), std::string::npos) << after;
  EXPECT_NE(after.find(sha256_hex(expect)), std::string::npos) << after;
  const auto was = segment_digests(before), now = segment_digests(after);
  ASSERT_EQ(was.size(), files.size());
  ASSERT_EQ(now.size(), files.size());
  for (size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(files[f].first.string());
    ASSERT_EQ(now[f].size(), 4u);
    for (size_t s = 0; s < 4; ++s) {
      if (s == 2)
        EXPECT_NE(now[f][s], was[f][s]);
      else
        EXPECT_EQ(now[f][s], was[f][s]);
    }
  }
}

// --- reads through Retrieve -------------------------------------------------------------

constexpr uint64_t kSeg = 131073;  // the segment size of a publish with k = 3

Bytes patterned(size_t n, unsigned seed) {
  Bytes data(n, 0);
  for (size_t i = 0; i < n; ++i) data.set(i, static_cast<uint8_t>((i * 131 + seed) % 251));
  return data;
}

// A file of `format` published by the client, known by its keys.
struct GridFile {
  mutable_::MutableKeys keys;
  int format = mutable_::MDMF_FORMAT;
  Bytes data;
  StorageIndex si() const {
    return StorageIndex(util::ssk_storage_index_hash(util::ssk_readkey_hash(keys.writekey.view())));
  }
};

GridFile publish_file(GridClient& client, int format, Bytes data) {
  auto keypair = crypto::rsa::create_signing_keypair(2048);
  GridFile f{mutable_::derive_mutable_keys(keypair), format, std::move(data)};
  client.call<bool>([keypair, f](Client& node) -> asio::awaitable<bool> {
    co_await new_node(node)->create_with_keys(keypair, f.data, f.format);
    co_return true;
  });
  return f;
}

// What one read found: the bytes or the failure, and the shares the read
// marked bad in its map.
struct GridRead {
  Bytes data;
  std::string error;
  size_t bad_shares = 0;
  std::string problems;
};

// A fresh node of `f`'s write capability updates a map (MODE_READ); then,
// after `between` has run, a Retrieve reads each range through it.
std::vector<GridRead> map_and_read(GridClient& client, const GridFile& f,
                                   std::vector<std::pair<uint64_t, std::optional<uint64_t>>> ranges,
                                   std::function<void()> between = {}) {
  return client.call<std::vector<GridRead>>(
      [&f, ranges, between](Client& node) -> asio::awaitable<std::vector<GridRead>> {
        auto file = std::make_shared<mutable_::MutableFileNode>(
            node.get_storage_broker(), node.secret_holder(),
            ClientEncodingParameters{.k = 3, .n = 10}, node.get_history(), node.clock());
        if (f.format == mutable_::MDMF_FORMAT)
          file->init_from_cap(
              std::make_shared<WriteableMDMFFileURI>(f.keys.writekey, f.keys.fingerprint));
        else
          file->init_from_cap(
              std::make_shared<WriteableSSKFileURI>(f.keys.writekey, f.keys.fingerprint));
        auto map = std::make_shared<mutable_::ServerMap>();
        co_await mutable_::ServermapUpdater::create(file, node.get_storage_broker(), nullptr, map,
                                                    mutable_::MODE_READ)
            ->update();
        if (between) between();
        std::vector<GridRead> out;
        for (const auto& [offset, size] : ranges) {
          GridRead r;
          auto retrieve = mutable_::Retrieve::create(file, node.get_storage_broker(), map,
                                                     *map->best_recoverable_version());
          auto consumer = std::make_shared<MemoryConsumer>();
          try {
            co_await retrieve->download(consumer, offset, size);
            co_await consumer->when_done();
            r.data = consumer->take();
          } catch (const std::exception& e) {
            r.error = e.what();
          }
          r.bad_shares = map->get_bad_shares().size();
          for (const auto& [id, text] : retrieve->get_status()->get_problems())
            r.problems += text + "\n";
          out.push_back(std::move(r));
        }
        co_return out;
      });
}

// The share file of share `shnum` of `si`, and the storage node holding it.
std::pair<fs::path, size_t> share_file(const std::vector<std::pair<fs::path, int>>& files,
                                       int shnum, Grid& grid) {
  for (const auto& [path, n] : files) {
    if (n != shnum) continue;
    for (size_t i = 0; i < kNodes; ++i)
      if (path.string().starts_with(grid.storage(i).dir.string())) return {path, i};
  }
  throw std::runtime_error("no share " + std::to_string(shnum));
}

TEST_P(GridMutable, BothFormatsReadBackWholeAndByRanges) {
  for (int format : {mutable_::SDMF_FORMAT, mutable_::MDMF_FORMAT}) {
    SCOPED_TRACE(format);
    const uint64_t size = format == mutable_::SDMF_FORMAT ? 70001 : 3 * kSeg + 5;
    const GridFile f = publish_file(*client_, format, patterned(size, 3));
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> ranges = {
        {0, std::nullopt},        {7, 1000}, {kSeg - 3, 10}, {kSeg + 1, 2 * kSeg}, {size - 1, 1},
        {size - 5, std::nullopt}, {0, 0},
    };
    std::erase_if(ranges, [&](const auto& r) { return r.first + r.second.value_or(0) > size; });
    auto reads = map_and_read(*client_, f, ranges);
    ASSERT_EQ(reads.size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      const auto [offset, want] = ranges[i];
      SCOPED_TRACE(std::to_string(offset) + " +" + std::to_string(want.value_or(0)));
      ASSERT_EQ(reads[i].error, "");
      EXPECT_EQ(reads[i].data, f.data.substr(offset, want.value_or(size - offset)));
      EXPECT_EQ(reads[i].bad_shares, 0u);
    }
  }
}

TEST_P(GridMutable, ReadsGoAroundDamagedAndMissingShareFiles) {
  // Share 0's file has a flipped bit in its first block, is cut short
  // inside that block, or is gone. The map update reads only the share's
  // head, so the retrieve meets the flipped bit itself; the node finds a
  // cut container damaged and serves nothing of it.
  enum class Damage { flip, truncate, remove };
  for (Damage d : {Damage::flip, Damage::truncate, Damage::remove}) {
    SCOPED_TRACE(static_cast<int>(d));
    const GridFile f = publish_file(*client_, mutable_::MDMF_FORMAT, patterned(2 * kSeg + 9, 5));
    const auto [path, node] = share_file(share_files(f.si()), 0, *grid_);
    const uint64_t block0 = 468 + mutable_::MDMF_DATA_OFFSET + 16;
    if (d == Damage::flip) {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(block0 + 100));
      const char c = static_cast<char>(file.get() ^ 0x20);
      file.seekp(static_cast<std::streamoff>(block0 + 100));
      file.put(c);
    } else if (d == Damage::truncate) {
      fs::resize_file(path, block0 + 10000);
    } else {
      fs::remove(path);
    }
    auto reads = map_and_read(*client_, f, {{0, std::nullopt}, {kSeg - 1, 2}});
    for (const auto& r : reads) {
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.bad_shares, d == Damage::flip ? 1u : 0u) << r.problems;
    }
    EXPECT_EQ(reads[0].data, f.data);
    EXPECT_EQ(reads[1].data, f.data.substr(kSeg - 1, 2));
  }
}

TEST_P(GridMutable, ReadsGoAroundANodeAnswering500AndAStoppedNode) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    const GridFile f = publish_file(*client_, mutable_::MDMF_FORMAT, patterned(2 * kSeg + 9, 7));
    const auto files = share_files(f.si());
    const size_t node = share_file(files, 0, *grid_).second;
    // After the map update, that node's reads of the file fail: its share
    // containers lose their format marker (the node answers 500 over HTTP,
    // nothing over the remote-object protocol), or the node is gone.
    auto between = [&] {
      if (stop) {
        grid_->kill(grid_->storage(node));
        return;
      }
      for (const auto& [path, n] : files) {
        if (!path.string().starts_with(grid_->storage(node).dir.string())) continue;
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.put('X');
      }
    };
    auto reads = map_and_read(*client_, f, {{0, std::nullopt}}, between);
    if (stop) {
      grid_->start(grid_->storage(node));
      grid_->wait_for_servers(kNodes);
    }
    ASSERT_EQ(reads[0].error, "");
    EXPECT_EQ(reads[0].data, f.data);
    EXPECT_GE(reads[0].bad_shares, 1u);
    if (!stop && !GetParam()) {
      EXPECT_THAT(reads[0].problems, ::testing::HasSubstr("500")) << reads[0].problems;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, GridMutable, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "rpc" : "http"; });

}  // namespace
}  // namespace orvanta::testing
