/*
 * Turns a command-line description into a running log destination and moves encoded lines to it.
 * The parser fills a description, from which an output (a descriptor or a rotating file) is opened
 * and handed to a writer thread. Logging threads push encoded lines on a queue under mu_; run()
 * swaps the whole queue out, then writes and flushes it with the lock released. Counts of lines
 * queued and written let flush() wait for a given point, and lines logged after close() are
 * dropped.
 */
#include "platform/structlog/destination.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ostream>
#include <system_error>

#include "platform/base/repr.h"

namespace platform::structlog {
namespace {

std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// from_chars reports overflow and stops at the first odd character, so "10k" fails the end-pointer
// test, and "-1" fails n < 0. It takes no plus sign itself, which is why one is removed: " +10 "
// gives 10.
int64_t parse_count(std::string_view name, std::string_view value) {
  std::string_view v = strip(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = -1;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 0)
    throw DestinationError(
        fmt::format("{} must be a non-negative decimal integer, not {}", name, repr(value)));
  return n;
}

bool parse_yes_no(std::string_view name, std::string_view value) {
  std::string_view v = strip(value);
  if (v == "yes") return true;
  if (v == "no") return false;
  throw DestinationError(fmt::format("{} must be yes or no, not {}", name, repr(value)));
}

// write() may take only part of the data, so the loop drops what was taken and goes on. A call
// interrupted by a signal is retried; other errors raise OSError, possibly with part of the data
// already out.
void write_all(int fd, std::string_view data, const std::filesystem::path& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, name.string());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

const char* const kDestinationsHelp =
    "Available destinations:\n"
    "\tfile:<path>[,rotate_length=<bytes>][,max_rotated_files=<count>]\n"
    "\tSensible defaults are supplied for rotate_length and max_rotated_files\n"
    "\tif they are not given.\n";

DestinationDescription parse_destination_description(std::string_view description) {
  size_t colon = description.find(':');
  if (colon == std::string_view::npos)
    throw DestinationError(fmt::format(
        "A destination description must have the form <kind>:<args>, not {}", repr(description)));
  std::string_view kind = description.substr(0, colon);
  std::string_view args = description.substr(colon + 1);
  if (kind != "file")
    throw DestinationError(fmt::format("Unknown destination description: {}", description));
  if (args.find('@') != std::string_view::npos)
    throw DestinationError(
        fmt::format("Unsupported escape character (@) in destination text ({}).", repr(args)));

  DestinationDescription d;
  size_t comma = args.find(',');
  std::string_view path = args.substr(0, comma);
  if (path.empty())
    throw DestinationError("A file destination needs a path, or - for standard output");
  if (path == "-")
    d.to_stdout = true;
  else
    d.path = std::filesystem::path(std::string(path));

  while (comma != std::string_view::npos) {
    size_t start = comma + 1;
    comma = args.find(',', start);
    // For "x,rotate_length=100,other=y" the first comma is at 1 and the next at 19, so the first
    // piece is the 17 characters from 2; the second runs from 20 to the end. A trailing comma
    // gives an empty piece, which is refused below.
    std::string_view piece =
        args.substr(start, comma == std::string_view::npos ? comma : comma - start);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      throw DestinationError(
          fmt::format("Destination option {} must have the form <name>=<value>", repr(piece)));
    std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
    if (name == "rotate_length")
      d.rotate_length = parse_count(name, value);
    else if (name == "max_rotated_files")
      d.max_rotated_files = parse_count(name, value);
    else if (name == "routine")
      d.routine = parse_yes_no(name, value);
    // Other names are ignored.
  }
  return d;
}

void opt_eliot_destination(std::vector<DestinationDescription>& destinations,
                           std::string_view description) {
  destinations.push_back(parse_destination_description(description));
}

void opt_help_eliot_destinations(std::ostream& out) {
  out << kDestinationsHelp;
  out.flush();
}

std::string encode_message(const Json& message) { return dumps(message, kLenient); }

std::string encode_line(const Json& message) {
  std::string line;
  try {
    line = encode_message(message);
  } catch (const std::exception& e) {
    line = encode_message(
        Json{{"message_type", "structlog:unencodable-message"}, {"reason", e.what()}});
  }
  line += '\n';
  return line;
}

// --- outputs ---------------------------------------------------------------

void FdOutput::write_line(std::string_view line) { buffer_ += line; }

void FdOutput::flush() {
  // The buffer is emptied before the write, so lines whose write fails are not sent again with the
  // next batch.
  std::string data = std::move(buffer_);
  buffer_.clear();
  write_all(fd_, data, fmt::format("<fd {}>", fd_));
}

RotatingFile::RotatingFile(std::filesystem::path path, int64_t rotate_length,
                           int64_t max_rotated_files)
    : path_(std::move(path)), rotate_length_(rotate_length), max_rotated_files_(max_rotated_files) {
  if (path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) throw OSError(ec.value(), path_.parent_path().string());
  }
  open();
}

RotatingFile::~RotatingFile() {
  try {
    flush();
  } catch (...) {
  }
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::open() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  throw_errno_if(fd_ < 0, path_.string());
  // Bytes already in the file count towards the limit. Where seeking fails, as on a pipe, counting
  // starts at 0.
  off_t end = ::lseek(fd_, 0, SEEK_END);
  size_ = end < 0 ? 0 : end;
}

// A rotate_length of 0 turns rotation off. The test comes before the append, so a file can pass
// the limit by part of its last line: with a limit of 100, 40-byte lines fill it to 120.
void RotatingFile::write_line(std::string_view line) {
  // A file that has reached the limit rotates before the next line, so lines
  // stay whole and no empty file is left behind.
  if (rotate_length_ > 0 && size_ >= rotate_length_) rotate();
  buffer_ += line;
  size_ += static_cast<int64_t>(line.size());
}

void RotatingFile::flush() {
  if (buffer_.empty() || fd_ < 0) return;
  std::string data = std::move(buffer_);
  buffer_.clear();
  write_all(fd_, data, path_);
}

void RotatingFile::rotate() {
  // Buffered lines were counted in the old file's size, so they go there before it is renamed.
  flush();
  ::close(fd_);
  // If open() below throws, the destructor must not close this number again, as it may by then
  // belong to another file.
  fd_ = -1;
  auto numbered = [this](int64_t i) {
    std::filesystem::path p = path_;
    p += '.';
    p += std::to_string(i);
    return p;
  };
  std::error_code ec;
  int64_t highest = 0;
  while (std::filesystem::exists(numbered(highest + 1), ec)) ++highest;
  // Going from the highest down frees each target name first. With a maximum of 3 and .1 to .3
  // present, .3 is removed, .2 becomes .3 and .1 becomes .2, leaving .1 for the current file.
  // Files past a lowered maximum are removed as well.
  for (int64_t i = highest; i >= 1; --i) {
    if (i >= max_rotated_files_)
      std::filesystem::remove(numbered(i), ec);
    else
      std::filesystem::rename(numbered(i), numbered(i + 1), ec);
  }
  if (max_rotated_files_ > 0)
    std::filesystem::rename(path_, numbered(1), ec);
  else
    std::filesystem::remove(path_, ec);
  open();
}

// --- writer thread ---------------------------------------------------------

ThreadedDestination::ThreadedDestination(std::unique_ptr<Output> output, bool routine)
    : output_(std::move(output)), routine_(routine) {
  thread_ = std::thread([this] { run(); });
}

ThreadedDestination::~ThreadedDestination() { close(); }

void ThreadedDestination::write(const MessagePtr& message) {
  std::string line = encode_line(*message);
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    queue_.push_back(std::move(line));
    ++queued_;
    // Wake the writer for the first message it waits for, then once a batch
    // is full: at most two wake-ups per batch, not one per message.
    wake = (state_ == WriterState::idle && queue_.size() == 1) ||
           (state_ == WriterState::gathering && queue_.size() == kBatch);
  }
  if (wake) wake_.notify_one();
}

void ThreadedDestination::flush() {
  std::unique_lock lock(mu_);
  // Lines queued after this point do not prolong the wait. A non-zero flushers_ makes the writer
  // skip its gathering time.
  uint64_t target = queued_;
  ++flushers_;
  wake_.notify_one();
  drained_.wait(lock, [&] { return written_ >= target || stopped_; });
  --flushers_;
}

void ThreadedDestination::close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_one();
  // mu_ is free again by now, as run() needs it to finish. join_mu_ lets one caller join while
  // others wait, so close() can be called repeatedly.
  std::lock_guard join_lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void ThreadedDestination::run() {
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      auto urgent = [&] { return closing_ || flushers_ > 0; };
      state_ = WriterState::idle;
      wake_.wait(lock, [&] { return !queue_.empty() || urgent(); });
      // Let a batch gather for a short while, so that a busy producer pays
      // for a wake-up per batch rather than per message.
      state_ = WriterState::gathering;
      wake_.wait_for(lock, kGatherTime, [&] { return queue_.size() >= kBatch || urgent(); });
      state_ = WriterState::writing;
      if (queue_.empty()) {
        if (!closing_) continue;
        stopped_ = true;  // closing, and everything is written
        drained_.notify_all();
        return;
      }
      // Producers get the empty deque back and can queue while this batch is written without the
      // lock.
      batch.swap(queue_);
    }
    size_t n = batch.size();
    try {
      for (const auto& line : batch) output_->write_line(line);
      output_->flush();
    } catch (...) {
      // A failed write (a full disk) loses this batch; the writer goes on.
    }
    // Must be empty before the next swap, or old lines would return to the queue.
    batch.clear();
    {
      std::lock_guard lock(mu_);
      // A lost batch counts as written too; otherwise flush() would go on waiting for it.
      written_ += n;
    }
    drained_.notify_all();
  }
}

std::unique_ptr<Output> open_output(const DestinationDescription& d) {
  if (d.to_stdout) return std::make_unique<FdOutput>(STDOUT_FILENO);
  return std::make_unique<RotatingFile>(d.path, d.rotate_length, d.max_rotated_files);
}

std::shared_ptr<ThreadedDestination> open_destination(const DestinationDescription& d) {
  return std::make_shared<ThreadedDestination>(open_output(d), d.routine);
}

}  // namespace platform::structlog
