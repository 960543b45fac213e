// Opens arbitrary bytes as a mutable share container (a file in memory) and
// reads its header, leases and data, then writes to it: only the
// container's own refusals may escape.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_file.h"
#include "orvanta/storage/mutable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta;
  using namespace platform::literals;
  static fuzz::MemoryFile file;
  file.store(data, size);
  try {
    std::variant<storage::ShareFile, storage::MutableShareFile> any =
        storage::get_share_file(file.path, file.fs);
    if (auto* ms = std::get_if<storage::MutableShareFile>(&any)) {
      (void)ms->read_header();
      for (const auto& l : ms->get_leases()) (void)l.repr();
      (void)ms->readv({{0, size}, {1, 1 << 20}});
      (void)ms->check_testv({{0, 4, "eq"_b, "abcd"_b}});
      // Writes stay small so that a hostile header cannot grow the file far.
      ms->writev({{4, "data"_b}}, 2);
      ms->add_lease(4096,
                    storage::LeaseInfo(1, LeaseRenewSecret(Bytes(32, 1)),
                                       LeaseCancelSecret(Bytes(32, 2)), 5, Nodeid(Bytes(20, 3))));
      (void)ms->cancel_lease(LeaseCancelSecret(Bytes(32, 2)));
    } else {
      (void)std::get<storage::ShareFile>(any).get_leases();
    }
  } catch (const UnknownContainerVersionError&) {
  } catch (const DataTooLargeError&) {
  } catch (const IndexError&) {
  } catch (const NoSpace&) {
  }
  return 0;
}
