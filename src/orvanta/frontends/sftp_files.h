// The file handles of the SFTP frontend, and the conventions it shares with
// them: a node's attributes, metadata from attributes, the read-only rule,
// the directory-entry key and the conversion of failures to statuses.
//
// A general handle keeps the file's content in an encrypted temporary file.
// The stored content is downloaded into that file while the client already
// reads and writes it: regions the client wrote are never overwritten by the
// download, and reads wait until the bytes they need are there. At close a
// changed file is uploaded as a new immutable file (or overwrites the
// mutable file). Everything runs on the loop thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvanta/frontends/sftp_handler.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/interfaces.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/fileutil.h"

namespace platform::clock {
class Clock;
}

namespace orvanta::frontends {

// The end of a file was reached; answered as FX_EOF.
PLATFORM_ERROR(EOFError, Error, "EOFError");

// "{'size': 10, 'permissions': 33206, ...}": the set fields, for log lines.
std::string to_string(const SFTPAttrs& attrs);

// Read-only handles hold files of at most this many bytes in memory.
inline constexpr uint64_t SIZE_THRESHOLD = 1000;

// --- conventions ---------------------------------------------------------------------

// The attributes of `node` (null: a file not yet stored) with the edge's
// metadata; `size` overrides the node's size.
SFTPAttrs _populate_attrs(const NodePtr& node, const std::optional<Metadata>& metadata,
                          std::optional<uint64_t> size = std::nullopt);
// The metadata that attributes set: times, extended attributes and
// "no-write".
Metadata _attrs_to_metadata(const SFTPAttrs& attrs);
// Whether a child may not be written through this link.
bool _no_write(bool parent_readonly, const NodePtr& child, const Metadata& metadata);
// The key of a directory entry: the parent's write capability, "/" and the
// child name; with no child name, the write capability of `filenode` (or of
// `parent_or_node` when that is null). None without a write capability.
std::optional<Bytes> _direntry_for(const NodePtr& parent_or_node,
                                   const std::optional<std::string>& childname,
                                   const NodePtr& filenode = nullptr);

// The status a failure answers with, logged as "RAISE" with the request.
SFTPError _convert_error(std::exception_ptr failure, std::string_view request);
// How data appears in log lines: by its length only.
std::string describe_data(BytesView data);
void append_data_description(std::string& out, size_t length);
// Appends the decimal digits of `n`.
void append_decimal(std::string& out, uint64_t n);

// A request's text in its log lines: a string, or what a function
// `void(std::string& out)` appends, so that the line is written only when
// it is logged.
template <typename Text>
void append_text(std::string& out, const Text& text) {
  if constexpr (std::is_invocable_v<const Text&, std::string&>)
    text(out);
  else
    out += text;
}
template <typename Text>
std::string text_of(const Text& text) {
  std::string out;
  append_text(out, text);
  return out;
}

// Logs a successful answer: "<request> SUCCESS <result>", `write` appending
// the whole line.
void log_success_line(void (*write)(const void* context, std::string& out), const void* context);
template <typename Write>
void log_success(const Write& write) {
  log_success_line([](const void* w, std::string& out) { (*static_cast<const Write*>(w))(out); },
                   &write);
}

// Runs `op` and answers with its result, or with the status its failure
// converts to; both are logged. `describe` gives the result's text in the
// line: a function `std::string(const T&)`, or `void(std::string&, const T&)`
// appending it ("<value>" when none is given).
template <typename T>
struct AnswerText {
  using type = std::function<std::string(const T&)>;
};
template <>
struct AnswerText<void> {
  using type = std::nullptr_t;  // the result of a void answer reads "None"
};

template <typename T, typename Request = std::string,
          typename Describe = typename AnswerText<T>::type>
boost::asio::awaitable<T> answer(Request request, boost::asio::awaitable<T> op,
                                 Describe describe = {}) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      log_success([&request](std::string& out) {
        append_text(out, request);
        out += std::string_view(" SUCCESS None");
      });
      co_return;
    } else {
      T value = co_await std::move(op);
      log_success([&request, &describe, &value](std::string& out) {
        append_text(out, request);
        out += std::string_view(" SUCCESS ");
        if constexpr (std::is_invocable_v<const Describe&, std::string&, const T&>) {
          describe(out, value);
        } else if constexpr (std::is_same_v<Describe, typename AnswerText<T>::type>) {
          if (describe)
            out += describe(value);
          else
            out += "<value>";
        } else {
          out += describe(value);
        }
      });
      co_return value;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  throw _convert_error(failure, text_of(request));
}

// --- the content store -----------------------------------------------------------------

// The content of a general handle in an encrypted temporary file, and the
// consumer the stored content is downloaded into. Made with shared_ptr.
class OverwriteableFileConsumer final
    : public IConsumer,
      public std::enable_shared_from_this<OverwriteableFileConsumer> {
 public:
  // How a download ended: a short text, or its failure.
  struct DoneStatus {
    std::string text;
    std::exception_ptr failure;
  };

  // `download_size`: the bytes of stored content to come. The temporary
  // file lives in `tempdir` (the system's when empty).
  OverwriteableFileConsumer(uint64_t download_size, boost::asio::any_io_executor ex,
                            const std::string& tempdir = "");
  ~OverwriteableFileConsumer() override;

  uint64_t get_current_size() const { return current_size_; }
  uint64_t get_download_size() const { return download_size_; }
  uint64_t get_downloaded() const { return downloaded_; }
  bool is_closed() const { return is_closed_; }
  const std::optional<DoneStatus>& done_status() const { return done_status_; }
  util::EncryptedTemporaryFile& get_file() { return file_; }

  // The download side: data in order from `downloaded`.
  void registerProducer(std::shared_ptr<IProducer> producer, bool streaming) override;
  void write(BytesView data) override;
  void unregisterProducer() override;

  // The client side.
  void overwrite(uint64_t offset, BytesView data);
  boost::asio::awaitable<Bytes> read(uint64_t offset, uint64_t length);
  // Whether the bytes a read of these would return are all valid now (so
  // that it would not wait); false past the end.
  bool holds(uint64_t offset, uint64_t length) const;
  void set_current_size(uint64_t size);

  // For content that starts empty: hashes its convergent key while it is
  // written strictly in order from its start. Any other change (a write
  // elsewhere, a size set, downloaded bytes) stops the hashing for good.
  void hash_in_order(immutable::ConvergentKeyHasher hasher);
  // The key of the content, when it was hashed whole that way.
  std::optional<immutable::PrecomputedKey> content_key();

  // Ends the download; only the first call counts.
  void download_done(DoneStatus status);
  // Closes the temporary file and ends the download with "closed" if it
  // had not ended; returns how it ended.
  std::optional<DoneStatus> close();
  // How the download ended, on a later turn once it has.
  boost::asio::awaitable<DoneStatus> when_done();

 private:
  struct Region {
    uint64_t start, end;
    bool operator>(const Region& o) const {
      return start != o.start ? start > o.start : end > o.end;
    }
  };
  struct Milestone {
    uint64_t index;
    uint64_t seq;
    std::shared_ptr<util::OneShot<void>> reached;
    bool operator>(const Milestone& o) const {
      return index != o.index ? index > o.index : seq > o.seq;
    }
  };
  template <typename T>
  using MinHeap = std::priority_queue<T, std::vector<T>, std::greater<T>>;

  void write_at(uint64_t offset, BytesView data);
  // Writes `n` zero bytes from `offset` in bounded pieces.
  void write_zeros(uint64_t offset, uint64_t n);
  uint64_t reachable() const;
  // Releases the milestones now reached; ends the download at its size.
  void check_milestones();
  boost::asio::awaitable<void> when_reached(uint64_t index);
  void pull();

  util::EncryptedTemporaryFile file_;
  boost::asio::any_io_executor ex_;
  uint64_t download_size_;
  uint64_t current_size_;
  uint64_t downloaded_ = 0;
  MinHeap<Region> overwrites_;
  MinHeap<Milestone> milestones_;
  uint64_t milestone_seq_ = 0;
  bool is_closed_ = false;
  std::optional<DoneStatus> done_status_;
  std::unique_ptr<util::OneShot<void>> done_;
  std::shared_ptr<IProducer> producer_;
  std::optional<immutable::ConvergentKeyHasher> hasher_;
};

// --- handles ----------------------------------------------------------------------------

// A read-only open of a short immutable file, held in memory.
class ShortReadOnlySFTPFile final : public ISFTPFile,
                                    public std::enable_shared_from_this<ShortReadOnlySFTPFile> {
 public:
  // Starts the whole download at once, on `ex`.
  static std::shared_ptr<ShortReadOnlySFTPFile> make(Bytes userpath,
                                                     std::shared_ptr<IFileNode> filenode,
                                                     Metadata metadata,
                                                     boost::asio::any_io_executor ex);

  boost::asio::awaitable<Bytes> readChunk(uint64_t offset, uint32_t length) override;
  boost::asio::awaitable<void> writeChunk(uint64_t offset, Bytes data) override;
  boost::asio::awaitable<SFTPAttrs> getAttrs() override;
  boost::asio::awaitable<void> setAttrs(SFTPAttrs attrs) override;
  boost::asio::awaitable<void> close() override;
  const Bytes& get_userpath() const { return userpath_; }

 private:
  ShortReadOnlySFTPFile(Bytes userpath, std::shared_ptr<IFileNode> filenode, Metadata metadata);

  Bytes userpath_;
  std::shared_ptr<IFileNode> filenode_;
  Metadata metadata_;
  util::OneShot<Bytes> content_;
  bool closed_ = false;
};

// Every other handle. Each operation runs in order on the handle's queue,
// which starts with open().
class GeneralSFTPFile final : public ISFTPFile,
                              public std::enable_shared_from_this<GeneralSFTPFile> {
 public:
  // Called once a handle opened for writing has closed.
  using CloseNotify = std::function<void(std::shared_ptr<GeneralSFTPFile>)>;

  // `clock` (which gives the loop) must outlive the handle; the temporary
  // file goes to `tempdir` (the system's when empty).
  static std::shared_ptr<GeneralSFTPFile> make(Bytes userpath, uint32_t flags,
                                               CloseNotify close_notify,
                                               std::optional<Bytes> convergence,
                                               platform::clock::Clock& clock,
                                               std::string tempdir = "");

  // Starts the queue (on a later turn) with the content: empty, or the
  // node's best version downloaded into the temporary file.
  void open(DirectoryNodePtr parent, std::optional<std::string> childname,
            std::shared_ptr<IFileNode> filenode, std::optional<Metadata> metadata);

  boost::asio::awaitable<Bytes> readChunk(uint64_t offset, uint32_t length) override;
  boost::asio::awaitable<void> writeChunk(uint64_t offset, Bytes data) override;
  boost::asio::awaitable<SFTPAttrs> getAttrs() override;
  boost::asio::awaitable<void> setAttrs(SFTPAttrs attrs) override;
  // Changes nothing when `only_if_at` names another directory entry than
  // the handle's.
  boost::asio::awaitable<void> setAttrs(SFTPAttrs attrs, std::optional<Bytes> only_if_at);
  boost::asio::awaitable<void> close() override;

  // The client's encoding parameters: with them, an immutable file whose
  // content starts empty and is written in order from its start has its
  // convergent key hashed as it is written, so its upload at close reads
  // the content once. Set before open().
  void set_key_encoding(immutable::KeyEncoding encoding) { key_encoding_ = encoding; }

  void rename(Bytes new_userpath, DirectoryNodePtr new_parent, std::string new_childname);
  // The close will not commit.
  void abandon() { abandoned_ = true; }
  // Completes once the work queued so far has run.
  boost::asio::awaitable<void> sync();
  const Bytes& get_userpath() const { return userpath_; }
  std::optional<Bytes> get_direntry() const;

  bool has_changed() const { return has_changed_; }
  bool is_closed() const { return closed_; }
  bool is_abandoned() const { return abandoned_; }
  // Null until the queue has made it.
  std::shared_ptr<OverwriteableFileConsumer> consumer() const { return consumer_; }

 private:
  // Queued work refers to the handle by `this`: the queue's runner holds
  // the handle while work runs, and unrun work must not keep it alive.
  // One of the two is set: work done at once, or work that waits.
  // `changes`: whether the work may change the content or its size (reads
  // and attribute queries do not).
  struct Work {
    std::function<void()> now;
    std::function<boost::asio::awaitable<void>()> later;
    bool changes = true;
  };

  GeneralSFTPFile(Bytes userpath, uint32_t flags, CloseNotify close_notify,
                  std::optional<Bytes> convergence, platform::clock::Clock& clock,
                  std::string tempdir);

  bool writing() const;
  // Appends work that runs after everything queued before it. Once work
  // without an answer of its own (the download's start, a write) has failed,
  // the content is not what the client asked for: later writes are dropped
  // and every later answer is that failure.
  void enqueue(Work work);
  // Queues `fn` and delivers its outcome.
  template <typename T>
  boost::asio::awaitable<T> queued(std::function<boost::asio::awaitable<T>()> fn,
                                   bool changes = true);
  // Appends work at the front (`front`) or the back of the queue.
  void add_work(Work work, bool front);
  // Takes finished work off the count of changes still to come.
  void work_done(const Work& work);
  void start_queue();
  void pump();
  void note_failure(std::exception_ptr failure);
  // The content store for `download_size` bytes of stored content.
  void make_consumer(uint64_t download_size);
  boost::asio::awaitable<void> start_download();
  boost::asio::awaitable<void> commit();
  // Closes the content once the reads that wait outside the queue are done.
  boost::asio::awaitable<void> close_after_reads();
  void finish_close();

  Bytes userpath_;
  uint32_t flags_;
  CloseNotify close_notify_;
  std::optional<Bytes> convergence_;
  std::optional<immutable::KeyEncoding> key_encoding_;
  platform::clock::Clock& clock_;
  std::string tempdir_;

  std::deque<Work> queue_;
  // Queued or running work that may change the content: while there is
  // none, a read of bytes already in the file gives what the queue would.
  size_t changes_pending_ = 0;
  // Reads waiting for their bytes outside the queue, and what fires once
  // the last of them is done (while a close waits for it).
  size_t direct_reads_ = 0;
  std::unique_ptr<util::OneShot<void>> reads_drained_;
  bool opened_ = false;
  bool running_ = false;
  std::exception_ptr queue_failure_;

  bool has_changed_ = false;
  bool metadata_changed_ = false;
  bool closed_ = false;
  bool finished_ = false;  // the consumer closed, the close notification sent
  bool abandoned_ = false;
  DirectoryNodePtr parent_;
  std::optional<std::string> childname_;
  std::shared_ptr<IFileNode> filenode_;
  Metadata metadata_ = Metadata::object();
  std::shared_ptr<OverwriteableFileConsumer> consumer_;
};

}  // namespace orvanta::frontends
