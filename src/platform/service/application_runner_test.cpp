/*
 * Drives ApplicationRunner through whole runs on a private io_context and compares the order of
 * starts and stops that recording services write to a shared log. run_runner spawns the run,
 * optionally posts an action to happen in the middle of it, and returns once the loop has no work
 * left, with the outcome of run(). The cases cover a stop by call, by signal and during the start,
 * and failures of the start and of the directory change.
 */
#include "platform/service/application_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/testing/temp_dir.h"

namespace platform::service {
namespace {

namespace asio = boost::asio;

class RunnerRecorder : public Service {
 public:
  RunnerRecorder(std::string n, std::vector<std::string>& log, std::function<void()> on_start = {})
      : n_(std::move(n)), log_(log), on_start_(std::move(on_start)) {}
  void start_service() override {
    Service::start_service();
    log_.push_back("start " + n_);
    // Runs after the base start and the log entry, so a hook that throws leaves a service that
    // counts as running and will be stopped.
    if (on_start_) on_start_();
  }
  asio::awaitable<void> stop_service() override {
    co_await Service::stop_service();
    log_.push_back("stop " + n_);
  }

 private:
  std::string n_;
  std::vector<std::string>& log_;
  std::function<void()> on_start_;
};

// Keeps the working directory of the test process.
class CwdGuard {
 public:
  CwdGuard() : cwd_(std::filesystem::current_path()) {}
  ~CwdGuard() { std::filesystem::current_path(cwd_); }

 private:
  std::filesystem::path cwd_;
};

struct Outcome {
  bool done = false;
  std::exception_ptr error;
};

// Spawns runner.run(top) on `io`, runs `during` on the loop once it has
// started, then runs the loop until nothing is left.
Outcome run_runner(asio::io_context& io, ApplicationRunner& runner, std::shared_ptr<Service> top,
                   std::function<void()> during = {}) {
  Outcome r;
  // The callback may refer to the local r because io.run() below finishes before r goes out of
  // scope.
  asio::co_spawn(io, runner.run(std::move(top)), [&](std::exception_ptr e) {
    r.done = true;
    r.error = e;
  });
  // Queued behind the spawned run(), which starts its services without suspending, so the action
  // finds them started.
  if (during) asio::post(io, during);
  // Returns only when no wait is pending, so a signal wait that run() left armed would hang the
  // test here.
  io.run();
  return r;
}

TEST(ApplicationRunner, RunsUntilStoppedInRunDirectoryWithPidFile) {
  CwdGuard cwd;
  testing::TempDir dir;
  asio::io_context io;
  std::vector<std::string> log;
  // The pid file name is relative: finding it under dir shows that the directory changes before
  // the file is written.
  ApplicationRunner runner(io.get_executor(), {.rundir = dir.str(), .pidfile = "app.pid"});
  bool pidfile_seen = false;
  auto top = std::make_shared<RunnerRecorder>("top", log);
  Outcome r = run_runner(io, runner, top, [&] {
    EXPECT_EQ(std::filesystem::current_path(), dir.path());
    pidfile_seen = testing::read_file(dir / "app.pid") == std::to_string(::getpid()) + "\n";
    // Attached later, as a node is: started at once, stopped first.
    std::make_shared<RunnerRecorder>("node", log)->set_service_parent(runner.application());
    runner.stop();
    // A second request must have no effect; the log below would show a repeated stop.
    runner.stop();
  });
  ASSERT_TRUE(r.done);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(pidfile_seen);
  EXPECT_FALSE(std::filesystem::exists(dir / "app.pid"));
  // node joined the root after top, so the reverse walk stops it first.
  EXPECT_EQ(log, (std::vector<std::string>{"start top", "start node", "stop node", "stop top"}));
  EXPECT_TRUE(runner.stopping());
}

TEST(ApplicationRunner, TerminationSignalStops) {
  // Each signal gets its own loop and runner, as a runner runs once. raise() reaches the handler
  // that run() installed; without that, the signal would end the test process.
  for (int sig : {SIGTERM, SIGINT}) {
    CwdGuard cwd;
    asio::io_context io;
    std::vector<std::string> log;
    ApplicationRunner runner(io.get_executor(), {});
    Outcome r = run_runner(io, runner, std::make_shared<RunnerRecorder>("top", log),
                           [sig] { ::raise(sig); });
    ASSERT_TRUE(r.done) << sig;
    EXPECT_EQ(log, (std::vector<std::string>{"start top", "stop top"}));
  }
}

TEST(ApplicationRunner, StopDuringStartAndFailedStart) {
  CwdGuard cwd;
  {
    asio::io_context io;
    std::vector<std::string> log;
    ApplicationRunner runner(io.get_executor(), {});
    // stop() is called while run() is still starting the tree, so there is no waiter to post. The
    // flag alone must make the later wait complete.
    Outcome r = run_runner(io, runner,
                           std::make_shared<RunnerRecorder>("top", log, [&] { runner.stop(); }));
    ASSERT_TRUE(r.done);
    EXPECT_EQ(log, (std::vector<std::string>{"start top", "stop top"}));
  }
  {
    testing::TempDir dir;
    asio::io_context io;
    std::vector<std::string> log;
    ApplicationRunner runner(io.get_executor(), {.rundir = dir.str(), .pidfile = "p"});
    auto failing =
        std::make_shared<RunnerRecorder>("top", log, [] { throw ValueError("no start"); });
    Outcome r = run_runner(io, runner, failing);
    ASSERT_TRUE(r.done);
    ASSERT_TRUE(r.error);
    EXPECT_THROW(std::rethrow_exception(r.error), ValueError);
    // The throwing service had already set its running flag, so the root's stop still reaches it
    // before the ValueError comes out of run().
    EXPECT_EQ(log, (std::vector<std::string>{"start top", "stop top"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "p"));
  }
  {
    asio::io_context io;
    std::vector<std::string> log;
    ApplicationRunner runner(io.get_executor(), {.rundir = "/nonexistent/dir", .pidfile = ""});
    Outcome r = run_runner(io, runner, std::make_shared<RunnerRecorder>("top", log));
    ASSERT_TRUE(r.error);
    EXPECT_THROW(std::rethrow_exception(r.error), OSError);
    // The directory change fails before top is added, so nothing starts or stops.
    EXPECT_TRUE(log.empty());
  }
}

}  // namespace
}  // namespace platform::service
