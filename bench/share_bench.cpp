// Immutable share upload and read throughput against raw pwrite/pread of
// the same bytes, and the cost of a write as the written-range set grows.
// Usage: share_bench [share size in MiB, default 256]
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "orvanta/storage/immutable.h"

namespace {

using namespace orvanta;
using Clock = bench::Steady;
namespace fs = std::filesystem;

struct NullServer : storage::BucketServer {
  void bucket_writer_closed(storage::BucketWriter&, uint64_t) override {}
  void count(std::string_view) override {}
  void add_latency(std::string_view, double) override {}
  void advise_corrupt_share(BytesView, const StorageIndex&, ShareNum, BytesView) override {}
};

constexpr int kRounds = 5;

// Writes the payload from offset 12, leaving a gap in front the size of a share header, so that
// offsets line up with a real share. buf must hold at least block bytes, because every write
// starts again at its beginning.
void raw_write(const std::string& path, uint64_t size, size_t block, const Bytes& buf) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  for (uint64_t off = 0; off < size; off += block) {
    // Trims the last write when size is not a multiple of block: 300 KiB in 128 KiB blocks gives
    // 128, 128 and 44.
    size_t n = static_cast<size_t>(std::min<uint64_t>(block, size - off));
    // A failed open is caught here too, since pwrite on descriptor -1 returns -1.
    if (::pwrite(fd, buf.data(), n, static_cast<off_t>(12 + off)) != static_cast<ssize_t>(n))
      std::abort();
  }
  ::close(fd);
}

void raw_read(const std::string& path, uint64_t size, size_t block) {
  Bytes buf(block, 0);
  for (uint64_t off = 0; off < size; off += block) {
    // One open per read, as the container does.
    int fd = ::open(path.c_str(), O_RDONLY);
    size_t n = static_cast<size_t>(std::min<uint64_t>(block, size - off));
    if (::pread(fd, buf.data(), n, static_cast<off_t>(12 + off)) != static_cast<ssize_t>(n))
      std::abort();
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0, which the next line turns into 1 MiB.
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  if (mib == 0) mib = 1;
  // 256 MiB becomes 268435456 bytes, or 2048 blocks. A whole number of MiB always divides evenly
  // by 128 KiB, so the printed block count is exact and the reader is never asked for a partial
  // block.
  const uint64_t size = mib << 20;
  const size_t block = 128 * 1024;
  fs::path dir = fs::temp_directory_path() / ("share_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  boost::asio::io_context io;
  platform::clock::ManualClock clock(io.get_executor(), 0);
  auto server = std::make_shared<NullServer>();
  storage::LeaseInfo lease(0, LeaseRenewSecret(Bytes(32, 1)), LeaseCancelSecret(Bytes(32, 2)), 1e9);
  Bytes buf(block, 0x5a);

  // Each pass starts from the same state: its file removed and every dirty
  // page of the previous pass written back (untimed), so that no pass pays
  // for another's writeback.
  std::string rawpath = (dir / "raw").string();
  std::string inc = (dir / "incoming" / "0").string();
  std::string fin = (dir / "final" / "0").string();
  // Builds the untimed step run ahead of a round. The path is copied into the returned closure,
  // which outlives this call's parameter. Removing a file that does not exist yet is not an error,
  // so the first round needs no special case.
  auto clean = [&](const std::string& path) {
    return [&, path] {
      fs::remove(path);
      ::sync();
    };
  };
  auto raw_w =
      bench::rounds_of(kRounds, clean(rawpath), [&] { raw_write(rawpath, size, block, buf); });
  // Construction and close are timed along with the writes, as raw_write times its own open and
  // close. The file left at fin by the last round is what the read pass opens.
  auto ours_w = bench::rounds_of(kRounds, clean(fin), [&] {
    storage::BucketWriter bw(server, inc, fin, size, lease, clock);
    for (uint64_t off = 0; off < size; off += block) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(block, size - off));
      bw.write(static_cast<int64_t>(off), buf.view().substr(0, n));
    }
    bw.close();
  });
  // Both files were just written: both are in the page cache.
  auto none = [] {};
  auto raw_r = bench::rounds_of(kRounds, none, [&] { raw_read(rawpath, size, block); });
  auto ours_r = bench::rounds_of(kRounds, none, [&] {
    storage::BucketReader br(server, fin, StorageIndex(Bytes(16, 0)), ShareNum(0));
    for (uint64_t off = 0; off < size; off += block) br.read(static_cast<int64_t>(off), block);
  });
  std::printf("block writes %zu B x %llu (best of %d): %.3fs (%s), raw %.3fs (%s), ratio %.2f\n",
              block, static_cast<unsigned long long>(size / block), kRounds, ours_w.best,
              ours_w.spread().c_str(), raw_w.best, raw_w.spread().c_str(),
              ours_w.best / raw_w.best);
  std::printf("block reads (best of %d): %.3fs (%s), raw %.3fs (%s), ratio %.2f\n", kRounds,
              ours_r.best, ours_r.spread().c_str(), raw_r.best, raw_r.spread().c_str(),
              ours_r.best / raw_r.best);
  fs::remove_all(dir / "final");
  fs::remove(rawpath);

  // Many small writes with gaps, so the written-range set keeps one range
  // per write: the last tenth should cost about what the first did.
  const size_t small = 100;
  // Each write takes 200 bytes of the share, 100 written and 100 skipped. 1 MiB gives 5242 writes;
  // the default 256 MiB would give 1342177 and is capped at 200000.
  const uint64_t nsmall = std::min<uint64_t>(size / (2 * small), 200000);
  Bytes sbuf(small, 0x33);
  auto raw_s = bench::rounds_of(kRounds, clean(rawpath), [&] {
    int fd = ::open(rawpath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    for (uint64_t i = 0; i < nsmall; ++i) {
      // The outer descriptor only creates and empties the file; opening again for each write puts
      // that cost into the raw figure.
      int f2 = ::open(rawpath.c_str(), O_RDWR);
      if (::pwrite(f2, sbuf.data(), small, static_cast<off_t>(12 + 2 * small * i)) < 0)
        std::abort();
      ::close(f2);
    }
    ::close(fd);
  });
  // Every round overwrites these times, so the tenths compared below come from the last round, not
  // the best one.
  std::vector<double> per(nsmall);
  auto ours_s = bench::rounds_of(
      kRounds, [] { ::sync(); },
      [&] {
        storage::BucketWriter bw(server, inc, fin, 2 * small * nsmall, lease, clock);
        for (uint64_t i = 0; i < nsmall; ++i) {
          auto w = Clock::now();
          bw.write(static_cast<int64_t>(2 * small * i), sbuf);
          per[i] = bench::seconds_since(w);
        }
        // Ends the round without completing the share. The setup step only syncs and removes
        // nothing, so the next round depends on this to reuse the same two paths.
        bw.abort();
      });
  // With 200000 writes this compares entries 0 to 19999 with 180000 to 199999. The floor of 1
  // keeps the sums from being empty.
  uint64_t tenth = std::max<uint64_t>(nsmall / 10, 1);
  double first = 0, last = 0;
  for (uint64_t i = 0; i < tenth; ++i) {
    first += per[i];
    last += per[nsmall - 1 - i];
  }
  std::printf("small writes %zu B x %llu (best of %d): %.3fs (%s), raw %.3fs (%s), ratio %.2f\n",
              small, static_cast<unsigned long long>(nsmall), kRounds, ours_s.best,
              ours_s.spread().c_str(), raw_s.best, raw_s.spread().c_str(),
              ours_s.best / raw_s.best);
  // A value near 1 means a write costs the same however many ranges are held; one that climbs with
  // the share size points to a cost growing with the set.
  std::printf("time per small write, last tenth / first tenth (last round): %.2f\n", last / first);
  fs::remove_all(dir);
  return 0;
}
