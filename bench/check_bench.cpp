// Verify and repair of a large immutable file over in-process storage
// servers (real share files, no network).
//
// A 256 MiB file is uploaded 3-of-10 with default segments (the upload is
// timed: the peer of the repair). Then a verify reads every share: the bytes
// each server was asked for, against the size of the share it holds (a
// verify reads each share once, so the ratio is about 1). Then two shares
// are deleted and the file is checked and repaired: the repair downloads
// the whole file once, re-encodes it and pushes the two missing shares; its
// time is given against the fresh upload's.
#include <cstdio>
#include <string>

#include "bench_util.h"
#include "orvanta/immutable/checker.h"
#include "orvanta/immutable/filenode.h"
#include "orvanta/testing/immutable.h"

namespace {

namespace im = orvanta::immutable;
namespace t = orvanta::testing;
using orvanta::Bytes;

constexpr size_t FILE_SIZE = 256 * 1024 * 1024;
// The client's default maximum segment size, as in the upload benchmark.
constexpr uint64_t SEGMENT_SIZE = 1024 * 1024;

}  // namespace

int main() {
  orvanta::util::testing::Loop l;
  t::TestGrid grid(l, {.servers = 10});

  const auto up_start = bench::Steady::now();
  auto f = t::upload_file(l, grid, t::random_bytes(FILE_SIZE, 1), SEGMENT_SIZE);
  const double upload_seconds = bench::seconds_since(up_start);
  const auto si = f.si();

  for (int i = 0; i < grid.size(); ++i) grid.server(i).counters.shares.clear();
  im::Checker checker(f.verifycap, grid.broker()->get_connected_servers(), true, false,
                      t::client_secrets());
  const auto verify_start = bench::Steady::now();
  auto verified = t::drive(l, checker.start());
  const double verify_seconds = bench::seconds_since(verify_start);
  if (!verified->ok() || !(*verified->value)->is_healthy()) {
    std::printf("verify failed: %s\n", verified->text().c_str());
    return 1;
  }
  double least = 1e9;
  double most = 0;
  for (int i = 0; i < grid.size(); ++i) {
    uint64_t read = 0;
    for (const auto& [share, log] : grid.server(i).counters.shares) {
      for (const auto& [offset, length] : log.reads) read += length;
    }
    uint64_t held = 0;
    for (const auto& [shnum, path] : grid.share_files(i, si)) {
      held += t::read_share_data(path).size();
    }
    const double ratio = static_cast<double>(read) / static_cast<double>(held);
    least = std::min(least, ratio);
    most = std::max(most, ratio);
  }

  grid.delete_share(si, orvanta::ShareNum(2));
  grid.delete_share(si, orvanta::ShareNum(5));
  auto secrets = std::make_shared<orvanta::SecretHolder>(t::client_secrets());
  auto node = std::make_shared<im::ImmutableFileNode>(f.cap, grid.broker(), secrets,
                                                      std::weak_ptr<im::downloader::ITerminator>(),
                                                      std::weak_ptr<orvanta::History>(), l.clock);
  const auto repair_start = bench::Steady::now();
  auto repaired = t::drive(l, node->check_and_repair(nullptr, false));
  const double repair_seconds = bench::seconds_since(repair_start);
  if (!repaired->ok() || !(*repaired->value)->get_repair_successful()) {
    std::printf("repair failed: %s\n", repaired->text().c_str());
    return 1;
  }

  const double mb = static_cast<double>(FILE_SIZE) / 1e6;
  std::printf("verify and repair of %zu MiB, 3 of 10, %llu-byte segments, in-process servers\n",
              FILE_SIZE >> 20, static_cast<unsigned long long>(SEGMENT_SIZE));
  std::printf("%-34s %7.1f MB/s (one run)\n", "fresh upload", mb / upload_seconds);
  std::printf("%-34s %7.1f MB/s (one run)\n", "verify (all ten shares)", mb / verify_seconds);
  std::printf("%-34s %5.3f to %5.3f\n", "verify bytes read / share size", least, most);
  std::printf("%-34s %7.1f MB/s (one run)\n", "repair of two shares", mb / repair_seconds);
  std::printf("%-34s %5.2f\n", "repair time / upload time", repair_seconds / upload_seconds);
  return 0;
}
