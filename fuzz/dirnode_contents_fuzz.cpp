// Directory contents as read from a backing file: the entry framing, names,
// capabilities, write slots and metadata. The first byte chooses whether the
// directory is writeable (write slots decrypted) or immutable (write slots
// refused); the rest is the contents. Metadata must read as the general
// JSON parser reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "orvanta/dirnode.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/jsonutil.h"
#include "orvanta/util/netstring.h"

namespace orvanta {
namespace {

void run(uint8_t mode, BytesView contents) {
  std::optional<WriteKey> writekey;
  if (mode & 1) writekey.emplace(Bytes(16, mode));
  const bool immutable = (mode & 2) != 0;
  std::vector<RawDirEntry> entries;
  try {
    entries = split_entries(contents, writekey, immutable);
  } catch (const Error&) {
    return;
  }
  // Accepted contents are the framed payloads (a length may carry leading
  // zeros), so unchanged entries can be written back byte for byte.
  Bytes again;
  for (const RawDirEntry& e : entries) {
    again += util::netstring(e.payload);
    if (e.payload.size() < 12 || util::normalize(e.name) != e.name) std::abort();
    if ((e.readcap && e.readcap->empty()) || (e.writecap && e.writecap->empty())) std::abort();
    if (immutable && e.writecap) std::abort();
    // The metadata reads as the general JSON parser reads it, refusals and
    // all (the text form tells 1 from 1.0).
    std::optional<std::string> general;
    try {
      Metadata g = util::jsonutil::loads(e.metadata);
      if (g.is_object()) general = util::jsonutil::dumps(g);
    } catch (const Error&) {
    }
    try {
      Metadata m = parse_metadata(e.metadata);
      if (!m.is_object() || general != util::jsonutil::dumps(m)) std::abort();
    } catch (const Error&) {
      if (general) std::abort();
    }
  }
  if (again.size() > contents.size()) std::abort();
  std::vector<RawDirEntry> reread = split_entries(again, writekey, immutable);
  if (reread.size() != entries.size()) std::abort();
  for (size_t i = 0; i < reread.size(); ++i)
    if (reread[i].payload != entries[i].payload) std::abort();
}

}  // namespace
}  // namespace orvanta

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  orvanta::run(data[0], orvanta::BytesView(data + 1, size - 1));
  return 0;
}
