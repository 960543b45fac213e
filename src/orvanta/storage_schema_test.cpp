/*
 * Checks at compile time that keys, secrets and share numbers of one kind cannot be turned into
 * another or compared when they must not be, and at run time that each accepts just its own range
 * of values. The static assertions fail the build itself, so the tests below them deal with sizes,
 * error texts and ordering. Two templates carry the repeated work: one tries a kind around its
 * exact size, the other turns a refusal into its message.
 */
#include "orvanta/storage_schema.h"

#include <gtest/gtest.h>

#include <concepts>
#include <type_traits>

namespace orvanta {
namespace {

// Keys of different kinds never stand in for each other, nor for bytes.
static_assert(!std::is_convertible_v<LeaseRenewSecret, LeaseCancelSecret>);
static_assert(!std::is_convertible_v<LeaseCancelSecret, LeaseRenewSecret>);
static_assert(!std::is_convertible_v<WriteEnablerSecret, LeaseRenewSecret>);
// Constructibility is the stronger check: the constructors are explicit, so a conversion test
// alone would still pass if one secret could be built from another by an explicit call.
static_assert(!std::is_constructible_v<LeaseRenewSecret, LeaseCancelSecret>);
static_assert(!std::is_convertible_v<Bytes, StorageIndex>);
static_assert(!std::is_convertible_v<StorageIndex, BytesView>);
static_assert(!std::is_convertible_v<Nodeid, StorageIndex>);
static_assert(!std::is_convertible_v<int, ShareNum>);
static_assert(!std::is_constructible_v<WriteKey, ReadKey>);
static_assert(!std::is_constructible_v<ReadKey, WriteKey>);
static_assert(!std::is_constructible_v<StorageIndex, ReadKey>);
static_assert(!std::is_convertible_v<ServerId, Bytes>);
// Secrets and keys are compared only in constant time, on their bytes.
static_assert(!std::equality_comparable<LeaseRenewSecret>);
static_assert(!std::equality_comparable<WriteEnablerSecret>);
static_assert(!std::equality_comparable<WriteKey>);
static_assert(!std::equality_comparable<ReadKey>);
static_assert(!std::equality_comparable<EncPrivkey>);
static_assert(std::totally_ordered<StorageIndex>);
static_assert(std::totally_ordered<Fingerprint>);
static_assert(std::totally_ordered<ServerId>);

// For a 16-byte kind this accepts 16 bytes and tries 0, 15 and 17, the empty input and both sides
// of the limit.
template <class Key>
void expect_exact_size(size_t size, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(Key(Bytes(size, 7)).bytes(), Bytes(size, 7));
  for (size_t wrong : {size_t{0}, size - 1, size + 1}) {
    try {
      Key k(Bytes(wrong, 'x'));
      ADD_FAILURE() << wrong << " bytes accepted";
    } catch (const ValueError& e) {
      // Position 0 means that the message starts with the name of the kind, so an error from a
      // mixed-up tag fails here.
      EXPECT_EQ(std::string(e.what()).find(what), 0u) << e.what();
    }
  }
}

TEST(StorageSchema, KeysAreBuiltOnlyFromTheirExactSize) {
  expect_exact_size<StorageIndex>(16, "storage index");
  expect_exact_size<Nodeid>(20, "nodeid value");
  expect_exact_size<LeaseRenewSecret>(32, "renew secret");
  expect_exact_size<LeaseCancelSecret>(32, "cancel secret");
  expect_exact_size<WriteEnablerSecret>(32, "write enabler");
  expect_exact_size<WriteKey>(16, "write key");
  expect_exact_size<ReadKey>(16, "read key");
  expect_exact_size<Fingerprint>(32, "fingerprint");
}

TEST(StorageSchema, KindsWithoutASizeTakeAnyLength) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{1216}}) {
    EXPECT_EQ(EncPrivkey(Bytes(n, 'e')).bytes(), Bytes(n, 'e'));
    EXPECT_EQ(ServerId(Bytes(n, 's')).bytes(), Bytes(n, 's'));
  }
  EXPECT_LT(ServerId(Bytes("v0-a")), ServerId(Bytes("v0-b")));
}

template <class Key>
std::string refusal(Bytes b) {
  try {
    Key k(std::move(b));
  } catch (const ValueError& e) {
    return e.what();
  }
  // Reached only if the constructor did not throw; the text matches none of the expected messages,
  // so a wrongly accepted key fails the comparison.
  return "accepted";
}

TEST(StorageSchema, RefusedSecretsAndKeysAreNotEchoed) {
  const Bytes b("not-quite-a-secret");
  EXPECT_EQ(refusal<LeaseRenewSecret>(b), "renew secret must be 32 bytes long, not 18 bytes");
  EXPECT_EQ(refusal<WriteKey>(b), "write key must be 16 bytes long, not 18 bytes");
  EXPECT_EQ(refusal<ReadKey>(b), "read key must be 16 bytes long, not 18 bytes");
  // What is no secret is shown.
  EXPECT_EQ(refusal<StorageIndex>(b).find("storage index must be 16 bytes long, not b'not-"), 0u);
}

TEST(StorageSchema, ShareNumbersRunFrom0To255) {
  EXPECT_EQ(ShareNum(0).value(), 0);
  EXPECT_EQ(ShareNum(255).value(), 255);
  EXPECT_EQ(ShareNum().value(), 0);
  EXPECT_LT(ShareNum(3), ShareNum(10));
  EXPECT_EQ(to_string(ShareNum(42)), "42");
  // 1 << 40 has 32 zero low bits, so narrowed to int it would look like share 0; it is refused
  // because the range check reads the 64-bit argument.
  for (int64_t bad : {int64_t{-1}, int64_t{256}, int64_t{1} << 40})
    EXPECT_THROW(ShareNum{bad}, ValueError) << bad;
}

}  // namespace
}  // namespace orvanta
