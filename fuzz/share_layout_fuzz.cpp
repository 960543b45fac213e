// A stored immutable share as a server sends it, read through the share
// layout: header, blocks, the hash regions and the extension block. Reading
// may only fail with the library's error kinds. The first 8 bytes of the
// input pick a block number and size; the rest is the share.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>

#include "orvanta/immutable/layout.h"

namespace {

using namespace orvanta;
namespace asio = boost::asio;

// A server that holds `share` and answers each read with what lies there.
class MemoryReader final : public IRemoteBucketReader {
 public:
  explicit MemoryReader(Bytes share) : share_(std::move(share)) {}
  asio::awaitable<ShareData> read(Offset offset, ReadSize length) override {
    if (offset >= share_.size()) co_return Bytes();
    co_return Bytes(share_.view().substr(offset, length));
  }
  asio::awaitable<void> advise_corrupt_share(Bytes) override { co_return; }

 private:
  Bytes share_;
};

asio::awaitable<void> read_all(std::shared_ptr<immutable::ReadBucketProxy> r, uint64_t blocknum,
                               uint64_t blocksize) {
  // Each part on its own: one refused region must not hide the others.
  try {
    co_await r->get_block_data(blocknum, blocksize, blocksize);
  } catch (const Error&) {
  }
  try {
    co_await r->get_crypttext_hashes();
  } catch (const Error&) {
  }
  // Named first: GCC 12 cannot take an initializer list inside co_await.
  std::set<int> wanted{0, static_cast<int>(blocknum % 64)};
  try {
    co_await r->get_block_hashes(wanted);
  } catch (const Error&) {
  }
  try {
    co_await r->get_share_hashes();
  } catch (const Error&) {
  }
  try {
    co_await r->get_uri_extension();
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint64_t blocknum = data[0] | (data[1] << 8);
  const uint64_t blocksize = (data[2] | (data[3] << 8) | (uint64_t(data[4]) << 16)) % (1 << 20);
  Bytes share(std::string_view(reinterpret_cast<const char*>(data) + 8, size - 8));
  asio::io_context io;
  auto reader = std::make_shared<immutable::ReadBucketProxy>(
      std::make_shared<MemoryReader>(std::move(share)), nullptr, StorageIndex(Bytes(16, 0)));
  // Anything but the library's errors escaping the reads is a finding.
  asio::co_spawn(io, read_all(reader, blocknum, blocksize), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  io.run();
  return 0;
}
