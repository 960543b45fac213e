/*
 * Turns a rejected dictionary key into a TypeError, with std::visit choosing the repr for its
 * kind.
 */
#include "orvanta/util/dictutil.h"

namespace orvanta::util::detail {

void throw_wrong_key_type(const DictKey& key, bool want_bytes) {
  std::string shown = std::visit([](const auto& k) { return repr(k); }, key);
  throw TypeError(shown + " must be of type " + (want_bytes ? "bytes" : "str"));
}

}  // namespace orvanta::util::detail
