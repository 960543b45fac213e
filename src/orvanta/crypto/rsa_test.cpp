/*
 * Exercises key creation, loading, signing and verification against keys, encodings and signatures
 * made directly with OpenSSL, so that a mistake shared by both directions of the wrapper would
 * still show. The helper functions build those independent inputs; the fixture makes a few keys
 * once and the tests share them read-only. The refusal tests run tables of cases, each with a
 * label that is printed when the case fails.
 */
#include "orvanta/crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <string>

#include "orvanta/crypto/error.h"
#include "platform/testing/thrown.h"

namespace orvanta::crypto::rsa {
namespace {

using platform::testing::thrown_text;

// The encoder allocates the buffer itself because `buf` starts as null; the bytes are copied out
// before it goes back to OPENSSL_free.
Bytes pkcs8_of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* buf = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
  PKCS8_PRIV_KEY_INFO_free(info);
  Bytes out(buf, static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Writes just the public half even when `key` holds a whole pair, which lets DerFormsRoundTrip
// derive the expected public DER from the private handle.
Bytes spki_of(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  const int n = i2d_PUBKEY(key, &buf);
  Bytes out(buf, static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// A PSS signature made by the library directly, with a chosen salt length.
Bytes pss_sign(EVP_PKEY* key, BytesView data, int salt_length,
               int padding = RSA_PKCS1_PSS_PADDING) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // `pctx` belongs to `md` and goes with it in EVP_MD_CTX_free, so it must not be freed
  // separately.
  EXPECT_EQ(EVP_DigestSignInit_ex(md, &pctx, "SHA256", nullptr, nullptr, key, nullptr), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, padding), 1);
  // The salt length and the MGF1 digest exist for PSS alone; the library refuses them under PKCS#1
  // v1.5 padding.
  if (padding == RSA_PKCS1_PSS_PADDING) {
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_length), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr), 1);
  }
  // The first call, with no buffer, reports the largest possible length; the second writes the
  // signature and sets `len` to the length really used, hence the resize below.
  size_t len = 0;
  EXPECT_EQ(EVP_DigestSign(md, nullptr, &len, data.udata(), data.size()), 1);
  Bytes sig(len, 0);
  EXPECT_EQ(EVP_DigestSign(md, sig.udata(), &len, data.udata(), data.size()), 1);
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return sig;
}

// The same key with its private exponent changed: it decodes, but fails the
// consistency check.
Bytes inconsistent_copy(EVP_PKEY* key) {
  // Modulus, both exponents, both primes and the three CRT values: the full set of numbers of a
  // two-prime key, so the rebuilt key can be encoded as PKCS#8.
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> bns;
  for (const char* name : names) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    // Breaks the relation between the exponents: e*d leaves 1 modulo lambda(n), while e*(d+2)
    // leaves 1+2e. The modulus and its size stay as they were, so a size test cannot notice.
    if (std::string(name) == OSSL_PKEY_PARAM_RSA_D) BN_add_word(bn, 2);
    OSSL_PARAM_BLD_push_BN(bld, name, bn);
    // The builder keeps pointers to the numbers until OSSL_PARAM_BLD_to_param copies them, so none
    // may be freed inside this loop.
    bns.push_back(bn);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* bad = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &bad, EVP_PKEY_KEYPAIR, params), 1);
  Bytes der = pkcs8_of(bad);
  EVP_PKEY_free(bad);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* bn : bns) BN_free(bn);
  return der;
}

// Keys shared by the whole suite, since generating RSA keys for each test would be slow. Tests
// must leave them unchanged, as the order of tests would otherwise matter.
class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new KeyPair(create_signing_keypair(2048));
    other_ = new KeyPair(create_signing_keypair(2048));
    small_ = new KeyPair(create_signing_keypair(1024));
    // A bare handle with one reference, which TearDownTestSuite releases; a test that hands it to
    // an owning wrapper has to add a reference first.
    ed25519_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  static void TearDownTestSuite() {
    delete pair_;
    delete other_;
    delete small_;
    EVP_PKEY_free(ed25519_);
  }
  static KeyPair* pair_;
  static KeyPair* other_;
  static KeyPair* small_;
  static EVP_PKEY* ed25519_;
};
KeyPair* Rsa::pair_;
KeyPair* Rsa::other_;
KeyPair* Rsa::small_;
EVP_PKEY* Rsa::ed25519_;

TEST_F(Rsa, CreatedKeysHaveTheAskedSizeAndExponent) {
  for (auto* pair : {pair_, small_}) {
    // The library allocates a number when given a null pointer, so `e` must start as null and be
    // freed here.
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pair->second.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
  }
  EXPECT_EQ(EVP_PKEY_get_bits(pair_->first.get()), 2048);
  EXPECT_EQ(EVP_PKEY_get_bits(small_->first.get()), 1024);
  EXPECT_EQ(pair_->first.type_name(), "RSAPrivateKey");
  EXPECT_EQ(pair_->second.type_name(), "RSAPublicKey");
  // The public handle carries no private numbers.
  BIGNUM* d = nullptr;
  EXPECT_NE(EVP_PKEY_get_bn_param(pair_->second.get(), OSSL_PKEY_PARAM_RSA_D, &d), 1);
  BN_free(d);

  // 256 bits is below the library's 512-bit minimum for RSA, and 0 is no size at all; both must
  // come out as ValueError rather than as an empty handle.
  EXPECT_THROW(create_signing_keypair(256), ValueError);
  EXPECT_THROW(create_signing_keypair(0), ValueError);
}

// PSS draws a fresh salt per signature, so two signatures of the same data differ yet both verify.
// The length is that of the modulus: 2048 / 8 = 256 bytes. verify_signature reports failure by
// throwing, so a plain call is the check.
TEST_F(Rsa, SignaturesAreRandomisedAndVerify) {
  const Bytes data("mutable file header");
  const Bytes a = sign_data(pair_->first, data);
  const Bytes b = sign_data(pair_->first, data);
  EXPECT_EQ(a.size(), 256u);
  EXPECT_NE(a, b);
  verify_signature(pair_->second, a, data);
  verify_signature(pair_->second, b, data);
  verify_signature(small_->second, sign_data(small_->first, data), data);
  verify_signature(pair_->second, sign_data(pair_->first, Bytes()), Bytes());
}

TEST_F(Rsa, BadSignaturesAreRefused) {
  const Bytes data("mutable file header");
  const Bytes sig = sign_data(pair_->first, data);
  Bytes flipped = sig;
  // Changes a single bit in the middle and keeps the length, so the refusal has to come from the
  // signature arithmetic and not from a length test.
  flipped.set(100, sig[100] ^ 0x01);
  Bytes changed = data;
  // Turns the leading 'm' (0x6D) into 'M' (0x4D).
  changed.set(0, data[0] ^ 0x20);
  // Each row departs from a valid combination in one respect. The salt rows are genuine signatures
  // by the right key: 20 and 0 bytes are too short, and the maximum for this key is 256 - 32 - 2 =
  // 222 bytes, so a verifier that worked out the salt length by itself would accept them.
  struct Case {
    const char* what;
    Bytes signature, data;
    const PublicKey* key;
  } cases[] = {
      {"data with one byte changed", sig, changed, &pair_->second},
      {"signature with one bit flipped", flipped, data, &pair_->second},
      {"truncated signature", sig.substr(0, 255), data, &pair_->second},
      {"extended signature", sig + Bytes(1, 0), data, &pair_->second},
      {"empty signature", Bytes(), data, &pair_->second},
      {"another key", sig, data, &other_->second},
      {"salt of 20 bytes", pss_sign(pair_->first.get(), data, 20), data, &pair_->second},
      {"salt of 0 bytes", pss_sign(pair_->first.get(), data, 0), data, &pair_->second},
      {"maximal salt", pss_sign(pair_->first.get(), data, RSA_PSS_SALTLEN_MAX), data,
       &pair_->second},
      {"PKCS#1 v1.5", pss_sign(pair_->first.get(), data, 0, RSA_PKCS1_PADDING), data,
       &pair_->second},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(verify_signature(*c.key, c.signature, c.data), BadSignature) << c.what;
  }
  // The library's own PSS signature with the fixed parameters is accepted.
  verify_signature(pair_->second, pss_sign(pair_->first.get(), data, 32), data);
}

TEST_F(Rsa, DerFormsRoundTrip) {
  const Bytes priv = der_string_from_signing_key(pair_->first);
  const Bytes pub = der_string_from_verifying_key(pair_->second);
  // The encodings are the standard containers.
  const unsigned char* p = priv.udata();
  // Decoding advances the pointer it is given, which is why `p` is a separate variable and not the
  // start of `priv` itself.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(priv.size()));
  EXPECT_NE(info, nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);
  EXPECT_EQ(pub, spki_of(pair_->first.get()));

  auto [loaded_priv, loaded_pub] = create_signing_keypair_from_string(priv);
  // Keys are compared through their DER, which is the same each time for the same numbers.
  EXPECT_EQ(der_string_from_signing_key(loaded_priv), priv);
  EXPECT_EQ(der_string_from_verifying_key(loaded_pub), pub);
  const PublicKey verifier = create_verifying_key_from_string(pub);
  EXPECT_EQ(der_string_from_verifying_key(verifier), pub);
  // Signs with the reloaded private key and verifies with the separately loaded public key, so
  // both loaded handles are shown to work and to match.
  verify_signature(verifier, sign_data(loaded_priv, "x"_b), "x"_b);
}

TEST_F(Rsa, LoadingRefusesOtherKeys) {
  // The size is read as a size_t from a variable argument list, so a plain int here would be
  // undefined behaviour. A key larger than 2048 bits shows that the size test is exact and not a
  // minimum.
  EVP_PKEY* big = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{4096});
  ASSERT_NE(big, nullptr);
  const Bytes valid = der_string_from_signing_key(pair_->first);
  struct Case {
    const char* what;
    Bytes der;
    const char* message;  // nullptr: any ValueError
  } cases[] = {
      {"1024 bits", der_string_from_signing_key(small_->first), "Private Key must be 2048 bits"},
      {"4096 bits", pkcs8_of(big), "Private Key must be 2048 bits"},
      {"Ed25519", pkcs8_of(ed25519_), "Private Key did not decode to an RSA key"},
      // The cheap tests come before the consistency check.
      {"inconsistent 1024 bits", inconsistent_copy(small_->first.get()),
       "Private Key must be 2048 bits"},
      {"inconsistent 2048 bits", inconsistent_copy(pair_->first.get()), nullptr},
      {"public key", der_string_from_verifying_key(pair_->second), nullptr},
      {"trailing byte", valid + "\0"_b, nullptr},
      {"truncated", valid.substr(0, valid.size() - 1), nullptr},
      {"empty", Bytes(), nullptr},
      {"garbage", Bytes("not a key at all"), nullptr},
  };
  // The table already holds the encoded bytes of `big`, so the handle is no longer needed.
  EVP_PKEY_free(big);
  for (const auto& c : cases) {
    const std::string got =
        thrown_text<ValueError>([&] { create_signing_keypair_from_string(c.der); });
    if (c.message) {
      EXPECT_EQ(got, c.message) << c.what;
    } else {
      // These inputs fail inside decoding or the consistency check, so the test asks just that a
      // ValueError was thrown and leaves its wording open.
      EXPECT_NE(got, "no error") << c.what;
    }
  }
}

TEST_F(Rsa, VerifyingKeyLoadingRefusesOtherInput) {
  // A well-formed key of the wrong algorithm is told apart from bytes that do not decode: the
  // first gives AssertionError, the inputs below ValueError, including a valid private key in its
  // own container.
  EXPECT_THROW(create_verifying_key_from_string(spki_of(ed25519_)), AssertionError);
  const Bytes pub = der_string_from_verifying_key(pair_->second);
  for (const Bytes& der : {Bytes(), pub.substr(0, 100), pub + "x"_b, Bytes("garbage"),
                           der_string_from_signing_key(pair_->first)}) {
    EXPECT_THROW(create_verifying_key_from_string(der), ValueError) << der.size();
  }
}

TEST_F(Rsa, RefusesKeyHandlesOfAnotherKind) {
  // The wrapper below takes over one reference and drops it at the end of the test; without this
  // extra one the fixture would later free a dead handle.
  EVP_PKEY_up_ref(ed25519_);
  const PrivateKey ed_priv(ed25519_);
  const PublicKey ed_pub(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  // Default-constructed handles hold no key, and the messages name their kind as NoneType.
  const PrivateKey none_priv;
  const PublicKey none_pub;
  // A genuine signature, so the refusals below can only be about the kind of key.
  const Bytes sig = sign_data(pair_->first, "x"_b);
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { sign_data(ed_priv, "x"_b); },
       "private_key must be an RSAPrivateKey not Ed25519PrivateKey"},
      {[&] { der_string_from_signing_key(ed_priv); },
       "private_key must be an RSAPrivateKey not Ed25519PrivateKey"},
      {[&] { sign_data(none_priv, "x"_b); }, "private_key must be an RSAPrivateKey not NoneType"},
      {[&] { verify_signature(ed_pub, sig, "x"_b); },
       "public_key must be an RSAPublicKey not Ed25519PublicKey"},
      {[&] { der_string_from_verifying_key(ed_pub); },
       "public_key must be an RSAPublicKey not Ed25519PublicKey"},
      {[&] { verify_signature(none_pub, sig, "x"_b); },
       "public_key must be an RSAPublicKey not NoneType"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrown_text<ValueError>(c.call), c.message);
}

}  // namespace
}  // namespace orvanta::crypto::rsa
