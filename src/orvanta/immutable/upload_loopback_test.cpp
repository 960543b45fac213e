// Uploads to storage servers on loopback, through the real storage clients
// of both protocols: the share files the servers keep, and servers that are
// gone before the upload.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orvanta/crypto/aes.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/storage/common.h"
#include "orvanta/storage/http_test_support.h"
#include "orvanta/storage/remote_storage.h"
#include "orvanta/storage/storage_client.h"
#include "orvanta/testing/immutable.h"
#include "orvanta/util/hashutil.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::immutable {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

enum class Protocol { remote_object, http };

// One storage server answering both protocols on loopback.
struct Node {
  // Built in place by SetUp, since it needs the loop, the clock and the node's own directory. Both
  // protocols serve the storage object it holds.
  std::optional<storage::testing::LoopbackHttpStorage> http;
  std::shared_ptr<platform::rpc::Tub> tub;
  // The client tub's reference to this node's storage server. TearDown drops it before stopping
  // the node's tub.
  platform::rpc::RemoteReferencePtr rref;
  std::shared_ptr<testing::ServerRecord> record;
};

struct LoopbackClient final : IUploaderClient {
  std::shared_ptr<IStorageBroker> broker;
  SecretHolder secrets{Bytes(32, 'L'), Bytes(32, 'C')};
  ClientEncodingParameters get_encoding_parameters() const override {
    // With k = 3 the maximum segment of 131072 is rounded up to 43691 * 3 = 131073 bytes.
    return {.k = 3, .happy = 7, .n = 10, .max_segment_size = 131072};
  }
  std::shared_ptr<IStorageBroker> get_storage_broker() const override { return broker; }
  const SecretHolder& get_secret_holder() const override { return secrets; }
};

// Runs one operation on the loop, network included, to its end.
struct NetRunner {
  asio::io_context& io;
  template <typename T>
  T operator()(asio::awaitable<T> op) const {
    return platform::rpc::testing::run(io, std::move(op));
  }
};

class LoopbackUpload : public ::testing::TestWithParam<Protocol> {
 protected:
  // Starts ten nodes, each serving one storage object over both protocols. The test parameter only
  // picks which adapter the broker hands to the uploader, so the tests can check the same storage
  // objects either way.
  void SetUp() override {
    client_tub = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
    client_tub->start_service();
    storage::StorageClientFactory factory(std::string("tcp"), nullptr);
    for (int i = 0; i < 10; ++i) {
      auto& n = nodes.emplace_back(std::make_unique<Node>());
      n->http.emplace(io, clock, dir / fmt::format("node{}", i));
      n->tub = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
      // Port 0 lets the system pick a free port. It is known only after listening, so the location
      // is set from it before the reference is registered and its furl handed to the client tub.
      uint16_t port = n->tub->listen_on("tcp:0:interface=127.0.0.1");
      n->tub->set_location(fmt::format("tcp:127.0.0.1:{}", port));
      std::string furl =
          n->tub->register_reference(storage::FoolscapStorageServer::create(n->http->storage));
      n->tub->start_service();
      n->rref = run(client_tub->get_reference(furl));
      StorageServerPtr adapter;
      if (GetParam() == Protocol::http) {
        adapter = std::make_shared<storage::HTTPStorageServer>(
            factory.create_storage_client(n->http->nurl, clock));
      } else {
        Node* raw = n.get();
        // The raw pointer stays good while `nodes` grows, because the vector moves the unique_ptrs
        // and not the nodes. The reference is looked up at call time instead of being captured
        // now.
        adapter = std::make_shared<storage::RemoteObjectStorageServer>([raw] { return raw->rref; });
      }
      // The version comes straight from the storage object, not over the network.
      n->record = std::make_shared<testing::ServerRecord>(
          i, adapter, [ss = n->http->storage] { return std::optional(ss->get_version()); });
      broker->servers.push_back(n->record);
    }
    client.broker = broker;
    uploader->set_client(&client);
    uploader->start_service();
  }

  // References go first, then the tubs. A node stopped by kill() is skipped by the running()
  // check, and the short spin at the end gives the loop time for work the stops left behind.
  void TearDown() override {
    for (auto& n : nodes) {
      n->rref.reset();
      if (n->tub->running()) run(n->tub->stop());
    }
    run(client_tub->stop());
    platform::rpc::testing::spin_for(io, 0.02);
  }

  template <typename T>
  T run(asio::awaitable<T> op) {
    return NetRunner{io}(std::move(op));
  }

  std::shared_ptr<IUploadResults> upload(Bytes data) {
    // The convergence secret is fixed, so a test can work out a file's key and storage index by
    // itself, even when the upload fails and returns no capability.
    return run(uploader->upload(std::make_shared<Data>(std::move(data), Bytes("secret"))));
  }

  // The node is gone: neither protocol reaches it any more.
  void kill(int i) {
    run(nodes[static_cast<size_t>(i)]->tub->stop());
    // Only the listener goes. The storage object stays, so shares_on() and the writer counts still
    // work for a dead node.
    nodes[static_cast<size_t>(i)]->http->listener.reset();
  }

  std::vector<std::pair<ShareNum, std::string>> shares_on(int i, const StorageIndex& si) {
    return nodes[static_cast<size_t>(i)]->http->storage->get_shares(si);
  }

  // Members are destroyed in reverse order, so the directory, the loop and the clock outlive the
  // nodes, the tubs and the uploader that use them.
  platform::testing::TempDir dir;
  asio::io_context io{1};
  platform::clock::ManualClock clock{io.get_executor(), 1.7e9};
  std::shared_ptr<platform::rpc::Tub> client_tub;
  std::vector<std::unique_ptr<Node>> nodes;
  std::shared_ptr<testing::GridBroker> broker = std::make_shared<testing::GridBroker>();
  LoopbackClient client;
  std::shared_ptr<Uploader> uploader =
      std::make_shared<Uploader>(std::nullopt, nullptr, nullptr, clock);
};

INSTANTIATE_TEST_SUITE_P(BothProtocols, LoopbackUpload,
                         ::testing::Values(Protocol::remote_object, Protocol::http),
                         [](const auto& info) {
                           return info.param == Protocol::http ? "http" : "remote_object";
                         });

TEST_P(LoopbackUpload, EveryServerKeepsOneShareThatDecodesToTheFile) {
  // 262921 bytes in segments of 131073: two full ones take 262146 and leave a tail of 775, hence
  // the three segments expected below.
  Bytes data = testing::random_bytes(2 * 131072 + 777, 1);
  auto results = upload(data);
  auto cap = CHKFileURI::init_from_string(results->get_uri());
  ASSERT_TRUE(cap);
  auto verifier = std::dynamic_pointer_cast<const CHKFileVerifierURI>(cap->get_verify_cap());
  const StorageIndex si(cap->storage_index());

  for (int i = 0; i < 10; ++i) {
    auto shares = shares_on(i, si);
    ASSERT_EQ(shares.size(), 1u) << "node " << i;
    // The container: a 12-byte header, then the share: its version-1 header
    // gives the extension block's offset, where the block that the
    // capability hashes is stored behind its length.
    Bytes file(platform::testing::read_file(shares[0].second));
    Bytes share = file.substr(12);
    ASSERT_EQ(storage::get_u32(share, 0), 1u);
    const uint32_t ue = storage::get_u32(share, 32);
    const uint32_t length = storage::get_u32(share, ue);
    Bytes ueb = share.substr(ue + 4, length);
    EXPECT_EQ(util::uri_extension_hash(ueb), cap->uri_extension_hash) << "node " << i;
    ExtensionMap d = unpack_extension(ueb);
    EXPECT_EQ(std::get<uint64_t>(d.at("size")), data.size());
    EXPECT_EQ(std::get<uint64_t>(d.at("num_segments")), 3u);
  }

  // Any three of the ten shares are enough for k = 3. Reading them back gives ciphertext, which
  // the key in the capability then decrypts.
  Bytes ciphertext =
      testing::read_back(NetRunner{io}, broker->servers, *verifier, testing::share_list({0, 4, 8}));
  auto dec = crypto::aes::create_decryptor(cap->key.view());
  EXPECT_TRUE(crypto::aes::decrypt_data(dec, ciphertext) == data);
}

TEST_P(LoopbackUpload, UnreachableServersAreAbsorbedWhileHappinessHolds) {
  // Seven servers are left, exactly the happiness asked for. All ten shares are still pushed, so
  // some servers take more than one.
  for (int i : {1, 4, 7}) kill(i);
  auto results = upload(testing::random_bytes(100000, 2));
  auto cap = CHKFileURI::init_from_string(results->get_uri());
  EXPECT_EQ(results->get_servermap().size(), 7u);
  EXPECT_EQ(results->get_pushed_shares(), 10);
  for (int i : {0, 2, 3, 5, 6, 8, 9}) EXPECT_FALSE(shares_on(i, cap->storage_index()).empty());
}

TEST_P(LoopbackUpload, TooFewReachableServersFailAndLeaveNoShares) {
  // Six servers are left, one short of happy = 7.
  for (int i : {0, 3, 5, 8}) kill(i);
  // The file is smaller than the maximum segment, so its segment size is the file size rounded up
  // to a multiple of 3: 33334 * 3 = 100002. The convergence hash below needs that number, as there
  // is no capability to take the storage index from.
  Bytes data = testing::random_bytes(100000, 3);
  try {
    upload(data);
    FAIL() << "an upload to six servers with happy = 7 succeeded";
  } catch (const UploadUnhappinessError& e) {
    EXPECT_THAT(e.what(), HasSubstr("shares could be placed on only 6 server(s)"));
  }
  // Aborts go out in the background; wait for the servers to take them.
  platform::rpc::testing::spin_until(io, [&] {
    // A writer still open means that its abort has not arrived yet. Checking for shares before
    // every count is zero would race with the aborts.
    for (const auto& n : nodes) {
      if (n->http->storage->open_writer_count() != 0) return false;
    }
    return true;
  });
  // The file's storage index, from its convergent key.
  const StorageIndex si(
      util::storage_index_hash(util::convergence_hash(3, 10, 100002, data, Bytes("secret"))));
  // The killed nodes are checked too, since their storage objects are still there.
  for (int i = 0; i < 10; ++i) {
    const auto& ss = nodes[static_cast<size_t>(i)]->http->storage;
    EXPECT_EQ(ss->open_writer_count(), 0u) << "node " << i;
    EXPECT_TRUE(shares_on(i, si).empty()) << "node " << i;
  }
}

}  // namespace
}  // namespace orvanta::immutable
