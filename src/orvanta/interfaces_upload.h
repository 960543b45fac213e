// Contracts of uploads and the codec: the erasure codec's encoder and
// decoder, the encoding parameters, the plaintext, ciphertext and mutable
// sources of an upload, the immutable encoder, upload results, the uploader
// service, share placement and validated fetches.
//
// Include "orvanta/interfaces.h" rather than this file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/interfaces_storage.h"
#include "orvanta/uri.h"

namespace orvanta {

namespace immutable {
class UploadStatus;  // the writable upload status record
}  // namespace immutable

// --- codec ------------------------------------------------------------------------
//
// The codec numbers its blocks 0 to n - 1 with plain integers and checks
// them itself; they become share numbers where shares are stored.

struct CodecParams {
  uint64_t data_size = 0;  // bytes of one segment
  int k = 0;               // required shares
  int n = 0;               // total shares
  friend bool operator==(const CodecParams&, const CodecParams&) = default;
};

// Output blocks and their share numbers.
struct EncodedBlocks {
  std::vector<Bytes> blocks;
  std::vector<int> sharenums;
};

class ICodecEncoder {
 public:
  virtual ~ICodecEncoder() = default;

  virtual void set_params(uint64_t data_size, int required_shares, int max_shares) = 0;
  virtual CodecParams get_params() const = 0;
  // The short codec name, an index into the codec table ("crs").
  virtual std::string get_encoder_type() const = 0;
  // The length of each output block.
  virtual uint64_t get_block_size() const = 0;
  // Declared, not supported.
  virtual boost::asio::awaitable<EncodedBlocks> encode_proposal(
      Bytes data, std::optional<std::vector<int>> desired_share_ids = std::nullopt) = 0;
  // `inshares`: k blocks of equal length summing to the data size; the
  // desired numbers default to 0 .. n - 1. Each call is independent.
  virtual boost::asio::awaitable<EncodedBlocks> encode(
      std::vector<Bytes> inshares,
      std::optional<std::vector<int>> desired_share_ids = std::nullopt) = 0;
};

class ICodecDecoder {
 public:
  virtual ~ICodecDecoder() = default;

  // The same values as for encoding.
  virtual void set_params(uint64_t data_size, int required_shares, int max_shares) = 0;
  virtual int get_needed_shares() const = 0;
  // The k input blocks, in order.
  virtual boost::asio::awaitable<std::vector<Bytes>> decode(std::vector<Bytes> some_shares,
                                                            std::vector<int> their_shareids) = 0;
};

// --- uploads ----------------------------------------------------------------------------

// (k, happiness, n, segment size); the segment size is a multiple of k.
struct EncodingParameters {
  int k = 0;
  int happy = 0;
  int n = 0;
  uint64_t segment_size = 0;
  friend bool operator==(const EncodingParameters&, const EncodingParameters&) = default;
};

class IUploadResults;

// The ciphertext side of an upload (also served to an upload helper).
class IEncryptedUploadable {
 public:
  virtual ~IEncryptedUploadable() = default;

  // This object fills in key progress, size, storage index and
  // ciphertext-fetch progress.
  virtual void set_upload_status(std::shared_ptr<immutable::UploadStatus> upload_status) = 0;
  virtual boost::asio::awaitable<uint64_t> get_size() = 0;
  virtual boost::asio::awaitable<EncodingParameters> get_all_encoding_parameters() = 0;
  virtual boost::asio::awaitable<StorageIndex> get_storage_index() = 0;
  // Ciphertext pieces of `length` bytes in total (fewer only at the end), or
  // an empty list when only hashing is wanted.
  virtual boost::asio::awaitable<std::vector<Bytes>> read_encrypted(uint64_t length,
                                                                    bool hash_only) = 0;
  virtual void close() = 0;
};

// The client's encoding of new immutable files: the defaults of every
// upload (an upload may override each).
struct ClientEncodingParameters {
  int k = 3;
  int happy = 7;
  int n = 10;
  uint64_t max_segment_size = DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE;
  friend bool operator==(const ClientEncodingParameters&,
                         const ClientEncodingParameters&) = default;
};

// The plaintext source of an immutable upload.
class IUploadable {
 public:
  virtual ~IUploadable() = default;

  virtual void set_upload_status(std::shared_ptr<immutable::UploadStatus> upload_status) = 0;
  // Effective only before any other call.
  virtual void set_default_encoding_parameters(const ClientEncodingParameters& params) = 0;
  virtual boost::asio::awaitable<uint64_t> get_size() = 0;
  // The encoder uses these values exactly.
  virtual boost::asio::awaitable<EncodingParameters> get_all_encoding_parameters() = 0;
  // The 16-byte AES key.
  virtual boost::asio::awaitable<Bytes> get_encryption_key() = 0;
  // Pieces holding exactly the next `length` bytes, fewer only at the end.
  virtual boost::asio::awaitable<std::vector<Bytes>> read(uint64_t length) = 0;
  virtual void close() = 0;
};

// The source of a mutable-file write; its size is known at once.
class IMutableUploadable {
 public:
  virtual ~IMutableUploadable() = default;
  virtual uint64_t get_size() const = 0;
  // Pieces holding the next `length` bytes, fewer only at the end.
  virtual std::vector<Bytes> read(uint64_t length) = 0;
  virtual void close() = 0;
};

// The immutable encoder.
class IEncoder {
 public:
  // "storage_index" (16 bytes), "share_counts" ((k, happy, n)),
  // "num_segments", "segment_size", "block_size", "share_size",
  // "serialized_params" (text).
  using Param = std::variant<uint64_t, Bytes, std::string, std::tuple<int, int, int>>;

  virtual ~IEncoder() = default;

  // Must precede start().
  virtual boost::asio::awaitable<void> set_encrypted_uploadable(
      std::shared_ptr<IEncryptedUploadable> uploadable) = 0;
  virtual Param get_param(std::string name) const = 0;
  // Must precede start(). `servermap`: share number to server ids.
  virtual void set_shareholders(std::map<ShareNum, std::shared_ptr<IStorageBucketWriter>> landlords,
                                std::map<ShareNum, std::set<ServerId>> servermap) = 0;
  // Reads, encodes and pushes everything, then the hash trees and the
  // extension block; delivers the verify capability.
  virtual boost::asio::awaitable<URIPtr> start() = 0;
};

class IUploadResults {
 public:
  virtual ~IUploadResults() = default;

  virtual uint64_t get_file_size() const = 0;
  // The printed immutable read capability.
  virtual Bytes get_uri() const = 0;
  // Bytes an upload helper fetched; 0 without a helper.
  virtual uint64_t get_ciphertext_fetched() const = 0;
  virtual int get_preexisting_shares() const = 0;
  virtual int get_pushed_shares() const = 0;
  virtual std::map<ShareId, std::vector<ServerPtr>> get_sharemap() const = 0;
  virtual std::vector<std::pair<ServerPtr, std::set<ShareNum>>> get_servermap() const = 0;
  // Seconds, by name ("total", "storage_index", "peer_selection", ...), each
  // present when measured.
  virtual std::map<std::string, double> get_timings() const = 0;
  virtual ExtensionMap get_uri_extension_data() const = 0;
  // The printed verify capability.
  virtual Bytes get_verifycapstr() const = 0;
};

// The uploader service, named "uploader".
class IUploader {
 public:
  virtual ~IUploader() = default;
  virtual boost::asio::awaitable<std::shared_ptr<IUploadResults>> upload(
      std::shared_ptr<IUploadable> uploadable) = 0;
};

// Share placement for an upload.
class IPeerSelector {
 public:
  virtual ~IPeerSelector() = default;

  // A share found before placement.
  virtual void add_peer_with_share(ServerId peerid, ShareNum shnum) = 0;
  // A candidate for new shares.
  virtual void add_peer(ServerId peerid) = 0;
  // Keeps its existing shares, gives it no new ones.
  virtual void mark_readonly_peer(ServerId peerid) = 0;
  // Moves it to the bad peers: it gets no new shares.
  virtual void mark_bad_peer(ServerId peerid) = 0;
  virtual std::map<ShareNum, ServerId> get_share_placements() = 0;
};

// Fetches something from a share and validates it; fails when it cannot be
// fetched or validated.
class IValidatedThingProxy {
 public:
  virtual ~IValidatedThingProxy() = default;
  virtual boost::asio::awaitable<void> start() = 0;
};

}  // namespace orvanta
