// Opens arbitrary bytes as an immutable share container (a file in memory)
// and reads its header, leases and data: only the container's own refusals
// may escape.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_file.h"
#include "orvanta/storage/immutable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta;
  static fuzz::MemoryFile file;
  file.store(data, size);
  try {
    storage::ShareFile sf(file.path, file.fs);
    (void)sf.get_length();
    for (const auto& l : sf.get_leases()) (void)l.repr();
    (void)sf.read_share_data(0, static_cast<int64_t>(size));
    (void)sf.read_share_data(static_cast<int64_t>(size / 2), 1 << 20);
    sf.renew_lease(LeaseRenewSecret(Bytes(32, 0)), 1e9);
  } catch (const UnknownImmutableContainerVersionError&) {
  } catch (const IndexError&) {
  }
  return 0;
}
