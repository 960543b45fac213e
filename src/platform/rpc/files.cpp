/*
 * Reads a file into a string through POSIX calls, with absence as an ordinary result and other
 * failures as exceptions.
 */
#include "platform/rpc/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/error.h"

namespace platform::rpc::detail {

std::optional<std::string> read_small_file(const std::filesystem::path& path, size_t max_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw OSError(errno, path.string());
  }
  std::string text;
  char buf[4096];
  while (text.size() <= max_size) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again.
      if (errno == EINTR) continue;
      // `close` may change errno, so the read's error is saved first.
      int e = errno;
      ::close(fd);
      throw OSError(e, path.string());
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace platform::rpc::detail
