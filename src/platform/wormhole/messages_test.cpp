/*
 * Checks the message parsers and builders on literal JSON, and the wormhole codes on literal
 * strings. Relay messages are tested once for the fields they yield and once for refusal; mailbox
 * bodies are tested by a round trip followed by malformed input. Each table loop prints its
 * failing entry or the value involved where the expectation streams it.
 */
#include "platform/wormhole/messages.h"

#include <gtest/gtest.h>

#include "platform/wormhole/code.h"
#include "platform/wormhole/errors.h"

namespace platform::wormhole {
namespace {

using K = ServerMessage::Kind;

TEST(ServerMessages, AcceptedFormsAndTheirFields) {
  ServerMessage m = parse_server_message(R"({"type": "welcome", "welcome": {"motd": "hi"}})");
  EXPECT_EQ(m.kind, K::welcome);
  EXPECT_EQ(m.welcome, (Json{{"motd", "hi"}}));
  EXPECT_EQ(parse_server_message(R"({"type": "welcome"})").welcome, Json::object());

  // The extra "server_tx" shows that unknown fields are ignored rather than refused.
  m = parse_server_message(R"({"type": "allocated", "nameplate": "12", "server_tx": 1.5})");
  EXPECT_EQ(m.kind, K::allocated);
  EXPECT_EQ(m.nameplate, "12");

  m = parse_server_message(R"({"type": "claimed", "mailbox": "mb1"})");
  EXPECT_EQ(m.kind, K::claimed);
  EXPECT_EQ(m.mailbox, "mb1");

  // Upper-case hex is accepted on input although to_hex writes lower case: "68C9" becomes the two
  // bytes 68 and c9.
  m = parse_server_message(
      R"({"type": "message", "side": "abc", "phase": "pake", "body": "68C9", "id": "00ff"})");
  EXPECT_EQ(m.kind, K::message);
  EXPECT_EQ(m.side, "abc");
  EXPECT_EQ(m.phase, "pake");
  EXPECT_EQ(m.body, Bytes("\x68\xc9"));

  // The three shapes of the error field: a string, another JSON value, and none.
  struct {
    const char* text;
    std::string error;
  } errors[] = {
      {R"({"type": "error", "error": "crowded", "orig": {}})", "crowded"},
      {R"({"type": "error", "error": {"code": 7}})", R"({"code": 7})"},
      {R"({"type": "error"})", "unspecified error"},
  };
  for (const auto& e : errors) {
    m = parse_server_message(e.text);
    EXPECT_EQ(m.kind, K::error);
    EXPECT_EQ(m.error, e.error);
  }
  EXPECT_EQ(parse_server_message(R"({"type": "released"})").kind, K::released);
  EXPECT_EQ(parse_server_message(R"({"type": "closed"})").kind, K::closed);
  EXPECT_EQ(parse_server_message(R"({"type": "ack", "id": "1"})").kind, K::ack);
  // An unlisted type must parse without an exception, so that new relay messages do not break the
  // client.
  EXPECT_EQ(parse_server_message(R"({"type": "nameplates", "nameplates": []})").kind, K::other);
}

TEST(ServerMessages, MalformedOnesAreProtocolErrors) {
  // The entries run from text that is not a JSON object, through a missing or non-text type, to
  // fields that are absent, of the wrong type or malformed. "abc" fails for its odd length and
  // "zz" for its digits. " 00" has three characters, so it also fails on length.
  const char* texts[] = {
      "",
      "not json",
      "[1, 2]",
      R"({"welcome": {}})",
      R"({"type": 3})",
      R"({"type": "welcome", "welcome": "hi"})",
      R"({"type": "allocated"})",
      R"({"type": "allocated", "nameplate": "1a"})",
      R"({"type": "allocated", "nameplate": 12})",
      R"({"type": "claimed", "mailbox": ""})",
      R"({"type": "message", "phase": "0", "body": ""})",
      R"({"type": "message", "side": "s", "body": ""})",
      R"({"type": "message", "side": "s", "phase": "0", "body": "abc"})",
      R"({"type": "message", "side": "s", "phase": "0", "body": "zz"})",
      R"({"type": "message", "side": "s", "phase": "0", "body": " 00"})",
  };
  for (const char* t : texts) EXPECT_THROW(parse_server_message(t), ProtocolError) << t;
  // The padding alone is as long as the limit, so the surrounding JSON pushes the text over it.
  // Otherwise this would be an acceptable ack.
  std::string huge = R"({"type": "ack", "pad": ")" + std::string(kMaxServerMessage, 'x') + "\"}";
  EXPECT_THROW(parse_server_message(huge), ProtocolError);
  // At 200000 bytes this is below the limit of 1048576 and does reach the parser. Deep nesting
  // must end in the same exception and not exhaust the stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(parse_server_message(deep), ProtocolError);
}

TEST(ClientMessages, CarryTypeIdAndFields) {
  Json m = structlog::loads(client_message("claim", {{"nameplate", "4"}}));
  EXPECT_EQ(m["type"], "claim");
  EXPECT_EQ(m["nameplate"], "4");
  ASSERT_TRUE(m["id"].is_string());
  // Two random bytes in hex make four characters.
  EXPECT_EQ(m["id"].get<std::string>().size(), 4u);
}

TEST(MailboxBodies, PakeAndVersionsRoundTripAndRefuseOtherShapes) {
  // 33 bytes, the length of a real PAKE message: the side byte and a 32-byte element.
  Bytes msg("S" + std::string(32, '\x07'));
  EXPECT_EQ(parse_pake_body(pake_body(msg)), msg);
  // The last two before "[]" separate a wrong type from wrong hex: 5 is no string, and "0" is a
  // string of odd length.
  for (const char* bad : {"", "{}", R"({"pake_v1": 5})", R"({"pake_v1": "0"})", "[]"})
    EXPECT_THROW(parse_pake_body(Bytes(bad)), ProtocolError) << bad;

  Json v = {{"abilities", {{"x", 1}}}};
  EXPECT_EQ(parse_versions_body(versions_body(v)), v);
  EXPECT_EQ(parse_versions_body(Bytes("{}")), Json::object());
  // "\xff" is not valid UTF-8, and so not valid JSON either.
  for (const char* bad : {"", "[]", R"({"app_versions": []})", "\xff"})
    EXPECT_THROW(parse_versions_body(Bytes(bad)), ProtocolError) << bad;
}

TEST(Codes, NameplateOfACode) {
  EXPECT_EQ(code_nameplate("7-walrus-lagoon"), "7");
  EXPECT_EQ(code_nameplate("1234-a"), "1234");
  // The words may hold non-ASCII letters; here the UTF-8 bytes of an accented e.
  EXPECT_EQ(code_nameplate("5-caf\xc3\xa9-x"), "5");
  // These cover a missing nameplate, missing words, non-digits in the nameplate, white space
  // anywhere, and a nameplate of 21 digits.
  const char* bad[] = {"",
                       "7",
                       "7-",
                       "-walrus",
                       "x7-walrus",
                       "7 -walrus",
                       "7-wal rus",
                       "7-wal\trus",
                       "7-a\n",
                       "7a-walrus",
                       "123456789012345678901-walrus"};
  for (const char* c : bad) EXPECT_THROW(code_nameplate(c), KeyFormatError) << c;
}

TEST(Codes, MadeCodesUseTheNameplateAndTheWordCount) {
  std::string code = make_code("42", 3);
  EXPECT_EQ(code_nameplate(code), "42");
  // One dash stands before each word, so three words after the nameplate give three dashes.
  EXPECT_EQ(std::count(code.begin(), code.end(), '-'), 3) << code;
  EXPECT_NE(make_code("42", 3), make_code("42", 3));  // 24 random bits each
}

}  // namespace
}  // namespace platform::wormhole
