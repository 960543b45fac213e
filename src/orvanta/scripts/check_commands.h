// The commands that examine whole files and trees through the node: check,
// deep-check and manifest (the last two read a stream of JSON lines), and
// stats, which runs a deep-statistics operation under a handle and polls it.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/scripts/runner.h"
#include "platform/structlog/json.h"

namespace orvanta::scripts {

// The longest stream line accepted; a result line is far shorter.
inline constexpr size_t kMaxStreamLine = 4 << 20;

// Splits a body read in pieces into lines ended by "\n" (the line end is
// dropped). A line longer than kMaxStreamLine is a QuarnError, so a stream
// without line ends cannot grow memory without bound. A last piece without
// a line end is never returned.
//
// Pieces go into the splitter's own buffer, where a reader can also read
// them directly (space(), then commit()): each line is handed on where it
// lies, however many pieces it spans, without being copied again.
class StreamLines {
 public:
  // The lines the piece completes, in order.
  std::vector<std::string> feed(BytesView piece);
  // Calls `on_line` with each line the piece completes; a view is valid
  // during the call.
  template <class F>
  void feed(BytesView piece, F&& on_line) {
    if (!piece.empty()) std::memcpy(space(piece.size()), piece.data(), piece.size());
    commit(piece.size(), on_line);
  }
  // Room for the next `n` bytes of the body, valid until the next call.
  char* space(size_t n);
  // Takes the first `n` bytes written into the room given by space() and
  // calls `on_line` with each line they complete.
  template <class F>
  void commit(size_t n, F&& on_line) {
    if (!buf_) return;  // no room was ever given: nothing was read
    end_ += n;
    while (const void* nl = std::memchr(buf_.get() + scan_, '\n', end_ - scan_)) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get());
      if (at - begin_ > kMaxStreamLine) too_long();
      const std::string_view line(buf_.get() + begin_, at - begin_);
      begin_ = scan_ = at + 1;
      on_line(line);
    }
    scan_ = end_;
    if (end_ - begin_ > kMaxStreamLine) too_long();
    if (begin_ == end_) begin_ = scan_ = end_ = 0;
  }

 private:
  [[noreturn]] static void too_long();
  // The body's bytes from begin_ (the pending line's start) to end_; no
  // line end lies before scan_. Not zeroed when made: a page is touched
  // only once body bytes go there.
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  size_t begin_ = 0, scan_ = 0, end_ = 0;
};

// What one pass over a stream line finds: whether it is plain (printable
// ASCII without a backslash, so that every quote mark in it opens or closes
// a string), whether it holds a "'", and where its quote marks are.
class LineSurvey {
 public:
  // How wide a pass reads the line: the widest the processor offers, or
  // the narrowest (which tests compare with it).
  enum class Width { widest, narrowest };
  void take(std::string_view line, Width width = Width::widest);
  bool plain() const { return plain_; }
  bool apostrophe() const { return apostrophe_; }
  // The position of the first quote mark at or after `at` (at most the
  // line's size); the size or more when there is none.
  [[gnu::always_inline]] size_t quote_from(size_t at) const {
    size_t w = at / 64;
    uint64_t m = marks_[w] & (~uint64_t{0} << (at % 64));
    while (m == 0) m = marks_[++w];
    return 64 * w + static_cast<size_t>(std::countr_zero(m));
  }

 private:
  // Bit i of word w: byte 64 * w + i is a quote mark. After the line's
  // words, one more marks the byte just past them, so that a search ends.
  std::vector<uint64_t> marks_{1};
  bool plain_ = false;
  bool apostrophe_ = false;
};

// Which of a node's fields the manifest prints.
enum class ManifestForm { paths, storage_index, verify_cap, repair_cap };

// Appends what the manifest prints for one stream line to `out` (nothing
// for a line of another type). False, with the parser's message in `error`
// and `out` untouched, when the line is not JSON.
bool manifest_entry(std::string_view line, ManifestForm form, std::string& out, std::string& error);

// The seconds after the start request at which the n-th poll (from 0)
// happens: 1, 5, 10, 30, 60, 90, then 120 and every further 120.
double poll_time(size_t n);

// How a slow operation waits: the time since the start request, and a sleep
// of the given seconds. Replaced by tests; the quarn program uses the real
// clock, scaled by the factor in __QUARN_CLI_POLL_TIME_SCALE when that is set.
struct PollClock {
  std::function<double()> elapsed;
  std::function<void(double)> sleep;
};
PollClock real_poll_clock();

// Polls on the schedule until `poll` gives a result; returns it. `poll` is
// called at every poll time and answers none while the operation runs.
platform::structlog::Json wait_for_operation(
    const std::function<std::optional<platform::structlog::Json>()>& poll, const PollClock& clock);

// The report of a finished deep-statistics operation: the counts and sizes,
// then the size histogram when there is one.
std::string format_deep_stats(const platform::structlog::Json& stats);

CommandTable check_commands();

}  // namespace orvanta::scripts
