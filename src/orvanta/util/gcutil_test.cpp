/*
 * Checks the descriptor tracker's counting around its threshold, and the pointer check provides(),
 * which returns a fitting pointer unchanged and throws a TypeError with a readable message
 * otherwise.
 */
#include "orvanta/util/gcutil.h"

#include <gtest/gtest.h>

#include <memory>

#include "orvanta/util/provides.h"

namespace orvanta::util {
namespace {

TEST(FileDescriptorResourceTest, CollectsOncePastTheThreshold) {
  int collections = 0;
  FileDescriptorResource fds([&] { ++collections; });
  for (int i = 0; i < FileDescriptorResource::THRESHOLD; ++i) fds.allocate();
  EXPECT_EQ(collections, 0);
  EXPECT_EQ(fds.count(), 25);
  // This is allocation 26, the first for which count > 25 holds.
  fds.allocate();
  EXPECT_EQ(collections, 1);
  EXPECT_EQ(fds.count(), 0);
  fds.release();  // never below zero
  EXPECT_EQ(fds.count(), 0);

  // Releases offset allocations, so a balanced workload never collects.
  for (int i = 0; i < 100; ++i) {
    fds.allocate();
    fds.release();
  }
  EXPECT_EQ(collections, 1);
}

// The virtual destructors make these types polymorphic, which dynamic_cast and typeid need to find
// an object's runtime type.
struct Contract {
  virtual ~Contract() = default;
};
struct Provider : Contract {};
struct Other {
  virtual ~Other() = default;
};

TEST(ProvidesTest, AcceptsProvidersAndNamesTheOthers) {
  std::shared_ptr<Other> other = std::make_shared<Other>();
  std::shared_ptr<Contract> provider = std::make_shared<Provider>();
  EXPECT_EQ(provides<Contract>("field", provider), provider);
  try {
    provides<Contract>("uri", other);
    // Reached when nothing was thrown, so a silent acceptance fails the test.
    ADD_FAILURE();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(),
                 "'uri' must provide <interface orvanta::util::(anonymous namespace)::Contract> "
                 "which <orvanta::util::(anonymous namespace)::Other object> doesn't.");
  }
  try {
    // A null pointer is refused too, and the message says None in place of an object's type.
    provides<Contract>("uri", std::shared_ptr<Other>());
    ADD_FAILURE();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(),
                 "'uri' must provide <interface orvanta::util::(anonymous namespace)::Contract> "
                 "which None doesn't.");
  }
}

}  // namespace
}  // namespace orvanta::util
