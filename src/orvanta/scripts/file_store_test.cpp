/*
 * Checks the exact text of the helpers behind `ls` and the progress bar by calling them directly
 * with fixed numbers, so no node has to run.
 */
#include "orvanta/scripts/file_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

namespace orvanta::scripts {
namespace {

// Half of 15 cells is 7.5: seven full blocks, then one partial block, then blanks up to the width.
TEST(ProgressBar, FullBlocksThenOnePartialBlock) {
  struct Case {
    double percent;
    int width;
    std::string bar;
  } cases[] = {
      {0, 4, "\u258f   "},
      {50, 15, "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u258b       "},
      {99.9, 2, "\u2588\u2588"},
      {100, 3, "\u2588\u2588\u2588"},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_bar(c.percent, c.width), c.bar) << c.percent;
}

TEST(LsTimeText, YearForOldLinksElseHourAndMinute) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const double now = 1700000000;  // Nov 14 2023 22:13 UTC
  EXPECT_EQ(ls_time_text(std::nullopt, now), "-");
  EXPECT_EQ(ls_time_text(now - 60, now), "Nov 14 22:12");
  // 15552000 seconds is 180 days: at exactly that age the time of day still shows, and one second
  // more switches to the year.
  EXPECT_EQ(ls_time_text(now - 15552000, now), "May 18 22:13");
  EXPECT_EQ(ls_time_text(now - 15552001, now), "May 18  2023");
}

TEST(AlignColumns, RightAlignsAllButUriColumnsAndLoneColumns) {
  EXPECT_EQ(align_columns({{"a"}, {"long"}}), (std::vector<std::string>{"a", "long"}));
  EXPECT_EQ(align_columns({{"d", "x", "URI:A"}, {"dd", "yyy", "-"}}),
            (std::vector<std::string>{" d   x URI:A", "dd yyy -"}));
  // Widths count characters, not bytes.
  EXPECT_EQ(align_columns({{"\xc3\xa9", "1"}, {"ab", "22"}}),
            (std::vector<std::string>{" \xc3\xa9  1", "ab 22"}));
}

}  // namespace
}  // namespace orvanta::scripts
