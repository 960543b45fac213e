// Capability parsing in every context never throws; a known value printed
// and parsed again is the same value, and so are its derived forms.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "orvanta/uri.h"

namespace {

using namespace orvanta;

void require(bool ok) {
  if (!ok) std::abort();
}

bool is_unknown(const URIPtr& u) {
  return std::dynamic_pointer_cast<const UnknownURI>(u) != nullptr;
}

// A known value survives print -> parse in the most permissive context.
void check_round_trip(const URIPtr& u) {
  Bytes printed = u->to_string();
  URIPtr again = from_string(printed);
  require(!is_unknown(again));
  require(again->class_name() == u->class_name());
  require(*again == *u);
  require(again->to_string() == printed);
}

void check_known(const URIPtr& u) {
  check_round_trip(u);
  auto si = u->get_storage_index();
  URIPtr ro = u->get_readonly();
  require(ro != nullptr);
  require(ro->is_readonly());
  require(ro->is_mutable() == u->is_mutable());
  require(ro->get_storage_index() == si);
  check_round_trip(ro);
  if (URIPtr v = u->get_verify_cap()) {
    require(v->is_readonly() && !v->is_mutable());
    require(v->get_storage_index() == si);
    check_round_trip(v);
  } else {
    require(!si);
  }
  if (auto d = std::dynamic_pointer_cast<const IDirnodeURI>(u)) {
    require(d->get_filenode_cap() != nullptr);
    (void)d->abbrev();
    (void)d->abbrev_si();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView input(data, size);
  for (bool deep_immutable : {false, true}) {
    URIPtr u;
    try {
      u = from_string(input, deep_immutable);
    } catch (...) {
      std::abort();  // parsing must never throw
    }
    require(u != nullptr);
    if (is_unknown(u)) {
      require(u->to_string() == input);
      continue;
    }
    // A context never lets a writeable value through when it forbids it.
    if (deep_immutable || input.starts_with(BytesView(ALLEGED_IMMUTABLE_PREFIX)))
      require(!u->is_mutable());
    if (input.starts_with(BytesView(ALLEGED_READONLY_PREFIX))) require(u->is_readonly());
    check_known(u);
  }
  return 0;
}
