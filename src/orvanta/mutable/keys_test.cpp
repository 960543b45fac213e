#include "orvanta/mutable/keys.h"

#include <gtest/gtest.h>

#include "orvanta/crypto/aes.h"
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
  EXPECT_EQ(make_lease_secrets(Bytes(32, 'r'), Bytes(32, 'c'), si, seed_a).first.bytes(),
            renew_a.bytes());
  // A seed of the wrong length is an error, not a secret.
  EXPECT_ANY_THROW(make_write_enabler(writekey, Bytes(19, 'a')));
}

TEST(KeyChain, SegmentsOfOneFileHaveKeysOfTheirOwnSalts) {
  const ReadKey readkey(Bytes(16, 'r'));
  EXPECT_EQ(segment_key(Bytes(16, 's'), readkey).size(), 16u);
  EXPECT_NE(segment_key(Bytes(16, 's'), readkey), segment_key(Bytes(16, 't'), readkey));
}

}  // namespace
}  // namespace orvanta::mutable_
