// Extension-block unpacking fails only with the framing errors it declares
// (ValueError, AssertionError); a block that unpacks packs back to a block
// that unpacks to the same map.
#include <cstdint>
#include <cstdlib>

#include "orvanta/uri.h"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView input(data, size);
  ExtensionMap m;
  try {
    m = unpack_extension(input);
    (void)unpack_extension_readable(input);
  } catch (const ValueError&) {
    return 0;
  } catch (const AssertionError&) {
    return 0;
  }
  // Keys outside the packer's alphabet cannot be packed again.
  Bytes packed;
  try {
    packed = pack_extension(m);
  } catch (const AssertionError&) {
    return 0;
  }
  // Anything escaping from here on is a fault.
  if (!(unpack_extension(packed) == m)) std::abort();
  return 0;
}
