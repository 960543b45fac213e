// The status records of the client node's recent operations, for the status
// pages.
//
// For each kind of operation the history keeps every record that is still
// alive (held by anyone) without keeping it alive itself, and holds the most
// recent ones so that finished operations stay visible for a while.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "orvanta/interfaces_status.h"

namespace orvanta {

class StatsProvider;

// The live records of one kind plus a bounded list of the most recent ones.
template <typename T>
class StatusRegistry {
 public:
  explicit StatusRegistry(size_t bound) : bound_(bound) {}

  // Registers the record, appends it to the recent list and drops the
  // oldest ones beyond the bound.
  void add(std::shared_ptr<T> status) {
    if (live_.size() >= 2 * swept_size_ + 16) sweep();
    live_[status.get()] = status;
    recent_.push_back(std::move(status));
    while (recent_.size() > bound_) recent_.pop_front();
  }

  // Every record still held somewhere, in no fixed order.
  std::vector<std::shared_ptr<T>> list_all() const {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& [key, weak] : live_)
      if (auto s = weak.lock()) out.push_back(std::move(s));
    return out;
  }

  const std::deque<std::shared_ptr<T>>& recent() const { return recent_; }

 private:
  // Forgets the records that are gone (their addresses may be reused).
  void sweep() {
    for (auto it = live_.begin(); it != live_.end();)
      it = it->second.expired() ? live_.erase(it) : std::next(it);
    swept_size_ = live_.size();
  }

  size_t bound_;
  size_t swept_size_ = 0;
  std::unordered_map<const T*, std::weak_ptr<T>> live_;
  std::deque<std::shared_ptr<T>> recent_;
};

class History {
 public:
  static constexpr size_t MAX_DOWNLOAD_STATUSES = 10;
  static constexpr size_t MAX_UPLOAD_STATUSES = 10;
  static constexpr size_t MAX_MAPUPDATE_STATUSES = 20;
  static constexpr size_t MAX_PUBLISH_STATUSES = 20;
  static constexpr size_t MAX_RETRIEVE_STATUSES = 40;

  // Publishes and retrieves are counted by `stats_provider` when given; it
  // must outlive the history.
  explicit History(StatsProvider* stats_provider = nullptr);

  static constexpr const char* name = "history";

  void add_download(std::shared_ptr<IDownloadStatus> status);
  void add_upload(std::shared_ptr<IUploadStatus> status);
  void notify_mapupdate(std::shared_ptr<IServermapUpdaterStatus> status);
  // Also counts "mutable.files_published" by 1 and "mutable.bytes_published"
  // by `size`.
  void notify_publish(std::shared_ptr<IPublishStatus> status, uint64_t size);
  // Also counts "mutable.files_retrieved" by 1 and "mutable.bytes_retrieved"
  // by the record's get_size() (a number, or an optional one: none counts
  // as 0).
  template <typename RetrieveStatus>
  void notify_retrieve(std::shared_ptr<RetrieveStatus> status) {
    static_assert(std::is_base_of_v<IRetrieveStatus, RetrieveStatus>);
    uint64_t size = 0;
    if constexpr (requires { status->get_size().value_or(0); }) {
      size = static_cast<uint64_t>(status->get_size().value_or(0));
    } else {
      size = static_cast<uint64_t>(status->get_size());
    }
    add_retrieve(std::move(status), size);
  }
  void notify_helper_upload(std::shared_ptr<IUploadStatus> status);

  std::vector<std::shared_ptr<IDownloadStatus>> list_all_download_statuses() const;
  std::vector<std::shared_ptr<IUploadStatus>> list_all_upload_statuses() const;
  std::vector<std::shared_ptr<IServermapUpdaterStatus>> list_all_mapupdate_statuses() const;
  std::vector<std::shared_ptr<IPublishStatus>> list_all_publish_statuses() const;
  std::vector<std::shared_ptr<IRetrieveStatus>> list_all_retrieve_statuses() const;
  std::vector<std::shared_ptr<IUploadStatus>> list_all_helper_statuses() const;

  StatsProvider* stats_provider() const { return stats_provider_; }

 private:
  void add_retrieve(std::shared_ptr<IRetrieveStatus> status, uint64_t size);

  StatsProvider* stats_provider_;
  StatusRegistry<IDownloadStatus> downloads_{MAX_DOWNLOAD_STATUSES};
  StatusRegistry<IUploadStatus> uploads_{MAX_UPLOAD_STATUSES};
  StatusRegistry<IServermapUpdaterStatus> mapupdates_{MAX_MAPUPDATE_STATUSES};
  StatusRegistry<IPublishStatus> publishes_{MAX_PUBLISH_STATUSES};
  StatusRegistry<IRetrieveStatus> retrieves_{MAX_RETRIEVE_STATUSES};
  StatusRegistry<IUploadStatus> helper_uploads_{MAX_UPLOAD_STATUSES};
};

}  // namespace orvanta
