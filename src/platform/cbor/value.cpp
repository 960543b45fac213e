/*
 * Stores a CBOR item as a type-tagged union: the low byte of head_ is the type, the bits above it
 * are a string's length, and the storage beside it holds a scalar, a shared pointer to string
 * bytes, or an owning pointer to an array, map or tag. Copying, moving and releasing all choose
 * the live member by type, so head_ and that member have to change together. Copies share string
 * bytes but duplicate containers. Accessors check the type first and report a mismatch through
 * wrong_type. Equality, lookup and the diagnostic text build on these pieces.
 */
#include "platform/cbor/value.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <ostream>

#include "platform/base/repr.h"

namespace platform::cbor {

namespace {

// The length shares head_ with eight bits of type, which leaves 56 bits for it. A larger size
// would lose its top bits in the shift.
constexpr uint64_t kMaxStringSize = (uint64_t{1} << 56) - 1;

// Returns a pointer that owns the whole array but points at its first char. Empty input allocates
// nothing and gives a null pointer, so code reading s_ has to go by the length.
std::shared_ptr<const char> copy_of(const char* data, size_t size) {
  if (size == 0) return {};
  // The buffer is left uninitialized because the copy fills it completely.
  std::shared_ptr<char[]> buf = std::make_shared_for_overwrite<char[]>(size);
  std::memcpy(buf.get(), data, size);
  const char* p = buf.get();
  return std::shared_ptr<const char>(std::move(buf), p);
}

}  // namespace

std::string_view type_name(Type type) {
  switch (type) {
    case Type::Unsigned:
      return "uint";
    case Type::Negative:
      return "nint";
    case Type::Bytes:
      return "bytes";
    case Type::Text:
      return "text";
    case Type::Array:
      return "array";
    case Type::Map:
      return "map";
    case Type::Tag:
      return "tag";
    case Type::Bool:
      return "bool";
    case Type::Null:
      return "null";
    case Type::Float:
      return "float";
  }
  return "?";
}

// Decodes each sequence to its code point and checks the range afterwards. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = p + text.size();
  while (p < end) {
    // ASCII runs go eight bytes at a time.
    while (end - p >= 8) {
      // Loaded with memcpy because p need not be aligned for a 64-bit read.
      uint64_t w;
      std::memcpy(&w, p, 8);
      // A set top bit in any of the eight bytes means non-ASCII text. The code below then advances
      // by one character before the eight-byte step is tried again.
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    uint32_t min;
    // n is the number of continuation bytes and min the smallest code point that needs this
    // length. For c3 bc, cp starts as 3 and becomes 3 * 64 + 0x3c = 0xfc.
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1, cp = c & 0x1f, min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2, cp = c & 0x0f, min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;  // continuation byte, overlong lead (C0, C1) or F5..FF
    }
    // Has to precede the loop, which reads up to p[n]. The input e2 82 has n = 2 with two bytes
    // left and is refused here.
    if (static_cast<size_t>(end - p) <= n) return false;
    for (size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Catches what the lead byte cannot show: e0 80 80 decodes to 0, below 0x800; ed a0 80 gives
    // the surrogate d800; f4 90 80 80 gives 110000.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += n + 1;
  }
  return true;
}

// Adopts the pointer as it is and checks nothing; callers validate text beforehand. This also
// begins the lifetime of s_, which the later assignments to it rely on.
Value::Value(Type t, std::shared_ptr<const char> data, size_t size) noexcept
    : head_(static_cast<uint64_t>(t) | (static_cast<uint64_t>(size) << 8)), s_(std::move(data)) {}

// Delegating first makes this a complete empty text, so the destructor runs even if a check below
// throws.
Value::Value(std::string_view text) : Value(Type::Text, {}, 0) {
  if (!is_valid_utf8(text)) throw ValueError("text is not valid UTF-8");
  if (text.size() > kMaxStringSize) throw ValueError("text too long");
  s_ = copy_of(text.data(), text.size());
  // The length bits are still zero here, so OR sets them.
  head_ |= static_cast<uint64_t>(text.size()) << 8;
}

Value::Value(std::string&& text) : Value(Type::Text, {}, 0) {
  if (!is_valid_utf8(text)) throw ValueError("text is not valid UTF-8");
  if (text.empty()) return;
  size_t n = text.size();
  // Takes over the string's buffer instead of copying it. The data pointer has to come from
  // holder, since a short string keeps its characters inside the object and they change address in
  // the move.
  auto holder = std::make_shared<const std::string>(std::move(text));
  const char* p = holder->data();
  s_ = std::shared_ptr<const char>(std::move(holder), p);
  head_ |= static_cast<uint64_t>(n) << 8;
}

Value::Value(BytesView bytes)
    : Value(Type::Bytes, copy_of(bytes.data(), bytes.size()), bytes.size()) {}

Value::Value(Bytes&& bytes) : Value(Type::Bytes, {}, 0) {
  if (bytes.empty()) return;
  // Read before the move, which leaves bytes without its contents.
  size_t n = bytes.size();
  auto holder = std::make_shared<const Bytes>(std::move(bytes));
  const char* p = holder->data();
  s_ = std::shared_ptr<const char>(std::move(holder), p);
  head_ |= static_cast<uint64_t>(n) << 8;
}

// n is the encoded argument and the value is -1 - n: 0 stands for -1, and the largest n for -2^64,
// which no int64_t can hold.
Value Value::negative(uint64_t n) noexcept {
  Value v;
  v.head_ = static_cast<uint64_t>(Type::Negative);
  v.u_ = n;
  return v;
}

Value Value::array(Array items) {
  Value v;
  v.a_ = new Array(std::move(items));
  // Set only after the allocation succeeded. If new throws, v is destroyed without treating a_ as
  // an array.
  v.head_ = static_cast<uint64_t>(Type::Array);
  return v;
}

// Entries keep their order, and repeated keys are accepted.
Value Value::map(Map entries) {
  Value v;
  v.m_ = new Map(std::move(entries));
  v.head_ = static_cast<uint64_t>(Type::Map);
  return v;
}

Value Value::tag(uint64_t number, Value content) {
  Value v;
  v.t_ = new Tagged{number, std::move(content)};
  v.head_ = static_cast<uint64_t>(Type::Tag);
  return v;
}

Value Value::bytes_view(std::shared_ptr<const void> owner, BytesView bytes) {
  if (bytes.empty()) return Value(Type::Bytes, {}, 0);
  // The pointer shares ownership with owner but points at the bytes, so the buffer lives as long
  // as this value or a copy of it. An empty view returns earlier and holds no owner.
  return Value(Type::Bytes, std::shared_ptr<const char>(std::move(owner), bytes.data()),
               bytes.size());
}

Value Value::text_view(std::shared_ptr<const void> owner, std::string_view text) {
  if (!is_valid_utf8(text)) throw ValueError("text is not valid UTF-8");
  if (text.empty()) return Value(Type::Text, {}, 0);
  return Value(Type::Text, std::shared_ptr<const char>(std::move(owner), text.data()), text.size());
}

// Starts as null because copy_from writes over the storage without releasing anything.
Value::Value(const Value& other) : head_(static_cast<uint64_t>(Type::Null)), u_(0) {
  copy_from(other);
}

Value::Value(Value&& other) noexcept : head_(static_cast<uint64_t>(Type::Null)), u_(0) {
  move_from(other);
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is made before anything is released, so a failed allocation leaves this value
    // unchanged, and other may be part of what this value holds.
    Value copy(other);
    if (has_heap()) release();
    move_from(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value (v = std::move(v.as_array()[0])):
    // take it over before releasing what this value holds.
    Value taken;
    taken.move_from(other);
    if (has_heap()) release();
    move_from(taken);
  }
  return *this;
}

// Frees what the type says is held, including nested items, and leaves a null value that can be
// filled again.
void Value::release() noexcept {
  switch (type()) {
    case Type::Bytes:
    case Type::Text:
      // A union member is not destroyed automatically, so the reference has to be dropped by hand.
      s_.~shared_ptr();
      break;
    case Type::Array:
      delete a_;
      break;
    case Type::Map:
      delete m_;
      break;
    case Type::Tag:
      delete t_;
      break;
    default:
      break;
  }
  head_ = static_cast<uint64_t>(Type::Null);
  u_ = 0;
}

// Requires this value to hold nothing on the heap.
void Value::copy_from(const Value& other) {
  switch (other.type()) {
    case Type::Bytes:
    case Type::Text:
      // No shared_ptr exists in the storage yet, so one is constructed in place; assigning would
      // first try to release whatever bits are there. The bytes themselves are shared.
      new (&s_) std::shared_ptr<const char>(other.s_);
      break;
    case Type::Array:
      // Containers are duplicated, so a change made through as_array on one copy does not show in
      // the other.
      a_ = new Array(*other.a_);
      break;
    case Type::Map:
      m_ = new Map(*other.m_);
      break;
    case Type::Tag:
      t_ = new Tagged(*other.t_);
      break;
    default:
      u_ = other.u_;
      break;
  }
  // Comes last, so that if new throws this value is still marked as holding nothing.
  head_ = other.head_;
}

// Requires this value to hold nothing on the heap; leaves `other` null.
void Value::move_from(Value& other) noexcept {
  Type t = other.type();
  if (t == Type::Bytes || t == Type::Text) {
    new (&s_) std::shared_ptr<const char>(std::move(other.s_));
    // The emptied shared_ptr is still an object, and its lifetime has to end before u_ reuses the
    // storage.
    other.s_.~shared_ptr();
  } else {
    u_ = other.u_;  // the scalar or the heap pointer
  }
  head_ = other.head_;
  other.head_ = static_cast<uint64_t>(Type::Null);
  other.u_ = 0;
}

// Always throws, which is why as_int can end with a call to it and no return.
void Value::wrong_type(Type wanted) const {
  throw TypeError(fmt::format("expected a CBOR {}, got {}", type_name(wanted), type_name(type())));
}

bool Value::is_sized() const noexcept {
  Type t = type();
  return t == Type::Bytes || t == Type::Text || t == Type::Array || t == Type::Map;
}

uint64_t Value::as_uint() const {
  if (type() != Type::Unsigned) wrong_type(Type::Unsigned);
  return u_;
}

int64_t Value::as_int() const {
  if (type() == Type::Unsigned) {
    if (u_ > static_cast<uint64_t>(INT64_MAX))
      throw ValueError(fmt::format("{} is out of range", u_));
    return static_cast<int64_t>(u_);
  }
  if (type() == Type::Negative) {
    if (u_ > static_cast<uint64_t>(INT64_MAX))
      throw ValueError(diagnostic(*this) + " is out of range");
    // Negating before subtracting keeps every step in range: the argument 999 gives -1000, and
    // INT64_MAX gives INT64_MIN.
    return -static_cast<int64_t>(u_) - 1;
  }
  wrong_type(Type::Unsigned);
}

uint64_t Value::negative_arg() const {
  if (type() != Type::Negative) wrong_type(Type::Negative);
  return u_;
}

bool Value::as_bool() const {
  if (type() != Type::Bool) wrong_type(Type::Bool);
  return u_ != 0;
}

double Value::as_float() const {
  if (type() != Type::Float) wrong_type(Type::Float);
  return f_;
}

// The view does not own the bytes and is valid only while some value still holds them. For an
// empty string its data may be null.
BytesView Value::as_bytes() const {
  if (type() != Type::Bytes) wrong_type(Type::Bytes);
  return BytesView(s_.get(), string_size());
}

std::string_view Value::as_text() const {
  if (type() != Type::Text) wrong_type(Type::Text);
  return std::string_view(s_.get(), string_size());
}

const Array& Value::as_array() const {
  if (type() != Type::Array) wrong_type(Type::Array);
  return *a_;
}

Array& Value::as_array() {
  if (type() != Type::Array) wrong_type(Type::Array);
  return *a_;
}

const Map& Value::as_map() const {
  if (type() != Type::Map) wrong_type(Type::Map);
  return *m_;
}

Map& Value::as_map() {
  if (type() != Type::Map) wrong_type(Type::Map);
  return *m_;
}

uint64_t Value::tag_number() const {
  if (type() != Type::Tag) wrong_type(Type::Tag);
  return t_->number;
}

const Value& Value::tag_content() const {
  if (type() != Type::Tag) wrong_type(Type::Tag);
  return t_->content;
}

Value& Value::tag_content() {
  if (type() != Type::Tag) wrong_type(Type::Tag);
  return t_->content;
}

// Text is counted in bytes, not characters, so a three-byte character counts as 3. A map counts
// its entries.
size_t Value::size() const {
  switch (type()) {
    case Type::Bytes:
    case Type::Text:
      return string_size();
    case Type::Array:
      return a_->size();
    case Type::Map:
      return m_->size();
    default:
      throw TypeError(fmt::format("a CBOR {} has no size", type_name(type())));
  }
}

const Value& Value::operator[](size_t i) const {
  const Array& a = as_array();
  if (i >= a.size()) throw IndexError(fmt::format("index {} out of range ({} items)", i, a.size()));
  return a[i];
}

// Searches in entry order and returns the first match, or null if there is none. The pointer
// refers into the map and does not outlive a change that moves its entries.
const Value* Value::find(const Value& key) const {
  for (const auto& [k, v] : as_map())
    if (k == key) return &v;
  return nullptr;
}

const Value* Value::find(std::string_view text_key) const {
  // The type test comes first because as_text throws for a key of another type.
  for (const auto& [k, v] : as_map())
    if (k.type() == Type::Text && k.as_text() == text_key) return &v;
  return nullptr;
}

const Value& Value::at(std::string_view text_key) const {
  const Value* v = find(text_key);
  if (!v) throw KeyError(repr(text_key));
  return *v;
}

// Types have to match, so the integer 1 and the float 1.0 differ. Maps compare entry by entry in
// order, so the same entries in another order are not equal.
bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Unsigned:
    case Type::Negative:
    case Type::Bool:
      return a.u_ == b.u_;
    case Type::Null:
      return true;
    case Type::Float:
      // NaN equals NaN whatever its bits, and 0.0 equals -0.0.
      return a.f_ == b.f_ || (std::isnan(a.f_) && std::isnan(b.f_));
    case Type::Bytes:
    case Type::Text:
      return a.string_size() == b.string_size() &&
             (a.string_size() == 0 || std::memcmp(a.s_.get(), b.s_.get(), a.string_size()) == 0);
    case Type::Array:
      return *a.a_ == *b.a_;
    case Type::Map:
      return *a.m_ == *b.m_;
    case Type::Tag:
      return a.t_->number == b.t_->number && a.t_->content == b.t_->content;
  }
  return false;
}

namespace {

void write_diagnostic(const Value& v, std::string& out) {
  switch (v.type()) {
    case Type::Unsigned:
      out += std::to_string(v.as_uint());
      break;
    case Type::Negative:
      // Adding 1 to this argument would wrap to 0, so its text is written out directly.
      if (v.negative_arg() == UINT64_MAX)
        out += "-18446744073709551616";
      else
        out += fmt::format("-{}", v.negative_arg() + 1);
      break;
    case Type::Bytes: {
      out += "h'";
      // Reading each byte as unsigned keeps those from 0x80 up at two digits.
      for (uint8_t b : v.as_bytes()) out += fmt::format("{:02x}", b);
      out += "'";
      break;
    }
    case Type::Text: {
      out += '"';
      for (char c : v.as_text()) {
        // As a signed char, the bytes of multi-byte characters would be negative and be escaped as
        // control characters.
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
          out += '\\';
          out += c;
        } else if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{:04x}", u);
        } else {
          out += c;
        }
      }
      out += '"';
      break;
    }
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        write_diagnostic(item, out);
      }
      out += ']';
      break;
    }
    case Type::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        write_diagnostic(k, out);
        out += ": ";
        write_diagnostic(item, out);
      }
      out += '}';
      break;
    }
    case Type::Tag:
      out += std::to_string(v.tag_number());
      out += '(';
      write_diagnostic(v.tag_content(), out);
      out += ')';
      break;
    case Type::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Type::Null:
      out += "null";
      break;
    case Type::Float: {
      double f = v.as_float();
      // NaN and infinity are handled before the whole-number test, which infinity would pass up to
      // its size limit. Whole floats below 1e15 keep one decimal, so 1.0 does not read like the
      // integer 1.
      if (std::isnan(f))
        out += "NaN";
      else if (std::isinf(f))
        out += f > 0 ? "Infinity" : "-Infinity";
      else if (f == std::floor(f) && std::fabs(f) < 1e15)
        out += fmt::format("{:.1f}", f);
      else
        out += fmt::format("{}", f);
      break;
    }
  }
}

}  // namespace

std::string diagnostic(const Value& value) {
  std::string out;
  write_diagnostic(value, out);
  return out;
}

void PrintTo(const Value& value, std::ostream* os) {
  std::string d = diagnostic(value);
  // Keeps test failure messages readable for large values; only the first 400 bytes are printed.
  if (d.size() > 400) d = d.substr(0, 400) + "...";
  *os << d;
}

}  // namespace platform::cbor
