// The immutable encoder: turns a file's ciphertext into N shares and pushes
// them into the buckets server selection obtained.
//
//   Encoder e(log_parent, status);
//   co_await e.set_encrypted_uploadable(eu);
//   e.set_shareholders(landlords, servermap);
//   URIPtr verifycap = co_await e.start();
//
// start() cuts the ciphertext into segments, hashes and codes each one on
// the CPU pool into N blocks and writes block i of every share while
// the next two segments are read and coded, so memory holds about four
// segments. Then come the three hash trees
// and the URI extension block, and every bucket is closed. A bucket that
// fails is dropped as long as the remaining shares (with those already on
// the grid) stay happy; otherwise the upload fails and every bucket is
// aborted. Its entry points are for the loop thread alone; the pool jobs
// touch only what they are handed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvanta/codec.h"
#include "orvanta/immutable/happiness.h"
#include "orvanta/interfaces.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/log.h"
#include "platform/base/loop_thread.h"

namespace platform::structlog {
class Action;
}

namespace orvanta::immutable {

class UploadStatus;

namespace detail {
template <typename T>
struct Background;
}

// The upload was aborted while it ran.
PLATFORM_ERROR(UploadAborted, Error, "orvanta.immutable.encode.UploadAborted");

// Always owned by a shared_ptr: calls still in flight when a step fails keep
// it alive.
class Encoder : public IEncoder, public std::enable_shared_from_this<Encoder> {
 public:
  // `status` may be null; `action`, when given, parents the structured
  // actions and must outlive the encoder's operations.
  explicit Encoder(log::MessageId log_parent = 0, std::shared_ptr<UploadStatus> status = nullptr,
                   const platform::structlog::Action* action = nullptr);
  ~Encoder() override;

  // Reads the size, the encoding parameters and the storage index.
  boost::asio::awaitable<void> set_encrypted_uploadable(
      std::shared_ptr<IEncryptedUploadable> uploadable) override;
  // "storage_index", "share_counts", "num_segments", "segment_size",
  // "block_size", "share_size" or "serialized_params"; KeyError otherwise.
  Param get_param(std::string name) const override;
  // The length of the URI extension block, before its hashes are known.
  uint64_t get_uri_extension_size() const;
  // `servermap`: share number -> servers that hold or will hold it.
  void set_shareholders(std::map<ShareNum, std::shared_ptr<IStorageBucketWriter>> landlords,
                        std::map<ShareNum, std::set<ServerId>> servermap) override;
  // Delivers the verify capability ("URI:CHK-Verifier:...").
  boost::asio::awaitable<URIPtr> start() override;

  // After start(): the shares whose buckets survived, the four timings
  // ("cumulative_encoding", "cumulative_sending", "hashes_and_close",
  // "total_encode_and_push"), the extension data and its hash.
  std::set<ShareNum> get_shares_placed() const;
  std::map<std::string, double> get_times() const { return times_; }
  ExtensionMap get_uri_extension_data() const { return ueb_data_; }
  Bytes get_uri_extension_hash() const { return ueb_hash_; }

  // The next ciphertext read fails with UploadAborted. Only after
  // set_encrypted_uploadable.
  void abort();
  void set_status(const std::string& text);
  // Encode-and-push progress: (segments sent + extra) / (segments + 1);
  // all segments when `sent_segments` is none.
  void set_encode_and_push_progress(std::optional<uint64_t> sent_segments, double extra = 0.0);

  std::string to_string() const;

 private:
  struct Segment;
  using Ciphertext = std::shared_ptr<const std::vector<Bytes>>;
  // The ciphertext of a segment, checked for its exact length.
  boost::asio::awaitable<Ciphertext> read_segment(uint64_t segnum);
  // Feeds the whole-file hasher once `before` (the previous segment's
  // feeding) is over.
  boost::asio::awaitable<void> hash_into_file(std::shared_ptr<detail::Background<void>> before,
                                              Ciphertext chunks);
  // Hashes and codes a segment on the CPU pool.
  boost::asio::awaitable<Segment> code_segment(uint64_t segnum, Ciphertext chunks);
  boost::asio::awaitable<void> send_segment(uint64_t segnum, Segment segment);
  // Runs `op` on every landlord at once; a failing landlord is removed
  // (which throws when happiness is lost).
  template <typename Op>
  boost::asio::awaitable<void> each_landlord(std::string step, Op op);
  // Drops a failed bucket; UploadUnhappinessError when the rest is unhappy.
  void remove_shareholder(ShareNum shnum, const std::string& step, std::exception_ptr why);
  // `writer` is kept until `op`, its call, is over: a failed run drops its
  // landlords while calls on the others may still be under way.
  static boost::asio::awaitable<void> landlord_call(std::shared_ptr<Encoder> self, ShareNum shnum,
                                                    std::string step,
                                                    std::shared_ptr<IStorageBucketWriter> writer,
                                                    boost::asio::awaitable<void> op);
  // The remote abort of a dropped landlord, in the background; the writer
  // is kept until it is over.
  void abort_in_background(std::shared_ptr<IStorageBucketWriter> writer);
  void abort_landlords();
  boost::asio::awaitable<URIPtr> run();
  // The ciphertext, block and share hash trees.
  boost::asio::awaitable<void> send_hash_trees();
  boost::asio::awaitable<void> send_uri_extension_and_close();

  log::MessageId log_parent_;
  std::shared_ptr<UploadStatus> status_;
  const platform::structlog::Action* action_;

  std::shared_ptr<IEncryptedUploadable> uploadable_;
  uint64_t file_size_ = 0;
  int k_ = 0;
  int happy_ = 0;
  int n_ = 0;
  uint64_t segment_size_ = 0;
  uint64_t num_segments_ = 0;
  uint64_t tail_size_ = 0;
  uint64_t share_size_ = 0;
  CRSEncoder codec_;
  CRSEncoder tail_codec_;
  std::optional<StorageIndex> storage_index_;
  ExtensionMap ueb_data_;
  Bytes ueb_hash_;

  std::map<ShareNum, std::shared_ptr<IStorageBucketWriter>> landlords_;
  std::map<ShareNum, std::set<ServerId>> servermap_;
  bool aborted_ = false;
  bool finished_ = false;  // the run has succeeded or failed
  boost::asio::any_io_executor ex_;

  util::SHA256dHasher crypttext_hasher_;
  std::vector<Bytes> segment_hashes_;
  std::vector<std::vector<Bytes>> block_hashes_;  // per share number
  std::map<std::string, double> times_;
  platform::LoopThreadCheck loop_check_;
};

}  // namespace orvanta::immutable
