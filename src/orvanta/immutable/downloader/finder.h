// Finds the shares of one file for its download node: asks servers, in the
// broker's permuted order for the file, which shares they hold, and makes a
// share reader for each share found.
//
// Nothing is asked until a fetcher is hungry. At most 10 existence queries
// are outstanding; a query unanswered after 10 seconds becomes overdue and
// no longer counts, so one more server may be asked. Each server is asked
// at most once per download. When every server has answered and none is
// left, the node hears that no more shares will come.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "orvanta/immutable/downloader/common.h"
#include "orvanta/immutable/downloader/status.h"
#include "orvanta/interfaces.h"
#include "orvanta/util/log.h"
#include "platform/clock/clock.h"

namespace orvanta::immutable::downloader {

class CommonShare;
class DownloadNode;
class Share;

class ShareFinder : public std::enable_shared_from_this<ShareFinder> {
 public:
  ShareFinder(std::shared_ptr<IStorageBroker> broker,
              std::shared_ptr<const CHKFileVerifierURI> verifycap, std::weak_ptr<DownloadNode> node,
              std::shared_ptr<DownloadStatus> status, platform::clock::Clock& clock,
              log::MessageId logparent, int max_outstanding_requests = MAX_OUTSTANDING_QUERIES);

  ~ShareFinder();

  // A fetcher wants (more) shares.
  void hungry();
  // The download has nothing to fetch now: no more servers are asked and the
  // unanswered queries' overdue timers are cancelled until it is hungry
  // again, when they are set anew for the time they have left.
  void idle();
  void stop();
  // The extension block gave the real number of segments: every common
  // share, and every one made later, is authoritative.
  void update_num_segments(uint64_t num_segments);

  // For tests.
  size_t pending_count() const { return pending_.size(); }
  size_t overdue_count() const;
  bool is_hungry() const { return hungry_; }

 private:
  struct Query {
    ServerPtr server;
    DyhbEventHandle event;
    double sent = 0;
    platform::clock::DelayedCall overdue_timer;
    bool overdue = false;
  };

  void schedule_loop();
  void loop();
  void send_request(const ServerPtr& server);
  void arm_overdue_timer(uint64_t id, Query& q);
  void cancel_overdue_timers();
  void mark_overdue(uint64_t id);
  void got_response(uint64_t id, std::map<ShareNum, RemoteBucketReaderPtr> buckets);
  void got_error(uint64_t id, std::exception_ptr failure);
  std::shared_ptr<CommonShare> commonshare(ShareNum shnum);

  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<const CHKFileVerifierURI> verifycap_;
  std::weak_ptr<DownloadNode> node_;
  std::shared_ptr<DownloadStatus> status_;
  platform::clock::Clock& clock_;
  boost::asio::any_io_executor ex_;
  log::MessageId logparent_;
  std::string si_prefix_;
  int max_outstanding_;
  bool running_ = true;
  bool hungry_ = false;
  bool loop_scheduled_ = false;
  std::optional<uint64_t> num_segments_;  // once authoritative
  std::map<ShareNum, std::shared_ptr<CommonShare>> commonshares_;
  uint64_t next_query_ = 0;
  std::map<uint64_t, Query> pending_;
  std::optional<std::vector<ServerPtr>> servers_;
  size_t next_server_ = 0;
};

}  // namespace orvanta::immutable::downloader
