// CBOR bodies of the HTTP storage protocol checked against the schemas the
// server and the client use: every input is refused with CborError or
// ValidationError, or accepted; an accepted body encodes again to a value
// that each schema judges alike.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "orvanta/storage/http_protocol.h"
#include "platform/cbor/codec.h"
#include "platform/cddl/schema.h"
#include "schema_check.h"

namespace {

using platform::Bytes;
namespace cbor = platform::cbor;
namespace cddl = platform::cddl;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<cbor::Value> decoded = fuzz::decode_cbor(data, size);
  if (!decoded) return 0;
  const cbor::Value& v = *decoded;
  const auto& s = orvanta::storage::http::schemas();
  const cddl::Schema* all[] = {&s.allocate_buckets,        &s.advise_corrupt_share,
                               &s.mutable_read_test_write, &s.get_version_answer,
                               &s.allocate_buckets_answer, &s.immutable_write_answer,
                               &s.list_shares_answer,      &s.read_test_write_answer};
  std::shared_ptr<const Bytes> again;
  cbor::Value w;
  for (const cddl::Schema* schema : all) {
    if (!fuzz::schema_accepts(*schema, v)) continue;
    if (!again) {
      again = std::make_shared<const Bytes>(cbor::encode(v));
      w = cbor::decode(again, again->view());
    }
    require(fuzz::schema_accepts(*schema, w));
  }
  return 0;
}
