/*
 * Backs SFTP file handles with file nodes: a read-only handle fetches its content whole, while the
 * general handle works on a temporary file that a download fills and client writes overlay.
 * GeneralSFTPFile passes work through one queue that stays still until open() is called; open()
 * either starts from empty content or puts the download at the head. OverwriteableFileConsumer
 * remembers the regions the client wrote, so download bytes arriving later do not replace them,
 * and wakes readers once their bytes are there. Writes are answered before their outcome is known,
 * so the first failure is kept and reported by later queued work, above all close(). Closing a
 * changed handle waits for the download, commits the temporary file and then drops it.
 */
#include "orvanta/frontends/sftp_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <istream>
#include <limits>
#include <streambuf>

#include "orvanta/dirnode.h"
#include "orvanta/errors.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/mutable/common.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/util/log.h"
#include "platform/clock/clock.h"

namespace orvanta::frontends {

namespace asio = boost::asio;
using boost::asio::awaitable;

namespace {

constexpr const char* kSftpFilesFacility = "quarn.sftp";

void log_at(int level, std::string_view text, std::exception_ptr failure = nullptr) {
  log::msg(text, {{"facility", kSftpFilesFacility}, {"level", level}}, failure);
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or code points past U+10FFFF).
bool is_utf8(BytesView b) {
  // Each round decodes one character: the lead byte gives the number n of continuation bytes and
  // the first bits of the code point, and each continuation byte adds six bits.
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its n continuation bytes must all fit. With E2 82 at the end of the input,
    // two bytes remain and n is 2, so the sequence is cut short and refused.
    if (b.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Smallest code point that needs n continuation bytes; a lower value is an overlong form. C0
    // 80 decodes to 0, below 0x80, and is refused; ED A0 80 decodes to 0xD800, a surrogate, and is
    // refused too.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// A null node gives false, since casting a null pointer yields null.
bool is_directory(const NodePtr& node) {
  return std::dynamic_pointer_cast<IDirectoryNode>(node) != nullptr;
}

// A time in seconds as sent: the integer part modulo 2 to the 32nd.
uint32_t wire_time(double t) {
  double r = std::fmod(std::trunc(t), 4294967296.0);
  // fmod keeps the sign of its argument, so times before the epoch are shifted into range: -1.5
  // truncates to -1 and becomes 4294967295.
  if (r < 0) r += 4294967296.0;
  return static_cast<uint32_t>(r);
}

// Returns nothing for a missing key, a value that is not a number, or one that is not finite, so
// callers can fall back to another key.
std::optional<double> number_at(const Metadata& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  // wire_time needs a finite value: fmod of infinity is NaN, and converting NaN to an integer is
  // undefined.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Reads the temporary file from its start as a stream, for uploads.
class TempFileBuf final : public std::streambuf {
 public:
  explicit TempFileBuf(util::EncryptedTemporaryFile& file) : file_(file) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // The next chunk begins where the current one ends. After a seek the chunk is empty, so this
    // is the seek target itself.
    uint64_t next = start_ + chunk_.size();
    // The position is set before each read because the file has one position, which seekoff and
    // other users of the file also move.
    file_.seek(static_cast<int64_t>(next));
    chunk_ = file_.read(kChunk);
    start_ = next;
    if (chunk_.empty()) return traits_type::eof();
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    return traits_type::to_int_type(*gptr());
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    int64_t base = 0;
    if (dir == std::ios_base::cur) {
      base = static_cast<int64_t>(start_) + (gptr() - eback());
    } else if (dir == std::ios_base::end) {
      base = static_cast<int64_t>(file_.seek(0, SEEK_END));
    }
    int64_t target = base + off;
    // A target before the start is refused with -1, and the current chunk and position stay as
    // they were.
    if (target < 0) return pos_type(off_type(-1));
    // Seeking only drops the buffered chunk and records the target. The empty get area makes the
    // next read call underflow, which does the actual file seek.
    chunk_.clear();
    start_ = static_cast<uint64_t>(target);
    setg(nullptr, nullptr, nullptr);
    return pos_type(target);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  static constexpr int64_t kChunk = 65536;
  util::EncryptedTemporaryFile& file_;
  Bytes chunk_;
  uint64_t start_ = 0;  // the file offset of chunk_
};

class TempFileStream final : public std::istream {
 public:
  // The base class is built before buf_, so it starts with no buffer. Setting the buffer in the
  // body also clears the bad state that a null buffer leaves on the stream.
  explicit TempFileStream(util::EncryptedTemporaryFile& file) : std::istream(nullptr), buf_(file) {
    rdbuf(&buf_);
  }

 private:
  TempFileBuf buf_;
};

}  // namespace

// Formats the attributes that are set as a dictionary for logs; a size of 5 and a uid of 0 give
// {'size': 5, 'uid': 0}. Absent fields are left out rather than shown as zero.
std::string to_string(const SFTPAttrs& a) {
  std::string out = "{";
  auto field = [&out](const char* name, const auto& v) {
    if (!v) return;
    // The opening brace is one character, so a longer string means a field is already there and a
    // comma is due.
    if (out.size() > 1) out += ", ";
    out += std::string("'") + name + "': " + std::to_string(*v);
  };
  field("size", a.size);
  field("uid", a.uid);
  field("gid", a.gid);
  field("permissions", a.permissions);
  field("atime", a.atime);
  field("mtime", a.mtime);
  field("ctime", a.ctime);
  field("createtime", a.createtime);
  for (const auto& [name, value] : a.extended) {
    if (out.size() > 1) out += ", ";
    out += repr("ext_"_b + name) + ": " + repr(value);
  }
  return out + "}";
}

// --- conventions ---------------------------------------------------------------------

SFTPAttrs _populate_attrs(const NodePtr& node, const std::optional<Metadata>& metadata,
                          std::optional<uint64_t> size) {
  SFTPAttrs attrs;
  uint32_t perms = 0;
  // An unknown node gets permissions 0, without even a file type bit, and no size.
  if (node && node->is_unknown()) {
    perms = 0;
  } else if (is_directory(node)) {
    perms = S_IFDIR | 0777;
  } else {
    // A size given by the caller wins over the node's: an open handle passes the current length of
    // its temporary file, which the node does not know. A null node also lands here and is
    // described as a regular file.
    attrs.size = size ? size : (node ? node->get_size() : std::nullopt);
    perms = S_IFREG | 0666;
  }
  if (metadata && metadata->is_object()) {
    auto nw = metadata->find("no-write");
    // Clears the write bits and keeps the type bits: 0666 becomes 0444 for a file and 0777 becomes
    // 0555 for a directory. The flag counts only as a boolean true.
    if (nw != metadata->end() && nw->is_boolean() && nw->get<bool>()) perms &= S_IFMT | 0555;
    std::optional<double> mtime;
    std::optional<double> crtime;
    if (auto sys = metadata->find("quarn"); sys != metadata->end() && sys->is_object()) {
      mtime = number_at(*sys, "linkmotime");
      crtime = number_at(*sys, "linkcrtime");
    }
    // The link times in the nested object take precedence; the plain "mtime" is used only when no
    // valid modification time was found there. Creation time has no such fallback.
    if (!mtime) mtime = number_at(*metadata, "mtime");
    // One time serves for all three fields, so the access time does not reflect reads.
    if (mtime) attrs.ctime = attrs.mtime = attrs.atime = wire_time(*mtime);
    if (crtime) attrs.createtime = wire_time(*crtime);
  }
  attrs.permissions = perms;
  return attrs;
}

// Turns the attributes a client sent into metadata. Size, uid, gid and atime are not carried over,
// and attributes with nothing to keep give an empty object, which setAttrs uses to tell that the
// metadata stays untouched.
Metadata _attrs_to_metadata(const SFTPAttrs& attrs) {
  Metadata m = Metadata::object();
  if (attrs.mtime) m["mtime"] = *attrs.mtime;
  if (attrs.ctime) m["ctime"] = *attrs.ctime;
  if (attrs.createtime) m["createtime"] = *attrs.createtime;
  // Metadata is text: pairs that are not UTF-8 cannot be kept.
  for (const auto& [name, value] : attrs.extended)
    if (is_utf8(name) && is_utf8(value)) m["ext_" + to_text(name)] = to_text(value);
  // Only the owner's write bit counts: 0444 sets the flag, while 0644 leaves the key out instead
  // of storing false.
  if (attrs.permissions && (*attrs.permissions & S_IWUSR) == 0) m["no-write"] = true;
  return m;
}

// Decides whether a child must be refused for writing. The order matters: a mutable child answers
// by its own capability, whatever the parent or metadata say, and the metadata flag is looked at
// only for an immutable file in a writable parent.
bool _no_write(bool parent_readonly, const NodePtr& child, const Metadata& metadata) {
  if (!child || child->is_unknown()) return true;
  if (child->is_mutable()) return child->is_readonly();
  // An immutable file is changed by linking a new one in its parent, so a read-only parent rules
  // that out.
  if (parent_readonly || is_directory(child)) return true;
  if (!metadata.is_object()) return false;
  auto nw = metadata.find("no-write");
  return nw != metadata.end() && nw->is_boolean() && nw->get<bool>();
}

// Builds the key that identifies a directory entry: the parent's write URI, a slash and the child
// name. Without a child name the key is the write URI of the file node, or of the first argument
// if there is no file node. No write URI means no key.
std::optional<Bytes> _direntry_for(const NodePtr& parent_or_node,
                                   const std::optional<std::string>& childname,
                                   const NodePtr& filenode) {
  const NodePtr& node = childname || !filenode ? parent_or_node : filenode;
  if (!node) return std::nullopt;
  std::optional<Bytes> rw = node->get_write_uri();
  if (!rw) return std::nullopt;
  if (childname) return *rw + "/"_b + to_bytes(*childname);
  return rw;
}

// Maps an internal failure to the SFTP status sent to the client and logs the original, which the
// client does not see in full. The failure must not be null, since it is rethrown to find its
// type.
SFTPError _convert_error(std::exception_ptr failure, std::string_view request) {
  // The lambda receives itself as an argument because a lambda has no name of its own to recurse
  // with.
  auto convert = [](std::exception_ptr f, auto& self) -> SFTPError {
    try {
      std::rethrow_exception(f);
    } catch (const SFTPError& e) {
      return e;
    } catch (const NoSuchChildError& e) {
      return SFTPError(FX_NO_SUCH_FILE, e.name());
    } catch (const mutable_::NotWriteableError& e) {
      return SFTPError(FX_PERMISSION_DENIED, e.message());
    } catch (const ChildOfWrongTypeError& e) {
      return SFTPError(FX_PERMISSION_DENIED, e.message());
    } catch (const ExistingChildError& e) {
      return SFTPError(FX_FAILURE, e.message());
    } catch (const NotImplementedError& e) {
      return SFTPError(FX_OP_UNSUPPORTED, e.message());
    } catch (const EOFError&) {
      return SFTPError(FX_EOF, "end of file reached");
    } catch (const util::MultiFailure& e) {
      // A combined failure is answered by its first member, so a missing child wrapped in it still
      // comes out as FX_NO_SUCH_FILE. Without a usable first member it is a general failure.
      if (!e.failures().empty() && e.failures().front()) return self(e.failures().front(), self);
      // The specific types come before std::exception; placed after it, they would all turn into
      // the general failure status.
      return SFTPError(FX_FAILURE, e.message());
    } catch (const std::exception& e) {
      return SFTPError(FX_FAILURE, e.what());
    } catch (...) {
      return SFTPError(FX_FAILURE, "unknown failure");
    }
  };
  SFTPError out = convert(failure, convert);
  log_at(log::UNUSUAL, std::string(request) + " RAISE " + util::describe_failure(failure), failure);
  return out;
}

// One line is logged for every answer: it is written straight into the
// event log's history as a plain message, without fields to build and take
// apart.
void log_success_line(void (*write)(const void* context, std::string& out), const void* context) {
  log::EventLog::global().add_message(log::OPERATIONAL, kSftpFilesFacility,
                                      [write, context](std::string& out) { write(context, out); });
}

// "00", "01", ..., "99": two digits a division.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    // The pair for i sits at index 2*i: 37 is stored as '3' at 74 and '7' at 75.
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes the digits from the right, two per division, then appends them in one go. For 12345 it
// places 45, then 23, and the remaining 1 as a single digit, so there is no leading zero. Zero
// gives "0".
void append_decimal(std::string& out, uint64_t n) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
  char digits[20];
  char* const end = digits + sizeof digits;
  char* p = end;
  while (n >= 100) {
    const size_t k = static_cast<size_t>(n % 100) * 2;
    n /= 100;
    *--p = kDigitPairs[k + 1];
    *--p = kDigitPairs[k];
  }
  if (n >= 10) {
    const size_t k = static_cast<size_t>(n) * 2;
    *--p = kDigitPairs[k + 1];
    *--p = kDigitPairs[k];
  } else {
    *--p = static_cast<char>('0' + n);
  }
  out.append(p, static_cast<size_t>(end - p));
}

void append_data_description(std::string& out, size_t length) {
  out += std::string_view("<data of length ");
  append_decimal(out, length);
  out += '>';
}

std::string describe_data(BytesView data) {
  std::string out;
  append_data_description(out, data.size());
  return out;
}

// --- OverwriteableFileConsumer ---------------------------------------------------------

OverwriteableFileConsumer::OverwriteableFileConsumer(uint64_t download_size,
                                                     asio::any_io_executor ex,
                                                     const std::string& tempdir)
    : file_(tempdir),
      ex_(std::move(ex)),
      download_size_(download_size),
      current_size_(download_size),
      done_(std::make_unique<util::OneShot<void>>()) {}

OverwriteableFileConsumer::~OverwriteableFileConsumer() = default;

void OverwriteableFileConsumer::registerProducer(std::shared_ptr<IProducer> producer,
                                                 bool streaming) {
  if (producer_) throw AssertionError("producer is already registered");
  producer_ = std::move(producer);
  if (streaming) {
    // A local copy keeps the producer alive during the call, which may lead back to
    // unregisterProducer and clear the member.
    std::shared_ptr<IProducer> p = producer_;
    p->resumeProducing();
  } else {
    pull();
  }
}

// Asks a pulling producer for more on each turn until the download is done.
void OverwriteableFileConsumer::pull() {
  // The posted step holds only a weak pointer, so a repeating pull does not keep an abandoned
  // consumer alive. It ends when the consumer is gone, the download is done or the producer has
  // unregistered.
  std::weak_ptr<OverwriteableFileConsumer> weak = weak_from_this();
  util::eventually(ex_, [weak] {
    auto self = weak.lock();
    if (!self || self->done_status_ || !self->producer_) return;
    std::shared_ptr<IProducer> p = self->producer_;
    p->resumeProducing();
    self->pull();
  });
}

void OverwriteableFileConsumer::unregisterProducer() { producer_.reset(); }

void OverwriteableFileConsumer::write_at(uint64_t offset, BytesView data) {
  if (data.empty()) return;
  file_.seek(static_cast<int64_t>(offset));
  file_.write(data);
}

void OverwriteableFileConsumer::write_zeros(uint64_t offset, uint64_t n) {
  constexpr uint64_t kPiece = 1 << 20;
  // One buffer of at most 1 MiB is reused, so a large gap does not need memory of its own size. A
  // gap of 2.5 MiB is written as 1, 1 and 0.5 MiB.
  Bytes zeros(static_cast<size_t>(std::min(n, kPiece)), 0);
  while (n > 0) {
    uint64_t k = std::min<uint64_t>(n, zeros.size());
    write_at(offset, zeros.view().substr(0, static_cast<size_t>(k)));
    offset += k;
    n -= k;
  }
}

// Takes the next download bytes in order and writes only those outside client-written regions.
// With downloaded_ at 0, ten bytes and a region from 3 to 5, it writes 0 to 3, skips to 5 and
// writes 5 to 10. Bytes arriving after close or past download_size_ are dropped.
void OverwriteableFileConsumer::write(BytesView data) {
  if (is_closed_ || downloaded_ >= download_size_) return;
  // These bytes do not pass through the hasher, so a key made from client writes alone would no
  // longer describe the file.
  hasher_.reset();
  // The download size may have shrunk since the producer started, so the excess is cut off.
  if (data.size() > download_size_ - downloaded_)
    data = data.substr(0, static_cast<size_t>(download_size_ - downloaded_));
  const uint64_t next = downloaded_ + data.size();
  // Works on regions in order of their start, lowest on top; the part before a region can be
  // written at once because no other region begins earlier.
  while (!overwrites_.empty() && overwrites_.top().start < next) {
    Region first = overwrites_.top();
    if (first.start > downloaded_) {
      uint64_t before = first.start - downloaded_;
      write_at(downloaded_, data.substr(0, static_cast<size_t>(before)));
      data = data.substr(static_cast<size_t>(before));
      downloaded_ = first.start;
    }
    overwrites_.pop();
    uint64_t end = first.end;
    // Overlapping and touching regions are joined first: 3 to 5 and 4 to 8 become one skip up to
    // 8.
    while (!overwrites_.empty() && overwrites_.top().start <= end) {
      end = std::max(end, overwrites_.top().end);
      overwrites_.pop();
    }
    if (end >= next) {
      // The part beyond this piece goes back on the heap, so the next piece from the download
      // steps around it too.
      if (end > next) overwrites_.push({next, end});
      downloaded_ = next;
      check_milestones();
      return;
    }
    // The subtraction is unsigned, so the skip is made only when the region ends ahead of the
    // current position.
    if (end > downloaded_) {
      data = data.substr(static_cast<size_t>(end - downloaded_));
      downloaded_ = end;
    }
  }
  write_at(downloaded_, data);
  downloaded_ = next;
  check_milestones();
}

// Gives the offset up to which the content is known to be present: the downloaded part, extended
// by a client region that covers the position right after it. Just the top region is considered,
// so the result may be lower than what is really there, but not higher.
uint64_t OverwriteableFileConsumer::reachable() const {
  if (!overwrites_.empty() && overwrites_.top().start <= downloaded_ &&
      overwrites_.top().end > downloaded_)
    return overwrites_.top().end;
  return downloaded_;
}

void OverwriteableFileConsumer::check_milestones() {
  const uint64_t point = reachable();
  // Relies on the milestone with the lowest index being on top; the loop can stop at the first one
  // still ahead.
  while (!milestones_.empty() && milestones_.top().index <= point) {
    milestones_.top().reached->fire();  // resumes the reader on a later turn
    milestones_.pop();
  }
  // A client region reaching to the end finishes the download as well, since no byte of the
  // original is needed any more.
  if (point >= download_size_) download_done({"reached download size", nullptr});
}

void OverwriteableFileConsumer::overwrite(uint64_t offset, BytesView data) {
  if (is_closed_) {
    log_at(log::WEIRD, "OverwriteableFileConsumer.overwrite on a closed consumer");
    throw SFTPError(FX_BAD_MESSAGE, "cannot write to a closed file handle");
  }
  constexpr uint64_t kMaxEnd = std::numeric_limits<int64_t>::max();
  // Compares by subtraction, because offset plus length could wrap around. The limit is that of
  // the signed offset taken by the file's seek.
  if (offset > kMaxEnd || data.size() > kMaxEnd - offset)
    throw ValueError("write beyond the largest file size");
  if (hasher_) {
    // The key stays usable only while writes append exactly where hashing stopped. A rewrite, or a
    // write that leaves a gap, discards it for good and the upload goes without a precomputed key.
    if (offset == current_size_ && hasher_->hashed() == current_size_)
      hasher_->update(data);
    else
      hasher_.reset();
  }
  uint64_t start = offset;
  if (offset > current_size_) {
    // The gap reads as zeros, never as whatever the file held there.
    write_zeros(current_size_, offset - current_size_);
    // The region to protect includes the zeros. With a size of 10 and five bytes written at 15,
    // zeros fill 10 to 15 and the region is 10 to 20.
    start = current_size_;
  }
  write_at(offset, data);
  const uint64_t end = offset + data.size();
  current_size_ = std::max(current_size_, end);
  // Only a download still running needs to step around the region.
  if (!done_status_ && end > downloaded_ && end > start) {
    overwrites_.push({start, end});
    check_milestones();
  }
}

awaitable<void> OverwriteableFileConsumer::when_reached(uint64_t index) {
  // A failed download fails the waiter even if its bytes had arrived before the failure.
  if (done_status_ && done_status_->failure) std::rethrow_exception(done_status_->failure);
  if (done_status_ || reachable() >= index) co_return;
  auto reached = std::make_shared<util::OneShot<void>>();
  // Waiters are numbered in order of arrival, next to the index they wait for; check_milestones or
  // download_done wakes them.
  milestones_.push({index, milestone_seq_++, reached});
  co_await reached->when_fired();
}

// Tells whether read() could answer without waiting, using the same clipping as read(). A closed
// consumer or an offset at or past the end gives false.
bool OverwriteableFileConsumer::holds(uint64_t offset, uint64_t length) const {
  if (is_closed_ || offset >= current_size_) return false;
  length = std::min(length, current_size_ - offset);
  return reachable() >= std::min(offset + length, download_size_);
}

awaitable<Bytes> OverwriteableFileConsumer::read(uint64_t offset, uint64_t length) {
  auto self = shared_from_this();
  auto refuse_closed = [] {
    log_at(log::WEIRD, "OverwriteableFileConsumer.read on a closed consumer");
    return SFTPError(FX_BAD_MESSAGE, "cannot read from a closed file handle");
  };
  if (is_closed_) throw refuse_closed();
  // Thrown as EOFError, which _convert_error turns into FX_EOF.
  if (offset >= current_size_) throw EOFError("read past end of file");
  length = std::min(length, current_size_ - offset);
  // Bytes past download_size_ come from writes or zero filling and are already there. With a
  // download size of 100 and a current size of 150, a read of 90 to 130 waits only for 100.
  co_await when_reached(std::min(offset + length, download_size_));
  // The handle may have been closed during the wait. close() wakes waiters without an error, so
  // this check is what refuses them.
  if (is_closed_) throw refuse_closed();
  // There is no suspension between seek and read, so no other coroutine resumed on this executor
  // turn can move the shared position in between.
  file_.seek(static_cast<int64_t>(offset));
  co_return file_.read(static_cast<int64_t>(length));
}

void OverwriteableFileConsumer::set_current_size(uint64_t size) {
  // Setting the size the file already has leaves the hashed content valid.
  if (size != current_size_) hasher_.reset();
  if (size < current_size_ || size < downloaded_) file_.truncate(size);
  if (size > current_size_) {
    const uint64_t old = current_size_;
    // Growing fills with zeros, and while the download runs the new part is recorded as a region,
    // as if the client had written it.
    write_zeros(old, size - old);
    current_size_ = size;
    if (!done_status_ && size > downloaded_) overwrites_.push({old, size});
  }
  current_size_ = size;
  // Keeps download_size_ at or below current_size_, on which the clipping in read() relies. The
  // download is not extended again when the file later grows, so old bytes cut off by a shrink do
  // not come back.
  download_size_ = std::min(download_size_, size);
  // If 80 of 100 bytes have arrived and the size is set to 50, nothing more is needed and the
  // download ends here.
  if (downloaded_ >= download_size_) download_done({"size changed", nullptr});
  check_milestones();
}

void OverwriteableFileConsumer::hash_in_order(immutable::ConvergentKeyHasher hasher) {
  // Taken only for content that starts empty; otherwise bytes from elsewhere would be missing from
  // the hash.
  if (current_size_ == 0 && download_size_ == 0) hasher_.emplace(std::move(hasher));
}

std::optional<immutable::PrecomputedKey> OverwriteableFileConsumer::content_key() {
  // The count of hashed bytes must match the file size, or the key would belong to other content.
  if (!hasher_ || hasher_->hashed() != current_size_) return std::nullopt;
  return hasher_->finish();
}

// Ends the download once; the first status stands and later calls are just logged. Reaching the
// size and the end of the producer's read both report here, so a second call is normal.
void OverwriteableFileConsumer::download_done(DoneStatus status) {
  if (done_status_) {
    log_at(log::NOISY, "download_done called again: " +
                           (status.failure ? platform::failure_text(status.failure) : status.text));
    return;
  }
  // Stored before anything is fired, because when_done() reads the status after waking.
  done_status_ = status;
  done_->fire();
  while (!milestones_.empty()) {
    // The waiter is taken off the heap before it is fired, so the loop does not depend on what
    // firing does.
    auto reached = milestones_.top().reached;
    milestones_.pop();
    if (status.failure)
      reached->fire_error(status.failure);
    else
      reached->fire();
  }
}

std::optional<OverwriteableFileConsumer::DoneStatus> OverwriteableFileConsumer::close() {
  // Set first, so readers woken below find the consumer closed and write() ignores late data.
  is_closed_ = true;
  try {
    file_.close();
  } catch (...) {
    // A failure to close the temporary file is logged and does not stop the waiters from being
    // released.
    log_at(log::WEIRD, "could not close the temporary file", std::current_exception());
  }
  if (!done_status_) {
    download_done({"closed", nullptr});
    // Nothing more is wanted from the download.
    if (auto p = producer_) p->stopProducing();
  }
  return done_status_;
}

awaitable<OverwriteableFileConsumer::DoneStatus> OverwriteableFileConsumer::when_done() {
  // Holds the consumer for the length of the wait, even if the caller lets go of it.
  auto self = shared_from_this();
  co_await done_->when_fired();
  co_return *done_status_;
}

// --- ShortReadOnlySFTPFile ---------------------------------------------------------------

ShortReadOnlySFTPFile::ShortReadOnlySFTPFile(Bytes userpath, std::shared_ptr<IFileNode> filenode,
                                             Metadata metadata)
    : userpath_(std::move(userpath)),
      filenode_(std::move(filenode)),
      metadata_(std::move(metadata)) {}

// Starts the download at once, before the first read asks for it. The outcome, content or failure,
// is kept in content_, where the reads wait for it.
std::shared_ptr<ShortReadOnlySFTPFile> ShortReadOnlySFTPFile::make(
    Bytes userpath, std::shared_ptr<IFileNode> filenode, Metadata metadata,
    asio::any_io_executor ex) {
  std::shared_ptr<ShortReadOnlySFTPFile> file(
      new ShortReadOnlySFTPFile(std::move(userpath), std::move(filenode), std::move(metadata)));
  // The file is passed as a parameter, which the coroutine frame keeps. A capture would live in
  // the closure, which is gone by the time the coroutine resumes.
  auto fetch = [](std::shared_ptr<ShortReadOnlySFTPFile> f) -> awaitable<void> {
    try {
      Bytes data = co_await f->filenode_->download_best_version();
      f->content_.fire(std::move(data));
    } catch (...) {
      f->content_.fire_error(std::current_exception());
    }
  };
  asio::co_spawn(ex, fetch(file), util::log_unhandled);
  return file;
}

awaitable<Bytes> ShortReadOnlySFTPFile::readChunk(uint64_t offset, uint32_t length) {
  auto self = shared_from_this();
  // Checked on entry only, so a read already waiting for the content is still answered after
  // close().
  if (closed_) throw SFTPError(FX_BAD_MESSAGE, "cannot read from a closed file handle");
  Bytes data = co_await content_.when_fired();
  if (offset >= data.size()) throw SFTPError(FX_EOF, "read at or past end of file");
  // A read crossing the end is shortened: with 10 bytes of content, offset 8 and length 5 give 2
  // bytes. Starting at the end or past it is answered with FX_EOF above.
  co_return data.substr(static_cast<size_t>(offset),
                        static_cast<size_t>(std::min<uint64_t>(length, data.size() - offset)));
}

awaitable<void> ShortReadOnlySFTPFile::writeChunk(uint64_t, Bytes) {
  throw SFTPError(FX_PERMISSION_DENIED, "file handle was not opened for writing");
  // Makes the function a coroutine, so the error is thrown when the result is awaited and not at
  // the call itself.
  co_return;
}

awaitable<void> ShortReadOnlySFTPFile::setAttrs(SFTPAttrs) {
  throw SFTPError(FX_PERMISSION_DENIED, "file handle was not opened for writing");
  co_return;
}

awaitable<SFTPAttrs> ShortReadOnlySFTPFile::getAttrs() {
  if (closed_) throw SFTPError(FX_BAD_MESSAGE, "cannot get attributes for a closed file handle");
  // Uses the node's own size and so does not wait for the download.
  co_return _populate_attrs(filenode_, metadata_);
}

awaitable<void> ShortReadOnlySFTPFile::close() {
  closed_ = true;
  co_return;
}

// --- GeneralSFTPFile ------------------------------------------------------------------------

GeneralSFTPFile::GeneralSFTPFile(Bytes userpath, uint32_t flags, CloseNotify close_notify,
                                 std::optional<Bytes> convergence, platform::clock::Clock& clock,
                                 std::string tempdir)
    : userpath_(std::move(userpath)),
      flags_(flags),
      close_notify_(std::move(close_notify)),
      convergence_(std::move(convergence)),
      clock_(clock),
      tempdir_(std::move(tempdir)),
      has_changed_((flags & (FXF_CREAT | FXF_TRUNC)) != 0 && (flags & FXF_EXCL) == 0) {}

std::shared_ptr<GeneralSFTPFile> GeneralSFTPFile::make(Bytes userpath, uint32_t flags,
                                                       CloseNotify close_notify,
                                                       std::optional<Bytes> convergence,
                                                       platform::clock::Clock& clock,
                                                       std::string tempdir) {
  return std::shared_ptr<GeneralSFTPFile>(
      new GeneralSFTPFile(std::move(userpath), flags, std::move(close_notify),
                          std::move(convergence), clock, std::move(tempdir)));
}

bool GeneralSFTPFile::writing() const { return (flags_ & (FXF_WRITE | FXF_CREAT)) != 0; }

void GeneralSFTPFile::add_work(Work work, bool front) {
  // Counts work that may change the content from queueing until work_done, which covers the time
  // it runs. readChunk may bypass the queue only while this count is zero.
  if (work.changes) ++changes_pending_;
  if (front)
    queue_.push_front(std::move(work));
  else
    queue_.push_back(std::move(work));
}

void GeneralSFTPFile::work_done(const Work& work) {
  if (work.changes) --changes_pending_;
}

void GeneralSFTPFile::enqueue(Work work) {
  add_work(std::move(work), false);
  start_queue();
}

void GeneralSFTPFile::start_queue() {
  // Nothing runs before open(), when there is no consumer yet; work issued earlier simply waits. A
  // second pump is not started while one is running, which keeps the work in order.
  if (!opened_ || running_ || queue_.empty()) return;
  // Set before posting, so further work queued in the meantime does not post another pump, and
  // writes do not overtake the queue.
  running_ = true;
  asio::post(clock_.get_executor(), [self = shared_from_this()] { self->pump(); });
}

void GeneralSFTPFile::note_failure(std::exception_ptr failure) {
  // The first failure is kept, as later ones are likely to follow from it.
  if (queue_failure_) return;
  queue_failure_ = std::move(failure);
  log_at(log::UNUSUAL, "queued work on an SFTP file handle failed", queue_failure_);
}

// Runs synchronous work inline and hands the first asynchronous work to a
// coroutine, which pumps again once it is done.
void GeneralSFTPFile::pump() {
  while (!queue_.empty()) {
    Work work = std::move(queue_.front());
    queue_.pop_front();
    if (work.later) {
      // The work moves into the coroutine's frame, since it has left the queue and must outlive
      // its own suspension. running_ stays true meanwhile, so nothing else is started.
      auto run = [](std::shared_ptr<GeneralSFTPFile> self, Work w) -> awaitable<void> {
        try {
          co_await w.later();
        } catch (...) {
          self->note_failure(std::current_exception());
        }
        self->work_done(w);
        self->pump();
      };
      asio::co_spawn(clock_.get_executor(), run(shared_from_this(), std::move(work)),
                     util::log_unhandled);
      return;
    }
    try {
      work.now();
    } catch (...) {
      note_failure(std::current_exception());
    }
    work_done(work);
  }
  running_ = false;
}

template <typename T>
awaitable<T> GeneralSFTPFile::queued(std::function<awaitable<T>()> fn, bool changes) {
  // The result is shared between the queued work, which fires it, and the caller waiting below.
  auto result = std::make_shared<util::OneShot<T>>();
  auto self = shared_from_this();
  enqueue(Work{nullptr,
               [this, fn = std::move(fn), result]() -> awaitable<void> {
                 // Work with an answer of its own never fails the queue.
                 if (queue_failure_) {
                   // After an earlier failure the work is not run at all and the caller gets that
                   // failure.
                   result->fire_error(queue_failure_);
                   co_return;
                 }
                 try {
                   if constexpr (std::is_void_v<T>) {
                     co_await fn();
                     result->fire();
                   } else {
                     result->fire(co_await fn());
                   }
                 } catch (...) {
                   result->fire_error(std::current_exception());
                 }
               },
               changes});
  co_return co_await result->when_fired();
}

void GeneralSFTPFile::open(DirectoryNodePtr parent, std::optional<std::string> childname,
                           std::shared_ptr<IFileNode> filenode, std::optional<Metadata> metadata) {
  // rename() may have been called before open(); its newer location is then kept.
  if (!parent_ && !childname_) {
    parent_ = std::move(parent);
    childname_ = std::move(childname);
  }
  filenode_ = std::move(filenode);
  if (metadata && metadata->is_object()) metadata_ = std::move(*metadata);
  // Truncated or new files need no old content. The empty consumer is marked done by hand because
  // no download will do so, and commit() would wait forever.
  if ((flags_ & FXF_TRUNC) != 0 || !filenode_) {
    make_consumer(0);
    consumer_->download_done({"download not needed", nullptr});
  } else {
    // Placed before everything issued so far, which needs the content.
    add_work(Work{nullptr, [this]() { return start_download(); }}, true);
  }
  // Set after the consumer or the download step is in place, since readers and writers take it as
  // leave to go ahead.
  opened_ = true;
  start_queue();
}

void GeneralSFTPFile::make_consumer(uint64_t download_size) {
  consumer_ =
      std::make_shared<OverwriteableFileConsumer>(download_size, clock_.get_executor(), tempdir_);
  // Only content that starts empty and becomes an immutable file can use
  // a key hashed as it is written.
  if (download_size > 0 || !convergence_ || !key_encoding_ ||
      (filenode_ && filenode_->is_mutable()))
    return;
  try {
    consumer_->hash_in_order(immutable::ConvergentKeyHasher(*key_encoding_, *convergence_));
  } catch (const ValueError&) {
    // The upload refuses such an encoding itself.
  }
}

// Finishes once the consumer exists and the transfer has been started, not when the bytes are in.
// Queued work can then go on and wait just for the part it needs. A failure before that point
// fails the queue.
awaitable<void> GeneralSFTPFile::start_download() {
  ReadablePtr version = co_await filenode_->get_best_readable_version();
  const uint64_t size = version->get_size().value_or(0);
  make_consumer(size);
  auto download = [](ReadablePtr v, std::shared_ptr<OverwriteableFileConsumer> c,
                     uint64_t n) -> awaitable<void> {
    try {
      co_await v->read(c, 0, n);
      c->download_done({"download finished", nullptr});
    } catch (...) {
      // The failure is stored in the consumer, where waiting reads and commit() find it; it does
      // not become the queue's failure.
      c->download_done({"", std::current_exception()});
    }
  };
  asio::co_spawn(clock_.get_executor(), download(version, consumer_, size), util::log_unhandled);
}

awaitable<Bytes> GeneralSFTPFile::readChunk(uint64_t offset, uint32_t length) {
  if ((flags_ & FXF_READ) == 0)
    throw SFTPError(FX_PERMISSION_DENIED, "file handle was not opened for reading");
  if (closed_) throw SFTPError(FX_BAD_MESSAGE, "cannot read from a closed file handle");
  auto self = shared_from_this();
  // With nothing queued that could change the content, a read that cannot
  // wait (the download is over, or has brought its bytes) runs now and
  // answers what it would at the head of the queue. Reads and downloads
  // overlap this way instead of taking turns on the queue. A handle that
  // cannot write has nothing to come that could change the content: its
  // reads wait for their bytes on their own, and its close waits for them.
  if (opened_ && changes_pending_ == 0 && !queue_failure_ && consumer_ &&
      (!writing() || consumer_->done_status() || consumer_->holds(offset, length))) {
    // Counts this read out on every exit, exceptions included. The last one out wakes
    // close_after_reads() if it is waiting.
    struct Count {
      GeneralSFTPFile* f;
      ~Count() {
        if (--f->direct_reads_ == 0 && f->reads_drained_) f->reads_drained_->fire();
      }
    };
    ++direct_reads_;
    Count count{this};
    co_return co_await consumer_->read(offset, length);
  }
  // The consumer is looked up when the work runs, because it may not exist yet when the read is
  // issued.
  auto fn = [this, offset, length]() { return consumer_->read(offset, length); };
  co_return co_await queued<Bytes>(std::move(fn), false);
}

awaitable<void> GeneralSFTPFile::writeChunk(uint64_t offset, Bytes data) {
  if ((flags_ & FXF_WRITE) == 0)
    throw SFTPError(FX_PERMISSION_DENIED, "file handle was not opened for writing");
  if (closed_) throw SFTPError(FX_BAD_MESSAGE, "cannot write to a closed file handle");
  has_changed_ = true;
  // Answered now; applied in order with the rest of the queue, at once when
  // nothing waits ahead of it (the common case: writes one after another).
  auto apply = [this, offset](BytesView bytes) {
    // Also guards the next line: if the download could not be started there is no consumer, but
    // then the queue failure is set.
    if (queue_failure_) return;
    auto& c = *consumer_;
    // In append mode the client's offset is ignored and the end is taken when the write is
    // applied, after all earlier queued writes.
    c.overwrite((flags_ & FXF_APPEND) != 0 ? c.get_current_size() : offset, bytes);
  };
  if (opened_ && !running_ && queue_.empty()) {
    try {
      apply(data);
    } catch (...) {
      // The client is told of success all the same; the failure comes back from later queued work
      // or from close().
      note_failure(std::current_exception());
    }
    co_return;
  }
  // Shared so that copying the queued function does not copy the data.
  auto shared = std::make_shared<Bytes>(std::move(data));
  enqueue(Work{[apply, shared]() { apply(*shared); }, nullptr});
  co_return;
}

awaitable<SFTPAttrs> GeneralSFTPFile::getAttrs() {
  if (closed_) throw SFTPError(FX_BAD_MESSAGE, "cannot get attributes for a closed file handle");
  // An immutable file open for reading cannot change, so the answer does not have to wait behind
  // the queue.
  if (!writing() && filenode_ && !filenode_->is_mutable())
    co_return _populate_attrs(filenode_, metadata_);
  auto self = shared_from_this();
  auto fn = [this]() -> awaitable<SFTPAttrs> {
    // Taken in queue order, so the size includes writes issued before this request.
    co_return _populate_attrs(filenode_, metadata_, consumer_->get_current_size());
  };
  co_return co_await queued<SFTPAttrs>(std::move(fn), false);
}

awaitable<void> GeneralSFTPFile::setAttrs(SFTPAttrs attrs) {
  co_await setAttrs(std::move(attrs), std::nullopt);
}

// Applies the attributes in queue order, after earlier writes. When only_if_at is given, the
// change is made only if the handle still belongs to that directory entry.
awaitable<void> GeneralSFTPFile::setAttrs(SFTPAttrs attrs, std::optional<Bytes> only_if_at) {
  if ((flags_ & FXF_WRITE) == 0)
    throw SFTPError(FX_PERMISSION_DENIED, "file handle was not opened for writing");
  if (closed_) throw SFTPError(FX_BAD_MESSAGE, "cannot set attributes for a closed file handle");
  if (attrs.size && *attrs.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    throw SFTPError(FX_BAD_MESSAGE, "new size is not a valid nonnegative integer");
  auto self = shared_from_this();
  auto fn = [this, attrs = std::move(attrs),
             only_if_at = std::move(only_if_at)]() -> awaitable<void> {
    // Compared when the work runs, since a rename may have moved the handle while it waited. A
    // mismatch is a silent success.
    if (only_if_at && *only_if_at != get_direntry()) co_return;
    Metadata desired = _attrs_to_metadata(attrs);
    if (!desired.empty()) {
      metadata_ = update_metadata(metadata_, desired, clock_.now());
      // Tells commit() to store the metadata for a mutable file too, whose overwrite carries the
      // content alone.
      metadata_changed_ = true;
      has_changed_ = true;
    }
    if (attrs.size) {
      consumer_->set_current_size(*attrs.size);
      has_changed_ = true;
    }
  };
  co_await queued<void>(std::move(fn));
}

void GeneralSFTPFile::finish_close() {
  // close() can get here twice, from the guard in its step and from its failure path; the second
  // call does nothing.
  if (finished_) return;
  finished_ = true;
  if (consumer_) consumer_->close();
  if (close_notify_) {
    // Moved out first, so the callback and what it captured are released when this returns.
    auto notify = std::move(close_notify_);
    close_notify_ = nullptr;
    notify(shared_from_this());
  }
}

awaitable<void> GeneralSFTPFile::close() {
  if (closed_) co_return;
  // Set before any waiting: new requests are refused from here on, while those already queued
  // still run. A second close() returns at once without waiting for the first.
  closed_ = true;
  auto self = shared_from_this();
  if (!writing()) {
    // Nothing to commit: answered now, the content dropped after the queue
    // and the reads still waiting.
    enqueue(Work{nullptr, [this]() { return close_after_reads(); }});
    co_return;
  }
  auto step = [this]() -> awaitable<void> {
    // Runs finish_close() when the step ends, whether it committed, had nothing to do or failed.
    // The temporary file must stay open until then, because the upload reads from it.
    struct Finish {
      GeneralSFTPFile* f;
      ~Finish() { f->finish_close(); }
    } finish{this};
    if (abandoned_ || !has_changed_) co_return;
    co_await commit();
  };
  // A failure of earlier work (the download's start, a write) is this
  // answer, and nothing is committed.
  std::exception_ptr failure;
  try {
    co_await queued<void>(std::move(step));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Needed when an earlier queue failure kept the step from running at all, so its guard did not
    // exist.
    finish_close();
    std::rethrow_exception(failure);
  }
}

awaitable<void> GeneralSFTPFile::close_after_reads() {
  // Queued reads are finished by now, but direct reads run outside the queue. Their number can
  // only fall, because closed_ refuses new ones.
  if (direct_reads_ > 0) {
    reads_drained_ = std::make_unique<util::OneShot<void>>();
    co_await reads_drained_->when_fired();
  }
  finish_close();
}

awaitable<void> GeneralSFTPFile::commit() {
  auto self = shared_from_this();
  // The upload covers the whole file, so all of the original content must have arrived. A failed
  // download ends the commit before anything is stored.
  OverwriteableFileConsumer::DoneStatus status = co_await consumer_->when_done();
  if (status.failure) std::rethrow_exception(status.failure);
  // The stream refers to the consumer's file without owning it, so the consumer must not be closed
  // before the upload is over.
  auto content = std::make_shared<TempFileStream>(consumer_->get_file());
  if (auto mutable_node = std::dynamic_pointer_cast<IMutableFileNode>(filenode_)) {
    auto nw = metadata_.find("no-write");
    bool no_write = nw != metadata_.end() && nw->is_boolean() && nw->get<bool>();
    // The entry is updated only if its metadata changed, or if it is marked no-write while the
    // node itself could still be written. Otherwise the content alone is replaced.
    if (parent_ && childname_ && (metadata_changed_ || (no_write && !mutable_node->is_readonly())))
      co_await parent_->set_metadata_for(*childname_, metadata_);
    co_await mutable_node->overwrite(std::make_shared<mutable_::MutableFileHandle>(content));
    co_return;
  }
  // A file reached by its capability alone has no entry to link.
  if (!parent_ || !childname_) co_return;
  auto uploadable = std::make_shared<immutable::FileHandle>(content, convergence_);
  // Present only if the content was written from empty, in order and without gaps; otherwise the
  // upload proceeds without it.
  if (auto key = consumer_->content_key()) uploadable->set_precomputed_key(std::move(*key));
  co_await parent_->add_file(*childname_, uploadable, metadata_, true);
}

// Changes where a later commit() links the file and what get_direntry() reports. It takes effect
// at once, outside the queue, and may come before open().
void GeneralSFTPFile::rename(Bytes new_userpath, DirectoryNodePtr new_parent,
                             std::string new_childname) {
  userpath_ = std::move(new_userpath);
  parent_ = std::move(new_parent);
  childname_ = std::move(new_childname);
}

// Queues empty work and so returns once everything issued before it has run, or throws the queue's
// failure. It does not upload; that is left to close().
awaitable<void> GeneralSFTPFile::sync() {
  auto nothing = []() -> awaitable<void> { co_return; };
  co_await queued<void>(std::move(nothing), false);
}

std::optional<Bytes> GeneralSFTPFile::get_direntry() const {
  return _direntry_for(parent_, childname_, filenode_);
}

}  // namespace orvanta::frontends
