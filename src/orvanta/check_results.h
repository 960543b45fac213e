// The records through which checks and repairs report: the result of
// checking one object, of checking and repairing it, and the results of a
// deep check (or deep check-and-repair) accumulated over a directory tree.
// The checkers fill them; the web gateway and the command line read them
// through their contracts.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/interfaces.h"

namespace orvanta {

// A share a check could not use: which server, storage index and share
// number, and what went wrong.
struct ShareProblem {
  ServerId serverid;
  StorageIndex storage_index;
  ShareNum shnum;
  std::exception_ptr failure;
};

// Everything a checker says about one object, given to CheckResults at once.
struct CheckResultsFields {
  CheckResultsFields(URIPtr uri, StorageIndex storage_index)
      : uri(std::move(uri)), storage_index(std::move(storage_index)) {}

  URIPtr uri;  // the checked object's capability
  StorageIndex storage_index;
  bool healthy = false;
  bool recoverable = false;
  int count_happiness = 0;
  int count_shares_needed = 0;    // k
  int count_shares_expected = 0;  // N
  int count_shares_good = 0;
  int count_good_share_hosts = 0;
  int count_recoverable_versions = 0;
  int count_unrecoverable_versions = 0;
  std::vector<DisplayableServerPtr> servers_responding;
  std::map<ShareId, std::vector<DisplayableServerPtr>> sharemap;
  int count_wrong_shares = 0;
  std::vector<ShareLocator> list_corrupt_shares;
  int count_corrupt_shares = 0;
  std::vector<ShareLocator> list_incompatible_shares;
  int count_incompatible_shares = 0;
  // None gives "healthy" or "not healthy"; bytes must be UTF-8.
  std::variant<std::monostate, std::string, Bytes> summary;
  std::vector<std::string> report;
  std::vector<ShareProblem> share_problems;
  ServerMapPtr servermap;  // mutable files only
};

class CheckResults : public ICheckResults {
 public:
  // AssertionError when the capability or any server is missing, or when a
  // healthy result is not recoverable; ValueError for a byte summary that is
  // not UTF-8.
  explicit CheckResults(CheckResultsFields fields);

  StorageIndex get_storage_index() const override { return f_.storage_index; }
  std::string get_storage_index_string() const override;
  URIPtr get_uri() const override { return f_.uri; }
  bool is_healthy() const override { return f_.healthy; }
  bool is_recoverable() const override { return f_.recoverable; }
  int get_happiness() const override { return f_.count_happiness; }
  int get_encoding_needed() const override { return f_.count_shares_needed; }
  int get_encoding_expected() const override { return f_.count_shares_expected; }
  int get_share_counter_good() const override { return f_.count_shares_good; }
  int get_share_counter_wrong() const override { return f_.count_wrong_shares; }
  std::vector<ShareLocator> get_corrupt_shares() const override { return f_.list_corrupt_shares; }
  std::vector<ShareLocator> get_incompatible_shares() const override {
    return f_.list_incompatible_shares;
  }
  std::vector<DisplayableServerPtr> get_servers_responding() const override {
    return f_.servers_responding;
  }
  int get_host_counter_good_shares() const override { return f_.count_good_share_hosts; }
  int get_version_counter_recoverable() const override { return f_.count_recoverable_versions; }
  int get_version_counter_unrecoverable() const override { return f_.count_unrecoverable_versions; }
  std::map<ShareId, std::vector<DisplayableServerPtr>> get_sharemap() const override {
    return f_.sharemap;
  }
  std::string get_summary() const override { return summary_; }
  std::vector<std::string> get_report() const override { return f_.report; }

  // The mutable server map the check used, or null.
  ServerMapPtr get_servermap() const { return f_.servermap; }
  const std::vector<ShareProblem>& get_share_problems() const { return f_.share_problems; }

 private:
  CheckResultsFields f_;
  std::string summary_;
};

class CheckAndRepairResults : public ICheckAndRepairResults {
 public:
  explicit CheckAndRepairResults(StorageIndex storage_index)
      : storage_index_(std::move(storage_index)) {}

  StorageIndex get_storage_index() const override { return storage_index_; }
  std::string get_storage_index_string() const override;
  bool get_repair_attempted() const override { return repair_attempted_; }
  // False whenever no repair was attempted, whatever was set.
  bool get_repair_successful() const override { return repair_attempted_ && repair_successful_; }
  std::shared_ptr<ICheckResults> get_pre_repair_results() const override { return pre_; }
  // The pre-repair results until post-repair results are set.
  std::shared_ptr<ICheckResults> get_post_repair_results() const override {
    return post_ ? post_ : pre_;
  }

  // Set by the checker once it has decided and, if needed, repaired.
  void set_repair_attempted(bool attempted) { repair_attempted_ = attempted; }
  void set_repair_successful(bool successful) { repair_successful_ = successful; }
  void set_pre_repair_results(std::shared_ptr<ICheckResults> r) { pre_ = std::move(r); }
  void set_post_repair_results(std::shared_ptr<ICheckResults> r) { post_ = std::move(r); }

 private:
  StorageIndex storage_index_;
  bool repair_attempted_ = false;
  bool repair_successful_ = false;
  std::shared_ptr<ICheckResults> pre_;
  std::shared_ptr<ICheckResults> post_;
};

// What both deep results share: the root, the corrupt shares found before
// repair and the deep statistics.
class DeepResultsBase {
 public:
  // `root_storage_index`: none for a root without one (a literal directory).
  explicit DeepResultsBase(std::optional<StorageIndex> root_storage_index)
      : root_storage_index_(std::move(root_storage_index)) {}

  // Base32 of the root's storage index, or "<none>".
  std::string root_storage_index_string() const;
  // Merges the keys of `stats` (an object) into the statistics.
  void update_stats(const JsonValue& stats);

 protected:
  std::optional<StorageIndex> root_storage_index_;
  std::vector<ShareLocator> corrupt_shares_;
  JsonValue stats_ = JsonValue::object();
};

class DeepCheckResults : public IDeepCheckResults, public DeepResultsBase {
 public:
  using DeepResultsBase::DeepResultsBase;

  // Ignores null results (literal objects); otherwise counts the object,
  // keeps its results under the path and its storage index (a later result
  // for the same index replaces the earlier) and collects its corrupt shares.
  void add_check(std::shared_ptr<ICheckResults> r, TraversalPath path);

  std::string get_root_storage_index_string() const override { return root_storage_index_string(); }
  std::map<std::string, int64_t> get_counters() const override;
  std::vector<ShareLocator> get_corrupt_shares() const override { return corrupt_shares_; }
  std::map<TraversalPath, std::shared_ptr<ICheckResults>> get_all_results() const override {
    return by_path_;
  }
  // KeyError when no results were added for the index.
  std::shared_ptr<ICheckResults> get_results_for_storage_index(
      StorageIndex storage_index) const override;
  JsonValue get_stats() const override { return stats_; }

 private:
  int64_t checked_ = 0;
  int64_t healthy_ = 0;
  int64_t unhealthy_ = 0;
  int64_t unrecoverable_ = 0;
  std::map<TraversalPath, std::shared_ptr<ICheckResults>> by_path_;
  std::map<StorageIndex, std::shared_ptr<ICheckResults>> by_storage_index_;
};

class DeepCheckAndRepairResults : public IDeepCheckAndRepairResults, public DeepResultsBase {
 public:
  using DeepResultsBase::DeepResultsBase;

  // Ignores null results; otherwise counts the object's health before and
  // after repair and the repair itself, keeps the results under the path and
  // the storage index, and collects the corrupt shares found before and
  // left after repair.
  void add_check_and_repair(std::shared_ptr<ICheckAndRepairResults> r, TraversalPath path);

  std::string get_root_storage_index_string() const override { return root_storage_index_string(); }
  std::map<std::string, int64_t> get_counters() const override;
  JsonValue get_stats() const override { return stats_; }
  std::vector<ShareLocator> get_corrupt_shares() const override { return corrupt_shares_; }
  std::vector<ShareLocator> get_remaining_corrupt_shares() const override {
    return remaining_corrupt_shares_;
  }
  std::map<TraversalPath, std::shared_ptr<ICheckAndRepairResults>> get_all_results()
      const override {
    return by_path_;
  }
  std::shared_ptr<ICheckAndRepairResults> get_results_for_storage_index(
      StorageIndex storage_index) const override;

 private:
  int64_t checked_ = 0;
  int64_t healthy_pre_ = 0;
  int64_t unhealthy_pre_ = 0;
  int64_t unrecoverable_pre_ = 0;
  int64_t healthy_post_ = 0;
  int64_t unhealthy_post_ = 0;
  int64_t unrecoverable_post_ = 0;
  int64_t repairs_attempted_ = 0;
  int64_t repairs_successful_ = 0;
  int64_t repairs_unsuccessful_ = 0;
  std::vector<ShareLocator> remaining_corrupt_shares_;
  std::map<TraversalPath, std::shared_ptr<ICheckAndRepairResults>> by_path_;
  std::map<StorageIndex, std::shared_ptr<ICheckAndRepairResults>> by_storage_index_;
};

}  // namespace orvanta
