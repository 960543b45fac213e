// Helpers shared by the share containers: checks on values that arrive from
// peers, big-endian fields, and a file descriptor opened for one operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/storage_schema.h"
#include "orvanta/util/log.h"

namespace orvanta::storage {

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

// Rethrows the failure in flight for remote callers: a damaged or unknown
// container becomes Redacted<its kind> naming `what`; an operating-system
// failure an OSError naming `what` instead of a path; the original text is
// logged. Anything else, and what is already redacted, passes unchanged.
// For use in catch (...) blocks (function-try-blocks of entry points).
[[noreturn]] void rethrow_for_callers(const std::string& what);

// The entries of a directory in sorted order, without "." and ".."; empty
// when it cannot be listed (most often: it does not exist).
std::vector<std::string> sorted_listing(const std::string& dir);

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

// An open file, closed when it goes out of scope. I/O failures are OSError.
class ShareFd {
 public:
  enum class Mode { read, write, create };
  ShareFd(const std::string& path, Mode mode);
  ~ShareFd();
  ShareFd(const ShareFd&) = delete;
  ShareFd& operator=(const ShareFd&) = delete;

  uint64_t size() const;
  // Up to `length` bytes from `offset`: fewer only at the end of the file.
  Bytes pread(uint64_t offset, uint64_t length) const;
  void pwrite(uint64_t offset, BytesView data) const;
  // Writes `length` zero bytes from `offset`, in bounded chunks.
  void zero(uint64_t offset, uint64_t length) const;
  void truncate(uint64_t length) const;
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace orvanta::storage
