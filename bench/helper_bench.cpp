// A 256 MiB upload through an upload helper and the same size directly, on
// one grid of real node processes on loopback (ten storage nodes, 3 of 10,
// the helper on the first of them), against `restic backup` of the file.
// The uploading clients are loaded in this process, so its peak RSS is the
// client's; the helper's is its node process's.
//
// Reported: MB/s of the three; the bytes the client sent (through the
// helper: on its connection to the helper; directly: on all its sockets),
// as multiples of the file size; the assisted/direct time ratio; the peak
// RSS of client and helper; and a resumed upload: the helper node is
// killed partway through the fetch of a file and started again, and the
// second try sends only what the helper did not have yet.
//
// Usage: helper_bench [path-to-quarn]   (default: ../bin/quarn next to
// this program)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "grid/grid.h"
#include "grid/grid_client.h"
#include "orvanta/client.h"
#include "orvanta/immutable/upload.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using orvanta::Client;
using orvanta::testing::Grid;
using orvanta::testing::GridClient;

constexpr int kStorageNodes = 10;
constexpr uint64_t kSize = 256ull << 20;

// Bytes this process has sent on its TCP sockets that are open now, from
// `ss`.
uint64_t socket_bytes_sent() {
  FILE* p = ::popen("ss -tinpH 2>/dev/null", "r");
  if (!p) return 0;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  ::pclose(p);
  const std::string mine = "pid=" + std::to_string(getpid()) + ",";
  std::istringstream lines(all);
  std::string line;
  bool ours = false;
  uint64_t total = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
      ours = line.find(mine) != std::string::npos;
      continue;
    }
    const auto at = line.find("bytes_sent:");
    if (ours && at != std::string::npos) total += std::stoull(line.substr(at + 11));
  }
  return total;
}

uint64_t tub_bytes_sent(GridClient& c) {
  return c.call<uint64_t>(
      [](Client& node) -> asio::awaitable<uint64_t> { co_return node.tub()->output_written(); });
}

bool helper_connected(GridClient& c) {
  return c.call<bool>([](Client& node) -> asio::awaitable<bool> {
    auto up = std::dynamic_pointer_cast<orvanta::immutable::Uploader>(node.uploader());
    co_return up && up->get_helper_info().second;
  });
}

bool wait_for(const std::function<bool()>& done, double seconds) {
  const auto deadline = bench::Steady::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (bench::Steady::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

double mbps(double seconds) { return seconds > 0 ? static_cast<double>(kSize) / 1e6 / seconds : 0; }

void row(const char* what, double seconds) {
  if (seconds < 0)
    std::printf("%-44s %10s\n", what, "failed");
  else
    std::printf("%-44s %8.1f MB/s %8.2f s\n", what, mbps(seconds), seconds);
}

struct Timed {
  double seconds = -1;
  uint64_t sent = 0;
  long peak_rss_kb = 0;
};

// One upload of `file` by `c`, with what it sent by `sent()`.
Timed timed_upload(GridClient& c, const fs::path& file, const std::function<uint64_t()>& sent) {
  Timed t;
  const uint64_t before = sent();
  bench::reset_peak_rss();
  const auto start = bench::Steady::now();
  try {
    c.upload_file(file);
    t.seconds = bench::seconds_since(start);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload failed: %s\n", e.what());
  }
  t.peak_rss_kb = bench::status_kb("VmHWM");
  t.sent = sent() - before;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string quarn = bench::quarn_program(argc, argv);
  if (quarn.empty()) return 1;
  platform::testing::TempDir tmp;
  Grid grid({.root = tmp.path() / "grid",
             .storage_nodes = kStorageNodes,
             .shares_needed = 3,
             .shares_happy = 7,
             .shares_total = 10,
             .client_web = false,
             .start_client = false,
             .second_client = true,
             .quarn = quarn});
  grid.start();
  orvanta::testing::GridNode& helper = grid.storage(0);
  grid.stop(helper);
  orvanta::testing::set_config(helper.dir, "helper", "enabled", "true");
  grid.start(helper);
  const fs::path furl_file = helper.dir / "private" / "helper.furl";
  if (!wait_for([&] { return fs::exists(furl_file); }, 60)) {
    std::fprintf(stderr, "the helper wrote no helper.furl\n");
    return 1;
  }
  std::string furl;
  std::ifstream(furl_file) >> furl;
  orvanta::testing::set_config(grid.client().dir, "client", "helper.furl", furl);

  const fs::path file = tmp.path() / "file.bin";
  bool ok = true;

  // Through the helper.
  Timed assisted;
  Timed resumed;
  uint64_t partial = 0;
  long helper_rss_kb = 0;
  long storage_rss_kb = 0;  // a storage node's without the helper, for comparison
  {
    bench::write_pattern_file(file, kSize, 1);
    GridClient client(grid.client().dir, kStorageNodes);
    ok = wait_for([&] { return helper_connected(client); }, 60);
    auto on_tub = [&] { return tub_bytes_sent(client); };
    if (ok) assisted = timed_upload(client, file, on_tub);
    helper_rss_kb = bench::status_kb("VmHWM", std::to_string(helper.pid));
    storage_rss_kb = bench::status_kb("VmHWM", std::to_string(grid.storage(1).pid));

    // Resumed: the helper dies partway through the fetch, and comes back.
    bench::write_pattern_file(file, kSize, 2);
    const fs::path incoming = helper.dir / "helper" / "CHK_incoming";
    auto first = std::async(std::launch::async, [&] {
      try {
        client.upload_file(file);
      } catch (const std::exception&) {
      }
    });
    wait_for(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(incoming, ec)) partial = e.file_size();
          return partial >= kSize / 3;
        },
        300);
    grid.kill(helper);
    first.get();
    for (const auto& e : fs::directory_iterator(incoming)) partial = e.file_size();
    grid.start(helper);
    ok = ok && wait_for([&] { return helper_connected(client); }, 120);
    client.wait_for_servers(kStorageNodes);
    if (ok) resumed = timed_upload(client, file, on_tub);
    client.stop();
  }

  // Directly, from a client without a helper.
  Timed direct;
  {
    bench::write_pattern_file(file, kSize, 3);
    GridClient client(grid.second_client().dir, kStorageNodes);
    direct = timed_upload(client, file, socket_bytes_sent);
    client.stop();
  }
  const double restic = bench::restic_backup(tmp.path() / "restic", file).seconds;

  const double size = static_cast<double>(kSize);
  std::printf("256 MiB upload, 3 of 10, %d storage nodes, the helper on one of them\n",
              kStorageNodes);
  row("through the helper", assisted.seconds);
  row("directly", direct.seconds);
  row("restic backup", restic);
  std::printf("%-44s %8.3f x file size  (goal: at most 1.02)\n", "sent to the helper",
              static_cast<double>(assisted.sent) / size);
  std::printf("%-44s %8.3f x file size  (about N/k)\n", "sent directly",
              static_cast<double>(direct.sent) / size);
  std::printf("%-44s %8.2f  (goal: at most 1.5)\n", "time assisted/direct",
              assisted.seconds / direct.seconds);
  if (restic > 0) std::printf("%-44s %8.2f\n", "time assisted/restic", assisted.seconds / restic);
  std::printf("%-44s %8ld MiB  (goal: under 64)\n", "client peak RSS, through the helper",
              assisted.peak_rss_kb / 1024);
  std::printf("%-44s %8ld MiB\n", "client peak RSS, directly", direct.peak_rss_kb / 1024);
  std::printf("%-44s %8ld MiB  (goal: under 64)\n", "helper node peak RSS", helper_rss_kb / 1024);
  std::printf("%-44s %8ld MiB\n", "a storage node's peak RSS", storage_rss_kb / 1024);
  std::printf("resumed upload: the helper held %.1f MiB when it was killed\n",
              static_cast<double>(partial) / (1 << 20));
  row("the second try", resumed.seconds);
  std::printf("%-44s %8.3f x the remainder  (goal: about 1)\n", "sent by the second try",
              partial < kSize
                  ? static_cast<double>(resumed.sent) / (size - static_cast<double>(partial))
                  : 0.0);
  return ok && assisted.seconds > 0 && direct.seconds > 0 && resumed.seconds > 0 ? 0 : 1;
}
