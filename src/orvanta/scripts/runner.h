// The entry point of quarn: global options, parsing with usage-error output,
// and dispatch to the subcommands' handlers on the event loop.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/scripts/base_options.h"
#include "platform/options/options.h"

namespace platform::structlog {
struct DestinationDescription;
}

namespace orvanta::scripts {

struct Command;  // command.h
using CommandTable = std::vector<Command>;

// The rendezvous relay and the application id used on it by `invite` and by
// node creation with --join.
inline constexpr const char* kDefaultWormholeServer = "ws://relay.quarn-vesk.net:4000/v1";
inline constexpr const char* kDefaultWormholeInviteAppid = "quarn-vesk.net/invite/v1";

// The global option set; its subcommands are the commands of the table.
class Options : public platform::options::Options {
 public:
  explicit Options(const CommandTable& commands,
                   std::optional<std::string> default_nodedir = get_default_nodedir());
  ~Options() override;

  // The global text form: usage line, listing under "Global options:" with
  // the commands, and the pointer to each command's --help.
  std::string text_form() const override;
  // No subcommand: exit 0 after --version, else "must specify a command".
  void post_options() override;

  const CommandTable& commands() const { return commands_; }
  // The parsed --eliot-destination descriptions, in command-line order.
  const std::vector<platform::structlog::DestinationDescription>& destinations() const {
    return destinations_;
  }

 private:
  const CommandTable& commands_;
  std::vector<platform::structlog::DestinationDescription> destinations_;
};

using ConfigFactory = std::function<std::unique_ptr<Options>()>;

// Every command of quarn, in the order of the help listing.
const CommandTable& quarn_commands();

// The program: parses argv (argv[0] first) into the set the factory makes,
// dispatches, and returns the exit status. Usage errors print the usage
// text of the innermost set reached and "argv[0]:  message" on `out` (status
// 1); any other failure prints a report on `err` (status 1).
int run(const ConfigFactory& config_factory, const std::vector<std::string>& argv, std::istream& in,
        std::ostream& out, std::ostream& err);
// The same with quarn's own commands.
int run(const std::vector<std::string>& argv, std::istream& in, std::ostream& out,
        std::ostream& err);

// Parses argv into `config`; on a usage error prints its output and throws
// ExitRequest(1). --help and --version alone throw ExitRequest(0).
void parse_or_exit(Options& config, const std::vector<std::string>& argv, std::ostream& out,
                   std::ostream& err);

// The usage-error output: the text form of the set the error names (else
// `config`), a line end, then argv[0], ":  ", the message and an empty line.
void print_usage_error(const platform::options::UsageError& e,
                       const platform::options::Options& config, std::ostream& out);

}  // namespace orvanta::scripts
