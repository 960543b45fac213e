// Structured-log destinations named on the command line, and the writer
// thread behind each.
//
// A description is "<kind>:<args>". The one kind is "file"; its args are a
// path, or "-" for standard output, then comma-separated name=value options:
// rotate_length (bytes, default 1073741824), max_rotated_files (default
// 10) and routine ("yes" or "no", default "no": whether routine messages,
// such as an idle node's periodic polls, are written too; see action.h).
// A file destination rotates: when the file has reached rotate_length
// bytes it becomes "<path>.1" (older ones shift to ".2" and on), a new file
// begins, and at most max_rotated_files renamed files are kept.
//
// Every destination writes one JSON object per message and a newline, in the
// lenient text form of json.h, from a writer thread of its own: the thread
// that logs encodes the message and queues the line, and never touches the
// file. (Encoding there is cheaper for it than handing the message object
// over: freeing its many small allocations on another thread costs the
// logging thread more, in allocator contention, than encoding does.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/structlog/logger.h"

namespace platform::structlog {

// A description that does not parse; its text is the reason.
PLATFORM_ERROR(DestinationError, ValueError, "DestinationError");

struct DestinationDescription {
  static constexpr int64_t kDefaultRotateLength = 1073741824;
  static constexpr int64_t kDefaultMaxRotatedFiles = 10;

  bool to_stdout = false;
  std::filesystem::path path;  // empty for standard output
  int64_t rotate_length = kDefaultRotateLength;
  int64_t max_rotated_files = kDefaultMaxRotatedFiles;
  bool routine = false;

  friend bool operator==(const DestinationDescription&, const DestinationDescription&) = default;
};

// Parses one description; raises DestinationError with the reason.
DestinationDescription parse_destination_description(std::string_view description);

// The handler of the repeatable `--eliot-destination` option: parses the
// description and appends it. A DestinationError is the caller's usage error.
void opt_eliot_destination(std::vector<DestinationDescription>& destinations,
                           std::string_view description);

// The text that `--help-eliot-destinations` prints.
extern const char* const kDestinationsHelp;
// The handler of `--help-eliot-destinations`: prints the help to `out`; the
// caller then ends the program with status 0.
void opt_help_eliot_destinations(std::ostream& out);

// Where a writer thread puts text. Calls come from that thread only.
class Output {
 public:
  virtual ~Output() = default;
  // Writes one encoded message, newline included.
  virtual void write_line(std::string_view line) = 0;
  // Pushes out what was written (called once per batch of lines).
  virtual void flush() {}
};

// Writes to an open file descriptor, which it does not close.
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void write_line(std::string_view line) override;
  void flush() override;

 private:
  int fd_;
  std::string buffer_;
};

// A file that rotates at a size (see the file comment). Opened for appending
// at construction, its parent directories created first; failures raise
// OSError.
class RotatingFile : public Output {
 public:
  RotatingFile(std::filesystem::path path, int64_t rotate_length, int64_t max_rotated_files);
  ~RotatingFile() override;
  void write_line(std::string_view line) override;
  void flush() override;
  int64_t size() const { return size_; }

 private:
  void open();
  void rotate();

  std::filesystem::path path_;
  int64_t rotate_length_;
  int64_t max_rotated_files_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::string buffer_;
};

// A destination whose writer thread passes each encoded message to its
// Output. write() encodes and queues; close() (or destruction) lets the thread
// write everything queued and then joins it. Without `routine` it takes no
// routine messages.
class ThreadedDestination : public Destination {
 public:
  explicit ThreadedDestination(std::unique_ptr<Output> output, bool routine = true);
  ~ThreadedDestination() override;

  void write(const MessagePtr& message) override;
  void flush() override;
  void close() override;
  bool takes_routine() const override { return routine_; }

 private:
  void run();

  // The writer takes what is queued when kBatch messages are waiting, or
  // kGatherTime after the first one, or at once for flush() and close().
  static constexpr size_t kBatch = 256;
  static constexpr std::chrono::milliseconds kGatherTime{20};
  enum class WriterState { idle, gathering, writing };

  std::unique_ptr<Output> output_;
  bool routine_;
  std::mutex mu_;
  WriterState state_ = WriterState::writing;
  int flushers_ = 0;
  std::condition_variable wake_;     // the writer: work or closing
  std::condition_variable drained_;  // flushers: a batch is written
  std::deque<std::string> queue_;    // encoded lines
  uint64_t queued_ = 0;              // messages ever queued
  uint64_t written_ = 0;             // messages written out
  bool closing_ = false;
  bool stopped_ = false;
  std::mutex join_mu_;
  std::thread thread_;
};

// Opens what a description names: standard output, or the rotating file
// (creating its parent directories). Raises OSError.
std::unique_ptr<Output> open_output(const DestinationDescription& d);
// The same with its writer thread started, taking routine messages as the
// description says.
std::shared_ptr<ThreadedDestination> open_destination(const DestinationDescription& d);

// Text form of one message as destinations write it (without the newline).
std::string encode_message(const Json& message);
// The same with its newline; a message that cannot be encoded becomes a
// "structlog:unencodable-message" line with the reason.
std::string encode_line(const Json& message);

}  // namespace platform::structlog
