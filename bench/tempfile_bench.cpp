// The encrypted temporary file against a plain file on the same disk: 64 MiB
// written sequentially in 32 KiB pieces (the size of an SFTP write), then
// read back the same way. Both files are anonymous files in one directory
// (argv[1], else the system's temporary directory). Prints throughput and
// the encrypted file's time as a ratio to the plain file's (1.00 = no
// overhead).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "orvanta/util/fileutil.h"

namespace {

using orvanta::Bytes;
using orvanta::util::EncryptedTemporaryFile;

// TOTAL must stay a whole multiple of CHUNK: 67108864 / 32768 gives 2048 calls per pass, so the
// loops that step by CHUNK end exactly at TOTAL with no short last piece.
constexpr size_t TOTAL = size_t{64} << 20;
constexpr size_t CHUNK = size_t{32} << 10;
constexpr int ROUNDS = 5;

// Uses the steady clock, so a change of the system time during a run cannot distort the result.
// The indirect call is paid once per pass, not once per piece.
double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Exits at once without unwinding the caller's locals; the kernel then closes the descriptors, and
// an unnamed file disappears with them.
void check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(1);
  }
}

struct Times {
  // Starts far above a real pass, so the first round's std::min always replaces it.
  double write = 1e9, read = 1e9;
};

Times plain_file(const std::string& dir, const Bytes& chunk) {
  Times best;
  std::string buf(CHUNK, '\0');
  for (int r = 0; r < ROUNDS; ++r) {
    // With O_TMPFILE the path names the directory, and the file has no name to unlink: its space
    // is freed on close. A new one per round makes every write pass extend an empty file.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    check(fd >= 0, "open");
    best.write = std::min(best.write, seconds_of([&] {
                            for (size_t done = 0; done < TOTAL; done += CHUNK) {
                              // A short write counts as a failure too, since the loop advances by
                              // a full CHUNK regardless.
                              check(::write(fd, chunk.data(), CHUNK) == static_cast<ssize_t>(CHUNK),
                                    "write");
                            }
                          }));
    best.read = std::min(best.read, seconds_of([&] {
                           for (size_t done = 0; done < TOTAL; done += CHUNK) {
                             // pread takes its own offset, so the position the writes left at the
                             // end needs no rewind.
                             check(::pread(fd, buf.data(), CHUNK, static_cast<off_t>(done)) ==
                                       static_cast<ssize_t>(CHUNK),
                                   "read");
                           }
                         }));
    ::close(fd);
  }
  return best;
}

Times encrypted_file(const std::string& dir, const Bytes& chunk) {
  Times best;
  for (int r = 0; r < ROUNDS; ++r) {
    EncryptedTemporaryFile f(dir);
    best.write = std::min(best.write, seconds_of([&] {
                            for (size_t done = 0; done < TOTAL; done += CHUNK) f.write(chunk);
                          }));
    // Rewinds outside the timed part, so only the reads are measured.
    f.seek(0);
    bool same = true;
    // The time includes comparing each piece; &= does not short-circuit, so a mismatch still
    // leaves all 2048 reads to run.
    best.read = std::min(best.read, seconds_of([&] {
                           for (size_t done = 0; done < TOTAL; done += CHUNK)
                             same &= f.read(CHUNK) == chunk;
                         }));
    check(same, "the encrypted file read back other bytes");
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  Bytes chunk(CHUNK, 0);
  // The cast keeps the value modulo 256: i = 0, 1, 2 give 7, 138, 13. As 131 is odd, the pattern
  // repeats only after 256 bytes.
  for (size_t i = 0; i < CHUNK; ++i) chunk.set(i, static_cast<uint8_t>(i * 131 + 7));

  Times plain = plain_file(dir, chunk);
  Times enc = encrypted_file(dir, chunk);
  // For example, 0.05 s for the 64 MiB gives 1280 MiB/s.
  auto mib_s = [](double s) { return static_cast<double>(TOTAL) / s / (1 << 20); };
  std::printf("temporary file, 64 MiB in 32 KiB pieces, in %s (best of %d)\n", dir.c_str(), ROUNDS);
  std::printf("  write: plain %8.1f MiB/s  encrypted %8.1f MiB/s  ratio %.2f\n", mib_s(plain.write),
              mib_s(enc.write), enc.write / plain.write);
  std::printf("  read:  plain %8.1f MiB/s  encrypted %8.1f MiB/s  ratio %.2f\n", mib_s(plain.read),
              mib_s(enc.read), enc.read / plain.read);
  return 0;
}
