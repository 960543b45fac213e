/*
 * Exercises the CBOR value model through its public interface: number ranges, typed access, UTF-8
 * checking, copying, moving, lookup and the diagnostic text. The two table-driven tests name the
 * current row with SCOPED_TRACE, so a failure tells which input broke. Sharing and takeover are
 * shown by comparing data pointers, because equal contents would not tell a shared buffer from a
 * copied one.
 */
#include "platform/cbor/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "platform/base/repr.h"

namespace platform::cbor {
namespace {

using namespace platform::literals;

// The arg column is the argument CBOR stores, not the number itself: a negative v is held as -1 -
// v, so -300 is held as 299 and -1 as 0.
TEST(CborValue, IntegersKeepBothRanges) {
  struct {
    Value value;
    Type type;
    uint64_t arg;
    std::string diag;
  } cases[] = {
      {0, Type::Unsigned, 0, "0"},
      {-1, Type::Negative, 0, "-1"},
      {std::numeric_limits<int64_t>::max(), Type::Unsigned, 0x7fffffffffffffff,
       "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), Type::Negative, 0x7fffffffffffffff,
       "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), Type::Unsigned, 0xffffffffffffffff,
       "18446744073709551615"},
      {Value::negative(0xffffffffffffffff), Type::Negative, 0xffffffffffffffff,
       "-18446744073709551616"},
      {static_cast<uint8_t>(200), Type::Unsigned, 200, "200"},
      {static_cast<int16_t>(-300), Type::Negative, 299, "-300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diag);
    EXPECT_EQ(c.value.type(), c.type);
    EXPECT_EQ(c.type == Type::Unsigned ? c.value.as_uint() : c.value.negative_arg(), c.arg);
    EXPECT_EQ(diagnostic(c.value), c.diag);
    EXPECT_TRUE(c.value.is_int());
  }
  EXPECT_EQ(Value(std::numeric_limits<int64_t>::min()).as_int(),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Value(-5).as_int(), -5);
  // 2^63 is one above the int64_t maximum, and Value::negative(2^63) stands for -2^63 - 1, one
  // below the minimum.
  EXPECT_THROW(Value(uint64_t{1} << 63).as_int(), ValueError);
  EXPECT_THROW(Value::negative(uint64_t{1} << 63).as_int(), ValueError);
  // Equality needs the same Type, so the integer one differs from true and from 1.0.
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value(1), Value(1.0));
}

TEST(CborValue, AccessorsRefuseOtherTypes) {
  Value text("abc");
  EXPECT_THAT([&] { text.as_uint(); },
              ::testing::ThrowsMessage<TypeError>("expected a CBOR uint, got text"));
  EXPECT_THROW(text.as_bytes(), TypeError);
  EXPECT_THROW(Value(1).as_text(), TypeError);
  EXPECT_THROW(Value("x"_b).as_array(), TypeError);
  EXPECT_THROW(Value().as_bool(), TypeError);
  EXPECT_THROW(Value(1).size(), TypeError);
  EXPECT_THROW(Value::array({1})[1], IndexError);
  EXPECT_THROW(Value::map({{"a", 1}}).at("b"), KeyError);
  EXPECT_THROW(Value(1).find("a"), TypeError);
}

// Many rows sit on the edges of the UTF-8 ranges: c2 80 is the lowest two-byte form, while c1 bf
// just below it is overlong; ed 9f bf is the last code point before the surrogates and ed a0 80
// the first surrogate.
TEST(CborValue, TextMustBeUtf8) {
  struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {"\x7f", true},
      {"\xc2\x80", true},
      {"\xdf\xbf", true},
      {"\xe0\xa0\x80", true},
      {"\xed\x9f\xbf", true},  // U+D7FF
      {"\xee\x80\x80", true},  // U+E000
      {"\xf0\x90\x80\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"abcdefgh\xc3\xa9", true},
      {"\x80", false},
      {"\xc0\x80", false},  // overlong NUL
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},  // overlong
      {"\xed\xa0\x80", false},  // surrogate
      {"\xed\xbf\xbf", false},
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xe2\x82", false},  // cut short
      {"abcdefgh\xe2\x82", false},
      {"\xe2\x28\xa1", false},  // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(repr(BytesView(c.text)));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    if (c.valid)
      EXPECT_EQ(Value(c.text).as_text(), c.text);
    else
      EXPECT_THROW(Value(c.text), ValueError);
  }
  EXPECT_THROW(Value(std::string("\xff")), ValueError);
  EXPECT_THROW(Value::text_view(nullptr, "\xff"), ValueError);
}

TEST(CborValue, ContainersCopyDeeplyAndStringsShare) {
  Value original = Value::map({{"list", Value::array({1, 2})}, {"blob", Bytes(64, 'z')}});
  Value copy = original;
  copy.as_map()[0].second.as_array().push_back(3);
  EXPECT_EQ(original.at("list").size(), 2u);
  EXPECT_EQ(copy.at("list").size(), 3u);
  // The same address shows that the copy refers to the original's bytes, although the map around
  // them was duplicated.
  EXPECT_EQ(copy.at("blob").as_bytes().data(), original.at("blob").as_bytes().data());
  EXPECT_NE(copy, original);
}

TEST(CborValue, MovesOutOfItsOwnChildren) {
  Value v = Value::array({Value::array({"inner", Bytes(40, 'q')}), 5});
  // The source lives inside the array that this assignment replaces, so the operator must take the
  // child out before it frees the old content.
  v = std::move(v.as_array()[0]);
  EXPECT_EQ(v, Value::array({"inner", Bytes(40, 'q')}));
  Value w = Value::tag(258, Value::array({7}));
  w = w.tag_content();
  EXPECT_EQ(w, Value::array({7}));
  Value moved = std::move(w);
  EXPECT_TRUE(w.is_null());  // NOLINT: a moved-from value is null
  EXPECT_EQ(moved.size(), 1u);
}

// 4096 bytes are far beyond small-string storage, so a move hands over the heap block and its
// address stays the same.
TEST(CborValue, TakesStringsOverWithoutCopying) {
  Bytes big(4096, 'b');
  const char* p = big.data();
  Value v(std::move(big));
  EXPECT_EQ(v.as_bytes().data(), p);
  std::string text(4096, 't');
  const char* q = text.data();
  Value t(std::move(text));
  EXPECT_EQ(t.as_text().data(), q);
}

TEST(CborValue, FindsKeysOfAnyType) {
  Value m = Value::map({{"a", 1}, {2, "two"}, {"k"_b, true}, {-3, nullptr}});
  EXPECT_EQ(*m.find("a"), Value(1));
  EXPECT_EQ(*m.find(Value(2)), Value("two"));
  EXPECT_EQ(*m.find(Value("k"_b)), Value(true));
  // A key whose value is null still yields a pointer; nullptr means that the key is absent.
  EXPECT_TRUE(m.find(Value(-3))->is_null());
  EXPECT_EQ(m.find("k"), nullptr);  // a text key is not a byte-string key
  EXPECT_EQ(m.find(Value(-2)), nullptr);
}

TEST(CborValue, DiagnosticNotation) {
  Value v = Value::map({{"a\"b", Value::set({1, -2})},
                        {"\x01\xff"_b, Value::array({true, nullptr, 1.5, 2.0})},
                        {3, Value::tag(40102, "x")}});
  // The float 2.0 keeps its decimal point, which tells it from the integer 2.
  EXPECT_EQ(diagnostic(v),
            R"({"a\"b": 258([1, -2]), h'01ff': [true, null, 1.5, 2.0], 3: 40102("x")})");
}

}  // namespace
}  // namespace platform::cbor
