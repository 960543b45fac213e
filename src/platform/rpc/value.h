// The values that remote calls carry: none, bool, integers, bytes, text,
// lists (tuples are lists), sets, dicts with int, bytes or text keys,
// references (to a local object or to a remote one) and copyable records.
//
// Plain data is held as a cbor::Value leaf, so a byte string that arrived in
// a frame refers into that frame without a copy. Containers are shared and
// immutable once built, so copying a Value is cheap.
//
//   Value v = Value::tuple({Value::set({0, 1}), Value::dict({{0, writer}})});
//   for (const auto& [k, w] : v[1].entries()) w.as_local<BucketWriter>();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/cbor/value.h"

namespace platform::rpc {

class Referenceable;
class RemoteReference;
struct Copyable;

class Value {
 public:
  enum class Kind : uint8_t {
    None,
    Bool,
    Int,
    Float,
    BigInt,  // tag 2: an unsigned integer beyond 64 bits (2^64 itself, for one)
    Bytes,
    Text,
    List,
    Set,
    Dict,
    Local,   // an object of this process
    Remote,  // a reference to an object of the peer
    Copyable,
  };
  using Items = std::vector<Value>;
  using Entries = std::vector<std::pair<Value, Value>>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  template <std::same_as<bool> B>
  Value(B b) : kind_(Kind::Bool), data_(b) {}  // NOLINT
  template <cbor::Integer I>
  Value(I v) : kind_(Kind::Int), data_(v) {}                                       // NOLINT
  Value(double v) : kind_(Kind::Float), data_(v) {}                                // NOLINT
  Value(std::string_view text) : kind_(Kind::Text), data_(text) {}                 // NOLINT
  Value(const char* text) : Value(std::string_view(text)) {}                       // NOLINT
  Value(const std::string& text) : Value(std::string_view(text)) {}                // NOLINT
  Value(std::string&& text) : kind_(Kind::Text), data_(std::move(text)) {}         // NOLINT
  Value(BytesView bytes) : kind_(Kind::Bytes), data_(bytes) {}                     // NOLINT
  Value(const platform::Bytes& bytes) : Value(bytes.view()) {}                     // NOLINT
  Value(platform::Bytes&& bytes) : kind_(Kind::Bytes), data_(std::move(bytes)) {}  // NOLINT
  // A local object: sent, it becomes a reference the peer can call.
  Value(std::shared_ptr<Referenceable> object);  // NOLINT
  template <typename T>
  requires std::is_base_of_v<Referenceable, T> &&
      (!std::is_same_v<T, Referenceable>)Value(std::shared_ptr<T> object)  // NOLINT
      : Value(std::static_pointer_cast<Referenceable>(std::move(object))) {}
  Value(std::shared_ptr<RemoteReference> ref);  // NOLINT
  Value(Copyable record);                       // NOLINT

  static Value list(Items items);
  // A tuple travels as a list.
  static Value tuple(Items items) { return list(std::move(items)); }
  static Value set(Items items);
  static Value dict(Entries entries);
  // Plain data from CBOR: arrays become lists, tag 258 sets, maps dicts,
  // tag 2 (with a byte string) a big integer; other tags are a Violation.
  static Value from_cbor(const cbor::Value& data);

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_bytes() const { return kind_ == Kind::Bytes; }
  bool is_text() const { return kind_ == Kind::Text; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_set() const { return kind_ == Kind::Set; }
  bool is_dict() const { return kind_ == Kind::Dict; }
  bool is_local() const { return kind_ == Kind::Local; }
  bool is_remote() const { return kind_ == Kind::Remote; }
  bool is_copyable() const { return kind_ == Kind::Copyable; }

  // Accessors throw platform::TypeError for a value of another kind.
  bool as_bool() const;
  // platform::ValueError when the integer does not fit.
  int64_t as_int() const;
  uint64_t as_uint() const;
  double as_float() const;
  BytesView as_bytes() const;
  std::string_view as_text() const;
  // The items of a list or a set.
  const Items& items() const;
  const Entries& entries() const;
  // The item at `i` of a list; platform::IndexError when out of range.
  const Value& operator[](size_t i) const;
  // Items of a list or set, entries of a dict, bytes of a string.
  size_t size() const;
  // The value of a dict's key, or nullptr.
  const Value* find(const Value& key) const;
  std::shared_ptr<Referenceable> as_local() const;
  template <typename T>
  std::shared_ptr<T> as_local() const {
    auto p = std::dynamic_pointer_cast<T>(as_local());
    if (!p) wrong_kind(Kind::Local);
    return p;
  }
  const std::shared_ptr<RemoteReference>& as_remote() const;
  const Copyable& as_copyable() const;
  // The CBOR leaf of None, Bool, Int, Float, BigInt, Bytes and Text.
  const cbor::Value& data() const;
  // The value as plain CBOR; platform::TypeError when it holds a reference.
  cbor::Value to_cbor() const;

  // Same kind and content; references compare by identity.
  friend bool operator==(const Value& a, const Value& b);

 private:
  [[noreturn]] void wrong_kind(Kind wanted) const;

  Kind kind_ = Kind::None;
  cbor::Value data_;
  // Items, Entries, Referenceable, RemoteReference or Copyable, by kind.
  std::shared_ptr<const void> obj_;
};

std::string_view kind_name(Value::Kind kind);

// A record sent by value: its type name and its named fields.
struct Copyable {
  std::string type_name;
  std::vector<std::pair<std::string, Value>> state;

  // The field `name`, or nullptr.
  const Value* get(std::string_view name) const;
  friend bool operator==(const Copyable&, const Copyable&) = default;
};

// A short description for messages: "int 5", "bytes of length 40", "list of 3".
std::string describe(const Value& value);

}  // namespace platform::rpc
