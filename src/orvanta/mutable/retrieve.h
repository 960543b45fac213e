// Reading one version of a mutable file: k blocks per segment, each checked
// through its share's block hash tree and the share hash tree up to the
// signed root hash, erasure-decoded, decrypted and streamed to a consumer.
// A share that fails its checks, or whose server fails, is dropped with
// every share on that server, and another share of the version takes its
// place; a share that fails its checks because another writer replaced it
// meanwhile is dropped the same way but not taken for corrupt. In verify mode every share of the
// version is fetched and checked, nothing is decoded, and the bad shares are the result. Loop
// thread only; hashing, decoding and decryption run on the CPU pool.
//
//   auto r = Retrieve::create(node, broker, map, *map->best_recoverable_version());
//   history->notify_retrieve(r->get_status());
//   co_await r->download(consumer, offset, size);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/hashtree.h"
#include "orvanta/interfaces.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/layout.h"
#include "orvanta/mutable/operation_status.h"
#include "orvanta/mutable/servermap.h"
#include "orvanta/util/deferredutil.h"

namespace orvanta::mutable_ {

class RetrieveStatus : public IRetrieveStatus, public OperationStatusFields {
 public:
  struct Timings {
    // Seconds of each block fetch, by server.
    std::map<ServerPtr, std::vector<double>, ServerLess> fetch_per_server;
    double decode = 0.0;
    double decrypt = 0.0;
    double cumulative_verify = 0.0;
    std::optional<double> fetch, total;
  };

  explicit RetrieveStatus(double started);

  // (k, N); (0, 0) until set.
  std::pair<int, int> get_encoding() const { return encoding_; }
  std::optional<uint64_t> get_size() const { return size_; }
  const Timings& timings() const { return timings_; }

  void set_encoding(int k, int n) { encoding_ = {k, n}; }
  void set_size(uint64_t size) { size_ = size; }
  void add_fetch_timing(const ServerPtr& server, double elapsed) {
    timings_.fetch_per_server[server].push_back(elapsed);
  }
  void accumulate_decode_time(double t) { timings_.decode += t; }
  void accumulate_decrypt_time(double t) { timings_.decrypt += t; }
  void set_fetch_time(double t) { timings_.fetch = t; }
  void set_total_time(double t) { timings_.total = t; }
  void add_problem(const ServerPtr& server, std::string failure) {
    problems_[server->get_serverid()] = std::move(failure);
  }

 private:
  std::pair<int, int> encoding_{0, 0};
  std::optional<uint64_t> size_;
  Timings timings_;
};

// The shares a retrieve found bad: (server, share number) to the failure.
using BadShares = std::map<ShareKey, std::exception_ptr, ShareKeyLess>;

class Retrieve : public IProducer, public std::enable_shared_from_this<Retrieve> {
 public:
  // The node must hold the public key and the read key. The private key is
  // sought (and given to the node) when `verify` is set, or when
  // `fetch_privkey` is set and the node lacks it. The servers read are the
  // map's records; the broker adds none.
  static std::shared_ptr<Retrieve> create(std::shared_ptr<MutableFileNode> node,
                                          std::shared_ptr<IStorageBroker> broker,
                                          std::shared_ptr<ServerMap> servermap, Verinfo verinfo,
                                          bool fetch_privkey = false, bool verify = false);

  const std::shared_ptr<RetrieveStatus>& get_status() const { return status_; }

  // Writes the bytes [offset, offset + size) of the version (size absent:
  // to the end) to `consumer`, as its streaming producer, and delivers the
  // consumer after the last write. The range must lie inside the file
  // unless size is 0 (AssertionError otherwise). Runs once.
  boost::asio::awaitable<ConsumerPtr> download(ConsumerPtr consumer, uint64_t offset = 0,
                                               std::optional<uint64_t> size = std::nullopt);
  // Verify mode only (AssertionError otherwise): fetches and checks every
  // share of the version and delivers the bad ones. Runs once.
  boost::asio::awaitable<BadShares> verify();
  // The plaintext of segment `segnum` from (block, salt) by share number of
  // at least k shares, with no hash checks (the in-place update's boundary
  // segments).
  boost::asio::awaitable<Bytes> decode(std::map<int, std::pair<Bytes, Bytes>> blocks_and_salts,
                                       uint64_t segnum);

  void pauseProducing() override;
  void resumeProducing() override;
  void stopProducing() override;

 private:
  struct Private {};

 public:
  Retrieve(Private, std::shared_ptr<MutableFileNode> node, std::shared_ptr<IStorageBroker> broker,
           std::shared_ptr<ServerMap> servermap, Verinfo verinfo, bool fetch_privkey, bool verify);

 private:
  struct Reader;
  using ReaderPtr = std::shared_ptr<Reader>;

  static boost::asio::awaitable<void> run(std::shared_ptr<Retrieve> self, uint64_t offset,
                                          std::optional<uint64_t> size);
  boost::asio::awaitable<void> loop();
  void setup_encoding(uint64_t offset, uint64_t size);
  void setup_readers();
  boost::asio::awaitable<void> activate_readers();
  // The share's encrypted private key, none when its read failed.
  boost::asio::awaitable<std::optional<Bytes>> fetch_encprivkey(ReaderPtr reader);
  // Gives the node the key when it still needs one; an invalid key is
  // logged. Whether the key was valid.
  bool test_privkey(const ReaderPtr& reader, Bytes enc);
  // A verify's judgement of a share whose key was invalid: bad, unless
  // another writer has replaced the share since the map was made.
  boost::asio::awaitable<void> judge_invalid_privkey(ReaderPtr reader);
  boost::asio::awaitable<void> process_segment(uint64_t segnum);
  // A segment's plaintext decoded on reading ahead (defined in the source).
  struct DecodedAhead;
  // A block with its salt, as the share stores it (in format 1 behind its
  // salt, so that it is not copied out on the loop), its leaf hash once made
  // (on the CPU pool), and the hashes read with it to prove it.
  struct Fetched {
    Bytes stored;
    size_t block_at = 0;
    Bytes salt;
    std::optional<Bytes> leaf;
    // The segment decoded ahead from this block and its group's, if it was.
    std::shared_ptr<DecodedAhead> decoded_ahead;
    bool read_blockhashes = false;
    bool read_sharehashes = false;
    std::vector<Hash> blockhashes;
    std::map<int, Hash> sharehashes;
  };
  // Null when the share was dropped. Held by pointer: a block read ahead
  // comes through a OneShot, whose waiters get copies of its value.
  boost::asio::awaitable<std::shared_ptr<Fetched>> fetch(ReaderPtr reader, uint64_t segnum);
  // Puts the fetched hashes and the block's leaf into the share's trees;
  // CorruptShareError when they do not hold up to the signed root.
  void validate(const Reader& reader, uint64_t segnum, Fetched& fetched, Bytes leaf);
  // Drops a share whose read or check failed: marked bad, or left when it
  // holds another version now.
  boost::asio::awaitable<void> drop_share(ReaderPtr reader, std::exception_ptr failure);
  // One share's block of a segment, at `block_at` of `stored`.
  struct ShareBlock {
    int shnum = 0;
    Bytes stored;
    size_t block_at = 0;
  };
  // What one pooled job made of a segment's blocks: the leaf hash of each
  // block asked for (empty for the others) and the segment's plaintext
  // (when decoded), or the failure of its decoding.
  struct SegmentWork {
    std::vector<Bytes> leaves;
    std::shared_ptr<Bytes> plaintext;
    std::exception_ptr failure;
    double decode_seconds = 0;
    double decrypt_seconds = 0;
  };
  // Hashes the blocks that `hash` marks and, when `decode` is set, decodes
  // the first k of them, in one job on the CPU pool.
  boost::asio::awaitable<SegmentWork> work_on_segment(std::vector<ShareBlock> blocks, Bytes salt,
                                                      uint64_t segnum, std::vector<bool> hash,
                                                      bool decode);
  // Decodes a proven segment on the CPU pool while the loop goes on; the
  // plaintext (or the failure) comes through `done`.
  static boost::asio::awaitable<void> decode_later(
      std::shared_ptr<Retrieve> self, std::vector<ShareBlock> blocks, Bytes salt, uint64_t segnum,
      std::shared_ptr<util::OneShot<std::shared_ptr<Bytes>>> done);
  // Writes the segment decoded last, once it is, if there is one.
  boost::asio::awaitable<void> write_decoded();
  static boost::asio::awaitable<Fetched> fetch_block(std::shared_ptr<MDMFSlotReadProxy> proxy,
                                                     uint64_t segnum);
  // Reads one segment's blocks ahead from the given readers, all at once,
  // and hashes those read in one job.
  using Early = std::shared_ptr<util::OneShot<std::shared_ptr<Fetched>>>;
  // When `decode` is set and every block comes, the same job decodes the
  // segment from them, for process_segment to take once they are proven.
  static boost::asio::awaitable<void> read_segment_ahead(
      std::shared_ptr<Retrieve> self,
      std::vector<std::pair<std::shared_ptr<MDMFSlotReadProxy>, Early>> group, uint64_t segnum,
      bool decode);
  // What decoding segment `segnum` from blocks of these (share number,
  // length) needs: their share numbers, the bytes kept and the segment key.
  // BadShareError (or NotEnoughSharesError) when they cannot be decoded.
  struct DecodePlan {
    std::vector<int> nums;
    uint64_t keep = 0;
    Bytes key;
  };
  DecodePlan plan_decode(const std::vector<std::pair<int, size_t>>& blocks, BytesView salt,
                         uint64_t segnum) const;
  boost::asio::awaitable<void> write(Bytes plaintext, uint64_t segnum);
  void read_ahead(const std::vector<ReaderPtr>& readers, uint64_t after);
  // Whether the share now holds another version than the one read: its
  // signed prefix, read again from its server, differs. A failed read
  // tells nothing (false).
  boost::asio::awaitable<bool> share_replaced(ReaderPtr reader);
  void mark_bad_share(const ReaderPtr& reader, std::exception_ptr f);
  // A share that another writer replaced is no fault of its server: it is
  // neither marked bad nor advised, only left, with its server.
  void leave_replaced_share(const ReaderPtr& reader);
  void drop_server(const ServerPtr& server);
  [[noreturn]] void not_enough_shares() const;
  void set_segment_state(const std::string& state);

  std::shared_ptr<MutableFileNode> node_;
  std::shared_ptr<ServerMap> map_;
  Verinfo verinfo_;
  platform::clock::Clock& clock_;
  std::shared_ptr<RetrieveStatus> status_;
  bool verify_;
  bool need_privkey_;
  bool started_ = false;

  ConsumerPtr consumer_;
  int k_ = 0;
  int n_ = 0;
  int format_ = MDMF_FORMAT;
  uint64_t segsize_ = 0;
  uint64_t datalength_ = 0;
  uint64_t num_segments_ = 0;
  uint64_t tail_data_size_ = 0;
  uint64_t tail_segsize_ = 0;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
  uint64_t start_segment_ = 0;
  uint64_t current_segment_ = 0;  // the next one to fetch
  uint64_t last_segment_ = 0;
  uint64_t segments_done_ = 0;
  double started_at_ = 0.0;

  // Share number to the servers still usable for it.
  std::map<int, ServerSet> remaining_;
  std::map<ShareKey, ReaderPtr, ShareKeyLess> readers_;
  std::map<int, ReaderPtr> active_;
  // One per share number, over the segments; and the share hash tree over
  // N leaves, its root the signed one.
  std::vector<IncompleteHashTree> block_trees_;
  std::optional<IncompleteHashTree> share_tree_;
  BadShares bad_shares_;
  bool found_replaced_ = false;
  std::exception_ptr last_failure_;
  // Block reads of the next segments, started while the current one is
  // decoded and written: by reader and segment, the block, salt and leaf.
  // (Shared, so that no waiter gets a copy.)
  std::map<ReaderPtr, std::map<uint64_t, Early>> ahead_;
  // The segment proven last, decoded (or being decoded) on the CPU pool,
  // written once the next one is proven or at the end.
  struct Decoding {
    uint64_t segnum = 0;
    std::shared_ptr<util::OneShot<std::shared_ptr<Bytes>>> plaintext;
  };
  std::optional<Decoding> decoding_;

  bool paused_ = false;
  bool stopped_ = false;
  std::string saved_status_;
  std::shared_ptr<util::OneShot<void>> unpaused_;
};

}  // namespace orvanta::mutable_
