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

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvanta/base.h"
#include "orvanta/errors.h"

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
  // 16 bytes, or none (literal kinds, unknown capabilities).
  virtual std::optional<Bytes> get_storage_index() const = 0;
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

// --- immutable files -------------------------------------------------------------

class CHKFileURI final : public IImmutableFileURI {
 public:
  CHKFileURI(Bytes key, Bytes uri_extension_hash, uint64_t needed_shares, uint64_t total_shares,
             uint64_t size);
  static std::shared_ptr<const CHKFileURI> init_from_string(BytesView uri);

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override;
  std::optional<Bytes> get_storage_index() const override { return storage_index; }
  std::string class_name() const override { return "CHKFileURI"; }
  uint64_t get_size() const override { return size; }

  const Bytes key;
  const Bytes uri_extension_hash;
  const uint64_t needed_shares;
  const uint64_t total_shares;
  const uint64_t size;
  const Bytes storage_index;

 private:
  URIPtr copy() const override { return std::make_shared<CHKFileURI>(*this); }
};

class CHKFileVerifierURI final : public IVerifierURI {
 public:
  CHKFileVerifierURI(Bytes storage_index, Bytes uri_extension_hash, uint64_t needed_shares,
                     uint64_t total_shares, uint64_t size);
  static std::shared_ptr<const CHKFileVerifierURI> init_from_string(BytesView uri);

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override { return self(); }
  std::optional<Bytes> get_storage_index() const override { return storage_index; }
  std::string class_name() const override { return "CHKFileVerifierURI"; }

  const Bytes storage_index;
  const Bytes uri_extension_hash;
  const uint64_t needed_shares;
  const uint64_t total_shares;
  const uint64_t size;

 private:
  URIPtr copy() const override { return std::make_shared<CHKFileVerifierURI>(*this); }
};

class LiteralFileURI final : public IImmutableFileURI {
 public:
  explicit LiteralFileURI(Bytes data);
  static std::shared_ptr<const LiteralFileURI> init_from_string(BytesView uri);

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override { return nullptr; }
  std::optional<Bytes> get_storage_index() const override { return std::nullopt; }
  std::string class_name() const override { return "LiteralFileURI"; }
  uint64_t get_size() const override { return data.size(); }

  const Bytes data;

 private:
  URIPtr copy() const override { return std::make_shared<LiteralFileURI>(*this); }
};

// --- mutable files -------------------------------------------------------------------
// Single-segment ("SSK") and multi-segment ("MDMF") formats share one shape:
// the write key derives the read key, the read key the storage index, and the
// public-key fingerprint is carried through all three forms.

class WriteableSSKFileURI final : public IMutableFileURI {
 public:
  WriteableSSKFileURI(Bytes writekey, Bytes fingerprint);
  static std::shared_ptr<const WriteableSSKFileURI> init_from_string(BytesView uri);

  Bytes to_string() const override;
  bool is_readonly() const override { return false; }
  bool is_mutable() const override { return true; }
  URIPtr get_readonly() const override;
  URIPtr get_verify_cap() const override;
  std::optional<Bytes> get_storage_index() const override { return storage_index; }
  std::string class_name() const override { return "WriteableSSKFileURI"; }
  std::string abbrev() const;
  std::string abbrev_si() const;
  // "<WriteableSSKFileURI abbrev>", for log lines.
  std::string log_repr() const;

  const Bytes writekey;
  const Bytes readkey;
  const Bytes storage_index;
  const Bytes fingerprint;

 private:
  URIPtr copy() const override { return std::make_shared<WriteableSSKFileURI>(*this); }
};

class ReadonlySSKFileURI final : public IMutableFileURI {
 public:
  ReadonlySSKFileURI(Bytes readkey, Bytes fingerprint);
  static std::shared_ptr<const ReadonlySSKFileURI> init_from_string(BytesView uri);

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return true; }
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override;
  std::optional<Bytes> get_storage_index() const override { return storage_index; }
  std::string class_name() const override { return "ReadonlySSKFileURI"; }
  std::string abbrev() const;
  std::string abbrev_si() const;
  std::string log_repr() const;

  const Bytes readkey;
  const Bytes storage_index;
  const Bytes fingerprint;

 private:
  URIPtr copy() const override { return std::make_shared<ReadonlySSKFileURI>(*this); }
};

class SSKVerifierURI final : public IVerifierURI {
 public:
  SSKVerifierURI(Bytes storage_index, Bytes fingerprint);
  static std::shared_ptr<const SSKVerifierURI> init_from_string(BytesView uri);

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override { return self(); }
  std::optional<Bytes> get_storage_index() const override { return storage_index; }
  std::string class_name() const override { return "SSKVerifierURI"; }

  const Bytes storage_index;
  const Bytes fingerprint;

 private:
  URIPtr copy() const override { return std::make_shared<SSKVerifierURI>(*this); }
};

// An MDMF string may carry further ":"-separated fields after the
// fingerprint; they are accepted, not kept and not printed.
class WriteableMDMFFileURI final : public IMutableFileURI {
 public:
  WriteableMDMFFileURI(Bytes writekey, Bytes fingerprint);
  static std::shared_ptr<const WriteableMDMFFileURI> init_from_string(BytesView uri);

  Bytes to_string() const override;
  bool is_readonly() const override { return false; }
  bool is_mutable() const override { return true; }
  URIPtr get_readonly() const override;
  URIPtr get_verify_cap() const override;
  std::optional<Bytes> get_storage_index() const override { return storage_index; }
  std::string class_name() const override { return "WriteableMDMFFileURI"; }
  std::string abbrev() const;
  std::string abbrev_si() const;
  std::string log_repr() const;

  const Bytes writekey;
  const Bytes readkey;
  const Bytes storage_index;
  const Bytes fingerprint;

 private:
  URIPtr copy() const override { return std::make_shared<WriteableMDMFFileURI>(*this); }
};

class ReadonlyMDMFFileURI final : public IMutableFileURI {
 public:
  ReadonlyMDMFFileURI(Bytes readkey, Bytes fingerprint);
  static std::shared_ptr<const ReadonlyMDMFFileURI> init_from_string(BytesView uri);

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return true; }
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override;
  std::optional<Bytes> get_storage_index() const override { return storage_index; }
  std::string class_name() const override { return "ReadonlyMDMFFileURI"; }
  std::string abbrev() const;
  std::string abbrev_si() const;
  std::string log_repr() const;

  const Bytes readkey;
  const Bytes storage_index;
  const Bytes fingerprint;

 private:
  URIPtr copy() const override { return std::make_shared<ReadonlyMDMFFileURI>(*this); }
};

class MDMFVerifierURI final : public IVerifierURI {
 public:
  MDMFVerifierURI(Bytes storage_index, Bytes fingerprint);
  static std::shared_ptr<const MDMFVerifierURI> init_from_string(BytesView uri);

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override { return self(); }
  std::optional<Bytes> get_storage_index() const override { return storage_index; }
  std::string class_name() const override { return "MDMFVerifierURI"; }

  const Bytes storage_index;
  const Bytes fingerprint;

 private:
  URIPtr copy() const override { return std::make_shared<MDMFVerifierURI>(*this); }
};

// --- directories -----------------------------------------------------------------------
// A directory value wraps exactly one file capability of a fixed class and
// prints as its own prefix followed by the inner value's fields. Read-only
// and mutable flags and the storage index are the inner value's.

template <class Inner>
class DirnodeURIBase : public virtual IDirnodeURI {
 public:
  Bytes to_string() const override;
  bool is_readonly() const override { return filenode_uri->is_readonly(); }
  bool is_mutable() const override { return filenode_uri->is_mutable(); }
  std::optional<Bytes> get_storage_index() const override {
    return filenode_uri->get_storage_index();
  }
  URIPtr get_filenode_cap() const override { return filenode_uri; }
  std::string abbrev() const override;
  std::string abbrev_si() const override;
  // "<ClassName abbrev>", for log lines.
  std::string log_repr() const;

  const std::shared_ptr<const Inner> filenode_uri;

 protected:
  // Fails with AssertionError unless `inner` is an `Inner`.
  DirnodeURIBase(const URIPtr& inner, std::string_view prefix);
  DirnodeURIBase(const DirnodeURIBase&) = default;

 private:
  std::string_view prefix_;
};

class DirectoryURI final : public DirnodeURIBase<WriteableSSKFileURI>, public IDirectoryURI {
 public:
  explicit DirectoryURI(const URIPtr& filenode_uri);
  static std::shared_ptr<const DirectoryURI> init_from_string(BytesView uri);
  URIPtr get_readonly() const override;
  URIPtr get_verify_cap() const override;
  std::string class_name() const override { return "DirectoryURI"; }

 private:
  URIPtr copy() const override { return std::make_shared<DirectoryURI>(*this); }
};

class ReadonlyDirectoryURI final : public DirnodeURIBase<ReadonlySSKFileURI>,
                                   public IReadonlyDirectoryURI {
 public:
  explicit ReadonlyDirectoryURI(const URIPtr& filenode_uri);
  static std::shared_ptr<const ReadonlyDirectoryURI> init_from_string(BytesView uri);
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override;
  std::string class_name() const override { return "ReadonlyDirectoryURI"; }

 private:
  URIPtr copy() const override { return std::make_shared<ReadonlyDirectoryURI>(*this); }
};

class DirectoryURIVerifier final : public DirnodeURIBase<SSKVerifierURI>, public IVerifierURI {
 public:
  explicit DirectoryURIVerifier(const URIPtr& filenode_uri);
  static std::shared_ptr<const DirectoryURIVerifier> init_from_string(BytesView uri);
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override { return self(); }
  std::string class_name() const override { return "DirectoryURIVerifier"; }

 private:
  URIPtr copy() const override { return std::make_shared<DirectoryURIVerifier>(*this); }
};

class ImmutableDirectoryURI final : public DirnodeURIBase<CHKFileURI> {
 public:
  explicit ImmutableDirectoryURI(const URIPtr& filenode_uri);
  static std::shared_ptr<const ImmutableDirectoryURI> init_from_string(BytesView uri);
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override;
  std::string class_name() const override { return "ImmutableDirectoryURI"; }

 private:
  URIPtr copy() const override { return std::make_shared<ImmutableDirectoryURI>(*this); }
};

class ImmutableDirectoryURIVerifier final : public DirnodeURIBase<CHKFileVerifierURI>,
                                            public IVerifierURI {
 public:
  explicit ImmutableDirectoryURIVerifier(const URIPtr& filenode_uri);
  static std::shared_ptr<const ImmutableDirectoryURIVerifier> init_from_string(BytesView uri);
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override { return self(); }
  std::string class_name() const override { return "ImmutableDirectoryURIVerifier"; }

 private:
  URIPtr copy() const override { return std::make_shared<ImmutableDirectoryURIVerifier>(*this); }
};

class LiteralDirectoryURI final : public DirnodeURIBase<LiteralFileURI> {
 public:
  explicit LiteralDirectoryURI(const URIPtr& filenode_uri);
  static std::shared_ptr<const LiteralDirectoryURI> init_from_string(BytesView uri);
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override { return nullptr; }
  std::string class_name() const override { return "LiteralDirectoryURI"; }

 private:
  URIPtr copy() const override { return std::make_shared<LiteralDirectoryURI>(*this); }
};

class MDMFDirectoryURI final : public DirnodeURIBase<WriteableMDMFFileURI>, public IDirectoryURI {
 public:
  explicit MDMFDirectoryURI(const URIPtr& filenode_uri);
  static std::shared_ptr<const MDMFDirectoryURI> init_from_string(BytesView uri);
  URIPtr get_readonly() const override;
  URIPtr get_verify_cap() const override;
  std::string class_name() const override { return "MDMFDirectoryURI"; }

 private:
  URIPtr copy() const override { return std::make_shared<MDMFDirectoryURI>(*this); }
};

class ReadonlyMDMFDirectoryURI final : public DirnodeURIBase<ReadonlyMDMFFileURI>,
                                       public IReadonlyDirectoryURI {
 public:
  explicit ReadonlyMDMFDirectoryURI(const URIPtr& filenode_uri);
  static std::shared_ptr<const ReadonlyMDMFDirectoryURI> init_from_string(BytesView uri);
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override;
  std::string class_name() const override { return "ReadonlyMDMFDirectoryURI"; }

 private:
  URIPtr copy() const override { return std::make_shared<ReadonlyMDMFDirectoryURI>(*this); }
};

class MDMFDirectoryURIVerifier final : public DirnodeURIBase<MDMFVerifierURI>, public IVerifierURI {
 public:
  explicit MDMFDirectoryURIVerifier(const URIPtr& filenode_uri);
  static std::shared_ptr<const MDMFDirectoryURIVerifier> init_from_string(BytesView uri);
  URIPtr get_readonly() const override { return self(); }
  URIPtr get_verify_cap() const override { return self(); }
  std::string class_name() const override { return "MDMFDirectoryURIVerifier"; }

 private:
  URIPtr copy() const override { return std::make_shared<MDMFDirectoryURIVerifier>(*this); }
};

extern template class DirnodeURIBase<WriteableSSKFileURI>;
extern template class DirnodeURIBase<ReadonlySSKFileURI>;
extern template class DirnodeURIBase<SSKVerifierURI>;
extern template class DirnodeURIBase<CHKFileURI>;
extern template class DirnodeURIBase<CHKFileVerifierURI>;
extern template class DirnodeURIBase<LiteralFileURI>;
extern template class DirnodeURIBase<WriteableMDMFFileURI>;
extern template class DirnodeURIBase<ReadonlyMDMFFileURI>;
extern template class DirnodeURIBase<MDMFVerifierURI>;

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
  std::optional<Bytes> get_storage_index() const override { return std::nullopt; }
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
