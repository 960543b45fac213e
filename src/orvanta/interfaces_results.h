// Contracts through which uploads are fed and reported, the codec is driven,
// long operations are monitored, checks and repairs report their findings,
// and operations expose their status to the history and the web pages.
//
// Include "orvanta/interfaces.h" rather than this file.
#pragma once

#include <any>
#include <array>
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

struct CodecParams {
  uint64_t data_size = 0;  // bytes of one segment
  int k = 0;               // required shares
  int n = 0;               // total shares
  friend bool operator==(const CodecParams&, const CodecParams&) = default;
};

// Output blocks and their share numbers.
struct EncodedBlocks {
  std::vector<Bytes> blocks;
  std::vector<ShareNum> sharenums;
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
      Bytes data, std::optional<std::vector<ShareNum>> desired_share_ids = std::nullopt) = 0;
  // `inshares`: k blocks of equal length summing to the data size; the
  // desired numbers default to 0 .. n - 1. Each call is independent.
  virtual boost::asio::awaitable<EncodedBlocks> encode(
      std::vector<Bytes> inshares,
      std::optional<std::vector<ShareNum>> desired_share_ids = std::nullopt) = 0;
};

class ICodecDecoder {
 public:
  virtual ~ICodecDecoder() = default;

  // The same values as for encoding.
  virtual void set_params(uint64_t data_size, int required_shares, int max_shares) = 0;
  virtual int get_needed_shares() const = 0;
  // The k input blocks, in order.
  virtual boost::asio::awaitable<std::vector<Bytes>> decode(
      std::vector<Bytes> some_shares, std::vector<ShareNum> their_shareids) = 0;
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

class IUploadStatus;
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
  // 16 bytes.
  virtual boost::asio::awaitable<Bytes> get_storage_index() = 0;
  // Ciphertext pieces of `length` bytes in total (fewer only at the end), or
  // an empty list when only hashing is wanted.
  virtual boost::asio::awaitable<std::vector<Bytes>> read_encrypted(uint64_t length,
                                                                    bool hash_only) = 0;
  virtual void close() = 0;
};

// The plaintext source of an immutable upload.
class IUploadable {
 public:
  virtual ~IUploadable() = default;

  virtual void set_upload_status(std::shared_ptr<immutable::UploadStatus> upload_status) = 0;
  // Keys "k", "happy", "n" and "max_segment_size"; effective only before any
  // other call.
  virtual void set_default_encoding_parameters(std::map<std::string, uint64_t> params) = 0;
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
                                std::map<ShareNum, std::set<Bytes>> servermap) = 0;
  // Reads, encodes and pushes everything, then the hash trees and the
  // extension block; delivers the verify capability.
  virtual boost::asio::awaitable<URIPtr> start() = 0;
};

// A share identifier: the share number for immutable files, the version
// summary text ("seq%d-%s-sh%d") for mutable ones.
using ShareId = std::variant<ShareNum, std::string>;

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
  virtual void add_peer_with_share(Bytes peerid, ShareNum shnum) = 0;
  // A candidate for new shares.
  virtual void add_peer(Bytes peerid) = 0;
  // Keeps its existing shares, gives it no new ones.
  virtual void mark_readonly_peer(Bytes peerid) = 0;
  // Moves it to the bad peers: it gets no new shares.
  virtual void mark_bad_peer(Bytes peerid) = 0;
  virtual std::map<ShareNum, Bytes> get_share_placements() = 0;
};

// Fetches something from a share and validates it; fails when it cannot be
// fetched or validated.
class IValidatedThingProxy {
 public:
  virtual ~IValidatedThingProxy() = default;
  virtual boost::asio::awaitable<void> start() = 0;
};

// --- monitor ------------------------------------------------------------------------------

// A long operation's progress, cancellation and final outcome. Status values
// are whatever the operation reports (a JSON value, a results object); a
// failure is a std::exception_ptr held in the std::any.
class IMonitor {
 public:
  virtual ~IMonitor() = default;

  virtual bool is_cancelled() const = 0;
  // Raises OperationCancelledError when cancelled.
  virtual void raise_if_cancelled() const = 0;
  virtual void set_status(std::any status) = 0;
  // The final value or failure once finished.
  virtual std::any get_status() const = 0;
  // Sets the status and the finished flag, delivers the outcome to every
  // when_done() waiter and returns it. Finishing twice is refused.
  virtual std::any finish(std::any outcome) = 0;
  virtual bool is_finished() const = 0;
  // The final value (a failure is thrown), at once when already finished.
  virtual boost::asio::awaitable<std::any> when_done() = 0;
  // Sets the cancelled flag; interrupts nothing.
  virtual void cancel() = 0;
};

class Monitor;  // the monitor every traversal returns

using MonitorPtr = std::shared_ptr<IMonitor>;

// --- check results ------------------------------------------------------------------------

// A share on a server: (server, storage index, share number).
struct ShareLocator {
  DisplayableServerPtr server;
  Bytes storage_index;
  ShareNum shnum = 0;
};

// A path from the root of a traversal: the child names.
using TraversalPath = std::vector<std::string>;

class ICheckResults {
 public:
  virtual ~ICheckResults() = default;

  virtual Bytes get_storage_index() const = 0;
  // Base32 text.
  virtual std::string get_storage_index_string() const = 0;
  // The checked object's capability.
  virtual URIPtr get_uri() const = 0;
  virtual bool is_healthy() const = 0;
  virtual bool is_recoverable() const = 0;
  virtual int get_happiness() const = 0;
  virtual int get_encoding_needed() const = 0;
  virtual int get_encoding_expected() const = 0;
  // Distinct good shares (of the best version for mutable files).
  virtual int get_share_counter_good() const = 0;
  // Shares of other versions; 0 for immutable files.
  virtual int get_share_counter_wrong() const = 0;
  virtual std::vector<ShareLocator> get_corrupt_shares() const = 0;
  // Shares of an unknown format.
  virtual std::vector<ShareLocator> get_incompatible_shares() const = 0;
  // Servers that answered at all.
  virtual std::vector<DisplayableServerPtr> get_servers_responding() const = 0;
  // Distinct servers holding good shares.
  virtual int get_host_counter_good_shares() const = 0;
  virtual int get_version_counter_recoverable() const = 0;
  virtual int get_version_counter_unrecoverable() const = 0;
  virtual std::map<ShareId, std::vector<DisplayableServerPtr>> get_sharemap() const = 0;
  virtual std::string get_summary() const = 0;
  virtual std::vector<std::string> get_report() const = 0;
};

class ICheckAndRepairResults {
 public:
  virtual ~ICheckAndRepairResults() = default;

  virtual Bytes get_storage_index() const = 0;
  virtual std::string get_storage_index_string() const = 0;
  virtual bool get_repair_attempted() const = 0;
  // True only when a repair was attempted and the object was healthy
  // afterwards.
  virtual bool get_repair_successful() const = 0;
  virtual std::shared_ptr<ICheckResults> get_pre_repair_results() const = 0;
  // The pre-repair results when no repair was attempted.
  virtual std::shared_ptr<ICheckResults> get_post_repair_results() const = 0;
};

class IDeepCheckResults {
 public:
  virtual ~IDeepCheckResults() = default;

  virtual std::string get_root_storage_index_string() const = 0;
  // "count-objects-checked", "count-objects-healthy",
  // "count-objects-unhealthy", "count-objects-unrecoverable",
  // "count-corrupt-shares".
  virtual std::map<std::string, int64_t> get_counters() const = 0;
  virtual std::vector<ShareLocator> get_corrupt_shares() const = 0;
  virtual std::map<TraversalPath, std::shared_ptr<ICheckResults>> get_all_results() const = 0;
  // KeyError when there are none for it.
  virtual std::shared_ptr<ICheckResults> get_results_for_storage_index(
      Bytes storage_index) const = 0;
  // The deep-statistics map.
  virtual JsonValue get_stats() const = 0;
};

class IDeepCheckAndRepairResults {
 public:
  virtual ~IDeepCheckAndRepairResults() = default;

  virtual std::string get_root_storage_index_string() const = 0;
  // The pre- and post-repair counters and the repair counters (present and
  // 0 when no repair was asked for).
  virtual std::map<std::string, int64_t> get_counters() const = 0;
  virtual JsonValue get_stats() const = 0;
  // Found before repair.
  virtual std::vector<ShareLocator> get_corrupt_shares() const = 0;
  // Still corrupt after repair.
  virtual std::vector<ShareLocator> get_remaining_corrupt_shares() const = 0;
  virtual std::map<TraversalPath, std::shared_ptr<ICheckAndRepairResults>> get_all_results()
      const = 0;
  virtual std::shared_ptr<ICheckAndRepairResults> get_results_for_storage_index(
      Bytes storage_index) const = 0;
};

// A mutable repair.
class IRepairResults {
 public:
  virtual ~IRepairResults() = default;
  // Whether the repair made the object healthy.
  virtual bool get_successful() const = 0;
};

// --- status records --------------------------------------------------------------------------
//
// Every status record derives from IOperationStatus, so that mixed lists can
// hold them; the history and the status pages tell them apart by the
// contracts below (std::dynamic_pointer_cast).

class IOperationStatus {
 public:
  virtual ~IOperationStatus() = default;
};

class IUploadStatus : public virtual IOperationStatus {
 public:
  // Seconds since the epoch.
  virtual double get_started() const = 0;
  // 16 bytes, or none until known.
  virtual std::optional<Bytes> get_storage_index() const = 0;
  virtual std::optional<uint64_t> get_size() const = 0;
  virtual bool using_helper() const = 0;
  // The text of the current step.
  virtual std::string get_status() const = 0;
  // (key hashing, ciphertext pushed to the helper, encode and push), each
  // 0.0 to 1.0; the second is 1.0 without a helper.
  virtual std::array<double, 3> get_progress() const = 0;
  virtual bool get_active() const = 0;
  // Null before the end.
  virtual std::shared_ptr<IUploadResults> get_results() const = 0;
  // A number unique to this record, used in status page links.
  virtual int get_counter() const = 0;
};

class IDownloadStatus : public virtual IOperationStatus {
 public:
  virtual double get_started() const = 0;
  // None for literal files.
  virtual std::optional<Bytes> get_storage_index() const = 0;
  virtual std::optional<uint64_t> get_size() const = 0;
  virtual bool using_helper() const = 0;
  virtual std::string get_status() const = 0;
  // 0.0 until the first byte is delivered, up to 1.0.
  virtual double get_progress() const = 0;
  virtual bool get_active() const = 0;
  virtual int get_counter() const = 0;
};

// Markers carried by the status records of server-map updates, publishes
// and retrieves.
class IServermapUpdaterStatus : public virtual IOperationStatus {};
class IPublishStatus : public virtual IOperationStatus {};
class IRetrieveStatus : public virtual IOperationStatus {};

}  // namespace orvanta
