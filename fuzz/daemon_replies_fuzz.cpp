// Reply lines of the Tor control port and the I2P SAM bridge, and the
// destinations the bridge sends: parsing never fails but with ValueError.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/i2p/sam.h"
#include "platform/tor/control.h"
#include "platform/tor/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::tor::parse_reply_fields(text);
  platform::i2p::parse_sam_reply(text);
  try {
    std::string host = platform::i2p::b32_host_of(text);
    if (host.size() != 52 + 8) std::abort();
  } catch (const platform::ValueError&) {
  }
  try {
    platform::tor::parse_client_endpoint(text);
  } catch (const platform::ValueError&) {
  }
  return 0;
}
