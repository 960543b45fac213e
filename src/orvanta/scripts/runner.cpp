/*
 * Runs one command line from arguments to exit status. quarn_commands() joins the command families
 * into one table; Options registers the global options and a subcommand per table entry; run()
 * parses inside a coroutine on its own event loop, starts the structured log if a destination was
 * given, and has dispatch() run the chosen handler on the loop or on a worker thread. Early exits
 * travel as ExitRequest and come out of run() as a status, while other exceptions are printed and
 * give 1. Output streams must be set before parsing, since some option handlers print at once.
 */
#include "orvanta/scripts/runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/core/demangle.hpp>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <typeinfo>

#include "orvanta/scripts/admin.h"
#include "orvanta/scripts/backup.h"
#include "orvanta/scripts/check_commands.h"
#include "orvanta/scripts/command.h"
#include "orvanta/scripts/create_node.h"
#include "orvanta/scripts/debug.h"
#include "orvanta/scripts/file_store.h"
#include "orvanta/scripts/invite.h"
#include "orvanta/scripts/run_options.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/version.h"
#include "platform/structlog/destination.h"
#include "platform/structlog/service.h"

namespace orvanta::scripts {

using platform::options::ExitRequest;

namespace {

void append(CommandTable& all, CommandTable family) {
  for (Command& c : family) all.push_back(std::move(c));
}

// Output that --quiet drops as it is written.
class DiscardBuffer : public std::streambuf {
 protected:
  // Any value but eof means success; returning eof would mark the stream as failed. xsputn
  // likewise claims all n characters.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The report of a failure that nothing else handled.
void print_failure(std::exception_ptr failure, std::ostream& err) {
  err << "Unhandled error, the program stops:\n";
  // Rethrowing is the way to look inside an exception_ptr. platform::Error is tried first so that
  // its own type_name() is printed and not the demangled C++ type.
  try {
    std::rethrow_exception(failure);
  } catch (const platform::Error& e) {
    err << "  " << e.type_name() << ": " << e.message() << "\n";
  } catch (const std::exception& e) {
    err << "  " << boost::core::demangle(typeid(e).name()) << ": " << e.what() << "\n";
  } catch (...) {
    err << "  an exception of unknown type\n";
  }
  err.flush();
}

}  // namespace

const CommandTable& quarn_commands() {
  // Families in the order of the help listing: node creation, admin, run,
  // debug, the file-store commands, invite.
  static const CommandTable table = [] {
    CommandTable all;
    append(all, create_node_commands());
    append(all, admin_commands());
    append(all, run_commands());
    append(all, debug_commands());
    append(all, file_store_commands());
    append(all, check_commands());
    append(all, backup_commands());
    append(all, invite_commands());
    return all;
  }();
  // Built on the first call and kept for the life of the program, so callers may hold the
  // reference.
  return table;
}

Options::Options(const CommandTable& commands, std::optional<std::string> default_nodedir)
    : commands_(commands) {
  // Prints while the options are still being parsed and does not exit; post_options() decides that
  // once it is known whether a command follows.
  auto print_version = [this](const std::string&) {
    out() << orvanta::version_string() << "\n";
    out().flush();
  };
  std::string nodedir_help =
      "Specify which Quarn node directory should be used. The directory should either contain "
      "a full Quarn node, or a file named node.url that points to some other Quarn node. It "
      "should also contain a file named 'private/aliases' which contains the mapping from "
      "alias name to root dirnode URI.";
  if (default_nodedir)
    nodedir_help +=
        " [default for most commands: " + util::quote_local_unicode_path(*default_nodedir) + "]";

  add_flag("quiet", 'q', "Operate silently.");
  add_flag("version", 'V', "Display version numbers.", print_version);
  add_flag("version-and-path", 0, "Display version numbers and paths to their locations.",
           print_version);
  add_option("node-directory", 'd', std::nullopt, std::move(nodedir_help));
  add_option("wormhole-server", 0, kDefaultWormholeServer,
             "The rendezvous relay server to use for invitations.");
  add_option("wormhole-invite-appid", 0, kDefaultWormholeInviteAppid,
             "The application id to use on the rendezvous relay server.");
  add_repeatable(
      "eliot-destination", 0,
      "Add a destination for the structured log (see --help-eliot-destinations). May be given "
      "more than once.",
      {}, [this](const std::string& description) {
        try {
          platform::structlog::opt_eliot_destination(destinations_, description);
        } catch (const platform::structlog::DestinationError& e) {
          // As a UsageError it is reported by parse_or_exit with the usage text and status 1; left
          // alone it would end up as an unhandled error.
          throw platform::options::UsageError(e.message());
        }
      });
  add_flag("help-eliot-destinations", 0,
           "Describe the destinations that --eliot-destination accepts, then exit.",
           [this](const std::string&) {
             platform::structlog::opt_help_eliot_destinations(out());
             out().flush();
             throw ExitRequest(0);
           });

  for (const Command& c : commands_) add_subcommand(c.name, c.make_options, c.help);
}

Options::~Options() = default;

std::string Options::text_form() const {
  std::string l = listing();
  if (l.starts_with("Options:")) l.replace(0, 8, "\nGlobal options:");
  return "\nUsage: quarn [global-options] <command> [command-options]\n" + l +
         "\nPlease run 'quarn <command> --help' for more details on each command.\n";
}

void Options::post_options() {
  // With a command present, --version has printed its text and the command still runs: `quarn
  // --version run` does both.
  if (subcommand()) return;
  if (flag("version") || flag("version-and-path")) throw ExitRequest(0);
  throw platform::options::UsageError("must specify a command");
}

void print_usage_error(const platform::options::UsageError& e,
                       const platform::options::Options& config, std::ostream& out) {
  // An error raised in a subcommand's options can carry that option set, so its usage text is
  // shown; the name in the error line still comes from the top-level config.
  const platform::options::Options& where = e.options() ? *e.options() : config;
  out << where.text_form() << "\n" << config.program_name() << ":  " << e.message() << "\n\n";
  out.flush();
}

void parse_or_exit(Options& config, const std::vector<std::string>& argv, std::ostream& out,
                   std::ostream& err) {
  config.set_out(&out);
  config.set_err(&err);
  // argv[0] is kept as invoked, for the error line.
  config.set_program_name(argv.empty() ? std::string("quarn") : argv[0]);
  try {
    std::vector<std::string> args;
    if (!argv.empty()) util::argv_to_unicode(argv[0]);
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(util::argv_to_unicode(argv[i]));
    config.parse(args);
  } catch (const platform::options::UsageError& e) {
    // Reported here, to out; the ExitRequest then carries just the status, so run() prints nothing
    // more.
    print_usage_error(e, config, out);
    throw ExitRequest(1);
  }
}

boost::asio::awaitable<int> dispatch(Options& config, std::istream& in, std::ostream& out,
                                     std::ostream& err) {
  platform::options::Options& options = *config.subcommand_options();
  const std::string& name = *config.subcommand();
  // options keeps a pointer to this stream, so both objects live in the coroutine frame, across
  // the co_await, until the handler is done.
  DiscardBuffer discard;
  std::ostream discarded(&discard);
  // --quiet silences just the command's normal output; errors still reach err.
  options.set_out(config.flag("quiet") ? &discarded : &out);
  options.set_err(&err);
  options.set_in(&in);
  config.set_in(&in);

  const Command* command = nullptr;
  for (const Command& c : config.commands())
    if (c.name == name) command = &c;
  if (command == nullptr) {
    print_usage_error(platform::options::UsageError(), config, out);
    throw ExitRequest(1);
  }

  int status;
  if (command->on_loop) {
    status = co_await command->on_loop(options);
  } else {
    // A plain handler may block, so it gets a thread of its own while the loop keeps running. The
    // captured references stay valid because this coroutine is suspended until the handler
    // returns; an exception it throws comes out of this co_await.
    boost::asio::thread_pool worker(1);
    WorkerHandler handler = command->on_worker;
    status = co_await boost::asio::co_spawn(
        worker,
        [&handler, &options]() -> boost::asio::awaitable<int> { co_return handler(options); },
        boost::asio::use_awaitable);
  }
  options.out().flush();
  co_return status;
}

int run(const ConfigFactory& config_factory, const std::vector<std::string>& argv, std::istream& in,
        std::ostream& out, std::ostream& err) {
  get_default_nodedir();  // fixed once, at start
  // Declared before the loop: a coroutine that the loop still holds when it
  // is destroyed may refer to the option sets.
  std::unique_ptr<Options> config;
  std::unique_ptr<platform::structlog::LoggingService> logging;
  boost::asio::io_context loop(1);
  std::optional<int> status;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<int> {
        // Made inside the coroutine so that a failure in the factory or the parsing reaches the
        // completion handler below like one from a command.
        config = config_factory();
        parse_or_exit(*config, argv, out, err);
        // Destinations are known only after parsing, and the log has to be running before
        // dispatch() for the command's events to be recorded.
        if (!config->destinations().empty()) {
          logging = platform::structlog::eliot_logging_service(config->destinations());
          logging->start();
        }
        co_return co_await dispatch(*config, in, out, err);
      },
      [&](std::exception_ptr e, int s) {
        // On failure s carries no result, so status stays empty.
        failure = e;
        if (!e) status = s;
      });
  loop.run();
  // The structured log outlives the event loop, to record its last events.
  if (logging) logging->stop();
  out.flush();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const ExitRequest& e) {
      // A requested exit is not an error: its status is returned and nothing is printed.
      return e.status();
    } catch (...) {
      print_failure(std::current_exception(), err);
      return 1;
    }
  }
  // A handler that stopped the event loop without finishing ends with 0.
  return status.value_or(0);
}

int run(const std::vector<std::string>& argv, std::istream& in, std::ostream& out,
        std::ostream& err) {
  return run([] { return std::make_unique<Options>(quarn_commands()); }, argv, in, out, err);
}

}  // namespace orvanta::scripts
