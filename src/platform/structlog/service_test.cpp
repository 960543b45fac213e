/*
 * Runs the service against real files in a temporary directory, mostly with a logger and relays
 * private to the test. The two tests that log stop the service before reading the files back,
 * because close() is what makes the writers finish their messages. The last test only checks
 * construction.
 */
#include "platform/structlog/service.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "platform/structlog/action.h"
#include "platform/testing/temp_dir.h"

namespace platform::structlog {
namespace {

// Expects one JSON value per line and keeps the file's order, which the tests compare by index.
std::vector<Json> read_messages(const std::filesystem::path& p) {
  std::vector<Json> r;
  std::istringstream in(testing::read_file(p));
  for (std::string l; std::getline(in, l);) r.push_back(loads(l));
  return r;
}

// The service holds references to these members. The tests create it as a local, so it is
// destroyed before they are.
class LoggingServiceTest : public ::testing::Test {
 protected:
  // A file destination under the test's directory.
  DestinationDescription file(const std::string& name, const std::string& options = "") {
    return parse_destination_description("file:" + (dir / name).string() + options);
  }

  testing::TempDir dir;
  Logger logger;
  LoopLog loop_log;
  StdLogging std_logging;
};

TEST_F(LoggingServiceTest, WritesToEveryDestinationAndRelays) {
  LoggingService service({file("a/one.log"), file("two.log")}, logger, loop_log, std_logging);
  EXPECT_TRUE(std::filesystem::exists(dir / "a/one.log"));  // opened when created

  log_message("before", {}, nullptr, &logger);  // not running yet: nowhere to go
  service.start();
  log_message("app:hello", {{"n", 1}}, nullptr, &logger);
  loop_log.emit({{"log_logger", "obj"}, {"log_text", "Starting factory"}, {"log_level", "info"}});
  // Debug is 10, below the relay's threshold of info at 20, so this leaves no message.
  std_logging.log(kDebug, "lib", "too quiet");
  std_logging.log(kWarning, "lib", "careful");
  // One record with a failure gives two messages: the record itself and then its traceback.
  std_logging.log(kError, "lib", "broke", std::make_exception_ptr(std::runtime_error("why")));
  service.stop();
  // With the destinations and both relays removed, these three calls leave nothing in the files.
  log_message("after", {}, nullptr, &logger);
  loop_log.msg("after");
  std_logging.log(kError, "lib", "after");

  for (const char* name : {"a/one.log", "two.log"}) {
    SCOPED_TRACE(name);
    auto ms = read_messages(dir / name);
    // One direct message, one loop event, the warning, the error and its traceback make five.
    ASSERT_EQ(ms.size(), 5u);
    EXPECT_EQ(ms[0]["message_type"], "app:hello");
    EXPECT_EQ(ms[1]["message_type"], kLoopLogMessageType);
    EXPECT_EQ(ms[1]["log_text"], "Starting factory");
    // emit() added the time, since the event had none, and the relay took it out again together
    // with the logger.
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

// Routine work (an idle node's polls) reaches only the files that ask for it.
TEST_F(LoggingServiceTest, RoutineMessagesGoOnlyWhereAskedFor) {
  LoggingService service({file("quiet.log"), file("all.log", ",routine=yes")}, logger, loop_log,
                         std_logging);
  service.start();
  {
    // The inner block ends the action before "app:hello" is logged, so its closing message comes
    // first in the file.
    Action poll = Action::start_routine("poll", {}, nullptr, &logger);
    poll.child("poll:request").finish();
    poll.log("poll:answer");
  }
  log_message("app:hello", {}, nullptr, &logger);
  Action::start("upload", {}, nullptr, &logger).finish();
  service.stop();

  auto types = [&](const char* name) {
    std::vector<std::string> r;
    // Messages of an action are listed by action type, others by message type.
    for (const Json& m : read_messages(dir / name))
      r.push_back(m.value("action_type", m.value("message_type", "?")));
    return r;
  };
  using V = std::vector<std::string>;
  // An action logs a message when it starts and another when it finishes, hence "upload" twice.
  // Nothing under the routine action shows up, its child and its plain message included.
  EXPECT_EQ(types("quiet.log"), (V{"app:hello", "upload", "upload"}));
  EXPECT_EQ(types("all.log"), (V{"poll", "poll:request", "poll:request", "poll:answer", "poll",
                                 "app:hello", "upload", "upload"}));
}

// "f" is a regular file, so it cannot serve as the parent directory of "x.log". The constructor
// throws without start() being called.
TEST(LoggingService, UnopenableDestinationFailsCreation) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "");
  std::vector<DestinationDescription> ds{
      parse_destination_description("file:" + (dir / "f/x.log").string())};
  EXPECT_THROW(LoggingService(ds, Logger::global()), OSError);
}

}  // namespace
}  // namespace platform::structlog
