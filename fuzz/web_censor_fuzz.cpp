// Censoring of request targets for the access log: it never fails, every
// argument that carries a capability or key comes out censored, and
// censoring its own output changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvanta/web/common.h"
#include "platform/web/form.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  std::string out = orvanta::web::censor_target(target);
  require(orvanta::web::censor_target(out) == out);
  size_t q = out.find('?');
  if (q != std::string::npos) {
    for (const auto& [name, value] : platform::web::parse_query(out.substr(q + 1)).items)
      if (name == "uri" || name == "private-key" || name == "to_dir" || name == "when_done" ||
          name == "return_to")
        require(value == "[CENSORED]");
  }
  return 0;
}
