// JSON for values that hold byte strings: the one text form the node writes
// (", " and ": " separators, ASCII escapes, keys in the order built; see
// platform/structlog/json.h), with byte strings decoded as UTF-8 first.
//
// Byte strings enter a value as binary values (assign a Bytes). A map key is
// always text; a byte-string key is put in with bytes_key(), and is decoded
// like any byte string when the value is written or converted.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "orvanta/base.h"
#include "platform/structlog/json.h"

namespace orvanta::util::jsonutil {

using Json = platform::structlog::Json;
using platform::structlog::DumpOptions;
using platform::structlog::JSONDecodeError;

// A copy of `value` in which every byte string (values and keys, at any
// depth) is text. Without `lenient` a byte that is not valid UTF-8 is a
// ValueError; with it, it becomes a backslash, "x" and two lower-case hex
// digits.
Json bytes_to_unicode(bool lenient, const Json& value);

// The JSON text of `value` after bytes_to_unicode(lenient, ...); `options`
// gives indentation, sorted keys, separators (its own `lenient` is ignored).
std::string dumps(const Json& value, bool lenient = false, DumpOptions options = {});
// The same text as UTF-8 bytes.
Bytes dumps_bytes(const Json& value, bool lenient = false, DumpOptions options = {});

// JSON parsing that reads back everything dumps() writes: plain JSON plus
// the bare words NaN, Infinity and -Infinity for non-finite reals. An
// integer must fit 64 bits (signed, or unsigned when positive), so that it
// keeps its exact value; a longer one is refused rather than turned into a
// real. JSONDecodeError (a ValueError) for anything else.
Json loads(std::string_view text);
Json loads(BytesView bytes);
Json load(std::istream& in);

// The key under which a byte-string key of a map is stored.
inline std::string bytes_key(BytesView key) { return std::string(key.as_chars()); }

}  // namespace orvanta::util::jsonutil
