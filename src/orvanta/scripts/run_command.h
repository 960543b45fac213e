// What `quarn run` does with its parsed options: turn the node directory into
// a running node under the application runner.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvanta::scripts {

class RunOptions;

// Runs the node of options.value("basedir") in the foreground, handing
// options.runner_args() to the application runner; ends with the exit
// status. Writes only to options.out() and options.err(). Unless
// --allow-stdin-close is given, the node stops when standard input closes.
boost::asio::awaitable<int> run_command(RunOptions& options);
// The same, watching `stdin_fd` in place of standard input.
boost::asio::awaitable<int> run_command(RunOptions& options, int stdin_fd);

// The application runner's name, as `run`'s usage names it.
std::string runner_name();
// The runner's own option listing (starting with "Options:"), merged into
// `run --help`.
std::string runner_options_listing();

// The node type named by the first entry of the directory listing whose
// name ends in ".tac": "client" when that name contains "client", else
// "introducer" when it contains "introducer"; none otherwise, and for a
// directory that cannot be listed.
std::optional<std::string> identify_node_type(const std::string& basedir);

// What the operator is told when the node of `basedir` could not be made or
// started: a fixed text for the failures an operator can fix, else the
// failure's type and text under "Unknown error".
std::string failure_report(std::exception_ptr failure, const std::string& basedir);

// The pid file of a node directory: <basedir>/running.process.
std::string get_pidfile(const std::string& basedir);

// A watch on an input descriptor.
class StdinWatch {
 public:
  virtual ~StdinWatch() = default;
  // Stops watching; the function is not called afterwards.
  virtual void cancel() = 0;
};

// Reads and discards what arrives on `fd` (standard input by default) and
// calls `fn` once on the loop when it reaches end of file, fails, or is not
// open at all. The descriptor itself stays open.
std::shared_ptr<StdinWatch> on_stdin_close(boost::asio::any_io_executor ex,
                                           std::function<void()> fn, int fd = 0);

}  // namespace orvanta::scripts
