// Opens arbitrary bytes as an immutable share container and reads its
// header, leases and data: only the container's own refusals may escape.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvanta/storage/immutable.h"

namespace {

std::string temp_path() {
  static const std::string p = [] {
    char tmpl[] = "/tmp/immutable_share_fuzz.XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    return std::string(tmpl);
  }();
  return p;
}

void store(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta;
  const std::string path = temp_path();
  store(path, data, size);
  try {
    storage::ShareFile sf(path);
    (void)sf.get_length();
    for (const auto& l : sf.get_leases()) (void)l.repr();
    (void)sf.read_share_data(0, static_cast<int64_t>(size));
    (void)sf.read_share_data(static_cast<int64_t>(size / 2), 1 << 20);
    sf.renew_lease(Bytes(32, 0), 1e9);
  } catch (const UnknownImmutableContainerVersionError&) {
  } catch (const IndexError&) {
  }
  return 0;
}
