// The node's JSON reader on arbitrary text: it refuses it with
// JSONDecodeError, or gives a value whose written text reads back to the
// same text (non-finite reals and 64-bit integers included).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvanta/util/jsonutil.h"

namespace ju = orvanta::util::jsonutil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ju::Json v;
  try {
    v = ju::loads(input);
  } catch (const ju::JSONDecodeError&) {
    return 0;
  }
  std::string text;
  try {
    text = ju::dumps(v);
  } catch (const orvanta::ValueError&) {
    return 0;  // text that is not UTF-8 is refused on writing
  }
  if (ju::dumps(ju::loads(text)) != text) std::abort();
  return 0;
}
