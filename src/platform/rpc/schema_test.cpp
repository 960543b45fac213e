/*
 * Tests schema checking, argument filling, encoded size bounds and the interface registry. The
 * first test runs a table of values through Constraint::check and compares the message text; the
 * one for bounds builds CBOR values directly and compares their encoded length with the computed
 * limit. The registry outlives each test, so the interface registered here goes through a function
 * that registers it just once.
 */
#include "platform/rpc/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "platform/cbor/codec.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/schema_bounds.h"

namespace platform::rpc {
namespace {

namespace s = schema;
using namespace platform::literals;

struct Case {
  std::string name;
  Constraint constraint;
  Value value;
  std::optional<std::string> problem;  // a part of the expected text; nullopt: passes
};

TEST(Constraint, ChecksKindsLimitsAndNesting) {
  // The values are distinct, so that a set made from them can hold all 300 items.
  std::vector<Value> ints300;
  for (int i = 0; i < 300; ++i) ints300.emplace_back(i);
  // Without an interface its name is empty, so it passes the unnamed reference constraint and
  // fails the one for RIX.
  auto canary = std::make_shared<Referenceable>();
  // Limits are tried on both sides: with a minimum of -5, -5 passes and -6 fails; 2^63-1 passes as
  // an offset and 2^63 does not. The bool, text and set cases show that one kind is not accepted
  // in place of another.
  std::vector<Case> cases = {
      {"any", s::Any(), Value::list({1, "x"}), std::nullopt},
      {"nothing", s::Nothing(), Value(), std::nullopt},
      {"nothing refuses 0", s::Nothing(), Value(0), "expected none, got int 0"},
      {"bool", s::Bool(), Value(true), std::nullopt},
      {"int in range", s::Int(0, 10), Value(10), std::nullopt},
      {"int above", s::Int(0, 10), Value(11), "int 11 is above the maximum 10"},
      {"int below", s::Int(0, 10), Value(-1), "below the minimum 0"},
      {"negative min", s::Int(-5, 5), Value(-5), std::nullopt},
      {"below negative min", s::Int(-5, 5), Value(-6), "below the minimum -5"},
      {"offset takes 2^63-1", s::Int(0, INT64_MAX), Value(INT64_MAX), std::nullopt},
      {"offset refuses 2^63", s::Int(0, INT64_MAX), Value(uint64_t{1} << 63), "above the maximum"},
      {"bool is not int", s::Int(), Value(true), "expected int, got bool"},
      {"exact bytes", s::Bytes(32, 32), Value(Bytes(32, 0)), std::nullopt},
      {"short hash", s::Bytes(32, 32), Value(Bytes(31, 0)), "bytes of length 31, not 32"},
      {"default bytes limit", s::Bytes(), Value(Bytes(kDefaultMaxBytes + 1, 0)), "longer than"},
      {"unbounded bytes", s::Bytes(0, kUnbounded), Value(Bytes(kDefaultMaxBytes + 1, 0)),
       std::nullopt},
      {"text is not bytes", s::Bytes(), Value("x"), "expected bytes, got text"},
      {"text limit", s::Text(3), Value("abcd"), "text of length 4, longer than 3"},
      {"list default limit", s::ListOf(s::Int()), Value::list(std::vector<Value>(10001, 1)),
       "list of 10001 items, more than 10000"},
      {"list item", s::ListOf(s::Int()), Value::list({1, "x"}), "[1]: expected int"},
      {"set is not list", s::ListOf(s::Int()), Value::set({1}), "expected list, got set"},
      {"set limit", s::SetOf(s::Int(), 256), Value::set(ints300),
       "set of 300 items, more than 256"},
      {"tuple", s::TupleOf({s::Bool(), s::Bytes()}), Value::tuple({true, Bytes("x"_b)}),
       std::nullopt},
      {"tuple length", s::TupleOf({s::Bool(), s::Bytes()}), Value::tuple({true}),
       "tuple of 1 items, not 2"},
      {"dict", s::DictOf(s::Int(), s::ListOf(s::Bytes())),
       Value::dict({{0, Value::list({Bytes("a"_b)})}}), std::nullopt},
      {"dict key", s::DictOf(s::Int(), s::Any()), Value::dict({{"k", 1}}), "key: expected int"},
      {"dict value", s::DictOf(s::Int(), s::Bool()), Value::dict({{3, 1}}),
       "[int 3]: expected bool"},
      {"optional none", s::Optional(s::Int()), Value(), std::nullopt},
      {"optional value", s::Optional(s::Int()), Value(4), std::nullopt},
      {"choice", s::ChoiceOf({s::Int(), s::Text()}), Value(Bytes()), "no alternative matches"},
      {"any reference", s::RemoteInterfaceRef(), Value(canary), std::nullopt},
      {"named reference", s::RemoteInterfaceRef("RIX"), Value(canary),
       "reference to '', not 'RIX'"},
      {"copyable", s::Copyable("ShareStat"), Value(Copyable{"ShareStat", {{"size", 1}}}),
       std::nullopt},
      {"other copyable", s::Copyable("ShareStat"), Value(Copyable{"Other", {}}),
       "copyable Other, not ShareStat"},
  };
  for (const auto& c : cases) {
    auto problem = c.constraint.check(c.value);
    if (!c.problem) {
      EXPECT_EQ(problem, std::nullopt) << c.name;
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences problem and must not run on
      // nullopt.
      ASSERT_TRUE(problem) << c.name;
      EXPECT_THAT(*problem, ::testing::HasSubstr(*c.problem)) << c.name;
    }
  }
}

TEST(Method, FillsDefaultsAndRefusesWrongArity) {
  // Only owner has a default, so a call may pass one value or two.
  Method m{"allocate", {{"si", s::Bytes(16, 16)}, {"owner", s::Int(), Value(0)}}, s::Any()};
  auto args = m.check_arguments({Value(Bytes(16, 1))});
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1], Value(0));
  EXPECT_THROW(m.check_arguments({}), Violation);
  // Three values for two arguments; the first one conforms, so it is the count that is refused.
  EXPECT_THROW(m.check_arguments({Value(Bytes(16, 1)), 1, 2}), Violation);
  // EXPECT_THROW does not look at the message, so the exception is caught by hand; ADD_FAILURE
  // marks the case where nothing is thrown.
  try {
    m.check_arguments({Value(Bytes(15, 1))});
    ADD_FAILURE();
  } catch (const Violation& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("allocate() argument 'si': bytes of length 15"));
  }
}

// The bound holds the largest conforming value's encoding, with no more
// slack than the longest heads; unbounded kinds have none.
TEST(Constraint, BoundsTheEncodingOfConformingValues) {
  using C = cbor::Value;
  const C big_int(std::numeric_limits<uint64_t>::max());
  // Holds -1 - (2^64-1) = -2^64. Its argument needs eight bytes, so it encodes to nine, the same
  // as big_int.
  const C negative = C::negative(std::numeric_limits<uint64_t>::max());
  struct Bound {
    std::string name;
    Constraint constraint;
    // Built as CBOR and not as an rpc Value, because only its encoded length is used.
    C largest;
  } cases[] = {
      {"int", s::Int(), big_int},
      {"negative int", s::Int(), negative},
      {"bytes", s::Bytes(0, 70000), C(Bytes(70000, 1))},
      {"text", s::Text(300), C(std::string(300, 'x'))},
      {"list", s::ListOf(s::Int(), 3), C::array({big_int, big_int, big_int})},
      {"set", s::SetOf(s::Int(0, 255), 2), C::set({C(uint64_t{255}), C(uint64_t{254})})},
      {"tuple", s::TupleOf({s::Bytes(0, 10), s::Bool()}), C::array({C(Bytes(10, 2)), C(true)})},
      {"dict", s::DictOf(s::Text(4), s::Optional(s::Bytes(0, 5)), 2),
       C::map({{C("abcd"), C(Bytes(5, 3))}, {C("efgh"), C(Bytes(5, 4))}})},
      {"reference", s::RemoteInterfaceRef("RIThing"),
       C::tag(40100, C::array({C("RIThing"), big_int}))},
  };
  for (const Bound& b : cases) {
    SCOPED_TRACE(b.name);
    std::optional<uint64_t> bound = max_encoded_size(b.constraint);
    ASSERT_TRUE(bound.has_value());
    uint64_t actual = cbor::encoded_size(b.largest);
    EXPECT_GE(*bound, actual);
    // Each head may be counted up to eight bytes too long. The dict case uses up all 40: the map,
    // two keys and two values have five one-byte heads, so the bound is 63 for an encoding of 23
    // bytes.
    EXPECT_LE(*bound, actual + 40);
  }
  EXPECT_EQ(max_encoded_size(s::Any()), std::nullopt);
  // The list's default limit of 10,000 items does not help when the item itself has no bound.
  EXPECT_EQ(max_encoded_size(s::ListOf(s::Copyable("x"))), std::nullopt);
  EXPECT_EQ(max_encoded_size(s::ListOf(s::Bytes(0, kUnbounded))), std::nullopt);

  Method m{"put", {{"data", s::Bytes(0, 1000)}, {"n", s::Int(), Value(0)}}, s::Any()};
  // The bound is 9 + 1009 + 9 = 1027 bytes, against 1 + 1003 + 9 = 1013 encoded. The default of n
  // plays no part, as a caller may pass a larger int instead.
  EXPECT_GE(*max_arguments_size(m), cbor::encoded_size(C::array({C(Bytes(1000, 0)), big_int})));
  EXPECT_EQ(max_arguments_size(Method{"echo", {{"x", s::Any()}}, s::Any()}), std::nullopt);
}

// The function-local static keeps registration to one time per process; repeating the test in the
// same process would otherwise hit the ValueError for duplicates.
const RemoteInterface& RIOnce() {
  static const RemoteInterface& i =
      register_interface("RIOnce.schema-test.example", {{"m", {}, s::Any()}});
  return i;
}

TEST(Interfaces, AreRegisteredOnce) {
  const RemoteInterface& i = RIOnce();
  // Compares addresses: the lookup has to return the registered object itself, not a copy.
  EXPECT_EQ(find_interface("RIOnce.schema-test.example"), &i);
  EXPECT_NE(i.find("m"), nullptr);
  EXPECT_EQ(i.find("n"), nullptr);
  EXPECT_EQ(find_interface("RINever.schema-test.example"), nullptr);
  // The name alone decides; a different, empty method list does not make it a new interface.
  EXPECT_THROW(register_interface("RIOnce.schema-test.example", {}), ValueError);
}

}  // namespace
}  // namespace platform::rpc
