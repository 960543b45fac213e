/*
 * Checks Ed25519 signing and the text forms of keys with published vectors, round trips and inputs
 * that must be refused. Keys enter and leave as prefixed base32 text, so the vector case exercises
 * parsing, printing, signing and verifying together. verify_signature reports success by
 * returning, so a bare call to it is itself a check: a throw fails the test. The refusal cases
 * tell apart a bad signature, a bad text form and a handle of the wrong kind by the exception
 * raised.
 */
#include "orvanta/crypto/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <functional>
#include <string>

#include "orvanta/crypto/error.h"
#include "orvanta/util/base32.h"
#include "platform/testing/hex.h"

namespace orvanta::crypto::ed25519 {
namespace {

using platform::testing::unhex;

using util::b2a;

TEST(Ed25519, KnownAnswerVectors) {
  // RFC 8032, section 7.1, tests 1 and 2.
  struct Case {
    // All four fields are hex; the first case signs an empty message and the second a single byte.
    const char *secret, *public_key, *message, *signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const Bytes priv_text = "priv-v0-"_b + b2a(unhex(c.secret));
    const Bytes pub_text = "pub-v0-"_b + b2a(unhex(c.public_key));
    auto [priv, pub] = signing_keypair_from_string(priv_text);
    EXPECT_EQ(string_from_signing_key(priv), priv_text);
    EXPECT_EQ(string_from_verifying_key(pub), pub_text);
    // The public key derived from the private handle must print the same text as the one returned
    // in the pair.
    EXPECT_EQ(string_from_verifying_key(verifying_key_from_signing_key(priv)), pub_text);
    const Bytes message = unhex(c.message), signature = unhex(c.signature);
    // Ed25519 signatures are deterministic, so the result can be compared byte for byte.
    EXPECT_EQ(sign_data(priv, message), signature);
    verify_signature(verifying_key_from_string(pub_text), signature, message);
  }
}

TEST(Ed25519, NewKeysRoundTripThroughTheirTextForms) {
  auto [priv, pub] = create_signing_keypair();
  const Bytes priv_text = string_from_signing_key(priv);
  const Bytes pub_text = string_from_verifying_key(pub);
  // 32 bytes are 256 bits; at 5 bits a character that is 51.2, rounded up to 52.
  EXPECT_EQ(priv_text.size(), 8u + 52u);
  EXPECT_EQ(pub_text.size(), 7u + 52u);
  EXPECT_TRUE(priv_text.starts_with("priv-v0-"_b));
  EXPECT_TRUE(pub_text.starts_with("pub-v0-"_b));
  auto [priv2, pub2] = signing_keypair_from_string(priv_text);
  EXPECT_EQ(string_from_verifying_key(pub2), pub_text);
  EXPECT_EQ(string_from_signing_key(priv2), priv_text);
  EXPECT_EQ(string_from_verifying_key(verifying_key_from_string(pub_text)), pub_text);
  // Signing with the reparsed private key and verifying with the original public key shows that
  // the text form kept the same key.
  const Bytes sig = sign_data(priv2, "announcement"_b);
  EXPECT_EQ(sig.size(), 64u);
  verify_signature(pub, sig, "announcement"_b);
}

TEST(Ed25519, BadSignaturesAreRefused) {
  auto [priv, pub] = create_signing_keypair();
  auto other = create_signing_keypair();
  const Bytes data("announcement");
  const Bytes sig = sign_data(priv, data);
  Bytes flipped = sig;
  // XOR with 0x80 flips only the top bit of byte 10, leaving the length at 64 so that the
  // verification itself must fail.
  flipped.set(10, sig[10] ^ 0x80);
  Bytes changed = data;
  // Byte 3 is 'o' (0x6f), which becomes 'n' (0x6e).
  changed.set(3, data[3] ^ 0x01);
  struct Case {
    // The 63-byte, 65-byte and empty signatures fail on length; the other rows have the right
    // length and must fail in the verification.
    const char* what;
    Bytes signature, data;
    const PublicKey* key;
  } cases[] = {
      {"data with one byte changed", sig, changed, &pub},
      {"signature with one bit flipped", flipped, data, &pub},
      {"truncated signature", sig.substr(0, 63), data, &pub},
      {"extended signature", sig + "\0"_b, data, &pub},
      {"empty signature", Bytes(), data, &pub},
      {"another key", sig, data, &other.second},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(verify_signature(*c.key, c.signature, c.data), BadSignature) << c.what;
  }
}

TEST(Ed25519, TextFormsAreChecked) {
  auto [priv, pub] = create_signing_keypair();
  // The offsets 8 and 7 drop "priv-v0-" and "pub-v0-", leaving the bare base32.
  const Bytes priv_b32 = string_from_signing_key(priv).substr(8);
  const Bytes pub_b32 = string_from_verifying_key(pub).substr(7);

  // The base32 part stays valid throughout, so only the prefix can cause the refusal: the other
  // kind's, another version, a shortened one and none.
  for (const Bytes& prefix : {"pub-v0-"_b, "priv-v1-"_b, "v0-"_b, Bytes()}) {
    EXPECT_THROW(signing_keypair_from_string(prefix + priv_b32), BadPrefixError) << repr(prefix);
  }
  // The upper-case row shows that the prefix comparison is case-sensitive.
  for (const Bytes& prefix : {"priv-v0-"_b, "pub-v1-"_b, "PUB-V0-"_b, Bytes()}) {
    EXPECT_THROW(verifying_key_from_string(prefix + pub_b32), BadPrefixError) << repr(prefix);
  }
  // 51 characters are not canonical for any length; upper case is outside
  // the alphabet.
  EXPECT_THROW(verifying_key_from_string("pub-v0-"_b + pub_b32.substr(0, 51)), AssertionError);
  EXPECT_THROW(signing_keypair_from_string("priv-v0-"_b + priv_b32.substr(0, 51)), AssertionError);
  // Upper-case the first letter (the text may begin with a digit).
  Bytes upper = pub_b32;
  size_t letter = 0;
  while (!std::isalpha(upper[letter])) ++letter;
  upper.set(letter, static_cast<uint8_t>(std::toupper(upper[letter])));
  EXPECT_THROW(verifying_key_from_string("pub-v0-"_b + upper), AssertionError);
  // Canonical text of another length.
  for (size_t n : {0, 16, 31, 33, 64}) {
    // b2a writes canonical text, so decoding succeeds and the 32-byte length test decides; 31 and
    // 33 are its nearest misses.
    EXPECT_THROW(verifying_key_from_string("pub-v0-"_b + b2a(Bytes(n, 7))), ValueError) << n;
    EXPECT_THROW(signing_keypair_from_string("priv-v0-"_b + b2a(Bytes(n, 7))), ValueError) << n;
  }
}

TEST(Ed25519, RefusesKeyHandlesOfAnotherKind) {
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so a plain int literal would
  // have the wrong type.
  const PrivateKey rsa_priv(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  // X25519 public keys are also 32 bytes long, so the refusal has to rest on the algorithm rather
  // than the length.
  const PublicKey x25519_pub(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  const PrivateKey none_priv;
  const PublicKey none_pub;
  // The length is right, and the handle is checked before the signature, so ValueError is expected
  // rather than BadSignature.
  const Bytes sig(64, 0);
  const char* const priv_msg = "private_key must be an Ed25519PrivateKey";
  const char* const pub_msg = "public_key must be an Ed25519PublicKey";
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { sign_data(rsa_priv, "x"_b); }, priv_msg},
      {[&] { string_from_signing_key(rsa_priv); }, priv_msg},
      {[&] { verifying_key_from_signing_key(rsa_priv); }, priv_msg},
      {[&] { sign_data(none_priv, "x"_b); }, priv_msg},
      {[&] { verify_signature(x25519_pub, sig, "x"_b); }, pub_msg},
      {[&] { string_from_verifying_key(x25519_pub); }, pub_msg},
      {[&] { verify_signature(none_pub, sig, "x"_b); }, pub_msg},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached only when the call did not throw.
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace orvanta::crypto::ed25519
