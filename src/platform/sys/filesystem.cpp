/*
 * Implements one file system interface three ways: over POSIX calls, as a wrapper that makes
 * chosen operations fail, and as a tree of nodes in memory. The wrapper passes an operation to its
 * inner file system once check() lets it through. The tree keeps a live and a last-synced state
 * side by side, so that wrapper and tree together can play out a power cut. The free functions for
 * whole files work through the interface and so run on any of the three. System failures surface
 * as OSError carrying the errno value.
 */
#include "platform/sys/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/repr.h"

namespace platform::sys {

namespace {

// Takes the error number by value, so callers that clean up first must save errno before doing so.
[[noreturn]] void throw_os(int err, const std::string& path) { throw OSError(err, path); }

// Closing the stream also closes the descriptor beneath it, so a descriptor given to fdopendir()
// must not be closed separately.
struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The names in an open directory, without "." and "..".
std::vector<std::string> entries(DIR* d, const std::string& path) {
  std::vector<std::string> names;
  // readdir() returns null both at the end and on failure; only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  if (errno != 0) throw_os(errno, path);
  return names;
}

// Removes the directory `name` of `parent` and everything below it. The
// directory is opened without following a link, so one swapped for a link
// since it was looked at is not entered.
void remove_tree_at(int parent, const char* name, const std::string& path) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw_os(errno, path);
  }
  // On success the stream owns fd, which stays usable for the calls below until dir is reset; on
  // failure fd is still ours to close.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    int err = errno;
    ::close(fd);
    throw_os(err, path);
  }
  // The names are collected in full before anything is deleted, so the deletions do not disturb
  // the reading of the directory.
  for (const auto& entry : entries(dir.get(), path)) {
    const std::string full = path + "/" + entry;
    struct stat st {};
    if (::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that someone else removed in the meantime is already in the wanted state; the
      // same holds for the other ENOENT checks here.
      if (errno == ENOENT) continue;
      throw_os(errno, full);
    }
    if (S_ISDIR(st.st_mode)) {
      // Descends relative to the open descriptor, not by the full path, so renaming a directory
      // higher up cannot redirect the removal. The full path serves error messages.
      remove_tree_at(fd, entry.c_str(), full);
    } else if (::unlinkat(fd, entry.c_str(), 0) != 0 && errno != ENOENT) {
      throw_os(errno, full);
    }
  }
  dir.reset();
  // Comes last, since a directory can be removed only when it is empty.
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) throw_os(errno, path);
}

FileStat from_stat(const struct stat& st) {
  FileStat s;
  s.is_dir = S_ISDIR(st.st_mode);
  s.is_regular = S_ISREG(st.st_mode);
  s.size = static_cast<uint64_t>(st.st_size);
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes. A sparse file can therefore have less allocated than its size.
  s.allocated = st.st_blocks > 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  return s;
}

// Owns the descriptor from construction on. Reads and writes carry their own offset through pread
// and pwrite, so no file position is shared between calls.
class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { ::close(fd_); }
  // Called once, right after the opening.
  void note_opened() { opened_ = stat(); }

  FileStat stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw_os(errno, path_);
    return from_stat(st);
  }
  FileStat stat_at_open() const override { return opened_; }

  // Clips the request to the present size before allocating: with 10 bytes in the file, offset 8
  // and length 100 give a buffer of 2. The early return also keeps size - offset from wrapping. If
  // the file shrinks after the stat, the final resize cuts the result to what was really read.
  Bytes read(uint64_t offset, uint64_t length) override {
    uint64_t size = stat().size;
    if (offset >= size) return Bytes();
    length = std::min(length, size - offset);
    Bytes out(static_cast<size_t>(length), 0);
    out.resize(read_into(offset, std::span<char>(out.data(), out.size())));
    return out;
  }

  // Repeats pread until the buffer is full, since one call may deliver less than asked. A count
  // below out.size() thus means that the end of the file was reached.
  size_t read_into(uint64_t offset, std::span<char> out) override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os(errno, path_);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // pwrite may take only part of the data, so the loop carries on behind what was written. When it
  // throws, an earlier part may already be in the file.
  void write(uint64_t offset, BytesView data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n =
          ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os(errno, path_);
      }
      done += static_cast<size_t>(n);
    }
  }

  void truncate(uint64_t length) override {
    int r;
    do {
      r = ::ftruncate(fd_, static_cast<off_t>(length));
    } while (r != 0 && errno == EINTR);
    if (r != 0) throw_os(errno, path_);
  }

  void sync() override {
    if (::fsync(fd_) != 0) throw_os(errno, path_);
  }

  // Asks the kernel to begin writing dirty pages, from offset 0 to the end of the file, as a
  // length of 0 means. It does not make the data durable, which is what sync() is for, and its
  // result is ignored.
  void start_writeback() override {
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }

 private:
  int fd_;
  std::string path_;
  // Default-constructed until note_opened() fills it, then fixed, however the file changes later.
  FileStat opened_;
};

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> open(const std::string& path, Mode mode) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case Mode::read:
        flags |= O_RDONLY;
        break;
      case Mode::write:
        flags |= O_RDWR;
        break;
      case Mode::create:
      case Mode::create_private:
        // O_EXCL makes the creation fail with EEXIST when the name is taken, even by a dangling
        // link, so an existing file is never opened by these modes.
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
      case Mode::replace:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    }
    const mode_t perms = mode == Mode::create_private ? 0600 : 0666;
    int fd;
    do {
      fd = ::open(path.c_str(), flags, perms);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os(errno, path);
    // From here on the object owns fd, so the throws below close it through the destructor.
    auto file = std::make_unique<PosixFile>(fd, path);
    file->note_opened();
    // A directory can be opened for reading without an error, so it has to be turned away here.
    if (!file->stat_at_open().is_regular) throw_os(EISDIR, path);
    // The umask may take bits away, never add them; the owner keeps both.
    if (mode == Mode::create_private && ::fchmod(fd, perms) != 0) throw_os(errno, path);
    return file;
  }

  // Uses lstat, so a symbolic link is described itself and comes out as neither directory nor
  // regular file. A missing name, or a file where a directory was expected on the way, gives no
  // value instead of an error.
  std::optional<FileStat> stat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      throw_os(errno, path);
    }
    return from_stat(st);
  }

  std::vector<std::string> list(const std::string& dir) override {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      throw_os(errno, dir);
    }
    std::vector<std::string> names = entries(d.get(), dir);
    // readdir() promises no order; sorting gives the same order as the map behind the in-memory
    // version.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Builds its own message because two paths are involved. The error number is saved first, as
  // putting the strings together may change errno.
  void rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      int err = errno;
      throw OSError(err, std::string(std::strerror(err)) + ": " + repr(from) + " -> " + repr(to),
                    "");
    }
  }

  void remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) throw_os(errno, path);
  }

  // False means that the directory is still in use or already gone. POSIX lets rmdir report a
  // directory with entries as either ENOTEMPTY or EEXIST.
  bool remove_dir(const std::string& path) override {
    if (::rmdir(path.c_str()) == 0) return true;
    if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return false;
    throw_os(errno, path);
  }

  void make_dirs(const std::string& path) override {
    // Each missing ancestor in turn; one made meanwhile by someone else is
    // as good as one made here.
    std::filesystem::path whole(path);
    std::filesystem::path prefix;
    // For "/a/b" the prefix grows through "/", "/a" and "/a/b". The root needs no making, and a
    // trailing slash yields an empty last part, which is skipped.
    for (const auto& part : whole) {
      prefix /= part;
      if (part.empty() || part == "/") continue;
      if (::mkdir(prefix.c_str(), 0777) == 0) continue;
      int err = errno;
      struct stat st {};
      // Uses stat, not lstat, so a link to a directory is accepted as an ancestor. err was saved
      // because this call may overwrite errno.
      if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      throw_os(err, prefix.string());
    }
  }

  void remove_tree(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return;
      throw_os(errno, path);
    }
    // A link or plain file is unlinked itself; what a link points to stays untouched.
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os(errno, path);
      return;
    }
    remove_tree_at(AT_FDCWD, path.c_str(), path);
  }

  // Flushes the directory's entries, which makes creations, renames and removals in it durable.
  // The contents of the files need their own sync().
  void sync_dir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_os(errno, path);
    int r = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (r != 0) throw_os(err, path);
  }
};

}  // namespace

const FileSystemPtr& posix_filesystem() {
  // Made on the first call, with initialization that is thread-safe by the language, and shared by
  // later callers.
  static const FileSystemPtr fs = std::make_shared<PosixFileSystem>();
  return fs;
}

// No value means that the file does not exist; other failures to open are passed on. The limit is
// inclusive and is checked before the contents are read, so an oversized file costs no large
// allocation.
std::optional<Bytes> read_whole_file(FileSystem& fs, const std::string& path, uint64_t limit) {
  std::unique_ptr<File> f;
  try {
    f = fs.open(path, FileSystem::Mode::read);
  } catch (const OSError& e) {
    if (e.error_number() == ENOENT) return std::nullopt;
    throw;
  }
  uint64_t size = f->stat().size;
  if (size > limit) throw ValueError(path + " is larger than " + std::to_string(limit) + " bytes");
  return f->read(0, size);
}

// Empties the file in place and then writes, so a failure in between leaves it short.
// write_file_through_sibling() keeps the old contents until the new ones are complete.
void write_whole_file(FileSystem& fs, const std::string& path, BytesView data) {
  auto f = fs.open(path, FileSystem::Mode::replace);
  f->write(0, data);
  f->sync();
}

// Writes and syncs a sibling, then renames it over path, so a reader finds either the old contents
// or the new ones. The sibling lies in the same directory, as a rename cannot cross file systems.
// Its name is fixed, so two writers of the same path must not run at once.
void write_file_through_sibling(FileSystem& fs, const std::string& path, BytesView data,
                                Access access) {
  const std::string tmp = path + ".tmp";
  // The create modes refuse an existing name, so a sibling left by an interrupted run would block
  // this one.
  if (fs.stat(tmp)) fs.remove(tmp);
  try {
    {
      auto f = fs.open(tmp, access == Access::owner_only ? FileSystem::Mode::create_private
                                                         : FileSystem::Mode::create);
      f->write(0, data);
      // Must come before the rename: otherwise a power cut could leave the new name in place with
      // contents that never reached the disk.
      f->sync();
    }
    fs.rename(tmp, path);
  } catch (const OSError&) {
    // Leave no half-written sibling behind; the failure is the write's.
    try {
      if (fs.stat(tmp)) fs.remove(tmp);
    } catch (const OSError&) {
    }
    throw;
  }
  // The move itself is durable only once the directory is.
  const size_t slash = path.rfind('/');
  // "/a/b" syncs "/a", "/b" syncs "/" and a bare "b" syncs ".". This runs outside the try: if it
  // throws, the new file is already in place under its name.
  fs.sync_dir(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

// --- faults -------------------------------------------------------------------

namespace {

// Asks the owner's check() before passing an operation to the inner file. It holds the owner by
// reference, so the FaultyFileSystem must outlive it. Rules are matched against the path given at
// opening, even if the file has been renamed since.
class FaultyFile final : public File {
 public:
  FaultyFile(FaultyFileSystem& owner, std::unique_ptr<File> inner, std::string path)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}

  FileStat stat() override {
    owner_.check(FaultyFileSystem::Op::stat, path_);
    return inner_->stat();
  }
  FileStat stat_at_open() const override { return inner_->stat_at_open(); }
  Bytes read(uint64_t offset, uint64_t length) override {
    std::optional<uint64_t> limit;
    owner_.check(FaultyFileSystem::Op::read, path_, nullptr, &limit);
    // A limit of 10 turns a request for 100 bytes into one for 10, which the caller sees as a
    // short read.
    return inner_->read(offset, limit ? std::min(length, *limit) : length);
  }
  size_t read_into(uint64_t offset, std::span<char> out) override {
    std::optional<uint64_t> limit;
    owner_.check(FaultyFileSystem::Op::read, path_, nullptr, &limit);
    if (limit && *limit < out.size()) out = out.first(static_cast<size_t>(*limit));
    return inner_->read_into(offset, out);
  }
  void write(uint64_t offset, BytesView data) override {
    size_t written = 0;
    try {
      owner_.check(FaultyFileSystem::Op::write, path_, &written);
    } catch (const OSError&) {
      // Plays out a write that failed midway: with written at 3 and 10 bytes of data, the first 3
      // land in the inner file before the error goes on.
      if (written > 0) inner_->write(offset, data.substr(0, std::min(written, data.size())));
      throw;
    }
    inner_->write(offset, data);
  }
  void truncate(uint64_t length) override {
    owner_.check(FaultyFileSystem::Op::truncate, path_);
    inner_->truncate(length);
  }
  void sync() override {
    owner_.check(FaultyFileSystem::Op::sync, path_);
    inner_->sync();
  }
  void start_writeback() override { inner_->start_writeback(); }

 private:
  FaultyFileSystem& owner_;
  std::unique_ptr<File> inner_;
  std::string path_;
};

}  // namespace

FaultyFileSystem::FaultyFileSystem(FileSystemPtr inner) : inner_(std::move(inner)) {}

// Adds a rule that fires once, at the first matching operation after skip others. Here written
// matters for writes: it is how many bytes still land.
void FaultyFileSystem::fail(Op op, int error, std::string path_part, size_t skip, size_t written) {
  rules_.push_back({op, error, std::move(path_part), skip, written, 0});
}

void FaultyFileSystem::short_read(std::string path_part, uint64_t length, size_t skip) {
  // An error of 0 marks the rule as a short read, so check() returns a limit instead of throwing.
  rules_.push_back({Op::read, 0, std::move(path_part), skip, 0, length});
}

// Counting starts afresh, so with n = 2 the next two operations pass and the third and later ones
// fail until heal().
void FaultyFileSystem::stop_after(size_t n) {
  operations_ = 0;
  stop_at_ = n;
}

void FaultyFileSystem::lose_power_after(size_t n) {
  // The cast comes first, so a file system of another kind is refused before the stop point is
  // changed.
  power_loss_ = std::dynamic_pointer_cast<MemoryFileSystem>(inner_);
  if (!power_loss_) throw ValueError("only a file system in memory can lose its power");
  stop_after(n);
}

void FaultyFileSystem::power_back() {
  // Drops the unsynced state only if check() has not done so already at the stop point; either one
  // takes the pointer and leaves null behind.
  if (power_loss_) std::exchange(power_loss_, nullptr)->lose_unsynced();
  heal();
}

void FaultyFileSystem::heal() {
  rules_.clear();
  stop_at_.reset();
  power_loss_.reset();
  operations_ = 0;
}

// Counts the operation, then applies the stop point, then the rules in the order they were added.
// A rule matches by kind of operation and by path_part occurring anywhere in the path. It throws
// the fault, hands a short-read limit back through read_limit, or returns to let the operation go
// ahead.
void FaultyFileSystem::check(Op op, const std::string& path, size_t* written,
                             std::optional<uint64_t>* read_limit) {
  const size_t number = operations_++;
  if (stop_at_ && number >= *stop_at_) {
    // The exchange makes the loss happen once, at the first operation that is stopped; later ones
    // still fail with EIO.
    if (power_loss_) std::exchange(power_loss_, nullptr)->lose_unsynced();
    throw OSError(EIO, path);
  }
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->op != op || path.find(it->path_part) == std::string::npos) continue;
    if (it->skip > 0) {
      // With skip = 1 the first match passes and the second fires. The search goes on, so one
      // operation can count down several rules.
      --it->skip;
      continue;
    }
    // Copied because erasing invalidates the iterator. Erasing before acting is what makes a rule
    // fire once.
    Rule rule = *it;
    rules_.erase(it);
    if (rule.error == 0) {
      if (read_limit) *read_limit = rule.read_length;
      return;
    }
    if (written) *written = rule.written;
    throw OSError(rule.error, path);
  }
}

std::unique_ptr<File> FaultyFileSystem::open(const std::string& path, Mode mode) {
  // Comes before the inner call, so a failed open creates or empties nothing.
  check(Op::open, path);
  return std::make_unique<FaultyFile>(*this, inner_->open(path, mode), path);
}

std::optional<FileStat> FaultyFileSystem::stat(const std::string& path) {
  check(Op::stat, path);
  return inner_->stat(path);
}

std::vector<std::string> FaultyFileSystem::list(const std::string& dir) {
  check(Op::list, dir);
  return inner_->list(dir);
}

void FaultyFileSystem::rename(const std::string& from, const std::string& to) {
  // Rules for a rename are matched against the old name, not the new one.
  check(Op::rename, from);
  inner_->rename(from, to);
}

void FaultyFileSystem::remove(const std::string& path) {
  check(Op::remove, path);
  inner_->remove(path);
}

bool FaultyFileSystem::remove_dir(const std::string& path) {
  check(Op::remove_dir, path);
  return inner_->remove_dir(path);
}

void FaultyFileSystem::make_dirs(const std::string& path) {
  check(Op::make_dirs, path);
  inner_->make_dirs(path);
}

void FaultyFileSystem::remove_tree(const std::string& path) {
  check(Op::remove_tree, path);
  inner_->remove_tree(path);
}

void FaultyFileSystem::sync_dir(const std::string& path) {
  check(Op::sync_dir, path);
  inner_->sync_dir(path);
}

// --- in memory ----------------------------------------------------------------

struct MemoryFileSystem::Node {
  bool is_dir = false;
  Bytes data;
  // What a file falls back to when unsynced changes are lost; empty until the first sync.
  Bytes synced_data;
  std::map<std::string, std::shared_ptr<Node>> entries;
  // The names that survive a power cut. They point to the same nodes as entries does, so contents
  // and names are synced independently.
  std::map<std::string, std::shared_ptr<Node>> synced_entries;

  FileStat stat() const {
    FileStat s;
    s.is_dir = is_dir;
    s.is_regular = !is_dir;
    s.size = data.size();
    s.allocated = data.size();
    return s;
  }
};

namespace {

using Node = MemoryFileSystem::Node;

// Splits at slashes and drops empty parts and ".", so "/a//./b/" and "a/b" both give a, b. A ".."
// is refused with EINVAL, not resolved.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    // Without this, end + 1 would wrap from npos to 0 and the scan would begin again.
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") throw_os(EINVAL, path);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// The directory that holds `path`'s last component, and that component.
struct Place {
  // Never null when it comes from place(). The entry called name need not exist, which lets open()
  // and rename() create it.
  std::shared_ptr<Node> dir;
  std::string name;
  std::shared_ptr<Node> at() const {
    auto it = dir->entries.find(name);
    return it == dir->entries.end() ? nullptr : it->second;
  }
};

// Walks to the parent of the last component. Unlike find(), it throws when a directory on the way
// is missing or is a file.
Place place(const std::shared_ptr<Node>& root, const std::string& path) {
  std::vector<std::string> parts = components(path);
  if (parts.empty()) throw_os(EINVAL, path);  // the root has no place
  std::shared_ptr<Node> dir = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = dir->entries.find(parts[i]);
    if (it == dir->entries.end()) throw_os(ENOENT, path);
    if (!it->second->is_dir) throw_os(ENOTDIR, path);
    dir = it->second;
  }
  return {dir, parts.back()};
}

// What `path` names, or null when nothing (or a file on the way).
std::shared_ptr<Node> find(const std::shared_ptr<Node>& root, const std::string& path) {
  std::shared_ptr<Node> node = root;
  for (const auto& part : components(path)) {
    if (!node->is_dir) return nullptr;
    auto it = node->entries.find(part);
    if (it == node->entries.end()) return nullptr;
    node = it->second;
  }
  return node;
}

// Shares the node with the tree and with other open files, so writes are seen by them at once. The
// node stays alive after its name is removed or replaced, as an open file does on POSIX.
class MemoryFile final : public File {
 public:
  explicit MemoryFile(std::shared_ptr<Node> node)
      : node_(std::move(node)), opened_(node_->stat()) {}

  FileStat stat() override { return node_->stat(); }
  FileStat stat_at_open() const override { return opened_; }
  Bytes read(uint64_t offset, uint64_t length) override {
    const uint64_t size = node_->data.size();
    if (offset >= size) return Bytes();
    return node_->data.substr(offset, std::min(length, size - offset));
  }
  size_t read_into(uint64_t offset, std::span<char> out) override {
    const uint64_t size = node_->data.size();
    if (offset >= size) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size - offset));
    std::memcpy(out.data(), node_->data.data() + offset, n);
    return n;
  }
  void write(uint64_t offset, BytesView data) override {
    // An empty write must not grow the file, even at an offset beyond its end.
    if (data.empty()) return;
    Bytes& d = node_->data;
    // Writing 3 bytes at offset 10 of a 4-byte file grows it to 13; resize fills the gap.
    if (d.size() < offset + data.size()) d.resize(offset + data.size());
    std::memcpy(d.data() + offset, data.data(), data.size());
  }
  void truncate(uint64_t length) override { node_->data.resize(length); }
  // Saves the contents alone. A newly made name still needs sync_dir() on its directory to
  // survive.
  void sync() override { node_->synced_data = node_->data; }

 private:
  std::shared_ptr<Node> node_;
  FileStat opened_;
};

void lose_unsynced_below(Node& node) {
  if (!node.is_dir) {
    node.data = node.synced_data;
    return;
  }
  // Restored before descending, so the walk covers the names that survive. A file whose name was
  // synced but whose contents never were comes back empty.
  node.entries = node.synced_entries;
  for (auto& [name, child] : node.entries) lose_unsynced_below(*child);
}

void sync_below(Node& node) {
  node.synced_data = node.data;
  node.synced_entries = node.entries;
  for (auto& [name, child] : node.entries) sync_below(*child);
}

}  // namespace

MemoryFileSystem::MemoryFileSystem() : root_(std::make_shared<Node>()) { root_->is_dir = true; }

std::unique_ptr<File> MemoryFileSystem::open(const std::string& path, Mode mode) {
  Place p = place(root_, path);
  std::shared_ptr<Node> node = p.at();
  if (node && node->is_dir) throw_os(EISDIR, path);
  if (!p.dir->is_dir) throw_os(ENOTDIR, path);
  switch (mode) {
    case Mode::read:
    case Mode::write:
      if (!node) throw_os(ENOENT, path);
      break;
    case Mode::create:
    case Mode::create_private:
      if (node) throw_os(EEXIST, path);
      [[fallthrough]];
    case Mode::replace:
      if (!node) {
        node = std::make_shared<Node>();
        p.dir->entries[p.name] = node;
      }
      // Empties the existing node instead of putting in a new one, so files already open on it see
      // the change. synced_data is left alone: a power cut before the next sync brings the old
      // contents back.
      node->data.clear();
      break;
  }
  return std::make_unique<MemoryFile>(node);
}

std::optional<FileStat> MemoryFileSystem::stat(const std::string& path) {
  auto node = find(root_, path);
  if (!node) return std::nullopt;
  return node->stat();
}

std::vector<std::string> MemoryFileSystem::list(const std::string& dir) {
  std::vector<std::string> names;
  auto node = find(root_, dir);
  if (!node || !node->is_dir) return names;
  for (const auto& [name, child] : node->entries) names.push_back(name);
  return names;
}

void MemoryFileSystem::rename(const std::string& from, const std::string& to) {
  Place src = place(root_, from);
  std::shared_ptr<Node> node = src.at();
  if (!node) throw_os(ENOENT, from);
  Place dst = place(root_, to);
  std::shared_ptr<Node> target = dst.at();
  // Both paths name the same entry, so there is nothing to move.
  if (target == node) return;
  if (target) {
    // The same refusals as POSIX rename: a file cannot replace a directory, a directory cannot
    // replace a file, and a directory being replaced must be empty.
    if (target->is_dir && !node->is_dir) throw_os(EISDIR, to);
    if (!target->is_dir && node->is_dir) throw_os(ENOTDIR, to);
    if (target->is_dir && !target->entries.empty()) throw_os(ENOTEMPTY, to);
  }
  // Changes the live entries alone. Until sync_dir() runs on the directories involved, a power cut
  // brings the old names back.
  src.dir->entries.erase(src.name);
  dst.dir->entries[dst.name] = node;
}

void MemoryFileSystem::remove(const std::string& path) {
  Place p = place(root_, path);
  std::shared_ptr<Node> node = p.at();
  if (!node) throw_os(ENOENT, path);
  if (node->is_dir) throw_os(EISDIR, path);
  p.dir->entries.erase(p.name);
}

bool MemoryFileSystem::remove_dir(const std::string& path) {
  // Looked up with find() first because place() would throw for a missing parent, where the answer
  // should be false.
  std::shared_ptr<Node> node = find(root_, path);
  if (!node) return false;
  if (!node->is_dir) throw_os(ENOTDIR, path);
  if (!node->entries.empty()) return false;
  Place p = place(root_, path);
  p.dir->entries.erase(p.name);
  return true;
}

void MemoryFileSystem::make_dirs(const std::string& path) {
  std::shared_ptr<Node> dir = root_;
  for (const auto& part : components(path)) {
    // Indexing inserts a null entry for a missing name, and the reference lets the new directory
    // be stored straight into it.
    std::shared_ptr<Node>& next = dir->entries[part];
    if (!next) {
      next = std::make_shared<Node>();
      next->is_dir = true;
    } else if (!next->is_dir) {
      throw_os(EEXIST, path);
    }
    dir = next;
  }
}

void MemoryFileSystem::remove_tree(const std::string& path) {
  // A missing path is no error. For the root, find() succeeds but place() then throws EINVAL, so
  // the tree cannot lose its root.
  if (!find(root_, path)) return;
  Place p = place(root_, path);
  // Dropping the one entry detaches the whole subtree; its nodes live on while an open file or a
  // synced entry still refers to them.
  p.dir->entries.erase(p.name);
}

void MemoryFileSystem::sync_dir(const std::string& path) {
  std::shared_ptr<Node> node = find(root_, path);
  if (!node) throw_os(ENOENT, path);
  if (!node->is_dir) throw_os(ENOTDIR, path);
  // Covers this directory's names, not the contents of its files nor the names in its
  // subdirectories.
  node->synced_entries = node->entries;
}

void MemoryFileSystem::lose_unsynced() { lose_unsynced_below(*root_); }

// Makes the present state of the whole tree the one that lose_unsynced() returns to.
void MemoryFileSystem::sync_all() { sync_below(*root_); }

}  // namespace platform::sys
