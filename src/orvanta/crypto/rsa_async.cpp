#include "orvanta/crypto/rsa_async.h"

#include "orvanta/util/cputhreadpool.h"

namespace orvanta::crypto::rsa {

boost::asio::awaitable<KeyPair> create_signing_keypair_async(int key_size) {
  // The job owns its one parameter; the new key objects are touched by
  // nothing else until they reach the caller.
  co_return co_await util::defer_to_thread([key_size] { return create_signing_keypair(key_size); });
}

}  // namespace orvanta::crypto::rsa
