/*
 * Files each operation's status record in the registry for its kind, from which the list methods
 * build a fresh vector of the records still alive. Publishes and retrieves also add a file and its
 * bytes to the stats provider; the other kinds are only recorded. No call here takes a lock.
 */
#include "orvanta/history.h"

#include "orvanta/stats.h"

namespace orvanta {

History::History(StatsProvider* stats_provider) : stats_provider_(stats_provider) {}

void History::add_download(std::shared_ptr<IDownloadStatus> status) {
  downloads_.add(std::move(status));
}

void History::add_upload(std::shared_ptr<IUploadStatus> status) { uploads_.add(std::move(status)); }

void History::notify_mapupdate(std::shared_ptr<IServermapUpdaterStatus> status) {
  mapupdates_.add(std::move(status));
}

void History::notify_publish(std::shared_ptr<IPublishStatus> status, uint64_t size) {
  publishes_.add(std::move(status));
  // Without a provider the record is still kept and only the counting is skipped.
  if (stats_provider_) {
    stats_provider_->count("mutable.files_published", 1);
    stats_provider_->count("mutable.bytes_published", static_cast<int64_t>(size));
  }
}

// Called by the notify_retrieve template, which has already read the size from the concrete record
// type, so this part works with the interface alone.
void History::add_retrieve(std::shared_ptr<IRetrieveStatus> status, uint64_t size) {
  retrieves_.add(std::move(status));
  if (stats_provider_) {
    stats_provider_->count("mutable.files_retrieved", 1);
    stats_provider_->count("mutable.bytes_retrieved", static_cast<int64_t>(size));
  }
}

// Kept in a registry apart from uploads_, though the record type is the same, so these appear only
// in list_all_helper_statuses().
void History::notify_helper_upload(std::shared_ptr<IUploadStatus> status) {
  helper_uploads_.add(std::move(status));
}

std::vector<std::shared_ptr<IDownloadStatus>> History::list_all_download_statuses() const {
  return downloads_.list_all();
}
std::vector<std::shared_ptr<IUploadStatus>> History::list_all_upload_statuses() const {
  return uploads_.list_all();
}
std::vector<std::shared_ptr<IServermapUpdaterStatus>> History::list_all_mapupdate_statuses() const {
  return mapupdates_.list_all();
}
std::vector<std::shared_ptr<IPublishStatus>> History::list_all_publish_statuses() const {
  return publishes_.list_all();
}
std::vector<std::shared_ptr<IRetrieveStatus>> History::list_all_retrieve_statuses() const {
  return retrieves_.list_all();
}
std::vector<std::shared_ptr<IUploadStatus>> History::list_all_helper_statuses() const {
  return helper_uploads_.list_all();
}

}  // namespace orvanta
