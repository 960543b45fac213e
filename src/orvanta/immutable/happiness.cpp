/*
 * Decides which server each share of a file should go to, and measures how well shares are spread
 * as the size of a maximum matching between shares and servers. PeerSelector gathers the peers and
 * the shares they already hold, and get_share_placements hands that state to share_placement. That
 * function works in rounds: credit read-only holders, keep shares on writable holders, match what
 * remains to unused servers, then double up. Each round sees only what earlier rounds left, so
 * their order matters. The free functions keep no state between calls, and the matching ones all
 * rest on Matcher.
 */
#include "orvanta/immutable/happiness.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <queue>

#include "orvanta/immutable/server_selection.h"
#include "orvanta/util/base32.h"
#include "platform/structlog/action.h"

namespace orvanta::immutable {

// --- existing shares -----------------------------------------------------------------

void ExistingShares::add(const ServerId& serverid, ShareNum shnum) {
  // The size is read before the insert, so a new server gets the position its entry is about to
  // take. Entries stay in the order servers were first added, which share_placement later uses to
  // choose between holders. Adding the same pair twice changes nothing.
  auto [it, inserted] = index_.emplace(serverid, entries_.size());
  if (inserted) entries_.emplace_back(serverid, std::set<ShareNum>{});
  entries_[it->second].second.insert(shnum);
}

// An unknown server yields a shared static empty set, so the returned reference is valid in that
// case too.
const std::set<ShareNum>& ExistingShares::of(const ServerId& serverid) const {
  static const std::set<ShareNum> none;
  auto it = index_.find(serverid);
  return it == index_.end() ? none : entries_[it->second].second;
}

ShareMap ExistingShares::to_sharemap() const {
  ShareMap m;
  for (const auto& [server, shares] : entries_) {
    for (ShareNum s : shares) m[s].insert(server);
  }
  return m;
}

// --- matching ----------------------------------------------------------------------

namespace {

constexpr int UNMATCHED = -1;

// A maximum matching of a bipartite graph: left vertex i may take any right
// vertex of adj[i], preferred in the listed order. Each left vertex first
// takes its first free neighbour; augmenting paths then make the matching
// maximum. Returns the right vertex of each left one, or UNMATCHED.
class Matcher {
 public:
  // The matcher keeps a reference to the adjacency lists, so they must outlive it. Every entry in
  // them must be in the range 0 to right_count - 1, since entries index the arrays unchecked.
  Matcher(const std::vector<std::vector<int>>& adj, size_t right_count)
      : adj_(adj), left_of_(right_count, UNMATCHED), right_of_(adj.size(), UNMATCHED) {}

  std::vector<int> run() {
    for (size_t u = 0; u < adj_.size(); ++u) {
      for (int v : adj_[u]) {
        if (left_of_[v] == UNMATCHED) {
          left_of_[v] = static_cast<int>(u);
          right_of_[u] = v;
          break;
        }
      }
    }
    std::vector<char> seen(left_of_.size());
    // One pass is enough: a successful search moves matched left vertices but never frees one, and
    // a vertex whose search fails cannot gain a path later. Example: with adj {[0,1],[0]} the
    // greedy pass gives 0 to left 0 and nothing to left 1. The search from left 1 then moves left
    // 0 to 1 and takes 0, so both are matched.
    for (size_t u = 0; u < adj_.size(); ++u) {
      if (right_of_[u] != UNMATCHED || adj_[u].empty()) continue;
      std::fill(seen.begin(), seen.end(), 0);
      augment(static_cast<int>(u), seen);
    }
    return right_of_;
  }

 private:
  // Depth-first search for an augmenting path from the free left vertex u.
  // Paths alternate between left and right vertices, so their depth is at
  // most the number of left vertices (N <= 256).
  bool augment(int u, std::vector<char>& seen) {
    for (int v : adj_[u]) {
      if (seen[v]) continue;
      // Marked before the recursion, so a search visits each right vertex at most once and cannot
      // run in a circle.
      seen[v] = 1;
      if (left_of_[v] == UNMATCHED || augment(left_of_[v], seen)) {
        // Pairs are rewritten only as a successful search unwinds. A failed search leaves the
        // matching as it was, and left_of_ and right_of_ keep agreeing.
        left_of_[v] = u;
        right_of_[u] = v;
        return true;
      }
    }
    return false;
  }

  const std::vector<std::vector<int>>& adj_;
  std::vector<int> left_of_;
  std::vector<int> right_of_;
};

// The shares each server may take in a matching: a null answer means any.
using HeldBy = std::function<const std::set<ShareNum>*(const ServerId& server)>;

// The matched pairs between `shares` (ascending) and `servers`; without
// `held_by` every server may take every share. Shares are tried in
// ascending order, servers in the given order.
std::map<ShareNum, ServerId> match(const std::vector<ShareNum>& shares,
                                   const std::vector<ServerId>& servers,
                                   const HeldBy& held_by = {}) {
  std::map<ShareNum, int> index;
  for (size_t i = 0; i < shares.size(); ++i) index.emplace(shares[i], static_cast<int>(i));
  std::vector<std::vector<int>> adj(shares.size());
  // Servers form the outer loop, so each share lists its possible servers in the given order, and
  // that order is the matcher's preference.
  for (size_t j = 0; j < servers.size(); ++j) {
    const std::set<ShareNum>* held = held_by ? held_by(servers[j]) : nullptr;
    if (held == nullptr) {
      if (held_by) continue;  // the server may take nothing
      for (auto& edges : adj) edges.push_back(static_cast<int>(j));
      continue;
    }
    for (ShareNum s : *held) {
      // Held shares that are not among those being matched add no edge.
      auto it = index.find(s);
      if (it != index.end()) adj[static_cast<size_t>(it->second)].push_back(static_cast<int>(j));
    }
  }
  std::vector<int> right = Matcher(adj, servers.size()).run();
  std::map<ShareNum, ServerId> out;
  for (size_t i = 0; i < shares.size(); ++i) {
    if (right[i] != UNMATCHED) out.emplace(shares[i], servers[static_cast<size_t>(right[i])]);
  }
  return out;
}

}  // namespace

// Shares are the left vertices and servers the right, numbered as they are first seen. Each server
// counts once, however many shares it holds: sh0 on {A, B} and sh1 on {A} give 2, while three
// shares all on A give 1.
int servers_of_happiness(const ShareMap& sharemap) {
  std::map<ServerId, int> server_index;
  std::vector<std::vector<int>> adj;
  for (const auto& [share, servers] : sharemap) {
    auto& edges = adj.emplace_back();
    for (const auto& s : servers) {
      auto [it, inserted] = server_index.emplace(s, static_cast<int>(server_index.size()));
      edges.push_back(it->second);
    }
  }
  auto right = Matcher(adj, server_index.size()).run();
  return static_cast<int>(
      std::count_if(right.begin(), right.end(), [](int v) { return v != UNMATCHED; }));
}

ServerMap shares_by_server(const ShareMap& sharemap) {
  ServerMap m;
  for (const auto& [share, servers] : sharemap) {
    for (const auto& s : servers) m[s].insert(share);
  }
  return m;
}

ShareMap merge_servers(const ShareMap& sharemap,
                       const std::vector<std::shared_ptr<ServerTracker>>& trackers) {
  // Works on a copy, so the caller's map stays as it was. A server already listed for a share is
  // not counted twice, because holders are sets.
  ShareMap merged = sharemap;
  for (const auto& t : trackers) {
    for (const auto& [share, bucket] : t->buckets()) merged[share].insert(t->get_serverid());
  }
  return merged;
}

// The checks run from the most basic shortage to the mildest. With 3 needed and 7 wanted, 2
// servers give the first text, 5 servers with a happiness of 1 the second, and 8 servers with a
// happiness of 5 the third. It does not test whether the goal was missed; the caller must know
// that already.
std::string failure_message(int server_count, int needed_shares, int min_happiness,
                            int effective_happiness) {
  if (server_count < needed_shares) {
    return fmt::format(
        "shares could be placed or found on only {} server(s). We were asked to place shares on "
        "at least {} server(s) such that any {} of them have enough shares to recover the file.",
        server_count, min_happiness, needed_shares);
  }
  if (effective_happiness < needed_shares) {
    return fmt::format(
        "shares could be placed or found on {} server(s), but they are not spread out evenly "
        "enough to ensure that any {} of these servers would have enough shares to recover the "
        "file. We were asked to place shares on at least {} servers such that any {} of them have "
        "enough shares to recover the file.",
        server_count, needed_shares, min_happiness, needed_shares);
  }
  return fmt::format(
      "shares could be placed on only {} server(s) such that any {} of them have enough shares "
      "to recover the file, but we were asked to place shares on at least {} such servers.",
      effective_happiness, needed_shares, min_happiness);
}

// --- placement ---------------------------------------------------------------------

Placement share_placement(const std::vector<ServerId>& writable, const std::set<ServerId>& readonly,
                          const std::set<ShareNum>& shares, const ExistingShares& claimed) {
  // With nowhere to write, the result is empty even if read-only servers hold shares, so its
  // happiness is 0. The round robin at the end relies on this check, as it divides by the number
  // of writable servers.
  if (writable.empty()) return {};
  // Only the file's own share numbers count, whatever a server claimed.
  ExistingShares existing;
  for (const auto& [server, held] : claimed.entries()) {
    for (ShareNum s : held) {
      if (shares.contains(s)) existing.add(server, s);
    }
  }
  auto held = [&](const ServerId& server) -> const std::set<ShareNum>& {
    return existing.of(server);
  };
  std::map<ShareNum, std::optional<ServerId>> mappings;

  // Read-only servers keep credit for what they hold.
  std::vector<ServerId> ro_servers;
  std::set<ShareNum> ro_shares;
  {
    std::vector<ServerId> sorted_existing;
    for (const auto& [server, s] : existing.entries()) sorted_existing.push_back(server);
    // Sorting by id makes the choice between read-only servers independent of the order in which
    // their shares were reported.
    std::sort(sorted_existing.begin(), sorted_existing.end());
    for (const auto& server : sorted_existing) {
      if (!readonly.contains(server)) continue;
      const auto& h = held(server);
      ro_servers.push_back(server);
      ro_shares.insert(h.begin(), h.end());
    }
  }
  auto ro_match = match(std::vector<ShareNum>(ro_shares.begin(), ro_shares.end()), ro_servers,
                        [&](const ServerId& server) { return &existing.of(server); });
  std::set<ServerId> used_servers;
  std::set<ShareNum> used_shares;
  for (ShareNum s : ro_shares) mappings[s] = std::nullopt;
  for (const auto& [s, server] : ro_match) {
    mappings[s] = server;
    used_servers.insert(server);
    used_shares.insert(s);
  }

  // Writable servers keep what they hold, where the rest allows.
  std::vector<ShareNum> open;
  for (ShareNum s : shares) {
    if (!used_shares.contains(s)) open.push_back(s);
  }
  std::map<ServerId, std::set<ShareNum>> left;  // what is left of the existing shares
  // Servers whose every share is already credited to a read-only server. They sit out both
  // matching rounds but can still receive homeless shares. Example: read-only A and writable B
  // both hold only sh0. A gets the credit, B is emptied, and sh1 later lands on B as the holder
  // with the fewest shares.
  std::set<ServerId> emptied;
  for (const auto& [server, s] : existing.entries()) {
    if (used_servers.contains(server)) continue;
    std::set<ShareNum> h;
    for (ShareNum x : held(server)) {
      if (!used_shares.contains(x)) h.insert(x);
    }
    if (h.empty()) {
      emptied.insert(server);
    } else {
      left.emplace(server, std::move(h));
    }
  }
  // Keeps the caller's order, so earlier writable servers are preferred in the matches below.
  std::vector<ServerId> candidates;
  for (const auto& w : writable) {
    if (!used_servers.contains(w) && !emptied.contains(w)) candidates.push_back(w);
  }
  std::map<ShareNum, ServerId> existing_match;
  if (left.empty()) {
    existing_match = match(open, candidates);
  } else {
    existing_match =
        match(open, candidates, [&](const ServerId& server) -> const std::set<ShareNum>* {
          // A candidate that holds nothing useful gets an empty set here, so it stays unmatched
          // and is free for the next round.
          static const std::set<ShareNum> none;
          auto it = left.find(server);
          return it == left.end() ? &none : &it->second;
        });
  }
  // From here on every share of the file has an entry in mappings, which is what lets the later
  // loops find the homeless ones by their empty value.
  for (ShareNum s : open) mappings[s] = std::nullopt;
  std::set<ServerId> matched_servers;
  for (const auto& [s, server] : existing_match) {
    mappings[s] = server;
    matched_servers.insert(server);
  }

  // The remaining shares over the remaining writable servers.
  std::vector<ShareNum> rest;
  for (ShareNum s : open) {
    if (!existing_match.contains(s)) rest.push_back(s);
  }
  std::vector<ServerId> rest_servers;
  for (const auto& c : candidates) {
    if (!matched_servers.contains(c)) rest_servers.push_back(c);
  }
  // Any server may take any share here, so the first share goes to the first server and so on
  // until either list runs out.
  for (const auto& [s, server] : match(rest, rest_servers)) {
    mappings[s] = server;
  }

  // Homeless shares: where a writable server already holds them, else on
  // the writable holders with the fewest shares so far.
  std::set<ServerId> is_writable(writable.begin(), writable.end());
  std::vector<ShareNum> to_distribute;
  for (auto& [s, server] : mappings) {
    if (server) continue;
    // The first writable holder in the order of the entries wins, even if it already has another
    // share. This adds no new server but leaves the share where it is.
    for (const auto& [holder, hs] : existing.entries()) {
      if (is_writable.contains(holder) && hs.contains(s)) {
        server = holder;
        break;
      }
    }
    if (!server) to_distribute.push_back(s);
  }
  std::map<ServerId, int> placed;  // writable holders -> shares mapped to them
  for (const auto& [holder, hs] : existing.entries()) {
    if (is_writable.contains(holder)) placed.emplace(holder, 0);
  }
  // An empty queue has no top, so this step needs at least one writable holder. Each holder popped
  // below is pushed back, so the queue never runs dry.
  if (!to_distribute.empty() && !placed.empty()) {
    for (const auto& [s, server] : mappings) {
      if (server && placed.contains(*server)) ++placed[*server];
    }
    using Entry = std::pair<int, ServerId>;
    // The smallest count comes first and ties go to the lower id. With A at 1 and B at 3, two
    // shares go to A, and a third meets a tie at 3.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    for (const auto& [holder, n] : placed) queue.emplace(n, holder);
    for (ShareNum s : to_distribute) {
      auto [n, holder] = queue.top();
      queue.pop();
      mappings[s] = holder;
      queue.emplace(n + 1, std::move(holder));
    }
  }

  // Anything still open goes round robin over the writable servers.
  Placement out;
  // Shares are still open here only if no writable server holds any share of the file. Example: 10
  // shares and 3 empty servers match sh0 to sh2, then sh3 goes to the first server, sh4 to the
  // second, and sh9 to the first again.
  size_t next = 0;
  for (auto& [s, server] : mappings) {
    if (server) {
      out.emplace(s, *server);
    } else {
      out.emplace(s, writable[next++ % writable.size()]);
    }
  }
  return out;
}

// A placement gives each share one server, so counting distinct servers equals the size of the
// matching and no search is needed.
int calculate_happiness(const Placement& placement) {
  std::set<ServerId> servers;
  for (const auto& [s, server] : placement) servers.insert(server);
  return static_cast<int>(servers.size());
}

// --- peer selector -----------------------------------------------------------------

PeerSelector::PeerSelector(uint64_t num_segments, int total_shares, int needed_shares,
                           int min_happiness, const platform::structlog::Action* log_parent)
    : num_segments_(num_segments),
      total_shares_(total_shares),
      needed_shares_(needed_shares),
      min_happiness_(min_happiness),
      log_parent_(log_parent) {}

void PeerSelector::add_peer_with_share(ServerId peerid, ShareNum shnum) {
  existing_.add(peerid, shnum);
}

void PeerSelector::add_peer(ServerId peerid) {
  if (std::find(peers_.begin(), peers_.end(), peerid) == peers_.end()) {
    peers_.push_back(std::move(peerid));
  }
}

// The peer must have been added and still be writable, otherwise this throws KeyError; a second
// call for the same peer therefore throws too.
void PeerSelector::mark_readonly_peer(ServerId peerid) {
  auto it = std::find(peers_.begin(), peers_.end(), peerid);
  if (it == peers_.end()) throw KeyError(repr(peerid.bytes()));
  peers_.erase(it);
  readonly_.insert(std::move(peerid));
}

// Moves a writable or read-only peer to the bad set and ignores an unknown one. Its reported
// shares stay in existing_, but share_placement assigns shares only to writable or read-only
// servers, so they earn no credit.
void PeerSelector::mark_bad_peer(ServerId peerid) {
  auto it = std::find(peers_.begin(), peers_.end(), peerid);
  if (it != peers_.end()) {
    peers_.erase(it);
    bad_.insert(std::move(peerid));
  } else if (readonly_.erase(peerid) != 0) {
    bad_.insert(std::move(peerid));
  }
}

// Recomputes everything from the current peers and shares, so call it again after any change to
// them. The stored placement and happiness date from the last call.
Placement PeerSelector::get_share_placements() {
  std::set<ShareNum> shares;
  for (int i = 0; i < total_shares_; ++i) shares.insert(ShareNum(i));
  placement_ = share_placement(peers_, readonly_, shares, existing_);
  happiness_ = calculate_happiness(placement_);

  // Sorts a text copy for the log; peers_ itself must keep its order, since that decides
  // preference.
  auto b32_sorted = [](auto begin, auto end) {
    std::vector<std::string> ids;
    for (auto it = begin; it != end; ++it) ids.push_back(to_text(util::b2a(it->view())));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  platform::structlog::Json existing = platform::structlog::Json::object();
  // Logs the shares as reported, including numbers outside the file that share_placement filters
  // out.
  for (const auto& [server, s] : existing_.entries()) {
    std::vector<int> numbers;
    for (ShareNum x : s) numbers.push_back(x.value());
    existing[to_text(server.bytes())] = std::move(numbers);
  }
  platform::structlog::Json mappings = platform::structlog::Json::object();
  for (const auto& [s, server] : placement_) {
    mappings[to_string(s)] = to_text(util::b2a(server.view()));
  }
  platform::structlog::log_message(
      "immutable:upload:get-share-placements",
      {{"total_shares", total_shares_},
       {"peers", b32_sorted(peers_.begin(), peers_.end())},
       {"readonly_peers", b32_sorted(readonly_.begin(), readonly_.end())},
       {"existing_shares", std::move(existing)},
       {"happiness_mappings", std::move(mappings)},
       {"happiness", happiness_}},
      log_parent_);
  return placement_;
}

}  // namespace orvanta::immutable
