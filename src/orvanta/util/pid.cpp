/*
 * Claims a node directory by recording this process's id and start time in a pid file, and gives
 * the claim up again. check_pid_process and cleanup_pidfile hold the sibling lock across all their
 * steps, so two starting processes cannot both find the file absent or stale. parse_pidfile takes
 * no lock itself. Reading and writing go through NoFollowFd, which refuses a link as the last part
 * of the path.
 */
#include "orvanta/util/pid.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "orvanta/util/encodingutil.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/float_repr.h"
#include "orvanta/util/unicode_text.h"
#include "platform/sys/file_lock.h"
#include "platform/sys/process.h"

namespace orvanta::util {

namespace {

std::string lock_path(const std::string& pidfile) { return pidfile + ".lock"; }

std::optional<int64_t> parse_int(std::string_view s) {
  // from_chars takes a minus sign but no plus, so a leading plus is dropped first.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be used up: "1.5" stops at the point and is refused, and so is a number
  // too large for 64 bits.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> parse_real(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A symbolic link counts as there: it is refused when opened, not followed.
bool exists(const std::string& path) {
  struct stat st;
  // Any error except "no such file" counts as present, so the later open reports it instead of the
  // file being taken as absent and written.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The pid file is opened without following a symbolic link, like its lock:
// a link must not make the node read or write a file outside its directory.
class NoFollowFd {
 public:
  // The mode matters only when O_CREAT makes a new file, and the umask still applies to it.
  NoFollowFd(const std::string& path, int flags)
      : fd_(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644)) {
    // Throwing here means the destructor never runs, so close() is never given a negative
    // descriptor.
    if (fd_ < 0) throw OSError(errno, path);
  }
  ~NoFollowFd() { ::close(fd_); }
  NoFollowFd(const NoFollowFd&) = delete;
  NoFollowFd& operator=(const NoFollowFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Bytes read_pidfile(const std::string& path) {
  NoFollowFd fd(path, O_RDONLY);
  Bytes out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OSError(errno, path);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void write_pidfile(const std::string& path, std::string_view text) {
  NoFollowFd fd(path, O_WRONLY | O_CREAT | O_TRUNC);
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OSError(errno, path);
    // write() may take only part of the text, so the loop goes on with what is left.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::pair<int64_t, double> parse_pidfile(const std::string& pidfile) {
  Bytes raw = read_pidfile(pidfile);
  std::string_view text = strip_unicode_space(raw.as_chars());
  InvalidPidFile invalid(fmt::format("found invalid PID file in {}", pidfile));
  // This comes before the loop below, which decodes the text character by character and relies on
  // valid UTF-8.
  if (!is_valid_utf8(text)) throw invalid;
  std::vector<std::string_view> fields;
  // Splits on runs of Unicode white space: "1234   1700000000.25" gives two fields, however many
  // blanks lie between them.
  for (size_t i = 0; i < text.size();) {
    auto c = decode_utf8_at(text, i);
    if (is_unicode_space(c.cp)) {
      i += c.len;
      continue;
    }
    size_t start = i;
    while (i < text.size()) {
      auto d = decode_utf8_at(text, i);
      if (is_unicode_space(d.cp)) break;
      i += d.len;
    }
    fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() != 2) throw invalid;
  auto pid = parse_int(fields[0]);
  auto start = parse_real(fields[1]);
  if (!pid || !start) throw invalid;
  return {*pid, *start};
}

void check_pid_process(const std::string& pidfile) {
  platform::sys::FileLock lock(lock_path(pidfile));
  if (!lock.acquire(std::chrono::seconds(2))) {
    throw ProcessInTheWay(fmt::format("Another process is still locking {}", pidfile));
  }
  // The lock is already held at this point. The guard keeps it until the function ends, by return
  // or exception, so the check and the write are one step to other processes.
  platform::sys::FileLockGuard hold(lock);

  if (exists(pidfile)) {
    // An unreadable or invalid file throws from here, before anything is removed, so it stays for
    // the operator to look at.
    auto [pid, started] = parse_pidfile(pidfile);
    (void)started;  // recorded, but a running process with the id is enough
    // A file naming this very process was left by an earlier run that had
    // the same id (as in a restarted container): no other node is running.
    if (pid != platform::sys::current_pid() && platform::sys::process_exists(pid)) {
      throw ProcessInTheWay(fmt::format("A process is already running as PID {}", pid));
    }
    std::fputs(fmt::format("'{}' refers to {} that isn't running\n", pidfile, pid).c_str(), stdout);
    std::fflush(stdout);
    remove(pidfile);
  }

  // The line has to read back through parse_pidfile as exactly two fields, an integer and a real
  // number.
  write_pidfile(pidfile, fmt::format("{} {}\n", platform::sys::current_pid(),
                                     float_repr(platform::sys::current_process_start_time())));
}

void cleanup_pidfile(const std::string& pidfile) {
  platform::sys::FileLock lock(lock_path(pidfile));
  // Without a time limit this waits for as long as another process holds the lock.
  lock.acquire();
  platform::sys::FileLockGuard hold(lock);
  // A file that is already gone counts as a failure too. The lock file is not unlinked.
  if (::unlink(pidfile.c_str()) != 0) {
    throw CannotRemovePidFile(
        fmt::format("Couldn't remove '{}': {}.", pidfile, OSError(errno, pidfile).message()));
  }
}

}  // namespace orvanta::util
