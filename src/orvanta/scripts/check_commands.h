// The commands that examine whole files and trees through the node: check,
// deep-check and manifest (the last two read a stream of JSON lines), and
// stats, which runs a deep-statistics operation under a handle and polls it.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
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
    end_ += n;
    while (const void* nl = std::memchr(buf_.data() + scan_, '\n', end_ - scan_)) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      if (at - begin_ > kMaxStreamLine) too_long();
      const std::string_view line(buf_.data() + begin_, at - begin_);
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
  // line end lies before scan_.
  std::string buf_;
  size_t begin_ = 0, scan_ = 0, end_ = 0;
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
