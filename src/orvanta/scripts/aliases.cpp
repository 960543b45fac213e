/*
 * Resolves the path arguments of commands into a directory capability and a path below it, and
 * prepares the options this needs. Once the options are parsed, `post_options` settles the node
 * directory, then the gateway URL, then the alias table, since the latter two may be read from
 * that directory. The table holds capabilities as plain text; `get_alias` parses one only when a
 * path uses it, so a malformed capability fails just the commands that name its alias. New aliases
 * are checked against what the line format of the aliases file can carry and are appended by
 * rewriting the file.
 */
#include "orvanta/scripts/aliases.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "orvanta/uri.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/fileutil.h"
#include "platform/sys/filesystem.h"

namespace orvanta::scripts {

namespace fs = std::filesystem;

namespace {

// A file that can't be opened gives nullopt, which callers treat as absent. An empty one gives an
// empty string: inserting no characters sets the fail bit of `s`, not of `f`, so only `f` is
// asked.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return s.str();
}

// A writeable mutable directory's string reads as its read-only form's
// with the other prefix: the same key and fingerprint fields, checked the
// same way. Read as that form, it is checked and printed without deriving
// its read key, a hash whose first use starts the crypto library, which
// would cost a command more than the rest of its start.
constexpr std::pair<std::string_view, std::string_view> kReadAsReadonly[] = {
    {DirectoryURI::kind.prefix, ReadonlyDirectoryURI::kind.prefix},
    {MDMFDirectoryURI::kind.prefix, ReadonlyMDMFDirectoryURI::kind.prefix},
};

// Parses and reprints the capability. A writeable one has its prefix swapped for the parse and put
// back afterwards. The error names the alias but not the capability, whose text alone grants
// access.
std::string canonical_dircap(const std::string& alias, std::string_view cap) {
  try {
    for (auto [writeable, readonly] : kReadAsReadonly) {
      if (!cap.starts_with(writeable)) continue;
      std::string fields = std::string(readonly) + std::string(cap.substr(writeable.size()));
      std::string printed(from_string_dirnode(fields)->to_string().as_chars());
      return std::string(writeable) + printed.substr(readonly.size());
    }
    return std::string(from_string_dirnode(cap)->to_string().as_chars());
  } catch (const AssertionError&) {
    throw QuarnError("error: the alias " + util::quote_output(alias) +
                     " does not name a directory capability");
  }
}

}  // namespace

// `root_dir.cap` is read first, so a line for the default alias in the aliases file replaces it;
// among duplicate lines the last wins.
AliasMap get_aliases(const std::string& node_directory) {
  AliasMap aliases;
  fs::path priv = fs::path(node_directory) / "private";
  if (auto root = read_text(priv / "root_dir.cap")) {
    std::string_view cap = strip(*root);
    if (!cap.empty()) aliases[std::string(DEFAULT_ALIAS)] = std::string(cap);
  }
  if (auto text = read_text(priv / "aliases")) {
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      std::string_view l = strip(line);
      if (l.empty() || l.starts_with('#')) continue;
      // Only the first colon splits, as capabilities contain colons too: "work: A:B:C" gives
      // "work" and "A:B:C".
      size_t colon = l.find(':');
      if (colon == std::string_view::npos)
        throw ValueError("a line of the aliases file has no ':' after its alias name");
      aliases[std::string(l.substr(0, colon))] = std::string(strip(l.substr(colon + 1)));
    }
  }
  return aliases;
}

// Appends by writing the whole text anew. An unterminated last line is ended first, or the new
// alias would run into its capability.
void add_line_to_aliasfile(const AliasMap&, const std::string& alias_file, const std::string& alias,
                           const std::string& cap) {
  std::string text = read_text(alias_file).value_or("");
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += alias + ": " + cap + "\n";
  // The file holds capabilities: only its owner may read it.
  platform::sys::write_file_through_sibling(*platform::sys::posix_filesystem(), alias_file,
                                            BytesView(text), platform::sys::Access::owner_only);
}

bool platform_uses_lettercolon_drivename() {
#if defined(_WIN32) || defined(__CYGWIN__)
  return true;
#else
  return false;
#endif
}

ResolvedPath get_alias(const AliasMap& aliases, std::string_view path_to_file,
                       std::optional<std::string_view> default_alias, bool lettercolon_drives) {
  std::string_view path = strip(path_to_file, " ");
  if (has_uri_prefix(path)) {
    // A capability given directly needs no alias. With C for its text, "C:./a/b" gives C and
    // "a/b". This form is tried before the plain "C/a/b", which would otherwise cut at the slash
    // and leave "C:." as the capability.
    size_t sep = path.find(":./");
    if (sep != std::string_view::npos)
      return {std::string(path.substr(0, sep)), std::string(path.substr(sep + 3))};
    sep = path.find('/');
    if (sep != std::string_view::npos)
      return {std::string(path.substr(0, sep)), std::string(path.substr(sep + 1))};
    return {std::string(path), ""};
  }

  // Without a default alias the marker is returned in place of a capability, and the path stays as
  // given.
  auto without_alias = [&]() -> ResolvedPath {
    if (!default_alias) return {DefaultAliasMarker{}, std::string(path)};
    std::string name(*default_alias);
    auto it = aliases.find(name);
    if (it == aliases.end())
      throw UnknownAliasError("No alias specified, and the default " + util::quote_output(name) +
                              " alias doesn't exist. To create it, use 'quarn create-alias " +
                              name + "'.");
    return {canonical_dircap(name, it->second), std::string(path)};
  };

  size_t colon = path.find(':');
  if (colon == std::string_view::npos) return without_alias();
  // "c:x" is a drive path only if no default alias is given; otherwise "c" is looked up as an
  // alias.
  if (colon == 1 && !default_alias && lettercolon_drives)
    return {DefaultAliasMarker{}, std::string(path)};
  std::string alias(path.substr(0, colon));
  // A slash before the colon makes the colon part of a file name: "a/b:c" has no alias, while
  // "a:b/c" is "b/c" under "a".
  if (alias.find('/') != std::string::npos) return without_alias();
  auto it = aliases.find(alias);
  if (it == aliases.end())
    throw UnknownAliasError("Unknown alias " + util::quote_output(alias) +
                            ", please create it with 'quarn add-alias' or 'quarn create-alias'.");
  return {canonical_dircap(alias, it->second), std::string(path.substr(colon + 1))};
}

// Returns the complaint, or nullopt for a usable name. A colon would end the name early when the
// file is read back, and a leading '#' would turn its line into a comment.
std::optional<std::string> check_alias_name(std::string_view alias) {
  if (alias.find(':') != std::string_view::npos) return "Alias names cannot contain colons.";
  if (alias.find(' ') != std::string_view::npos) return "Alias names cannot contain spaces.";
  if (alias.empty()) return "Alias names cannot be empty.";
  if (alias.starts_with('#')) return "Alias names cannot begin with '#'.";
  // Taken as unsigned, the bytes of non-ASCII UTF-8 characters are 0x80 or more and pass; a signed
  // char would make them negative and refuse them.
  for (unsigned char c : alias)
    if (c < 0x20 || c == 0x7f) return "Alias names cannot contain control characters.";
  // A name the aliases file would strip would come back as another name.
  if (strip(alias) != alias) return "Alias names cannot begin or end with white space.";
  return std::nullopt;
}

std::string global_node_directory(const platform::options::Options& options) {
  const platform::options::Options& root = options.root();
  // An option set given its own root skips this lookup and takes the default directory.
  if (&root != &options && root.has("node-directory") && root.value("node-directory"))
    return util::argv_to_abspath(*root.value("node-directory"));
  const std::optional<std::string>& d = get_default_nodedir();
  if (!d) throw UsageError("No default node directory available; use --node-directory");
  return *d;
}

// Neither option has a default, so `post_options` can tell whether it was given.
FileStoreOptions::FileStoreOptions() {
  add_option("node-url", 'u', std::nullopt,
             "Specify the URL of the Quarn gateway node, such as 'http://127.0.0.1:3456'. This "
             "overrides the URL found in the --node-directory .");
  add_option("dir-cap", 0, std::nullopt,
             "Specify which dirnode URI should be used as the 'quarn' alias.");
}

void FileStoreOptions::post_options() {
  BaseOptions::post_options();
  bool quiet = &root() != this && root().has("quiet") && root().flag("quiet");
  set_flag("quiet", quiet);
  std::string nodedir = global_node_directory(*this);
  set_value("node-directory", nodedir);

  std::string url;
  if (const auto& given = value("node-url")) {
    if (!given->starts_with("http://") && !given->starts_with("https://"))
      throw UsageError(
          "--node-url is required to be a string and look like \"http://HOSTNAMEORADDR:PORT\", "
          "not: " +
          util::quote_output(*given));
    url = *given;
  } else {
    // Read only when --node-url is absent, so a directory without this file will do if the option
    // is given.
    fs::path file = fs::path(nodedir) / "node.url";
    url = std::string(strip(util::read(file.string()).as_chars()));
  }
  if (!url.ends_with('/')) url += '/';
  set_value("node-url", url);

  aliases_ = get_aliases(nodedir);
  // Comes after the files are loaded, so that --dir-cap overrides the default alias from either of
  // them.
  if (const auto& dircap = value("dir-cap")) aliases_[std::string(DEFAULT_ALIAS)] = *dircap;
}

}  // namespace orvanta::scripts
