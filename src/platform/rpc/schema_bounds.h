// Internal to the rpc library: how long the wire encoding of what a schema
// accepts can be, so that a frame longer than that is refused at its header.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/rpc/schema.h"

namespace platform::rpc {

// The most bytes the encoding of a value conforming to `c` can take (every
// head counted at its longest); nullopt when nothing bounds it (Any,
// copyables).
std::optional<uint64_t> max_encoded_size(const Constraint& c);
// The most bytes the encoded list of `m`'s arguments can take; nullopt when
// unbounded.
std::optional<uint64_t> max_arguments_size(const Method& m);

}  // namespace platform::rpc
