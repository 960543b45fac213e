/*
 * Checks the error classes by throwing them and catching them through a base reference, so that
 * the virtual type name, the inheritance and the stored fields are tested the way a handler meets
 * them. One test walks a table of throwers and qualified names, one covers the capability errors
 * that share a base and a child name, and one compares exact message texts. The tests share no
 * state and can run in any order.
 */
#include "orvanta/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvanta {
namespace {

TEST(Errors, QualifiedNames) {
  // The throw is wrapped in a function because the classes differ in type and constructor
  // arguments; the table can then hold them side by side.
  struct Case {
    std::function<void()> raise;
    const char* name;
  };
  std::vector<Case> cases = {
      {[] { throw NoSpace("x"); }, "orvanta.interfaces.NoSpace"},
      {[] { throw DataTooLargeError("x"); }, "orvanta.interfaces.DataTooLargeError"},
      {[] { throw ConflictingWriteError("x"); }, "orvanta.interfaces.ConflictingWriteError"},
      {[] { throw NotEnoughSharesError("x"); }, "orvanta.interfaces.NotEnoughSharesError"},
      {[] { throw NoSharesError("x"); }, "orvanta.interfaces.NoSharesError"},
      {[] { throw DownloadStopped("x"); }, "orvanta.interfaces.DownloadStopped"},
      {[] { throw UploadUnhappinessError("x"); }, "orvanta.interfaces.UploadUnhappinessError"},
      {[] { throw NoServersError("x"); }, "orvanta.interfaces.NoServersError"},
      {[] { throw ExistingChildError("x"); }, "orvanta.interfaces.ExistingChildError"},
      {[] { throw NoSuchChildError("x"); }, "orvanta.interfaces.NoSuchChildError"},
      {[] { throw ChildOfWrongTypeError("x"); }, "orvanta.interfaces.ChildOfWrongTypeError"},
      {[] { throw BadWriteEnablerError("x"); }, "orvanta.interfaces.BadWriteEnablerError"},
      {[] { throw FileTooLargeError("x"); }, "orvanta.interfaces.FileTooLargeError"},
      {[] { throw InsufficientVersionError("1", "0"); },
       "orvanta.interfaces.InsufficientVersionError"},
      {[] { throw EmptyPathnameComponentError("x"); },
       "orvanta.interfaces.EmptyPathnameComponentError"},
      {[] { throw MustBeDeepImmutableError("x", "c"); },
       "orvanta.interfaces.MustBeDeepImmutableError"},
      {[] { throw MustBeReadonlyError("x", "c"); }, "orvanta.interfaces.MustBeReadonlyError"},
      {[] { throw MustNotBeUnknownRWError("x"); }, "orvanta.interfaces.MustNotBeUnknownRWError"},
      {[] { throw UnknownMutableContainerVersionError("f", int64_t{3}); },
       "orvanta.interfaces.UnknownMutableContainerVersionError"},
      {[] { throw UnknownImmutableContainerVersionError("f", int64_t{3}); },
       "orvanta.interfaces.UnknownImmutableContainerVersionError"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      // Reached only if the thrower returned normally, which would otherwise let the case pass
      // without checking anything.
      ADD_FAILURE();
    } catch (const Error& e) {
      // The catch is by reference to the base, so the object is not sliced and the override of the
      // thrown class answers. The comparison is by content, since one side is a std::string.
      EXPECT_EQ(e.type_name(), c.name);
    }
  }
}

TEST(Errors, CapabilityContextErrorsAreCapConstraintErrors) {
  std::vector<std::function<void()>> raises = {
      [] {
        throw MustBeDeepImmutableError("URI:SSK file writecap used in an immutable context",
                                       "child");
      },
      [] { throw MustBeReadonlyError("m", "child"); },
      [] { throw MustNotBeUnknownRWError("m", "child"); },
  };
  for (const auto& raise : raises) {
    try {
      raise();
      ADD_FAILURE();
    } catch (const CapConstraintError& e) {
      // A reference cast throws std::bad_cast if the error is not a CapContextError, so an error
      // derived straight from CapConstraintError would fail here.
      const auto& ctx = dynamic_cast<const CapContextError&>(e);
      EXPECT_EQ(ctx.name(), std::optional<std::string>("child"));
    }
  }
  MustBeDeepImmutableError e("URI:SSK file writecap used in an immutable context", "n");
  // The child name is kept apart from the message: "n" does not show up in the text.
  EXPECT_STREQ(e.what(), "URI:SSK file writecap used in an immutable context");
  // The unknown-write-cap error says whether the slot had to be immutable.
  MustNotBeUnknownRWError imm("cannot attach unknown rw cap as immutable child", "n", true);
  EXPECT_TRUE(imm.must_be_immutable());
  EXPECT_EQ(imm.name(), std::optional<std::string>("n"));
  // Leaving out the third argument must mean false.
  EXPECT_FALSE(
      MustNotBeUnknownRWError("cannot attach unknown rw cap as child", "n").must_be_immutable());
}

TEST(Errors, Texts) {
  EXPECT_STREQ(NoSuchChildError("x").what(), "NoSuchChildError('x')");
  // A name holding a single quote switches the quoting to double quotes, as repr does.
  EXPECT_STREQ(NoSuchChildError("it's").what(), "NoSuchChildError(\"it's\")");
  EXPECT_EQ(NoSuchChildError("x").name(), "x");

  InsufficientVersionError v("http://example/v1", "{}");
  // The needed version is put in single quotes by the constructor, while the got version is
  // inserted as it stands.
  EXPECT_STREQ(v.what(), "InsufficientVersionError(need 'http://example/v1', got {})");
  EXPECT_EQ(v.needed(), "http://example/v1");
  EXPECT_EQ(v.got(), "{}");

  UnknownImmutableContainerVersionError i("shares/ab/0", int64_t{3});
  EXPECT_STREQ(i.what(), "sharefile 'shares/ab/0' had unexpected version 3");
  EXPECT_EQ(i.filename(), "shares/ab/0");
  EXPECT_EQ(std::get<int64_t>(i.version()), 3);
  // The version is the bytes alternative here. The embedded zero byte must survive into the
  // message, where it shows as an escape.
  UnknownMutableContainerVersionError m("s", "bad\x00magic"_b);
  EXPECT_STREQ(m.what(), "sharefile 's' had unexpected version b'bad\\x00magic'");
  // Handlers can catch the mutable and immutable variants through their common base and still read
  // the filename.
  try {
    throw m;
  } catch (const UnknownContainerVersionError& e) {
    EXPECT_EQ(e.filename(), "s");
  }
}

}  // namespace
}  // namespace orvanta
