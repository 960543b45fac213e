/*
 * Tests configuration reading, editing, saving, validation and copying, using real files in
 * temporary directories where the file system matters and parsed text elsewhere. The failure tests
 * check the exception and also that the document or the directory is as it was before the call.
 * The validation tests share one small table and compare whole error messages, so a change in
 * wording or in checking order shows up here.
 */
#include "orvanta/util/configutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "platform/testing/thrown.h"

namespace orvanta::util {
namespace {

using platform::testing::read_file;
using platform::testing::TempDir;
using platform::testing::thrown_text;
using platform::testing::write_file;
using ::testing::ElementsAre;

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory iteration has no defined order; sorting lets a test compare the names with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(GetConfig, AMissingFileIsEmpty) {
  TempDir dir;
  IniDocument d = get_config((dir / "quarn.cfg").string());
  EXPECT_TRUE(d.sections().empty());
  // Checked apart from the sections, because DEFAULT values are held separately from them.
  EXPECT_TRUE(d.defaults().empty());
}

TEST(GetConfig, SkipsAByteOrderMarkAndAcceptsAnyLineEnds) {
  TempDir dir;
  auto path = dir / "quarn.cfg";
  // Holds all three line ends: "\r\n" after the header, a lone "\r" after the nickname and "\n" at
  // the end. If the lone "\r" were not converted, web.port would not start a line of its own.
  write_file(path, "\xEF\xBB\xBF[node]\r\nnickname = caf\xC3\xA9\rweb.port = tcp:0\n");
  IniDocument d = get_config(path.string());
  EXPECT_THAT(d.sections(), ElementsAre("node"));
  EXPECT_EQ(d.get("node", "nickname"), "caf\xC3\xA9");
  EXPECT_EQ(d.get("node", "web.port"), "tcp:0");
}

TEST(GetConfig, RefusesTextThatIsNotUtf8) {
  TempDir dir;
  auto path = dir / "quarn.cfg";
  // The byte 0xFF cannot occur anywhere in UTF-8.
  write_file(path, "[node]\nnickname = \xFF\n");
  EXPECT_THROW(get_config(path.string()), ValueError);
}

TEST(SetConfig, AddsTheSectionAndSetsTheKey) {
  IniDocument d = get_config_from_string("[node]\nnickname = a\n");
  // The section is new and the key has capitals; the lookup below uses the lower-case form under
  // which set_config stores it.
  set_config(d, "client", "Helper.Furl", "pb://x#y");
  set_config(d, "node", "nickname", "b");
  EXPECT_EQ(d.get("client", "helper.furl"), "pb://x#y");
  EXPECT_EQ(d.get("node", "nickname"), "b");
}

TEST(SetConfig, AValueThatDoesNotReadBackIsAnAssertionAndChangesNothing) {
  IniDocument d = get_config_from_string("[node]\nnickname = a\n");
  // Comparing the serialized text covers the whole document, so an empty section left behind would
  // be noticed too.
  const std::string before = d.write();
  // Each value goes through the three ways of undoing an edit: "nickname" has an earlier value,
  // "other" is a new key, and "new" is a new section. "%(nickname)s" refers to itself under the
  // first key, while under the second it would read as "a".
  for (const char* bad : {"50%", "50%%", "%(nickname)s"}) {
    EXPECT_THROW(set_config(d, "node", "nickname", bad), AssertionError) << bad;
    EXPECT_THROW(set_config(d, "node", "other", bad), AssertionError) << bad;
    EXPECT_THROW(set_config(d, "new", "k", bad), AssertionError) << bad;
    EXPECT_EQ(d.write(), before) << bad;
  }
}

TEST(WriteConfig, WritesThroughASiblingAndReplacesTheFile) {
  TempDir dir;
  // Neither "sub" nor "dir" exists yet, so the first write has to create both.
  auto path = dir / "sub" / "dir" / "quarn.cfg";
  IniDocument d = get_config_from_string("[node]\nnickname = a\n[client]\nx = 50%%\n");
  write_config(path.string(), d);
  // The value keeps its doubled "%" on disk, since the writer puts out the stored text and not the
  // interpolated one. A blank line follows each section.
  EXPECT_EQ(read_file(path), "[node]\nnickname = a\n\n[client]\nx = 50%%\n\n");

  set_config(d, "node", "nickname", "b");
  write_config(path.string(), d);
  EXPECT_EQ(get_config(path.string()).get("node", "nickname"), "b");
  // After two writes only the target remains, so neither temporary file was left beside it.
  EXPECT_THAT(entries(path.parent_path()), ElementsAre("quarn.cfg"));
}

TEST(WriteConfig, AFailedReplacementLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  // The target is a non-empty directory: the rename onto it fails.
  auto path = dir / "quarn.cfg";
  std::filesystem::create_directory(path);
  write_file(path / "inside", "keep");
  EXPECT_THROW(write_config(path.string(), get_config_from_string("[a]\nk = v\n")), OSError);
  // The temporary file was created in this directory before the move failed, so a missed cleanup
  // would add a second name here.
  EXPECT_THAT(entries(dir.path()), ElementsAre("quarn.cfg"));
  EXPECT_EQ(read_file(path / "inside"), "keep");
}

// Builds a new table on each call, so no test can affect the one another test sees.
ValidConfiguration node_table() {
  return ValidConfiguration({{"node", {"nickname", "web.port"}}, {"client", {"helper.furl"}}});
}

std::string validation_error(std::string_view fname, std::string_view text,
                             const ValidConfiguration& valid) {
  return thrown_text<UnknownConfigError>(
      [&] { validate_config(fname, get_config_from_string(text), valid); });
}

TEST(ValidateConfig, ReportsTheFirstUnknownSectionOrKeyInDocumentOrder) {
  // An empty `want` stands for a document that passes. In the third case "NickName" is accepted
  // because keys are folded to lower case, which leaves "web.prot" as the first unknown key.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[node]\nnickname = a\n[client]\nhelper.furl = x\n", ""},
      {"[nodes]\nnickname = a\n", "'./quarn.cfg' contains unknown section [nodes]"},
      {"[node]\nNickName = a\nweb.prot = 1\n",
       "'./quarn.cfg' section [node] contains unknown option 'web.prot'"},
      // The section is checked before its keys, and sections in order.
      {"[node]\nbad = 1\n[nodes]\n", "'./quarn.cfg' section [node] contains unknown option 'bad'"},
      {"[client]\n[nodes]\n[node]\nbad = 1\n", "'./quarn.cfg' contains unknown section [nodes]"},
      // DEFAULT keys count as keys of every section.
      {"[DEFAULT]\nnickname = a\n[client]\n",
       "'./quarn.cfg' section [client] contains unknown option 'nickname'"},
      // A section of the table in another letter case is unknown.
      {"[Node]\n", "'./quarn.cfg' contains unknown section [Node]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validation_error("./quarn.cfg", c.text, node_table()), c.want) << c.text;
  }
}

TEST(ValidateConfig, TheFileNameAppearsAsGiven) {
  // The backslashes come out single, as they went in: the name is inserted without escaping,
  // unlike a text passed through repr.
  EXPECT_EQ(validation_error("C:\\odd name\\quarn.cfg", "[x]\n", node_table()),
            "'C:\\odd name\\quarn.cfg' contains unknown section [x]");
}

TEST(ValidConfiguration, RulesAndUpdates) {
  // Mixes both kinds of entry: a table row for "client", and rules that accept sections by prefix
  // and ignore the key.
  auto plugins = ValidConfiguration(
      {{"client", {"storage.plugins"}}},
      [](std::string_view s) { return s.starts_with("storageclient.plugins."); },
      [](std::string_view s, std::string_view) { return s.starts_with("storageclient.plugins."); });
  // "client" is in both tables, so its list becomes just "storage.plugins"; "node" is only in the
  // first and keeps its keys.
  auto both = node_table().update(plugins);

  EXPECT_TRUE(both.is_valid_section("node"));
  EXPECT_TRUE(both.is_valid_section("storageclient.plugins.x"));
  EXPECT_FALSE(both.is_valid_section("storageserver.plugins.x"));
  EXPECT_TRUE(both.is_valid_item("storageclient.plugins.x", "anything"));
  EXPECT_TRUE(both.is_valid_item("node", "nickname"));
  // For a section in both tables the other's keys take the place of these.
  EXPECT_TRUE(both.is_valid_item("client", "storage.plugins"));
  EXPECT_FALSE(both.is_valid_item("client", "helper.furl"));
  // The originals are unchanged.
  EXPECT_TRUE(node_table().is_valid_item("client", "helper.furl"));
  EXPECT_FALSE(plugins.is_valid_section("node"));

  EXPECT_TRUE(ValidConfiguration::everything().is_valid_section("any"));
  EXPECT_TRUE(ValidConfiguration::everything().is_valid_item("any", "key"));
  EXPECT_FALSE(ValidConfiguration::nothing().is_valid_section("node"));
  EXPECT_FALSE(ValidConfiguration::nothing().is_valid_item("node", "nickname"));
  // One side has no rules at all, and the merged rule must skip it and still ask the other.
  EXPECT_TRUE(ValidConfiguration::nothing()
                  .update(ValidConfiguration::everything())
                  .is_valid_item("x", "y"));
}

TEST(CopyConfig, ValuesReadBackTheSameWithDefaultsFoldedIn) {
  // "a" has an escaped percent sign and a reference to a DEFAULT key, while "b" is empty and sees
  // only "root".
  IniDocument d =
      get_config_from_string("[DEFAULT]\nroot = /r\n[a]\npct = 50%%\npath = %(root)s/x\n[b]\n");
  IniDocument copy = copy_config(d);
  EXPECT_THAT(copy.sections(), ElementsAre("a", "b"));
  EXPECT_TRUE(copy.defaults().empty());
  EXPECT_EQ(copy.get("a", "pct"), "50%");
  // The stored form is doubled again; a single "%" here would not read back as "50%".
  EXPECT_EQ(copy.get_raw("a", "pct"), "50%%");
  EXPECT_EQ(copy.get("a", "path"), "/r/x");
  // With no DEFAULT left in the copy, this value can only come from a key written into "b" itself.
  EXPECT_EQ(copy.get("b", "root"), "/r");
  // The section's own keys keep their order and the DEFAULT key follows them.
  EXPECT_THAT(copy.options("a"), ElementsAre("pct", "path", "root"));
}

}  // namespace
}  // namespace orvanta::util
