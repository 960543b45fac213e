/*
 * Builds the option set behind `quarn run`: one flag of its own on top of the base directory
 * options, and a help text with the application runner's options merged in. Arguments split into
 * the node directory and what follows it; run_command later reads the latter through
 * runner_args().
 */
#include "orvanta/scripts/run_options.h"

#include "orvanta/scripts/command.h"
#include "orvanta/scripts/run_command.h"
#include "orvanta/util/encodingutil.h"
#include "platform/options/wrap.h"

namespace orvanta::scripts {

RunOptions::RunOptions(std::optional<std::string> default_nodedir)
    : BasedirOptions(std::move(default_nodedir)) {
  std::string help =
      "Specify which Quarn base directory should be used. This has the same effect as the "
      "global --node-directory option.";
  if (this->default_nodedir())
    help += " [default: " + util::quote_local_unicode_path(*this->default_nodedir()) + "]";
  set_help("basedir", std::move(help));
  add_flag("allow-stdin-close", 0,
           "Do not exit when stdin closes (\"quarn run\" otherwise will exit).");
}

std::string RunOptions::synopsis() const {
  return usage_prefix() + "[options] [NODEDIR [" + runner_name() + "-options]]";
}

std::string RunOptions::text_form() const {
  std::string t = BaseOptions::text_form();
  const std::string runner = runner_name();
  std::string listing = runner_options_listing();
  if (!listing.empty()) {
    // The heading is eight characters long, so a listing that opens with "Options:" gets the
    // runner's name in front, "<runner> options:"; others go in unchanged.
    if (listing.starts_with("Options:")) listing.replace(0, 8, runner + " options:");
    t += '\n';
    t += listing;
  }
  std::string note = "Note: When " + runner +
                     " options are given, NODEDIR must be given explicitly (not by default, nor "
                     "by -C/--basedir or -d/--node-directory) and be followed by the " +
                     runner + " options.";
  t += '\n';
  t += platform::options::rewrap(note, platform::options::terminal_width());
  t += '\n';
  return t;
}

void RunOptions::parse_args(std::vector<std::string> args) {
  std::optional<std::string> nodedir;
  // Just the first argument can be the directory: {"n", "--x"} gives nodedir "n" and runner_args_
  // {"--x"}. With no arguments nodedir stays empty and resolve_basedir gets no directory.
  if (!args.empty()) {
    nodedir = args.front();
    runner_args_.assign(args.begin() + 1, args.end());
  }
  resolve_basedir(nodedir);
}

CommandTable run_commands() {
  CommandTable table;
  table.push_back(Command{
      "run",
      "run a node without daemonizing",
      [] { return std::make_unique<RunOptions>(); },
      [](platform::options::Options& options) -> boost::asio::awaitable<int> {
        // The cast relies on the factory above.
        co_return co_await run_command(static_cast<RunOptions&>(options));
      },
      {},
  });
  return table;
}

}  // namespace orvanta::scripts
