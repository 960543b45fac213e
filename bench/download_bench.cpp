// A download of a 256 MiB file, decrypted into a file, from 10 storage node
// processes on loopback over the HTTP storage protocol (HTTPS), against
// `restic restore` of the same file from a local repository and, as a
// reference, the same download from in-process storage servers (the same
// share files, no network). Rounds interleaved; each side writes a file
// that did not exist before into the page cache, none syncs.
//
// Printed beside the speeds: CPU per MiB of the client's loop thread, its
// CPU pool and the storage processes; the bound this machine allows for the
// work, from its primitives measured in the same run; the peak RSS the
// download adds to this process (the client) and the longest loop stall.
//
// Usage: download_bench [rounds]   (default 3)
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_cpu.h"
#include "bench_loop.h"
#include "bench_nodes.h"
#include "bench_util.h"
#include "orvanta/immutable/filenode.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/testing/grid.h"
#include "platform/base/allocator.h"
#include "platform/clock/clock.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace im = orvanta::immutable;
namespace t = orvanta::testing;
using orvanta::Bytes;
using orvanta::BytesView;

constexpr size_t FILE_SIZE = 256 * 1024 * 1024;
constexpr int NODES = 10;

// Writes what it is given to a file.
class FileConsumer final : public orvanta::IConsumer {
 public:
  explicit FileConsumer(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}
  void registerProducer(std::shared_ptr<orvanta::IProducer>, bool) override {}
  void write(BytesView d) override { out_.write(d.data(), static_cast<std::streamsize>(d.size())); }
  void unregisterProducer() override {}

 private:
  std::ofstream out_;
};

void write_random_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  constexpr size_t CHUNK = 1 << 20;
  for (size_t done = 0; done < FILE_SIZE; done += CHUNK) {
    const Bytes b = t::random_bytes(CHUNK, static_cast<uint32_t>(done / CHUNK));
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
  }
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
      return false;
  }
  return fa.eof() && fb.eof();
}

// Uploads `source` through `broker`; the file's capability.
Bytes upload(asio::io_context& io, platform::clock::Clock& clock,
             std::shared_ptr<orvanta::IStorageBroker> broker, const fs::path& source) {
  bench::UploaderClient client;
  client.broker = std::move(broker);
  auto uploader = std::make_shared<im::Uploader>(std::nullopt, nullptr, nullptr, clock);
  uploader->set_client(&client);
  uploader->start_service();
  auto in = std::make_shared<std::ifstream>(source, std::ios::binary);
  auto results =
      bench::run(io, uploader->upload(std::make_shared<im::FileHandle>(in, Bytes("secret"))));
  bench::run(io, uploader->stop_service());
  return results->get_uri();
}

struct DownloadRun {
  double seconds = 0;
  double worst_stall = 0;
  long added_peak_kb = 0;
  bench::CpuUse cpu;
};

// One whole read through an immutable file node, decrypted into `out`.
DownloadRun download(asio::io_context& io, platform::clock::Clock& clock,
                     std::shared_ptr<orvanta::IStorageBroker> broker, const Bytes& cap,
                     const fs::path& out, bench::CpuMeter& meter) {
  DownloadRun r;
  auto uri = orvanta::CHKFileURI::init_from_string(cap);
  const long before = bench::status_kb("VmRSS");
  bench::reset_peak_rss();
  auto running = std::make_shared<bool>(true);
  auto worst = std::make_shared<double>(0);
  asio::co_spawn(io, bench::watch_stalls(running, worst), asio::detached);
  meter.start();
  const auto start = bench::Steady::now();
  {
    auto node = std::make_shared<im::ImmutableFileNode>(
        uri, std::move(broker), nullptr, std::weak_ptr<im::downloader::ITerminator>{},
        std::weak_ptr<orvanta::History>{}, clock);
    bench::run(io, node->read(std::make_shared<FileConsumer>(out)));
  }
  r.seconds = bench::seconds_since(start);
  r.cpu = meter.stop();
  *running = false;
  r.worst_stall = *worst;
  r.added_peak_kb = bench::status_kb("VmHWM") - before;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  platform::tune_allocator();  // as the node does
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  platform::testing::TempDir dir;
  // Storage nodes first, before this process has any threads.
  bench::StorageNodes nodes(dir.path(), NODES);
  const fs::path source = dir.path() / "source";
  write_random_file(source);
  const double mib = FILE_SIZE / 1048576.0;
  const double mb = FILE_SIZE / 1e6;

  int status = 0;
  try {
    // The client's loop and the nodes it reaches over HTTPS.
    asio::io_context io{1};
    platform::clock::RealClock clock(io.get_executor());
    const Bytes cap = upload(io, clock, bench::http_broker(io, clock, nodes.nurls), source);
    // The same shares in in-process servers.
    t::TestGrid grid({.servers = NODES});
    if (upload(io, clock, grid.broker(), source) != cap)
      throw std::runtime_error("the two uploads made different capabilities");
    // restic's repository of the same file.
    const bench::ResticRepo restic(dir.path() / "restic");
    if (restic.init().seconds < 0 || restic.backup(source).seconds < 0)
      throw std::runtime_error("restic is missing or failed (tools/install-deps installs it)");
    malloc_trim(0);
    ::sync();
    const bench::Primitives prim = bench::measure_primitives(dir.path());
    const std::string load_before = bench::load_average();

    bench::CpuMeter over_https(nodes.pids()), in_process;
    DownloadRun https_best, local_best;
    auto keep = [](DownloadRun& best, const DownloadRun& r) {
      if (best.seconds == 0 || r.seconds < best.seconds) best = r;
      best.added_peak_kb = std::max(best.added_peak_kb, r.added_peak_kb);
    };
    const fs::path ours_out = dir.path() / "ours", local_out = dir.path() / "local";
    const fs::path restored = dir.path() / "restored";
    bench::ProgramRun restic_best;
    bool restic_ok = true;
    const std::vector<bench::Rounds> r = bench::interleaved(
        rounds, {{[&] { fs::remove(ours_out); },
                  [&] {
                    keep(https_best, download(io, clock, bench::http_broker(io, clock, nodes.nurls),
                                              cap, ours_out, over_https));
                  }},
                 {[&] { fs::remove_all(restored); },
                  [&] {
                    const bench::ProgramRun run = restic.restore(restored);
                    restic_ok = restic_ok && run.seconds >= 0;
                    if (restic_best.seconds < 0 || run.seconds < restic_best.seconds)
                      restic_best = run;
                  }},
                 {[&] { fs::remove(local_out); },
                  [&] {
                    keep(local_best,
                         download(io, clock, grid.broker(), cap, local_out, in_process));
                  }}});
    const std::string load_after = bench::load_average();
    const bool ours_ok = same_file(source, ours_out);
    const bool local_ok = same_file(source, local_out);
    restic_ok = restic_ok && same_file(source, restored / source.relative_path());

    std::printf(
        "download of %zu MiB, 3 of 10, decrypted into a file; %d rounds interleaved; load %s "
        "before, %s after\n",
        FILE_SIZE >> 20, rounds, load_before.c_str(), load_after.c_str());
    std::printf("%-40s %7.1f MB/s %5s  %s%s\n", "10 storage processes over HTTPS", mb / r[0].best,
                r[0].spread().c_str(), bench::per_mib(https_best.cpu, mib).c_str(),
                ours_ok ? "" : "  WRONG BYTES");
    bench::CpuUse restic_use;
    restic_use.program = restic_best.cpu_seconds;
    std::printf("%-40s %7.1f MB/s %5s  %s%s\n", "restic restore", mb / r[1].best,
                r[1].spread().c_str(), bench::per_mib(restic_use, mib).c_str(),
                restic_ok ? "" : "  WRONG BYTES");
    std::printf("%-40s %7.1f MB/s %5s  %s%s\n", "in-process servers (reference)", mb / r[2].best,
                r[2].spread().c_str(), bench::per_mib(local_best.cpu, mib).c_str(),
                local_ok ? "" : "  WRONG BYTES");
    std::printf("%-40s %7.2f  (goal: at least 3)\n", "speed ours/restic", r[1].best / r[0].best);
    std::printf("%-40s %7.2f  (goal: at least 0.8)\n", "speed ours/in-process",
                r[2].best / r[0].best);
    // Per byte of the file: a page-cache read and a TLS seal by a storage
    // process; a TLS open, the block hash, the segment hash, AES and a
    // page-cache write by the client (systematic shares need no decoding).
    const double work =
        prim.page_read + 2 * prim.tls_record + 2 * prim.sha256 + prim.aes_ctr + prim.page_write;
    bench::print_primitives(prim);
    std::printf(
        "machine's bound: a page-cache read, TLS both ways, two hashes, AES and a page-cache write "
        "per byte over %u cores %.0f MB/s; ours/bound %.2f\n",
        bench::cores(), bench::bound_mb_s(work), mb / r[0].best / bench::bound_mb_s(work));
    std::printf("client peak RSS added by a download %6.1f MiB, restic's peak RSS %6.1f MiB\n",
                static_cast<double>(https_best.added_peak_kb) / 1024.0,
                static_cast<double>(restic_best.peak_rss_kb) / 1024.0);
    std::printf("longest loop stall over HTTPS %5.1f ms\n", https_best.worst_stall * 1e3);
    if (!ours_ok || !local_ok || !restic_ok) status = 1;
  } catch (const std::exception& e) {
    std::printf("download benchmark failed: %s\n", e.what());
    status = 1;
  }
  return status;
}
