// Reading, validating and rewriting configuration files.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/util/ini.h"

namespace orvanta::util {

// A configuration holds a section or key that its table does not allow.
PLATFORM_ERROR(UnknownConfigError, Error, "orvanta.util.configutil.UnknownConfigError");

// A configuration file larger than its reader accepts.
PLATFORM_ERROR(ConfigFileTooLargeError, Error, "orvanta.util.configutil.ConfigFileTooLargeError");

// The most a configuration file (quarn.cfg, a private file) may hold: a
// file linked to an endless device must not grow the node without bound.
inline constexpr size_t kMaxConfigFileSize = size_t{1} << 20;

// The file's content, as read(); a file of more than `limit` bytes throws
// ConfigFileTooLargeError naming it.
Bytes read_config_file(const std::string& path, size_t limit = kMaxConfigFileSize);

// Parses configuration text (see ini.h for the dialect).
IniDocument get_config_from_string(std::string_view text);

// Reads a configuration file: UTF-8, a leading byte-order mark skipped,
// line ends in any convention; a missing file is an empty configuration.
// Other failures to read throw OSError; text that is not UTF-8 throws
// ValueError; a file over kMaxConfigFileSize, ConfigFileTooLargeError.
IniDocument get_config(const std::string& path);

// Sets the key, adding the section when missing, and checks that reading
// the key back gives the value: AssertionError otherwise (for example when
// "%" interpolation would change it), and the document is left as it was.
void set_config(IniDocument& config, const std::string& section, const std::string& key,
                const std::string& value);

// Writes the document to a new uniquely named temporary sibling of `path`
// (creating missing parent directories) and renames it onto `path`. On a
// failure the temporary file is removed and the old file is untouched.
void write_config(const std::string& path, const IniDocument& config);

// What a configuration may contain: a fixed table of sections and their
// keys, plus rules that accept further sections and keys.
class ValidConfiguration {
 public:
  using StaticSections = std::map<std::string, std::vector<std::string>, std::less<>>;
  using SectionRule = std::function<bool(std::string_view section)>;
  using ItemRule = std::function<bool(std::string_view section, std::string_view key)>;

  // Missing rules accept nothing.
  explicit ValidConfiguration(StaticSections sections, SectionRule is_valid_section = {},
                              ItemRule is_valid_item = {});

  // Accepts every section and key.
  static ValidConfiguration everything();
  // Accepts no section and no key.
  static ValidConfiguration nothing();

  bool is_valid_section(std::string_view section) const;
  bool is_valid_item(std::string_view section, std::string_view key) const;

  // This table with `other`'s sections added (for a section in both,
  // other's keys replace these), accepting what either side's rules accept.
  ValidConfiguration update(const ValidConfiguration& other) const;

  const StaticSections& static_sections() const { return sections_; }

 private:
  StaticSections sections_;
  SectionRule section_rule_;
  ItemRule item_rule_;
};

// Checks every section, in document order, and every key of each (its own,
// then the DEFAULT ones), against the table. The first unknown one throws
// UnknownConfigError "'{fname}' contains unknown section [{section}]" or
// "'{fname}' section [{section}] contains unknown option '{option}'".
void validate_config(std::string_view fname, const IniDocument& config,
                     const ValidConfiguration& valid);

// A copy without a DEFAULT section: each section holds its keys and the
// DEFAULT ones, every value as read (interpolated) with each "%" doubled,
// so that reading the copy gives the same texts.
IniDocument copy_config(const IniDocument& config);

}  // namespace orvanta::util
