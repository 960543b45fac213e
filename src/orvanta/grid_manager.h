// Grid-manager certificates: a grid manager (an Ed25519 key pair) certifies
// for a limited time that a storage server belongs to its grid. Servers
// announce the certificates they hold; a client that trusts grid-manager
// keys uploads only to servers holding a currently valid certificate from
// one of them (downloads are not restricted).
//
//   SignedCertificate cert = SignedCertificate::load(stream);
//   auto permitted = create_grid_manager_verifier(trusted_keys, {cert},
//                                                 "pub-v0-..."_b, clock_now);
//   if (permitted()) ...  // evaluated afresh each time: certificates expire
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/crypto/key.h"

namespace orvanta {

class Config;

// A certificate as a grid manager hands it out: the payload's exact UTF-8
// bytes (the signature covers them) and the 64-byte Ed25519 signature.
struct SignedCertificate {
  Bytes certificate;
  Bytes signature;

  // From a JSON object {"certificate": text, "signature": base32 text};
  // ValueError for anything else.
  static SignedCertificate load(std::istream& in);
  static SignedCertificate from_json(const nlohmann::ordered_json& object);
  // The JSON object form.
  nlohmann::ordered_json to_json() const;
};

// The decoded JSON object of a certificate file's text. ValueError "Grid
// Manager certificate must be a dict" for another value, "Grid Manager
// certificate must contain: 'certificate', 'signature'" when its keys are
// not exactly those two; text that is not JSON is a ValueError too.
nlohmann::ordered_json parse_grid_manager_certificate(std::string_view text);
nlohmann::ordered_json parse_grid_manager_certificate(BytesView text);

// The decoded payload when `cert` carries `grid_manager_key`'s signature of
// its payload (whatever its expiry), else none.
std::optional<nlohmann::ordered_json> validate_grid_manager_certificate(
    const crypto::PublicKey& grid_manager_key, const SignedCertificate& cert);

// The seconds since the epoch of an ISO 8601 date and time with a UTC
// offset ("2025-03-01T12:00:00+00:00", "...Z", "...+0130", fractions of a
// second allowed), or none for any other text (a time without an offset
// among them: it cannot be compared with the current time).
std::optional<double> parse_expiry(std::string_view text);

// Reports a certificate whose signature does not verify under a trusted key.
using BadCertificateReporter =
    std::function<void(const SignedCertificate& cert, const crypto::PublicKey& key)>;
// Prints "Grid Manager certificate signature failed. Certificate: "<payload>"
// for key "<public-key text>"." to standard output, the payload through the
// output quoting rule.
void print_bad_certificate(const SignedCertificate& cert, const crypto::PublicKey& key);

// Whether uploads to a server are permitted, asked anew at every call.
using GridManagerVerifier = std::function<bool()>;

// With no trusted keys, a verifier that always answers true. Otherwise
// checks every certificate against every key (reporting each failed pair)
// and answers whether some verified payload names `public_key` (the
// server's "pub-v0-..." text) and expires after `now()` (UTC seconds since
// the epoch; the system clock by default). A payload without a usable
// "expires" or "public_key" never counts and is logged once, here. The
// verifier never throws.
GridManagerVerifier create_grid_manager_verifier(std::vector<crypto::PublicKey> keys,
                                                 const std::vector<SignedCertificate>& certs,
                                                 Bytes public_key,
                                                 std::function<double()> now = nullptr,
                                                 BadCertificateReporter bad_cert = nullptr);

// What add_grid_manager_cert did.
struct AddedCertificate {
  // The certificate file "<name>.cert" in the node directory.
  std::string path;
  // False when that file already existed; nothing was changed then.
  bool added = false;
  // The number of keys of [grid_manager_certificates] afterwards.
  size_t count = 0;
};

// Adds a parsed certificate to a storage server's node directory: sets
// [storage]grid_management to "True" and [grid_manager_certificates]<name>
// to "<name>.cert" (rewriting quarn.cfg), then writes the certificate there
// as JSON indented by 4 with a final line end. A name that is not a plain
// file name (empty, ".", "..", or holding a path separator or a control
// character) is a ValueError: it must not write outside the node directory.
AddedCertificate add_grid_manager_cert(Config& config, const std::string& name,
                                       const nlohmann::ordered_json& certificate);

}  // namespace orvanta
