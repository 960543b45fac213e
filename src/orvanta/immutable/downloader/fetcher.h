// Fetches the k blocks of one segment from the shares found so far.
//
// Shares are tried fastest first (by the round-trip time of the query that
// found them, then share number), one share per server at first: only when
// the missing share numbers are to be had on no other server does a server
// serve two shares at once (then three, and so on). A share is asked at most
// once per segment. When k distinct share numbers have delivered blocks the
// fetcher hands them to the node; when no more shares can come and fewer
// than k can complete, it fails with NoSharesError or NotEnoughSharesError.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "orvanta/immutable/downloader/common.h"
#include "orvanta/interfaces.h"
#include "orvanta/util/log.h"

namespace orvanta::immutable::downloader {

class DownloadNode;
class Share;

class SegmentFetcher : public std::enable_shared_from_this<SegmentFetcher> {
 public:
  SegmentFetcher(std::weak_ptr<DownloadNode> node, uint64_t segnum, int k,
                 boost::asio::any_io_executor ex, log::MessageId logparent);

  uint64_t segnum() const { return segnum_; }
  void add_shares(const std::vector<std::shared_ptr<Share>>& shares);
  void no_more_shares();
  // Cancels every block request; nothing more is reported.
  void stop();

  // For tests: the maximum number of shares in use per server.
  int max_shares_per_server() const { return max_per_server_; }

 private:
  void schedule_loop();
  void loop();
  // Finds and starts shares until k are complete or active; false after a
  // failure.
  bool find_shares(DownloadNode& node);
  void activate(const std::shared_ptr<Share>& share);
  void block_event(const std::shared_ptr<Share>& share, const BlockEvent& event);
  void cancel_all();
  std::exception_ptr out_of_shares() const;

  std::weak_ptr<DownloadNode> node_;
  uint64_t segnum_;
  size_t k_;
  boost::asio::any_io_executor ex_;
  bool running_ = true;
  bool loop_scheduled_ = false;
  bool no_more_shares_ = false;
  int max_per_server_ = 1;
  std::vector<std::shared_ptr<Share>> unused_;  // by (round-trip time, share number)
  std::map<const IServer*, int> in_use_per_server_;
  std::map<ShareNum, std::shared_ptr<Share>> active_;
  std::map<const Share*, BlockEventStreamPtr> streams_;
  std::map<ShareNum, Bytes> blocks_;
  std::exception_ptr last_failure_;
};

}  // namespace orvanta::immutable::downloader
