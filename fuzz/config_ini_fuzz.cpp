// Configuration text as the INI reader sees it (quarn.cfg and the folder
// daemon's files are edited by hand). Parsing and reading every value must
// only ever throw the documented errors, and what the writer makes of a
// parsed document must read back to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvanta/util/configutil.h"
#include "orvanta/util/ini.h"

namespace util = orvanta::util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  util::IniDocument doc;
  try {
    doc.read_string(text);
  } catch (const util::ParsingError&) {
    return 0;
  }
  for (const auto& section : doc.sections()) {
    for (const auto& key : doc.options(section)) {
      try {
        doc.get(section, key);
        doc.get_boolean(section, key);
      } catch (const util::InterpolationError&) {
      } catch (const orvanta::ValueError&) {
      }
    }
  }
  try {
    util::validate_config("fuzz.cfg", doc, util::ValidConfiguration::nothing());
  } catch (const util::UnknownConfigError&) {
  }
  try {
    util::copy_config(doc);
  } catch (const util::InterpolationError&) {
  }

  const std::string written = doc.write();
  util::IniDocument again;
  again.read_string(written);  // must not throw
  if (again.write() != written) std::abort();
  return 0;
}
