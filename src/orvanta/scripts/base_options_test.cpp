/*
 * Checks how a node directory is chosen from the command line, and the help text of a set with
 * descriptions. The directory tests parse whole argument lists through the global Options and a
 * small command table, so global and subcommand options meet as they do in real use. They then
 * look at the values stored in the subcommand's set or at the usage error thrown. The handlers in
 * the table are placeholders, as parsing does not run them.
 */
#include "orvanta/scripts/base_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "orvanta/scripts/command.h"
#include "orvanta/scripts/run_options.h"
#include "orvanta/scripts/runner.h"

namespace orvanta::scripts {
namespace {

// A fixed path, so the expected results do not depend on the HOME of whoever runs the tests.
const char* const kDefault = "/home/user/.quarn";

CommandTable nodedir_commands() {
  auto none = [](platform::options::Options&) -> boost::asio::awaitable<int> { co_return 0; };
  CommandTable t;
  t.push_back({"cmd", "", [] { return std::make_unique<BasedirOptions>(kDefault); }, none, {}});
  t.push_back({"nodef", "", [] { return std::make_unique<NoDefaultBasedirOptions>(); }, none, {}});
  t.push_back({"run", "", [] { return std::make_unique<RunOptions>(kDefault); }, none, {}});
  return t;
}

std::string cwd() { return std::filesystem::current_path().string(); }

TEST(NodeDirectory, Resolution) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // A case sets either `dir` or `error`. The "run" case with "-C" after "/n" shows that options
  // following the node directory are not read as its own: otherwise -C and the argument would
  // conflict.
  struct Case {
    std::vector<std::string> args;
    std::string dir;    // expected basedir, when no error
    std::string error;  // expected usage error
  } cases[] = {
      {{"cmd"}, kDefault, ""},
      {{"cmd", "/a/b"}, "/a/b", ""},
      {{"cmd", "-C", "/c"}, "/c", ""},
      {{"cmd", "--basedir=/c"}, "/c", ""},
      {{"-d", "/d", "cmd"}, "/d", ""},
      {{"--node-directory", "/d/../e//f/.", "cmd"}, "/e/f", ""},
      {{"cmd", "rel/x"}, cwd() + "/rel/x", ""},
      {{"cmd", "~/n"}, home + "/n", ""},
      {{"run", "/n", "--nodaemon", "-C", "x"}, "/n", ""},
      {{"-d", "/d", "run"}, "/d", ""},
      {{"-d", "/d", "cmd", "-C", "/c"},
       "",
       "The --node-directory (or -d) and --basedir (or -C) options cannot both be used."},
      {{"-d", "/d", "cmd", "/p"},
       "",
       "The --node-directory (or -d) option and a basedir argument cannot both be used."},
      {{"-d", "/d", "run", "/p"},
       "",
       "The --node-directory (or -d) option and a basedir argument cannot both be used."},
      {{"cmd", "-C", "/c", "/p"},
       "",
       "The --basedir (or -C) option and a basedir argument cannot both be used."},
      {{"nodef"},
       "",
       "No default basedir available, you must provide one with --node-directory, --basedir, "
       "or a basedir argument"},
      {{"nodef", "/p"}, "/p", ""},
      {{"cmd", "--", "-x"},
       "",
       "Path argument '-x' cannot start with '-'.\nUse './-x' if you intended to refer to a "
       "file."},
      {{"-d", "-x", "cmd"},
       "",
       "Path argument '-x' cannot start with '-'.\nUse './-x' if you intended to refer to a "
       "file."},
      {{"cmd", "a", "b"}, "", "Wrong number of arguments."},
  };
  CommandTable table = nodedir_commands();
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    // Built anew for each case, so that no directory stored by one case is seen as given in the
    // next.
    Options config(table, kDefault);
    try {
      config.parse(c.args);
      // Reached when parsing succeeded, so a case that expects an error fails here.
      ASSERT_TRUE(c.error.empty()) << label << " parsed";
      platform::options::Options& sub = *config.subcommand_options();
      EXPECT_EQ(sub.value("basedir"), c.dir) << label;
      EXPECT_EQ(sub.value("node-directory"), c.dir) << label;
    } catch (const UsageError& e) {
      // An unexpected error fails here too, since its message is compared with an empty string.
      EXPECT_EQ(e.message(), c.error) << label;
      // The error must carry the subcommand's set, even where the refused path came from the
      // global -d, because it is the subcommand that resolves it.
      EXPECT_EQ(e.options(), config.subcommand_options()) << label;
    }
  }
}

TEST(NodeDirectory, RunKeepsRunnerOptionsAsGiven) {
  CommandTable table = nodedir_commands();
  Options config(table, kDefault);
  config.parse({"run", "--allow-stdin-close", "/n", "--nodaemon", "--", "-x"});
  // A cast to a reference throws when the type is wrong, so a set of another class fails the test
  // at once.
  auto& run = dynamic_cast<RunOptions&>(*config.subcommand_options());
  EXPECT_TRUE(run.flag("allow-stdin-close"));
  EXPECT_EQ(run.value("basedir"), "/n");
  // The flag and "/n" are taken out, and the rest keeps its order. The "--" stays in the list, and
  // "-x" after it is not refused as a path.
  EXPECT_EQ(run.runner_args(), (std::vector<std::string>{"--nodaemon", "--", "-x"}));
}

TEST(NodeDirectory, DefaultIsUnderHome) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // Normalizing removes a doubled slash or dot segments that HOME may contain, to match the
  // absolute path returned.
  EXPECT_EQ(get_default_nodedir(), (std::filesystem::path(home) / ".quarn").lexically_normal());
}

TEST(BaseOptions, TextFormWithDescriptions) {
  class Described : public BaseOptions {
   public:
    Described() {
      set_synopsis("Usage: quarn [global-options] thing [options]");
      set_description("A description   that is\n  re-wrapped.");
      // The lines share an indentation that is removed, while the two extra blanks of the second
      // remain. The last line, white space alone, becomes the empty line that ends the expected
      // text.
      set_unwrapped_description(R"(
        kept
          as laid out
      )");
    }
  };
  ::setenv("COLUMNS", "200", 1);
  Described d;
  // The width is read during this call, so COLUMNS must still be set; at 200 the re-wrapped
  // description fits on one line.
  EXPECT_EQ(d.text_form(),
            "Usage: quarn [global-options] thing [options]\n"
            "(use 'quarn --help' to view global options)\n"
            "\n"
            "Options:\n"
            "  -V, --version  Display version numbers.\n"
            "      --help     Display this help and exit.\n"
            "\n"
            "A description that is re-wrapped.\n"
            "\n"
            "kept\n"
            "  as laid out\n"
            "\n");
  ::unsetenv("COLUMNS");
}

}  // namespace
}  // namespace orvanta::scripts
