// Helpers for tests of checks, repairs and file nodes over the in-process
// grid: a real CHK upload, share-file surgery by share number, and running
// an operation until the loop (and the CPU pool) has nothing left to do.
// For tests only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "orvanta/immutable/downloader/test_support.h"
#include "orvanta/immutable/grid_test_support.h"
#include "orvanta/immutable/layout.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/secret_holder.h"
#include "orvanta/storage/common.h"
#include "orvanta/storage/immutable.h"
#include "orvanta/uri.h"
#include "orvanta/util/async_test_support.h"

namespace orvanta::immutable::testing {

// Runs `op` until the loop and the pool jobs it waits for are done.
template <typename T>
std::shared_ptr<util::testing::Outcome<T>> drive(util::testing::Loop& l,
                                                 boost::asio::awaitable<T> op) {
  auto r = l.spawn(std::move(op));
  downloader::testing::settle(l);
  l.io.restart();
  l.io.run();
  return r;
}

inline SecretHolder client_secrets() { return SecretHolder(Bytes(32, 'L'), Bytes(32, 'C')); }

struct UploadedFile {
  Bytes data;
  std::shared_ptr<const CHKFileURI> cap;
  std::shared_ptr<const CHKFileVerifierURI> verifycap;
  std::shared_ptr<UploadResults> results;
};

// Makes every server's record say what its buckets do: reads past the end
// of a share fail. Downloads then ask only for bytes that exist.
inline void refuse_read_overrun(FakeGrid& grid) {
  using platform::cbor::Value;
  for (int i = 0; i < grid.size(); ++i) {
    platform::cbor::Map v1;
    v1.emplace_back(Value("maximum-immutable-share-size"_b), Value(uint64_t(1) << 40));
    v1.emplace_back(Value("tolerates-immutable-read-overrun"_b), Value(false));
    platform::cbor::Map top;
    top.emplace_back(Value(Bytes(storage::STORAGE_PROTOCOL_V1)), Value::map(std::move(v1)));
    grid.server(i).version_override = std::optional<VersionMessage>(Value::map(std::move(top)));
  }
}

// Uploads `data` as a 3-of-10 CHK file with segments of at most `segsize`,
// after refuse_read_overrun.
inline UploadedFile upload_file(util::testing::Loop& l, FakeGrid& grid, Bytes data,
                                uint64_t segsize = 4096) {
  refuse_read_overrun(grid);
  auto d = std::make_shared<Data>(data, Bytes("secret"));
  d->set_default_encoding_parameters(
      {{"k", 3}, {"happy", 7}, {"n", 10}, {"max_segment_size", segsize}});
  CHKUploader uploader(grid.broker, client_secrets(), l.clock);
  auto r = drive(l, uploader.start(std::make_shared<EncryptAnUploadable>(d)));
  auto results = value_of(r, "upload");
  const Bytes key = value_of(drive(l, d->get_encryption_key()), "key");
  auto verifier = CHKFileVerifierURI::init_from_string(*results->verifycapstr);
  auto cap =
      std::make_shared<const CHKFileURI>(key, verifier->uri_extension_hash, verifier->needed_shares,
                                         verifier->total_shares, verifier->size);
  return {std::move(data), cap, verifier, results};
}

// The server holding share `shnum` of the file (the first, if several).
inline int holder_of(const FakeGrid& grid, BytesView si, int shnum) {
  for (int i = 0; i < grid.size(); ++i) {
    if (grid.share_files(i, si).count(ShareNum(shnum)) != 0) return i;
  }
  throw KeyError("no server holds the share");
}

inline std::string share_path(const FakeGrid& grid, BytesView si, int shnum) {
  return grid.share_files(holder_of(grid, si, shnum), si).at(ShareNum(shnum));
}

// The share's bytes as the server holds them (without the container).
inline Bytes share_data(const FakeGrid& grid, BytesView si, int shnum) {
  std::ifstream in(share_path(grid, si, shnum), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint64_t leases = storage::get_u32(BytesView(all), 8) * storage::ShareFile::LEASE_SIZE;
  return Bytes(all.substr(storage::ShareFile::HEADER_SIZE,
                          all.size() - storage::ShareFile::HEADER_SIZE - leases));
}

inline ShareOffsets offsets_of(const FakeGrid& grid, BytesView si, int shnum) {
  return parse_share_header(share_data(grid, si, shnum).view().substr(0, 68)).offsets;
}

inline void delete_share(const FakeGrid& grid, BytesView si, int shnum) {
  std::filesystem::remove(share_path(grid, si, shnum));
}

inline void overwrite(const FakeGrid& grid, BytesView si, int shnum, uint64_t offset,
                      const Bytes& bytes) {
  downloader::testing::overwrite_share(share_path(grid, si, shnum), offset, bytes);
}

inline void flip_bit(const FakeGrid& grid, BytesView si, int shnum, uint64_t offset) {
  downloader::testing::flip_share_bit(share_path(grid, si, shnum), offset);
}

}  // namespace orvanta::immutable::testing
