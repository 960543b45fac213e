// The chain of keys of a mutable file: from the RSA key pair to the write
// key, the encrypted private key and the fingerprint; per server, the write
// enabler and the lease secrets; per segment, the data key. And the checks
// that accept a private or public key found in a share.
//
// Key pairs are (private, public). Nothing here logs, and no error text
// carries key material.
#pragma once

#include <utility>

#include "orvanta/base.h"
#include "orvanta/crypto/rsa.h"
#include "orvanta/storage_schema.h"

namespace orvanta::mutable_ {

inline constexpr int MUTABLE_KEY_BITS = 2048;

struct MutableKeys {
  WriteKey writekey;
  EncPrivkey encprivkey;  // the private key's DER string under the write key
  Fingerprint fingerprint;
};

MutableKeys derive_mutable_keys(const crypto::rsa::KeyPair& keypair);

// AES-128-CTR under the write key, counter from zero; the two are inverses.
EncPrivkey encrypt_privkey(const WriteKey& writekey, BytesView privkey_der);
Bytes decrypt_privkey(const WriteKey& writekey, const EncPrivkey& encprivkey);

// The write enabler for the server whose write-enabler seed (20 bytes) is
// given.
WriteEnablerSecret make_write_enabler(const WriteKey& writekey, BytesView write_enabler_seed);

// The (renew, cancel) lease secrets of one file on the server whose lease
// seed (20 bytes) is given, from the client's lease-renewal and
// lease-cancel secrets.
std::pair<LeaseRenewSecret, LeaseCancelSecret> make_lease_secrets(BytesView client_renewal_secret,
                                                                  BytesView client_cancel_secret,
                                                                  const StorageIndex& storage_index,
                                                                  BytesView lease_seed);

// The key of one segment's AES-128-CTR from its 16-byte salt.
Bytes segment_key(BytesView salt, const ReadKey& readkey);

// The key pair whose private key a share carries, encrypted. BadShareError
// unless it decrypts to a key whose write key is `writekey`; ValueError
// unless it is an RSA key of exactly 2048 bits.
crypto::rsa::KeyPair privkey_from_share(const WriteKey& writekey, const EncPrivkey& encprivkey);

// The verification key a share carries. BadShareError unless its
// fingerprint is `fingerprint`.
crypto::PublicKey pubkey_from_share(const Fingerprint& fingerprint, BytesView verification_key);

// The RSA public key of a DER verification key, as
// crypto::rsa::create_verifying_key_from_string makes it (and fails). The
// process keeps the keys of the last VERIFYING_KEYS_KEPT strings parsed, by
// their exact bytes: the parse costs more than all the rest of a small
// file's read, and every fresh node of a file parses the same string.
inline constexpr size_t VERIFYING_KEYS_KEPT = 64;
crypto::PublicKey verifying_key(BytesView verification_key);

// crypto::rsa::verify_signature of a version's signed prefix. The process
// remembers the last SIGNATURES_KEPT (key, signature, prefix) found good,
// by the exact bytes and the key object, so that a version read again
// through the same key is not verified again; a bad signature is checked
// each time.
inline constexpr size_t SIGNATURES_KEPT = 256;
void verify_prefix_signature(const crypto::PublicKey& key, BytesView signature, BytesView prefix);

}  // namespace orvanta::mutable_
