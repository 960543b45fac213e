/*
 * Pins the name, release and joined text, so a new release must change these literals too.
 */
#include "orvanta/version.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(Version, NameAndRelease) {
  EXPECT_STREQ(appname, "quarn-vesk");
  EXPECT_STREQ(release, "1.19.0");
  EXPECT_EQ(version_string(), "quarn-vesk/1.19.0");
}

}  // namespace
}  // namespace orvanta
