// Parses arbitrary bytes as a whole format-0 mutable share and as its
// header: only the parser's own refusals (bad shares) may escape.
#include <cstdint>
#include <cstdlib>

#include "orvanta/mutable/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta;
  const BytesView in(data, size);
  try {
    (void)mutable_::unpack_header(in);
  } catch (const mutable_::BadShareError&) {
  }
  try {
    mutable_::SDMFShare s = mutable_::unpack_share(in);
    if (s.share_data.size() > size) std::abort();
  } catch (const mutable_::BadShareError&) {
  }
  return 0;
}
