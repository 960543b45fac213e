// For the SFTP server's tests and benchmark: keys from ssh-keygen, and a
// user handler over a local directory whose SFTP operations map onto POSIX
// calls under a root directory.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/frontends/sftp_handler.h"
#include "platform/clock/clock.h"
#include "platform/ssh/sftp_codec.h"

namespace orvanta::frontends::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace platform::literals;

// A key pair without passphrase, `dir/name` and `dir/name.pub`; returns
// the private key's path.
inline std::string keygen(const fs::path& dir, const std::string& name, const std::string& type) {
  std::string path = (dir / name).string();
  std::string cmd = "ssh-keygen -q -t " + type + " -N '' -C " + name + " -f " + path;
  // Stdin comes from /dev/null so that a question from ssh-keygen, such as whether to overwrite an
  // existing key, meets end of file instead of halting the run.
  if (std::system((cmd + " </dev/null >/dev/null 2>&1").c_str()) != 0)
    throw RuntimeError("failed: " + cmd);
  return path;
}

// The first two words of a public key file ("type base64").
inline std::string pubkey_words(const std::string& path) {
  std::ifstream in(path + ".pub");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second search starts just past the first space: "ssh-rsa AAAA box" has spaces at 7 and 12
  // and gives "ssh-rsa AAAA". Without a third word `end` is npos, and the whole text comes back, a
  // final newline included.
  size_t second = text.find(' ');
  size_t end = text.find(' ', second + 1);
  return text.substr(0, end);
}

// Errors other than ENOENT and EACCES become FX_FAILURE, so a mkdir over an existing name (EEXIST)
// differs from other failures only in its text.
inline SFTPError os_error(int err, const std::string& what) {
  uint32_t code = err == ENOENT   ? FX_NO_SUCH_FILE
                  : err == EACCES ? FX_PERMISSION_DENIED
                                  : FX_FAILURE;
  return SFTPError(code, what + ": " + std::strerror(err));
}

inline SFTPAttrs attrs_of(const struct stat& st) {
  SFTPAttrs a;
  a.size = uint64_t(st.st_size);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  // st_mode is passed on whole, type bits included, so a directory can be told from a file by
  // `permissions` alone.
  a.permissions = st.st_mode;
  a.atime = uint32_t(st.st_atime);
  a.mtime = uint32_t(st.st_mtime);
  return a;
}

// A descriptor of 0 or more selects the fd calls, -1 the calls by path. Owner, group and times in
// the record are ignored without an error.
inline void apply_attrs(int fd, const std::string& path, const SFTPAttrs& a) {
  // Size goes first because truncating by path needs write permission, which the new mode may take
  // away.
  if (a.size &&
      (fd >= 0 ? ::ftruncate(fd, off_t(*a.size)) : ::truncate(path.c_str(), off_t(*a.size))) != 0)
    throw os_error(errno, "truncate");
  // The mask drops the type bits that a client may send back from an earlier stat: 0100644 becomes
  // 0644.
  if (a.permissions && (fd >= 0 ? ::fchmod(fd, *a.permissions & 07777)
                                : ::chmod(path.c_str(), *a.permissions & 07777)) != 0)
    throw os_error(errno, "chmod");
}

// Owns the descriptor it is built with. close() releases it, and the destructor does so for a
// handle that was never closed.
class LocalFile final : public ISFTPFile {
 public:
  explicit LocalFile(int fd) : fd_(fd) {}
  ~LocalFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  asio::awaitable<Bytes> readChunk(uint64_t offset, uint32_t length) override {
    // The buffer starts at the requested length and is cut to what pread delivered: 100 bytes
    // asked with 30 left returns 30. The negative result has to be caught before the cast to
    // size_t, which would make it a huge size.
    Bytes b(length, 0);
    ssize_t n = ::pread(fd_, b.data(), length, off_t(offset));
    if (n < 0) throw os_error(errno, "read");
    if (n == 0) throw SFTPError(FX_EOF, "read at or past end of file");
    b.resize(size_t(n));
    co_return b;
  }
  asio::awaitable<void> writeChunk(uint64_t offset, Bytes data) override {
    // With O_APPEND the kernel writes at the end whatever the offset.
    if (::pwrite(fd_, data.data(), data.size(), off_t(offset)) != ssize_t(data.size()))
      throw os_error(errno, "write");
    co_return;
  }
  asio::awaitable<void> close() override {
    ::close(fd_);
    // Without the -1 the destructor would close the same number again, which the system may by
    // then have given to another open file.
    fd_ = -1;
    co_return;
  }
  asio::awaitable<SFTPAttrs> getAttrs() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw os_error(errno, "fstat");
    co_return attrs_of(st);
  }
  asio::awaitable<void> setAttrs(SFTPAttrs attrs) override {
    apply_attrs(fd_, "", attrs);
    co_return;
  }

 private:
  int fd_;
};

// A user handler over a local directory, standing in for the grid.
class LocalHandler final : public ISFTPUserHandler {
 public:
  // Counts logouts in `logouts`; with `stalled`, a getAttrs of "/stall"
  // counts itself there and waits an hour on the clock.
  LocalHandler(fs::path root, platform::clock::Clock& clock, std::atomic<int>* logouts = nullptr,
               std::atomic<int>* stalled = nullptr)
      : root_(std::move(root)), logouts_(logouts), clock_(clock), stalled_(stalled) {}

  asio::awaitable<std::shared_ptr<ISFTPFile>> openFile(Bytes path, uint32_t flags,
                                                       SFTPAttrs) override {
    // With neither access flag the file is opened for reading. As an example, 0x1A is WRITE, CREAT
    // and TRUNC and becomes O_WRONLY | O_CREAT | O_TRUNC. The client's attributes are not used; a
    // new file gets 0644 less the umask.
    int oflags = (flags & FXF_READ) && (flags & FXF_WRITE) ? O_RDWR
                 : (flags & FXF_WRITE)                     ? O_WRONLY
                                                           : O_RDONLY;
    if (flags & FXF_CREAT) oflags |= O_CREAT;
    if (flags & FXF_TRUNC) oflags |= O_TRUNC;
    if (flags & FXF_EXCL) oflags |= O_EXCL;
    if (flags & FXF_APPEND) oflags |= O_APPEND;
    int fd = ::open(local(path).c_str(), oflags | O_CLOEXEC, 0644);
    if (fd < 0) throw os_error(errno, "open");
    co_return std::make_shared<LocalFile>(fd);
  }
  asio::awaitable<void> removeFile(Bytes path) override {
    if (::unlink(local(path).c_str()) != 0) throw os_error(errno, "remove");
    co_return;
  }
  asio::awaitable<void> renameFile(Bytes from, Bytes to) override {
    // ::rename would silently replace the target, so it is checked first. The posix-rename branch
    // of extendedRequest calls do_rename directly and thereby skips this check.
    if (fs::exists(local(to)))
      throw SFTPError(FX_PERMISSION_DENIED, "cannot rename to existing path " + normal(to));
    do_rename(from, to);
    co_return;
  }
  asio::awaitable<void> makeDirectory(Bytes path, SFTPAttrs) override {
    if (::mkdir(local(path).c_str(), 0755) != 0) throw os_error(errno, "mkdir");
    co_return;
  }
  asio::awaitable<void> removeDirectory(Bytes path) override {
    if (::rmdir(local(path).c_str()) != 0) throw os_error(errno, "rmdir");
    co_return;
  }
  asio::awaitable<std::vector<SFTPDirEntry>> openDirectory(Bytes path) override {
    std::vector<SFTPDirEntry> entries;
    std::error_code ec;
    // If the directory cannot be opened, the iterator equals the end iterator, the loop body is
    // skipped and the check of `ec` below throws. An entry that disappears before its lstat is
    // left out of the listing.
    for (const auto& e : fs::directory_iterator(local(path), ec)) {
      struct stat st;
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      std::string name = e.path().filename().string();
      // Mode, owner and date in this text are fixed; the type, size and name come from the entry.
      // The real mode and times travel in the attributes.
      std::string longname = std::string(S_ISDIR(st.st_mode) ? "drwxr-xr-x" : "-rw-r--r--") +
                             "    1 quarn    quarn    " + std::to_string(st.st_size) +
                             " Jan  1 00:00 " + name;
      entries.push_back({to_bytes(name), to_bytes(longname), attrs_of(st)});
    }
    if (ec) throw os_error(ec.value(), "opendir");
    co_return entries;
  }
  asio::awaitable<SFTPAttrs> getAttrs(Bytes path, bool followLinks) override {
    // The client's raw bytes are compared, before normal(). The counter goes up before the
    // coroutine suspends, so a test that sees it change knows that the request is in progress.
    if (path == "/stall"_b && stalled_) {
      // A request that is never answered while the test runs.
      ++*stalled_;
      co_await clock_.sleep(3600);
    }
    struct stat st;
    int rc = followLinks ? ::stat(local(path).c_str(), &st) : ::lstat(local(path).c_str(), &st);
    if (rc != 0) throw os_error(errno, "stat");
    co_return attrs_of(st);
  }
  asio::awaitable<void> setAttrs(Bytes path, SFTPAttrs attrs) override {
    apply_attrs(-1, local(path), attrs);
    co_return;
  }
  asio::awaitable<Bytes> readLink(Bytes) override {
    throw SFTPError(FX_OP_UNSUPPORTED, "readLink");
    // Never reached, but a co_return is what makes the body a coroutine, so that the throw reaches
    // whoever awaits it.
    co_return Bytes();
  }
  asio::awaitable<void> makeLink(Bytes, Bytes) override {
    throw SFTPError(FX_OP_UNSUPPORTED, "makeLink");
    co_return;
  }
  asio::awaitable<Bytes> realPath(Bytes path) override { co_return to_bytes(normal(path)); }
  asio::awaitable<std::optional<Bytes>> extendedRequest(Bytes name, Bytes data) override {
    if (name.as_chars() == platform::ssh::sftp::EXT_POSIX_RENAME) {
      // The result is dereferenced without a test, which relies on the server having checked the
      // layout before the call.
      auto paths = platform::ssh::sftp::parse_posix_rename(data);
      do_rename(paths->first, paths->second);
      co_return std::nullopt;
    }
    if (name.as_chars() == platform::ssh::sftp::EXT_STATVFS ||
        name.as_chars() == platform::ssh::sftp::EXT_FSTATVFS) {
      Bytes reply;
      for (uint64_t v : {1024ULL, 1024ULL, 628318530ULL, 314159265ULL, 314159265ULL, 200000000ULL,
                         100000000ULL, 100000000ULL, 6901ULL, 2ULL, 65535ULL})
        platform::ssh::sftp::append_u64(reply, v);
      co_return reply;
    }
    throw SFTPError(FX_OP_UNSUPPORTED, "unsupported request");
  }
  void logout() override {
    if (logouts_) ++*logouts_;
  }

 private:
  // "/" and the names, with "." dropped and ".." going up but never above
  // the root.
  static std::string normal(const Bytes& path) {
    // "/a/./b/../c" gives a, then a b, then a after "..", then a c, and so "/a/c". A trailing
    // slash produces one last empty part, which is skipped.
    std::vector<std::string> names;
    std::string p(path.as_chars());
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      std::string part = p.substr(i, j - i);
      i = j + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!names.empty()) names.pop_back();
        continue;
      }
      names.push_back(part);
    }
    std::string out;
    for (const auto& n : names) out += "/" + n;
    return out.empty() ? "/" : out;
  }
  // The leading slash has to go, because fs::path's operator/ discards the left side when the
  // right side is absolute.
  std::string local(const Bytes& path) const { return (root_ / normal(path).substr(1)).string(); }
  void do_rename(const Bytes& from, const Bytes& to) {
    if (::rename(local(from).c_str(), local(to).c_str()) != 0) throw os_error(errno, "rename");
  }

  // The clock and the two counters are not owned and must outlive the handler; either counter may
  // be null.
  fs::path root_;
  std::atomic<int>* logouts_;
  platform::clock::Clock& clock_;
  std::atomic<int>* stalled_;
};

}  // namespace orvanta::frontends::testing
