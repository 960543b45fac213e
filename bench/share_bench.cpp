// Immutable share upload and read throughput against raw pwrite/pread of
// the same bytes, and the cost of a write as the written-range set grows.
// Usage: share_bench [share size in MiB, default 1024]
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

double raw_write(const std::string& path, uint64_t size, size_t block, const Bytes& buf) {
  auto t = Clock::now();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  for (uint64_t off = 0; off < size; off += block) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block, size - off));
    if (::pwrite(fd, buf.data(), n, static_cast<off_t>(12 + off)) != static_cast<ssize_t>(n))
      std::abort();
  }
  ::close(fd);
  return bench::seconds_since(t);
}

double raw_read(const std::string& path, uint64_t size, size_t block) {
  Bytes buf(block, 0);
  auto t = Clock::now();
  for (uint64_t off = 0; off < size; off += block) {
    // One open per read, as the container does.
    int fd = ::open(path.c_str(), O_RDONLY);
    size_t n = static_cast<size_t>(std::min<uint64_t>(block, size - off));
    if (::pread(fd, buf.data(), n, static_cast<off_t>(12 + off)) != static_cast<ssize_t>(n))
      std::abort();
    ::close(fd);
  }
  return bench::seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib == 0) mib = 1;
  const uint64_t size = mib << 20;
  const size_t block = 128 * 1024;
  fs::path dir = fs::temp_directory_path() / ("share_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  boost::asio::io_context io;
  platform::clock::ManualClock clock(io.get_executor(), 0);
  auto server = std::make_shared<NullServer>();
  storage::LeaseInfo lease(0, LeaseRenewSecret(Bytes(32, 1)), LeaseCancelSecret(Bytes(32, 2)), 1e9);
  Bytes buf(block, 0x5a);

  std::string rawpath = (dir / "raw").string();
  double t_raw_w = raw_write(rawpath, size, block, buf);
  std::string inc = (dir / "incoming" / "0").string();
  std::string fin = (dir / "final" / "0").string();
  double t_w;
  {
    storage::BucketWriter bw(server, inc, fin, size, lease, clock);
    auto t = Clock::now();
    for (uint64_t off = 0; off < size; off += block) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(block, size - off));
      bw.write(static_cast<int64_t>(off), buf.view().substr(0, n));
    }
    bw.close();
    t_w = bench::seconds_since(t);
  }
  double t_raw_r = raw_read(rawpath, size, block);
  double t_r;
  {
    storage::BucketReader br(server, fin, StorageIndex(Bytes(16, 0)), ShareNum(0));
    auto t = Clock::now();
    for (uint64_t off = 0; off < size; off += block) br.read(static_cast<int64_t>(off), block);
    t_r = bench::seconds_since(t);
  }
  std::printf("block writes %zu B x %llu: %.3fs, raw %.3fs, ratio %.2f\n", block,
              static_cast<unsigned long long>(size / block), t_w, t_raw_w, t_w / t_raw_w);
  std::printf("block reads: %.3fs, raw %.3fs, ratio %.2f\n", t_r, t_raw_r, t_r / t_raw_r);
  fs::remove_all(dir / "final");
  fs::remove(rawpath);

  // Many small writes with gaps, so the written-range set keeps one range
  // per write: the last tenth should cost about what the first did.
  const size_t small = 100;
  const uint64_t nsmall = std::min<uint64_t>(size / (2 * small), 200000);
  Bytes sbuf(small, 0x33);
  double t_raw_s = 0;
  {
    int fd = ::open(rawpath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    auto t = Clock::now();
    for (uint64_t i = 0; i < nsmall; ++i) {
      int f2 = ::open(rawpath.c_str(), O_RDWR);
      if (::pwrite(f2, sbuf.data(), small, static_cast<off_t>(12 + 2 * small * i)) < 0)
        std::abort();
      ::close(f2);
    }
    t_raw_s = bench::seconds_since(t);
    ::close(fd);
  }
  std::vector<double> per(nsmall);
  double t_s;
  {
    storage::BucketWriter bw(server, inc, fin, 2 * small * nsmall, lease, clock);
    auto t = Clock::now();
    for (uint64_t i = 0; i < nsmall; ++i) {
      auto w = Clock::now();
      bw.write(static_cast<int64_t>(2 * small * i), sbuf);
      per[i] = bench::seconds_since(w);
    }
    t_s = bench::seconds_since(t);
    bw.abort();
  }
  uint64_t tenth = std::max<uint64_t>(nsmall / 10, 1);
  double first = 0, last = 0;
  for (uint64_t i = 0; i < tenth; ++i) {
    first += per[i];
    last += per[nsmall - 1 - i];
  }
  std::printf("small writes %zu B x %llu: %.3fs, raw %.3fs, ratio %.2f\n", small,
              static_cast<unsigned long long>(nsmall), t_s, t_raw_s, t_s / t_raw_s);
  std::printf("time per small write, last tenth / first tenth: %.2f\n", last / first);
  fs::remove_all(dir);
  return 0;
}
