// Reference URLs and their hints: parsing fails only with BadFurlError; a
// parsed URL prints and parses back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/rpc/errors.h"
#include "platform/rpc/furl.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace platform::rpc;
  for (const auto& hint : split_location(text)) {
    std::string normalized = normalize_hint(hint);
    hint_type(normalized);
    if (auto tcp = parse_tcp_hint(normalized)) require(tcp->port != 0 && !tcp->host.empty());
  }
  try {
    Furl f = parse_furl(text);
    require(f.tub_id.size() == 32 && !f.swissnum.empty());
    require(parse_furl(f.to_string()) == f);
  } catch (const BadFurlError&) {
  }
  return 0;
}
