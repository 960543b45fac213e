// Byte strings as a type of their own.
//
// `std::string` is UTF-8 text everywhere in this tree; `Bytes` is a byte
// string. The two convert only explicitly, so passing one where the other is
// meant is a compile error, and functions can treat them differently (quoting,
// JSON, repr).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

class Bytes;

// A non-owning view of bytes. Cheap to copy; the viewed memory must outlive it.
class BytesView {
 public:
  static constexpr size_t npos = std::string_view::npos;

  constexpr BytesView() = default;
  constexpr BytesView(const char* data, size_t size) : v_(data, size) {}
  BytesView(const uint8_t* data, size_t size) : v_(reinterpret_cast<const char*>(data), size) {}
  constexpr explicit BytesView(std::string_view v) : v_(v) {}

  constexpr const char* data() const { return v_.data(); }
  const uint8_t* udata() const { return reinterpret_cast<const uint8_t*>(v_.data()); }
  constexpr size_t size() const { return v_.size(); }
  constexpr bool empty() const { return v_.empty(); }
  // Bytes are unsigned: b[i] is 0..255.
  constexpr uint8_t operator[](size_t i) const { return static_cast<uint8_t>(v_[i]); }
  constexpr BytesView substr(size_t pos, size_t n = npos) const {
    return BytesView(v_.substr(pos, n));
  }
  constexpr bool starts_with(BytesView p) const { return v_.starts_with(p.v_); }
  constexpr bool ends_with(BytesView p) const { return v_.ends_with(p.v_); }
  constexpr size_t find(BytesView p, size_t pos = 0) const { return v_.find(p.v_, pos); }
  constexpr size_t find(char c, size_t pos = 0) const { return v_.find(c, pos); }
  constexpr auto begin() const { return v_.begin(); }
  constexpr auto end() const { return v_.end(); }

  // The same bytes read as text, without any check: for code that knows the
  // bytes are ASCII (base32, decimal digits) or that must look at them as chars.
  constexpr std::string_view as_chars() const { return v_; }

  friend constexpr bool operator==(BytesView a, BytesView b) { return a.v_ == b.v_; }
  friend constexpr std::strong_ordering operator<=>(BytesView a, BytesView b) {
    return a.v_.compare(b.v_) <=> 0;
  }

 private:
  std::string_view v_;
};

class Bytes {
 public:
  static constexpr size_t npos = std::string::npos;

  Bytes() = default;
  explicit Bytes(std::string s) : s_(std::move(s)) {}
  explicit Bytes(std::string_view s) : s_(s) {}
  explicit Bytes(const char* s) : s_(s) {}
  Bytes(const char* data, size_t size) : s_(data, size) {}
  Bytes(const uint8_t* data, size_t size) : s_(reinterpret_cast<const char*>(data), size) {}
  Bytes(size_t count, uint8_t value) : s_(count, static_cast<char>(value)) {}
  explicit Bytes(BytesView v) : s_(v.data(), v.size()) {}

  const char* data() const { return s_.data(); }
  char* data() { return s_.data(); }
  const uint8_t* udata() const { return reinterpret_cast<const uint8_t*>(s_.data()); }
  uint8_t* udata() { return reinterpret_cast<uint8_t*>(s_.data()); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  uint8_t operator[](size_t i) const { return static_cast<uint8_t>(s_[i]); }
  // Writable access to one byte.
  char& at_mut(size_t i) { return s_[i]; }
  void set(size_t i, uint8_t v) { s_[i] = static_cast<char>(v); }

  BytesView view() const { return BytesView(s_.data(), s_.size()); }
  operator BytesView() const { return view(); }  // NOLINT: a view is always safe to take

  Bytes substr(size_t pos, size_t n = npos) const { return Bytes(s_.substr(pos, n)); }
  bool starts_with(BytesView p) const { return view().starts_with(p); }
  bool ends_with(BytesView p) const { return view().ends_with(p); }
  size_t find(BytesView p, size_t pos = 0) const { return view().find(p, pos); }
  size_t find(char c, size_t pos = 0) const { return s_.find(c, pos); }

  Bytes& append(BytesView v) {
    s_.append(v.data(), v.size());
    return *this;
  }
  Bytes& append(const char* data, size_t n) {
    s_.append(data, n);
    return *this;
  }
  Bytes& push_back(uint8_t b) {
    s_.push_back(static_cast<char>(b));
    return *this;
  }
  Bytes& operator+=(BytesView v) { return append(v); }
  void resize(size_t n, uint8_t fill = 0) { s_.resize(n, static_cast<char>(fill)); }
  void reserve(size_t n) { s_.reserve(n); }
  void clear() { s_.clear(); }

  auto begin() const { return s_.begin(); }
  auto end() const { return s_.end(); }
  auto begin() { return s_.begin(); }
  auto end() { return s_.end(); }

  // The underlying storage, for APIs that take std::string as a byte buffer
  // (file I/O, sockets). Not a conversion to text.
  const std::string& raw() const { return s_; }
  std::string& raw() { return s_; }
  std::string release() && { return std::move(s_); }
  // The same bytes read as chars, without any check (see BytesView::as_chars).
  std::string_view as_chars() const { return s_; }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.s_ == b.s_; }
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) {
    return a.s_.compare(b.s_) <=> 0;
  }
  friend bool operator==(const Bytes& a, BytesView b) { return a.view() == b; }

 private:
  std::string s_;
};

inline Bytes operator+(BytesView a, BytesView b) {
  Bytes r;
  r.reserve(a.size() + b.size());
  r.append(a).append(b);
  return r;
}
inline Bytes operator+(const Bytes& a, const Bytes& b) { return a.view() + b.view(); }
inline Bytes operator+(const Bytes& a, BytesView b) { return a.view() + b; }
inline Bytes operator+(BytesView a, const Bytes& b) { return a + b.view(); }

// Text made from ASCII or otherwise known-good bytes (base32 output, digits).
inline std::string to_text(BytesView b) { return std::string(b.as_chars()); }
// The UTF-8 encoding of a text as bytes.
inline Bytes to_bytes(std::string_view s) { return Bytes(s); }

namespace literals {
inline Bytes operator""_b(const char* s, size_t n) { return Bytes(s, n); }
}  // namespace literals

}  // namespace platform

template <>
struct std::hash<platform::Bytes> {
  size_t operator()(const platform::Bytes& b) const noexcept {
    return std::hash<std::string_view>()(b.as_chars());
  }
};
template <>
struct std::hash<platform::BytesView> {
  size_t operator()(platform::BytesView b) const noexcept {
    return std::hash<std::string_view>()(b.as_chars());
  }
};
