#include "orvanta/web/body_stream.h"

#include <algorithm>

namespace orvanta::web {

BodyRangeBuf::BodyRangeBuf(std::shared_ptr<platform::web::BodyFile> body, uint64_t offset,
                           uint64_t length)
    : body_(std::move(body)), offset_(offset), length_(length) {
  setg(nullptr, nullptr, nullptr);
}

BodyRangeBuf::int_type BodyRangeBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (next_ >= length_) return traits_type::eof();
  size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, length_ - next_));
  platform::Bytes piece = body_->read_at(offset_ + next_, want);
  if (piece.empty()) return traits_type::eof();
  buffer_.assign(reinterpret_cast<const char*>(piece.data()),
                 reinterpret_cast<const char*>(piece.data()) + piece.size());
  next_ += piece.size();
  setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
  return traits_type::to_int_type(*gptr());
}

BodyRangeBuf::pos_type BodyRangeBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                             std::ios_base::openmode which) {
  off_type current = static_cast<off_type>(next_) - (egptr() - gptr());
  off_type base = dir == std::ios_base::beg   ? 0
                  : dir == std::ios_base::cur ? current
                                              : static_cast<off_type>(length_);
  return seekpos(pos_type(base + off), which);
}

BodyRangeBuf::pos_type BodyRangeBuf::seekpos(pos_type pos, std::ios_base::openmode) {
  off_type p = pos;
  if (p < 0 || static_cast<uint64_t>(p) > length_) return pos_type(off_type(-1));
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

}  // namespace orvanta::web
