/*
 * Builds CBOR version messages by hand, runs each through ServerVersion::from and compares the
 * whole decoded record with an expected one. The cases cover absent or mistyped entries, byte and
 * text keys, integer and bignum figures, and the fallback for available space. Malformed input is
 * expected to leave fields empty, not to throw. No state passes between cases, so their order is
 * free.
 */
#include "orvanta/interfaces_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvanta {
namespace {

using platform::cbor::Value;

// A version message whose storage-protocol entry holds `fields`.
VersionMessage v1(platform::cbor::Map fields) {
  platform::cbor::Map top;
  // The key is written as bytes, which is why the text-key case builds its own map.
  top.emplace_back(Value(Bytes(storage::STORAGE_PROTOCOL_V1)), Value::map(std::move(fields)));
  return Value::map(std::move(top));
}

TEST(ServerVersion, DecodesTheProtocolEntry) {
  // Tag 2 marks an unsigned CBOR bignum. Its bytes are a 1 followed by eight zero bytes, so the
  // value is 2^64, one more than uint64_t can hold.
  const Value big = Value::tag(2, Value("\x01\x00\x00\x00\x00\x00\x00\x00\x00"_b));
  // A bignum limit must decode to this default value, which differs from std::nullopt, the result
  // for a missing or unusable limit.
  const ShareSizeLimit unbounded{};
  struct Case {
    std::string name;
    VersionMessage message;
    // The initialisers are positional: immutable limit, mutable limit, overrun flag, available
    // space, application version. A bare {} expects nothing to be decoded.
    ServerVersion expected;
  };
  const std::vector<Case> cases = {
      {"no protocol entry, application version bytes",
       Value::map({{"application-version"_b, "x"_b}}),
       {std::nullopt, std::nullopt, false, std::nullopt, "x"}},
      {"application version text under a text key",
       Value::map({{"application-version", "y"}}),
       {std::nullopt, std::nullopt, false, std::nullopt, "y"}},
      {"application version neither bytes nor text",
       Value::map({{"application-version"_b, 3}}),
       {}},
      {"protocol entry not a map", Value::map({{Bytes(storage::STORAGE_PROTOCOL_V1), 1}}), {}},
      {"not a map at all", Value("version"_b), {}},
      {"non-integer limits",
       v1({{"maximum-immutable-share-size"_b, "big"_b},
           {"maximum-mutable-share-size"_b, -1},
           {"available-space"_b, "lots"_b}}),
       {}},
      // The space figure falls back on an integer immutable limit only.
      {"bignum limits, space absent",
       v1({{"maximum-immutable-share-size"_b, big}, {"maximum-mutable-share-size"_b, big}}),
       {unbounded, unbounded, false, std::nullopt, std::nullopt}},
      {"integer limit, space absent",
       v1({{"maximum-immutable-share-size"_b, 4294967295}}),
       {ShareSizeLimit{4294967295}, std::nullopt, false, 4294967295, std::nullopt}},
      {"bignum space, integer limit",
       v1({{"maximum-immutable-share-size"_b, 1000}, {"available-space"_b, big}}),
       {ShareSizeLimit{1000}, std::nullopt, false, 1000, std::nullopt}},
      {"integer space and limits",
       v1({{"maximum-immutable-share-size"_b, 1000},
           {"maximum-mutable-share-size"_b, 69105000000000000},
           {"available-space"_b, 12}}),
       {ShareSizeLimit{1000}, ShareSizeLimit{69105000000000000}, false, 12, std::nullopt}},
      {"overrun false", v1({{"tolerates-immutable-read-overrun"_b, false}}), {}},
      {"overrun not a boolean", v1({{"tolerates-immutable-read-overrun"_b, 1}}), {}},
      {"overrun true",
       v1({{"tolerates-immutable-read-overrun"_b, true}}),
       {std::nullopt, std::nullopt, true, std::nullopt, std::nullopt}},
      {"text keys",
       Value::map({{std::string(storage::STORAGE_PROTOCOL_V1),
                    Value::map({{"maximum-immutable-share-size", 7},
                                {"tolerates-immutable-read-overrun", true}})}}),
       {ShareSizeLimit{7}, std::nullopt, true, 7, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_EQ does not stop the loop, so one run reports every failing case by name.
    EXPECT_EQ(ServerVersion::from(c.message), c.expected);
  }
}

}  // namespace
}  // namespace orvanta
