// For fuzz targets that decode CBOR and check it against schemas.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/cbor/codec.h"
#include "platform/cddl/schema.h"

namespace fuzz {

// The input decoded as CBOR, or nothing when it is refused with CborError.
inline std::optional<platform::cbor::Value> decode_cbor(const uint8_t* data, size_t size) {
  auto body = std::make_shared<const platform::Bytes>(platform::BytesView(data, size));
  try {
    return platform::cbor::decode(body, body->view());
  } catch (const platform::cbor::CborError&) {
    return std::nullopt;
  }
}

// Whether `schema` accepts `v`; check() may refuse only with
// ValidationError, and must agree with matches().
inline bool schema_accepts(const platform::cddl::Schema& schema, const platform::cbor::Value& v) {
  bool accepted = true;
  try {
    schema.check(v);
  } catch (const platform::cddl::ValidationError&) {
    accepted = false;
  }
  if (accepted != schema.matches(v)) std::abort();
  return accepted;
}

}  // namespace fuzz
