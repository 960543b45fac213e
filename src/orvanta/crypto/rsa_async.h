// RSA key generation off the event loop, on the CPU thread pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "orvanta/crypto/rsa.h"

namespace orvanta::crypto::rsa {

// create_signing_keypair(key_size) run on the CPU pool; the pair (or the
// ValueError) is delivered to the awaiting coroutine on its own executor.
boost::asio::awaitable<KeyPair> create_signing_keypair_async(int key_size);

}  // namespace orvanta::crypto::rsa
