/*
 * Downloads are written to a temporary file beside the target and renamed over it on commit, while
 * links and devices are written directly. Input of unknown length is gathered in memory and moved
 * to a temporary file when it grows too large. For a target, commit comes last, after all writes.
 */
#include "orvanta/scripts/local_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <istream>
#include <vector>

namespace orvanta::scripts {

namespace fs = std::filesystem;

namespace {
constexpr size_t kReadBlock = 65536;
}  // namespace

LocalTarget::LocalTarget(const std::string& path) : path_(path) {
  struct stat st {};
  // lstat does not follow a link, so a link takes the direct branch and is kept rather than
  // replaced by a regular file.
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw OSError(errno, path);
    return;
  }
  // The umask can only be read by setting it, so it is put back at once. With 022, a new file gets
  // 0666 & ~022 = 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  mode_ = exists ? (st.st_mode & 07777) : (0666 & ~mask);
  dir_ = fs::path(path).parent_path().string();
  // The file must be on the target's file system for the later link and rename. A path without a
  // directory part leaves dir_ empty, so this open fails and the named file is used.
  fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    unnamed_ = true;
  } else {
    // Without unnamed files here: a named one, removed again on failure.
    named_ = path + ".XXXXXX";
    fd_ = ::mkostemp(named_.data(), O_CLOEXEC);
    if (fd_ < 0) throw OSError(errno, path);
  }
  replace_ = true;
}

LocalTarget::~LocalTarget() {
  if (fd_ >= 0) ::close(fd_);
  if (!named_.empty()) ::unlink(named_.c_str());
}

void LocalTarget::write(BytesView data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OSError(errno, path_);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void LocalTarget::commit() {
  if (replace_) {
    // The temporary file starts private and gets its final mode before it appears under the
    // target's name.
    if (::fchmod(fd_, mode_) != 0) throw OSError(errno, path_);
    if (unnamed_) {
      // An unnamed file gets a name beside the target, then takes its place.
      std::string proc = "/proc/self/fd/" + std::to_string(fd_);
      // linkat never overwrites, so a taken name moves on to the next number.
      for (int attempt = 0;; ++attempt) {
        std::string name =
            path_ + ".get-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          named_ = name;
          break;
        }
        if (errno != EEXIST || attempt > 100) throw OSError(errno, path_);
      }
    }
    if (::rename(named_.c_str(), path_.c_str()) != 0) throw OSError(errno, path_);
    named_.clear();
  }
  int fd = fd_;
  // Cleared before closing, so the destructor cannot close the descriptor again if this throws.
  fd_ = -1;
  if (::close(fd) != 0) throw OSError(errno, path_);
}

SpooledInput::SpooledInput(const std::function<Bytes()>& next) {
  for (Bytes block; !(block = next()).empty();) {
    // Exactly 1 MiB stays in memory: sixteen blocks of 65536 bytes fit, and a further byte moves
    // everything to the file, earlier bytes first to keep the order.
    if (!file_ && memory_.size() + block.size() > kSpoolInMemory) {
      file_.reset(std::tmpfile());
      if (!file_) throw OSError(errno, "temporary file");
      write(memory_.data(), memory_.size());
      memory_.clear();
      memory_.shrink_to_fit();
    }
    if (file_)
      write(block.data(), block.size());
    else
      memory_.append(block.data(), block.size());
  }
  if (file_) {
    if (std::fflush(file_.get()) != 0 || std::fseek(file_.get(), 0, SEEK_SET) != 0)
      throw OSError(errno, "temporary file");
    buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(file_.get(),
                                                            std::ios::in | std::ios::binary);
    stream_ = std::make_unique<std::istream>(buf_.get());
  }
}

SpooledInput::SpooledInput(std::istream& in)
    : SpooledInput([&in, block = std::vector<char>(kReadBlock)]() mutable {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // A short last read still delivers its bytes; the next read yields none, and that empty
        // block ends the loop.
        return Bytes(block.data(), static_cast<size_t>(in.gcount()));
      }) {}

SpooledInput::~SpooledInput() = default;

void SpooledInput::write(const char* p, size_t n) {
  if (n > 0 && std::fwrite(p, 1, n, file_.get()) != n) throw OSError(errno, "temporary file");
}

// The stream stays owned here, but bytes in memory are moved out, so take the body once.
RequestBody SpooledInput::body() {
  if (stream_) return stream_.get();
  return Bytes(std::move(memory_));
}

}  // namespace orvanta::scripts
