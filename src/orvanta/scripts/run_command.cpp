// Placeholder until the node runner exists: `quarn run` parses its options
// but cannot start a node yet.
#include "orvanta/scripts/run_command.h"

#include <ostream>

#include "orvanta/scripts/run_options.h"

namespace orvanta::scripts {

boost::asio::awaitable<int> run_command(RunOptions& options) {
  options.err() << "quarn run: not built yet\n";
  co_return 1;
}

std::string runner_name() { return "runner"; }

std::string runner_options_listing() { return {}; }

}  // namespace orvanta::scripts
