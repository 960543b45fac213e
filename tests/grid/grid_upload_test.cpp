// Uploads through a client node onto a grid of storage processes, checked
// in the storage nodes' share files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "grid/grid.h"
#include "grid/grid_client.h"
#include "grid/grid_shares.h"
#include "grid/grid_suite.h"
#include "orvanta/client.h"
#include "orvanta/errors.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/storage_broker.h"
#include "orvanta/uri.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "platform/clock/clock.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::StartsWith;

// 2-of-4 with happy 3 on four storage nodes: one share each, and losing
// one node leaves the upload happy, losing two does not.
constexpr int kNodes = 4;
constexpr int kNeeded = 2, kHappy = 3, kTotal = 4;
// One segment of this many bytes: blocks of kFileSize / kNeeded bytes.
constexpr uint64_t kFileSize = 300000;
// Four segments whose shares go out in several writes: an upload that fails
// at one of the first writes leaves every share incomplete. (Over HTTP the
// write that completes a share also closes it.)
constexpr uint64_t kLargeFileSize = 4 * 1048576 + 1000;

Bytes pattern(size_t size, uint8_t seed) {
  Bytes out;
  for (size_t i = 0; i < size; ++i)
    out.push_back(static_cast<uint8_t>((i * 7 + i / 251 + seed) & 0xff));
  return out;
}

uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// The share files of one storage index on one storage node, by share
// number.
struct Shares {
  std::map<int, fs::path> final, incoming;
  bool empty() const { return final.empty() && incoming.empty(); }
};

Shares shares_on(const GridNode& node, const Bytes& storage_index) {
  const fs::path root = node.dir / "storage" / "shares";
  const std::string si = util::storage_index_to_dir(storage_index);
  Shares out;
  for (auto [dir, into] :
       {std::pair{root / si, &out.final}, std::pair{root / "incoming" / si, &out.incoming}}) {
    // A directory the server removes while it is read (its last upload
    // aborted) counts as empty from then on.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      (*into)[std::stoi(it->path().filename().string())] = it->path();
  }
  return out;
}

// How long a test waits for what the grid's processes do meanwhile.
constexpr auto kPatience = std::chrono::minutes(3);

// Bytes whose reading stands still once `gate_at` bytes were read, until
// `released`: an upload of them waits there with its buckets allocated.
class GatedData final : public immutable::Data {
 public:
  GatedData(Bytes data, uint64_t gate_at, platform::clock::Clock& clock)
      : Data(std::move(data), std::nullopt), gate_at_(gate_at), clock_(clock) {}

  asio::awaitable<std::vector<Bytes>> read(uint64_t length) override {
    if (read_ >= gate_at_) {
      reached = true;
      while (!released) co_await clock_.sleep(0.02);
    }
    std::vector<Bytes> pieces = co_await Data::read(length);
    for (const Bytes& p : pieces) read_ += p.size();
    co_return pieces;
  }

  std::atomic<bool> reached = false, released = false;

 private:
  uint64_t gate_at_;
  platform::clock::Clock& clock_;
  uint64_t read_ = 0;
};

asio::awaitable<std::string> upload_on_loop(Client& node, std::shared_ptr<IUploadable> up) {
  std::shared_ptr<IUploadResults> results = co_await node.upload(std::move(up));
  co_return to_text(results->get_uri());
}

class GridUpload : public GridSuite<GridUpload> {
 public:
  static GridOptions grid_options() {
    return {.storage_nodes = kNodes,
            .shares_needed = kNeeded,
            .shares_happy = kHappy,
            .shares_total = kTotal,
            .client_web = false,
            .start_client = false};
  }

 protected:
  void SetUp() override { ASSERT_TRUE(client_) << "an earlier test left no client node"; }

  // Loads the client node again, with [client] `key` set to `value` first
  // when given.
  static void reload(const char* key = nullptr, const std::string& value = {}) {
    client_.reset();
    if (key) set_config(grid_->client().dir, "client", key, value);
    load_client();
  }

  // Whether every connected server is reached over HTTP (true) or every
  // one over the remote-object protocol (false).
  static bool all_http() {
    return client_->call<bool>([](Client& node) -> asio::awaitable<bool> {
      int http = 0, rpc = 0;
      for (const ServerPtr& s : node.get_storage_broker()->get_connected_servers()) {
        http += dynamic_cast<HTTPNativeStorageServer*>(s.get()) ? 1 : 0;
        rpc += dynamic_cast<NativeStorageServer*>(s.get()) ? 1 : 0;
      }
      if (http > 0 && rpc > 0) throw std::runtime_error("both protocols in use");
      co_return http > 0;
    });
  }
};

TEST_F(GridUpload, PutsOneShareOnEachNodeInAContainerOfTheShareLayout) {
  const Bytes data = pattern(kFileSize, 1);
  const std::string cap = client_->upload(data);
  const Bytes si = storage_index_of(cap);
  std::set<int> shnums;
  for (int i = 0; i < kNodes; ++i) {
    Shares s = shares_on(grid_->storage(i), si);
    EXPECT_TRUE(s.incoming.empty()) << i;
    ASSERT_EQ(s.final.size(), 1u) << i;
    shnums.insert(s.final.begin()->first);

    std::string b = platform::testing::read_file(s.final.begin()->second);
    ASSERT_GT(b.size(), 48u);
    EXPECT_EQ(be32(b, 0), 2u);  // container version
    EXPECT_EQ(be32(b, 8), 1u);  // one lease
    // The share: version 1 header, block and data sizes, then the six
    // region offsets of one segment of 4 shares.
    const uint32_t block = kFileSize / kNeeded;
    EXPECT_EQ(be32(b, 12), 1u);
    EXPECT_EQ(be32(b, 16), block);
    EXPECT_EQ(be32(b, 20), block);
    std::vector<uint32_t> offsets;
    for (size_t at = 24; at < 48; at += 4) offsets.push_back(be32(b, at));
    EXPECT_EQ(offsets, (std::vector<uint32_t>{36, 36 + block, 36 + block + 32, 36 + block + 64,
                                              36 + block + 96, 36 + block + 96 + 3 * 34}));
    const uint32_t ueb_size = be32(b, 12 + offsets.back());
    EXPECT_GT(ueb_size, 0u);
    EXPECT_EQ(b.size(), 12 + offsets.back() + 4 + ueb_size + 72);
  }
  EXPECT_EQ(shnums, (std::set<int>{0, 1, 2, 3}));
  EXPECT_EQ(client_->download(cap), data);
}

TEST_F(GridUpload, TheSameFileGivesTheSameCapabilityAndShareBytesAfterAGridRestart) {
  const Bytes data = pattern(kFileSize, 2);
  const std::string cap = client_->upload(data);
  const Bytes si = storage_index_of(cap);
  std::map<std::pair<int, int>, Bytes> before;
  for (int i = 0; i < kNodes; ++i)
    for (const auto& [shnum, path] : shares_on(grid_->storage(i), si).final)
      before[{i, shnum}] = read_share_data(path);
  ASSERT_EQ(before.size(), size_t{kTotal});

  // The shares go while the grid is down: the second upload writes them anew.
  client_.reset();
  grid_->stop();
  for (int i = 0; i < kNodes; ++i)
    fs::remove_all(grid_->storage(i).dir / "storage" / "shares" / util::storage_index_to_dir(si));
  grid_->start();
  reload();

  EXPECT_EQ(client_->upload(data), cap);
  std::map<std::pair<int, int>, Bytes> after;
  for (int i = 0; i < kNodes; ++i)
    for (const auto& [shnum, path] : shares_on(grid_->storage(i), si).final)
      after[{i, shnum}] = read_share_data(path);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(after == before);
}

TEST_F(GridUpload, TheCapabilityFollowsSharesNeededAndTotalButNotHappy) {
  const Bytes data = pattern(kFileSize, 3);
  const std::string cap = client_->upload(data);
  struct Case {
    const char* key;
    int value;
    bool same;
  };
  for (const Case& c : {Case{"shares.needed", 3, false}, Case{"shares.total", 3, false},
                        Case{"shares.happy", 4, true}}) {
    reload(c.key, std::to_string(c.value));
    const std::string other = client_->upload(data);
    if (c.same) {
      EXPECT_EQ(other, cap) << c.key;
    } else {
      EXPECT_NE(storage_index_of(other), storage_index_of(cap)) << c.key;
      EXPECT_EQ(client_->download(other), data) << c.key;
    }
    const int base = std::string(c.key) == "shares.needed"  ? kNeeded
                     : std::string(c.key) == "shares.total" ? kTotal
                                                            : kHappy;
    set_config(grid_->client().dir, "client", c.key, std::to_string(base));
  }
  reload();
  EXPECT_EQ(client_->upload(data), cap);
}

// Storage nodes killed while an upload stands between server selection and
// the writes of its shares, over either storage protocol.
TEST_F(GridUpload, StorageNodesKilledMidUpload) {
  struct Case {
    bool rpc;
    int killed;
  };
  uint8_t seed = 10;
  for (const Case& c : {Case{false, 2}, Case{false, 1}, Case{true, 2}, Case{true, 1}}) {
    SCOPED_TRACE(std::string(c.rpc ? "rpc" : "http") + ", killed " + std::to_string(c.killed));
    reload("force_foolscap", c.rpc ? "true" : "false");
    EXPECT_EQ(all_http(), !c.rpc);

    const Bytes data = pattern(kLargeFileSize, seed++);
    auto up = client_->call<std::shared_ptr<GatedData>>(
        [&](Client& node) -> asio::awaitable<std::shared_ptr<GatedData>> {
          co_return std::make_shared<GatedData>(data, immutable::EncryptAnUploadable::CHUNKSIZE,
                                                node.clock());
        });
    std::future<std::string> upload = std::async(std::launch::async, [up] {
      return client_->call<std::string>([up](Client& node) { return upload_on_loop(node, up); });
    });
    ASSERT_TRUE(eventually([&] { return up->reached.load(); }, kPatience));
    const Bytes si = util::storage_index_hash(
        client_->call<Bytes>([up](Client&) { return up->get_encryption_key(); }));
    // Every node has its bucket allocated, none is written yet.
    for (int i = 0; i < kNodes; ++i) {
      Shares s = shares_on(grid_->storage(i), si);
      EXPECT_EQ(s.incoming.size(), 1u) << i;
      EXPECT_TRUE(s.final.empty()) << i;
    }

    for (int i = 0; i < c.killed; ++i) grid_->kill(grid_->storage(i));
    up->released = true;
    if (kNodes - c.killed < kHappy) {
      try {
        upload.get();
        ADD_FAILURE() << "the upload succeeded";
      } catch (const UploadUnhappinessError& e) {
        EXPECT_THAT(e.message(),
                    StartsWith("shares could be placed on only 2 server(s) such that any 2 of "
                               "them have enough shares to recover the file, but we were asked "
                               "to place shares on at least 3 such servers.: "));
      }
      // The survivors' buckets are aborted.
      for (int i = c.killed; i < kNodes; ++i)
        EXPECT_TRUE(eventually([&] { return shares_on(grid_->storage(i), si).empty(); }, kPatience))
            << i;
    } else {
      const std::string cap = upload.get();
      EXPECT_EQ(storage_index_of(cap), si);
      for (int i = c.killed; i < kNodes; ++i) {
        Shares s = shares_on(grid_->storage(i), si);
        EXPECT_EQ(s.final.size(), 1u) << i;
        EXPECT_TRUE(s.incoming.empty()) << i;
      }
      EXPECT_EQ(client_->download(cap), data);
    }

    for (int i = 0; i < c.killed; ++i) grid_->start(grid_->storage(i));
    client_->wait_for_servers(kNodes);
  }
  reload("force_foolscap", "false");
}

}  // namespace
}  // namespace orvanta::testing
