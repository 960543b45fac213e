// The client node's two secrets: the lease secret, from which the renewal
// and cancel secrets of every lease the node takes out are derived, and the
// convergence secret, which keys convergent encryption.
#pragma once

#include "orvanta/base.h"

namespace orvanta {

class SecretHolder {
 public:
  SecretHolder(Bytes lease_secret, Bytes convergence_secret)
      : lease_secret_(std::move(lease_secret)),
        convergence_secret_(std::move(convergence_secret)) {}

  // The lease secret hashed in the client-renewal and client-cancel roles.
  Bytes get_renewal_secret() const;
  Bytes get_cancel_secret() const;
  const Bytes& get_convergence_secret() const { return convergence_secret_; }

 private:
  Bytes lease_secret_;
  Bytes convergence_secret_;
};

}  // namespace orvanta
