// Runs the debug tools over arbitrary bytes as a share file: dump-share with
// every section, catalog-shares of a node directory holding it, and
// corrupt-share. Only the tools' own errors may escape.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "fuzz_file.h"
#include "orvanta/scripts/debug.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta;
  // A node directory whose share file sits under a storage-index directory,
  // so that the dumps also build verify capabilities.
  static const std::string nodedir = [] {
    std::string tmpl = "/tmp/share_dump_fuzz.XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::filesystem::create_directories(tmpl + "/storage/shares/ac/acxmf47jdusgyt75lu6irtigfi");
    return tmpl;
  }();
  const std::string path = nodedir + "/storage/shares/ac/acxmf47jdusgyt75lu6irtigfi/0";
  fuzz::store(path, data, size);
  std::ostringstream out, err;
  try {
    scripts::dump_share(path, {true, false}, 1e9, out);
  } catch (const platform::Error&) {
  }
  scripts::catalog_shares({nodedir}, 1e9, out, err);
  try {
    std::mt19937_64 rng(size);
    scripts::corrupt_share(path, rng, out);
  } catch (const platform::Error&) {
  }
  return 0;
}
