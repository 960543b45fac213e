/*
 * Runs small schema texts and values through the CDDL parser and checker and pins the wording of
 * the resulting errors. Most tests hand a table of cases to one shared runner, which parses the
 * schema of each row afresh, then asks both the yes/no check and the throwing check about the
 * value. The last two tests bypass the runner: one takes a validation error apart into its fields,
 * the other expects parsing itself to throw. Validation messages are compared whole, schema errors
 * by substring, so rewording a validation message means updating its rows here.
 */
#include "platform/cddl/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::cddl {
namespace {

using cbor::Value;
using namespace platform::literals;

// Rows are brace-initialised in the order schema, value, error. Plain C++ values convert to CBOR
// ones, and the _b suffix makes a byte string, so "x" and "x"_b are values of different types.
struct Case {
  std::string schema;
  Value value;
  // Otherwise the complete what() text, including the "at <path>: " prefix.
  std::string error;  // empty: the value matches
};

// A mismatch in one row does not stop the later ones, because the checks are EXPECTs. A schema
// that fails to parse does: SchemaError is not caught here and leaves the test.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // All rows share the same EXPECT lines, so the trace is what tells which row failed.
    SCOPED_TRACE(c.schema + " <- " + cbor::diagnostic(c.value));
    Schema s = Schema::parse(c.schema);
    // Asked separately from check() so that the two entry points cannot disagree unnoticed.
    EXPECT_EQ(s.matches(c.value), c.error.empty());
    try {
      s.check(c.value);
      // Reached only when check() returned normally; a row that expects an error fails here.
      EXPECT_EQ(c.error, "");
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// Messages use one name per type whatever alias the schema used: bstr is reported as bytes, tstr
// as text, nil as null and float64 as float. Against a literal, a value of the same type is shown
// itself ("got 43"), while one of another type is shown by its type ("got text"). The
// Value::negative row lies below the range of int64_t and must still count as int.
TEST(CddlSchema, PrimitivesAndLiterals) {
  run({
      {"a = uint", 5, ""},
      {"a = uint", -1, "at top level: expected uint, got nint"},
      {"a = nint", -1, ""},
      {"a = int", Value::negative(UINT64_MAX), ""},
      {"a = int", "1", "at top level: expected int, got text"},
      {"a = bstr", "x"_b, ""},
      {"a = bytes", "x", "at top level: expected bytes, got text"},
      {"a = tstr", "x", ""},
      {"a = text", "x"_b, "at top level: expected text, got bytes"},
      {"a = bool", false, ""},
      {"a = bool", 0, "at top level: expected bool, got uint"},
      {"a = null", nullptr, ""},
      {"a = nil", false, "at top level: expected null, got bool"},
      {"a = float", 1.5, ""},
      {"a = float64", 1, "at top level: expected float, got uint"},
      {"a = any", Value::map({{1, Value::array()}}), ""},
      {"a = #", Value::tag(7, nullptr), ""},
      {"a = true", true, ""},
      {"a = true", false, "at top level: expected true, got false"},
      {"a = 42", 42, ""},
      {"a = 0x2a", 42, ""},
      {"a = 42", 43, "at top level: expected 42, got 43"},
      {"a = -7", -7, ""},
      {"a = \"call\"", "call", ""},
      {"a = \"call\"", "foo", "at top level: expected 'call', got 'foo'"},
      {"a = 'ab'", "ab"_b, ""},
      {"a = 'ab'", "ab", "at top level: expected b'ab', got text"},
      {"a = h'00 ff'", "\x00\xff"_b, ""},
      {"a = uint / null", nullptr, ""},
      {"a = uint / null", "3", "at top level: expected uint or null, got text"},
      {"a = \"x\" / \"y\" / uint", "z", "at top level: expected 'x', 'y' or uint, got 'z'"},
  });
}

// An exclusive upper bound is reported as the inclusive one, so 0...256 prints as 0..255. Text
// size counts UTF-8 bytes, not characters: the two-character string "\xc3\xbc\xc3\xbc" has 4 bytes
// and exceeds 1..3. The type is judged before the size, so three bytes given to tstr .size 3 fail
// as bytes. For uint, .size 1 admits up to 255.
TEST(CddlSchema, RangesAndSizes) {
  run({
      {"a = 0..255", 255, ""},
      {"a = 0..255", 256, "at top level: expected 0..255, got 256"},
      {"a = 0...256", 256, "at top level: expected 0..255, got 256"},
      {"a = -2..2", -2, ""},
      {"a = -2..2", -3, "at top level: expected -2..2, got -3"},
      {"a = 0..255", "1", "at top level: expected 0..255, got text"},
      {"a = bstr .size 32", Bytes(32, 1), ""},
      {"a = bstr .size 32", Bytes(31, 1), "at top level: size 31 bytes, expected 32"},
      {"a = tstr .size (1..3)", "abc", ""},
      {"a = tstr .size (1..3)", "", "at top level: size 0 bytes, expected 1..3"},
      {"a = tstr .size (1..3)", "\xc3\xbc\xc3\xbc", "at top level: size 4 bytes, expected 1..3"},
      {"a = tstr .size 3", "abc"_b, "at top level: expected text, got bytes"},
      {"a = uint .size 1", 255, ""},
      {"a = uint .size 1", 256, "at top level: 256 does not fit in 1 bytes"},
      {"a = uint .size 8", UINT64_MAX, ""},
  });
}

// A tag adds no step to the error path: the bad second item of a set is reported at [1], as in a
// bare array. The tag 2 row holds 01 followed by eight zero bytes, which is 2^64, one more than a
// plain uint can carry.
TEST(CddlSchema, TagsAndBigIntegers) {
  run({
      {"a = #6.258([* uint])", Value::set({1, 2}), ""},
      {"a = #6.258([* uint])", Value::array({1, 2}), "at top level: expected tag 258, got array"},
      {"a = #6.258([* uint])", Value::tag(259, Value::array()),
       "at top level: expected tag 258, got tag 259"},
      {"a = #6.258([* uint])", Value::set({1, "2"}), "at [1]: expected uint, got text"},
      {"a = #6.40100([tstr, uint])", Value::tag(40100, Value::array({"RIx", 3})), ""},
      {"a = unsigned", Value::tag(2, "\x01\x00\x00\x00\x00\x00\x00\x00\x00"_b), ""},
      {"a = unsigned", 7, ""},
      {"a = unsigned", "7", "at top level: expected uint or tag 2, got text"},
      {"a = integer", Value::tag(3, "\x01"_b), ""},
  });
}

// Length limits add up over the items, so [uint, tstr] needs at least 2 and at most 2. In [? tstr,
// * uint] the value [1, 2] leaves the optional item unused and both numbers go to the repetition.
// An item that ends a repetition by its type is reported with that mismatch, as "y" at [2], not as
// a surplus item.
TEST(CddlSchema, Arrays) {
  run({
      {"a = [uint, tstr]", Value::array({1, "x"}), ""},
      {"a = [uint, tstr]", Value::array({1}),
       "at top level: array has 1 items, expected at least 2"},
      {"a = [uint, tstr]", Value::array({1, "x", 2}),
       "at top level: array has 3 items, expected at most 2"},
      {"a = [uint, tstr]", Value::array({1, 2}), "at [1]: expected text, got uint"},
      {"a = [uint, tstr]", Value::map(), "at top level: expected array, got map"},
      {"a = [0*2 uint]", Value::array({1, 2}), ""},
      {"a = [0*2 uint]", Value::array({1, 2, 3}),
       "at top level: array has 3 items, expected at most 2"},
      {"a = [0*2 uint]", Value::array({1, "x"}), "at [1]: expected uint, got text"},
      {"a = [+ uint]", Value::array(), "at top level: array has 0 items, expected at least 1"},
      {"a = [? tstr, * uint]", Value::array({"x", 1, 2}), ""},
      {"a = [? tstr, * uint]", Value::array({1, 2}), ""},
      {"a = [? tstr, * uint]", Value::array({"x", 1, "y"}), "at [2]: expected uint, got text"},
      {"a = [2* uint]", Value::array({1, 2, 3}), ""},
      {"a = [*2 uint]", Value::array({1, 2, 3}),
       "at top level: array has 3 items, expected at most 2"},
      {"a = [reqid: uint, name: tstr]", Value::array({1, "m"}), ""},
  });
}

// A bare key such as name stands for the text "name", so the byte string key b'name' is
// unexpected. Entry order in the value does not matter. Paths use .name for simple text keys and
// brackets for others: ['with space'], [5], [b'k']. Missing, surplus and miscounted keys are
// reported at the map itself, bad values at their key.
TEST(CddlSchema, Maps) {
  run({
      {"a = {name: tstr, ? age: uint}", Value::map({{"name", "x"}}), ""},
      {"a = {name: tstr, ? age: uint}", Value::map({{"age", 3}, {"name", "x"}}), ""},
      {"a = {name: tstr, ? age: uint}", Value::map(), "at top level: missing key 'name'"},
      {"a = {name: tstr, ? age: uint}", Value::map({{"name", "x"}, {"zip", 1}}),
       "at top level: unexpected key 'zip'"},
      {"a = {name: tstr, ? age: uint}", Value::map({{"name", 1}}),
       "at .name: expected text, got uint"},
      {"a = {name: tstr}", Value::map({{"name"_b, "x"}}), "at top level: unexpected key b'name'"},
      {"a = {\"with space\": uint}", Value::map({{"with space", "x"}}),
       "at ['with space']: expected uint, got text"},
      {"a = {0*2 uint => tstr}", Value::map({{0, "a"}, {9, "b"}}), ""},
      {"a = {0*2 uint => tstr}", Value::map({{0, "a"}, {1, "b"}, {2, "c"}}),
       "at top level: more than 2 entries with uint keys"},
      {"a = {0*2 uint => tstr}", Value::map({{5, 1}}), "at [5]: expected text, got uint"},
      {"a = {1*2 uint => tstr}", Value::map(),
       "at top level: 0 entries with uint keys, expected at least 1"},
      {"a = {'k': uint, 3: tstr, -1: bool}", Value::map({{-1, true}, {3, "x"}, {"k"_b, "no"}}),
       "at [b'k']: expected uint, got text"},
      {"a = {* tstr => any}", Value::map({{"a", 1}, {"b", Value::array()}}), ""},
      // The first entry whose key matches decides.
      {"a = {x: uint, * tstr => tstr}", Value::map({{"x", "1"}}), "at .x: expected uint, got text"},
      {"a = {x: uint, * tstr => tstr}", Value::map({{"x", 1}, {"y", "1"}}), ""},
  });
}

TEST(CddlSchema, RulesReferencesAndChoicesOfContainers) {
  const std::string messages = R"(
    ; the first rule is the root; later rules may be used before they appear
    message = call / answer
    call = ["call", reqid: uint, method: tstr, args: [* any]]
    answer = ["answer", reqid: uint, result: any]
  )";
  // When a choice fails, the alternative that got furthest supplies the message: for ["call", "1",
  // ...] the answer rule stops at [0] and the call rule at [1], so [1] is reported. Alternatives
  // failing at the same place are merged, as for 'ping', which lists both literals.
  run({
      {messages, Value::array({"call", 1, "m", Value::array()}), ""},
      {messages, Value::array({"answer", 1, nullptr}), ""},
      {messages, Value::array({"ping", 1}), "at [0]: expected 'call' or 'answer', got 'ping'"},
      {messages, Value::array({"call", "1", "m", Value::array()}),
       "at [1]: expected uint, got text"},
      {messages, "call", "at top level: expected array, got text"},
      {"tree = [* tree]", Value::array({Value::array({Value::array()}), Value::array()}), ""},
      {"tree = [* tree]", Value::array({Value::array({1})}), "at [0][0]: expected array, got uint"},
      {"a = {x: b}\nb = {y: [* c]}\nc = uint",
       Value::map({{"x", Value::map({{"y", Value::array({1, "z"})}})}}),
       "at .x.y[1]: expected uint, got text"},
      // A map alternative that failed deeper explains better than one that
      // refused the map as a whole.
      {"a = {x: uint} / {y: tstr}", Value::map({{"x", "1"}}), "at .x: expected uint, got text"},
  });
  Schema s = Schema::parse(messages);
  EXPECT_TRUE(s.rule("answer").matches(Value::array({"answer", 2, 3})));
  // The value satisfies the root choice, yet is refused because rule() makes the named rule the
  // new root.
  EXPECT_FALSE(s.rule("call").matches(Value::array({"answer", 2, 3})));
  EXPECT_THROW(s.rule("nothing"), SchemaError);
}

TEST(CddlSchema, ValidationErrorCarriesPathAndReason) {
  Schema s = Schema::parse("a = {list: [* {data: bstr}]}");
  try {
    // The first list item is valid, so the index in the path must be 1.
    s.check(Value::map(
        {{"list", Value::array({Value::map({{"data", "x"_b}}), Value::map({{"data", 1}})})}}));
    // FAIL records the failure and returns from the test; it is reached only if check() accepted
    // the value.
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.path(), ".list[1].data");
    EXPECT_EQ(e.reason(), "expected bytes, got uint");
    EXPECT_EQ(e.type_name(), "platform.cddl.schema.ValidationError");
    // Callers that catch ValueError must also receive validation failures.
    EXPECT_NE(dynamic_cast<const ValueError*>(&e), nullptr);
  }
}

// These errors must surface in parse(), before there is a value to check. A rule that reaches
// itself without passing through a container is refused, unlike tree = [* tree]. Columns count
// from 1: in "b = {x: foo}" the unknown name starts at column 9. The last number is 2^64, one past
// the largest uint64_t.
TEST(CddlSchema, RefusesSchemasItCannotRead) {
  struct {
    const char* text;
    // Only a part of the message, which leaves room for the position text around it.
    const char* message;
  } cases[] = {
      {"", "the schema has no rules"},
      {"; only a comment\n", "the schema has no rules"},
      {"a = ", "expected a type at line 1, column 5 (near the end)"},
      {"a = uint\nb = {x: foo}", "unknown rule 'foo' at line 2, column 9"},
      {"a = b\nb = a", "rule refers to itself outside any container"},
      {"a = a / uint", "rule refers to itself outside any container"},
      {"a = uint\na = tstr", "rule 'a' defined twice"},
      {"a = 1.5", "floating-point literals are not supported"},
      {"a = uint .regexp \"x\"", "unsupported control .regexp"},
      {"a = { uint }", "map entries need a key"},
      {"a = [ 3*2 uint ]", "occurrence maximum below its minimum"},
      {"a = [ uint", "expected ']'"},
      {"a //= b", "rule extensions (/= and //=) are not supported"},
      {"a = \"unterminated", "unterminated literal"},
      {"a = 1..x", "range bounds must be integer literals"},
      {"a = 5..1", "empty range"},
      {"a = h'abc'", "odd number of hex digits"},
      {"a = #5.1(uint)", "only major type 6 (tags) is supported after #"},
      {"a = {x: uint // y: uint}", "group choices (//) are not supported"},
      {"a = tstr .size \"x\"", ".size takes an unsigned integer or a range"},
      {"a = {uint: 1, 2 => 3, [x]: 4}", "a key before ':' must be a literal"},
      {"a = b64'AA'", "unsupported byte string prefix b64"},
      {"a = 18446744073709551616", "number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The matcher calls the lambda itself and needs the exception to be a SchemaError; another
    // type fails the row even if its text fits.
    EXPECT_THAT([&] { Schema::parse(c.text); },
                ::testing::ThrowsMessage<SchemaError>(::testing::HasSubstr(c.message)));
  }
}

}  // namespace
}  // namespace platform::cddl
