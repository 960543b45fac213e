/*
 * Exercises the key chain on real RSA pairs: private-key encryption and its reversal, the checks
 * on keys found in a share, the two process-wide caches, and the per-server and per-segment
 * secrets. The matching cases start from derive_mutable_keys and feed its write key, encrypted key
 * and fingerprint back into the share checks, first intact and then altered. The cache tests
 * repeat their calls in two passes, since a first answer may be computed and a later one
 * remembered, and the two must agree.
 */
#include "orvanta/mutable/keys.h"

#include <gtest/gtest.h>

#include "orvanta/crypto/aes.h"
#include "orvanta/crypto/error.h"
#include "orvanta/mutable/common.h"
#include "orvanta/testing/mutable.h"
#include "orvanta/util/hashutil.h"

namespace orvanta::mutable_ {
namespace {

using crypto::rsa::der_string_from_signing_key;
using crypto::rsa::der_string_from_verifying_key;

TEST(KeyChain, TheWriteKeyHolderGetsThePrivateKeyBackFromAShare) {
  const auto& kp = testing::test_keypair();
  const MutableKeys keys = derive_mutable_keys(kp);
  const Bytes der = der_string_from_signing_key(kp.first);
  // CTR mode adds no padding or header, so the ciphertext is exactly as long as the DER string.
  EXPECT_EQ(keys.encprivkey.bytes().size(), der.size());
  EXPECT_NE(keys.encprivkey.bytes(), der);
  EXPECT_EQ(decrypt_privkey(keys.writekey, keys.encprivkey), der);

  auto back = privkey_from_share(keys.writekey, keys.encprivkey);
  EXPECT_EQ(der_string_from_signing_key(back.first), der);
  const Bytes vk = der_string_from_verifying_key(kp.second);
  EXPECT_EQ(der_string_from_verifying_key(pubkey_from_share(keys.fingerprint, vk)), vk);
}

TEST(KeyChain, KeysThatDoNotMatchAreRefused) {
  const auto& kp = testing::test_keypair();
  const MutableKeys keys = derive_mutable_keys(kp);
  Bytes flipped = keys.encprivkey.bytes();
  // Under CTR a flipped ciphertext bit flips the same bit of the decrypted DER, so this damages
  // one bit of byte 100 and leaves the rest intact.
  flipped.set(100, flipped[100] ^ 1);
  EXPECT_THROW(privkey_from_share(keys.writekey, EncPrivkey(flipped)), BadShareError);
  EXPECT_THROW(privkey_from_share(WriteKey(Bytes(16, 'x')), keys.encprivkey), BadShareError);
  Bytes vk = der_string_from_verifying_key(kp.second);
  EXPECT_THROW(pubkey_from_share(Fingerprint(Bytes(32, 'f')), vk), BadShareError);

  // A smaller key, consistent with its own write key, is still refused.
  const auto small = crypto::rsa::create_signing_keypair(1024);
  const MutableKeys small_keys = derive_mutable_keys(small);
  try {
    privkey_from_share(small_keys.writekey, small_keys.encprivkey);
    ADD_FAILURE() << "no failure";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Private Key must be 2048 bits");
  }
}

TEST(KeyChain, EachVerificationKeyStringParsesToItsOwnKey) {
  const auto& kp = testing::test_keypair();
  const Bytes vk = der_string_from_verifying_key(kp.second);
  const Bytes signature = crypto::rsa::sign_data(kp.first, Bytes("signed"));
  // Other keys: the string with other bytes in its modulus.
  auto variant = [&](size_t i) {
    Bytes b = vk;
    // For i from 0 to 64 byte 100 alone tells the strings apart, while byte 101 stays 0x5a. The
    // high bits of i would matter from 256 on.
    b.set(100, static_cast<uint8_t>(i));
    b.set(101, static_cast<uint8_t>(i >> 8) ^ 0x5a);
    return b;
  };
  // More strings than are kept, twice over, each time the first one
  // between them: every one gives back its own key, parsed or kept.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto key = verifying_key(vk);
    EXPECT_NO_THROW(crypto::rsa::verify_signature(key, signature, Bytes("signed")));
    EXPECT_THROW(crypto::rsa::verify_signature(key, signature, Bytes("signeD")),
                 crypto::BadSignature);
    // The bound is inclusive, so 65 other strings pass through a cache of 64 and some must be
    // dropped and parsed again in the second pass.
    for (size_t i = 0; i <= VERIFYING_KEYS_KEPT; ++i) {
      const Bytes other = variant(i);
      ASSERT_EQ(der_string_from_verifying_key(verifying_key(other)), other) << i;
      ASSERT_EQ(der_string_from_verifying_key(verifying_key(vk)), vk) << i;
    }
  }
  // A string that does not parse is refused each time it comes.
  const Bytes cut = vk.substr(0, vk.size() - 1);
  // The second call shows that a failed parse leaves nothing behind that a later call could return
  // as a key.
  EXPECT_THROW(verifying_key(cut), ValueError);
  EXPECT_THROW(verifying_key(cut), ValueError);
}

TEST(KeyChain, ASignatureFoundGoodVouchesForNothingElse) {
  const auto& kp = testing::test_keypair();
  const auto key = verifying_key(der_string_from_verifying_key(kp.second));
  const Bytes prefix("a signed prefix");
  const Bytes signature = crypto::rsa::sign_data(kp.first, prefix);
  Bytes bent = signature;
  bent.set(7, bent[7] ^ 1);
  const auto other = crypto::rsa::create_signing_keypair(1024);
  // Each case twice: the second answer may come from what the first found.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // The good triple goes first, so it can already be remembered when the near misses below
    // arrive. They change the signature, the prefix and the key in turn, so a cache lookup that
    // ignored one of the three would show up here.
    EXPECT_NO_THROW(verify_prefix_signature(key, signature, prefix));
    EXPECT_THROW(verify_prefix_signature(key, bent, prefix), crypto::BadSignature);
    EXPECT_THROW(verify_prefix_signature(key, signature, Bytes("a signed prefiX")),
                 crypto::BadSignature);
    EXPECT_THROW(verify_prefix_signature(other.second, signature, prefix), crypto::BadSignature);
  }
}

TEST(KeyChain, ServerSecretsDependOnTheServerSeed) {
  const WriteKey writekey(Bytes(16, 'k'));
  const StorageIndex si(Bytes(16, 'i'));
  const Bytes seed_a(20, 'a'), seed_b(20, 'b');
  EXPECT_NE(make_write_enabler(writekey, seed_a).bytes(),
            make_write_enabler(writekey, seed_b).bytes());
  auto [renew_a, cancel_a] = make_lease_secrets(Bytes(32, 'r'), Bytes(32, 'c'), si, seed_a);
  auto [renew_b, cancel_b] = make_lease_secrets(Bytes(32, 'r'), Bytes(32, 'c'), si, seed_b);
  EXPECT_NE(renew_a.bytes(), renew_b.bytes());
  EXPECT_NE(renew_a.bytes(), cancel_a.bytes());
  // The same inputs must give the same secret again, or a client could not renew a lease it made
  // earlier.
  EXPECT_EQ(make_lease_secrets(Bytes(32, 'r'), Bytes(32, 'c'), si, seed_a).first.bytes(),
            renew_a.bytes());
  // A seed of the wrong length is an error, not a secret.
  EXPECT_ANY_THROW(make_write_enabler(writekey, Bytes(19, 'a')));
}

TEST(KeyChain, SegmentsOfOneFileHaveKeysOfTheirOwnSalts) {
  const ReadKey readkey(Bytes(16, 'r'));
  EXPECT_EQ(segment_key(Bytes(16, 's'), readkey).size(), 16u);
  // The read key is the same on both sides, so the difference comes from the salt alone.
  EXPECT_NE(segment_key(Bytes(16, 's'), readkey), segment_key(Bytes(16, 't'), readkey));
}

}  // namespace
}  // namespace orvanta::mutable_
