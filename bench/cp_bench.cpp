// quarn cp of a tree of small files to a new grid directory and back, on a
// grid of real quarn processes (ten storage nodes on loopback), against
//   - the same requests sent by a minimal client (one connection a request,
//     as quarn's), the floor that the node itself sets, and
//   - rclone copy to and from a crypt remote over a local directory,
//     configured through its environment variables in the temporary
//     directory.
// Each side copies a tree of its own with the same shape, so that no side
// uploads what another side has already stored; every round makes new
// trees. The sides take turns in each round, and the best round of each
// counts. Prints files per second, the ratios against their goals, the
// request counts, quarn's CPU time and its peak RSS.
//
// Usage: cp_bench [path-to-quarn] [files] [directories] [rounds]
//        (default 10000 100 3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench_util.h"
#include "grid/grid.h"
#include "orvanta/scripts/cli_http.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orvanta::scripts::url_quote;

namespace {

// Must stay a multiple of 8, because make_tree fills a file's block in 8-byte steps. floor_copy
// also checks the size of each downloaded body against it.
constexpr size_t kFileSize = 4096;

// Trailing newlines and spaces are cut so that the text can be joined into URLs and capabilities
// as it is. A file that cannot be opened gives an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// `dirs` directories of files/dirs files of random bytes each.
void make_tree(const fs::path& root, int files, int dirs, std::mt19937_64& rng) {
  // One buffer serves the whole tree: it is refilled for each file and never changes size.
  std::string block(kFileSize, '\0');
  for (int d = 0; d < dirs; ++d) {
    char dname[16];
    std::snprintf(dname, sizeof dname, "d%03d", d);
    fs::create_directories(root / dname);
    // Whole division: 10000 files in 100 directories gives 100 in each, and a remainder is
    // dropped. dirs must not be zero.
    for (int f = 0; f < files / dirs; ++f) {
      for (size_t i = 0; i < block.size(); i += 8) {
        uint64_t v = rng();
        // Replaces 8 bytes with 8 bytes, so a 4096-byte block takes 512 draws and no file repeats
        // the content of the one before.
        block.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
      }
      char fname[16];
      std::snprintf(fname, sizeof fname, "f%03d", f);
      std::ofstream(root / dname / fname, std::ios::binary) << block;
    }
  }
}

// The minimal client: one request on a connection of its own, the answer
// read to the connection's end.
class Floor {
 public:
  explicit Floor(int port) : port_(port) {}
  // Counts attempts, including those that fail to connect. It is never reset, so floor_copy takes
  // the difference over each phase.
  int requests = 0;

  // Returns the status code and the body. A status of -1 means that the connection failed or that
  // no complete header came back, so callers need only compare with the status they expect.
  std::pair<int, std::string> request(const std::string& method, const std::string& target,
                                      const std::string& body = {}) {
    ++requests;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return {-1, {}};
    }
    // Connection: close makes the server end its answer by closing, which is what lets the read
    // loop below stop at end of stream without looking at the answer's length.
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    std::string out = head + body;
    // write may accept only part of a 4 KiB body and its header, so the offset moves by what was
    // taken.
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(fd, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t split = answer.find("\r\n\r\n");
    // Twelve characters are the length of "HTTP/1.1 200". The status starts at index 9, after
    // "HTTP/1.1 ", and atoi stops at the space that follows it.
    if (answer.size() < 12 || split == std::string::npos) return {-1, {}};
    return {std::atoi(answer.c_str() + 9), answer.substr(split + 4)};
  }

 private:
  int port_;
};

// A time of -1 marks a phase that failed; Side::add turns it into its failed flag.
struct Figures {
  double up = -1, down = -1;
  int requests_up = 0, requests_down = 0;
};

// The floor's replay of quarn cp -r TREE work:NAME, then of quarn cp -r
// work:NAME/TREE OUT.
Figures floor_copy(Floor& floor, const std::string& workcap, const fs::path& tree,
                   const std::string& name, const fs::path& out) {
  Figures f;
  const std::string base = "/uri/" + url_quote(workcap);
  auto start = bench::Steady::now();
  int before = floor.requests;
  // The target must not exist yet, so anything but 404 fails the upload. This is why main gives
  // each round a name of its own.
  bool ok = floor.request("GET", base + "/" + name + "?t=json").first == 404;
  // The body of a mkdir answer is the new directory's capability, which addresses the next
  // request: first the named directory, then the tree's top inside it.
  auto [s1, root] = floor.request("POST", base + "/" + name + "?t=mkdir");
  auto [s2, top] = floor.request(
      "POST", "/uri/" + url_quote(root) + "/" + url_quote(tree.filename().string()) + "?t=mkdir");
  ok = ok && s1 == 200 && s2 == 200;
  std::map<std::string, std::string> dircaps;
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(tree)) dirs.push_back(e.path());
  // directory_iterator gives no fixed order; sorting makes the order of requests repeatable.
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& d : dirs) {
    auto [s, cap] = floor.request(
        "POST", "/uri/" + url_quote(top) + "/" + url_quote(d.filename().string()) + "?t=mkdir");
    ok = ok && s == 200;
    dircaps[d.filename().string()] = cap;
  }
  for (const fs::path& d : dirs) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(d)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    // Children are collected per directory and linked by one set_children request, not one request
    // per file. With 10000 files in 100 directories, the upload takes 3 + 100 + 10000 + 100 =
    // 10203 requests.
    Json children = Json::object();
    for (const fs::path& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto [s, cap] = floor.request("PUT", "/uri", data);
      ok = ok && s == 200;
      children[file.filename().string()] = Json::array({"filenode", Json{{"rw_uri", cap}}});
    }
    // Once ok is false the && skips the request itself, so the request count is complete only for
    // a successful upload.
    ok =
        ok && floor.request("POST",
                            "/uri/" + url_quote(dircaps[d.filename().string()]) + "?t=set_children",
                            children.dump())
                      .first == 200;
  }
  f.up = ok ? bench::seconds_since(start) : -1;
  f.requests_up = floor.requests - before;

  // Clock and request baseline restart together, so the download is measured apart from the
  // upload. For the default tree it makes 1 + 100 + 10000 = 10101 requests.
  start = bench::Steady::now();
  before = floor.requests;
  auto [s3, listing] = floor.request(
      "GET", base + "/" + name + "/" + url_quote(tree.filename().string()) + "?t=json");
  ok = s3 == 200;
  fs::path local = out / tree.filename();
  fs::create_directories(local);
  Json top_json = Json::parse(listing, nullptr, false);
  // A directory's JSON is an array of its kind and its details, so index 1 holds the children;
  // each child has the same form.
  for (const auto& [dname, child] : top_json[1]["children"].items()) {
    auto [s, sub] = floor.request(
        "GET", "/uri/" + url_quote(child[1]["rw_uri"].get<std::string>()) + "?t=json");
    ok = ok && s == 200;
    fs::create_directories(local / dname);
    Json sub_json = Json::parse(sub, nullptr, false);
    for (const auto& [fname, file] : sub_json[1]["children"].items()) {
      auto [fs_, data] =
          floor.request("GET", "/uri/" + url_quote(file[1]["ro_uri"].get<std::string>()));
      // The length check catches a body cut short; the bytes themselves are compared later by
      // same_tree, outside the timing.
      ok = ok && fs_ == 200 && data.size() == kFileSize;
      std::ofstream(local / dname / fname, std::ios::binary) << data;
    }
  }
  f.down = ok ? bench::seconds_since(start) : -1;
  f.requests_down = floor.requests - before;
  return f;
}

// diff exits with a nonzero status when the trees differ, and the test relies on spawn_and_wait
// reporting that as negative seconds.
bool same_tree(const fs::path& a, const fs::path& b) {
  return bench::spawn_and_wait("diff", {"diff", "-r", "-q", a.string(), b.string()}).seconds >= 0;
}

// The best and worst round of one side, with the CPU time and peak RSS of
// its best round (for the quarn runs).
struct Side {
  bench::Rounds time;
  double cpu = 0;
  long rss_kb = 0;
  bool failed = false;
  void add(double seconds, double cpu_seconds = 0, long peak_rss_kb = 0) {
    // A failed round leaves the times untouched, and the flag stays set whatever later rounds do.
    if (seconds < 0) {
      failed = true;
      return;
    }
    // Must come before time.best is updated, or the comparison could never be true. Rounds of 4.0,
    // 3.0 and 3.5 s keep the CPU time of the second.
    if (seconds < time.best) cpu = cpu_seconds;
    time.best = std::min(time.best, seconds);
    time.worst = std::max(time.worst, seconds);
    // The peak is the highest of all successful rounds, not that of the fastest one.
    rss_kb = std::max(rss_kb, peak_rss_kb);
  }
  void add(const bench::ProgramRun& r) { add(r.seconds, r.cpu_seconds, r.peak_rss_kb); }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string quarn = bench::quarn_program(argc, argv);
  if (quarn.empty()) return 1;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int dirs = argc > 3 ? std::atoi(argv[3]) : 100;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("cp_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  // A fresh seed for each run, and one generator for all trees, keep file contents from matching
  // anything already stored.
  std::mt19937_64 rng(std::random_device{}());

  orvanta::testing::GridOptions options;
  options.root = dir / "grid";
  options.storage_nodes = 10;
  options.quarn = quarn;
  orvanta::testing::Grid grid(options);
  grid.start();
  const std::string node = grid.client().dir.string();
  if (bench::spawn_and_wait(quarn, {"quarn", "-d", node, "create-alias", "work"}).seconds < 0) {
    std::fprintf(stderr, "cp_bench: create-alias failed\n");
    return 1;
  }
  std::string aliases = read_text(grid.client().dir / "private" / "aliases");
  // Skips the six characters of "work: " and takes the rest of the file, so work has to be the
  // last alias in it. read_text has already removed the final newline.
  const std::string workcap = aliases.substr(aliases.find("work: ") + 6);
  const std::string url = read_text(grid.client().dir / "node.url");
  const int port = std::atoi(url.c_str() + url.rfind(':') + 1);

  // rclone's crypt remote over a local directory, from the environment alone.
  setenv("RCLONE_CONFIG", (dir / "rclone.conf").c_str(), 1);
  setenv("RCLONE_CONFIG_DISK_TYPE", "local", 1);
  setenv("RCLONE_CONFIG_SECRET_TYPE", "crypt", 1);
  // The remote "secret" encrypts into a directory reached through the remote "disk"; both exist
  // only in these variables, which the rclone children inherit.
  setenv("RCLONE_CONFIG_SECRET_REMOTE", ("disk:" + (dir / "crypt").string()).c_str(), 1);
  std::string obscured;
  if (FILE* p = ::popen("rclone obscure cp-bench-password 2>/dev/null", "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) obscured += buf;
    ::pclose(p);
  }
  while (!obscured.empty() && obscured.back() == '\n') obscured.pop_back();
  setenv("RCLONE_CONFIG_SECRET_PASSWORD", obscured.c_str(), 1);

  Side q_up, q_down, f_up, f_down, r_up, r_down;
  Floor floor(port);
  // Overwritten in each round: the trees have the same shape, so the last round's counts stand for
  // all.
  int requests_up = 0, requests_down = 0;
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    const std::string n = std::to_string(round);
    const fs::path src = dir / ("src" + n), out = dir / ("out" + n);
    // The trees are built before any side's clock starts.
    for (const char* t : {"Q", "F", "R"}) make_tree(src / t, files, dirs, rng);

    auto up = bench::spawn_and_wait(
        quarn, {"quarn", "-d", node, "cp", "-r", (src / "Q").string(), "work:q" + n});
    q_up.add(up);
    Figures f = floor_copy(floor, workcap, src / "F", "f" + n, out / "f");
    f_up.add(f.up);
    f_down.add(f.down);
    requests_up = f.requests_up;
    requests_down = f.requests_down;
    // The upload placed the tree under its own name, so it is fetched from q0/Q in round 0 and
    // lands in out/q/Q, where same_tree looks for it.
    auto down = bench::spawn_and_wait(
        quarn, {"quarn", "-d", node, "cp", "-r", "work:q" + n + "/Q", (out / "q").string()});
    q_down.add(down);
    // Without an obscured password rclone is skipped. Its failures do not enter ok, so they never
    // end the run.
    if (!obscured.empty()) {
      r_up.add(bench::spawn_and_wait(
          "rclone", {"rclone", "copy", "-q", (src / "R").string(), "secret:up" + n}));
      r_down.add(bench::spawn_and_wait(
          "rclone", {"rclone", "copy", "-q", "secret:up" + n, (out / "r").string()}));
    }
    // The && order runs the slow diffs only after every timed copy has succeeded.
    ok = !q_up.failed && !q_down.failed && !f_up.failed && !f_down.failed &&
         same_tree(src / "Q", out / "q" / "Q") && same_tree(src / "F", out / "f" / "F");
    // A default round writes about 123 MB of sources, so they and their copies are removed before
    // the next.
    fs::remove_all(src);
    fs::remove_all(out);
  }

  // A best time still at 1e9 means that no round succeeded, and the rate is then given as 0.
  auto rate = [&](const Side& s) { return s.time.best < 1e9 ? files / s.time.best : 0.0; };
  std::printf(
      "%d files of %zu bytes in %d directories, 10 storage nodes, best of %d interleaved rounds; "
      "load %s\n",
      files, kFileSize, dirs, rounds, bench::load_average().c_str());
  for (auto [what, q, f, r, requests] :
       {std::tuple("up", &q_up, &f_up, &r_up, requests_up),
        std::tuple("down", &q_down, &f_down, &r_down, requests_down)}) {
    std::printf(
        "%-5s quarn cp %6.0f files/s %5s (CPU %.2f s), floor %6.0f files/s %5s (%d requests), "
        "rclone %6.0f files/s %5s\n",
        what, rate(*q), q->time.spread().c_str(), q->cpu, rate(*f), f->time.spread().c_str(),
        requests, rate(*r), r->time.spread().c_str());
    // Time over time, so above 1 means quarn is slower: 11 s against 10 s gives 1.10.
    const double to_floor = q->time.best / f->time.best;
    std::printf("      quarn/floor time %.2f (goal <= 1.10): %s\n", to_floor,
                bench::verdict(to_floor, 1.1));
    if (r->time.best < 1e9) {
      // Rates, not times, so here higher is better, and true tells verdict that the goal is a
      // lower bound.
      const double to_rclone = rate(*q) / rate(*r);
      std::printf("      quarn/rclone file rate %.2f (goal >= 0.50): %s\n", to_rclone,
                  bench::verdict(to_rclone, 0.5, true));
    } else {
      std::printf("      rclone did not run\n");
    }
  }
  // One verdict covers both directions, judged on the larger peak.
  const double rss_mib = std::max(q_up.rss_kb, q_down.rss_kb) / 1024.0;
  std::printf("quarn cp peak RSS: up %.1f MiB, down %.1f MiB (goal < 64 MiB): %s\n",
              q_up.rss_kb / 1024.0, q_down.rss_kb / 1024.0, bench::verdict(rss_mib, 64));
  std::printf("load %s\n", bench::load_average().c_str());
  if (!ok) std::fprintf(stderr, "cp_bench: a copy failed or differs from its source\n");
  // The grid's root lies inside dir, so its processes are stopped before the directory is removed.
  grid.stop();
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
