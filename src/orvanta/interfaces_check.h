// Contracts of long operations and their findings: the operation monitor,
// and the results of checks, repairs and deep checks.
//
// Include "orvanta/interfaces.h" rather than this file.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/interfaces_storage.h"
#include "orvanta/uri.h"

namespace orvanta {

// --- monitor ------------------------------------------------------------------------------

// A long operation's progress, cancellation and final outcome. Status values
// are whatever the operation reports (a JSON value, a results object); a
// failure is a std::exception_ptr held in the std::any.
class IMonitor {
 public:
  virtual ~IMonitor() = default;

  virtual bool is_cancelled() const = 0;
  // Raises OperationCancelledError when cancelled.
  virtual void raise_if_cancelled() const = 0;
  virtual void set_status(std::any status) = 0;
  // The final value or failure once finished.
  virtual std::any get_status() const = 0;
  // Sets the status and the finished flag, delivers the outcome to every
  // when_done() waiter and returns it. Finishing twice is refused.
  virtual std::any finish(std::any outcome) = 0;
  virtual bool is_finished() const = 0;
  // The final value (a failure is thrown), at once when already finished.
  virtual boost::asio::awaitable<std::any> when_done() = 0;
  // Sets the cancelled flag; interrupts nothing.
  virtual void cancel() = 0;
};

class Monitor;  // the monitor every traversal returns

using MonitorPtr = std::shared_ptr<IMonitor>;

// --- check results ------------------------------------------------------------------------

// A share on a server: (server, storage index, share number).
struct ShareLocator {
  DisplayableServerPtr server;
  StorageIndex storage_index;
  ShareNum shnum;
};

// A path from the root of a traversal: the child names.
using TraversalPath = std::vector<std::string>;

class ICheckResults {
 public:
  virtual ~ICheckResults() = default;

  virtual StorageIndex get_storage_index() const = 0;
  // Base32 text.
  virtual std::string get_storage_index_string() const = 0;
  // The checked object's capability.
  virtual URIPtr get_uri() const = 0;
  virtual bool is_healthy() const = 0;
  virtual bool is_recoverable() const = 0;
  virtual int get_happiness() const = 0;
  virtual int get_encoding_needed() const = 0;
  virtual int get_encoding_expected() const = 0;
  // Distinct good shares (of the best version for mutable files).
  virtual int get_share_counter_good() const = 0;
  // Shares of other versions; 0 for immutable files.
  virtual int get_share_counter_wrong() const = 0;
  virtual std::vector<ShareLocator> get_corrupt_shares() const = 0;
  // Shares of an unknown format.
  virtual std::vector<ShareLocator> get_incompatible_shares() const = 0;
  // Servers that answered at all.
  virtual std::vector<DisplayableServerPtr> get_servers_responding() const = 0;
  // Distinct servers holding good shares.
  virtual int get_host_counter_good_shares() const = 0;
  virtual int get_version_counter_recoverable() const = 0;
  virtual int get_version_counter_unrecoverable() const = 0;
  virtual std::map<ShareId, std::vector<DisplayableServerPtr>> get_sharemap() const = 0;
  virtual std::string get_summary() const = 0;
  virtual std::vector<std::string> get_report() const = 0;
};

class ICheckAndRepairResults {
 public:
  virtual ~ICheckAndRepairResults() = default;

  virtual StorageIndex get_storage_index() const = 0;
  virtual std::string get_storage_index_string() const = 0;
  virtual bool get_repair_attempted() const = 0;
  // True only when a repair was attempted and the object was healthy
  // afterwards.
  virtual bool get_repair_successful() const = 0;
  virtual std::shared_ptr<ICheckResults> get_pre_repair_results() const = 0;
  // The pre-repair results when no repair was attempted.
  virtual std::shared_ptr<ICheckResults> get_post_repair_results() const = 0;
};

class IDeepCheckResults {
 public:
  virtual ~IDeepCheckResults() = default;

  virtual std::string get_root_storage_index_string() const = 0;
  // "count-objects-checked", "count-objects-healthy",
  // "count-objects-unhealthy", "count-objects-unrecoverable",
  // "count-corrupt-shares".
  virtual std::map<std::string, int64_t> get_counters() const = 0;
  virtual std::vector<ShareLocator> get_corrupt_shares() const = 0;
  virtual std::map<TraversalPath, std::shared_ptr<ICheckResults>> get_all_results() const = 0;
  // KeyError when there are none for it.
  virtual std::shared_ptr<ICheckResults> get_results_for_storage_index(
      StorageIndex storage_index) const = 0;
  // The deep-statistics map.
  virtual JsonValue get_stats() const = 0;
};

class IDeepCheckAndRepairResults {
 public:
  virtual ~IDeepCheckAndRepairResults() = default;

  virtual std::string get_root_storage_index_string() const = 0;
  // The pre- and post-repair counters and the repair counters (present and
  // 0 when no repair was asked for).
  virtual std::map<std::string, int64_t> get_counters() const = 0;
  virtual JsonValue get_stats() const = 0;
  // Found before repair.
  virtual std::vector<ShareLocator> get_corrupt_shares() const = 0;
  // Still corrupt after repair.
  virtual std::vector<ShareLocator> get_remaining_corrupt_shares() const = 0;
  virtual std::map<TraversalPath, std::shared_ptr<ICheckAndRepairResults>> get_all_results()
      const = 0;
  virtual std::shared_ptr<ICheckAndRepairResults> get_results_for_storage_index(
      StorageIndex storage_index) const = 0;
};

// A mutable repair.
class IRepairResults {
 public:
  virtual ~IRepairResults() = default;
  // Whether the repair made the object healthy.
  virtual bool get_successful() const = 0;
};

}  // namespace orvanta
