/*
 * Loads a node's quarn.cfg, checks it against a table of permitted sections and keys, and serves
 * its values, and the files kept beside it, through Config. read_config and config_from_string
 * validate the parsed document before building a Config, and set_config validates a changed copy
 * before writing and adopting it. Text lookups of single options meet in the get_config overload
 * that takes nullopt, where fURL values are checked for '#'; the boolean and whole-section getters
 * read the document directly. Files under "private" have their own readers and writers, which
 * throw on failure, whereas write_config_file only logs one. The introducer list is merged from a
 * private YAML file and a deprecated quarn.cfg entry.
 */
#include "orvanta/node_config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "orvanta/util/encodingutil.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/float_repr.h"
#include "orvanta/util/log.h"
#include "orvanta/util/unicode_text.h"
#include "orvanta/util/yamlutil.h"
#include "platform/sys/filesystem.h"

namespace orvanta {

namespace {

using util::IniDocument;
using util::ValidConfiguration;

// Files of the configuration format that quarn.cfg replaced.
const char* const kOldConfigNames[] = {
    "nickname",           "webport",
    "keepalive_timeout",  "log_gatherer.furl",
    "disconnect_timeout", "advertised_ip_addresses",
    "introducer.furl",    "helper.furl",
    "key_generator.furl", "stats_gatherer.furl",
    "no_storage",         "readonly_storage",
    "sizelimit",          "debug_discard_storage",
    "run_helper",
};

// A table with its keys in the folded form the parser gives them.
ValidConfiguration::StaticSections folded(ValidConfiguration::StaticSections sections) {
  // Only keys are folded; section names must match as written.
  for (auto& [name, keys] : sections)
    for (auto& k : keys) k = IniDocument::fold_key(k);
  return sections;
}

// lstat does not follow links, so a dangling symbolic link counts as existing. A path that cannot
// be examined, for instance for lack of permission, counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Works on raw bytes that need not be text, so only ASCII white space goes, and only at the ends;
// input of nothing but white space becomes empty. Text values use stripped() instead, which knows
// Unicode spaces.
Bytes strip_bytes(BytesView b) {
  std::string_view s = b.as_chars();
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return Bytes(s);
}

// The path serves only to name the culprit in the error.
std::string decode_utf8(BytesView b, const std::string& path) {
  if (!util::is_valid_utf8(b.as_chars()))
    throw ValueError(fmt::format("{} is not valid UTF-8 text", repr(path)));
  return std::string(b.as_chars());
}

std::string stripped(std::string_view text) { return std::string(util::strip_unicode_space(text)); }

// "[a, b]" of literal forms.
std::string literal_list(const std::vector<std::string>& literals) {
  std::string listed = "[";
  for (size_t i = 0; i < literals.size(); ++i) listed += (i ? ", " : "") + literals[i];
  return listed + "]";
}

// The name is folded first so that a caller's spelling is judged in the same form as a parsed key.
// The dot is part of the test: "helper.furl" matches, a bare "furl" does not.
bool is_furl_key(std::string_view option) {
  return IniDocument::fold_key(option).ends_with(".furl");
}

// A part that is itself an absolute path replaces everything before it: base "/n" with part "x"
// gives "/n/x", but with "/etc/x" gives "/etc/x".
std::string join_paths(const std::string& base, std::initializer_list<std::string_view> parts) {
  std::filesystem::path p(base);
  for (auto part : parts) p /= std::filesystem::path(std::string(part));
  return p.string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

namespace {
// Builds the whole message up front, because the Error base needs it before OldConfigError's own
// members exist. Paths are listed one per line.
std::string old_config_text(const std::vector<std::string>& paths) {
  std::string listed;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) listed += "\n";
    listed += util::quote_output(paths[i]);
  }
  return "Found pre-Quarn-Vesk-v1.3 configuration file(s):\n" + listed +
         "\nSee docs/historical/configuration.rst.";
}
}  // namespace

// The base is initialized before paths_, so the text is made from the full list before the list is
// moved away.
OldConfigError::OldConfigError(std::vector<std::string> paths)
    : Error(old_config_text(paths)), paths_(std::move(paths)) {}

// The message names the section and option but not the value, which is kept in value_ for callers.
// The moves are sound because the base has already built its text from these strings.
UnescapedHashError::UnescapedHashError(std::string section, std::string option, std::string value)
    : Error("The configuration entry " + util::quote_output("[" + section + "]" + option) +
            " contained an unescaped '#' character."),
      section_(std::move(section)),
      option_(std::move(option)),
      value_(std::move(value)) {}

// ---------------------------------------------------------------------------
// Tables

ValidConfiguration common_valid_config() {
  return ValidConfiguration(folded({
      {"connections", {"tcp"}},
      {"node",
       {"log_gatherer.furl", "nickname", "reveal-IP-address", "tempdir", "timeout.disconnect",
        "timeout.keepalive", "tub.location", "tub.port", "web.port", "web.static"}},
      {"i2p",
       {"enabled", "i2p.configdir", "i2p.executable", "launch", "sam.port", "dest", "dest.port",
        "dest.private_key_file"}},
      {"tor",
       {"control.port", "enabled", "launch", "socks.port", "tor.executable", "onion",
        "onion.local_port", "onion.external_port", "onion.private_key_file"}},
  }));
}

// Accepts sections whose full names cannot be tabled in advance. The final dot of each prefix
// counts: "storageclient.plugins.x" passes, "storageclient.plugins" does not.
bool is_valid_client_section(std::string_view section) {
  return section.starts_with("storageserver.plugins.") ||
         section.starts_with("storageclient.plugins.") || section == "grid_managers" ||
         section == "grid_manager_certificates";
}

// Combines the fixed tables with two rules for sections of variable name, one judging the section
// and one its keys. Adding a fixed client option means adding it here, or validation will not know
// it.
ValidConfiguration client_valid_config() {
  ValidConfiguration client(
      folded({
          {"client",
           {"helper.furl", "introducer.furl", "key_generator.furl", "mutable.format",
            "peers.preferred", "shares.happy", "shares.needed", "shares.total",
            "shares._max_immutable_segment_size_for_testing", "storage.plugins", "force_foolscap"}},
          {"storage",
           {"debug_discard", "enabled", "anonymous", "expire.cutoff_date", "expire.enabled",
            "expire.immutable", "expire.mode", "expire.mutable", "expire.override_lease_duration",
            "readonly", "reserved_space", "storage_dir", "plugins", "grid_management",
            "force_foolscap"}},
          {"sftpd", {"accounts.file", "enabled", "host_privkey_file", "host_pubkey_file", "port"}},
          {"helper", {"enabled"}},
      }),
      is_valid_client_section,
      // Any key of a section that the rule accepts.
      [](std::string_view section, std::string_view) { return is_valid_client_section(section); });
  return common_valid_config().update(client);
}

const std::string_view CLIENT_PRIVATE_README =
    "\n"
    "This directory contains files which contain private data for the Quarn node,\n"
    "such as private keys.  On Unix-like systems, the permissions on this directory\n"
    "are set to disallow users other than its owner from reading the contents of\n"
    "the files.   See the 'configuration.rst' documentation file for details.\n";

// ---------------------------------------------------------------------------
// Config

Config::Config(IniDocument config, std::string portnum_fname, std::string basedir,
               std::optional<std::string> config_path, ValidConfiguration valid_config_sections)
    : config_(std::move(config)),
      portnum_fname_(std::move(portnum_fname)),
      basedir_(util::abspath_expanduser_unicode(basedir)),
      config_path_(std::move(config_path)),
      valid_(std::move(valid_config_sections)) {}

// "<string>" stands in for the file name in error messages when the configuration has no path;
// config_from_string uses the same text.
std::string Config::config_fname() const { return config_path_ ? *config_path_ : "<string>"; }

std::string Config::nickname() const { return get_config("node", "nickname", "<unspecified>"); }

// Absence gives nullopt while a present but empty value gives an empty string, so callers that
// treat both as unset must test for both. A '#' is refused only under fURL keys: it throws for
// "helper.furl" but is returned as is for "nickname".
std::optional<std::string> Config::get_config(std::string_view section, std::string_view option,
                                              std::nullopt_t) const {
  if (!config_.has_option(section, option)) return std::nullopt;
  std::string value = config_.get(section, option);
  if (is_furl_key(option) && value.find('#') != std::string::npos)
    throw UnescapedHashError(std::string(section), std::string(option), value);
  return value;
}

std::string Config::get_config(std::string_view section, std::string_view option) const {
  if (auto v = get_config(section, option, std::nullopt)) return *v;
  throw MissingConfigEntry(fmt::format("{} is missing the [{}]{} entry",
                                       util::quote_output(config_fname()), section, option));
}

// The default covers absence alone: an empty value is returned as empty, and a fURL containing '#'
// still throws.
std::string Config::get_config(std::string_view section, std::string_view option,
                               std::string default_value) const {
  if (auto v = get_config(section, option, std::nullopt)) return *v;
  return default_value;
}

bool Config::get_config_boolean(std::string_view section, std::string_view option) const {
  if (config_.has_option(section, option)) return config_.get_boolean(section, option);
  throw MissingConfigEntry(fmt::format("{} is missing the [{}]{} entry",
                                       util::quote_output(config_fname()), section, option));
}

// A present value goes to get_boolean whatever it holds; the default is used only when the option
// is absent.
bool Config::get_config_boolean(std::string_view section, std::string_view option,
                                bool default_value) const {
  if (config_.has_option(section, option)) return config_.get_boolean(section, option);
  return default_value;
}

void Config::set_config(std::string_view section, std::string_view option, std::string_view value) {
  if (is_furl_key(option) && value.find('#') != std::string_view::npos)
    throw UnescapedHashError(std::string(section), std::string(option), std::string(value));
  // The change is made on a copy that is validated, then written, and only then adopted. If a step
  // throws, config_ keeps its old contents, and a rejected change never reaches the file.
  IniDocument copy = util::copy_config(config_);
  util::set_config(copy, std::string(section), std::string(option), std::string(value));
  util::validate_config(config_fname(), copy, valid_);
  // A configuration without a path, such as one built from a string, changes in memory only.
  if (config_path_) util::write_config(*config_path_, copy);
  config_ = std::move(copy);
}

Config::Items Config::items(std::string_view section) const { return config_.items(section); }

// The default stands in for a missing section; a section that exists but is empty does not trigger
// it.
Config::Items Config::items(std::string_view section, Items default_value) const {
  if (!config_.has_section(section)) return default_value;
  return config_.items(section);
}

// A missing section and an empty one look the same to the caller: both give an empty list.
Config::Items Config::enumerate_section(std::string_view section) const {
  Items out;
  if (!config_.has_section(section)) return out;
  for (auto& key : config_.options(section)) out.emplace_back(key, config_.get(section, key));
  return out;
}

// The name is taken relative to the base directory, not "private". Only a missing file can yield
// nullopt, and only when it is not required; other read errors are rethrown either way.
std::optional<Bytes> Config::get_config_from_file(std::string_view name, bool required) const {
  std::string path = join_paths(basedir_, {name});
  try {
    return strip_bytes(util::read_config_file(path));
  } catch (const OSError& e) {
    if (e.error_number() == ENOENT && !required) return std::nullopt;
    throw;
  }
}

void Config::write_config_file(std::string_view name, std::string_view text) const {
  write_config_file(name, BytesView(text));
}

// A failed write is logged and swallowed, so callers such as Node's constructor carry on and
// cannot tell that the file was not updated. Data whose loss matters belongs in
// write_private_config, which lets the error through.
void Config::write_config_file(std::string_view name, BytesView data) const {
  std::string path = join_paths(basedir_, {name});
  try {
    util::write(path, data, "wb");
  } catch (const std::exception&) {
    log::msg(fmt::format("Unable to write config file '{}'", path),
             {{"level", log::UNUSUAL}, {"facility", "quarn.node"}}, std::current_exception());
  }
}

namespace {
// Private files hold keys and secrets: owner-only, and durable once written.
void write_private(const std::string& path, BytesView data) {
  platform::sys::write_file_through_sibling(*platform::sys::posix_filesystem(), path, data,
                                            platform::sys::Access::owner_only);
}
}  // namespace

std::string Config::private_file(std::string_view name) const {
  return join_paths(basedir_, {"private", name});
}

// Only a missing file leads to MissingConfigEntry; other OSErrors are rethrown unchanged, so an
// unreadable file is not mistaken for an absent one. White space at the ends, such as a final
// newline, is not part of the value.
std::string Config::get_private_config(std::string_view name) const {
  std::string path = private_file(name);
  try {
    return stripped(decode_utf8(util::read_config_file(path), path));
  } catch (const OSError& e) {
    if (e.error_number() != ENOENT) throw;
  }
  throw MissingConfigEntry(
      fmt::format("The required configuration file {} is missing.", util::quote_output(path)));
}

// The default is returned as given, without stripping and without creating the file.
std::string Config::get_private_config(std::string_view name, std::string default_value) const {
  std::string path = private_file(name);
  try {
    return stripped(decode_utf8(util::read_config_file(path), path));
  } catch (const OSError& e) {
    if (e.error_number() != ENOENT) throw;
  }
  return default_value;
}

// make_default runs only when the file is missing, so costly or random values are made once. A
// file that exists but is empty counts as present and yields an empty string.
std::string Config::get_or_create_private_config(
    std::string_view name, const std::function<std::string()>& make_default) const {
  std::string path = private_file(name);
  try {
    return stripped(decode_utf8(util::read_config_file(path), path));
  } catch (const OSError& e) {
    if (e.error_number() != ENOENT) throw;
  }
  std::string value = make_default();
  // Writing comes before returning, so a value that could not be stored is never handed out.
  write_private(path, BytesView(value));
  // The file keeps the text as made, but the result is stripped as a later read would be: "abc\n"
  // gives "abc" on the first call and on the next.
  return stripped(value);
}

std::string Config::get_or_create_private_config(std::string_view name,
                                                 std::string_view default_value) const {
  return get_or_create_private_config(name, [&] { return std::string(default_value); });
}

// The default is decoded only if the file is missing. Bytes that are not UTF-8 then throw before
// anything is written, because the value is made before the write.
std::string Config::get_or_create_private_config(std::string_view name,
                                                 BytesView default_value) const {
  return get_or_create_private_config(
      name, [&] { return decode_utf8(default_value, private_file(name)); });
}

void Config::write_private_config(std::string_view name, std::string_view text) const {
  write_private(private_file(name), BytesView(text));
}

void Config::write_private_config(std::string_view name, BytesView data) const {
  write_private(private_file(name), data);
}

// basedir_ was made absolute by the constructor, so the joined path needs no further expansion.
std::string Config::get_private_path(std::initializer_list<std::string_view> parts) const {
  std::filesystem::path p = std::filesystem::path(basedir_) / "private";
  for (auto part : parts) p /= std::filesystem::path(std::string(part));
  return p.string();
}

// Parts are relative to the base directory unless one is absolute, which lets a configured value
// point outside it.
std::string Config::get_config_path(std::initializer_list<std::string_view> parts) const {
  std::string joined = join_paths(basedir_, parts);
  return util::abspath_expanduser_unicode(joined);
}

// One bad certificate throws and no partial list is returned. Only the file's shape is checked
// here, not whether the signature matches.
std::vector<nlohmann::json> Config::get_grid_manager_certificates() const {
  std::vector<nlohmann::json> certificates;
  for (auto& [key, value] : enumerate_section("grid_manager_certificates")) {
    // The option's value is the file path; its key plays no part in the result.
    std::string fname = get_config_path({value});
    if (!exists(fname))
      throw ValueError(fmt::format("Grid Manager certificate file '{}' doesn't exist", fname));
    Bytes raw = util::read_config_file(fname);
    // The final false turns off the parser's exceptions, so bad JSON comes back as a discarded
    // value and can be reported with the file's name.
    nlohmann::json cert = nlohmann::json::parse(raw.as_chars(), nullptr, false);
    if (cert.is_discarded())
      throw ValueError(fmt::format("Grid Manager certificate '{}' is not valid JSON", fname));
    // Exactly two members, both of them known, leaves no room for an extra one. A file lacking one
    // of the two fails the same test and gets the same message.
    bool known = cert.is_object() && cert.size() == 2 && cert.contains("certificate") &&
                 cert.contains("signature");
    if (!known)
      throw ValueError(fmt::format("Unknown key in Grid Manager certificate '{}'", fname));
    certificates.push_back(std::move(cert));
  }
  return certificates;
}

// YAML entries come first, in document order, and the quarn.cfg fURL is appended under the petname
// "default". Having neither source is no error and gives an empty list.
std::vector<IntroducerConfig> Config::get_introducer_configuration() const {
  std::vector<std::pair<std::string, std::string>> introducers;
  std::string yaml_path = get_private_path({"introducers.yaml"});
  std::optional<Bytes> raw;
  try {
    // The read is bounded by kMaxYamlFileSize. A missing file leaves raw unset and skips the whole
    // YAML part.
    raw = util::read_config_file(yaml_path, util::kMaxYamlFileSize);
  } catch (const OSError& e) {
    if (e.error_number() != ENOENT) throw;
  }
  if (raw) {
    // JSON object keys are always text, so the loader reports keys that were something else in the
    // YAML through this list.
    std::vector<util::NonTextKey> non_text;
    nlohmann::ordered_json doc = util::safe_load(raw->as_chars(), non_text);
    // A document that loads as null is treated as unreadable rather than as an empty set of
    // introducers.
    if (doc.is_null()) throw OSError(EPERM, fmt::format("Can't read '{}'", yaml_path), yaml_path);
    if (!doc.is_object())
      throw TypeError(fmt::format("{} does not hold a mapping", repr(yaml_path)));
    // Leaving out "introducers" means none, but an entry with no value loads as null and fails the
    // mapping test below.
    nlohmann::ordered_json entries =
        doc.contains("introducers") ? doc["introducers"] : nlohmann::ordered_json::object();
    if (!entries.is_object())
      throw TypeError(
          fmt::format("the \"introducers\" entry of {} is not a mapping", repr(yaml_path)));
    // Only keys directly under "introducers" are petnames, hence the exact path comparison. They
    // are collected so that a single error names them all.
    std::vector<std::string> bad_petnames;
    for (const auto& k : non_text)
      if (k.path == std::vector<std::string>{"introducers"}) bad_petnames.push_back(k.literal);
    if (!bad_petnames.empty())
      throw TypeError(
          fmt::format("Introducer petnames {} should have been str", literal_list(bad_petnames)));
    // Non-string fURLs are gathered and reported together after the loop, whereas an entry that is
    // not a mapping or has no "furl" throws at once.
    std::vector<std::string> bad_furls;
    for (auto& [petname, entry] : entries.items()) {
      if (!entry.is_object())
        throw TypeError(
            fmt::format("Introducer {} of {} is not a mapping", repr(petname), repr(yaml_path)));
      if (!entry.contains("furl")) throw KeyError(repr(std::string("furl")));
      const auto& furl = entry["furl"];
      if (!furl.is_string()) {
        bad_furls.push_back(util::value_literal(furl));
        continue;
      }
      introducers.emplace_back(petname, furl.get<std::string>());
    }
    if (!bad_furls.empty())
      throw TypeError(
          fmt::format("Introducer fURLs {} should have been str", literal_list(bad_furls)));
    log::msg(fmt::format("found {} introducers in {}", introducers.size(), repr(yaml_path)));
  }

  // The deprecated [client]introducer.furl.
  std::optional<std::string> cfg_furl = get_config("client", "introducer.furl", std::nullopt);
  // An absent option is nullopt and never equals "None"; only the literal word is refused.
  if (cfg_furl == "None")
    throw ValueError(
        "quarn.cfg has invalid 'introducer.furl = None': to disable it omit the key entirely");
  // An empty value counts as unset, so it neither logs the warning nor conflicts with the YAML
  // file.
  if (cfg_furl && !cfg_furl->empty()) {
    log::msg(
        "quarn.cfg [client]introducer.furl is deprecated; use private/introducers.yaml "
        "instead.",
        {{"level", log::UNUSUAL}});
    // The petname alone decides the conflict, even if both sources give the same fURL. Without
    // this check two introducers named "default" would share one cache file.
    for (auto& [petname, furl] : introducers)
      if (petname == "default")
        throw ValueError(
            "'default' introducer furl cannot be specified in quarn.cfg and introducers.yaml; "
            "please fix impossible configuration.");
    introducers.emplace_back("default", *cfg_furl);
  }

  std::vector<IntroducerConfig> out;
  // The cache file is named after the petname: "default" gives introducer_default_cache.yaml in
  // the private directory.
  for (auto& [petname, furl] : introducers)
    out.push_back(
        {petname, furl, get_private_path({fmt::format("introducer_{}_cache.yaml", petname)})});
  return out;
}

// ---------------------------------------------------------------------------
// Reading and creating

Config read_config(std::string_view basedir, std::string_view portnumfile,
                   const std::vector<std::string>& generated_files,
                   const ValidConfiguration& valid) {
  std::string dir = util::abspath_expanduser_unicode(basedir);

  // All old files are gathered before throwing, so the user sees the complete list at once.
  std::vector<std::string> old;
  for (const char* name : kOldConfigNames) {
    bool generated = false;
    // Names the caller lists as generated are exempt, since some old configuration names may also
    // be files that the node writes itself. The comparison is exact.
    for (auto& g : generated_files) generated = generated || g == name;
    if (generated) continue;
    std::string path = join_paths(dir, {name});
    if (exists(path)) old.push_back(path);
  }
  if (!old.empty()) {
    // The error is built first so that the same message can be logged and then thrown.
    OldConfigError e(old);
    log::msg(e.message(), {{"level", log::BAD}});
    throw e;
  }

  // The port file is resolved against the node directory here; config_from_string passes its
  // argument on untouched.
  std::string portnum = join_paths(dir, {portnumfile});
  std::string config_path = join_paths(dir, {"quarn.cfg"});
  IniDocument config = util::get_config(config_path);
  util::validate_config(config_path, config, valid);
  return Config(std::move(config), portnum, dir, config_path, valid);
}

// The text is the only source parsed: config_path is not read, but it names the configuration in
// errors and is where a later set_config writes. Without it, changes stay in memory.
Config config_from_string(std::string_view basedir, std::string_view portnumfile,
                          std::string_view text, const ValidConfiguration& valid,
                          std::optional<std::string> config_path) {
  IniDocument config;
  std::string fname = config_path ? *config_path : "<string>";
  config.read_string(text, fname);
  util::validate_config(fname, config, valid);
  return Config(std::move(config), std::string(portnumfile), std::string(basedir),
                std::move(config_path), valid);
}

// Checks the encoding, then leaves parsing and validation to the text overload.
Config config_from_string(std::string_view basedir, std::string_view portnumfile, BytesView text,
                          const ValidConfiguration& valid, std::optional<std::string> config_path) {
  if (!util::is_valid_utf8(text.as_chars()))
    throw ValueError("the configuration is not valid UTF-8 text");
  return config_from_string(basedir, portnumfile, text.as_chars(), valid, std::move(config_path));
}

// Calling this on an existing node directory changes nothing that is there: an existing "private"
// keeps its permissions, and its README is not rewritten.
void create_node_dir(std::string_view basedir, std::string_view readme_text) {
  std::string dir(basedir);
  if (!exists(dir)) util::make_dirs(dir);
  std::string privdir = join_paths(dir, {"private"});
  if (!exists(privdir)) {
    // The directory is created for its owner alone before anything is put in it.
    util::make_dirs(privdir, 0700);
    util::write(join_paths(privdir, {"README"}), readme_text, "w");
  }
}

}  // namespace orvanta
