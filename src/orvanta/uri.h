// Capability strings: the typed values that stand for them, their parser
// with the read-only and immutable contexts, their canonical printed form and
// derived forms, and the codec of the URI extension block.
//
// Values are immutable and shared: every function here hands out
// `std::shared_ptr<const ...>`. Parsing a string through `from_string` never
// throws: a string that is malformed, of an unknown kind or refused by its
// context becomes an `UnknownURI` that keeps the string and the reason.
//
// The contract markers (IVerifierURI, IDirnodeURI, IFileURI, ...) are
// interfaces; callers classify a value with std::dynamic_pointer_cast.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "orvanta/base.h"
#include "orvanta/errors.h"
#include "orvanta/storage_schema.h"

namespace orvanta {

// A string that does not match the grammar of the kind it was parsed as. The
// message names the expected class, never the string (capabilities are
// secrets and this text reaches the event log).
PLATFORM_ERROR(BadURIError, CapConstraintError, "orvanta.uri.BadURIError");

inline constexpr std::string_view ALLEGED_READONLY_PREFIX = "ro.";
inline constexpr std::string_view ALLEGED_IMMUTABLE_PREFIX = "imm.";

class IURI;
using URIPtr = std::shared_ptr<const IURI>;

// Every capability value.
class IURI : public std::enable_shared_from_this<IURI> {
 public:
  virtual ~IURI() = default;

  // The canonical printed form.
  virtual Bytes to_string() const = 0;
  virtual bool is_readonly() const = 0;
  // Whether anybody may change the object (a read-only mutable cap is mutable).
  virtual bool is_mutable() const = 0;
  // The read-only form (this value itself when already read-only), or null.
  virtual URIPtr get_readonly() const = 0;
  // The verify form, or null (literal kinds, unknown capabilities).
  virtual URIPtr get_verify_cap() const = 0;
  // None for literal kinds and unknown capabilities.
  virtual std::optional<StorageIndex> get_storage_index() const = 0;
  // The class name, e.g. "CHKFileURI".
  virtual std::string class_name() const = 0;

 protected:
  IURI() = default;
  IURI(const IURI&) = default;
  IURI& operator=(const IURI&) = delete;
  // This value as a shared pointer: the owning pointer when there is one,
  // else a copy (values are compared by their printed form, not identity).
  URIPtr self() const;

 private:
  virtual URIPtr copy() const = 0;
};

// Known values are equal when their printed forms are; an unknown capability
// is equal only to itself.
bool operator==(const IURI& a, const IURI& b);

// Hash consistent with operator== (the hash of the printed form).
struct URIHash {
  size_t operator()(const IURI& u) const;
  size_t operator()(const URIPtr& u) const { return (*this)(*u); }
};

// --- contract markers ----------------------------------------------------------

class IVerifierURI : public virtual IURI {};

class IFileURI : public virtual IURI {
 public:
  virtual uint64_t get_size() const = 0;
};

class IImmutableFileURI : public virtual IFileURI {};

class IMutableFileURI : public virtual IURI {};

class IDirnodeURI : public virtual IURI {
 public:
  // The file capability that holds the directory's contents.
  virtual URIPtr get_filenode_cap() const = 0;
  // The first 5 characters of the inner capability's first field.
  virtual std::string abbrev() const = 0;
  // The first 5 characters of the base32 storage index, "<LIT>" for literals.
  virtual std::string abbrev_si() const = 0;
};

class IDirectoryURI : public virtual IURI {};
class IReadonlyDirectoryURI : public virtual IURI {};

// --- kinds ---------------------------------------------------------------------------
// Each known kind is named by the prefix of its printed form and its class
// name. Every file class states its own kind, the kind of the directory that
// wraps it, and the classes of its read-only and verify forms (`Readonly`,
// `Verifier`; `void` for none). The mutable-file classes are templates over
// a format that lists its kinds; the directory classes are one template over
// the file class they wrap, which supplies everything that differs. The
// public class names are aliases of their instances.

struct CapKind {
  std::string_view prefix;
  std::string_view class_name;
};

namespace detail {

// A storage index derived from a key at its first use rather than when the
// capability is made: the derivation is a tagged double SHA-256, and most
// parsed capabilities (a directory listing's children) are never asked for
// it. Capabilities are shared between threads, so the first index derived
// is published with one compare-and-swap; a thread that loses the race drops
// its own (equal) one. A copy takes the index if it is already derived.
class LazyStorageIndex {
 public:
  using Derive = Bytes (*)(BytesView key);

  LazyStorageIndex() = default;
  LazyStorageIndex(const LazyStorageIndex& other);
  LazyStorageIndex& operator=(const LazyStorageIndex&) = delete;
  ~LazyStorageIndex();

  // `derive(key)`, derived at the first call; the caller passes the same
  // key and function every time.
  const StorageIndex& get(BytesView key, Derive derive) const {
    if (const StorageIndex* si = value_.load(std::memory_order_acquire)) return *si;
    return derive_and_publish(key, derive);
  }

 private:
  const StorageIndex& derive_and_publish(BytesView key, Derive derive) const;

  mutable std::atomic<const StorageIndex*> value_{nullptr};
};

// What every known kind has alike: its class name is its kind's, and it
// copies itself as the final class it is (`Self`).
template <class Self, class Interface>
class KnownURI : public Interface {
 public:
  std::string class_name() const override { return std::string(Self::kind.class_name); }

 private:
  URIPtr copy() const override { return std::make_shared<Self>(static_cast<const Self&>(*this)); }
};

}  // namespace detail

// --- immutable files -------------------------------------------------------------

class CHKFileVerifierURI;

class CHKFileURI final : public detail::KnownURI<CHKFileURI, IImmutableFileURI> {
 public:
  static constexpr CapKind kind{"URI:CHK:", "CHKFileURI"};
  static constexpr CapKind dir_kind{"URI:DIR2-CHK:", "ImmutableDirectoryURI"};
  using Readonly = CHKFileURI;
  using Verifier = CHKFileVerifierURI;

  CHKFileURI(ReadKey key, Bytes uri_extension_hash, uint64_t needed_shares, uint64_t total_shares,
             uint64_t size);
  static std::shared_ptr<const CHKFileURI> init_from_string(BytesView uri);

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override;
  std::optional<StorageIndex> get_storage_index() const override { return storage_index(); }
  uint64_t get_size() const override { return size; }
  // Derived from the key at the first call.
  const StorageIndex& storage_index() const;

  const ReadKey key;
  const Bytes uri_extension_hash;
  const uint64_t needed_shares;
  const uint64_t total_shares;
  const uint64_t size;

 private:
  detail::LazyStorageIndex storage_index_;
};

class CHKFileVerifierURI final : public detail::KnownURI<CHKFileVerifierURI, IVerifierURI> {
 public:
  static constexpr CapKind kind{"URI:CHK-Verifier:", "CHKFileVerifierURI"};
  static constexpr CapKind dir_kind{"URI:DIR2-CHK-Verifier:", "ImmutableDirectoryURIVerifier"};
  using Readonly = CHKFileVerifierURI;
  using Verifier = CHKFileVerifierURI;

  CHKFileVerifierURI(StorageIndex storage_index, Bytes uri_extension_hash, uint64_t needed_shares,
                     uint64_t total_shares, uint64_t size);
  static std::shared_ptr<const CHKFileVerifierURI> init_from_string(BytesView uri);

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override { return self(); }
  std::optional<StorageIndex> get_storage_index() const override { return storage_index; }

  const StorageIndex storage_index;
  const Bytes uri_extension_hash;
  const uint64_t needed_shares;
  const uint64_t total_shares;
  const uint64_t size;
};

class LiteralFileURI final : public detail::KnownURI<LiteralFileURI, IImmutableFileURI> {
 public:
  static constexpr CapKind kind{"URI:LIT:", "LiteralFileURI"};
  static constexpr CapKind dir_kind{"URI:DIR2-LIT:", "LiteralDirectoryURI"};
  using Readonly = LiteralFileURI;
  using Verifier = void;

  explicit LiteralFileURI(Bytes data);
  static std::shared_ptr<const LiteralFileURI> init_from_string(BytesView uri);

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override { return nullptr; }
  std::optional<StorageIndex> get_storage_index() const override { return std::nullopt; }
  uint64_t get_size() const override { return data.size(); }

  const Bytes data;
};

// --- mutable files -------------------------------------------------------------------
// Single-segment ("SSK") and multi-segment ("MDMF") formats share one shape:
// the write key derives the read key, the read key the storage index, and the
// public-key fingerprint is carried through all three forms.

// A form's file kind and the kind of the directory that wraps it.
struct FormKinds {
  CapKind file;
  CapKind dir;
};

// A mutable-file format: its writeable, read-only and verify forms, and
// whether further ":"-separated fields may follow the fingerprint (they are
// accepted, not kept and not printed).
struct MutableFormat {
  FormKinds writeable, readonly, verifier;
  bool extra_fields_ok;
};

inline constexpr MutableFormat SSK_FORMAT{
    {{"URI:SSK:", "WriteableSSKFileURI"}, {"URI:DIR2:", "DirectoryURI"}},
    {{"URI:SSK-RO:", "ReadonlySSKFileURI"}, {"URI:DIR2-RO:", "ReadonlyDirectoryURI"}},
    {{"URI:SSK-Verifier:", "SSKVerifierURI"}, {"URI:DIR2-Verifier:", "DirectoryURIVerifier"}},
    false};
inline constexpr MutableFormat MDMF_FORMAT{
    {{"URI:MDMF:", "WriteableMDMFFileURI"}, {"URI:DIR2-MDMF:", "MDMFDirectoryURI"}},
    {{"URI:MDMF-RO:", "ReadonlyMDMFFileURI"}, {"URI:DIR2-MDMF-RO:", "ReadonlyMDMFDirectoryURI"}},
    {{"URI:MDMF-Verifier:", "MDMFVerifierURI"},
     {"URI:DIR2-MDMF-Verifier:", "MDMFDirectoryURIVerifier"}},
    true};

template <const MutableFormat& F>
class MutableVerifierURI;

namespace detail {

// The writeable and read-only forms alike: the read key, the storage index
// it derives and the fingerprint. `Self` is the form; it prints and
// abbreviates its own key.
template <const MutableFormat& F, class Self>
class MutableKeyForm : public KnownURI<Self, IMutableFileURI> {
 public:
  static std::shared_ptr<const Self> init_from_string(BytesView uri);

  bool is_mutable() const override { return true; }
  URIPtr get_verify_cap() const override;
  std::optional<StorageIndex> get_storage_index() const override { return storage_index(); }
  // Derived from the read key at the first call.
  const StorageIndex& storage_index() const;
  std::string abbrev_si() const;
  // "<ClassName abbrev>", for log lines.
  std::string log_repr() const;

  const ReadKey readkey;
  const Fingerprint fingerprint;

 protected:
  MutableKeyForm(ReadKey readkey, Fingerprint fingerprint);
  // The printed form and the abbreviation, with `key` as the form's key.
  Bytes print(BytesView key) const;
  static std::string abbrev_of(BytesView key);

 private:
  LazyStorageIndex storage_index_;
};

}  // namespace detail

template <const MutableFormat& F>
class ReadonlyMutableFileURI final : public detail::MutableKeyForm<F, ReadonlyMutableFileURI<F>> {
 public:
  static constexpr CapKind kind = F.readonly.file;
  static constexpr CapKind dir_kind = F.readonly.dir;
  using Readonly = ReadonlyMutableFileURI;
  using Verifier = MutableVerifierURI<F>;
  // The key of the printed form.
  using Key = ReadKey;

  ReadonlyMutableFileURI(ReadKey readkey, Fingerprint fingerprint)
      : detail::MutableKeyForm<F, ReadonlyMutableFileURI>(std::move(readkey),
                                                          std::move(fingerprint)) {}

  Bytes to_string() const override { return this->print(this->readkey.view()); }
  bool is_readonly() const override { return true; }
  URIPtr get_readonly() const override { return this->self(); }
  std::string abbrev() const { return this->abbrev_of(this->readkey.view()); }
};

template <const MutableFormat& F>
class WriteableMutableFileURI final : public detail::MutableKeyForm<F, WriteableMutableFileURI<F>> {
 public:
  static constexpr CapKind kind = F.writeable.file;
  static constexpr CapKind dir_kind = F.writeable.dir;
  using Readonly = ReadonlyMutableFileURI<F>;
  using Verifier = MutableVerifierURI<F>;
  using Key = WriteKey;

  WriteableMutableFileURI(WriteKey writekey, Fingerprint fingerprint);

  Bytes to_string() const override { return this->print(writekey.view()); }
  bool is_readonly() const override { return false; }
  URIPtr get_readonly() const override;
  std::string abbrev() const { return this->abbrev_of(writekey.view()); }

  const WriteKey writekey;
};

template <const MutableFormat& F>
class MutableVerifierURI final : public detail::KnownURI<MutableVerifierURI<F>, IVerifierURI> {
 public:
  static constexpr CapKind kind = F.verifier.file;
  static constexpr CapKind dir_kind = F.verifier.dir;
  using Readonly = MutableVerifierURI;
  using Verifier = MutableVerifierURI;
  using Key = StorageIndex;

  MutableVerifierURI(StorageIndex storage_index, Fingerprint fingerprint);
  static std::shared_ptr<const MutableVerifierURI> init_from_string(BytesView uri);

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  URIPtr get_readonly() const override { return this->self(); }
  URIPtr get_verify_cap() const override { return this->self(); }
  std::optional<StorageIndex> get_storage_index() const override { return storage_index; }

  const StorageIndex storage_index;
  const Fingerprint fingerprint;
};

using WriteableSSKFileURI = WriteableMutableFileURI<SSK_FORMAT>;
using ReadonlySSKFileURI = ReadonlyMutableFileURI<SSK_FORMAT>;
using SSKVerifierURI = MutableVerifierURI<SSK_FORMAT>;
using WriteableMDMFFileURI = WriteableMutableFileURI<MDMF_FORMAT>;
using ReadonlyMDMFFileURI = ReadonlyMutableFileURI<MDMF_FORMAT>;
using MDMFVerifierURI = MutableVerifierURI<MDMF_FORMAT>;

// --- directories -----------------------------------------------------------------------
// A directory value wraps exactly one file capability of a fixed class and
// prints as its own prefix followed by the inner value's fields. Read-only
// and mutable flags and the storage index are the inner value's; its
// read-only and verify forms wrap the inner value's.

namespace detail {

struct NoDirectoryMarker {};

// A directory is a verifier when its file is one, and a writeable or
// read-only directory when its file is a writeable or read-only mutable
// file; immutable and literal directories carry no further marker.
template <class Inner>
using DirectoryMarker = std::conditional_t<
    std::is_base_of_v<IVerifierURI, Inner>, IVerifierURI,
    std::conditional_t<!std::is_base_of_v<IMutableFileURI, Inner>, NoDirectoryMarker,
                       std::conditional_t<std::is_same_v<typename Inner::Readonly, Inner>,
                                          IReadonlyDirectoryURI, IDirectoryURI>>>;

}  // namespace detail

template <class Inner>
class DirnodeURI final : public detail::KnownURI<DirnodeURI<Inner>, IDirnodeURI>,
                         public detail::DirectoryMarker<Inner> {
 public:
  static constexpr CapKind kind = Inner::dir_kind;

  // Fails with AssertionError unless `filenode_uri` is an `Inner`.
  explicit DirnodeURI(const URIPtr& filenode_uri);
  static std::shared_ptr<const DirnodeURI> init_from_string(BytesView uri);

  Bytes to_string() const override;
  bool is_readonly() const override { return filenode_uri->is_readonly(); }
  bool is_mutable() const override { return filenode_uri->is_mutable(); }
  URIPtr get_readonly() const override;
  URIPtr get_verify_cap() const override;
  std::optional<StorageIndex> get_storage_index() const override {
    return filenode_uri->get_storage_index();
  }
  URIPtr get_filenode_cap() const override { return filenode_uri; }
  std::string abbrev() const override;
  std::string abbrev_si() const override;
  // "<ClassName abbrev>", for log lines.
  std::string log_repr() const;

  const std::shared_ptr<const Inner> filenode_uri;
};

using DirectoryURI = DirnodeURI<WriteableSSKFileURI>;
using ReadonlyDirectoryURI = DirnodeURI<ReadonlySSKFileURI>;
using DirectoryURIVerifier = DirnodeURI<SSKVerifierURI>;
using ImmutableDirectoryURI = DirnodeURI<CHKFileURI>;
using ImmutableDirectoryURIVerifier = DirnodeURI<CHKFileVerifierURI>;
using LiteralDirectoryURI = DirnodeURI<LiteralFileURI>;
using MDMFDirectoryURI = DirnodeURI<WriteableMDMFFileURI>;
using ReadonlyMDMFDirectoryURI = DirnodeURI<ReadonlyMDMFFileURI>;
using MDMFDirectoryURIVerifier = DirnodeURI<MDMFVerifierURI>;

// --- unknown capabilities ------------------------------------------------------------

// A string this program cannot use: kept byte for byte (context prefix
// included), with the reason when there is one.
class UnknownURI final : public IURI {
 public:
  explicit UnknownURI(Bytes uri, std::exception_ptr error = nullptr);

  Bytes to_string() const override { return uri_; }
  // Whether an unknown capability is read-only or mutable cannot be told:
  // both fail with AssertionError (callers ask for the kind first).
  bool is_readonly() const override;
  bool is_mutable() const override;
  URIPtr get_readonly() const override { return nullptr; }
  URIPtr get_verify_cap() const override { return nullptr; }
  std::optional<StorageIndex> get_storage_index() const override { return std::nullopt; }
  std::string class_name() const override { return "UnknownURI"; }

  // The reason the string cannot be used, or null; rethrow it with
  // std::rethrow_exception.
  std::exception_ptr get_error() const { return error_; }
  // The same error for inspection (it is always a CapConstraintError), or null.
  const CapConstraintError* error() const { return typed_error_; }

 private:
  URIPtr copy() const override { return std::make_shared<UnknownURI>(*this); }

  Bytes uri_;
  std::exception_ptr error_;
  const CapConstraintError* typed_error_ = nullptr;
};

// --- parsing ----------------------------------------------------------------------------

inline constexpr std::string_view UNKNOWN_CHILD_NAME = "<unknown name>";

// The capability value of a string, in its context: a "ro." prefix forbids
// write capabilities, an "imm." prefix or `deep_immutable` forbids every
// mutable one. Never throws for any string; text is taken as its UTF-8 bytes.
URIPtr from_string(BytesView uri, bool deep_immutable = false,
                   std::string_view name = UNKNOWN_CHILD_NAME);
URIPtr from_string(std::string_view uri, bool deep_immutable = false,
                   std::string_view name = UNKNOWN_CHILD_NAME);

// from_string, then AssertionError unless the result is a directory value.
std::shared_ptr<const IDirnodeURI> from_string_dirnode(BytesView uri, bool deep_immutable = false,
                                                       std::string_view name = UNKNOWN_CHILD_NAME);
std::shared_ptr<const IDirnodeURI> from_string_dirnode(std::string_view uri,
                                                       bool deep_immutable = false,
                                                       std::string_view name = UNKNOWN_CHILD_NAME);

// Whether the string starts with "URI:", optionally behind "ro." or "imm.".
bool has_uri_prefix(BytesView s);
bool has_uri_prefix(std::string_view s);

// The directory value of the kind that matches a file capability
// (SSK, SSK-RO, CHK, LIT, MDMF, MDMF-RO); AssertionError for any other.
std::shared_ptr<const IDirnodeURI> wrap_dirnode_cap(const URIPtr& filecap);

// --- URI extension block ------------------------------------------------------------------

// Values are integers (written in decimal) or bytes.
using ExtensionValue = std::variant<uint64_t, Bytes>;
using ExtensionMap = std::map<std::string, ExtensionValue>;

// Entries in ascending key order, each "key:" followed by the netstring of
// the value. Keys may hold only ASCII letters, "_" and "-" (AssertionError).
Bytes pack_extension(const ExtensionMap& data);

// The inverse of pack_extension. "size", "segment_size", "num_segments",
// "needed_shares" and "total_shares" come back as integers, all other values
// as bytes. A missing colon or a length that is not a number fails with
// ValueError, a short value or a missing "," with AssertionError.
ExtensionMap unpack_extension(BytesView data);

// For display: the unpacked block plus "UEB_hash" (the block's hash), with
// every value whose key contains "hash" as base32 text.
using ReadableExtensionValue = std::variant<uint64_t, Bytes, std::string>;
std::map<std::string, ReadableExtensionValue> unpack_extension_readable(BytesView data);

}  // namespace orvanta
