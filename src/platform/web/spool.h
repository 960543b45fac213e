// A request body gathered for a parser that needs it whole: held in memory
// while small, moved to a temporary file once it reaches a threshold. The
// file has no name from the moment it exists (it is unlinked at once, or
// made without one), so it disappears with its last user on every path,
// a disconnect or a crash included. The whole body is then read through a
// read-only memory map, so even a large one is never copied.
//
//   SpooledBody body(1 << 20, spool_dir);
//   while (...) body.append(piece);
//   auto [owner, bytes] = body.contents();   // owner keeps `bytes` alive
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "platform/base/bytes.h"

namespace platform::web {

// Makes a new anonymous read-write file and hands over its descriptor.
using TempFileMaker = std::function<int()>;
// Anonymous files in `dir` (the system's temporary directory when empty);
// each call throws OSError when the file cannot be made.
TempFileMaker anonymous_temp_file_maker(std::filesystem::path dir = {});

// A body held whole for handlers to read: in memory, or in an anonymous
// file (never mapped, read in bounded pieces). Reads go from a position of
// their own (read, seek) or from any offset (read_at), so a form parser
// and a handler can share one body.
class BodyFile {
 public:
  explicit BodyFile(Bytes memory);
  // Takes over `fd`, whose first `size` bytes are the body.
  BodyFile(int fd, uint64_t size);
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  uint64_t size() const { return size_; }
  bool in_memory() const { return fd_ < 0; }
  // Up to `max` bytes from `offset`; fewer only at the end. OSError when
  // the file cannot be read.
  Bytes read_at(uint64_t offset, size_t max) const;
  // The same into `out` (up to its size); the number of bytes read.
  size_t read_into(uint64_t offset, std::span<char> out) const;
  Bytes read(size_t max);
  void seek(uint64_t position) { position_ = position; }
  uint64_t tell() const { return position_; }

 private:
  Bytes memory_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

// Sees a request body piece by piece, in order, as the site reads it, so
// that a resource can have something computed from the body by the time
// the body is in. A site may call update() off its loop (never two at
// once); the resource reads the result on the loop once the body is in.
class BodyWatcher {
 public:
  virtual ~BodyWatcher() = default;
  virtual void update(BytesView piece) = 0;
};

class SpooledBody {
 public:
  SpooledBody(uint64_t threshold, std::filesystem::path spool_dir);
  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  // OSError when the spool file cannot be made or written.
  void append(BytesView piece);
  uint64_t size() const { return size_; }
  bool spooled() const { return fd_ >= 0 || mapped_; }

  // The body and what keeps it alive (the held bytes or the map of the
  // file). Ends appending.
  std::pair<std::shared_ptr<const void>, BytesView> contents();

 private:
  uint64_t threshold_;
  std::filesystem::path dir_;
  std::shared_ptr<Bytes> memory_;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::shared_ptr<const void> mapped_;
  BytesView mapped_view_;
};

}  // namespace platform::web
