// The CBOR decoder on arbitrary bytes: it either refuses them with CborError
// or gives a value that re-encodes deterministically and decodes back equal,
// the same through the copying and the zero-copy decoder.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/cbor/codec.h"

using platform::Bytes;
using platform::BytesView;
namespace cbor = platform::cbor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView input(data, size);
  cbor::Value v;
  try {
    v = cbor::decode(input);
  } catch (const cbor::CborError&) {
    auto owner = std::make_shared<const Bytes>(input);
    try {
      cbor::decode(owner, owner->view());
    } catch (const cbor::CborError&) {
      return 0;
    }
    std::abort();  // the two decoders disagree
  }
  auto owner = std::make_shared<const Bytes>(input);
  if (!(cbor::decode(owner, owner->view()) == v)) std::abort();
  Bytes again = cbor::encode(v);
  if (cbor::encoded_size(v) != again.size()) std::abort();
  cbor::Value back = cbor::decode(again);
  if (!(back == v)) std::abort();
  if (!(cbor::encode(back) == again)) std::abort();
  (void)cbor::diagnostic(v);
  return 0;
}
