// For fuzz targets that check decoded CBOR against schemas.
#pragma once

#include <cstdlib>

#include "platform/cbor/codec.h"
#include "platform/cddl/schema.h"

namespace fuzz {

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
