// The option base of the file-store commands, the alias files of a node
// directory, and the resolution of a command-line path (ALIAS:PATH, a
// capability with a path, or a plain path) into a directory capability and a
// path below it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvanta/scripts/base_options.h"
#include "orvanta/scripts/cli_http.h"

namespace orvanta::scripts {

inline constexpr std::string_view DEFAULT_ALIAS = "quarn";

using AliasMap = std::map<std::string, std::string>;

// An unknown alias, or a default alias that does not exist.
class UnknownAliasError : public QuarnError {
 public:
  explicit UnknownAliasError(const std::string& text) : QuarnError("error: " + text) {}
  std::string type_name() const override { return "orvanta.scripts.common.UnknownAliasError"; }
};

// What resolution gives instead of a capability for a local path.
struct DefaultAliasMarker {
  bool operator==(const DefaultAliasMarker&) const = default;
};

struct ResolvedPath {
  std::variant<std::string, DefaultAliasMarker> rootcap;
  std::string path;  // UTF-8
};

// `private/root_dir.cap` (as "quarn") and `private/aliases` of the node
// directory; unreadable files count as absent. ValueError for an aliases
// line without ":".
AliasMap get_aliases(const std::string& node_directory);

// Appends "name: cap" to `private/aliases`, replacing the file through a
// sibling.
void add_line_to_aliasfile(const AliasMap& aliases, const std::string& alias_file,
                           const std::string& alias, const std::string& cap);

bool platform_uses_lettercolon_drivename();

// Resolves `path_to_file` with the aliases. `default_alias` is used for a
// path without an alias; without one such a path is local (the marker).
// Capabilities found through an alias come back in canonical form; an alias
// that is not a directory capability is a QuarnError.
ResolvedPath get_alias(const AliasMap& aliases, std::string_view path_to_file,
                       std::optional<std::string_view> default_alias,
                       bool lettercolon_drives = platform_uses_lettercolon_drivename());

// An alias name that may be written to the aliases file, or the message
// that refuses it.
std::optional<std::string> check_alias_name(std::string_view alias);

// The base of every file-store command's option set: --node-url and
// --dir-cap, and after parsing "quiet", "node-directory", "node-url"
// (ending in "/") and the alias map.
class FileStoreOptions : public BaseOptions {
 public:
  FileStoreOptions();
  void post_options() override;

  const AliasMap& aliases() const { return aliases_; }
  const std::string& node_url() const { return *value("node-url"); }
  const std::string& node_directory() const { return *value("node-directory"); }
  bool quiet() const { return flag("quiet"); }

 private:
  AliasMap aliases_;
};

// The global -d made absolute, else the default node directory.
std::string global_node_directory(const platform::options::Options& options);

}  // namespace orvanta::scripts
