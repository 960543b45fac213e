/*
 * Turns a server map into a verdict on one mutable file, and runs the map update that the verdict
 * rests on. A check fills a fresh map, works out from it whether a repair is needed, may then
 * verify the shares of the best version, and passes the map and any bad shares to one function
 * that fills in the counters, the report and the summary. The check-and-repair path runs that same
 * check in write mode, asks the node for a repair when one is needed and possible, and builds a
 * second set of results from the map the repair hands back.
 */
#include "orvanta/mutable/checker.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "orvanta/history.h"
#include "orvanta/immutable/happiness.h"
#include "orvanta/mutable/repairer.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/log.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::mutable_ {

namespace asio = boost::asio;

namespace {

constexpr const char* CHECKER_FACILITY = "quarn.mutable.checker";

// The separator goes in only once the output has text, so empty leading items add none: "", "a",
// "b" with "/" give "a/b".
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// Rethrowing is how the stored failure's type is found. A CorruptShareError gives its bare reason,
// without the server and share number of its full text, because the report line already names
// them. The pointer must not be null.
std::string corrupt_reason(const std::exception_ptr& f) {
  try {
    std::rethrow_exception(f);
  } catch (const CorruptShareError& e) {
    return e.reason();
  } catch (...) {
    return platform::failure_text(f);
  }
}

}  // namespace

// The node must already have a storage index, since value() throws without one. The steps below
// only ever turn `healthy` off, so the summary can collect several faults in the order they are
// tested.
std::shared_ptr<CheckResults> make_check_results(const MutableFileNode& node,
                                                 const ServerMap& servermap,
                                                 const BadShares& bad_shares) {
  CheckResultsFields r(node.get_cap(), node.get_storage_index().value());
  const auto versionmap = servermap.make_versionmap();
  const auto recoverable = servermap.recoverable_versions();
  const auto unrecoverable = servermap.unrecoverable_versions();
  // Counts entries, not share numbers: share 3 held by two servers counts twice. A version the map
  // does not hold counts as 0.
  auto placements = [&](const Verinfo& v) {
    auto it = versionmap.find(v);
    return it == versionmap.end() ? 0 : static_cast<int>(it->second.size());
  };
  // Gives one "count*version" part per version, so two versions with five placements each read as
  // "5*.../5*...".
  auto listing = [&](const std::set<Verinfo>& versions) {
    std::vector<std::string> parts;
    for (const auto& v : versions)
      parts.push_back(fmt::format("{}*{}", placements(v), ServerMap::summarize_version(v)));
    return join(parts, "/");
  };

  bool healthy = true;
  std::vector<std::string> summary;
  r.report.push_back("Recoverable Versions: " + listing(recoverable));
  r.report.push_back("Unrecoverable Versions: " + listing(unrecoverable));
  if (!unrecoverable.empty()) {
    healthy = false;
    summary.push_back("some versions are unrecoverable");
    r.report.push_back("Unhealthy: some versions are unrecoverable");
  }
  // Independent of the test above: a map with only unrecoverable versions collects both phrases,
  // while a map with no shares at all collects just this one.
  if (recoverable.empty()) {
    healthy = false;
    summary.push_back("no versions are recoverable");
    r.report.push_back("Unhealthy: no versions are recoverable");
  }
  if (recoverable.size() > 1) {
    healthy = false;
    summary.push_back("multiple versions are recoverable");
    r.report.push_back("Unhealthy: there are multiple recoverable versions");
  }

  // The counters are those of the best recoverable version, else of the
  // newest unrecoverable one.
  std::optional<Verinfo> counted = servermap.best_recoverable_version();
  if (counted) {
    r.report.push_back("Best Recoverable Version: " + ServerMap::summarize_version(*counted));
  } else if (!unrecoverable.empty()) {
    counted = *unrecoverable.rbegin();
  }
  // Two sets are needed because the counters ask different things: share 3 on two servers is one
  // good share on two hosts.
  if (counted) {
    std::set<int> shares;
    std::set<ServerId> hosts;
    for (const auto& [shnum, server, when] : versionmap.at(*counted)) {
      shares.insert(shnum);
      hosts.insert(server->get_serverid());
    }
    r.count_shares_good = static_cast<int>(shares.size());
    r.count_shares_needed = counted->k;
    r.count_shares_expected = counted->n;
    r.count_good_share_hosts = static_cast<int>(hosts.size());
    // Everything in the map that is not a placement of the counted version. With ten shares split
    // five and five between two versions this is 10 - 5 = 5.
    r.count_wrong_shares =
        static_cast<int>(servermap.get_known_shares().size()) - placements(*counted);
    // Compares distinct share numbers with n, so nine different shares plus a second copy of one
    // of them still fall short of 10. An unrecoverable version is left out, having already made
    // the file unhealthy above.
    if (recoverable.contains(*counted) && r.count_shares_good < counted->n) {
      healthy = false;
      r.report.push_back(
          fmt::format("Unhealthy: best version has only {} shares (encoding is {}-of-{})",
                      r.count_shares_good, counted->k, counted->n));
      summary.push_back(
          fmt::format("{} shares (enc {}-of-{})", r.count_shares_good, counted->k, counted->n));
    }
  } else {
    // Without any version there is no k or n to read, so the encoding falls back to 3 and 10 and
    // the other counters keep their initial values.
    r.count_shares_needed = 3;
    r.count_shares_expected = 10;
  }

  // One bad share is enough to make the file unhealthy, however many good ones remain.
  if (!bad_shares.empty()) {
    healthy = false;
    r.report.push_back("Corrupt Shares:");
    summary.push_back("Corrupt Shares:");
    for (const auto& [key, failure] : bad_shares) {
      const auto& [server, shnum] = key;
      const std::string name = fmt::format("{}-sh{}", server->get_name(), shnum);
      r.report.push_back(fmt::format(" {}: {}", name, corrupt_reason(failure)));
      // The summary gets only the name, to stay on one line; the reason goes to the report and the
      // log.
      summary.push_back(name);
      r.list_corrupt_shares.push_back({server, r.storage_index, ShareNum(shnum)});
      r.share_problems.push_back(
          {server->get_serverid(), r.storage_index, ShareNum(shnum), failure});
      log::msg(log::Format{"CorruptShareError during mutable verify, serverid=%(serverid)s, "
                           "si=%(si)s, shnum=%(shnum)d, where=%(where)s"},
               {{"serverid", server->get_name()},
                {"si", util::b2a(r.storage_index.view()).as_chars()},
                {"shnum", shnum},
                {"where", corrupt_reason(failure)},
                {"facility", CHECKER_FACILITY},
                {"level", log::WEIRD}});
    }
    r.count_corrupt_shares = static_cast<int>(r.list_corrupt_shares.size());
  }

  // Each (version, share number) placement counts as one share for the
  // happiness of the file.
  immutable::ShareMap placed;
  // Gives each (version, share number) pair its own integer, as the happiness map is keyed by one
  // number. Share 3 of two versions gets two indexes, while copies of one share on two servers get
  // the same index and two server ids.
  std::map<std::string, int> placement_index;
  for (const auto& [key, value] : servermap.get_known_shares()) {
    const std::string id =
        fmt::format("{}-sh{}", ServerMap::summarize_version(value.first), key.second);
    r.sharemap[ShareId(id)].push_back(key.first);
    // The size is read before the insertion, so new ids are numbered 0, 1, 2 and so on; an id seen
    // before keeps its number.
    auto [it, fresh] = placement_index.try_emplace(id, static_cast<int>(placement_index.size()));
    placed[ShareNum(it->second)].insert(key.first->get_serverid());
  }
  r.count_happiness = immutable::servers_of_happiness(placed);

  for (const auto& s : servermap.get_reachable_servers()) r.servers_responding.push_back(s);
  r.healthy = healthy;
  r.recoverable = !recoverable.empty();
  r.count_recoverable_versions = static_cast<int>(recoverable.size());
  r.count_unrecoverable_versions = static_cast<int>(unrecoverable.size());
  r.summary = healthy ? std::string("Healthy") : "Unhealthy: " + join(summary, " ");
  r.servermap = servermap.copy();
  return std::make_shared<CheckResults>(std::move(r));
}

MutableChecker::MutableChecker(std::shared_ptr<MutableFileNode> node, MonitorPtr monitor)
    : MutableChecker(std::move(node), std::move(monitor), MODE_CHECK) {}

// `mode_` is a view and owns no text, so the string behind it must outlive the checker. The MODE_
// constants do.
MutableChecker::MutableChecker(std::shared_ptr<MutableFileNode> node, MonitorPtr monitor,
                               std::string_view mode)
    : node_(std::move(node)), monitor_(std::move(monitor)), mode_(mode) {}

asio::awaitable<std::shared_ptr<CheckResults>> MutableChecker::check(bool verify, bool add_lease) {
  if (monitor_) monitor_->raise_if_cancelled();
  // The updater and the verify share this map and work on it in place, so the code after each
  // await sees what they found.
  auto map = std::make_shared<ServerMap>();
  auto u =
      ServermapUpdater::create(node_, node_->storage_broker(), monitor_, map, mode_, add_lease);
  if (node_->history()) node_->history()->notify_mapupdate(u->get_status());
  co_await u->update();

  const auto recoverable = map->recoverable_versions();
  const auto best = map->best_recoverable_version();
  // The order of the tests matters: `!best` comes first, so `*best` is never read when empty. The
  // last test asks for repair when fewer than n shares are available, such as 9 of 10.
  need_repair_ = !best || !map->unrecoverable_versions().empty() || recoverable.size() != 1 ||
                 std::get<0>(map->shares_available().at(*best)) < best->n;
  BadShares bad;
  // Without a recoverable version there is nothing to verify, and the flag above is already set.
  if (verify && best) {
    auto r = Retrieve::create(node_, node_->storage_broker(), map, *best, false, true);
    if (node_->history()) node_->history()->notify_retrieve(r->get_status());
    bad = co_await r->verify();
    // The flag was worked out from the map before the verify ran, so a bad share has to raise it
    // here.
    if (!bad.empty()) need_repair_ = true;
  }
  if (monitor_) monitor_->raise_if_cancelled();
  // Made after the verify because that drops bad shares from the same map: one corrupt share of
  // ten leaves nine to count.
  co_return make_check_results(*node_, *map, bad);
}

MutableCheckAndRepairer::MutableCheckAndRepairer(std::shared_ptr<MutableFileNode> node,
                                                 MonitorPtr monitor)
    : MutableChecker(std::move(node), std::move(monitor), MODE_WRITE) {}

asio::awaitable<std::shared_ptr<MutableCheckAndRepairResults>>
MutableCheckAndRepairer::check_and_repair(bool verify, bool add_lease) {
  auto pre = co_await check(verify, add_lease);
  auto out = std::make_shared<MutableCheckAndRepairResults>(pre->get_storage_index());
  out->set_pre_repair_results(pre);
  // need_repair() can be asked because check() has finished above. A read-only node cannot write
  // shares, so its file is reported on but not repaired.
  if (!need_repair() || node_->is_readonly()) co_return out;
  out->set_repair_attempted(true);
  std::exception_ptr failed;
  try {
    // The repair is not forced, so a file that needs force, such as one with two recoverable
    // versions of the same sequence number, ends in the handler below.
    auto repaired = co_await node_->repair(pre, false);
    out->set_repair_successful(repaired->get_successful());
    // Built from the map the repair returned, without another verify, so no corrupt shares are
    // listed here. The move of `repaired` has to come after both reads of it.
    out->set_post_repair_results(make_check_results(*node_, *repaired->get_servermap()));
    out->set_repair_results(std::move(repaired));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    out->set_repair_successful(false);
    out->set_repair_failure(failed);
    std::rethrow_exception(failed);
  }
  co_return out;
}

}  // namespace orvanta::mutable_
