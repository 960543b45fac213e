// Grid-manager certificate files and the payloads they carry: parsing fails
// only with the library's error kinds. The first byte picks the mode: 0
// reads the rest as a certificate file; otherwise the rest is a payload
// correctly signed by a fixed grid-manager key, so that the verifier reads
// arbitrary JSON and expiry text. A verifier never throws.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "orvanta/crypto/ed25519.h"
#include "orvanta/grid_manager.h"

namespace {

using namespace orvanta;
namespace ed25519 = crypto::ed25519;

const ed25519::KeyPair& manager() {
  static const ed25519::KeyPair k = ed25519::signing_keypair_from_string(
      Bytes("priv-v0-aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq"));
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  SignedCertificate cert;
  if (data[0] == 0) {
    try {
      std::istringstream in{std::string(rest)};
      cert = SignedCertificate::load(in);
    } catch (const Error&) {
      return 0;
    }
    // A loaded certificate writes back to an object that loads the same.
    SignedCertificate again = SignedCertificate::from_json(cert.to_json());
    if (again.certificate != cert.certificate || again.signature != cert.signature) std::abort();
  } else {
    cert.certificate = Bytes(rest);
    cert.signature = ed25519::sign_data(manager().first, cert.certificate);
  }
  try {
    (void)validate_grid_manager_certificate(manager().second, cert);
  } catch (const Error&) {
  }
  auto verifier = create_grid_manager_verifier(
      {manager().second}, {cert}, Bytes("pub-v0-aaaa"), [] { return 1767225600.0; },
      [](const SignedCertificate&, const crypto::PublicKey&) {});
  (void)verifier();
  (void)parse_expiry(rest);
  return 0;
}
