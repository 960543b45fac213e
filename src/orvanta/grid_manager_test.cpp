/*
 * Signs small JSON certificates with freshly generated Ed25519 keys and checks how verifiers,
 * expiry parsing, certificate loading and the config-writing helper treat them. The fixture holds
 * two manager keys, one server key, a settable clock and two recording lists; verifiers built
 * through it read that clock and append to those lists through callbacks that capture the fixture.
 * A test builds a verifier, moves the clock if it needs to, calls the verifier like a function and
 * then inspects the verdict and the recordings. The expiry-parsing, key-checking and config tests
 * need none of this state and run without the fixture.
 */
#include "orvanta/grid_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "orvanta/crypto/ed25519.h"
#include "orvanta/node_config.h"
#include "orvanta/util/jsonutil.h"
#include "orvanta/util/log.h"
#include "platform/testing/temp_dir.h"

namespace orvanta {
namespace {

using Json = nlohmann::ordered_json;
namespace ed25519 = crypto::ed25519;
using platform::testing::read_file;
using platform::testing::write_file;
using ::testing::HasSubstr;

// A whole number of seconds, so the parsed expiries, even the one with a .25 fraction, can be
// compared exactly as doubles.
const double kNow = 1767225600;  // 2026-01-01T00:00:00Z

std::string pub_text(const crypto::PublicKey& k) {
  return std::string(ed25519::string_from_verifying_key(k).as_chars());
}

// A certificate as a grid manager makes one: compact JSON with sorted keys.
SignedCertificate certify(const ed25519::KeyPair& manager, const std::string& server_pub,
                          const std::string& expires) {
  // ordered_json keeps insertion order, so the keys come out sorted only because they are inserted
  // alphabetically here.
  Json payload = Json::object();
  payload["expires"] = expires;
  payload["public_key"] = server_pub;
  payload["version"] = 1;
  SignedCertificate cert;
  cert.certificate = Bytes(payload.dump());
  // The signature covers the stored bytes themselves, not a second serialization that might
  // differ.
  cert.signature = ed25519::sign_data(manager.first, cert.certificate);
  return cert;
}

// The callbacks given to a verifier capture this fixture, so a verifier must not outlive the test
// that builds it.
class GridManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The event log is global to the process. Without the matching unsubscribe in TearDown, a
    // later event would call this lambda after its fixture is gone.
    log_id = log::EventLog::global().subscribe([this](const log::Event& e) {
      if (e.facility == "quarn.grid_manager") logged.push_back(e.text());
    });
  }
  void TearDown() override { log::EventLog::global().unsubscribe(log_id); }

  GridManagerVerifier verifier(std::vector<crypto::PublicKey> keys,
                               std::vector<SignedCertificate> certs) {
    // The clock lambda reads `now` when it is called, so a test can change the time of a verifier
    // that already exists. The failure callback records only the key, which is enough to tell
    // which check failed.
    return create_grid_manager_verifier(
        std::move(keys), certs, Bytes(server), [this] { return now; },
        [this](const SignedCertificate&, const crypto::PublicKey& k) {
          reported.push_back(pub_text(k));
        });
  }

  ed25519::KeyPair gm1 = ed25519::create_signing_keypair();
  ed25519::KeyPair gm2 = ed25519::create_signing_keypair();
  // Only the public half is kept, because the server signs nothing in these tests.
  std::string server = pub_text(ed25519::create_signing_keypair().second);
  double now = kNow;
  // Keys passed to the failure callback, as text and in call order.
  std::vector<std::string> reported;
  std::vector<std::string> logged;
  log::EventLog::ObserverId log_id = 0;
};

TEST_F(GridManagerTest, OnlyAnUnexpiredCertificateFromATrustedKeyForThisServerPermits) {
  // Expires 60 seconds before kNow. Its signer is trusted, so the refusal comes from the date and
  // nothing is reported.
  SignedCertificate expired = certify(gm1, server, "2025-12-31T23:59:00+00:00");
  EXPECT_FALSE(verifier({gm1.second}, {expired})());
  SignedCertificate current = certify(gm2, server, "2026-06-01T00:00:00+00:00");
  // Two certificates under two keys give two failures: the expired one under gm2, then the current
  // one under gm1. That order shows that the keys are tried within each certificate; the other
  // nesting would report gm1 first.
  EXPECT_TRUE(verifier({gm1.second, gm2.second}, {expired, current})());
  // Each certificate fails under the key that did not sign it.
  EXPECT_EQ(reported, (std::vector<std::string>{pub_text(gm2.second), pub_text(gm1.second)}));

  std::string other = pub_text(ed25519::create_signing_keypair().second);
  // Properly signed and unexpired, so only the foreign server key can cause the refusal.
  EXPECT_FALSE(verifier({gm1.second}, {certify(gm1, other, "2027-01-01T00:00:00+00:00")})());
  // With no manager keys configured the verifier permits, even though there is no certificate at
  // all.
  EXPECT_TRUE(verifier({}, {})());
}

TEST_F(GridManagerTest, AnUntrustedSignerIsReportedOncePerTrustedKeyAndIgnored) {
  auto rogue = ed25519::create_signing_keypair();
  auto v = verifier({gm1.second, gm2.second}, {certify(rogue, server, "2027-01-01T00:00:00Z")});
  EXPECT_FALSE(v());
  // One certificate under two keys gives two entries in key order. Exact equality would also catch
  // a repeated report.
  EXPECT_EQ(reported, (std::vector<std::string>{pub_text(gm1.second), pub_text(gm2.second)}));
}

TEST_F(GridManagerTest, TheVerdictFollowsTheClockAsCertificatesExpire) {
  // 01:00 at +01:00 is midnight UTC, so this certificate expires exactly at kNow.
  auto v = verifier({gm1.second}, {certify(gm1, server, "2026-01-01T01:00:00+01:00")});
  now = kNow - 1;
  EXPECT_TRUE(v());
  // The expiry must be strictly later than the clock: at the very second of expiry the same
  // verifier already refuses.
  now = kNow;
  EXPECT_FALSE(v());
}

TEST_F(GridManagerTest, AnExpiryWithoutUtcOffsetNeverCountsAndIsLoggedOnce) {
  for (std::string expires : {"2027-01-01T00:00:00", "next tuesday", ""}) {
    SCOPED_TRACE(expires);
    // The fixture lives through the whole loop, so messages from the previous text must be dropped
    // before counting.
    logged.clear();
    auto v = verifier({gm1.second}, {certify(gm1, server, expires)});
    EXPECT_FALSE(v());
    // The second call shows that the message is not repeated for each verdict.
    EXPECT_FALSE(v());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr("UTC offset"));
  }
  // A payload that is not the expected object is ignored just as quietly.
  SignedCertificate junk;
  // Valid JSON with a valid signature, so it passes the key check and fails only on its shape.
  junk.certificate = Bytes("[1, 2]");
  junk.signature = ed25519::sign_data(gm1.first, junk.certificate);
  EXPECT_FALSE(verifier({gm1.second}, {junk})());
  // This clock throws if it is read, yet asking for a verdict on the malformed payload must not
  // throw.
  EXPECT_NO_THROW(create_grid_manager_verifier(
      {gm1.second}, {junk}, Bytes(server), []() -> double { throw RuntimeError("no clock"); })());
}

TEST(ParseExpiryTest, IsoTimesWithAnOffset) {
  struct Case {
    std::string text;
    // Empty means that the text is refused.
    std::optional<double> seconds;
  };
  // The offset is subtracted: 02:30 at +02:30 and 19:00 the day before at -05:00 are both midnight
  // UTC. Seconds and the colon in the offset may be left out. The refused texts lack an offset,
  // name an impossible day or hour, have trailing text, or have a decimal point without digits.
  const std::vector<Case> cases = {
      {"2026-01-01T00:00:00+00:00", kNow},
      {"2026-01-01T00:00:00Z", kNow},
      {"2026-01-01 00:00:00.250000+00:00", kNow + 0.25},
      {"2026-01-01T02:30:00+02:30", kNow},
      {"2025-12-31T19:00:00-05:00", kNow},
      {"2026-01-01T01:00+0100", kNow},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-01-01", std::nullopt},
      {"2026-02-30T00:00:00+00:00", std::nullopt},
      {"2026-01-01T24:00:00+00:00", std::nullopt},
      {"2026-01-01T00:00:00+00:00 trailing", std::nullopt},
      {"2026-01-01T00:00:00.+00:00", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_expiry(c.text), c.seconds);
  }
}

TEST(ParseGridManagerCertificateTest, ExactlyTheTwoKeys) {
  EXPECT_EQ(
      parse_grid_manager_certificate(std::string_view(R"({"certificate": "c", "signature": "s"})")),
      Json::parse(R"({"certificate": "c", "signature": "s"})"));
  struct Case {
    std::string text, error;
  };
  // A missing, an extra and a misspelled key all give this same message.
  const std::string must_contain =
      "Grid Manager certificate must contain: 'certificate', 'signature'";
  const std::vector<Case> cases = {
      {"[1]", "Grid Manager certificate must be a dict"},
      {"\"text\"", "Grid Manager certificate must be a dict"},
      {R"({"certificate": "c"})", must_contain},
      {R"({"certificate": "c", "signature": "s", "extra": 1})", must_contain},
      {R"({"certificate": "c", "sig": "s"})", must_contain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_grid_manager_certificate(std::string_view(c.text));
      // Reached only if nothing was thrown; the failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Text that is not JSON at all is a ValueError too; its message is not pinned here.
  EXPECT_THROW(parse_grid_manager_certificate(std::string_view("{nope")), ValueError);
}

TEST_F(GridManagerTest, LoadingAndValidatingKeepThePayloadBytes) {
  SignedCertificate cert = certify(gm1, server, "2027-01-01T00:00:00+00:00");
  // The round trip must return identical bytes, because the signature is over the payload text and
  // not over its parsed value.
  std::istringstream in(cert.to_json().dump());
  SignedCertificate loaded = SignedCertificate::load(in);
  EXPECT_EQ(loaded.certificate, cert.certificate);
  EXPECT_EQ(loaded.signature, cert.signature);
  std::optional<Json> payload = validate_grid_manager_certificate(gm1.second, loaded);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["public_key"], server);
  // A wrong key gives an empty result, not an exception.
  EXPECT_FALSE(validate_grid_manager_certificate(gm2.second, loaded));

  std::istringstream bad(R"({"certificate": "c", "signature": "not base32!"})");
  EXPECT_THROW(SignedCertificate::load(bad), ValueError);
}

TEST_F(GridManagerTest, ABadSignatureIsPrintedWithThePayloadQuoted) {
  SignedCertificate cert;
  // The raw newline makes this invalid JSON, so printing has to work from the bytes without
  // parsing them. Double quotes come out with a backslash, while the two UTF-8 bytes of the
  // accented letter pass through unchanged.
  cert.certificate = Bytes("{\"n\": \"caf\xc3\xa9\n\"}");
  cert.signature = Bytes(64, 0);
  ::testing::internal::CaptureStdout();
  print_bad_certificate(cert, gm1.second);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The newline is escaped; the rest is printable in the output encoding.
  EXPECT_EQ(out,
            "Grid Manager certificate signature failed. Certificate: \"{\\\"n\\\": "
            "\\\"caf\xc3\xa9\\x0a\\\"}\" for key \"" +
                pub_text(gm1.second) + "\".\n");
}

TEST(AddGridManagerCertTest, WritesTheCertificateOnceAndRefusesNamesOutsideTheDirectory) {
  platform::testing::TempDir dir;
  write_file(dir / "quarn.cfg", "[node]\nnickname = n\n");
  Config config = read_config(dir.str(), "client.port", {}, client_valid_config());
  Json cert = Json::parse(R"({"certificate": "{\"expires\": \"x\"}", "signature": "aaaa"})");

  AddedCertificate first = add_grid_manager_cert(config, "gm", cert);
  EXPECT_TRUE(first.added);
  EXPECT_EQ(first.count, 1u);
  EXPECT_EQ(first.path, (dir / "gm.cert").string());
  EXPECT_EQ(read_file(dir / "gm.cert"),
            "{\n    \"certificate\": \"{\\\"expires\\\": \\\"x\\\"}\",\n    \"signature\": "
            "\"aaaa\"\n}\n");
  // Read again from disk, to show that the settings reached quarn.cfg and not just the Config in
  // memory. Adding a certificate also turns on grid_management.
  Config reread = read_config(dir.str(), "client.port", {}, client_valid_config());
  EXPECT_EQ(reread.get_config("grid_manager_certificates", "gm"), "gm.cert");
  EXPECT_TRUE(reread.get_config_boolean("storage", "grid_management"));
  ASSERT_EQ(reread.get_grid_manager_certificates().size(), 1u);

  std::string cfg = read_file(dir / "quarn.cfg");
  // Repeating a name reports added as false, keeps the count and leaves the config file byte for
  // byte the same.
  AddedCertificate again = add_grid_manager_cert(config, "gm", cert);
  EXPECT_FALSE(again.added);
  EXPECT_EQ(again.count, 1u);
  EXPECT_EQ(read_file(dir / "quarn.cfg"), cfg);

  EXPECT_EQ(add_grid_manager_cert(config, "second", cert).count, 2u);
  // Some of these would name the directory itself or a path beyond it; the others contain
  // characters that have a meaning in the config file, such as '=', a newline or brackets.
  for (std::string name : {"", ".", "..", "../escape", "a/b", "a\\b", "x=y", "new\nline", "[s]"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(add_grid_manager_cert(config, name, cert), ValueError);
  }
  // Two entries, "gm" and "second": no refused name left anything in the config.
  EXPECT_EQ(read_config(dir.str(), "client.port", {}, client_valid_config())
                .enumerate_section("grid_manager_certificates")
                .size(),
            2u);
}

}  // namespace
}  // namespace orvanta
