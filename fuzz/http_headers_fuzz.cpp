// The header and path parsers of the HTTP storage protocol: ranges,
// content ranges, Accept values, secret values (base64), storage indexes
// and share numbers in paths. Each refuses what it cannot read and never
// gives a result outside its contract.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvanta/storage/http_protocol.h"
#include "platform/base/error.h"
#include "platform/web/base64.h"
#include "platform/web/router.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace orvanta::storage::http;
  if (auto r = parse_range_header(text)) {
    require(r->first <= r->last);
    require(parse_range_header(range_header(*r)) == r);
  }
  if (auto r = parse_content_range(text)) {
    require(r->first <= r->last);
    require(parse_content_range(content_range(*r)) == r);
  }
  accepts_cbor(text);
  if (auto n = parse_share_number(text)) require(*n >= 0 && *n <= 255);
  if (is_storage_index_text(text)) require(text.size() == 26);
  if (auto segments = platform::web::split_path(text)) require(!text.empty() && text[0] == '/');
  try {
    platform::Bytes b = platform::web::base64_decode(text);
    require(platform::web::base64_encode(b) == text);
  } catch (const platform::ValueError&) {
  }
  try {
    platform::Bytes b = platform::web::base64url_decode_unpadded(text);
    require(platform::web::base64url_encode_unpadded(b) == text);
  } catch (const platform::ValueError&) {
  }
  return 0;
}
