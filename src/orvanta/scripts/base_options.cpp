/*
 * Builds the help text that subcommands share and settles which node directory a command works on.
 * For sets with a base directory, parse_args passes the optional positional argument to
 * resolve_basedir, which weighs it against -C, the global -d and the default and stores one path
 * under two option names. post_options reads that stored value, so it has to run after parse_args.
 */
#include "orvanta/scripts/base_options.h"

#include "orvanta/util/encodingutil.h"
#include "orvanta/util/fileutil.h"
#include "platform/options/wrap.h"

namespace orvanta::scripts {

namespace wrap = platform::options;

const std::optional<std::string>& get_default_nodedir() {
  // Initialized once, so the returned reference stays valid for later callers and a change of
  // environment after the first call has no effect.
  static const std::optional<std::string> dir = util::abspath_expanduser_unicode("~/.quarn");
  return dir;
}

BaseOptions::BaseOptions() {
  // Registered so that the flag appears in the listing; its handler throws as soon as the flag is
  // met.
  add_flag("version", 'V', "Display version numbers.",
           [](const std::string&) { throw UsageError("--version not allowed on subcommands"); });
}

std::string BaseOptions::command_name() const {
  const std::string& argv0 = program_name();
  size_t slash = argv0.rfind('/');
  // "/usr/bin/quarn" gives "quarn"; a name without a slash is returned whole.
  return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

std::string BaseOptions::usage_prefix() const {
  return "Usage:  " + command_name() + " [global-options] " + name() + " ";
}

std::string BaseOptions::synopsis() const {
  if (fixed_synopsis()) return *fixed_synopsis();
  return usage_prefix() + "[options]";
}

std::string BaseOptions::text_form() const {
  int width = wrap::terminal_width();
  std::string t = synopsis() + "\n(use 'quarn --help' to view global options)\n\n" + listing(width);
  if (description_) {
    t += '\n';
    t += wrap::rewrap(*description_, width);
    t += '\n';
  }
  if (unwrapped_description_) {
    std::string_view u(*unwrapped_description_);
    // A raw string literal usually opens with a line break; one is dropped, so further blank lines
    // at the start are kept.
    if (u.starts_with('\n')) u.remove_prefix(1);
    t += '\n';
    t += wrap::dedent(u);
    t += '\n';
  }
  return t;
}

BasedirOptions::BasedirOptions(std::optional<std::string> default_nodedir)
    : default_nodedir_(std::move(default_nodedir)) {
  std::string help = "Specify which Quarn base directory should be used.";
  // Tests the member, because the parameter has already been moved from.
  if (default_nodedir_)
    help += " [default: " + util::quote_local_unicode_path(*default_nodedir_) + "]";
  // The default appears in the help text but is not set as the option's value, so resolve_basedir
  // can tell a given -C from none.
  add_option("basedir", 'C', std::nullopt, std::move(help));
}

std::string BasedirOptions::synopsis() const {
  if (fixed_synopsis()) return *fixed_synopsis();
  return usage_prefix() + "[options] [NODEDIR]";
}

void BasedirOptions::parse_args(std::vector<std::string> args) {
  if (args.size() > 1) throw UsageError("Wrong number of arguments.");
  resolve_basedir(args.empty() ? std::nullopt : std::optional<std::string>(args[0]));
}

void BasedirOptions::resolve_basedir(const std::optional<std::string>& positional) {
  std::optional<std::string> global_dir;
  // When this set is itself the root, there is no global option to consult.
  if (&root() != this && root().has("node-directory")) global_dir = root().value("node-directory");
  std::optional<std::string> basedir = value("basedir");

  if (global_dir && basedir)
    throw UsageError(
        "The --node-directory (or -d) and --basedir (or -C) options cannot both be used.");
  if (global_dir && positional)
    throw UsageError(
        "The --node-directory (or -d) option and a basedir argument cannot both be used.");
  if (basedir && positional)
    throw UsageError("The --basedir (or -C) option and a basedir argument cannot both be used.");

  // The three checks above leave at most one source set, so the order of the first three branches
  // decides nothing; the default applies when none was given.
  std::string dir;
  if (positional) {
    dir = util::argv_to_abspath(*positional);
  } else if (basedir) {
    dir = util::argv_to_abspath(*basedir);
  } else if (global_dir) {
    dir = util::argv_to_abspath(*global_dir);
  } else if (default_nodedir_) {
    // Taken as it stands, without being made absolute, so the constructor's caller must pass an
    // absolute path.
    dir = *default_nodedir_;
  } else {
    throw UsageError(
        "No default basedir available, you must provide one with --node-directory, "
        "--basedir, or a basedir argument");
  }
  // Replaces the text given with -C by the absolute path. A second call would take this value for
  // a given -C and refuse a positional argument.
  set_value("basedir", dir);
  set_value("node-directory", dir);
}

void BasedirOptions::post_options() {
  BaseOptions::post_options();
  const std::optional<std::string>& dir = value("basedir");
  // Also catches a derived set whose own parse_args left the directory unresolved.
  if (!dir || dir->empty()) throw UsageError("A base directory for the node must be provided.");
}

// Without a default the help names none, and resolve_basedir throws when no directory is given.
NoDefaultBasedirOptions::NoDefaultBasedirOptions() : BasedirOptions(std::nullopt) {}

std::string NoDefaultBasedirOptions::synopsis() const {
  if (fixed_synopsis()) return *fixed_synopsis();
  return usage_prefix() + "[options] NODEDIR";
}

}  // namespace orvanta::scripts
