/*
 * Wraps POSIX calls for renaming, removing, creating, reading and writing files, resolves paths
 * without touching the file system beyond the current directory, and reports disk space. Failures
 * become exceptions that carry errno and usually the path. Tree removal and directory creation
 * judge success by what exists afterwards, so a race that still gives the wanted result is not an
 * error. The encrypted temporary file keeps its own position and size, uses positional reads and
 * writes, and passes all data through a key stream tied to the file offset.
 */
#include "orvanta/util/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <istream>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "orvanta/crypto/aes.h"
#include "orvanta/util/float_repr.h"
#include "platform/structlog/loop_log.h"

namespace orvanta::util {

namespace {

// A line of the event loop's own log.
void log_msg(const std::string& text) {
  platform::structlog::LoopLog::global().msg(text, "orvanta.util.fileutil");
}

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The failure of a call naming two paths, in the form "...: 'a' -> 'b'".
OSError two_path_error(int err, const std::string& a, const std::string& b) {
  return OSError(err, std::string(std::strerror(err)) + ": " + repr(a) + " -> " + repr(b), "");
}

// True also when the lookup fails for a reason other than absence, so an entry that cannot be
// examined is not taken for removed. Links are not followed: a dangling one counts as present.
bool lexists_at(int dirfd, const char* name) {
  struct stat st;
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// write() may take fewer bytes than offered, so the loop advances by what was accepted and retries
// when a signal interrupts it.
void write_all(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Sole owner of a descriptor; a negative number means none. The destructor closes without
// reporting, which suits the way out after an exception, while writers call close() to learn of a
// late failure.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting a failure (a late write error).
  void close(const std::string& path) {
    int fd = fd_;
    // Cleared before closing, so that the destructor does not close the same number again after a
    // throw, when it might already belong to another file. An interrupted close counts as done, as
    // Linux has released the descriptor by then.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw OSError(errno, path);
  }

 private:
  int fd_;
};

// remove() on the entry `name` of the directory `dirfd`; `path` names it in
// messages.
void remove_at(int dirfd, const char* name, const std::string& path, int tries, double basedelay) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) {
    // Never through a link: the flag makes the call refuse one that
    // appeared since.
    ::fchmodat(dirfd, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
  }
  for (int i = 0; i < tries - 1; ++i) {
    if (::unlinkat(dirfd, name, 0) == 0) return;
    // Saved at once, because the existence check that follows changes errno.
    int err = errno;
    // An entry that is gone after a failed attempt counts as removed, whoever removed it.
    if (!lexists_at(dirfd, name)) return;
    log_msg(fmt::format("XXX KLUDGE Attempting to remove file {}; got {}; sleeping {} seconds",
                        path, OSError(err, path).message(), float_repr(basedelay)));
    sleep_seconds(basedelay);
    basedelay *= 2;
  }
  if (::unlinkat(dirfd, name, 0) != 0) throw OSError(errno, path);
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// rm_dir() on the entry `name` of the directory `parent`.
void rm_dir_at(int parent, const char* name, const std::string& path) {
  std::exception_ptr kept;
  try {
    // Make the directory accessible to its owner, through a descriptor
    // opened without following links, so that a directory swapped for a
    // link since it was looked at is neither changed nor entered.
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name, kFlags);
    if (fd < 0 && errno == EACCES) {
      // Unreadable: change it by name (refused for a link), then open it.
      if (::fchmodat(parent, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) throw OSError(errno, path);
      fd = ::openat(parent, name, kFlags);
    }
    if (fd < 0) throw OSError(errno, path);
    if (::fchmod(fd, S_IRWXU) != 0) {
      int err = errno;
      ::close(fd);
      throw OSError(err, path);
    }
    // On success the stream owns the descriptor and closes it; on failure ownership stays here,
    // hence the explicit close.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      int err = errno;
      ::close(fd);
      throw OSError(err, path);
    }
    // All names are collected before anything is deleted, as changing a directory while reading it
    // can make readdir() skip entries.
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    if (errno != 0) throw OSError(errno, path);
    // Borrowed from the stream, so it is valid only until dir.reset() below. Children are
    // addressed relative to it, so replacing a parent path meanwhile does not redirect the
    // deletion.
    int dfd = ::dirfd(dir.get());
    for (const auto& entry : names) {
      std::string full = path + "/" + entry;
      struct stat st;
      if (::fstatat(dfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Someone else has removed the entry since it was listed, which is the wanted result.
        if (errno == ENOENT) continue;
        throw OSError(errno, full);
      }
      // The lookup did not follow links, so a link to a directory takes the other branch and only
      // the link is removed.
      if (S_ISDIR(st.st_mode)) {
        rm_dir_at(dfd, entry.c_str(), full);
      } else {
        remove_at(dfd, entry.c_str(), full, 4, 0.1);
      }
    }
    // Every entry has been handled by now, so the descriptor is given up before the directory
    // itself is removed.
    dir.reset();
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) throw OSError(errno, path);
  } catch (const OSError& e) {
    // A directory that has vanished leaves nothing to report.
    if (e.error_number() != ENOENT) kept = std::current_exception();
  } catch (...) {
    kept = std::current_exception();
  }
  if (lexists_at(parent, name)) {
    if (kept) std::rethrow_exception(kept);
    throw PlainOSError("Failed to remove dir for unknown reason.");
  }
}

// Creates missing parents from the top down. For "a/b/c" the parents "a" and "a/b" get 0777 less
// the umask, and only "c" gets `mode`. An existing last directory throws EEXIST, which make_dirs()
// sorts out.
void make_dirs_inner(const std::string& name, mode_t mode) {
  std::filesystem::path p(name);
  std::filesystem::path parent = p.parent_path();
  if (p.filename().empty()) parent = parent.parent_path();  // "a/b/" names "a/b"
  if (!parent.empty() && parent != p) {
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0) {
      try {
        make_dirs_inner(parent.string(), 0777);
      } catch (const OSError& e) {
        // Another process may have created the parent between the check and the call; that is as
        // good as creating it here.
        if (e.error_number() != EEXIST) throw;
      }
    }
  }
  if (::mkdir(name.c_str(), mode) != 0) throw OSError(errno, name);
}

// Follows links, so a link to a directory counts as a directory.
bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens `path` for writing with a mode of the "w", "a", "x" family.
int open_for_write(const std::string& path, std::string_view mode) {
  int flags = O_WRONLY | O_CLOEXEC | O_CREAT;
  // The first letter alone decides the flags. An empty mode is mapped to a value with no case and
  // throws here, before substr(1) could fail on it.
  switch (mode.empty() ? '\0' : mode[0]) {
    case 'w':
      flags |= O_TRUNC;
      break;
    case 'a':
      flags |= O_APPEND;
      break;
    case 'x':
      flags |= O_EXCL;
      break;
    default:
      throw ValueError("invalid mode: " + repr(mode));
  }
  for (char c : mode.substr(1)) {
    if (c != 'b' && c != 't' && c != '+') throw ValueError("invalid mode: " + repr(mode));
  }
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) throw OSError(errno, path);
  return fd;
}

void write_file(const std::string& path, std::string_view data, std::string_view mode) {
  Fd fd(open_for_write(path, mode));
  write_all(fd.get(), data.data(), data.size(), path);
  // Closed explicitly so that a delayed write failure reaches the caller; the destructor would
  // ignore it.
  fd.close(path);
}

// The home directory of the current user ("") or of the named one; none
// when unknown.
std::optional<std::string> home_of(std::string_view user) {
  // HOME takes precedence for the current user, even when set to an empty string; the account
  // database is asked only when it is unset.
  if (user.empty()) {
    if (const char* home = std::getenv("HOME")) return std::string(home);
  }
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  int rc = user.empty()
               ? ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result)
               : ::getpwnam_r(std::string(user).c_str(), &pw, buf.data(), buf.size(), &result);
  if (rc != 0 || !result) return std::nullopt;
  // The directory string lies inside `buf`, so it is copied before the buffer goes away.
  return std::string(result->pw_dir);
}

// With home "/home/u/", "~/x" gives "/home/u/x". Trailing slashes are stripped from the home so
// that the join does not double them, and a home of "/" still gives "/" for plain "~". An unknown
// user leaves the path unchanged.
std::string expanduser(std::string_view path) {
  if (!path.starts_with('~')) return std::string(path);
  size_t i = path.find('/', 1);
  if (i == std::string_view::npos) i = path.size();
  auto home = home_of(path.substr(1, i - 1));
  if (!home) return std::string(path);
  std::string h = *home;
  while (!h.empty() && h.back() == '/') h.pop_back();
  std::string out = h + std::string(path.substr(i));
  return out.empty() ? "/" : out;
}

// Collapses ".", ".." and repeated separators ("" becomes "."). Two leading
// separators are kept, as POSIX leaves their meaning open.
std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  size_t initial = 0;
  if (path.starts_with('/')) initial = (path.starts_with("//") && !path.starts_with("///")) ? 2 : 1;
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // Cuts at each slash. "/a/./b/../c" collects "a", skips ".", adds "b", drops it at ".." and adds
  // "c", giving "/a/c".
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view comp = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (comp.empty() || comp == ".") continue;
    // ".." is kept only where there is nothing to cancel: at the start of a relative path or after
    // another kept "..". So "../../x" stays as it is, while "/../x" becomes "/x" because the root
    // has no parent.
    if (comp != ".." || (initial == 0 && parts.empty()) ||
        (!parts.empty() && parts.back() == "..")) {
      parts.push_back(comp);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string out(initial, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

}  // namespace

// Retries any failure with doubling waits, whatever its cause; the final attempt throws an error
// naming both paths.
void rename(const std::string& src, const std::string& dst, int tries, double basedelay) {
  for (int i = 0; i < tries - 1; ++i) {
    if (::rename(src.c_str(), dst.c_str()) == 0) return;
    int err = errno;
    log_msg(fmt::format("XXX KLUDGE Attempting to move file {} => {}; got {}; sleeping {} seconds",
                        src, dst, two_path_error(err, src, dst).message(), float_repr(basedelay)));
    sleep_seconds(basedelay);
    basedelay *= 2;
  }
  if (::rename(src.c_str(), dst.c_str()) != 0) throw two_path_error(errno, src, dst);
}

void remove(const std::string& path, int tries, double basedelay) {
  remove_at(AT_FDCWD, path.c_str(), path, tries, basedelay);
}

// The attempt's error is only remembered. An existing directory therefore succeeds in spite of
// EEXIST, while a plain file of that name has the remembered error thrown.
void make_dirs(const std::string& dirname, mode_t mode) {
  std::optional<OSError> tx;
  try {
    make_dirs_inner(dirname, mode);
  } catch (const OSError& e) {
    tx = e;
  }
  if (!is_dir(dirname)) {
    if (tx) throw *tx;
    throw PlainOSError(
        "unknown error prevented creation of directory, or deleted the directory immediately "
        "after creation: " +
        dirname);
  }
}

void rm_dir(const std::string& dirname) {
  struct stat st;
  if (::lstat(dirname.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw OSError(errno, dirname);
  }
  // A link given as the top directory is removed itself; the tree it points to is left alone.
  if (S_ISLNK(st.st_mode)) {
    remove(dirname);
    return;
  }
  rm_dir_at(AT_FDCWD, dirname.c_str(), dirname);
}

void move_into_place(const std::string& source, const std::string& dest) {
  if (::rename(source.c_str(), dest.c_str()) != 0) throw two_path_error(errno, source, dest);
}

// Writes a file beside the target and renames it over, so readers see the old or the new content
// but no half-written mixture. Being in the same directory keeps both names on one file system,
// which rename() requires. A failed write leaves the target unchanged.
void write_atomically(const std::string& target, BytesView contents, std::string_view mode) {
  if (mode.find('b') == std::string_view::npos) {
    throw AssertionError("write_atomically: bytes need a binary mode, not " + repr(mode));
  }
  // `mode` only confirms that the caller means bytes; the temporary file is truncated and written
  // in full regardless.
  write_file(target + ".tmp", contents.as_chars(), "w");
  move_into_place(target + ".tmp", target);
}

void write_atomically(const std::string& target, std::string_view contents, std::string_view mode) {
  if (!mode.empty() && mode.find('t') == std::string_view::npos) {
    throw AssertionError("write_atomically: text needs a text mode or the empty mode, not " +
                         repr(mode));
  }
  write_file(target + ".tmp", contents, "w");
  move_into_place(target + ".tmp", target);
}

void write(const std::string& path, BytesView data, std::string_view mode) {
  if (mode.find('b') == std::string_view::npos) {
    throw TypeError("write() argument must be str, not bytes");
  }
  write_file(path, data.as_chars(), mode);
}

void write(const std::string& path, std::string_view text, std::string_view mode) {
  write_file(path, text, mode);
}

Bytes read(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Checked after wrapping, which is harmless, as the wrapper does not close a negative
  // descriptor.
  if (fd.get() < 0) throw OSError(errno, path);
  Bytes out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void put_file(const std::string& abspath, std::istream& in) {
  precondition_abspath(abspath);
  Fd fd(open_for_write(abspath, "wb"));
  std::vector<char> buf(32768);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last block usually comes up short and puts the stream in a failed state, yet its bytes
    // still count. They are written before the loop condition ends the copy.
    auto n = in.gcount();
    if (n <= 0) break;
    write_all(fd.get(), buf.data(), static_cast<size_t>(n), abspath);
  }
  // Tells a real read failure from the ordinary end of the stream. By then the part already copied
  // is in the file and stays there.
  if (in.bad()) throw OSError(EIO, abspath);
  fd.close(abspath);
}

void precondition_abspath(std::string_view path) {
  if (!path.starts_with('/')) {
    throw AssertionError("an abspath should be normalized using abspath_expanduser_unicode");
  }
}

std::string abspath_expanduser_unicode(std::string_view path, std::optional<std::string_view> base,
                                       bool long_path) {
  // The base must be absolute only when `long_path` is set; otherwise a relative base is accepted
  // and gives a relative result.
  if (base && long_path) precondition_abspath(*base);
  std::string p = expanduser(path);
  // An absolute path, including one that "~" has just made absolute, ignores the base.
  if (!p.starts_with('/')) {
    std::string b;
    if (base) {
      b = std::string(*base);
    } else {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      if (ec) throw OSError(ec.value());
      b = cwd.string();
    }
    if (!b.empty() && !b.ends_with('/')) b.push_back('/');
    p = b + p;
  }
  return normpath(p);
}

DiskStats get_disk_stats(const std::string& whichdir, uint64_t reserved_space) {
  struct statvfs s;
  if (::statvfs(whichdir.c_str(), &s) != 0) throw OSError(errno, whichdir);
  DiskStats d;
  uint64_t frsize = s.f_frsize;
  d.total = frsize * s.f_blocks;
  d.free_for_root = frsize * s.f_bfree;
  d.free_for_nonroot = frsize * s.f_bavail;
  d.used = d.total - d.free_for_root;
  // Stops at zero, since the unsigned subtraction would wrap to a huge number. With 4096-byte
  // fragments, 30 of them available and 50000 reserved, 122880 - 50000 leaves 72880; with 200000
  // reserved the result is 0.
  d.avail = d.free_for_nonroot > reserved_space ? d.free_for_nonroot - reserved_space : 0;
  return d;
}

DiskStatsSource system_disk_stats() {
  return [](const std::string& dir, uint64_t reserved) -> std::optional<DiskStats> {
    return get_disk_stats(dir, reserved);
  };
}

DiskStatsSource unknown_disk_stats() {
  return [](const std::string&, uint64_t) -> std::optional<DiskStats> { return std::nullopt; };
}

std::optional<uint64_t> get_available_space(const std::string& whichdir, uint64_t reserved_space,
                                            const DiskStatsSource& source) {
  // Keeps two cases apart: a source with no figures gives no value, while a failed system call
  // gives 0 and so reads as no room left.
  try {
    auto stats = source(whichdir, reserved_space);
    if (!stats) return std::nullopt;
    return stats->avail;
  } catch (const OSError&) {
    log_msg("OS call to get disk statistics failed");
    return 0;
  }
}

// --- EncryptedTemporaryFile --------------------------------------------------

struct EncryptedTemporaryFile::KeyStream {
  crypto::aes::CipherContext ctx;
  uint64_t offset = 0;  // the file offset of the stream's next byte
};

EncryptedTemporaryFile::EncryptedTemporaryFile(const std::string& dir) {
  std::string where = dir;
  if (where.empty()) {
    std::error_code ec;
    where = std::filesystem::temp_directory_path(ec).string();
    if (ec) where = "/tmp";
  }
  // O_TMPFILE creates a file without a name, and O_EXCL along with it prevents one from being
  // linked in later. The kernel frees the storage once the descriptor is closed, even after a
  // crash.
  fd_ = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // A file system without anonymous files: create one and unlink it at once.
    std::string tmpl = where + "/tmpXXXXXX";
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) throw OSError(errno, where);
    ::unlink(tmpl.c_str());
  }
  // A fresh random key for each object, held only in memory, so what reaches the disk is
  // ciphertext.
  key_ = Bytes(16, 0);
  if (RAND_bytes(key_.udata(), 16) != 1) {
    ::close(fd_);
    // A constructor that throws gets no destructor call, so the descriptor has to be released here
    // by hand.
    fd_ = -1;
    throw RuntimeError("no random bytes for the temporary file's key");
  }
}

EncryptedTemporaryFile::~EncryptedTemporaryFile() { close(); }

void EncryptedTemporaryFile::check_open() const {
  if (fd_ < 0) throw ValueError("I/O operation on closed file.");
}

// Applies the key stream in place, and the same operation encrypts and decrypts. A context is
// reused while calls continue where the last one ended and is rebuilt at the new offset after a
// jump. Reading and writing have separate streams, so alternating between them need not force a
// rebuild.
void EncryptedTemporaryFile::crypt(std::unique_ptr<KeyStream>& stream, uint64_t offset,
                                   uint8_t* data, size_t n) {
  if (n == 0) return;
  if (!stream || stream->offset != offset) {
    stream = std::make_unique<KeyStream>();
    stream->ctx = crypto::aes::create_encryptor_at(key_, offset);
    stream->offset = offset;
  }
  crypto::aes::encrypt_into(stream->ctx, BytesView(data, n), std::span<uint8_t>(data, n));
  stream->offset += n;
}

Bytes EncryptedTemporaryFile::read(int64_t size) {
  check_open();
  // A position past the end leaves nothing to read instead of wrapping below zero. A negative size
  // asks for everything left.
  uint64_t left = size_ > pos_ ? size_ - pos_ : 0;
  // Never allocate more than the file holds.
  uint64_t want = size < 0 ? left : std::min<uint64_t>(left, static_cast<uint64_t>(size));
  Bytes out(static_cast<size_t>(want), 0);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd_, out.data() + got, want - got, static_cast<off_t>(pos_ + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  // Must use the position at which the bytes were read, so it comes before the advance below; a
  // wrong offset would give garbage.
  crypt(read_stream_, pos_, out.udata(), got);
  pos_ += got;
  return out;
}

void EncryptedTemporaryFile::write(BytesView plaintext) {
  check_open();
  // Encrypt in pieces so that a large write needs no second copy of it all.
  constexpr size_t kPiece = size_t{256} << 10;
  // The buffer grows to the largest piece needed, at most 256 KiB, and is kept for later writes. A
  // write of 600 KiB goes through it as 256, 256 and 88 KiB.
  const size_t room = std::min(kPiece, plaintext.size());
  if (write_buffer_.size() < room) write_buffer_.resize(room);
  uint8_t* buf = write_buffer_.data();
  size_t done = 0;
  while (done < plaintext.size()) {
    size_t n = std::min(kPiece, plaintext.size() - done);
    // The caller's data is read-only, so each piece is copied and then encrypted in the copy.
    std::memcpy(buf, plaintext.data() + done, n);
    crypt(write_stream_, pos_, buf, n);
    size_t w = 0;
    while (w < n) {
      ssize_t r = ::pwrite(fd_, buf + w, n - w, static_cast<off_t>(pos_ + w));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw OSError(errno);
      }
      w += static_cast<size_t>(r);
      // Updated after each partial write, so the size covers what reached the file even if the
      // next call fails. The position moves only once the whole piece is written.
      size_ = std::max(size_, pos_ + w);
    }
    pos_ += n;
    done += n;
  }
}

uint64_t EncryptedTemporaryFile::seek(int64_t offset, int whence) {
  check_open();
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = static_cast<int64_t>(pos_);
  } else if (whence == SEEK_END) {
    base = static_cast<int64_t>(size_);
  } else if (whence != SEEK_SET) {
    throw ValueError("invalid whence (" + std::to_string(whence) + ", should be 0, 1 or 2)");
  }
  int64_t target = 0;
  // Catches both overflow and a result before the start, and throws before the position changes.
  // Seeking past the end is allowed.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) throw OSError(EINVAL);
  pos_ = static_cast<uint64_t>(target);
  return pos_;
}

uint64_t EncryptedTemporaryFile::tell() const {
  check_open();
  return pos_;
}

void EncryptedTemporaryFile::truncate(uint64_t newsize) {
  check_open();
  if (::ftruncate(fd_, static_cast<off_t>(newsize)) != 0) throw OSError(errno);
  // The position is left alone; if it now lies past the end, reads return nothing until a seek.
  size_ = newsize;
}

// There is nothing to push out, because write() hands every byte to the system before it returns.
void EncryptedTemporaryFile::flush() { check_open(); }

void EncryptedTemporaryFile::close() {
  // Makes repeated calls harmless, so the destructor can follow an explicit close().
  if (fd_ < 0) return;
  // The kernel frees the file's pages within close(): some 20 ms for a
  // file of 256 MiB, which would hold up the caller's loop (and the answer
  // it is about to send). Such a file's descriptor, which reaches only
  // ciphertext, is closed on a thread of its own.
  constexpr uint64_t kCloseAsideSize = uint64_t{16} << 20;
  bool aside = false;
  if (size_ >= kCloseAsideSize) {
    try {
      // The descriptor is captured by value, as the object may be destroyed before the detached
      // thread runs. A file of exactly 16 MiB already takes this path.
      std::thread([fd = fd_] { ::close(fd); }).detach();
      aside = true;
    } catch (const std::system_error&) {
      // No thread to be had: closed here.
    }
  }
  if (!aside) ::close(fd_);
  // From here on check_open() refuses every operation.
  fd_ = -1;
  read_stream_.reset();
  write_stream_.reset();
  std::vector<uint8_t>().swap(write_buffer_);
  // Wipes the key in a way the compiler may not optimise out, unlike a plain memset() before
  // destruction.
  OPENSSL_cleanse(key_.data(), key_.size());
}

}  // namespace orvanta::util
