// Background walks over a storage server's share tree.
//
// ShareCrawler visits the 1024 two-character prefix directories of
// `shares/` in sorted order and, within each, the storage-index directories
// in sorted order. It works in slices of about `cpu_slice` seconds followed by
// pauses nine times as long, so a walk uses about a tenth of the loop's time.
// Its position lives in a JSON state file, saved after every slice, so a
// restart resumes the walk where the last save left it.
//
//   auto c = std::make_shared<BucketCountingCrawler>(clock, sharedir, statefile);
//   c->set_service_parent(server);      // first slice 300 s after start
//   c->get_state()["last-complete-bucket-count"];
//
// The slice budget is measured on a separate time source (a monotonic clock
// by default) so that tests can end a slice after a chosen amount of work.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/storage/common.h"
#include "platform/clock/clock.h"
#include "platform/service/service.h"
#include "platform/structlog/json.h"

namespace orvanta::storage {

using Json = platform::structlog::Json;

// A crawler state or history file of an earlier release (the name without
// ".json", in that release's binary form) is present: the storage server is
// not created until it is migrated or deleted.
class MigratePickleFileError : public Error {
 public:
  explicit MigratePickleFileError(std::string path)
      : Error("legacy crawler state file: " + path), path_(std::move(path)) {}
  std::string type_name() const override {
    return "orvanta.storage.crawler.MigratePickleFileError";
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Throws MigratePickleFileError when `json_path` without its ".json" exists.
void check_legacy_state_file(const std::string& json_path, FileSystem& fs = *posix_filesystem());

class ShareCrawler : public platform::service::Service {
 public:
  // Seconds on a monotonic scale; used for the slice budget and the length
  // of each slice.
  using TimeSource = std::function<double()>;

  // `sharedir` is the `shares/` directory; `statefile` the JSON state file.
  // An empty `budget_time` means a monotonic clock. Listings, state files
  // and shares are read and written through `fs`.
  ShareCrawler(platform::clock::Clock& clock, std::string sharedir, std::string statefile,
               TimeSource budget_time = {}, FileSystemPtr fs = posix_filesystem());
  ~ShareCrawler() override;

  double slow_start = 300;
  double allowed_cpu_percentage = 0.1;
  double cpu_slice = 1.0;
  double minimum_cycle_time = 300;

  // Loads the state and schedules the first slice `slow_start` from now.
  void start_service() override;
  // Cancels the pending slice and saves the state.
  boost::asio::awaitable<void> stop_service() override;

  // A copy of the state, as it is written to the state file.
  virtual Json get_state() const;
  // Where the walk stands; see the keys in the .cpp.
  Json get_progress() const;

  // Runs one slice at once (the timer does this while running).
  void run_slice();
  // Loads the state file if it was not loaded yet (start_service does it).
  void load_state();
  void save_state();

  // The 1024 prefixes in walk order.
  static const std::vector<std::string>& prefixes();
  const std::string& sharedir() const { return sharedir_; }
  const std::string& statefile() const { return statefile_; }
  // When the next slice is due (clock time), if one is scheduled.
  std::optional<double> next_wake_time() const { return next_wake_time_; }

 protected:
  // Adds the crawler's own keys to a fresh state.
  virtual void add_initial_state() {}
  virtual void started_cycle(int64_t cycle) { (void)cycle; }
  // Default: process_bucket for each storage index not yet done, checking
  // the slice budget after each.
  virtual void process_prefixdir(int64_t cycle, const std::string& prefix,
                                 const std::string& prefixdir,
                                 const std::vector<std::string>& buckets);
  virtual void process_bucket(int64_t cycle, const std::string& prefix,
                              const std::string& prefixdir, const std::string& storage_index_b32) {
    (void)cycle, (void)prefix, (void)prefixdir, (void)storage_index_b32;
  }
  virtual void finished_prefix(int64_t cycle, const std::string& prefix) {
    (void)cycle, (void)prefix;
  }
  virtual void finished_cycle(int64_t cycle) { (void)cycle; }

  // Ends the slice (by throwing) when its budget is spent.
  void check_slice_budget() const;
  double budget_now() const { return budget_time_(); }
  // The sorted names in a directory; empty when it is missing or cannot be
  // read (logged).
  std::vector<std::string> listing(const std::string& dir) const;

  platform::clock::Clock& clock_;
  FileSystemPtr fs_;
  Json state_;

 private:
  // Returns true when the cycle finished during this slice.
  bool walk();
  void schedule(double delay);
  Json initial_state() const;

  std::string sharedir_;
  std::string statefile_;
  TimeSource budget_time_;
  platform::clock::DelayedCall timer_;
  std::optional<double> next_wake_time_;
  bool loaded_ = false;
  double slice_start_ = 0;
  // The listing of the prefix in progress, kept for the next slice.
  int cached_prefix_index_ = -1;
  std::vector<std::string> cached_buckets_;
  std::optional<double> last_prefix_finished_time_;
  std::optional<double> last_prefix_elapsed_time_;
  std::optional<double> last_cycle_elapsed_time_;
};

// Counts the storage-index directories of every prefix, per cycle.
class BucketCountingCrawler : public ShareCrawler {
 public:
  BucketCountingCrawler(platform::clock::Clock& clock, std::string sharedir, std::string statefile,
                        TimeSource budget_time = {}, FileSystemPtr fs = posix_filesystem());

 protected:
  void add_initial_state() override;
  void process_prefixdir(int64_t cycle, const std::string& prefix, const std::string& prefixdir,
                         const std::vector<std::string>& buckets) override;
  void finished_cycle(int64_t cycle) override;
};

}  // namespace orvanta::storage
