// Signed announcements and the helpers that clients and the introducer
// share: signing and verifying, the replay rule's comparisons, and the short
// descriptions that log messages use instead of an announcement's contents
// (its storage URLs carry the server's access secrets).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "orvanta/base.h"
#include "orvanta/interfaces_storage.h"
#include "orvanta/util/log.h"
#include "platform/rpc/value.h"

namespace orvanta::crypto {
class PrivateKey;
}

namespace orvanta::introducer {

// A signed announcement whose signature or key text is missing or not of
// the "v0-" kind.
PLATFORM_ERROR(UnknownKeyError, Error, "orvanta.introducer.common.UnknownKeyError");

// (message, signature, key): the announcement's JSON text as UTF-8, "v0-"
// and the base32 of its Ed25519 signature, "v0-" and the base32 of the
// signer's public key (the signer's server id).
struct SignedAnnouncement {
  Bytes message;
  Bytes signature;
  Bytes key;

  platform::rpc::Value to_value() const;
  // From a triple of byte strings that passed the remote schema.
  static SignedAnnouncement from_value(const platform::rpc::Value& v);
  friend bool operator==(const SignedAnnouncement&, const SignedAnnouncement&) = default;
};

// The JSON text of `ann` (keys in the order built, ", " and ": " between
// items, non-ASCII as escapes, byte strings as UTF-8 text), signed.
SignedAnnouncement sign_announcement(const JsonValue& ann, const crypto::PrivateKey& signing_key);

// Checks a signed announcement and gives (announcement, key text).
// UnknownKeyError for a missing or non-"v0-" signature or key,
// crypto::BadSignature for a signature that does not verify; a key or
// signature that does not decode, or a message that is not a JSON object
// with a text "service-name", is a ValueError. No error text repeats the
// message.
std::pair<JsonValue, std::string> verify_announcement(const SignedAnnouncement& signed_ann);

// Python-style equality of two announcements: maps compare without regard
// to key order.
bool announcements_equal(const JsonValue& a, const JsonValue& b);

// Whether `ann` has an integer "seqnum".
bool has_integer_seqnum(const JsonValue& ann);
// Whether a's integer "seqnum" is greater than b's (both must have one).
bool seqnum_greater(const JsonValue& a, const JsonValue& b);
// The "seqnum" as text for messages ("None" when absent).
std::string seqnum_text(const JsonValue& ann);

// The lower-cased tub id of the announcement's "anonymous-storage-FURL" (the
// run of letters, digits and underscores between "pb://" and "@"), or none.
std::optional<std::string> get_tubid_string_from_ann(const JsonValue& ann);

// Logs a format-string message of the introducer protocol's code.
log::MessageId log_introducer(const char* facility, std::string_view format, log::Json fields,
                              int level, std::exception_ptr failure);

// "serverid=" and the first 20 characters of the key, then "/tubid=" and
// the first 8 characters of the tub id when the announcement has one.
std::string describe_announcement(const std::string& key_s, const JsonValue& ann);

}  // namespace orvanta::introducer
