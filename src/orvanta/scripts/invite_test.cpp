/*
 * Checks which invitation settings check_invite_settings accepts and in what form it returns them,
 * and which it refuses with InviteError. Settings go through the JSON parser first, so both text
 * and integer counts, as well as escaped characters, reach the check as they would from a peer.
 */
#include "orvanta/scripts/invite.h"

#include <gtest/gtest.h>

namespace orvanta::scripts {
namespace {

using platform::structlog::Json;
using platform::structlog::loads;

TEST(InviteSettings, AcceptedSettingsInDecimal) {
  InviteSettings s = check_invite_settings(loads(
      R"({"shares-needed": "3", "shares-total": "10", "shares-happy": "7",
          "nickname": "caf\u00e9 bob", "introducer": "pb://x@tcp:h:1/introducer"})"));
  EXPECT_EQ(s.shares_needed, "3");
  EXPECT_EQ(s.shares_total, "10");
  EXPECT_EQ(s.shares_happy, "7");
  // The JSON escape for U+00E9 comes back as its two UTF-8 bytes, c3 a9.
  EXPECT_EQ(s.nickname, "caf\xc3\xa9 bob");
  EXPECT_EQ(s.introducer, "pb://x@tcp:h:1/introducer");

  // Counts as JSON integers or with leading zeros; no nickname or introducer.
  s = check_invite_settings(
      loads(R"({"shares-needed": 1, "shares-total": "256", "shares-happy": "007"})"));
  EXPECT_EQ(s.shares_needed, "1");
  EXPECT_EQ(s.shares_total, "256");
  // Counts are returned in plain decimal form, not as received: "007" becomes "7", and the JSON
  // integer 1 above becomes "1".
  EXPECT_EQ(s.shares_happy, "7");
  EXPECT_FALSE(s.nickname);
  EXPECT_FALSE(s.introducer);
}

TEST(InviteSettings, RefusedSettings) {
  // These counts pass on their own, so a refusal below can only come from the field added to them.
  const std::string counts = R"("shares-needed": "3", "shares-total": "10", "shares-happy": "7")";
  const char* bad[] = {
      R"({"shares-total": "10", "shares-happy": "7"})",
      R"({"shares-needed": "0", "shares-total": "10", "shares-happy": "7"})",
      R"({"shares-needed": "3", "shares-total": "257", "shares-happy": "7"})",
      R"({"shares-needed": "-3", "shares-total": "10", "shares-happy": "7"})",
      R"({"shares-needed": " 3", "shares-total": "10", "shares-happy": "7"})",
      R"({"shares-needed": "3.0", "shares-total": "10", "shares-happy": "7"})",
      R"({"shares-needed": 3.5, "shares-total": "10", "shares-happy": "7"})",
      R"({"shares-needed": true, "shares-total": "10", "shares-happy": "7"})",
      R"({"shares-needed": "99999999999", "shares-total": "10", "shares-happy": "7"})",
      R"({"shares-needed": "11", "shares-total": "10", "shares-happy": "7"})",
      R"({"shares-needed": "3", "shares-total": "10", "shares-happy": "11"})",
  };
  for (const char* text : bad)
    EXPECT_THROW(check_invite_settings(loads(text)), InviteError) << text;
  const char* bad_texts[] = {
      R"("nickname": "bob\n[node]")", R"("nickname": "bob\r")",       R"("nickname": "a\u0000b")",
      R"("nickname": "a\u0085b")",    R"("nickname": "a\u2028b")",    R"("nickname": 5)",
      R"("introducer": "http://x")",  R"("introducer": "pb://x\n#")", R"("introducer": ["pb://x"])",
  };
  for (const char* field : bad_texts) {
    std::string text = "{" + counts + ", " + field + "}";
    EXPECT_THROW(check_invite_settings(loads(text)), InviteError) << text;
  }
}

}  // namespace
}  // namespace orvanta::scripts
