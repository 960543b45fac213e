// Decoding and schema checking of arbitrary bytes, as a server does with a
// request body: every input is either refused with CborError or
// ValidationError, or accepted, and check() agrees with matches().
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "platform/cbor/codec.h"
#include "platform/cddl/schema.h"
#include "schema_check.h"

namespace cbor = platform::cbor;
namespace cddl = platform::cddl;

namespace {

constexpr const char* kSchemas[] = {
    R"(
request = {
  "test-write-vectors": {
    0*256 uint => {
      "test": [0*30 {"offset": uint, "size": uint, "specimen": bstr}],
      "write": [* {"offset": uint, "data": bstr}],
      "new-length": uint / null
    }
  },
  "read-vector": [0*30 {"offset": uint, "size": uint}]
}
)",
    R"(
request = { share-numbers: #6.258([0*256 uint]), allocated-size: uint }
)",
    R"(
message = call / answer / error / ["ping", uint] / ["close", tstr]
call = ["call", uint, uint, tstr .size (1..100), [* value]]
answer = ["answer", uint, value]
error = ["error", uint, {type: tstr, text: tstr, violation: bool}]
value = null / bool / int / bstr / tstr / float / [* value] / {* key => value} /
        #6.258([* value]) / #6.40100([tstr, uint]) / #6.40101([uint]) / #6.40102([tstr, {* tstr => value}])
key = int / bstr / tstr
)",
    R"(
response = {
  'http://example.org/storage/v1' => {
    'maximum-immutable-share-size' => unsigned,
    'maximum-mutable-share-size' => unsigned,
    'available-space' => unsigned,
  },
  'application-version' => bstr
}
)",
};

const std::vector<cddl::Schema>& schemas() {
  static const std::vector<cddl::Schema> all = [] {
    std::vector<cddl::Schema> s;
    for (const char* text : kSchemas) s.push_back(cddl::Schema::parse(text));
    return s;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<cbor::Value> decoded = fuzz::decode_cbor(data, size);
  if (!decoded) return 0;
  const cbor::Value& v = *decoded;
  for (const cddl::Schema& schema : schemas()) fuzz::schema_accepts(schema, v);
  return 0;
}
