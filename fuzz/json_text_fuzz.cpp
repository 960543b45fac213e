// JSON parsing and the text form on arbitrary bytes: parsing either refuses
// them with JSONDecodeError or gives a value whose text, plain or indented,
// parses back equal (sorted keys: to the same text); UTF-8 decoding with replacement always gives
// valid UTF-8, and strict decoding either refuses or gives the input unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/structlog/json.h"

namespace sl = platform::structlog;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string escaped = sl::decode_utf8(input, sl::Utf8Errors::backslashreplace);
  std::string replaced = sl::decode_utf8(input, sl::Utf8Errors::replace);
  if (sl::decode_utf8(escaped, sl::Utf8Errors::strict) != escaped) std::abort();
  if (sl::decode_utf8(replaced, sl::Utf8Errors::strict) != replaced) std::abort();
  try {
    if (sl::decode_utf8(input, sl::Utf8Errors::strict) != input) std::abort();
    if (escaped != input || replaced != input) std::abort();
  } catch (const platform::ValueError&) {
    if (escaped == input) std::abort();
  }
  // The lenient text of the raw bytes as a byte string always parses.
  sl::Json as_bytes = sl::json_bytes(platform::BytesView(input));
  if (sl::loads(sl::dumps(as_bytes, sl::kLenient)) != sl::Json(escaped)) std::abort();

  sl::Json v;
  try {
    v = sl::loads(input);
  } catch (const sl::JSONDecodeError&) {
    return 0;
  }
  if (sl::loads(sl::dumps(v)) != v) std::abort();
  sl::DumpOptions indented;
  indented.indent = 2;
  indented.sort_keys = true;
  std::string pretty = sl::dumps(v, indented);  // keys reordered: compare as text
  if (sl::dumps(sl::loads(pretty), indented) != pretty) std::abort();
  if (sl::bytes_to_unicode(false, v) != v) std::abort();
  return 0;
}
