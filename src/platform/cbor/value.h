// One CBOR data item (RFC 8949): the value model shared by every user of CBOR.
//
// A Value is 24 bytes. Integers keep CBOR's two major types, so the whole
// range -2^64 .. 2^64-1 is representable: an Unsigned item holds n, a Negative
// item holds n for the integer -1 - n. Byte and text strings are immutable and
// shared: each holds a pointer to its first byte and a reference to whatever
// keeps those bytes alive, either its own heap copy or a buffer that the
// decoder was given (a request body, a memory-mapped file), so a large byte
// string is never copied, and copying a Value that holds one is cheap. Arrays,
// maps and tags are owned and copied deeply. Map entries keep their order.
#pragma once

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace platform::cbor {

enum class Type : uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Bool, Null, Float };

// "uint", "nint", "bytes", "text", "array", "map", "tag", "bool", "null", "float".
std::string_view type_name(Type type);

// The tag that marks an array as a set.
inline constexpr uint64_t kSetTag = 258;

class Value;
using Array = std::vector<Value>;
// Entries in their order; the builder does not look for duplicate keys.
using Map = std::vector<std::pair<Value, Value>>;

// Integral types that become CBOR integers (not bool, not character types).
template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

class Value {
 public:
  // null.
  Value() noexcept : head_(static_cast<uint64_t>(Type::Null)), u_(0) {}
  Value(std::nullptr_t) noexcept : Value() {}  // NOLINT: null is a value
  template <std::same_as<bool> B>
  Value(B b) noexcept : head_(static_cast<uint64_t>(Type::Bool)), u_(b ? 1 : 0) {}  // NOLINT
  template <Integer I>
  Value(I v) noexcept : u_(0) {  // NOLINT: integers convert implicitly
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) {
        head_ = static_cast<uint64_t>(Type::Negative);
        u_ = static_cast<uint64_t>(-(static_cast<int64_t>(v) + 1));
        return;
      }
    }
    head_ = static_cast<uint64_t>(Type::Unsigned);
    u_ = static_cast<uint64_t>(v);
  }
  Value(double f) noexcept : head_(static_cast<uint64_t>(Type::Float)), f_(f) {}  // NOLINT
  // Text, copied; throws platform::ValueError unless it is valid UTF-8.
  Value(std::string_view text);                                      // NOLINT
  Value(const char* text) : Value(std::string_view(text)) {}         // NOLINT
  Value(const std::string& text) : Value(std::string_view(text)) {}  // NOLINT
  Value(std::string&& text);  // NOLINT: takes the string over without a copy
  // A byte string, copied.
  Value(BytesView bytes);                             // NOLINT
  Value(const Bytes& bytes) : Value(bytes.view()) {}  // NOLINT
  Value(Bytes&& bytes);  // NOLINT: takes the buffer over without a copy

  // The integer -1 - n.
  static Value negative(uint64_t n) noexcept;
  static Value array(Array items = {});
  static Value map(Map entries = {});
  static Value tag(uint64_t number, Value content);
  // Tag 258 around an array.
  static Value set(Array items) { return tag(kSetTag, array(std::move(items))); }
  // A byte string that refers to `bytes` inside memory kept alive by `owner`.
  static Value bytes_view(std::shared_ptr<const void> owner, BytesView bytes);
  // The same for text; throws platform::ValueError unless it is valid UTF-8.
  static Value text_view(std::shared_ptr<const void> owner, std::string_view text);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (has_heap()) release();
  }

  Type type() const noexcept { return static_cast<Type>(head_ & 0xff); }
  bool is_uint() const noexcept { return type() == Type::Unsigned; }
  bool is_int() const noexcept { return type() == Type::Unsigned || type() == Type::Negative; }
  bool is_bytes() const noexcept { return type() == Type::Bytes; }
  bool is_text() const noexcept { return type() == Type::Text; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_map() const noexcept { return type() == Type::Map; }
  bool is_tag() const noexcept { return type() == Type::Tag; }
  bool is_tag(uint64_t number) const noexcept;
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_float() const noexcept { return type() == Type::Float; }
  // Byte string, text string, array or map: the kinds that have a size.
  bool is_sized() const noexcept;

  // Accessors throw platform::TypeError for a value of another type.
  uint64_t as_uint() const;
  // An integer that fits int64_t; platform::ValueError when out of range.
  int64_t as_int() const;
  // The n of a Negative item (the integer -1 - n).
  uint64_t negative_arg() const;
  bool as_bool() const;
  double as_float() const;
  BytesView as_bytes() const;
  std::string_view as_text() const;
  const Array& as_array() const;
  Array& as_array();
  const Map& as_map() const;
  Map& as_map();
  uint64_t tag_number() const;
  const Value& tag_content() const;
  Value& tag_content();

  // Bytes of a string, items of an array, entries of a map; TypeError otherwise.
  size_t size() const;

  // The array item at `i`; platform::IndexError when out of range.
  const Value& operator[](size_t i) const;
  // The value of a map's key, or nullptr when the key is absent (linear search).
  const Value* find(const Value& key) const;
  const Value* find(std::string_view text_key) const;
  const Value* find(const char* text_key) const { return find(std::string_view(text_key)); }
  // The value of a text key; platform::KeyError when it is absent.
  const Value& at(std::string_view text_key) const;

  // Same type and same content; floats compare by value, NaN equal to NaN.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Tagged;
  Value(Type t, std::shared_ptr<const char> data, size_t size) noexcept;
  bool has_heap() const noexcept {
    Type t = type();
    return t >= Type::Bytes && t <= Type::Tag;
  }
  void release() noexcept;
  void copy_from(const Value& other);
  void move_from(Value& other) noexcept;
  size_t string_size() const noexcept { return static_cast<size_t>(head_ >> 8); }
  [[noreturn]] void wrong_type(Type wanted) const;

  // Type in the low byte; for strings, the length in the bytes above it.
  uint64_t head_;
  union {
    uint64_t u_;
    double f_;
    std::shared_ptr<const char> s_;
    Array* a_;
    Map* m_;
    Tagged* t_;
  };
};

struct Value::Tagged {
  uint64_t number;
  Value content;
};

inline bool Value::is_tag(uint64_t number) const noexcept {
  return is_tag() && t_->number == number;
}

static_assert(sizeof(Value) == 24);

// The diagnostic notation of RFC 8949 section 8 (h'..' bytes, "..." text,
// 258([...]) tags), for messages and test output.
std::string diagnostic(const Value& value);

void PrintTo(const Value& value, std::ostream* os);

}  // namespace platform::cbor
