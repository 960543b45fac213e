/*
 * Keeps the throw itself out of the header's check templates.
 */
#include "orvanta/util/assertutil.h"

namespace orvanta::util::detail {

void throw_assertion(std::string message) { throw AssertionError(std::move(message)); }

}  // namespace orvanta::util::detail
