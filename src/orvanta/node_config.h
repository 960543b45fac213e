// The configuration of one node directory: the parsed quarn.cfg together
// with the plain files of the node directory and of its private/
// subdirectory.
//
//   Config config = read_config(basedir, "client.port", {}, client_valid_config());
//   std::string nick = config.nickname();
//   bool storage = config.get_config_boolean("storage", "enabled", true);
//   std::string secret = config.get_or_create_private_config("secret", make_secret);
//
// A Config is built once at start-up and handed to every part of the node
// that needs a setting, a secret file or a path inside the node directory.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/util/configutil.h"
#include "orvanta/util/ini.h"

namespace orvanta {

// A required key or private file is missing.
PLATFORM_ERROR(MissingConfigEntry, Error, "orvanta.node_config.MissingConfigEntry");

// The node directory holds configuration files of the format used before
// quarn.cfg existed.
class OldConfigError : public Error {
 public:
  explicit OldConfigError(std::vector<std::string> paths);
  std::string type_name() const override { return "orvanta.node_config.OldConfigError"; }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

// The value of a key ending in ".furl" holds "#" (which the INI dialect
// would not treat as a comment, so the operator most likely meant one). The
// text names the entry but never its value: references are secrets.
class UnescapedHashError : public Error {
 public:
  UnescapedHashError(std::string section, std::string option, std::string value);
  std::string type_name() const override { return "orvanta.node_config.UnescapedHashError"; }
  const std::string& section() const { return section_; }
  const std::string& option() const { return option_; }
  const std::string& value() const { return value_; }

 private:
  std::string section_, option_, value_;
};

// The configuration could reveal the node's IP address although
// [node]reveal-IP-address is false.
PLATFORM_ERROR(PrivacyError, Error, "orvanta.node_config.PrivacyError");

// The sections and keys every node type accepts.
util::ValidConfiguration common_valid_config();
// The sections a client node accepts beyond its table, with any key:
// "storageserver.plugins.<name>", "storageclient.plugins.<name>",
// "grid_managers" and "grid_manager_certificates".
bool is_valid_client_section(std::string_view section);
// What a client node accepts: the common table extended with the client
// table and the plug-in rule.
util::ValidConfiguration client_valid_config();

// The text of private/README in a client's node directory.
extern const std::string_view CLIENT_PRIVATE_README;

// One introducer of get_introducer_configuration().
struct IntroducerConfig {
  std::string petname;
  std::string furl;
  std::string cache_path;  // private/introducer_<petname>_cache.yaml

  friend bool operator==(const IntroducerConfig&, const IntroducerConfig&) = default;
};

class Config {
 public:
  using Items = util::IniDocument::Items;

  // `basedir` is made absolute ("~" expanded); `config_path` is none for a
  // configuration built from a string.
  Config(util::IniDocument config, std::string portnum_fname, std::string basedir,
         std::optional<std::string> config_path,
         util::ValidConfiguration valid_config_sections = util::ValidConfiguration::everything());

  const util::IniDocument& config() const { return config_; }
  const std::string& portnum_fname() const { return portnum_fname_; }
  const std::string& basedir() const { return basedir_; }
  const std::optional<std::string>& config_path() const { return config_path_; }
  const util::ValidConfiguration& valid_config_sections() const { return valid_; }

  // [node]nickname, "<unspecified>" when unset.
  std::string nickname() const;

  // The value of the key. A missing section or key throws MissingConfigEntry
  // "{path} is missing the [{section}]{option} entry", or gives the default
  // when one is given. A value of a key ending in ".furl" that holds "#"
  // throws UnescapedHashError.
  std::string get_config(std::string_view section, std::string_view option) const;
  std::string get_config(std::string_view section, std::string_view option,
                         std::string default_value) const;
  // Missing: none.
  std::optional<std::string> get_config(std::string_view section, std::string_view option,
                                        std::nullopt_t) const;
  // The value read as a truth value ("1", "yes", "true", "on", "0", "no",
  // "false", "off" in any letter case; another word throws ValueError).
  bool get_config_boolean(std::string_view section, std::string_view option) const;
  bool get_config_boolean(std::string_view section, std::string_view option,
                          bool default_value) const;

  // Sets the key: refuses a ".furl" value with "#" (UnescapedHashError),
  // validates the changed copy against the node's table
  // (util::UnknownConfigError), writes quarn.cfg through a temporary sibling
  // when the configuration came from a file, and only then keeps the copy.
  // On any failure nothing changes.
  void set_config(std::string_view section, std::string_view option, std::string_view value);

  // The section's (key, value) pairs; a missing section throws
  // util::NoSectionError, or gives the default.
  Items items(std::string_view section) const;
  Items items(std::string_view section, Items default_value) const;
  // Every key of the section with its value, in file order; a missing
  // section gives none.
  Items enumerate_section(std::string_view section) const;

  // The bytes of the node-directory file `name` with surrounding white space
  // removed. A missing file gives none, or throws OSError (ENOENT) when
  // `required`; other read errors pass through.
  std::optional<Bytes> get_config_from_file(std::string_view name, bool required = false) const;
  // Writes the node-directory file `name` in place. Never throws: a failure
  // is logged as "Unable to write config file '{path}'".
  void write_config_file(std::string_view name, std::string_view text) const;
  void write_config_file(std::string_view name, BytesView data) const;

  // The text of private/<name> with surrounding white space removed. A
  // missing file throws MissingConfigEntry "The required configuration file
  // {path} is missing.", or gives the default; other read errors pass
  // through.
  std::string get_private_config(std::string_view name) const;
  std::string get_private_config(std::string_view name, std::string default_value) const;
  // As get_private_config, but a missing file is first written with the
  // default (text, UTF-8 bytes, or what the function returns); the written
  // value is returned stripped. Write errors pass through. Private files
  // are written readable and writable by their owner alone.
  std::string get_or_create_private_config(std::string_view name,
                                           std::string_view default_value) const;
  std::string get_or_create_private_config(std::string_view name, BytesView default_value) const;
  std::string get_or_create_private_config(std::string_view name,
                                           const std::function<std::string()>& make_default) const;
  // Writes private/<name> in place (text as UTF-8). Write errors pass
  // through.
  void write_private_config(std::string_view name, std::string_view text) const;
  void write_private_config(std::string_view name, BytesView data) const;

  // private/ joined with the parts.
  std::string get_private_path(std::initializer_list<std::string_view> parts = {}) const;
  // The node directory joined with the parts, made absolute and normalised;
  // an absolute part replaces what precedes it.
  std::string get_config_path(std::initializer_list<std::string_view> parts = {}) const;

  // The parsed files named by the values of [grid_manager_certificates], in
  // file order (resolved with get_config_path). A missing file throws
  // ValueError "Grid Manager certificate file '{}' doesn't exist"; one that
  // is not an object with exactly the keys "certificate" and "signature"
  // throws ValueError "Unknown key in Grid Manager certificate '{}'".
  std::vector<nlohmann::json> get_grid_manager_certificates() const;

  // The introducers of private/introducers.yaml in file order, then the
  // deprecated [client]introducer.furl as "default". A missing YAML file
  // gives none; an empty one throws OSError (EPERM) "Can't read '{path}'";
  // entries whose reference is not text throw TypeError; "None" as
  // [client]introducer.furl, or "default" given in both places, throws
  // ValueError.
  std::vector<IntroducerConfig> get_introducer_configuration() const;

 private:
  // The path named in messages: the file's, or "<string>".
  std::string config_fname() const;
  std::string private_file(std::string_view name) const;

  util::IniDocument config_;
  std::string portnum_fname_;
  std::string basedir_;
  std::optional<std::string> config_path_;
  util::ValidConfiguration valid_;
};

// Reads the node directory `basedir` ("~" expanded, made absolute): refuses
// configuration files of the old format other than `generated_files`
// (OldConfigError), reads quarn.cfg (missing: empty) and validates it
// section by section, key by key (util::UnknownConfigError for the first
// unknown one). `portnumfile` is a name inside the node directory.
Config read_config(std::string_view basedir, std::string_view portnumfile,
                   const std::vector<std::string>& generated_files = {},
                   const util::ValidConfiguration& valid = common_valid_config());

// Parses and validates in-memory configuration text (bytes must be UTF-8);
// messages name `config_path`, or "<string>".
Config config_from_string(std::string_view basedir, std::string_view portnumfile,
                          std::string_view text, const util::ValidConfiguration& valid,
                          std::optional<std::string> config_path = std::nullopt);
Config config_from_string(std::string_view basedir, std::string_view portnumfile, BytesView text,
                          const util::ValidConfiguration& valid,
                          std::optional<std::string> config_path = std::nullopt);

// Creates the node directory when missing; when private/ is missing,
// creates it with mode 0700 and writes `readme_text` to private/README. An
// existing private/ is left as it is.
void create_node_dir(std::string_view basedir, std::string_view readme_text);

}  // namespace orvanta
