/*
 * Checks the tagged hashing against independent computations, fixed vectors and its own rules. The
 * early tests rebuild the framing by hand and hash it with plain OpenSSL calls, then compare
 * one-shot and incremental use. A table of golden values pins the derivations byte for byte, so a
 * changed tag, argument order or length shows up. The rest covers refused arguments with their
 * exact messages, equality of secrets, and the two functions that do not use the tagged
 * construction.
 */
#include "orvanta/util/hashutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "orvanta/util/netstring.h"
#include "platform/testing/hex.h"

namespace orvanta::util {
namespace {

using platform::testing::hex;

// SHA256(SHA256(x)) computed directly with OpenSSL, independent of the hasher.
Bytes sha256d(BytesView x) {
  // The one-shot SHA256 calls share neither the context handling nor the framing of the code under
  // test.
  unsigned char h1[32], h2[32];
  SHA256(x.udata(), x.size(), h1);
  SHA256(h1, 32, h2);
  return Bytes(h2, 32);
}

Bytes seq(int from, int n) {
  Bytes b;
  // Values count up from the start, so seq(200, 20) is 200 to 219; the cast would wrap past 255,
  // which no input here reaches.
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(from + i));
  return b;
}

TEST(TaggedHash, IsDoubleSha256OfFramedTagAndValue) {
  // The 3 is the tag's length; the value follows with no length and no closing comma.
  Bytes framed = "3:tag,value"_b;
  EXPECT_EQ(tagged_hash("tag"_b, "value"_b), sha256d(framed));
  // Truncation must give a prefix of the full digest, not a different hash.
  EXPECT_EQ(tagged_hash("tag"_b, "value"_b, 16), sha256d(framed).substr(0, 16));
  EXPECT_EQ(tagged_hash("tag"_b, "value"_b, 0).size(), 32u);
  // Three frames with lengths 1, 2 and 1, the tag first and the values in argument order.
  EXPECT_EQ(tagged_pair_hash("t"_b, "ab"_b, "c"_b), sha256d("1:t,2:ab,1:c,"_b));
}

TEST(TaggedHash, PairFramesEachValue) {
  // Both pairs join to "abc", so the frames alone tell them apart.
  EXPECT_NE(tagged_pair_hash("t"_b, "ab"_b, "c"_b), tagged_pair_hash("t"_b, "a"_b, "bc"_b));
}

TEST(TaggedHash, TruncationBeyondDigestIsRefused) {
  // 33 is the first length past the 32-byte digest, and the hasher's constructor refuses it.
  EXPECT_THROW(tagged_hash("t"_b, "v"_b, 33), AssertionError);
}

TEST(SHA256dHasher, PiecesConcatenateAndDigestIsCached) {
  Bytes data = seq(0, 200);
  SHA256dHasher h = tagged_hasher("tag"_b, 16);
  // The cut after 7 bytes and the empty piece that follows must leave no trace in the digest.
  h.update(data.view().substr(0, 7));
  h.update(BytesView());
  h.update(data.view().substr(7));
  Bytes d = h.digest();
  EXPECT_EQ(d, tagged_hash("tag"_b, data, 16));
  EXPECT_EQ(h.digest(), d);
  EXPECT_THROW(h.update("more"_b), AssertionError);
  // The refused update threw before touching anything, so the cached digest still stands.
  EXPECT_EQ(h.digest(), d);

  // The move has to carry the cached digest along, because the context it also takes over is
  // already finalized.
  SHA256dHasher moved = std::move(h);
  EXPECT_EQ(moved.digest(), d);
}

TEST(SHA256dHasher, IncrementalFormsMatchOneShotForms) {
  // std::function lets plain functions and the capturing convergence lambdas sit in one table.
  struct Case {
    const char* name;
    std::function<SHA256dHasher()> hasher;
    std::function<Bytes(BytesView)> hash;
  };
  Bytes cv = "secret"_b;
  std::vector<Case> cases = {
      {"block", block_hasher, block_hash},
      {"uri_extension", uri_extension_hasher, uri_extension_hash},
      {"plaintext", plaintext_hasher, plaintext_hash},
      {"crypttext", crypttext_hasher, crypttext_hash},
      {"crypttext_segment", crypttext_segment_hasher, crypttext_segment_hash},
      {"plaintext_segment", plaintext_segment_hasher, plaintext_segment_hash},
      {"convergence", [&] { return convergence_hasher(2, 5, 1000, cv); },
       [&](BytesView d) { return convergence_hash(2, 5, 1000, d, cv); }},
  };
  Bytes data = seq(3, 150);
  for (const auto& c : cases) {
    SHA256dHasher h = c.hasher();
    // The 150 bytes go in as pieces of 64, 64 and 22; the last substr stops at the end of the
    // data.
    for (size_t i = 0; i < data.size(); i += 64) h.update(data.view().substr(i, 64));
    EXPECT_EQ(h.digest(), c.hash(data)) << c.name;
  }
}

TEST(Tags, AreDistinct) {
  std::vector<BytesView> tags = {
      STORAGE_INDEX_TAG,
      BLOCK_TAG,
      UEB_TAG,
      PLAINTEXT_TAG,
      CIPHERTEXT_TAG,
      CIPHERTEXT_SEGMENT_TAG,
      PLAINTEXT_SEGMENT_TAG,
      CONVERGENT_ENCRYPTION_TAG,
      CLIENT_RENEWAL_TAG,
      CLIENT_CANCEL_TAG,
      FILE_RENEWAL_TAG,
      FILE_CANCEL_TAG,
      BUCKET_RENEWAL_TAG,
      BUCKET_CANCEL_TAG,
      MUTABLE_WRITEKEY_TAG,
      MUTABLE_WRITE_ENABLER_MASTER_TAG,
      MUTABLE_WRITE_ENABLER_TAG,
      MUTABLE_PUBKEY_TAG,
      MUTABLE_READKEY_TAG,
      MUTABLE_DATAKEY_TAG,
      MUTABLE_STORAGEINDEX_TAG,
      DIRNODE_CHILD_WRITECAP_TAG,
      DIRNODE_CHILD_SALT_TAG,
      BACKUPDB_DIRHASH_TAG,
      MERKLE_EMPTY_LEAF_TAG,
      MERKLE_INTERNAL_NODE_TAG,
      MUTABLE_CONTAINER_HEADER_TAG,
  };
  // A repeated tag would collapse in the set and make it smaller than the list. Two uses sharing a
  // tag would give equal hashes for equal input. The list is kept by hand, so a new tag has to be
  // added here to be covered.
  std::set<BytesView> unique(tags.begin(), tags.end());
  EXPECT_EQ(unique.size(), tags.size());
}

// Every derivation pinned for fixed inputs. These values enter stored and
// exchanged data: a change here breaks every existing grid. The expected
// values were computed from the construction alone (framing and double
// SHA-256 written out separately), not from this code.
TEST(Derivations, GoldenVectors) {
  // The inputs are simple patterns with realistic lengths. The peer id must have 20 bytes, or the
  // bucket and write enabler functions would throw while the table is being built.
  Bytes key = seq(0, 16), data = "The quick brown fox"_b, sec(32, 7), si = seq(100, 16),
        peer = seq(200, 20), priv = "privkey-der"_b, pub = "pubkey-der"_b, wk = seq(50, 16),
        iv = seq(1, 16), rk = seq(70, 16), cv = "convergence-secret"_b;
  // The derivation runs when the table is filled, and the name identifies a failing row.
  struct Case {
    const char* name;
    Bytes actual;
    const char* expected;
  };
  // The expected text pins the length too: 32 hex digits for a 16-byte key, 64 for a full digest,
  // 40 for SHA-1 and 10 for the 5-byte header hash.
  std::vector<Case> cases = {
      {"storage_index_hash", storage_index_hash(key), "9b4119b9d24d474fc80a7e65dd5825db"},
      {"block_hash", block_hash(data),
       "2360ebbc89d4e281d6508f5abd22e446698403981bdbba3d349f9ad47b6e5c45"},
      {"uri_extension_hash", uri_extension_hash(data),
       "239b035d0683de5b8586b9f121457bc56143b3950776f99b007ee244e034681c"},
      {"plaintext_hash", plaintext_hash(data),
       "36c354add675af3ddae608a5ddc115fa37e42c14e0c306d107dccecce09ff92b"},
      {"crypttext_hash", crypttext_hash(data),
       "31a3d0e9931d6af4666c740af45f819fa512ee86b7c3b3773dff847eb5a87ef8"},
      {"crypttext_segment_hash", crypttext_segment_hash(data),
       "a343125e00574d2f3961b5e87cce9c253a6cf0cc3df062a029b967e2b131561c"},
      {"plaintext_segment_hash", plaintext_segment_hash(data),
       "ff5c2e57149333351096b7701e2dd0682d7cd9d1652dab95a5847e02e2b6d1a5"},
      {"convergence_hash", convergence_hash(3, 10, 131072, data, cv),
       "292d350f87c60d27b12c6e7b3b592024"},
      {"my_renewal_secret_hash", my_renewal_secret_hash(sec),
       "e90c3b0d60d0b5614febea41e9c40e3cc9c5d84cafb597b0fbd37a6764c7bda9"},
      {"my_cancel_secret_hash", my_cancel_secret_hash(sec),
       "2b5f738fb72ab140bc8b801000c6c0667593bf7dff83e3eae33b33bb6cd6366d"},
      {"file_renewal_secret_hash", file_renewal_secret_hash(sec, si),
       "d7abbeefd535e2c5dab8b97b7764c1dd57b5c271cb375abae8a3953136664195"},
      {"file_cancel_secret_hash", file_cancel_secret_hash(sec, si),
       "6da0fb9db926aeaff541a81f419f92e1d2238d5c914d4a1165a2cd36ce739a90"},
      {"bucket_renewal_secret_hash", bucket_renewal_secret_hash(sec, peer),
       "a0da85099d3653375eccd8e638f846d29b1a8cd4b32abc183f1d9a3cd60806aa"},
      {"bucket_cancel_secret_hash", bucket_cancel_secret_hash(sec, peer),
       "69ab7783a24d5ba23ba33a2ba65e7c27b48b1d8d80834ca74143539193e58d96"},
      {"ssk_writekey_hash", ssk_writekey_hash(priv), "da97ff9e948bf711c6320aad1db7ed51"},
      {"ssk_write_enabler_master_hash", ssk_write_enabler_master_hash(wk),
       "45cbcf2b9bb89294e50fdb18f8250ee6769cebf4168d9eff0c770cbad66fa6ae"},
      {"ssk_write_enabler_hash", ssk_write_enabler_hash(wk, peer),
       "993ca18c51011c918fe1f7dd5e7f44a236ded874545f0fbfd4b1cb155b8ca5c8"},
      {"ssk_pubkey_fingerprint_hash", ssk_pubkey_fingerprint_hash(pub),
       "4019839c214f3bb33dad32d162b3b99b120be56889e880881e56df6e5837cca2"},
      {"ssk_readkey_hash", ssk_readkey_hash(wk), "bfcf3cd85479b2b6734d534bd2ed4776"},
      {"ssk_readkey_data_hash", ssk_readkey_data_hash(iv, rk), "9572211ef4ab281fbd18d451b43f9f4e"},
      {"ssk_storage_index_hash", ssk_storage_index_hash(rk), "f160af9adc060d3efb4f491006f739db"},
      {"mutable_rwcap_salt_hash", mutable_rwcap_salt_hash(data),
       "3537783e09963830c325c54ccc9bffb2"},
      {"mutable_rwcap_key_hash", mutable_rwcap_key_hash(iv, wk),
       "6da2a2f468e19b2c9a711464f77f91b9"},
      {"backupdb_dirhash", backupdb_dirhash(data),
       "d4e37064691dabfdcc6ef84360b27fcec47033b3d941de66adc221fec4a43a7d"},
      {"MERKLE_EMPTY_LEAF_TAG", tagged_hash(MERKLE_EMPTY_LEAF_TAG, "7"_b),
       "3384256b5f534eeea44d7c5b90974119a5f852abb2e05419ec4e58dede07c13e"},
      {"MERKLE_INTERNAL_NODE_TAG", tagged_pair_hash(MERKLE_INTERNAL_NODE_TAG, key, si),
       "988138def27921a45535b366c7949faefc881256419f691cc668ccea5b59b27d"},
      {"MUTABLE_CONTAINER_HEADER_TAG", tagged_hash(MUTABLE_CONTAINER_HEADER_TAG, data, 5),
       "981d7f70be"},
      {"permute_server_hash", permute_server_hash(si, peer),
       "8dfa975972fc8c38f310b2e7b2aab7e2f5d07f79"},
      {"hmac", hmac(key, data), "f80518d1a8a56494f06340df3cb193998a41dab76956b2a50a3d24f68b510925"},
  };
  // EXPECT_EQ continues after a mismatch, so one run lists all the rows that differ.
  for (const auto& c : cases) EXPECT_EQ(hex(c.actual), c.expected) << c.name;
}

TEST(Derivations, NodeSecretsUseTheSecretAsTag) {
  Bytes s = "lease secret"_b;
  EXPECT_EQ(my_renewal_secret_hash(s), tagged_hash(s, CLIENT_RENEWAL_TAG));
  // Guards the unusual argument order, since both orders would compile and return 32 bytes.
  EXPECT_NE(my_renewal_secret_hash(s), tagged_hash(CLIENT_RENEWAL_TAG, s));
  EXPECT_EQ(my_cancel_secret_hash(s), tagged_hash(s, CLIENT_CANCEL_TAG));
}

TEST(Derivations, ServerIdMustBe20Bytes) {
  Bytes secret(32, 1);
  // Empty, one byte short and one byte long: the lengths around the accepted 20.
  for (size_t len : {0u, 19u, 21u}) {
    Bytes peer(len, 9);
    // The three functions share one signature, so they can be looped over as function pointers;
    // the 32-byte secret serves as the first argument of each.
    for (auto f : {bucket_renewal_secret_hash, bucket_cancel_secret_hash, ssk_write_enabler_hash}) {
      try {
        f(secret, peer);
        ADD_FAILURE() << "accepted a server id of " << len << " bytes";
      } catch (const AssertionError& e) {
        // The length and then the rejected bytes must appear in the message, for example ", 19,
        // b'".
        EXPECT_THAT(e.what(), testing::HasSubstr(", " + std::to_string(len) + ", b'"));
      }
    }
  }
}

TEST(Convergence, TagFramesSecretAndParameters) {
  Bytes tag = convergence_hasher_tag(3, 10, 131072, "s"_b);
  // "1:s," is the framed secret, and 11 counts the characters of "3,10,131072". The leading
  // constant has no frame of its own at this stage.
  EXPECT_EQ(tag, Bytes(CONVERGENT_ENCRYPTION_TAG) + "1:s,11:3,10,131072,"_b);
  // The finished tag is used like any other: framed again, followed by the data and cut to 16
  // bytes.
  EXPECT_EQ(convergence_hash(3, 10, 131072, "data"_b, "s"_b), tagged_hash(tag, "data"_b, 16));
}

TEST(Convergence, ParametersAreCheckedInOrder) {
  struct Case {
    int64_t k, n;
    const char* message;
  };
  // The pairs 1, -1 and 0, 0 settle the order: the first breaks both of the first two rules and
  // reports k > n, the second passes k > n and reports the lower limit.
  for (const auto& c : std::vector<Case>{
           {0, 10, "k, n < 1 not allowed; k = 0, n = 10"},
           {4, 3, "k > n not allowed; k = 4, n = 3"},
           {0, 0, "k, n < 1 not allowed; k = 0, n = 0"},
           {1, -1, "k > n not allowed; k = 1, n = -1"},
           {257, 300, "k, n > 256 not allowed; k = 257, n = 300"},
           {3, 257, "k, n > 256 not allowed; k = 3, n = 257"},
       }) {
    try {
      // The exception comes while the tag is built, before a hasher exists, so no data is needed
      // to provoke it.
      convergence_hasher(c.k, c.n, 1000, "s"_b);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Both limits are inclusive: 256 and 1 are accepted, as is k equal to n, here with an empty
  // secret.
  EXPECT_NO_THROW(convergence_hash(256, 256, 1, "x"_b, ""_b));
  EXPECT_NO_THROW(convergence_hash(1, 1, 1, "x"_b, ""_b));
}

TEST(TimingSafeCompare, EqualOnlyForIdenticalValues) {
  Bytes a(32, 5);
  Bytes one_byte_off = a;
  // The difference sits in the last of the 32 bytes, so a comparison that stopped early would miss
  // it.
  one_byte_off.set(31, 6);
  EXPECT_TRUE(timing_safe_compare(a, Bytes(32, 5)));
  EXPECT_TRUE(timing_safe_compare(""_b, ""_b));
  EXPECT_FALSE(timing_safe_compare(a, one_byte_off));
  // A 31-byte prefix agrees in all the bytes it has, so the length alone must make the values
  // unequal.
  EXPECT_FALSE(timing_safe_compare(a, a.substr(0, 31)));
  EXPECT_FALSE(timing_safe_compare(a, ""_b));
}

TEST(Hmac, PadsAreAsLongAsTheKey) {
  Bytes data = "child writecap"_b;
  // A 64-byte key fills a whole SHA-256 block, where the construction is
  // the standard one.
  Bytes key64 = seq(0, 64);
  unsigned char out[32];
  unsigned int n = 0;
  // OpenSSL's own HMAC serves as the reference for this key length.
  HMAC(EVP_sha256(), key64.data(), 64, data.udata(), data.size(), out, &n);
  EXPECT_EQ(hmac(key64, data), Bytes(out, 32));

  // A 16-byte key is not padded: only its 16 bytes are XORed.
  Bytes key16 = seq(0, 16);
  Bytes ipad = key16, opad = key16;
  for (size_t i = 0; i < 16; ++i) {
    // The pads are built by hand at 16 bytes, then hashed in two plain passes: the inner over pad
    // and data, the outer over pad and inner digest.
    ipad.set(i, key16[i] ^ 0x36);
    opad.set(i, key16[i] ^ 0x5C);
  }
  unsigned char inner[32], outer[32];
  Bytes in = ipad + data;
  SHA256(in.udata(), in.size(), inner);
  Bytes o = opad + Bytes(inner, 32);
  SHA256(o.udata(), o.size(), outer);
  EXPECT_EQ(hmac(key16, data), Bytes(outer, 32));
  HMAC(EVP_sha256(), key16.data(), 16, data.udata(), data.size(), out, &n);
  // Standard HMAC extends a 16-byte key with zeros to 64 bytes, so 48 more pad bytes enter each
  // pass and the result differs. Replacing hmac() with the library call would fail here.
  EXPECT_NE(hmac(key16, data), Bytes(out, 32));
}

TEST(PermuteServerHash, IsSha1OfTheConcatenation) {
  Bytes a = "index"_b, b = "seed"_b;
  unsigned char out[20];
  // The 9 is 5 characters of "index" plus 4 of "seed", leaving out the literal's terminating zero.
  SHA1(reinterpret_cast<const unsigned char*>("indexseed"), 9, out);
  EXPECT_EQ(permute_server_hash(a, b), Bytes(out, 20));
}

}  // namespace
}  // namespace orvanta::util
