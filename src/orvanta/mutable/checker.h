// Checking one mutable file: a map update finds every version and where
// its shares are, an optional verify reads every share of the best version,
// and the results say whether the file needs repair. The check-and-repairer
// runs the check with the private key sought and repairs an unhealthy file
// through the node. Loop thread only.
//
//   MutableChecker c(node, monitor);
//   auto results = co_await c.check(/*verify=*/true);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <string_view>

#include "orvanta/check_results.h"
#include "orvanta/interfaces.h"
#include "orvanta/mutable/common.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/retrieve.h"
#include "orvanta/mutable/servermap.h"

namespace orvanta::mutable_ {

class RepairResults;

// The results of a check, made from `servermap` and the shares a verify
// found bad.
std::shared_ptr<CheckResults> make_check_results(const MutableFileNode& node,
                                                 const ServerMap& servermap,
                                                 const BadShares& bad_shares = {});

class MutableChecker {
 public:
  MutableChecker(std::shared_ptr<MutableFileNode> node, MonitorPtr monitor);
  virtual ~MutableChecker() = default;

  // Fails with OperationCancelledError when the monitor is cancelled before
  // the map update or before the results are made.
  boost::asio::awaitable<std::shared_ptr<CheckResults>> check(bool verify = false,
                                                              bool add_lease = false);
  // Known once check() has delivered.
  bool need_repair() const { return need_repair_; }

 protected:
  MutableChecker(std::shared_ptr<MutableFileNode> node, MonitorPtr monitor, std::string_view mode);

  std::shared_ptr<MutableFileNode> node_;

 private:
  MonitorPtr monitor_;
  std::string_view mode_;
  bool need_repair_ = false;
};

// A check-and-repair's results, with what the repair gave or how it failed.
class MutableCheckAndRepairResults : public CheckAndRepairResults {
 public:
  using CheckAndRepairResults::CheckAndRepairResults;
  const std::shared_ptr<RepairResults>& get_repair_results() const { return repair_results_; }
  const std::exception_ptr& get_repair_failure() const { return repair_failure_; }
  void set_repair_results(std::shared_ptr<RepairResults> r) { repair_results_ = std::move(r); }
  void set_repair_failure(std::exception_ptr f) { repair_failure_ = std::move(f); }

 private:
  std::shared_ptr<RepairResults> repair_results_;
  std::exception_ptr repair_failure_;
};

class MutableCheckAndRepairer : public MutableChecker {
 public:
  MutableCheckAndRepairer(std::shared_ptr<MutableFileNode> node, MonitorPtr monitor);

  // A failed repair fails the whole operation.
  boost::asio::awaitable<std::shared_ptr<MutableCheckAndRepairResults>> check_and_repair(
      bool verify = false, bool add_lease = false);
};

}  // namespace orvanta::mutable_
