// New RSA key pairs for mutable files, made off the event loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "orvanta/crypto/rsa.h"

namespace orvanta {

class KeyGenerator {
 public:
  static constexpr int KEY_SIZE = 2048;

  // A fresh 2048-bit pair, made on the CPU thread pool; the result comes
  // back on the caller's executor.
  boost::asio::awaitable<crypto::rsa::KeyPair> generate() const;
};

}  // namespace orvanta
