// Timing helpers shared by the benchmarks.
//
// A ratio compares the same work under the same cache state: each side is
// timed over several rounds, with what a round needs made beforehand,
// untimed, and the best round counts. The spread (worst over best) is
// printed beside it, so that a noisy figure shows as one.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace bench {

using Steady = std::chrono::steady_clock;

// Seconds since `start`.
inline double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// CPU time of the calling thread so far, in seconds.
inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The best and the worst of several timed rounds, in seconds.
struct Rounds {
  double best = 1e9;
  double worst = 0;
  // Worst over best, as "+N%".
  std::string spread() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "+%.0f%%", best > 0 ? (worst / best - 1) * 100 : 0.0);
    return buf;
  }
};

// Times `run` `rounds` times, running `prepare` (untimed) before each.
inline Rounds rounds_of(int rounds, const std::function<void()>& prepare,
                        const std::function<void()>& run) {
  Rounds r;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    const auto start = Steady::now();
    run();
    const double t = seconds_since(start);
    r.best = std::min(r.best, t);
    r.worst = std::max(r.worst, t);
  }
  return r;
}

// The verdict printed beside a figure: whether it reaches its goal (at most
// `goal`, or with `at_least` at least `goal`).
inline const char* verdict(double figure, double goal, bool at_least = false) {
  return (at_least ? figure >= goal : figure <= goal) ? "met" : "NOT met";
}

// One side of a comparison: `prepare` (untimed) before each timed `run`.
struct Side {
  std::function<void()> prepare = [] {};
  std::function<void()> run;
};

// Runs every side once per round, in turn, `rounds` times, so that a change
// in the machine's load reaches all of them alike; their rounds in order.
inline std::vector<Rounds> interleaved(int rounds, const std::vector<Side>& sides) {
  std::vector<Rounds> r(sides.size());
  for (int i = 0; i < rounds; ++i) {
    for (size_t s = 0; s < sides.size(); ++s) {
      sides[s].prepare();
      const auto start = Steady::now();
      sides[s].run();
      const double t = seconds_since(start);
      r[s].best = std::min(r[s].best, t);
      r[s].worst = std::max(r[s].worst, t);
    }
  }
  return r;
}

// The best of `rounds` runs of `run`, in seconds.
inline double best_of(int rounds, const std::function<void()>& run) {
  return rounds_of(
             rounds, [] {}, run)
      .best;
}

struct ProgramRun {
  double seconds = -1;  // negative: it did not run or did not exit with status 0
  long peak_rss_kb = 0;
  double cpu_seconds = 0;  // user plus system
};

// Spawns the program (`path` searched on PATH when it has no slash) with its
// standard output discarded and waits; its elapsed time and peak RSS.
inline ProgramRun spawn_and_wait(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Steady::now();
  pid_t pid;
  const int rc = posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun run;
  if (rc != 0) return run;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return run;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.seconds = seconds_since(start);
    run.peak_rss_kb = usage.ru_maxrss;
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return run;
}

// A restic repository under `dir` (its "repo" and "cache"): each call runs
// restic with the repository's options and the given arguments, and gives
// its time and peak RSS; a negative time when restic is missing or failed.
class ResticRepo {
 public:
  explicit ResticRepo(std::filesystem::path dir) : dir_(std::move(dir)) {
    setenv("RESTIC_PASSWORD", "bench", 1);
  }
  ProgramRun run(const std::vector<std::string>& more) const {
    std::vector<std::string> all = {"restic",      "--quiet",
                                    "--cache-dir", (dir_ / "cache").string(),
                                    "-r",          (dir_ / "repo").string()};
    all.insert(all.end(), more.begin(), more.end());
    return spawn_and_wait(all.front(), all);
  }
  ProgramRun init() const { return run({"init"}); }
  ProgramRun backup(const std::filesystem::path& file) const {
    return run({"backup", file.string()});
  }
  // Restores the latest snapshot below `target`.
  ProgramRun restore(const std::filesystem::path& target) const {
    return run({"restore", "latest", "--target", target.string()});
  }

 private:
  std::filesystem::path dir_;
};

// `restic backup` of `file` into a new repository under `dir`.
inline ProgramRun restic_backup(const std::filesystem::path& dir,
                                const std::filesystem::path& file) {
  const ResticRepo repo(dir);
  if (repo.init().seconds < 0) return {};
  return repo.backup(file);
}

// A "kB" line of /proc/<process>/status (VmHWM: peak resident size, VmRSS:
// now) of this process or of the one whose pid is given; -1 when missing.
inline long status_kb(const std::string& key, const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}
// The load averages of /proc/loadavg (1, 5 and 15 minutes), as printed
// beside the figures of a benchmark on a shared machine.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The quarn program a benchmark runs: its first argument when given, else
// ../bin/quarn next to the benchmark's own program. Empty, with the reason
// printed, when there is no such program to run.
inline std::string quarn_program(int argc, char** argv) {
  std::string quarn;
  if (argc > 1) {
    quarn = argv[1];
  } else {
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    quarn = (self.parent_path() / ".." / "bin" / "quarn").lexically_normal().string();
  }
  if (access(quarn.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s: no quarn program at %s\n",
                 std::filesystem::path(argv[0]).filename().c_str(), quarn.c_str());
    return std::string();
  }
  return quarn;
}

struct WrkResult {
  double requests_per_second = 0;
  std::string p99 = "?";  // wrk's 99th-percentile latency, as it prints it
};

// wrk with one thread and `connections` keep-alive connections for `seconds`
// against `url`; zero requests per second when it did not run.
inline WrkResult wrk(const std::string& url, int connections, int seconds) {
  std::string command = "wrk -t1 -c" + std::to_string(connections) + " -d" +
                        std::to_string(seconds) + "s --latency '" + url + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  WrkResult r;
  if (!p) return r;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (s.starts_with("Requests/sec:")) r.requests_per_second = std::atof(s.c_str() + 13);
    size_t at = s.find("99%");
    if (at != std::string::npos && s.find("Latency") == std::string::npos) {
      std::string rest = s.substr(at + 3);
      rest.erase(0, rest.find_first_not_of(" \t"));
      rest.erase(rest.find_last_not_of(" \t\n") + 1);
      r.p99 = rest;
    }
  }
  ::pclose(p);
  return r;
}

// The best of several wrk runs against each of two URLs, taken in turn so
// that both see the same load; with the spread of their ratio.
struct WrkPair {
  WrkResult ours, theirs;  // each side's best round
  double worst_ratio = 0, best_ratio = 0;
  double ratio() const {
    return theirs.requests_per_second > 0 ? ours.requests_per_second / theirs.requests_per_second
                                          : 0.0;
  }
};
inline WrkPair wrk_pair(const std::string& ours, const std::string& theirs, int connections,
                        int seconds, int rounds) {
  WrkPair p;
  p.worst_ratio = 1e9;
  for (int i = 0; i < rounds; ++i) {
    WrkResult a = wrk(ours, connections, seconds);
    WrkResult b = wrk(theirs, connections, seconds);
    if (a.requests_per_second > p.ours.requests_per_second) p.ours = a;
    if (b.requests_per_second > p.theirs.requests_per_second) p.theirs = b;
    double r = b.requests_per_second > 0 ? a.requests_per_second / b.requests_per_second : 0.0;
    p.worst_ratio = std::min(p.worst_ratio, r);
    p.best_ratio = std::max(p.best_ratio, r);
  }
  return p;
}

// Writes `size` bytes of a fixed pattern to `path`; each `seed` gives other
// bytes (for convergent uploads, another file).
inline void write_pattern_file(const std::filesystem::path& path, uint64_t size, int seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (uint64_t done = 0; done < size; done += block.size()) {
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>(((done + i) * 131 + (done + i) / 4099 + seed) % 251);
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
  }
}

// Makes every file and directory below `root` (and `root`) durable, one
// fsync each: what a program left unsynced there, and nothing of others.
inline void sync_tree(const std::filesystem::path& root) {
  auto sync_one = [](const std::filesystem::path& p, bool dir) {
    const int fd = ::open(p.c_str(), dir ? O_RDONLY | O_DIRECTORY : O_RDONLY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  };
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_symlink()) continue;
    sync_one(it->path(), it->is_directory());
  }
  sync_one(root, true);
}

// `restic backup` of `file` into a new repository under `dir`, timed from
// its start to the end of an fsync of every file and directory it wrote
// (as an upload is timed to its last share made durable); negative when
// restic is missing or failed.
inline double durable_restic_backup(const std::filesystem::path& dir,
                                    const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const ResticRepo repo(dir);
  if (repo.init().seconds < 0) return -1;
  const auto start = Steady::now();
  if (repo.backup(file).seconds < 0) return -1;
  sync_tree(dir);
  return seconds_since(start);
}

// Lets VmHWM start again from the current size (Linux).
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A fresh directory under the temporary directory for one run, removed with
// everything in it when this object ends, and also when the process ends
// without ending it (a signal, an abort, a kill): a helper process forked
// here, in a session of its own so that the signal does not reach it, waits
// until no process holds the pipe to it any more (this one and the storage
// processes forked after it, which die with it) and removes the directory.
// Make it before this process has any threads.
class ScratchDir {
 public:
  ScratchDir() {
    std::string name = (std::filesystem::temp_directory_path() / "orvanta-bench-XXXXXX").string();
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path_ = name;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    reaper_ = fork();
    if (reaper_ < 0) throw std::runtime_error("fork");
    if (reaper_ == 0) {
      ::close(fds[1]);
      setsid();
      char c;
      while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
      }
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      _exit(0);
    }
    ::close(fds[0]);
    hold_ = fds[1];
  }
  ~ScratchDir() {
    // A forked process that unwinds leaves the directory to its owner.
    if (getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    ::close(hold_);
    ::waitpid(reaper_, nullptr, 0);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t owner_ = getpid();
  pid_t reaper_ = -1;
  int hold_ = -1;
};

}  // namespace bench
