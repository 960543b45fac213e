// A seekable input stream over a byte range of a request body, read from
// the body in bounded pieces, so an uploadable can take a spooled body
// without loading it.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <vector>

#include "platform/web/spool.h"

namespace orvanta::web {

class BodyRangeBuf final : public std::streambuf {
 public:
  static constexpr size_t kPiece = 1 << 16;
  BodyRangeBuf(std::shared_ptr<platform::web::BodyFile> body, uint64_t offset, uint64_t length);

 protected:
  int_type underflow() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

 private:
  std::shared_ptr<platform::web::BodyFile> body_;
  uint64_t offset_;
  uint64_t length_;
  uint64_t next_ = 0;  // position within the range of the byte after the buffer
  std::vector<char> buffer_;
};

class BodyRangeStream final : public std::istream {
 public:
  BodyRangeStream(std::shared_ptr<platform::web::BodyFile> body, uint64_t offset, uint64_t length)
      : std::istream(nullptr), buf_(std::move(body), offset, length) {
    rdbuf(&buf_);
  }

 private:
  BodyRangeBuf buf_;
};

// The whole body, or the content of a form field.
std::shared_ptr<std::istream> body_stream(std::shared_ptr<platform::web::BodyFile> body);
std::shared_ptr<std::istream> body_stream(std::shared_ptr<platform::web::BodyFile> body,
                                          uint64_t offset, uint64_t length);

}  // namespace orvanta::web
