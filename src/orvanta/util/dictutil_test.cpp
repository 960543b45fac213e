/*
 * Exercises four containers through their public calls: a value filter over a map, a map of sets,
 * a map with an optional auxiliary value beside each value, and maps that accept one kind of key.
 * Each test builds its own container, so none depends on another's state or order.
 */
#include "orvanta/util/dictutil.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace orvanta::util {
namespace {

TEST(DictUtilTest, FilterKeepsMatchingValues) {
  std::map<std::string, int> m{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  auto even = filter([](int v) { return v % 2 == 0; }, m);
  EXPECT_EQ(even, (std::map<std::string, int>{{"b", 2}, {"d", 4}}));
}

TEST(DictOfSetsTest, AddUpdateDiscard) {
  DictOfSets<std::string, int> d;
  d.add("a", 1);
  d.add("a", 2);
  d.add("b", 3);
  // The empty set given for "e" must create no key, which is why the expected map has only "a",
  // "b" and "c".
  d.update({{"a", {2, 5}}, {"c", {7}}, {"e", {}}});
  EXPECT_EQ(d, (std::map<std::string, std::set<int>>{{"a", {1, 2, 5}}, {"b", {3}}, {"c", {7}}}));

  d.discard("a", 1);
  d.discard("a", 99);   // missing value: no error
  d.discard("zzz", 1);  // missing key: no error
  EXPECT_EQ(d.at("a"), (std::set<int>{2, 5}));
  d.discard("b", 3);  // last value removes the key
  EXPECT_FALSE(d.contains("b"));
  // "a" and "c" remain, since emptying "b" dropped its key.
  EXPECT_EQ(d.size(), 2u);
}

TEST(AuxValueDictTest, OrdinarySetClearsTheAuxiliaryValue) {
  AuxValueDict<std::string, int, Bytes> d;
  d.set_with_aux("x", 1, "packed-1"_b);
  d.set("y", 2);
  EXPECT_EQ(d.get_aux("x"), "packed-1"_b);
  EXPECT_EQ(d.get_aux("y"), std::nullopt);
  EXPECT_EQ(d.get_aux("missing", "dflt"_b), "dflt"_b);

  d.set("x", 10);  // the cached form no longer matches the value
  EXPECT_EQ(d.at("x"), 10);
  EXPECT_EQ(d.get_aux("x"), std::nullopt);

  d.set_with_aux("x", 11, "packed-11"_b);
  // Erasing while an auxiliary value is present, then setting plainly, shows that the old
  // "packed-11" does not come back.
  EXPECT_EQ(d.erase("x"), 1u);
  d.set("x", 12);  // a deleted key keeps no auxiliary value
  EXPECT_EQ(d.get_aux("x"), std::nullopt);
  EXPECT_THROW(d.at("nope"), KeyError);
  EXPECT_EQ(d.get("nope"), nullptr);
}

TEST(TypedKeyDictTest, RefusesAKeyOfTheOtherKindOnEveryAccess) {
  BytesKeyDict<int> d;
  d.set("k"_b, 1);
  const DictKey text = std::string("k");
  // Runs one access and requires a TypeError with the exact message; ADD_FAILURE is not fatal, so
  // the remaining accesses are still tried.
  auto refuses = [&](auto&& access) {
    try {
      access();
      ADD_FAILURE() << "accepted a text key";
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), "'k' must be of type bytes");
    }
  };
  refuses([&] { d.set(text, 2); });
  refuses([&] { (void)d.at(text); });
  refuses([&] { (void)d.get(text); });
  refuses([&] { d.setdefault(text, 3); });
  refuses([&] { (void)d.contains(text); });
  refuses([&] { d.erase(text); });
  // One wrong key among the initial entries refuses the whole construction, even after a good one.
  refuses([&] { BytesKeyDict<int> built({{"ok"_b, 1}, {text, 2}}); });
  // The refused set, setdefault and erase must have left the original entry untouched.
  EXPECT_EQ(d.at("k"_b), 1);
  EXPECT_EQ(d.size(), 1u);
}

TEST(TypedKeyDictTest, TextKeysWorkAndBytesAreRefused) {
  UnicodeKeyDict<int> d({{std::string("a"), 1}});
  EXPECT_EQ(d.setdefault(std::string("b"), 2), 2);
  EXPECT_EQ(d.setdefault(std::string("b"), 5), 2);
  EXPECT_EQ(d.get(std::string("zz"), 9), 9);
  EXPECT_THROW(d.erase(std::string("zz")), KeyError);
  try {
    d.set("a"_b, 1);
    ADD_FAILURE();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "b'a' must be of type str");
  }
}

}  // namespace
}  // namespace orvanta::util
