/*
 * Turns keys, secrets and file data into tagged double SHA-256 hashes. The named derivations pick
 * a tag and a length, then go through tagged_hash or tagged_pair_hash to tagged_hasher, which
 * hands back a SHA256dHasher already fed with the framed tag. A caller with data in pieces takes
 * such a hasher, makes all its updates and then asks for the digest. hmac and permute_server_hash
 * stay outside this scheme and run single passes on the local Ctx class. OpenSSL failures surface
 * as RuntimeError.
 */
#include "orvanta/util/hashutil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <utility>

#include "orvanta/util/assertutil.h"
#include "orvanta/util/netstring.h"

namespace orvanta::util {
namespace {

// Fetched once: an implicit fetch on every init costs more than hashing a
// short value.
const EVP_MD* sha256_md() {
  // The static is initialized once, even with several threads, and the algorithm is kept for the
  // life of the process. A failed fetch is remembered as null, so later calls throw as well and do
  // not retry.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw RuntimeError("SHA-256 is not available");
  return md;
}

const EVP_MD* sha1_md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (md == nullptr) throw RuntimeError("SHA-1 is not available");
  return md;
}

void check(int ok, const char* what) {
  // OpenSSL reports success as exactly 1; zero and negative results both count as failure here.
  if (ok != 1) throw RuntimeError(std::string("OpenSSL failure: ") + what);
}

// One digest context, freed on every path.
class Ctx {
 public:
  explicit Ctx(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw RuntimeError("out of memory for a digest context");
    check(EVP_DigestInit_ex(ctx_, md, nullptr), "digest init");
  }
  ~Ctx() { EVP_MD_CTX_free(ctx_); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  void update(BytesView v) { check(EVP_DigestUpdate(ctx_, v.data(), v.size()), "digest update"); }
  // The size must be at least the digest's length, 32 for SHA-256 or 20 for SHA-1, because OpenSSL
  // writes the whole digest whatever the buffer's size. The context takes no more data afterwards.
  Bytes final(size_t size) {
    Bytes out(size, 0);
    unsigned int n = 0;
    check(EVP_DigestFinal_ex(ctx_, out.udata(), &n), "digest final");
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Feeds netstring(v) without building it.
void feed_netstring(SHA256dHasher& h, BytesView v) {
  // For the value "ab" the hasher receives "2:", then "ab", then ",". The length in front fixes
  // where the value ends, whatever bytes it contains.
  std::string len = std::to_string(v.size());  // short: no allocation
  len.push_back(':');
  h.update(BytesView(len));
  h.update(v);
  h.update(BytesView(",", 1));
}

void check_peerid(BytesView peerid) {
  // Size and value are passed along so that they appear in the assertion text, for example ", 19,
  // b'" and the bytes.
  precondition(peerid.size() == 20, "server id must be 20 bytes", peerid.size(), peerid);
}

}  // namespace

SHA256dHasher::SHA256dHasher(size_t truncate_to) : truncate_to_(truncate_to) {
  // Checked before the context is allocated, so a refusal has nothing to free.
  precondition(truncate_to <= 32, "truncation beyond a SHA-256 digest", truncate_to);
  ctx_ = EVP_MD_CTX_new();
  if (ctx_ == nullptr) throw RuntimeError("out of memory for a digest context");
  if (EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) {
    // A destructor does not run when its constructor throws, so this branch frees the context by
    // hand before throwing.
    EVP_MD_CTX_free(ctx_);
    throw RuntimeError("OpenSSL failure: digest init");
  }
}

SHA256dHasher::~SHA256dHasher() { EVP_MD_CTX_free(ctx_); }

// Leaves the source with a null context, which EVP_MD_CTX_free accepts, so the context is not
// freed twice.
SHA256dHasher::SHA256dHasher(SHA256dHasher&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      truncate_to_(other.truncate_to_),
      digest_(std::move(other.digest_)) {}

SHA256dHasher& SHA256dHasher::operator=(SHA256dHasher&& other) noexcept {
  // Without this test, self-assignment would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    truncate_to_ = other.truncate_to_;
    digest_ = std::move(other.digest_);
  }
  return *this;
}

void SHA256dHasher::update(BytesView data) {
  // The context is finalized by digest() and cannot take more input, and a late update would
  // contradict the cached result.
  assert_(!digest_.has_value(), "update after digest");
  assert_(ctx_ != nullptr, "update of a moved-from hasher");
  check(EVP_DigestUpdate(ctx_, data.data(), data.size()), "digest update");
}

Bytes SHA256dHasher::digest() {
  // Repeated calls must come from the cache, since the final step below uses up the context.
  if (digest_) return *digest_;
  assert_(ctx_ != nullptr, "digest of a moved-from hasher");
  unsigned char h1[32];
  unsigned int n = 0;
  check(EVP_DigestFinal_ex(ctx_, h1, &n), "digest final");
  // The second pass reuses the context: no allocation per digest.
  check(EVP_DigestInit_ex(ctx_, sha256_md(), nullptr), "digest init");
  // The second pass takes all 32 raw bytes of the first; truncation waits until the end.
  check(EVP_DigestUpdate(ctx_, h1, sizeof h1), "digest update");
  Bytes out(32, 0);
  check(EVP_DigestFinal_ex(ctx_, out.udata(), &n), "digest final");
  // A shortened result is thus a prefix of the full one: 16 keeps the first half of the 32 bytes.
  if (truncate_to_ != 0) out.resize(truncate_to_);
  digest_ = out;
  return out;
}

SHA256dHasher tagged_hasher(BytesView tag, size_t truncate_to) {
  SHA256dHasher h(truncate_to);
  feed_netstring(h, tag);
  return h;
}

Bytes tagged_hash(BytesView tag, BytesView val, size_t truncate_to) {
  SHA256dHasher h = tagged_hasher(tag, truncate_to);
  // The value needs no frame because it runs to the end of the input: tag "tag" and value "value"
  // hash as "3:tag,value".
  h.update(val);
  return h.digest();
}

Bytes tagged_pair_hash(BytesView tag, BytesView val1, BytesView val2, size_t truncate_to) {
  SHA256dHasher h = tagged_hasher(tag, truncate_to);
  // With two values the boundary must be encoded; unframed, "ab" with "c" and "a" with "bc" would
  // both feed "abc".
  feed_netstring(h, val1);
  feed_netstring(h, val2);
  return h.digest();
}

Bytes storage_index_hash(BytesView key) { return tagged_hash(STORAGE_INDEX_TAG, key, KEYLEN); }

// A one-shot function and its incremental partner must use the same tag, or data hashed in pieces
// would no longer match data hashed whole.
Bytes block_hash(BytesView data) { return tagged_hash(BLOCK_TAG, data); }
SHA256dHasher block_hasher() { return tagged_hasher(BLOCK_TAG); }
Bytes uri_extension_hash(BytesView data) { return tagged_hash(UEB_TAG, data); }
SHA256dHasher uri_extension_hasher() { return tagged_hasher(UEB_TAG); }
Bytes plaintext_hash(BytesView data) { return tagged_hash(PLAINTEXT_TAG, data); }
SHA256dHasher plaintext_hasher() { return tagged_hasher(PLAINTEXT_TAG); }
Bytes crypttext_hash(BytesView data) { return tagged_hash(CIPHERTEXT_TAG, data); }
SHA256dHasher crypttext_hasher() { return tagged_hasher(CIPHERTEXT_TAG); }
Bytes crypttext_segment_hash(BytesView data) { return tagged_hash(CIPHERTEXT_SEGMENT_TAG, data); }
SHA256dHasher crypttext_segment_hasher() { return tagged_hasher(CIPHERTEXT_SEGMENT_TAG); }
Bytes plaintext_segment_hash(BytesView data) { return tagged_hash(PLAINTEXT_SEGMENT_TAG, data); }
SHA256dHasher plaintext_segment_hasher() { return tagged_hasher(PLAINTEXT_SEGMENT_TAG); }

Bytes convergence_hasher_tag(int64_t k, int64_t n, uint64_t segsize, BytesView convergence_secret) {
  auto nums = [&] { return "k = " + std::to_string(k) + ", n = " + std::to_string(n); };
  // The order decides which message appears: k = 1, n = -1 breaks two rules and is reported as k >
  // n.
  if (k > n) throw ValueError("k > n not allowed; " + nums());
  if (k < 1 || n < 1) throw ValueError("k, n < 1 not allowed; " + nums());
  if (k > 256 || n > 256) throw ValueError("k, n > 256 not allowed; " + nums());
  // For k = 3, n = 10 and a segment size of 131072 this is "3,10,131072", framed below as
  // "11:3,10,131072,".
  std::string params = std::to_string(k) + "," + std::to_string(n) + "," + std::to_string(segsize);
  Bytes tag(CONVERGENT_ENCRYPTION_TAG);
  // Framing keeps the secret from running into the parameters; an empty secret still adds "0:,".
  tag += netstring(convergence_secret);
  tag += netstring(BytesView(params));
  return tag;
}

SHA256dHasher convergence_hasher(int64_t k, int64_t n, uint64_t segsize,
                                 BytesView convergence_secret) {
  // The composite tag is framed once more as a whole. Changing k, n, the segment size or the
  // secret therefore changes the key, even for identical content.
  return tagged_hasher(convergence_hasher_tag(k, n, segsize, convergence_secret), KEYLEN);
}

Bytes convergence_hash(int64_t k, int64_t n, uint64_t segsize, BytesView data,
                       BytesView convergence_secret) {
  SHA256dHasher h = convergence_hasher(k, n, segsize, convergence_secret);
  h.update(data);
  return h.digest();
}

Bytes my_renewal_secret_hash(BytesView my_secret) {
  // The secret goes first, in the tag's place; swapping the arguments would change the result.
  return tagged_hash(my_secret, CLIENT_RENEWAL_TAG);
}
Bytes my_cancel_secret_hash(BytesView my_secret) {
  return tagged_hash(my_secret, CLIENT_CANCEL_TAG);
}

Bytes file_renewal_secret_hash(BytesView client_renewal_secret, BytesView storage_index) {
  return tagged_pair_hash(FILE_RENEWAL_TAG, client_renewal_secret, storage_index);
}
Bytes file_cancel_secret_hash(BytesView client_cancel_secret, BytesView storage_index) {
  return tagged_pair_hash(FILE_CANCEL_TAG, client_cancel_secret, storage_index);
}

Bytes bucket_renewal_secret_hash(BytesView file_renewal_secret, BytesView peerid) {
  // Runs before hashing, so an id of the wrong length yields an exception and not a plausible but
  // useless secret.
  check_peerid(peerid);
  return tagged_pair_hash(BUCKET_RENEWAL_TAG, file_renewal_secret, peerid);
}
Bytes bucket_cancel_secret_hash(BytesView file_cancel_secret, BytesView peerid) {
  check_peerid(peerid);
  return tagged_pair_hash(BUCKET_CANCEL_TAG, file_cancel_secret, peerid);
}

Bytes ssk_writekey_hash(BytesView privkey_der) {
  return tagged_hash(MUTABLE_WRITEKEY_TAG, privkey_der, KEYLEN);
}
Bytes ssk_write_enabler_master_hash(BytesView writekey) {
  return tagged_hash(MUTABLE_WRITE_ENABLER_MASTER_TAG, writekey);
}
Bytes ssk_write_enabler_hash(BytesView writekey, BytesView peerid) {
  check_peerid(peerid);
  // Going through the master lets a holder of the master derive the enablers for individual
  // servers without knowing the write key.
  Bytes wem = ssk_write_enabler_master_hash(writekey);
  return tagged_pair_hash(MUTABLE_WRITE_ENABLER_TAG, wem, peerid);
}
Bytes ssk_pubkey_fingerprint_hash(BytesView pubkey_der) {
  return tagged_hash(MUTABLE_PUBKEY_TAG, pubkey_der);
}
// The hash is one-way: the write key gives the read key, and the read key gives the storage index
// through ssk_storage_index_hash, but not the reverse.
Bytes ssk_readkey_hash(BytesView writekey) {
  return tagged_hash(MUTABLE_READKEY_TAG, writekey, KEYLEN);
}
Bytes ssk_readkey_data_hash(BytesView iv, BytesView readkey) {
  return tagged_pair_hash(MUTABLE_DATAKEY_TAG, iv, readkey, KEYLEN);
}
Bytes ssk_storage_index_hash(BytesView readkey) {
  return tagged_hash(MUTABLE_STORAGEINDEX_TAG, readkey, KEYLEN);
}

Bytes mutable_rwcap_salt_hash(BytesView writecap) {
  // The salt depends on the capability alone, so the same capability gets the same salt each time.
  return tagged_hash(DIRNODE_CHILD_SALT_TAG, writecap, IVLEN);
}
Bytes mutable_rwcap_key_hash(BytesView salt, BytesView writekey) {
  return tagged_pair_hash(DIRNODE_CHILD_WRITECAP_TAG, salt, writekey, KEYLEN);
}
Bytes backupdb_dirhash(BytesView contents) { return tagged_hash(BACKUPDB_DIRHASH_TAG, contents); }

bool timing_safe_compare(BytesView a, BytesView b) {
  unsigned char key[32];
  // A failure of the random source throws; the comparison does not go ahead under a predictable
  // tag.
  check(RAND_bytes(key, sizeof key), "random bytes");
  BytesView tag(key, sizeof key);
  Bytes ha = tagged_hash(tag, a);
  Bytes hb = tagged_hash(tag, b);
  // Both digests are 32 bytes whatever the input lengths, so values of different length need no
  // test of their own and the buffers match in size.
  return CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

Bytes hmac(BytesView key, BytesView data) {
  Bytes ikey(key), okey(key);
  // A key byte 0x01 becomes 0x37 in the inner pad and 0x5D in the outer. With an empty key the
  // loop does nothing and the result is SHA256(SHA256(data)).
  for (size_t i = 0; i < key.size(); ++i) {
    ikey.set(i, key[i] ^ 0x36);
    okey.set(i, key[i] ^ 0x5C);
  }
  Ctx inner(sha256_md());
  inner.update(ikey);
  inner.update(data);
  Bytes ih = inner.final(32);
  Ctx outer(sha256_md());
  outer.update(okey);
  outer.update(ih);
  return outer.final(32);
}

Bytes permute_server_hash(BytesView peer_selection_index, BytesView server_permutation_seed) {
  Ctx c(sha1_md());
  c.update(peer_selection_index);
  c.update(server_permutation_seed);
  // The full SHA-1 length; neither a tag nor framing enters this hash.
  return c.final(20);
}

}  // namespace orvanta::util
