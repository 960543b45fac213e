// Listening endpoint descriptions: parsing fails only with ValueError, and
// what it accepts is within range.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/endpoint.h"
#include "platform/base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    platform::ListenEndpoint e = platform::parse_listen_endpoint(text);
    if (e.tls() && (e.private_key.empty() || e.cert_key.empty())) std::abort();
    if (e.backlog && *e.backlog <= 0) std::abort();
  } catch (const platform::ValueError&) {
  }
  return 0;
}
