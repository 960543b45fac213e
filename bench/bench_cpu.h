// CPU accounting and the machine's bound for the network benchmarks.
//
// Where the time goes: the loop thread's CPU (RUSAGE_THREAD of the thread
// that runs the loop), the rest of this process's (the CPU pool; its
// threads may have ended, RUSAGE_SELF still counts them) and the storage
// processes' (from /proc). The bound: what the work's primitives cost on one
// core of this machine, measured in the same run, spread over every core.
#pragma once

#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "orvanta/codec.h"
#include "orvanta/crypto/aes.h"
#include "orvanta/util/hashutil.h"

namespace bench {

inline double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User plus system CPU seconds of the calling thread, or of this process
// with every thread it had.
inline double thread_cpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}
inline double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

// User plus system CPU seconds of a running process; 0 when it is gone.
inline double pid_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // Fields after the command, which may hold blanks, in parentheses.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double pids_cpu(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += pid_cpu(p);
  return sum;
}

// CPU seconds taken while one side ran: the loop thread, the rest of this
// process, the storage processes, and programs it spawned.
struct CpuUse {
  double loop = 0, pool = 0, storage = 0, program = 0;
};

// Samples the three counters; the difference of two samples is a CpuUse.
class CpuMeter {
 public:
  explicit CpuMeter(std::vector<pid_t> storage = {}) : storage_(std::move(storage)) {}
  void start() {
    loop0_ = thread_cpu();
    self0_ = process_cpu();
    storage0_ = pids_cpu(storage_);
  }
  CpuUse stop() const {
    CpuUse u;
    u.loop = thread_cpu() - loop0_;
    u.pool = process_cpu() - self0_ - u.loop;
    u.storage = pids_cpu(storage_) - storage0_;
    return u;
  }

 private:
  std::vector<pid_t> storage_;
  double loop0_ = 0, self0_ = 0, storage0_ = 0;
};

// "loop 1.2 pool 3.4 storage 5.6 ms/MiB" for `mib` MiB.
inline std::string per_mib(const CpuUse& u, double mib) {
  char buf[160];
  if (u.program > 0)
    std::snprintf(buf, sizeof buf, "program %5.2f ms/MiB", u.program * 1e3 / mib);
  else
    std::snprintf(buf, sizeof buf, "loop %5.2f  pool %5.2f  storage %5.2f ms/MiB",
                  u.loop * 1e3 / mib, u.pool * 1e3 / mib, u.storage * 1e3 / mib);
  return buf;
}

// Seconds per byte of each primitive on one core, best of a few passes.
struct Primitives {
  double sha256 = 0;      // SHA-256 over 1 MiB pieces
  double aes_ctr = 0;     // AES-128-CTR
  double tls_record = 0;  // AES-256-GCM over 16 KiB records (seal; opening costs the same)
  double encode = 0;      // 3-of-10 encoding, per input byte
  double decode = 0;      // 3-of-10 decoding from shares 4, 7, 9, per output byte
  double page_write = 0;  // writes into the page cache, 1 MiB each
  double page_read = 0;   // reads from the page cache, 1 MiB each
};

namespace detail {

constexpr size_t kPiece = 1 << 20;
constexpr int kPasses = 5;
constexpr int kPiecesPerPass = 16;

template <class Fn>
double per_byte(Fn fn) {
  const double best = best_of(kPasses, [&] {
    for (int i = 0; i < kPiecesPerPass; ++i) fn();
  });
  return best / (static_cast<double>(kPiece) * kPiecesPerPass);
}

inline double gcm_record_cost() {
  std::vector<unsigned char> key(32, 7), iv(12, 1), in(16384, 3), out(16384 + 16), tag(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const double t = per_byte([&] {
    for (size_t done = 0; done < kPiece; done += in.size()) {
      int n = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
      EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
      EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    }
  });
  EVP_CIPHER_CTX_free(ctx);
  return t;
}

}  // namespace detail

// Measures the primitives; `scratch` is a directory for the page-cache file.
inline Primitives measure_primitives(const std::filesystem::path& scratch) {
  using detail::kPiece;
  Primitives p;
  orvanta::Bytes data(kPiece, 'x');
  for (size_t i = 0; i < kPiece; ++i) data.set(i, static_cast<uint8_t>(i * 7 + i / 251));
  p.sha256 = detail::per_byte([&] {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  });
  auto aes = orvanta::crypto::aes::create_encryptor(orvanta::Bytes(16, 'k'));
  std::vector<uint8_t> out(kPiece);
  p.aes_ctr = detail::per_byte([&] { orvanta::crypto::aes::encrypt_into(aes, data, out); });
  p.tls_record = detail::gcm_record_cost();
  const size_t block = kPiece / 3 + 1;
  auto blocks = [&] {
    std::vector<orvanta::Bytes> in;
    for (int i = 0; i < 3; ++i) in.emplace_back(data.view().substr(0, block));
    return in;
  };
  const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  p.encode = detail::per_byte([&] { orvanta::erasure_encode(3, 10, blocks(), all); });
  const std::vector<int> coded = {4, 7, 9};
  const auto shares = orvanta::erasure_encode(3, 10, blocks(), coded);
  p.decode = detail::per_byte([&] { orvanta::erasure_decode(3, 10, shares, coded); });
  // Fresh pages each pass: writes into a new file, reads of a file larger
  // than the processor's caches.
  const std::string path = (scratch / "page-cache-probe").string();
  {
    std::ofstream out;
    int written = 0;
    p.page_write = detail::per_byte([&] {
      if (written++ % detail::kPiecesPerPass == 0) {
        out.close();
        std::filesystem::remove(path);
        out.open(path, std::ios::binary);
      }
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      out.flush();
    });
  }
  {
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < detail::kPiecesPerPass; ++i)
      f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  std::ifstream f(path, std::ios::binary);
  std::vector<char> back(kPiece);
  int piece = 0;
  p.page_read = detail::per_byte([&] {
    if (piece++ % detail::kPiecesPerPass == 0) f.seekg(0);
    f.read(back.data(), static_cast<std::streamsize>(back.size()));
  });
  f.close();
  std::filesystem::remove(path);
  return p;
}

inline unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// MB/s that `seconds_per_byte` of work allows over every core.
inline double bound_mb_s(double seconds_per_byte) {
  return static_cast<double>(cores()) / seconds_per_byte / 1e6;
}

inline void print_primitives(const Primitives& p) {
  auto mb = [](double spb) { return 1 / spb / 1e6; };
  std::printf(
      "primitives on one core (MB/s): SHA-256 %.0f  AES-CTR %.0f  TLS record %.0f  encode 3/10 "
      "%.0f  decode %.0f  page-cache write %.0f  read %.0f; %u cores\n",
      mb(p.sha256), mb(p.aes_ctr), mb(p.tls_record), mb(p.encode), mb(p.decode), mb(p.page_write),
      mb(p.page_read), cores());
}

}  // namespace bench
