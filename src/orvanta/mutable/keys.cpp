#include "orvanta/mutable/keys.h"

#include <deque>
#include <map>
#include <mutex>

#include "orvanta/crypto/aes.h"
#include "orvanta/mutable/common.h"
#include "orvanta/util/hashutil.h"

namespace orvanta::mutable_ {

MutableKeys derive_mutable_keys(const crypto::rsa::KeyPair& keypair) {
  const Bytes privkey = crypto::rsa::der_string_from_signing_key(keypair.first);
  WriteKey writekey(util::ssk_writekey_hash(privkey));
  EncPrivkey encprivkey = encrypt_privkey(writekey, privkey);
  return {std::move(writekey), std::move(encprivkey),
          Fingerprint(util::ssk_pubkey_fingerprint_hash(
              crypto::rsa::der_string_from_verifying_key(keypair.second)))};
}

EncPrivkey encrypt_privkey(const WriteKey& writekey, BytesView privkey_der) {
  auto c = crypto::aes::create_encryptor(writekey.view());
  return EncPrivkey(crypto::aes::encrypt_data(c, privkey_der));
}

Bytes decrypt_privkey(const WriteKey& writekey, const EncPrivkey& encprivkey) {
  auto c = crypto::aes::create_decryptor(writekey.view());
  return crypto::aes::decrypt_data(c, encprivkey.view());
}

WriteEnablerSecret make_write_enabler(const WriteKey& writekey, BytesView write_enabler_seed) {
  return WriteEnablerSecret(util::ssk_write_enabler_hash(writekey.view(), write_enabler_seed));
}

std::pair<LeaseRenewSecret, LeaseCancelSecret> make_lease_secrets(BytesView client_renewal_secret,
                                                                  BytesView client_cancel_secret,
                                                                  const StorageIndex& storage_index,
                                                                  BytesView lease_seed) {
  Bytes file_renew = util::file_renewal_secret_hash(client_renewal_secret, storage_index.view());
  Bytes file_cancel = util::file_cancel_secret_hash(client_cancel_secret, storage_index.view());
  return {LeaseRenewSecret(util::bucket_renewal_secret_hash(file_renew, lease_seed)),
          LeaseCancelSecret(util::bucket_cancel_secret_hash(file_cancel, lease_seed))};
}

Bytes segment_key(BytesView salt, const ReadKey& readkey) {
  return util::ssk_readkey_data_hash(salt, readkey.view());
}

crypto::rsa::KeyPair privkey_from_share(const WriteKey& writekey, const EncPrivkey& encprivkey) {
  const Bytes der = decrypt_privkey(writekey, encprivkey);
  if (!util::timing_safe_compare(util::ssk_writekey_hash(der), writekey.view()))
    throw BadShareError("the encrypted private key does not match the write key");
  // Refuses anything but an RSA key of exactly 2048 bits.
  return crypto::rsa::create_signing_keypair_from_string(der);
}

crypto::PublicKey pubkey_from_share(const Fingerprint& fingerprint, BytesView verification_key) {
  if (Fingerprint(util::ssk_pubkey_fingerprint_hash(verification_key)) != fingerprint)
    throw BadShareError("the verification key does not match the fingerprint");
  return verifying_key(verification_key);
}

namespace {
// Parsed verification keys by their DER strings, the oldest first out.
struct ParsedKeys {
  std::mutex lock;
  std::map<Bytes, crypto::PublicKey> keys;
  std::deque<Bytes> order;
};

ParsedKeys& parsed_keys() {
  // Never destroyed: a key freed after the crypto library's own exit
  // handlers would touch what they freed.
  static auto* keys = new ParsedKeys;
  return *keys;
}
}  // namespace

crypto::PublicKey verifying_key(BytesView verification_key) {
  ParsedKeys& cache = parsed_keys();
  Bytes der(verification_key);
  {
    std::lock_guard hold(cache.lock);
    if (auto it = cache.keys.find(der); it != cache.keys.end()) return it->second;
  }
  // Parsed outside the lock; a string that does not parse is not kept.
  crypto::PublicKey key = crypto::rsa::create_verifying_key_from_string(verification_key);
  std::lock_guard hold(cache.lock);
  if (cache.keys.emplace(der, key).second) {
    cache.order.push_back(std::move(der));
    if (cache.order.size() > VERIFYING_KEYS_KEPT) {
      cache.keys.erase(cache.order.front());
      cache.order.pop_front();
    }
  }
  return key;
}

}  // namespace orvanta::mutable_
