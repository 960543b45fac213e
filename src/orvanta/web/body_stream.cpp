/*
 * Serves a byte range of a request body as a seekable istream, and picks the requests whose body
 * is hashed while it arrives. next_ counts the bytes of the range already taken from the body, so
 * the reader's position is next_ less what the buffer still holds unread; reads, bulk copies and
 * seeks all keep to that. watch_upload_body decides from the request alone whether to make a
 * watcher, and body_key later gets the finished key from that same watcher.
 */
#include "orvanta/web/body_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/web/form.h"
#include "platform/web/http.h"

namespace orvanta::web {

namespace pweb = platform::web;

BodyRangeBuf::BodyRangeBuf(std::shared_ptr<platform::web::BodyFile> body, uint64_t offset,
                           uint64_t length)
    : body_(std::move(body)), offset_(offset), length_(length) {
  setg(nullptr, nullptr, nullptr);
}

BodyRangeBuf::int_type BodyRangeBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (next_ >= length_) return traits_type::eof();
  // The minimum is taken in 64 bits before narrowing, so a long range is cut correctly. A range of
  // 70000 bytes comes in pieces of 65536 and 4464.
  size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, length_ - next_));
  platform::Bytes piece = body_->read_at(offset_ + next_, want);
  // A body that ends before the range does ends the stream early.
  if (piece.empty()) return traits_type::eof();
  buffer_.assign(reinterpret_cast<const char*>(piece.data()),
                 reinterpret_cast<const char*>(piece.data()) + piece.size());
  next_ += piece.size();
  setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
  return traits_type::to_int_type(*gptr());
}

std::streamsize BodyRangeBuf::xsgetn(char_type* s, std::streamsize n) {
  std::streamsize done = 0;
  // What the buffer holds first, then the rest from the body itself.
  const std::streamsize buffered = std::min<std::streamsize>(n, egptr() - gptr());
  if (buffered > 0) {
    std::memcpy(s, gptr(), static_cast<size_t>(buffered));
    gbump(static_cast<int>(buffered));
    done = buffered;
  }
  // The buffer is used up once this loop runs, so next_ is the reader's own position and can move
  // on without touching the get area.
  while (done < n && next_ < length_) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n - done), length_ - next_));
    const size_t got = body_->read_into(offset_ + next_, std::span<char>(s + done, want));
    if (got == 0) break;
    next_ += got;
    done += static_cast<std::streamsize>(got);
  }
  return done;
}

BodyRangeBuf::pos_type BodyRangeBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                             std::ios_base::openmode which) {
  // With next_ at 65536 and 65000 bytes unread in the buffer, the reader stands at 536.
  off_type current = static_cast<off_type>(next_) - (egptr() - gptr());
  off_type base = dir == std::ios_base::beg   ? 0
                  : dir == std::ios_base::cur ? current
                                              : static_cast<off_type>(length_);
  return seekpos(pos_type(base + off), which);
}

BodyRangeBuf::pos_type BodyRangeBuf::seekpos(pos_type pos, std::ios_base::openmode) {
  off_type p = pos;
  // A position equal to length_ is allowed and reads as end of stream. A refused seek leaves
  // position and buffer as they were.
  if (p < 0 || static_cast<uint64_t>(p) > length_) return pos_type(off_type(-1));
  // Dropping the buffer makes the next read fetch from the new place. Asking for the current
  // position also comes this way, so it costs a refill.
  next_ = static_cast<uint64_t>(p);
  buffer_.clear();
  setg(nullptr, nullptr, nullptr);
  return pos;
}

std::shared_ptr<std::istream> body_stream(std::shared_ptr<platform::web::BodyFile> body) {
  uint64_t size = body->size();
  return std::make_shared<BodyRangeStream>(std::move(body), 0, size);
}

std::shared_ptr<std::istream> body_stream(std::shared_ptr<platform::web::BodyFile> body,
                                          uint64_t offset, uint64_t length) {
  return std::make_shared<BodyRangeStream>(std::move(body), offset, length);
}

std::shared_ptr<pweb::BodyWatcher> watch_upload_body(const pweb::Request& req,
                                                     const immutable::KeyEncoding& encoding,
                                                     const Bytes& convergence) {
  // The hasher is built with the full length, so a body sent without one gets no watcher.
  if (req.method != "PUT" || !req.content_length ||
      *req.content_length <= immutable::URI_LIT_SIZE_THRESHOLD)
    return nullptr;
  // Only a hint of what the handler will do: a key it does not use costs a
  // pass of hashing, never a wrong upload.
  pweb::Args args = pweb::parse_query(req.query());
  // A blank t or an empty format counts as none; mutable and offset rule the watcher out whatever
  // their value, even mutable=false.
  for (const auto& [name, value] : args.items) {
    if (name == "t" && !pweb::trim_blanks(value).empty()) return nullptr;
    if (name == "format" && !value.empty() && !pweb::iequals(value, "CHK")) return nullptr;
    if (name == "mutable" || name == "offset") return nullptr;
  }
  try {
    return std::make_shared<UploadKeyWatcher>(
        immutable::ConvergentKeyHasher(encoding, convergence, *req.content_length));
  } catch (const ValueError&) {
    return nullptr;  // the upload itself refuses such an encoding
  }
}

std::optional<immutable::PrecomputedKey> body_key(const pweb::SiteRequest& req) {
  // A missing watcher and one of another type both give a null cast.
  auto watcher = std::dynamic_pointer_cast<UploadKeyWatcher>(req.body_watcher);
  if (!watcher) return std::nullopt;
  return watcher->finish();
}

}  // namespace orvanta::web
