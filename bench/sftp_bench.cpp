// 256 MiB put and get with OpenSSH's sftp client through this SFTP server
// (over a local-directory user handler) and through OpenSSH's sshd with
// sftp-server, both on loopback ports, same client, same cipher. Prints
// MB/s and the ratios, the server's RSS growth during the transfers and its
// CPU time while one logged-in client sits idle.
//
// Then the same put and get through the SFTP server of a client node
// (loaded in this process) on a grid of ten storage node processes,
// against PUT and GET of a file of that size through the node's web API,
// `restic backup` (timed until the files it wrote are synced, as an upload
// ends with its shares durable) and `restore` of it, and sshd's sftp-server
// on local disk as the ceiling; with the node's RSS growth during the SFTP
// transfers.
// Each upload is of new content, so that no shares are already there.
//
// Usage: sftp_bench [path-to-quarn]   (default: ../bin/quarn next to this
// program; without one the grid part is skipped)
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "grid/grid.h"
#include "grid/grid_client.h"
#include "orvanta/client.h"
#include "orvanta/frontends/sftp_test_support.h"
#include "orvanta/frontends/sftpd.h"
#include "orvanta/nodemaker.h"
#include "platform/clock/clock.h"

// GCC 12 misreads the frame allocation of coroutine lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace orvanta::frontends;

namespace {

constexpr uint64_t kFileBytes = 256ULL << 20;
constexpr const char* kCipher = "aes128-gcm@openssh.com";
constexpr int kRounds = 2;

uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

bool accepts(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Target {
  std::string user;
  uint16_t port;
  std::string remote;  // the remote file's path
};

class Client {
 public:
  Client(fs::path dir, std::string key) : dir_(std::move(dir)), key_(std::move(key)) {}
  std::string sftp(const Target& t, const std::string& options = "") const {
    return "sftp -q " + options + " -P " + std::to_string(t.port) +
           " -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
           " -o BatchMode=yes -o IdentitiesOnly=yes -o LogLevel=ERROR -o Compression=no -c " +
           kCipher + " -i " + key_ + " " + t.user + "@127.0.0.1";
  }
  bool batch(const Target& t, const std::string& commands) const {
    fs::path b = dir_ / "batch";
    std::ofstream(b) << commands;
    std::string cmd = sftp(t, "-b " + b.string()) + " </dev/null >/dev/null";
    return std::system(cmd.c_str()) == 0;
  }
  // Best seconds of a put and of a get of the big file.
  std::pair<double, double> transfer(const Target& t) const {
    std::string big = (dir_ / "big.bin").string(), got = (dir_ / "got.bin").string();
    bool ok = true;
    double put =
        bench::best_of(kRounds, [&] { ok = batch(t, "put " + big + " " + t.remote + "\n") && ok; });
    double get =
        bench::best_of(kRounds, [&] { ok = batch(t, "get " + t.remote + " " + got + "\n") && ok; });
    if (!ok || fs::file_size(got) != kFileBytes) return {-1, -1};
    return {put, get};
  }

 private:
  fs::path dir_;
  std::string key_;
};

double mbps(double seconds) { return seconds > 0 ? double(kFileBytes) / 1e6 / seconds : 0; }

// Makes the first bytes of the file say `round`, so that each round's
// upload is of new content.
void mark(const fs::path& file, int round) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  const std::string stamp = "round " + std::to_string(round) + " ";
  f.write(stamp.data(), std::streamsize(stamp.size()));
}

// The best time of `kRounds` runs of `run` after `mark(file, round)` (from
// `first`); negative when a run failed.
double best_marked(const fs::path& file, int first, const std::function<bool()>& run) {
  double best = -1;
  for (int i = 0; i < kRounds; ++i) {
    mark(file, first + i);
    const auto start = bench::Steady::now();
    if (!run()) return -1;
    const double t = bench::seconds_since(start);
    if (best < 0 || t < best) best = t;
  }
  return best;
}

bool run_ok(const std::vector<std::string>& argv) {
  return bench::spawn_and_wait(argv.front(), argv).seconds >= 0;
}

struct GridFigures {
  double sftp_put = -1, sftp_get = -1, web_put = -1, web_get = -1;
  double restic_backup = -1, restic_restore = -1;
  long rss_growth_kb = 0;
};

// The grid part: a client node in this process with its SFTP server on.
GridFigures grid_transfers(const std::string& quarn, const fs::path& dir, const std::string& host,
                           const std::string& pub, const Client& client) {
  using orvanta::testing::GridClient;
  GridFigures out;
  orvanta::testing::Grid grid({.root = dir / "grid",
                               .storage_nodes = 10,
                               .shares_needed = 3,
                               .shares_happy = 7,
                               .shares_total = 10,
                               .client_web = true,
                               .start_client = false,
                               .quarn = quarn});
  grid.start();
  const fs::path node = grid.client().dir;
  std::string rootcap;
  {
    GridClient first(node, 10);
    rootcap = first.call<std::string>([](orvanta::Client& c) -> asio::awaitable<std::string> {
      auto d = co_await c.nodemaker()->create_new_mutable_directory({}, 0);
      co_return orvanta::to_text(*d->get_write_uri());
    });
  }
  std::ofstream(node / "private" / "accounts") << "bench " << pub << " " << rootcap << "\n";
  const uint16_t port = free_port();
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"enabled", "true"},
           {"accounts.file", "private/accounts"},
           {"port", "tcp:" + std::to_string(port) + ":interface=127.0.0.1"},
           {"host_pubkey_file", host + ".pub"},
           {"host_privkey_file", host}})
    orvanta::testing::set_config(node, "sftpd", key, value);
  GridClient loaded(node, 10);
  for (int i = 0; i < 100 && !accepts(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string base;
  std::ifstream(node / "node.url") >> base;

  const fs::path big = dir / "big.bin", got = dir / "got.bin";
  const Target target{"bench", port, "/big.bin"};
  const long rss_before = bench::status_kb("VmRSS");
  bench::reset_peak_rss();
  out.sftp_put = best_marked(big, 100, [&] {
    return client.batch(target, "put " + big.string() + " " + target.remote + "\n");
  });
  bool ok = true;
  out.sftp_get = bench::best_of(kRounds, [&] {
    ok = client.batch(target, "get " + target.remote + " " + got.string() + "\n") && ok;
  });
  out.rss_growth_kb = bench::status_kb("VmHWM") - rss_before;
  if (!ok || !fs::exists(got) || fs::file_size(got) != kFileBytes) out.sftp_get = -1;

  const fs::path cap_file = dir / "cap.txt";
  out.web_put = best_marked(big, 200, [&] {
    return run_ok({"curl", "-sS", "-f", "-o", cap_file.string(), "-T", big.string(), base + "uri"});
  });
  std::string cap;
  std::ifstream(cap_file) >> cap;
  ok = !cap.empty();
  out.web_get = bench::best_of(kRounds, [&] {
    ok = run_ok({"curl", "-sS", "-f", "-o", got.string(), base + "uri/" + cap}) && ok;
  });
  if (!ok) out.web_get = -1;

  // A new repository each round (a second backup into one would only
  // store the marked bytes), timed until what restic wrote is durable, as
  // the shares of an upload are.
  const fs::path restic = dir / "restic";
  for (int i = 0; i < kRounds; ++i) {
    mark(big, 300 + i);
    const double t = bench::durable_restic_backup(restic, big);
    if (t < 0) break;
    if (out.restic_backup < 0 || t < out.restic_backup) out.restic_backup = t;
  }
  if (out.restic_backup >= 0) {
    const fs::path target_dir = dir / "restored";
    out.restic_restore =
        bench::rounds_of(
            kRounds, [&] { fs::remove_all(target_dir); },
            [&] {
              run_ok({"restic", "--quiet", "--cache-dir", (restic / "cache").string(), "-r",
                      (restic / "repo").string(), "restore", "latest", "--target",
                      target_dir.string()});
            })
            .best;
  }
  loaded.stop();
  grid.stop();
  return out;
}

// A row of ours against a peer; with a goal (a least ratio), whether it
// is met.
void row(const char* what, double ours, double peer, double goal = 0) {
  if (ours <= 0 || peer <= 0) {
    std::printf("%-46s %8.0f MB/s, peer %8.0f MB/s\n", what, mbps(ours), mbps(peer));
    return;
  }
  const double ratio = peer / ours;
  std::printf("%-46s %8.0f MB/s, peer %8.0f MB/s, ratio %.2f%s\n", what, mbps(ours), mbps(peer),
              ratio,
              goal == 0       ? ""
              : ratio >= goal ? ": met"
                              : ": not met");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / ("sftp_bench." + std::to_string(::getpid()));
  fs::create_directories(dir / "ours");
  fs::create_directories(dir / "theirs");
  std::string host = orvanta::frontends::testing::keygen(dir, "host", "ed25519");
  std::string user = orvanta::frontends::testing::keygen(dir, "user", "ed25519");
  {
    std::ofstream f(dir / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 2654435761u) >> 13);
    for (uint64_t i = 0; i < kFileBytes / block.size(); ++i)
      f.write(block.data(), std::streamsize(block.size()));
  }
  std::string pub = orvanta::frontends::testing::pubkey_words(user);
  std::ofstream(dir / "accounts") << "bench " << pub << " URI:DIR2:a:b\n";
  std::ofstream(dir / "authorized_keys") << pub << "\n";

  // This server, on its own loop thread.
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  auto server = std::make_shared<SFTPServer>(
      clock, (dir / "accounts").string(), "tcp:0:interface=127.0.0.1", host + ".pub", host,
      [&](const FTPAvatarID&) {
        return std::make_shared<orvanta::frontends::testing::LocalHandler>(dir / "ours", clock);
      });
  server->start_service();
  Target ours{"bench", server->port(), "/big.bin"};
  std::thread loop([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });

  // OpenSSH's sshd with sftp-server, with a configuration of its own.
  uint16_t sshd_port = free_port();
  fs::create_directories("/run/sshd");  // its privilege-separation directory
  std::ofstream(dir / "sshd_config")
      << "Port " << sshd_port << "\nListenAddress 127.0.0.1\nHostKey " << host
      << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
      << "\nPidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
         "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nLogLevel ERROR\n"
         "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  pid_t sshd = spawn({"/usr/sbin/sshd", "-D", "-f", (dir / "sshd_config").string()});
  for (int i = 0; i < 100 && sshd > 0 && !accepts(sshd_port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  passwd* pw = ::getpwuid(::getuid());
  Target theirs{pw ? pw->pw_name : "root", sshd_port, (dir / "theirs" / "big.bin").string()};

  Client client(dir, user);
  long rss_before = bench::status_kb("VmRSS");
  bench::reset_peak_rss();
  auto [our_put, our_get] = client.transfer(ours);
  long rss_peak = bench::status_kb("VmHWM");
  auto [their_put, their_get] = sshd > 0 ? client.transfer(theirs) : std::pair{-1.0, -1.0};

  // CPU time of this process while one logged-in client waits.
  pid_t idle = spawn({"sh", "-c", "sleep 4 | " + client.sftp(ours) + " >/dev/null 2>&1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double idle_cpu = cpu_seconds() - cpu0;
  if (idle > 0) ::waitpid(idle, nullptr, 0);

  std::printf("sftp put 256 MiB: this server %.0f MB/s, OpenSSH %.0f MB/s, ratio %.2f\n",
              mbps(our_put), mbps(their_put), their_put > 0 ? their_put / our_put : 0.0);
  std::printf("sftp get 256 MiB: this server %.0f MB/s, OpenSSH %.0f MB/s, ratio %.2f\n",
              mbps(our_get), mbps(their_get), their_get > 0 ? their_get / our_get : 0.0);
  std::printf("server RSS growth during the transfers: %.1f MiB (goal: under 16 MiB)\n",
              double(rss_peak - rss_before) / 1024);
  std::printf("server CPU over 2 s with an idle logged-in client: %.3f s (goal: 0)\n", idle_cpu);

  const std::string quarn = bench::quarn_program(argc, argv);
  if (!quarn.empty()) {
    GridFigures g = grid_transfers(quarn, dir, host, pub, client);
    std::printf("grid of 10 storage nodes, 3 of 10 shares, 256 MiB (peer's time / ours):\n");
    row("sftp put vs web PUT (goal >= 0.85)", g.sftp_put, g.web_put, 0.85);
    row("sftp get vs web GET (goal >= 0.85)", g.sftp_get, g.web_get, 0.85);
    row("sftp put vs restic backup, synced (goal > 1)", g.sftp_put, g.restic_backup, 1);
    row("sftp get vs restic restore (goal > 1)", g.sftp_get, g.restic_restore, 1);
    row("sftp put vs sftp-server on local disk", g.sftp_put, their_put);
    row("sftp get vs sftp-server on local disk", g.sftp_get, their_get);
    std::printf("node RSS growth during the SFTP transfers: %.1f MiB (goal: under 64 MiB): %s\n",
                double(g.rss_growth_kb) / 1024, g.rss_growth_kb < 64 * 1024 ? "met" : "not met");
    std::printf("load average at the end: %s\n", bench::load_average().c_str());
  }

  if (sshd > 0) {
    ::kill(sshd, SIGTERM);
    ::waitpid(sshd, nullptr, 0);
  }
  std::promise<void> stopped;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await server->stop_service(); },
      [&](std::exception_ptr) { stopped.set_value(); });
  stopped.get_future().wait();
  io.stop();
  loop.join();
  fs::remove_all(dir);
  return our_put > 0 && our_get > 0 ? 0 : 1;
}
