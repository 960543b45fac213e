// The file-store commands' HTTP client against curl sending the same
// requests to the same in-process web server, and against restic backing up
// and restoring the same data; runs interleaved so that all see the same
// machine load.
//
//   put: `quarn put FILE work:f`   vs `curl -T FILE URL`    vs `restic backup`
//   get: `quarn get work:f OUT`    vs `curl -o OUT URL`     vs `restic restore`
//   ls:  `quarn ls work:` of a small directory vs `curl` of the same GET
//
// The server answers at memory speed (it discards uploads and serves
// downloads from one buffer), so the figures are the clients' own costs.
// Prints MB/s, the ratios, the peak RSS of quarn and the ms per start.
//
// Usage: cli_bench [path-to-quarn] [MiB]   (default 256 MiB)
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

const std::string kDir =
    "URI:DIR2:o53xo53xo53xo53xo53xo53xo4:mztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmzta";
const std::string kListing =
    R"(["dirnode", {"children": {"a.txt": ["filenode", {"size": 12, "ro_uri": "URI:LIT:nbswy3dp",)"
    R"( "metadata": {}}], "sub": ["dirnode", {"metadata": {}}]}}])";

// Serves each connection on a thread of its own: PUT bodies are read and
// dropped, GET ?t=json answers the listing, any other GET the payload.
class Server {
 public:
  explicit Server(size_t payload_size)
      : payload_size_(payload_size),
        block_(1 << 20, 'p'),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      while (true) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        ++active_;
        std::thread([this, s = std::move(s)]() mutable {
          serve(s);
          s.close();
          --active_;
        }).detach();
      }
    });
  }
  ~Server() {
    // A blocked accept does not see the acceptor close: a last connection
    // wakes it.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    acceptor_.close(ec);
    // Connection threads use the sockets of io_, which must outlive them.
    while (active_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string url() {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  void serve(tcp::socket& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      size_t at = head.find(name);
      if (at != std::string::npos) length = std::stoull(head.substr(at + 16));
    }
    size_t left = length > buf.size() ? length - buf.size() : 0;
    std::vector<char> sink(1 << 16);
    while (left > 0) {
      size_t got = s.read_some(asio::buffer(sink.data(), std::min(sink.size(), left)), ec);
      if (ec) return;
      left -= got;
    }
    std::string_view body;
    if (head.starts_with("PUT "))
      body =
          "URI:CHK:nnvww23lnnvww23lnnvww23lnm:ov2xk5lvov2xk5lvov2xk5lvov2xk5lvov2xk5lvov2xk5l"
          "vov2q:3:10:123456";
    else if (head.find("t=json") != std::string::npos)
      body = kListing;
    size_t body_size = body.empty() ? payload_size_ : body.size();
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_size) +
                         "\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(answer), ec);
    if (!body.empty()) {
      asio::write(s, asio::buffer(body.data(), body.size()), ec);
    } else {
      // The payload is one block sent again and again: a child's peak RSS
      // counts this process's resident pages until the child execs.
      for (size_t sent = 0; sent < body_size && !ec; sent += block_.size())
        asio::write(s, asio::buffer(block_.data(), std::min(block_.size(), body_size - sent)), ec);
    }
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

  size_t payload_size_;
  std::string block_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> active_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct Side {
  double best = 1e9;
  long rss_kb = 0;
  bool failed = false;
  void add(const bench::ProgramRun& r) {
    if (r.seconds < 0) failed = true;
    best = std::min(best, r.seconds < 0 ? best : r.seconds);
    rss_kb = std::max(rss_kb, r.peak_rss_kb);
  }
};

double mbps(size_t bytes, double seconds) { return bytes / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
  const std::string quarn = bench::quarn_program(argc, argv);
  if (quarn.empty()) return 1;
  const size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  const size_t size = mib << 20;
  const fs::path dir = fs::temp_directory_path() / ("cli_bench." + std::to_string(getpid()));
  fs::create_directories(dir / "node" / "private");
  {
    std::ofstream(dir / "node" / "private" / "aliases") << "work: " << kDir << "\n";
    std::ofstream data(dir / "data", std::ios::binary);
    std::string block(1 << 20, 'd');
    for (size_t i = 0; i < mib; ++i) data << block;
  }
  Server server(size);
  const std::string url = server.url();
  std::ofstream(dir / "node" / "node.url") << url << "\n";
  const std::string node = (dir / "node").string(), data = (dir / "data").string(),
                    out = (dir / "out").string();
  const std::string file_url = url + "uri/" + "URI%3ADIR2%3Ao53x/f";

  const int rounds = 3;
  Side qput, cput, qget, cget;
  for (int i = 0; i < rounds; ++i) {
    qput.add(bench::spawn_and_wait(quarn, {"quarn", "-d", node, "put", data, "work:f"}));
    cput.add(bench::spawn_and_wait("curl", {"curl", "-sS", "-T", data, file_url}));
    qget.add(bench::spawn_and_wait(quarn, {"quarn", "-d", node, "get", "work:f", out}));
    cget.add(bench::spawn_and_wait("curl", {"curl", "-sS", "-o", out, file_url}));
  }
  if (qput.failed || cput.failed || qget.failed || cget.failed) {
    std::fprintf(stderr, "cli_bench: quarn or curl failed\n");
    fs::remove_all(dir);
    return 1;
  }

  // restic on the same data, into a repository of its own.
  bench::ProgramRun backup = bench::restic_backup(dir / "restic", dir / "data");
  bench::ProgramRun restore;
  if (backup.seconds >= 0) {
    restore = bench::ResticRepo(dir / "restic").restore(dir / "restored");
  }

  const int starts = 100;
  double t_qls = 0, t_cls = 0;
  for (int i = 0; i < starts; ++i) {
    bench::ProgramRun q = bench::spawn_and_wait(quarn, {"quarn", "-d", node, "ls", "work:"});
    bench::ProgramRun c =
        bench::spawn_and_wait("curl", {"curl", "-sS", url + "uri/URI%3ADIR2%3Ao53x?t=json"});
    if (q.seconds < 0 || c.seconds < 0) {
      std::fprintf(stderr, "cli_bench: ls or curl failed\n");
      fs::remove_all(dir);
      return 1;
    }
    t_qls += q.seconds;
    t_cls += c.seconds;
  }

  std::printf("%zu MiB, best of %d interleaved rounds\n", mib, rounds);
  std::printf("put: quarn %.0f MB/s, curl %.0f MB/s, ratio quarn/curl time %.2f\n",
              mbps(size, qput.best), mbps(size, cput.best), qput.best / cput.best);
  std::printf("get: quarn %.0f MB/s, curl %.0f MB/s, ratio quarn/curl time %.2f\n",
              mbps(size, qget.best), mbps(size, cget.best), qget.best / cget.best);
  if (backup.seconds >= 0 && restore.seconds >= 0) {
    std::printf(
        "restic backup %.0f MB/s (ratio quarn put/restic %.2f), restore %.0f MB/s "
        "(ratio quarn get/restic %.2f)\n",
        mbps(size, backup.seconds), qput.best / backup.seconds, mbps(size, restore.seconds),
        qget.best / restore.seconds);
  } else {
    std::printf("restic: not run (missing or failed)\n");
  }
  std::printf("quarn peak RSS: put %ld KiB, get %ld KiB\n", qput.rss_kb, qget.rss_kb);
  std::printf("ls: quarn %.2f ms per start, curl %.2f ms per start, ratio %.2f (%d starts)\n",
              1e3 * t_qls / starts, 1e3 * t_cls / starts, t_qls / t_cls, starts);
  fs::remove_all(dir);
  return 0;
}
