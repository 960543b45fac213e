// Files through the web gateway of a client loaded in this process, on a
// grid of real node processes on loopback (ten storage nodes), against the
// same node's in-process transfers and outside peers:
//
// (a) a 256 MiB GET of /uri/<cap> (curl into /dev/null) against the node's
//     in-process download of the same file, `restic restore` of the same
//     bytes from a local repository and nginx serving them from disk; and
//     the resident size the GET adds to this process (the node);
// (b) a 256 MiB PUT /uri against the node's in-process upload of a file of
//     the same size and `restic backup` of it (each timed until what it
//     wrote is durable), with the added RSS;
// (c) a 1 MiB range from the middle, straddling a segment boundary: its
//     time, and from the download's status the segments it fetched and
//     the block bytes the servers returned.
//
// Usage: web_files_bench [path-to-quarn]   (default: ../bin/quarn next to
// this program)
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"
#include "grid/grid.h"
#include "grid/grid_client.h"
#include "nginx.h"
#include "orvanta/base.h"
#include "orvanta/client.h"
#include "orvanta/history.h"
#include "orvanta/immutable/downloader/status.h"
#include "platform/testing/temp_dir.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using orvanta::Bytes;
using orvanta::Client;
using orvanta::testing::Grid;
using orvanta::testing::GridClient;

constexpr int kStorageNodes = 10;
constexpr uint64_t kSize = 256ull << 20;
constexpr uint64_t kSegment = 1 << 20;  // the client's maximum segment size
constexpr int kRounds = 2;

struct Measured {
  double seconds = -1;
  long added_rss_kb = 0;
};

// A program run while this process's added peak RSS is watched.
Measured watched(const std::vector<std::string>& argv) {
  const long before = bench::status_kb("VmRSS");
  bench::reset_peak_rss();
  bench::ProgramRun run = bench::spawn_and_wait(argv.front(), argv);
  return {run.seconds, bench::status_kb("VmHWM") - before};
}

const char* met(bool yes) { return yes ? "met" : "not met"; }

double mbps(double seconds) { return seconds > 0 ? static_cast<double>(kSize) / 1e6 / seconds : 0; }

void row(const char* what, double seconds, const char* note = "") {
  if (seconds < 0)
    std::printf("%-44s %10s\n", what, "failed");
  else
    std::printf("%-44s %8.1f MB/s %8.2f s%s\n", what, mbps(seconds), seconds, note);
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
             .client_web = true,
             .start_client = false,
             .quarn = quarn});
  grid.start();
  GridClient client(grid.client().dir, kStorageNodes);
  std::string base;
  std::ifstream(grid.client().dir / "node.url") >> base;
  bool ok = true;

  // (a) downloads.
  const std::filesystem::path plain = tmp.path() / "www" / "plain.bin";
  std::filesystem::create_directories(plain.parent_path());
  bench::write_pattern_file(plain, kSize, 0);
  const std::string cap = client.upload_file(plain);
  Measured web_get;
  for (int i = 0; i < kRounds; ++i) {
    Measured m = watched({"curl", "-sS", "-f", "-o", "/dev/null", base + "uri/" + cap});
    if (web_get.seconds < 0 || (m.seconds >= 0 && m.seconds < web_get.seconds)) web_get = m;
  }
  const double in_process_get = bench::best_of(kRounds, [&] {
    Bytes all = client.download(cap);
    ok = ok && all.size() == kSize;
  });
  const std::filesystem::path restic_dir = tmp.path() / "restic";
  const bool have_restic = bench::restic_backup(restic_dir, plain).seconds >= 0;
  double restic_restore = -1;
  if (have_restic) {
    const std::filesystem::path target = tmp.path() / "restored";
    restic_restore = bench::rounds_of(
                         kRounds, [&] { std::filesystem::remove_all(target); },
                         [&] { bench::ResticRepo(restic_dir).restore(target); })
                         .best;
    std::filesystem::remove_all(target);
  }
  const uint16_t port = bench::free_port();
  const pid_t nginx = bench::start_nginx(tmp.path() / "nginx", plain.parent_path(), port);
  const double nginx_get = bench::best_of(kRounds, [&] {
    bench::spawn_and_wait("curl", {"curl", "-sS", "-f", "-o", "/dev/null",
                                   "http://127.0.0.1:" + std::to_string(port) + "/plain.bin"});
  });
  if (nginx > 0) {
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
  }
  std::printf("(a) 256 MiB download, 3 of 10, %d storage nodes\n", kStorageNodes);
  row("GET /uri/<cap> through the gateway", web_get.seconds);
  row("the node's in-process download", in_process_get);
  row("restic restore", restic_restore);
  row("nginx serving the plaintext from disk", nginx_get);
  std::printf("%-44s %8.2f  (goal: at least 0.9)\n", "ratio gateway/in-process",
              in_process_get / web_get.seconds);
  if (restic_restore > 0)
    std::printf("%-44s %8.2f  (goal: above 1)\n", "ratio gateway/restic",
                restic_restore / web_get.seconds);
  std::printf("%-44s %8.2f\n", "ratio gateway/nginx", nginx_get / web_get.seconds);
  std::printf("%-44s %8ld MiB  (goal: under 64)\n", "node RSS added by the GET",
              web_get.added_rss_kb / 1024);

  // (c) a range that straddles the boundary of two segments in the middle.
  const uint64_t first = kSize / 2 + kSegment / 2;
  const auto last_download = [&] {
    return client.call<std::shared_ptr<orvanta::immutable::downloader::DownloadStatus>>(
        [](Client& node)
            -> asio::awaitable<std::shared_ptr<orvanta::immutable::downloader::DownloadStatus>> {
          std::shared_ptr<orvanta::immutable::downloader::DownloadStatus> last;
          for (const auto& s : node.get_history()->list_all_download_statuses()) {
            auto d = std::dynamic_pointer_cast<orvanta::immutable::downloader::DownloadStatus>(s);
            if (d && (!last || d->get_counter() > last->get_counter())) last = d;
          }
          co_return last;
        });
  };
  const auto before = last_download();
  Measured range = watched({"curl", "-sS", "-f", "-o", "/dev/null", "-r",
                            std::to_string(first) + "-" + std::to_string(first + (1 << 20) - 1),
                            base + "uri/" + cap});
  const auto status = last_download();
  std::set<uint64_t> segments;
  uint64_t block_bytes = 0;
  if (status && status != before) {
    client.call<bool>([&](Client&) -> asio::awaitable<bool> {
      for (const auto& e : status->segment_events()) segments.insert(e.segment_number);
      for (const auto& b : status->block_requests()) block_bytes += b.response_length;
      co_return true;
    });
  }
  std::printf("(c) 1 MiB range from the middle, over two segments\n");
  std::printf("%-44s %8.2f ms\n", "GET with Range", range.seconds * 1e3);
  std::printf("%-44s %8zu  (goal: at most 2)\n", "segments fetched", segments.size());
  std::printf("%-44s %8.2f MB\n", "block bytes the servers returned",
              static_cast<double>(block_bytes) / 1e6);

  // (b) uploads: a new file each round, so that no share is already there.
  std::filesystem::remove(plain);
  const std::filesystem::path upload = tmp.path() / "upload.bin";
  Measured web_put;
  double in_process_put = -1, restic_put = -1;
  for (int i = 0; i < kRounds; ++i) {
    bench::write_pattern_file(upload, kSize, 10 + i);
    Measured m = watched({"curl", "-sS", "-f", "-o", "/dev/null", "-H", "Expect:", "-T",
                          upload.string(), base + "uri"});
    if (web_put.seconds < 0 || (m.seconds >= 0 && m.seconds < web_put.seconds)) web_put = m;
    bench::write_pattern_file(upload, kSize, 20 + i);
    const auto start = bench::Steady::now();
    client.upload_file(upload);
    const double s = bench::seconds_since(start);
    if (in_process_put < 0 || s < in_process_put) in_process_put = s;
    const double r = bench::durable_restic_backup(tmp.path() / "restic-put", upload);
    if (r >= 0 && (restic_put < 0 || r < restic_put)) restic_put = r;
  }
  std::printf("(b) 256 MiB upload\n");
  row("PUT /uri through the gateway", web_put.seconds);
  row("the node's in-process upload", in_process_put);
  row("restic backup", restic_put);
  const double put_ratio = in_process_put / web_put.seconds;
  std::printf("%-44s %8.2f  (goal: at least 0.9): %s\n", "ratio gateway/in-process", put_ratio,
              met(put_ratio >= 0.9));
  if (restic_put > 0)
    std::printf("%-44s %8.2f  (goal: above 1): %s\n", "ratio gateway/restic (backup synced)",
                restic_put / web_put.seconds, met(restic_put > web_put.seconds));
  std::printf("%-44s %8ld MiB  (goal: under 64): %s\n", "node RSS added by the PUT",
              web_put.added_rss_kb / 1024, met(web_put.added_rss_kb < 64 * 1024));
  std::printf("load average at the end: %s\n", bench::load_average().c_str());
  client.stop();
  return ok && web_get.seconds > 0 && web_put.seconds > 0 ? 0 : 1;
}
