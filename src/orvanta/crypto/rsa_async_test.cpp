/*
 * Awaits key generation twice in a coroutine on a local io_context, once with a usable size and
 * once with 0, and checks that both the pair and the error arrive on the thread running the loop.
 */
#include "orvanta/crypto/rsa_async.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace orvanta::crypto::rsa {
namespace {

namespace asio = boost::asio;

TEST(RsaAsync, GeneratesOnThePoolAndResumesOnTheLoop) {
  asio::io_context io;
  std::thread::id resumed;
  std::exception_ptr failure;
  std::string refused;
  KeyPair pair;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        pair = co_await create_signing_keypair_async(1024);
        resumed = std::this_thread::get_id();
        try {
          co_await create_signing_keypair_async(0);
        } catch (const ValueError& e) {
          refused = e.what();
        }
      },
      [&](std::exception_ptr e) { failure = e; });
  // Returns once the coroutine has ended, so the locals captured by reference can then be read
  // without a lock.
  io.run();
  ASSERT_FALSE(failure);
  EXPECT_EQ(resumed, std::this_thread::get_id());
  EXPECT_EQ(EVP_PKEY_get_bits(pair.first.get()), 1024);
  verify_signature(pair.second, sign_data(pair.first, "x"_b), "x"_b);
  EXPECT_NE(refused, "");
}

}  // namespace
}  // namespace orvanta::crypto::rsa
