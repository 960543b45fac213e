/*
 * Checks the AES counter-mode handles against published vectors, a single-block ECB oracle and one
 * another. A handle keeps its key-stream position between calls, so a case that needs the stream
 * from its start creates a new handle. One whole-buffer call supplies the expected stream, which
 * chunked, offset and in-place calls must reproduce. The remaining cases cover refusals: key and
 * IV lengths, handles of the wrong kind, and output buffers that are too short or overlap the
 * input.
 */
#include "orvanta/crypto/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/testing/hex.h"
#include "platform/testing/thrown.h"

namespace orvanta::crypto::aes {
namespace {

using platform::testing::thrown_text;
using platform::testing::unhex;

// The block cipher alone, as the oracle for single key-stream blocks.
Bytes aes_block(BytesView key, BytesView block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Every size other than 16 selects AES-256, so the key must be 16 or 32 bytes long.
  const EVP_CIPHER* ecb = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  Bytes out(16, 0);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, ecb, key.udata(), nullptr, nullptr), 1);
  // With padding off, the single full block is complete after the update and no final call is
  // needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.udata(), &n, block.udata(), 16), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Byte i is (7i + 3) mod 256: i = 36 gives 255 and i = 37 wraps to 6. Because 7 is odd, the values
// repeat only after 256 bytes, so a chunk taken from the wrong place shows up.
Bytes pattern(size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i * 7 + 3));
  return b;
}

const Bytes KEY16 = unhex("2b7e151628aed2a6abf7158809cf4f3c");

TEST(Aes, KnownAnswerVectors) {
  // NIST SP 800-38A, F.5.1 and F.5.5.
  const Bytes counter = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  // Four blocks: at the second one the counter's last two bytes go from feff to ff00, so these
  // vectors already cross a one-byte carry.
  const Bytes plaintext = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct Case {
    const char* key;
    const char* ciphertext;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const auto& c : cases) {
    const Bytes key = unhex(c.key), expected = unhex(c.ciphertext);
    auto enc = create_encryptor(key, counter);
    EXPECT_EQ(encrypt_data(enc, plaintext), expected) << c.key;
    auto dec = create_decryptor(key, counter);
    EXPECT_EQ(decrypt_data(dec, expected), plaintext) << c.key;
  }
}

TEST(Aes, DefaultIvStartsAtZeroCounter) {
  auto enc = create_encryptor(KEY16);
  // Counter mode XORs the key stream into the data, so encrypting zeros returns the key stream
  // itself.
  EXPECT_EQ(encrypt_data(enc, Bytes(16, 0)), aes_block(KEY16, Bytes(16, 0)));
}

TEST(Aes, CounterCarriesThroughAllSixteenBytes) {
  // The second key-stream block is AES(IV + 1), the sum over the whole block.
  struct Case {
    // The rows carry out of the low 4 bytes, the low 8 bytes and the low 15 bytes; the last wraps
    // the whole block to zero.
    const char* iv;
    const char* next;
  } cases[] = {
      {"000000000000000000000000ffffffff", "00000000000000000000000100000000"},
      {"0000000000000000ffffffffffffffff", "00000000000000010000000000000000"},
      {"00ffffffffffffffffffffffffffffff", "01000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
  };
  const Bytes key32 = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  for (const Bytes& key : {KEY16, key32}) {
    for (const auto& c : cases) {
      auto enc = create_encryptor(key, unhex(c.iv));
      // Two blocks of zeros expose the key stream for the IV and for the counter that follows it.
      const Bytes stream = encrypt_data(enc, Bytes(32, 0));
      EXPECT_EQ(stream.substr(0, 16), aes_block(key, unhex(c.iv))) << c.iv;
      EXPECT_EQ(stream.substr(16), aes_block(key, unhex(c.next))) << c.iv;
    }
  }
}

TEST(Aes, ChunkedCallsContinueTheKeyStream) {
  const Bytes data = pattern(1000);
  auto whole = create_encryptor(KEY16);
  const Bytes expected = encrypt_data(whole, data);

  // Ten bytes leave six unused in the first key-stream block; the second call must use those six
  // rather than start a new block.
  auto ten_then_six = create_encryptor(KEY16);
  Bytes sixteen = encrypt_data(ten_then_six, data.view().substr(0, 10));
  sixteen += encrypt_data(ten_then_six, data.view().substr(10, 6));
  EXPECT_EQ(sixteen, expected.substr(0, 16));

  auto enc = create_encryptor(KEY16);
  Bytes pieces;
  size_t pos = 0;
  // The steps add up to 468, and the call after the loop takes the other 532 bytes. They stop
  // inside, on and just past block boundaries, and the zero steps show that an empty call does not
  // move the position.
  for (size_t step : {0, 1, 15, 16, 17, 0, 31, 33, 100, 255}) {
    pieces += encrypt_data(enc, data.view().substr(pos, step));
    pos += step;
  }
  pieces += encrypt_data(enc, data.view().substr(pos));
  EXPECT_EQ(pieces, expected);
}

TEST(Aes, HandleAtOffsetMatchesTheStreamFromZero) {
  auto whole = create_encryptor(KEY16);
  // Long enough for the largest offset below: 65537 + 100 = 65637 bytes.
  const Bytes stream = encrypt_data(whole, Bytes(70000, 0));
  // Offsets on both sides of block boundaries; 17, for example, is one byte into the second block.
  for (uint64_t offset : {0, 1, 15, 16, 17, 4095, 4096, 65537}) {
    auto enc = create_encryptor_at(KEY16, offset);
    EXPECT_EQ(encrypt_data(enc, Bytes(100, 0)), stream.substr(offset, 100)) << offset;
    auto dec = create_decryptor_at(KEY16, offset);
    EXPECT_EQ(decrypt_data(dec, stream.view().substr(offset, 100)), Bytes(100, 0)) << offset;
  }
}

TEST(Aes, IntoCallerBufferAndInPlace) {
  const Bytes data = pattern(300);
  auto reference = create_encryptor(KEY16);
  const Bytes expected = encrypt_data(reference, data);

  // The filler 0xee makes a write into the 100 spare bytes visible.
  std::vector<uint8_t> out(400, 0xee);
  auto enc = create_encryptor(KEY16);
  encrypt_into(enc, data, out);
  EXPECT_EQ(Bytes(out.data(), 300), expected);
  EXPECT_EQ(out[300], 0xee);  // nothing written past the input's length

  Bytes buffer = data;
  auto in_place = create_encryptor(KEY16);
  // Input and output start at the same address, which is accepted; an output shifted by one byte
  // is refused in the overlap case further down.
  encrypt_into(in_place, buffer, {buffer.udata(), buffer.size()});
  EXPECT_EQ(buffer, expected);
  auto dec = create_decryptor(KEY16);
  decrypt_into(dec, buffer, {buffer.udata(), buffer.size()});
  EXPECT_EQ(buffer, data);
}

TEST(Aes, RefusesBadKeysAndIvs) {
  // 24 bytes is a valid AES-192 key length, yet it is refused like the others.
  for (size_t n : {0, 1, 15, 17, 24, 31, 33, 64}) {
    // Calls through a function pointer cannot use default arguments, so the IV is passed
    // explicitly.
    for (auto create : {create_encryptor, create_decryptor}) {
      try {
        create(Bytes(n, 1), DEFAULT_IV);
        ADD_FAILURE() << n;
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Key must be 16 or 32 bytes long");
      }
    }
  }
  for (size_t n : {0, 8, 15, 17, 32}) {
    try {
      create_encryptor(KEY16, Bytes(n, 0));
      ADD_FAILURE() << n;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "IV must be 16 bytes long");
    }
  }
}

TEST(Aes, RefusesHandlesOfTheWrongKind) {
  auto enc = create_encryptor(KEY16);
  auto dec = create_decryptor(KEY16);
  CipherContext empty;
  auto moved = create_encryptor(KEY16);
  // After the move, `moved` must be refused with the same message as the default-constructed
  // handle.
  CipherContext taker = std::move(moved);
  uint8_t buf[4];
  const Bytes data("abcd");
  struct Case {
    // The lambdas capture the handles by reference, so those must outlive this table.
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { decrypt_data(enc, data); }, "'decryptor' must be created with create_decryptor()"},
      {[&] { encrypt_data(dec, data); }, "'encryptor' must be created with create_encryptor()"},
      {[&] { decrypt_into(enc, data, buf); },
       "'decryptor' must be created with create_decryptor()"},
      {[&] { encrypt_into(dec, data, buf); },
       "'encryptor' must be created with create_encryptor()"},
      {[&] { encrypt_data(empty, data); }, "'encryptor' must be a CipherContext"},
      {[&] { decrypt_data(empty, data); }, "'decryptor' must be a CipherContext"},
      {[&] { encrypt_data(moved, data); }, "'encryptor' must be a CipherContext"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrown_text<ValueError>(c.call), c.message);

  // A refused call consumes no key stream.
  auto fresh = create_encryptor(KEY16);
  EXPECT_EQ(encrypt_data(enc, data), encrypt_data(fresh, data));
}

TEST(Aes, RefusesShortOrOverlappingOutput) {
  auto enc = create_encryptor(KEY16);
  Bytes buffer = pattern(64);
  // One byte short is enough to be refused; the shared start address is not the cause, since
  // in-place use is allowed.
  EXPECT_EQ(thrown_text<ValueError>([&] {
              encrypt_into(enc, buffer, {buffer.udata(), 63});
            }),
            "Output buffer is shorter than the input");
  // The lengths match, but input bytes 0 to 31 and output bytes 1 to 32 share 31 positions, so
  // writing would overwrite input still to be read.
  EXPECT_EQ(thrown_text<ValueError>([&] {
              encrypt_into(enc, buffer.view().substr(0, 32), {buffer.udata() + 1, 32});
            }),
            "Output buffer overlaps the input");
}

}  // namespace
}  // namespace orvanta::crypto::aes
