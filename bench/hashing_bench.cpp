// Incremental tagged hashing against plain SHA-256 from the library's EVP
// interface, over the same 256 MiB in 65536-byte pieces (how whole files are
// hashed while they are read). Prints throughput and the tagged hasher's
// time as a ratio to the raw time (1.00 = no overhead).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "orvanta/util/hashutil.h"

namespace {

using orvanta::Bytes;
using orvanta::BytesView;
namespace util = orvanta::util;

constexpr size_t TOTAL = size_t{256} << 20;
constexpr size_t PIECE = 65536;
constexpr int ROUNDS = 5;

volatile uint8_t sink;

}  // namespace

int main() {
  std::vector<uint8_t> input(TOTAL);
  for (size_t i = 0; i < TOTAL; ++i) input[i] = static_cast<uint8_t>(i * 31 + 7);

  const double raw = bench::best_of(ROUNDS, [&] {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (size_t off = 0; off < TOTAL; off += PIECE) EVP_DigestUpdate(ctx, &input[off], PIECE);
    unsigned char out[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out, &n);
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    sink = out[0];
  });

  const double tagged = bench::best_of(ROUNDS, [&] {
    util::SHA256dHasher h = util::crypttext_hasher();
    for (size_t off = 0; off < TOTAL; off += PIECE) h.update(BytesView(&input[off], PIECE));
    sink = h.digest()[0];
  });

  const double mib = static_cast<double>(TOTAL) / (1 << 20);
  std::printf("sha256 (raw EVP):      %8.1f MiB/s\n", mib / raw);
  std::printf("tagged hasher:         %8.1f MiB/s\n", mib / tagged);
  std::printf("tagged / raw time:     %8.2f\n", tagged / raw);
  return 0;
}
