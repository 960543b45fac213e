// The erasure codec on the same 1 MiB segment, in the same run, against raw
// ISA-L (ec_encode_data with prepared tables on preallocated buffers: the
// limit) and python3-zfec: encoding at 3-of-10 and 25-of-100, and decoding
// with every primary block missing (only check blocks given, the costliest
// decode). Ours runs as a stream of segments does: the blocks of one call
// are recycled (untimed) before the next, so neither encode nor decode pays
// for fresh pages. zfec is timed by /usr/bin/python3 with timeit in a
// subprocess. The ratios are the other side's time over ours (above 1 = we
// are faster; raw ISA-L/ours is at most 1). Then a hash tree over 65,536
// leaves, against the raw cost of as many internal-node hashes.
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "orvanta/codec.h"
#include "orvanta/hashtree.h"
#include "orvanta/util/hashutil.h"

namespace {

using orvanta::Bytes;

constexpr size_t SEGMENT = size_t{1} << 20;

// Seconds per call of `call`: the best and worst of 5 rounds, each long
// enough to be measured. `prepare` runs before each call, untimed: it makes
// the owned inputs that a call consumes, as the encoder and decoder hand
// theirs over, and recycles what the last call gave.
bench::Rounds per_call(const std::function<void()>& prepare, const std::function<void()>& call) {
  using clock = std::chrono::steady_clock;
  auto timed = [&](int reps) {
    clock::duration total{};
    for (int i = 0; i < reps; ++i) {
      prepare();
      auto start = clock::now();
      call();
      total += clock::now() - start;
    }
    return std::chrono::duration<double>(total).count();
  };
  int reps = 1;
  while (timed(reps) < 0.05) reps *= 2;
  bench::Rounds r;
  for (int round = 0; round < 5; ++round) {
    double t = timed(reps) / reps;
    r.best = std::min(r.best, t);
    r.worst = std::max(r.worst, t);
  }
  return r;
}

// Raw ISA-L: `outputs` blocks from the k sources with an arbitrary
// coefficient matrix (the cost does not depend on the coefficients), into
// buffers allocated and touched beforehand.
bench::Rounds raw_isal(int k, int outputs, const std::vector<Bytes>& sources) {
  const size_t len = sources[0].size();
  std::vector<uint8_t> matrix(static_cast<size_t>(k + outputs) * k);
  gf_gen_cauchy1_matrix(matrix.data(), k + outputs, k);
  std::vector<uint8_t> tables(static_cast<size_t>(32) * k * outputs);
  ec_init_tables(k, outputs, matrix.data() + static_cast<size_t>(k) * k, tables.data());
  std::vector<std::vector<uint8_t>> out(static_cast<size_t>(outputs), std::vector<uint8_t>(len, 1));
  std::vector<uint8_t*> src, dst;
  for (const auto& b : sources) src.push_back(const_cast<uint8_t*>(b.udata()));
  for (auto& o : out) dst.push_back(o.data());
  return per_call([] {},
                  [&] {
                    ec_encode_data(static_cast<int>(len), k, outputs, tables.data(), src.data(),
                                   dst.data());
                  });
}

// Times zfec on the segment in `path` with the same blocks and shares;
// prints "encode decode" seconds per call. Returns false without zfec.
constexpr const char* kScript = R"(
import sys, timeit
import zfec
k, n, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
data = open(path, 'rb').read()
size = len(data) // k
blocks = [data[i * size:(i + 1) * size] for i in range(k)]
enc = zfec.Encoder(k, n)
shares = enc.encode(blocks)
picks = list(range(n - k, n))
given = [shares[i] for i in picks]
dec = zfec.Decoder(k, n)
assert b''.join(dec.decode(given, picks)) == data
def best(f):
    reps = 1
    while timeit.timeit(f, number=reps) < 0.05:
        reps *= 2
    return min(timeit.repeat(f, number=reps, repeat=5)) / reps
print(best(lambda: enc.encode(blocks)), best(lambda: dec.decode(given, picks)))
)";

bool time_zfec(int k, int n, const std::filesystem::path& data, double& enc, double& dec) {
  auto script = std::filesystem::temp_directory_path() / "codec_bench_zfec.py";
  std::ofstream(script) << kScript;
  std::string cmd = "/usr/bin/python3 " + script.string() + " " + std::to_string(k) + " " +
                    std::to_string(n) + " " + data.string();
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[256] = {0};
  bool got = fgets(line, sizeof line, p) != nullptr;
  int rc = pclose(p);
  std::filesystem::remove(script);
  return got && rc == 0 && std::sscanf(line, "%lf %lf", &enc, &dec) == 2;
}

void codec_case(int k, int n) {
  orvanta::CRSEncoder params;
  params.set_params(SEGMENT, k, n);
  const size_t block = params.get_block_size();
  std::mt19937 rng(static_cast<unsigned>(k * 1000 + n));
  std::vector<Bytes> blocks;
  std::string joined;
  for (int i = 0; i < k; ++i) {
    Bytes b(block, 0);
    for (size_t j = 0; j < block; ++j) b.set(j, static_cast<uint8_t>(rng()));
    joined += b.raw();
    blocks.push_back(std::move(b));
  }
  std::vector<int> all(static_cast<size_t>(n));
  std::iota(all.begin(), all.end(), 0);
  auto shares = orvanta::erasure_encode(k, n, blocks, all);
  std::vector<int> picks;
  std::vector<Bytes> given;
  for (int s = n - k; s < n; ++s) {
    picks.push_back(s);
    given.push_back(shares[s]);
  }
  if (orvanta::erasure_decode(k, n, given, picks) != blocks) {
    std::printf("%d-of-%d: decode mismatch\n", k, n);
    std::exit(1);
  }

  std::vector<Bytes> owned, result;
  auto recycle = [&] { orvanta::recycle_blocks(std::move(result)); };
  const auto ours_enc = per_call(
      [&] {
        recycle();
        owned = blocks;
      },
      [&] { result = orvanta::erasure_encode(k, n, std::move(owned), all); });
  const auto ours_dec = per_call(
      [&] {
        recycle();
        owned = given;
      },
      [&] { result = orvanta::erasure_decode(k, n, std::move(owned), picks); });
  const auto raw_enc = raw_isal(k, n - k, blocks);
  const auto raw_dec = raw_isal(k, k, given);

  auto path = std::filesystem::temp_directory_path() / "codec_bench_segment";
  std::ofstream(path, std::ios::binary) << joined;
  double zfec_enc = 0, zfec_dec = 0;
  bool have = time_zfec(k, n, path, zfec_enc, zfec_dec);
  std::filesystem::remove(path);

  const double mib = static_cast<double>(block * k) / (1 << 20);
  auto row = [&](const char* what, const bench::Rounds& ours, const bench::Rounds& raw,
                 double zfec) {
    std::printf(
        "%s %3d-of-%-3d 1 MiB: ours %7.3f ms (%6.0f MiB/s, %s)  raw ISA-L %7.3f ms (%s)"
        "  ratio raw/ours %5.2f",
        what, k, n, ours.best * 1e3, mib / ours.best, ours.spread().c_str(), raw.best * 1e3,
        raw.spread().c_str(), raw.best / ours.best);
    if (have) std::printf("  zfec %7.3f ms  ratio zfec/ours %6.2f", zfec * 1e3, zfec / ours.best);
    std::printf("%s\n", have ? "" : "  (python3-zfec not available)");
  };
  row("encode", ours_enc, raw_enc, zfec_enc);
  row("decode", ours_dec, raw_dec, zfec_dec);
}

void hashtree_case() {
  constexpr size_t LEAVES = 65536;
  std::vector<Bytes> leaves;
  for (size_t i = 0; i < LEAVES; ++i) {
    leaves.push_back(
        orvanta::util::tagged_hash(orvanta::Bytes("bench"), orvanta::BytesView(std::to_string(i))));
  }
  std::vector<Bytes> owned;
  const auto tree =
      per_call([&] { owned = leaves; }, [&] { orvanta::HashTree t(std::move(owned)); });
  const auto raw = per_call([] {},
                            [&] {
                              for (size_t i = 0; i + 1 < LEAVES; ++i)
                                orvanta::pair_hash(leaves[i], leaves[i + 1]);
                            });
  std::printf("hash tree over %zu leaves: %.2f ms (%s); ratio to %zu bare node hashes %.2f (%s)\n",
              LEAVES, tree.best * 1e3, tree.spread().c_str(), LEAVES - 1, tree.best / raw.best,
              raw.spread().c_str());
}

}  // namespace

int main() {
  codec_case(3, 10);
  codec_case(25, 100);
  hashtree_case();
  return 0;
}
