/*
 * Checks values against trees of constraint nodes, and computes from the same trees how many bytes
 * a conforming value can take on the wire. The schema builders make immutable nodes that
 * constraints share; check_node walks a tree beside a value and returns a problem as text, which
 * enforce turns into a Violation. Method::check_arguments fills in defaults and then enforces one
 * constraint per argument. Registered interfaces sit in a process-wide map behind a mutex and are
 * never removed, so pointers to them stay valid.
 */
#include "platform/rpc/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "platform/rpc/errors.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/remote_reference.h"
#include "platform/rpc/schema_bounds.h"

namespace platform::rpc {

// One struct serves every kind, and each kind reads only the fields it needs: a Tuple has one
// child per position, a Dict has its key constraint in children[0] and its value constraint in
// children[1]. The builders name fields in designated initializers, which must follow the
// declaration order here, so reordering the fields breaks them.
struct Constraint::Node {
  enum class Kind {
    Any,
    Nothing,
    Bool,
    Int,
    Bytes,
    Text,
    List,
    Tuple,
    Set,
    Dict,
    Choice,
    Ref,
    Copyable
  };
  Kind kind = Kind::Any;
  int64_t min_int = 0;
  uint64_t max_int = 0;
  size_t min_size = 0;
  size_t max_size = 0;
  std::vector<Constraint> children = {};
  std::string name = {};
};

namespace {

using Node = Constraint::Node;
using K = Node::Kind;

Constraint make(Node node) { return Constraint(std::make_shared<const Node>(std::move(node))); }

std::optional<std::string> check_node(const Node& n, const Value& v);

// Puts the place in front of a nested problem and passes nullopt through. Each level adds its own
// prefix on the way out, so a bad first item inside the second list reads "[1]: [0]: expected int,
// ...".
std::optional<std::string> at(std::string_view place, std::optional<std::string> inner) {
  if (!inner) return inner;
  return fmt::format("{}: {}", place, *inner);
}

std::optional<std::string> check_size(const Value& v, size_t max, std::string_view unit) {
  if (v.size() > max)
    return fmt::format("{} of {} {}, more than {}", kind_name(v.kind()), v.size(), unit, max);
  return std::nullopt;
}

std::optional<std::string> check_int(const Node& n, const Value& v) {
  const cbor::Value& d = v.data();
  if (d.is_uint()) {
    uint64_t u = d.as_uint();
    if (u > n.max_int) return fmt::format("int {} is above the maximum {}", u, n.max_int);
    // With a zero or negative minimum every unsigned value is high enough, so the cast is reached
    // only for a positive one.
    if (n.min_int > 0 && u < static_cast<uint64_t>(n.min_int))
      return fmt::format("int {} is below the minimum {}", u, n.min_int);
    return std::nullopt;
  }
  // A negative item holds k for the integer -1 - k.
  uint64_t k = d.negative_arg();
  // Adding 1 before negating keeps the lowest int64_t from overflowing. For a minimum of -5 the
  // limit is 4: -5 arrives as k = 4 and passes, -6 as k = 5 and is below. No maximum is tested, as
  // max_int is unsigned and a negative value cannot exceed it.
  bool below = n.min_int >= 0 || k > static_cast<uint64_t>(-(n.min_int + 1));
  if (below) return fmt::format("int {} is below the minimum {}", cbor::diagnostic(d), n.min_int);
  return std::nullopt;
}

// Expects a reference. A local object without an interface gives the empty name, so it fails a
// constraint that names an interface.
std::string_view reference_interface(const Value& v) {
  if (v.is_remote()) return v.as_remote()->get_remote_interface_name();
  const RemoteInterface* iface = v.as_local()->remote_interface();
  return iface ? std::string_view(iface->name()) : std::string_view();
}

std::optional<std::string> wrong(const Value& v, std::string_view wanted) {
  return fmt::format("expected {}, got {}", wanted, describe(v));
}

std::optional<std::string> check_node(const Node& n, const Value& v) {
  switch (n.kind) {
    case K::Any:
      return std::nullopt;
    case K::Nothing:
      if (!v.is_none()) return wrong(v, "none");
      return std::nullopt;
    case K::Bool:
      if (!v.is_bool()) return wrong(v, "bool");
      return std::nullopt;
    case K::Int:
      if (!v.is_int()) return wrong(v, "int");
      return check_int(n, v);
    case K::Bytes:
      if (!v.is_bytes()) return wrong(v, "bytes");
      if (v.size() < n.min_size || v.size() > n.max_size) {
        if (n.min_size == n.max_size)
          return fmt::format("bytes of length {}, not {}", v.size(), n.min_size);
        if (v.size() < n.min_size)
          return fmt::format("bytes of length {}, shorter than {}", v.size(), n.min_size);
        return fmt::format("bytes of length {}, longer than {}", v.size(), n.max_size);
      }
      return std::nullopt;
    case K::Text:
      if (!v.is_text()) return wrong(v, "text");
      if (v.size() > n.max_size)
        return fmt::format("text of length {}, longer than {}", v.size(), n.max_size);
      return std::nullopt;
    case K::List:
    case K::Set: {
      if (n.kind == K::List ? !v.is_list() : !v.is_set())
        return wrong(v, n.kind == K::List ? "list" : "set");
      // The count is checked before the items, so an oversized list or set is refused without
      // walking it.
      if (auto e = check_size(v, n.max_size, "items")) return e;
      const auto& items = v.items();
      for (size_t i = 0; i < items.size(); ++i)
        if (auto e = check_node(n.children[0].node(), items[i]))
          return at(fmt::format("[{}]", i), e);
      return std::nullopt;
    }
    case K::Tuple: {
      if (!v.is_list()) return wrong(v, "tuple");
      if (v.size() != n.children.size())
        return fmt::format("tuple of {} items, not {}", v.size(), n.children.size());
      const auto& items = v.items();
      for (size_t i = 0; i < items.size(); ++i)
        if (auto e = check_node(n.children[i].node(), items[i]))
          return at(fmt::format("[{}]", i), e);
      return std::nullopt;
    }
    case K::Dict: {
      if (!v.is_dict()) return wrong(v, "dict");
      if (auto e = check_size(v, n.max_size, "entries")) return e;
      for (const auto& [key, value] : v.entries()) {
        if (auto e = check_node(n.children[0].node(), key)) return at("key", e);
        // A bad value is located by its key, as in "[int 3]: expected bool"; a reference used as a
        // key is shown just as "ref".
        if (auto e = check_node(n.children[1].node(), value))
          return at(fmt::format("[{}]", key.is_remote() || key.is_local() ? "ref" : describe(key)),
                    e);
      }
      return std::nullopt;
    }
    case K::Choice: {
      std::optional<std::string> first;
      for (const auto& c : n.children) {
        auto e = check_node(c.node(), v);
        if (!e) return std::nullopt;
        // Only the first alternative's problem is kept for the message, so the order given to
        // ChoiceOf decides what the reader sees.
        if (!first) first = e;
      }
      return fmt::format("no alternative matches ({})", first.value_or("none given"));
    }
    case K::Ref: {
      if (!v.is_remote() && !v.is_local()) return wrong(v, "a reference");
      if (!n.name.empty() && reference_interface(v) != n.name)
        return fmt::format("reference to '{}', not '{}'", reference_interface(v), n.name);
      return std::nullopt;
    }
    case K::Copyable:
      if (!v.is_copyable()) return wrong(v, fmt::format("copyable {}", n.name));
      if (v.as_copyable().type_name != n.name)
        return fmt::format("copyable {}, not {}", v.as_copyable().type_name, n.name);
      return std::nullopt;
  }
  return std::nullopt;
}

// A CBOR head (type and argument) at its longest.
constexpr uint64_t kMaxHead = 9;
// The head of a tag below 65536 (sets, references).
constexpr uint64_t kShortTagHead = 3;
constexpr uint64_t kNoBound = std::numeric_limits<uint64_t>::max();

// Saturates at kNoBound instead of wrapping, so one unbounded part makes the whole sum unbounded.
uint64_t add(uint64_t a, uint64_t b) { return a > kNoBound - b ? kNoBound : a + b; }
// The test for zero avoids dividing by it. With each at kNoBound the quotient is 1: two or more
// items saturate, one item gives kNoBound by plain multiplication, and zero items give 0, so a
// list of Any limited to no items is still bounded.
uint64_t times(uint64_t n, uint64_t each) {
  return each != 0 && n > kNoBound / each ? kNoBound : n * each;
}

// kNoBound for no bound.
uint64_t max_size_of(const Node& n) {
  switch (n.kind) {
    case K::Any:
    case K::Copyable:
      return kNoBound;
    case K::Nothing:
    case K::Bool:
      return 1;
    case K::Int:
      // The head alone carries the integer, one byte plus up to eight for the argument; a narrow
      // range is not counted as shorter.
      return kMaxHead;
    case K::Bytes:
    case K::Text:
      return add(kMaxHead, n.max_size);
    case K::List:
      return add(kMaxHead, times(n.max_size, max_size_of(n.children[0].node())));
    case K::Set:
      return add(kShortTagHead + kMaxHead, times(n.max_size, max_size_of(n.children[0].node())));
    case K::Tuple: {
      uint64_t total = kMaxHead;
      for (const auto& c : n.children) total = add(total, max_size_of(c.node()));
      return total;
    }
    case K::Dict:
      // For two entries from Text(4) to Optional(Bytes(0, 5)) this is 9 + 2 * (13 + 14) = 63.
      return add(kMaxHead, times(n.max_size, add(max_size_of(n.children[0].node()),
                                                 max_size_of(n.children[1].node()))));
    case K::Choice: {
      uint64_t most = 0;
      // The largest alternative decides, and a single unbounded one makes the choice unbounded, as
      // no size exceeds kNoBound.
      for (const auto& c : n.children) most = std::max(most, max_size_of(c.node()));
      return most;
    }
    case K::Ref: {
      // [interface name, clid]; any name is accepted when none is given.
      uint64_t name = n.name.empty() ? kDefaultMaxBytes : n.name.size();
      // Tag head, one byte for the head of a two-item array, the name with its head, then the
      // clid: 3 + 1 + 9 + 7 + 9 = 29 for a seven-letter name.
      return kShortTagHead + 1 + kMaxHead + name + kMaxHead;
    }
  }
  return kNoBound;
}

std::optional<uint64_t> bounded(uint64_t size) {
  if (size == kNoBound) return std::nullopt;
  return size;
}

}  // namespace

// This does not recurse, since Any() builds its constraint through the constructor that takes a
// node.
Constraint::Constraint() : Constraint(schema::Any()) {}

std::optional<uint64_t> max_encoded_size(const Constraint& c) {
  return bounded(max_size_of(c.node()));
}

std::optional<std::string> Constraint::check(const Value& value) const {
  return check_node(*node_, value);
}

void Constraint::enforce(const Value& value, std::string_view what) const {
  if (auto e = check(value)) throw Violation(what.empty() ? *e : fmt::format("{}: {}", what, *e));
}

namespace schema {

// A default Node has kind Any, and one shared instance is enough because nodes are const.
Constraint Any() {
  static const Constraint any(std::make_shared<const Node>());
  return any;
}
Constraint Nothing() { return make({.kind = K::Nothing}); }
Constraint Bool() { return make({.kind = K::Bool}); }
Constraint Int(int64_t min, uint64_t max) {
  return make({.kind = K::Int, .min_int = min, .max_int = max});
}
Constraint Bytes(size_t min, size_t max) {
  return make({.kind = K::Bytes, .min_size = min, .max_size = max});
}
Constraint Text(size_t max) { return make({.kind = K::Text, .max_size = max}); }
Constraint ListOf(Constraint item, size_t max) {
  return make({.kind = K::List, .max_size = max, .children = {std::move(item)}});
}
Constraint TupleOf(std::vector<Constraint> items) {
  return make({.kind = K::Tuple, .children = std::move(items)});
}
Constraint SetOf(Constraint item, size_t max) {
  return make({.kind = K::Set, .max_size = max, .children = {std::move(item)}});
}
Constraint DictOf(Constraint key, Constraint value, size_t max) {
  return make({.kind = K::Dict, .max_size = max, .children = {std::move(key), std::move(value)}});
}
Constraint ChoiceOf(std::vector<Constraint> alternatives) {
  return make({.kind = K::Choice, .children = std::move(alternatives)});
}
// Nothing comes first, so a value that fits neither is reported with "expected none, got ...".
Constraint Optional(Constraint c) { return ChoiceOf({Nothing(), std::move(c)}); }
Constraint RemoteInterfaceRef(std::string name) {
  return make({.kind = K::Ref, .name = std::move(name)});
}
Constraint Copyable(std::string type_name) {
  return make({.kind = K::Copyable, .name = std::move(type_name)});
}

}  // namespace schema

std::optional<size_t> Method::index_of(std::string_view arg) const {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i].name == arg) return i;
  return std::nullopt;
}

// Values are positional, so defaults can only fill the tail: an argument without a default that
// lies beyond the given values is an error, even when the ones before it have defaults.
std::vector<Value> Method::check_arguments(std::vector<Value> values) const {
  if (values.size() > args.size())
    throw Violation(
        fmt::format("{}() takes {} arguments, {} given", name, args.size(), values.size()));
  for (size_t i = values.size(); i < args.size(); ++i) {
    if (!args[i].default_value)
      throw Violation(fmt::format("{}() is missing the argument '{}'", name, args[i].name));
    values.push_back(*args[i].default_value);
  }
  // Runs after the filling, so defaults have to satisfy their constraints too.
  for (size_t i = 0; i < args.size(); ++i)
    args[i].constraint.enforce(values[i], fmt::format("{}() argument '{}'", name, args[i].name));
  return values;
}

std::optional<uint64_t> max_arguments_size(const Method& m) {
  uint64_t total = kMaxHead;
  for (const auto& a : m.args) total = add(total, max_size_of(a.constraint.node()));
  return bounded(total);
}

RemoteInterface::RemoteInterface(std::string name, std::vector<Method> methods)
    : name_(std::move(name)), methods_(std::move(methods)) {}

const Method* RemoteInterface::find(std::string_view method) const {
  for (const auto& m : methods_)
    if (m.name == method) return &m;
  return nullptr;
}

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<RemoteInterface>, std::less<>> interfaces;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: interfaces live as long as the process
  return *r;
}

}  // namespace

const RemoteInterface& register_interface(std::string name, std::vector<Method> methods) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Lookup and insertion happen under one lock, so of two threads registering the same name one
  // gets the error.
  if (r.interfaces.contains(name))
    throw ValueError(fmt::format("remote interface '{}' is already registered", name));
  auto iface = std::make_unique<RemoteInterface>(name, std::move(methods));
  // Taken before iface is moved into the map, which leaves it null; the object itself stays at its
  // heap address.
  const RemoteInterface& result = *iface;
  r.interfaces.emplace(std::move(name), std::move(iface));
  return result;
}

const RemoteInterface* find_interface(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.interfaces.find(name);
  return it == r.interfaces.end() ? nullptr : it->second.get();
}

}  // namespace platform::rpc
