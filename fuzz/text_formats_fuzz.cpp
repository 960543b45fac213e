// The parsers of sizes, durations and timestamps (configuration values) and
// the quoting of arbitrary bytes for a terminal. The first byte picks the
// function. Quoted output with newlines quoted must hold no control
// character at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvanta/base.h"
#include "orvanta/util/abbreviate.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/time_format.h"
#include "orvanta/util/unicode_text.h"

namespace util = orvanta::util;

namespace {

void check_no_controls(const std::string& out) {
  for (size_t i = 0; i < out.size();) {
    auto c = util::decode_utf8_at(out, i);
    if (c.cp < 0x20 || c.cp == 0x7F || (c.cp >= 0x80 && c.cp < 0xA0)) std::abort();
    i += c.len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (mode % 5) {
      case 0:
        util::parse_abbreviated_size(text);
        break;
      case 1:
        util::parse_duration(text);
        break;
      case 2:
        util::iso_utc(util::iso_utc_time_to_seconds(text));
        break;
      case 3:
        check_no_controls(util::quote_output(orvanta::BytesView(text), mode & 8, true));
        check_no_controls(util::quote_output(text, mode & 16, true));
        break;
      case 4:
        util::normalize(text);
        break;
    }
  } catch (const orvanta::ValueError&) {
  }
  return 0;
}
