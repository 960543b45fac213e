// Schemas of remote interfaces: constraints on values, methods with named
// positional arguments, and the interfaces themselves.
//
// The receiving side checks every call's arguments before the object runs
// (a violation is refused and the object is never called), and both sides
// check the answer against the method's result constraint.
//
//   namespace s = platform::rpc::schema;
//   const RemoteInterface& RIBucketReader() {
//     static const RemoteInterface& i = register_interface(
//         "RIBucketReader",
//         {{"read", {{"offset", s::Int(0, INT64_MAX)}, {"length", s::Int()}}, s::Bytes()},
//          {"advise_corrupt_share", {{"reason", s::Bytes()}}, s::Nothing()}});
//     return i;
//   }
//
// Default limits are generous: bytes and text 1 MiB, lists, sets and dicts
// 10,000 items; give explicit limits where an interface declares them.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rpc/value.h"

namespace platform::rpc {

inline constexpr size_t kDefaultMaxBytes = 1024 * 1024;
inline constexpr size_t kDefaultMaxItems = 10000;
inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

class Constraint {
 public:
  struct Node;
  // Any value.
  Constraint();
  explicit Constraint(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  // nullopt when `value` conforms, otherwise what is wrong, naming the place
  // ("[1]: set of 257 items, more than 256").
  std::optional<std::string> check(const Value& value) const;
  // Throws Violation with check()'s text.
  void enforce(const Value& value, std::string_view what = "") const;

  const Node& node() const { return *node_; }

 private:
  std::shared_ptr<const Node> node_;
};

// The constraint builders carry the names the interfaces are written with.
namespace schema {
Constraint Any();
// Only none.
Constraint Nothing();
Constraint Bool();
// An integer in [min, max].
Constraint Int(int64_t min = std::numeric_limits<int64_t>::min(),
               uint64_t max = std::numeric_limits<uint64_t>::max());
// A byte string of min..max bytes.
Constraint Bytes(size_t min = 0, size_t max = kDefaultMaxBytes);
// A text of at most max UTF-8 bytes.
Constraint Text(size_t max = kDefaultMaxBytes);
Constraint ListOf(Constraint item, size_t max = kDefaultMaxItems);
// A list of exactly these items.
Constraint TupleOf(std::vector<Constraint> items);
Constraint SetOf(Constraint item, size_t max = kDefaultMaxItems);
Constraint DictOf(Constraint key, Constraint value, size_t max = kDefaultMaxItems);
// Any one of the alternatives.
Constraint ChoiceOf(std::vector<Constraint> alternatives);
// None or `c`.
Constraint Optional(Constraint c);
// A reference (remote, or a local object sent back) to an object of the
// interface with this wire name; "" accepts any reference.
Constraint RemoteInterfaceRef(std::string name = "");
// A copyable record of this type name.
Constraint Copyable(std::string type_name);
}  // namespace schema

struct Argument {
  std::string name;
  Constraint constraint;
  // Used when the caller passes fewer arguments.
  std::optional<Value> default_value = std::nullopt;
};

struct Method {
  std::string name;
  std::vector<Argument> args;
  Constraint result;

  // The index of the argument `name`, or nullopt.
  std::optional<size_t> index_of(std::string_view name) const;
  // Fills in defaults and checks `args`; throws Violation.
  std::vector<Value> check_arguments(std::vector<Value> args) const;
};

class RemoteInterface {
 public:
  RemoteInterface(std::string name, std::vector<Method> methods);
  // The wire name, which the peer compares exactly.
  const std::string& name() const { return name_; }
  const std::vector<Method>& methods() const { return methods_; }
  // The method `name`, or nullptr.
  const Method* find(std::string_view name) const;

 private:
  std::string name_;
  std::vector<Method> methods_;
};

// Adds an interface to the process-wide registry and returns the registered
// copy, which lives as long as the process. A name registered twice is a
// ValueError. References to registered interfaces check answers on the
// caller's side as well.
const RemoteInterface& register_interface(std::string name, std::vector<Method> methods);
// The registered interface with this wire name, or nullptr.
const RemoteInterface* find_interface(std::string_view name);

}  // namespace platform::rpc
