// Lease records: who keeps a share alive, until when, and the secrets that
// renew or cancel that lease. Two byte forms (immutable 72 bytes, mutable 92
// bytes) and two schemas (secrets in the clear, or as BLAKE2b-256 digests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "orvanta/base.h"
#include "orvanta/storage_schema.h"

namespace orvanta::storage {

inline constexpr double LEASE_PERIOD = 31 * 24 * 60 * 60;  // 2678400 seconds

// BLAKE2b with a 32-byte digest, no key, salt or personalisation.
Bytes blake2b_256(BytesView data);

// The stored digest of a hashed lease's cancel secret: compared as it is,
// without hashing, so a lease just read from disk can be cancelled with it.
struct HashedCancelSecret {
  Bytes digest;
};

// A cancel secret as presented to a container: the secret itself, or the
// digest wrapper above.
class CancelSecret {
 public:
  CancelSecret(LeaseCancelSecret secret) : v_(std::move(secret)) {}  // NOLINT: implicit by design
  CancelSecret(HashedCancelSecret h) : v_(std::move(h)) {}           // NOLINT
  const std::variant<LeaseCancelSecret, HashedCancelSecret>& value() const { return v_; }

 private:
  std::variant<LeaseCancelSecret, HashedCancelSecret> v_;
};

// An immutable lease value. A lease read through the hashed schema holds
// the digests of its secrets (is_hashed()); it compares candidates by
// hashing them first and is written back unchanged.
class LeaseInfo {
 public:
  // A blank record: owner 0, zero secrets, expiration 0, no node id.
  LeaseInfo();
  LeaseInfo(uint32_t owner_num, const LeaseRenewSecret& renew_secret,
            const LeaseCancelSecret& cancel_secret, double expiration_time,
            std::optional<Nodeid> nodeid = std::nullopt);

  // A lease whose secret fields already hold digests (32 bytes each, else
  // ValueError).
  static LeaseInfo hashed(uint32_t owner_num, BytesView renew_digest, BytesView cancel_digest,
                          double expiration_time, std::optional<Nodeid> nodeid);

  uint32_t owner_num() const { return owner_num_; }
  // The stored secret fields (digests for a hashed lease).
  const Bytes& renew_secret() const { return renew_secret_; }
  const Bytes& cancel_secret() const { return cancel_secret_; }
  const std::optional<Nodeid>& nodeid() const { return nodeid_; }
  bool is_hashed() const { return hashed_; }

  LeaseInfo renew(double new_expire_time) const;
  double get_expiration_time() const { return expiration_time_; }
  double get_grant_renew_time_time() const { return expiration_time_ - LEASE_PERIOD; }
  double get_age(double now) const { return now - get_grant_renew_time_time(); }

  // The raw byte forms of the stored fields; the expiration time is cut to
  // a whole number and kept within 0 to 2^32 - 1.
  Bytes to_immutable_data() const;
  Bytes to_mutable_data() const;
  // Parse the byte forms; a wrong size is a ValueError.
  static LeaseInfo from_immutable_data(BytesView data);
  static LeaseInfo from_mutable_data(BytesView data);
  static constexpr size_t immutable_size() { return 72; }
  static constexpr size_t mutable_size() { return 92; }

  // Secret comparisons in constant time; a hashed lease hashes the
  // candidate first, except for a HashedCancelSecret, compared directly.
  bool is_renew_secret(const LeaseRenewSecret& candidate) const;
  bool is_cancel_secret(const CancelSecret& candidate) const;
  // What this lease presents as its cancel secret: the secret itself, or
  // the wrapped digest for a hashed lease.
  CancelSecret get_cancel_secret() const;

  // Base32 of the secret ("hash:" + base32 of the digest when hashed).
  std::string present_renew_secret() const;
  std::string present_cancel_secret() const;

  // Debug form without the secrets.
  std::string repr() const;

  friend bool operator==(const LeaseInfo& a, const LeaseInfo& b);

 private:
  // A lease with its secret fields as stored.
  static LeaseInfo stored(uint32_t owner_num, BytesView renew_field, BytesView cancel_field,
                          double expiration_time, std::optional<Nodeid> nodeid, bool hashed);

  uint32_t owner_num_ = 0;
  Bytes renew_secret_;
  Bytes cancel_secret_;
  double expiration_time_ = 0;
  std::optional<Nodeid> nodeid_;
  bool hashed_ = false;
};

// How a container version stores lease secrets.
class LeaseSerializer {
 public:
  constexpr LeaseSerializer(bool hashed, bool mutable_form)
      : hashed_(hashed), mutable_(mutable_form) {}
  // The record for `lease`: ValueError when this schema cannot store it.
  Bytes serialize(const LeaseInfo& lease) const;
  LeaseInfo unserialize(BytesView data) const;
  size_t size() const { return mutable_ ? 92 : 72; }
  bool hashed() const { return hashed_; }

 private:
  bool hashed_;
  bool mutable_;
};

inline constexpr LeaseSerializer v1_immutable{false, false};
inline constexpr LeaseSerializer v2_immutable{true, false};
inline constexpr LeaseSerializer v1_mutable{false, true};
inline constexpr LeaseSerializer v2_mutable{true, true};

}  // namespace orvanta::storage
