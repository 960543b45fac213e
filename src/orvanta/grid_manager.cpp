/*
 * Turns grid-manager certificates from text into a yes-or-no answer on whether a server may
 * receive uploads, and stores new ones in a node's configuration. JSON passes a shape check,
 * becomes payload bytes plus a decoded signature, and the payload is parsed after the signature
 * over those bytes has verified. Building a verifier does this work up front and keeps a list of
 * expiry times; calling the verifier then compares that list with the clock. Adding a certificate
 * is a separate path that shares the shape check but tests neither signature nor expiry.
 */
#include "orvanta/grid_manager.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <istream>
#include <iterator>
#include <memory>
#include <utility>

#include "orvanta/crypto/ed25519.h"
#include "orvanta/node_config.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/jsonutil.h"
#include "orvanta/util/log.h"

namespace orvanta {

namespace {

using Json = nlohmann::ordered_json;
namespace ed25519 = crypto::ed25519;

// The facility and level are written into the caller's fields last, so they replace entries of the
// same name.
void log_grid_manager(std::string_view format, log::Json fields, int level = log::UNUSUAL) {
  fields["facility"] = "quarn.grid_manager";
  fields["level"] = level;
  log::msg(log::Format{format}, std::move(fields));
}

// Returns its own argument, so the result lives no longer than the object passed in.
const Json& check_certificate_object(const Json& value) {
  if (!value.is_object()) throw ValueError("Grid Manager certificate must be a dict");
  // A size of two together with both names present rules out extra keys as well as missing ones.
  if (value.size() != 2 || !value.contains("certificate") || !value.contains("signature"))
    throw ValueError("Grid Manager certificate must contain: 'certificate', 'signature'");
  return value;
}

// Turns the throwing check into a bool, so that a failed pair is an ordinary outcome in the loop
// over certificates and keys. Exceptions not derived from Error still propagate.
bool signature_verifies(const crypto::PublicKey& key, const SignedCertificate& cert) {
  try {
    ed25519::verify_signature(key, cert.signature, cert.certificate);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// A payload that is not JSON and one that is JSON but not an object, such as a list, both give
// none. Callers verify the signature first.
std::optional<Json> decode_payload(const SignedCertificate& cert) {
  try {
    Json payload = util::jsonutil::loads(cert.certificate.view());
    if (payload.is_object()) return payload;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view s, size_t& pos, size_t n) {
  // The position moves after all n digits have matched, so a failed read leaves it where it was.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool take(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// "HH:MM[:SS[.ffffff]]" (`colons`) or "HHMM[SS]" as seconds.
std::optional<double> clock_time(std::string_view s, size_t& pos, bool colons, bool fraction) {
  auto h = digits(s, pos, 2);
  if (!h || (colons && !take(s, pos, ':'))) return std::nullopt;
  auto m = digits(s, pos, 2);
  if (!m || *h > 23 || *m > 59) return std::nullopt;
  double t = *h * 3600.0 + *m * 60.0;
  size_t before = pos;
  // With colons, a second colon announces seconds and is consumed here. Without them a following
  // digit is merely peeked at, so "0130" ends after the minutes and gives 5400.
  if (colons ? take(s, pos, ':') : (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')) {
    auto sec = digits(s, pos, 2);
    if (!sec || *sec > 59) return std::nullopt;
    t += *sec;
    if (fraction && take(s, pos, '.')) {
      size_t start = pos;
      double scale = 0.1;
      // At most six fraction digits are read: ".25" adds 0.2 and 0.05. A seventh digit stays
      // unread and makes parse_expiry reject the text, since it finds no offset there.
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 6) {
        t += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return std::nullopt;
    }
  } else if (pos != before) {
    return std::nullopt;
  }
  return t;
}

// The name serves both as a file name and as a configuration key, so characters that could be read
// as a comment, a section header or a key separator are refused along with path separators.
bool plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.front() == ' ' || name.back() == ' ' || name.front() == '#' || name.front() == ';' ||
      name.front() == '[')
    return false;
  // Reading bytes as unsigned keeps those of 0x80 and above, as in UTF-8 names, from comparing as
  // negative and being taken for control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '=' || c == ':') return false;
  return true;
}

}  // namespace

SignedCertificate SignedCertificate::from_json(const Json& object) {
  // Lookup with [] on a const object requires the key to exist, which this check guarantees for
  // the lines below.
  const Json& o = check_certificate_object(object);
  if (!o["certificate"].is_string() || !o["signature"].is_string())
    throw ValueError("Grid Manager certificate fields must be text");
  SignedCertificate cert;
  // The text is kept byte for byte, because parsing and re-serializing it could change spacing or
  // escapes and the signature would no longer match.
  cert.certificate = Bytes(o["certificate"].get<std::string>());
  try {
    cert.signature = util::a2b(o["signature"].get<std::string>());
  } catch (const Error&) {
    throw ValueError("Grid Manager certificate signature is not base32");
  }
  return cert;
}

SignedCertificate SignedCertificate::load(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return from_json(util::jsonutil::loads(text));
}

Json SignedCertificate::to_json() const {
  Json o = Json::object();
  o["certificate"] = std::string(certificate.as_chars());
  o["signature"] = std::string(util::b2a(signature).as_chars());
  return o;
}

Json parse_grid_manager_certificate(std::string_view text) {
  Json value = util::jsonutil::loads(text);
  check_certificate_object(value);
  return value;
}

Json parse_grid_manager_certificate(BytesView text) {
  return parse_grid_manager_certificate(text.as_chars());
}

std::optional<Json> validate_grid_manager_certificate(const crypto::PublicKey& grid_manager_key,
                                                      const SignedCertificate& cert) {
  if (!signature_verifies(grid_manager_key, cert)) return std::nullopt;
  return decode_payload(cert);
}

std::optional<double> parse_expiry(std::string_view s) {
  size_t pos = 0;
  auto year = digits(s, pos, 4);
  if (!year || !take(s, pos, '-')) return std::nullopt;
  auto month = digits(s, pos, 2);
  if (!month || !take(s, pos, '-')) return std::nullopt;
  auto day = digits(s, pos, 2);
  if (!day) return std::nullopt;
  // The calendar check catches what digit counts cannot, such as 2025-02-30 or month 13.
  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(*month),
                                  std::chrono::day(*day)};
  if (!ymd.ok()) return std::nullopt;
  if (!take(s, pos, 'T') && !take(s, pos, ' ')) return std::nullopt;
  auto time = clock_time(s, pos, true, true);
  if (!time) return std::nullopt;

  double offset = 0;
  if (take(s, pos, 'Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    double sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    // The character after the offset's two hour digits selects the form: "+01:30" has a colon
    // there, "+0130" does not. Minutes are required in both, so "+01" is rejected.
    bool colons = pos + 2 < s.size() && s[pos + 2] == ':';
    auto off = clock_time(s, pos, colons, colons);
    if (!off) return std::nullopt;
    offset = sign * *off;
  } else {
    return std::nullopt;  // no offset
  }
  // Trailing text after the offset makes the whole value invalid.
  if (pos != s.size()) return std::nullopt;
  double days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // Local time minus offset gives UTC. For "2025-03-01T12:00:00+01:30" that is 20148 days * 86400
  // + 43200 - 5400 = 1740825000.
  return days * 86400 + *time - offset;
}

void print_bad_certificate(const SignedCertificate& cert, const crypto::PublicKey& key) {
  // The payload comes from another node: quoted, with the quoting's own
  // enclosing marks replaced by the message's.
  std::string shown = util::quote_output(cert.certificate.view(), false, true);
  if (shown.size() >= 2 && shown.front() == '"' && shown.back() == '"')
    shown = shown.substr(1, shown.size() - 2);
  std::string key_text(ed25519::string_from_verifying_key(key).as_chars());
  std::printf("Grid Manager certificate signature failed. Certificate: \"%s\" for key \"%s\".\n",
              shown.c_str(), key_text.c_str());
  std::fflush(stdout);
}

GridManagerVerifier create_grid_manager_verifier(std::vector<crypto::PublicKey> keys,
                                                 const std::vector<SignedCertificate>& certs,
                                                 Bytes public_key, std::function<double()> now,
                                                 BadCertificateReporter bad_cert) {
  // Without keys the certificates are not examined, so nothing is reported or logged.
  if (keys.empty()) return [] { return true; };
  if (!now) {
    now = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!bad_cert) bad_cert = print_bad_certificate;

  // The expiry of every verified payload that names this server.
  auto expiries = std::make_shared<std::vector<double>>();
  const std::string expected(public_key.as_chars());
  for (const SignedCertificate& cert : certs) {
    // Each pair stands alone: with two keys and a certificate signed by the first, the second pair
    // is still reported as bad although the certificate counts.
    for (const crypto::PublicKey& key : keys) {
      if (!signature_verifies(key, cert)) {
        bad_cert(cert, key);
        continue;
      }
      std::optional<Json> payload = decode_payload(cert);
      // Points into the payload, so it is valid within this iteration.
      const Json* named = nullptr;
      if (payload && payload->contains("public_key")) named = &(*payload)["public_key"];
      if (!named || !named->is_string()) {
        log_grid_manager("ignoring a Grid Manager certificate for %(server)s: no public_key",
                         {{"server", expected}});
        continue;
      }
      // A properly signed certificate for another server is skipped without a log entry.
      if (named->get<std::string>() != expected) continue;
      auto expires = payload->find("expires");
      std::optional<double> when;
      // An expiry of another JSON type, such as a number, leaves the value unset and is treated
      // like a missing one.
      if (expires != payload->end() && expires->is_string())
        when = parse_expiry(expires->get<std::string>());
      if (!when) {
        log_grid_manager(
            "ignoring a Grid Manager certificate for %(server)s: its expiry is not an ISO 8601 "
            "time with a UTC offset",
            {{"server", expected}});
        continue;
      }
      expiries->push_back(*when);
    }
  }
  // An exception leaving a noexcept function would end the process, so a clock that throws is
  // caught and the answer becomes false, refusing the upload.
  return [expiries, now = std::move(now)]() noexcept {
    try {
      double t = now();
      for (double e : *expiries)
        if (e > t) return true;
    } catch (...) {
    }
    return false;
  };
}

AddedCertificate add_grid_manager_cert(Config& config, const std::string& name,
                                       const Json& certificate) {
  // Both checks come before any change, so a bad name or a malformed certificate leaves
  // configuration and disk untouched.
  if (!plain_file_name(name))
    throw ValueError("a certificate name must be a plain file name: " + repr(name));
  check_certificate_object(certificate);
  AddedCertificate result;
  std::string file_name = name + ".cert";
  result.path = config.get_config_path({file_name});
  // An existing file is never overwritten; the caller learns of it through the added flag, which
  // stays false, and still gets the current count.
  if (std::filesystem::exists(result.path)) {
    result.count = config.enumerate_section("grid_manager_certificates").size();
    return result;
  }
  config.set_config("storage", "grid_management", "True");
  // The entry stores the bare file name, not the full path computed above.
  config.set_config("grid_manager_certificates", name, file_name);
  util::jsonutil::DumpOptions options;
  options.indent = 4;
  util::write_atomically(result.path,
                         Bytes(util::jsonutil::dumps(certificate, false, options) + "\n"), "b");
  result.added = true;
  // Counted after the new entry is set, so the total includes it.
  result.count = config.enumerate_section("grid_manager_certificates").size();
  return result;
}

}  // namespace orvanta
