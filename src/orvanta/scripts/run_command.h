// What `quarn run` does with its parsed options: turn the node directory into
// a running node under the application runner.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace orvanta::scripts {

class RunOptions;

// Runs the node of options.value("basedir") in the foreground, handing
// options.runner_args() to the application runner; ends with the exit
// status. Writes only to options.out() and options.err().
boost::asio::awaitable<int> run_command(RunOptions& options);

// The application runner's name, as `run`'s usage names it.
std::string runner_name();
// The runner's own option listing (starting with "Options:"), merged into
// `run --help`; empty when it has none.
std::string runner_options_listing();

}  // namespace orvanta::scripts
