// A convergent upload of a 256 MiB file to 10 storage node processes on
// loopback over the HTTP storage protocol (HTTPS), against `restic backup`
// of the same file to a local repository, rounds interleaved.
//
// Both sides do the same durable work and are timed alike: ours from making
// the client (its connections and version probes) to the last share closed,
// restic from its start (opening the repository) to its exit, each followed
// by an fsync of every file and directory it wrote, counted, so that
// neither leaves unwritten data behind (and others' writes on the machine
// are not waited for). Each round uploads under another convergence secret (new storage
// index) into storage emptied before it, and restic backs up into a new
// repository.
//
// Printed beside the speeds: CPU per MiB of the client's loop thread, its
// CPU pool and the storage processes; the bound this machine allows for the
// work, from its primitives measured in the same run; the client's peak RSS
// and the longest loop stall.
//
// Usage: upload_bench [rounds]   (default 3)
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_cpu.h"
#include "bench_loop.h"
#include "bench_nodes.h"
#include "bench_util.h"
#include "orvanta/immutable/upload.h"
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
constexpr double K = 3, N = 10;

struct UploadRun {
  double seconds = 0;
  double sync_seconds = 0;
  double worst_stall = 0;
  int pushed_shares = 0;
  std::map<std::string, double> timings;
  bench::CpuUse cpu;
};

// One durable upload by a new client, timed from the client's making.
UploadRun upload(const bench::StorageNodes& nodes, const fs::path& file, const Bytes& secret,
                 bench::CpuMeter& meter) {
  UploadRun r;
  meter.start();
  const auto start = bench::Steady::now();
  {
    asio::io_context io{1};
    platform::clock::RealClock clock(io.get_executor());
    auto broker = bench::http_broker(io, clock, nodes.nurls);
    bench::UploaderClient client;
    client.broker = broker;
    auto uploader = std::make_shared<im::Uploader>(std::nullopt, nullptr, nullptr, clock);
    uploader->set_client(&client);
    uploader->start_service();
    auto running = std::make_shared<bool>(true);
    auto worst = std::make_shared<double>(0);
    asio::co_spawn(io, bench::watch_stalls(running, worst), asio::detached);
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    auto results = bench::run(io, uploader->upload(std::make_shared<im::FileHandle>(in, secret)));
    *running = false;
    r.worst_stall = *worst;
    r.pushed_shares = results->get_pushed_shares();
    r.timings = results->get_timings();
    bench::run(io, uploader->stop_service());
  }
  const auto synced = bench::Steady::now();
  for (const auto& d : nodes.dirs()) bench::sync_tree(d);
  r.sync_seconds = bench::seconds_since(synced);
  r.seconds = bench::seconds_since(start);
  r.cpu = meter.stop();
  return r;
}

void write_random_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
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

const char* met(bool yes) { return yes ? "met" : "not met"; }

}  // namespace

int main(int argc, char** argv) {
  platform::tune_allocator();  // as the node does
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  platform::testing::TempDir dir;
  // Storage nodes first, before this process has any threads.
  bench::StorageNodes nodes(dir.path(), NODES);
  const fs::path file = dir.path() / "file";
  write_random_file(file);
  ::sync();
  const std::string load_before = bench::load_average();
  const bench::Primitives prim = bench::measure_primitives(dir.path());
  const double mib = FILE_SIZE / 1048576.0;
  const double mb = FILE_SIZE / 1e6;

  int status = 0;
  try {
    bench::CpuMeter meter(nodes.pids());
    UploadRun best;
    std::vector<UploadRun> ours_runs;
    int round = 0;
    bench::ProgramRun restic_best;
    std::vector<double> restic_cpu;
    double restic_sync = 0;
    const fs::path repo_dir = dir.path() / "restic";
    const long base_kb = bench::status_kb("VmRSS");
    bench::reset_peak_rss();
    bool restic_ok = true;
    const std::vector<bench::Rounds> r = bench::interleaved(
        rounds, {{[&] {
                    nodes.remove_shares();
                    ::sync();
                  },
                  [&] {
                    ours_runs.push_back(
                        upload(nodes, file, Bytes("secret" + std::to_string(round++)), meter));
                  }},
                 {[&] {
                    fs::remove_all(repo_dir);
                    restic_ok = restic_ok && bench::ResticRepo(repo_dir).init().seconds >= 0;
                    ::sync();
                  },
                  [&] {
                    const auto t = bench::Steady::now();
                    bench::ProgramRun run = bench::ResticRepo(repo_dir).backup(file);
                    const auto s = bench::Steady::now();
                    bench::sync_tree(repo_dir);
                    restic_sync = bench::seconds_since(s);
                    restic_ok = restic_ok && run.seconds >= 0;
                    run.seconds = bench::seconds_since(t);
                    restic_cpu.push_back(run.cpu_seconds);
                    if (restic_best.seconds < 0 || run.seconds < restic_best.seconds)
                      restic_best = run;
                  }}});
    const long peak_kb = bench::status_kb("VmHWM");
    if (!restic_ok)
      throw std::runtime_error("restic is missing or failed (tools/install-deps installs it)");
    for (const auto& u : ours_runs)
      if (best.seconds == 0 || u.seconds < best.seconds) best = u;
    const std::string load_after = bench::load_average();

    std::printf(
        "convergent upload of %zu MiB, 3 of 10, to %d storage node processes over HTTPS, shares "
        "durable; %d rounds interleaved; load %s before, %s after\n",
        FILE_SIZE >> 20, NODES, rounds, load_before.c_str(), load_after.c_str());
    std::printf("%-34s %7.1f MB/s %5s  (sync after %.2f s)  %s\n", "upload (from client start)",
                mb / r[0].best, r[0].spread().c_str(), best.sync_seconds,
                bench::per_mib(best.cpu, mib).c_str());
    bench::CpuUse restic_use;
    restic_use.program = restic_best.cpu_seconds;
    std::printf("%-34s %7.1f MB/s %5s  (sync after %.2f s)  %s\n", "restic backup (from its start)",
                mb / r[1].best, r[1].spread().c_str(), restic_sync,
                bench::per_mib(restic_use, mib).c_str());
    const double vs_restic = r[1].best / r[0].best;
    std::printf("%-34s %7.2f  (goal: at least 1.5): %s\n", "speed ours/restic", vs_restic,
                met(vs_restic >= 1.5));

    // Per input byte: the convergence hash, the crypttext hash, the segment
    // hashes and N/k block hashes; AES once; the coding; N/k bytes sealed by
    // the client, opened by a storage process and written to its page cache.
    const double hashes = 3 + N / K;
    const double work = hashes * prim.sha256 + prim.aes_ctr + prim.encode +
                        N / K * (2 * prim.tls_record + prim.page_write);
    const double machine = bench::bound_mb_s(work);
    // The convergence hash must end before encryption starts, and the
    // crypttext hash runs through the file in order: two passes in a row.
    const double critical = 1 / (2 * prim.sha256) / 1e6;
    const double bound = std::min(machine, critical);
    bench::print_primitives(prim);
    std::printf(
        "machine's bound: %.2f bytes hashed per byte, AES, coding, TLS both ways and page-cache "
        "writes of %.2f bytes over %u cores %.0f MB/s; critical path (two hash passes in a row) "
        "%.0f MB/s\n",
        hashes, N / K, bench::cores(), machine, critical);
    const double vs_bound = mb / r[0].best / bound;
    std::printf("%-34s %7.2f  (goal: at least 0.6): %s\n", "speed ours/bound", vs_bound,
                met(vs_bound >= 0.6));
    double worst_stall = 0;
    for (const auto& u : ours_runs) worst_stall = std::max(worst_stall, u.worst_stall);
    std::printf(
        "client peak RSS %6.1f MiB (%.1f MiB before; goal: under 64 MiB): %s; restic's %6.1f "
        "MiB\n",
        static_cast<double>(peak_kb) / 1024.0, static_cast<double>(base_kb) / 1024.0,
        met(peak_kb < 64 * 1024), static_cast<double>(restic_best.peak_rss_kb) / 1024.0);
    std::printf(
        "longest loop stall %5.1f ms in the best round, %5.1f ms in any (goal: at most 50 ms): "
        "%s\n",
        best.worst_stall * 1e3, worst_stall * 1e3, met(worst_stall <= 0.05));
    std::printf("%d shares pushed; seconds:", best.pushed_shares);
    for (const auto& [name, t] : best.timings) std::printf(" %s %.2f", name.c_str(), t);
    std::printf("\n");
  } catch (const std::exception& e) {
    std::printf("upload benchmark failed: %s\n", e.what());
    status = 1;
  }
  return status;
}
