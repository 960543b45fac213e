// The download engine over in-process storage servers (real share files,
// no network), against a raw limit measured in the same run: the least work
// any download of the file must do -- read k blocks per segment from the
// share files, check their block hashes, erasure-decode them and check the
// segment's hash -- done in one straight loop. A second row takes the blocks
// from shares that need real decoding. Also the peak RSS the download adds.
//
// The grid-level benchmark against a backup tool's restore runs on the
// local grid of real nodes.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench_util.h"
#include "orvanta/codec.h"
#include "orvanta/immutable/downloader/test_support.h"
#include "orvanta/util/hashutil.h"

namespace {

namespace dl = orvanta::immutable::downloader;
namespace t = orvanta::immutable::downloader::testing;
using orvanta::Bytes;
using orvanta::BytesView;

constexpr size_t FILE_SIZE = 64 * 1024 * 1024;
constexpr int K = 3;
constexpr int N = 10;

// A "kB" line of /proc/self/status (VmHWM: peak resident size, VmRSS: now).
long status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}
// Lets VmHWM start again from the current size (Linux).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Hashes what it is given, keeping nothing.
class HashingConsumer final : public orvanta::IConsumer {
 public:
  orvanta::util::SHA256dHasher hasher = orvanta::util::crypttext_hasher();
  uint64_t bytes = 0;
  void registerProducer(std::shared_ptr<orvanta::IProducer>, bool) override {}
  void write(BytesView d) override {
    hasher.update(d);
    bytes += d.size();
  }
  void unregisterProducer() override {}
};

// The raw limit: every segment's blocks of `shnums` read from the share
// files, block hashes, decode, segment hash.
double raw_download(t::DownloadGrid& grid, const t::TestFile& f, std::vector<int> shnums) {
  const auto off = f.layout()->offsets();
  std::vector<std::ifstream> files;
  for (int s : shnums) files.emplace_back(grid.share_path(grid.holder(f, s), f, s), std::ios::binary);
  return bench::best_of(3, [&] {
    for (uint64_t seg = 0; seg < f.sizes.num_segments; ++seg) {
      const bool tail = seg + 1 == f.sizes.num_segments;
      const uint64_t len = tail ? f.sizes.tail_block_size : f.sizes.block_size;
      std::vector<Bytes> blocks;
      for (auto& in : files) {
        Bytes b(len, 0);
        in.seekg(static_cast<std::streamoff>(12 + off.data + seg * f.sizes.block_size));
        in.read(b.data(), static_cast<std::streamsize>(len));
        orvanta::util::block_hash(b);
        blocks.push_back(std::move(b));
      }
      auto pieces = orvanta::erasure_decode(K, N, std::move(blocks), shnums);
      Bytes segment;
      for (const auto& p : pieces) segment.append(p);
      segment.resize(tail ? f.sizes.tail_segment_size : f.sizes.segment_size);
      orvanta::util::crypttext_segment_hash(segment);
    }
  });
}

struct Result {
  double seconds = 0;
  long added_peak_kb = 0;
  bool correct = false;
};

Result engine_download(orvanta::util::testing::Loop& l, t::DownloadGrid& grid,
                       const t::TestFile& f, const Bytes& expected_hash) {
  // The best time; the largest peak.
  Result best;
  best.seconds = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto node = dl::DownloadNode::create(f.verifycap, grid.broker(), nullptr, nullptr, nullptr,
                                         dl::DownloadStatus::create(f.storage_index, FILE_SIZE),
                                         l.clock);
    auto c = std::make_shared<HashingConsumer>();
    const long before = status_kb("VmRSS");
    reset_peak_rss();
    const auto start = bench::Steady::now();
    auto r = t::run(l, node->read(c));
    const double s = bench::seconds_since(start);
    const long peak = status_kb("VmHWM") - before;
    const bool ok = r->ok() && c->bytes == FILE_SIZE && c->hasher.digest() == expected_hash;
    if (!r->ok()) std::printf("download failed: %s\n", r->text().c_str());
    if (s < best.seconds) best.seconds = s;
    best.added_peak_kb = std::max(best.added_peak_kb, peak);
    best.correct = (round == 0 || best.correct) && ok;
  }
  return best;
}

}  // namespace

int main() {
  orvanta::util::testing::Loop l;
  t::DownloadGrid grid(l.clock, N);
  t::TestFile f = t::encode_test_file(t::random_bytes(FILE_SIZE, 42), K, N);
  grid.upload(f);
  const Bytes expected_hash = orvanta::util::crypttext_hash(f.data);
  // Keep only what the layout needs: the shares live in the servers' files.
  f.data = Bytes();
  f.blocks.clear();
  f.blocks.shrink_to_fit();
  f.block_tree_nodes.clear();
  malloc_trim(0);
  const double mb = FILE_SIZE / 1e6;

  std::printf("download of %zu MiB, %d of %d, %llu segments, in-process servers\n",
              FILE_SIZE >> 20, K, N, static_cast<unsigned long long>(f.sizes.num_segments));
  for (bool decode : {false, true}) {
    std::vector<int> shnums = decode ? std::vector<int>{4, 7, 9} : std::vector<int>{0, 1, 2};
    if (decode) {
      // Only shares that need the code's arithmetic are left.
      for (int s : {0, 1, 2, 3, 5, 6, 8}) grid.delete_share(f, s);
    }
    const double raw = raw_download(grid, f, shnums);
    const Result ours = engine_download(l, grid, f, expected_hash);
    std::printf("%-30s %7.1f MB/s  raw %7.1f MB/s  speed ours/raw %5.2f  added peak RSS %6.1f MiB%s\n",
                decode ? "shares 4, 7, 9 (decoding)" : "shares 0, 1, 2 (systematic)",
                mb / ours.seconds, mb / raw, raw / ours.seconds,
                static_cast<double>(ours.added_peak_kb) / 1024.0,
                ours.correct ? "" : "  WRONG BYTES");
  }
  return 0;
}
