/*
 * Checks that a matching prefix is removed, even with nothing after it, and that other inputs are
 * refused with an exact message.
 */
#include "orvanta/crypto/prefix.h"

#include <gtest/gtest.h>

#include "orvanta/crypto/error.h"

namespace orvanta::crypto {
namespace {

TEST(RemovePrefix, StripsOrRefuses) {
  EXPECT_EQ(remove_prefix("pub-v0-abc"_b, "pub-v0-"_b), "abc"_b);
  EXPECT_EQ(remove_prefix("v0-"_b, "v0-"_b), Bytes());
  for (const Bytes& s : {"priv-v0-abc"_b, "pub-v1-abc"_b, "pub-v0"_b, Bytes()}) {
    try {
      remove_prefix(s, "pub-v0-"_b);
      ADD_FAILURE() << repr(s);
    } catch (const BadPrefixError& e) {
      // repr supplies b'pub-v0-' and the message adds its own quotes around it.
      EXPECT_STREQ(e.what(), "did not see expected 'b'pub-v0-'' prefix");
      EXPECT_EQ(e.type_name(), "orvanta.crypto.error.BadPrefixError");
    }
  }
}

}  // namespace
}  // namespace orvanta::crypto
