// The user handler's path rules, log censoring, listing lines and the
// extended requests, which need no grid.
#include "orvanta/frontends/sftp_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "platform/clock/clock.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::frontends {
namespace {

namespace asio = boost::asio;

// Only the ends of a path are trimmed, so "//a//b" keeps the empty name between "a" and "b". In
// "/a/../../b" the first ".." drops "a", the second finds nothing left to drop, and "b" gives
// "/b".
TEST(SFTPUserPaths, Normalisation) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "/"},
      {".", "/"},
      {"/", "/"},
      {"/a/../../b", "/b"},
      {"a/./b/", "/a/b"},
      {"//a//b", "/a//b"},
      {"/a/b/..", "/a"},
      {"../..", "/"},
      {"/uri/URI:DIR2:x:y/f", "/uri/URI:DIR2:x:y/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_text(path_to_string(path_from_string(to_bytes(c.in)))), c.out);
  }
  // The byte 0xff cannot occur in valid UTF-8. The error is caught by hand because both its code
  // and its text are checked.
  try {
    path_from_string(to_bytes("/a/\xff"));
    FAIL() << "no error";
  } catch (const SFTPError& e) {
    EXPECT_EQ(e.code(), FX_NO_SUCH_FILE);
    EXPECT_STREQ(e.what(), "path could not be decoded as UTF-8");
  }
}

TEST(SFTPUserPaths, CensoredPath) {
  EXPECT_EQ(censored_path("/uri/URI:DIR2:aa:bb/x/y"_b), "/uri/[CENSORED]/x/y");
  EXPECT_EQ(censored_path("uri/URI:CHK:aa:bb:3:10:5"_b), "uri/[CENSORED]");
  // "uri" must be the whole first name to trigger censoring: a longer name that begins with it, or
  // a "uri" further down, leaves the path as it is.
  EXPECT_EQ(censored_path("/urinal/x"_b), "/urinal/x");
  EXPECT_EQ(censored_path("/docs/uri/x"_b), "/docs/uri/x");
}

TEST(SFTPUserPaths, LongName) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const double now = 1700000000;  // Nov 14 2023 22:13 UTC
  SFTPAttrs file;
  file.permissions = S_IFREG | 0444;
  file.size = 1234;
  file.mtime = 1700000000 - 3600;
  EXPECT_EQ(long_name("a.txt", file, now),
            "-r--r--r--    1 quarn    quarn        1234 Nov 14 21:13 a.txt");
  SFTPAttrs dir;
  dir.permissions = S_IFDIR | 0777;
  // 100,000,000 seconds back is about 165 weeks, so the year takes the place of the time of day.
  dir.mtime = 1600000000;  // more than 26 weeks before
  EXPECT_EQ(long_name("sub", dir, now),
            "drwxrwxrwx    1 quarn    quarn           0 Sep 13  2020 sub");
  SFTPAttrs unknown;
  unknown.permissions = 0;
  // Two days ahead is well within 26 weeks, yet the year is shown, so future times have their own,
  // tighter limit.
  unknown.mtime = 1700000000 + 2 * 86400;  // more than a day ahead
  EXPECT_EQ(long_name("?", unknown, now).substr(0, 10), "?---------");
  EXPECT_NE(long_name("?", unknown, now).find("Nov 16  2023 "), std::string::npos);
}

class SFTPUserExtended : public ::testing::Test {
 protected:
  std::optional<Bytes> call(Bytes name, Bytes data) {
    auto fut = asio::co_spawn(io_, handler_->extendedRequest(std::move(name), std::move(data)),
                              asio::use_future);
    // Running the context until it has no work left completes the coroutine, so get() does not
    // block and rethrows any SFTPError. Without restart() a second call in the same test would
    // return from run() at once.
    io_.run();
    io_.restart();
    return fut.get();
  }
  // `text` is written only on failure; after FX_OK it still holds what an earlier call left there.
  uint32_t status(Bytes name, Bytes data, std::string* text) {
    try {
      call(std::move(name), std::move(data));
    } catch (const SFTPError& e) {
      *text = e.what();
      return e.code();
    }
    return FX_OK;
  }

  // Declared first because the clock takes its executor and the handler takes the clock;
  // destruction then runs in the reverse order.
  asio::io_context io_;
  platform::clock::ManualClock clock_{io_.get_executor(), 1000.0};
  std::shared_ptr<SFTPUserHandler> handler_ =
      SFTPUserHandler::make([](const Bytes&) { return NodePtr(); }, nullptr, "alice", "secret"_b,
                            std::make_shared<OpenFiles>(), clock_);
};

TEST_F(SFTPUserExtended, StatvfsAnswersTheFixedNumbers) {
  auto out = call("statvfs@openssh.com"_b, Bytes());
  ASSERT_TRUE(out);
  // Eleven big-endian 64-bit words, so word(10) reads the last eight bytes, 80 to 87.
  ASSERT_EQ(out->size(), 88u);
  auto word = [&](size_t i) {
    uint64_t v = 0;
    for (size_t k = 0; k < 8; ++k) v = (v << 8) | (*out)[i * 8 + k];
    return v;
  };
  EXPECT_EQ(word(0), 1024u);
  EXPECT_EQ(word(2), 628318530u);
  EXPECT_EQ(word(8), 6901u);
  EXPECT_EQ(word(10), 65535u);
}

// Each path is a four-byte length and its bytes. The "\x09" literal is split from "b" because the
// hex escape would otherwise take in the "b" as another digit.
TEST_F(SFTPUserExtended, MalformedAndUnknownRequests) {
  std::string text;
  // One path only, then a length past the end, then bytes left over.
  for (const Bytes& data : {Bytes("\0\0\0\1a"_b), Bytes("\0\0\0\1a\0\0\0\x09"_b + "b"_b),
                            Bytes("\0\0\0\1a\0\0\0\1bX"_b)}) {
    EXPECT_EQ(status("posix-rename@openssh.com"_b, data, &text), FX_BAD_MESSAGE);
    EXPECT_EQ(text, "could not parse posix-rename@openssh.com request");
  }
  EXPECT_EQ(status("other@example"_b, "abc"_b, &text), FX_OP_UNSUPPORTED);
  EXPECT_EQ(text, "unsupported 'other@example' request <data of length 3>");
}

}  // namespace
}  // namespace orvanta::frontends
