// Uploads through an upload helper on a grid of processes: the helper runs
// on the first storage node, the client process names it in helper.furl and
// takes uploads through its gateway (PUT /uri, with curl); the second client
// is loaded in this process, to read files back without a helper or to
// upload beside the first with the same convergence secret. The helper's
// counters come from its /helper_status?t=json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "grid/grid.h"
#include "grid/grid_client.h"
#include "grid/grid_shares.h"
#include "orvanta/client.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/uri.h"
#include "platform/testing/temp_dir.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kNodes = 4;
constexpr auto kWait = std::chrono::seconds(120);

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path random_file(const fs::path& dir, const std::string& name, size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  fs::path p = dir / name;
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

class GridHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new platform::testing::TempDir();
    grid_ = new Grid({.root = tmp_->path() / "grid",
                      .storage_nodes = kNodes,
                      .shares_needed = 2,
                      .shares_happy = 3,
                      .shares_total = 4,
                      .client_web = true,
                      .second_client = true});
    grid_->start();
    GridNode& helper = grid_->storage(0);
    grid_->stop(helper);
    grid_->stop(grid_->client());
    const int web = free_port();
    set_config(helper.dir, "helper", "enabled", "true");
    set_config(helper.dir, "node", "web.port",
               "tcp:" + std::to_string(web) + ":interface=127.0.0.1");
    grid_->start(helper);
    helper_web_ = "http://127.0.0.1:" + std::to_string(web) + "/";
    const fs::path furl_file = helper.dir / "private" / "helper.furl";
    ASSERT_TRUE(eventually([&] { return fs::exists(furl_file); }, kWait));
    helper_furl_ = read_file(furl_file);
    while (!helper_furl_.empty() && std::isspace(static_cast<unsigned char>(helper_furl_.back())))
      helper_furl_.pop_back();
    set_config(grid_->client().dir, "client", "helper.furl", helper_furl_);
    // Both clients make the same capability of the same bytes.
    fs::copy_file(grid_->client().dir / "private" / "convergence",
                  grid_->second_client().dir / "private" / "convergence",
                  fs::copy_options::overwrite_existing);
    grid_->start(grid_->client());
    grid_->wait_for_servers(kNodes);
    ASSERT_TRUE(client_uses_helper());
  }
  static void TearDownTestSuite() {
    delete grid_;
    delete tmp_;
  }

  static std::string client_url() {
    std::string base;
    std::ifstream(grid_->client().dir / "node.url") >> base;
    return base;
  }
  // The client process's welcome page says it holds its helper.
  static bool client_uses_helper() {
    return eventually(
        [] {
          return run_capture("curl -sS '" + client_url() + "'").find("class=\"yes\"") !=
                 std::string::npos;
        },
        kWait);
  }
  static Json helper_stats() {
    return Json::parse(run_capture("curl -sS '" + helper_web_ + "helper_status?t=json'"));
  }
  static int64_t stat(const Json& stats, const char* name) {
    return stats.value(std::string("chk_upload_helper.") + name, int64_t{0});
  }
  // PUT /uri of a file through the client process; the capability.
  static std::string put(const fs::path& file) {
    return run_capture("curl -sS -f -T '" + file.string() + "' '" + client_url() + "uri'");
  }
  // The second client, loaded here; with the helper or without.
  static std::unique_ptr<GridClient> second_client(bool with_helper) {
    set_config(grid_->second_client().dir, "client", "helper.furl",
               with_helper ? std::optional<std::string>(helper_furl_) : std::nullopt);
    auto c = std::make_unique<GridClient>(grid_->second_client().dir, kNodes);
    if (with_helper) {
      EXPECT_TRUE(eventually(
          [&] {
            return c->call<bool>([](Client& node) -> asio::awaitable<bool> {
              auto up = std::dynamic_pointer_cast<immutable::Uploader>(node.uploader());
              co_return up->get_helper_info().second;
            });
          },
          kWait));
    }
    return c;
  }
  static size_t files_in(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(grid_->storage(0).dir / "helper" / dir)) {
      (void)e;
      ++n;
    }
    return n;
  }

  fs::path dir() const { return tmp_->path(); }

  static platform::testing::TempDir* tmp_;
  static Grid* grid_;
  static std::string helper_web_;
  static std::string helper_furl_;
};

platform::testing::TempDir* GridHelper::tmp_ = nullptr;
Grid* GridHelper::grid_ = nullptr;
std::string GridHelper::helper_web_;
std::string GridHelper::helper_furl_;

TEST_F(GridHelper, UploadsThroughTheHelperReadBackWithoutOne) {
  const Json before = helper_stats();
  const fs::path file = random_file(dir(), "a.bin", 1500000, 1);
  const std::string cap = put(file);
  ASSERT_THAT(cap, ::testing::StartsWith("URI:CHK:"));
  const Json after = helper_stats();
  EXPECT_EQ(stat(after, "upload_need_upload") - stat(before, "upload_need_upload"), 1);
  EXPECT_EQ(stat(after, "fetched_bytes") - stat(before, "fetched_bytes"), 1500000);
  EXPECT_EQ(files_in("CHK_encoding"), 0u);
  auto reader = second_client(false);
  EXPECT_TRUE(reader->download(cap) == to_bytes(read_file(file)));
}

TEST_F(GridHelper, AFileAlreadyInTheGridSendsNothing) {
  const fs::path file = random_file(dir(), "b.bin", 400000, 2);
  const std::string cap = put(file);
  const Json before = helper_stats();
  EXPECT_EQ(put(file), cap);
  const Json after = helper_stats();
  EXPECT_EQ(stat(after, "upload_already_present") - stat(before, "upload_already_present"), 1);
  EXPECT_EQ(stat(after, "upload_need_upload"), stat(before, "upload_need_upload"));
  EXPECT_EQ(stat(after, "fetched_bytes"), stat(before, "fetched_bytes"));
}

TEST_F(GridHelper, OneShareMissingIsUploadedAgain) {
  const fs::path file = random_file(dir(), "c.bin", 400000, 3);
  const std::string cap = put(file);
  // Remove one of the four shares from whichever node holds it.
  const Bytes si = storage_index_of(cap);
  bool removed = false;
  for (int i = 0; i < kNodes && !removed; ++i) {
    const fs::path shares = grid_->storage(i).dir / "storage" / "shares";
    for (const auto& e : fs::recursive_directory_iterator(shares)) {
      if (e.is_regular_file() && e.path().parent_path().filename() == to_text(util::si_b2a(si))) {
        fs::remove(e.path());
        removed = true;
        break;
      }
    }
  }
  ASSERT_TRUE(removed);
  const Json before = helper_stats();
  EXPECT_EQ(put(file), cap);
  const Json after = helper_stats();
  EXPECT_EQ(stat(after, "upload_need_upload") - stat(before, "upload_need_upload"), 1);
  EXPECT_EQ(stat(after, "fetched_bytes") - stat(before, "fetched_bytes"), 400000);
  auto reader = second_client(false);
  EXPECT_TRUE(reader->download(cap) == to_bytes(read_file(file)));
}

TEST_F(GridHelper, AClientKilledMidFetchResumesWhereItStopped) {
  constexpr size_t kSize = 24 << 20;
  const fs::path file = random_file(dir(), "d.bin", kSize, 4);
  const Json before = helper_stats();
  const fs::path incoming = grid_->storage(0).dir / "helper" / "CHK_incoming";
  auto first = std::async(std::launch::async, [&] { return put(file); });
  // Some ciphertext arrived, not all of it.
  uintmax_t partial = 0;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : fs::directory_iterator(incoming)) partial = e.file_size();
        return partial > 0;
      },
      kWait));
  grid_->kill(grid_->client());
  first.get();
  grid_->start(grid_->client());
  grid_->wait_for_servers(kNodes);
  ASSERT_TRUE(client_uses_helper());
  const std::string cap = put(file);
  ASSERT_THAT(cap, ::testing::StartsWith("URI:CHK:"));
  const Json after = helper_stats();
  EXPECT_EQ(stat(after, "resumes") - stat(before, "resumes"), 1);
  // Whatever the first try sent, both tries together sent the file once.
  EXPECT_EQ(stat(after, "fetched_bytes") - stat(before, "fetched_bytes"),
            static_cast<int64_t>(kSize));
  EXPECT_EQ(files_in("CHK_incoming"), 0u);
  auto reader = second_client(false);
  EXPECT_TRUE(reader->download(cap) == to_bytes(read_file(file)));
}

TEST_F(GridHelper, TwoClientsUploadingOneFileShareOneUpload) {
  constexpr size_t kSize = 8 << 20;
  const fs::path file = random_file(dir(), "e.bin", kSize, 5);
  auto other = second_client(true);
  const Json before = helper_stats();
  auto via_gateway = std::async(std::launch::async, [&] { return put(file); });
  // The second client asks once the first one's upload is active: two
  // requests that both arrive during the helper's check of the grid would
  // each be counted as needing an upload (and still share one).
  ASSERT_TRUE(eventually(
      [&] {
        return stat(helper_stats(), "upload_need_upload") - stat(before, "upload_need_upload") == 1;
      },
      kWait));
  auto results = other->call<std::shared_ptr<IUploadResults>>(
      [&](Client& node) -> asio::awaitable<std::shared_ptr<IUploadResults>> {
        auto data = std::make_shared<immutable::FileHandle>(
            std::make_shared<std::ifstream>(file, std::ios::binary), node.convergence());
        co_return co_await node.upload(data);
      });
  const std::string cap = via_gateway.get();
  EXPECT_EQ(to_text(results->get_uri()), cap);
  const Json after = helper_stats();
  EXPECT_EQ(stat(after, "upload_requests") - stat(before, "upload_requests"), 2);
  // The second request found the first one's upload active.
  EXPECT_EQ(stat(after, "upload_need_upload") - stat(before, "upload_need_upload"), 1);
  EXPECT_EQ(stat(after, "upload_already_present"), stat(before, "upload_already_present"));
  // One upload: the ciphertext was fetched once, by either client.
  EXPECT_EQ(stat(after, "fetched_bytes") - stat(before, "fetched_bytes"),
            static_cast<int64_t>(kSize));
  EXPECT_EQ(results->get_pushed_shares(), 4);
}

}  // namespace
}  // namespace orvanta::testing
