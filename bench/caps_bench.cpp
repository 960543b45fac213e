// Parsing and printing capability strings: strings per second over a mixed
// set of every kind, and the cost per string as a multiple of copying the
// same string (measured in the same run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "orvanta/uri.h"

using namespace orvanta;

namespace {

// The bytes step by 13 and wrap at 256: filled(32, 77) starts 77, 90, 103 and ends with 77 + 13 *
// 31 = 480, stored as 224. As 13 is odd, no value repeats within the first 256 bytes.
Bytes filled(size_t n, uint8_t start) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(start + 13 * i));
  return b;
}

std::vector<Bytes> sample_strings() {
  Bytes key = filled(16, 3), hash = filled(32, 77);
  auto chk = std::make_shared<CHKFileURI>(ReadKey(key), hash, 3, 10, 987654321);
  auto lit = std::make_shared<LiteralFileURI>(filled(40, 9));
  auto ssk = std::make_shared<WriteableSSKFileURI>(WriteKey(key), Fingerprint(hash));
  auto mdmf = std::make_shared<WriteableMDMFFileURI>(WriteKey(key), Fingerprint(hash));
  std::vector<URIPtr> values = {chk,  chk->get_verify_cap(), lit,
                                ssk,  ssk->get_readonly(),   ssk->get_verify_cap(),
                                mdmf, mdmf->get_readonly(),  mdmf->get_verify_cap()};
  // Wraps each kind of file capability as a directory. The verify capability is added only when
  // there is one, because every entry of `values` is dereferenced below.
  for (URIPtr f : {URIPtr(chk), URIPtr(lit), URIPtr(ssk), URIPtr(mdmf)}) {
    auto dir = wrap_dirnode_cap(f);
    values.push_back(dir);
    values.push_back(dir->get_readonly());
    if (auto v = dir->get_verify_cap()) values.push_back(v);
  }
  std::vector<Bytes> out;
  for (const auto& v : values) out.push_back(v->to_string());
  // Context prefixes and strings that end up unknown are part of the mix.
  out.push_back(Bytes("ro.") + ssk->get_readonly()->to_string());
  // Here the prefix stands before the writeable form, where the entry above has it before the
  // read-only one.
  out.push_back(Bytes("ro.") + ssk->to_string());
  out.push_back(Bytes("URI:NEW:something-from-the-future"));
  return out;
}

// Gives the total of all rounds, not the best one. The clock is read only twice, so its cost does
// not weigh on the short operations.
template <class F>
double seconds_for(size_t rounds, F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const std::vector<Bytes> strings = sample_strings();
  const size_t rounds = 20000;
  // All three loops handle this many strings, so one `n` serves every rate, and the ratio of two
  // times is also the ratio per string.
  const double n = static_cast<double>(rounds * strings.size());
  size_t sink = 0;

  double copy_s = seconds_for(rounds, [&] {
    for (const Bytes& s : strings) {
      Bytes c = s;
      // Makes the compiler treat the copy as used; otherwise it could remove the work being timed.
      benchmark::DoNotOptimize(c);
      sink += c.size();
    }
  });
  double parse_s = seconds_for(rounds, [&] {
    for (const Bytes& s : strings) {
      // The parsed object is released at the end of each pass, so its destruction is part of the
      // parse time.
      URIPtr u = from_string(s);
      benchmark::DoNotOptimize(u);
      sink += u != nullptr;
    }
  });
  double round_trip_s = seconds_for(rounds, [&] {
    for (const Bytes& s : strings) {
      // Parses afresh, so printing alone is the difference from the loop above. The result is
      // dereferenced unchecked: every sample, the unknown ones too, must give a non-null object.
      Bytes printed = from_string(s)->to_string();
      benchmark::DoNotOptimize(printed);
      sink += printed.size();
    }
  });

  std::printf("%zu capability strings (every kind, context prefixes, unknown), %zu rounds\n",
              strings.size(), rounds);
  std::printf("copy:          %12.0f strings/s\n", n / copy_s);
  std::printf("parse:         %12.0f strings/s  (%.1f x the cost of a copy)\n", n / parse_s,
              parse_s / copy_s);
  std::printf("parse + print: %12.0f strings/s  (%.1f x the cost of a copy)\n", n / round_trip_s,
              round_trip_s / copy_s);
  // Returning a status that depends on `sink` keeps the sums in use; any non-empty sample makes it
  // non-zero.
  return sink == 0 ? 1 : 0;
}
