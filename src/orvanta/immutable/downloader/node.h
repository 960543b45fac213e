// The download engine of one immutable file: streams the ciphertext of any
// byte range to a consumer.
//
// A DownloadNode finds shares lazily (ShareFinder), fetches k validated
// blocks per segment (SegmentFetcher over the share readers), decodes one
// segment at a time on the CPU pool and proves it against the ciphertext
// hash tree. It keeps what it learnt (the extension block, the proven
// trees, the shares found), so later reads of the same file need no new
// existence queries. Before the extension block arrives it works from a
// guessed segment size; a wrong guess costs extra requests, not a failure.
//
//   auto node = DownloadNode::create(verifycap, broker, nullptr, terminator,
//                                    history, DownloadStatus::create(si, size), clock);
//   co_await node->read(consumer, offset, size);  // writes into the consumer
//
// Everything runs on the loop thread except the decoding.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "orvanta/hashtree.h"
#include "orvanta/immutable/downloader/common.h"
#include "orvanta/immutable/downloader/status.h"
#include "orvanta/interfaces.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/log.h"
#include "platform/base/loop_thread.h"
#include "platform/clock/clock.h"

namespace orvanta {
class History;
class SecretHolder;
}  // namespace orvanta

namespace orvanta::immutable::downloader {

class DownloadNode;
class Share;
class ShareFinder;
class SegmentFetcher;

// What the client's terminator stops when the client stops.
class IStoppable {
 public:
  virtual ~IStoppable() = default;
  virtual void stop() = 0;
};

// The client's terminator as the engine sees it: it holds what registers
// without keeping it alive.
class ITerminator {
 public:
  virtual ~ITerminator() = default;
  virtual void register_(std::weak_ptr<IStoppable> object) = 0;
};

// A consumer that wants the read event and the download status of the
// read that writes into it (the decrypting consumer records its time).
class IDownloadStatusReceiver {
 public:
  virtual ~IDownloadStatusReceiver() = default;
  virtual void set_download_status(ReadEventHandle read_event,
                                   std::shared_ptr<DownloadStatus> status) = 0;
};

// The sizes that follow from a segment size s (a multiple of k).
struct SegmentSizes {
  uint64_t segment_size = 0;
  uint64_t num_segments = 0;              // file size / s, rounded up
  uint64_t block_size = 0;                // s / k
  uint64_t tail_segment_size = 0;         // file size mod s, or s when that is 0
  uint64_t padded_tail_segment_size = 0;  // the tail rounded up to a multiple of k
  uint64_t tail_block_size = 0;           // padded tail / k
};
SegmentSizes compute_sizes(uint64_t file_size, uint64_t segment_size, int k);

// One decoded, proven segment.
struct SegmentResult {
  uint64_t offset = 0;  // of its first byte in the file
  std::shared_ptr<const Bytes> data;
  double decode_time = 0;
};
// Called on a later turn with the failure, or null and the segment.
using SegmentCallback = std::function<void(std::exception_ptr, const SegmentResult&)>;

// Cancels one segment request: its callback is then never called.
class SegmentRequestToken {
 public:
  explicit SegmentRequestToken(std::weak_ptr<DownloadNode> node) : node_(std::move(node)) {}
  void cancel();
  bool cancelled() const { return cancelled_; }

 private:
  std::weak_ptr<DownloadNode> node_;
  bool cancelled_ = false;
};
using SegmentRequestPtr = std::shared_ptr<SegmentRequestToken>;

class DownloadNode : public IStoppable, public std::enable_shared_from_this<DownloadNode> {
 public:
  // The largest segment a download guesses.
  static constexpr uint64_t MAX_GUESSED_SEGMENT_SIZE = DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE;

  // Registers with `terminator` and adds the status to `history` (either
  // may be empty); both are held weakly, so a cached node keeps neither
  // alive. The secret holder is kept for the file node above.
  static std::shared_ptr<DownloadNode> create(std::shared_ptr<const CHKFileVerifierURI> verifycap,
                                              std::shared_ptr<IStorageBroker> broker,
                                              std::shared_ptr<SecretHolder> secret_holder,
                                              std::weak_ptr<ITerminator> terminator,
                                              std::weak_ptr<History> history,
                                              std::shared_ptr<DownloadStatus> download_status,
                                              platform::clock::Clock& clock);
  ~DownloadNode() override;

  // Writes the ciphertext of [offset, offset + size) (size none: to the
  // end), clipped to the file, into `consumer` as a streaming producer, and
  // delivers the consumer once the range is written. A range that clips to
  // nothing finishes at once without touching the consumer. Counts
  // "downloader.files_downloaded" and "downloader.bytes_downloaded".
  boost::asio::awaitable<ConsumerPtr> read(ConsumerPtr consumer, uint64_t offset = 0,
                                           std::optional<uint64_t> size = std::nullopt);

  // Asks for one segment; `callback` runs on a later turn with the segment
  // or the failure, unless the request is cancelled first.
  SegmentRequestPtr get_segment(uint64_t segnum, SegmentCallback callback);
  // The same as an awaitable.
  boost::asio::awaitable<SegmentResult> fetch_segment(uint64_t segnum);
  // The real segment size; asks for segment 0 when it is not known yet.
  boost::asio::awaitable<uint64_t> get_segsize();
  // The guessed count and false until the extension block is adopted, then
  // the real count and true.
  std::pair<uint64_t, bool> get_num_segments() const;
  // Stops the active fetch and the share finder for good; requests still
  // queued, and later ones, fail with DownloadStopped.
  void stop() override;

  // --- for the share finder and the segment fetcher ----------------------------
  void got_shares(const std::vector<std::shared_ptr<Share>>& shares);
  void no_more_shares();
  void want_more_shares();
  void fetch_failed(const SegmentFetcher* fetcher, std::exception_ptr failure);
  void process_blocks(const SegmentFetcher* fetcher, uint64_t segnum,
                      std::map<ShareNum, Bytes> blocks);

  // --- for the share readers ----------------------------------------------------
  const std::shared_ptr<const CHKFileVerifierURI>& verifycap() const { return verifycap_; }
  platform::clock::Clock& clock() const { return clock_; }
  const std::string& si_prefix() const { return si_prefix_; }
  uint64_t guessed_segment_size() const { return guessed_segment_size_; }
  // The real segment size, once the extension block is adopted.
  std::optional<uint64_t> segment_size() const;
  bool have_UEB() const { return sizes_.has_value(); }
  // The real sizes (the extension block must be adopted), or the guessed ones.
  const SegmentSizes& real_sizes() const { return *sizes_; }
  const SegmentSizes& sizes_in_use() const { return sizes_ ? *sizes_ : guessed_sizes_; }
  const IncompleteHashTree& share_hash_tree() const { return share_hash_tree_; }
  // Checks the block's hash against the capability and that its segment
  // size fits the file, then adopts it: BadHashError or LayoutInvalid.
  void validate_and_store_UEB(BytesView ueb);
  // BadHashError for an index outside the tree or hashes that do not prove.
  void process_share_hashes(const std::map<size_t, Bytes>& hashes);
  // Needed to prove segment's leaf (included), not yet known; the first on
  // the current (maybe guessed) tree, empty past its leaves.
  std::set<size_t> get_desired_ciphertext_hashes(uint64_t segnum) const;
  std::set<size_t> get_needed_ciphertext_hashes(uint64_t segnum) const;
  void process_ciphertext_hashes(const std::map<size_t, Bytes>& hashes);

  // For tests: segments being decoded and blocks being hashed on the pool
  // now, of any node.
  static size_t pool_jobs_in_flight();
  // A share reader's job on the pool, counted in and out.
  static void pool_job_started();
  static void pool_job_ended();
  const std::vector<std::shared_ptr<Share>>& shares() const { return shares_; }
  const std::shared_ptr<ShareFinder>& finder() const { return finder_; }
  const std::shared_ptr<DownloadStatus>& download_status() const { return status_; }

 private:
  friend class SegmentRequestToken;
  struct Request {
    uint64_t segnum;
    SegmentCallback callback;
    SegmentRequestPtr token;
    SegmentEventHandle event;
  };
  struct Decoded {
    Bytes segment;
    Bytes hash;
  };

  DownloadNode(std::shared_ptr<const CHKFileVerifierURI> verifycap,
               std::shared_ptr<IStorageBroker> broker, std::shared_ptr<SecretHolder> secret_holder,
               std::weak_ptr<History> history, std::shared_ptr<DownloadStatus> download_status,
               platform::clock::Clock& clock);

  void cancel_request(const SegmentRequestToken* token);
  void start_new_segment();
  boost::asio::awaitable<void> decode_and_deliver(uint64_t segnum,
                                                  std::map<ShareNum, Bytes> blocks);
  void deliver(uint64_t segnum, const SegmentResult& result);
  // Takes every queued request for the segment out of the queue.
  std::vector<Request> take_requests(uint64_t segnum);
  void fail_requests(uint64_t segnum, std::exception_ptr failure);
  void count(std::string_view name, uint64_t delta) const;

  std::shared_ptr<const CHKFileVerifierURI> verifycap_;
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<SecretHolder> secret_holder_;
  std::weak_ptr<History> history_;
  std::shared_ptr<DownloadStatus> status_;
  platform::clock::Clock& clock_;
  std::string si_prefix_;
  log::MessageId lp_ = 0;
  bool running_ = true;
  int k_;
  int n_;

  IncompleteHashTree share_hash_tree_;
  uint64_t guessed_segment_size_;
  SegmentSizes guessed_sizes_;
  IncompleteHashTree ciphertext_hash_tree_;
  uint64_t ciphertext_tree_leaves_;
  std::optional<SegmentSizes> sizes_;
  std::unique_ptr<util::OneShot<uint64_t>> segsize_waiters_;

  std::deque<Request> requests_;
  std::shared_ptr<SegmentFetcher> fetcher_;
  std::set<uint64_t> decoding_;

  std::shared_ptr<ShareFinder> finder_;
  std::vector<std::shared_ptr<Share>> shares_;
  platform::LoopThreadCheck loop_check_;
};

}  // namespace orvanta::immutable::downloader
