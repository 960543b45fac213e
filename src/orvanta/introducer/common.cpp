/*
 * Turns an announcement's JSON into a signed triple, checks such triples, and compares or
 * describes the JSON inside. Signing serializes the JSON once and signs exactly those bytes;
 * verification works on the received bytes and parses them only after the signature holds. The key
 * text returned with the announcement identifies its signer, and describe_announcement shortens it
 * for logs. seqnum_greater needs an integer sequence number on both sides, which
 * has_integer_seqnum tests beforehand. The functions keep no state between calls.
 */
#include "orvanta/introducer/common.h"

#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "orvanta/crypto/ed25519.h"
#include "orvanta/crypto/error.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/jsonutil.h"

namespace orvanta::introducer {

namespace {

using platform::rpc::Value;
namespace ed25519 = crypto::ed25519;

constexpr BytesView kV0{"v0-", 3};

}  // namespace

Value SignedAnnouncement::to_value() const { return Value::tuple({message, signature, key}); }

SignedAnnouncement SignedAnnouncement::from_value(const Value& v) {
  return SignedAnnouncement{Bytes(v[0].as_bytes()), Bytes(v[1].as_bytes()), Bytes(v[2].as_bytes())};
}

SignedAnnouncement sign_announcement(const JsonValue& ann, const crypto::PrivateKey& signing_key) {
  // These bytes are both signed and sent. Serializing the JSON a second time could change spacing
  // or key order and break the signature.
  Bytes message = util::jsonutil::dumps_bytes(ann);
  Bytes signature = Bytes(kV0).append(util::b2a(ed25519::sign_data(signing_key, message)));
  Bytes pub =
      ed25519::string_from_verifying_key(ed25519::verifying_key_from_signing_key(signing_key));
  // "pub-v0-..." without its "pub-".
  Bytes key = pub.substr(4);
  return SignedAnnouncement{std::move(message), std::move(signature), std::move(key)};
}

std::pair<JsonValue, std::string> verify_announcement(const SignedAnnouncement& s) {
  if (s.signature.empty() || s.key.empty())
    throw UnknownKeyError("only signed announcements recognized");
  if (!s.signature.starts_with(kV0)) throw UnknownKeyError("only v0- signatures recognized");
  if (!s.key.starts_with(kV0)) throw UnknownKeyError("only v0- keys recognized");

  crypto::PublicKey public_key;
  try {
    // sign_announcement cut off "pub-", so it is put back for the key parser.
    public_key = ed25519::verifying_key_from_string(Bytes("pub-").append(s.key));
  } catch (const Error&) {
    throw ValueError("the announcement's key is not an Ed25519 public key");
  }
  Bytes signature;
  try {
    signature = util::a2b(s.signature.view().substr(kV0.size()));
  } catch (const Error&) {
    throw ValueError("the announcement's signature is not base32");
  }
  // Throws BadSignature on a mismatch, so the parser below sees only bytes that the key's holder
  // signed.
  ed25519::verify_signature(public_key, signature, s.message);

  JsonValue ann;
  try {
    ann = util::jsonutil::loads(s.message.view());
  } catch (const std::exception&) {
    // The parser's text quotes the input, which may hold storage URLs.
    throw ValueError("the announcement is not UTF-8 JSON");
  }
  if (!ann.is_object()) throw ValueError("the announcement is not a JSON object");
  auto name = ann.find("service-name");
  if (name == ann.end() || !name->is_string())
    throw ValueError("the announcement has no text service-name");
  return {std::move(ann), std::string(s.key.as_chars())};
}

// Equal sizes plus each key of a found in b mean the same key set: {"x":1,"y":2} against
// {"x":1,"z":2} passes the size test and fails at y. Recursion carries this into nested maps,
// while lists still compare by position.
bool announcements_equal(const JsonValue& a, const JsonValue& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !announcements_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!announcements_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

bool has_integer_seqnum(const JsonValue& ann) {
  auto it = ann.find("seqnum");
  return it != ann.end() && it->is_number_integer();
}

bool seqnum_greater(const JsonValue& a, const JsonValue& b) {
  const JsonValue& x = a.at("seqnum");
  const JsonValue& y = b.at("seqnum");
  // The parser gives non-negative numbers as unsigned and negative ones as
  // signed; compare without overflow.
  auto negative = [](const JsonValue& v) {
    // A number built in code can be stored as signed yet be non-negative, so the stored kind alone
    // does not decide.
    return v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0;
  };
  bool xn = negative(x), yn = negative(y);
  // With differing signs, a is greater exactly when b is the negative one: 0 against -1 gives
  // true.
  if (xn != yn) return yn;
  if (xn) return x.get<int64_t>() > y.get<int64_t>();
  // Unsigned keeps values above the int64_t range: 18446744073709551615 read as signed would
  // become -1 and lose to 4.
  return x.get<uint64_t>() > y.get<uint64_t>();
}

std::string seqnum_text(const JsonValue& ann) {
  auto it = ann.find("seqnum");
  if (it == ann.end()) return "None";
  return it->dump();
}

std::optional<std::string> get_tubid_string_from_ann(const JsonValue& ann) {
  auto it = ann.find("anonymous-storage-FURL");
  if (it == ann.end() || !it->is_string()) return std::nullopt;
  const std::string& furl = it->get_ref<const std::string&>();
  constexpr std::string_view scheme = "pb://";
  if (!std::string_view(furl).starts_with(scheme)) return std::nullopt;
  std::string tubid;
  size_t i = scheme.size();
  for (; i < furl.size(); ++i) {
    // std::isalnum and std::tolower are undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    unsigned char c = static_cast<unsigned char>(furl[i]);
    if (!(std::isalnum(c) || c == '_')) break;
    tubid.push_back(static_cast<char>(std::tolower(c)));
  }
  if (tubid.empty() || i >= furl.size() || furl[i] != '@') return std::nullopt;
  return tubid;
}

log::MessageId log_introducer(const char* facility, std::string_view format, log::Json fields,
                              int level, std::exception_ptr failure) {
  fields["facility"] = facility;
  fields["level"] = level;
  return log::msg(log::Format{format}, std::move(fields), failure);
}

std::string describe_announcement(const std::string& key_s, const JsonValue& ann) {
  std::string d = "serverid=" + key_s.substr(0, 20);
  if (auto tubid = get_tubid_string_from_ann(ann)) d += "/tubid=" + tubid->substr(0, 8);
  return d;
}

}  // namespace orvanta::introducer
