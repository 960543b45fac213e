// The values of the storage protocols: size limits, the keys and secrets
// that must never be mixed up (each a type of its own, valid by
// construction), and the vectors of test-and-set writes and slot reads.
//
// A StorageIndex, a Nodeid, a key or a secret can only be built from bytes of
// its exact length (a server id and an encrypted private key have none), so a
// function that receives one need not check it again, and passing a renew
// secret where a cancel secret is expected, or a read key where a write key
// is, does not compile:
//
//   StorageIndex si(bytes_from_peer);          // ValueError unless 16 bytes
//   ss->add_lease(si, renew, cancel);           // (renew, renew) is an error
//
// Secrets and keys have no operator== and are never shown in errors: compare
// them with util::timing_safe_compare on their bytes().
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvanta/base.h"

namespace orvanta {

// --- size constants ---------------------------------------------------------

inline constexpr size_t HASH_SIZE = 32;
inline constexpr size_t SALT_SIZE = 16;
// The two mutable share formats.
inline constexpr int SDMF_VERSION = 0;
inline constexpr int MDMF_VERSION = 1;
// At most this many share numbers per allocation and per answer.
inline constexpr size_t MAX_BUCKETS = 256;
// The client's default encoding is k = 3, happy = 7, n = 10 with this
// segment size.
inline constexpr uint64_t DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE = 1048576;

namespace storage {
// The key of the version map naming version 1 of the storage protocol; the
// HTTP storage protocol and the storage clients use the same text.
inline constexpr std::string_view STORAGE_PROTOCOL_V1 =
    "https://protocols.quarn-vesk.org/storage/v1";
}  // namespace storage

// Length limits of the schema elements, checked on every remote call.
inline constexpr size_t NODEID_SIZE = 20;                    // exactly
inline constexpr size_t STORAGE_INDEX_SIZE = 16;             // exactly
inline constexpr size_t SECRET_SIZE = HASH_SIZE;             // exactly
inline constexpr size_t FURL_MAX_SIZE = 1000;                // at most
inline constexpr size_t URI_MAX_SIZE = 300;                  // at most
inline constexpr size_t URI_EXTENSION_DATA_MAX_SIZE = 1000;  // at most
inline constexpr size_t NUMBER_MAX_SIZE = 8;                 // Number and Offset: bytes of integer
// The keys of files: an immutable file's key and a mutable file's write and
// read keys, and the hash of a mutable file's verification key.
inline constexpr size_t FILE_KEY_SIZE = 16;     // exactly
inline constexpr size_t FINGERPRINT_SIZE = 32;  // exactly

// --- keys and secrets -----------------------------------------------------------

// The size of a kind whose values may have any length.
inline constexpr size_t ANY_SIZE = 0;

// What distinguishes one kind of key: its size (or ANY_SIZE), its name in
// errors, and whether its values may be compared (and shown in errors);
// secrets and keys may not.
struct KeyKind {
  size_t size;
  std::string_view what;
  bool comparable;
};

// A byte string of one kind, of exactly Tag::kind.size bytes unless that is
// ANY_SIZE.
template <class Tag>
class ByteKey {
 public:
  static constexpr size_t SIZE = Tag::kind.size;

  // ValueError unless `bytes` has exactly SIZE bytes (of a kind that has a
  // size).
  explicit ByteKey(Bytes bytes) : b_(std::move(bytes)) { check(b_); }
  explicit ByteKey(BytesView bytes) : ByteKey(Bytes(bytes)) {}

  const Bytes& bytes() const { return b_; }
  BytesView view() const { return b_.view(); }

  friend bool operator==(const ByteKey& a, const ByteKey& b) requires(Tag::kind.comparable) {
    return a.b_ == b.b_;
  }
  friend std::strong_ordering operator<=>(const ByteKey& a,
                                          const ByteKey& b) requires(Tag::kind.comparable) {
    return a.b_ <=> b.b_;
  }

 private:
  static void check(const Bytes& b) {
    if constexpr (SIZE == ANY_SIZE) return;
    if (b.size() == SIZE) return;
    std::string shown = Tag::kind.comparable ? repr(b) : std::to_string(b.size()) + " bytes";
    throw ValueError(std::string(Tag::kind.what) + " must be " + std::to_string(SIZE) +
                     " bytes long, not " + shown);
  }

  Bytes b_;
};

namespace key_tags {
// clang-format off
struct StorageIndex { static constexpr KeyKind kind{STORAGE_INDEX_SIZE, "storage index", true}; };
struct Nodeid { static constexpr KeyKind kind{NODEID_SIZE, "nodeid value", true}; };
struct LeaseRenewSecret { static constexpr KeyKind kind{SECRET_SIZE, "renew secret", false}; };
struct LeaseCancelSecret { static constexpr KeyKind kind{SECRET_SIZE, "cancel secret", false}; };
struct WriteEnablerSecret { static constexpr KeyKind kind{SECRET_SIZE, "write enabler", false}; };
struct WriteKey { static constexpr KeyKind kind{FILE_KEY_SIZE, "write key", false}; };
struct ReadKey { static constexpr KeyKind kind{FILE_KEY_SIZE, "read key", false}; };
struct Fingerprint { static constexpr KeyKind kind{FINGERPRINT_SIZE, "fingerprint", true}; };
struct EncPrivkey { static constexpr KeyKind kind{ANY_SIZE, "encrypted private key", false}; };
struct ServerId { static constexpr KeyKind kind{ANY_SIZE, "server id", true}; };
// clang-format on
}  // namespace key_tags

// The 16 bytes that name one file's shares on every server.
using StorageIndex = ByteKey<key_tags::StorageIndex>;
// A node's 20-byte id (its remote-object endpoint's id).
using Nodeid = ByteKey<key_tags::Nodeid>;
using LeaseRenewSecret = ByteKey<key_tags::LeaseRenewSecret>;
using LeaseCancelSecret = ByteKey<key_tags::LeaseCancelSecret>;
using WriteEnablerSecret = ByteKey<key_tags::WriteEnablerSecret>;
// A mutable file's write key; it derives the read key.
using WriteKey = ByteKey<key_tags::WriteKey>;
// The key that decrypts a file: an immutable file's key, a mutable file's
// read key. It derives the storage index.
using ReadKey = ByteKey<key_tags::ReadKey>;
// The hash of a mutable file's verification key.
using Fingerprint = ByteKey<key_tags::Fingerprint>;
// A mutable file's signing key, encrypted under its write key.
using EncPrivkey = ByteKey<key_tags::EncPrivkey>;
// The id of a storage server in the broker: its announcement key ("v0-"
// and the base32 of its public key) or, for older servers, its tub id.
using ServerId = ByteKey<key_tags::ServerId>;

// A share number: 0 to MAX_BUCKETS - 1.
class ShareNum {
 public:
  constexpr ShareNum() = default;
  // ValueError outside 0 to 255.
  constexpr explicit ShareNum(int64_t n) : n_(static_cast<int>(n)) {
    if (n < 0 || n >= static_cast<int64_t>(MAX_BUCKETS))
      throw ValueError("share number must be 0 to 255, not " + std::to_string(n));
  }
  constexpr int value() const { return n_; }
  friend constexpr auto operator<=>(ShareNum, ShareNum) = default;

 private:
  int n_ = 0;
};

// Decimal text, as in share file names.
inline std::string to_string(ShareNum n) { return std::to_string(n.value()); }

// A share identifier: the share number for immutable files, the version
// summary text ("seq%d-%s-sh%d") for mutable ones.
using ShareId = std::variant<ShareNum, std::string>;

// --- schema types -----------------------------------------------------------------

using Hash = Bytes;              // exactly HASH_SIZE bytes
using FURL = Bytes;              // at most FURL_MAX_SIZE bytes
using URI = Bytes;               // at most URI_MAX_SIZE bytes
using ShareData = Bytes;         // any length
using URIExtensionData = Bytes;  // at most URI_EXTENSION_DATA_MAX_SIZE bytes
using Number = uint64_t;
using Offset = uint64_t;
using ReadSize = uint64_t;

// One test of a test-and-set write: the bytes [offset, offset + size) of the
// share compared with `specimen` by `op` (the storage server accepts only
// "eq").
struct TestVectorEntry {
  Offset offset = 0;
  ReadSize size = 0;
  Bytes op;
  Bytes specimen;
  friend bool operator==(const TestVectorEntry&, const TestVectorEntry&) = default;
};
using TestVector = std::vector<TestVectorEntry>;

struct DataVectorEntry {
  Offset offset = 0;
  ShareData data;
  friend bool operator==(const DataVectorEntry&, const DataVectorEntry&) = default;
};
using DataVector = std::vector<DataVectorEntry>;

// Per share: the tests, the writes, and the new length (none leaves the
// length; 0 deletes the share).
struct TestAndWriteVectors {
  TestVector test;
  DataVector write;
  std::optional<Offset> new_length;
  friend bool operator==(const TestAndWriteVectors&, const TestAndWriteVectors&) = default;
};
using TestAndWriteVectorsForShares = std::map<ShareNum, TestAndWriteVectors>;

struct ReadVectorEntry {
  Offset offset = 0;
  ReadSize size = 0;
  friend bool operator==(const ReadVectorEntry&, const ReadVectorEntry&) = default;
};
using ReadVector = std::vector<ReadVectorEntry>;
// One byte string per read vector entry.
using ReadData = std::vector<ShareData>;

// What a test-and-set write answers.
struct TestAndWriteResult {
  bool applied = false;                    // whether the tests passed and writes ran
  std::map<ShareNum, ReadData> read_data;  // read before writing
};

// The secrets of a mutable-slot write.
struct SlotSecrets {
  WriteEnablerSecret write_enabler;
  LeaseRenewSecret renew_secret;
  LeaseCancelSecret cancel_secret;
};

}  // namespace orvanta

template <class Tag>
requires(Tag::kind.comparable) struct std::hash<orvanta::ByteKey<Tag>> {
  size_t operator()(const orvanta::ByteKey<Tag>& k) const noexcept {
    return std::hash<orvanta::Bytes>()(k.bytes());
  }
};
