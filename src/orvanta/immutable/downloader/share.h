// The reader of one share (one share number on one server) during a
// download, and the block hash tree that all copies of one share number
// share.
//
// A Share fetches exactly the bytes it needs through the server's bucket
// reader, in as few reads as it can: it keeps three sets of byte ranges
// (asked, held, and shown to lie past the share's end), and each loop run
// first uses what it holds (header, extension block, hashes, the block of
// the first requested segment), then asks for whatever is still missing.
// Before the header arrives it works from the layout the file would have
// with the node's guessed segment size; a wrong guess costs reads, never
// the share.
//
// Nothing a server sends sizes a read on trust: the extension block must be
// shorter than 2000 bytes, the share-hash region must hold exactly the
// chain of an N-share file, and once the file's real layout is known every
// region offset must equal it. A share that breaks any rule, or whose hashes
// do not prove out, is abandoned ("DEAD") and its server advised.
//
//   auto stream = share->get_block(3);
//   stream->subscribe([](const BlockEvent& e) { ... });  // later turns
//   stream->cancel();                                      // no longer wanted
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvanta/hashtree.h"
#include "orvanta/immutable/downloader/common.h"
#include "orvanta/immutable/downloader/status.h"
#include "orvanta/immutable/layout.h"
#include "orvanta/interfaces.h"
#include "orvanta/util/log.h"
#include "orvanta/util/spans.h"

namespace orvanta::immutable::downloader {

class DownloadNode;

// The block hash tree of one share number, shared by every copy of it.
class CommonShare {
 public:
  // `num_segments`: the guessed count, until the real one is known.
  CommonShare(ShareNum shnum, std::string si_prefix, uint64_t num_segments);

  ShareNum shnum() const { return shnum_; }
  // Rebuilds the tree with n leaves when its size differs, then marks it
  // authoritative.
  void set_authoritative_num_segments(uint64_t n);
  bool is_authoritative() const { return authoritative_; }
  uint64_t num_leaves() const { return num_leaves_; }

  bool need_block_hash_root() const;
  void set_block_hash_root(const Bytes& hash);
  // The node indices needed to prove segment's leaf (the leaf included)
  // that are not known yet; empty past the current leaf count.
  std::set<size_t> get_desired_block_hashes(uint64_t segnum) const;
  // The same on the authoritative tree.
  std::set<size_t> get_needed_block_hashes(uint64_t segnum) const;
  // BadHashError when they do not prove out.
  void process_block_hashes(const std::map<size_t, Bytes>& hashes);
  // Proves the block's hash as segment's leaf; BadHashError when it fails.
  void check_block(uint64_t segnum, BytesView block);
  // The same with the block's hash already made.
  void check_block_hash(uint64_t segnum, const Bytes& hash);

 private:
  void require_authoritative() const;

  ShareNum shnum_;
  std::string si_prefix_;
  uint64_t num_leaves_;
  bool authoritative_ = false;
  IncompleteHashTree block_tree_;
};

class Share : public std::enable_shared_from_this<Share> {
 public:
  Share(RemoteBucketReaderPtr rref, ServerPtr server,
        std::shared_ptr<const CHKFileVerifierURI> verifycap,
        std::shared_ptr<CommonShare> commonshare, std::weak_ptr<DownloadNode> node,
        std::shared_ptr<DownloadStatus> download_status, ShareNum shnum, double dyhb_rtt,
        log::MessageId logparent);

  // A stream of events about segment's block. Requests for a segment
  // already asked for join its entry. A dead share answers "DEAD" at once.
  BlockEventStreamPtr get_block(uint64_t segnum);

  bool is_alive() const { return alive_; }
  bool had_corruption() const { return had_corruption_; }
  // Why the share was abandoned (null while alive).
  std::exception_ptr dead_reason() const { return dead_reason_; }
  ShareNum shnum() const { return shnum_; }
  const ServerPtr& server() const { return server_; }
  double dyhb_rtt() const { return dyhb_rtt_; }
  // "Share(sh<n>-on-<server name>)".
  std::string to_string() const;

  // For tests: the ranges asked for and not yet answered, and those known
  // to lie past the end.
  const util::Spans& pending() const { return pending_; }
  const util::Spans& unavailable() const { return unavailable_; }

 private:
  struct Request {
    uint64_t segnum;
    std::vector<BlockEventStreamPtr> streams;
  };
  struct Layout {
    int version = 0;
    uint64_t field_size = 0;  // F
    ShareOffsets offsets;
  };

  void cancel_request(BlockEventStream& stream);
  void schedule_loop();
  void loop();
  // One satisfaction step; true when it made progress.
  bool satisfy(DownloadNode& node);
  bool satisfy_offsets();
  bool satisfy_uri_extension(DownloadNode& node);
  void check_layout(const DownloadNode& node);
  bool satisfy_share_hashes(DownloadNode& node);
  // The needed 32-byte hashes of a tree region: once all are held they go
  // to `process`; false while some are missing.
  bool satisfy_hashes(const std::set<size_t>& needed, uint64_t region, const char* what,
                      const std::function<void(const std::map<size_t, Bytes>&)>& process);
  bool satisfy_block(DownloadNode& node, uint64_t segnum);
  // Hashes the block of `segnum` at `start` on the CPU pool; the share's
  // loop runs again once the hash is back.
  void hash_off_loop(uint64_t segnum, uint64_t start, Bytes block);
  // (want, need) byte ranges.
  std::pair<util::Spans, util::Spans> desire(const DownloadNode& node);
  void send_requests(const util::Spans& ranges);
  void got_data(uint64_t start, uint64_t length, Bytes data, const BlockRequestHandle& ev);
  void got_error(uint64_t start, uint64_t length, std::exception_ptr e,
                 const BlockRequestHandle& ev);
  void fail(std::exception_ptr why);
  // Logs the corruption, then fails.
  void corrupt(std::exception_ptr why);
  void advise_corrupt(uint64_t start, uint64_t end, const std::string& why);
  void deliver(Request& r, const BlockEvent& e);
  // This share's leaf in the share hash tree.
  size_t leaf() const { return static_cast<size_t>(shnum_.value()); }
  void log_msg(std::string_view format, log::Json fields, int level = log::OPERATIONAL) const;

  RemoteBucketReaderPtr rref_;
  ServerPtr server_;
  std::shared_ptr<const CHKFileVerifierURI> verifycap_;
  std::shared_ptr<CommonShare> commonshare_;
  std::weak_ptr<DownloadNode> node_;
  std::shared_ptr<DownloadStatus> status_;
  std::string si_prefix_;
  ShareNum shnum_;
  double dyhb_rtt_;
  log::MessageId logparent_;
  boost::asio::any_io_executor ex_;
  bool alive_ = true;
  bool loop_scheduled_ = false;
  bool overrun_ok_ = false;
  bool had_corruption_ = false;
  std::exception_ptr dead_reason_;

  // The layout the share would have with the guessed segment size (none
  // when the capability's sizes fit no layout).
  std::optional<Layout> guessed_;
  std::optional<uint32_t> version_;  // from the first 4 bytes, once seen
  std::optional<Layout> actual_;
  bool layout_checked_ = false;

  util::Spans pending_;
  util::DataSpans received_;
  util::Spans unavailable_;
  std::vector<Request> requested_;
  // A block being hashed on the pool, out of `received_` meanwhile.
  struct Hashing {
    uint64_t segnum = 0;
    uint64_t start = 0;
    std::shared_ptr<Bytes> block;
    std::optional<Bytes> hash;  // once the job is back
  };
  std::optional<Hashing> hashing_;
};

}  // namespace orvanta::immutable::downloader
