/*
 * Turns the text of a listening endpoint into its checked parts. The text is first split at
 * unescaped colons, then the kind, the port and the name=value parameters are read in that order.
 * The kind comes first because it decides which parameters are allowed. Whatever does not fit ends
 * in a ValueError that quotes the whole description.
 */
#include "platform/base/endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>

#include "platform/base/error.h"

namespace platform {
namespace {

// The number must fill the whole text: "12ab" stops early and "-1" has no unsigned reading, so
// both give nullopt, as does an empty text. 99999 parses but exceeds a `max` of 65535.
std::optional<unsigned> parse_number(std::string_view s, unsigned max) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// Accepts numeric IPv4 and IPv6 forms only and looks up no names, so "localhost" is refused. The
// 16 bytes hold the larger, IPv6 form.
bool is_address(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

std::vector<std::string> split_endpoint_fields(std::string_view desc) {
  // Starting with one empty field means the result is never empty, so the caller may read
  // fields[0] even for an empty description.
  std::vector<std::string> out(1);
  for (size_t i = 0; i < desc.size(); ++i) {
    // Takes the next character literally and skips it: "\:\:1" becomes "::1" within one field. A
    // lone backslash at the very end has nothing to escape and is kept.
    if (desc[i] == '\\' && i + 1 < desc.size()) {
      out.back() += desc[++i];
    } else if (desc[i] == ':') {
      out.emplace_back();
    } else {
      out.back() += desc[i];
    }
  }
  return out;
}

ListenEndpoint parse_listen_endpoint(std::string_view description) {
  // Builds the error and leaves the throwing to the caller.
  auto bad = [&](std::string_view why) {
    return ValueError(fmt::format("bad listening endpoint '{}': {}", description, why));
  };
  std::vector<std::string> fields = split_endpoint_fields(description);
  ListenEndpoint e;
  if (fields[0] == "tcp")
    e.kind = ListenEndpoint::Kind::tcp;
  else if (fields[0] == "ssl")
    e.kind = ListenEndpoint::Kind::ssl;
  else
    throw bad("the kind is neither tcp nor ssl");
  if (fields.size() < 2) throw bad("no port");
  std::string_view port_text = fields[1];
  if (port_text.starts_with("port=")) port_text.remove_prefix(5);
  auto port = parse_number(port_text, 65535);
  if (!port) throw bad("the port is not a number");
  e.port = static_cast<uint16_t>(*port);

  bool seen_interface = false;
  for (size_t i = 2; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    size_t eq = f.find('=');
    if (eq == std::string_view::npos) throw bad(fmt::format("'{}' is not name=value", f));
    // Split at the first '=', so a value may itself contain '='.
    std::string_view name = f.substr(0, eq), value = f.substr(eq + 1);
    auto once = [&](bool seen) {
      if (seen) throw bad(fmt::format("{} is given twice", name));
    };
    if (name == "interface") {
      once(seen_interface);
      seen_interface = true;
      e.interface = std::string(value);
      if (!is_address(e.interface)) throw bad("the interface is not an address");
    } else if (name == "backlog") {
      once(e.backlog.has_value());
      auto b = parse_number(value, 65535);
      if (!b || *b == 0) throw bad("the backlog is not a positive number");
      e.backlog = static_cast<int>(*b);
    } else if (e.tls() && name == "privateKey") {
      // The stored value doubles as the "already given" mark. That works only because an empty
      // value is refused on the next line.
      once(!e.private_key.empty());
      if (value.empty()) throw bad("privateKey is empty");
      e.private_key = std::string(value);
    } else if (e.tls() && name == "certKey") {
      once(!e.cert_key.empty());
      if (value.empty()) throw bad("certKey is empty");
      e.cert_key = std::string(value);
    } else {
      throw bad(fmt::format("unknown parameter '{}'", name));
    }
  }
  if (e.tls() && (e.private_key.empty() || e.cert_key.empty()))
    throw bad("ssl needs privateKey= and certKey=");
  return e;
}

}  // namespace platform
