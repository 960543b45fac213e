// Crawler state files of earlier releases: decoding fails only with
// ValueError, within bounded time and memory, whatever the bytes.
#include <cstdint>
#include <string>

#include "orvanta/scripts/admin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    orvanta::scripts::legacy_state_to_json(orvanta::Bytes(bytes));
  } catch (const orvanta::ValueError&) {
  }
  return 0;
}
