/*
 * Turns leases into fixed-size disk records and back, and checks presented secrets against the
 * stored ones. LeaseInfo holds the values and lays out the bytes, while LeaseSerializer adds the
 * schema's rule on whether the secret fields hold cleartext or digests. On writing, a cleartext
 * lease is hashed just before layout if the schema asks for it; on reading, the bytes are parsed
 * first and then labelled as digests. That label, hashed_, decides whether a candidate secret is
 * hashed before the comparison.
 */
#include "orvanta/storage/lease.h"

#include <sodium.h>

#include <cmath>

#include "orvanta/storage/common.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"

namespace orvanta::storage {

namespace {

// Both ends are handled before the cast, because converting a double outside the target range is
// undefined behaviour. So -5 gives 0, 1234.9 gives 1234 and 1e12 gives 4294967295.
uint32_t clamp_u32(double t) {
  if (!(t > 0)) return 0;  // also NaN
  if (t >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(std::trunc(t));
}

// The stored form of a secret field: 32 bytes, whatever they hold.
void check_digest(BytesView s, const char* what) {
  // Record fields sit at fixed offsets, so a secret of another length would shift the fields after
  // it.
  if (s.size() != 32)
    throw ValueError(std::string(what) + " must be 32 bytes long, not " + std::to_string(s.size()) +
                     " bytes");
}

std::string b32(BytesView b) { return std::string(util::b2a(b).view().as_chars()); }

}  // namespace

Bytes blake2b_256(BytesView data) {
  Bytes out(32, 0);
  crypto_generichash(out.udata(), 32, data.udata(), data.size(), nullptr, 0);
  return out;
}

// The secrets are sized to 32 bytes so that a blank lease still serializes to a full record, which
// is what cancelling writes over a slot.
LeaseInfo::LeaseInfo() : renew_secret_(32, 0), cancel_secret_(32, 0) {}

LeaseInfo::LeaseInfo(uint32_t owner_num, const LeaseRenewSecret& renew_secret,
                     const LeaseCancelSecret& cancel_secret, double expiration_time,
                     std::optional<Nodeid> nodeid)
    : owner_num_(owner_num),
      renew_secret_(renew_secret.bytes()),
      cancel_secret_(cancel_secret.bytes()),
      expiration_time_(expiration_time),
      nodeid_(std::move(nodeid)) {}

// Takes raw bytes for both schemas; the length checks come first because BytesView carries no size
// guarantee.
LeaseInfo LeaseInfo::stored(uint32_t owner_num, BytesView renew_field, BytesView cancel_field,
                            double expiration_time, std::optional<Nodeid> nodeid, bool hashed) {
  check_digest(renew_field, "renew secret");
  check_digest(cancel_field, "cancel secret");
  LeaseInfo l;
  l.owner_num_ = owner_num;
  l.renew_secret_ = Bytes(renew_field);
  l.cancel_secret_ = Bytes(cancel_field);
  l.expiration_time_ = expiration_time;
  l.nodeid_ = std::move(nodeid);
  l.hashed_ = hashed;
  return l;
}

LeaseInfo LeaseInfo::hashed(uint32_t owner_num, BytesView renew_digest, BytesView cancel_digest,
                            double expiration_time, std::optional<Nodeid> nodeid) {
  return stored(owner_num, renew_digest, cancel_digest, expiration_time, std::move(nodeid), true);
}

// The copy keeps hashed_, so a renewed hashed lease is written back without its digests being
// hashed again.
LeaseInfo LeaseInfo::renew(double new_expire_time) const {
  LeaseInfo l = *this;
  l.expiration_time_ = new_expire_time;
  return l;
}

// Field offsets: owner 0, renew secret 4, cancel secret 36, expiration 68, ending at 72.
Bytes LeaseInfo::to_immutable_data() const {
  Bytes b;
  put_u32(b, owner_num_);
  b += renew_secret_;
  b += cancel_secret_;
  put_u32(b, clamp_u32(expiration_time_));
  return b;
}

// Here the expiration comes before the secrets: owner 0, expiration 4, renew secret 8, cancel
// secret 40, node id 72, ending at 92.
Bytes LeaseInfo::to_mutable_data() const {
  Bytes b;
  put_u32(b, owner_num_);
  put_u32(b, clamp_u32(expiration_time_));
  b += renew_secret_;
  b += cancel_secret_;
  // A missing node id becomes 20 zero bytes to keep the size fixed, so it reads back as a present,
  // all-zero id.
  if (nodeid_)
    b += nodeid_->view();
  else
    b += Bytes(20, 0);
  return b;
}

// The bytes don't show whether the secrets are digests, so the result is marked unhashed and
// unserialize() relabels it.
LeaseInfo LeaseInfo::from_immutable_data(BytesView d) {
  if (d.size() != 72) throw ValueError("immutable lease record must be 72 bytes");
  return stored(get_u32(d, 0), d.substr(4, 32), d.substr(36, 32), get_u32(d, 68), std::nullopt,
                false);
}

LeaseInfo LeaseInfo::from_mutable_data(BytesView d) {
  if (d.size() != 92) throw ValueError("mutable lease record must be 92 bytes");
  return stored(get_u32(d, 0), d.substr(8, 32), d.substr(40, 32), get_u32(d, 4),
                Nodeid(d.substr(72, 20)), false);
}

bool LeaseInfo::is_renew_secret(const LeaseRenewSecret& candidate) const {
  if (hashed_) return util::timing_safe_compare(blake2b_256(candidate.view()), renew_secret_);
  return util::timing_safe_compare(candidate.view(), renew_secret_);
}

bool LeaseInfo::is_cancel_secret(const CancelSecret& candidate) const {
  if (const auto* h = std::get_if<HashedCancelSecret>(&candidate.value())) {
    // Only a hashed lease stores digests to compare a digest with.
    return hashed_ && util::timing_safe_compare(h->digest, cancel_secret_);
  }
  BytesView s = std::get<LeaseCancelSecret>(candidate.value()).view();
  if (hashed_) return util::timing_safe_compare(blake2b_256(s), cancel_secret_);
  return util::timing_safe_compare(s, cancel_secret_);
}

// Wrapping the digest keeps is_cancel_secret() from hashing it a second time, so the result
// matches the lease it came from.
CancelSecret LeaseInfo::get_cancel_secret() const {
  if (hashed_) return CancelSecret(HashedCancelSecret{cancel_secret_});
  return CancelSecret(LeaseCancelSecret(cancel_secret_));
}

std::string LeaseInfo::present_renew_secret() const {
  return (hashed_ ? "hash:" : "") + b32(renew_secret_);
}

std::string LeaseInfo::present_cancel_secret() const {
  return (hashed_ ? "hash:" : "") + b32(cancel_secret_);
}

std::string LeaseInfo::repr() const {
  std::string s = hashed_ ? "HashedLeaseInfo(" : "LeaseInfo(";
  s += "owner_num=" + std::to_string(owner_num_);
  s += ", expiration_time=" + std::to_string(static_cast<int64_t>(expiration_time_));
  s += ", nodeid=" + (nodeid_ ? orvanta::repr(nodeid_->bytes()) : std::string("None")) + ")";
  return s;
}

// The expiration is compared unrounded, so a lease expiring at 100.5 differs from its read-back
// copy at 100.
bool operator==(const LeaseInfo& a, const LeaseInfo& b) {
  return a.owner_num_ == b.owner_num_ && a.renew_secret_ == b.renew_secret_ &&
         a.cancel_secret_ == b.cancel_secret_ && a.expiration_time_ == b.expiration_time_ &&
         a.nodeid_ == b.nodeid_ && a.hashed_ == b.hashed_;
}

Bytes LeaseSerializer::serialize(const LeaseInfo& lease) const {
  LeaseInfo stored = lease;
  // A digest can't be turned back into its secret, so a cleartext schema has to refuse a hashed
  // lease.
  if (!hashed_) {
    if (lease.is_hashed())
      throw ValueError("ShareFile v1 schema only supports LeaseInfo, not " + lease.repr());
  } else if (!lease.is_hashed()) {
    stored = LeaseInfo::hashed(lease.owner_num(), blake2b_256(lease.renew_secret()),
                               blake2b_256(lease.cancel_secret()), lease.get_expiration_time(),
                               lease.nodeid());
  }
  return mutable_ ? stored.to_mutable_data() : stored.to_immutable_data();
}

LeaseInfo LeaseSerializer::unserialize(BytesView data) const {
  LeaseInfo l =
      mutable_ ? LeaseInfo::from_mutable_data(data) : LeaseInfo::from_immutable_data(data);
  // For a hashed schema the fields are already digests; they are relabelled here, not hashed.
  if (!hashed_) return l;
  return LeaseInfo::hashed(l.owner_num(), l.renew_secret(), l.cancel_secret(),
                           l.get_expiration_time(), l.nodeid());
}

}  // namespace orvanta::storage
