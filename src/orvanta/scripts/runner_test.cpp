/*
 * Drives the command-line program from argument list to exit status within the test process, with
 * string streams in place of the terminal. run_quarn hands run() a factory for the global options
 * over a command table, then returns the status and both outputs. The tests compare these with
 * golden files, or with what small commands defined here are known to write and return. One test
 * also parses straight into an Options object to examine the values it keeps.
 */
#include "orvanta/scripts/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "orvanta/scripts/command.h"
#include "orvanta/scripts/run_options.h"
#include "platform/structlog/destination.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::scripts {
namespace {

using platform::options::ExitRequest;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Passed explicitly to the global options, so the default argument, get_default_nodedir(), is not
// evaluated for them.
const char* const kHomeNodedir = "/home/user/.quarn";

// The two streams are kept apart so that a test can tell which of them a text went to.
struct Result {
  int status;
  std::string out, err;
};

// Options keeps a reference to the table, so the table must live until run() returns. A temporary
// such as test_commands() in the call does, as it lasts to the end of the full expression.
Result run_quarn(const CommandTable& table, std::vector<std::string> argv,
                 const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int status =
      run([&] { return std::make_unique<Options>(table, kHomeNodedir); }, argv, in, out, err);
  return {status, out.str(), err.str()};
}

// quarn's own commands, with the default node directory fixed for the test.
CommandTable fixed_quarn_commands() {
  // A copy: quarn_commands() returns a reference to a const table, and the change below must stay
  // local to the test.
  CommandTable table = quarn_commands();
  // `run` builds its own option set with its own default node directory, so fixing the global one
  // is not enough.
  for (Command& c : table)
    if (c.name == "run") c.make_options = [] { return std::make_unique<RunOptions>(kHomeNodedir); };
  return table;
}

// Reads the expected output from the source tree; callers compare it whole, so spaces and line
// ends count.
std::string golden(const std::string& name) {
  return platform::testing::read_file(platform::testing::source_dir() / "tests/golden" / name);
}

// Fixes COLUMNS for one scope, so that the width of the terminal running the tests cannot change
// the wrapping of help texts.
class ColumnsGuard {
 public:
  // A null value removes the variable, which is different from setting it to an empty string.
  explicit ColumnsGuard(const char* value) {
    if (value)
      ::setenv("COLUMNS", value, 1);
    else
      ::unsetenv("COLUMNS");
  }
  // Leaves the variable unset whatever it held before, so a width of 60 does not reach the next
  // case.
  ~ColumnsGuard() { ::unsetenv("COLUMNS"); }
};

TEST(Runner, GoldenOutputs) {
  struct Case {
    std::vector<std::string> argv;
    const char* columns;
    int status;
    std::string file;
  } cases[] = {
      {{"quarn", "--help"}, nullptr, 0, "quarn_help.txt"},
      {{"quarn"}, nullptr, 1, "quarn_no_command.txt"},
      {{"quarn", "bogus"}, nullptr, 1, "quarn_unknown_command.txt"},
      {{"quarn", "run", "--help"}, nullptr, 0, "quarn_run_help.txt"},
      {{"quarn", "run", "--help"}, "60", 0, "quarn_run_help_columns_60.txt"},
      {{"quarn", "-d", "/x", "run", "/y"}, nullptr, 1, "quarn_run_nodedir_twice.txt"},
  };
  CommandTable table = fixed_quarn_commands();
  for (const auto& c : cases) {
    // Made anew in each round and destroyed at its end, so every case starts from its own setting.
    ColumnsGuard columns(c.columns);
    Result r = run_quarn(table, c.argv);
    EXPECT_EQ(r.status, c.status) << c.file;
    EXPECT_EQ(r.out, golden(c.file)) << c.file;
    // Holds for the failing cases too: usage errors are written to standard output.
    EXPECT_EQ(r.err, "") << c.file;
  }
}

// A table of small commands that show how dispatch treats handlers.
CommandTable test_commands(std::thread::id* worker_thread = nullptr) {
  CommandTable t;
  // A coroutine handler that uses all three streams. Its status, 3, differs from both plain
  // success and the 1 of a failure, so a test can see that it was passed through.
  t.push_back({"hello",
               "Say hello.",
               [] { return std::make_unique<BaseOptions>(); },
               [](platform::options::Options& o) -> boost::asio::awaitable<int> {
                 std::string line;
                 std::getline(o.in(), line);
                 o.out() << "hi " << line << "\n";
                 o.err() << "note\n";
                 co_return 3;
               },
               {}});
  // The coroutine handler is left empty and the last field is set, which makes this a command for
  // a worker thread.
  t.push_back({"work",
               "Block.",
               [] { return std::make_unique<BaseOptions>(); },
               {},
               [worker_thread](platform::options::Options& o) {
                 // Written on the worker thread; the test reads it only after run() has returned.
                 if (worker_thread) *worker_thread = std::this_thread::get_id();
                 o.out() << "worked\n";
                 return 0;
               }});
  // Throws from a worker handler, so the failure has to travel from that thread back to run().
  t.push_back({"boom",
               "Fail.",
               [] { return std::make_unique<BaseOptions>(); },
               {},
               [](platform::options::Options&) -> int { throw platform::ValueError("it broke"); }});
  return t;
}

TEST(Runner, LoopHandlerGetsItsStreamsAndStatus) {
  Result r = run_quarn(test_commands(), {"quarn", "hello"}, "there\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hi there\n");
  EXPECT_EQ(r.err, "note\n");
}

// The greeting is dropped, while the note on standard error and the handler's status of 3 come
// through.
TEST(Runner, QuietDiscardsOnlyStandardOutput) {
  Result r = run_quarn(test_commands(), {"quarn", "-q", "hello"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "note\n");
}

TEST(Runner, WorkerHandlerRunsOffTheLoopThread) {
  std::thread::id worker;
  Result r = run_quarn(test_commands(&worker), {"quarn", "work"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "worked\n");
  // A default-constructed id stands for no thread. Without this check, a handler that never ran
  // would also satisfy the next one.
  EXPECT_NE(worker, std::thread::id());
  EXPECT_NE(worker, std::this_thread::get_id());
}

// Only the exception's type and message are looked for, so the rest of the report may vary.
TEST(Runner, HandlerFailureIsReportedOnStderr) {
  Result r = run_quarn(test_commands(), {"quarn", "boom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("ValueError: it broke"));
}

// The first three cases name no command, yet end with 0 and not with the missing-command error. In
// the last, hello reads an empty input, hence "hi " with no name, and its own status 3 is
// returned.
TEST(Runner, Version) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
  } cases[] = {
      {{"quarn", "--version"}, 0, "quarn-vesk/1.19.0\n"},
      {{"quarn", "-V"}, 0, "quarn-vesk/1.19.0\n"},
      {{"quarn", "--version-and-path"}, 0, "quarn-vesk/1.19.0\n"},
      // Printed at once; parsing and the command go on.
      {{"quarn", "--version", "hello"}, 3, "quarn-vesk/1.19.0\nhi \n"},
  };
  for (const auto& c : cases) {
    Result r = run_quarn(test_commands(), c.argv);
    EXPECT_EQ(r.status, c.status) << c.argv[1];
    EXPECT_EQ(r.out, c.out) << c.argv[1];
  }
}

// The usage text is that of hello, the set that met the option, not the global one.
TEST(Runner, VersionOnASubcommandIsAUsageError) {
  Result r = run_quarn(test_commands(), {"quarn", "hello", "--version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("Usage:  quarn [global-options] hello [options]\n"));
  EXPECT_THAT(r.out, EndsWith("\nquarn:  --version not allowed on subcommands\n\n"));
}

// hello is named but does not run: the status is 0, not its 3, and the exact comparison leaves no
// room for its greeting.
TEST(Runner, HelpEliotDestinations) {
  Result r = run_quarn(test_commands(), {"quarn", "--help-eliot-destinations", "hello"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Available destinations:\n"
            "\tfile:<path>[,rotate_length=<bytes>][,max_rotated_files=<count>]\n"
            "\tSensible defaults are supplied for rotate_length and max_rotated_files\n"
            "\tif they are not given.\n");
}

TEST(Runner, UsageErrorLineKeepsArgv0AndNonAscii) {
  // argv[0] exactly as invoked in the error line; its last component in
  // synopses.
  Result r = run_quarn(test_commands(), {"/opt/q/bin/quarn", "hello", "caf\xc3\xa9"});
  // hello accepts no arguments, so its own set refuses the extra one and its synopsis is printed.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("Usage:  quarn [global-options] hello [options]\n"));
  EXPECT_THAT(r.out, EndsWith("\n/opt/q/bin/quarn:  Wrong number of arguments.\n\n"));

  // Here the word stands where a command is expected, so the error belongs to the global set. Its
  // two UTF-8 bytes appear unchanged in the message.
  r = run_quarn(test_commands(), {"quarn", "caf\xc3\xa9"});
  EXPECT_THAT(r.out, EndsWith("\nquarn:  Unknown command: caf\xc3\xa9\n\n"));
  EXPECT_THAT(r.out, StartsWith("\nUsage: quarn [global-options] <command>"));
}

TEST(Runner, UndecodableArgumentIsAUsageError) {
  Result r = run_quarn(test_commands(), {"quarn", "hello", "\xff"});
  EXPECT_EQ(r.status, 1);
  // Named by the global set: no set was reached yet.
  EXPECT_THAT(r.out, StartsWith("\nUsage: quarn [global-options] <command>"));
  // The byte 0xff cannot occur in UTF-8, so the message shows it as the four characters \xff
  // instead of writing it raw.
  EXPECT_THAT(r.out, EndsWith("\nquarn:  Argument b\"\\xff\" cannot be decoded as utf-8.\n\n"));
}

// admin-like nesting: the innermost set's usage is printed.
class Group : public BaseOptions {
 public:
  Group() {
    // Replaces the generated synopsis, so the tests can tell this set's usage text from that of
    // the sets around it.
    set_synopsis("Usage: quarn [global-options] group SUBCOMMAND");
    add_subcommand(
        "leaf", [] { return std::make_unique<BaseOptions>(); }, "A leaf.");
  }
  // Rejects `group` on its own; with `group leaf` a subcommand is present and the check passes.
  void post_options() override {
    if (!subcommand()) throw UsageError("must specify a subcommand");
  }
};

TEST(Runner, UsageErrorsPrintTheInnermostSet) {
  CommandTable t = test_commands();
  t.push_back({"group",
               "Grouped commands.",
               [] { return std::make_unique<Group>(); },
               [](platform::options::Options&) -> boost::asio::awaitable<int> { co_return 0; },
               {}});
  // The errors arise in three different sets: in group when its subcommand is missing, in leaf for
  // an option after it, and in the global set for an option before the command. The generated
  // synopsis of leaf names leaf alone, without group.
  struct Case {
    std::vector<std::string> argv;
    std::string synopsis, message;
  } cases[] = {
      {{"quarn", "group"},
       "Usage: quarn [global-options] group SUBCOMMAND\n",
       "must specify a subcommand"},
      {{"quarn", "group", "leaf", "--bogus"},
       "Usage:  quarn [global-options] leaf [options]\n",
       "option --bogus not recognized"},
      {{"quarn", "--bogus", "group"},
       "\nUsage: quarn [global-options] <command> [command-options]\n",
       "option --bogus not recognized"},
  };
  for (const auto& c : cases) {
    Result r = run_quarn(t, c.argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, StartsWith(c.synopsis));
    EXPECT_THAT(r.out, EndsWith("\n\nquarn:  " + c.message + "\n\n"));
  }
  // Help asked of the group lists its own subcommands, not the commands of the table.
  Result r = run_quarn(t, {"quarn", "group", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("\nCommands:\n  leaf "));
}

TEST(Runner, EliotDestinations) {
  CommandTable t = test_commands();
  // Holds a reference to t, which is therefore declared first and destroyed last.
  Options config(t, kHomeNodedir);
  std::ostringstream out, err;
  // Parses without dispatching, so hello does not run here. The option is given once with a
  // separate value and once with "=", and both must be collected in order.
  parse_or_exit(
      config, {"quarn", "--eliot-destination", "file:/l/a", "--eliot-destination=file:-", "hello"},
      out, err);
  ASSERT_EQ(config.destinations().size(), 2u);
  EXPECT_EQ(config.destinations()[0].path, "/l/a");
  EXPECT_TRUE(config.destinations()[1].to_stdout);
  EXPECT_EQ(config.values("eliot-destination"), (std::vector<std::string>{"file:/l/a", "file:-"}));
  // Not given on the command line, so the default is returned.
  EXPECT_EQ(config.value("wormhole-server"), kDefaultWormholeServer);

  // A description that does not parse is a usage error with the parser's reason.
  Result r = run_quarn(t, {"quarn", "--eliot-destination", "tcp:1", "hello"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, EndsWith("\nquarn:  Unknown destination description: tcp:1\n\n"));

  // The destinations' service runs around the command: the file is made.
  platform::testing::TempDir dir;
  // The test does not create the logs directory, so making the file requires making its parent
  // too.
  const std::string log = (dir / "logs" / "quarn.log").string();
  r = run_quarn(t, {"quarn", "--eliot-destination", "file:" + log, "hello"});
  // Logging to a file leaves the command's own status unchanged.
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace orvanta::scripts
