/*
 * Drives the run command in the test's own process, with a pipe as its input and string streams
 * for its output. RunCommand parses the arguments through the real command table, spawns the
 * coroutine on a private io_context, and splits the run in two: start() pumps the loop until it
 * has nothing ready, finish() runs it to the end and gives the status. Between the two a test can
 * look at the pid file, close the pipe or raise a signal. Tests that start the command hold a
 * CwdGuard, because the working directory is shared by the whole process.
 */
#include "orvanta/scripts/run_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>

#include "orvanta/listeners.h"
#include "orvanta/node_config.h"
#include "orvanta/scripts/run_options.h"
#include "orvanta/scripts/runner.h"
#include "orvanta/storage/crawler.h"
#include "orvanta/util/encodingutil.h"
#include "platform/clock/clock.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::scripts {
namespace {

namespace asio = boost::asio;
using platform::clock::run_until_idle;
using platform::testing::read_file;
using platform::testing::TempDir;
using platform::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps the working directory of the test process (the runner changes it).
class CwdGuard {
 public:
  // The path is taken here, so the guard has to be declared before a command runs; declared first,
  // it is also destroyed last.
  CwdGuard() : cwd_(std::filesystem::current_path()) {}
  ~CwdGuard() { std::filesystem::current_path(cwd_); }

 private:
  std::filesystem::path cwd_;
};

// A pipe standing in for standard input.
struct Pipe {
  // fds[0] is the read end, fds[1] the write end, and -1 marks an end already closed. Without the
  // mark the destructor would close the number again, by which time it may belong to another
  // descriptor.
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    close_reader();
    close_writer();
  }
  int reader() const { return fds[0]; }
  void close_reader() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  // Once no write end is open, a reader that has drained the pipe sees end of file; this is how
  // the tests close standard input.
  void close_writer() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

// `quarn run ARGS...` through the command's handler, on a loop of its own.
class RunCommand {
 public:
  explicit RunCommand(std::vector<std::string> args) {
    std::vector<std::string> all = {"run"};
    all.insert(all.end(), args.begin(), args.end());
    config_.set_program_name("quarn");
    config_.parse(all);
    // The cast holds because the table's "run" entry makes a RunOptions. The pointer can be
    // fetched only after parse() has picked the command, and it is used only while config_ lives.
    options_ = static_cast<RunOptions*>(config_.subcommand_options());
    options_->set_out(&out_);
    options_->set_err(&err_);
  }
  // Sends what the command prints to `out` instead.
  void set_out(std::ostream* out) { options_->set_out(out); }

  // Starts the command and runs the loop until it waits.
  void start(int stdin_fd) {
    // A failure must come back as a status, not as an exception leaving the coroutine, so the
    // handler expects e to be null. Setting status_ is what makes finished() true.
    asio::co_spawn(io_, run_command(*options_, stdin_fd), [this](std::exception_ptr e, int s) {
      EXPECT_FALSE(e);
      status_ = s;
    });
    run_until_idle(io_);
  }
  // Runs the loop until the command has finished.
  int finish() {
    // Blocks until the loop has no work left, so a test must first arrange something that ends the
    // command. If start() already saw it end, status_ is set and run() has nothing to wait for.
    io_.run();
    EXPECT_TRUE(status_.has_value());
    return status_.value_or(-1);
  }
  int run(int stdin_fd) {
    start(stdin_fd);
    return finish();
  }

  asio::io_context& io() { return io_; }
  bool finished() const { return status_.has_value(); }
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  // Declared before io_, so the option set is still there when the loop is destroyed with a
  // command suspended in it.
  Options config_{quarn_commands(), std::nullopt};
  RunOptions* options_ = nullptr;
  asio::io_context io_;
  std::ostringstream out_, err_;
  std::optional<int> status_;
};

std::string shown(const std::filesystem::path& p) {
  return util::quote_local_unicode_path(p.string());
}

// A node directory of the given type with the given quarn.cfg.
void make_node(const TempDir& dir, const std::string& type, const std::string& cfg = "") {
  write_file(dir / ("quarn-" + type + ".tac"), "");
  write_file(dir / "quarn.cfg", cfg);
}

// The id of a process that has exited.
int64_t dead_pid() {
  // The child leaves through _exit, which skips the exit handlers and stream flushing inherited
  // from the test. Reaping it with waitpid matters too: an unreaped zombie still holds its id and
  // can look like a live process.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(IdentifyNodeType, FirstTacFileDecides) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> type;
  } cases[] = {
      {{"quarn-client.tac", "quarn.cfg"}, "client"},
      {{"quarn-introducer.tac"}, "introducer"},
      {{"my-client-node.tac"}, "client"},
      {{"quarn-storage.tac"}, std::nullopt},
      {{"quarn.cfg", "client.tacx"}, std::nullopt},
      // A name that is not UTF-8 does not hide the marker.
      {{"\xff\xfe.bin", "quarn-client.tac"}, "client"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) write_file(dir / f, "");
    EXPECT_EQ(identify_node_type(dir.str()), c.type) << ::testing::PrintToString(c.files);
  }
  EXPECT_EQ(identify_node_type("/nonexistent/node"), std::nullopt);

  // Both markers: whichever the listing gives first.
  TempDir both;
  write_file(both / "quarn-client.tac", "");
  write_file(both / "quarn-introducer.tac", "");
  // Directory order is up to the file system, so the expected type is worked out from an actual
  // listing rather than fixed.
  std::string first;
  for (const auto& name : util::listdir_unicode(both.str()))
    if (first.empty() && name.ends_with(".tac")) first = name;
  EXPECT_EQ(identify_node_type(both.str()), first == "quarn-client.tac" ? "client" : "introducer");
}

TEST(RunCommand, RefusalsBeforeTheRunnerStarts) {
  CwdGuard cwd;
  // The parent is a process that is running and is not the test itself, which makes its id fit for
  // the live-process case.
  const std::string live = std::to_string(::getppid());
  struct Case {
    const char* name;
    std::string target;              // inside the directory; "" for the directory itself
    std::vector<std::string> files;  // "name=content"
    std::vector<std::string> extra;
    std::string err;  // "{dir}", "{pidfile}"; a leading "..." matches the end only
  } cases[] = {
      {"not a directory",
       "file",
       {"file="},
       {},
       "'{dir}/file' does not look like a directory at all\n"},
      {"no marker", "", {"quarn.cfg="}, {}, "'{dir}' is not a recognizable node directory\n"},
      {"marker of no known type",
       "",
       {"quarn-other.tac="},
       {},
       "'{dir}' is not a recognizable node directory\n"},
      {"runner option refused",
       "",
       {"quarn-client.tac="},
       {"--frob"},
       "...\nquarn run: usage error from runner: option --frob not recognized\n\n"},
      {"live process",
       "",
       {"quarn-client.tac=", "running.process=" + live + " 1.5\n"},
       {},
       "ERROR: A process is already running as PID " + live + "\n"},
      {"invalid pid file",
       "",
       {"quarn-client.tac=", "running.process=not a pid\n"},
       {},
       "ERROR: found invalid PID file in {pidfile}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.files) {
      // Splits at the first '=', so "running.process=not a pid\n" becomes the file running.process
      // holding "not a pid\n"; "file=" makes an empty file.
      auto eq = f.find('=');
      write_file(dir / f.substr(0, eq), f.substr(eq + 1));
    }
    std::string target = c.target.empty() ? dir.str() : (dir / c.target).string();
    std::vector<std::string> args = {target};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunCommand run(args);
    Pipe in;
    EXPECT_EQ(run.run(in.reader()), 1);
    EXPECT_EQ(run.out(), "'quarn run' in " + shown(target) + "\n");
    std::string expected = c.err;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{dir}", dir.str()},
                              {"{pidfile}", get_pidfile(dir.str())}})
      if (auto at = expected.find(key); at != std::string::npos)
        expected.replace(at, key.size(), value);
    // A refused runner option prints the whole usage text first, so just its opening and the final
    // error lines are compared; substr(3) drops the dots.
    if (expected.starts_with("...")) {
      EXPECT_THAT(run.err(), StartsWith("Usage:  quarn [global-options] run [options]"));
      EXPECT_THAT(run.err(), ::testing::EndsWith(expected.substr(3)));
    } else {
      EXPECT_EQ(run.err(), expected);
    }
    // A pid file that was there is left as it was; none is made.
    bool had_pidfile = false;
    for (const auto& f : c.files) {
      if (f.starts_with("running.process=")) {
        had_pidfile = true;
        EXPECT_EQ(read_file(dir / "running.process"), f.substr(16));
      }
    }
    if (!had_pidfile) {
      EXPECT_FALSE(std::filesystem::exists(dir / "running.process"));
    }
  }
}

TEST(RunCommand, RunsUntilStandardInputClosesAndRemovesThePidFile) {
  CwdGuard cwd;
  TempDir dir;
  make_node(dir, "client", "[node]\nnickname = n\n[storageserver.plugins.x]\nk = v\n");
  // A pid file left by a process that is gone is taken over.
  write_file(get_pidfile(dir.str()), std::to_string(dead_pid()) + " 1.5\n");

  RunCommand run({dir.str()});
  Pipe in;
  run.start(in.reader());
  ASSERT_FALSE(run.finished());
  EXPECT_EQ(std::filesystem::current_path(), dir.path());
  EXPECT_THAT(read_file(get_pidfile(dir.str())), StartsWith(std::to_string(::getpid()) + " "));
  EXPECT_EQ(run.out(), "'quarn run' in " + shown(dir.path()) + "\nrunning node in " +
                           shown(dir.path()) + "\n");

  in.close_writer();
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(run.err(), "");
  EXPECT_FALSE(std::filesystem::exists(get_pidfile(dir.str())));
}

TEST(RunCommand, AllowStdinCloseKeepsRunningUntilASignal) {
  CwdGuard cwd;
  TempDir dir;
  make_node(dir, "introducer");
  RunCommand run({"--allow-stdin-close", dir.str()});
  Pipe in;
  // End of file is there before the run starts, so a watch on the pipe would stop the node at
  // once.
  in.close_writer();
  run.start(in.reader());
  run_until_idle(run.io());
  // This has to be an ASSERT: once the command has ended, the SIGTERM below could meet no handler
  // and kill the test process.
  ASSERT_FALSE(run.finished());
  ::raise(SIGTERM);
  EXPECT_EQ(run.finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(get_pidfile(dir.str())));
}

// Raises SIGTERM when what is flushed says the node is about to run: after
// the pid file is taken, before the runner runs.
class SignalOnRunning : public std::stringbuf {
 protected:
  // Runs when the stream is flushed. str() holds everything written so far, so the text is found
  // even when it came in several pieces, and raised_ is set before raising so that later flushes
  // send no second signal.
  int sync() override {
    if (str().find("running node in") != std::string::npos && !raised_) {
      raised_ = true;
      ::raise(SIGTERM);
    }
    // Zero reports success; -1 would put the stream in a bad state.
    return 0;
  }

 private:
  bool raised_ = false;
};

TEST(RunCommand, ASignalDuringStartUpStopsTheRunAndRemovesThePidFile) {
  CwdGuard cwd;
  TempDir dir;
  make_node(dir, "introducer");
  RunCommand run({dir.str()});
  SignalOnRunning buf;
  std::ostream out(&buf);
  run.set_out(&out);
  Pipe in;  // stays open: only the signal stops this run
  // The signal is raised inside this call, while the command is printing, so finish() may find the
  // run already over.
  run.start(in.reader());
  EXPECT_EQ(run.finish(), 0);
  EXPECT_THAT(buf.str(), HasSubstr("running node in"));
  EXPECT_FALSE(std::filesystem::exists(get_pidfile(dir.str())));
}

TEST(RunCommand, NodeThatCannotBeMadeIsReportedAndFails) {
  CwdGuard cwd;
  struct Case {
    const char* name;
    std::string type;
    std::string cfg;
    std::vector<std::string> files;
    int status;
    std::string err;  // "{cfg}" stands for quarn.cfg's path; "..." ends a prefix
  } cases[] = {
      {"unknown option",
       "client",
       "[storage]\nfrob = 1\n",
       {},
       1,
       "\nConfiguration error:\n'{cfg}' section [storage] contains unknown option 'frob'\n\n"},
      {"client with an old configuration file",
       "client",
       "",
       {"introducer.furl"},
       1,
       "\nUnknown error, here's the traceback:\norvanta.node_config.OldConfigError: Found "
       "pre-Quarn-Vesk-v1.3 configuration file(s):\n..."},
      {"client keys on an introducer",
       "introducer",
       "[client]\nshares.needed = 1\n",
       {},
       1,
       "\nConfiguration error:\n'{cfg}' contains unknown section [client]\n\n"},
      {"introducer.furl = None",
       "client",
       "[client]\nintroducer.furl = None\n",
       {},
       1,
       "\nUnknown error, here's the traceback:\nValueError: quarn.cfg has invalid "
       "'introducer.furl = None': to disable it omit the key entirely\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_node(dir, c.type, c.cfg);
    for (const auto& f : c.files) write_file(dir / f, "");
    RunCommand run({dir.str()});
    Pipe in;
    // With the input closed from the start, a node that came up by mistake would stop with 0 and
    // fail the status check instead of hanging the test.
    in.close_writer();
    EXPECT_EQ(run.run(in.reader()), c.status);
    // The failure comes after this line is printed, when the pid file is already taken, so the
    // last check covers its removal on the failing path.
    EXPECT_THAT(run.out(), HasSubstr("running node in"));
    std::string expected = c.err;
    if (auto at = expected.find("{cfg}"); at != std::string::npos)
      expected.replace(at, 5, (dir / "quarn.cfg").string());
    if (expected.ends_with("...")) {
      EXPECT_THAT(run.err(), StartsWith(expected.substr(0, expected.size() - 3)));
    } else {
      EXPECT_EQ(run.err(), expected);
    }
    EXPECT_FALSE(std::filesystem::exists(get_pidfile(dir.str())));
  }
}

TEST(RunCommand, FailureReports) {
  // Taking the error by its own type keeps the full type in the exception_ptr; a base-class
  // parameter would slice it, and the report depends on the type.
  auto report = [](auto error) {
    return failure_report(std::make_exception_ptr(error), "/nodes/alpha");
  };
  EXPECT_EQ(report(storage::MigratePickleFileError("/nodes/alpha/storage/lease_checker.state")),
            "Error\nAt least one 'pickle' format file exists.\nThe file is "
            "/nodes/alpha/storage/lease_checker.state\nYou must either delete the pickle-format "
            "files or migrate them using the command:\n    quarn admin migrate-crawler "
            "--basedir /nodes/alpha\n\n");
  EXPECT_EQ(report(PrivacyError("no private hints")), "\nno private hints\n\n");
  // The exception's own text, "x", does not appear: this report is fixed.
  EXPECT_EQ(report(PortAssignmentRequired("x")), "\ntub.port cannot be 0: you must choose.\n\n");
  EXPECT_EQ(report(ValueError("bad")), "\nUnknown error, here's the traceback:\nValueError: bad\n");
}

TEST(OnStdinClose, CalledOnceAtEndOfInputAndNotAfterCancel) {
  asio::io_context io;
  int calls = 0;
  Pipe in;
  auto watch = on_stdin_close(
      io.get_executor(), [&] { ++calls; }, in.reader());
  ASSERT_EQ(::write(in.fds[1], "data\n", 5), 5);
  run_until_idle(io);
  EXPECT_EQ(calls, 0);
  in.close_writer();
  run_until_idle(io);
  EXPECT_EQ(calls, 1);

  Pipe other;
  auto cancelled = on_stdin_close(
      io.get_executor(), [&] { ++calls; }, other.reader());
  // Cancelled before the loop can see the end of file, so calls stays at 1.
  cancelled->cancel();
  other.close_writer();
  run_until_idle(io);
  EXPECT_EQ(calls, 1);

  // A descriptor that is not open counts as closed.
  auto closed = on_stdin_close(
      io.get_executor(), [&] { ++calls; }, 1000);
  run_until_idle(io);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace orvanta::scripts
