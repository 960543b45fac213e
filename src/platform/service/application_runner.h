// Runs a program's service tree in the foreground until it is told to stop.
//
//   ApplicationRunner runner(co_await this_coro::executor, {.rundir = dir});
//   co_await runner.run(top_service);   // until runner.stop(), SIGINT or SIGTERM
//
// The runner owns the application: the root service to which the top
// service (and whatever it attaches later) belongs. Stopping stops the
// application's children in reverse order, each stop finished before the
// next begins, and only then does run() complete.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "platform/service/service.h"

namespace platform::service {

struct RunnerConfig {
  // Made the working directory when run() begins.
  std::string rundir = ".";
  // When not empty, holds this process's id while run() runs.
  std::string pidfile;
};

class ApplicationRunner {
 public:
  ApplicationRunner(boost::asio::any_io_executor ex, RunnerConfig config);
  ~ApplicationRunner();
  ApplicationRunner(const ApplicationRunner&) = delete;
  ApplicationRunner& operator=(const ApplicationRunner&) = delete;

  // The root of the running services.
  MultiService& application();
  const RunnerConfig& config() const { return config_; }
  // The loop the application runs on.
  boost::asio::any_io_executor get_executor() const;

  // Changes to the run directory, writes the pid file, adds `top` to the
  // application and starts it; then waits until stop() is called or SIGINT
  // or SIGTERM arrives, stops the application, removes the pid file and
  // completes. When the start throws, what started is stopped and the
  // failure rethrown. Call it once.
  boost::asio::awaitable<void> run(std::shared_ptr<Service> top);

  // Asks run() to stop (also before it waits). Later calls do nothing.
  void stop();
  bool stopping() const;

 private:
  struct State;
  RunnerConfig config_;
  std::shared_ptr<MultiService> application_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::service
