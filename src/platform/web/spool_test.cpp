/*
 * Appends pieces to a SpooledBody with a threshold of 8 and checks that the bytes come back whole
 * and in order, whether they stayed in memory or went to a file.
 */
#include "platform/web/spool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/temp_dir.h"

namespace platform::web {
namespace {

TEST(SpooledBodyTest, PiecesKeepTheirOrderAcrossTheMoveToAFile) {
  platform::testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool spooled;
  } cases[] = {
      {"small stays in memory", {"ab", "cd"}, false},
      {"held pieces go into the file first", {"ab", "cd", "efghij"}, true},
      {"one piece over the threshold", {"abcdefghijk"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the second case 4 bytes are held when 6 more arrive; 10 reaches 8, so "abcd" must go into
    // the file before "efghij".
    SpooledBody body(8, dir.path());
    std::string all;
    for (const std::string& p : c.pieces) {
      body.append(BytesView(p));
      all += p;
    }
    EXPECT_EQ(body.spooled(), c.spooled);
    EXPECT_EQ(body.size(), all.size());
    auto [owner, bytes] = body.contents();
    EXPECT_EQ(std::string(bytes.as_chars()), all);
    // A spool file has no name at any time.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace platform::web
