// AES-CTR through the wrapper against the library's EVP interface driven
// directly, on the same 64 MiB in 128 KiB chunks, each form of the wrapper
// against a raw call with the same memory work. Prints throughput and the
// wrapper's time as a ratio to the raw time (1.00 = no overhead).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "orvanta/crypto/aes.h"

namespace {

using orvanta::Bytes;
using orvanta::BytesView;
namespace aes = orvanta::crypto::aes;

constexpr size_t TOTAL = size_t{64} << 20;
constexpr size_t CHUNK = size_t{128} << 10;
constexpr int ROUNDS = 7;

volatile uint8_t sink;

// The raw library call on each chunk: from `in` to `out`, or into a fresh
// buffer per chunk when `out` is null.
void raw_evp(const Bytes& key, const uint8_t* in, uint8_t* out) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, cipher, key.udata(), aes::DEFAULT_IV.udata(), nullptr);
  for (size_t off = 0; off < TOTAL; off += CHUNK) {
    int n = 0;
    if (out) {
      EVP_EncryptUpdate(ctx, out + off, &n, in + off, static_cast<int>(CHUNK));
    } else {
      std::vector<uint8_t> fresh(CHUNK);
      EVP_EncryptUpdate(ctx, fresh.data(), &n, in + off, static_cast<int>(CHUNK));
      sink = fresh[CHUNK - 1];
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

}  // namespace

int main() {
  std::vector<uint8_t> input(TOTAL), output(TOTAL);
  for (size_t i = 0; i < TOTAL; ++i) input[i] = static_cast<uint8_t>(i * 31 + 7);
  const Bytes key(32, 0x42);
  auto none = [] {};

  // Each form of the wrapper against the raw call doing the same memory
  // work: separate buffers, one buffer in place, a fresh buffer per chunk.
  auto raw = bench::rounds_of(ROUNDS, none, [&] { raw_evp(key, input.data(), output.data()); });
  auto into = bench::rounds_of(ROUNDS, none, [&] {
    auto enc = aes::create_encryptor(key);
    for (size_t off = 0; off < TOTAL; off += CHUNK) {
      aes::encrypt_into(enc, BytesView(input.data() + off, CHUNK), {output.data() + off, CHUNK});
    }
    sink = output[TOTAL - 1];
  });
  auto raw_in_place =
      bench::rounds_of(ROUNDS, none, [&] { raw_evp(key, output.data(), output.data()); });
  auto in_place = bench::rounds_of(ROUNDS, none, [&] {
    auto enc = aes::create_encryptor(key);
    for (size_t off = 0; off < TOTAL; off += CHUNK) {
      aes::encrypt_into(enc, BytesView(output.data() + off, CHUNK), {output.data() + off, CHUNK});
    }
    sink = output[TOTAL - 1];
  });
  auto raw_fresh = bench::rounds_of(ROUNDS, none, [&] { raw_evp(key, input.data(), nullptr); });
  auto returned = bench::rounds_of(ROUNDS, none, [&] {
    auto enc = aes::create_encryptor(key);
    for (size_t off = 0; off < TOTAL; off += CHUNK) {
      Bytes chunk = aes::encrypt_data(enc, BytesView(input.data() + off, CHUNK));
      sink = chunk[CHUNK - 1];
    }
  });

  const double mib = static_cast<double>(TOTAL) / (1 << 20);
  std::printf("AES-256-CTR, %zu MiB in %zu KiB chunks (best of %d, spread worst/best)\n",
              TOTAL >> 20, CHUNK >> 10, ROUNDS);
  auto row = [&](const char* name, const bench::Rounds& ours, const bench::Rounds& base) {
    std::printf("  %-26s %8.0f MiB/s (%s)  raw EVP %8.0f MiB/s (%s)  ratio %.2f\n", name,
                mib / ours.best, ours.spread().c_str(), mib / base.best, base.spread().c_str(),
                ours.best / base.best);
  };
  row("encrypt_into", into, raw);
  row("encrypt_into in place", in_place, raw_in_place);
  row("encrypt_data (new Bytes)", returned, raw_fresh);
  return 0;
}
