/*
 * Checks which strings a node keeps, and which error it stores, for mixes of write string, read
 * string and context. A table drives the first test: each row builds a node and compares both
 * slots, the combined URI, the error's name and whether an immutable directory would take it. The
 * later tests cover raising the error, the queries that throw, the capability values and equality.
 * Strings starting with "x" stand for kinds the parser does not know; a real mutable-file string
 * and a malformed one make the parser itself refuse.
 */
#include "orvanta/unknown.h"

#include <gtest/gtest.h>

#include "orvanta/errors.h"

namespace orvanta {
namespace {

// The qualified name of the node's error, or "" without one.
std::string error_of(const UnknownNode& n) {
  // The type behind an exception_ptr can be learnt only by rethrowing it. One that is not an Error
  // would leave this function uncaught.
  if (!n.error()) return "";
  try {
    std::rethrow_exception(n.error());
  } catch (const Error& e) {
    return e.type_name();
  }
}

// Null becomes an absent capability and "" a present but empty one; the "empty strings are absent"
// row depends on the difference.
std::optional<Bytes> b(const char* s) {
  if (s == nullptr) return std::nullopt;
  return Bytes(s);
}

TEST(UnknownNode, SlotsAndErrorsByContext) {
  // A well-formed read capability to a mutable file, so that only the context, and not its syntax,
  // can get it refused.
  const std::string ssk =
      std::string(ReadonlySSKFileURI(ReadKey(Bytes(16, 'r')), Fingerprint(Bytes(32, 'f')))
                      .to_string()
                      .as_chars());
  // The table borrows this pointer and the one into ro_ssk, so both strings must stay unchanged
  // until the loop ends.
  const char* ssk_ro = ssk.c_str();
  const std::string ro_ssk = "ro." + ssk;
  struct Case {
    const char* what;
    const char* rw;
    const char* ro;
    bool deep;
    const char* rw_slot;  // null: empty
    const char* ro_slot;
    std::string error;
  } cases[] = {
      {"unknown lone write cap", "x-new:abc", nullptr, false, nullptr, nullptr,
       "orvanta.interfaces.MustNotBeUnknownRWError"},
      {"empty strings are absent", "", "", false, nullptr, nullptr, ""},
      {"read cap gains ro.", nullptr, "x-new:abc", false, nullptr, "ro.x-new:abc", ""},
      {"read cap keeps imm.", nullptr, "imm.x-new:abc", false, nullptr, "imm.x-new:abc", ""},
      {"both slots", "x-new:w", "x-new:r", false, "x-new:w", "ro.x-new:r", ""},
      {"lone ro. write cap moves to the read slot", "ro.x-new:abc", nullptr, false, nullptr,
       "ro.x-new:abc", ""},
      {"lone imm. write cap moves to the read slot", "imm.x-new:abc", nullptr, false, nullptr,
       "imm.x-new:abc", ""},
      {"write cap with an imm. read cap", "x-new:w", "imm.x-new:r", false, nullptr, nullptr,
       "orvanta.interfaces.MustBeDeepImmutableError"},
      {"deep: read cap gains imm.", nullptr, "x-new:abc", true, nullptr, "imm.x-new:abc", ""},
      {"deep: ro. becomes imm.", nullptr, "ro.x-new:abc", true, nullptr, "imm.x-new:abc", ""},
      {"deep: lone imm. write cap is the read cap", "imm.x-new:abc", nullptr, true, nullptr,
       "imm.x-new:abc", ""},
      {"deep: lone write cap", "x-new:abc", nullptr, true, nullptr, nullptr,
       "orvanta.interfaces.MustNotBeUnknownRWError"},
      {"deep: lone ro. write cap", "ro.x-new:abc", nullptr, true, nullptr, nullptr,
       "orvanta.interfaces.MustNotBeUnknownRWError"},
      {"deep: write cap beside a read cap", "x-new:w", "x-new:r", true, nullptr, nullptr,
       "orvanta.interfaces.MustBeDeepImmutableError"},
      {"the parser's refusal: mutable cap in a deep context", nullptr, ssk_ro, true, nullptr,
       nullptr, "orvanta.interfaces.MustBeDeepImmutableError"},
      {"the parser's refusal: malformed known kind", nullptr, "URI:CHK:garbage", false, nullptr,
       nullptr, "orvanta.uri.BadURIError"},
      {"a read-only mutable cap with ro. is kept", nullptr, ro_ssk.c_str(), false, nullptr,
       ro_ssk.c_str(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnknownNode n(b(c.rw), b(c.ro), c.deep, "child");
    EXPECT_EQ(n.get_write_uri(), b(c.rw_slot));
    EXPECT_EQ(n.get_readonly_uri(), b(c.ro_slot));
    // The write slot wins when it is set: the "both slots" row expects "x-new:w" here, not
    // "ro.x-new:r".
    EXPECT_EQ(n.get_uri(), c.rw_slot ? b(c.rw_slot) : b(c.ro_slot));
    EXPECT_EQ(error_of(n), c.error);
    // The prefix plays no part in this answer: a row that ends with "ro.x-new:abc" and no error
    // expects true.
    EXPECT_EQ(n.is_allowed_in_immutable_directory(), c.error.empty() && !c.rw_slot);
  }
}

TEST(UnknownNode, ErrorsCarryTheChildNameAndRaiseOnDemand) {
  // The deep context selects the error built with the immutable flag set; the same lone string
  // elsewhere gets one with it clear.
  UnknownNode n(b("x-new:abc"), std::nullopt, true, "photo.jpg");
  try {
    n.raise_error();
    FAIL() << "no error raised";
  } catch (const MustNotBeUnknownRWError& e) {
    EXPECT_EQ(e.message(), "cannot attach unknown rw cap as immutable child");
    EXPECT_EQ(e.name(), "photo.jpg");
    EXPECT_TRUE(e.must_be_immutable());
  }
  UnknownNode fine(std::nullopt, b("x-new:abc"));
  EXPECT_NO_THROW(fine.raise_error());
}

TEST(UnknownNode, AllegedImmutableNeedsAnImmReadCapOrNone) {
  EXPECT_TRUE(UnknownNode(std::nullopt, b("imm.x:1")).is_alleged_immutable());
  // With no capability at all there is nothing that could be mutable.
  EXPECT_TRUE(UnknownNode(std::nullopt, std::nullopt).is_alleged_immutable());
  EXPECT_FALSE(UnknownNode(std::nullopt, b("x:1")).is_alleged_immutable());
  // The refusal leaves both slots empty, as in the case two lines up, so only the stored error
  // makes this false.
  EXPECT_FALSE(UnknownNode(b("x:w"), b("imm.x:1")).is_alleged_immutable());  // error
}

TEST(UnknownNode, ReadonlyAndMutableCannotBeAnsweredButDoNotAbort) {
  // This node has no stored error, so the throws below come from the queries themselves.
  UnknownNode n(std::nullopt, b("x-new:abc"));
  EXPECT_THROW(n.is_readonly(), AssertionError);
  EXPECT_THROW(n.is_mutable(), AssertionError);
  EXPECT_TRUE(n.is_unknown());
  EXPECT_EQ(n.get_storage_index(), std::nullopt);
  EXPECT_EQ(n.get_size(), std::nullopt);
}

TEST(UnknownNode, CapabilitiesAreUnknownValuesOfTheSlots) {
  UnknownNode n(b("x-new:w"), b("x-new:r"));
  EXPECT_EQ(n.get_cap()->class_name(), "UnknownURI");
  EXPECT_EQ(n.get_cap()->to_string(), "x-new:w"_b);
  // The value shows the slot, not the argument: "x-new:r" went in and the constructor added "ro.".
  EXPECT_EQ(n.get_readcap()->to_string(), "ro.x-new:r"_b);
  // With the write slot empty, get_cap() falls back to the read slot.
  EXPECT_EQ(UnknownNode(std::nullopt, b("x-new:r")).get_cap()->to_string(), "ro.x-new:r"_b);
}

TEST(UnknownNode, EqualWhenBothSlotsAre) {
  // Slots are compared after prefixing, so "x:1" and "ro.x:1" give equal nodes.
  EXPECT_EQ(UnknownNode(std::nullopt, b("x:1")), UnknownNode(std::nullopt, b("ro.x:1")));
  EXPECT_FALSE(UnknownNode(std::nullopt, b("x:1")) == UnknownNode(std::nullopt, b("x:2")));
  // The read slots match here; the write slot alone makes the difference.
  EXPECT_FALSE(UnknownNode(b("x:w"), b("x:1")) == UnknownNode(std::nullopt, b("x:1")));
}

}  // namespace
}  // namespace orvanta
