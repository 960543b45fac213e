// Reference URLs: "pb://<tubid>@<hint>[,<hint>...]/<swissnum>".
//
// The tub id is 32 characters of lower-case base32 (the first 20 bytes of
// the SHA-256 of the tub's public key); each hint says how to reach the tub
// ("tcp:host:port", "tcp:[v6addr]:port", "tor:x.onion:port", "i2p:x.i2p",
// or a bare "host:port", which means TCP); the swissnum is the secret that
// names one object (20 random bytes in lower-case base32).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::rpc {

inline constexpr size_t kMaxFurlLength = 1000;

struct Furl {
  std::string tub_id;  // lower case
  std::vector<std::string> hints;
  std::string swissnum;

  std::string to_string() const;
  friend bool operator==(const Furl&, const Furl&) = default;
};

// Parses a reference URL; BadFurlError for anything else (the error never
// repeats the swissnum). Upper-case tub ids are accepted and lowered.
Furl parse_furl(std::string_view text);
// The secret name of a reference URL.
std::string swissnum_of(std::string_view furl);
// The location hints "a,b" as a list (empty entries dropped).
std::vector<std::string> split_location(std::string_view location);

// A hint with its type made explicit: a bare "host:port" becomes
// "tcp:host:port"; others are returned as they are.
std::string normalize_hint(std::string_view hint);
// The type of a (normalized) hint: the text before the first ':'.
std::string hint_type(std::string_view hint);

struct TcpHint {
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
};
// A "tcp:host:port" hint (also "tcp:[v6]:port" and "tcp:host=H:port=P"), or
// nullopt.
std::optional<TcpHint> parse_tcp_hint(std::string_view hint);

// A fresh swissnum from the system's random source.
std::string new_swissnum();

}  // namespace platform::rpc
