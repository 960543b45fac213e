/*
 * Repairs a file by mapping its shares, downloading the best recoverable version and uploading the
 * same contents over the same map. The refusals all come before the download, so a refused repair
 * changes no share. The check results serve only to confirm that they belong to the node's file;
 * the repair itself relies on its own map.
 */
#include "orvanta/mutable/repairer.h"

#include <set>

#include "orvanta/history.h"
#include "orvanta/mutable/common.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/mutable/servermap.h"
#include "orvanta/util/assertutil.h"

namespace orvanta::mutable_ {

namespace asio = boost::asio;

Repairer::Repairer(std::shared_ptr<MutableFileNode> node,
                   std::shared_ptr<ICheckResults> check_results, MonitorPtr monitor)
    : node_(std::move(node)),
      check_results_(std::move(check_results)),
      monitor_(std::move(monitor)) {
  const MutableFileNode& n = *node_;
  util::precondition(check_results_->get_storage_index() == n.get_storage_index(),
                     "check results of another file");
}

asio::awaitable<std::shared_ptr<RepairResults>> Repairer::start(bool force) {
  auto map = std::make_shared<ServerMap>();
  auto u = ServermapUpdater::create(node_, node_->storage_broker(), monitor_, map, MODE_REPAIR);
  if (node_->history()) node_->history()->notify_mapupdate(u->get_status());
  co_await u->update();

  const auto best = map->best_recoverable_version();
  // Nothing recoverable is an unsuccessful result, not an exception, and it is returned even for a
  // read-only node or without `force`.
  if (!best) co_return std::make_shared<RepairResults>(map, false);
  if (!force) {
    if (!map->unrecoverable_newer_versions().empty())
      throw MustForceRepairError(
          "There were unrecoverable newer versions, so force=True must be passed to the "
          "repair() operation");
    std::set<uint64_t> seqnums;
    for (const auto& v : map->recoverable_versions()) {
      // Two recoverable versions that both carry, say, sequence number 4 have no order between
      // them, and publishing one would discard the other.
      if (!seqnums.insert(v.seqnum).second)
        throw MustForceRepairError(
            "There were multiple recoverable versions with identical seqnums, so force=True must "
            "be passed to the repair() operation");
    }
  }
  // `force` does not lift this check.
  if (node_->is_readonly())
    throw RepairRequiresWritecapError(
        "Sorry, repair currently requires a writecap, to set the write-enabler properly.");

  Bytes contents = co_await node_->download_version(map, *best, true);
  co_await node_->upload(std::make_shared<MutableData>(std::move(contents)), map);
  co_return std::make_shared<RepairResults>(map, true);
}

}  // namespace orvanta::mutable_
