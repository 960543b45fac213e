// Mutable files through their node on a grid of processes, over both
// storage protocols: both formats written and read back, checks and repairs
// after damage on the storage nodes' disks, and two client nodes appending
// to one file at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "grid/grid.h"
#include "grid/grid_client.h"
#include "grid/grid_suite.h"
#include "orvanta/uri.h"
#include "orvanta/util/base32.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kNodes = 5;

Bytes pattern(size_t n, uint8_t salt = 0) {
  Bytes b(n, 0);
  for (size_t i = 0; i < n; ++i) b.set(i, static_cast<uint8_t>((i * 13 + i / 509 + salt) & 0xff));
  return b;
}

size_t count(const Bytes& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.as_chars().find(needle); at != std::string_view::npos;
       at = haystack.as_chars().find(needle, at + 1))
    ++n;
  return n;
}

class GridMutableNode : public GridSuite<GridMutableNode, ::testing::TestWithParam<bool>, false> {
 public:
  static GridOptions grid_options() {
    return {
        .storage_nodes = kNodes, .client_web = false, .start_client = false, .second_client = true};
  }

 protected:
  void SetUp() override {
    const std::string rpc = GetParam() ? "true" : "false";
    set_config(grid_->client().dir, "client", "force_foolscap", rpc);
    set_config(grid_->second_client().dir, "client", "force_foolscap", rpc);
    load_client();
  }
  void TearDown() override { client_.reset(); }
};

TEST_P(GridMutableNode, BothFormatsRoundTripThroughTheNode) {
  struct Case {
    int format;
    size_t size;
  };
  for (const Case c : {Case{0, 3000}, Case{1, 2 * 131072 + 500}}) {
    SCOPED_TRACE(c.format);
    const Bytes original = pattern(c.size);
    const std::string cap = client_->create_mutable(original, c.format);
    EXPECT_EQ(client_->download(cap), original);
    EXPECT_EQ(client_->download(cap, c.size - 700, 400),
              Bytes(BytesView(original).substr(c.size - 700, 400)));

    // Written at an offset across the end, then replaced whole.
    const Bytes tail = pattern(1000, 5);
    client_->update(cap, tail, c.size - 300);
    Bytes expected(BytesView(original).substr(0, c.size - 300));
    expected.append(tail);
    EXPECT_EQ(client_->download(cap), expected);
    client_->overwrite(cap, to_bytes("short now"));
    EXPECT_EQ(client_->download(cap), to_bytes("short now"));

    // A read-only capability reads the same and cannot write.
    const std::string readcap =
        to_text(from_string(std::string_view(cap))->get_readonly()->to_string());
    EXPECT_EQ(client_->download(readcap), to_bytes("short now"));
    EXPECT_THROW(client_->overwrite(readcap, to_bytes("no")), Error);
  }
}

TEST_P(GridMutableNode, CheckAndRepairMendDamagedShareFiles) {
  // A check counts only the servers connected when it starts, and a server
  // whose poll answers late on a loaded machine is briefly not: each step
  // starts with every server connected, so that what it finds is the shares.
  const std::string cap = client_->create_mutable(pattern(200000), 1);
  client_->wait_for_servers(kNodes);
  EXPECT_TRUE(client_->check(cap, true)->is_healthy());
  auto files = share_files(cap);
  ASSERT_EQ(files.size(), 10u);
  // One share gone, one with a byte of its data changed.
  fs::remove(files[0]);
  {
    std::fstream f(files[1], std::ios::in | std::ios::out | std::ios::binary);
    const auto middle = static_cast<std::streamoff>(fs::file_size(files[1]) / 2);
    f.seekg(middle);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x10);
    f.seekp(middle);
    f.write(&c, 1);
  }
  client_->wait_for_servers(kNodes);
  auto damaged = client_->check(cap, true);
  EXPECT_FALSE(damaged->is_healthy());
  EXPECT_EQ(damaged->get_corrupt_shares().size(), 1u);
  EXPECT_LE(damaged->get_share_counter_good(), 8);

  client_->wait_for_servers(kNodes);
  auto repaired = client_->repair(cap, true);
  EXPECT_TRUE(repaired->get_repair_attempted());
  EXPECT_TRUE(repaired->get_repair_successful());
  client_->wait_for_servers(kNodes);
  auto after = client_->check(cap, true);
  EXPECT_TRUE(after->is_healthy()) << after->get_summary();
  EXPECT_EQ(after->get_share_counter_good(), 10);
  EXPECT_EQ(client_->download(cap), pattern(200000));
}

TEST_P(GridMutableNode, TwoClientsAppendingByModifyKeepEverySuccessfulItemOnce) {
  const std::string cap = client_->create_mutable(to_bytes("items:"), 1);
  GridClient second(grid_->second_client().dir, kNodes);
  constexpr int kItems = 4;
  // Item name to whether its modify succeeded.
  std::map<std::string, bool> outcome;
  std::mutex lock;
  auto append_all = [&](GridClient& client, const std::string& who) {
    for (int i = 0; i < kItems; ++i) {
      const std::string item = "[" + who + std::to_string(i) + "]";
      bool ok = true;
      try {
        client.modify(cap, [item](const Bytes& old, const ServerMapPtr&, bool) {
          if (old.as_chars().find(item) != std::string_view::npos) return std::optional<Bytes>();
          Bytes out = old;
          out.append(to_bytes(item));
          return std::optional<Bytes>(std::move(out));
        });
      } catch (const Error&) {
        ok = false;
      }
      std::lock_guard<std::mutex> hold(lock);
      outcome[item] = ok;
    }
  };
  std::thread one([&] { append_all(*client_, "a"); });
  std::thread two([&] { append_all(second, "b"); });
  one.join();
  two.join();

  const Bytes final_contents = client_->download(cap);
  EXPECT_EQ(final_contents.as_chars().substr(0, 6), "items:");
  for (const auto& [item, ok] : outcome) {
    if (ok) {
      EXPECT_EQ(count(final_contents, item), 1u) << item << " in " << to_text(final_contents);
    } else {
      EXPECT_LE(count(final_contents, item), 1u) << item << " in " << to_text(final_contents);
    }
  }
  EXPECT_EQ(outcome.size(), 2u * kItems);
}

INSTANTIATE_TEST_SUITE_P(Protocols, GridMutableNode, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "rpc" : "http"; });

}  // namespace
}  // namespace orvanta::testing
