/*
 * Keeps a directory as the contents of a backing file: a run of netstring entries, each with a
 * name, a read capability, an encrypted write capability and JSON metadata. Reads download the
 * contents and turn entries into child nodes. Changes pass a callback to the backing file, which
 * unpacks the current contents, edits them and packs them again; it may be called several times
 * for one change, so it must cope with its own earlier success. Entries that were not touched go
 * back as the bytes they came in. Deep walks run as a spawned coroutine over an explicit stack and
 * report through a Monitor shared with the walker.
 */
#include "orvanta/dirnode.h"

#include <boost/asio/co_spawn.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <unordered_set>

#include "orvanta/crypto/aes.h"
#include "orvanta/errors.h"
#include "orvanta/mutable/common.h"
#include "orvanta/nodemaker.h"
#include "orvanta/util/assertutil.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/jsonutil.h"
#include "orvanta/util/log.h"
#include "orvanta/util/netstring.h"
#include "platform/clock/clock.h"
#include "platform/structlog/action.h"

namespace orvanta {

namespace asio = boost::asio;
using asio::awaitable;
using mutable_::NotWriteableError;
using util::precondition;

namespace {

// An encrypted slot is salt, ciphertext and MAC in that order, so 48 bytes is the shortest one
// accepted and stands for an empty capability.
constexpr size_t kSaltSize = 16;
constexpr size_t kMacSize = 32;
// Files of one directory that are given to the walker before the loop gets a turn. The count
// starts again with the next directory.
constexpr size_t kFilesPerTurn = 100;
// Directories of a walk whose listings are under way before their visit.
constexpr size_t kListingsAhead = 8;
// Entries of a directory being read that are unpacked in one turn of the loop.
constexpr size_t kEntriesPerTurn = 500;

// Drops trailing spaces only. A field that is empty or all spaces becomes nullopt, which the
// callers read as "no capability". The result is a view into the caller's bytes.
std::optional<BytesView> strip_blanks(BytesView cap) {
  size_t n = cap.size();
  while (n > 0 && cap[n - 1] == ' ') --n;
  if (n == 0) return std::nullopt;
  return cap.substr(0, n);
}

// Removes one copy of the prefix at most. pack_entry applies it twice for immutable directories,
// so "ro.imm.X" is stored as "X".
BytesView without_prefix(BytesView cap, BytesView prefix) {
  return cap.starts_with(prefix) ? cap.substr(prefix.size()) : cap;
}

// A reader of metadata in the shapes directories hold: objects (two deep at
// most, a few members each) of plain keys whose values are numbers, plain
// strings, true, false, null or such objects, with the separators ", " and
// ": ". It builds the value the general parser would, without its general
// machinery; any other text (escapes, non-ASCII, exponents, long digit
// runs, a repeated key, other blanks) it leaves to the general parser.
class PlainMetadataReader {
 public:
  explicit PlainMetadataReader(BytesView text)
      : p_(text.as_chars().data()), end_(p_ + text.size()) {}

  // The whole text must be used up, so trailing characters are refused. In that case `out` has
  // already been written, and the caller has to replace it when this returns false.
  bool read(Metadata& out) { return object(out, 0) && p_ == end_; }

 private:
  // The outer object is read at depth 0 and one inside it at depth 1. In {"a": {"b": {}}} the
  // innermost object would be at depth 2, so the text goes to the general parser even though that
  // object is empty.
  static constexpr int kMaxDepth = 2;
  static constexpr size_t kMaxMembers = 8;
  // Digits in a row that the general parser reads without preparing them.
  static constexpr ptrdiff_t kMaxDigits = 18;

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Moves forward only on a full match. A failed attempt leaves the position alone, so callers can
  // try one alternative after another.
  bool take(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // A string of printable ASCII other than quote and backslash.
  bool plain_string(std::string_view& out) {
    if (p_ == end_ || *p_ != '"') return false;
    // The result is a view into the text, not a copy. Bytes of 0x80 and above end the loop whether
    // char is signed (they are negative) or unsigned (they exceed 0x7e), and the check after it
    // then refuses the string.
    const char* start = ++p_;
    while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x7f && *p_ != '"' && *p_ != '\\') ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  bool object(Metadata& out, int depth) {
    if (depth >= kMaxDepth || !take("{")) return false;
    if (take("}")) {
      out = Metadata::object();
      return true;
    }
    // Members are collected in fixed arrays first, so that `out` is filled only once the object
    // has been read to its closing brace.
    std::string_view keys[kMaxMembers];
    Metadata values[kMaxMembers];
    size_t n = 0;
    for (;;) {
      // The count is tested before keys[n] is touched: a ninth member is refused instead of being
      // written past the arrays.
      if (n == kMaxMembers || !plain_string(keys[n]) || !take(": ") || !value(values[n], depth + 1))
        return false;
      // Which of two equal keys wins is left to the general parser. With at most eight members,
      // comparing every pair is cheap.
      for (size_t i = 0; i < n; ++i)
        if (keys[i] == keys[n]) return false;
      ++n;
      if (take("}")) break;
      if (!take(", ")) return false;
    }
    out = Metadata(Metadata::value_t::object);
    auto& members = out.get_ref<Metadata::object_t&>();
    members.reserve(n);
    // Appends straight to the object's storage, without a lookup for an existing key. That is
    // allowed because the loop above has already ruled out repeats, and it keeps the members in
    // the order of the text.
    for (size_t i = 0; i < n; ++i) members.emplace_back(std::string(keys[i]), std::move(values[i]));
    return true;
  }

  bool value(Metadata& out, int depth) {
    if (p_ == end_) return false;
    if (*p_ == '{') return object(out, depth);
    if (*p_ == '"') {
      std::string_view s;
      if (!plain_string(s)) return false;
      out = std::string(s);
      return true;
    }
    if (*p_ >= 'a' && *p_ <= 'z') {
      static const std::pair<std::string_view, Metadata> kWords[] = {
          {"true", true}, {"false", false}, {"null", nullptr}};
      // A longer word such as "truex" passes here, but then fails at the separator or brace that
      // object() expects next.
      for (const auto& [word, meaning] : kWords) {
        if (take(word)) {
          out = meaning;
          return true;
        }
      }
      return false;
    }
    return number(out);
  }

  // Skips a run of digits; its length.
  ptrdiff_t skip_digits() {
    const char* from = p_;
    while (p_ != end_ && digit(*p_)) ++p_;
    return p_ - from;
  }

  // An integer of up to 18 digits, or one with a fraction of up to 18.
  bool number(Metadata& out) {
    // The caller has made sure that at least one character is left, so reading the sign needs no
    // check of its own.
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    // A leading zero stands alone.
    ptrdiff_t whole = 1;
    // After a leading zero no further digits are taken. For "012" the reader stops at the 1, and
    // object() then refuses the text because it finds neither a separator nor a brace.
    if (p_ != end_ && *p_ == '0')
      ++p_;
    else
      whole = skip_digits();
    // A lone minus sign has no digits and is refused. Eighteen digits give at most
    // 999999999999999999, which is below 2^63, so neither the accumulation nor the negation
    // further down can overflow.
    if (whole == 0 || whole > kMaxDigits) return false;
    const bool real = p_ != end_ && *p_ == '.';
    if (real) {
      ++p_;
      const ptrdiff_t fraction = skip_digits();
      if (fraction == 0 || fraction > kMaxDigits) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    if (real) {
      double d;
      // The conversion starts at the sign and must end exactly where the digit scan did; otherwise
      // the text is left to the general parser.
      const auto [ptr, ec] = std::from_chars(start, p_, d, std::chars_format::general);
      if (ec != std::errc() || ptr != p_ || !std::isfinite(d)) return false;
      out = d;
      return true;
    }
    uint64_t v = 0;
    for (const char* q = digits; q != p_; ++q) v = v * 10 + static_cast<uint64_t>(*q - '0');
    // Negative numbers are stored as signed and the others as unsigned integers. Metadata tells
    // the two kinds apart, so the choice has to agree with the general parser's.
    if (negative)
      out = -static_cast<int64_t>(v);
    else
      out = v;
    return true;
  }

  const char* p_;
  const char* end_;
};

// Builds the inside of one entry as four netstrings: name, read capability, slot, metadata. The
// name "ab" becomes "2:ab,". The caller wraps the result in one more netstring.
Bytes pack_entry(const std::string& name, const IFilesystemNode& child, const Metadata& metadata,
                 const std::optional<WriteKey>& writekey, bool deep_immutable) {
  Bytes readcap = child.get_readonly_uri().value_or(Bytes());
  BytesView ro = without_prefix(readcap, "ro."_b);
  if (deep_immutable) ro = without_prefix(ro, "imm."_b);
  Bytes slot;
  // Without a write key the slot is an empty field. With one, a child that has no write capability
  // still gets a slot, the encryption of an empty string, which decrypts to nothing later.
  if (writekey) {
    Bytes writecap = deep_immutable ? Bytes() : child.get_write_uri().value_or(Bytes());
    slot = encrypt_writecap(*writekey, writecap);
  }
  Bytes payload = util::netstring(to_bytes(name));
  payload += util::netstring(ro);
  payload += util::netstring(slot);
  payload += util::netstring(util::jsonutil::dumps_bytes(metadata));
  return payload;
}

void check_metadata(const std::optional<Metadata>& metadata) {
  if (metadata) precondition(metadata->is_object(), "metadata must be a map", metadata->dump());
}

std::optional<Bytes> readcap_bytes(const RawDirEntry& raw) {
  if (!raw.readcap) return std::nullopt;
  return Bytes(*raw.readcap);
}

// Only the JSON value true counts. A number, a string or a missing key leaves the link as it was
// given.
bool wants_readonly(const Metadata& metadata) {
  auto it = metadata.find("no-write");
  return it != metadata.end() && it->is_boolean() && it->get<bool>();
}

bool is_directory(const NodePtr& node) {
  return std::dynamic_pointer_cast<IDirectoryNode>(node) != nullptr;
}

// A listing made ahead of its directory's visit, handed to the walk without
// a copy.
using Listing = util::OneShot<std::shared_ptr<const Children>>;

// Lists `dir` into `listing`, failure and all.
awaitable<void> list_into(DirectoryNodePtr dir, std::shared_ptr<Listing> listing) {
  // Errors are caught here so that they reach the walk when it awaits this listing, and not the
  // completion handler of the spawned coroutine. `dir` is taken by value, which keeps the node
  // alive until the listing is done.
  try {
    listing->fire(std::make_shared<const Children>(co_await dir->list()));
  } catch (...) {
    listing->fire_error(std::current_exception());
  }
}

}  // namespace

// --- the contents format --------------------------------------------------------

Bytes encrypt_writecap(const WriteKey& writekey, BytesView writecap) {
  // Nothing here is random: the salt comes from the capability, and the key from that salt and the
  // write key. Packing the same capability under the same write key therefore gives the same slot
  // again.
  Bytes salt = util::mutable_rwcap_salt_hash(writecap);
  Bytes key = util::mutable_rwcap_key_hash(salt, writekey.view());
  auto encryptor = crypto::aes::create_encryptor(key);
  Bytes ciphertext = crypto::aes::encrypt_data(encryptor, writecap);
  Bytes slot = salt;
  slot += ciphertext;
  // Computed over salt and ciphertext together, with the same derived key, and placed last, where
  // decrypt_writecap leaves it out of the ciphertext.
  slot += util::hmac(key, salt + ciphertext);
  return slot;
}

Bytes decrypt_writecap(const WriteKey& writekey, BytesView slot) {
  if (slot.size() < kSaltSize + kMacSize)
    throw ValueError("the rwcapdata field of a dirnode is too short (" +
                     std::to_string(slot.size()) + " bytes)");
  // The ciphertext is what lies between salt and MAC: a slot of 60 bytes holds 60 - 16 - 32 = 12.
  // The size check above keeps this subtraction from wrapping around.
  BytesView salt = slot.substr(0, kSaltSize);
  BytesView ciphertext = slot.substr(kSaltSize, slot.size() - kSaltSize - kMacSize);
  // The slot of a child without a write capability: nothing to decrypt, so
  // no key to derive.
  if (ciphertext.empty()) return Bytes();
  Bytes key = util::mutable_rwcap_key_hash(salt, writekey.view());
  auto decryptor = crypto::aes::create_decryptor(key);
  return crypto::aes::decrypt_data(decryptor, ciphertext);
}

// Reads the entry at `position` and moves `position` past it. The read capability, metadata and
// payload of the result are views into `contents`, which must outlive them; the name and the
// decrypted write capability are owned by the entry.
RawDirEntry split_entry(BytesView contents, size_t& position,
                        const std::optional<WriteKey>& writekey, bool immutable) {
  // Views into the payload: only what the entry keeps is copied. Framing
  // the plain reader does not take is left to the general one, which
  // refuses it with its own errors (or reads it).
  BytesView payload;
  BytesView fields[4];
  // A copy, so that a plain read that fails halfway leaves `position` where it was and the general
  // reader can begin the entry afresh.
  size_t next = position;
  bool plain = false;
  if (std::optional<BytesView> outer = util::plain_netstring(contents, next)) {
    payload = *outer;
    size_t at = 0;
    plain = true;
    for (BytesView& field : fields) {
      std::optional<BytesView> part = util::plain_netstring(payload, at);
      if (!part) {
        plain = false;
        break;
      }
      field = *part;
    }
  }
  if (!plain) {
    auto outer = util::split_netstring_views(contents, 1, position);
    next = outer.position;
    payload = outer.parts[0];
    auto parts = util::split_netstring_views(payload, 4).parts;
    // Overwrites whatever fields the plain reader had filled before it gave up.
    std::copy(parts.begin(), parts.end(), fields);
  }
  position = next;
  if (immutable && !fields[2].empty())
    throw ValueError("the rwcapdata field of a dirnode in an immutable directory was not empty");
  RawDirEntry e;
  e.name = util::normalize(fields[0].as_chars());
  e.readcap = strip_blanks(fields[1]);
  // Without the write key the slot is passed over, so a read-only holder of the directory gets
  // children with read capabilities only.
  if (writekey && !fields[2].empty()) {
    Bytes writecap = decrypt_writecap(*writekey, fields[2]);
    // `kept` is a view into `writecap`, so its size alone is used: the buffer is shortened in
    // place and then moved into the entry.
    if (std::optional<BytesView> kept = strip_blanks(writecap)) {
      writecap.resize(kept->size());
      e.writecap = std::move(writecap);
    }
  }
  e.metadata = fields[3];
  e.payload = payload;
  return e;
}

std::vector<RawDirEntry> split_entries(BytesView contents, const std::optional<WriteKey>& writekey,
                                       bool immutable) {
  std::vector<RawDirEntry> out;
  size_t position = 0;
  // An entry that cannot be split throws, so one broken entry fails the whole directory; no
  // partial result is returned.
  while (position < contents.size())
    out.push_back(split_entry(contents, position, writekey, immutable));
  return out;
}

Metadata parse_metadata(BytesView text) {
  Metadata m;
  if (PlainMetadataReader(text).read(m)) return m;
  // Replaces anything the plain reader left in `m`. An array or a bare number parses here but is
  // refused by the check below.
  m = util::jsonutil::loads(text);
  if (!m.is_object()) throw ValueError("the metadata of a dirnode entry is not a JSON object");
  return m;
}

namespace {

// Reads the metadata of a directory's entries in order. Children linked in
// one change (a directory made with its children, set_children, a copied
// tree) share one metadata text, so an entry whose text is the one before
// it takes a copy of that entry's value rather than parsing it again.
class MetadataInOrder {
 public:
  Metadata read(BytesView text) const {
    // Compares the bytes of the two texts, not their addresses. The value is copied, so changing
    // one entry's metadata later does not affect its neighbour.
    return last_ && text == last_text_ ? *last_ : parse_metadata(text);
  }
  // `value`, read from `text`, stays where it is while later entries are
  // read.
  void keep(BytesView text, const Metadata& value) {
    last_text_ = text;
    last_ = &value;
  }

 private:
  BytesView last_text_;
  const Metadata* last_ = nullptr;
};

// Adds an unpacked entry to `into`. Entries come in name order, so each goes
// at the end; a name given twice keeps its last entry.
void add_entry(DirEntries& into, RawDirEntry& raw, NodePtr child, MetadataInOrder& metadata) {
  // The payload is copied because the view dies with the downloaded contents, while the entry may
  // be packed again later. If the name was there before, its value is overwritten in place; the
  // keep() call after it makes the remembered text and value agree again.
  auto it = into.insert_or_assign(
      into.end(), std::move(raw.name),
      DirEntry{std::move(child), metadata.read(raw.metadata), Bytes(raw.payload)});
  metadata.keep(raw.metadata, it->second.metadata);
}

}  // namespace

Bytes pack_entries(const DirEntries& entries, const std::optional<WriteKey>& writekey,
                   bool deep_immutable) {
  Bytes out;
  // The map yields entries in name order, so the packed contents are sorted, as add_entry expects
  // when they are read back.
  for (const auto& [name, entry] : entries) {
    entry.node->raise_error();
    if (deep_immutable && !entry.node->is_allowed_in_immutable_directory())
      throw MustBeDeepImmutableError(
          "child " + repr(name) + " is not allowed in an immutable directory", name);
    // A kept payload goes out as it is: no new encryption, no new JSON. Code that changes an
    // entry's node or metadata must therefore clear `packed`, or the change would be lost here.
    if (entry.packed) {
      out += util::netstring(*entry.packed);
    } else {
      out +=
          util::netstring(pack_entry(name, *entry.node, entry.metadata, writekey, deep_immutable));
    }
  }
  return out;
}

Bytes pack_children(const Children& children, const std::optional<WriteKey>& writekey,
                    bool deep_immutable) {
  DirEntries entries;
  for (const auto& [name, child] : children) {
    precondition(child.second.is_object(), "metadata must be a map", child.second.dump());
    // Names that become equal when normalized collapse into one entry, and the one visited later
    // wins. The empty payload makes pack_entries encode the child from its node.
    entries[util::normalize(name)] = DirEntry{child.first, child.second, std::nullopt};
  }
  return pack_entries(entries, writekey, deep_immutable);
}

// Merges a link's metadata with what was stored before. With old {"ctime": 5}, new {"a": 1} and
// now 9, the result is {"a": 1, "quarn": {"linkcrtime": 5, "linkmotime": 9}}. Without new metadata
// the old is kept and just its times are brought up to date.
Metadata update_metadata(std::optional<Metadata> old_metadata, std::optional<Metadata> new_metadata,
                         double now) {
  Metadata old = old_metadata ? std::move(*old_metadata) : Metadata::object();
  // Copied out first because `old` may be moved into the result below, and linkcrtime may still
  // need this value.
  std::optional<Metadata> ctime;
  if (auto it = old.find("ctime"); it != old.end()) ctime = *it;
  Metadata result;
  if (new_metadata) {
    result = std::move(*new_metadata);
    // Whatever the caller supplies under "quarn" is thrown away and the stored value put back, so
    // callers cannot set the link times themselves.
    result.erase("quarn");
    if (auto it = old.find("quarn"); it != old.end()) result["quarn"] = *it;
  } else {
    result = std::move(old);
  }
  Metadata& sys = result["quarn"];
  if (!sys.is_object()) sys = Metadata::object();
  // Set once and then carried along by later updates. A value that is missing is taken from the
  // old "ctime" if there is one, otherwise from the current time.
  if (!sys.contains("linkcrtime")) sys["linkcrtime"] = ctime ? *ctime : Metadata(now);
  sys["linkmotime"] = now;
  return result;
}

// --- the node ---------------------------------------------------------------------

DirectoryNode::DirectoryNode(std::shared_ptr<IFileNode> filenode, INodeMaker& nodemaker,
                             std::shared_ptr<IUploader> uploader, platform::clock::Clock& clock)
    : filenode_(std::move(filenode)),
      mutable_filenode_(std::dynamic_pointer_cast<IMutableFileNode>(filenode_)),
      nodemaker_(nodemaker),
      uploader_(std::move(uploader)),
      clock_(clock),
      maker_(dynamic_cast<NodeMaker*>(&nodemaker)) {
  // mutable_filenode_ stays null when the backing file is immutable, and maker_ when the node
  // maker is of another class; both are tested before use. The node maker and the clock are held
  // by reference and must outlive the node.
  precondition(filenode_ != nullptr, "a directory needs a file node");
  precondition(std::dynamic_pointer_cast<IDirectoryNode>(filenode_) == nullptr,
               "a directory's file node cannot be a directory");
  uri_ = wrap_dirnode_cap(filenode_->get_cap());
}

std::optional<WriteKey> DirectoryNode::writekey() const {
  // Both packing and unpacking ask for this key. Without one, slots are neither written nor
  // decrypted.
  if (!mutable_filenode_ || mutable_filenode_->is_readonly()) return std::nullopt;
  return mutable_filenode_->get_writekey();
}

URIPtr DirectoryNode::get_repair_cap() const {
  // A read-only mutable directory cannot make write enablers; otherwise
  // whoever may repair the backing file may repair the directory.
  if (is_mutable() && is_readonly()) return nullptr;
  if (!filenode_->get_repair_cap()) return nullptr;
  return uri_;
}

std::optional<Bytes> DirectoryNode::get_write_uri() const {
  if (is_readonly()) return std::nullopt;
  return uri_->to_string();
}

std::optional<Bytes> DirectoryNode::get_readonly_uri() const {
  return uri_->get_readonly()->to_string();
}

awaitable<std::optional<uint64_t>> DirectoryNode::get_current_size() {
  co_return co_await filenode_->get_current_size();
}

// Turns a split entry into a node, or returns null for a child that breaks a capability constraint
// or is not allowed in an immutable directory. Callers skip a null, so such a child is missing
// from listings and also from contents packed after a change.
NodePtr DirectoryNode::unpack_child(RawDirEntry& raw) const {
  const bool imm = immutable();
  // The capability strings are not used again: the node maker takes them.
  NodePtr child = maker_ ? maker_->create_from_cap_views(raw.writecap, raw.readcap, imm, raw.name)
                         : nodemaker_.create_from_cap(std::move(raw.writecap), readcap_bytes(raw),
                                                      imm, raw.name);
  // Making the node does not report a bad capability by itself; the node carries the error until
  // asked. Constraint errors drop this one child, while any other exception fails the whole read.
  try {
    child->raise_error();
  } catch (const CapConstraintError& e) {
    log::msg(log::Format{"unmet constraint on cap for child %(name)s unpacked from a "
                         "directory:\n%(message)s"},
             {{"name", util::quote_output(raw.name)},
              {"message", std::string(e.what())},
              {"level", log::UNUSUAL},
              {"facility", "quarn.dirnode"}});
    return nullptr;
  }
  if (imm && !child->is_allowed_in_immutable_directory()) {
    log::msg(log::Format{"mutable cap for child %(name)s unpacked from an immutable directory"},
             {{"name", util::quote_output(raw.name)},
              {"level", log::UNUSUAL},
              {"facility", "quarn.dirnode"}});
    return nullptr;
  }
  return child;
}

DirEntries DirectoryNode::unpack(BytesView contents) const {
  DirEntries entries;
  MetadataInOrder metadata;
  // Runs to the end without yielding, as the modifiers that use it are plain functions. read_each
  // is the counterpart that gives the loop its turns.
  for (RawDirEntry& raw : split_entries(contents, writekey(), immutable()))
    if (NodePtr child = unpack_child(raw)) add_entry(entries, raw, std::move(child), metadata);
  return entries;
}

Bytes DirectoryNode::pack(const DirEntries& entries) const {
  return pack_entries(entries, writekey(), immutable());
}

NodePtr DirectoryNode::readonly_form(const NodePtr& child, const std::string& name) const {
  // An unknown node is rebuilt even if it calls itself read-only, so that it is made from its read
  // capability alone. If that gives a node with an error, the change fails.
  if (!child->is_unknown() && child->is_readonly()) return child;
  NodePtr ro =
      nodemaker_.create_from_cap(std::nullopt, child->get_readonly_uri(), immutable(), name);
  ro->raise_error();
  return ro;
}

void DirectoryNode::require_writeable() const {
  if (is_readonly() || !mutable_filenode_) throw NotWriteableError();
}

awaitable<void> DirectoryNode::read_each(std::function<void(RawDirEntry&, NodePtr)> take) {
  // Holds the node while the coroutine is suspended. `contents` lives in the same frame, so the
  // views in `raw` are good during `take`, which must copy whatever it wants to keep beyond this
  // call.
  auto self = shared_from_this();
  Bytes contents = co_await filenode_->download_best_version();
  // A large directory is unpacked a slice at a time, giving the loop a turn
  // between slices, so that reading it does not hold up everything else.
  const std::optional<WriteKey> key = writekey();
  const bool imm = immutable();
  size_t position = 0;
  for (size_t done = 0; position < contents.size(); ++done) {
    // With 1200 entries the loop gets a turn before the 501st and the 1001st. The test for zero
    // avoids a needless turn before the first.
    if (done > 0 && done % kEntriesPerTurn == 0) co_await util::later_turn();
    RawDirEntry raw = split_entry(contents, position, key, imm);
    if (NodePtr child = unpack_child(raw)) take(raw, std::move(child));
  }
}

awaitable<DirEntries> DirectoryNode::read_entries() {
  DirEntries entries;
  MetadataInOrder metadata;
  // The lambda may refer to locals because this coroutine's frame stays alive until the awaited
  // call is over.
  co_await read_each([&entries, &metadata](RawDirEntry& raw, NodePtr child) {
    add_entry(entries, raw, std::move(child), metadata);
  });
  co_return entries;
}

awaitable<Children> DirectoryNode::list() {
  // Straight into the listing: the payloads are not needed.
  Children children;
  MetadataInOrder metadata;
  co_await read_each([&children, &metadata](RawDirEntry& raw, NodePtr child) {
    // In name order, as add_entry.
    auto it =
        children.insert_or_assign(children.end(), std::move(raw.name),
                                  std::make_pair(std::move(child), metadata.read(raw.metadata)));
    metadata.keep(raw.metadata, it->second.second);
  });
  co_return children;
}

awaitable<bool> DirectoryNode::has_child(std::string name) {
  name = util::normalize(name);
  // There is no lookup for a single name: the whole directory is downloaded and unpacked. get,
  // get_metadata_for and every step of a path cost the same.
  Children children = co_await list();
  co_return children.count(name) > 0;
}

awaitable<std::pair<NodePtr, Metadata>> DirectoryNode::get_child_and_metadata(std::string name) {
  name = util::normalize(name);
  Children children = co_await list();
  auto it = children.find(name);
  if (it == children.end()) throw NoSuchChildError(name);
  co_return std::move(it->second);
}

awaitable<NodePtr> DirectoryNode::get(std::string name) {
  auto found = co_await get_child_and_metadata(std::move(name));
  co_return found.first;
}

awaitable<Metadata> DirectoryNode::get_metadata_for(std::string name) {
  auto found = co_await get_child_and_metadata(std::move(name));
  co_return found.second;
}

namespace {

// Splits a text path at slashes and keeps empty parts: "a//b" gives "a", "", "b", and "a/" gives
// "a", "". An empty text gives no names at all. A path that is already a list is passed through
// unsplit.
std::vector<std::string> path_names(ChildPath path) {
  if (auto* names = std::get_if<std::vector<std::string>>(&path)) return std::move(*names);
  const std::string& text = std::get<std::string>(path);
  std::vector<std::string> names;
  if (text.empty()) return names;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    names.push_back(text.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return names;
}

}  // namespace

awaitable<std::pair<NodePtr, Metadata>> DirectoryNode::get_child_and_metadata_at_path(
    ChildPath path) {
  std::vector<std::string> names = path_names(std::move(path));
  DirectoryNodePtr dir = shared_from_this();
  // An empty path means this directory, which has no link here to take metadata from, so an empty
  // object stands in.
  if (names.empty()) co_return std::make_pair(NodePtr(dir), Metadata::object());
  // All names but the last must lead to directories. For "a/b/c" the loop fetches a and then b,
  // and the last name is looked up in b together with its metadata.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    NodePtr next = co_await dir->get(names[i]);
    dir = std::dynamic_pointer_cast<IDirectoryNode>(next);
    // A file has no children: the next name is what is missing.
    if (!dir) throw NoSuchChildError(util::normalize(names[i + 1]));
  }
  co_return co_await dir->get_child_and_metadata(names.back());
}

awaitable<NodePtr> DirectoryNode::get_child_at_path(ChildPath path) {
  auto found = co_await get_child_and_metadata_at_path(std::move(path));
  co_return found.first;
}

// --- changes --------------------------------------------------------------------------

awaitable<void> DirectoryNode::modify(Modifier modifier) {
  // Keeps the directory alive until the change is over. mutable_filenode_ is used without a check,
  // so callers must have passed require_writeable first.
  auto self = shared_from_this();
  co_await mutable_filenode_->modify(std::move(modifier));
}

// Links entries into the contents. With overwrite false, a later attempt
// finds its own landed change as an entry holding the same capabilities and
// leaves it be.
class DirectoryNode::Adder {
 public:
  using Entries = std::map<std::string, std::pair<NodePtr, std::optional<Metadata>>>;

  Adder(std::shared_ptr<DirectoryNode> dir, Entries entries, Overwrite overwrite)
      : dir_(std::move(dir)), overwrite_(overwrite) {
    // Bad nodes are refused here, before the contents are touched. Of two names that normalize
    // alike, the later in the map wins.
    for (auto& [name, e] : entries) {
      e.first->raise_error();
      entries_[util::normalize(name)] = std::move(e);
    }
  }

  // Called once per attempt with the contents as they are then, so it starts from a fresh unpack
  // and leaves entries_ unchanged. Returning nullopt means there is nothing to write.
  std::optional<Bytes> operator()(const Bytes& old_contents, bool first_attempt) const {
    DirEntries children = dir_->unpack(old_contents);
    const double now = dir_->clock_.now();
    bool changed = false;
    for (const auto& [name, e] : entries_) {
      const auto& [child, new_metadata] = e;
      std::optional<Metadata> old_metadata;
      if (auto it = children.find(name); it != children.end()) {
        const NodePtr& existing = it->second.node;
        if (overwrite_.replaces_nothing()) {
          // On the first attempt even an identical child counts as a conflict, because it cannot
          // be this change's own work.
          if (!first_attempt && same_caps(*existing, *child)) continue;
          throw ExistingChildError("child " + util::quote_output(name) + " already exists");
        }
        // The middle setting: files may be replaced, directories may not.
        if (!overwrite_.replaces_directories() && is_directory(existing))
          throw ExistingChildError("child " + util::quote_output(name) +
                                   " already exists as a directory");
        old_metadata = it->second.metadata;
      }
      Metadata metadata = update_metadata(std::move(old_metadata), new_metadata, now);
      // Decided on the merged metadata, so a "no-write" flag kept from the old link also makes the
      // new child read-only when the caller passes no metadata.
      NodePtr linked = wants_readonly(metadata) ? dir_->readonly_form(child, name) : child;
      children[name] = DirEntry{std::move(linked), std::move(metadata), std::nullopt};
      changed = true;
    }
    // Reached when a retry found every entry already in place.
    if (!changed) return std::nullopt;
    return dir_->pack(children);
  }

 private:
  static bool same_caps(const IFilesystemNode& a, const IFilesystemNode& b) {
    return a.get_write_uri() == b.get_write_uri() && a.get_readonly_uri() == b.get_readonly_uri();
  }

  std::shared_ptr<DirectoryNode> dir_;
  Entries entries_;
  Overwrite overwrite_;
};

awaitable<void> DirectoryNode::add(Adder::Entries entries, Overwrite overwrite) {
  // Shared, so that copies of the modifier use one adder and the entries live as long as any of
  // them.
  auto adder = std::make_shared<Adder>(shared_from_this(), std::move(entries), overwrite);
  Modifier modifier = [adder](const Bytes& old, const ServerMapPtr&, bool first) {
    return (*adder)(old, first);
  };
  co_await modify(std::move(modifier));
}

awaitable<NodePtr> DirectoryNode::set_node(std::string name, NodePtr child,
                                           std::optional<Metadata> metadata, Overwrite overwrite) {
  require_writeable();
  precondition(child != nullptr, "set_node needs a child");
  check_metadata(metadata);
  Adder::Entries entries;
  entries.emplace(std::move(name), std::make_pair(child, std::move(metadata)));
  co_await add(std::move(entries), overwrite);
  // Gives back the node that was passed in, even if "no-write" caused its read-only form to be
  // linked.
  co_return child;
}

awaitable<void> DirectoryNode::set_nodes(Adder::Entries entries, Overwrite overwrite) {
  require_writeable();
  // Everything is checked before the change starts, so one bad entry refuses the batch as a whole.
  for (const auto& [name, e] : entries) {
    precondition(e.first != nullptr, "set_nodes needs a child for", name);
    check_metadata(e.second);
  }
  co_await add(std::move(entries), overwrite);
}

awaitable<NodePtr> DirectoryNode::set_uri(std::string name, std::optional<Bytes> writecap,
                                          std::optional<Bytes> readcap,
                                          std::optional<Metadata> metadata, Overwrite overwrite) {
  require_writeable();
  check_metadata(metadata);
  name = util::normalize(name);
  NodePtr child = nodemaker_.create_from_cap(writecap, readcap, immutable(), name);
  child->raise_error();
  Adder::Entries entries;
  entries.emplace(name, std::make_pair(child, std::move(metadata)));
  co_await add(std::move(entries), overwrite);
  co_return child;
}

awaitable<void> DirectoryNode::set_children(std::map<std::string, CapEntry> caps,
                                            Overwrite overwrite) {
  require_writeable();
  Adder::Entries entries;
  for (auto& [raw_name, e] : caps) {
    check_metadata(e.metadata);
    std::string name = util::normalize(raw_name);
    NodePtr child = nodemaker_.create_from_cap(e.writecap, e.readcap, immutable(), name);
    child->raise_error();
    // Assigning by normalized name lets the later of two equal names win. All children are then
    // linked in one change, not one change per child.
    entries[name] = std::make_pair(std::move(child), std::move(e.metadata));
  }
  co_await add(std::move(entries), overwrite);
}

awaitable<NodePtr> DirectoryNode::add_file(std::string name,
                                           std::shared_ptr<IUploadable> uploadable,
                                           std::optional<Metadata> metadata, Overwrite overwrite) {
  require_writeable();
  check_metadata(metadata);
  precondition(uploader_ != nullptr, "this directory has no uploader");
  // Copied for the log before name and metadata are moved into the calls below. The overwrite mode
  // is logged as false, true or "only-files".
  Metadata fields = {{"name", name},
                     {"metadata", metadata ? *metadata : Metadata()},
                     {"overwrite", overwrite.replaces_nothing()       ? Metadata(false)
                                   : overwrite.replaces_directories() ? Metadata(true)
                                                                      : Metadata("only-files")}};
  auto action = platform::structlog::Action::start("dirnode:add-file", std::move(fields));
  std::exception_ptr failure;
  NodePtr linked;
  // The upload comes first because linking needs its capability. If linking is refused, the
  // uploaded file exists but has no link here. The exception is carried out of the block so that
  // the action is closed with it before it goes on to the caller.
  try {
    auto results = co_await uploader_->upload(std::move(uploadable));
    NodePtr child = nodemaker_.create_from_cap(results->get_uri(), std::nullopt, false, name);
    linked = co_await set_node(std::move(name), std::move(child), std::move(metadata), overwrite);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    action.finish(failure);
    std::rethrow_exception(failure);
  }
  action.finish();
  co_return linked;
}

awaitable<NodePtr> DirectoryNode::delete_(std::string name, bool must_exist, bool must_be_directory,
                                          bool must_be_file) {
  require_writeable();
  name = util::normalize(name);
  // The modifier may outlive one attempt and be copied, so the removed child is passed out through
  // shared storage. It stays null when the name was absent and must_exist is false.
  auto removed = std::make_shared<NodePtr>();
  auto self = shared_from_this();
  Modifier modifier = [self, removed, name, must_exist, must_be_directory, must_be_file](
                          const Bytes& old, const ServerMapPtr&,
                          bool first_attempt) -> std::optional<Bytes> {
    DirEntries children = self->unpack(old);
    auto it = children.find(name);
    if (it == children.end()) {
      // On a later attempt the name may be gone through our own change, whose
      // child an earlier attempt already took.
      if (first_attempt && must_exist) throw NoSuchChildError(name);
      return std::nullopt;
    }
    // The type checks come before the entry is changed, and throwing from the modifier abandons
    // the whole deletion.
    const bool dir = is_directory(it->second.node);
    if (must_be_directory && !dir)
      throw ChildOfWrongTypeError("delete required a directory, not a file");
    if (must_be_file && dir) throw ChildOfWrongTypeError("delete required a file, not a directory");
    *removed = std::move(it->second.node);
    children.erase(it);
    return self->pack(children);
  };
  co_await modify(std::move(modifier));
  co_return *removed;
}

awaitable<void> DirectoryNode::set_metadata_for(std::string name, Metadata metadata) {
  require_writeable();
  check_metadata(metadata);
  name = util::normalize(name);
  auto self = shared_from_this();
  Modifier modifier = [self, name, metadata](const Bytes& old, const ServerMapPtr&,
                                             bool) -> std::optional<Bytes> {
    DirEntries children = self->unpack(old);
    auto it = children.find(name);
    if (it == children.end()) throw NoSuchChildError(name);
    DirEntry& e = it->second;
    e.metadata = update_metadata(e.metadata, metadata, self->clock_.now());
    if (wants_readonly(e.metadata)) e.node = self->readonly_form(e.node, name);
    // The entry still holds the payload it was read from. Left in place, pack_entries would write
    // that out and ignore the new metadata.
    e.packed.reset();
    return self->pack(children);
  };
  co_await modify(std::move(modifier));
}

awaitable<DirectoryNodePtr> DirectoryNode::create_subdirectory(std::string name,
                                                               Children initial_children,
                                                               Overwrite overwrite, bool mutable_,
                                                               std::optional<int> mutable_version,
                                                               std::optional<Metadata> metadata) {
  require_writeable();
  check_metadata(metadata);
  precondition(mutable_ || !mutable_version, "an immutable directory has no mutable format");
  auto self = shared_from_this();
  DirectoryNodePtr child;
  // The directory is made before it is linked. If the name turns out to be taken, set_node throws
  // and the new directory is left without a link.
  if (mutable_) {
    child = co_await nodemaker_.create_new_mutable_directory(std::move(initial_children),
                                                             mutable_version);
  } else {
    child = co_await nodemaker_.create_immutable_directory(std::move(initial_children));
  }
  co_await set_node(std::move(name), child, std::move(metadata), overwrite);
  co_return child;
}

awaitable<NodePtr> DirectoryNode::move_child_to(std::string current_child_name,
                                                DirectoryNodePtr new_parent,
                                                std::optional<std::string> new_child_name,
                                                Overwrite overwrite) {
  precondition(new_parent != nullptr, "move_child_to needs a new parent");
  if (is_readonly() || new_parent->is_readonly()) throw NotWriteableError();
  std::string from = util::normalize(current_child_name);
  std::string to = new_child_name ? util::normalize(*new_child_name) : from;
  // The parents are compared by write capability, since two node objects may stand for one
  // directory. Going on would link the child over itself and then delete it. Null tells the caller
  // that nothing was moved.
  if (new_parent->get_write_uri() == get_write_uri() && from == to) {
    log::msg("redundant rename/relink", {{"facility", "quarn.dirnode"}});
    co_return nullptr;
  }
  auto self = shared_from_this();
  auto [child, metadata] = co_await get_child_and_metadata(from);
  // Linked in the new place before it is removed from the old. A failure in between leaves the
  // child in both places instead of in neither.
  co_await new_parent->set_node(to, child, metadata, overwrite);
  co_return co_await delete_(from);
}

awaitable<std::shared_ptr<ICheckResults>> DirectoryNode::check(MonitorPtr monitor, bool verify,
                                                               bool add_lease) {
  auto* checkable = dynamic_cast<ICheckable*>(filenode_.get());
  precondition(checkable != nullptr, "the backing file cannot be checked");
  // `checkable` is a plain pointer into the backing file, so a shared reference is held while the
  // check is suspended.
  auto keep = filenode_;
  co_return co_await checkable->check(std::move(monitor), verify, add_lease);
}

awaitable<std::shared_ptr<ICheckAndRepairResults>> DirectoryNode::check_and_repair(
    MonitorPtr monitor, bool verify, bool add_lease) {
  auto* checkable = dynamic_cast<ICheckable*>(filenode_.get());
  precondition(checkable != nullptr, "the backing file cannot be checked");
  auto keep = filenode_;
  co_return co_await checkable->check_and_repair(std::move(monitor), verify, add_lease);
}

// --- traversal ------------------------------------------------------------------------

std::shared_ptr<Monitor> DirectoryNode::deep_traverse(std::shared_ptr<IDeepWalker> walker) {
  auto monitor = std::make_shared<Monitor>();
  // The walker gets the monitor before the walk is spawned, so it can already report from its
  // first node.
  walker->set_monitor(monitor);
  asio::co_spawn(clock_.get_executor(), walk(std::move(walker), monitor), util::log_unhandled);
  return monitor;
}

// Visits the tree depth first with its own stack, so nesting is limited by memory and not by call
// depth. Whatever is thrown, cancellation included, becomes the outcome, and the monitor is
// finished in either case.
awaitable<void> DirectoryNode::walk(std::shared_ptr<IDeepWalker> walker,
                                    std::shared_ptr<Monitor> monitor) {
  auto self = shared_from_this();
  struct Pending {
    DirectoryNodePtr dir;
    TraversalPath path;
    const Bytes* verifier;             // in `found` below, null without one
    std::shared_ptr<Listing> listing;  // null until started
  };
  struct File {
    NodePtr node;
    TraversalPath path;
    const Bytes* verifier;
  };
  std::any outcome;
  try {
    // The verify capabilities met; a node without one is never skipped. Its
    // elements stay where they are as it grows, so the walk points at them.
    std::unordered_set<Bytes> found;
    auto verify_string = [](const NodePtr& n) -> std::optional<Bytes> {
      // Taken from the node's capability, whose verify capability is the
      // node's: a file node may build more than that on the way (what it
      // needs to be read or checked), which the walk never uses.
      URIPtr cap = n->get_cap();
      URIPtr v = cap ? cap->get_verify_cap() : n->get_verify_cap();
      return v ? std::optional<Bytes>(v->to_string()) : std::nullopt;
    };
    const Bytes* root_verifier = nullptr;
    // The root is entered like any other node, so a link from below back to it is recognised as a
    // repeat.
    if (auto v = verify_string(self)) root_verifier = &*found.insert(std::move(*v)).first;
    // Directories still to visit, the next one last.
    std::vector<Pending> stack;
    stack.push_back(Pending{self, {}, root_verifier, nullptr});
    // Does nothing if the listing was started earlier, so a directory that stays inside the window
    // for several rounds is listed once.
    auto start_listing = [this](Pending& p) {
      if (p.listing) return;
      p.listing = std::make_shared<Listing>();
      asio::co_spawn(clock_.get_executor(), list_into(p.dir, p.listing), util::log_unhandled);
    };
    while (!stack.empty()) {
      Pending here = std::move(stack.back());
      stack.pop_back();
      monitor->raise_if_cancelled();
      co_await walker->add_node_with_verifier(here.dir, here.path, here.verifier);
      // Once the walker has taken this directory, it and the next few are
      // listed ahead of their visit, so that the walk waits for the network
      // about once per window rather than once per directory; the walker
      // still meets them in order. Each is listed once, and a failed
      // listing fails the walk when its directory's turn comes. Nothing is
      // listed for a walker that stopped at add_node.
      start_listing(here);
      // Counts the current directory, so up to seven more are taken from the top of the stack.
      // Those already started use up places as well.
      size_t ahead = 1;
      for (auto it = stack.rbegin(); it != stack.rend() && ahead < kListingsAhead; ++it, ++ahead)
        start_listing(*it);
      walker->show_progress();
      // Throws here if the listing failed. The children are shared, not copied, and stay alive for
      // the rest of this round.
      const std::shared_ptr<const Children> listed = co_await here.listing->when_fired();
      const Children& children = *listed;
      monitor->raise_if_cancelled();
      co_await walker->enter_directory(here.dir, children);
      std::vector<File> files;
      std::vector<Pending> subdirs;
      for (const auto& [name, entry] : children) {
        const NodePtr& child = entry.first;
        TraversalPath path = here.path;
        path.push_back(name);
        // Unknown nodes go to the walker at once, ahead of the files, and are not checked for
        // repeats.
        if (child->is_unknown()) {
          co_await walker->add_node(child, std::move(path));
          continue;
        }
        const Bytes* verifier = nullptr;
        if (std::optional<Bytes> v = verify_string(child)) {
          // Marked when met, not when visited, so a directory already waiting on the stack cannot
          // be pushed again through a second link. Nodes without a verify capability skip this
          // test and are given once per link.
          auto [it, inserted] = found.insert(std::move(*v));
          if (!inserted) continue;
          verifier = &*it;
        }
        // A file of the client's classes is no directory: no cast to find so.
        DirectoryNodePtr dir;
        if (file_class(*child) == FileClass::other)
          dir = std::dynamic_pointer_cast<IDirectoryNode>(child);
        if (dir) {
          subdirs.push_back(Pending{std::move(dir), std::move(path), verifier, nullptr});
        } else {
          files.push_back(File{child, std::move(path), verifier});
        }
      }
      for (size_t i = 0; i < files.size(); ++i) {
        // Huge directories must not hold the loop.
        if (i > 0 && i % kFilesPerTurn == 0) {
          walker->show_progress();
          co_await util::later_turn();
        }
        monitor->raise_if_cancelled();
        co_await walker->add_node_with_verifier(std::move(files[i].node), std::move(files[i].path),
                                                files[i].verifier);
      }
      // Pushed in reverse so that the first name ends on top. With subdirectories a and b, b is
      // pushed first; a is popped next, and everything below a is visited before b.
      for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
    }
    outcome = walker->finish();
  } catch (...) {
    outcome = std::current_exception();
  }
  monitor->finish(std::move(outcome));
}

std::shared_ptr<Monitor> DirectoryNode::build_manifest() {
  return deep_traverse(std::make_shared<ManifestWalker>(shared_from_this()));
}

std::shared_ptr<Monitor> DirectoryNode::start_deep_stats() {
  return deep_traverse(std::make_shared<DeepStats>(shared_from_this()));
}

std::shared_ptr<Monitor> DirectoryNode::start_deep_check(bool verify, bool add_lease) {
  // Check and repair share one walker class; the third argument, false here, turns repair on.
  return deep_traverse(std::make_shared<DeepChecker>(shared_from_this(), verify, false, add_lease));
}

std::shared_ptr<Monitor> DirectoryNode::start_deep_check_and_repair(bool verify, bool add_lease) {
  return deep_traverse(std::make_shared<DeepChecker>(shared_from_this(), verify, true, add_lease));
}

}  // namespace orvanta
