// Schema checks for CBOR values, written in a subset of CDDL (RFC 8610).
//
// The subset:
//   rules      name = type        The first rule is the root. Rules may refer to rules
//                                 defined later, and to themselves inside a container.
//   prelude    any uint nint int bstr bytes tstr text bool true false null nil float
//              float16 float32 float64 float16-32 float32-64, and biguint bignint bigint
//              integer unsigned (tags 2 and 3 around bytes)
//   literals   42  -7  0x2a  "text"  'bytes'  h'00 ff'
//   choices    uint / null
//   ranges     0..255 (inclusive), 0...256 (upper bound excluded); integers only
//   control    .size N or .size (A..B): the length in bytes of bstr and tstr values; for
//              uint, that the value fits in N bytes
//   arrays     [ tstr, uint, * bstr ] with occurrences ? * + n*m n* *m; a "label:" before
//              an item is ignored
//   maps       { "key": type, key: type, 'bytes-key': type, 3: type, ? optional: type,
//                0*256 uint => type }
//   tags       #6.258(type); # alone is any
//   comments   ; to the end of the line
//
// Array items are matched greedily in order, without backtracking. Each entry of
// a map value is matched against the first schema entry whose key matches it;
// a map admits no keys beyond those its schema lists, each entry occurring
// exactly once unless an occurrence says otherwise.
//
// A Schema is immutable and may be used from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/cbor/value.h"

namespace platform::cddl {

// A schema text that cannot be read; the message names line and column.
PLATFORM_ERROR(SchemaError, ValueError, "platform.cddl.schema.SchemaError");

// A value that does not match its schema. The message is
// "at <path>: <reason>", such as "at .test-write-vectors[3].write[0].data:
// expected bytes, got text"; the path is "top level" for the value itself.
class ValidationError : public ValueError {
 public:
  ValidationError(std::string path, std::string reason);
  const std::string& path() const noexcept { return path_; }
  const std::string& reason() const noexcept { return reason_; }
  std::string type_name() const override { return "platform.cddl.schema.ValidationError"; }

 private:
  std::string path_;
  std::string reason_;
};

class Schema {
 public:
  // Reads a schema text; its first rule is the root. Throws SchemaError.
  static Schema parse(std::string_view text);

  // The schema of another rule of the same text. Throws SchemaError when
  // there is no such rule.
  Schema rule(std::string_view name) const;

  // Throws ValidationError unless `value` matches.
  void check(const cbor::Value& value) const;
  bool matches(const cbor::Value& value) const;

  struct Impl;

 private:
  Schema(std::shared_ptr<const Impl> impl, int root) : impl_(std::move(impl)), root_(root) {}

  std::shared_ptr<const Impl> impl_;
  int root_;
};

}  // namespace platform::cddl
