#include "platform/structlog/service.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "platform/structlog/action.h"
#include "platform/testing/temp_dir.h"

namespace platform::structlog {
namespace {

std::vector<Json> read_messages(const std::filesystem::path& p) {
  std::vector<Json> r;
  std::istringstream in(testing::read_file(p));
  for (std::string l; std::getline(in, l);) r.push_back(loads(l));
  return r;
}

TEST(LoggingService, WritesToEveryDestinationAndRelays) {
  testing::TempDir dir;
  Logger logger;
  LoopLog loop_log;
  StdLogging std_logging;
  std::vector<DestinationDescription> ds{
      parse_destination_description("file:" + (dir / "a/one.log").string()),
      parse_destination_description("file:" + (dir / "two.log").string())};
  LoggingService service(ds, logger, loop_log, std_logging);
  EXPECT_TRUE(std::filesystem::exists(dir / "a/one.log"));  // opened when created

  log_message("before", {}, nullptr, &logger);  // not running yet: nowhere to go
  service.start();
  log_message("app:hello", {{"n", 1}}, nullptr, &logger);
  loop_log.emit({{"log_logger", "obj"}, {"log_text", "Starting factory"}, {"log_level", "info"}});
  std_logging.log(kDebug, "lib", "too quiet");
  std_logging.log(kWarning, "lib", "careful");
  std_logging.log(kError, "lib", "broke", std::make_exception_ptr(std::runtime_error("why")));
  service.stop();
  log_message("after", {}, nullptr, &logger);
  loop_log.msg("after");
  std_logging.log(kError, "lib", "after");

  for (const char* name : {"a/one.log", "two.log"}) {
    SCOPED_TRACE(name);
    auto ms = read_messages(dir / name);
    ASSERT_EQ(ms.size(), 5u);
    EXPECT_EQ(ms[0]["message_type"], "app:hello");
    EXPECT_EQ(ms[1]["message_type"], kLoopLogMessageType);
    EXPECT_EQ(ms[1]["log_text"], "Starting factory");
    EXPECT_FALSE(ms[1].contains("log_time"));
    EXPECT_FALSE(ms[1].contains("log_logger"));
    EXPECT_EQ(ms[2]["message_type"], kStdLogMessageType);
    EXPECT_EQ(ms[2]["log_level"], "WARNING");
    EXPECT_EQ(ms[2]["logger"], "lib");
    EXPECT_EQ(ms[2]["message"], "careful");
    EXPECT_EQ(ms[3]["log_level"], "ERROR");
    EXPECT_EQ(ms[4]["message_type"], kTracebackMessageType);
    EXPECT_EQ(ms[4]["reason"], "why");
  }
}

TEST(LoggingService, UnopenableDestinationFailsCreation) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "");
  std::vector<DestinationDescription> ds{
      parse_destination_description("file:" + (dir / "f/x.log").string())};
  EXPECT_THROW(LoggingService(ds, Logger::global()), OSError);
}

}  // namespace
}  // namespace platform::structlog
