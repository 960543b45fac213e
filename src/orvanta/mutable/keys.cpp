#include "orvanta/mutable/keys.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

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
// A process-wide table of the last `Kept` values put in, by key, the oldest
// first out. Never destroyed: a key freed after the crypto library's own
// exit handlers would touch what they freed.
template <typename Key, typename Value, size_t Kept>
class KeptTable {
 public:
  static KeptTable& instance() {
    static auto* table = new KeptTable;
    return *table;
  }
  std::optional<Value> find(const Key& key) {
    std::lock_guard hold(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void put(Key key, Value value) {
    std::lock_guard hold(lock_);
    if (!values_.emplace(key, std::move(value)).second) return;
    order_.push_back(std::move(key));
    if (order_.size() <= Kept) return;
    values_.erase(order_.front());
    order_.pop_front();
  }

 private:
  std::mutex lock_;
  std::map<Key, Value> values_;
  std::deque<Key> order_;
};

using ParsedKeys = KeptTable<Bytes, crypto::PublicKey, VERIFYING_KEYS_KEPT>;
// A signature found good, by (key object, signature, signed bytes); the
// value holds the key object, so that its address names no other key while
// the entry lasts.
using GoodSignatures =
    KeptTable<std::tuple<const void*, Bytes, Bytes>, crypto::PublicKey, SIGNATURES_KEPT>;
}  // namespace

crypto::PublicKey verifying_key(BytesView verification_key) {
  Bytes der(verification_key);
  if (auto key = ParsedKeys::instance().find(der)) return *key;
  // A string that does not parse is not kept.
  crypto::PublicKey key = crypto::rsa::create_verifying_key_from_string(verification_key);
  ParsedKeys::instance().put(std::move(der), key);
  return key;
}

void verify_prefix_signature(const crypto::PublicKey& key, BytesView signature, BytesView prefix) {
  std::tuple<const void*, Bytes, Bytes> id{key.get(), Bytes(signature), Bytes(prefix)};
  if (key && GoodSignatures::instance().find(id)) return;
  // A signature that fails is checked again each time it comes.
  crypto::rsa::verify_signature(key, signature, prefix);
  GoodSignatures::instance().put(std::move(id), key);
}

}  // namespace orvanta::mutable_
