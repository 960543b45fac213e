// File helpers: retried rename and removal, directory creation and removal,
// atomic replacement of small files, absolute paths, disk statistics and an
// encrypted temporary file.
//
// Paths are UTF-8 text. Removal never follows symbolic links: a link is
// removed as a link, and neither the link's target nor anything below it is
// changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/base.h"

namespace orvanta::util {

// An operating-system failure known only by its message.
class PlainOSError : public OSError {
 public:
  explicit PlainOSError(std::string message) : OSError(0, "", "") {
    set_message(std::move(message));
  }
};

// Renames `src` onto `dst`. A failed attempt is logged ("XXX KLUDGE
// Attempting to move file %s => %s; got %s; sleeping %s seconds") and
// retried after a blocking wait of `basedelay` seconds, doubled each time;
// the failure of the last of `tries` attempts throws OSError.
void rename(const std::string& src, const std::string& dst, int tries = 4, double basedelay = 0.1);

// Removes a file (a symbolic link is removed itself), first making it
// readable, writable and executable by its owner (failures ignored; never
// through a link). Retried as rename() ("XXX KLUDGE Attempting to remove
// file %s; got %s; sleeping %s seconds"); a failed attempt after which the
// file no longer exists counts as success.
void remove(const std::string& path, int tries = 4, double basedelay = 0.1);

// Creates the directory and its missing parents (the last one with `mode`
// before the umask). An existing directory is success. When the path is not
// a directory afterwards, throws the creation's error or, when there was
// none, PlainOSError "unknown error prevented creation of directory, or
// deleted the directory immediately after creation: <path>".
void make_dirs(const std::string& dirname, mode_t mode = 0777);

// Removes the directory and everything in it: each directory is made
// accessible to its owner, its entries removed (directories by rm_dir,
// everything else by remove()), then the directory itself. The first error
// other than "no such file or directory" stops the walk at that level; if
// the directory still exists afterwards, that error is thrown, or
// PlainOSError "Failed to remove dir for unknown reason." when there was
// none. A directory that is already gone is success; a symbolic link is
// removed as a link.
void rm_dir(const std::string& dirname);

// Renames `source` onto `dest`, replacing it.
void move_into_place(const std::string& source, const std::string& dest);

// Writes the contents whole to "<target>.tmp" (replacing it) and moves that
// onto the target. Bytes need a mode containing "b"; text a mode containing
// "t" or the empty mode (AssertionError otherwise); text is written as
// UTF-8.
void write_atomically(const std::string& target, BytesView contents, std::string_view mode = "b");
void write_atomically(const std::string& target, std::string_view contents,
                      std::string_view mode = "b");

// Writes the data to the file. The mode is "w" (replace), "a" (append) or
// "x" (create a new file), with "b", "t" or "+" after it; bytes need a
// binary mode (TypeError otherwise); text is written as UTF-8. Owner-only
// files (keys, secrets) are written with
// platform::sys::write_file_through_sibling.
void write(const std::string& path, BytesView data, std::string_view mode = "wb");
void write(const std::string& path, std::string_view text, std::string_view mode = "wb");

// The whole content of the file.
Bytes read(const std::string& path);

// Copies the stream into a new file at the absolute path, 32768 bytes at a
// time.
void put_file(const std::string& abspath, std::istream& in);

// AssertionError "an abspath should be normalized using
// abspath_expanduser_unicode" for a path that is not absolute.
void precondition_abspath(std::string_view path);

// The absolute, normalised form of the path: a leading "~" or "~user" is
// expanded to the home directory; a relative path is joined to `base`
// (which must itself be absolute when given with `long_path`) or to the
// current directory; ".", ".." and repeated separators are collapsed.
std::string abspath_expanduser_unicode(std::string_view path,
                                       std::optional<std::string_view> base = std::nullopt,
                                       bool long_path = true);

// Disk statistics of the file system holding a directory, in bytes.
struct DiskStats {
  uint64_t total = 0;
  uint64_t free_for_root = 0;
  uint64_t free_for_nonroot = 0;
  uint64_t used = 0;   // total - free_for_root
  uint64_t avail = 0;  // free_for_nonroot - reserved, at least 0
};

// From the file-system statistics call; its failure throws OSError.
DiskStats get_disk_stats(const std::string& whichdir, uint64_t reserved_space = 0);

// Where disk statistics come from: none when there is no way to ask; a
// failed system call throws OSError.
using DiskStatsSource =
    std::function<std::optional<DiskStats>(const std::string& whichdir, uint64_t reserved_space)>;
// The file system (get_disk_stats).
DiskStatsSource system_disk_stats();
// A platform without disk statistics: always none.
DiskStatsSource unknown_disk_stats();

// The "avail" entry: none when the source cannot tell; 0, with the log line
// "OS call to get disk statistics failed", when the system call fails.
std::optional<uint64_t> get_available_space(const std::string& whichdir, uint64_t reserved_space,
                                            const DiskStatsSource& source = system_disk_stats());

// An anonymous temporary file (gone when closed) that holds only
// ciphertext: every byte at offset o is XORed with byte o of an AES-CTR key
// stream under a random 16-byte key kept in memory only, so any split of
// reads and writes sees the same plaintext. Bytes of holes (a write past the
// end, truncate() to a longer size) have no defined content.
class EncryptedTemporaryFile {
 public:
  // In `dir`, or the system's temporary directory when empty. Throws
  // OSError.
  explicit EncryptedTemporaryFile(const std::string& dir = "");
  ~EncryptedTemporaryFile();
  EncryptedTemporaryFile(const EncryptedTemporaryFile&) = delete;
  EncryptedTemporaryFile& operator=(const EncryptedTemporaryFile&) = delete;

  // Up to `size` bytes from the current position (all of the rest when
  // negative); fewer at the end.
  Bytes read(int64_t size = -1);
  void write(BytesView plaintext);
  // `whence` is SEEK_SET, SEEK_CUR or SEEK_END; a negative position is
  // refused with OSError (EINVAL). Returns the new position.
  uint64_t seek(int64_t offset, int whence = SEEK_SET);
  uint64_t tell() const;
  // Sets the size; the position stays.
  void truncate(uint64_t newsize);
  void flush();
  void close();
  bool closed() const { return fd_ < 0; }

 private:
  // The key stream of the last read, or of the last write, kept for the
  // next one that continues where it ended: sequential reads and sequential
  // writes at other offsets (a download landing while the client reads)
  // each keep theirs.
  struct KeyStream;

  void check_open() const;
  void crypt(std::unique_ptr<KeyStream>& stream, uint64_t offset, uint8_t* data, size_t n);

  int fd_ = -1;
  uint64_t pos_ = 0;
  // The file's size: only this object changes it.
  uint64_t size_ = 0;
  Bytes key_;
  std::unique_ptr<KeyStream> read_stream_;
  std::unique_ptr<KeyStream> write_stream_;
  // The ciphertext of a write on its way to the file, kept between writes.
  std::vector<uint8_t> write_buffer_;
};

}  // namespace orvanta::util
