/*
 * Parses one command level and hands the rest of the line to the next. Declarations seed values_
 * with defaults; parse() then walks the leading options, and apply() coerces, stores and reports
 * each one. What remains goes either to a subcommand's set, built on demand and parsed
 * recursively, or to parse_args(), and post_options() runs as the recursion unwinds. The typed
 * accessors read the same values_ map, whose variant alternative records the kind of each entry.
 * Listings are laid out from the declarations, so options must be declared before either parsing
 * or printing.
 */
#include "platform/options/options.h"

#include <algorithm>
#include <iostream>

#include "platform/base/repr.h"
#include "platform/options/wrap.h"

namespace platform::options {
namespace {

// Help texts start in one column per listing: two blanks after the widest
// entry, but no further right than this, nor beyond half the width.
constexpr size_t kMaxHelpColumn = 34;

// Options without a short form get four blanks in place of "-q, ", so long names line up. The
// trailing '=' marks an option that takes a value, as in "  -d, --node-directory=".
std::string option_label(const Options::Option& o) {
  std::string s = "  ";
  if (o.short_name != 0) {
    s += '-';
    s += o.short_name;
    s += ", ";
  } else {
    s += "    ";
  }
  s += "--" + o.long_name;
  if (o.kind != Options::Kind::Flag) s += '=';
  return s;
}

// One listing entry: the label, then the help filled to the space right of
// `column`; a label too wide for the column puts the help on the next line.
void append_entry(std::string& out, const std::string& label, const std::string& help,
                  size_t column, int width) {
  out += label;
  std::string filled = fill(help, width - static_cast<int>(column));
  // Without help text the line ends straight after the label, leaving no trailing blanks.
  if (filled.empty()) {
    out += '\n';
    return;
  }
  size_t len = text_length(label);
  // At least two blanks must separate label and help. With column 15, "  -q, --quiet" (13) just
  // fits, while "  -d, --node-directory=" (23) sends its help to the next line.
  if (len + 2 <= column) {
    out.append(column - len, ' ');
  } else {
    out += '\n';
    out.append(column, ' ');
  }
  for (char c : filled) {
    out += c;
    // Indents each continuation line to the help column; fill() was given only the width to the
    // right of it.
    if (c == '\n') out.append(column, ' ');
  }
  out += '\n';
}

}  // namespace

Options::Options() {
  // Declared before any derived constructor body runs, so every set has "help" and declaring it
  // again raises ValueError. The handler calls text_form() at parse time, when a derived override
  // is in effect. Its throw abandons the rest of the command line.
  add_flag("help", 0, "Display this help and exit.", [this](const std::string&) {
    out() << text_form();
    out().flush();
    throw ExitRequest(0);
  });
}

Options::~Options() = default;

void Options::declare(Option option) {
  // Both checks come before values_ is touched, so a refused declaration changes nothing.
  if (find_long(option.long_name) != nullptr)
    throw ValueError("option --" + option.long_name + " declared twice");
  // Options without a short form all hold 0, so looking that up would make any two of them clash.
  if (option.short_name != 0 && find_short(option.short_name) != nullptr)
    throw ValueError(std::string("option -") + option.short_name + " declared twice");
  // Seeding an entry lets the accessors work before any parse and fixes which variant alternative
  // the name holds. A default is stored as given, without passing through the coercion.
  switch (option.kind) {
    case Kind::Flag:
      values_[option.long_name] = false;
      break;
    case Kind::Value:
      values_[option.long_name] = option.default_value;
      break;
    case Kind::Repeatable:
      values_[option.long_name] = std::vector<std::string>{};
      break;
  }
  // Growing the vector may move its elements, so pointers from find_long() and find_short() hold
  // only until the next declaration.
  options_.push_back(std::move(option));
}

void Options::add_flag(std::string long_name, char short_name, std::string help, Handler handler) {
  declare({std::move(long_name),
           short_name,
           Kind::Flag,
           std::nullopt,
           std::move(help),
           {},
           std::move(handler)});
}

void Options::add_option(std::string long_name, char short_name,
                         std::optional<std::string> default_value, std::string help, Coerce coerce,
                         Handler handler) {
  declare({std::move(long_name), short_name, Kind::Value, std::move(default_value), std::move(help),
           std::move(coerce), std::move(handler)});
}

void Options::add_repeatable(std::string long_name, char short_name, std::string help,
                             Coerce coerce, Handler handler) {
  declare({std::move(long_name), short_name, Kind::Repeatable, std::nullopt, std::move(help),
           std::move(coerce), std::move(handler)});
}

// The factory is kept uncalled; parse() calls it only when the command is chosen.
void Options::add_subcommand(std::string name, Factory factory, std::string help) {
  subcommands_.push_back({std::move(name), std::move(factory), std::move(help)});
}

void Options::set_help(std::string_view long_name, std::string help) {
  for (Option& o : options_) {
    if (o.long_name == long_name) {
      o.help = std::move(help);
      return;
    }
  }
  throw KeyError(repr(long_name));
}

const Options::Option* Options::find_long(std::string_view name) const {
  for (const Option& o : options_)
    if (o.long_name == name) return &o;
  return nullptr;
}

const Options::Option* Options::find_short(char c) const {
  for (const Option& o : options_)
    if (o.short_name == c) return &o;
  return nullptr;
}

void Options::apply(const Option& option, const std::string& given) {
  // Coercion runs first, so if it throws, the previous value stays and the handler is not called.
  std::string value = option.coerce ? option.coerce(given) : given;
  switch (option.kind) {
    case Kind::Flag:
      values_[option.long_name] = true;
      break;
    case Kind::Value:
      values_[option.long_name] = std::optional<std::string>(value);
      break;
    case Kind::Repeatable:
      // Relies on the entry still holding the list seeded by declare(); std::get throws if a
      // setter has replaced it with another kind.
      std::get<std::vector<std::string>>(values_[option.long_name]).push_back(value);
      break;
  }
  // Runs after storing, so a handler that reads the set sees the new value.
  if (option.handler) option.handler(value);
}

void Options::parse_options(const std::vector<std::string>& args,
                            std::vector<std::string>& positionals) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Steps over "--" itself, so it does not appear among the positionals; a later "--" does.
      ++i;
      break;
    }
    // The size test makes a lone "-" and an empty argument positionals.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first positional ends the options
    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      size_t eq = body.find('=');
      // Without '=', eq is npos and substr takes the whole body. Only the first '=' splits, so
      // "--name=a=b" gives "a=b".
      std::string_view name = body.substr(0, eq);
      const Option* o = find_long(name);
      if (o == nullptr) throw UsageError("option --" + std::string(name) + " not recognized");
      if (o->kind == Kind::Flag) {
        // Even an empty argument, as in "--quiet=", is refused for a flag.
        if (eq != std::string_view::npos)
          throw UsageError("option --" + o->long_name + " must not have an argument");
        apply(*o, "");
      } else if (eq != std::string_view::npos) {
        apply(*o, std::string(body.substr(eq + 1)));
      } else {
        if (i + 1 >= args.size())
          throw UsageError("option --" + o->long_name + " requires argument");
        // Takes the next argument whatever it looks like, "-q" or "--" included. The increment
        // keeps the outer loop from reading it again.
        apply(*o, args[++i]);
      }
      continue;
    }
    // A cluster of short options; a valued one takes the rest of the
    // cluster, or else the next argument.
    for (size_t k = 1; k < arg.size(); ++k) {
      // For "-qd/n", 'q' is applied as a flag, then 'd' takes "/n" and ends the cluster. Flags
      // ahead of an unknown letter have already been applied when the error is thrown.
      const Option* o = find_short(arg[k]);
      if (o == nullptr) {
        // Name the whole character, not one byte of it.
        size_t end = k + 1;
        while (end < arg.size() && (static_cast<unsigned char>(arg[end]) & 0xC0) == 0x80) ++end;
        // UTF-8 continuation bytes have 10 as their top bits, so for the bytes c3 a9 the scan
        // moves end past a9 and the message shows one intact character.
        throw UsageError("option -" + arg.substr(k, end - k) + " not recognized");
      }
      if (o->kind == Kind::Flag) {
        apply(*o, "");
        continue;
      }
      if (k + 1 < arg.size()) {
        apply(*o, arg.substr(k + 1));
      } else {
        if (i + 1 >= args.size())
          throw UsageError(std::string("option -") + o->short_name + " requires argument");
        apply(*o, args[++i]);
      }
      // The rest of the cluster, if any, was the value and must not be read as more options.
      break;
    }
  }
  positionals.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

void Options::parse(const std::vector<std::string>& args) {
  try {
    std::vector<std::string> positionals;
    // Options are skipped, but a pass-through set that has subcommands would still match its first
    // argument against them.
    if (pass_through_) {
      positionals = args;
    } else {
      parse_options(args, positionals);
    }
    if (!subcommands_.empty() && !positionals.empty()) {
      const std::string& cmd = positionals.front();
      auto it = std::find_if(subcommands_.begin(), subcommands_.end(),
                             [&](const Subcommand& s) { return s.name == cmd; });
      if (it == subcommands_.end()) throw UsageError("Unknown command: " + cmd);
      std::unique_ptr<Options> sub = it->factory();
      // Name, parent and streams must be in place before the nested parse, since its --help
      // handler already writes to out() and uses the name in the synopsis.
      sub->name_ = cmd;
      sub->parent_ = this;
      sub->out_ = out_;
      sub->err_ = err_;
      sub->in_ = in_;
      subcommand_name_ = cmd;
      // Stored before parsing so that this set owns the child even if its parse throws; a
      // UsageError may carry a pointer to it.
      subcommand_options_ = std::move(sub);
      subcommand_options_->parse(
          std::vector<std::string>(positionals.begin() + 1, positionals.end()));
    } else {
      parse_args(std::move(positionals));
    }
    // Reached only once the nested parse has returned, which gives the innermost-first order.
    post_options();
  } catch (UsageError& e) {
    // The nested parse catches first and names its own set; outer levels see a non-null pointer
    // and leave it. The bare throw passes on the same, now marked, exception object.
    if (e.options() == nullptr) e.set_options(this);
    throw;
  }
}

void Options::parse_args(std::vector<std::string> args) {
  if (!args.empty()) throw UsageError("Wrong number of arguments.");
}

void Options::post_options() {}

const Options::Value& Options::lookup(std::string_view name) const {
  // find() rather than operator[], which would create an entry for an unknown name.
  auto it = values_.find(name);
  if (it == values_.end()) throw KeyError(repr(name));
  return it->second;
}

bool Options::flag(std::string_view name) const {
  const Value& v = lookup(name);
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  throw KeyError(repr(name) + " is not a flag");
}

const std::optional<std::string>& Options::value(std::string_view name) const {
  const Value& v = lookup(name);
  if (const auto* s = std::get_if<std::optional<std::string>>(&v)) return *s;
  throw KeyError(repr(name) + " is not a single value");
}

const std::vector<std::string>& Options::values(std::string_view name) const {
  const Value& v = lookup(name);
  if (const auto* l = std::get_if<std::vector<std::string>>(&v)) return *l;
  throw KeyError(repr(name) + " is not a list");
}

bool Options::has(std::string_view name) const { return values_.find(name) != values_.end(); }

// The setters insert or overwrite without regard to declarations, so they can also change the kind
// a name holds, and with it the accessor that accepts it.
void Options::set_flag(std::string name, bool on) { values_[std::move(name)] = on; }

void Options::set_value(std::string name, std::optional<std::string> value) {
  values_[std::move(name)] = std::move(value);
}

void Options::set_values(std::string name, std::vector<std::string> values) {
  values_[std::move(name)] = std::move(values);
}

const Options& Options::root() const {
  const Options* o = this;
  while (o->parent_ != nullptr) o = o->parent_;
  return *o;
}

Options& Options::innermost() {
  Options* o = this;
  while (o->subcommand_options_) o = o->subcommand_options_.get();
  return *o;
}

const std::string& Options::program_name() const { return root().program_name_; }

// A null pointer means the process stream. The choice is made at each call, so a child given its
// parent's null pointer falls back in the same way.
std::ostream& Options::out() const { return out_ ? *out_ : std::cout; }
std::ostream& Options::err() const { return err_ ? *err_ : std::cerr; }
std::istream& Options::in() const { return in_ ? *in_ : std::cin; }

std::string Options::synopsis() const {
  // A fixed synopsis wins; otherwise a set reached as "ls" yields "Usage: ls [options]".
  if (synopsis_) return *synopsis_;
  return name_.empty() ? "Usage: [options]" : "Usage: " + name_ + " [options]";
}

std::string Options::text_form() const { return synopsis() + "\n" + listing(); }

std::string Options::listing() const { return listing(terminal_width()); }

std::string Options::listing(int width) const {
  std::vector<const Option*> shown;
  for (const Option& o : options_)
    if (o.long_name != "help") shown.push_back(&o);
  // Never null, because the constructor declares "help".
  shown.push_back(find_long("help"));

  size_t widest = 0;
  for (const Option* o : shown) widest = std::max(widest, text_length(option_label(*o)));
  for (const Subcommand& s : subcommands_) widest = std::max(widest, 2 + text_length(s.name));
  // With a widest label of 31, width 80 gives min(33, 34, 40) = 33 and width 30 gives min(33, 34,
  // 15) = 15. Raising width to at least 2 keeps the column at 1 or more for zero or negative
  // widths.
  size_t column =
      std::min({widest + 2, kMaxHelpColumn, static_cast<size_t>(std::max(width, 2) / 2)});

  std::string out = "Options:\n";
  for (const Option* o : shown) append_entry(out, option_label(*o), o->help, column, width);
  if (!subcommands_.empty()) {
    out += "\nCommands:\n";
    for (const Subcommand& s : subcommands_)
      append_entry(out, "  " + s.name, s.help, column, width);
  }
  return out;
}

}  // namespace platform::options
