// What the relay and the peer send: relay messages, the PAKE body and
// message, and the versions body fail only with ProtocolError, and what
// parses keeps the guarantees the session relies on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/wormhole/code.h"
#include "platform/wormhole/errors.h"
#include "platform/wormhole/messages.h"
#include "platform/wormhole/spake2.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::wormhole;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::BytesView bytes(data, size);
  try {
    ServerMessage m = parse_server_message(text);
    if (m.kind == ServerMessage::Kind::allocated) require(is_valid_nameplate(m.nameplate));
    if (m.kind == ServerMessage::Kind::claimed) require(!m.mailbox.empty());
    if (m.kind == ServerMessage::Kind::welcome) require(m.welcome.is_object());
  } catch (const ProtocolError&) {
  }
  try {
    platform::Bytes pake = parse_pake_body(bytes);
    Spake2Symmetric s(platform::Bytes("1-code"), platform::Bytes("app"));
    s.start();
    require(s.finish(pake).size() == 32);
  } catch (const ProtocolError&) {
  }
  try {
    require(parse_versions_body(bytes).is_object());
  } catch (const ProtocolError&) {
  }
  return 0;
}
