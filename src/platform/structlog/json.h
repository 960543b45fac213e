// JSON values and the one text form the system writes.
//
// Values are nlohmann::ordered_json (keys keep the order in which they were
// added). Byte strings enter a value as nlohmann "binary" values (assign a
// Bytes, or use json_bytes()), so they stay distinct from text until the
// value is written out.
//
// dumps() writes the text form: ", " between items and ": " after keys (","
// at line ends when indenting), every non-ASCII character as \uXXXX (a
// surrogate pair above U+FFFF), floats in their shortest round-trip form
// ("1.0", "1e-05", "Infinity"), keys in the order built unless sorted. Byte
// strings, and any text that is not valid UTF-8, are decoded as UTF-8 first;
// in lenient mode each undecodable byte becomes the four characters "\xNN",
// otherwise it is a ValueError.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace platform::structlog {

using Json = nlohmann::ordered_json;

// Raised for text that is not JSON (a kind of ValueError).
PLATFORM_ERROR(JSONDecodeError, ValueError, "JSONDecodeError");

// A JSON value holding a byte string.
Json json_bytes(BytesView b);

// How undecodable UTF-8 is treated.
enum class Utf8Errors {
  strict,            // ValueError naming the first bad byte
  backslashreplace,  // each bad byte becomes "\xNN"
  replace,           // each maximal bad sequence becomes U+FFFD
};

// Decodes UTF-8 bytes into (valid UTF-8) text.
std::string decode_utf8(std::string_view bytes, Utf8Errors errors);
inline std::string decode_utf8(BytesView bytes, Utf8Errors errors) {
  return decode_utf8(bytes.as_chars(), errors);
}

struct DumpOptions {
  // Undecodable bytes become "\xNN" rather than an error.
  bool lenient = false;
  // Newlines and this many blanks per nesting level; none for one line.
  std::optional<int> indent;
  bool sort_keys = false;
  // Escape every character outside printable ASCII.
  bool ensure_ascii = true;
  // Item and key separators; by default ", " (or "," when indenting) and ": ".
  std::optional<std::pair<std::string, std::string>> separators;
};

// The default form with `lenient` set: what the structured log writes.
inline const DumpOptions kLenient = [] {
  DumpOptions o;
  o.lenient = true;
  return o;
}();

// The JSON text of `value`.
std::string dumps(const Json& value, const DumpOptions& options = {});
// Whether `a` and `b` are written as the same text: the same types all
// through (an integer is not a real, a byte string not text), reals of the
// same bits, object keys in the same order. Nested past kMaxDepth levels,
// false.
bool same_text(const Json& a, const Json& b);
// A copy of `value` in which every byte string is text and all text is valid
// UTF-8 (see the file comment for `lenient`).
Json bytes_to_unicode(bool lenient, const Json& value);

// Writes the text dumps() gives, straight from the caller's data, for a
// document that would otherwise be built as a value only to be written:
//
//   JsonWriter w(options);
//   w.begin_object().key("servers").begin_array();
//   for (...) w.begin_object().member("nodeid", id).member("size", n).end_object();
//   w.end_array().end_object();
//   std::string text = w.take();
//
// Keys come in the order written (sort_keys applies only to values handed
// to value()). A key goes before each member of an object; the calls must
// nest as the document does.
class JsonWriter {
 public:
  explicit JsonWriter(const DumpOptions& options = {});

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  // A key made ready once (quoted and followed by the key separator, as
  // key() writes it), for a document that writes the same keys many times.
  class Key {
   private:
    friend class JsonWriter;
    std::string text_;
  };
  Key make_key(std::string_view name) const;
  JsonWriter& key(const Key& k);

  JsonWriter& value(const Json& v);
  // For a value written again and again: `text` is made what value(v)
  // would write here, to be written by value_text at the same depth as
  // often as it comes.
  void text_here(const Json& v, std::string& text) const;
  JsonWriter& value_text(std::string_view text);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(BytesView bytes);
  JsonWriter& value(bool b);
  JsonWriter& value(int v) { return value(static_cast<int64_t>(v)); }
  JsonWriter& value(int64_t v);
  JsonWriter& value(uint64_t v);
  JsonWriter& value(double v);
  JsonWriter& value(std::nullptr_t);
  template <class T>
  JsonWriter& value(const std::optional<T>& v) {
    return v ? value(*v) : value(nullptr);
  }
  template <class T>
  JsonWriter& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  template <class T>
  JsonWriter& member(const Key& k, const T& v) {
    key(k);
    return value(v);
  }

  // Room for `bytes` of text in all, so that a large document does not
  // grow (and copy itself) by doubling.
  void reserve(size_t bytes) { out_.reserve(bytes); }
  // The text so far; all of it once every container is closed.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // Separator and line break before an array item or an object key.
  void item();
  // What item() writes, without writing it; marks the container filled.
  std::string_view lead();
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);

  DumpOptions o_;
  std::string item_sep_, key_sep_;
  // The item separator, a line break and the most blanks of a pad: each
  // lead is a piece of it.
  std::string leads_;
  // The lead of an item nested deeper than leads_ reaches.
  std::string deep_lead_;
  std::string out_;
  // One per open container: whether it has an item yet.
  std::vector<char> filled_;
  bool after_key_ = false;
};

// Plain JSON parsing; failures raise JSONDecodeError. Nesting deeper than
// kMaxDepth levels is refused, so that hostile input cannot exhaust the stack
// of the code that walks the value.
inline constexpr int kMaxDepth = 1000;
Json loads(std::string_view text);
inline Json loads(BytesView bytes) { return loads(bytes.as_chars()); }
Json load(std::istream& in);

// Python-style float text ("1.0", "1e+16", "NaN", "-Infinity").
std::string float_repr(double v);

}  // namespace platform::structlog

// Bytes and BytesView assign into a JSON value as binary values.
namespace nlohmann {
template <>
struct adl_serializer<platform::Bytes> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, const platform::Bytes& b) {
    j = BasicJson::binary(typename BasicJson::binary_t::container_type(b.begin(), b.end()));
  }
  template <typename BasicJson>
  static void from_json(const BasicJson& j, platform::Bytes& b) {
    if (j.is_binary()) {
      const auto& v = j.get_binary();
      b = platform::Bytes(v.data(), v.size());
    } else {
      b = platform::Bytes(j.template get<std::string>());
    }
  }
};
template <>
struct adl_serializer<platform::BytesView> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, platform::BytesView b) {
    j = BasicJson::binary(typename BasicJson::binary_t::container_type(b.begin(), b.end()));
  }
};
}  // namespace nlohmann
