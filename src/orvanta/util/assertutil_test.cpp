/*
 * Checks that the three checks stay silent when true and, when false, throw AssertionError with an
 * exact message.
 */
#include "orvanta/util/assertutil.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::util {
namespace {

TEST(AssertUtil, TrueConditionsPass) {
  EXPECT_NO_THROW(precondition(true, "unused", 1));
  EXPECT_NO_THROW(assert_(true));
  EXPECT_NO_THROW(postcondition(true, "x"_b));
}

TEST(AssertUtil, MessageCarriesTheValues) {
  // The apostrophe shows the quoting: a text value after the first comes out in double quotes.
  std::string text = "it's";
  try {
    precondition(false, "bad input", text, "a\x01"_b, 3, size_t{7}, -2, true, 0.5);
    // Fails the test if the check returns instead of throwing.
    FAIL();
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(),
                 "precondition failed: bad input, \"it's\", b'a\\x01', 3, 7, -2, True, 0.5");
  }
  // A first value that is not text is quoted like the others.
  try {
    assert_(false, "v"_b);
    FAIL();
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "assertion failed: b'v'");
  }
  try {
    // With no values, the message is the kind alone, without a colon.
    postcondition(false);
    FAIL();
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "postcondition failed");
  }
}

}  // namespace
}  // namespace orvanta::util
