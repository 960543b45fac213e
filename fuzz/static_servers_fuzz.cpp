// private/servers.yaml as the client reads it: a file that is not YAML or
// holds no mapping fails with ValueError (which stops the node); any other
// file gives server entries that are each either skipped or read into an
// announcement mapping and connection overrides; nothing else escapes.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_file.h"
#include "orvanta/errors.h"
#include "orvanta/storage_broker.h"
#include "orvanta/util/yamlutil.h"

namespace {

using namespace orvanta;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::scratch_path("servers_yaml");
  fuzz::store(path, data, size);
  std::map<std::string, JsonValue> servers;
  try {
    servers = static_servers_from_yaml(util::safe_load_file(path));
  } catch (const ValueError&) {
    return 0;
  }
  for (const auto& [id, entry] : servers) {
    std::optional<ServerEntry> e = parse_static_server(entry);
    if (!e) continue;
    require(e->ann.is_object() && entry.at("ann") == e->ann);
    for (const auto& [type, handler] : e->connections) {
      const JsonValue& given = entry.at("connections").at(type);
      require(handler ? given == *handler : given.is_null());
    }
  }
  return 0;
}
