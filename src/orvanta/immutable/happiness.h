// Servers-of-happiness: how well a file's shares are spread over servers,
// and where new shares should go.
//
// The happiness of a sharemap (share number -> servers holding it) is the
// size of a maximum matching between servers and shares: the number of
// distinct servers that can each be credited with a distinct share. An
// upload succeeds only when that reaches its `happy` target.
//
// share_placement decides, for every share number, the one server that
// should hold it: first crediting read-only servers with shares they
// already hold, then writable servers with theirs, then matching the
// remaining shares to the remaining writable servers, and only then doubling
// up. PeerSelector keeps what an upload learns about servers and asks for
// placements.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/interfaces.h"

namespace platform::structlog {
class Action;
}

namespace orvanta::immutable {

class ServerTracker;

// Share number -> server ids that hold (or will hold) it.
using ShareMap = std::map<ShareNum, std::set<ServerId>>;
// Server id -> share numbers.
using ServerMap = std::map<ServerId, std::set<ShareNum>>;
// Share number -> the one server id chosen for it.
using Placement = std::map<ShareNum, ServerId>;

// Server id -> share numbers, in the order the servers were first recorded.
class ExistingShares {
 public:
  void add(const ServerId& serverid, ShareNum shnum);
  // The shares recorded for a server (empty when none).
  const std::set<ShareNum>& of(const ServerId& serverid) const;
  bool contains(const ServerId& serverid) const { return index_.contains(serverid); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<ServerId, std::set<ShareNum>>>& entries() const { return entries_; }
  ShareMap to_sharemap() const;

 private:
  std::vector<std::pair<ServerId, std::set<ShareNum>>> entries_;
  std::map<ServerId, size_t> index_;
};

// The size of a maximum matching between the servers and the shares of the
// sharemap; 0 for an empty one.
int servers_of_happiness(const ShareMap& sharemap);

ServerMap shares_by_server(const ShareMap& sharemap);

// A copy of the sharemap with every bucket of every tracker also credited to
// the tracker's server.
ShareMap merge_servers(const ShareMap& sharemap,
                       const std::vector<std::shared_ptr<ServerTracker>>& trackers = {});

// Why an upload or check is unhappy, from the number of servers holding
// shares, k, the happiness target and the happiness achieved.
std::string failure_message(int server_count, int needed_shares, int min_happiness,
                            int effective_happiness);

// The server for each of `shares`: see the file comment. `writable` is in
// the order its round robin follows (the broker's permuted order).
// Every share is placed when `writable` is non-empty; none otherwise.
Placement share_placement(const std::vector<ServerId>& writable, const std::set<ServerId>& readonly,
                          const std::set<ShareNum>& shares, const ExistingShares& claimed);

// The number of distinct servers in a placement.
int calculate_happiness(const Placement& placement);

// What one upload knows about its candidate servers.
class PeerSelector : public IPeerSelector {
 public:
  PeerSelector(uint64_t num_segments, int total_shares, int needed_shares, int min_happiness,
               const platform::structlog::Action* log_parent = nullptr);

  void add_peer_with_share(ServerId peerid, ShareNum shnum) override;
  // Candidates keep the order in which they were added.
  void add_peer(ServerId peerid) override;
  // KeyError unless the peer is a candidate.
  void mark_readonly_peer(ServerId peerid) override;
  void mark_bad_peer(ServerId peerid) override;
  // Places all N shares over the writable and read-only peers; logs
  // "immutable:upload:get-share-placements".
  Placement get_share_placements() override;
  ShareMap get_sharemap_of_preexisting_shares() const { return existing_.to_sharemap(); }

  const std::vector<ServerId>& peers() const { return peers_; }
  const std::set<ServerId>& readonly_peers() const { return readonly_; }
  const std::set<ServerId>& bad_peers() const { return bad_; }
  const ExistingShares& existing_shares() const { return existing_; }
  // Of the last placement.
  int happiness() const { return happiness_; }

 private:
  uint64_t num_segments_;
  int total_shares_;
  int needed_shares_;
  int min_happiness_;
  const platform::structlog::Action* log_parent_;
  std::vector<ServerId> peers_;
  std::set<ServerId> readonly_;
  std::set<ServerId> bad_;
  ExistingShares existing_;
  Placement placement_;
  int happiness_ = 0;
};

}  // namespace orvanta::immutable
