// The relay's JSON messages and the bodies the two sides put into their
// shared mailbox.
//
// The relay speaks JSON objects over a WebSocket, each with a "type". The
// client binds to an application id under a random "side", allocates or
// claims a nameplate, opens the mailbox the claim names, adds messages to it
// ("phase" and a hex "body") and finally releases and closes. The relay
// echoes each added message to every side of the mailbox, the sender too,
// and acknowledges each request carrying an "id".
//
// Mailbox bodies: the PAKE message as {"pake_v1": hex}; after it, every
// body is a secret box (keys.h): first the "version" phase, holding
// {"app_versions": {...}}, then the application's messages in phases "0",
// "1", ...
#pragma once

#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/structlog/json.h"

namespace platform::wormhole {

using Json = structlog::Json;

// The largest relay message accepted, in bytes.
inline constexpr size_t kMaxServerMessage = 1 << 20;

// A message from the relay whose fields have been checked for its type.
struct ServerMessage {
  enum class Kind { welcome, ack, allocated, claimed, released, message, closed, error, other };
  Kind kind = Kind::other;
  std::string type;       // as sent
  Json welcome;           // welcome: the "welcome" object ({} when absent)
  std::string nameplate;  // allocated: a valid nameplate
  std::string mailbox;    // claimed: the mailbox id
  std::string side;       // message: the sender's side
  std::string phase;      // message
  Bytes body;             // message: the body, hex-decoded
  std::string error;      // error: the relay's text
};

// Parses one relay message. Throws ProtocolError when it is not a JSON
// object with a text "type", or lacks a field its type needs; types not
// listed in Kind are `other`, to be ignored.
ServerMessage parse_server_message(std::string_view text);

// The text of a client message: `fields` with "type" and a random "id".
std::string client_message(std::string_view type, Json fields = Json::object());

// The PAKE body for an outbound SPAKE2 message, and its inverse (which
// throws ProtocolError unless the body is {"pake_v1": <hex>}).
Bytes pake_body(BytesView pake_message);
Bytes parse_pake_body(BytesView body);

// The plaintext of the "version" phase, and its inverse: the peer's
// "app_versions" object ({} when absent). Throws ProtocolError when the
// plaintext is not a JSON object or "app_versions" is not one.
Bytes versions_body(const Json& app_versions);
Json parse_versions_body(BytesView plaintext);

// Lower-case hex, and its strict inverse (throws ProtocolError).
std::string to_hex(BytesView b);
Bytes from_hex(std::string_view hex);

}  // namespace platform::wormhole
