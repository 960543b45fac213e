/*
 * Translates between JSON text and checked values, for messages of the relay and for the bodies
 * the two sides exchange. Input passes through parse_object, then through checks of the fields it
 * needs, and hex fields through from_hex; a failed check surfaces as ProtocolError. Output is
 * built as a JSON object and dumped. A message body from the relay is only hex-decoded here;
 * parsing it as a PAKE or version body is a separate call.
 */
#include "platform/wormhole/messages.h"

#include <sodium.h>

#include "platform/wormhole/code.h"
#include "platform/wormhole/errors.h"
#include "platform/wormhole/spake2.h"

namespace platform::wormhole {

namespace {

Json parse_object(std::string_view text, const char* what) {
  Json v;
  try {
    v = structlog::loads(text);
  } catch (const structlog::JSONDecodeError&) {
    // Callers deal with one error type, whether the text fails to parse or parses to something
    // else, such as an array.
    throw ProtocolError(std::string(what) + " is not JSON");
  }
  if (!v.is_object()) throw ProtocolError(std::string(what) + " is not a JSON object");
  return v;
}

// The result refers into `msg`, so it is valid only while that object lives and the field is
// unchanged.
const std::string& text_field(const Json& msg, const std::string& type, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string())
    throw ProtocolError("relay message '" + type + "' has no text '" + key + "'");
  return it->get_ref<const std::string&>();
}

}  // namespace

std::string to_hex(BytesView b) {
  // sodium_bin2hex also writes a closing NUL, hence the extra character that pop_back removes: 2
  // bytes need 5 characters and leave 4.
  std::string out(2 * b.size() + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), b.udata(), b.size());
  out.pop_back();
  return out;
}

Bytes from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw ProtocolError("hex text of odd length");
  Bytes out(hex.size() / 2, 0);
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, sodium_hex2bin stops at the first non-hex character and still
  // returns 0. Comparing `end` with the end of the input is therefore what rejects "zz". The null
  // argument means that no separators are skipped.
  if (sodium_hex2bin(out.udata(), out.size(), hex.data(), hex.size(), nullptr, &len, &end) != 0 ||
      end != hex.data() + hex.size() || len != out.size())
    throw ProtocolError("malformed hex text");
  return out;
}

ServerMessage parse_server_message(std::string_view text) {
  // Checked before parsing, so that an oversized text costs no parsing work.
  if (text.size() > kMaxServerMessage) throw ProtocolError("relay message too large");
  Json msg = parse_object(text, "relay message");
  auto type = msg.find("type");
  if (type == msg.end() || !type->is_string()) throw ProtocolError("relay message has no type");
  ServerMessage m;
  m.type = type->get<std::string>();
  using K = ServerMessage::Kind;
  // A type that matches no branch leaves `kind` at its default, `other`, with `type` still holding
  // the name.
  if (m.type == "welcome") {
    m.kind = K::welcome;
    m.welcome = Json::object();
    if (auto w = msg.find("welcome"); w != msg.end()) {
      if (!w->is_object()) throw ProtocolError("relay welcome is not an object");
      m.welcome = *w;
    }
  } else if (m.type == "ack") {
    m.kind = K::ack;
  } else if (m.type == "allocated") {
    m.kind = K::allocated;
    m.nameplate = text_field(msg, m.type, "nameplate");
    if (!is_valid_nameplate(m.nameplate)) throw ProtocolError("relay allocated a bad nameplate");
  } else if (m.type == "claimed") {
    m.kind = K::claimed;
    m.mailbox = text_field(msg, m.type, "mailbox");
    if (m.mailbox.empty()) throw ProtocolError("relay claimed an empty mailbox");
  } else if (m.type == "released") {
    m.kind = K::released;
  } else if (m.type == "message") {
    m.kind = K::message;
    m.side = text_field(msg, m.type, "side");
    m.phase = text_field(msg, m.type, "phase");
    // An empty body is accepted and gives empty bytes; a missing one is an error.
    m.body = from_hex(text_field(msg, m.type, "body"));
  } else if (m.type == "closed") {
    m.kind = K::closed;
  } else if (m.type == "error") {
    m.kind = K::error;
    auto e = msg.find("error");
    // The error field is optional and may have another shape: a string is taken as it is, while
    // {"code": 7} becomes its JSON text.
    m.error = e == msg.end()   ? "unspecified error"
              : e->is_string() ? e->get<std::string>()
                               : structlog::dumps(*e, structlog::kLenient);
  }
  return m;
}

std::string client_message(std::string_view type, Json fields) {
  ensure_sodium();
  uint8_t id[2];
  randombytes_buf(id, sizeof id);
  // Set after the caller's fields, so "type" and "id" replace entries of the same name in
  // `fields`.
  fields["type"] = std::string(type);
  fields["id"] = to_hex(BytesView(id, sizeof id));
  return structlog::dumps(fields);
}

Bytes pake_body(BytesView pake_message) {
  Json body = {{"pake_v1", to_hex(pake_message)}};
  return to_bytes(structlog::dumps(body));
}

Bytes parse_pake_body(BytesView body) {
  Json v = parse_object(body.as_chars(), "PAKE message");
  auto p = v.find("pake_v1");
  if (p == v.end() || !p->is_string()) throw ProtocolError("PAKE message has no 'pake_v1'");
  return from_hex(p->get_ref<const std::string&>());
}

Bytes versions_body(const Json& app_versions) {
  Json body = Json::object();
  body["app_versions"] = app_versions;
  return to_bytes(structlog::dumps(body));
}

Json parse_versions_body(BytesView plaintext) {
  Json v = parse_object(plaintext.as_chars(), "version message");
  auto a = v.find("app_versions");
  // An absent field counts as an empty object, but one of the wrong type is refused below.
  if (a == v.end()) return Json::object();
  if (!a->is_object()) throw ProtocolError("'app_versions' is not an object");
  return *a;
}

}  // namespace platform::wormhole
