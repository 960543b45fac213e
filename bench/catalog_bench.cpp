// `quarn debug catalog-shares` over a storage directory of many immutable
// shares, against reading the same files raw (find -print0 | xargs -0 cat),
// both run in turn on the same warm tree. Prints both times, their ratio,
// and catalog-shares' peak RSS at a tenth of the shares and at all of them,
// which should be the same.
//
// Usage: catalog_bench [path-to-quarn] [shares]   (default: ../bin/quarn
// next to this program, 10000 shares)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench_util.h"

namespace fs = std::filesystem;

namespace {

// A storage directory of `count` copies of one share made by an upload,
// each under a storage index of its own.
void make_storage(const fs::path& nodedir, const fs::path& share, int count) {
  std::mt19937_64 rng(1);
  const char* alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  for (int i = 0; i < count; ++i) {
    std::string si(26, 'a');
    for (char& c : si) c = alphabet[rng() % 32];
    si.back() = alphabet[(rng() % 4) * 8];  // 16 bytes leave the last 2 bits zero
    const fs::path dir = nodedir / "storage" / "shares" / si.substr(0, 2) / si;
    fs::create_directories(dir);
    fs::copy_file(share, dir / std::to_string(i % 10), fs::copy_options::overwrite_existing);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string quarn = bench::quarn_program(argc, argv);
  if (quarn.empty()) return 1;
  const int count = argc > 2 ? std::max(10, std::atoi(argv[2])) : 10000;
  const fs::path share = fs::path(ORVANTA_SOURCE_DIR) /
                         "src/orvanta/scripts/testdata/debug/acxmf47jdusgyt75lu6irtigfi/0";
  const fs::path root = fs::temp_directory_path() / ("catalog_bench." + std::to_string(getpid()));
  const fs::path small = root / "small", large = root / "large";
  make_storage(small, share, count / 10);
  make_storage(large, share, count);

  auto catalog = [&](const fs::path& nodedir) {
    return bench::spawn_and_wait(quarn, {"quarn", "debug", "catalog-shares", nodedir.string()});
  };
  const std::string raw = "find " + large.string() + " -type f -print0 | xargs -0 cat > /dev/null";
  // One unmeasured run of each warms the page cache.
  bool ok =
      catalog(large).seconds >= 0 && bench::spawn_and_wait("sh", {"sh", "-c", raw}).seconds >= 0;
  double t_catalog = 1e9, t_raw = 1e9;
  long rss_large = 0;
  for (int i = 0; ok && i < 3; ++i) {
    bench::ProgramRun c = catalog(large);
    bench::ProgramRun r = bench::spawn_and_wait("sh", {"sh", "-c", raw});
    ok = c.seconds >= 0 && r.seconds >= 0;
    t_catalog = std::min(t_catalog, c.seconds);
    t_raw = std::min(t_raw, r.seconds);
    rss_large = std::max(rss_large, c.peak_rss_kb);
  }
  const bench::ProgramRun c_small = catalog(small);
  ok = ok && c_small.seconds >= 0;
  fs::remove_all(root);
  if (!ok) {
    std::fprintf(stderr, "catalog_bench: a program failed to run\n");
    return 1;
  }
  std::printf("catalog-shares of %d shares: %.3f s\n", count, t_catalog);
  std::printf("raw read of the same files:  %.3f s\n", t_raw);
  std::printf("ratio catalog-shares / raw read: %.2f\n", t_catalog / t_raw);
  std::printf("peak RSS: %.1f MiB at %d shares, %.1f MiB at %d\n", c_small.peak_rss_kb / 1024.0,
              count / 10, rss_large / 1024.0, count);
  return 0;
}
