#include "orvanta/util/jsonutil.h"

namespace orvanta::util::jsonutil {

namespace sl = platform::structlog;

Json bytes_to_unicode(bool lenient, const Json& value) {
  return sl::bytes_to_unicode(lenient, value);
}

std::string dumps(const Json& value, bool lenient, DumpOptions options) {
  // The dumper decodes byte strings as it writes, with the same rule as
  // bytes_to_unicode, so no converted copy is needed.
  options.lenient = lenient;
  return sl::dumps(value, options);
}

Bytes dumps_bytes(const Json& value, bool lenient, DumpOptions options) {
  return Bytes(dumps(value, lenient, std::move(options)));
}

Json loads(std::string_view text) { return sl::loads(text); }
Json loads(BytesView bytes) { return sl::loads(bytes); }
Json load(std::istream& in) { return sl::load(in); }

}  // namespace orvanta::util::jsonutil
