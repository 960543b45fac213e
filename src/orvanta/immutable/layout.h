// The layout of an immutable share and the proxies that move it through a
// remote bucket.
//
// A share is a header followed by six regions, with no gaps:
//   header               36 bytes (version 1) or 68 (version 2)
//   data                 D bytes: block i at B * i
//   plaintext_hash_tree  (2P - 1) * 32 zero bytes (kept for its place)
//   crypttext_hash_tree  (2P - 1) * 32: every node of the segment hash tree
//   block_hashes         (2P - 1) * 32: every node of this share's block tree
//   share_hashes         H * 34: (16-bit node index, hash) of this share's chain
//   uri_extension        F + U: the U-byte length in F bytes (4 or 8), the block
// P is the power of two at or above the segment count S; H = log2(Q) + 1 for
// Q the power of two at or above N. Version 1 stores B, D and the six offsets
// as 32-bit fields, version 2 as 64-bit ones; version 2 is used only when a
// value does not fit 32 bits. All integers are big-endian.
//
//   auto wbp = make_write_bucket_proxy(writer, server, D, B, S, H, U);
//   co_await wbp->put_header();
//   co_await wbp->put_block(0, block);  ... then the hash regions, the
//   extension block and close(), in that order.
//
// Write proxies batch what they are given into writes of about 1000000
// bytes; read proxies read each region in one call and never past its end.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvanta/interfaces.h"

namespace orvanta::immutable {

// Share bytes that cannot be interpreted: callers treat the share as bad.
PLATFORM_ERROR(LayoutInvalid, Error, "orvanta.immutable.layout.LayoutInvalid");

// A stored extension-block length of 2000 or more. Text: the length.
class RidiculouslyLargeURIExtensionBlock : public LayoutInvalid {
 public:
  explicit RidiculouslyLargeURIExtensionBlock(uint64_t length)
      : LayoutInvalid(std::to_string(length)), length_(length) {}
  uint64_t length() const { return length_; }
  std::string type_name() const override {
    return "orvanta.immutable.layout.RidiculouslyLargeURIExtensionBlock";
  }

 private:
  uint64_t length_;
};

// A header version other than 1 or 2. Text: the version.
class ShareVersionIncompatible : public LayoutInvalid {
 public:
  explicit ShareVersionIncompatible(uint32_t version)
      : LayoutInvalid(std::to_string(version)), version_(version) {}
  uint32_t version() const { return version_; }
  std::string type_name() const override {
    return "orvanta.immutable.layout.ShareVersionIncompatible";
  }

 private:
  uint32_t version_;
};

inline constexpr uint64_t HASH_ENTRY_SIZE = 32;
// One share-hash entry: a 16-bit node index and a hash.
inline constexpr uint64_t SHARE_HASH_ENTRY_SIZE = 34;
// A stored extension block at least this long is refused.
inline constexpr uint64_t MAX_URI_EXTENSION_SIZE = 2000;

// The number of share-hash entries of one share of an N-share file: the leaf
// and one sibling per level of the share hash tree.
uint64_t num_share_hashes(int total_shares);

// The offsets of the six regions, from the first byte of the share.
struct ShareOffsets {
  uint64_t data = 0;
  uint64_t plaintext_hash_tree = 0;
  uint64_t crypttext_hash_tree = 0;
  uint64_t block_hashes = 0;
  uint64_t share_hashes = 0;
  uint64_t uri_extension = 0;
  friend bool operator==(const ShareOffsets&, const ShareOffsets&) = default;
};

// The writer of one share into a freshly allocated bucket (header version 1).
// Every put appends to what is queued and checks that its region starts
// where the queued bytes end and has its exact size (AssertionError
// otherwise, before anything is queued). A put that makes the queue reach
// BATCH_SIZE sends the whole queue as one remote write and completes with
// it; otherwise it completes at once. Puts may overlap: while one put's
// write is on its way, the next puts queue a new batch, and each write
// starts only once the one before it is answered, so the bucket gets its
// writes in offset order, one at a time.
class WriteBucketProxy : public IStorageBucketWriter {
 public:
  static constexpr uint64_t BATCH_SIZE = 1000000;

  // `rref` and `server` may be null for a proxy that only computes sizes.
  // FileTooLargeError when B, D or the extension offset needs more than 32
  // bits ("This file is too large to be uploaded (data_size)." or
  // "(offsets).").
  WriteBucketProxy(RemoteBucketWriterPtr rref, ServerPtr server, uint64_t data_size,
                   uint64_t block_size, uint64_t num_segments, uint64_t num_share_hashes,
                   uint64_t uri_extension_size);

  boost::asio::awaitable<void> put_header() override;
  boost::asio::awaitable<void> put_block(uint64_t segmentnum, Bytes data) override;
  // Queues the zero-filled plaintext region first, then the hashes.
  boost::asio::awaitable<void> put_crypttext_hashes(std::vector<Hash> hashes) override;
  boost::asio::awaitable<void> put_block_hashes(std::vector<Hash> blockhashes) override;
  boost::asio::awaitable<void> put_share_hashes(ShareHashes sharehashes) override;
  boost::asio::awaitable<void> put_uri_extension(Bytes data) override;
  // Sends what is still queued (nothing when the queue is empty), then the
  // remote close. AssertionError "<queued+sent> != <allocated>" unless every
  // byte of the share was queued.
  boost::asio::awaitable<void> close() override;
  // The remote abort; a failure is logged and swallowed.
  boost::asio::awaitable<void> abort() override;

  // The bytes the share occupies: the extension offset + F + U.
  uint64_t get_allocated_size() const override { return allocated_size_; }
  // The server record's name and id (empty without a server).
  std::string get_servername() const override;
  ServerId get_peerid() const override;

  int version() const { return version_; }
  const ShareOffsets& offsets() const { return offsets_; }
  const Bytes& header() const { return header_; }
  const RemoteBucketWriterPtr& remote_writer() const { return rref_; }
  const ServerPtr& server() const { return server_; }
  // Bytes sent so far and bytes still queued.
  uint64_t bytes_sent() const { return sent_; }
  uint64_t bytes_queued() const { return queue_.size(); }

 protected:
  struct Version2 {};
  WriteBucketProxy(Version2, RemoteBucketWriterPtr rref, ServerPtr server, uint64_t data_size,
                   uint64_t block_size, uint64_t num_segments, uint64_t num_share_hashes,
                   uint64_t uri_extension_size);

 private:
  void init(int version, uint64_t data_size, uint64_t block_size, uint64_t num_segments,
            uint64_t num_share_hashes, uint64_t uri_extension_size);
  // Checks that `offset` is where the queued bytes end.
  void check_position(uint64_t offset, const char* what) const;
  // Appends bytes to the queue; whether it has reached BATCH_SIZE.
  bool enqueue(BytesView data);
  // Queues bytes; sends the queue when it has reached BATCH_SIZE.
  boost::asio::awaitable<void> queue(BytesView data);
  boost::asio::awaitable<void> flush();

  RemoteBucketWriterPtr rref_;
  ServerPtr server_;
  int version_ = 1;
  uint64_t field_size_ = 4;  // F
  uint64_t data_size_ = 0;
  uint64_t block_size_ = 0;
  uint64_t num_segments_ = 0;
  uint64_t segment_hash_size_ = 0;
  uint64_t share_hashes_size_ = 0;
  uint64_t uri_extension_size_ = 0;
  uint64_t allocated_size_ = 0;
  ShareOffsets offsets_;
  Bytes header_;
  Bytes queue_;
  uint64_t sent_ = 0;
  // The last remote write started, until it is answered.
  struct Write;
  std::shared_ptr<Write> writing_;
  // Waits until `write` (if any) is answered; its failure, if any.
  static boost::asio::awaitable<std::exception_ptr> answer_of(std::shared_ptr<Write> write);
};

// The same with the 68-byte header of 64-bit fields and an 8-byte extension
// length. FileTooLargeError only for what 64 bits cannot hold.
class WriteBucketProxy_v2 : public WriteBucketProxy {
 public:
  WriteBucketProxy_v2(RemoteBucketWriterPtr rref, ServerPtr server, uint64_t data_size,
                      uint64_t block_size, uint64_t num_segments, uint64_t num_share_hashes,
                      uint64_t uri_extension_size);
};

// A version-1 proxy, or a version-2 one when version 1 cannot hold the
// sizes. FileTooLargeError when neither can.
std::shared_ptr<WriteBucketProxy> make_write_bucket_proxy(
    RemoteBucketWriterPtr rref, ServerPtr server, uint64_t data_size, uint64_t block_size,
    uint64_t num_segments, uint64_t num_share_hashes, uint64_t uri_extension_size);

// The parsed header of a stored share.
struct ShareHeader {
  int version = 0;
  uint64_t field_size = 0;  // F: width of the extension length
  ShareOffsets offsets;
};

// Parses the first bytes of a share (68 are enough for either version).
// ShareVersionIncompatible for another version, AssertionError when too few
// bytes arrived for the version's header.
ShareHeader parse_share_header(BytesView first_bytes);

// Reads one stored share piece by piece. The header is read once, at the
// first operation; every operation waits for it, and a failed header read
// fails them all. Every read is one remote read that stays within the
// region it wants; nothing is read for an empty region.
class ReadBucketProxy : public IStorageBucketReader {
 public:
  // The storage index is for messages only.
  ReadBucketProxy(RemoteBucketReaderPtr rref, ServerPtr server, StorageIndex storage_index);
  ~ReadBucketProxy() override;

  boost::asio::awaitable<Bytes> get_block_data(uint64_t blocknum, uint64_t blocksize,
                                               uint64_t size) override;
  boost::asio::awaitable<std::vector<Hash>> get_crypttext_hashes() override;
  // Nothing is read, and an empty list comes back, when `at_least_these` is
  // empty; otherwise the whole region.
  boost::asio::awaitable<std::vector<Hash>> get_block_hashes(
      std::set<int> at_least_these = {}) override;
  boost::asio::awaitable<ShareHashes> get_share_hashes() override;
  boost::asio::awaitable<Bytes> get_uri_extension() override;
  ServerId get_peerid() const;

  std::string to_string() const;

 private:
  struct State;
  boost::asio::awaitable<ShareHeader> header();
  boost::asio::awaitable<Bytes> read(uint64_t offset, uint64_t length);
  // The bytes of the region [start, end), cut into 32-byte hashes.
  boost::asio::awaitable<std::vector<Hash>> read_hashes(uint64_t start, uint64_t end,
                                                        const char* region);

  RemoteBucketReaderPtr rref_;
  ServerPtr server_;
  StorageIndex storage_index_;
  std::shared_ptr<State> state_;
};

}  // namespace orvanta::immutable
