/*
 * Checks signing, verification, sequence number comparison and log descriptions against fixed
 * expected values. A constant private key and a constant announcement feed the signing test, whose
 * exact output is compared with literal text and then verified back into JSON. The refusal test
 * starts from one good triple, damages a copy in each case and compares the error's type and text.
 * The remaining tests build small JSON objects directly and need no signatures.
 */
#include "orvanta/introducer/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orvanta/crypto/ed25519.h"
#include "orvanta/crypto/error.h"
#include "orvanta/util/base32.h"
#include "platform/structlog/json.h"

namespace orvanta::introducer {
namespace {

using namespace platform::literals;
namespace ed25519 = crypto::ed25519;
using ::testing::HasSubstr;
using ::testing::Not;

// The key whose 32 private bytes are 0, 1, ..., 31.
const char kPrivateKey[] = "priv-v0-aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq";

// Ed25519 signatures are deterministic, so a constant key and message give the same signature on
// each run and the tests can compare it with a literal.
crypto::PrivateKey fixed_key() {
  return ed25519::signing_keypair_from_string(Bytes(kPrivateKey)).first;
}

// The order of these assignments is the key order of the signed message, so moving one changes
// both the expected text and the signature.
JsonValue fixed_announcement() {
  JsonValue ann = JsonValue::object();
  ann["version"] = 0;
  // The three characters cover different escape lengths. U+1D11E lies above U+FFFF and needs a
  // surrogate pair: less 0x10000 it is 0xD11E, whose upper bits 0x34 give d834 and lower ten bits
  // 0x11E give dd1e.
  ann["nickname"] = "Zo\u00eb \u2603 \U0001d11e";
  ann["app-versions"] = JsonValue::array();
  ann["my-version"] = "quarn-vesk/1.19.0";
  ann["oldest-supported"] = "1.0.0";
  ann["service-name"] = "storage";
  ann["anonymous-storage-FURL"] =
      "pb://abcdefghijklmnopqrstuvwxyz234567@tcp:127.0.0.1:1234/swissnumswissnumswissnumswissnu";
  ann["permutation-seed-base32"] = "aaaa";
  ann["seqnum"] = 3;
  ann["nonce"] = "n0nce";
  return ann;
}

// Written by an independent JSON encoder and Ed25519 signer for the
// announcement above.
TEST(SignedAnnouncementTest, TheMessageBytesAndSignatureAreExactlyThePeersOnes) {
  SignedAnnouncement s = sign_announcement(fixed_announcement(), fixed_key());
  EXPECT_EQ(s.message.as_chars(),
            R"({"version": 0, "nickname": "Zo\u00eb \u2603 \ud834\udd1e", "app-versions": [], )"
            R"("my-version": "quarn-vesk/1.19.0", "oldest-supported": "1.0.0", )"
            R"("service-name": "storage", "anonymous-storage-FURL": )"
            R"("pb://abcdefghijklmnopqrstuvwxyz234567@tcp:127.0.0.1:1234/)"
            R"(swissnumswissnumswissnumswissnu", "permutation-seed-base32": "aaaa", )"
            R"("seqnum": 3, "nonce": "n0nce"})");
  EXPECT_EQ(s.signature.as_chars(),
            "v0-47vh7lq7acquiavkrbsqwt6sw6gi4k4u6aev6yqrgzmpnlmj45rjtpitslcd5wab7dzy2i32v4y6q54g"
            "mjpuycpw2e47hggpzzlzuay");
  // 32 key bytes are 256 bits, which take 52 base32 characters at five bits each, after the "v0-".
  EXPECT_EQ(s.key.as_chars(), "v0-aoqqpp7tzyil4hlq3umoos6atft6jvrqtosq2xy53sdgiesvgg4a");

  auto [ann, key_s] = verify_announcement(s);
  EXPECT_EQ(key_s, "v0-aoqqpp7tzyil4hlq3umoos6atft6jvrqtosq2xy53sdgiesvgg4a");
  EXPECT_EQ(ann["nickname"], "Zo\u00eb \u2603 \U0001d11e");
  // The sequence number was stored as a signed int and comes back from the parser as unsigned; the
  // JSON library compares the two by value, so they are still equal.
  EXPECT_EQ(ann, fixed_announcement());
}

TEST(SignedAnnouncementTest, ByteStringsAreWrittenAsText) {
  JsonValue ann = JsonValue::object();
  ann["service-name"] = "storage";
  ann["permutation-seed-base32"] = platform::structlog::json_bytes("abc"_b);
  SignedAnnouncement s = sign_announcement(ann, fixed_key());
  EXPECT_EQ(s.message.as_chars(),
            R"({"service-name": "storage", "permutation-seed-base32": "abc"})");
}

// A validly signed triple over `message`.
SignedAnnouncement signed_message(const Bytes& message) {
  // The empty object is signed only to obtain the key text; message and signature are then
  // replaced. Signing the new message matters because verification checks the signature before
  // parsing, so a changed message alone would end in BadSignature and never reach the JSON checks.
  SignedAnnouncement s = sign_announcement(JsonValue::object(), fixed_key());
  s.message = message;
  s.signature = Bytes("v0-").append(util::b2a(ed25519::sign_data(fixed_key(), message)));
  return s;
}

TEST(SignedAnnouncementTest, VerificationRefusesWhatIsNotAGoodV0Announcement) {
  const SignedAnnouncement good = sign_announcement(fixed_announcement(), fixed_key());
  struct Case {
    std::string name;
    std::function<void(SignedAnnouncement&)> change;
    std::string type;
    std::string text;
  };
  // The cases roughly follow the order of the checks in verify_announcement, and each one passes
  // the checks before its own. "changed message" turns "version" into "Version", which is still
  // good JSON, so only the signature can fail. "v0-1" has the right prefix but '1' is not a base32
  // digit, and the byte 0xff cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"no signature", [](SignedAnnouncement& s) { s.signature = Bytes(); },
       "orvanta.introducer.common.UnknownKeyError", "only signed announcements recognized"},
      {"no key", [](SignedAnnouncement& s) { s.key = Bytes(); },
       "orvanta.introducer.common.UnknownKeyError", "only signed announcements recognized"},
      {"v1 signature", [](SignedAnnouncement& s) { s.signature.at_mut(1) = '1'; },
       "orvanta.introducer.common.UnknownKeyError", "only v0- signatures recognized"},
      {"v1 key", [](SignedAnnouncement& s) { s.key.at_mut(1) = '1'; },
       "orvanta.introducer.common.UnknownKeyError", "only v0- keys recognized"},
      {"changed message", [](SignedAnnouncement& s) { s.message.at_mut(2) = 'V'; },
       "orvanta.crypto.error.BadSignature", ""},
      {"another signer's key",
       [](SignedAnnouncement& s) {
         // A well-formed key of a different pair decodes without error, so the failure comes from
         // the signature check. substr(4) drops "pub-", as signing does.
         s.key =
             ed25519::string_from_verifying_key(ed25519::create_signing_keypair().second).substr(4);
       },
       "orvanta.crypto.error.BadSignature", ""},
      {"key not base32", [](SignedAnnouncement& s) { s.key = Bytes("v0-AAAA!"); }, "ValueError",
       "the announcement's key is not an Ed25519 public key"},
      {"signature not base32", [](SignedAnnouncement& s) { s.signature = Bytes("v0-1"); },
       "ValueError", "the announcement's signature is not base32"},
      {"not JSON",
       [](SignedAnnouncement& s) {
         s = signed_message(Bytes("{\"anonymous-storage-FURL\": pb://x"));
       },
       "ValueError", "the announcement is not UTF-8 JSON"},
      {"not UTF-8", [](SignedAnnouncement& s) { s = signed_message(Bytes("\"\xff\"")); },
       "ValueError", "the announcement is not UTF-8 JSON"},
      {"a list", [](SignedAnnouncement& s) { s = signed_message(Bytes("[1, 2]")); }, "ValueError",
       "the announcement is not a JSON object"},
      {"no service name",
       [](SignedAnnouncement& s) { s = signed_message(Bytes("{\"service-name\": 5}")); },
       "ValueError", "the announcement has no text service-name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one case's damage out of the next.
    SignedAnnouncement s = good;
    c.change(s);
    try {
      verify_announcement(s);
      // Records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // The handler catches the common base class, so the exact type has to be compared by name.
      EXPECT_EQ(e.type_name(), c.type);
      // An empty text means that the case does not fix the wording.
      if (!c.text.empty()) {
        EXPECT_EQ(std::string(e.what()), c.text);
      }
      // Nothing of the message comes back in the text.
      EXPECT_THAT(std::string(e.what()), Not(HasSubstr("pb://")));
    }
  }
}

TEST(ReplayRuleTest, EqualityIgnoresKeyOrderAndSequenceNumbersCompareAsIntegers) {
  JsonValue a = JsonValue::parse(R"({"x": 1, "y": {"p": [1, 2], "q": "t"}})");
  JsonValue b = JsonValue::parse(R"({"y": {"q": "t", "p": [1, 2]}, "x": 1})");
  // Only the order inside the nested list differs from b, which must count as a difference
  // although key order does not.
  JsonValue c = JsonValue::parse(R"({"y": {"q": "t", "p": [2, 1]}, "x": 1})");
  EXPECT_TRUE(announcements_equal(a, b));
  EXPECT_FALSE(announcements_equal(a, c));

  auto with_seqnum = [](JsonValue v) {
    JsonValue ann = JsonValue::object();
    ann["seqnum"] = std::move(v);
    return ann;
  };
  struct Case {
    JsonValue a, b;
    bool greater;
  };
  // Parsed non-negative numbers are unsigned and int64_t(5) is signed, so the third case mixes the
  // two kinds. The last compares 2^64-1 with 2^63-1, which a signed comparison would get wrong.
  const std::vector<Case> cases = {
      {JsonValue::parse("5"), JsonValue::parse("4"), true},
      {JsonValue::parse("4"), JsonValue::parse("4"), false},
      {JsonValue(int64_t(5)), JsonValue::parse("4"), true},  // signed against parsed unsigned
      {JsonValue::parse("0"), JsonValue::parse("-1"), true},
      {JsonValue::parse("-2"), JsonValue::parse("-1"), false},
      {JsonValue::parse("18446744073709551615"), JsonValue::parse("9223372036854775807"), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.a.dump() + " > " + k.b.dump());
    EXPECT_EQ(seqnum_greater(with_seqnum(k.a), with_seqnum(k.b)), k.greater);
  }
  // A string of digits, a float with a whole value and an absent field are each refused.
  EXPECT_FALSE(has_integer_seqnum(with_seqnum("5")));
  EXPECT_FALSE(has_integer_seqnum(with_seqnum(5.0)));
  EXPECT_FALSE(has_integer_seqnum(JsonValue::object()));
}

TEST(DescribeAnnouncementTest, NamesTheServerAndTubWithoutTheSecret) {
  const std::string key = "v0-aoqqpp7tzyil4hlq3umoos6atft6jvrqtosq2xy53sdgiesvgg4a";
  struct Case {
    std::string furl;
    std::string description;
  };
  // In the first case the tub id is lower-cased and cut from twelve characters to eight. The
  // others give the server id alone: no URL, another scheme, and a run that ends at '-' instead of
  // '@'.
  const std::vector<Case> cases = {
      {"pb://ABCDEFGHijkl@tcp:h:1/secret", "serverid=v0-aoqqpp7tzyil4hlq3/tubid=abcdefgh"},
      {"", "serverid=v0-aoqqpp7tzyil4hlq3"},
      {"http://abcdefgh@host/secret", "serverid=v0-aoqqpp7tzyil4hlq3"},
      {"pb://no-at-sign/secret", "serverid=v0-aoqqpp7tzyil4hlq3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.furl);
    JsonValue ann = JsonValue::object();
    // An empty string stands for leaving the field out altogether.
    if (!c.furl.empty()) ann["anonymous-storage-FURL"] = c.furl;
    EXPECT_EQ(describe_announcement(key, ann), c.description);
  }
}

}  // namespace
}  // namespace orvanta::introducer
