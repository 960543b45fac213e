/*
 * Hands each key request to the asynchronous RSA maker at the fixed KEY_SIZE.
 */
#include "orvanta/key_generator.h"

#include "orvanta/crypto/rsa_async.h"

namespace orvanta {

boost::asio::awaitable<crypto::rsa::KeyPair> KeyGenerator::generate() const {
  co_return co_await crypto::rsa::create_signing_keypair_async(KEY_SIZE);
}

}  // namespace orvanta
