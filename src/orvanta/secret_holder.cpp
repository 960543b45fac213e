/*
 * Derives the renewal and cancel secrets from the lease secret on each call, storing neither.
 */
#include "orvanta/secret_holder.h"

#include "orvanta/util/hashutil.h"

namespace orvanta {

Bytes SecretHolder::get_renewal_secret() const {
  return util::my_renewal_secret_hash(lease_secret_);
}

Bytes SecretHolder::get_cancel_secret() const { return util::my_cancel_secret_hash(lease_secret_); }

}  // namespace orvanta
