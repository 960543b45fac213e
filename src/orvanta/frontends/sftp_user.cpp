/*
 * Serves one logged-in user's SFTP requests on a tree of directory and file nodes. A request
 * builds its log text and hands a coroutine with the real work to answer(); that work turns the
 * client's path into names, starts at the user's root or at a capability after /uri/, and finds
 * the parent directory. Files opened for writing or creation are kept in by_path_, for this user,
 * and in all_open_->by_direntry, shared through a pointer. Opening, renaming, removing and
 * attribute calls consult these tables as well as the directory, since a file may exist only as an
 * open handle. Other requests can run at each co_await, so loops that await go over copied lists.
 */
#include "orvanta/frontends/sftp_user.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <ctime>

#include "orvanta/dirnode.h"
#include "orvanta/errors.h"
#include "orvanta/util/log.h"
#include "orvanta/util/unicode_text.h"
#include "platform/clock/clock.h"

// GCC 12 takes the frames of coroutines for mismatched new/delete pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::frontends {

using boost::asio::awaitable;

namespace {

constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
constexpr std::string_view kStatvfs = "statvfs@openssh.com";
constexpr std::string_view kFstatvfs = "fstatvfs@openssh.com";

bool is_dir(const NodePtr& node) {
  return std::dynamic_pointer_cast<IDirectoryNode>(node) != nullptr;
}

// Gives null for a null node as well as for a node that is not a directory; make_file relies on
// this when a file has no parent.
DirectoryNodePtr as_dir(const NodePtr& node) {
  return std::dynamic_pointer_cast<IDirectoryNode>(node);
}

// Most significant byte first: 1024 is appended as 00 00 00 00 00 00 04 00.
void append_u64(Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 4-byte big-endian length and that many bytes from `pos`.
std::optional<Bytes> take_string(BytesView data, size_t& pos) {
  // `pos` never passes the end, because both advances follow a length check, so the unsigned
  // subtraction cannot wrap. The bytes 00 00 00 02 61 62 give "ab" and leave `pos` at 6.
  if (data.size() - pos < 4) return std::nullopt;
  uint64_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | data[pos + i];
  pos += 4;
  // Comparing `n` with what is left, rather than `pos + n` with the size, keeps a huge length from
  // overflowing the sum. On this failure `pos` already stands behind the length field.
  if (data.size() - pos < n) return std::nullopt;
  Bytes out(data.substr(pos, static_cast<size_t>(n)));
  pos += static_cast<size_t>(n);
  return out;
}

// A missing key or file is no error, so callers may remove the same file twice. A list that
// becomes empty takes its key with it, which keeps the table from collecting dead paths.
void remove_from(std::map<Bytes, OpenFileList>& table, const Bytes& key,
                 const std::shared_ptr<GeneralSFTPFile>& file) {
  auto it = table.find(key);
  if (it == table.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), file), list.end());
  if (list.empty()) table.erase(it);
}

void add_to(std::map<Bytes, OpenFileList>& table, const Bytes& key,
            const std::shared_ptr<GeneralSFTPFile>& file) {
  auto& list = table[key];
  // A file is listed at most once per key, however often it is added.
  if (std::find(list.begin(), list.end(), file) == list.end()) list.push_back(file);
}

// True just for a JSON boolean true. Metadata that is no object, a missing key and a value of
// another type all count as false.
bool metadata_flag(const Metadata& m, const char* key) {
  if (!m.is_object()) return false;
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

// What the server sees of a handle: every answer converted to a status and
// logged with the user and path.
class AnsweringFile final : public ISFTPFile {
 public:
  AnsweringFile(std::shared_ptr<ISFTPFile> file, std::string prefix)
      : file_(std::move(file)), prefix_(std::move(prefix)) {}

  // Reads and writes come by the thousand: their lines are written only
  // when logged, from their parts. Each call hands back the answer's own
  // coroutine rather than awaiting it in one more of its own.
  awaitable<Bytes> readChunk(uint64_t offset, uint32_t length) override {
    // The lambda reads prefix_ through `this`, so this object has to stay alive until the returned
    // coroutine has finished.
    auto req = [this, offset, length](std::string& out) {
      chunk_request(out, "readChunk", offset,
                    [length](std::string& o) { append_decimal(o, length); });
    };
    return answer<Bytes>(
        req, file_->readChunk(offset, length),
        [](std::string& out, const Bytes& d) { append_data_description(out, d.size()); });
  }
  awaitable<void> writeChunk(uint64_t offset, Bytes data) override {
    // The size is captured here, in a statement before the one that moves `data` away; read later,
    // it would describe the moved-from buffer.
    auto req = [this, offset, size = data.size()](std::string& out) {
      chunk_request(out, "writeChunk", offset,
                    [size](std::string& o) { append_data_description(o, size); });
    };
    return answer<void>(req, file_->writeChunk(offset, std::move(data)));
  }
  awaitable<void> close() override { return answer<void>(prefix_ + " close()", file_->close()); }
  awaitable<SFTPAttrs> getAttrs() override {
    return answer<SFTPAttrs>(prefix_ + " getAttrs()", file_->getAttrs(),
                             [](const SFTPAttrs& a) { return to_string(a); });
  }
  awaitable<void> setAttrs(SFTPAttrs attrs) override {
    // The text is built in its own statement because `attrs` is moved in the next one, where the
    // order of evaluating the arguments is not fixed.
    std::string req = prefix_ + " setAttrs(" + to_string(attrs) + ")";
    return answer<void>(std::move(req), file_->setAttrs(std::move(attrs)));
  }

 private:
  // "<prefix> <call>(<offset>, <second>)", `second` appending its argument.
  template <typename Second>
  void chunk_request(std::string& out, std::string_view call, uint64_t offset,
                     const Second& second) const {
    // With offset 4096 and length 512 a read becomes "<prefix> readChunk(4096, 512)". The text is
    // appended piece by piece to the caller's string, without temporary strings for the parts.
    out += prefix_;
    out += ' ';
    out += call;
    out += '(';
    append_decimal(out, offset);
    out += std::string_view(", ");
    second(out);
    out += ')';
  }

  std::shared_ptr<ISFTPFile> file_;
  std::string prefix_;
};

}  // namespace

std::shared_ptr<ISFTPFile> answering_file(std::shared_ptr<ISFTPFile> file, std::string prefix) {
  return std::make_shared<AnsweringFile>(std::move(file), std::move(prefix));
}

// --- paths -------------------------------------------------------------------------------

std::vector<std::string> path_from_string(BytesView path) {
  std::string_view p = path.as_chars();
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string> names;
  // Splitting an empty string would yield one empty name, so the root has to be answered here with
  // no names at all.
  if (p.empty() || p == ".") return names;
  size_t start = 0;
  while (true) {
    size_t end = p.find('/', start);
    std::string_view part = p.substr(start, end == std::string_view::npos ? end : end - start);
    // ".." drops the name before it and does nothing at the top, so "/a/../../b" gives just "b".
    // This is done on the text alone, without looking at any node.
    if (part == "..") {
      if (!names.empty()) names.pop_back();
    } else if (part != ".") {
      // Each name is checked when it is reached, so a part that is not UTF-8 fails the request
      // even if a later ".." would have dropped it.
      if (!util::is_valid_utf8(part))
        throw SFTPError(FX_NO_SUCH_FILE, "path could not be decoded as UTF-8");
      names.emplace_back(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return names;
}

// Together with path_from_string this gives one spelling per path, which by_path_ needs for its
// keys: "a/b/" and "/a/./b" both become "/a/b". No names give "/".
Bytes path_to_string(const std::vector<std::string>& names) {
  std::string out = "/";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += "/";
    out += names[i];
  }
  return to_bytes(out);
}

// A capability in a path grants access to its object, so log texts show a placeholder instead.
// "/uri/X/docs" has start 1 and cap 5 and becomes "/uri/[CENSORED]/docs"; a path that does not
// begin with uri/ after its slashes comes back unchanged.
std::string censored_path(BytesView path) {
  std::string p(path.as_chars());
  size_t start = p.find_first_not_of('/');
  if (start == std::string::npos || p.compare(start, 4, "uri/") != 0) return p;
  size_t cap = start + 4;
  size_t end = p.find('/', cap);
  return p.substr(0, cap) + "[CENSORED]" + (end == std::string::npos ? "" : p.substr(end));
}

std::string long_name(const std::string& name, const SFTPAttrs& attrs, double now) {
  uint32_t perms = attrs.permissions.value_or(0);
  std::string mode;
  if (S_ISDIR(perms))
    mode = "d";
  else if (S_ISREG(perms))
    mode = "-";
  else
    mode = "?";
  const char* rwx = "rwx";
  // Bits 8 to 0 are the three rwx groups, and (8 - bit) % 3 picks the letter: bit 8 gives r, bit 7
  // w, bit 6 x, bit 5 r again. Permissions 0100644 therefore read "-rw-r--r--".
  for (int bit = 8; bit >= 0; --bit) mode += (perms & (1u << bit)) ? rwx[(8 - bit) % 3] : '-';

  std::string when;
  if (attrs.mtime) {
    std::time_t t = static_cast<std::time_t>(*attrs.mtime);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    // As in ls, a time more than 26 weeks old (15724800 seconds) or more than a day ahead is shown
    // with its year instead of the hour. The day of tolerance keeps a slightly fast clock from
    // changing the format.
    double age = now - static_cast<double>(*attrs.mtime);
    const char* fmt = (age > 26 * 7 * 86400.0 || age < -86400.0) ? "%b %d  %Y " : "%b %d %H:%M ";
    std::strftime(buf, sizeof buf, fmt, &tm);
    when = buf;
  } else {
    when = "Jan 01  1970 ";
  }
  char line[128];
  // The fixed part fits the buffer even for the largest size: 10 for the mode, 24 up to the second
  // name column's end, 20 digits and a space make 55 characters. The name is appended outside the
  // buffer, so its length does not matter.
  std::snprintf(line, sizeof line, "%s%5d %-9s%-9s%8llu ", mode.c_str(), 1, "quarn", "quarn",
                static_cast<unsigned long long>(attrs.size.value_or(0)));
  return line + when + name;
}

// --- the handler -------------------------------------------------------------------------

std::shared_ptr<SFTPUserHandler> SFTPUserHandler::make(NodeFactory make_node, NodePtr root,
                                                       std::string username, Bytes convergence,
                                                       std::shared_ptr<OpenFiles> all_open,
                                                       platform::clock::Clock& clock,
                                                       std::string tempdir) {
  // The handler must be owned by a shared_ptr, since close_notify() takes weak_from_this(), which
  // is empty for an object owned in another way.
  return std::shared_ptr<SFTPUserHandler>(
      new SFTPUserHandler(std::move(make_node), std::move(root), std::move(username),
                          std::move(convergence), std::move(all_open), clock, std::move(tempdir)));
}

SFTPUserHandler::SFTPUserHandler(NodeFactory make_node, NodePtr root, std::string username,
                                 Bytes convergence, std::shared_ptr<OpenFiles> all_open,
                                 platform::clock::Clock& clock, std::string tempdir)
    : make_node_(std::move(make_node)),
      root_(std::move(root)),
      username_(std::move(username)),
      convergence_(std::move(convergence)),
      all_open_(std::move(all_open)),
      clock_(clock),
      tempdir_(std::move(tempdir)) {}

std::shared_ptr<GeneralSFTPFile> SFTPUserHandler::new_file(const Bytes& userpath, uint32_t flags,
                                                           GeneralSFTPFile::CloseNotify notify) {
  auto file =
      GeneralSFTPFile::make(userpath, flags, std::move(notify), convergence_, clock_, tempdir_);
  // The key encoding is set before the file is handed out, and so before make_file calls open() on
  // it.
  if (key_encoding_) file->set_key_encoding(*key_encoding_);
  return file;
}

// Builds a text like "alice getAttrs('/a', followLinks=True)". Only `path` is censored here; a
// caller that puts a second path into `rest` has to censor it first, as renameFile and makeLink
// do.
std::string SFTPUserHandler::request(std::string_view op, BytesView path, std::string rest) const {
  std::string out = username_ + " " + std::string(op) + "(" + repr(censored_path(path));
  if (!rest.empty()) out += ", " + rest;
  return out + ")";
}

std::pair<NodePtr, std::vector<std::string>> SFTPUserHandler::get_root(
    const std::vector<std::string>& names) {
  // The names uri, C, a, b give the node for C and the rest a, b. A first name "uri" is taken this
  // way every time, so a child of that name in the user's root cannot be reached by path.
  if (!names.empty() && names[0] == "uri") {
    if (names.size() < 2)
      throw SFTPError(FX_NO_SUCH_FILE, "a capability must follow /uri/ in the path");
    NodePtr node = make_node_(to_bytes(names[1]));
    return {node, std::vector<std::string>(names.begin() + 2, names.end())};
  }
  return {root_, names};
}

// An empty second value means that the path named a starting node itself, and the first value is
// that node. Otherwise the first is the parent and the second the child's name; the child is not
// looked up and may not exist, and the parent may turn out not to be a directory.
awaitable<std::pair<NodePtr, std::optional<std::string>>> SFTPUserHandler::get_parent_or_node(
    const std::vector<std::string>& names) {
  auto [root, path] = get_root(names);
  if (path.empty()) co_return std::make_pair(root, std::optional<std::string>());
  auto [parent, childname] = co_await parent_of(root, std::move(path));
  co_return std::make_pair(parent, std::optional<std::string>(childname));
}

awaitable<std::pair<NodePtr, std::string>> SFTPUserHandler::parent_of(
    NodePtr root, std::vector<std::string> path) {
  // `path` must hold at least one name. For a, b, c.txt the child is "c.txt" and the walk covers
  // a, b; with a single name the root is the parent and no lookup takes place.
  std::string childname = path.back();
  path.pop_back();
  NodePtr parent = root;
  if (!path.empty()) {
    auto dir = as_dir(root);
    if (!dir) throw NoSuchChildError(path.front());
    parent = co_await dir->get_child_at_path(path);
  }
  co_return std::make_pair(parent, childname);
}

// --- the tables ---------------------------------------------------------------------------

GeneralSFTPFile::CloseNotify SFTPUserHandler::close_notify() {
  // The handler's table owns the file and the file holds this callback, so a strong pointer to the
  // handler would close a cycle that keeps all three alive. The shared table is held strongly,
  // because it has to be cleaned up even after the handler is gone.
  std::weak_ptr<SFTPUserHandler> weak = weak_from_this();
  std::shared_ptr<OpenFiles> all = all_open_;
  return [weak, all](std::shared_ptr<GeneralSFTPFile> file) {
    if (auto d = file->get_direntry()) remove_from(all->by_direntry, *d, file);
    // Another user's rename may have moved it: its path here is found by
    // identity.
    auto self = weak.lock();
    if (!self) return;
    // The iterator is advanced by hand: erase() returns the next entry, and std::next would be
    // invalid on an erased one.
    for (auto it = self->by_path_.begin(); it != self->by_path_.end();) {
      auto& list = it->second;
      list.erase(std::remove(list.begin(), list.end(), file), list.end());
      it = list.empty() ? self->by_path_.erase(it) : std::next(it);
    }
  };
}

void SFTPUserHandler::add_open(const Bytes& userpath,
                               const std::shared_ptr<GeneralSFTPFile>& file) {
  add_to(by_path_, userpath, file);
}

void SFTPUserHandler::add_open_direntry(const std::optional<Bytes>& direntry,
                                        const std::shared_ptr<GeneralSFTPFile>& file) {
  // A file without a direntry, such as one opened straight from a capability, is not entered in
  // the shared table.
  if (direntry) add_to(all_open_->by_direntry, *direntry, file);
}

void SFTPUserHandler::remove_open(const Bytes& userpath,
                                  const std::shared_ptr<GeneralSFTPFile>& file) {
  // The file is removed under the direntry it reports now, so this has to run before anything
  // changes that direntry; otherwise the old key would keep the file.
  if (auto d = file->get_direntry()) remove_from(all_open_->by_direntry, *d, file);
  remove_from(by_path_, userpath, file);
}

// Returns a copy of the union of both tables, each file once: handles of any user on the same
// direntry first, then this user's handles on the path. Callers can await between elements while
// the tables change.
OpenFileList SFTPUserHandler::lookup_open(const std::optional<Bytes>& direntry,
                                          const Bytes& userpath) const {
  OpenFileList out;
  if (direntry) {
    if (auto it = all_open_->by_direntry.find(*direntry); it != all_open_->by_direntry.end())
      out = it->second;
  }
  if (auto it = by_path_.find(userpath); it != by_path_.end())
    for (const auto& f : it->second)
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  return out;
}

// The parameters are references held across awaits, so the call has to be awaited while its
// arguments live. `ignore` leaves out the file being opened, which do_open has already put in
// by_path_ although open() has not yet been called on it.
awaitable<void> SFTPUserHandler::sync_open(const std::optional<Bytes>& direntry,
                                           const Bytes& userpath,
                                           const std::shared_ptr<GeneralSFTPFile>& ignore) {
  for (const auto& f : lookup_open(direntry, userpath))
    if (f != ignore) co_await f->sync();
}

awaitable<bool> SFTPUserHandler::rename_open(const Bytes& from_userpath, const NodePtr& from_parent,
                                             const std::string& from_name, const Bytes& to_userpath,
                                             const NodePtr& to_parent, const std::string& to_name,
                                             bool overwrite) {
  auto from_direntry = _direntry_for(from_parent, from_name);
  auto to_direntry = _direntry_for(to_parent, to_name);
  // This test comes before any change, so a refused rename leaves both tables as they were. An
  // open handle counts as an existing target even when the directory has no such child.
  if (!overwrite && !lookup_open(to_direntry, to_userpath).empty())
    throw SFTPError(FX_PERMISSION_DENIED, "cannot rename to existing path " + to_text(to_userpath));
  OpenFileList moving;
  OpenFileList mine;
  // The lists are copied before their keys are erased. `mine` remembers which handles belong to
  // this user, since `moving` may also hold those of others.
  if (auto it = by_path_.find(from_userpath); it != by_path_.end()) {
    mine = it->second;
    by_path_.erase(it);
  }
  if (from_direntry) {
    if (auto it = all_open_->by_direntry.find(*from_direntry); it != all_open_->by_direntry.end()) {
      moving = it->second;
      all_open_->by_direntry.erase(it);
    }
  }
  for (const auto& f : mine)
    if (std::find(moving.begin(), moving.end(), f) == moving.end()) moving.push_back(f);
  for (const auto& f : moving) {
    // The order matters: out of the shared table under the old direntry, then rename(), then back
    // in under the direntry the file reports afterwards.
    if (auto d = f->get_direntry()) remove_from(all_open_->by_direntry, *d, f);
    f->rename(to_userpath, as_dir(to_parent), to_name);
    add_open_direntry(f->get_direntry(), f);
    // Another user's handle stays in that user's table only.
    if (std::find(mine.begin(), mine.end(), f) != mine.end()) add_open(to_userpath, f);
  }
  // No await occurs above this point, so no other request on the loop thread can see half-moved
  // tables. The syncs wait until every handle has its new name.
  for (const auto& f : moving) co_await f->sync();
  co_return !moving.empty();
}

awaitable<bool> SFTPUserHandler::abandon_open(const std::optional<Bytes>& direntry,
                                              const Bytes& userpath) {
  OpenFileList files = lookup_open(direntry, userpath);
  for (const auto& f : files) {
    f->abandon();
    // A handle may be filed under its own path or under the one asked for, so both are cleared;
    // removing an absent entry does nothing.
    remove_open(f->get_userpath(), f);
    remove_open(userpath, f);
  }
  // All files are abandoned and out of the tables before the first await, so a request that runs
  // meanwhile no longer finds them.
  for (const auto& f : files) co_await f->sync();
  co_return !files.empty();
}

void SFTPUserHandler::logout() {
  // The table is moved out first, so that a change to by_path_ while files are abandoned cannot
  // disturb this loop. clear() puts the moved-from map into a known state.
  auto tables = std::move(by_path_);
  by_path_.clear();
  for (auto& [path, files] : tables)
    for (const auto& f : files) {
      f->abandon();
      if (auto d = f->get_direntry()) remove_from(all_open_->by_direntry, *d, f);
    }
  log::msg(username_ + " logout", {{"facility", "quarn.sftp"}, {"level", log::OPERATIONAL}});
}

// --- opening files ------------------------------------------------------------------------

awaitable<std::shared_ptr<ISFTPFile>> SFTPUserHandler::openFile(Bytes path, uint32_t flags,
                                                                SFTPAttrs attrs) {
  // Both texts are made before `path` is moved into do_open. The prefix goes to the wrapper, so
  // later reads, writes and the close are logged with user and path.
  std::string req =
      request("openFile", path, "flags=" + std::to_string(flags) + ", attrs=" + to_string(attrs));
  std::string prefix = username_ + " " + repr(censored_path(path));
  auto file = co_await answer<std::shared_ptr<ISFTPFile>>(
      req, do_open(std::move(path), flags, std::move(attrs)));
  co_return answering_file(std::move(file), std::move(prefix));
}

awaitable<std::shared_ptr<ISFTPFile>> SFTPUserHandler::do_open(Bytes path, uint32_t flags,
                                                               SFTPAttrs attrs) {
  if (!(flags & (FXF_READ | FXF_WRITE)))
    throw SFTPError(FX_BAD_MESSAGE,
                    "invalid file open flags: at least one of FXF_READ and FXF_WRITE must be set");
  if ((flags & FXF_EXCL) && !(flags & FXF_CREAT))
    throw SFTPError(FX_BAD_MESSAGE,
                    "invalid file open flags: FXF_EXCL cannot be set without FXF_CREAT");
  std::vector<std::string> names = path_from_string(path);
  if (names.empty()) throw SFTPError(FX_NO_SUCH_FILE, "path cannot be empty");
  Bytes userpath = path_to_string(names);

  std::shared_ptr<GeneralSFTPFile> file;
  // CREAT counts as writing even together with READ alone, because it can bring a file into being.
  // The file is registered before the first await, so that requests arriving during the lookups
  // below already find it by path.
  if (flags & (FXF_WRITE | FXF_CREAT)) {
    file = new_file(userpath, flags, close_notify());
    add_open(userpath, file);
  }
  // Successful paths return from inside the try block; every failure lands behind it, where the
  // file registered above is taken out again before the exception goes on.
  std::exception_ptr failure;
  try {
    Metadata desired = _attrs_to_metadata(attrs);
    auto [root, rest] = get_root(names);
    if (root->is_unknown())
      throw SFTPError(FX_PERMISSION_DENIED,
                      "cannot open an unknown cap (or child of an unknown object). Upgrading the "
                      "gateway to a later Quarn-Vesk version may help");
    // The path was /uri/ and a capability with nothing after it, so there is neither a parent nor
    // a name. CREAT has nothing to create here, and EXCL must fail since the object already
    // exists.
    if (rest.empty()) {
      if (!std::dynamic_pointer_cast<IFileNode>(root))
        throw SFTPError(FX_PERMISSION_DENIED, "cannot open a directory cap");
      if ((flags & FXF_WRITE) && root->is_readonly())
        throw SFTPError(FX_PERMISSION_DENIED,
                        "cannot write to a non-writeable filecap without a parent directory");
      if (flags & FXF_EXCL)
        throw SFTPError(FX_FAILURE, "cannot create a file exclusively when it already exists");
      Metadata metadata = update_metadata(std::nullopt, desired, clock_.now());
      // With no parent directory in which the file could be replaced, it is judged like a child of
      // a read-only one.
      metadata["no-write"] = _no_write(true, root, metadata);
      co_return co_await make_file(userpath, flags, nullptr, std::nullopt, root,
                                   std::move(metadata), file);
    }
    auto [parent, childname] = co_await parent_of(root, rest);
    if (parent->is_unknown())
      throw SFTPError(FX_PERMISSION_DENIED,
                      "cannot open a child of an unknown object. Upgrading the gateway to a later "
                      "Quarn-Vesk version may help");
    auto dir = as_dir(parent);
    if (!dir) throw NoSuchChildError(childname);
    bool parent_readonly = parent->is_readonly();

    std::optional<std::pair<NodePtr, Metadata>> found;
    if (flags & FXF_EXCL) {
      if (parent_readonly)
        throw SFTPError(FX_FAILURE,
                        "cannot create a file exclusively when the parent directory is read-only");
      // The name is claimed in the directory itself and then read back, so the checks below treat
      // the new entry like any other child.
      co_await dir->set_uri(childname, std::nullopt, "URI:LIT:"_b, desired, false);
      found = co_await dir->get_child_and_metadata(childname);
    } else {
      // A missing child is not yet an error: `found` stays empty and the CREAT flag decides below.
      try {
        found = co_await dir->get_child_and_metadata(childname);
      } catch (const NoSuchChildError&) {
      }
    }
    if (found) {
      auto& [child, stored] = *found;
      Metadata metadata = update_metadata(stored, desired, clock_.now());
      // The flag is worked out from the stored metadata, not the merged one, so attributes sent
      // with this open that ask for a read-only file do not refuse the open itself.
      metadata["no-write"] = _no_write(parent_readonly, child, stored);
      if (child->is_unknown())
        throw SFTPError(FX_PERMISSION_DENIED,
                        "cannot open an unknown cap. Upgrading the gateway to a later Quarn-Vesk "
                        "version may help");
      if (is_dir(child))
        throw SFTPError(FX_PERMISSION_DENIED, "cannot open a directory as if it were a file");
      if ((flags & FXF_WRITE) && metadata_flag(metadata, "no-write"))
        throw SFTPError(FX_PERMISSION_DENIED, "cannot open a non-writeable file for writing");
      co_return co_await make_file(userpath, flags, parent, childname, child, std::move(metadata),
                                   file);
    }
    if (!(flags & FXF_CREAT))
      throw SFTPError(FX_NO_SUCH_FILE,
                      "the file does not exist, and was not opened with the creation (CREAT) flag");
    if (parent_readonly)
      throw SFTPError(FX_PERMISSION_DENIED,
                      "cannot create a file when the parent directory is read-only");
    Metadata metadata = update_metadata(std::nullopt, desired, clock_.now());
    // A null node tells make_file that the child does not exist yet; the parent and name say where
    // it belongs.
    co_return co_await make_file(userpath, flags, parent, childname, nullptr, std::move(metadata),
                                 file);
  } catch (...) {
    failure = std::current_exception();
  }
  // `file` is null for a plain read, which was never registered.
  if (file) remove_open(userpath, file);
  std::rethrow_exception(failure);
}

awaitable<std::shared_ptr<ISFTPFile>> SFTPUserHandler::make_file(
    const Bytes& userpath, uint32_t flags, const NodePtr& parent,
    const std::optional<std::string>& name, const NodePtr& node, Metadata metadata,
    std::shared_ptr<GeneralSFTPFile> file) {
  bool writing = (flags & (FXF_WRITE | FXF_CREAT)) != 0;
  auto direntry = _direntry_for(parent, name, node);
  // Other handles on the same file are synced before this one is opened, so their outstanding work
  // comes first.
  co_await sync_open(direntry, userpath, file);
  auto filenode = std::dynamic_pointer_cast<IFileNode>(node);
  // A plain read of an immutable file whose size is known and at most SIZE_THRESHOLD gets the
  // simpler file object. That object is entered in no table, since its content cannot change. An
  // unknown size falls through to the general one.
  if (!writing && filenode && !filenode->is_mutable() && filenode->get_size() &&
      *filenode->get_size() <= SIZE_THRESHOLD) {
    co_return ShortReadOnlySFTPFile::make(userpath, filenode, std::move(metadata),
                                          clock_.get_executor());
  }
  // Only a plain read arrives without a file. It needs no close callback, as it is in neither
  // table.
  if (!file) file = new_file(userpath, flags, nullptr);
  file->open(as_dir(parent), name, filenode, std::move(metadata));
  // This waits for open(), which gives the file the parent and name its direntry comes from. The
  // entry in by_path_ was made earlier, in do_open.
  if (writing) add_open_direntry(file->get_direntry(), file);
  co_return file;
}

// --- renaming and removing ----------------------------------------------------------------

awaitable<void> SFTPUserHandler::renameFile(Bytes from, Bytes to) {
  std::string req = request("renameFile", from, repr(censored_path(to)));
  co_await answer<void>(req, do_rename(std::move(from), std::move(to), false));
}

awaitable<void> SFTPUserHandler::do_rename(Bytes from, Bytes to, bool overwrite) {
  auto from_names = path_from_string(from);
  auto to_names = path_from_string(to);
  Bytes from_userpath = path_to_string(from_names);
  Bytes to_userpath = path_to_string(to_names);
  auto [from_parent, from_name] = co_await get_parent_or_node(from_names);
  auto [to_parent, to_name] = co_await get_parent_or_node(to_names);
  if (!from_name)
    throw SFTPError(FX_NO_SUCH_FILE, "cannot rename a source object specified by URI");
  if (!to_name) throw SFTPError(FX_NO_SUCH_FILE, "cannot rename to a destination specified by URI");
  auto from_dir = as_dir(from_parent);
  auto to_dir = as_dir(to_parent);
  if (!from_dir) throw NoSuchChildError(*from_name);
  if (!to_dir) throw NoSuchChildError(*to_name);
  const std::string existing = "cannot rename to existing path " + to_text(to_userpath);
  // The target is checked three times: here in the directory, in rename_open among open handles,
  // and by move_child_to, because another request may create the name during the awaits between
  // them.
  if (!overwrite && co_await to_dir->has_child(*to_name))
    throw SFTPError(FX_PERMISSION_DENIED, existing);
  // Open handles take the new name before the directory entry moves. If the move then finds no
  // child, that is accepted only when at least one handle was renamed.
  bool moved = co_await rename_open(from_userpath, from_parent, *from_name, to_userpath, to_parent,
                                    *to_name, overwrite);
  try {
    co_await from_dir->move_child_to(*from_name, to_dir, *to_name, overwrite);
  } catch (const NoSuchChildError&) {
    // The file exists only as an open handle, which now carries the new name.
    if (!moved) throw;
  } catch (const ExistingChildError&) {
    throw SFTPError(FX_PERMISSION_DENIED, existing);
  }
}

awaitable<void> SFTPUserHandler::removeFile(Bytes path) {
  std::string req = request("removeFile", path);
  co_await answer<void>(req, do_remove(std::move(path), false, true));
}

awaitable<void> SFTPUserHandler::removeDirectory(Bytes path) {
  std::string req = request("removeDirectory", path);
  co_await answer<void>(req, do_remove(std::move(path), true, false));
}

awaitable<void> SFTPUserHandler::do_remove(Bytes path, bool must_be_directory, bool must_be_file) {
  auto names = path_from_string(path);
  Bytes userpath = path_to_string(names);
  auto [parent, name] = co_await get_parent_or_node(names);
  if (!name) throw SFTPError(FX_NO_SUCH_FILE, "cannot remove an object specified by URI");
  auto dir = as_dir(parent);
  if (!dir) throw NoSuchChildError(*name);
  bool abandoned = false;
  // Open handles are given up before the entry is deleted. `abandoned` goes into delete_ inverted,
  // because such a file may have existed only as a handle, with no entry to delete.
  if (must_be_file) abandoned = co_await abandon_open(_direntry_for(parent, name), userpath);
  co_await dir->delete_(*name, !abandoned, must_be_directory, must_be_file);
}

// --- directories --------------------------------------------------------------------------

awaitable<void> SFTPUserHandler::makeDirectory(Bytes path, SFTPAttrs attrs) {
  std::string req = request("makeDirectory", path, "attrs=" + to_string(attrs));
  // `op` has to be a named local: its coroutine reaches `this` through the lambda object, which
  // must outlive the await. The path and attributes are parameters, so the coroutine frame holds
  // its own copies.
  auto op = [this](Bytes path, SFTPAttrs attrs) -> awaitable<void> {
    Metadata metadata = _attrs_to_metadata(attrs);
    if (metadata_flag(metadata, "no-write"))
      throw SFTPError(FX_PERMISSION_DENIED,
                      "cannot create a directory that is initially read-only");
    auto [root, names] = get_root(path_from_string(path));
    NodePtr node = root;
    // Missing directories are created along the whole path: with /a present, /a/b/c creates b and
    // then c. A path that already exists as a directory succeeds without a change.
    for (const auto& name : names) {
      auto dir = as_dir(node);
      if (!dir)
        throw SFTPError(FX_FAILURE, "cannot create directory because there is a file in the way");
      if (co_await dir->has_child(name))
        node = co_await dir->get(name);
      else
        node = co_await dir->create_subdirectory(name, {}, false);
    }
    // The loop tests a node only before stepping into it, so the last one, which may be an
    // existing file, is tested here.
    if (!as_dir(node))
      throw SFTPError(FX_FAILURE, "cannot create directory because there is a file in the way");
  };
  co_await answer<void>(req, op(std::move(path), std::move(attrs)));
}

awaitable<std::vector<SFTPDirEntry>> SFTPUserHandler::openDirectory(Bytes path) {
  std::string req = request("openDirectory", path);
  auto op = [this](Bytes path) -> awaitable<std::vector<SFTPDirEntry>> {
    auto [parent_or_node, name] = co_await get_parent_or_node(path_from_string(path));
    NodePtr node = parent_or_node;
    if (name) {
      auto dir = as_dir(parent_or_node);
      if (!dir) throw NoSuchChildError(*name);
      node = co_await dir->get(*name);
    }
    if (node->is_unknown())
      throw SFTPError(FX_PERMISSION_DENIED,
                      "cannot list an unknown cap as a directory. Upgrading the gateway to a later "
                      "Quarn-Vesk version may help");
    auto dir = as_dir(node);
    if (!dir) throw SFTPError(FX_PERMISSION_DENIED, "cannot list a file as if it were a directory");
    Children children = co_await dir->list();
    std::vector<SFTPDirEntry> out;
    out.reserve(children.size());
    // One reading of the clock serves all entries, so their dates are judged against the same
    // moment.
    double now = clock_.now();
    for (auto& [childname, entry] : children) {
      // Children with metadata that is not an object are listed as if they had none, since
      // assigning a key to another JSON type would throw.
      Metadata metadata = entry.second.is_object() ? entry.second : Metadata::object();
      metadata["no-write"] = _no_write(dir->is_readonly(), entry.first, metadata);
      SFTPAttrs attrs = _populate_attrs(entry.first, metadata);
      out.push_back(
          SFTPDirEntry{to_bytes(childname), to_bytes(long_name(childname, attrs, now)), attrs});
    }
    co_return out;
  };
  co_return co_await answer<std::vector<SFTPDirEntry>>(
      req, op(std::move(path)), [](const std::vector<SFTPDirEntry>& v) {
        return "<" + std::to_string(v.size()) + " entries>";
      });
}

// --- attributes ---------------------------------------------------------------------------

awaitable<SFTPAttrs> SFTPUserHandler::getAttrs(Bytes path, bool followLinks) {
  std::string req =
      request("getAttrs", path, followLinks ? "followLinks=True" : "followLinks=False");
  auto op = [this](Bytes path) -> awaitable<SFTPAttrs> {
    auto names = path_from_string(path);
    Bytes userpath = path_to_string(names);
    auto [parent_or_node, name] = co_await get_parent_or_node(names);
    auto direntry = _direntry_for(parent_or_node, name);
    // Handles on the file are synced before the directory is read, so that the answer reflects
    // what they have finished. `followLinks` appears only in the log text.
    co_await sync_open(direntry, userpath);
    // A root or bare capability has no directory entry and so no stored metadata; its write flag
    // comes from the node alone.
    if (!name) {
      Metadata metadata = Metadata::object();
      metadata["no-write"] = parent_or_node->is_unknown() || parent_or_node->is_readonly();
      co_return _populate_attrs(parent_or_node, metadata);
    }
    auto dir = as_dir(parent_or_node);
    if (!dir) throw NoSuchChildError(*name);
    try {
      auto [child, metadata] = co_await dir->get_child_and_metadata(*name);
      if (!metadata.is_object()) metadata = Metadata::object();
      metadata["no-write"] = _no_write(dir->is_readonly(), child, metadata);
      co_return _populate_attrs(child, metadata);
    } catch (const NoSuchChildError&) {
    }
    // A file that exists only as an open handle.
    if (direntry) {
      // This stands after the try block because co_await is not allowed inside a catch handler.
      // add_to appends, so back() is the handle added last, and through the shared table it may
      // belong to another user.
      auto it = all_open_->by_direntry.find(*direntry);
      if (it != all_open_->by_direntry.end() && !it->second.empty())
        co_return co_await it->second.back()->getAttrs();
    }
    throw SFTPError(FX_NO_SUCH_FILE, to_text(userpath));
  };
  co_return co_await answer<SFTPAttrs>(req, op(std::move(path)),
                                       [](const SFTPAttrs& a) { return to_string(a); });
}

awaitable<void> SFTPUserHandler::setAttrs(Bytes path, SFTPAttrs attrs) {
  std::string req = request("setAttrs", path, "attrs=" + to_string(attrs));
  auto op = [this](Bytes path, SFTPAttrs attrs) -> awaitable<void> {
    if (attrs.size) throw SFTPError(FX_OP_UNSUPPORTED, "setAttrs wth size attribute unsupported");
    auto names = path_from_string(path);
    Bytes userpath = path_to_string(names);
    auto [parent_or_node, name] = co_await get_parent_or_node(names);
    auto direntry = _direntry_for(parent_or_node, name);
    bool updated = false;
    // Open handles get the attributes first, and `updated` records that at least one did. That
    // decides below whether a missing directory entry is an error.
    for (const auto& f : lookup_open(direntry, userpath)) {
      co_await f->setAttrs(attrs, direntry);
      updated = true;
    }
    // Without a name there is no directory entry to hold metadata, so only open handles can take
    // the change, and with none the request fails.
    if (!name) {
      if (!updated) throw SFTPError(FX_NO_SUCH_FILE, to_text(userpath));
      co_return;
    }
    auto dir = as_dir(parent_or_node);
    if (!dir) throw NoSuchChildError(*name);
    try {
      co_await dir->set_metadata_for(*name, _attrs_to_metadata(attrs));
    } catch (const NoSuchChildError&) {
      if (!updated) throw;
    }
  };
  co_await answer<void>(req, op(std::move(path), std::move(attrs)));
}

// --- the rest -----------------------------------------------------------------------------

awaitable<Bytes> SFTPUserHandler::readLink(Bytes path) {
  auto op = []() -> awaitable<Bytes> {
    throw SFTPError(FX_OP_UNSUPPORTED, "readLink");
    co_return Bytes();
  };
  co_return co_await answer<Bytes>(request("readLink", path), op());
}

awaitable<void> SFTPUserHandler::makeLink(Bytes linkPath, Bytes targetPath) {
  auto op = []() -> awaitable<void> {
    throw SFTPError(FX_OP_UNSUPPORTED, "makeLink");
    co_return;
  };
  co_await answer<void>(request("makeLink", linkPath, repr(censored_path(targetPath))), op());
}

awaitable<Bytes> SFTPUserHandler::realPath(Bytes path) {
  auto op = [](Bytes path) -> awaitable<Bytes> {
    co_return path_to_string(path_from_string(path));
  };
  // `path` is copied into op rather than moved, because request() reads it in the same argument
  // list and the order of evaluation is not fixed.
  co_return co_await answer<Bytes>(request("realPath", path), op(path),
                                   [](const Bytes& p) { return repr(censored_path(p)); });
}

awaitable<std::optional<Bytes>> SFTPUserHandler::extendedRequest(Bytes name, Bytes data) {
  std::string req =
      username_ + " extendedRequest(" + repr(to_text(name)) + ", " + describe_data(data) + ")";
  auto op = [this](Bytes name, Bytes data) -> awaitable<std::optional<Bytes>> {
    if (name == to_bytes(kPosixRename)) {
      size_t pos = 0;
      auto from = take_string(data, pos);
      // The second string is read only if the first was complete, and bytes left over after both
      // make the request malformed.
      auto to = from ? take_string(data, pos) : std::nullopt;
      if (!from || !to || pos != data.size())
        throw SFTPError(FX_BAD_MESSAGE,
                        "could not parse " + std::string(kPosixRename) + " request");
      // Unlike renameFile, this passes overwrite as true, so an existing target does not refuse
      // the rename.
      co_await do_rename(std::move(*from), std::move(*to), true);
      co_return std::nullopt;
    }
    if (name == to_bytes(kStatvfs) || name == to_bytes(kFstatvfs)) {
      Bytes out;
      // Both names get the same eleven constants, 88 bytes in all, and the request's data is not
      // looked at.
      for (uint64_t v : {1024ull, 1024ull, 628318530ull, 314159265ull, 314159265ull, 200000000ull,
                         100000000ull, 100000000ull, 6901ull, 2ull, 65535ull})
        append_u64(out, v);
      co_return out;
    }
    throw SFTPError(FX_OP_UNSUPPORTED, "unsupported " + repr(to_text(name)) +
                                           " request <data of length " +
                                           std::to_string(data.size()) + ">");
  };
  co_return co_await answer<std::optional<Bytes>>(
      req, op(std::move(name), std::move(data)),
      [](const std::optional<Bytes>& v) { return v ? describe_data(*v) : std::string("None"); });
}

}  // namespace orvanta::frontends
