// A directory of 10,000 children on a grid of real node processes on
// loopback, listed through the client node's web API against the node's own
// in-process listing of the same directory:
// - t=json and the directory page, each fetched whole over one connection,
//   against `list` of the directory in a second client loaded in this
//   process (same grid, same directory);
// - the longest event-loop stall of the serving node while it answers,
//   seen as the longest wait for a tiny request sent every 2 ms on another
//   connection;
// - the serving node's RSS growth over all the fetches.
//
// Usage: web_directory_bench [path-to-quarn] [rounds]   (default: ../bin/quarn
// next to this program, 5 rounds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "grid/grid.h"
#include "grid/grid_client.h"
#include "orvanta/client.h"
#include "orvanta/util/base32.h"
#include "platform/testing/temp_dir.h"

namespace {

using orvanta::testing::Grid;
using orvanta::testing::GridClient;

constexpr int kChildren = 10000;
constexpr int kStorageNodes = 3;

int web_port(const std::filesystem::path& node_dir) {
  std::ifstream in(node_dir / "node.url");
  std::string url;
  std::getline(in, url);
  size_t colon = url.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no node.url in " + node_dir.string());
  return std::atoi(url.c_str() + colon + 1);
}

// One keep-alive HTTP/1.1 connection to 127.0.0.1.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot connect to the node");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }

  // The status and body length of GET `target`.
  std::pair<int, size_t> get(const std::string& target) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
      throw std::runtime_error("write failed");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) fill(head);
    size_t end = head.find("\r\n\r\n") + 4;
    int status = std::atoi(head.c_str() + 9);
    std::string lower = head.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    size_t cl = lower.find("content-length:");
    if (cl == std::string::npos) throw std::runtime_error("answer without Content-Length");
    size_t length = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
    size_t have = head.size() - end;
    while (have < length) {
      std::string more;
      fill(more);
      have += more.size();
    }
    return {status, length};
  }

 private:
  void fill(std::string& out) {
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("connection closed");
    out.append(buf, static_cast<size_t>(n));
  }
  int fd_ = -1;
};

// Sends a tiny request every 2 ms while it runs; the longest answer time.
class StallWatch {
 public:
  explicit StallWatch(int port) : conn_(port) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto start = bench::Steady::now();
        conn_.get("/storage-plugins/none");
        double t = bench::seconds_since(start);
        double seen = longest_.load();
        while (t > seen && !longest_.compare_exchange_weak(seen, t)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~StallWatch() {
    stop_ = true;
    thread_.join();
  }
  double longest() const { return longest_; }

 private:
  Connection conn_;
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_{0};
  std::thread thread_;
};

std::string quote_cap(const std::string& cap) {
  std::string out;
  for (char c : cap) {
    if (c == ':') {
      out += "%3A";
    } else {
      out += c;
    }
  }
  return out;
}

int run(const std::string& quarn, int rounds) {
  platform::testing::TempDir tmp;
  Grid grid({.root = tmp.path(),
             .storage_nodes = kStorageNodes,
             .client_web = true,
             .second_client = true,
             .quarn = quarn});
  grid.start();
  GridClient local(grid.second_client().dir, kStorageNodes);

  // The directory, filled in one change with literal files.
  const std::string dircap =
      local.call<std::string>([](orvanta::Client& c) -> boost::asio::awaitable<std::string> {
        auto dir = co_await c.create_dirnode({}, 1);
        std::map<std::string, orvanta::CapEntry> entries;
        for (int i = 0; i < kChildren; ++i) {
          std::string body = "child number " + std::to_string(i);
          auto cap = orvanta::to_bytes(
              "URI:LIT:" + orvanta::to_text(orvanta::util::b2a(orvanta::to_bytes(body))));
          entries["file-" + std::to_string(i) + ".txt"] = orvanta::CapEntry{std::nullopt, cap, {}};
        }
        co_await dir->set_children(std::move(entries));
        co_return orvanta::to_text(*dir->get_uri());
      });

  auto list_in_process = [&] {
    size_t n = local.call<size_t>([&](orvanta::Client& c) -> boost::asio::awaitable<size_t> {
      auto node = c.create_node_from_uri(orvanta::to_bytes(dircap));
      auto dir = std::dynamic_pointer_cast<orvanta::IDirectoryNode>(node);
      co_return (co_await dir->list()).size();
    });
    if (n != static_cast<size_t>(kChildren)) throw std::runtime_error("listing lost children");
  };
  const int port = web_port(grid.client().dir);
  const std::string target = "/uri/" + quote_cap(dircap) + "/";
  Connection conn(port);
  // Both sides' caches warmed before the first timed round.
  list_in_process();
  conn.get(target + "?t=json");
  const long rss_before = bench::status_kb("VmRSS", std::to_string(grid.client().pid));
  const std::string load_before = bench::load_average();

  double longest_stall = 0;
  size_t json_bytes = 0, page_bytes = 0;
  std::vector<bench::Rounds> r;
  {
    StallWatch watch(port);
    // The three in turn each round, so that a change of the machine's load
    // reaches all of them alike.
    r = bench::interleaved(
        rounds, {{.run = list_in_process},
                 {.run =
                      [&] {
                        auto [status, length] = conn.get(target + "?t=json");
                        if (status != 200)
                          throw std::runtime_error("t=json answered " + std::to_string(status));
                        json_bytes = length;
                      }},
                 {.run = [&] {
                   auto [status, length] = conn.get(target);
                   if (status != 200)
                     throw std::runtime_error("the page answered " + std::to_string(status));
                   page_bytes = length;
                 }}});
    longest_stall = watch.longest();
  }
  const long rss_after = bench::status_kb("VmRSS", std::to_string(grid.client().pid));
  local.stop();

  const double in_process = r[0].best, json = r[1].best, page = r[2].best;
  const double rss_growth_mib = (rss_after - rss_before) / 1024.0;
  std::printf("directory of %d children, %d storage nodes, best of %d interleaved rounds\n",
              kChildren, kStorageNodes, rounds);
  std::printf("load average before %s, after %s\n", load_before.c_str(),
              bench::load_average().c_str());
  std::printf("%-26s %8.1f ms (%s)\n", "in-process list", 1e3 * in_process, r[0].spread().c_str());
  std::printf("%-26s %8.1f ms (%s)  %5.2fx (goal >= 0.80x): %s  (%zu bytes)\n", "GET t=json",
              1e3 * json, r[1].spread().c_str(), in_process / json,
              bench::verdict(in_process / json, 0.8, true), json_bytes);
  std::printf("%-26s %8.1f ms (%s)  %5.2fx (goal >= 0.50x): %s  (%zu bytes)\n", "GET page",
              1e3 * page, r[2].spread().c_str(), in_process / page,
              bench::verdict(in_process / page, 0.5, true), page_bytes);
  std::printf("%-26s %8.1f ms (goal <= 50 ms): %s\n", "longest event-loop stall",
              1e3 * longest_stall, bench::verdict(longest_stall, 0.05));
  std::printf("%-26s %8.1f MiB (goal < 32 MiB): %s\n", "node RSS growth", rss_growth_mib,
              bench::verdict(rss_growth_mib, 32));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string quarn = bench::quarn_program(argc, argv);
  if (quarn.empty()) return 1;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  try {
    return run(quarn, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "web_directory_bench: %s\n", e.what());
    return 1;
  }
}
