// Repairing one mutable file: the best recoverable version is published
// again, as a new version, over a map of every server, so that every share
// number is placed and stale shares are replaced. Loop thread only.
//
//   Repairer r(node, check_results, monitor);
//   auto results = co_await r.start(/*force=*/false);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "orvanta/base.h"
#include "orvanta/interfaces.h"
#include "orvanta/mutable/filenode.h"

namespace orvanta::mutable_ {

PLATFORM_ERROR(RepairRequiresWritecapError, Error,
               "orvanta.mutable.repairer.RepairRequiresWritecapError");
PLATFORM_ERROR(MustForceRepairError, Error, "orvanta.mutable.repairer.MustForceRepairError");

class RepairResults {
 public:
  RepairResults(ServerMapPtr servermap, bool successful)
      : servermap_(std::move(servermap)), successful_(successful) {}
  const ServerMapPtr& get_servermap() const { return servermap_; }
  bool get_successful() const { return successful_; }
  std::string to_string() const { return ""; }

 private:
  ServerMapPtr servermap_;
  bool successful_;
};

class Repairer {
 public:
  // `check_results` must be of the node's file.
  Repairer(std::shared_ptr<MutableFileNode> node, std::shared_ptr<ICheckResults> check_results,
           MonitorPtr monitor);

  // Without `force`, unrecoverable newer versions and two recoverable
  // versions of one sequence number are refused (MustForceRepairError).
  boost::asio::awaitable<std::shared_ptr<RepairResults>> start(bool force = false);

 private:
  std::shared_ptr<MutableFileNode> node_;
  std::shared_ptr<ICheckResults> check_results_;
  MonitorPtr monitor_;
};

}  // namespace orvanta::mutable_
