// A seekable input stream over a byte range of a request body, read from
// the body in bounded pieces, so an uploadable can take a spooled body
// without loading it; and the convergent key of a PUT body hashed while the
// site reads it, so that its upload reads the spooled body only once.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <streambuf>
#include <vector>

#include "orvanta/immutable/upload.h"
#include "platform/web/resource.h"
#include "platform/web/spool.h"

namespace orvanta::web {

class BodyRangeBuf final : public std::streambuf {
 public:
  static constexpr size_t kPiece = 1 << 16;
  BodyRangeBuf(std::shared_ptr<platform::web::BodyFile> body, uint64_t offset, uint64_t length);

 protected:
  int_type underflow() override;
  // A large read goes from the body straight into the reader's memory.
  std::streamsize xsgetn(char_type* s, std::streamsize n) override;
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

// Hashes a body's convergent key as the site reads it.
class UploadKeyWatcher final : public platform::web::BodyWatcher {
 public:
  explicit UploadKeyWatcher(immutable::ConvergentKeyHasher hasher) : hasher_(std::move(hasher)) {}
  void update(BytesView piece) override { hasher_.update(piece); }
  std::optional<immutable::PrecomputedKey> finish() { return hasher_.finish(); }

 private:
  immutable::ConvergentKeyHasher hasher_;
};

// A watcher for a request whose whole body may become an immutable file: a
// PUT of a known length above a literal file's, asking for no t= and no
// mutable format. Null for any other request.
std::shared_ptr<platform::web::BodyWatcher> watch_upload_body(
    const platform::web::Request& req, const immutable::KeyEncoding& encoding,
    const Bytes& convergence);

// The key the request's watcher hashed over its whole body, if it had one.
std::optional<immutable::PrecomputedKey> body_key(const platform::web::SiteRequest& req);

// The whole body, or the content of a form field.
std::shared_ptr<std::istream> body_stream(std::shared_ptr<platform::web::BodyFile> body);
std::shared_ptr<std::istream> body_stream(std::shared_ptr<platform::web::BodyFile> body,
                                          uint64_t offset, uint64_t length);

}  // namespace orvanta::web
