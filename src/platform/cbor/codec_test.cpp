/*
 * Checks the codec from both directions: values are encoded and compared as hex, and hex is
 * decoded and compared as values or must fail with a given message. Most of the format is covered
 * by tables of hex strings walked by one loop, where SCOPED_TRACE names the row that failed.
 * Comparison relies on Value equality, which treats two NaNs as equal, so NaN rows need no special
 * case. The remaining tests cover what a table cannot show: the depth limit, which strings share
 * the input buffer and for how long, and where encoded pieces are split.
 */
#include "platform/cbor/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/testing/hex.h"

namespace platform::cbor {
namespace {

using platform::testing::hex;
using platform::testing::unhex;

using ::testing::HasSubstr;
using namespace platform::literals;

// A row is used in both directions, so the hex has to be exactly what encode writes, in lower
// case. Longer forms that are merely decodable belong in the decode-only table below.
struct CodecCase {
  std::string hex;
  Value value;
};

// The examples of RFC 8949 appendix A that this model covers, plus the
// boundaries of every head size and of both integer ranges.
std::vector<CodecCase> round_trip_cases() {
  // Rows sit on both sides of each change of head size: 23 still fits the first byte (17), 24
  // needs one more (1818), 256 needs two, 65536 four. A negative integer carries the argument -1 -
  // value, so -1000 is written as 999, which is 3903e7.
  return {
      {"00", 0},
      {"17", 23},
      {"1818", 24},
      {"18ff", 255},
      {"190100", 256},
      {"19ffff", 65535},
      {"1a00010000", 65536},
      {"1affffffff", uint64_t{0xffffffff}},
      {"1b0000000100000000", uint64_t{0x100000000}},
      {"1bffffffffffffffff", std::numeric_limits<uint64_t>::max()},
      {"20", -1},
      {"37", -24},
      {"3818", -25},
      {"3903e7", -1000},
      {"3b7fffffffffffffff", std::numeric_limits<int64_t>::min()},
      {"3bffffffffffffffff", Value::negative(std::numeric_limits<uint64_t>::max())},
      {"40", Bytes()},
      {"4401020304", unhex("01020304")},
      {"60", ""},
      {"6161", "a"},
      {"6449455446", "IETF"},
      {"62225c", "\"\\"},
      {"62c3bc", "\xc3\xbc"},
      {"63e6b0b4", "\xe6\xb0\xb4"},
      {"64f0908591", "\xf0\x90\x85\x91"},
      {"80", Value::array()},
      {"83010203", Value::array({1, 2, 3})},
      {"8301820203820405", Value::array({1, Value::array({2, 3}), Value::array({4, 5})})},
      {"a0", Value::map()},
      {"a201020304", Value::map({{1, 2}, {3, 4}})},
      {"a26161016162820203", Value::map({{"a", 1}, {"b", Value::array({2, 3})}})},
      // Insertion order is kept, whatever the key types.
      {"a4626262016161024261610320f6",
       Value::map({{"bb", 1}, {"a", 2}, {"aa"_b, 3}, {-1, nullptr}})},
      {"d9010283010203", Value::set({1, 2, 3})},
      {"d99ca48265524941626307", Value::tag(40100, Value::array({"RIAbc", 7}))},
      {"c249010000000000000000", Value::tag(2, unhex("010000000000000000"))},
      {"f4", false},
      {"f5", true},
      {"f6", nullptr},
      {"f90000", 0.0},
      {"f98000", -0.0},
      {"f93c00", 1.0},
      {"fb3ff199999999999a", 1.1},
      {"f93e00", 1.5},
      {"f97bff", 65504.0},
      {"fa47c35000", 100000.0},
      {"fa7f7fffff", 3.4028234663852886e+38},
      {"fb7e37e43c8800759c", 1.0e+300},
      {"f90001", 5.960464477539063e-8},
      {"f90400", 0.00006103515625},
      {"f9c400", -4.0},
      {"fbc010666666666666", -4.1},
      {"f97c00", std::numeric_limits<double>::infinity()},
      {"f9fc00", -std::numeric_limits<double>::infinity()},
      {"f97e00", std::numeric_limits<double>::quiet_NaN()},
  };
}

TEST(CborCodec, EncodesAndDecodesReferenceItems) {
  for (const CodecCase& c : round_trip_cases()) {
    SCOPED_TRACE(c.hex);
    Bytes encoded = encode(c.value);
    EXPECT_EQ(hex(encoded), c.hex);
    EXPECT_EQ(encoded_size(c.value), encoded.size());
    EXPECT_EQ(decode(unhex(c.hex)), c.value);
    // The buffer is passed both as owner and as data, so the strings in the result stay valid
    // after the loop drops its own reference.
    auto buffer = std::make_shared<const Bytes>(unhex(c.hex));
    EXPECT_EQ(decode(buffer, buffer->view()), c.value);
  }
}

// These items are only decoded, because encoding the values again would give shorter hex: 1800 is
// 0 with a needless length byte and would come back as 00. The last two rows are NaNs with
// different bits, and both must equal the quiet NaN.
TEST(CborCodec, DecodesLongerFormsOfTheSameItem) {
  struct {
    const char* hex;
    Value value;
  } cases[] = {
      {"1800", 0},
      {"1b0000000000000001", 1},
      {"5800", Bytes()},
      {"7a00000001"
       "61",
       "a"},
      {"9900020102", Value::array({1, 2})},
      {"fa3fc00000", 1.5},
      {"fb3ff8000000000000", 1.5},
      {"fa7fc00000", std::numeric_limits<double>::quiet_NaN()},
      {"f97c01", std::numeric_limits<double>::quiet_NaN()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(decode(unhex(c.hex)), c.value);
  }
}

TEST(CborCodec, RefusesMalformedInput) {
  // Messages are matched as substrings, so a row may leave out the offset. Where one is given it
  // is where the offending item starts: 8118 fails at offset 1, after the array head. Map a20000
  // is refused by count alone, since two entries need at least four bytes and two remain. The 1.0
  // keys are a half and a double, which shows that duplicates are found by value and not by their
  // bytes.
  struct {
    const char* hex;
    const char* message;
  } cases[] = {
      {"", "truncated CBOR item at offset 0"},
      {"0001", "1 trailing bytes after the CBOR item at offset 1"},
      {"18", "truncated CBOR head at offset 0"},
      {"8118", "truncated CBOR head at offset 1"},
      {"1c", "reserved CBOR head 0x1c at offset 0"},
      {"5f4100ff", "indefinite-length CBOR items are not supported at offset 0"},
      {"9fff", "indefinite-length"},
      {"bfff", "indefinite-length"},
      {"7f6161ff", "indefinite-length"},
      {"ff", "unexpected CBOR break code at offset 0"},
      {"1f", "invalid CBOR head 0x1f"},
      {"43010203"
       "ff",
       "trailing bytes"},
      {"4401", "CBOR string of 4 bytes exceeds the 1 bytes that remain at offset 0"},
      {"5bffffffffffffffff", "CBOR string of 18446744073709551615 bytes exceeds"},
      {"9b00000000ffffffff00", "CBOR array of 4294967295 items exceeds the 1 bytes"},
      {"bb00000000ffffffff0000", "CBOR map of 4294967295 entries exceeds the 2 bytes"},
      {"a20000", "CBOR map of 2 entries exceeds the 2 bytes"},
      {"6180", "invalid UTF-8 in CBOR text string at offset 0"},
      {"62c080", "invalid UTF-8"},      // overlong
      {"63eda080", "invalid UTF-8"},    // surrogate
      {"64f4908080", "invalid UTF-8"},  // above U+10FFFF
      {"62e282", "invalid UTF-8"},      // truncated sequence
      {"61f8", "invalid UTF-8"},
      {"f7", "CBOR undefined is not supported at offset 0"},
      {"e0", "unknown CBOR simple value 0"},
      {"f3", "unknown CBOR simple value 19"},
      {"f820", "unknown CBOR simple value 32"},
      {"f8ff", "unknown CBOR simple value 255"},
      {"fc", "reserved CBOR head 0xfc"},
      {"a201020103", "duplicate CBOR map key 1 at offset 3"},
      {"a2616101616102", "duplicate CBOR map key \"a\" at offset 4"},
      {"a2f93c00f5fb3ff0000000000000f4", "duplicate CBOR map key 1.0"},
      {"a1800000", "CBOR map key is a array; only scalar keys are supported at offset 1"},
      {"a1a00000", "CBOR map key is a map"},
      {"a1d9010280f5", "CBOR map key is a tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    try {
      decode(unhex(c.hex));
      // Reached only if decode returned. It records the failure without leaving the loop, so later
      // rows still run.
      ADD_FAILURE() << "decoded";
    } catch (const CborError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_EQ(e.type_name(), "platform.cbor.codec.CborError");
    }
  }
}

TEST(CborCodec, KeysOfDifferentTypesAreDistinct) {
  // Equality compares types before contents, so the integer 1, the text "1" and the bytes "1" are
  // three keys and not duplicates.
  Value m = Value::map({{1, 0}, {-2, 0}, {"1", 0}, {"1"_b, 0}, {true, 0}, {nullptr, 0}, {1.5, 0}});
  EXPECT_EQ(decode(encode(m)), m);
}

TEST(CborCodec, FindsDuplicateKeysInLargeMaps) {
  Map entries;
  for (int i = 0; i < 1000; ++i) entries.emplace_back(i, i);
  Value ok = Value::map(entries);
  EXPECT_EQ(decode(encode(ok)), ok);
  // Value::map does not look for duplicates, so the second 500 reaches the encoding and decode has
  // to find it, 500 entries after the first one.
  entries.emplace_back(500, 0);
  EXPECT_THAT([&] { decode(encode(Value::map(entries))); },
              ::testing::ThrowsMessage<CborError>(HasSubstr("duplicate CBOR map key 500")));
}

TEST(CborCodec, RefusesEveryTruncationOfAnItem) {
  // The mix of nested maps, a string with a two-byte length, a tag, a float and multi-byte text
  // makes the cuts fall inside heads, inside string contents and between items.
  Value v = Value::map(
      {{"test-write-vectors",
        Value::map({{0, Value::map({{"write", Value::array({Value::map(
                                                  {{"offset", 70000}, {"data", Bytes(300, 7)}})})},
                                    {"new-length", nullptr}})}})},
       {"read-vector", Value::set({1.5, -70000, "\xe2\x82\xac"})}});
  Bytes whole = encode(v);
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_THROW(decode(whole.view().substr(0, n)), CborError) << n;
  // Shows that the uncut item is valid, so the failures above come from the cutting alone.
  EXPECT_EQ(decode(whole), v);
}

TEST(CborCodec, LimitsNesting) {
  // Each 0x81 byte opens one more array, so the number of levels equals the offset of the final
  // 0x00. With 65 levels the head that goes too deep is the last 0x81, at offset 64.
  auto nested = [](size_t levels) {
    Bytes b(levels, 0x81);  // arrays of one item
    b.push_back(0x00);
    return b;
  };
  EXPECT_NO_THROW(decode(nested(64)));
  EXPECT_THAT([&] { decode(nested(65)); }, ::testing::ThrowsMessage<CborError>(HasSubstr(
                                               "CBOR nesting deeper than 64 levels at offset 64")));
  // Tags count as levels too.
  EXPECT_THROW(decode(Bytes(100000, 0xc1)), CborError);
  // The limit is inclusive: three nested arrays pass with a depth of 3 and fail with 2.
  EXPECT_NO_THROW(decode(nested(3), {.max_depth = 3}));
  EXPECT_THROW(decode(nested(3), {.max_depth = 2}), CborError);
}

TEST(CborCodec, ViewsIntoTheBufferAndKeepsItAlive) {
  Value v = Value::map({{"data", Bytes(1000, 'x')}, {"name", "share"}});
  auto buffer = std::make_shared<const Bytes>(encode(v));
  // Observes the buffer without owning it, so it expires exactly when the last decoded string lets
  // go.
  std::weak_ptr<const Bytes> watch = buffer;
  // Both addresses are taken before buffer is reset, since the pointer is null afterwards.
  const char* begin = buffer->data();
  const char* end = begin + buffer->size();

  Value data;
  {
    Value decoded = decode(buffer, buffer->view());
    buffer.reset();
    // Copying a byte string shares its storage, so data still points into the buffer once the
    // decoded map is gone and is then its only owner.
    data = decoded.at("data");
    const char* p = decoded.at("name").as_text().data();
    EXPECT_TRUE(p >= begin && p < end);
  }
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(data.as_bytes().data() >= begin && data.as_bytes().data() < end);
  EXPECT_EQ(data.as_bytes(), Bytes(1000, 'x'));
  data = Value();
  EXPECT_TRUE(watch.expired());
}

TEST(CborCodec, CopyingDecodeDoesNotReferToTheInput) {
  Bytes encoded = encode(Value::array({Bytes(100, 'y'), "text"}));
  Value v = decode(encoded);
  const char* p = v[0].as_bytes().data();
  EXPECT_FALSE(p >= encoded.data() && p < encoded.data() + encoded.size());
  // Overwrites the input with zeros, so a string that still referred to it would no longer compare
  // equal.
  encoded = Bytes(encoded.size(), 0);
  EXPECT_EQ(v, Value::array({Bytes(100, 'y'), "text"}));
}

TEST(CborCodec, EncodeHeadWritesShortestHeads) {
  Bytes out;
  // Major type 2 with 5 fits one byte, 2 * 32 + 5 = 0x45. The others need two, four and eight
  // bytes of argument; 300 is 0x012c, hence 59012c.
  encode_head(out, 2, 5);
  encode_head(out, 2, 300);
  encode_head(out, 4, 0x12345678);
  encode_head(out, 6, 0x100000000);
  EXPECT_EQ(hex(out),
            "45"
            "59012c"
            "9a12345678"
            "db0000000100000000");
}

TEST(CborCodec, EncodeToAppends) {
  Bytes out = "x"_b;
  encode_to(out, Value::array({1, "a"}));
  EXPECT_EQ(hex(out),
            "78"
            "82016161");
}

// Pieces joined are the plain encoding; the large strings among them are the
// value's own bytes, and they stay valid while only the pieces are held.
TEST(CborCodec, EncodedPiecesViewLargeStringsInPlace) {
  const Bytes big(5000, 'b');
  // Hides the CodecCase of the enclosing namespace within this test.
  struct CodecCase {
    Value value;
    size_t pieces;  // how many
    size_t shared;  // how many of them are the value's large strings
  };
  std::vector<CodecCase> cases;
  cases.push_back({Value::map({{"n", 1}, {"t", "short"}}), 1, 0});
  cases.push_back({Value(big), 2, 1});
  // Four pieces: the array head together with the first string's head, the first string, the
  // second string's head, the second string.
  cases.push_back({Value::array({big, big}), 4, 2});
  // Everything between the two large strings, including the 10-byte one, is gathered in one piece,
  // so this also gives four.
  cases.push_back({Value::map({{"w", Value::array({Value::map({{"data", big}, {"at", 9}}),
                                                   Value::map({{"data", Bytes(10, 's')}})})},
                               {"tag", Value::set({big})}}),
                   4, 2});
  for (auto& c : cases) {
    // Has to come before the value is moved into encode_pieces.
    const Bytes whole = encode(c.value);
    std::vector<const char*> large;
    // A lambda cannot name itself, so it receives itself as self to recurse. Map keys are not
    // visited.
    auto collect = [&large](const Value& v, auto& self) -> void {
      // The threshold matches the one given to encode_pieces. The addresses stay comparable after
      // the move below, because moving a Value hands over its storage.
      if (v.is_bytes() && v.size() >= 4096) large.push_back(v.as_bytes().data());
      if (v.is_array())
        for (const Value& item : v.as_array()) self(item, self);
      if (v.is_map())
        for (const auto& [k, item] : v.as_map()) self(item, self);
      if (v.is_tag()) self(v.tag_content(), self);
    };
    collect(c.value, collect);
    // The result holds the only reference to the value, so reading the pieces afterwards also
    // tests that it keeps the value alive.
    auto encoded = encode_pieces(std::make_shared<const Value>(std::move(c.value)), 4096);
    Bytes joined;
    size_t shared = 0;
    for (BytesView piece : encoded->pieces()) {
      EXPECT_FALSE(piece.empty());
      joined.append(piece);
      // A piece counts as shared if it starts at the address of a large string; a copy would start
      // elsewhere.
      if (std::find(large.begin(), large.end(), piece.data()) != large.end()) ++shared;
    }
    EXPECT_EQ(hex(joined), hex(whole));
    EXPECT_EQ(encoded->size(), whole.size());
    EXPECT_EQ(encoded->pieces().size(), c.pieces);
    EXPECT_EQ(shared, c.shared);
  }
}

}  // namespace
}  // namespace platform::cbor
