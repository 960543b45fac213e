/*
 * Builds, inspects, compares and converts the values that remote calls carry. A kind tag says
 * where the content sits: plain leaves stay in a CBOR value, while containers, objects and records
 * sit behind one type-erased shared pointer. Each accessor checks the tag before it casts that
 * pointer back, so the tag and the stored type must always be set together. Conversion from CBOR
 * recurses through containers and yields plain data only; conversion back recurses the same way
 * and throws on a reference or a record.
 */
#include "platform/rpc/value.h"

#include <fmt/format.h>

#include "platform/rpc/errors.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/remote_reference.h"

namespace platform::rpc {

namespace {

constexpr uint64_t kBigIntTag = 2;

// Moves the value into shared, const storage and erases its type. The shared pointer still
// destroys it as a T, but nothing records T for reading, so the kind set beside it must name the
// type that the accessors cast to.
template <typename T>
std::shared_ptr<const void> hold(T value) {
  return std::make_shared<const T>(std::move(value));
}

}  // namespace

// The switch has no default, so a compiler can warn when a new kind lacks a name. The views point
// at string literals and stay valid for the whole run.
std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::None:
      return "none";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Float:
      return "float";
    case Value::Kind::BigInt:
      return "big int";
    case Value::Kind::Bytes:
      return "bytes";
    case Value::Kind::Text:
      return "text";
    case Value::Kind::List:
      return "list";
    case Value::Kind::Set:
      return "set";
    case Value::Kind::Dict:
      return "dict";
    case Value::Kind::Local:
      return "local object";
    case Value::Kind::Remote:
      return "remote reference";
    case Value::Kind::Copyable:
      return "copyable";
  }
  return "?";
}

Value::Value(std::shared_ptr<Referenceable> object) {
  // A null pointer leaves the value as None, so a Local value built here has an object behind it.
  if (!object) return;
  kind_ = Kind::Local;
  obj_ = std::move(object);
}

Value::Value(std::shared_ptr<RemoteReference> ref) {
  if (!ref) return;
  kind_ = Kind::Remote;
  // The shared pointer itself is stored in a second shared object, unlike a local object, which is
  // held directly. This lets as_remote() return a reference to a stored shared_ptr instead of
  // building a new one.
  obj_ = std::make_shared<const std::shared_ptr<RemoteReference>>(std::move(ref));
}

Value::Value(Copyable record) : kind_(Kind::Copyable), obj_(hold(std::move(record))) {}

Value Value::list(Items items) {
  Value v;
  v.kind_ = Kind::List;
  v.obj_ = hold(std::move(items));
  return v;
}

Value Value::set(Items items) {
  Value v;
  v.kind_ = Kind::Set;
  v.obj_ = hold(std::move(items));
  return v;
}

Value Value::dict(Entries entries) {
  Value v;
  v.kind_ = Kind::Dict;
  v.obj_ = hold(std::move(entries));
  return v;
}

Value Value::from_cbor(const cbor::Value& data) {
  using cbor::Type;
  Value v;
  switch (data.type()) {
    case Type::Null:
      return v;
    case Type::Bool:
      v.kind_ = Kind::Bool;
      break;
    case Type::Unsigned:
    case Type::Negative:
      v.kind_ = Kind::Int;
      break;
    case Type::Float:
      v.kind_ = Kind::Float;
      break;
    case Type::Bytes:
      v.kind_ = Kind::Bytes;
      break;
    case Type::Text:
      v.kind_ = Kind::Text;
      break;
    case Type::Array: {
      Items items;
      items.reserve(data.size());
      for (const auto& item : data.as_array()) items.push_back(from_cbor(item));
      return list(std::move(items));
    }
    case Type::Map: {
      Entries entries;
      entries.reserve(data.size());
      for (const auto& [k, e] : data.as_map()) entries.emplace_back(from_cbor(k), from_cbor(e));
      return dict(std::move(entries));
    }
    case Type::Tag:
      // Tag number and content type must both match. A set tag around anything but an array falls
      // past both checks and ends in the Violation below.
      if (data.is_tag(cbor::kSetTag) && data.tag_content().is_array()) {
        Items items;
        items.reserve(data.tag_content().size());
        for (const auto& item : data.tag_content().as_array()) items.push_back(from_cbor(item));
        return set(std::move(items));
      }
      if (data.is_tag(kBigIntTag) && data.tag_content().is_bytes()) {
        v.kind_ = Kind::BigInt;
        break;
      }
      throw Violation(fmt::format("tag {} is not a value", data.tag_number()));
  }
  // Leaves keep the whole CBOR value. For a big integer that includes its tag, so to_cbor() can
  // hand it back unchanged.
  v.data_ = data;
  return v;
}

void Value::wrong_kind(Kind wanted) const {
  throw TypeError(fmt::format("expected {}, got {}", kind_name(wanted), kind_name(kind_)));
}

bool Value::as_bool() const {
  if (kind_ != Kind::Bool) wrong_kind(Kind::Bool);
  return data_.as_bool();
}

int64_t Value::as_int() const {
  // Int covers both signed and unsigned CBOR integers, so 2^63 passes this check although it
  // exceeds int64_t. The range is left to the leaf's own as_int().
  if (kind_ != Kind::Int) wrong_kind(Kind::Int);
  return data_.as_int();
}

uint64_t Value::as_uint() const {
  if (kind_ != Kind::Int) wrong_kind(Kind::Int);
  // The sign is tested first so that the error can show the number: -3 gives "int -3 is negative".
  if (!data_.is_uint()) throw ValueError(fmt::format("{} is negative", describe(*this)));
  return data_.as_uint();
}

double Value::as_float() const {
  if (kind_ != Kind::Float) wrong_kind(Kind::Float);
  return data_.as_float();
}

BytesView Value::as_bytes() const {
  if (kind_ != Kind::Bytes) wrong_kind(Kind::Bytes);
  return data_.as_bytes();
}

// The result is a view, not a copy, so the text's storage must outlive its use.
std::string_view Value::as_text() const {
  if (kind_ != Kind::Text) wrong_kind(Kind::Text);
  return data_.as_text();
}

const Value::Items& Value::items() const {
  // Sets share the Items storage of lists, so both pass; for other kinds the error names only list
  // as expected.
  if (kind_ != Kind::List && kind_ != Kind::Set) wrong_kind(Kind::List);
  return *static_cast<const Items*>(obj_.get());
}

const Value::Entries& Value::entries() const {
  if (kind_ != Kind::Dict) wrong_kind(Kind::Dict);
  return *static_cast<const Entries*>(obj_.get());
}

const Value& Value::operator[](size_t i) const {
  // Stricter than items(): a set is refused here, so indexing one gives "expected list, got set".
  if (kind_ != Kind::List) wrong_kind(Kind::List);
  const auto& v = items();
  if (i >= v.size()) throw IndexError(fmt::format("index {} out of range ({} items)", i, v.size()));
  return v[i];
}

size_t Value::size() const {
  switch (kind_) {
    case Kind::List:
    case Kind::Set:
      return items().size();
    case Kind::Dict:
      return entries().size();
    case Kind::Bytes:
    case Kind::Text:
      return data_.size();
    default:
      throw TypeError(fmt::format("{} has no size", kind_name(kind_)));
  }
}

// Scans the entries in order, so the cost grows with the dict and the first of any duplicate keys
// wins. Keys must match in kind too: int 1 does not find text "1". The pointer refers into the
// shared entries and must not outlive them.
const Value* Value::find(const Value& key) const {
  for (const auto& [k, v] : entries())
    if (k == key) return &v;
  return nullptr;
}

std::shared_ptr<Referenceable> Value::as_local() const {
  if (kind_ != Kind::Local) wrong_kind(Kind::Local);
  // The cast back from void is valid because the constructor stored a Referenceable pointer.
  // Constness was only added by the storage type, so removing it gives back the original mutable
  // object, with shared ownership.
  return std::static_pointer_cast<Referenceable>(std::const_pointer_cast<void>(obj_));
}

const std::shared_ptr<RemoteReference>& Value::as_remote() const {
  if (kind_ != Kind::Remote) wrong_kind(Kind::Remote);
  return *static_cast<const std::shared_ptr<RemoteReference>*>(obj_.get());
}

const Copyable& Value::as_copyable() const {
  if (kind_ != Kind::Copyable) wrong_kind(Kind::Copyable);
  return *static_cast<const Copyable*>(obj_.get());
}

const cbor::Value& Value::data() const {
  switch (kind_) {
    case Kind::None:
    case Kind::Bool:
    case Kind::Int:
    case Kind::Float:
    case Kind::BigInt:
    case Kind::Bytes:
    case Kind::Text:
      return data_;
    // References, records and containers have no leaf of their own, so they throw here.
    default:
      throw TypeError(fmt::format("{} is not plain data", kind_name(kind_)));
  }
}

cbor::Value Value::to_cbor() const {
  switch (kind_) {
    case Kind::List:
    case Kind::Set: {
      cbor::Array items;
      items.reserve(size());
      for (const auto& item : this->items()) items.push_back(item.to_cbor());
      if (kind_ == Kind::Set) return cbor::Value::set(std::move(items));
      return cbor::Value::array(std::move(items));
    }
    case Kind::Dict: {
      cbor::Map entries;
      entries.reserve(size());
      for (const auto& [k, v] : this->entries()) entries.emplace_back(k.to_cbor(), v.to_cbor());
      return cbor::Value::map(std::move(entries));
    }
    default:
      // The recursion ends here. One local object, remote reference or record at any depth makes
      // data() throw, and the whole conversion fails with it.
      return data();
  }
}

bool operator==(const Value& a, const Value& b) {
  // Kinds are compared first, so int 1 and float 1.0 differ, and the casts below are valid for
  // both sides.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::List:
    case Value::Kind::Set:
      return a.items() == b.items();
    case Value::Kind::Dict:
      return a.entries() == b.entries();
    case Value::Kind::Local:
      return a.obj_ == b.obj_;
    case Value::Kind::Remote:
      // Compares the inner pointers. Each value built from a reference allocates its own holder,
      // so comparing obj_ would make two values for the same reference unequal.
      return a.as_remote() == b.as_remote();
    case Value::Kind::Copyable:
      return a.as_copyable() == b.as_copyable();
    default:
      return a.data_ == b.data_;
  }
}

// A field that holds None still gives a non-null pointer; nullptr means that no field has the
// name.
const Value* Copyable::get(std::string_view name) const {
  for (const auto& [k, v] : state)
    if (k == name) return &v;
  return nullptr;
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Int:
    case Value::Kind::Bool:
    case Value::Kind::Float:
      return fmt::format("{} {}", kind_name(value.kind()), cbor::diagnostic(value.data()));
    case Value::Kind::Bytes:
    case Value::Kind::Text:
      // Gives only the length, so messages stay short and do not carry the content.
      return fmt::format("{} of length {}", kind_name(value.kind()), value.size());
    case Value::Kind::List:
    case Value::Kind::Set:
    case Value::Kind::Dict:
      return fmt::format("{} of {}", kind_name(value.kind()), value.size());
    case Value::Kind::Remote:
      return fmt::format("reference to {}", value.as_remote()->get_remote_interface_name());
    case Value::Kind::Copyable:
      return fmt::format("copyable {}", value.as_copyable().type_name);
    default:
      return std::string(kind_name(value.kind()));
  }
}

}  // namespace platform::rpc
