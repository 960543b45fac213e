// A 1-byte write inside a 256 MiB format-1 mutable file, 3 of 10, on ten
// in-process storage servers reached over HTTP: the in-place update against
// a full overwrite of the file and against a backup tool's backup of the
// same change after a first backup. Prints both times, the ratios, the peak
// RSS each write adds to this process, and the share data the update sends
// per share.
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "orvanta/key_generator.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/secret_holder.h"
#include "orvanta/testing/grid.h"
#include "platform/base/allocator.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace mu = orvanta::mutable_;
using orvanta::Bytes;
using orvanta::testing::TestGrid;
using orvanta::testing::Transport;

constexpr size_t FILE_SIZE = 256 * 1024 * 1024;
constexpr int N = 10;

// Runs `op` on the grid's loop until it is done; false when it failed.
template <typename T>
bool run(TestGrid& grid, boost::asio::awaitable<T> op, const char* what) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(grid.loop.io, std::move(op), [&](std::exception_ptr e, auto&&...) {
    failure = e;
    done = true;
  });
  while (!done) grid.loop.io.run_one_for(std::chrono::milliseconds(20));
  grid.loop.io.restart();
  if (failure) std::printf("%s failed: %s\n", what, platform::describe_failure(failure).c_str());
  return !failure;
}

uint64_t bytes_written(TestGrid& grid) {
  uint64_t total = 0;
  for (int i = 0; i < grid.size(); ++i) total += grid.server(i).counters.bytes_written;
  return total;
}

}  // namespace

int main() {
  platform::tune_allocator();  // as the node does
  platform::testing::TempDir tmp;
  Bytes data(FILE_SIZE, 0);
  {
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= FILE_SIZE; i += 8) {
      const uint64_t v = rng();
      for (int b = 0; b < 8; ++b) data.set(i + b, static_cast<uint8_t>(v >> (8 * b)));
    }
  }
  const uint64_t at = FILE_SIZE / 2 + 12345;

  TestGrid grid({.servers = N, .transport = Transport::http});
  auto node = std::make_shared<mu::MutableFileNode>(
      grid.broker(), std::make_shared<orvanta::SecretHolder>(Bytes(32, 'l'), Bytes(32, 'c')),
      std::map<std::string, int>{{"k", 3}, {"n", N}}, nullptr, grid.loop.clock);
  auto create = [](std::shared_ptr<mu::MutableFileNode> node,
                   Bytes data) -> boost::asio::awaitable<void> {
    auto keys = co_await orvanta::KeyGenerator().generate();
    co_await node->create_with_keys(std::move(keys), std::move(data), mu::MDMF_FORMAT);
  };
  if (!run(grid, create(node, data), "create")) return 1;

  // The full overwrite of the changed file.
  Bytes changed = data;
  changed.set(at, static_cast<uint8_t>(changed[at] ^ 0xff));
  malloc_trim(0);
  long base_kb = bench::status_kb("VmRSS");
  bench::reset_peak_rss();
  auto start = bench::Steady::now();
  if (!run(grid, node->overwrite(std::make_shared<mu::MutableData>(changed)), "overwrite"))
    return 1;
  const double overwrite_s = bench::seconds_since(start);
  const long overwrite_kb = bench::status_kb("VmHWM") - base_kb;

  // The in-place update of one byte back.
  malloc_trim(0);
  base_kb = bench::status_kb("VmRSS");
  bench::reset_peak_rss();
  const uint64_t sent_before = bytes_written(grid);
  start = bench::Steady::now();
  auto update = [](std::shared_ptr<mu::MutableFileNode> node, uint64_t at,
                   Bytes byte) -> boost::asio::awaitable<void> {
    auto v = co_await node->get_best_mutable_version();
    co_await std::dynamic_pointer_cast<mu::MutableFileVersion>(v)->update(
        std::make_shared<mu::MutableData>(std::move(byte)), at);
  };
  if (!run(grid, update(node, at, Bytes(1, static_cast<char>(data[at]))), "update")) return 1;
  const double update_s = bench::seconds_since(start);
  const long update_kb = bench::status_kb("VmHWM") - base_kb;
  const double per_share = static_cast<double>(bytes_written(grid) - sent_before) / N;

  // The backup tool: a first backup, then one of the same 1-byte change.
  const std::string source = (tmp.path() / "file").string();
  auto write_file = [&](const Bytes& b) {
    std::ofstream(source, std::ios::binary | std::ios::trunc)
        .write(b.as_chars().data(), static_cast<std::streamsize>(b.size()));
  };
  write_file(changed);
  const std::string repo = (tmp.path() / "repo").string();
  const std::string cache = (tmp.path() / "cache").string();
  setenv("RESTIC_PASSWORD", "bench", 1);
  auto restic = [&](std::vector<std::string> more) {
    std::vector<std::string> all = {"restic", "--quiet", "--cache-dir", cache, "-r", repo};
    all.insert(all.end(), more.begin(), more.end());
    return bench::spawn_and_wait(all.front(), all);
  };
  if (restic({"init"}).seconds < 0 || restic({"backup", source}).seconds < 0) {
    std::printf("restic is missing or failed (tools/install-deps installs it)\n");
    return 1;
  }
  write_file(data);
  const bench::ProgramRun second = restic({"backup", source});

  std::printf(
      "1-byte write inside a %zu MiB format-1 file, 3 of %d, in-process servers over HTTP\n",
      FILE_SIZE >> 20, N);
  std::printf("%-24s %8.3f s  added peak RSS %7.1f MiB  %8.0f bytes of share data per share\n",
              "in-place update", update_s, update_kb / 1024.0, per_share);
  std::printf("%-24s %8.3f s  added peak RSS %7.1f MiB  update/overwrite %5.2f%%\n",
              "full overwrite", overwrite_s, overwrite_kb / 1024.0, 100 * update_s / overwrite_s);
  std::printf("%-24s %8.3f s  peak RSS %7.1f MiB  speed ours/restic %5.2f\n", "restic backup of it",
              second.seconds, second.peak_rss_kb / 1024.0, second.seconds / update_s);
  return second.seconds < 0 ? 1 : 0;
}
