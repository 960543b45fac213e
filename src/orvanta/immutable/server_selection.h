// Server selection for an immutable upload: which servers receive which
// shares, with a bucket allocated for every share the upload will write.
//
//   Quarn2ServerSelector sel(upload_id, log_parent, status, clock);
//   auto [trackers, preexisting] = co_await sel.get_shareholders(
//       broker, secrets, si, share_size, block_size, num_segments, N, k, happy, ueb_size);
//
// At most 2N servers of the broker's permuted order are candidates. They are
// first asked which shares they hold, then, round after round, asked to
// allocate the shares a fresh placement gives them, until the placement is
// happy or stops improving. Queries time out after 15 seconds without being
// cancelled; a failing or slow server is demoted, never fatal by itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/immutable/happiness.h"
#include "orvanta/immutable/layout.h"
#include "orvanta/interfaces.h"
#include "orvanta/secret_holder.h"
#include "orvanta/util/log.h"

namespace platform::clock {
class Clock;
}
namespace platform::structlog {
class Action;
}

namespace orvanta::immutable {

class UploadStatus;

// Seconds an existence or allocation query may take before it counts as
// failed.
inline constexpr double SELECTION_QUERY_TIMEOUT = 15;

// One candidate server of one upload and the buckets it allocated.
class ServerTracker {
 public:
  // The allocated size and write-proxy version come from a proxy built for
  // the sizes. FileTooLargeError when no share layout can hold them.
  ServerTracker(ServerPtr server, uint64_t sharesize, uint64_t blocksize, uint64_t num_segments,
                uint64_t num_share_hashes, uint64_t uri_extension_size, StorageIndex storage_index,
                LeaseRenewSecret bucket_renewal_secret, LeaseCancelSecret bucket_cancel_secret,
                boost::asio::any_io_executor ex);

  struct QueryAnswer {
    std::set<ShareNum> already_have;  // shares the server holds
    std::set<ShareNum> allocated;     // shares newly allocated to this upload
  };

  // Asks the server to allocate `sharenums`; every new bucket gets a write
  // proxy kept in buckets(). Buckets the server allocated without being
  // asked are aborted and left out.
  boost::asio::awaitable<QueryAnswer> query(std::set<ShareNum> sharenums);
  // The server's readers for the shares it holds.
  boost::asio::awaitable<std::map<ShareNum, RemoteBucketReaderPtr>> ask_about_existing_shares();
  // Aborts every bucket (or those of `sharenums`) in the background and
  // forgets it.
  void abort();
  void abort_some_buckets(const std::set<ShareNum>& sharenums);

  const std::map<ShareNum, std::shared_ptr<WriteBucketProxy>>& buckets() const { return buckets_; }
  const ServerPtr& get_server() const { return server_; }
  ServerId get_serverid() const { return server_->get_serverid(); }
  std::string get_name() const { return server_->get_name(); }
  uint64_t allocated_size() const { return allocated_size_; }
  // "<ServerTracker for server 'name' and SI 'abcde'>"
  std::string to_string() const;

 private:
  StorageServerPtr storage_client() const;

  ServerPtr server_;
  uint64_t sharesize_;
  uint64_t blocksize_;
  uint64_t num_segments_;
  uint64_t num_share_hashes_;
  uint64_t uri_extension_size_;
  uint64_t allocated_size_;
  StorageIndex storage_index_;
  LeaseRenewSecret renew_secret_;
  LeaseCancelSecret cancel_secret_;
  boost::asio::any_io_executor ex_;
  Canary canary_;
  std::map<ShareNum, std::shared_ptr<WriteBucketProxy>> buckets_;
};

using TrackerPtr = std::shared_ptr<ServerTracker>;

// What server selection hands to the encoder.
struct Shareholders {
  // Trackers holding buckets to write; each share number in exactly one.
  std::vector<TrackerPtr> trackers;
  // Shares already on servers, as the queries found them.
  ShareMap preexisting;
};

class Quarn2ServerSelector {
 public:
  // `status` may be null; `action`, when given, parents the structured
  // messages and must outlive get_shareholders.
  Quarn2ServerSelector(std::string upload_id, log::MessageId log_parent,
                       std::shared_ptr<UploadStatus> status, platform::clock::Clock& clock,
                       const platform::structlog::Action* action = nullptr);

  // NoServersError when the broker offers no server; UploadUnhappinessError
  // when the shares cannot be spread over `min_happiness` servers (every
  // bucket allocated meanwhile is then aborted); FileTooLargeError when no
  // share layout holds the sizes.
  boost::asio::awaitable<Shareholders> get_shareholders(
      std::shared_ptr<IStorageBroker> broker, SecretHolder secrets, StorageIndex storage_index,
      uint64_t share_size, uint64_t block_size, uint64_t num_segments, int total_shares,
      int needed_shares, int min_happiness, uint64_t uri_extension_size);

  // "<Quarn2ServerSelector for upload 'abcde'>"
  std::string to_string() const;

  // Query statistics, for the progress message; bad == full + error.
  struct Counts {
    int total = 0;
    int good = 0;
    int bad = 0;
    int full = 0;
    int error = 0;
    int contacted = 0;
  };
  const Counts& counts() const { return counts_; }

  // The state of one get_shareholders call (internal).
  struct Run;

 private:
  std::string progress_message(const Run& run) const;
  // Logs why the selection is unhappy, aborts its buckets and throws
  // UploadUnhappinessError.
  [[noreturn]] void fail_unhappy(const Run& run, int achieved) const;
  void set_status(const std::string& text);
  // One round's allocation queries, from a fresh placement: one per tracker
  // whose allocation changed, and one per read-only tracker.
  std::vector<boost::asio::awaitable<void>> plan_round(const std::shared_ptr<Run>& run);

  std::string upload_id_;
  log::MessageId log_parent_;
  std::shared_ptr<UploadStatus> status_;
  platform::clock::Clock& clock_;
  const platform::structlog::Action* action_;
  Counts counts_;
};

}  // namespace orvanta::immutable
