// A convergent upload of a 256 MiB file to 10 storage nodes on loopback
// over the HTTP storage protocol, against `restic backup` of the same file
// to a local repository, in the same run. Each storage node is a process of
// its own running the node's storage server behind its HTTPS listener; this
// process is only the uploading client, so its peak RSS is the client's.
// Also the longest event-loop stall during the upload (the lateness of a
// 10 ms timer) and the loop thread's CPU time, which bounds the speed.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_loop.h"
#include "bench_nodes.h"
#include "bench_util.h"
#include "orvanta/immutable/grid_test_support.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/storage/http_client.h"
#include "orvanta/storage/http_test_support.h"
#include "orvanta/storage/storage_client.h"
#include "platform/base/allocator.h"
#include "platform/clock/clock.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace im = orvanta::immutable;
using orvanta::Bytes;

constexpr size_t FILE_SIZE = 256 * 1024 * 1024;
constexpr int NODES = 10;

using bench::run;
using bench::status_kb;
using bench::watch_stalls;

struct UploadResult {
  double seconds = 0;
  double worst_stall = 0;
  int pushed_shares = 0;
  std::map<std::string, double> timings;
  double loop_user = 0;  // the loop thread's CPU time during the upload
  double loop_system = 0;
};

UploadResult upload(const std::vector<std::string>& nurls, const fs::path& file) {
  asio::io_context io{1};
  platform::clock::RealClock clock(io.get_executor());
  auto broker = bench::http_broker(io, clock, nurls);
  bench::UploaderClient client;
  client.broker = broker;
  auto uploader = std::make_shared<im::Uploader>(std::nullopt, nullptr, nullptr, clock);
  uploader->set_client(&client);
  uploader->start_service();

  auto running = std::make_shared<bool>(true);
  auto worst = std::make_shared<double>(0);
  asio::co_spawn(io, watch_stalls(running, worst), asio::detached);
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  struct rusage ru0 {
  }, ru1{};
  getrusage(RUSAGE_THREAD, &ru0);
  const auto start = bench::Steady::now();
  auto results = run(io, uploader->upload(std::make_shared<im::FileHandle>(in, Bytes("secret"))));
  UploadResult r{bench::seconds_since(start), *worst, results->get_pushed_shares(),
                 results->get_timings()};
  getrusage(RUSAGE_THREAD, &ru1);
  auto secs = [](const timeval& a, const timeval& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) +
           static_cast<double>(b.tv_usec - a.tv_usec) / 1e6;
  };
  r.loop_user = secs(ru0.ru_utime, ru1.ru_utime);
  r.loop_system = secs(ru0.ru_stime, ru1.ru_stime);
  *running = false;
  run(io, uploader->stop_service());
  return r;
}

}  // namespace

int main() {
  platform::tune_allocator();  // as the node does
  platform::testing::TempDir dir;
  // Storage nodes first, before this process has any threads.
  bench::StorageNodes nodes(dir.path(), NODES);
  const auto& nurls = nodes.nurls;

  const fs::path file = dir.path() / "file";
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(7);
    std::string chunk(1 << 20, '\0');
    for (size_t done = 0; done < FILE_SIZE; done += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(chunk.data() + i, &v, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  const long base_kb = status_kb("VmRSS");

  int status = 0;
  try {
    const UploadResult ours = upload(nurls, file);
    const long peak_kb = status_kb("VmHWM");
    const bench::ProgramRun theirs = bench::restic_backup(dir.path() / "restic", file);
    if (theirs.seconds < 0)
      throw std::runtime_error("restic is missing or failed (tools/install-deps installs it)");
    const double restic = theirs.seconds;
    const double mb = FILE_SIZE / 1e6;
    std::printf("convergent upload of %zu MiB, 3 of 10, to %d storage node processes over HTTPS\n",
                FILE_SIZE >> 20, NODES);
    std::printf("upload %7.1f MB/s  restic backup %7.1f MB/s  speed ours/restic %5.2f\n",
                mb / ours.seconds, mb / restic, restic / ours.seconds);
    std::printf(
        "client peak RSS %6.1f MiB (%.1f MiB before the upload), restic's %6.1f MiB  longest loop "
        "stall %5.1f ms\n",
        static_cast<double>(peak_kb) / 1024.0, static_cast<double>(base_kb) / 1024.0,
        static_cast<double>(theirs.peak_rss_kb) / 1024.0, ours.worst_stall * 1e3);
    std::printf("loop thread CPU during the upload: user %.2f s, system %.2f s (of %.2f s)\n",
                ours.loop_user, ours.loop_system, ours.seconds);
    std::printf("%d shares pushed; seconds:", ours.pushed_shares);
    for (const auto& [name, t] : ours.timings) std::printf(" %s %.2f", name.c_str(), t);
    std::printf("\n");
  } catch (const std::exception& e) {
    std::printf("upload benchmark failed: %s\n", e.what());
    status = 1;
  }
  return status;
}
