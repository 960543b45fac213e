#include "platform/sys/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::sys {

namespace {

// The system's boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<int64_t> boot_time() {
  std::ifstream f("/proc/stat");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("btime ", 0) == 0) {
      int64_t v = 0;
      auto s = std::string_view(line).substr(6);
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc()) return v;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks after boot.
std::optional<uint64_t> start_ticks(int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string stat = ss.str();
  // The command name (field 2) is in parentheses and may itself hold
  // blanks and parentheses; the fields after it start past the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // Field 3 is the first after the name; field 22 is the 20th of them.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
  return v;
}

}  // namespace

int64_t current_pid() { return static_cast<int64_t>(::getpid()); }

bool process_exists(int64_t pid) {
  // kill() with 0 or a negative id addresses process groups, not a process.
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::optional<double> process_start_time(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  auto ticks = start_ticks(pid);
  auto boot = boot_time();
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || hz <= 0) return std::nullopt;
  return static_cast<double>(*boot) + static_cast<double>(*ticks) / static_cast<double>(hz);
}

double current_process_start_time() {
  if (auto t = process_start_time(current_pid())) return *t;
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace platform::sys
