// AES-CTR through the wrapper against the library's EVP interface driven
// directly, on the same 64 MiB buffer in 128 KiB chunks. Prints throughput
// and the wrapper's time as a ratio to the raw time (1.00 = no overhead).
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

}  // namespace

int main() {
  std::vector<uint8_t> input(TOTAL), output(TOTAL);
  for (size_t i = 0; i < TOTAL; ++i) input[i] = static_cast<uint8_t>(i * 31 + 7);
  const Bytes key(32, 0x42);

  const double raw = bench::best_of(ROUNDS, [&] {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, cipher, key.udata(), aes::DEFAULT_IV.udata(), nullptr);
    for (size_t off = 0; off < TOTAL; off += CHUNK) {
      int n = 0;
      EVP_EncryptUpdate(ctx, output.data() + off, &n, input.data() + off, static_cast<int>(CHUNK));
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    sink = output[TOTAL - 1];
  });

  const double into = bench::best_of(ROUNDS, [&] {
    auto enc = aes::create_encryptor(key);
    for (size_t off = 0; off < TOTAL; off += CHUNK) {
      aes::encrypt_into(enc, BytesView(input.data() + off, CHUNK), {output.data() + off, CHUNK});
    }
    sink = output[TOTAL - 1];
  });

  const double in_place = bench::best_of(ROUNDS, [&] {
    auto enc = aes::create_encryptor(key);
    for (size_t off = 0; off < TOTAL; off += CHUNK) {
      aes::encrypt_into(enc, BytesView(output.data() + off, CHUNK), {output.data() + off, CHUNK});
    }
    sink = output[TOTAL - 1];
  });

  const double returned = bench::best_of(ROUNDS, [&] {
    auto enc = aes::create_encryptor(key);
    for (size_t off = 0; off < TOTAL; off += CHUNK) {
      Bytes chunk = aes::encrypt_data(enc, BytesView(input.data() + off, CHUNK));
      sink = chunk[CHUNK - 1];
    }
  });

  const double mib = static_cast<double>(TOTAL) / (1 << 20);
  std::printf("AES-256-CTR, %zu MiB in %zu KiB chunks (best of %d)\n", TOTAL >> 20, CHUNK >> 10,
              ROUNDS);
  std::printf("  raw EVP                  %8.0f MiB/s\n", mib / raw);
  std::printf("  encrypt_into             %8.0f MiB/s  ratio %.2f\n", mib / into, into / raw);
  std::printf("  encrypt_into in place    %8.0f MiB/s  ratio %.2f\n", mib / in_place,
              in_place / raw);
  std::printf("  encrypt_data (new Bytes) %8.0f MiB/s  ratio %.2f\n", mib / returned,
              returned / raw);
  return 0;
}
