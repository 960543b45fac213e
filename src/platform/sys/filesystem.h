// A small door to the disk: code that reads and writes files through a
// FileSystem (the storage server's shares, crawler state and advisories)
// lets tests put a fault-injecting one in its place.
//
//   auto faulty = std::make_shared<FaultyFileSystem>(posix_filesystem());
//   faulty->fail(FaultyFileSystem::Op::rename, EIO);       // the next rename
//   faulty->stop_after(3);    // a process that dies after three operations
//
//   auto memory = std::make_shared<MemoryFileSystem>();
//   auto machine = std::make_shared<FaultyFileSystem>(memory);
//   machine->lose_power_after(5);   // the power goes after five operations
//   ...                             // (or after the last one, if fewer come)
//   machine->power_back();          // only what a sync made durable is left
//
// Failures are OSError (errno, path), as from the operating system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/bytes.h"

namespace platform::sys {

struct FileStat {
  bool is_dir = false;
  bool is_regular = false;
  uint64_t size = 0;
  uint64_t allocated = 0;  // bytes the file takes on disk; 0 where unknown
};

// An open file. Nothing is buffered: each call is one operation on the file.
class File {
 public:
  virtual ~File() = default;
  virtual FileStat stat() = 0;
  // What stat() gave as the file was opened (the opening looks anyway).
  virtual FileStat stat_at_open() const = 0;
  // Up to `length` bytes from `offset`: fewer only at the end of the file.
  // Never allocates more than the file holds.
  virtual Bytes read(uint64_t offset, uint64_t length) = 0;
  // Up to out.size() bytes from `offset` into `out`, the count returned:
  // fewer only at the end of the file. No stat and no allocation, for a
  // caller that knows how much the file holds.
  virtual size_t read_into(uint64_t offset, std::span<char> out) = 0;
  virtual void write(uint64_t offset, BytesView data) = 0;
  virtual void truncate(uint64_t length) = 0;
  virtual void sync() = 0;
  // Starts writing what was written to the disk, without waiting for it, so
  // that a later sync() has less left to do. A hint: it promises nothing.
  virtual void start_writeback() {}
};

class FileSystem {
 public:
  // read, write: an existing regular file; create: a new file (EEXIST when
  // there is one); create_private: the same, readable and writable by its
  // owner alone; replace: created or emptied.
  enum class Mode { read, write, create, create_private, replace };

  virtual ~FileSystem() = default;
  virtual std::unique_ptr<File> open(const std::string& path, Mode mode) = 0;
  // What is at `path` itself (a link is not followed), or none.
  virtual std::optional<FileStat> stat(const std::string& path) = 0;
  // The names in a directory, sorted, without "." and ".."; empty when it
  // cannot be listed.
  virtual std::vector<std::string> list(const std::string& dir) = 0;
  // Moves `from` onto `to`, replacing it.
  virtual void rename(const std::string& from, const std::string& to) = 0;
  // Removes a file or a link.
  virtual void remove(const std::string& path) = 0;
  // Removes an empty directory: false (and nothing changes) when it is not
  // empty or not there.
  virtual bool remove_dir(const std::string& path) = 0;
  // Makes the directory and its missing parents.
  virtual void make_dirs(const std::string& path) = 0;
  // Removes a directory and everything below it, never through a link.
  virtual void remove_tree(const std::string& path) = 0;
  // Makes the directory's entries (creations, renames, removals) durable.
  virtual void sync_dir(const std::string& path) = 0;
};

using FileSystemPtr = std::shared_ptr<FileSystem>;

// The operating system's, over POSIX descriptors; one shared instance.
const FileSystemPtr& posix_filesystem();

// A file system held in memory, for tests and fuzzers that need no disk;
// one thread at a time. Paths are split at "/" ("a/b" and "/a/b" name the
// same file). It keeps what is durable apart from what is only written:
// lose_unsynced() puts every file back to its contents at its last sync()
// and every directory back to its entries at its last sync_dir(), as a
// machine that loses power finds them, so a missing sync shows.
class MemoryFileSystem final : public FileSystem {
 public:
  MemoryFileSystem();

  std::unique_ptr<File> open(const std::string& path, Mode mode) override;
  std::optional<FileStat> stat(const std::string& path) override;
  std::vector<std::string> list(const std::string& dir) override;
  void rename(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  bool remove_dir(const std::string& path) override;
  void make_dirs(const std::string& path) override;
  void remove_tree(const std::string& path) override;
  void sync_dir(const std::string& path) override;

  // Forgets every write, creation, rename and removal not yet made durable.
  void lose_unsynced();
  // Makes every file's contents and every directory's entries durable as
  // they are now (a state a test starts from).
  void sync_all();

  struct Node;

 private:
  std::shared_ptr<Node> root_;
};

// The whole of a file, or none when it cannot be opened. Files larger than
// `limit` are refused (ValueError).
std::optional<Bytes> read_whole_file(FileSystem& fs, const std::string& path, uint64_t limit);
// Replaces a file's contents in place.
void write_whole_file(FileSystem& fs, const std::string& path, BytesView data);
// Who may read a file.
enum class Access { shared, owner_only };
// Writes "<path>.tmp" afresh, makes it durable, moves it onto `path` and
// makes the move durable: after a stop `path` holds the old contents or the
// new. A sibling an earlier stop left behind is removed first, so neither
// its mode nor a link in its place carries over; a failed write removes
// the sibling again. An owner-only file (keys, secrets) is readable and
// writable by its owner alone from its creation.
void write_file_through_sibling(FileSystem& fs, const std::string& path, BytesView data,
                                Access access = Access::shared);

// A FileSystem over another that fails operations on request. Every
// operation (an open, each read or write of an open file, a rename, a
// listing, ...) is counted.
class FaultyFileSystem final : public FileSystem {
 public:
  enum class Op {
    open,
    read,
    write,
    truncate,
    sync,
    stat,
    list,
    rename,
    remove,
    remove_dir,
    make_dirs,
    remove_tree,
    sync_dir
  };

  explicit FaultyFileSystem(FileSystemPtr inner);

  // The next operation of kind `op` on a path containing `path_part`, after
  // `skip` such operations, fails once with `error`. A failing write first
  // writes `written` bytes of its data (a write cut short by a full disk).
  void fail(Op op, int error, std::string path_part = "", size_t skip = 0, size_t written = 0);
  // The next read on a path containing `path_part`, after `skip` reads,
  // gives at most `length` bytes (once).
  void short_read(std::string path_part, uint64_t length, size_t skip = 0);
  // A process that stops: counting from now, operation number `n` (0 is
  // the next one) and every later one fail with EIO.
  void stop_after(size_t n);
  // A machine that loses power: as stop_after(n), and at that operation the
  // in-memory file system below forgets what was not made durable
  // (MemoryFileSystem::lose_unsynced). A sweep over n stops between any two
  // operations in turn. ValueError when the file system below is not a
  // MemoryFileSystem.
  void lose_power_after(size_t n);
  // The power comes back: the loss happens now if no operation met it (the
  // power went after the last one), and operations pass again, every rule
  // forgotten.
  void power_back();
  // Lets operations through again, forgetting every rule.
  void heal();
  // Operations since the last stop_after() or heal().
  size_t operations() const { return operations_; }

  std::unique_ptr<File> open(const std::string& path, Mode mode) override;
  std::optional<FileStat> stat(const std::string& path) override;
  std::vector<std::string> list(const std::string& dir) override;
  void rename(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  bool remove_dir(const std::string& path) override;
  void make_dirs(const std::string& path) override;
  void remove_tree(const std::string& path) override;
  void sync_dir(const std::string& path) override;

  // Called by the files it opened: throws when `op` on `path` is to fail.
  // `written` is set to the bytes a failing write lets through first;
  // `read_limit` to the length a short read gives.
  void check(Op op, const std::string& path, size_t* written = nullptr,
             std::optional<uint64_t>* read_limit = nullptr);

 private:
  struct Rule {
    Op op;
    int error;  // 0 for a short read
    std::string path_part;
    size_t skip;
    size_t written;
    uint64_t read_length;
  };

  FileSystemPtr inner_;
  std::vector<Rule> rules_;
  std::optional<size_t> stop_at_;
  // The memory to empty of what is not durable at the stop (a power loss),
  // until it is.
  std::shared_ptr<MemoryFileSystem> power_loss_;
  size_t operations_ = 0;
};

}  // namespace platform::sys
