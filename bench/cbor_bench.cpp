// Decoding and schema checking of a 64 MiB mutable read-test-write request
// body read from a memory map, against a plain memcpy of the same bytes in
// the same run. The zero-copy decoder leaves the data vectors where they are,
// so it should cost a small fraction of one copy; the copying decoder is
// shown beside it for scale.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/storage/http_protocol.h"
#include "platform/cbor/codec.h"
#include "platform/cddl/schema.h"

namespace cbor = platform::cbor;
namespace cddl = platform::cddl;
using platform::Bytes;
using platform::BytesView;

namespace {

// Ten shares: one 32 MiB write to share 0, and 64 writes of 64 KiB to each of
// shares 1 to 8, each share with a test vector.
cbor::Value body() {
  cbor::Map shares;
  for (uint64_t share = 0; share < 9; ++share) {
    cbor::Array writes;
    if (share == 0) {
      writes.push_back(cbor::Value::map({{"offset", 0}, {"data", Bytes(32 << 20, 'a')}}));
    } else {
      for (uint64_t i = 0; i < 64; ++i)
        writes.push_back(cbor::Value::map(
            {{"offset", i * 65536}, {"data", Bytes(65536, static_cast<uint8_t>(share))}}));
    }
    cbor::Array tests;
    tests.push_back(cbor::Value::map({{"offset", 0}, {"size", 32}, {"specimen", Bytes(32, 's')}}));
    shares.emplace_back(share, cbor::Value::map({{"test", cbor::Value::array(std::move(tests))},
                                                 {"write", cbor::Value::array(std::move(writes))},
                                                 {"new-length", nullptr}}));
  }
  return cbor::Value::map(
      {{"test-write-vectors", cbor::Value::map(std::move(shares))},
       {"read-vector", cbor::Value::array({cbor::Value::map({{"offset", 0}, {"size", 100}})})}});
}

struct Mapping {
  Mapping(void* a, size_t n) : addr(a), size(n) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { munmap(addr, size); }
  void* addr;
  size_t size;
};

std::shared_ptr<const Mapping> map_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  off_t size = lseek(fd, 0, SEEK_END);
  void* addr = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (addr == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  return std::make_shared<const Mapping>(addr, static_cast<size_t>(size));
}

template <typename F>
double best_seconds(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

// Every byte string of `v` that lies inside [begin, end).
bool all_bytes_inside(const cbor::Value& v, const char* begin, const char* end) {
  switch (v.type()) {
    case cbor::Type::Bytes:
      return v.size() == 0 || (v.as_bytes().data() >= begin && v.as_bytes().data() < end);
    case cbor::Type::Array:
      for (const auto& item : v.as_array())
        if (!all_bytes_inside(item, begin, end)) return false;
      return true;
    case cbor::Type::Map:
      for (const auto& [k, item] : v.as_map())
        if (!all_bytes_inside(item, begin, end)) return false;
      return true;
    default:
      return true;
  }
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp ? tmp : "/tmp") + "/cbor_bench.XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  {
    Bytes encoded = cbor::encode(body());
    if (write(fd, encoded.data(), encoded.size()) != static_cast<ssize_t>(encoded.size())) {
      std::perror("write");
      return 1;
    }
    close(fd);
  }
  auto mapping = map_file(path);
  unlink(path.c_str());
  BytesView input(static_cast<const char*>(mapping->addr), mapping->size);
  // The schema the HTTP storage server checks the request against.
  const cddl::Schema& schema = orvanta::storage::http::schemas().mutable_read_test_write;

  // Bring the file's pages in for every contender alike.
  std::vector<char> target(input.size());
  std::memcpy(target.data(), input.data(), input.size());

  const int runs = 7;
  double copy = best_seconds(runs, [&] {
    std::memcpy(target.data(), input.data(), input.size());
    asm volatile("" : : "r"(target.data()) : "memory");
  });
  bool in_place = false;
  double zero_copy = best_seconds(runs, [&] {
    cbor::Value v = cbor::decode(mapping, input);
    schema.check(v);
    in_place = all_bytes_inside(v, input.data(), input.data() + input.size());
  });
  double copying = best_seconds(runs, [&] {
    cbor::Value v = cbor::decode(input);
    schema.check(v);
  });

  std::printf("body: %.1f MiB read-test-write request from a memory map\n",
              static_cast<double>(input.size()) / (1 << 20));
  std::printf("memcpy of the body:               %8.3f ms\n", copy * 1e3);
  std::printf("decode + check, zero-copy:        %8.3f ms  ratio to memcpy %.4f%s\n",
              zero_copy * 1e3, zero_copy / copy, in_place ? "" : "  (BYTES WERE COPIED)");
  std::printf("decode + check, copying strings:  %8.3f ms  ratio to memcpy %.4f\n", copying * 1e3,
              copying / copy);
  return in_place ? 0 : 1;
}
