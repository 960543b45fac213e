// The lease checker: a crawler that looks at every lease of every share,
// gathers lease-age and recoverable-space statistics per cycle, keeps the
// records of the last 10 cycles in a history file and, when expiry is
// enabled, cancels expired leases (a container whose last lease goes deletes
// itself). It reads share headers and lease records only, never share data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/storage/crawler.h"

namespace orvanta::storage {

// The expiry settings of section `storage`.
struct ExpirationSettings {
  bool enabled = false;
  std::string mode = "age";                       // "age" or "cutoff-date"
  std::optional<double> override_lease_duration;  // seconds, age mode only
  std::optional<double> cutoff_date;              // seconds since the epoch
  std::vector<std::string> sharetypes_to_expire = {"mutable", "immutable"};
};

class LeaseCheckingCrawler : public ShareCrawler {
 public:
  // ValueError "GC mode '<mode>' must be 'age' or 'cutoff-date'" for another
  // mode; ValueError when cutoff-date mode has no cutoff date. The history
  // file is created empty when missing.
  LeaseCheckingCrawler(platform::clock::Clock& clock, std::string sharedir, std::string statefile,
                       std::string historyfile, ExpirationSettings settings,
                       TimeSource budget_time = {}, FileSystemPtr fs = posix_filesystem());

  // The common state plus "history" and, during a cycle, "cycle-to-date"
  // with the histogram in list form and the two estimates.
  Json get_state() const override;

  bool expiration_enabled() const { return settings_.enabled; }
  const std::string& mode() const { return settings_.mode; }
  std::optional<double> override_lease_duration() const {
    return settings_.override_lease_duration;
  }
  std::optional<double> cutoff_date() const { return settings_.cutoff_date; }
  const std::vector<std::string>& sharetypes_to_expire() const {
    return settings_.sharetypes_to_expire;
  }
  const std::string& historyfile() const { return historyfile_; }
  // The history file's content ({} when unreadable).
  Json read_history() const;

 protected:
  void add_initial_state() override;
  void started_cycle(int64_t cycle) override;
  void process_bucket(int64_t cycle, const std::string& prefix, const std::string& prefixdir,
                      const std::string& storage_index_b32) override;
  void finished_cycle(int64_t cycle) override;

 private:
  struct Kept {
    int original = 0, configured = 0, actual = 0;
  };
  Kept process_share(const std::string& path, std::string& sharetype);
  void increment(const std::string& key, double value, const std::string& sharetype);
  void increment_space(const std::string& rule, double sharebytes, double diskbytes,
                       const std::string& sharetype);
  Json fresh_cycle_to_date() const;
  Json configured_mode() const;
  Json histogram_list() const;
  // Reads a histogram in list or "min,max" map form into histogram_.
  bool load_histogram(const Json& h);

  std::string historyfile_;
  ExpirationSettings settings_;
  std::map<std::pair<int64_t, int64_t>, int64_t> histogram_;
};

}  // namespace orvanta::storage
