// Helpers for driving the OpenSSL EVP interface, used inside crypto/ only.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace orvanta::crypto::evp {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Drains this thread's OpenSSL error queue and returns `what`, followed by
// the library's reason for the most recent failure when it gave one.
std::string take_error(const std::string& what);

// Throws E(take_error(what)).
template <typename E>
[[noreturn]] void fail(const std::string& what) {
  throw E(take_error(what));
}

// A new digest context; throws RuntimeError when out of memory.
MdCtxPtr new_md_ctx();

}  // namespace orvanta::crypto::evp
