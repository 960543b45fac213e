// A storage server with many shares: allocation plus close of small shares
// against the same file operations done raw, and the two crawlers' full
// walks against a raw walk of the tree (with the share headers and lease
// records read, for the lease checker), with the longest slice against its
// one-second budget.
// Usage: storage_bench [number of shares, default 100000]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "orvanta/storage/crawler.h"
#include "orvanta/storage/expirer.h"
#include "orvanta/storage/server.h"
#include "orvanta/util/base32.h"

namespace {

using namespace orvanta;
using bench::Steady;
namespace fs = std::filesystem;

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The raw limit of a crawl: list every prefix directory in order (all the
// bucket counter needs); with `read_leases`, also list each storage-index
// directory, open each share and read its header and lease records.
double raw_walk(const std::string& sharedir, bool read_leases) {
  auto t = Steady::now();
  char buf[512];
  for (const auto& prefix : storage::ShareCrawler::prefixes()) {
    std::string pdir = sharedir + "/" + prefix;
    auto buckets = listing(pdir);
    if (!read_leases) continue;
    for (const auto& si : buckets) {
      std::string sdir = pdir + "/" + si;
      for (const auto& sh : listing(sdir)) {
        std::string path = sdir + "/" + sh;
        int fd = ::open(path.c_str(), O_RDONLY);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
        if (::pread(fd, buf, 12, 0) != 12) std::abort();
        off_t lease_at = st.st_size > 72 ? st.st_size - 72 : 0;
        if (::pread(fd, buf, 72, lease_at) < 0) std::abort();
        ::close(fd);
      }
    }
  }
  return bench::seconds_since(t);
}

struct CrawlResult {
  double total = 0;
  double longest = 0;
  int slices = 0;
};

CrawlResult crawl(storage::ShareCrawler& c) {
  CrawlResult r;
  c.load_state();
  auto t = Steady::now();
  for (;;) {
    auto s = Steady::now();
    c.run_slice();
    r.longest = std::max(r.longest, bench::seconds_since(s));
    ++r.slices;
    if (c.get_state()["last-cycle-finished"].is_number()) break;
  }
  r.total = bench::seconds_since(t);
  return r;
}

// What allocate plus close does to the disk, done directly: make the
// incoming file with header, data and one lease record, make the final
// directory, rename, remove the emptied incoming directories.
double raw_uploads(const std::string& root, const std::vector<Bytes>& sis, const Bytes& data) {
  const Bytes record(72, 0x11);
  auto t = Steady::now();
  for (const auto& si : sis) {
    std::string dir = util::storage_index_to_dir(si);
    std::string inc = root + "/incoming/" + dir;
    std::string fin = root + "/" + dir;
    fs::create_directories(inc);
    fs::create_directories(fin);
    int fd = ::open((inc + "/0").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    char header[12] = {0, 0, 0, 2, 0, 0, 4, 0, 0, 0, 0, 1};
    if (fd < 0 || ::pwrite(fd, header, 12, 0) != 12 ||
        ::pwrite(fd, record.data(), 72, static_cast<off_t>(12 + data.size())) != 72 ||
        ::pwrite(fd, data.data(), data.size(), 12) != static_cast<ssize_t>(data.size()))
      std::abort();
    ::close(fd);
    if (::rename((inc + "/0").c_str(), (fin + "/0").c_str()) != 0) std::abort();
    (void)::rmdir(inc.c_str());
    (void)::rmdir(fs::path(inc).parent_path().c_str());
  }
  return bench::seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  if (n < 1000) n = 1000;
  const long timed = std::min<long>(10000, n);
  fs::path dir = fs::temp_directory_path() / ("storage_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  boost::asio::io_context io;
  platform::clock::ManualClock clock(io.get_executor(), 1.7e9);

  std::mt19937_64 rng(42);
  std::vector<Bytes> sis(static_cast<size_t>(n));
  for (auto& si : sis) {
    si = Bytes(16, 0);
    for (size_t i = 0; i < 16; ++i) si.udata()[i] = static_cast<uint8_t>(rng());
  }
  const Bytes data(1024, 0x5a);
  const LeaseRenewSecret renew(Bytes(32, 1));
  const LeaseCancelSecret cancel(Bytes(32, 2));
  const ShareNum share0(0);

  storage::StorageServerOptions opts;
  opts.disk_stats = util::unknown_disk_stats();
  auto ss =
      storage::StorageServer::create((dir / "storage").string(), Nodeid(Bytes(20, 7)), clock, opts);
  auto upload = [&](const Bytes& si) {
    auto r = ss->allocate_buckets(StorageIndex(si), renew, cancel, {share0},
                                  static_cast<int64_t>(data.size()));
    auto& w = r.writers.at(share0);
    w->write(0, data);
    w->close();
  };

  std::vector<Bytes> raw_sis(sis.begin(), sis.begin() + timed);
  for (auto& si : raw_sis) si.udata()[15] ^= 0xff;
  double t_raw = raw_uploads((dir / "raw").string(), raw_sis, data);
  auto t = Steady::now();
  for (long i = 0; i < timed; ++i) upload(sis[static_cast<size_t>(i)]);
  double t_up = bench::seconds_since(t);
  fs::remove_all(dir / "raw");
  std::printf("allocate+close of %ld shares of %zu B: %.1f us each, raw %.1f us, ratio %.2f\n",
              timed, data.size(), 1e6 * t_up / static_cast<double>(timed),
              1e6 * t_raw / static_cast<double>(timed), t_up / t_raw);

  for (long i = timed; i < n; ++i) upload(sis[static_cast<size_t>(i)]);
  io.poll();  // let go of the closed writers

  const std::string sharedir = ss->sharedir();
  // Warm the directory cache once so that both walks see the same state.
  raw_walk(sharedir, true);
  double t_list = raw_walk(sharedir, false);
  double t_read = raw_walk(sharedir, true);

  storage::BucketCountingCrawler counter(clock, sharedir, (dir / "bc.state.json").string());
  CrawlResult bc = crawl(counter);
  std::printf(
      "bucket counter over %ld shares: %.3fs in %d slices, raw listing %.3fs, ratio %.2f; "
      "longest slice %.3fs, ratio to the 1 s budget %.2f\n",
      n, bc.total, bc.slices, t_list, bc.total / t_list, bc.longest, bc.longest / 1.0);

  storage::ExpirationSettings expiry;
  storage::LeaseCheckingCrawler checker(clock, sharedir, (dir / "lc.state.json").string(),
                                        (dir / "lc.history.json").string(), expiry);
  CrawlResult lc = crawl(checker);
  std::printf(
      "lease checker over %ld shares: %.3fs in %d slices, raw header+lease reads %.3fs, ratio "
      "%.2f; longest slice %.3fs, ratio to the 1 s budget %.2f\n",
      n, lc.total, lc.slices, t_read, lc.total / t_read, lc.longest, lc.longest / 1.0);

  ss.reset();
  fs::remove_all(dir);
  return 0;
}
