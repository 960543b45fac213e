// Helpers shared by the share containers: checks on values that arrive from
// peers, big-endian fields, and a file descriptor opened for one operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/storage_schema.h"
#include "orvanta/util/log.h"
#include "orvanta/util/spans.h"
#include "platform/sys/filesystem.h"

namespace orvanta::storage {

// Every file operation of the storage server goes through the platform's
// file-system seam (StorageServerOptions::filesystem).
using platform::sys::FaultyFileSystem;
using platform::sys::File;
using platform::sys::FileStat;
using platform::sys::FileSystem;
using platform::sys::FileSystemPtr;
using platform::sys::posix_filesystem;
using platform::sys::read_whole_file;
using platform::sys::write_file_through_sibling;
using platform::sys::write_whole_file;

// Offsets, sizes and lengths that come from outside must not be negative.
void check_non_negative(int64_t value, std::string_view what);

// Latencies are measured on the monotonic clock, in seconds.
using Steady = std::chrono::steady_clock;
inline double since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// A message of the storage service (facility "quarn.storage").
log::MessageId log_storage(std::string_view text, int level = log::OPERATIONAL);

// What remote callers are told of a failure. The storage server's answers
// travel to other nodes, so a failure that names a file or holds its bytes
// (a damaged container's header carries the write enabler) keeps its kind
// but gets a text that names only the share; the full text goes to the
// node's own log.
//
// A failure of kind E with a text of our choosing.
class RedactedFailure {};
template <class E>
class Redacted final : public E, public RedactedFailure {
 public:
  explicit Redacted(std::string text) { this->set_message(std::move(text)); }
};

// "share <si base32>/<n>", as failures and log lines name a share.
std::string share_text(const StorageIndex& storage_index, ShareNum sharenum);
// "storage index <si base32>".
std::string index_text(const StorageIndex& storage_index);
// The storage index in base32, as paths, URLs and log lines carry it.
std::string si_text(const StorageIndex& storage_index);

// Rethrows the failure in flight for remote callers: a damaged or unknown
// container becomes Redacted<its kind> naming `what`; an operating-system
// failure an OSError naming `what` instead of a path; the original text is
// logged. Anything else, and what is already redacted, passes unchanged.
// For use in catch (...) blocks (function-try-blocks of entry points).
[[noreturn]] void rethrow_for_callers(const std::string& what);

// Whether a directory entry is named like a share: decimal digits only.
bool all_digits(std::string_view name);

// The path of a share: <dir>/<share number>.
std::string si_share_path(const std::string& dir, ShareNum sharenum);

uint32_t get_u32(BytesView b, size_t at);
uint64_t get_u64(BytesView b, size_t at);
void put_u32(Bytes& b, uint32_t v);
void put_u64(Bytes& b, uint64_t v);
Bytes u32_bytes(uint32_t v);
Bytes u64_bytes(uint64_t v);

// An open share file, closed when it goes out of scope. I/O failures are
// OSError.
//
// Writes to a file opened for writing are held until commit(), which
// applies them through an undo journal beside the file
// (undo_journal_path()): a stop at any point of a commit leaves the file as
// it was or as committed, and the next opening of the file puts an
// interrupted commit back first. A created file, and one opened with
// write_direct, is written straight through: it is not a share yet (an
// upload, a new slot share), and no one reads it before its owner moves it
// into place. Uncommitted writes are dropped with the handle.
class ShareFd {
 public:
  enum class Mode { read, write, write_direct, create };
  ShareFd(FileSystemPtr fs, std::string path, Mode mode);
  ~ShareFd();
  ShareFd(const ShareFd&) = delete;
  ShareFd& operator=(const ShareFd&) = delete;

  // The size with the writes so far.
  uint64_t size() const { return size_; }
  // The file itself (its allocated bytes), before uncommitted writes.
  FileStat stat() const { return file_->stat(); }
  // Up to `length` bytes from `offset`, as written so far: fewer only at
  // the end of the file.
  Bytes pread(uint64_t offset, uint64_t length) const;
  void pwrite(uint64_t offset, BytesView data);
  // Writes `length` zero bytes from `offset`.
  void zero(uint64_t offset, uint64_t length);
  // The same over bytes that no reader of the container looks at (past its
  // data): an undo need not put their old contents back, so none are kept.
  void zero_unread(uint64_t offset, uint64_t length);
  void truncate(uint64_t length);
  // Applies the writes so far (see above).
  void commit();
  // Makes a created file's contents durable.
  void sync() { file_->sync(); }
  const std::string& path() const { return path_; }
  const FileSystemPtr& filesystem() const { return fs_; }

 private:
  // A staged run of bytes, or of `zeros` zero bytes.
  struct Extent {
    Bytes data;
    uint64_t zeros = 0;
    uint64_t length() const { return zeros ? zeros : data.size(); }
  };
  // `undo`: whether the old bytes there must be kept for an undo.
  void stage(uint64_t offset, Extent e, bool undo);
  // Removes what is staged within [from, to), splitting the runs that
  // cross its ends.
  void cut(uint64_t from, uint64_t to);
  void apply();

  FileSystemPtr fs_;
  std::string path_;
  Mode mode_;
  std::unique_ptr<File> file_;
  uint64_t base_size_ = 0;  // the file's size when opened or last committed
  uint64_t floor_ = 0;      // bytes of the file from here on are cut off
  uint64_t size_ = 0;
  std::map<uint64_t, Extent> extents_;
  // What an undo has to put back (besides what a truncation cut off).
  util::Spans undo_;
};

// "<path>.undo": the undo journal of a share file's commit in progress.
std::string undo_journal_path(const std::string& path);
// Puts back the interrupted commit of `path`, if there was one.
void recover_share_file(FileSystem& fs, const std::string& path);

// Makes the directory and its missing parents, and makes their entries
// durable in the directories that hold them.
void make_dirs_durably(FileSystem& fs, const std::string& dir);
// Makes the directory and its missing parents; the directories whose
// entries must then be synced to make them durable, the deepest first.
std::vector<std::string> make_dirs_for_sync(FileSystem& fs, const std::string& dir);

}  // namespace orvanta::storage
