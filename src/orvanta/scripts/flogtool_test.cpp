/*
 * Exercises the log tool at three levels: `dump_log_file` on files, the `quarn` program with real
 * arguments, and `tail_log` as a coroutine. Expected lines are compared in full where the input
 * fixes them. The signal test serves a log port on the same `io_context` as the tail, so the test
 * has to keep that context turning through `spin_until` for either side to progress.
 */
#include "orvanta/scripts/flogtool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <sstream>

#include "orvanta/log_publisher.h"
#include "orvanta/scripts/run_test_support.h"
#include "orvanta/util/log.h"
#include "platform/clock/clock.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::scripts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::write_file;
using ::testing::HasSubstr;

log::Event event(std::string facility, int level, std::string message) {
  log::Event e;
  e.facility = std::move(facility);
  e.level = level;
  e.message = std::move(message);
  return e;
}

TEST(FlogtoolDump, AnIncidentReportTheLogWrote) {
  platform::testing::TempDir dir;
  log::EventLog events;
  // The fraction .25 must print as .250; adding 1.5 seconds makes the later events end in 21.750.
  double now = 1700000000.25;
  events.set_clock([&now] { return now; });
  events.set_incident_dir(dir.path());
  events.add(event("quarn.storage", log::OPERATIONAL, "share written"));
  log::Event formatted;
  formatted.facility = "quarn.storage_broker";
  formatted.format = "%(name)s is now %(state)s";
  formatted.fields = {{"name", "server1"}, {"state", "connected"}};
  formatted.parent = 1;
  now += 1.5;
  events.add(formatted);
  // The WEIRD event is what makes the log write a report, which holds the two earlier events as
  // well; it is the third event, hence trigger number 3.
  log::Event trigger = event("quarn.immutable", log::WEIRD, "hash mismatch");
  trigger.failure = log::Failure{"orvanta.immutable.layout.LayoutInvalid", "bad share"};
  events.add(trigger);
  ASSERT_EQ(events.incidents_written().size(), 1u);

  std::ostringstream out;
  dump_log_file(events.incidents_written()[0].string(), out);
  EXPECT_EQ(out.str(),
            "incident report (incident), triggered by #3, 0 suppressed before it\n"
            "2023-11-14T22:13:20.250Z OPERATIONAL [quarn.storage] #1: share written\n"
            "2023-11-14T22:13:21.750Z OPERATIONAL [quarn.storage_broker] #2 (in #1): server1 is "
            "now connected\n"
            "2023-11-14T22:13:21.750Z WEIRD [quarn.immutable] #3: hash mismatch FAILURE: "
            "orvanta.immutable.layout.LayoutInvalid: bad share\n");
}

TEST(FlogtoolDump, OtherLinesPrintTheirFieldsAndBrokenLinesFail) {
  platform::testing::TempDir dir;
  const fs::path f = dir.path() / "events.json";
  // Three cases in one file: an object without a number prints its fields, the blank line prints
  // nothing, and the last event has an unnamed level and a format that its field does not fit.
  write_file(f,
             "{\"timestamp\": 1700000000.5, \"message_type\": \"startup\", \"pid\": 7}\n"
             "\n"
             "{\"num\": 4, \"time\": 1700000000, \"level\": 99, \"format\": \"%(x)d\", "
             "\"x\": \"text\"}\n");
  std::ostringstream out;
  dump_log_file(f.string(), out);
  EXPECT_EQ(
      out.str(),
      "2023-11-14T22:13:20.500Z startup pid=7\n"
      "2023-11-14T22:13:20.000Z LEVEL99 #4: %(x)d (" +
          [] {
            // The reason is taken from `format_fields` itself, so the test does not depend on its
            // wording.
            try {
              (void)log::format_fields("%(x)d", {{"x", "text"}});
            } catch (const Error& e) {
              return e.message();
            }
            return std::string();
          }() +
          ")\n");

  write_file(f, "{\"num\": 1, \"message\": \"fine\"}\n{\"num\": 2, \"mess\n");
  try {
    std::ostringstream partial;
    dump_log_file(f.string(), partial);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_THAT(e.message(), HasSubstr("line 2 of"));
  }
  EXPECT_THROW(
      {
        std::ostringstream none;
        dump_log_file((dir.path() / "missing").string(), none);
      },
      OSError);
}

TEST(FlogtoolCommand, DumpsThroughTheProgramAndHelpExitsZero) {
  platform::testing::TempDir dir;
  const fs::path f = dir.path() / "events.json";
  write_file(f, "{\"num\": 1, \"message\": \"hello\"}\n");
  // Joins both output streams, so a check sees the text whichever one it went to.
  auto quarn = [](std::vector<std::string> args, std::string& out) {
    testing::Ran r = testing::run_quarn(std::move(args));
    out = r.out + r.err;
    return r.status;
  };
  std::string out;
  EXPECT_EQ(quarn({"debug", "flogtool", "dump", f.string()}, out), 0);
  // Without time and facility those parts are left out, and the absent level shows as OPERATIONAL.
  EXPECT_EQ(out, "OPERATIONAL #1: hello\n");
  EXPECT_EQ(quarn({"debug", "flogtool", "--help"}, out), 0);
  EXPECT_THAT(out, HasSubstr("Usage: quarn [global-options] debug flogtool COMMAND"));
  EXPECT_EQ(quarn({"debug", "flogtool", "dump", (dir.path() / "none").string()}, out), 1);
}

TEST(FlogtoolTail, PrintsALogPortsEventsUntilSignalled) {
  asio::io_context io;
  platform::clock::RealClock clock{io.get_executor()};
  log::EventLog events;
  auto server = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
  auto publisher = LogPublisher::create(io.get_executor(), events);
  // Port 0 lets the system pick a free port; the location is set from it before registering,
  // because the reference written to the file has to carry that address.
  uint16_t port = server->listen_on("tcp:0:interface=127.0.0.1");
  server->set_location("tcp:127.0.0.1:" + std::to_string(port));
  platform::testing::TempDir dir;
  const fs::path furl_file = dir.path() / "logport.furl";
  write_file(furl_file, server->register_reference(publisher) + "\n");
  server->start_service();

  std::ostringstream out, err;
  std::optional<int> status;
  asio::co_spawn(io, tail_log(furl_file.string(), out, err), [&](std::exception_ptr e, int s) {
    if (e) std::rethrow_exception(e);
    status = s;
  });
  // The tail does not ask for history, so the event is added only once the subscription exists;
  // otherwise it would not arrive.
  ASSERT_TRUE(
      platform::rpc::testing::spin_until(io, [&] { return publisher->subscriber_count() > 0; }));
  events.add(event("test", log::UNUSUAL, "seen by the tail"));
  // Seeing the output proves that the signal set is installed; a SIGTERM raised before that would
  // end the test process.
  ASSERT_TRUE(platform::rpc::testing::spin_until(
      io, [&] { return out.str().find("seen by the tail") != std::string::npos; }));
  ::raise(SIGTERM);
  ASSERT_TRUE(platform::rpc::testing::spin_until(io, [&] { return status.has_value(); }));
  EXPECT_EQ(*status, 0) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("UNUSUAL [test] #1: seen by the tail\n"));
  platform::rpc::testing::run(io, server->stop_service());
}

TEST(FlogtoolTail, ANodeThatIsNotThereFails) {
  asio::io_context io;
  platform::testing::TempDir dir;
  const fs::path furl_file = dir.path() / "logport.furl";
  // A well-formed reference to a port where no listener is expected: the failure has to come back
  // as status 1 with a message, not as an exception.
  write_file(
      furl_file,
      "pb://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@tcp:127.0.0.1:1/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n");
  std::ostringstream out, err;
  EXPECT_EQ(platform::rpc::testing::run(io, tail_log(furl_file.string(), out, err)), 1);
  EXPECT_THAT(err.str(), HasSubstr("cannot follow the log"));
}

}  // namespace
}  // namespace orvanta::scripts
