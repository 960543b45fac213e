// A tree of 10,000 files (100 directories of 100 small immutable files) on a
// grid of real node processes on loopback, walked through the client node's
// web API against the same walk in a second client loaded in this process:
// - POST t=stream-manifest against build_manifest of the tree;
// - POST t=stream-deep-check against start_deep_check of the tree;
// - for each stream, the time to its first line as a share of the whole;
// - the serving node's RSS growth over all the streams.
//
// Usage: web_walk_bench [path-to-quarn] [rounds]   (default: ../bin/quarn
// next to this program, 2 rounds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "bench_util.h"
#include "grid/grid.h"
#include "grid/grid_client.h"
#include "orvanta/client.h"
#include "orvanta/monitor.h"
#include "platform/testing/temp_dir.h"

namespace {

using orvanta::testing::Grid;
using orvanta::testing::GridClient;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;
// One root, plus each directory with its files: 1 + 100 * (1 + 100) = 10,101. It is both the
// divisor of the nodes/s figures and the base of the line counts demanded of the streams.
constexpr int kNodes = 1 + kDirectories * (1 + kFilesPerDirectory);
constexpr int kStorageNodes = 3;

int web_port(const std::filesystem::path& node_dir) {
  std::ifstream in(node_dir / "node.url");
  std::string url;
  std::getline(in, url);
  size_t colon = url.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no node.url in " + node_dir.string());
  return std::atoi(url.c_str() + colon + 1);
}

// Times are in seconds from just before the request is written, so connecting is not counted.
struct StreamRun {
  size_t lines = 0;
  double first_line = 0;
  double whole = 0;
};

// POSTs `target` on a new connection and reads the chunked answer to its
// end, counting its lines and timing the first.
StreamRun post_stream(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect to the node");
  const auto start = bench::Steady::now();
  std::string req =
      "POST " + target +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
    throw std::runtime_error("write failed");
  std::string buf;
  // One read may end anywhere in a line or chunk, so callers loop until they have what they need.
  // Appending can move the buffer's storage, which is why the parser keeps offsets and not
  // pointers. End of file is an error here because parsing stops at the zero-size chunk, before
  // the close.
  auto fill = [&] {
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) throw std::runtime_error("connection closed before the end of the stream");
    buf.append(tmp, static_cast<size_t>(n));
  };
  while (buf.find("\r\n\r\n") == std::string::npos) fill();
  if (buf.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error(buf.substr(0, 200));
  size_t pos = buf.find("\r\n\r\n") + 4;
  StreamRun run;
  std::string last;
  while (true) {
    size_t eol;
    while ((eol = buf.find("\r\n", pos)) == std::string::npos) fill();
    // Chunk sizes are hexadecimal and strtoul stops at the line end: "1f4" is 500 bytes.
    size_t size = std::strtoul(buf.c_str() + pos, nullptr, 16);
    pos = eol + 2;
    if (size == 0) break;
    while (buf.size() < pos + size + 2) fill();
    // Chunks need not match lines, so newlines are counted. The scan begins once the whole chunk
    // is in, so the first line's time includes the rest of its chunk.
    for (size_t i = pos; i < pos + size; ++i) {
      if (buf[i] != '\n') continue;
      if (run.lines++ == 0) run.first_line = bench::seconds_since(start);
    }
    // Copied before the erase below. The statistics marker must lie whole within the last
    // non-empty chunk for the check after the loop to find it.
    last.assign(buf, pos, size);
    pos += size + 2;
    // Keep the buffer small: drop what has been read.
    buf.erase(0, pos);
    pos = 0;
  }
  run.whole = bench::seconds_since(start);
  ::close(fd);
  // A well-formed end of the chunks does not prove that the walk finished; the closing statistics
  // record does.
  if (last.find("\"type\": \"stats\"") == std::string::npos)
    throw std::runtime_error("the stream did not end with its statistics: " + last);
  return run;
}

// Escapes colons alone, so "a:b" becomes "a%3Ab"; all other characters pass unchanged.
std::string quote_cap(const std::string& cap) {
  std::string out;
  for (char c : cap) out += c == ':' ? std::string("%3A") : std::string(1, c);
  return out;
}

int run(const std::string& quarn, int rounds) {
  platform::testing::TempDir tmp;
  Grid grid({.root = tmp.path(),
             .storage_nodes = kStorageNodes,
             .shares_needed = 2,
             .shares_happy = 3,
             .shares_total = 3,
             .client_web = true,
             .second_client = true,
             .quarn = quarn});
  grid.start();
  GridClient local(grid.second_client().dir, kStorageNodes);

  // The tree: files over the literal size, so that each one has shares to check.
  std::map<std::string, orvanta::CapEntry> subdirs;
  for (int d = 0; d < kDirectories; ++d) {
    std::map<std::string, orvanta::CapEntry> files;
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      std::string body = "file " + std::to_string(d) + "/" + std::to_string(f) + " ";
      // The numbered prefix, at most 11 characters, survives the padding, so no two files have the
      // same content.
      body.resize(200, '.');
      std::string cap = local.upload(orvanta::to_bytes(body));
      files["f" + std::to_string(f)] =
          orvanta::CapEntry{std::nullopt, orvanta::to_bytes(cap), std::nullopt};
    }
    std::string dircap =
        local.call<std::string>([&](orvanta::Client& c) -> boost::asio::awaitable<std::string> {
          // The directory is made empty, then gets its 100 children in one call instead of one
          // update per file.
          auto dir = co_await c.create_dirnode({}, 1);
          co_await dir->set_children(files);
          co_return orvanta::to_text(*dir->get_uri());
        });
    subdirs["d" + std::to_string(d)] =
        orvanta::CapEntry{orvanta::to_bytes(dircap), std::nullopt, std::nullopt};
  }
  // The root comes last because it needs the capability of every subdirectory.
  const std::string rootcap =
      local.call<std::string>([&](orvanta::Client& c) -> boost::asio::awaitable<std::string> {
        auto dir = co_await c.create_dirnode({}, 1);
        co_await dir->set_children(subdirs);
        co_return orvanta::to_text(*dir->get_uri());
      });

  // The in-process walks: build_manifest and a deep check of the same tree.
  auto walk_locally = [&](bool check) {
    local.call<int>([&](orvanta::Client& c) -> boost::asio::awaitable<int> {
      auto node = c.create_node_from_uri(orvanta::to_bytes(rootcap));
      std::shared_ptr<orvanta::Monitor> monitor;
      if (check) {
        monitor = std::dynamic_pointer_cast<orvanta::IDeepCheckable>(node)->start_deep_check();
      } else {
        monitor = std::dynamic_pointer_cast<orvanta::IDirectoryNode>(node)->build_manifest();
      }
      // Starting a walk only hands back a monitor; without this wait the timing would end before
      // the walk does.
      co_await monitor->when_done();
      co_return 0;
    });
  };
  const double local_manifest = bench::best_of(rounds, [&] { walk_locally(false); });
  const double local_check = bench::best_of(rounds, [&] { walk_locally(true); });
  // The local client is finished with, so it is stopped before the web streams are timed.
  local.stop();

  const int port = web_port(grid.client().dir);
  const std::string target = "/uri/" + quote_cap(rootcap) + "/?t=";
  post_stream(port, target + "stream-manifest");  // warms the node as the first local round did
  // Read after the warm-up, so memory taken by the first walk does not count as growth; all timed
  // rounds of both streams do.
  const long rss_before = bench::status_kb("VmRSS", std::to_string(grid.client().pid));
  // Overwritten in each round: the first-line shares printed below come from the last round, the
  // rates from the best.
  StreamRun manifest, check;
  const double web_manifest = bench::best_of(rounds, [&] {
    manifest = post_stream(port, target + "stream-manifest");
    // One line per node and the statistics line: 10,102. A surplus fails as well as a loss.
    if (manifest.lines != kNodes + 1) throw std::runtime_error("the manifest lost lines");
  });
  const double web_check = bench::best_of(rounds, [&] {
    check = post_stream(port, target + "stream-deep-check");
    if (check.lines != kNodes + 1) throw std::runtime_error("the deep check lost lines");
  });
  const long rss_after = bench::status_kb("VmRSS", std::to_string(grid.client().pid));

  std::printf("tree of %d files in %d directories, %d storage nodes, best of %d\n",
              kDirectories * kFilesPerDirectory, kDirectories, kStorageNodes, rounds);
  auto row = [](const char* name, double t) {
    // A time of 0.5 s prints as 500.0 ms and 20202 nodes/s.
    std::printf("%-32s %9.1f ms  %8.0f nodes/s\n", name, 1e3 * t, kNodes / t);
  };
  row("in-process build_manifest", local_manifest);
  row("in-process deep check", local_check);
  row("POST t=stream-manifest", web_manifest);
  row("POST t=stream-deep-check", web_check);
  // Local time over web time, so higher is better: 1.8 s in process against 2.0 s over the web
  // gives 0.90x.
  std::printf("%-32s %9.2fx  (goal >= 0.90x)\n", "stream-manifest / in-process",
              local_manifest / web_manifest);
  std::printf("%-32s %9.2fx  (goal >= 0.90x)\n", "stream-deep-check / in-process",
              local_check / web_check);
  std::printf("%-32s %9.2f%%  (%.1f ms; goal <= 1%%)\n", "manifest first line / whole",
              100 * manifest.first_line / manifest.whole, 1e3 * manifest.first_line);
  std::printf("%-32s %9.2f%%  (%.1f ms; goal <= 1%%)\n", "deep-check first line / whole",
              100 * check.first_line / check.whole, 1e3 * check.first_line);
  // The readings are in kB: a growth of 8192 prints as 8.0 MiB, and a shrinking node gives a
  // negative figure.
  std::printf("%-32s %9.1f MiB (goal < 16 MiB)\n", "node RSS growth",
              (rss_after - rss_before) / 1024.0);
  // Goals are printed, not enforced: a missed one still returns 0, while broken streams leave by
  // exception and make main return 1.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string quarn = bench::quarn_program(argc, argv);
  if (quarn.empty()) return 1;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  try {
    return run(quarn, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "web_walk_bench: %s\n", e.what());
    return 1;
  }
}
