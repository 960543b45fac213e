/*
 * Checks option forms, errors, subcommand nesting and help layout through small derived sets.
 * Sample, Admin and Top write what runs into a log the test owns, so call order can be compared as
 * a list. Top creates Admin or Sample, and Admin creates Sample, each factory passing the same log
 * pointer down; the log must therefore outlive the sets. Error tests catch the exception while the
 * root set is still alive, because the exception points into the tree of sets that the root owns.
 */
#include "platform/options/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace platform::options {
namespace {

using Args = std::vector<std::string>;
using ::testing::ElementsAre;

// A set with one of each kind of option; it records its positionals and the
// order in which its handlers and hooks ran into a shared log.
class Sample : public Options {
 public:
  // With a null log the set still parses and keeps its positionals but records nothing.
  explicit Sample(std::vector<std::string>* log = nullptr) : log_(log) {
    add_flag("quiet", 'q', "Operate silently.", note("quiet"));
    add_flag("long", 'l', "Long listing.", note("long"));
    add_option("node-directory", 'd', std::nullopt, "Node directory.", {}, note("d"));
    // Has no handler, so setting it leaves no trace in the log.
    add_option("format", 0, "text", "Output format.");
    add_repeatable("exclude", 'x', "Leave out matching names.", {}, note("x"));
  }
  void parse_args(std::vector<std::string> args) override {
    positionals = std::move(args);
    if (log_) log_->push_back("parse_args " + name());
  }
  void post_options() override {
    if (log_) log_->push_back("post " + name());
  }
  Args positionals;

 private:
  Handler note(std::string what) {
    // Captures `this` and reads log_ when called. That holds because sets cannot be copied, so the
    // handler stays with the object that made it.
    return [this, what](const std::string& v) {
      if (log_) log_->push_back(what + "=" + v);
    };
  }
  std::vector<std::string>* log_;
};

TEST(Options, ValuedForms) {
  const Args forms[] = {
      {"--node-directory=/n"},
      {"--node-directory", "/n"},
      {"-d", "/n"},
      {"-d/n"},
      {"-qd", "/n"},
      {"-qd/n"},
  };
  // The last two forms put the valued 'd' after the flag 'q': the value is the rest of the cluster
  // if there is one, else the next argument.
  for (const auto& form : forms) {
    Sample o;
    o.parse(form);
    EXPECT_EQ(o.value("node-directory"), "/n") << form[0];
    EXPECT_TRUE(o.positionals.empty()) << form[0];
  }
  Sample o;
  o.parse({"--format=", "--node-directory", "-q"});  // a value may be empty or look like an option
  // An empty value counts as given and differs from nullopt, which means no value at all.
  EXPECT_EQ(o.value("format"), "");
  EXPECT_EQ(o.value("node-directory"), "-q");
  // "-q" was consumed as the value of --node-directory, so the flag never saw it.
  EXPECT_FALSE(o.flag("quiet"));
}

TEST(Options, DefaultsAndCombinedFlags) {
  Sample o;
  o.parse({"-lq", "-q"});
  EXPECT_TRUE(o.flag("quiet"));
  EXPECT_TRUE(o.flag("long"));
  EXPECT_EQ(o.value("format"), "text");
  // Declared without a default, so it reads as nullopt, while a repeatable option starts as an
  // empty list.
  EXPECT_EQ(o.value("node-directory"), std::nullopt);
  EXPECT_TRUE(o.values("exclude").empty());
}

TEST(Options, RepeatableAndLastValueWins) {
  Sample o;
  // Mixes the separate, '=' and attached forms to show that they feed one list in order; the
  // valued option given twice keeps only "2".
  o.parse({"-x", "a", "--exclude=b", "-xc", "-d", "1", "-d", "2"});
  EXPECT_THAT(o.values("exclude"), ElementsAre("a", "b", "c"));
  EXPECT_EQ(o.value("node-directory"), "2");
}

TEST(Options, HandlersRunInCommandLineOrderBeforeHooks) {
  std::vector<std::string> log;
  Sample o(&log);
  o.parse({"-x", "a", "-q", "--node-directory=n", "-lx", "b", "pos"});
  // Flags reach their handlers with empty text, hence "quiet=". In "-lx b" the flag runs first and
  // 'x' then takes "b". The root's name is empty, so the hook entries end in a blank.
  EXPECT_THAT(log, ElementsAre("x=a", "quiet=", "d=n", "long=", "x=b", "parse_args ", "post "));
}

TEST(Options, OptionsEndAtFirstPositionalOrDoubleDash) {
  struct Case {
    Args in;
    Args positionals;
    bool quiet;
  } cases[] = {
      {{"pos", "-q", "--bogus"}, {"pos", "-q", "--bogus"}, false},
      {{"-q", "--", "-l", "--"}, {"-l", "--"}, true},
      {{"-", "-q"}, {"-", "-q"}, false},  // a lone dash is a positional
  };
  // In the second case the first "--" is dropped and everything after it is kept verbatim,
  // including the second "--" and "-l", so "long" stays false throughout.
  for (const auto& c : cases) {
    Sample o;
    o.parse(c.in);
    EXPECT_EQ(o.positionals, c.positionals) << c.in[0];
    EXPECT_EQ(o.flag("quiet"), c.quiet) << c.in[0];
    EXPECT_FALSE(o.flag("long"));
  }
}

TEST(Options, ParserErrors) {
  struct Case {
    Args in;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "option --bogus not recognized"},
      {{"--bogus=1"}, "option --bogus not recognized"},
      {{"-z"}, "option -z not recognized"},
      {{"-qz"}, "option -z not recognized"},
      {{"-\xc3\xa9"}, "option -\xc3\xa9 not recognized"},
      {{"--node-directory"}, "option --node-directory requires argument"},
      {{"-q", "-d"}, "option -d requires argument"},
      {{"--quiet=yes"}, "option --quiet must not have an argument"},
  };
  // "-qz" names only 'z', the letter that failed, and the two-byte character is reported whole.
  for (const auto& c : cases) {
    Sample o;
    try {
      o.parse(c.in);
      ADD_FAILURE() << "no error for " << c.in.back();
    } catch (const UsageError& e) {
      EXPECT_EQ(e.message(), c.message);
      // The error is thrown without a set; parse() adds the one it was working on.
      EXPECT_EQ(e.options(), &o);
    }
  }
}

TEST(Options, DefaultParseArgsRefusesPositionals) {
  Options o;
  // An empty list is accepted, so it is the extra argument that the default hook refuses.
  o.parse({});
  EXPECT_THROW(o.parse({"extra"}), UsageError);
}

TEST(Options, CoercionStoresItsResultOrRefuses) {
  Options o;
  o.add_option("count", 'n', std::nullopt, "How many.", [](const std::string& v) {
    // The pattern check, which also refuses empty text, runs before std::stoi, whose own
    // exceptions for such input are not UsageErrors. "007" passes and is stored as "7".
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
      throw UsageError("--count must be an integer");
    return std::to_string(std::stoi(v));
  });
  o.parse({"-n", "007"});
  EXPECT_EQ(o.value("count"), "7");
  Options bad;
  // The return type is written out because a body that only throws would deduce void, which does
  // not convert to Coerce.
  bad.add_option("count", 'n', std::nullopt, "How many.", [](const std::string&) -> std::string {
    throw UsageError("--count must be an integer");
  });
  try {
    bad.parse({"--count=x"});
    ADD_FAILURE();
  } catch (const UsageError& e) {
    EXPECT_EQ(e.message(), "--count must be an integer");
  }
}

// quarn -> admin -> keygen, three levels deep.
class Admin : public Options {
 public:
  explicit Admin(std::vector<std::string>* log) : log_(log) {
    add_flag("force", 'f', "Force.");
    // The factories run during parse(), after this constructor has returned, so they capture the
    // pointer by value rather than the parameter by reference.
    add_subcommand(
        "keygen", [log] { return std::make_unique<Sample>(log); }, "Make keys.");
    add_subcommand(
        "other", [log] { return std::make_unique<Sample>(log); }, "Other.");
  }
  void post_options() override {
    log_->push_back("post admin");
    // Thrown from the hook, not from argument parsing, so the error carries this set. subcommand()
    // is already set by then if a command was given.
    if (!subcommand()) throw UsageError("must specify a subcommand");
  }

 private:
  std::vector<std::string>* log_;
};

class Top : public Options {
 public:
  explicit Top(std::vector<std::string>* log) : log_(log) {
    add_flag("quiet", 'q', "Operate silently.");
    add_subcommand(
        "admin", [log] { return std::make_unique<Admin>(log); }, "Admin commands.");
    add_subcommand(
        "ls", [log] { return std::make_unique<Sample>(log); }, "List.");
  }
  void post_options() override {
    log_->push_back("post top");
    if (!subcommand()) throw UsageError("must specify a command");
  }

 private:
  std::vector<std::string>* log_;
};

TEST(Options, NestedSubcommands) {
  std::vector<std::string> log;
  Top top(&log);
  // "-q" goes to the top set, "-f" to admin and "-l" to keygen. "x" is keygen's first positional
  // and ends its options, so the last "-q" stays an argument.
  top.parse({"-q", "admin", "-f", "keygen", "-l", "x", "-q"});
  EXPECT_TRUE(top.flag("quiet"));
  ASSERT_EQ(top.subcommand(), "admin");
  Options* admin = top.subcommand_options();
  EXPECT_TRUE(admin->flag("force"));
  EXPECT_EQ(admin->subcommand(), "keygen");
  // The reference cast throws std::bad_cast if the innermost set is not a Sample, which fails the
  // test at once.
  auto& keygen = dynamic_cast<Sample&>(top.innermost());
  EXPECT_EQ(keygen.name(), "keygen");
  EXPECT_EQ(keygen.parent(), admin);
  EXPECT_EQ(&keygen.root(), &top);
  EXPECT_TRUE(keygen.flag("long"));
  EXPECT_FALSE(keygen.flag("quiet"));  // each level has its own values
  EXPECT_EQ(keygen.positionals, Args({"x", "-q"}));
  // Checks run from the innermost set outwards, after all parsing.
  EXPECT_THAT(log,
              ElementsAre("long=", "parse_args keygen", "post keygen", "post admin", "post top"));
}

TEST(Options, UsageErrorsNameTheInnermostSetReached) {
  struct Case {
    Args in;
    std::string message;
    std::string innermost;  // the set's name; "" is the root
  } cases[] = {
      {{}, "must specify a command", ""},
      {{"nope"}, "Unknown command: nope", ""},
      {{"--bogus", "admin"}, "option --bogus not recognized", ""},
      {{"admin"}, "must specify a subcommand", "admin"},
      {{"admin", "nope"}, "Unknown command: nope", "admin"},
      {{"admin", "keygen", "--bogus"}, "option --bogus not recognized", "keygen"},
      {{"admin", "keygen", "-d"}, "option -d requires argument", "keygen"},
  };
  // The name expected is that of the set whose parsing or hook failed. An unknown command is
  // charged to the set that looked it up, since no child exists yet.
  for (const auto& c : cases) {
    std::vector<std::string> log;
    // Declared outside the try block so that the sets still exist when the handler dereferences
    // e.options().
    Top top(&log);
    try {
      top.parse(c.in);
      ADD_FAILURE() << "no error for " << ::testing::PrintToString(c.in);
    } catch (const UsageError& e) {
      EXPECT_EQ(e.message(), c.message);
      // Fatal, because the next line dereferences the pointer.
      ASSERT_NE(e.options(), nullptr);
      EXPECT_EQ(e.options()->name(), c.innermost) << c.message;
    }
  }
}

TEST(Options, PassThroughKeepsEveryArgument) {
  class Tool : public Options {
   public:
    // Set in the constructor because parse() consults it before looking at any argument.
    Tool() { set_pass_through(true); }
    void parse_args(std::vector<std::string> args) override { got = std::move(args); }
    Args got;
  };
  Options top;
  top.add_subcommand(
      "tool", [] { return std::make_unique<Tool>(); }, "A tool.");
  // The top set parses normally and stops at "tool". If the tool's set parsed its options,
  // "--help" would throw ExitRequest here, and "--" would be dropped.
  top.parse({"tool", "--help", "-x", "--", "a"});
  EXPECT_EQ(dynamic_cast<Tool*>(top.subcommand_options())->got, Args({"--help", "-x", "--", "a"}));
}

TEST(Options, HelpWritesTheTextFormOfItsSetAndRequestsExit) {
  std::vector<std::string> log;
  Top top(&log);
  std::ostringstream out;
  top.set_out(&out);
  top.set_synopsis("Usage: top");
  try {
    // The help handler throws before "--bogus" is looked at. ExitRequest is no UsageError, so it
    // passes through both parse() levels unchanged.
    top.parse({"ls", "--help", "--bogus"});
    ADD_FAILURE();
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status(), 0);
  }
  // The subcommand's stream is inherited from its parent.
  EXPECT_EQ(out.str(), top.subcommand_options()->text_form());
  // The synopsis fixed on the top set is not handed down; the child builds its own from its name.
  EXPECT_TRUE(out.str().starts_with("Usage: ls [options]\nOptions:\n  -q, --quiet"));
}

TEST(Options, ValueAccessorsCheckNameAndKind) {
  Sample o;
  EXPECT_THROW(o.flag("nope"), KeyError);
  // "format" exists but holds a single value, so a wrong kind raises the same KeyError as an
  // unknown name.
  EXPECT_THROW(o.flag("format"), KeyError);
  EXPECT_THROW(o.value("exclude"), KeyError);
  // An undeclared name is simply added, while the next line overwrites the entry of a declared
  // option.
  o.set_value("basedir", "/b");
  o.set_value("node-directory", "/b");
  EXPECT_EQ(o.value("basedir"), "/b");
  EXPECT_TRUE(o.has("basedir"));
  // One clash on the long name and one on the short letter; the two are checked separately.
  EXPECT_THROW(o.add_flag("quiet", 0, "again"), ValueError);
  EXPECT_THROW(o.add_flag("other", 'q', "again"), ValueError);
}

TEST(Options, Listing) {
  std::vector<std::string> log;
  Top top(&log);
  top.add_flag("help-eliot-destinations", 0, "Print the syntax of destinations, then exit.");
  top.add_option("node-directory", 'd', std::nullopt,
                 "Specify which node directory should be used; it holds the node's "
                 "configuration.");
  // The longest label has 31 characters, so help starts at column 33, leaving 47 for the text.
  EXPECT_EQ(top.listing(80),
            "Options:\n"
            "  -q, --quiet                    Operate silently.\n"
            "      --help-eliot-destinations  Print the syntax of destinations, then exit.\n"
            "  -d, --node-directory=          Specify which node directory should be used; it\n"
            "                                 holds the node's configuration.\n"
            "      --help                     Display this help and exit.\n"
            "\n"
            "Commands:\n"
            "  admin                          Admin commands.\n"
            "  ls                             List.\n");
  // Narrow: the help column moves left to half the width; a label wider than
  // that puts its help on the next line.
  EXPECT_EQ(top.listing(30),
            "Options:\n"
            "  -q, --quiet  Operate\n"
            "               silently.\n"
            "      --help-eliot-destinations\n"
            "               Print the\n"
            "               syntax of\n"
            "               destinations,\n"
            "               then exit.\n"
            "  -d, --node-directory=\n"
            "               Specify which\n"
            "               node directory\n"
            "               should be used;\n"
            "               it holds the\n"
            "               node's\n"
            "               configuration.\n"
            "      --help   Display this\n"
            "               help and exit.\n"
            "\n"
            "Commands:\n"
            "  admin        Admin commands.\n"
            "  ls           List.\n");
  // Tiny or zero widths must not fail.
  EXPECT_FALSE(top.listing(1).empty());
  // Width 0 puts the help column at 1 and asks fill() for a width of -1, so this covers negative
  // fill widths as well.
  EXPECT_FALSE(top.listing(0).empty());
}

}  // namespace
}  // namespace platform::options
