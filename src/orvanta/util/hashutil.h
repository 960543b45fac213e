// Tagged hashing: the one construction from which every key, secret,
// storage index and integrity hash of the grid is derived, and the table of
// those derivations.
//
// tagged_hash(T, V, L) = SHA256(SHA256(netstring(T) + V))[:L] (all 32 bytes
// when L is 0). The tag values below enter every stored and exchanged hash:
// they must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "orvanta/base.h"

struct evp_md_ctx_st;

namespace orvanta::util {

inline constexpr size_t CRYPTO_VAL_SIZE = 32;  // a full hash, a generated node secret
inline constexpr size_t KEYLEN = 16;           // an AES key, every 16-byte derived key
inline constexpr size_t IVLEN = 16;            // a salt

namespace detail {
constexpr BytesView tag(std::string_view s) { return BytesView(s); }
}  // namespace detail

inline constexpr BytesView STORAGE_INDEX_TAG = detail::tag("quarn.v1.storage_index");
inline constexpr BytesView BLOCK_TAG = detail::tag("quarn.v1.block");
inline constexpr BytesView UEB_TAG = detail::tag("quarn.v1.uri_extension");
inline constexpr BytesView PLAINTEXT_TAG = detail::tag("quarn.v1.plaintext");
inline constexpr BytesView CIPHERTEXT_TAG = detail::tag("quarn.v1.crypttext");
inline constexpr BytesView CIPHERTEXT_SEGMENT_TAG = detail::tag("quarn.v1.crypttext_segment");
inline constexpr BytesView PLAINTEXT_SEGMENT_TAG = detail::tag("quarn.v1.plaintext_segment");
// Only the first piece of the convergence tag (see convergence_hasher_tag).
inline constexpr BytesView CONVERGENT_ENCRYPTION_TAG = detail::tag("quarn.v1.convergent_key");
inline constexpr BytesView CLIENT_RENEWAL_TAG = detail::tag("quarn.v1.client_renewal_secret");
inline constexpr BytesView CLIENT_CANCEL_TAG = detail::tag("quarn.v1.client_cancel_secret");
inline constexpr BytesView FILE_RENEWAL_TAG = detail::tag("quarn.v1.file_renewal_secret");
inline constexpr BytesView FILE_CANCEL_TAG = detail::tag("quarn.v1.file_cancel_secret");
inline constexpr BytesView BUCKET_RENEWAL_TAG = detail::tag("quarn.v1.bucket_renewal_secret");
inline constexpr BytesView BUCKET_CANCEL_TAG = detail::tag("quarn.v1.bucket_cancel_secret");
inline constexpr BytesView MUTABLE_WRITEKEY_TAG = detail::tag("quarn.v1.mutable_writekey");
inline constexpr BytesView MUTABLE_WRITE_ENABLER_MASTER_TAG =
    detail::tag("quarn.v1.mutable_write_enabler_master");
inline constexpr BytesView MUTABLE_WRITE_ENABLER_TAG =
    detail::tag("quarn.v1.mutable_write_enabler");
inline constexpr BytesView MUTABLE_PUBKEY_TAG = detail::tag("quarn.v1.mutable_pubkey");
inline constexpr BytesView MUTABLE_READKEY_TAG = detail::tag("quarn.v1.mutable_readkey");
inline constexpr BytesView MUTABLE_DATAKEY_TAG = detail::tag("quarn.v1.mutable_datakey");
inline constexpr BytesView MUTABLE_STORAGEINDEX_TAG = detail::tag("quarn.v1.mutable_storage_index");
inline constexpr BytesView DIRNODE_CHILD_WRITECAP_TAG =
    detail::tag("quarn.v1.dirnode_child_writecap");
inline constexpr BytesView DIRNODE_CHILD_SALT_TAG = detail::tag("quarn.v1.dirnode_child_salt");
inline constexpr BytesView BACKUPDB_DIRHASH_TAG = detail::tag("quarn.v1.backupdb_dirhash");
// Hash trees: an empty leaf is tagged_hash(MERKLE_EMPTY_LEAF_TAG, decimal
// index); an internal node tagged_pair_hash(MERKLE_INTERNAL_NODE_TAG, l, r).
inline constexpr BytesView MERKLE_EMPTY_LEAF_TAG = detail::tag("quarn.v1.merkle_empty_leaf");
inline constexpr BytesView MERKLE_INTERNAL_NODE_TAG = detail::tag("quarn.v1.merkle_internal_node");
// The mutable share container's marker ends with the first 5 bytes of
// tagged_hash(MUTABLE_CONTAINER_HEADER_TAG, header text).
inline constexpr BytesView MUTABLE_CONTAINER_HEADER_TAG =
    detail::tag("quarn.v1.mutable_container_header");

// Incremental SHA256(SHA256(input)), optionally truncated. digest() is
// computed once and cached; update() after it is an AssertionError.
class SHA256dHasher {
 public:
  // truncate_to: bytes kept, 1 to 32; 0 keeps all 32.
  explicit SHA256dHasher(size_t truncate_to = 0);
  ~SHA256dHasher();
  SHA256dHasher(SHA256dHasher&& other) noexcept;
  SHA256dHasher& operator=(SHA256dHasher&& other) noexcept;
  SHA256dHasher(const SHA256dHasher&) = delete;
  SHA256dHasher& operator=(const SHA256dHasher&) = delete;

  void update(BytesView data);
  Bytes digest();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  size_t truncate_to_ = 0;
  std::optional<Bytes> digest_;
};

// A hasher already fed with netstring(tag).
SHA256dHasher tagged_hasher(BytesView tag, size_t truncate_to = 0);
// digest of netstring(tag) + val (the value is not framed).
Bytes tagged_hash(BytesView tag, BytesView val, size_t truncate_to = 0);
// digest of netstring(tag) + netstring(val1) + netstring(val2).
Bytes tagged_pair_hash(BytesView tag, BytesView val1, BytesView val2, size_t truncate_to = 0);

// Immutable files.
Bytes storage_index_hash(BytesView key);  // 16 bytes
Bytes block_hash(BytesView data);
SHA256dHasher block_hasher();
Bytes uri_extension_hash(BytesView data);
SHA256dHasher uri_extension_hasher();
Bytes plaintext_hash(BytesView data);
SHA256dHasher plaintext_hasher();
Bytes crypttext_hash(BytesView data);
SHA256dHasher crypttext_hasher();
Bytes crypttext_segment_hash(BytesView data);
SHA256dHasher crypttext_segment_hasher();
Bytes plaintext_segment_hash(BytesView data);
SHA256dHasher plaintext_segment_hasher();

// The per-file, per-node convergence tag: CONVERGENT_ENCRYPTION_TAG +
// netstring(secret) + netstring("k,n,segsize"). Checks, in order: k > n,
// k or n < 1, k or n > 256 (ValueError).
Bytes convergence_hasher_tag(int64_t k, int64_t n, uint64_t segsize, BytesView convergence_secret);
// The 16-byte convergent AES key of a file's content.
Bytes convergence_hash(int64_t k, int64_t n, uint64_t segsize, BytesView data,
                       BytesView convergence_secret);
SHA256dHasher convergence_hasher(int64_t k, int64_t n, uint64_t segsize,
                                 BytesView convergence_secret);

// Lease secrets. The node's own secrets use the node's lease secret as the
// tag and the fixed tag text as the value.
Bytes my_renewal_secret_hash(BytesView my_secret);
Bytes my_cancel_secret_hash(BytesView my_secret);
Bytes file_renewal_secret_hash(BytesView client_renewal_secret, BytesView storage_index);
Bytes file_cancel_secret_hash(BytesView client_cancel_secret, BytesView storage_index);
// peerid must be 20 bytes (AssertionError otherwise).
Bytes bucket_renewal_secret_hash(BytesView file_renewal_secret, BytesView peerid);
Bytes bucket_cancel_secret_hash(BytesView file_cancel_secret, BytesView peerid);

// Mutable files.
Bytes ssk_writekey_hash(BytesView privkey_der);  // 16 bytes
Bytes ssk_write_enabler_master_hash(BytesView writekey);
// From the write key (through its master) and a 20-byte peer id.
Bytes ssk_write_enabler_hash(BytesView writekey, BytesView peerid);
Bytes ssk_pubkey_fingerprint_hash(BytesView pubkey_der);
Bytes ssk_readkey_hash(BytesView writekey);                    // 16 bytes
Bytes ssk_readkey_data_hash(BytesView iv, BytesView readkey);  // 16 bytes
Bytes ssk_storage_index_hash(BytesView readkey);               // 16 bytes

// Directories.
Bytes mutable_rwcap_salt_hash(BytesView writecap);                 // 16 bytes
Bytes mutable_rwcap_key_hash(BytesView salt, BytesView writekey);  // 16 bytes
Bytes backupdb_dirhash(BytesView contents);

// Equality of two secrets, compared as tagged hashes under 32 fresh random
// bytes so that timing reveals nothing about where they differ.
bool timing_safe_compare(BytesView a, BytesView b);
// SHA256((key ^ 0x5C..) + SHA256((key ^ 0x36..) + data)) with the pads as long
// as the key (no padding to the block size): closes an encrypted child
// write capability.
Bytes hmac(BytesView key, BytesView data);
// SHA-1 of the two values concatenated: the order of servers for a file.
Bytes permute_server_hash(BytesView peer_selection_index, BytesView server_permutation_seed);

}  // namespace orvanta::util
