// YAML text read as plain data (the static server list, the introducer list
// and the announcement caches). Reading may only fail with YAMLError, and
// whatever was read must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "orvanta/util/yamlutil.h"

namespace util = orvanta::util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json value;
  try {
    value = util::safe_load(text);
  } catch (const util::YAMLError&) {
    return 0;
  }
  std::string written;
  try {
    written = util::safe_dump(value);
  } catch (const util::YAMLError&) {
    return 0;  // text that is not UTF-8 cannot be written
  }
  // NaN never equals itself: compare the texts of the two writes.
  if (util::safe_dump(util::safe_load(written)) != written) std::abort();
  return 0;
}
