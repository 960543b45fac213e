/*
 * Parses, prints and converts capability strings, which are a kind's prefix followed by base32 and
 * decimal fields. from_string() strips a context prefix, finds the kind in a table, checks it
 * against the context and calls that kind's init_from_string(), which reads the fields through
 * shared parsers; a refused or unrecognised string comes back as an UnknownURI. to_string() joins
 * the fields again. Conversions run one way, from write to read to verify form, with storage
 * indexes hashed from the keys at first use. A separate part packs and unpacks the URI extension
 * block as netstrings.
 */
#include "orvanta/uri.h"

#include <functional>
#include <memory>

#include "orvanta/util/assertutil.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/netstring.h"

namespace orvanta {

namespace {

using util::a2b;
using util::b2a;

constexpr BytesView lit(std::string_view s) { return BytesView(s); }

// Each character carries 5 bits, so 128 bits need 26 characters (130 bits). The 2 spare bits would
// let several strings decode to the same bytes, which is why the readers insist on the canonical
// one.
constexpr size_t KEY_CHARS = 26;   // 16 bytes
// 256 bits in 260, with 4 bits to spare.
constexpr size_t HASH_CHARS = 52;  // 32 bytes

// The message names only the kind; the refused string, which may hold a key, is not put in it.
[[noreturn]] void bad_uri(std::string_view cls) {
  throw BadURIError("string does not look like a " + std::string(cls) + " capability");
}

// A forward-only reader over the fields of a capability string. Every
// method consumes input only on success.
class Reader {
 public:
  // Only a view is kept, so the caller's bytes must outlive the reader.
  explicit Reader(BytesView s) : s_(s) {}

  bool at_end() const { return pos_ == s_.size(); }
  BytesView rest() const { return s_.substr(pos_); }

  bool take(BytesView literal) {
    if (!rest().starts_with(literal)) return false;
    pos_ += literal.size();
    return true;
  }

  // Exactly `chars` characters that are the canonical base32 of a whole
  // number of bytes.
  std::optional<Bytes> base32(size_t chars) {
    // pos_ never passes the end, so the subtraction cannot wrap.
    if (s_.size() - pos_ < chars) return std::nullopt;
    auto bytes = util::a2b_if_canonical(s_.substr(pos_, chars));
    if (bytes) pos_ += chars;
    return bytes;
  }

  // One or more ASCII digits, as many as there are; nothing that does not
  // fit in 64 bits.
  std::optional<uint64_t> number() {
    size_t p = pos_;
    uint64_t v = 0;
    while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
      uint64_t d = s_[p] - '0';
      // Tested before multiplying, since an overflow could not be seen afterwards. With v =
      // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 is
      // refused.
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
      ++p;
    }
    // An empty field, as in "3::10", is a failure and not a zero. Leading zeros are accepted:
    // "007" reads as 7.
    if (p == pos_) return std::nullopt;
    pos_ = p;
    return v;
  }

 private:
  BytesView s_;
  size_t pos_ = 0;
};

// Fields shared by the immutable kinds: key or storage index, then the
// extension-block hash and three numbers.
struct ChkFields {
  // 16 raw bytes. The caller decides whether they become a read key or a storage index.
  Bytes first;
  Bytes ueb_hash;
  uint64_t needed, total, size;
};

// `body` is what follows the kind's prefix. With `trailer_ok`, anything after
// the size is accepted and ignored.
std::optional<ChkFields> parse_chk_body(BytesView body, bool trailer_ok) {
  Reader r(body);
  auto first = r.base32(KEY_CHARS);
  if (!first || !r.take(lit(":"))) return std::nullopt;
  auto hash = r.base32(HASH_CHARS);
  if (!hash || !r.take(lit(":"))) return std::nullopt;
  auto needed = r.number();
  if (!needed || !r.take(lit(":"))) return std::nullopt;
  auto total = r.number();
  if (!total || !r.take(lit(":"))) return std::nullopt;
  auto size = r.number();
  // number() stops at the first character that is not a digit. For a size field of "1000x" the
  // strict form fails at at_end(), while the form with a trailer reads 1000.
  if (!size || (!trailer_ok && !r.at_end())) return std::nullopt;
  return ChkFields{std::move(*first), std::move(*hash), *needed, *total, *size};
}

struct MutableFields {
  Bytes key;
  Bytes fingerprint;
};

// Key and fingerprint. With `extension_ok` (the MDMF kinds), the fingerprint
// may be followed by ":" and anything.
std::optional<MutableFields> parse_mutable_body(BytesView body, bool extension_ok) {
  Reader r(body);
  auto key = r.base32(KEY_CHARS);
  if (!key || !r.take(lit(":"))) return std::nullopt;
  auto fp = r.base32(HASH_CHARS);
  if (!fp) return std::nullopt;
  // With an extension allowed, ":3:99" after the fingerprint passes, but "x" directly after it
  // does not. The extension is not kept, so printing the value again leaves it out.
  if (!r.at_end() && !(extension_ok && r.take(lit(":")))) return std::nullopt;
  return MutableFields{std::move(*key), std::move(*fp)};
}

std::optional<Bytes> parse_lit_body(BytesView body) {
  // Unlike the key and hash fields, the length is free, because the body is the file's data
  // itself.
  if (!util::could_be_base32_encoded(body)) return std::nullopt;
  return a2b(body);
}

// The body of `uri` after the prefix of `kind`, or BadURIError naming it.
BytesView body_after(BytesView uri, const CapKind& kind) {
  if (!uri.starts_with(lit(kind.prefix))) bad_uri(kind.class_name);
  return uri.substr(kind.prefix.size());
}

// The fields `parse_body` finds in `uri` as a string of `kind`, or
// BadURIError naming the kind.
template <class ParseBody, class... Flags>
auto parse_kind(BytesView uri, const CapKind& kind, ParseBody parse_body, Flags... flags) {
  // The body is only a view into `uri`, but the parsers decode into Bytes of their own, so the
  // returned fields do not depend on it.
  auto fields = parse_body(body_after(uri, kind), flags...);
  if (!fields) bad_uri(kind.class_name);
  return std::move(*fields);
}

// Colons go between fields only, as the prefix brings its own: "P:" with "a" and "b" gives
// "P:a:b".
Bytes join(BytesView prefix, std::initializer_list<BytesView> fields) {
  Bytes out(prefix);
  bool first = true;
  for (BytesView f : fields) {
    if (!first) out.push_back(':');
    out.append(f);
    first = false;
  }
  return out;
}

Bytes decimal(uint64_t v) { return Bytes(std::to_string(v)); }

Bytes print_chk(const CapKind& kind, BytesView first, const Bytes& hash, uint64_t needed,
                uint64_t total, uint64_t size) {
  // The strings made by b2a() and decimal() live until this statement ends, which covers the whole
  // join() call. Building the list of views in an earlier statement would leave them dangling.
  return join(lit(kind.prefix), {first, b2a(hash), decimal(needed), decimal(total), decimal(size)});
}

std::string first_chars(BytesView b, size_t n) { return std::string(b.substr(0, n).as_chars()); }

// Five bytes are 40 bits, exactly 8 base32 characters. si_abbrev() differs: it encodes the whole
// index and keeps 5 characters.
std::string key_abbrev(BytesView key) { return to_text(b2a(key.substr(0, 5))); }
std::string si_abbrev(const StorageIndex& si) { return first_chars(util::si_b2a(si.view()), 5); }
std::string log_line(const std::string& class_name, const std::string& abbrev) {
  return "<" + class_name + " " + abbrev + ">";
}

void check_len(const Bytes& b, size_t n, const char* what) {
  util::precondition(b.size() == n, what, static_cast<uint64_t>(b.size()));
}

}  // namespace

// --- IURI ----------------------------------------------------------------------------------

URIPtr IURI::self() const {
  // A value that no shared_ptr owns, such as one on the stack, has an empty weak pointer; it is
  // copied so that the caller still gets an owned object.
  if (auto p = weak_from_this().lock()) return p;
  return copy();
}

bool operator==(const IURI& a, const IURI& b) {
  if (&a == &b) return true;
  // The identity test has to come before this: past it an unknown capability equals nothing, not
  // even another one with the same text.
  if (dynamic_cast<const UnknownURI*>(&a) || dynamic_cast<const UnknownURI*>(&b)) return false;
  return a.to_string() == b.to_string();
}

// Equal values print the same text and so hash alike, as a hash table requires. Two unknown
// capabilities with one text share a hash yet compare unequal, which is allowed.
size_t URIHash::operator()(const IURI& u) const { return std::hash<Bytes>()(u.to_string()); }

// --- storage indexes derived at first use -------------------------------------------------

namespace detail {

LazyStorageIndex::LazyStorageIndex(const LazyStorageIndex& other) {
  // The acquire load pairs with the release in derive_and_publish(), so the index is seen fully
  // built. The copy needs an allocation of its own, as each destructor deletes its pointer; a
  // source with nothing derived yet leaves the copy to derive for itself.
  if (const StorageIndex* si = other.value_.load(std::memory_order_acquire))
    value_.store(new StorageIndex(*si), std::memory_order_relaxed);
}

LazyStorageIndex::~LazyStorageIndex() { delete value_.load(std::memory_order_acquire); }

const StorageIndex& LazyStorageIndex::derive_and_publish(BytesView key, Derive derive) const {
  // Threads may get here together and each derive the index. They hash the same key, so it does
  // not matter whose result is published.
  auto fresh = std::make_unique<const StorageIndex>(derive(key));
  const StorageIndex* published = nullptr;
  // On success value_ takes ownership, and release() stops `fresh` from freeing it. On failure
  // `published` receives the winner's pointer and `fresh` frees the spare copy on return. The
  // strong form matters: a spurious failure would leave `published` null for the dereference
  // below. The exchange expects null, so it cannot replace an index to which references were
  // already handed out.
  if (value_.compare_exchange_strong(published, fresh.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
    return *fresh.release();
  // Another thread published first; `published` is its index.
  return *published;
}

}  // namespace detail

// --- immutable files ---------------------------------------------------------------------

CHKFileURI::CHKFileURI(ReadKey key_, Bytes uri_extension_hash_, uint64_t needed_shares_,
                       uint64_t total_shares_, uint64_t size_)
    : key(std::move(key_)),
      uri_extension_hash(std::move(uri_extension_hash_)),
      needed_shares(needed_shares_),
      total_shares(total_shares_),
      size(size_) {
  // For direct construction: a parsed string has already shown 52 base32 characters, which decode
  // to 32 bytes.
  check_len(uri_extension_hash, 32, "extension-block hash must be 32 bytes");
}

const StorageIndex& CHKFileURI::storage_index() const {
  // The mutable kinds use ssk_storage_index_hash() instead. With the wrong one of the two, shares
  // would be looked for under another index.
  return storage_index_.get(key.view(), util::storage_index_hash);
}

std::shared_ptr<const CHKFileURI> CHKFileURI::init_from_string(BytesView uri) {
  ChkFields f = parse_kind(uri, kind, parse_chk_body, false);
  return std::make_shared<CHKFileURI>(ReadKey(std::move(f.first)), std::move(f.ueb_hash), f.needed,
                                      f.total, f.size);
}

Bytes CHKFileURI::to_string() const {
  return print_chk(kind, b2a(key.view()), uri_extension_hash, needed_shares, total_shares, size);
}

URIPtr CHKFileURI::get_verify_cap() const {
  // The storage index is a one-way hash of the key, so the result can find and check shares but
  // not decrypt them.
  return std::make_shared<CHKFileVerifierURI>(storage_index(), uri_extension_hash, needed_shares,
                                              total_shares, size);
}

CHKFileVerifierURI::CHKFileVerifierURI(StorageIndex storage_index_, Bytes uri_extension_hash_,
                                       uint64_t needed_shares_, uint64_t total_shares_,
                                       uint64_t size_)
    : storage_index(std::move(storage_index_)),
      uri_extension_hash(std::move(uri_extension_hash_)),
      needed_shares(needed_shares_),
      total_shares(total_shares_),
      size(size_) {
  check_len(uri_extension_hash, 32, "extension-block hash must be 32 bytes");
}

std::shared_ptr<const CHKFileVerifierURI> CHKFileVerifierURI::init_from_string(BytesView uri) {
  // Text after the size is accepted here and then lost, so the result may print shorter than
  // `uri`.
  ChkFields f = parse_kind(uri, kind, parse_chk_body, true);
  return std::make_shared<CHKFileVerifierURI>(StorageIndex(std::move(f.first)),
                                              std::move(f.ueb_hash), f.needed, f.total, f.size);
}

Bytes CHKFileVerifierURI::to_string() const {
  return print_chk(kind, util::si_b2a(storage_index.view()), uri_extension_hash, needed_shares,
                   total_shares, size);
}

LiteralFileURI::LiteralFileURI(Bytes data_) : data(std::move(data_)) {}

std::shared_ptr<const LiteralFileURI> LiteralFileURI::init_from_string(BytesView uri) {
  return std::make_shared<LiteralFileURI>(parse_kind(uri, kind, parse_lit_body));
}

Bytes LiteralFileURI::to_string() const { return lit(kind.prefix) + b2a(data); }

// --- mutable files -----------------------------------------------------------------------

namespace {

// A string of `T`'s kind: key (or storage index) and fingerprint.
template <class T, const MutableFormat& F>
std::shared_ptr<const T> parse_mutable(BytesView uri) {
  // T::Key sets what the first field means: a write key, a read key or a storage index. All three
  // have the same length in the string, so one parser serves them.
  MutableFields f = parse_kind(uri, T::kind, parse_mutable_body, F.extra_fields_ok);
  return std::make_shared<T>(typename T::Key(std::move(f.key)),
                             Fingerprint(std::move(f.fingerprint)));
}

}  // namespace

namespace detail {

// The base of both the write and the read form. It holds the read key, which either form can
// supply and from which the storage index follows.
template <const MutableFormat& F, class Self>
MutableKeyForm<F, Self>::MutableKeyForm(ReadKey readkey_, Fingerprint fingerprint_)
    : readkey(std::move(readkey_)), fingerprint(std::move(fingerprint_)) {}

template <const MutableFormat& F, class Self>
const StorageIndex& MutableKeyForm<F, Self>::storage_index() const {
  // Hashed from the read key in both forms, so a write capability and the read capability made
  // from it lead to the same shares.
  return storage_index_.get(readkey.view(), util::ssk_storage_index_hash);
}

template <const MutableFormat& F, class Self>
std::shared_ptr<const Self> MutableKeyForm<F, Self>::init_from_string(BytesView uri) {
  return parse_mutable<Self, F>(uri);
}

// Only the storage index and the fingerprint are passed on; the read key stays behind.
template <const MutableFormat& F, class Self>
URIPtr MutableKeyForm<F, Self>::get_verify_cap() const {
  return std::make_shared<MutableVerifierURI<F>>(storage_index(), fingerprint);
}

template <const MutableFormat& F, class Self>
std::string MutableKeyForm<F, Self>::abbrev_si() const {
  return si_abbrev(storage_index());
}

template <const MutableFormat& F, class Self>
std::string MutableKeyForm<F, Self>::log_repr() const {
  // The cast reaches the derived class's abbrev() and is valid only while Self is the class that
  // derives from this base.
  return log_line(this->class_name(), static_cast<const Self&>(*this).abbrev());
}

// The key is an argument because this base knows only the read key, while a writeable string has
// to carry the write key to parse back to the same value.
template <const MutableFormat& F, class Self>
Bytes MutableKeyForm<F, Self>::print(BytesView key) const {
  return join(lit(Self::kind.prefix), {b2a(key), b2a(fingerprint.view())});
}

template <const MutableFormat& F, class Self>
std::string MutableKeyForm<F, Self>::abbrev_of(BytesView key) {
  return key_abbrev(key);
}

}  // namespace detail

// The order matters: the base is initialised first, so `writekey_` is hashed into the read key
// while it still holds its bytes, and only then moved into the member.
template <const MutableFormat& F>
WriteableMutableFileURI<F>::WriteableMutableFileURI(WriteKey writekey_, Fingerprint fingerprint_)
    : detail::MutableKeyForm<F, WriteableMutableFileURI>(
          ReadKey(util::ssk_readkey_hash(writekey_.view())), std::move(fingerprint_)),
      writekey(std::move(writekey_)) {}

template <const MutableFormat& F>
URIPtr WriteableMutableFileURI<F>::get_readonly() const {
  // The read key was already derived at construction, so dropping the write key is all that is
  // left to do.
  return std::make_shared<Readonly>(this->readkey, this->fingerprint);
}

template <const MutableFormat& F>
MutableVerifierURI<F>::MutableVerifierURI(StorageIndex storage_index_, Fingerprint fingerprint_)
    : storage_index(std::move(storage_index_)), fingerprint(std::move(fingerprint_)) {}

template <const MutableFormat& F>
auto MutableVerifierURI<F>::init_from_string(BytesView uri)
    -> std::shared_ptr<const MutableVerifierURI> {
  return parse_mutable<MutableVerifierURI, F>(uri);
}

template <const MutableFormat& F>
Bytes MutableVerifierURI<F>::to_string() const {
  return join(lit(kind.prefix), {util::si_b2a(storage_index.view()), b2a(fingerprint.view())});
}

// --- directories ---------------------------------------------------------------------------

namespace {

template <class Inner>
std::shared_ptr<const Inner> checked_inner(const URIPtr& inner) {
  // A null `inner` fails the cast just as a wrong kind does, which is why the message below has to
  // allow for null.
  auto typed = std::dynamic_pointer_cast<const Inner>(inner);
  util::precondition(typed != nullptr, "this directory kind cannot wrap a " +
                                           (inner ? inner->class_name() : std::string("null")) +
                                           " value");
  return typed;
}

}  // namespace

template <class Inner>
DirnodeURI<Inner>::DirnodeURI(const URIPtr& inner) : filenode_uri(checked_inner<Inner>(inner)) {}

// A directory string is its own prefix, then the inner kind's grammar.
template <class Inner>
auto DirnodeURI<Inner>::init_from_string(BytesView uri) -> std::shared_ptr<const DirnodeURI> {
  // Swapping the prefix lets the inner parser do the work: with "D:" and "I:" for the two
  // prefixes, "D:k:f" becomes "I:k:f".
  Bytes inner_uri = lit(Inner::kind.prefix) + body_after(uri, kind);
  std::shared_ptr<const Inner> inner;
  try {
    inner = Inner::init_from_string(inner_uri);
  } catch (const BadURIError&) {
    // Thrown again under the directory's name, since the inner error would name a file kind that
    // the caller never passed.
    bad_uri(kind.class_name);
  }
  return std::make_shared<DirnodeURI>(inner);
}

// The inner value's string with the directory's prefix in place of its own.
template <class Inner>
Bytes DirnodeURI<Inner>::to_string() const {
  Bytes inner = filenode_uri->to_string();
  // Relies on the inner text starting with exactly Inner's prefix; cutting by that length leaves
  // the bare fields.
  return lit(kind.prefix) + inner.view().substr(Inner::kind.prefix.size());
}

template <class Inner>
URIPtr DirnodeURI<Inner>::get_readonly() const {
  using Readonly = typename Inner::Readonly;
  // An inner kind that is its own read-only form makes the directory read-only already, so this
  // value is handed back.
  if constexpr (std::is_same_v<Readonly, Inner>)
    return this->self();
  else
    return std::make_shared<DirnodeURI<Readonly>>(filenode_uri->get_readonly());
}

template <class Inner>
URIPtr DirnodeURI<Inner>::get_verify_cap() const {
  using Verifier = typename Inner::Verifier;
  // Settled by type: void means the inner kind has no verify form and gives null, a kind that is
  // its own verifier gives this value, and otherwise the inner verify capability is wrapped, with
  // its type checked by the constructor.
  if constexpr (std::is_void_v<Verifier>)
    return nullptr;
  else if constexpr (std::is_same_v<Verifier, Inner>)
    return this->self();
  else
    return std::make_shared<DirnodeURI<Verifier>>(filenode_uri->get_verify_cap());
}

template <class Inner>
std::string DirnodeURI<Inner>::abbrev() const {
  // Working from the printed text lets one body serve all inner kinds: "I:abcdefgh:xyz" gives
  // "abcde". A single field has no colon; find() then returns npos and the whole field is used.
  Bytes inner = filenode_uri->to_string();
  BytesView fields = inner.view().substr(Inner::kind.prefix.size());
  size_t colon = fields.find(':');
  return first_chars(fields.substr(0, colon), 5);
}

template <class Inner>
std::string DirnodeURI<Inner>::abbrev_si() const {
  auto si = filenode_uri->get_storage_index();
  // Some inner kinds have no storage index, so there is nothing to shorten.
  if (!si) return "<LIT>";
  return si_abbrev(*si);
}

template <class Inner>
std::string DirnodeURI<Inner>::log_repr() const {
  return log_line(this->class_name(), abbrev());
}

// The instances behind the public class names.
template class detail::MutableKeyForm<SSK_FORMAT, WriteableSSKFileURI>;
template class detail::MutableKeyForm<SSK_FORMAT, ReadonlySSKFileURI>;
template class detail::MutableKeyForm<MDMF_FORMAT, WriteableMDMFFileURI>;
template class detail::MutableKeyForm<MDMF_FORMAT, ReadonlyMDMFFileURI>;
// The member bodies are in this source file, so an instance missing from this list shows up as a
// link error where it is used.
template class WriteableMutableFileURI<SSK_FORMAT>;
template class WriteableMutableFileURI<MDMF_FORMAT>;
template class MutableVerifierURI<SSK_FORMAT>;
template class MutableVerifierURI<MDMF_FORMAT>;

// A new directory kind needs an entry here and another in KINDS, or from_string() will not
// recognise it.
template class DirnodeURI<WriteableSSKFileURI>;
template class DirnodeURI<ReadonlySSKFileURI>;
template class DirnodeURI<SSKVerifierURI>;
template class DirnodeURI<CHKFileURI>;
template class DirnodeURI<CHKFileVerifierURI>;
template class DirnodeURI<LiteralFileURI>;
template class DirnodeURI<WriteableMDMFFileURI>;
template class DirnodeURI<ReadonlyMDMFFileURI>;
template class DirnodeURI<MDMFVerifierURI>;

// --- unknown capabilities ------------------------------------------------------------------

UnknownURI::UnknownURI(Bytes uri, std::exception_ptr error)
    : uri_(std::move(uri)), error_(std::move(error)) {
  // No error means that the kind is simply not known, as opposed to refused.
  if (!error_) return;
  try {
    // Rethrowing is the only way to reach the exception's type. from_string() passes a BadURIError
    // in here, so that class has to remain a CapConstraintError.
    std::rethrow_exception(error_);
  } catch (const CapConstraintError& e) {
    // Points into the exception object, which error_ keeps alive.
    typed_error_ = &e;
  } catch (...) {
    util::precondition(false, "an unknown capability's error must be a CapConstraintError");
  }
}

bool UnknownURI::is_readonly() const {
  util::assert_(false, "cannot tell whether an unknown capability is read-only");
  return false;
}

bool UnknownURI::is_mutable() const {
  util::assert_(false, "cannot tell whether an unknown capability is mutable");
  return false;
}

// --- parsing with contexts ---------------------------------------------------------------------

namespace {

// What the context must permit before a kind may be used. A "ro." prefix rules out
// writeable_allowed but not mutable_allowed; "imm." or a deep immutable context rules out both.
enum class Needs { nothing, mutable_allowed, writeable_allowed };

struct KindEntry {
  BytesView prefix;
  Needs needs;
  // What a context-refused string is called in the error.
  const char* kind_text;
  // Null for an entry that is recognised by its prefix but cannot be parsed.
  URIPtr (*parse)(BytesView);
};

// Each init_from_string() returns a pointer to its own class; this wrapper gives them one
// signature that the table can hold.
template <class T>
URIPtr parse_as(BytesView uri) {
  return T::init_from_string(uri);
}

// `kind_text` may be null only with Needs::nothing, because a refusal builds a std::string from
// it.
template <class T>
constexpr KindEntry kind_of(Needs needs = Needs::nothing, const char* kind_text = nullptr) {
  return {lit(T::kind.prefix), needs, kind_text, parse_as<T>};
}

// Searched in order, and the first matching prefix decides, even if its parser then fails. An
// entry whose prefix begins another's would hide that one if it stood first.
constexpr KindEntry KINDS[] = {
    kind_of<CHKFileURI>(),
    kind_of<CHKFileVerifierURI>(),
    kind_of<LiteralFileURI>(),
    kind_of<WriteableSSKFileURI>(Needs::writeable_allowed, "URI:SSK file writecap"),
    kind_of<ReadonlySSKFileURI>(Needs::mutable_allowed, "URI:SSK-RO readcap to a mutable file"),
    kind_of<SSKVerifierURI>(),
    kind_of<WriteableMDMFFileURI>(Needs::writeable_allowed, "URI:MDMF file writecap"),
    kind_of<ReadonlyMDMFFileURI>(Needs::mutable_allowed, "URI:MDMF-RO readcap to a mutable file"),
    kind_of<MDMFVerifierURI>(),
    kind_of<DirectoryURI>(Needs::writeable_allowed, "URI:DIR2 directory writecap"),
    kind_of<ReadonlyDirectoryURI>(Needs::mutable_allowed,
                                  "URI:DIR2-RO readcap to a mutable directory"),
    kind_of<DirectoryURIVerifier>(),
    kind_of<ImmutableDirectoryURI>(),
    kind_of<ImmutableDirectoryURIVerifier>(),
    kind_of<LiteralDirectoryURI>(),
    kind_of<MDMFDirectoryURI>(Needs::writeable_allowed, "URI:DIR2-MDMF directory writecap"),
    kind_of<ReadonlyMDMFDirectoryURI>(Needs::mutable_allowed,
                                      "URI:DIR2-MDMF-RO readcap to a mutable directory"),
    kind_of<MDMFDirectoryURIVerifier>(),
    // Strings from kinds of the future, to exercise the context rules; they
    // are never parsed, only refused or kept as unknown.
    {lit("x-quarn-future-test-writeable:"), Needs::writeable_allowed,
     "x-quarn-future-test-writeable: testing cap", nullptr},
    {lit("x-quarn-future-test-mutable:"), Needs::mutable_allowed,
     "x-quarn-future-test-mutable: testing cap", nullptr},
};

}  // namespace

URIPtr from_string(BytesView uri, bool deep_immutable, std::string_view name) {
  // Both permissions start from the context, and a prefix can only take them away.
  bool can_be_writeable = !deep_immutable;
  bool can_be_mutable = !deep_immutable;
  BytesView s = uri;
  // One prefix is removed at most, so "ro.imm.x" is looked up as "imm.x".
  if (s.starts_with(BytesView(ALLEGED_IMMUTABLE_PREFIX))) {
    s = s.substr(ALLEGED_IMMUTABLE_PREFIX.size());
    can_be_writeable = can_be_mutable = false;
  } else if (s.starts_with(BytesView(ALLEGED_READONLY_PREFIX))) {
    s = s.substr(ALLEGED_READONLY_PREFIX.size());
    can_be_writeable = false;
  }

  for (const KindEntry& k : KINDS) {
    if (!s.starts_with(k.prefix)) continue;
    bool allowed = k.needs == Needs::nothing ||
                   (k.needs == Needs::mutable_allowed && can_be_mutable) ||
                   (k.needs == Needs::writeable_allowed && can_be_writeable);
    if (!allowed) {
      std::exception_ptr err;
      // Wherever mutable is ruled out, writeable is too, so this test comes first to report the
      // stronger reason. A write capability after "imm." gets MustBeDeepImmutableError, after
      // "ro." MustBeReadonlyError.
      if (!can_be_mutable) {
        err = std::make_exception_ptr(MustBeDeepImmutableError(
            std::string(k.kind_text) + " used in an immutable context", std::string(name)));
      } else {
        err = std::make_exception_ptr(MustBeReadonlyError(
            std::string(k.kind_text) + " used in a read-only context", std::string(name)));
      }
      // Holds `uri` with its prefix, not the stripped `s`, so that the string can be written out
      // again unchanged.
      return std::make_shared<UnknownURI>(Bytes(uri), std::move(err));
    }
    // Leaves the loop for the last line, which returns an unknown value without an error.
    if (!k.parse) break;
    try {
      // Parses the stripped text, so the value of a known kind no longer shows whether it came
      // with "ro." or "imm.".
      return k.parse(s);
    } catch (const BadURIError&) {
      // current_exception() has to be called inside the handler; after it there is no current
      // exception to take.
      return std::make_shared<UnknownURI>(Bytes(uri), std::current_exception());
    }
  }
  return std::make_shared<UnknownURI>(Bytes(uri));
}

URIPtr from_string(std::string_view uri, bool deep_immutable, std::string_view name) {
  return from_string(BytesView(uri), deep_immutable, name);
}

std::shared_ptr<const IDirnodeURI> from_string_dirnode(BytesView uri, bool deep_immutable,
                                                       std::string_view name) {
  // Any kind is parsed first and the cast then decides. A value that is not a directory fails the
  // assertion instead of coming back as null.
  auto u = std::dynamic_pointer_cast<const IDirnodeURI>(from_string(uri, deep_immutable, name));
  util::assert_(u != nullptr, "not a directory capability");
  return u;
}

std::shared_ptr<const IDirnodeURI> from_string_dirnode(std::string_view uri, bool deep_immutable,
                                                       std::string_view name) {
  return from_string_dirnode(BytesView(uri), deep_immutable, name);
}

// Looks no further than "URI:" after at most one context prefix, so "ro.URI:garbage" gives true
// although it may not parse.
bool has_uri_prefix(BytesView s) {
  if (s.starts_with(BytesView(ALLEGED_IMMUTABLE_PREFIX)))
    s = s.substr(ALLEGED_IMMUTABLE_PREFIX.size());
  else if (s.starts_with(BytesView(ALLEGED_READONLY_PREFIX)))
    s = s.substr(ALLEGED_READONLY_PREFIX.size());
  return s.starts_with(lit("URI:"));
}

bool has_uri_prefix(std::string_view s) { return has_uri_prefix(BytesView(s)); }

namespace {

// The directory over `filecap` of the first of `Files` that it is, or null.
template <class... Files>
std::shared_ptr<const IDirnodeURI> wrap_as_one_of(const URIPtr& filecap) {
  // The fold tries the types in order and stops at the first cast that succeeds, as the assignment
  // then yields a non-null pointer. A null `filecap` fails each cast and leaves `dir` null.
  std::shared_ptr<const IDirnodeURI> dir;
  ((dynamic_cast<const Files*>(filecap.get()) &&
    (dir = std::make_shared<DirnodeURI<Files>>(filecap))) ||
   ...);
  return dir;
}

}  // namespace

std::shared_ptr<const IDirnodeURI> wrap_dirnode_cap(const URIPtr& filecap) {
  // The verifier kinds are not listed, although directories over them exist, so they end in the
  // throw below.
  if (auto dir = wrap_as_one_of<WriteableSSKFileURI, ReadonlySSKFileURI, CHKFileURI, LiteralFileURI,
                                WriteableMDMFFileURI, ReadonlyMDMFFileURI>(filecap))
    return dir;
  throw AssertionError("cannot interpret as a directory cap: " +
                       (filecap ? filecap->class_name() : std::string("null")));
}

// --- URI extension block ---------------------------------------------------------------------

namespace {

bool is_extension_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    // A ':' must not pass, as unpacking takes the first one as the end of the key. The ranges are
    // spelled out so that the locale has no say.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool is_utf8(BytesView b) {
  size_t i = 0, n = b.size();
  while (i < n) {
    uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte sequences begin at 0xC2.
    // 0xF4 is the last lead byte that can stay within U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is refused before its missing bytes are read.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t cc = b[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds 6 bits. E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0 (overlong), ED A0 80 to
    // 0xD800 (a surrogate) and F4 90 80 80 to 0x110000 (too large).
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Plain ASCII digits that fit in 64 bits, else ValueError.
uint64_t parse_decimal(BytesView b, std::string_view key) {
  // The whole field has to be digits, unlike Reader::number(), which stops at the first other
  // character: "12x" and an empty field both throw.
  uint64_t v = 0;
  bool ok = !b.empty();
  for (size_t i = 0; ok && i < b.size(); ++i) {
    uint8_t c = b[i];
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    uint64_t d = c - '0';
    if (v > (UINT64_MAX - d) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + d;
  }
  if (!ok)
    throw ValueError("extension field " + repr(key) + " is not a decimal number: " + repr(b));
  return v;
}

// Only these fields become integers when a block is unpacked; a number under another key stays a
// byte string.
constexpr std::string_view INTEGER_KEYS[] = {"size", "segment_size", "num_segments",
                                             "needed_shares", "total_shares"};

}  // namespace

Bytes pack_extension(const ExtensionMap& data) {
  // Integers and byte strings take the same form: a size of 1000 packs as "size:4:1000,". The
  // block is hashed as text, so the fixed key order matters: the same map gives the same bytes.
  Bytes out;
  for (const auto& [key, value] : data) {  // std::map iterates in ascending key order
    util::precondition(is_extension_key(key), "extension key must be letters, '_' and '-'", key);
    out.append(BytesView(key));
    out.push_back(':');
    if (const auto* n = std::get_if<uint64_t>(&value))
      out.append(util::netstring(decimal(*n)));
    else
      out.append(util::netstring(std::get<Bytes>(value)));
  }
  return out;
}

ExtensionMap unpack_extension(BytesView data) {
  ExtensionMap d;
  size_t pos = 0;
  while (pos < data.size()) {
    // For "size:4:1000," the colon is at 4, the netstring starts at 5 and the next entry is looked
    // for at 12.
    size_t colon = data.find(':', pos);
    if (colon == BytesView::npos)
      throw ValueError("extension block entry has no ':' after its key");
    BytesView key = data.substr(pos, colon - pos);
    // The rest of the entry is one netstring: length, ':', value, ','.
    auto r = util::split_netstring(data, 1, colon + 1);
    if (!is_utf8(key)) throw ValueError("extension block key is not UTF-8");
    // A key that occurs twice keeps its last value.
    d.insert_or_assign(std::string(key.as_chars()), std::move(r.parts.at(0)));
    pos = r.position;
  }
  for (std::string_view k : INTEGER_KEYS) {
    auto it = d.find(std::string(k));
    // An absent field is no error here; callers have to check for the ones they need.
    if (it == d.end()) continue;
    // The value is still Bytes at this point, so std::get() cannot throw. A key listed twice in
    // INTEGER_KEYS would break that on its second visit.
    it->second = parse_decimal(std::get<Bytes>(it->second), k);
  }
  return d;
}

std::map<std::string, ReadableExtensionValue> unpack_extension_readable(BytesView data) {
  std::map<std::string, ReadableExtensionValue> out;
  // The loop keeps the temporary map alive until it ends and nothing else uses it, so the values
  // can be moved out.
  for (auto& [key, value] : unpack_extension(data)) {
    if (const auto* n = std::get_if<uint64_t>(&value))
      out.emplace(key, *n);
    else
      out.emplace(key, std::get<Bytes>(std::move(value)));
  }
  // Hashes the bytes as they came, not a repacked form, and replaces a field of the same name
  // found in the block.
  out.insert_or_assign("UEB_hash", util::uri_extension_hash(data));
  for (auto& [key, value] : out) {
    // Goes by the key's name and includes the hash just added; byte strings under other keys stay
    // raw.
    if (key.find("hash") == std::string::npos) continue;
    // The text is complete before the assignment destroys the Bytes that `b` points to.
    if (const auto* b = std::get_if<Bytes>(&value)) value = to_text(b2a(*b));
  }
  return out;
}

}  // namespace orvanta
