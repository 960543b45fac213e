/*
 * Copies files and directory trees between local disk and the grid, in either direction or within
 * one side. The target and each source are classified first; a single file going to a file is then
 * written directly. Otherwise the source trees are read, each file is assigned to a target
 * directory, the plan is checked, missing directories are made and only then are files written.
 * Source and TargetDir objects are owned by the Copier and linked by plain pointers, with maps
 * keyed by capability so that one grid directory reached along several paths can share an object.
 * Refusals and errors end as text on standard error and exit status 1.
 */
#include "orvanta/scripts/cp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "orvanta/scripts/aliases.h"
#include "orvanta/scripts/cli_http.h"
#include "orvanta/scripts/local_io.h"
#include "orvanta/uri.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/fileutil.h"
#include "platform/structlog/json.h"

namespace orvanta::scripts {

namespace fs = std::filesystem;
using Json = platform::structlog::Json;

namespace {

// Local files are read and written in blocks of this size.
constexpr size_t kCopyBlock = 32768;

const char* const kUnknownNodes =
    "Cannot copy unknown nodes (ticket #839). You probably need to use a later version of "
    "Quarn-Vesk to copy this directory.";

class MissingSourceError : public QuarnError {
 public:
  explicit MissingSourceError(const std::string& quoted)
      : QuarnError("No such file or directory " + quoted) {}
  std::string type_name() const override { return "orvanta.scripts.cp.MissingSourceError"; }
};

class FilenameWithTrailingSlashError : public QuarnError {
 public:
  // The message supplies the quote marks itself, so the caller passes the name quoted without
  // them.
  explicit FilenameWithTrailingSlashError(const std::string& quoted)
      : QuarnError("source '" + quoted + "' is not a directory, but ends with a slash") {}
  std::string type_name() const override {
    return "orvanta.scripts.cp.FilenameWithTrailingSlashError";
  }
};

class WeirdSourceError : public QuarnError {
 public:
  explicit WeirdSourceError(const std::string& quoted)
      : QuarnError("source '" + quoted + "' is neither a file nor a directory, I can't handle it") {
  }
  std::string type_name() const override { return "orvanta.scripts.cp.WeirdSourceError"; }
};

// A decision that ends the command before anything is written: its text on
// standard error, exit status 1.
struct Refusal {
  std::string text;
};

class CpOptions : public FileStoreOptions {
 public:
  CpOptions() {
    add_flag("recursive", 'r', "Copy source directory recursively.");
    add_flag("verbose", 'v', "Be noisy about what is happening.");
    add_flag("caps-only", 0,
             "When copying to local files, write out filecaps instead of actual data (only "
             "useful for debugging and tree-comparison purposes).");
    set_description(
        "Copy one or more files or directories. Each argument that begins with an alias "
        "(ALIAS:PATH) or a capability names a grid object; any other argument is a local path. "
        "The last argument is the target; when it is a directory, every source goes into it. "
        "A source directory given by name is copied as a whole, into a subdirectory of the "
        "target named like it; one given as a bare directory capability (or an alias alone) has "
        "its contents copied into the target. Directories are copied only with -r. Symbolic "
        "links and special files inside local directories are skipped, and are not otherwise "
        "handled. For example, 'quarn cp LOCALFILE quarn:docs/' uploads a file into an "
        "existing directory, 'quarn cp -r LOCALDIR quarn:backups' makes quarn:backups/LOCALDIR, "
        "'quarn cp -r URI:DIR2:... LOCALDIR' copies a directory's contents, and 'quarn cp "
        "quarn:docs/a.txt quarn:b.txt' downloads a file and uploads it again.");
  }
  std::string synopsis() const override {
    if (fixed_synopsis()) return *fixed_synopsis();
    return usage_prefix() + "[options] FROM.. TO";
  }
  // The minimum of two lets try_copy take the last argument as the target and count on at least
  // one source before it.
  void parse_args(std::vector<std::string> args) override {
    if (args.size() < 2) throw UsageError("cp requires at least two arguments");
    args_ = std::move(args);
  }
  const std::vector<std::string>& args() const { return args_; }

 private:
  std::vector<std::string> args_;
};

// A missing key and a value of another type both give an empty string, which the rest of the code
// takes as "no such capability".
std::string text_field(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; a missing or non-boolean value means not mutable.
bool mutable_field(const Json& data) {
  auto it = data.find("mutable");
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

// A node's JSON answer: [type, data object].
std::pair<std::string, Json> parse_node(const Bytes& body) {
  Json j;
  try {
    // A parse failure is rethrown as a QuarnError so that cp() reports it like the other failures
    // of an answer.
    j = platform::structlog::loads(body.as_chars());
  } catch (const platform::Error& e) {
    throw QuarnError("The node's answer is not JSON: " + e.message());
  }
  if (!j.is_array() || j.size() != 2 || !j[0].is_string() || !j[1].is_object())
    throw QuarnError("The node's answer is not a [type, data] pair");
  return {j[0].get<std::string>(), std::move(j[1])};
}

// The children of a directory's data, each checked to be a [type, data] pair
// with a usable name, in the order listed.
std::vector<std::pair<std::string, std::pair<std::string, Json>>> child_entries(const Json& data) {
  std::vector<std::pair<std::string, std::pair<std::string, Json>>> out;
  auto children = data.find("children");
  // A missing "children" key is read as an empty directory, while one that is not an object is an
  // error.
  if (children == data.end()) return out;
  if (!children->is_object()) throw QuarnError("The node's directory listing has no children");
  for (const auto& [name, child] : children->items()) {
    // The name becomes one component of a local path or a grid URL, so ".." or a name with a slash
    // must stop the copy here, before it is joined to anything.
    if (!usable_child_name(name))
      throw QuarnError("Cannot copy the directory entry " + util::quote_output(name) +
                       ": it is not a usable file name");
    if (!child.is_array() || child.size() != 2 || !child[0].is_string() || !child[1].is_object())
      throw QuarnError("The node's listing of " + util::quote_output(name) +
                       " is not a [type, data] pair");
    out.emplace_back(name, std::make_pair(child[0].get<std::string>(), child[1]));
  }
  return out;
}

// Derives the read capability from the write capability locally, without another request. A string
// that does not parse as a directory capability fails here, which also checks what mkdir returned.
std::string read_cap_of(const std::string& writecap) {
  try {
    return std::string(from_string_dirnode(writecap)->get_readonly()->to_string().as_chars());
  } catch (const platform::Error&) {
    throw QuarnError("The node's answer to mkdir is not a directory capability: " +
                     util::quote_output(writecap));
  }
}

// One thing to be copied, from the command line or found below a source directory. Which fields
// are filled depends on the kind: `path` for local ones, the capabilities for grid ones.
struct Source {
  enum class Kind { LocalFile, LocalDir, GridFile, GridDir } kind;
  std::optional<std::string> name;  // in a target directory; none for a bare capability
  std::string arg;                  // the command-line argument, for messages
  std::string path;                 // local
  std::string writecap, readcap;    // grid
  bool is_mutable = false;
  Json data;  // a grid directory's JSON data
  bool populated = false;
  // Names belong to the links, not to the child: a shared grid directory may be listed under
  // different names, so the child's own `name` is not used here.
  std::vector<std::pair<std::string, Source*>> children;

  bool is_dir() const { return kind == Kind::LocalDir || kind == Kind::GridDir; }
  bool is_local() const { return kind == Kind::LocalFile || kind == Kind::LocalDir; }
};

// What a target directory already holds under one name.
struct Existing {
  enum class Kind { File, Dir } kind;
  bool is_mutable = false;
  std::string writecap, readcap;
};

// A target directory: an existing one, or one that is made before the copy.
struct TargetDir {
  bool local = false;
  std::string display;  // quoted for messages
  std::string path;     // local
  std::string writecap, readcap;
  // Stays false after the directory is made, so list() skips it and `existing` remains empty.
  bool exists = true;
  std::string mkdir_url;        // a grid target made at its path
  TargetDir* parent = nullptr;  // a directory made below this one, under `name`
  std::string name;
  std::optional<Json> data;  // a grid directory's JSON data, once read
  bool listed = false;
  std::map<std::string, Existing> existing;
  std::map<std::string, TargetDir*> subdirs;
  // The files planned for this directory. It enters the Copier's write list when the first one is
  // added.
  std::vector<std::pair<std::string, const Source*>> files;
  // Uploaded but not yet linked; finish() sends them together in one request.
  std::vector<std::pair<std::string, std::string>> new_children;  // name, file capability
};

// The command-line target as classified.
struct Target {
  enum class Kind { LocalFile, LocalMissing, LocalDir, GridFile, GridMissing, GridDir } kind;
  std::string path;  // local
  std::string url;   // grid
  Json data;         // a grid directory
  bool is_file() const { return kind == Kind::LocalFile || kind == Kind::GridFile; }
  bool is_missing() const { return kind == Kind::LocalMissing || kind == Kind::GridMissing; }
  bool is_local() const {
    return kind == Kind::LocalFile || kind == Kind::LocalMissing || kind == Kind::LocalDir;
  }
};

class Copier {
 public:
  explicit Copier(CpOptions& o)
      : o_(o),
        nodeurl_(o.node_url()),
        verbosity_(o.quiet()           ? 0
                   : o.flag("verbose") ? 2
                                       : 1),
        recursive_(o.flag("recursive")),
        caps_only_(o.flag("caps-only")) {}

  int verbosity() const { return verbosity_; }

  // Decides between writing one file and filling a directory, and returns the exit status.
  // Refusals are printed here; other errors, such as a missing source, pass on to cp().
  int try_copy() {
    const std::vector<std::string>& args = o_.args();
    const std::string& target_arg = args.back();
    Target target = get_target_info(target_arg);
    std::vector<Source*> sources;
    try {
      for (size_t i = 0; i + 1 < args.size(); ++i) sources.push_back(get_source_info(args[i]));
    } catch (const FilenameWithTrailingSlashError& e) {
      e.display(o_.err());
      return 1;
    }
    try {
      for (const Source* s : sources)
        if (s->is_dir() && !recursive_)
          throw Refusal{"cannot copy directories without --recursive"};
      // A missing target is a new file only for one source that is not a directory. "cp a.txt new"
      // writes a file, while "cp a.txt b.txt new" makes a directory called new.
      bool target_is_file =
          target.is_file() || (target.is_missing() && sources.size() == 1 && !sources[0]->is_dir());
      if (target_is_file && strip(target_arg).ends_with('/'))
        throw Refusal{"target is not a directory, but ends with a slash"};
      if (target_is_file && sources.size() > 1)
        throw Refusal{"copying multiple things requires target be a directory"};
      if (target_is_file) {
        if (sources[0]->is_dir()) throw Refusal{"cannot copy directory into a file"};
        copy_file_to_target(*sources[0], target);
        announce_success("file copied");
        return 0;
      }
      // A file given as a bare capability has no name to be stored under, so it can be copied only
      // to a named target file.
      for (const Source* s : sources)
        if (!s->is_dir() && !s->name)
          throw Refusal{"when copying into a directory, all source files must have names, but " +
                        util::quote_output(s->arg) + " is unnamed"};
      copy_to_directory(sources, target, target_arg);
    } catch (const Refusal& r) {
      o_.err() << r.text << "\n";
      return 1;
    }
    announce_success("files copied");
    return 0;
  }

 private:
  void progress(const std::string& message) {
    if (verbosity_ >= 2) o_.err() << message << "\n" << std::flush;
  }
  static std::string num(size_t n) { return std::to_string(n); }

  void announce_success(const char* what) {
    if (verbosity_ >= 1) o_.out() << "Success: " << what << "\n";
  }

  // Passing no default alias makes an argument without an alias or a capability come back with the
  // marker that is_local tests for.
  ResolvedPath resolve(const std::string& arg) {
    return get_alias(o_.aliases(), arg, std::nullopt);
  }
  static bool is_local(const ResolvedPath& r) {
    return std::holds_alternative<DefaultAliasMarker>(r.rootcap);
  }
  // The whole capability is quoted, slashes included, so it stays one segment and a child path can
  // be added after it.
  std::string cap_url(const std::string& cap) { return nodeurl_ + "uri/" + url_quote(cap); }

  // The JSON answer of `url`?t=json, which must be 200.
  std::pair<std::string, Json> get_json(const std::string& url, const std::string& error) {
    HttpResponse resp = do_http("GET", url + "?t=json");
    // The error takes the answer itself, because its message includes the start of the body.
    if (resp.status() != 200) throw HTTPError(error, resp);
    return parse_node(resp.read());
  }

  // The JSON data of a grid directory, read once whichever capability
  // reaches it and whether it is a source or a target.
  const Json& read_dir(const std::string& rw, const std::string& ro, const std::string& error) {
    // Either capability may already be known: a directory first read through its write capability
    // is found again through the read-only one, as remember_dir stores it under both.
    for (const std::string* cap : {&rw, &ro}) {
      if (cap->empty()) continue;
      auto it = listings_.find(*cap);
      if (it != listings_.end()) return it->second;
    }
    if (rw.empty() && ro.empty())
      throw QuarnError("The node lists a directory without a capability");
    // The write capability is preferred when there is one, so that the listing is asked for with
    // the fullest access held.
    return remember_dir(get_json(cap_url(rw.empty() ? ro : rw), error).second);
  }
  // Stores the listing under each capability it names and returns a reference into the map. The
  // reference stays valid as more listings are added, since std::map does not move its elements.
  const Json& remember_dir(Json data) {
    std::string rw = text_field(data, "rw_uri"), ro = text_field(data, "ro_uri");
    const Json* kept = nullptr;
    for (const std::string& cap : {rw, ro})
      if (!cap.empty()) kept = &(listings_[cap] = data);
    if (!kept) throw QuarnError("The node's directory answer names no capability");
    return *kept;
  }

  // --- classification -------------------------------------------------------

  Target get_target_info(const std::string& arg) {
    ResolvedPath r = resolve(arg);
    Target t;
    if (is_local(r)) {
      t.path = util::abspath_expanduser_unicode(r.path);
      struct stat st {};
      if (::stat(t.path.c_str(), &st) != 0) {
        // Only "no such file" means a missing target. Other failures, such as a denied directory
        // on the way, end the copy.
        if (errno != ENOENT) throw OSError(errno, t.path);
        t.kind = Target::Kind::LocalMissing;
      } else {
        t.kind = S_ISDIR(st.st_mode) ? Target::Kind::LocalDir : Target::Kind::LocalFile;
      }
      return t;
    }
    t.url = cap_url(std::get<std::string>(r.rootcap));
    // escape_path keeps the slashes between segments, so the node can walk the path below the root
    // capability.
    if (!r.path.empty()) t.url += "/" + escape_path(r.path);
    HttpResponse resp = do_http("GET", t.url + "?t=json");
    if (resp.status() == 404) {
      t.kind = Target::Kind::GridMissing;
      return t;
    }
    if (resp.status() != 200)
      throw HTTPError("Error examining target " + util::quote_output(arg), resp);
    auto [type, data] = parse_node(resp.read());
    t.kind = type == "dirnode" ? Target::Kind::GridDir : Target::Kind::GridFile;
    t.data = std::move(data);
    return t;
  }

  // Owns each source for the Copier's lifetime. The objects sit behind unique_ptr, so the plain
  // pointers handed out stay good as the list grows.
  Source* new_source(Source::Kind kind) {
    sources_.push_back(std::make_unique<Source>());
    sources_.back()->kind = kind;
    return sources_.back().get();
  }

  // Classifies one source argument and gives it the name it will have in a target directory. A
  // directory is not walked yet; populate() does that once the refusals of try_copy have passed.
  Source* get_source_info(const std::string& arg) {
    ResolvedPath r = resolve(arg);
    // Taken from the argument as typed, since a trailing slash claims a directory and must be
    // checked against what is really there.
    bool slash = strip(arg).ends_with('/');
    if (is_local(r)) {
      std::string path = util::abspath_expanduser_unicode(r.path);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR arises when a component on the way is a file, as in "a.txt/b", and means equally
        // that the source does not exist.
        if (errno == ENOENT || errno == ENOTDIR)
          throw MissingSourceError(util::quote_local_unicode_path(arg));
        throw OSError(errno, path);
      }
      Source* s;
      if (S_ISDIR(st.st_mode)) {
        s = new_source(Source::Kind::LocalDir);
      } else if (slash) {
        throw FilenameWithTrailingSlashError(util::quote_local_unicode_path(arg, false));
      } else if (!S_ISREG(st.st_mode)) {
        throw WeirdSourceError(util::quote_local_unicode_path(path, false));
      } else {
        s = new_source(Source::Kind::LocalFile);
      }
      s->arg = arg;
      s->path = path;
      std::string base = fs::path(path).filename().string();
      // The root directory "/" has no last component; it stays unnamed, so its contents go
      // straight into the target.
      if (!base.empty()) s->name = base;
      return s;
    }

    std::string url = cap_url(std::get<std::string>(r.rootcap));
    std::string path = r.path;
    std::optional<std::string> name;
    // Dropped so that the last segment is the name: "docs/a/" becomes "docs/a" and gives "a".
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, which takes the whole path.
    if (path.ends_with('/')) path.pop_back();
    if (!path.empty()) {
      name = path.substr(path.rfind('/') + 1);
      url += "/" + escape_path(path);
    }
    HttpResponse resp = do_http("GET", url + "?t=json");
    if (resp.status() == 404) throw MissingSourceError(util::quote_output(arg));
    if (resp.status() != 200)
      throw HTTPError("Error examining source " + util::quote_output(arg), resp);
    auto [type, data] = parse_node(resp.read());
    // The name comes from the argument and may later be joined to a local path, so it must meet
    // the same rule as names from a listing.
    if (name && !usable_child_name(*name))
      throw QuarnError("Cannot copy " + util::quote_output(arg) + ": " + util::quote_output(*name) +
                       " is not a usable file name");
    Source* s;
    if (type == "dirnode") {
      s = new_source(Source::Kind::GridDir);
    } else if (slash) {
      throw FilenameWithTrailingSlashError(util::quote_output(arg, false));
    } else {
      s = new_source(Source::Kind::GridFile);
    }
    s->arg = arg;
    s->name = name;
    s->writecap = text_field(data, "rw_uri");
    s->readcap = text_field(data, "ro_uri");
    // Downloads go through the read capability, so an answer that names only the other one
    // supplies it for both.
    if (s->readcap.empty()) s->readcap = s->writecap;
    s->is_mutable = mutable_field(data);
    if (s->is_dir()) {
      // Registered before any tree is walked, so a listing that links to this directory finds this
      // object.
      remember_source(s);
      s->data = remember_dir(std::move(data));
    }
    return s;
  }

  void remember_source(Source* s) {
    // emplace keeps the first entry, so when a directory is given twice later lookups share the
    // first object.
    if (!s->writecap.empty()) source_cache_.emplace(s->writecap, s);
    if (!s->readcap.empty()) source_cache_.emplace(s->readcap, s);
  }

  // --- listing --------------------------------------------------------------

  void populate(Source& s) {
    if (s.populated) return;
    s.populated = true;
    if (s.kind == Source::Kind::LocalDir) {
      std::vector<std::string> names = util::listdir_unicode(s.path);
      // Sorting makes the order of the copy, and of the progress lines, independent of the file
      // system.
      std::sort(names.begin(), names.end());
      size_t i = 0;
      for (const std::string& name : names) {
        progress("examining " + num(++i) + " of " + num(names.size()));
        std::string path = (fs::path(s.path) / name).string();
        struct stat st {};
        // Links are not followed: they, and so link loops, are skipped.
        if (::lstat(path.c_str(), &st) != 0) throw OSError(errno, path);
        Source* child;
        // Anything but a directory or a regular file is left out, though it has already been
        // counted in the progress line.
        if (S_ISDIR(st.st_mode))
          child = new_source(Source::Kind::LocalDir);
        else if (S_ISREG(st.st_mode))
          child = new_source(Source::Kind::LocalFile);
        else
          continue;
        child->path = path;
        child->arg = path;
        s.children.emplace_back(name, child);
        if (child->is_dir()) populate(*child);
      }
      return;
    }
    auto entries = child_entries(s.data);
    size_t i = 0;
    for (auto& [name, entry] : entries) {
      progress("examining " + num(++i) + " of " + num(entries.size()));
      auto& [type, data] = entry;
      std::string rw = text_field(data, "rw_uri"), ro = text_field(data, "ro_uri");
      if (ro.empty()) ro = rw;
      if (type == "filenode") {
        Source* child = new_source(Source::Kind::GridFile);
        child->writecap = rw;
        child->readcap = ro;
        child->is_mutable = mutable_field(data);
        child->arg = s.arg + "/" + name;
        s.children.emplace_back(name, child);
      } else if (type == "dirnode") {
        // A directory already met is linked again instead of being walked again, which ends the
        // recursion when a grid directory leads back to itself. One that came from the command
        // line may not be filled in yet; copy_to_directory fills every directory source before
        // planning.
        Source* child = cached_source(rw, ro);
        if (!child) {
          if (ro.empty())
            throw QuarnError("The node lists " + util::quote_output(name) +
                             " without a capability");
          child = new_source(Source::Kind::GridDir);
          child->writecap = rw;
          child->readcap = ro;
          child->is_mutable = mutable_field(data);
          child->arg = s.arg + "/" + name;
          child->data =
              get_json(cap_url(rw.empty() ? ro : rw), "Error examining source directory").second;
          // Must come before the recursive call: a descendant that links back here has to find
          // this object, or the walk would not end.
          remember_source(child);
          populate(*child);
        }
        s.children.emplace_back(name, child);
      } else {
        // Skipping a node of an unknown type would leave an incomplete copy that looks complete,
        // so the command stops instead.
        throw QuarnError(kUnknownNodes);
      }
    }
  }

  Source* cached_source(const std::string& rw, const std::string& ro) {
    for (const std::string* cap : {&rw, &ro}) {
      if (cap->empty()) continue;
      auto it = source_cache_.find(*cap);
      if (it != source_cache_.end()) return it->second;
    }
    return nullptr;
  }

  // Reads what an existing target directory holds, once.
  void list(TargetDir& t) {
    // A directory still to be made holds nothing, so there is nothing to ask for and `existing`
    // stays empty.
    if (t.listed || !t.exists) return;
    t.listed = true;
    if (t.local) {
      std::vector<std::string> names = util::listdir_unicode(t.path);
      size_t i = 0;
      for (const std::string& name : names) {
        progress("examining " + num(++i) + " of " + num(names.size()));
        std::string path = (fs::path(t.path) / name).string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) throw OSError(errno, path);
        // Writing through a link or into a device could reach outside the target.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
          throw QuarnError("Cannot copy into " + t.display + ": " +
                           util::quote_local_unicode_path(path) +
                           " is neither a file nor a directory");
        t.existing[name].kind = S_ISDIR(st.st_mode) ? Existing::Kind::Dir : Existing::Kind::File;
      }
      return;
    }
    // The root already has its data from classification, so only directories found further down
    // need this lookup.
    if (!t.data) t.data = read_dir(t.writecap, t.readcap, "Error examining target directory");
    auto entries = child_entries(*t.data);
    size_t i = 0;
    for (auto& [name, entry] : entries) {
      progress("examining " + num(++i) + " of " + num(entries.size()));
      auto& [type, data] = entry;
      Existing e;
      if (type == "filenode")
        e.kind = Existing::Kind::File;
      else if (type == "dirnode")
        e.kind = Existing::Kind::Dir;
      else
        throw QuarnError(kUnknownNodes);
      e.is_mutable = mutable_field(data);
      e.writecap = text_field(data, "rw_uri");
      e.readcap = text_field(data, "ro_uri");
      t.existing[name] = std::move(e);
    }
  }

  // --- planning -------------------------------------------------------------

  TargetDir* new_target() {
    targets_.push_back(std::make_unique<TargetDir>());
    return targets_.back().get();
  }

  // Turns the classified target into the top directory of the plan. A missing one is put first in
  // the list of directories to make, ahead of everything below it.
  TargetDir* root_target(const Target& target, const std::string& arg) {
    TargetDir* t = new_target();
    t->local = target.is_local();
    t->path = target.path;
    t->display = t->local ? util::quote_local_unicode_path(arg) : util::quote_output(arg);
    if (target.is_missing()) {
      t->exists = false;
      t->mkdir_url = target.url;
      // Removed so that "?t=mkdir" follows the name of the new directory itself.
      if (t->mkdir_url.ends_with('/')) t->mkdir_url.pop_back();
      to_make_.push_back(t);
    } else if (!t->local) {
      t->writecap = text_field(target.data, "rw_uri");
      t->readcap = text_field(target.data, "ro_uri");
      t->data = remember_dir(target.data);
      // Registered so that a subdirectory linking back to the root resolves to this same object.
      if (!t->writecap.empty()) target_cache_.emplace(t->writecap, t);
    }
    return t;
  }

  // The target directory `name` below `parent`: the existing one, else one
  // to be made.
  TargetDir* child_target(TargetDir& parent, const std::string& name) {
    auto known = parent.subdirs.find(name);
    // Two sources that both hold a directory "docs" are merged into one target; name clashes
    // between their files are found later in check_targets.
    if (known != parent.subdirs.end()) return known->second;
    // The parent must be listed before its entries are searched, or an existing directory would be
    // planned as a new one.
    list(parent);
    TargetDir* t = nullptr;
    auto it = parent.existing.find(name);
    if (it != parent.existing.end()) {
      if (it->second.kind != Existing::Kind::Dir)
        throw Refusal{"cannot copy directory into a file"};
      const Existing& e = it->second;
      // One grid directory linked under two names becomes a single TargetDir, so two files sent to
      // it under the same name are seen as a clash.
      if (!parent.local && !e.writecap.empty()) {
        auto cached = target_cache_.find(e.writecap);
        if (cached != target_cache_.end()) t = cached->second;
      }
      if (!t) {
        t = new_target();
        t->writecap = e.writecap;
        t->readcap = e.readcap;
        if (!t->writecap.empty()) target_cache_.emplace(t->writecap, t);
      }
    } else {
      t = new_target();
      t->exists = false;
      t->parent = &parent;
      t->name = name;
      // The parent was reached first, so it is already in the list if it has to be made.
      // make_directories depends on this order.
      to_make_.push_back(t);
    }
    t->local = parent.local;
    if (t->local) t->path = (fs::path(parent.path) / name).string();
    t->display = parent.local ? util::quote_local_unicode_path(parent.path + "/" + name)
                              : parent.display + "/" + util::quote_output(name, false);
    parent.subdirs.emplace(name, t);
    return t;
  }

  void add_file(TargetDir& t, const std::string& name, const Source* s) {
    // The first file puts the directory on the write list, so it appears there once. A directory
    // that gets no files is absent, but is still made when it is in to_make_.
    if (t.files.empty()) targetmap_.push_back(&t);
    t.files.emplace_back(name, s);
    ++file_count_;
  }

  // Every file below `s` into `t`, every subdirectory into the child
  // directory of its name.
  void assign_targets(TargetDir& t, Source& s) {
    // A grid directory may hold itself further down: such a tree has no end.
    if (!on_path_.insert(&s).second)
      throw Refusal{"cannot copy " + util::quote_output(s.arg) + ": it holds itself"};
    for (auto& [name, child] : s.children) {
      if (child->is_dir())
        assign_targets(*child_target(t, name), *child);
      else
        add_file(t, name, child);
    }
    // Only the current path from the top is remembered: a directory reached through two separate
    // branches is copied into both, while one found inside itself is refused.
    on_path_.erase(&s);
  }

  // Refuses, before anything is written, a copy that would give one name
  // to two files, replace a directory by a file, or change a read-only
  // grid directory.
  void check_targets() {
    for (TargetDir* t : targetmap_) {
      // child_target lists only the parent, so an existing directory that receives files may not
      // have been read yet.
      list(*t);
      std::set<std::string> names;
      for (const auto& [name, source] : t->files) {
        auto e = t->existing.find(name);
        // Looks at directories planned in this run as well as those already there, so a file "x"
        // from one source clashes with a directory "x" from another.
        bool directory_there = t->subdirs.contains(name) ||
                               (e != t->existing.end() && e->second.kind == Existing::Kind::Dir);
        if (!names.insert(name).second || directory_there)
          throw Refusal{
              "cannot copy multiple files with the same name into the same target "
              "directory"};
      }
    }
    // A directory still to be made counts as writable; what matters for it is its parent, which
    // the last loop checks.
    auto writable = [](const TargetDir& t) { return t.local || !t.exists || !t.writecap.empty(); };
    for (TargetDir* t : targetmap_)
      if (!writable(*t)) throw Refusal{"cannot copy into the read-only directory " + t->display};
    // Needed apart from the loop above because a parent may receive only a new subdirectory and no
    // files, and so not be on the write list.
    for (TargetDir* t : to_make_)
      if (t->parent && !writable(*t->parent))
        throw Refusal{"cannot copy into the read-only directory " + t->parent->display};
  }

  // --- writing --------------------------------------------------------------

  void make_directories() {
    for (TargetDir* t : to_make_) {
      if (t->local) {
        std::error_code ec;
        fs::create_directories(t->path, ec);
        if (ec) throw OSError(ec.value(), t->path);
        continue;
      }
      std::string url =
          t->parent ? cap_url(t->parent->writecap) + "/" + url_quote(t->name) : t->mkdir_url;
      HttpResponse resp = do_http("POST", url + "?t=mkdir");
      // Both 200 and 201 are taken as success, here and for the uploads.
      if (resp.status() != 200 && resp.status() != 201) throw HTTPError("Error during mkdir", resp);
      // White space around the capability is removed; the characters are copied into the string
      // before the temporary answer body goes away.
      t->writecap = strip(resp.read().as_chars());
      t->readcap = read_cap_of(t->writecap);
      target_cache_.emplace(t->writecap, t);
    }
  }

  // A source's content as a request body: a local file is sent from disk, a
  // download is spooled first, since a body is sent with its length.
  struct Body {
    std::ifstream file;
    std::optional<SpooledInput> spooled;
    Bytes bytes;
    bool use_file = false;
    // Call it once: the plain bytes are moved out, and for a local file the result points into
    // this object, which must therefore outlive the request.
    RequestBody get() {
      if (use_file) return &file;
      if (spooled) return spooled->body();
      return std::move(bytes);
    }
  };

  HttpResponse download(const Source& s) {
    HttpResponse resp = do_http("GET", cap_url(s.readcap));
    if (resp.status() != 200) throw HTTPError("Error during GET", resp);
    return resp;
  }

  void open_body(const Source& s, Body& body) {
    if (s.kind == Source::Kind::LocalFile) {
      body.file.open(s.path, std::ios::binary);
      if (!body.file) throw OSError(errno, s.path);
      body.use_file = true;
    } else if (caps_only_) {
      body.bytes = Bytes(s.readcap);
    } else {
      // The answer is handed over in blocks of up to 32768 bytes, with an empty block at its end.
      HttpResponse resp = download(s);
      body.spooled.emplace([&resp] { return resp.read(kCopyBlock); });
    }
  }

  void write_local(const Source& s, const std::string& path) {
    if (s.kind == Source::Kind::LocalFile) {
      std::ifstream in(s.path, std::ios::binary);
      if (!in) throw OSError(errno, s.path);
      LocalTarget out(path);
      std::vector<char> block(kCopyBlock);
      // The last read comes up short and fails, yet its bytes count. For 40000 bytes the first
      // read gives 32768, the second fails with 7232, and the third gives 0 and ends the loop.
      while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        out.write(BytesView(std::string_view(block.data(), static_cast<size_t>(in.gcount()))));
      // Reaching the end also stops the loop, so a real read error is told apart here, before the
      // target is committed.
      if (in.bad()) throw OSError(EIO, s.path);
      out.commit();
    } else if (caps_only_) {
      LocalTarget out(path);
      out.write(Bytes(s.readcap));
      out.commit();
    } else {
      // The request comes before the target is opened, so a refused download is reported without
      // touching the local path.
      HttpResponse resp = download(s);
      LocalTarget out(path);
      for (Bytes b; !(b = resp.read(kCopyBlock)).empty();) out.write(b);
      // Reached only when the whole body has been read: a body that is cut short throws from read
      // and skips the commit.
      out.commit();
    }
  }

  // PUT of the source to `url`; the answer's body.
  Bytes put(const Source& s, const std::string& url) {
    // Lives until the request has been sent, because the request body may point into it.
    Body body;
    open_body(s, body);
    HttpResponse resp = do_http("PUT", url, body.get());
    if (resp.status() != 200 && resp.status() != 201) throw HTTPError("Error during PUT", resp);
    return resp.read();
  }

  void copy_file_to_target(const Source& s, const Target& target) {
    if (target.is_local())
      write_local(s, target.path);
    else
      put(s, target.url);
  }

  void write_into(TargetDir& t, const std::string& name, const Source& s) {
    if (t.local) {
      write_local(s, (fs::path(t.path) / name).string());
      return;
    }
    auto e = t.existing.find(name);
    // Needs both the flag and a write capability. Other names, new or already present, take the
    // path below and are linked to a newly uploaded file.
    if (e != t.existing.end() && e->second.is_mutable && !e->second.writecap.empty()) {
      // A mutable file of that name is overwritten in place and keeps its
      // capability.
      put(s, cap_url(t.writecap) + "/" + url_quote(name));
      return;
    }
    // The upload goes to the node without a place in a directory; the capability it returns is
    // kept until finish() links it.
    t.new_children.emplace_back(name, strip(put(s, nodeurl_ + "uri").as_chars()));
  }

  void finish(TargetDir& t) {
    // Nothing is left to link for a local directory, or when each file overwrote a mutable one in
    // place.
    if (t.local || t.new_children.empty()) return;
    Json children = Json::object();
    // Builds one object for all new files, such as {"a.txt": ["filenode", {"rw_uri": "..."}]}, so
    // a directory is changed by one request instead of one for each file.
    for (const auto& [name, cap] : t.new_children)
      children[name] = Json::array({"filenode", Json{{"rw_uri", cap}}});
    HttpResponse resp = do_http("POST", cap_url(t.writecap) + "?t=set_children",
                                Bytes(platform::structlog::dumps(children)));
    if (resp.status() != 200 && resp.status() != 201) throw HTTPError("Error during POST", resp);
    // The content is not used, but reading to the end reports an answer that is cut short.
    resp.read();
  }

  // Runs the phases in an order that must hold: read every tree, assign, check, make directories,
  // write. Up to check_targets there are only reads, so a refusal leaves both sides as they were.
  void copy_to_directory(const std::vector<Source*>& sources, const Target& target,
                         const std::string& target_arg) {
    TargetDir* root = root_target(target, target_arg);
    for (Source* s : sources)
      if (s->is_dir()) populate(*s);
    // Reads the target before any planning, so a listing that cannot be used stops the copy early.
    list(*root);

    size_t file_sources = 0, dir_sources = 0;
    for (const Source* s : sources) ++(s->is_dir() ? dir_sources : file_sources);
    progress("attaching sources to targets, " + num(file_sources) + " files / " + num(dir_sources) +
             " dirs in root");
    // A file goes into the root under its name, which try_copy has made sure of. A named directory
    // gets a subdirectory of that name, and an unnamed one pours its contents into the root.
    for (Source* s : sources) {
      if (!s->is_dir())
        add_file(*root, *s->name, s);
      else if (s->name)
        assign_targets(*child_target(*root, *s->name), *s);
      else
        assign_targets(*root, *s);
    }
    progress("targets assigned, " + num(targetmap_.size()) + " dirs, " + num(file_count_) +
             " files");
    check_targets();
    make_directories();

    progress("starting copy, " + num(file_count_) + " files, " + num(targetmap_.size()) +
             " directories");
    size_t files_done = 0, dirs_done = 0;
    for (TargetDir* t : targetmap_) {
      for (const auto& [name, s] : t->files) {
        write_into(*t, name, *s);
        progress(num(++files_done) + "/" + num(file_count_) + " files, " + num(dirs_done) + "/" +
                 num(targetmap_.size()) + " directories");
      }
      // Runs after the directory's last file. If an upload fails before this, the new files sent
      // for this directory are not linked, while directories finished earlier keep theirs.
      finish(*t);
      progress(num(++dirs_done) + "/" + num(targetmap_.size()) + " directories");
    }
  }

  CpOptions& o_;
  std::string nodeurl_;
  int verbosity_;
  bool recursive_, caps_only_;
  std::deque<std::unique_ptr<Source>> sources_;
  std::deque<std::unique_ptr<TargetDir>> targets_;
  // The directory cache: a grid directory reached twice, by either of its
  // capabilities, is read once, and made into one source or target object.
  std::map<std::string, Json> listings_;
  // Points at objects owned by sources_, under both capabilities of a directory.
  std::map<std::string, Source*> source_cache_;
  // Keyed by write capability only, so read-only directories are not shared; they are refused if
  // the plan would change them.
  std::map<std::string, TargetDir*> target_cache_;
  std::set<const Source*> on_path_;
  std::vector<TargetDir*> targetmap_;  // directories receiving files, in order
  std::vector<TargetDir*> to_make_;    // directories to make, parents first
  size_t file_count_ = 0;
};

int cp(platform::options::Options& options) {
  // A reference cast throws when the option set is of another type, so this handler must be paired
  // with the factory in cp_command.
  CpOptions& o = dynamic_cast<CpOptions&>(options);
  Copier copier(o);
  try {
    return copier.try_copy();
  } catch (const QuarnError& e) {
    // The type name goes to standard error ahead of the message, and only with --verbose.
    if (copier.verbosity() >= 2) o.err() << e.type_name() << "\n\n";
    e.display(o.err());
    return 1;
  } catch (const OSError& e) {
    // A local file that cannot be read or written ends the copy where it is.
    o.err() << "error: " << e.message() << "\n";
    return 1;
  }
}

}  // namespace

bool usable_child_name(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; built from the literal alone, the view
  // would end before it and hold only the slash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Command cp_command() {
  Command c;
  c.name = "cp";
  c.help = "Copy one or more files or directories.";
  c.make_options = [] { return std::make_unique<CpOptions>(); };
  // Registered as a blocking handler because the HTTP client and the file access wait in place,
  // which would stall the event loop.
  c.on_worker = cp;
  return c;
}

}  // namespace orvanta::scripts
