/*
 * Checks the key exchange and the message encryption built on its result, against fixed vectors
 * and by the properties they must keep. A fixed entropy source makes the exchange repeatable for
 * the vectors; the other exchange tests use the default random source. Every exchange here calls
 * start() before finish(), as the class demands.
 */
#include "platform/wormhole/spake2.h"

#include <gtest/gtest.h>

#include "platform/testing/hex.h"
#include "platform/wormhole/errors.h"
#include "platform/wormhole/keys.h"

namespace platform::wormhole {
namespace {

using platform::testing::hex;
using platform::testing::unhex;

// Bytes start, start+1, ... as the random source.
Spake2Symmetric::Entropy counting_from(int start) {
  return [start](size_t n) {
    Bytes b;
    // The cast wraps after 255. For the 64 bytes that start() asks for, the sources used below
    // give 0 to 63 and 100 to 163.
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(start + i));
    return b;
  };
}

const Bytes kCode("4-purple-sausages");
const Bytes kAppid("quarn-vesk.net/invite/v1");

// Values from an independent SPAKE2 implementation, fed the same random bytes.
TEST(Spake2, MatchesAnIndependentImplementation) {
  EXPECT_EQ(hex(Spake2Symmetric::blinding_element()),
            "6f00dae87c1be1a73b5922ef431cd8f57879569c222d22b1cd71e8546ab8e6f1");
  Spake2Symmetric a(kCode, kAppid, counting_from(0));
  Spake2Symmetric b(kCode, kAppid, counting_from(100));
  Bytes ma = a.start(), mb = b.start();
  EXPECT_EQ(hex(ma), "5316de5b04d94e269258bc5a09ec1ddf55687fe3251b651296a77ea7a8ff3c70fd");
  EXPECT_EQ(hex(mb), "53b671b657405842a0023326de3559c197c62160a8b01d2cbd4bab1549a8a623c0");
  Bytes key = a.finish(mb);
  EXPECT_EQ(hex(key), "9b2814d45e8c965872d0bfd3edc0c5f7e855308945eb597d5ff69d082b3fa45b");
  // The vector is compared with one side only; this ties the other side to it.
  EXPECT_EQ(b.finish(ma), key);
}

// Neither a wrong password nor another identity makes finish() throw: both sides get a key, and
// only comparing the two shows the difference. The identity enters just the final hash, so the
// third case covers that part alone.
TEST(Spake2, KeysAgreeOnlyForTheSamePasswordAndIdentity) {
  struct Case {
    const char *pw_b, *id_b;
    bool same;
  } cases[] = {
      {"4-purple-sausages", "quarn-vesk.net/invite/v1", true},
      {"4-purple-sausage", "quarn-vesk.net/invite/v1", false},
      {"4-purple-sausages", "other/app", false},
  };
  for (const Case& c : cases) {
    Spake2Symmetric a(kCode, kAppid), b(Bytes(c.pw_b), Bytes(c.id_b));
    Bytes ma = a.start(), mb = b.start();
    EXPECT_EQ(a.finish(mb) == b.finish(ma), c.same) << c.pw_b << " " << c.id_b;
  }
}

TEST(Spake2, RefusesMalformedPeerMessages) {
  // Comes from a separate party with its own random scalar, so each variant below fails for its
  // defect and not as a reflection.
  Bytes valid = Spake2Symmetric(kCode, kAppid).start();
  Bytes wrong_side = valid;
  wrong_side.set(0, 'A');
  // 01 followed by 31 zero bytes encodes y = 1, the identity: a point on the curve that must still
  // be refused.
  Bytes identity = Bytes("S") + unhex("01" + std::string(62, '0'));
  Bytes not_on_curve = Bytes("S") + unhex("02" + std::string(62, '0'));
  // The first entry is one byte short of the required 33.
  for (const Bytes& m : {valid.substr(0, 32), wrong_side, identity, not_on_curve}) {
    Spake2Symmetric a(kCode, kAppid);
    // Without this call finish() would throw AssertionError and the message would not be looked
    // at.
    a.start();
    EXPECT_THROW(a.finish(m), ProtocolError) << hex(m);
  }
  Spake2Symmetric a(kCode, kAppid);
  Bytes own = a.start();
  EXPECT_THROW(a.finish(own), ProtocolError);
}

// Values from the independent implementation's phase-key derivation and
// secret box, for the key 00 01 .. 1f, the side "abcdef0123", the phase
// "version" and an all-zero nonce.
TEST(PhaseKeys, MatchAnIndependentImplementation) {
  Bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes k = derive_phase_key(key, "abcdef0123", "version");
  EXPECT_EQ(hex(k), "fb0634a65fc823a06c93860cac98f8281255f0d897e9024984e68715b7cdf94b");
  Bytes plaintext(R"({"app_versions": {}})");
  // The explicit nonce makes the output repeatable. The box is 24 + 16 + 20 = 60 bytes, and its
  // first 24 are the zero nonce.
  Bytes box = encrypt_data(k, plaintext, Bytes(24, 0));
  EXPECT_EQ(hex(box),
            "000000000000000000000000000000000000000000000000b744d7c2df7466868affdd287f862a8c0b7d0a"
            "5e8db1570507e3707d09e7e445d1480a06");
  EXPECT_EQ(decrypt_data(k, box), plaintext);
  // Changing one character of the side, or the phase, must give another key.
  EXPECT_NE(derive_phase_key(key, "abcdef0124", "version"), k);
  EXPECT_NE(derive_phase_key(key, "abcdef0123", "0"), k);
}

TEST(PhaseKeys, BoxesOpenOnlyIntactAndUnderTheirKey) {
  Bytes k1(32, 1), k2(32, 2);
  Bytes box = encrypt_data(k1, Bytes("hello"));
  EXPECT_EQ(decrypt_data(k1, box), Bytes("hello"));
  EXPECT_NE(encrypt_data(k1, Bytes("hello")), box);  // a fresh nonce each time
  EXPECT_THROW(decrypt_data(k2, box), WrongPasswordError);
  // 44 of 45 bytes remain, which passes the length check and fails in authentication.
  EXPECT_THROW(decrypt_data(k1, box.substr(0, box.size() - 1)), WrongPasswordError);
  // 39 bytes is one below the 40 of nonce and tag, so the length check refuses it before anything
  // is opened.
  EXPECT_THROW(decrypt_data(k1, box.substr(0, 39)), WrongPasswordError);
  Bytes flipped = box;
  // Byte 30 lies in the tag, which takes up bytes 24 to 39.
  flipped.set(30, flipped[30] ^ 1);
  EXPECT_THROW(decrypt_data(k1, flipped), WrongPasswordError);
}

}  // namespace
}  // namespace platform::wormhole
