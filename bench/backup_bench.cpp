// `quarn backup` of a tree of small files, first run and unchanged second
// run, against two `restic backup` runs of the same tree into one
// repository; and `quarn manifest` against curl reading the same stream.
//
// The web server is in this process and answers at memory speed (uploads
// are read and given a fresh capability, directories likewise), so the
// figures are the client's own costs: walking the tree, the backup
// database, the requests. It counts the uploads and directory creations of
// each run. Prints the times, the ratios and quarn's peak RSS, with the
// manifest's RSS at two stream sizes.
//
// Every figure is the best of interleaved rounds, with its spread (worst
// over best) beside it.
//
// Usage: backup_bench [path-to-quarn] [directories] [files-per-directory]
//        (default 100 directories of 100 files)
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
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

// The one file line of the manifest streams.
const std::string kManifestLine =
    R"({"path": ["d17", "f1717"], "cap": "URI:CHK:ts5chmymyasm7g5b2lrqhbylnu:)"
    R"(4dxo4avi6t4iohnbp3xhp5c7yz6hn2tkdjq7s2yqz4d6nkryn6pa:3:10:100", "verifycap": )"
    R"("URI:CHK-Verifier:kl5y3czz5z3n5k4nujofxydcbi:4dxo4avi6t4iohnbp3xhp5c7yz6hn2tkdjq7s2yqz4d)"
    R"(6nkryn6pa:3:10:100", "repaircap": "URI:CHK-Verifier:kl5y3czz5z3n5k4nujofxydcbi:4dxo4avi6)"
    R"(t4iohnbp3xhp5c7yz6hn2tkdjq7s2yqz4d6nkryn6pa:3:10:100", "storage-index": )"
    R"("kl5y3czz5z3n5k4nujofxydcbi", "type": "file"})"
    "\n";

std::string manifest_tail(size_t lines) {
  return R"({"type": "stats", "stats": {"count-files": )" + std::to_string(lines) + "}}\n";
}

// One connection at a time, as both clients make them.
class Server {
 public:
  Server() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        serve(s);
      }
    });
  }
  ~Server() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  // Every stream-manifest answer: this many copies of one file line, then
  // the statistics line. Made as it is sent, so that this process (whose
  // resident pages a child's peak RSS counts until it execs) stays small.
  std::atomic<size_t> manifest_lines{0};
  std::atomic<long> uploads{0}, mkdirs{0};

 private:
  void serve(tcp::socket& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    size_t length = 0;
    if (size_t at = head.find("Content-Length: "); at != std::string::npos)
      length = std::stoull(head.substr(at + 16));
    size_t left = length > buf.size() ? length - buf.size() : 0;
    char sink[1 << 16];
    while (left > 0) {
      size_t got = s.read_some(asio::buffer(sink, std::min(sizeof sink, left)), ec);
      if (ec) return;
      left -= got;
    }
    std::string line = head.substr(0, head.find("\r\n"));
    std::string body;
    if (line.starts_with("PUT /uri ")) {
      body = "URI:CHK:" + std::to_string(++uploads) + ":3:10:100";
    } else if (line.find("t=mkdir-immutable") != std::string::npos) {
      body = "URI:DIR2-CHK:" + std::to_string(++mkdirs) + ":3:10";
    } else if (line.find("t=stream-manifest") != std::string::npos) {
      send_manifest(s);
      return;
    } else if (line.find("t=json") != std::string::npos) {
      body = R"(["dirnode", {"children": {}}])";
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(answer), ec);
    asio::write(s, asio::buffer(body), ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

  void send_manifest(tcp::socket& s) {
    const size_t lines = manifest_lines;
    const std::string tail = manifest_tail(lines);
    std::string block;
    for (int i = 0; i < 256; ++i) block += kManifestLine;
    const size_t size = lines * kManifestLine.size() + tail.size();
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                         "\r\nConnection: close\r\n\r\n";
    boost::system::error_code ec;
    asio::write(s, asio::buffer(answer), ec);
    for (size_t sent = 0; sent < lines && !ec; sent += 256)
      asio::write(
          s, asio::buffer(block.data(), std::min<size_t>(256, lines - sent) * kManifestLine.size()),
          ec);
    asio::write(s, asio::buffer(tail), ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

constexpr int kRounds = 5;

// A program's best and worst runs, with the CPU time of the best, and its
// largest peak RSS.
struct Side {
  double best = 1e9, worst = 0, cpu = 0;
  long rss_kb = 0;
  bool failed = false;
  void add(const bench::ProgramRun& r) {
    if (r.seconds < 0) {
      failed = true;
      return;
    }
    if (r.seconds < best) cpu = r.cpu_seconds;
    best = std::min(best, r.seconds);
    worst = std::max(worst, r.seconds);
    rss_kb = std::max(rss_kb, r.peak_rss_kb);
  }
  std::string spread() const { return bench::Rounds{best, worst}.spread(); }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string quarn = bench::quarn_program(argc, argv);
  if (quarn.empty()) return 1;
  const size_t dirs = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  const size_t per_dir = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
  const fs::path dir = fs::temp_directory_path() / ("backup_bench." + std::to_string(getpid()));
  const fs::path tree = dir / "tree", node = dir / "node";
  fs::create_directories(node / "private");
  std::ofstream(node / "private" / "aliases") << "work: " << kDir << "\n";
  for (size_t d = 0; d < dirs; ++d) {
    fs::path sub = tree / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (size_t f = 0; f < per_dir; ++f)
      std::ofstream(sub / ("f" + std::to_string(f))) << "file " << d << "/" << f << "\n";
  }
  const size_t files = dirs * per_dir;

  Server server;
  std::ofstream(node / "node.url") << server.url() << "\n";
  const std::vector<std::string> backup = {"quarn",  "-d",          node.string(),
                                           "backup", tree.string(), "work:backups"};

  // Each round: two quarn runs from a new backup database, then two restic
  // runs of the same tree into a new repository. The best round of each
  // counts.
  setenv("RESTIC_PASSWORD", "bench", 1);
  Side q1, q2, r1, r2;
  long up1 = 0, mk1 = 0, up2 = 0, mk2 = 0;
  bool restic = true;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(node / "private" / "backupdb.sqlite");
    fs::remove(node / "private" / "backupdb.sqlite-wal");
    fs::remove(node / "private" / "backupdb.sqlite-shm");
    const long up0 = server.uploads, mk0 = server.mkdirs;
    q1.add(bench::spawn_and_wait(quarn, backup));
    const long up_first = server.uploads, mk_first = server.mkdirs;
    q2.add(bench::spawn_and_wait(quarn, backup));
    up1 = up_first - up0, mk1 = mk_first - mk0;
    up2 = std::max(up2, server.uploads - up_first), mk2 = std::max(mk2, server.mkdirs - mk_first);

    const fs::path repo = dir / ("restic" + std::to_string(round));
    const std::vector<std::string> restic_args = {"restic",      "--quiet",
                                                  "--cache-dir", (repo / "cache").string(),
                                                  "-r",          (repo / "repo").string()};
    auto restic_run = [&](std::vector<std::string> more) {
      std::vector<std::string> all = restic_args;
      all.insert(all.end(), more.begin(), more.end());
      return bench::spawn_and_wait(all.front(), all);
    };
    if (restic && restic_run({"init"}).seconds >= 0) {
      r1.add(restic_run({"backup", tree.string()}));
      r2.add(restic_run({"backup", tree.string()}));
    } else {
      restic = false;
    }
    fs::remove_all(repo);
  }

  if (q1.failed || q2.failed) {
    std::fprintf(stderr, "backup_bench: quarn backup failed\n");
    fs::remove_all(dir);
    return 1;
  }
  std::printf("%zu files in %zu directories, best of %d interleaved rounds; load %s\n", files, dirs,
              kRounds, bench::load_average().c_str());
  std::printf("backup first run:     quarn %.3f s %s (%ld files uploaded, %ld directories made)\n",
              q1.best, q1.spread().c_str(), up1, mk1);
  std::printf(
      "backup unchanged run: quarn %.3f s %s, CPU %.3f s (%ld files uploaded, %ld directories "
      "made; goal none: %s)\n",
      q2.best, q2.spread().c_str(), q2.cpu, up2, mk2, up2 + mk2 == 0 ? "met" : "NOT met");
  restic = restic && !r1.failed && !r2.failed;
  if (restic) {
    std::printf("restic backup: first %.3f s %s, unchanged %.3f s %s\n", r1.best,
                r1.spread().c_str(), r2.best, r2.spread().c_str());
    const double speed = r2.best / q2.best;
    std::printf("speed quarn/restic: first %.2f; unchanged %.2f (goal >= 2.00): %s\n",
                r1.best / q1.best, speed, bench::verdict(speed, 2, true));
  } else {
    std::printf("restic: not run (missing or failed)\n");
  }
  std::printf("quarn backup peak RSS: first %.1f MiB, unchanged %.1f MiB (goal < 64 MiB): %s\n",
              q1.rss_kb / 1024.0, q2.rss_kb / 1024.0,
              bench::verdict(std::max(q1.rss_kb, q2.rss_kb) / 1024.0, 64));

  // manifest: the same stream read by quarn and by curl, interleaved.
  const std::string stream_url = server.url() + "uri/" + "URI%3ADIR2%3Ao53x?t=stream-manifest";
  long rss_by_size[2] = {0, 0};
  for (int scale = 0; scale < 2; ++scale) {
    const size_t lines = files * (scale ? 10 : 1);
    server.manifest_lines = lines;
    Side qm, cm;
    for (int i = 0; i < kRounds; ++i) {
      qm.add(bench::spawn_and_wait(quarn, {"quarn", "-d", node.string(), "manifest", "work:"}));
      cm.add(bench::spawn_and_wait("curl", {"curl", "-sS", "-X", "POST", stream_url}));
    }
    if (qm.failed || cm.failed) {
      std::fprintf(stderr, "backup_bench: manifest or curl failed\n");
      fs::remove_all(dir);
      return 1;
    }
    rss_by_size[scale] = qm.rss_kb;
    const double ratio = qm.best / cm.best;
    std::printf(
        "manifest of %zu lines (%.1f MB): quarn %.3f s %s (CPU %.3f s), curl %.3f s %s (CPU %.3f "
        "s), quarn/curl time %.2f (goal <= 1.10): %s\n",
        lines, (lines * kManifestLine.size()) / 1e6, qm.best, qm.spread().c_str(), qm.cpu, cm.best,
        cm.spread().c_str(), cm.cpu, ratio, bench::verdict(ratio, 1.1));
  }
  // Flat: the stream ten times as long grows the peak by less than 10%.
  const bool flat = rss_by_size[1] < rss_by_size[0] * 1.1;
  std::printf(
      "quarn manifest peak RSS: %.1f MiB at %zu lines, %.1f MiB at %zu lines (goal < 64 MiB and "
      "flat): %s\n",
      rss_by_size[0] / 1024.0, files, rss_by_size[1] / 1024.0, files * 10,
      rss_by_size[1] < 64 * 1024 && flat ? "met" : "NOT met");
  std::printf("load %s\n", bench::load_average().c_str());
  fs::remove_all(dir);
  return 0;
}
