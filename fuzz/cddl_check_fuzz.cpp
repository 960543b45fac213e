// Decoding and schema checking of arbitrary bytes, as a server does with a
// request body: every input is either refused with CborError or
// ValidationError, or accepted, and check() agrees with matches(). The HTTP
// storage protocol's own schemas are fuzzed by http_storage_bodies_fuzz.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/cbor/codec.h"
#include "platform/cddl/schema.h"
#include "schema_check.h"

namespace cbor = platform::cbor;
namespace cddl = platform::cddl;

namespace {

// A recursive schema with choices, tags and sized text.
constexpr const char* kMessages = R"(
message = call / answer / error / ["ping", uint] / ["close", tstr]
call = ["call", uint, uint, tstr .size (1..100), [* value]]
answer = ["answer", uint, value]
error = ["error", uint, {type: tstr, text: tstr, violation: bool}]
value = null / bool / int / bstr / tstr / float / [* value] / {* key => value} /
        #6.258([* value]) / #6.40100([tstr, uint]) / #6.40101([uint]) / #6.40102([tstr, {* tstr => value}])
key = int / bstr / tstr
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<cbor::Value> decoded = fuzz::decode_cbor(data, size);
  if (!decoded) return 0;
  const cbor::Value& v = *decoded;
  static const cddl::Schema messages = cddl::Schema::parse(kMessages);
  fuzz::schema_accepts(messages, v);
  return 0;
}
