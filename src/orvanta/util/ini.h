// INI documents: the reader, the writer and value interpolation.
//
// The dialect:
// - "[name]" starts a section (names are case-sensitive; a section may
//   appear more than once, its keys are merged). A key line before any
//   section header is an error.
// - "key = value" or "key: value"; white space around both is removed; keys
//   are folded to lower case. A repeated key's last value wins.
// - A line whose first non-blank character is "#" or ";" is a comment; there
//   are no comments inside a line.
// - A line indented deeper than its key continues the value on a new line
//   (empty lines inside a value are kept, trailing ones dropped).
// - Values are interpolated when read: "%(name)s" is the value of key name
//   in the same section or in "DEFAULT", "%%" is one "%", any other "%" is
//   an error. The keys of "DEFAULT" are visible in every section.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvanta/base.h"

namespace orvanta::util {

PLATFORM_ERROR(IniError, Error, "orvanta.util.ini.IniError");
// The text is not in the dialect (every bad line is listed).
PLATFORM_ERROR(ParsingError, IniError, "orvanta.util.ini.ParsingError");
// A key line came before the first section header.
PLATFORM_ERROR(MissingSectionHeaderError, ParsingError,
               "orvanta.util.ini.MissingSectionHeaderError");
PLATFORM_ERROR(NoSectionError, IniError, "orvanta.util.ini.NoSectionError");
PLATFORM_ERROR(NoOptionError, IniError, "orvanta.util.ini.NoOptionError");
PLATFORM_ERROR(DuplicateSectionError, IniError, "orvanta.util.ini.DuplicateSectionError");
// A value could not be interpolated (bad "%", unknown key, too deep).
PLATFORM_ERROR(InterpolationError, IniError, "orvanta.util.ini.InterpolationError");

class IniDocument {
 public:
  using Items = std::vector<std::pair<std::string, std::string>>;
  static constexpr std::string_view DEFAULT_SECTION = "DEFAULT";

  // Reads the text into this document (sections and keys are added to what
  // is there). `source` names the text in error messages. Throws
  // MissingSectionHeaderError at once, ParsingError after the whole text
  // was read.
  void read_string(std::string_view text, std::string_view source = "<string>");

  // The section names in the order of first appearance, without DEFAULT.
  std::vector<std::string> sections() const;
  bool has_section(std::string_view section) const;
  // Throws DuplicateSectionError when present, ValueError for "DEFAULT".
  void add_section(const std::string& section);
  bool remove_section(std::string_view section);

  // The section's keys, then the DEFAULT keys it does not have itself.
  // Throws NoSectionError (DEFAULT itself is always there).
  std::vector<std::string> options(std::string_view section) const;
  bool has_option(std::string_view section, std::string_view key) const;

  // The interpolated value. Throws NoSectionError, NoOptionError or
  // InterpolationError.
  std::string get(std::string_view section, std::string_view key) const;
  // The value as stored, without interpolation (none when missing).
  std::optional<std::string> get_raw(std::string_view section, std::string_view key) const;
  // The raw value held by the section itself (not seen through DEFAULT).
  std::optional<std::string> get_own(std::string_view section, std::string_view key) const;
  // The value read as a boolean: "1", "yes", "true", "on" and "0", "no",
  // "false", "off" in any letter case; ValueError "Not a boolean: %s"
  // otherwise.
  bool get_boolean(std::string_view section, std::string_view key) const;
  // The DEFAULT keys followed by the section's own, all interpolated.
  Items items(std::string_view section) const;
  // The DEFAULT section's keys and raw values.
  const Items& defaults() const { return defaults_.items; }

  // Stores the raw value (the key folded to lower case). The section must
  // exist (DEFAULT always does); a value with a "%" that is neither "%%" nor
  // "%(name)s" is refused with ValueError.
  void set(std::string_view section, std::string_view key, std::string value);
  bool remove_option(std::string_view section, std::string_view key);

  // The document in the writer's format: DEFAULT first when it has keys,
  // then each section as "[name]", one "key = value" line per key (a value's
  // line ends continue with a tab), and an empty line.
  std::string write() const;

  // Keys are compared in this form.
  static std::string fold_key(std::string_view key);

 private:
  struct Section {
    Items items;
    std::unordered_map<std::string, size_t> index;
    const std::string* find(std::string_view key) const;
    void put(std::string key, std::string value);
    bool erase(std::string_view key);
  };
  const Section* section_for(std::string_view section) const;
  Section* section_for(std::string_view section);
  std::string interpolate(std::string_view section, std::string_view key,
                          const std::string& value) const;

  std::vector<std::pair<std::string, Section>> sections_;
  std::unordered_map<std::string, size_t> section_index_;
  Section defaults_;
};

}  // namespace orvanta::util
