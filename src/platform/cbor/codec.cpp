/*
 * Turns CBOR bytes into Value trees and back. Decoding is one recursive pass: Decoder reads a
 * head, dispatches on its major type and moves one cursor forward, throwing CborError with an
 * offset at the first problem. Encoding takes two passes over the tree, encoded_size to reserve
 * the room and put to write; these two, together with large_size, must agree on sizes.
 * EncodedPieces uses the same writer but leaves large byte strings in the Value and lists views of
 * them between its own bytes.
 */
#include "platform/cbor/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace platform::cbor {

namespace {

// Containers reserve at most this many slots up front; they grow as items
// actually arrive.
constexpr size_t kMaxReserve = 65536;

// Maps up to this size are checked for duplicate keys pair by pair, larger
// ones by sorting.
constexpr size_t kPairwiseDuplicateCheck = 16;

// Both finite branches scale an integer by a power of two, which is exact in a double: 0x3e00 has
// exp 15 and mant 512, so 1536 * 2^-10 = 1.5. The sign goes on last, so 0x8000 gives -0.0.
double half_to_double(uint16_t h) {
  int exp = (h >> 10) & 0x1f;
  int mant = h & 0x3ff;
  double val;
  if (exp == 0)
    val = std::ldexp(mant, -24);
  else if (exp != 31)
    val = std::ldexp(mant + 1024, exp - 25);
  else
    val = mant == 0 ? INFINITY : NAN;
  return (h & 0x8000) ? -val : val;
}

// The half-precision bits of `d` when it converts exactly.
std::optional<uint16_t> exact_half(double d) {
  if (std::isnan(d)) return 0x7e00;
  if (std::isinf(d)) return d > 0 ? 0x7c00 : 0xfc00;
  // The largest finite half. Past this test the float's exponent is at most 15, so e + 15 stays
  // below the 31 kept for infinity and NaN.
  if (std::fabs(d) > 65504.0) return std::nullopt;
  float f = static_cast<float>(d);
  if (static_cast<double>(f) != d) return std::nullopt;
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  int32_t exp = static_cast<int32_t>((bits >> 23) & 0xff);
  uint32_t mant = bits & 0x7fffff;
  // A zero keeps its sign. Float subnormals lie below 2^-126, far under the smallest half, 2^-24.
  if (exp == 0) return mant == 0 ? std::optional<uint16_t>(sign) : std::nullopt;
  int32_t e = exp - 127;
  if (e >= -14) {
    // A half keeps 10 of the float's 23 mantissa bits, so the lower 13 must be zero. For 1.5, e is
    // 0 and mant 0x400000, giving 15 << 10 | 0x200 = 0x3e00.
    if (mant & 0x1fff) return std::nullopt;
    return static_cast<uint16_t>(sign | ((e + 15) << 10) | (mant >> 13));
  }
  if (e < -24) return std::nullopt;
  // A half subnormal is m * 2^-24; the float is (0x800000 | mant) * 2^(e-23).
  uint32_t full = 0x800000 | mant;
  // With e from -24 to -15 the shift is 23 to 14. For 2^-20 it is 19, and 0x800000 >> 19 = 16,
  // which is 16 * 2^-24; the mask below finds no lost bits.
  int shift = -e - 1;
  if (full & ((1u << shift) - 1)) return std::nullopt;
  return static_cast<uint16_t>(sign | (full >> shift));
}

bool exact_single(double d) {
  if (std::isnan(d) || std::isinf(d)) return true;
  // Must precede the cast: converting a finite double outside float's range is undefined.
  if (std::fabs(d) > FLT_MAX) return false;
  return static_cast<double>(static_cast<float>(d)) == d;
}

// A total order on scalar keys that agrees with operator==.
int compare_keys(const Value& a, const Value& b) {
  if (a.type() != b.type()) return a.type() < b.type() ? -1 : 1;
  auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (a.type()) {
    case Type::Unsigned:
      return three(a.as_uint(), b.as_uint());
    case Type::Negative:
      return three(a.negative_arg(), b.negative_arg());
    case Type::Bool:
      return three(a.as_bool(), b.as_bool());
    case Type::Null:
      return 0;
    case Type::Float: {
      double x = a.as_float(), y = b.as_float();
      // NaNs count as equal to each other and sort after all numbers. With plain < a NaN would
      // seem equal to every number, and std::sort needs a consistent order.
      if (std::isnan(x) || std::isnan(y)) return three(std::isnan(x), std::isnan(y));
      return three(x, y);
    }
    case Type::Bytes:
      return three(a.as_bytes(), b.as_bytes());
    case Type::Text:
      return three(a.as_text(), b.as_text());
    default:
      return 0;  // containers are never keys
  }
}

std::string short_diagnostic(const Value& v) {
  std::string d = diagnostic(v);
  if (d.size() > 80) d = d.substr(0, 77) + "...";
  return d;
}

// One pass over a buffer that must outlive run(). Each reading method starts with p_ at its input
// and leaves it just past what it consumed; lengths are checked against remaining() before p_
// moves, so it never passes end_.
class Decoder {
 public:
  Decoder(BytesView data, std::shared_ptr<const void> owner, bool view, size_t max_depth)
      : begin_(data.udata()),
        p_(data.udata()),
        end_(data.udata() + data.size()),
        owner_(std::move(owner)),
        view_(view),
        max_depth_(max_depth) {}

  Value run() {
    Value v = item(0);
    if (p_ != end_) fail(fmt::format("{} trailing bytes after the CBOR item", end_ - p_), p_);
    return v;
  }

 private:
  // Depending on the major type, arg is a value, length, count, tag number or raw float bits; at
  // marks the initial byte, so that errors point to the item's start rather than to the cursor.
  struct Head {
    uint8_t major;
    uint8_t info;
    uint64_t arg;
    const uint8_t* at;
  };

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  [[noreturn]] void fail(const std::string& what, const uint8_t* at) const {
    throw CborError(fmt::format("{} at offset {}", what, at - begin_));
  }

  Head head() {
    const uint8_t* at = p_;
    if (p_ == end_) fail("truncated CBOR item", at);
    uint8_t ib = *p_++;
    Head h{static_cast<uint8_t>(ib >> 5), static_cast<uint8_t>(ib & 0x1f), 0, at};
    if (h.info < 24) {
      h.arg = h.info;
    } else if (h.info <= 27) {
      // An info of 24 to 27 means 1, 2, 4 or 8 argument bytes, big-endian: 19 01 00 has info 25
      // and arg 256. Longer heads than needed are accepted, so 18 05 reads as 5.
      size_t n = size_t{1} << (h.info - 24);
      if (remaining() < n) fail("truncated CBOR head", at);
      for (size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | p_[i];
      p_ += n;
    } else if (h.info == 31) {
      if (h.major == 7) fail("unexpected CBOR break code", at);
      if (h.major >= 2 && h.major <= 5) fail("indefinite-length CBOR items are not supported", at);
      fail(fmt::format("invalid CBOR head 0x{:02x}", ib), at);
    } else {
      fail(fmt::format("reserved CBOR head 0x{:02x}", ib), at);
    }
    return h;
  }

  void enter(size_t depth, const Head& h) const {
    // Only containers and tags come here; depth counts those around the item. With max_depth_ 1,
    // [1] decodes and [[1]] fails. The limit bounds the recursion of item().
    if (depth >= max_depth_)
      fail(fmt::format("CBOR nesting deeper than {} levels", max_depth_), h.at);
  }

  Value item(size_t depth) {
    Head h = head();
    switch (h.major) {
      case 0:
        return Value(h.arg);
      case 1:
        return Value::negative(h.arg);
      case 2:
      case 3:
        return string(h);
      case 4:
        return array(h, depth);
      case 5:
        return map(h, depth);
      case 6: {
        enter(depth, h);
        Value content = item(depth + 1);
        return Value::tag(h.arg, std::move(content));
      }
      default:
        return simple(h);
    }
  }

  Value string(const Head& h) {
    if (h.arg > remaining())
      fail(fmt::format("CBOR string of {} bytes exceeds the {} bytes that remain", h.arg,
                       remaining()),
           h.at);
    auto n = static_cast<size_t>(h.arg);
    const char* data = reinterpret_cast<const char*>(p_);
    p_ += n;
    if (h.major == 3) {
      std::string_view text(data, n);
      if (!is_valid_utf8(text)) fail("invalid UTF-8 in CBOR text string", h.at);
      return view_ ? Value::text_view(owner_, text) : Value(text);
    }
    return view_ ? Value::bytes_view(owner_, BytesView(data, n)) : Value(BytesView(data, n));
  }

  Value array(const Head& h, size_t depth) {
    enter(depth, h);
    // Every item takes at least one byte.
    if (h.arg > remaining())
      fail(fmt::format("CBOR array of {} items exceeds the {} bytes that remain", h.arg,
                       remaining()),
           h.at);
    Value v = Value::array();
    Array& a = v.as_array();
    // The count passed the check above, but a slot takes more memory than the single input byte
    // that may back it, hence the cap.
    a.reserve(std::min<size_t>(h.arg, kMaxReserve));
    for (uint64_t i = 0; i < h.arg; ++i) a.push_back(item(depth + 1));
    return v;
  }

  Value map(const Head& h, size_t depth) {
    enter(depth, h);
    // Every entry takes at least two bytes.
    if (h.arg > remaining() / 2)
      fail(fmt::format("CBOR map of {} entries exceeds the {} bytes that remain", h.arg,
                       remaining()),
           h.at);
    Value v = Value::map();
    Map& m = v.as_map();
    m.reserve(std::min<size_t>(h.arg, kMaxReserve));
    for (uint64_t i = 0; i < h.arg; ++i) {
      const uint8_t* key_at = p_;
      Value key = item(depth + 1);
      // compare_keys treats two containers of one type as equal, so letting them through would
      // report false duplicates.
      if (key.is_array() || key.is_map() || key.is_tag())
        fail(fmt::format("CBOR map key is a {}; only scalar keys are supported",
                         type_name(key.type())),
             key_at);
      // Covers the first 16 entries as they arrive, before the value is read, and can name the
      // key's offset. A map of 17 or more gets the full check below, which reports the map's
      // offset instead.
      if (m.size() < kPairwiseDuplicateCheck) {
        for (const auto& entry : m)
          if (compare_keys(entry.first, key) == 0)
            fail("duplicate CBOR map key " + short_diagnostic(key), key_at);
      }
      Value val = item(depth + 1);
      m.emplace_back(std::move(key), std::move(val));
    }
    if (m.size() > kPairwiseDuplicateCheck) {
      // Pointers are sorted, so the map keeps its arrival order. They stay valid because nothing
      // is added to it any more.
      std::vector<const Value*> keys;
      keys.reserve(m.size());
      for (const auto& entry : m) keys.push_back(&entry.first);
      std::sort(keys.begin(), keys.end(),
                [](const Value* a, const Value* b) { return compare_keys(*a, *b) < 0; });
      for (size_t i = 1; i < keys.size(); ++i)
        if (compare_keys(*keys[i - 1], *keys[i]) == 0)
          fail("duplicate CBOR map key " + short_diagnostic(*keys[i]) + " in the map", h.at);
    }
    return v;
  }

  Value simple(const Head& h) {
    switch (h.info) {
      case 20:
        return Value(false);
      case 21:
        return Value(true);
      case 22:
        return Value(nullptr);
      case 23:
        fail("CBOR undefined is not supported", h.at);
      case 25:
        return Value(half_to_double(static_cast<uint16_t>(h.arg)));
      case 26: {
        auto bits = static_cast<uint32_t>(h.arg);
        float f;
        std::memcpy(&f, &bits, 4);
        return Value(static_cast<double>(f));
      }
      case 27: {
        double d;
        std::memcpy(&d, &h.arg, 8);
        return Value(d);
      }
      // Takes info 0 to 19 and 24; the latter carries its number in the following byte. fail()
      // doesn't return, so no branch runs off the end.
      default:
        fail(fmt::format("unknown CBOR simple value {}", h.arg), h.at);
    }
  }

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  std::shared_ptr<const void> owner_;
  bool view_;
  size_t max_depth_;
};

size_t head_size(uint64_t arg) {
  if (arg < 24) return 1;
  if (arg <= 0xff) return 2;
  if (arg <= 0xffff) return 3;
  if (arg <= 0xffffffff) return 5;
  return 9;
}

// Writes the narrowest of half, single and double that holds the number exactly; the shifts put
// the high byte first on any host. 1.5 gives f9 3e 00, while 1.1 takes all nine bytes. float_size
// makes the same choices in the same order.
void put_float(Bytes& out, double d) {
  uint8_t buf[9];
  size_t n;
  if (auto half = exact_half(d)) {
    buf[0] = 0xf9;
    buf[1] = static_cast<uint8_t>(*half >> 8);
    buf[2] = static_cast<uint8_t>(*half);
    n = 3;
  } else if (exact_single(d)) {
    float f = static_cast<float>(d);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    buf[0] = 0xfa;
    for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
    n = 5;
  } else {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    buf[0] = 0xfb;
    for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    n = 9;
  }
  out.append(reinterpret_cast<const char*>(buf), n);
}

size_t float_size(double d) {
  if (exact_half(d)) return 3;
  if (exact_single(d)) return 5;
  return 9;
}

// Encodes `v` into `out`, except that byte strings of at least `min_shared`
// bytes get only their head there: `large` is called with each of them, in
// order, right after its head.
template <typename Large>
void put(Bytes& out, const Value& v, size_t min_shared, Large& large) {
  switch (v.type()) {
    case Type::Unsigned:
      encode_head(out, 0, v.as_uint());
      break;
    case Type::Negative:
      encode_head(out, 1, v.negative_arg());
      break;
    case Type::Bytes:
      encode_head(out, 2, v.size());
      if (v.size() >= min_shared)
        large(v.as_bytes());
      else
        out.append(v.as_bytes());
      break;
    case Type::Text: {
      std::string_view t = v.as_text();
      encode_head(out, 3, t.size());
      out.append(t.data(), t.size());
      break;
    }
    case Type::Array:
      encode_head(out, 4, v.size());
      for (const Value& item : v.as_array()) put(out, item, min_shared, large);
      break;
    case Type::Map:
      encode_head(out, 5, v.size());
      for (const auto& [k, item] : v.as_map()) {
        put(out, k, min_shared, large);
        put(out, item, min_shared, large);
      }
      break;
    case Type::Tag:
      encode_head(out, 6, v.tag_number());
      put(out, v.tag_content(), min_shared, large);
      break;
    case Type::Bool:
      out.push_back(v.as_bool() ? 0xf5 : 0xf4);
      break;
    case Type::Null:
      out.push_back(0xf6);
      break;
    case Type::Float:
      put_float(out, v.as_float());
      break;
  }
}

// The bytes of the large byte strings in `v`.
size_t large_size(const Value& v, size_t min_shared) {
  // The size test must be the one put() uses: EncodedPieces subtracts this sum from the total to
  // size its buffer.
  switch (v.type()) {
    case Type::Bytes:
      return v.size() >= min_shared ? v.size() : 0;
    case Type::Array: {
      size_t n = 0;
      for (const Value& item : v.as_array()) n += large_size(item, min_shared);
      return n;
    }
    case Type::Map: {
      size_t n = 0;
      for (const auto& [k, item] : v.as_map())
        n += large_size(k, min_shared) + large_size(item, min_shared);
      return n;
    }
    case Type::Tag:
      return large_size(v.tag_content(), min_shared);
    default:
      return 0;
  }
}

}  // namespace

Value decode(BytesView data, const DecodeOptions& options) {
  return Decoder(data, nullptr, false, options.max_depth).run();
}

// The decoded strings are made as views, so the data must lie in memory that the owner keeps
// alive.
Value decode(std::shared_ptr<const void> owner, BytesView data, const DecodeOptions& options) {
  return Decoder(data, std::move(owner), true, options.max_depth).run();
}

void encode_head(Bytes& out, uint8_t major, uint64_t arg) {
  uint8_t buf[9];
  auto m = static_cast<uint8_t>(major << 5);
  size_t n = head_size(arg);
  switch (n) {
    case 1:
      buf[0] = static_cast<uint8_t>(m | arg);
      break;
    case 2:
      buf[0] = m | 24;
      break;
    case 3:
      buf[0] = m | 25;
      break;
    case 5:
      buf[0] = m | 26;
      break;
    default:
      buf[0] = m | 27;
      break;
  }
  // Big-endian argument: 256 has n = 3, so the shifts are 8 and 0 and the bytes 01 00.
  for (size_t i = 1; i < n; ++i) buf[i] = static_cast<uint8_t>(arg >> (8 * (n - 1 - i)));
  out.append(reinterpret_cast<const char*>(buf), n);
}

// Must count what put() writes, byte for byte; a change to one needs the same change in the other.
size_t encoded_size(const Value& v) {
  switch (v.type()) {
    case Type::Unsigned:
      return head_size(v.as_uint());
    case Type::Negative:
      return head_size(v.negative_arg());
    case Type::Bytes:
    case Type::Text:
      return head_size(v.size()) + v.size();
    case Type::Array: {
      size_t n = head_size(v.size());
      for (const Value& item : v.as_array()) n += encoded_size(item);
      return n;
    }
    case Type::Map: {
      size_t n = head_size(v.size());
      for (const auto& [k, item] : v.as_map()) n += encoded_size(k) + encoded_size(item);
      return n;
    }
    case Type::Tag:
      return head_size(v.tag_number()) + encoded_size(v.tag_content());
    case Type::Bool:
    case Type::Null:
      return 1;
    case Type::Float:
      return float_size(v.as_float());
  }
  return 0;
}

void encode_to(Bytes& out, const Value& value) {
  out.reserve(out.size() + encoded_size(value));
  auto none = [](BytesView) {};
  put(out, value, std::numeric_limits<size_t>::max(), none);
}

// The pieces point into own_ and into the Value; holding the shared_ptr keeps the second kind
// alive.
EncodedPieces::EncodedPieces(std::shared_ptr<const Value> value, size_t min_shared)
    : value_(std::move(value)) {
  // Reserved in full, so the views into it stay put while it is written.
  const size_t total = encoded_size(*value_);
  own_.reserve(total - large_size(*value_, min_shared));
  size_t run = 0;  // where the bytes not yet in a piece start
  auto large = [&](BytesView bytes) {
    // Own bytes written since the last large string, including the head just put down, go first to
    // keep the encoding's order. With min_shared 1000, an array of b'ab' and a 5000-byte string
    // gives 82 42 61 62 59 13 88 as one piece, then the 5000 bytes from the Value, 5007 in all.
    if (own_.size() > run) pieces_.push_back(own_.view().substr(run));
    pieces_.push_back(bytes);
    run = own_.size();
  };
  put(own_, *value_, min_shared, large);
  if (own_.size() > run) pieces_.push_back(own_.view().substr(run));
  size_ = total;
}

std::shared_ptr<const EncodedPieces> encode_pieces(std::shared_ptr<const Value> value,
                                                   size_t min_shared) {
  return std::make_shared<const EncodedPieces>(std::move(value), min_shared);
}

Bytes encode(const Value& value) {
  Bytes out;
  encode_to(out, value);
  return out;
}

}  // namespace platform::cbor
