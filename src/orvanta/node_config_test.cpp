/*
 * Checks loading, lookup, update and private-file handling of a node's configuration against real
 * files in temporary directories, so that parsing, path resolution and permissions are exercised
 * together. A test typically writes its input files, builds a Config through read_config or
 * config_from_string, and compares returned values, exact exception texts or the resulting files.
 * The path of the temporary directory differs between runs, so expected messages are assembled
 * from it. Within a test the steps often share one directory, and later steps rely on files left
 * by earlier ones.
 */
#include "orvanta/node_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_dir.h"
#include "platform/testing/thrown.h"

namespace orvanta {
namespace {

using platform::testing::read_file;
using platform::testing::TempDir;
using platform::testing::thrown_text;
using platform::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs one table of quarn.cfg texts through read_config with either the common or the client
// table. The error rows pin the whole message, which also shows that validation stops at the first
// unknown entry in file order: with "[node] bogus" ahead of "[bogus]", the key is reported and not
// the section.
TEST(ReadConfig, NodeDirectoryCases) {
  enum Validator { kCommon, kClient };
  struct Case {
    const char* name;
    Validator validator;
    std::string cfg;    // quarn.cfg; "-" for none
    std::string error;  // "" for accepted; "{cfg}" stands for the file's path
  } cases[] = {
      {"missing file is empty", kClient, "-", ""},
      {"key names ignore case", kClient, "[node]\nNickname = a\nreveal-IP-address = false\n", ""},
      {"section names keep case", kClient, "[Node]\nnickname = a\n",
       "'{cfg}' contains unknown section [Node]"},
      {"unknown option", kClient, "[storage]\nenabled = true\nfrob = 1\n",
       "'{cfg}' section [storage] contains unknown option 'frob'"},
      {"first unknown wins", kClient, "[node]\nbogus = 1\n[bogus]\n",
       "'{cfg}' section [node] contains unknown option 'bogus'"},
      {"server plug-in section, any key", kClient,
       "[storageserver.plugins.pebble]\nanything = 1\nELSE = 2\n", ""},
      {"client plug-in section, any key", kClient, "[storageclient.plugins.x]\nk = v\n", ""},
      {"grid managers", kClient,
       "[grid_managers]\nfluffy = pub-v0-abc\n[grid_manager_certificates]\nc = f.cert\n", ""},
      {"plug-in prefix alone is not a name", kClient, "[storageserver.plugin]\nk = v\n",
       "'{cfg}' contains unknown section [storageserver.plugin]"},
      {"common table has no client sections", kCommon, "[client]\nshares.needed = 2\n",
       "'{cfg}' contains unknown section [client]"},
      {"common table has no plug-in rule", kCommon, "[storageserver.plugins.x]\nk = v\n",
       "'{cfg}' contains unknown section [storageserver.plugins.x]"},
      {"client table replaces nothing common", kClient,
       "[tor]\nonion = true\nonion.local_port = 3457\n[i2p]\ndest.port = 1\n", ""},
      {"DEFAULT keys are checked in every section", kClient,
       "[DEFAULT]\nfrob = 1\n[node]\nnickname = a\n",
       "'{cfg}' section [node] contains unknown option 'frob'"},
  };
  // A fresh directory per row keeps one row's quarn.cfg from being read by the next, which matters
  // for the row that writes no file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string cfg = (dir / "quarn.cfg").string();
    if (c.cfg != "-") write_file(cfg, c.cfg);
    auto valid = c.validator == kClient ? client_valid_config() : common_valid_config();
    if (c.error.empty()) {
      Config config = read_config(dir.str(), "client.port", {}, valid);
      // The path is set even in the row where quarn.cfg does not exist, so a configuration that
      // started out empty still knows its file.
      EXPECT_EQ(config.config_path(), cfg);
      EXPECT_EQ(config.portnum_fname(), (dir / "client.port").string());
    } else {
      std::string expected = c.error;
      // Puts the real path in place of the 5 characters of "{cfg}". Only the first occurrence is
      // replaced, and a row with an error text but no placeholder would make replace() throw
      // std::out_of_range.
      expected.replace(expected.find("{cfg}"), 5, cfg);
      EXPECT_EQ(thrown_text<util::UnknownConfigError>(
                    [&] { read_config(dir.str(), "client.port", {}, valid); }),
                expected);
    }
  }
}

// With no quarn.cfg each lookup falls back to its default. Validation covers what the file
// contains and not what is asked for, so looking up [client]helper.furl gives none even though the
// common table has no [client] section.
TEST(ReadConfig, DefaultsNicknameAndByteOrderMark) {
  TempDir dir;
  Config empty = read_config(dir.str(), "client.port");
  EXPECT_EQ(empty.nickname(), "<unspecified>");
  EXPECT_EQ(empty.get_config("node", "tempdir", "tmp"), "tmp");
  EXPECT_TRUE(empty.get_config_boolean("storage", "enabled", true));
  EXPECT_EQ(empty.get_config("client", "helper.furl", std::nullopt), std::nullopt);

  // The first three bytes are the UTF-8 byte order mark. It has to be skipped, or the first line
  // would not be recognised as the [node] header. The value checks that non-ASCII text comes
  // through byte for byte, and the key that its letter case is ignored.
  write_file(dir / "quarn.cfg", "\xEF\xBB\xBF[node]\nNickname = b\xC3\xA9th\n");
  EXPECT_EQ(read_config(dir.str(), "client.port").nickname(), "b\xC3\xA9th");
}

// A directory under an old name counts just as a file does, and the message lists every match, not
// only the first. The listed order is not the creation order: webport comes first although it was
// made last.
TEST(ReadConfig, OldConfigurationFilesUnlessGenerated) {
  TempDir dir;
  write_file(dir / "introducer.furl", "pb://x\n");
  std::filesystem::create_directory(dir / "webport");
  std::string text = thrown_text<OldConfigError>([&] { read_config(dir.str(), "client.port"); });
  EXPECT_EQ(text, "Found pre-Quarn-Vesk-v1.3 configuration file(s):\n'" +
                      (dir / "webport").string() + "'\n'" + (dir / "introducer.furl").string() +
                      "'\nSee docs/historical/configuration.rst.");

  // Only introducer.furl is exempted by the next call, so webport has to go first or it would
  // still be refused. Exempted names are given relative to the node directory.
  std::filesystem::remove(dir / "webport");
  EXPECT_NO_THROW(read_config(dir.str(), "client.port", {"introducer.furl"}));
}

TEST(Config, MissingEntriesBooleansAndUnescapedHash) {
  TempDir dir;
  write_file(dir / "quarn.cfg",
             "[storage]\nenabled = maybe\nreadonly = Off\n"
             "[client]\nhelper.furl = pb://id@host/swiss#secret\n");
  // Loading succeeds although "maybe" is no boolean and the reference holds "#": validation looks
  // at sections and keys, while values are judged when they are read.
  Config config = read_config(dir.str(), "client.port", {}, client_valid_config());
  std::string cfg = (dir / "quarn.cfg").string();

  EXPECT_EQ(thrown_text<MissingConfigEntry>([&] { config.get_config("node", "web.port"); }),
            "'" + cfg + "' is missing the [node]web.port entry");
  EXPECT_EQ(thrown_text<MissingConfigEntry>([&] { config.get_config_boolean("nosuch", "x"); }),
            "'" + cfg + "' is missing the [nosuch]x entry");
  EXPECT_FALSE(config.get_config_boolean("storage", "readonly"));
  // The default stands in for a missing key only. A value that is present but unreadable throws
  // even though a default is given.
  EXPECT_EQ(thrown_text<ValueError>([&] { config.get_config_boolean("storage", "enabled", true); }),
            "Not a boolean: maybe");

  // A default does not switch off the "#" check either, since the key is present.
  std::string hash =
      thrown_text<UnescapedHashError>([&] { config.get_config("client", "helper.furl", ""); });
  EXPECT_EQ(hash,
            "The configuration entry '[client]helper.furl' contained an unescaped '#' character.");
  EXPECT_THAT(hash, Not(HasSubstr("secret")));

  // A configuration built from text has no path, so both lookup errors and validation errors name
  // "<string>" instead.
  Config from_string =
      config_from_string(dir.str(), "client.port", "[node]\n", common_valid_config());
  EXPECT_EQ(thrown_text<MissingConfigEntry>([&] { from_string.get_config("node", "tub.port"); }),
            "'<string>' is missing the [node]tub.port entry");
  EXPECT_EQ(thrown_text<util::UnknownConfigError>(
                [&] { config_from_string(dir.str(), "p", "[x]\n", common_valid_config()); }),
            "'<string>' contains unknown section [x]");
}

TEST(Config, SetConfigValidatesBeforeWriting) {
  TempDir dir;
  std::string cfg = (dir / "quarn.cfg").string();
  // In this INI dialect "%%" stands for one literal percent sign, so the value reads as "100%
  // sure". Rewriting the file must keep the doubled form, or the second read below would not give
  // the same nickname.
  write_file(cfg, "[node]\nnickname = 100%% sure\n");
  Config config = read_config(dir.str(), "client.port", {}, client_valid_config());

  // The section is not in the file yet, so set_config has to add it. The client table accepts any
  // key there, which is why "default" passes validation.
  config.set_config("grid_manager_certificates", "default", "gridmanager.cert");
  EXPECT_EQ(config.nickname(), "100% sure");
  // Parses the file anew to prove that the change reached the disk, not just the object in memory.
  Config reread = read_config(dir.str(), "client.port", {}, client_valid_config());
  EXPECT_EQ(reread.nickname(), "100% sure");
  EXPECT_EQ(reread.get_config("grid_manager_certificates", "default"), "gridmanager.cert");

  // Taken after the successful update, so the comparison below detects any write made by the two
  // refused ones. The first fails on an unknown key, the second on the "#" in its value.
  std::string before = read_file(cfg);
  EXPECT_THROW(config.set_config("storage", "frob", "1"), util::UnknownConfigError);
  EXPECT_THROW(config.set_config("client", "introducer.furl", "pb://x#y"), UnescapedHashError);
  EXPECT_EQ(read_file(cfg), before);
  // The object must be as unchanged as the file; keeping a refused key in memory would let a later
  // successful set_config write it out.
  EXPECT_FALSE(config.config().has_option("storage", "frob"));
  EXPECT_FALSE(config.config().has_option("client", "introducer.furl"));
}

TEST(Config, ItemsAndSections) {
  TempDir dir;
  Config config = config_from_string(dir.str(), "p", "[a]\nz = 1\ny = 2\n",
                                     util::ValidConfiguration::everything());
  // The keys are out of alphabetical order on purpose: a sorted result would put y first and fail.
  Config::Items expected{{"z", "1"}, {"y", "2"}};
  EXPECT_EQ(config.items("a"), expected);
  EXPECT_EQ(config.enumerate_section("a"), expected);
  EXPECT_TRUE(config.enumerate_section("b").empty());
  // For a section that does not exist, the three ways of asking differ: enumerate_section gives an
  // empty list, items with a default gives that default, and plain items throws.
  EXPECT_EQ(config.items("b", {{"d", "e"}}), (Config::Items{{"d", "e"}}));
  EXPECT_THROW(config.items("b"), util::NoSectionError);
}

TEST(Config, NodeDirectoryAndPrivateFiles) {
  TempDir dir;
  create_node_dir(dir.str(), CLIENT_PRIVATE_README);
  Config config = read_config(dir.str(), "client.port");
  std::string priv = (dir / "private").string();

  EXPECT_EQ(config.get_private_path({"node.pem"}), priv + "/node.pem");
  EXPECT_EQ(config.get_config_path(), dir.str());
  // The ".." is resolved in the path text: "sub" does not exist in the directory, yet "sub/../f"
  // becomes "f".
  EXPECT_EQ(config.get_config_path({"sub", "..", "f"}), dir.str() + "/f");
  EXPECT_EQ(config.get_config_path({"ignored", "/abs/cert"}), "/abs/cert");

  EXPECT_EQ(thrown_text<MissingConfigEntry>([&] { config.get_private_config("secret"); }),
            "The required configuration file '" + priv + "/secret' is missing.");
  EXPECT_EQ(config.get_private_config("secret", "dflt"), "dflt");

  // Counts how often the default is produced. The second request finds the file written by the
  // first, so the function runs once and a generated secret stays the same across calls.
  int calls = 0;
  auto make = [&] {
    ++calls;
    return std::string("  made\n");
  };
  EXPECT_EQ(config.get_or_create_private_config("convergence", make), "made");
  // The file keeps the text exactly as produced; white space is stripped from the returned value
  // only.
  EXPECT_EQ(read_file(priv + "/convergence"), "  made\n");
  EXPECT_EQ(config.get_or_create_private_config("convergence", make), "made");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(config.get_or_create_private_config("token", "abc\n"_b), "abc");
  EXPECT_EQ(config.get_private_config("token"), "abc");

  config.write_private_config("api_auth_token", "t1\n");
  // A second write replaces the content. Appending would make the next read give "t1\nt2".
  config.write_private_config("api_auth_token", "t2\n");
  EXPECT_EQ(config.get_private_config("api_auth_token"), "t2");

  EXPECT_EQ(config.get_config_from_file("my_nodeid"), std::nullopt);
  EXPECT_THROW(config.get_config_from_file("my_nodeid", true), OSError);
  config.write_config_file("my_nodeid", "abcd\n");
  EXPECT_EQ(config.get_config_from_file("my_nodeid"), Bytes("abcd"));
  // Never raises: a file in a missing directory is only logged.
  EXPECT_NO_THROW(config.write_config_file("nosuchdir/file", "x"));
}

TEST(Config, PrivateFilesAreTheOwnersAlone) {
  // Whatever the umask, and also for a file some earlier writer left open
  // to others.
  TempDir dir;
  create_node_dir(dir.str(), CLIENT_PRIVATE_README);
  Config config = read_config(dir.str(), "client.port");
  std::string priv = (dir / "private").string();
  // This file exists before the Config writes it. A mode passed when opening a file takes effect
  // only on creation, so the 0644 set below would survive unless the writer also changes the mode
  // of an existing file.
  write_file(priv + "/api_auth_token", "old\n");
  ::chmod((priv + "/api_auth_token").c_str(), 0644);
  // A umask of 0 removes no permission bits, so a file created with too wide a mode shows up as
  // such. The umask belongs to the whole process and is restored before the assertions, because a
  // failing ASSERT_EQ returns from the test at once.
  mode_t old_umask = ::umask(0);
  config.get_or_create_private_config("secret", "s\n");
  config.get_or_create_private_config("node.privkey", "k\n"_b);
  config.write_private_config("api_auth_token", "t\n");
  config.write_private_config("bytes", "b"_b);
  ::umask(old_umask);
  // The four names cover the text and the bytes overloads of both writing functions, and both new
  // and existing files.
  for (const char* name : {"secret", "node.privkey", "api_auth_token", "bytes"}) {
    struct stat st {};
    ASSERT_EQ(::stat((priv + "/" + name).c_str(), &st), 0) << name;
    // The mask drops the file type bits of st_mode and leaves the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(CreateNodeDir, PrivateDirectoryWithReadmeOnlyWhenNew) {
  TempDir dir;
  // The node directory itself does not exist yet, so this call has to create it as well as
  // private/.
  std::string node = (dir / "node").string();
  create_node_dir(node, CLIENT_PRIVATE_README);
  struct stat st;
  ASSERT_EQ(::stat((node + "/private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(node + "/private/README"),
            "\nThis directory contains files which contain private data for the Quarn node,\n"
            "such as private keys.  On Unix-like systems, the permissions on this directory\n"
            "are set to disallow users other than its owner from reading the contents of\n"
            "the files.   See the 'configuration.rst' documentation file for details.\n");

  // Here private/ exists without a README. Its absence afterwards shows that the existing
  // directory was not filled in.
  std::string other = (dir / "other").string();
  std::filesystem::create_directories(other + "/private");
  create_node_dir(other, CLIENT_PRIVATE_README);
  EXPECT_FALSE(std::filesystem::exists(other + "/private/README"));
}

TEST(Config, IntroducerConfiguration) {
  TempDir dir;
  create_node_dir(dir.str(), CLIENT_PRIVATE_README);
  std::string priv = (dir / "private").string();
  // Each call replaces quarn.cfg and reads it anew, while introducers.yaml stays as the last step
  // left it. The order of the steps below therefore matters.
  auto load = [&](const std::string& cfg) {
    write_file(dir / "quarn.cfg", cfg);
    return read_config(dir.str(), "client.port", {}, client_valid_config())
        .get_introducer_configuration();
  };

  // Neither source names an introducer at this point, since introducers.yaml is not written until
  // the next step.
  EXPECT_TRUE(load("").empty());

  // zeta stands before alpha so that file order can be told from sorted order. The entry from
  // quarn.cfg follows them as "default", with a cache path built from that petname.
  write_file(priv + "/introducers.yaml",
             "introducers:\n  zeta:\n    furl: pb://z\n  alpha:\n    furl: pb://a\n");
  std::vector<IntroducerConfig> expected{
      {"zeta", "pb://z", priv + "/introducer_zeta_cache.yaml"},
      {"alpha", "pb://a", priv + "/introducer_alpha_cache.yaml"},
      {"default", "pb://d", priv + "/introducer_default_cache.yaml"},
  };
  EXPECT_EQ(load("[client]\nintroducer.furl = pb://d\n"), expected);

  EXPECT_EQ(thrown_text<ValueError>([&] { load("[client]\nintroducer.furl = None\n"); }),
            "quarn.cfg has invalid 'introducer.furl = None': to disable it omit the key entirely");

  write_file(priv + "/introducers.yaml", "introducers:\n  default:\n    furl: pb://y\n");
  EXPECT_EQ(thrown_text<ValueError>([&] { load("[client]\nintroducer.furl = pb://d\n"); }),
            "'default' introducer furl cannot be specified in quarn.cfg and introducers.yaml; "
            "please fix impossible configuration.");

  // Both references are wrong, a number and a YAML null, and the message collects them: 12 and "~"
  // appear as [12, None].
  write_file(priv + "/introducers.yaml", "introducers:\n  a:\n    furl: 12\n  b:\n    furl: ~\n");
  EXPECT_EQ(thrown_text<TypeError>([&] { load(""); }),
            "Introducer fURLs [12, None] should have been str");

  // Unquoted 1 is read as an integer and unquoted yes as a boolean, so these two petnames are
  // listed as [1, True]. The quoted '2' is text and is left out of the message, as is ok.
  write_file(priv + "/introducers.yaml",
             "introducers:\n  1:\n    furl: pb://1\n  ok:\n    furl: pb://o\n"
             "  yes:\n    furl: pb://y\n  '2':\n    furl: pb://2\n");
  EXPECT_EQ(thrown_text<TypeError>([&] { load(""); }),
            "Introducer petnames [1, True] should have been str");

  // An empty file is an error, whereas the missing file at the start of this test simply gave no
  // introducers.
  write_file(priv + "/introducers.yaml", "");
  std::string yaml = priv + "/introducers.yaml";
  EXPECT_EQ(thrown_text<OSError>([&] { load(""); }),
            "[Errno 1] Can't read '" + yaml + "': '" + yaml + "'");
}

TEST(Config, AnEndlessFileIsRefusedByName) {
  TempDir dir;
  create_node_dir(dir.str(), CLIENT_PRIVATE_README);
  // /dev/zero delivers bytes without end and its reported size says nothing about that, so the
  // limit must be enforced while reading. A reader that waited for the end of the file would not
  // return.
  std::filesystem::create_symlink("/dev/zero", dir / "quarn.cfg");
  std::string cfg = (dir / "quarn.cfg").string();
  EXPECT_EQ(thrown_text<util::ConfigFileTooLargeError>(
                [&] { read_config(dir.str(), "client.port", {}, client_valid_config()); }),
            repr(cfg) + " is larger than the 1048576 bytes it may hold");

  // The endless quarn.cfg must go first, or read_config would fail before the introducers are
  // reached. Without it the configuration is simply empty.
  std::filesystem::remove(dir / "quarn.cfg");
  std::filesystem::create_symlink("/dev/zero", dir / "private" / "introducers.yaml");
  // This succeeds with the endless introducers.yaml already in place, because that file is read
  // only when the introducers are asked for.
  auto config = read_config(dir.str(), "client.port", {}, client_valid_config());
  EXPECT_THROW(config.get_introducer_configuration(), util::ConfigFileTooLargeError);
  // Linked after the Config was built, and still seen: private files are read at the time of the
  // call.
  std::filesystem::create_symlink("/dev/zero", dir / "private" / "api_auth_token");
  EXPECT_THROW(config.get_private_config("api_auth_token"), util::ConfigFileTooLargeError);
}

TEST(Config, GridManagerCertificates) {
  TempDir dir;
  write_file(dir / "good.cert", R"({"certificate": "{}", "signature": "c2ln"})");
  write_file(dir / "extra.cert", R"({"certificate": "{}", "signature": "c2ln", "x": 1})");
  // Builds a configuration from text whose certificate section holds the given lines. Relative
  // file names are resolved against the temporary directory, which is passed as the node
  // directory.
  auto certs = [&](const std::string& section) {
    return config_from_string(dir.str(), "p", "[grid_manager_certificates]\n" + section,
                              client_valid_config())
        .get_grid_manager_certificates();
  };
  // Names the same file once relative and once by absolute path. Both resolve to it, and the
  // result has one entry per key, so the file appears twice.
  auto got = certs("a = good.cert\nb = " + (dir / "good.cert").string() + "\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["signature"], "c2ln");
  // A configuration without the section gives an empty list instead of throwing.
  EXPECT_TRUE(config_from_string(dir.str(), "p", "", client_valid_config())
                  .get_grid_manager_certificates()
                  .empty());
  EXPECT_EQ(
      thrown_text<ValueError>([&] { certs("a = missing.cert\n"); }),
      "Grid Manager certificate file '" + (dir / "missing.cert").string() + "' doesn't exist");
  // Having both required keys is not enough: the additional "x" makes the certificate
  // unacceptable.
  EXPECT_EQ(thrown_text<ValueError>([&] { certs("a = extra.cert\n"); }),
            "Unknown key in Grid Manager certificate '" + (dir / "extra.cert").string() + "'");
}

}  // namespace
}  // namespace orvanta
