#include "orvanta/scripts/check_commands.h"

#include <gtest/gtest.h>

#include "orvanta/scripts/cli_http.h"

namespace orvanta::scripts {
namespace {

using Json = platform::structlog::Json;

TEST(StreamLines, SameLinesWhereverTheBodyIsCut) {
  const std::string body = "{\"a\": 1}\n\nsecond line\nERROR: x\ncut";
  const std::vector<std::string> want = {"{\"a\": 1}", "", "second line", "ERROR: x"};
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= body.size(); ++cut2) {
      StreamLines s;
      std::vector<std::string> got;
      for (auto [from, to] : {std::pair{size_t{0}, cut}, {cut, cut2}, {cut2, body.size()}})
        for (auto& l : s.feed(BytesView(body.data() + from, to - from))) got.push_back(l);
      ASSERT_EQ(got, want) << cut << " " << cut2;
    }
  }
}

TEST(StreamLines, RefusesALineLongerThanTheLimit) {
  StreamLines s;
  std::string piece(1 << 20, 'x');
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(s.feed(BytesView(piece)).empty());
  EXPECT_EQ(s.feed(BytesView("\n")).size(), 1u);  // exactly the limit
  for (int i = 0; i < 4; ++i) s.feed(BytesView(piece));
  EXPECT_THROW(s.feed(BytesView("y")), QuarnError);
}

TEST(WaitForOperation, PollsOnTheScheduleFromTheStart) {
  double now = 0.25;  // the start request took a quarter second
  std::vector<double> polls;
  PollClock clock{[&] { return now; }, [&](double s) { now += s; }};
  int remaining = 9;
  Json result = wait_for_operation(
      [&]() -> std::optional<Json> {
        polls.push_back(now);
        if (--remaining > 0) return std::nullopt;
        return Json{{"finished", true}};
      },
      clock);
  EXPECT_EQ(polls, (std::vector<double>{1, 5, 10, 30, 60, 90, 120, 240, 360}));
  EXPECT_EQ(result["finished"], true);
}

TEST(WaitForOperation, APollThatRanLateIsFollowedWithoutSleeping) {
  double now = 0;
  std::vector<double> sleeps;
  PollClock clock{[&] { return now; },
                  [&](double s) {
                    sleeps.push_back(s);
                    now += s;
                  }};
  int n = 0;
  wait_for_operation(
      [&]() -> std::optional<Json> {
        if (++n == 1) now = 7;  // the first poll took six seconds
        if (n < 3) return std::nullopt;
        return Json::object();
      },
      clock);
  EXPECT_EQ(sleeps, (std::vector<double>{1, 3}));
}

TEST(FormatDeepStats, KeysInOrderWithUnitsAndAHistogramGap) {
  Json stats = Json::parse(R"({
    "size-immutable-files": 123456, "count-files": 3, "count-directories": 1500,
    "largest-directory": 999, "api-only": 7,
    "size-files-histogram": [[1, 3, 2], [11, 31, 1], [32, 100, 12]]})");
  EXPECT_EQ(format_deep_stats(stats),
            "Counts and Total Sizes:\n"
            "           count-files: 3\n"
            "     count-directories: 1500\n"
            "  size-immutable-files: 123456    (123.46 kB, 120.56 kiB)\n"
            "     largest-directory: 999\n"
            "Size Histogram:\n"
            "  1-3   : 2     (3 B, 3 B)\n"
            "  ...\n"
            " 11-31  : 1     (31 B, 31 B)\n"
            " 32-100 : 12    (100 B, 100 B)\n");
  EXPECT_EQ(format_deep_stats(Json::object()), "Counts and Total Sizes:\n");
}

}  // namespace
}  // namespace orvanta::scripts
