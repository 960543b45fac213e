// Share placement and servers-of-happiness for 256 shares over 512 servers
// (the largest N an upload may have, with the 2N candidates it may ask),
// against the goal of 100 ms and against a raw limit measured in the same
// run: one pass that builds the adjacency lists of the complete
// share-by-server graph, the least work any placement over it must do.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "orvanta/immutable/happiness.h"

namespace {

using orvanta::ServerId;
using orvanta::ShareNum;
namespace imm = orvanta::immutable;

constexpr int N = 256;
constexpr int SERVERS = 512;
constexpr double GOAL = 0.100;

std::vector<ServerId> server_ids() {
  std::vector<ServerId> ids;
  for (int i = 0; i < SERVERS; ++i) {
    ids.emplace_back(orvanta::to_bytes("v0-server-" + std::to_string(1000 + i)));
  }
  return ids;
}

std::set<ShareNum> all_shares() {
  std::set<ShareNum> s;
  for (int i = 0; i < N; ++i) s.insert(ShareNum(i));
  return s;
}

double raw_edges() {
  std::vector<std::vector<int>> adj;
  return bench::best_of(5, [&] {
    adj.assign(N, {});
    for (int s = 0; s < N; ++s) {
      adj[s].reserve(SERVERS);
      for (int j = 0; j < SERVERS; ++j) adj[s].push_back(j);
    }
  });
}

void report(const char* name, double seconds, double raw) {
  std::printf("%-52s %8.3f ms  goal/ours %7.1f  ours/raw edge pass %6.1f\n", name, seconds * 1e3,
              GOAL / seconds, seconds / raw);
}

}  // namespace

int main() {
  const auto ids = server_ids();
  const auto shares = all_shares();
  const double raw = raw_edges();
  std::printf("raw pass over %d x %d edges: %.3f ms\n", N, SERVERS, raw * 1e3);
  std::mt19937 rng(7);

  {
    imm::ExistingShares none;
    imm::Placement p;
    double t = bench::best_of(5, [&] { p = imm::share_placement(ids, {}, shares, none); });
    if (imm::calculate_happiness(p) != N) std::printf("unexpected happiness\n");
    report("placement, empty grid", t, raw);
  }
  {
    // Half the servers hold one or two shares each, some of them doubled up;
    // 32 read-only servers hold shares too.
    imm::ExistingShares existing;
    std::set<ServerId> readonly;
    for (int i = 0; i < SERVERS; i += 2) {
      existing.add(ids[i], ShareNum((i * 7) % N));
      if (i % 6 == 0) existing.add(ids[i], ShareNum((i * 13 + 5) % N));
    }
    for (int i = 1; i < 64; i += 2) {
      readonly.insert(ids[i]);
      existing.add(ids[i], ShareNum(i % N));
    }
    std::vector<ServerId> writable;
    for (const auto& id : ids) {
      if (!readonly.contains(id)) writable.push_back(id);
    }
    double t =
        bench::best_of(5, [&] { imm::share_placement(writable, readonly, shares, existing); });
    report("placement, scattered existing and read-only shares", t, raw);
  }
  {
    // Every server claims 64 random shares: a dense graph for the matchings.
    imm::ExistingShares existing;
    std::uniform_int_distribution<int> pick(0, N - 1);
    for (const auto& id : ids) {
      for (int j = 0; j < 64; ++j) existing.add(id, ShareNum(pick(rng)));
    }
    double t = bench::best_of(5, [&] { imm::share_placement(ids, {}, shares, existing); });
    report("placement, every server claiming 64 shares", t, raw);
  }
  {
    // Each share on four random servers, the others on none: happiness of
    // the merged sharemap an upload checks after every round.
    imm::ShareMap map;
    std::uniform_int_distribution<int> pick(0, SERVERS - 1);
    for (int s = 0; s < N; ++s) {
      for (int j = 0; j < 4; ++j) map[ShareNum(s)].insert(ids[pick(rng)]);
    }
    int h = 0;
    double t = bench::best_of(5, [&] { h = imm::servers_of_happiness(map); });
    report(("servers_of_happiness, 4 servers per share (" + std::to_string(h) + ")").c_str(), t,
           raw);
  }
  {
    // The worst case for a matching: every share on every server.
    imm::ShareMap map;
    for (int s = 0; s < N; ++s) map[ShareNum(s)] = std::set<ServerId>(ids.begin(), ids.end());
    double t = bench::best_of(5, [&] { imm::servers_of_happiness(map); });
    report("servers_of_happiness, every share on every server", t, raw);
  }
  return 0;
}
