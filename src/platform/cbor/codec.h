// CBOR encoding and strict decoding.
//
// Encoding is definite-length and deterministic: every head in its shortest
// form, floats in the shortest of half, single and double precision that
// keeps the value (NaN as f97e00), map entries in their order.
//
// Decoding reads exactly one item that spans the whole input and refuses,
// with CborError: truncated input, trailing bytes, lengths or counts larger
// than the remaining bytes could hold, nesting deeper than the limit,
// indefinite lengths, invalid UTF-8 in text, simple values other than false,
// true and null (undefined included), reserved heads, map keys that are
// arrays, maps or tags, and duplicate map keys. Heads that are not in their
// shortest form are accepted. Nothing is allocated for a declared length
// before the bytes that back it are known to be there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/cbor/value.h"

namespace platform::cbor {

PLATFORM_ERROR(CborError, ValueError, "platform.cbor.codec.CborError");

struct DecodeOptions {
  // How many arrays, maps and tags may enclose one another.
  size_t max_depth = 64;
};

// Decodes `data`; byte and text strings are copied out of it.
Value decode(BytesView data, const DecodeOptions& options = {});

// Decodes `data` without copying strings: each byte or text string of the
// result refers into `data` and holds `owner`, which must keep `data` alive
// (the buffer itself, a memory map).
Value decode(std::shared_ptr<const void> owner, BytesView data, const DecodeOptions& options = {});

// The encoding of `value`.
Bytes encode(const Value& value);
// Appends the encoding of `value` to `out`.
void encode_to(Bytes& out, const Value& value);
// The encoding of a value as pieces to be sent one after another, for
// messages that carry bulk data: byte strings of at least `min_shared`
// bytes are not copied but viewed where the value holds them, and the
// bytes between them (heads, shorter items) are encoded into a buffer of
// the result's own. The result keeps the value alive; neither changes.
class EncodedPieces {
 public:
  EncodedPieces(std::shared_ptr<const Value> value, size_t min_shared);
  EncodedPieces(const EncodedPieces&) = delete;
  EncodedPieces& operator=(const EncodedPieces&) = delete;

  // Joined in order, they are encode(value).
  const std::vector<BytesView>& pieces() const { return pieces_; }
  size_t size() const { return size_; }

 private:
  std::shared_ptr<const Value> value_;
  Bytes own_;
  std::vector<BytesView> pieces_;
  size_t size_ = 0;
};
std::shared_ptr<const EncodedPieces> encode_pieces(std::shared_ptr<const Value> value,
                                                   size_t min_shared);

// The length of encode(value), computed without encoding.
size_t encoded_size(const Value& value);

// Appends the head of an item of `major` type (0..7) with `argument`, for
// writers that emit an item's content themselves (a byte string streamed from
// a file).
void encode_head(Bytes& out, uint8_t major, uint64_t argument);

}  // namespace platform::cbor
