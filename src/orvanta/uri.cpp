#include "orvanta/uri.h"

#include <functional>

#include "orvanta/util/assertutil.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/netstring.h"

namespace orvanta {

namespace {

using util::a2b;
using util::b2a;

constexpr BytesView lit(std::string_view s) { return BytesView(s); }

constexpr BytesView CHK_PREFIX = lit("URI:CHK:");
constexpr BytesView CHK_VERIFIER_PREFIX = lit("URI:CHK-Verifier:");
constexpr BytesView LIT_PREFIX = lit("URI:LIT:");
constexpr BytesView SSK_PREFIX = lit("URI:SSK:");
constexpr BytesView SSK_RO_PREFIX = lit("URI:SSK-RO:");
constexpr BytesView SSK_VERIFIER_PREFIX = lit("URI:SSK-Verifier:");
constexpr BytesView MDMF_PREFIX = lit("URI:MDMF:");
constexpr BytesView MDMF_RO_PREFIX = lit("URI:MDMF-RO:");
constexpr BytesView MDMF_VERIFIER_PREFIX = lit("URI:MDMF-Verifier:");
constexpr BytesView DIR2_PREFIX = lit("URI:DIR2:");
constexpr BytesView DIR2_RO_PREFIX = lit("URI:DIR2-RO:");
constexpr BytesView DIR2_VERIFIER_PREFIX = lit("URI:DIR2-Verifier:");
constexpr BytesView DIR2_CHK_PREFIX = lit("URI:DIR2-CHK:");
constexpr BytesView DIR2_CHK_VERIFIER_PREFIX = lit("URI:DIR2-CHK-Verifier:");
constexpr BytesView DIR2_LIT_PREFIX = lit("URI:DIR2-LIT:");
constexpr BytesView DIR2_MDMF_PREFIX = lit("URI:DIR2-MDMF:");
constexpr BytesView DIR2_MDMF_RO_PREFIX = lit("URI:DIR2-MDMF-RO:");
constexpr BytesView DIR2_MDMF_VERIFIER_PREFIX = lit("URI:DIR2-MDMF-Verifier:");

constexpr size_t KEY_CHARS = 26;   // 16 bytes
constexpr size_t HASH_CHARS = 52;  // 32 bytes

[[noreturn]] void bad_uri(std::string_view cls) {
  throw BadURIError("string does not look like a " + std::string(cls) + " capability");
}

// A forward-only reader over the fields of a capability string. Every
// method consumes input only on success.
class Reader {
 public:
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
    if (s_.size() - pos_ < chars) return std::nullopt;
    BytesView field = s_.substr(pos_, chars);
    if (!util::could_be_base32_encoded(field)) return std::nullopt;
    pos_ += chars;
    return a2b(field);
  }

  // One or more ASCII digits, as many as there are; nothing that does not
  // fit in 64 bits.
  std::optional<uint64_t> number() {
    size_t p = pos_;
    uint64_t v = 0;
    while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
      uint64_t d = s_[p] - '0';
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
      ++p;
    }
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
  if (!r.at_end() && !(extension_ok && r.take(lit(":")))) return std::nullopt;
  return MutableFields{std::move(*key), std::move(*fp)};
}

std::optional<Bytes> parse_lit_body(BytesView body) {
  if (!util::could_be_base32_encoded(body)) return std::nullopt;
  return a2b(body);
}

// The body of `uri` after `prefix`, or BadURIError naming `cls`.
BytesView body_after(BytesView uri, BytesView prefix, std::string_view cls) {
  if (!uri.starts_with(prefix)) bad_uri(cls);
  return uri.substr(prefix.size());
}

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

Bytes print_chk(BytesView prefix, BytesView first, const Bytes& hash, uint64_t needed,
                uint64_t total, uint64_t size) {
  return join(prefix, {first, b2a(hash), decimal(needed), decimal(total), decimal(size)});
}

Bytes print_mutable(BytesView prefix, BytesView key, const Bytes& fingerprint) {
  return join(prefix, {b2a(key), b2a(fingerprint)});
}

std::string first_chars(BytesView b, size_t n) { return std::string(b.substr(0, n).as_chars()); }

std::string key_abbrev(const Bytes& key) { return to_text(b2a(key.view().substr(0, 5))); }
std::string si_abbrev(const Bytes& si) { return first_chars(util::si_b2a(si), 5); }

void check_len(const Bytes& b, size_t n, const char* what) {
  util::precondition(b.size() == n, what, static_cast<uint64_t>(b.size()));
}

}  // namespace

// --- IURI ----------------------------------------------------------------------------------

URIPtr IURI::self() const {
  if (auto p = weak_from_this().lock()) return p;
  return copy();
}

bool operator==(const IURI& a, const IURI& b) {
  if (&a == &b) return true;
  if (dynamic_cast<const UnknownURI*>(&a) || dynamic_cast<const UnknownURI*>(&b)) return false;
  return a.to_string() == b.to_string();
}

size_t URIHash::operator()(const IURI& u) const { return std::hash<Bytes>()(u.to_string()); }

// --- immutable files ---------------------------------------------------------------------

CHKFileURI::CHKFileURI(Bytes key_, Bytes uri_extension_hash_, uint64_t needed_shares_,
                       uint64_t total_shares_, uint64_t size_)
    : key(std::move(key_)),
      uri_extension_hash(std::move(uri_extension_hash_)),
      needed_shares(needed_shares_),
      total_shares(total_shares_),
      size(size_),
      storage_index(
          (check_len(key, 16, "CHK key must be 16 bytes"), util::storage_index_hash(key))) {
  check_len(uri_extension_hash, 32, "extension-block hash must be 32 bytes");
}

std::shared_ptr<const CHKFileURI> CHKFileURI::init_from_string(BytesView uri) {
  auto f = parse_chk_body(body_after(uri, CHK_PREFIX, "CHKFileURI"), false);
  if (!f) bad_uri("CHKFileURI");
  return std::make_shared<CHKFileURI>(std::move(f->first), std::move(f->ueb_hash), f->needed,
                                      f->total, f->size);
}

Bytes CHKFileURI::to_string() const {
  return print_chk(CHK_PREFIX, b2a(key), uri_extension_hash, needed_shares, total_shares, size);
}

URIPtr CHKFileURI::get_verify_cap() const {
  return std::make_shared<CHKFileVerifierURI>(storage_index, uri_extension_hash, needed_shares,
                                              total_shares, size);
}

CHKFileVerifierURI::CHKFileVerifierURI(Bytes storage_index_, Bytes uri_extension_hash_,
                                       uint64_t needed_shares_, uint64_t total_shares_,
                                       uint64_t size_)
    : storage_index(std::move(storage_index_)),
      uri_extension_hash(std::move(uri_extension_hash_)),
      needed_shares(needed_shares_),
      total_shares(total_shares_),
      size(size_) {
  check_len(storage_index, 16, "storage index must be 16 bytes");
  check_len(uri_extension_hash, 32, "extension-block hash must be 32 bytes");
}

std::shared_ptr<const CHKFileVerifierURI> CHKFileVerifierURI::init_from_string(BytesView uri) {
  auto f = parse_chk_body(body_after(uri, CHK_VERIFIER_PREFIX, "CHKFileVerifierURI"), true);
  if (!f) bad_uri("CHKFileVerifierURI");
  return std::make_shared<CHKFileVerifierURI>(std::move(f->first), std::move(f->ueb_hash),
                                              f->needed, f->total, f->size);
}

Bytes CHKFileVerifierURI::to_string() const {
  return print_chk(CHK_VERIFIER_PREFIX, util::si_b2a(storage_index), uri_extension_hash,
                   needed_shares, total_shares, size);
}

LiteralFileURI::LiteralFileURI(Bytes data_) : data(std::move(data_)) {}

std::shared_ptr<const LiteralFileURI> LiteralFileURI::init_from_string(BytesView uri) {
  auto data = parse_lit_body(body_after(uri, LIT_PREFIX, "LiteralFileURI"));
  if (!data) bad_uri("LiteralFileURI");
  return std::make_shared<LiteralFileURI>(std::move(*data));
}

Bytes LiteralFileURI::to_string() const { return LIT_PREFIX + b2a(data); }

// --- mutable files -----------------------------------------------------------------------

WriteableSSKFileURI::WriteableSSKFileURI(Bytes writekey_, Bytes fingerprint_)
    : writekey(std::move(writekey_)),
      readkey((check_len(writekey, 16, "write key must be 16 bytes"),
               util::ssk_readkey_hash(writekey))),
      storage_index(util::ssk_storage_index_hash(readkey)),
      fingerprint(std::move(fingerprint_)) {
  check_len(fingerprint, 32, "fingerprint must be 32 bytes");
}

std::shared_ptr<const WriteableSSKFileURI> WriteableSSKFileURI::init_from_string(BytesView uri) {
  auto f = parse_mutable_body(body_after(uri, SSK_PREFIX, "WriteableSSKFileURI"), false);
  if (!f) bad_uri("WriteableSSKFileURI");
  return std::make_shared<WriteableSSKFileURI>(std::move(f->key), std::move(f->fingerprint));
}

Bytes WriteableSSKFileURI::to_string() const {
  return print_mutable(SSK_PREFIX, writekey, fingerprint);
}
URIPtr WriteableSSKFileURI::get_readonly() const {
  return std::make_shared<ReadonlySSKFileURI>(readkey, fingerprint);
}
URIPtr WriteableSSKFileURI::get_verify_cap() const {
  return std::make_shared<SSKVerifierURI>(storage_index, fingerprint);
}
std::string WriteableSSKFileURI::abbrev() const { return key_abbrev(writekey); }
std::string WriteableSSKFileURI::abbrev_si() const { return si_abbrev(storage_index); }
std::string WriteableSSKFileURI::log_repr() const {
  return "<" + class_name() + " " + abbrev() + ">";
}

ReadonlySSKFileURI::ReadonlySSKFileURI(Bytes readkey_, Bytes fingerprint_)
    : readkey(std::move(readkey_)),
      storage_index((check_len(readkey, 16, "read key must be 16 bytes"),
                     util::ssk_storage_index_hash(readkey))),
      fingerprint(std::move(fingerprint_)) {
  check_len(fingerprint, 32, "fingerprint must be 32 bytes");
}

std::shared_ptr<const ReadonlySSKFileURI> ReadonlySSKFileURI::init_from_string(BytesView uri) {
  auto f = parse_mutable_body(body_after(uri, SSK_RO_PREFIX, "ReadonlySSKFileURI"), false);
  if (!f) bad_uri("ReadonlySSKFileURI");
  return std::make_shared<ReadonlySSKFileURI>(std::move(f->key), std::move(f->fingerprint));
}

Bytes ReadonlySSKFileURI::to_string() const {
  return print_mutable(SSK_RO_PREFIX, readkey, fingerprint);
}
URIPtr ReadonlySSKFileURI::get_verify_cap() const {
  return std::make_shared<SSKVerifierURI>(storage_index, fingerprint);
}
std::string ReadonlySSKFileURI::abbrev() const { return key_abbrev(readkey); }
std::string ReadonlySSKFileURI::abbrev_si() const { return si_abbrev(storage_index); }
std::string ReadonlySSKFileURI::log_repr() const {
  return "<" + class_name() + " " + abbrev() + ">";
}

SSKVerifierURI::SSKVerifierURI(Bytes storage_index_, Bytes fingerprint_)
    : storage_index(std::move(storage_index_)), fingerprint(std::move(fingerprint_)) {
  check_len(storage_index, 16, "storage index must be 16 bytes");
  check_len(fingerprint, 32, "fingerprint must be 32 bytes");
}

std::shared_ptr<const SSKVerifierURI> SSKVerifierURI::init_from_string(BytesView uri) {
  auto f = parse_mutable_body(body_after(uri, SSK_VERIFIER_PREFIX, "SSKVerifierURI"), false);
  if (!f) bad_uri("SSKVerifierURI");
  return std::make_shared<SSKVerifierURI>(std::move(f->key), std::move(f->fingerprint));
}

Bytes SSKVerifierURI::to_string() const {
  return join(SSK_VERIFIER_PREFIX, {util::si_b2a(storage_index), b2a(fingerprint)});
}

WriteableMDMFFileURI::WriteableMDMFFileURI(Bytes writekey_, Bytes fingerprint_)
    : writekey(std::move(writekey_)),
      readkey((check_len(writekey, 16, "write key must be 16 bytes"),
               util::ssk_readkey_hash(writekey))),
      storage_index(util::ssk_storage_index_hash(readkey)),
      fingerprint(std::move(fingerprint_)) {
  check_len(fingerprint, 32, "fingerprint must be 32 bytes");
}

std::shared_ptr<const WriteableMDMFFileURI> WriteableMDMFFileURI::init_from_string(BytesView uri) {
  auto f = parse_mutable_body(body_after(uri, MDMF_PREFIX, "WriteableMDMFFileURI"), true);
  if (!f) bad_uri("WriteableMDMFFileURI");
  return std::make_shared<WriteableMDMFFileURI>(std::move(f->key), std::move(f->fingerprint));
}

Bytes WriteableMDMFFileURI::to_string() const {
  return print_mutable(MDMF_PREFIX, writekey, fingerprint);
}
URIPtr WriteableMDMFFileURI::get_readonly() const {
  return std::make_shared<ReadonlyMDMFFileURI>(readkey, fingerprint);
}
URIPtr WriteableMDMFFileURI::get_verify_cap() const {
  return std::make_shared<MDMFVerifierURI>(storage_index, fingerprint);
}
std::string WriteableMDMFFileURI::abbrev() const { return key_abbrev(writekey); }
std::string WriteableMDMFFileURI::abbrev_si() const { return si_abbrev(storage_index); }
std::string WriteableMDMFFileURI::log_repr() const {
  return "<" + class_name() + " " + abbrev() + ">";
}

ReadonlyMDMFFileURI::ReadonlyMDMFFileURI(Bytes readkey_, Bytes fingerprint_)
    : readkey(std::move(readkey_)),
      storage_index((check_len(readkey, 16, "read key must be 16 bytes"),
                     util::ssk_storage_index_hash(readkey))),
      fingerprint(std::move(fingerprint_)) {
  check_len(fingerprint, 32, "fingerprint must be 32 bytes");
}

std::shared_ptr<const ReadonlyMDMFFileURI> ReadonlyMDMFFileURI::init_from_string(BytesView uri) {
  auto f = parse_mutable_body(body_after(uri, MDMF_RO_PREFIX, "ReadonlyMDMFFileURI"), true);
  if (!f) bad_uri("ReadonlyMDMFFileURI");
  return std::make_shared<ReadonlyMDMFFileURI>(std::move(f->key), std::move(f->fingerprint));
}

Bytes ReadonlyMDMFFileURI::to_string() const {
  return print_mutable(MDMF_RO_PREFIX, readkey, fingerprint);
}
URIPtr ReadonlyMDMFFileURI::get_verify_cap() const {
  return std::make_shared<MDMFVerifierURI>(storage_index, fingerprint);
}
std::string ReadonlyMDMFFileURI::abbrev() const { return key_abbrev(readkey); }
std::string ReadonlyMDMFFileURI::abbrev_si() const { return si_abbrev(storage_index); }
std::string ReadonlyMDMFFileURI::log_repr() const {
  return "<" + class_name() + " " + abbrev() + ">";
}

MDMFVerifierURI::MDMFVerifierURI(Bytes storage_index_, Bytes fingerprint_)
    : storage_index(std::move(storage_index_)), fingerprint(std::move(fingerprint_)) {
  check_len(storage_index, 16, "storage index must be 16 bytes");
  check_len(fingerprint, 32, "fingerprint must be 32 bytes");
}

std::shared_ptr<const MDMFVerifierURI> MDMFVerifierURI::init_from_string(BytesView uri) {
  auto f = parse_mutable_body(body_after(uri, MDMF_VERIFIER_PREFIX, "MDMFVerifierURI"), true);
  if (!f) bad_uri("MDMFVerifierURI");
  return std::make_shared<MDMFVerifierURI>(std::move(f->key), std::move(f->fingerprint));
}

Bytes MDMFVerifierURI::to_string() const {
  return join(MDMF_VERIFIER_PREFIX, {util::si_b2a(storage_index), b2a(fingerprint)});
}

// --- directories ---------------------------------------------------------------------------

namespace {

// The prefix of each inner class, which a directory replaces by its own.
template <class T>
constexpr BytesView inner_prefix();
template <>
constexpr BytesView inner_prefix<WriteableSSKFileURI>() {
  return SSK_PREFIX;
}
template <>
constexpr BytesView inner_prefix<ReadonlySSKFileURI>() {
  return SSK_RO_PREFIX;
}
template <>
constexpr BytesView inner_prefix<SSKVerifierURI>() {
  return SSK_VERIFIER_PREFIX;
}
template <>
constexpr BytesView inner_prefix<CHKFileURI>() {
  return CHK_PREFIX;
}
template <>
constexpr BytesView inner_prefix<CHKFileVerifierURI>() {
  return CHK_VERIFIER_PREFIX;
}
template <>
constexpr BytesView inner_prefix<LiteralFileURI>() {
  return LIT_PREFIX;
}
template <>
constexpr BytesView inner_prefix<WriteableMDMFFileURI>() {
  return MDMF_PREFIX;
}
template <>
constexpr BytesView inner_prefix<ReadonlyMDMFFileURI>() {
  return MDMF_RO_PREFIX;
}
template <>
constexpr BytesView inner_prefix<MDMFVerifierURI>() {
  return MDMF_VERIFIER_PREFIX;
}

template <class Inner>
std::shared_ptr<const Inner> checked_inner(const URIPtr& inner) {
  auto typed = std::dynamic_pointer_cast<const Inner>(inner);
  util::precondition(typed != nullptr, "this directory kind cannot wrap a " +
                                           (inner ? inner->class_name() : std::string("null")) +
                                           " value");
  return typed;
}

// Parses a directory string: its own prefix, then the inner kind's grammar.
template <class Dir, class Inner>
std::shared_ptr<const Dir> parse_dir(BytesView uri, BytesView prefix, const char* cls) {
  BytesView body = body_after(uri, prefix, cls);
  Bytes inner_uri = inner_prefix<Inner>() + body;
  std::shared_ptr<const Inner> inner;
  try {
    inner = Inner::init_from_string(inner_uri);
  } catch (const BadURIError&) {
    bad_uri(cls);
  }
  return std::make_shared<Dir>(inner);
}

}  // namespace

template <class Inner>
DirnodeURIBase<Inner>::DirnodeURIBase(const URIPtr& inner, std::string_view prefix)
    : filenode_uri(checked_inner<Inner>(inner)), prefix_(prefix) {}

template <class Inner>
Bytes DirnodeURIBase<Inner>::to_string() const {
  Bytes inner = filenode_uri->to_string();
  return BytesView(prefix_) + inner.view().substr(inner_prefix<Inner>().size());
}

template <class Inner>
std::string DirnodeURIBase<Inner>::abbrev() const {
  Bytes inner = filenode_uri->to_string();
  BytesView fields = inner.view().substr(inner_prefix<Inner>().size());
  size_t colon = fields.find(':');
  return first_chars(fields.substr(0, colon), 5);
}

template <class Inner>
std::string DirnodeURIBase<Inner>::abbrev_si() const {
  auto si = filenode_uri->get_storage_index();
  if (!si) return "<LIT>";
  return si_abbrev(*si);
}

template <class Inner>
std::string DirnodeURIBase<Inner>::log_repr() const {
  return "<" + this->class_name() + " " + abbrev() + ">";
}

template class DirnodeURIBase<WriteableSSKFileURI>;
template class DirnodeURIBase<ReadonlySSKFileURI>;
template class DirnodeURIBase<SSKVerifierURI>;
template class DirnodeURIBase<CHKFileURI>;
template class DirnodeURIBase<CHKFileVerifierURI>;
template class DirnodeURIBase<LiteralFileURI>;
template class DirnodeURIBase<WriteableMDMFFileURI>;
template class DirnodeURIBase<ReadonlyMDMFFileURI>;
template class DirnodeURIBase<MDMFVerifierURI>;

DirectoryURI::DirectoryURI(const URIPtr& filenode)
    : DirnodeURIBase(filenode, DIR2_PREFIX.as_chars()) {}
std::shared_ptr<const DirectoryURI> DirectoryURI::init_from_string(BytesView uri) {
  return parse_dir<DirectoryURI, WriteableSSKFileURI>(uri, DIR2_PREFIX, "DirectoryURI");
}
URIPtr DirectoryURI::get_readonly() const {
  return std::make_shared<ReadonlyDirectoryURI>(filenode_uri->get_readonly());
}
URIPtr DirectoryURI::get_verify_cap() const {
  return std::make_shared<DirectoryURIVerifier>(filenode_uri->get_verify_cap());
}

ReadonlyDirectoryURI::ReadonlyDirectoryURI(const URIPtr& filenode)
    : DirnodeURIBase(filenode, DIR2_RO_PREFIX.as_chars()) {}
std::shared_ptr<const ReadonlyDirectoryURI> ReadonlyDirectoryURI::init_from_string(BytesView uri) {
  return parse_dir<ReadonlyDirectoryURI, ReadonlySSKFileURI>(uri, DIR2_RO_PREFIX,
                                                             "ReadonlyDirectoryURI");
}
URIPtr ReadonlyDirectoryURI::get_verify_cap() const {
  return std::make_shared<DirectoryURIVerifier>(filenode_uri->get_verify_cap());
}

DirectoryURIVerifier::DirectoryURIVerifier(const URIPtr& filenode)
    : DirnodeURIBase(filenode, DIR2_VERIFIER_PREFIX.as_chars()) {}
std::shared_ptr<const DirectoryURIVerifier> DirectoryURIVerifier::init_from_string(BytesView uri) {
  return parse_dir<DirectoryURIVerifier, SSKVerifierURI>(uri, DIR2_VERIFIER_PREFIX,
                                                         "DirectoryURIVerifier");
}

ImmutableDirectoryURI::ImmutableDirectoryURI(const URIPtr& filenode)
    : DirnodeURIBase(filenode, DIR2_CHK_PREFIX.as_chars()) {}
std::shared_ptr<const ImmutableDirectoryURI> ImmutableDirectoryURI::init_from_string(
    BytesView uri) {
  return parse_dir<ImmutableDirectoryURI, CHKFileURI>(uri, DIR2_CHK_PREFIX,
                                                      "ImmutableDirectoryURI");
}
URIPtr ImmutableDirectoryURI::get_verify_cap() const {
  return std::make_shared<ImmutableDirectoryURIVerifier>(filenode_uri->get_verify_cap());
}

ImmutableDirectoryURIVerifier::ImmutableDirectoryURIVerifier(const URIPtr& filenode)
    : DirnodeURIBase(filenode, DIR2_CHK_VERIFIER_PREFIX.as_chars()) {}
std::shared_ptr<const ImmutableDirectoryURIVerifier>
ImmutableDirectoryURIVerifier::init_from_string(BytesView uri) {
  return parse_dir<ImmutableDirectoryURIVerifier, CHKFileVerifierURI>(
      uri, DIR2_CHK_VERIFIER_PREFIX, "ImmutableDirectoryURIVerifier");
}

LiteralDirectoryURI::LiteralDirectoryURI(const URIPtr& filenode)
    : DirnodeURIBase(filenode, DIR2_LIT_PREFIX.as_chars()) {}
std::shared_ptr<const LiteralDirectoryURI> LiteralDirectoryURI::init_from_string(BytesView uri) {
  return parse_dir<LiteralDirectoryURI, LiteralFileURI>(uri, DIR2_LIT_PREFIX,
                                                        "LiteralDirectoryURI");
}

MDMFDirectoryURI::MDMFDirectoryURI(const URIPtr& filenode)
    : DirnodeURIBase(filenode, DIR2_MDMF_PREFIX.as_chars()) {}
std::shared_ptr<const MDMFDirectoryURI> MDMFDirectoryURI::init_from_string(BytesView uri) {
  return parse_dir<MDMFDirectoryURI, WriteableMDMFFileURI>(uri, DIR2_MDMF_PREFIX,
                                                           "MDMFDirectoryURI");
}
URIPtr MDMFDirectoryURI::get_readonly() const {
  return std::make_shared<ReadonlyMDMFDirectoryURI>(filenode_uri->get_readonly());
}
URIPtr MDMFDirectoryURI::get_verify_cap() const {
  return std::make_shared<MDMFDirectoryURIVerifier>(filenode_uri->get_verify_cap());
}

ReadonlyMDMFDirectoryURI::ReadonlyMDMFDirectoryURI(const URIPtr& filenode)
    : DirnodeURIBase(filenode, DIR2_MDMF_RO_PREFIX.as_chars()) {}
std::shared_ptr<const ReadonlyMDMFDirectoryURI> ReadonlyMDMFDirectoryURI::init_from_string(
    BytesView uri) {
  return parse_dir<ReadonlyMDMFDirectoryURI, ReadonlyMDMFFileURI>(uri, DIR2_MDMF_RO_PREFIX,
                                                                  "ReadonlyMDMFDirectoryURI");
}
URIPtr ReadonlyMDMFDirectoryURI::get_verify_cap() const {
  return std::make_shared<MDMFDirectoryURIVerifier>(filenode_uri->get_verify_cap());
}

MDMFDirectoryURIVerifier::MDMFDirectoryURIVerifier(const URIPtr& filenode)
    : DirnodeURIBase(filenode, DIR2_MDMF_VERIFIER_PREFIX.as_chars()) {}
std::shared_ptr<const MDMFDirectoryURIVerifier> MDMFDirectoryURIVerifier::init_from_string(
    BytesView uri) {
  return parse_dir<MDMFDirectoryURIVerifier, MDMFVerifierURI>(uri, DIR2_MDMF_VERIFIER_PREFIX,
                                                              "MDMFDirectoryURIVerifier");
}

// --- unknown capabilities ------------------------------------------------------------------

UnknownURI::UnknownURI(Bytes uri, std::exception_ptr error)
    : uri_(std::move(uri)), error_(std::move(error)) {
  if (!error_) return;
  try {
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

enum class Needs { nothing, mutable_allowed, writeable_allowed };

struct KindEntry {
  BytesView prefix;
  Needs needs;
  // What a context-refused string is called in the error.
  const char* kind_text;
  URIPtr (*parse)(BytesView);
};

template <class T>
URIPtr parse_as(BytesView uri) {
  return T::init_from_string(uri);
}

constexpr KindEntry KINDS[] = {
    {CHK_PREFIX, Needs::nothing, nullptr, parse_as<CHKFileURI>},
    {CHK_VERIFIER_PREFIX, Needs::nothing, nullptr, parse_as<CHKFileVerifierURI>},
    {LIT_PREFIX, Needs::nothing, nullptr, parse_as<LiteralFileURI>},
    {SSK_PREFIX, Needs::writeable_allowed, "URI:SSK file writecap", parse_as<WriteableSSKFileURI>},
    {SSK_RO_PREFIX, Needs::mutable_allowed, "URI:SSK-RO readcap to a mutable file",
     parse_as<ReadonlySSKFileURI>},
    {SSK_VERIFIER_PREFIX, Needs::nothing, nullptr, parse_as<SSKVerifierURI>},
    {MDMF_PREFIX, Needs::writeable_allowed, "URI:MDMF file writecap",
     parse_as<WriteableMDMFFileURI>},
    {MDMF_RO_PREFIX, Needs::mutable_allowed, "URI:MDMF-RO readcap to a mutable file",
     parse_as<ReadonlyMDMFFileURI>},
    {MDMF_VERIFIER_PREFIX, Needs::nothing, nullptr, parse_as<MDMFVerifierURI>},
    {DIR2_PREFIX, Needs::writeable_allowed, "URI:DIR2 directory writecap", parse_as<DirectoryURI>},
    {DIR2_RO_PREFIX, Needs::mutable_allowed, "URI:DIR2-RO readcap to a mutable directory",
     parse_as<ReadonlyDirectoryURI>},
    {DIR2_VERIFIER_PREFIX, Needs::nothing, nullptr, parse_as<DirectoryURIVerifier>},
    {DIR2_CHK_PREFIX, Needs::nothing, nullptr, parse_as<ImmutableDirectoryURI>},
    {DIR2_CHK_VERIFIER_PREFIX, Needs::nothing, nullptr, parse_as<ImmutableDirectoryURIVerifier>},
    {DIR2_LIT_PREFIX, Needs::nothing, nullptr, parse_as<LiteralDirectoryURI>},
    {DIR2_MDMF_PREFIX, Needs::writeable_allowed, "URI:DIR2-MDMF directory writecap",
     parse_as<MDMFDirectoryURI>},
    {DIR2_MDMF_RO_PREFIX, Needs::mutable_allowed, "URI:DIR2-MDMF-RO readcap to a mutable directory",
     parse_as<ReadonlyMDMFDirectoryURI>},
    {DIR2_MDMF_VERIFIER_PREFIX, Needs::nothing, nullptr, parse_as<MDMFDirectoryURIVerifier>},
    // Strings from kinds of the future, to exercise the context rules; they
    // are never parsed, only refused or kept as unknown.
    {lit("x-quarn-future-test-writeable:"), Needs::writeable_allowed,
     "x-quarn-future-test-writeable: testing cap", nullptr},
    {lit("x-quarn-future-test-mutable:"), Needs::mutable_allowed,
     "x-quarn-future-test-mutable: testing cap", nullptr},
};

}  // namespace

URIPtr from_string(BytesView uri, bool deep_immutable, std::string_view name) {
  bool can_be_writeable = !deep_immutable;
  bool can_be_mutable = !deep_immutable;
  BytesView s = uri;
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
      if (!can_be_mutable) {
        err = std::make_exception_ptr(MustBeDeepImmutableError(
            std::string(k.kind_text) + " used in an immutable context", std::string(name)));
      } else {
        err = std::make_exception_ptr(MustBeReadonlyError(
            std::string(k.kind_text) + " used in a read-only context", std::string(name)));
      }
      return std::make_shared<UnknownURI>(Bytes(uri), std::move(err));
    }
    if (!k.parse) break;
    try {
      return k.parse(s);
    } catch (const BadURIError&) {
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
  auto u = std::dynamic_pointer_cast<const IDirnodeURI>(from_string(uri, deep_immutable, name));
  util::assert_(u != nullptr, "not a directory capability");
  return u;
}

std::shared_ptr<const IDirnodeURI> from_string_dirnode(std::string_view uri, bool deep_immutable,
                                                       std::string_view name) {
  return from_string_dirnode(BytesView(uri), deep_immutable, name);
}

bool has_uri_prefix(BytesView s) {
  if (s.starts_with(BytesView(ALLEGED_IMMUTABLE_PREFIX)))
    s = s.substr(ALLEGED_IMMUTABLE_PREFIX.size());
  else if (s.starts_with(BytesView(ALLEGED_READONLY_PREFIX)))
    s = s.substr(ALLEGED_READONLY_PREFIX.size());
  return s.starts_with(lit("URI:"));
}

bool has_uri_prefix(std::string_view s) { return has_uri_prefix(BytesView(s)); }

std::shared_ptr<const IDirnodeURI> wrap_dirnode_cap(const URIPtr& filecap) {
  const IURI* u = filecap.get();
  if (dynamic_cast<const WriteableSSKFileURI*>(u)) return std::make_shared<DirectoryURI>(filecap);
  if (dynamic_cast<const ReadonlySSKFileURI*>(u))
    return std::make_shared<ReadonlyDirectoryURI>(filecap);
  if (dynamic_cast<const CHKFileURI*>(u)) return std::make_shared<ImmutableDirectoryURI>(filecap);
  if (dynamic_cast<const LiteralFileURI*>(u)) return std::make_shared<LiteralDirectoryURI>(filecap);
  if (dynamic_cast<const WriteableMDMFFileURI*>(u))
    return std::make_shared<MDMFDirectoryURI>(filecap);
  if (dynamic_cast<const ReadonlyMDMFFileURI*>(u))
    return std::make_shared<ReadonlyMDMFDirectoryURI>(filecap);
  throw AssertionError("cannot interpret as a directory cap: " +
                       (u ? u->class_name() : std::string("null")));
}

// --- URI extension block ---------------------------------------------------------------------

namespace {

bool is_extension_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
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
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t cc = b[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Plain ASCII digits that fit in 64 bits, else ValueError.
uint64_t parse_decimal(BytesView b, std::string_view key) {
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

constexpr std::string_view INTEGER_KEYS[] = {"size", "segment_size", "num_segments",
                                             "needed_shares", "total_shares"};

}  // namespace

Bytes pack_extension(const ExtensionMap& data) {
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
    size_t colon = data.find(':', pos);
    if (colon == BytesView::npos)
      throw ValueError("extension block entry has no ':' after its key");
    BytesView key = data.substr(pos, colon - pos);
    // The rest of the entry is one netstring: length, ':', value, ','.
    auto r = util::split_netstring(data, 1, colon + 1);
    if (!is_utf8(key)) throw ValueError("extension block key is not UTF-8");
    d.insert_or_assign(std::string(key.as_chars()), std::move(r.parts.at(0)));
    pos = r.position;
  }
  for (std::string_view k : INTEGER_KEYS) {
    auto it = d.find(std::string(k));
    if (it == d.end()) continue;
    it->second = parse_decimal(std::get<Bytes>(it->second), k);
  }
  return d;
}

std::map<std::string, ReadableExtensionValue> unpack_extension_readable(BytesView data) {
  std::map<std::string, ReadableExtensionValue> out;
  for (auto& [key, value] : unpack_extension(data)) {
    if (const auto* n = std::get_if<uint64_t>(&value))
      out.emplace(key, *n);
    else
      out.emplace(key, std::get<Bytes>(std::move(value)));
  }
  out.insert_or_assign("UEB_hash", util::uri_extension_hash(data));
  for (auto& [key, value] : out) {
    if (key.find("hash") == std::string::npos) continue;
    if (const auto* b = std::get_if<Bytes>(&value)) value = to_text(b2a(*b));
  }
  return out;
}

}  // namespace orvanta
