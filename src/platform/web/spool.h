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
#include <memory>
#include <utility>

#include "platform/base/bytes.h"

namespace platform::web {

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
