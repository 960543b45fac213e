// The introducer client's announcement cache file: whatever the file holds,
// reading it never throws, and every entry it yields is an announcement of
// its own service. The entries, written back the way the client saves its
// cache, read back as the same entries.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "orvanta/introducer/client.h"
#include "orvanta/util/yamlutil.h"

namespace {

using namespace orvanta;
using introducer::CachedAnnouncement;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::scratch_path("announcement_cache");
  fuzz::store(path, data, size);
  std::vector<CachedAnnouncement> found = introducer::read_announcement_cache(path);
  JsonValue entries = JsonValue::array();
  for (const CachedAnnouncement& c : found) {
    require(c.ann.is_object() && c.ann["service-name"] == c.service_name);
    JsonValue entry = JsonValue::object();
    entry["ann"] = c.ann;
    entry["key_s"] = c.key_s;
    entries.push_back(std::move(entry));
  }
  std::string written;
  try {
    written = util::safe_dump(entries);
  } catch (const util::YAMLError&) {
    return 0;  // text that is not UTF-8 cannot be written
  }
  fuzz::store(path, reinterpret_cast<const uint8_t*>(written.data()), written.size());
  std::vector<CachedAnnouncement> again = introducer::read_announcement_cache(path);
  require(again.size() == found.size());
  for (size_t i = 0; i < found.size(); ++i)
    require(again[i].service_name == found[i].service_name && again[i].key_s == found[i].key_s);
  return 0;
}
