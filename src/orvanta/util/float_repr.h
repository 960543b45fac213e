// The shortest decimal text of a real number that reads back to the same
// value: fixed notation with at least one fractional digit ("0.1", "2.0",
// "1700000000.25") for exponents from -4 to 15, else scientific ("1e+16",
// "1.5e-05"); "nan", "inf" and "-inf" for the rest. The JSON writer shares
// the layout and spells the non-finite values its own way.
#pragma once

#include <cmath>
#include <string>

#include "platform/structlog/json.h"

namespace orvanta::util {

inline std::string float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return platform::structlog::float_repr(v);
}

}  // namespace orvanta::util
