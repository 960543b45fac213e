// access.blacklist as the node maker reads it: a file either fails with
// ValueError naming a line, or lists storage indexes each with a reason that
// is not empty and carries no surrounding white space; nothing else escapes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_file.h"
#include "orvanta/blacklist.h"
#include "orvanta/util/base32.h"

namespace {

using namespace orvanta;

void require(bool ok) {
  if (!ok) std::abort();
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::scratch_path("access_blacklist");
  fuzz::store(path, data, size);
  try {
    Blacklist list(path);
    // Every storage index the file names in a first column is looked up.
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at + 26 <= text.size(); ++at) {
      std::string_view word = std::string_view(text).substr(at, 26);
      if (!util::is_base32_of_length(word, 16)) continue;
      std::optional<Bytes> reason = list.check_storageindex(StorageIndex(util::a2b(word)));
      if (!reason) continue;
      require(!reason->empty() && !is_space(reason->as_chars().front()) &&
              !is_space(reason->as_chars().back()));
    }
  } catch (const ValueError& e) {
    require(e.message().find(" line ") != std::string::npos);
  }
  return 0;
}
