// Start-up cost of `quarn --version` against /bin/true, both spawned the same
// number of times in this run, interleaved so that both see the same machine
// load. Prints the mean time of each and their ratio.
//
// Usage: startup_bench [path-to-quarn] [runs]   (default: ../bin/quarn next
// to this program, 200 runs)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Spawns the program with its output discarded and waits; returns the
// elapsed seconds, or a negative value when it did not exit with status 0.
double spawn_and_wait(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed.count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string quarn;
  if (argc > 1) {
    quarn = argv[1];
  } else {
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    quarn = (self.parent_path() / ".." / "bin" / "quarn").lexically_normal().string();
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  if (runs < 1) runs = 1;
  if (access(quarn.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "startup_bench: no quarn program at %s\n", quarn.c_str());
    return 1;
  }
  const std::string truth = "/bin/true";
  // One unmeasured run of each warms the page cache.
  if (spawn_and_wait(quarn, {"quarn", "--version"}) < 0 || spawn_and_wait(truth, {"true"}) < 0) {
    std::fprintf(stderr, "startup_bench: a program failed to run\n");
    return 1;
  }
  double t_quarn = 0, t_true = 0;
  for (int i = 0; i < runs; ++i) {
    double q = spawn_and_wait(quarn, {"quarn", "--version"});
    double t = spawn_and_wait(truth, {"true"});
    if (q < 0 || t < 0) {
      std::fprintf(stderr, "startup_bench: a program failed to run\n");
      return 1;
    }
    t_quarn += q;
    t_true += t;
  }
  std::printf("quarn --version: %.3f ms per start (%d runs)\n", 1e3 * t_quarn / runs, runs);
  std::printf("/bin/true:       %.3f ms per start\n", 1e3 * t_true / runs);
  std::printf("ratio quarn --version / true: %.2f\n", t_quarn / t_true);
  return 0;
}
