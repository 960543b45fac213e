// How a subcommand of quarn is registered and dispatched.
//
// A command family provides a table of Commands (name, one-line help, a
// factory for its option set, and its handler); runner.cpp joins the tables
// in the order of the help listing. A handler receives its parsed option set,
// whose out(), err() and in() are the streams it must use, and returns the
// exit status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "orvanta/scripts/runner.h"
#include "platform/options/options.h"

namespace orvanta::scripts {

// Runs on the event-loop thread; it may wait with co_await.
using LoopHandler = std::function<boost::asio::awaitable<int>(platform::options::Options& options)>;
// Blocks: runs on a worker thread while the event loop waits for it.
using WorkerHandler = std::function<int(platform::options::Options& options)>;

struct Command {
  std::string name;
  std::string help;  // one line in the command listing
  platform::options::Factory make_options;
  // Exactly one of the two is set.
  LoopHandler on_loop;
  WorkerHandler on_worker;
};

// Hands the chosen subcommand's option set its streams (standard output is
// a discarded buffer with --quiet) and runs its handler where it belongs;
// ends with the handler's exit status.
boost::asio::awaitable<int> dispatch(Options& config, std::istream& in, std::ostream& out,
                                     std::ostream& err);

}  // namespace orvanta::scripts
