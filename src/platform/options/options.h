// A command-line option parser with nested subcommands.
//
// One `Options` object describes one command level: its flags, valued and
// repeatable options, subcommands, and hooks for the positional arguments and
// for checks after the whole command line. Derived classes declare their
// options in the constructor and override the hooks:
//
//   class CpOptions : public Options {
//    public:
//     CpOptions() {
//       add_flag("recursive", 'r', "Copy source directory recursively.");
//       add_option("format", 0, "json", "Output format.");
//     }
//     void parse_args(std::vector<std::string> args) override {
//       if (args.size() < 2) throw UsageError("cp requires at least two arguments");
//       ...
//     }
//   };
//
// Parsing rules: options are recognised only before the first positional
// argument of their set ("--" also ends them); `--name=value`, `--name value`,
// `-x value`, `-xvalue` and combined short flags (`-ab`) are accepted. The
// first positional of a set with subcommands names the subcommand, whose set
// parses the rest. Handlers of options run at parse time in command-line
// order. `parse_args` of the innermost set gets its positionals; then
// `post_options` runs from the innermost set outwards.
//
// The parser prints nothing for errors and never exits: a bad command line
// raises UsageError carrying the innermost set reached, and the program
// formats it. The automatic `--help` writes the set's text form to the set's
// output stream and raises ExitRequest(0).
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace platform::options {

class Options;

// A command line that the option sets refuse.
class UsageError : public Error {
 public:
  explicit UsageError(std::string message = {}) : Error(std::move(message)) {}
  std::string type_name() const override { return "platform.options.UsageError"; }
  // The innermost option set that parsing had reached when the error was
  // raised; null when raised outside a parse. Valid while the root set lives.
  Options* options() const noexcept { return options_; }
  void set_options(Options* options) noexcept { options_ = options; }

 private:
  Options* options_ = nullptr;
};

// A request to end the program with an exit status (after `--help`, or
// `--version` alone). Not a failure, so not an Error.
class ExitRequest : public std::exception {
 public:
  explicit ExitRequest(int status) : status_(status) {}
  int status() const noexcept { return status_; }
  const char* what() const noexcept override { return "exit requested"; }

 private:
  int status_;
};

// Called with the option's value (flags: with the empty text), after it is
// stored. May throw UsageError or ExitRequest.
using Handler = std::function<void(const std::string& value)>;
// Turns a given value into the value to store, or throws UsageError.
using Coerce = std::function<std::string(const std::string& value)>;
using Factory = std::function<std::unique_ptr<Options>()>;

class Options {
 public:
  enum class Kind { Flag, Value, Repeatable };

  struct Option {
    std::string long_name;
    char short_name = 0;  // 0: no short form
    Kind kind = Kind::Flag;
    std::optional<std::string> default_value;
    std::string help;
    Coerce coerce;
    Handler handler;
  };

  struct Subcommand {
    std::string name;
    Factory factory;
    std::string help;
  };

  Options();
  virtual ~Options();
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // --- declaration -------------------------------------------------------
  // A flag: true when present (it may appear several times).
  void add_flag(std::string long_name, char short_name, std::string help, Handler handler = {});
  // An option with one value; the last occurrence wins.
  void add_option(std::string long_name, char short_name, std::optional<std::string> default_value,
                  std::string help, Coerce coerce = {}, Handler handler = {});
  // An option whose values accumulate in command-line order.
  void add_repeatable(std::string long_name, char short_name, std::string help, Coerce coerce = {},
                      Handler handler = {});
  // Subcommands, listed in the order added.
  void add_subcommand(std::string name, Factory factory, std::string help);
  // Replaces the help text of a declared option (for derived sets).
  void set_help(std::string_view long_name, std::string help);
  // Every argument goes to parse_args unparsed (no options, no --help).
  void set_pass_through(bool on) { pass_through_ = on; }

  const std::vector<Option>& declared_options() const { return options_; }
  const std::vector<Subcommand>& subcommands() const { return subcommands_; }

  // --- parsing -----------------------------------------------------------
  // Parses the arguments after the program (or subcommand) name.
  void parse(const std::vector<std::string>& args);

  // Receives the positional arguments left after the options when no
  // subcommand takes them. The default accepts none.
  virtual void parse_args(std::vector<std::string> args);
  // Checks made after the whole command line, subcommands included.
  virtual void post_options();

  // --- values ------------------------------------------------------------
  // Values are stored under the options' long names; parse_args and
  // post_options may store more (and aliases) with the setters. Reading an
  // unknown name, or a name as the wrong kind, raises KeyError.
  bool flag(std::string_view name) const;
  const std::optional<std::string>& value(std::string_view name) const;
  const std::vector<std::string>& values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set_flag(std::string name, bool on);
  void set_value(std::string name, std::optional<std::string> value);
  void set_values(std::string name, std::vector<std::string> values);

  // --- structure ---------------------------------------------------------
  // The name this set was reached by ("" for the root).
  const std::string& name() const { return name_; }
  // The chosen subcommand, if any, and its set.
  const std::optional<std::string>& subcommand() const { return subcommand_name_; }
  Options* subcommand_options() const { return subcommand_options_.get(); }
  Options* parent() const { return parent_; }
  const Options& root() const;
  // The innermost set reached by the last parse (this set when it took no
  // subcommand).
  Options& innermost();

  // argv[0] as given, kept on the root set.
  void set_program_name(std::string name) { program_name_ = std::move(name); }
  const std::string& program_name() const;

  // --- streams -----------------------------------------------------------
  // The streams a set writes to and reads from; a subcommand's set starts
  // with its parent's. Unset streams are the process streams.
  std::ostream& out() const;
  std::ostream& err() const;
  std::istream& in() const;
  void set_out(std::ostream* s) { out_ = s; }
  void set_err(std::ostream* s) { err_ = s; }
  void set_in(std::istream* s) { in_ = s; }

  // --- text --------------------------------------------------------------
  // The synopsis line (no line end). Default: "Usage: [options]" with the
  // set's name after "Usage:" when it has one.
  virtual std::string synopsis() const;
  void set_synopsis(std::string s) { synopsis_ = std::move(s); }
  // The synopsis given with set_synopsis, if any (for overrides of synopsis()).
  const std::optional<std::string>& fixed_synopsis() const { return synopsis_; }
  // What --help and usage errors print: by default the synopsis, a line
  // end and the listing.
  virtual std::string text_form() const;
  // "Options:" with one line per option (--help last), then, for sets with
  // subcommands, "Commands:" with one line per command; help texts are
  // filled to `width` (default: terminal_width()). Ends with a line end.
  std::string listing() const;
  std::string listing(int width) const;

 private:
  using Value = std::variant<bool, std::optional<std::string>, std::vector<std::string>>;

  void parse_options(const std::vector<std::string>& args, std::vector<std::string>& positionals);
  void apply(const Option& option, const std::string& value);
  const Option* find_long(std::string_view name) const;
  const Option* find_short(char c) const;
  const Value& lookup(std::string_view name) const;
  void declare(Option option);

  std::vector<Option> options_;
  std::vector<Subcommand> subcommands_;
  std::map<std::string, Value, std::less<>> values_;
  bool pass_through_ = false;

  std::string name_;
  std::string program_name_;
  std::optional<std::string> synopsis_;
  Options* parent_ = nullptr;
  std::optional<std::string> subcommand_name_;
  std::unique_ptr<Options> subcommand_options_;

  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::istream* in_ = nullptr;
};

}  // namespace platform::options
