// Test helpers for mutable files on the in-process grid: a writeable file
// whose shares tests place by permuted position, and an updater run. For
// tests only.
//
//   TestGrid grid({.servers = 20});
//   File f(grid);
//   f.put_all(ShareSpec{MDMF_VERSION, 3, 10, 999, 1000, 1});
//   auto r = start(f, std::make_shared<ServerMap>(), MODE_READ);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/codec.h"
#include "orvanta/crypto/aes.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/keys.h"
#include "orvanta/mutable/servermap.h"
#include "orvanta/mutable/slot_test_support.h"
#include "orvanta/testing/grid.h"
#include "orvanta/uri.h"
#include "orvanta/util/cputhreadpool.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::mutable_::testing {

using orvanta::testing::GridServer;
using orvanta::testing::TestGrid;

// A writeable file of either format over the grid's first client, and the
// permuted order of its servers as grid indices.
struct File {
  explicit File(TestGrid& grid, int format = MDMF_FORMAT, int client = 0)
      : grid(grid), client(client) {
    const MutableKeys keys = derive_mutable_keys(test_keypair());
    URIPtr cap =
        format == MDMF_FORMAT
            ? URIPtr(std::make_shared<WriteableMDMFFileURI>(keys.writekey, keys.fingerprint))
            : URIPtr(std::make_shared<WriteableSSKFileURI>(keys.writekey, keys.fingerprint));
    node = std::make_shared<MutableFileNode>(
        grid.broker(client), std::make_shared<SecretHolder>(Bytes(32, 'l'), Bytes(32, 'c')),
        std::map<std::string, int>{{"k", 3}, {"n", 10}}, nullptr, grid.loop.clock);
    node->init_from_cap(cap);
    for (const auto& s : grid.broker(client)->get_servers_for_psi(si().bytes()))
      order.push_back(std::dynamic_pointer_cast<GridServer>(s)->index());
  }
  const StorageIndex& si() const { return node->get_storage_index(); }

  // Writes share `shnum` of `spec` on the server at permuted position `pos`,
  // after `damage` has had its way with the pieces; with the test secrets
  // unless `own_secrets`, which uses the node's write enabler.
  void put(int pos, int shnum, const ShareSpec& spec,
           const std::function<void(PublishedShare&)>& damage = {}, bool own_secrets = false) {
    PublishedShare s = make_share(spec, ShareNum(shnum), spec.seqnum);
    if (damage) damage(s);
    auto params = write_params(spec, ShareNum(shnum),
                               grid.server(order.at(pos), client).get_storage_server(), si());
    if (own_secrets) {
      const ServerPtr srv = server(pos);
      params.secrets = SlotSecrets{node->get_write_enabler(*srv), node->get_renewal_secret(*srv),
                                   node->get_cancel_secret(*srv)};
    }
    auto run = [&]() -> boost::asio::awaitable<bool> {
      if (spec.version == SDMF_VERSION) {
        SDMFSlotWriteProxy w(params);
        put_share(w, s);
        co_return (co_await w.finish_publishing()).applied;
      }
      MDMFSlotWriteProxy w(params);
      put_share(w, s);
      co_return (co_await w.finish_publishing()).applied;
    };
    auto r = grid.loop.spawn(run());
    ASSERT_TRUE(r->ok()) << r->text();
    ASSERT_TRUE(*r->value);
  }
  // Shares 0..n-1 of `spec`, one on each of the first n permuted servers.
  void put_all(const ShareSpec& spec) {
    for (int i = 0; i < spec.n; ++i) put(i, i, spec);
  }

  int reads(int pos) { return calls(pos, "slot_readv"); }
  int calls(int pos, const std::string& name) {
    return grid.server(order.at(pos), client).counters.calls[name];
  }
  // The permuted positions of the servers that were asked.
  std::vector<int> asked() {
    std::vector<int> out;
    for (int pos = 0; pos < grid.size(); ++pos)
      if (reads(pos) > 0) out.push_back(pos);
    return out;
  }
  ServerPtr server(int pos) {
    return grid.broker(client)->servers.at(static_cast<size_t>(order.at(pos)));
  }

  TestGrid& grid;
  int client;
  std::shared_ptr<MutableFileNode> node;
  std::vector<int> order;
};

struct Run {
  std::shared_ptr<ServermapUpdater> updater;
  std::shared_ptr<util::testing::Outcome<std::shared_ptr<ServerMap>>> outcome;
};
inline Run start(File& f, std::shared_ptr<ServerMap> map, std::string_view mode, bool lease = false,
                 std::optional<std::pair<uint64_t, uint64_t>> range = std::nullopt) {
  auto u = ServermapUpdater::create(f.node, f.grid.broker(f.client), nullptr, std::move(map), mode,
                                    lease, range);
  return {u, f.grid.loop.spawn(u->update())};
}

// Runs the loop until it has been idle for a while with no CPU pool job in
// flight (the manual clock's idle test does not see them, and on a loaded
// machine one may take far longer than any fixed wait); stops early once
// `done` says so.
inline void settle(TestGrid& grid, const std::function<bool()>& done = {}) {
  int quiet = 0;
  while (quiet < 4 && !(done && done())) {
    size_t ran = platform::clock::run_until_idle(grid.loop.io);
    ran += grid.loop.io.run_one_for(std::chrono::milliseconds(50));
    quiet = ran || util::cpu_pool().jobs_in_flight() > 0 ? 0 : quiet + 1;
  }
  platform::clock::run_until_idle(grid.loop.io);
}

// Spawns `op` and settles until it is done or nothing moves.
template <typename T>
std::shared_ptr<util::testing::Outcome<T>> go(TestGrid& grid, boost::asio::awaitable<T> op) {
  auto out = grid.loop.spawn(std::move(op));
  settle(grid, [out] { return out->done; });
  return out;
}

// The contents of the map's best recoverable version, decoded and
// decrypted from the first k distinct shares the map knows (the map's own
// updater has checked their signatures; this checks what was encoded).
inline boost::asio::awaitable<Bytes> read_back(std::shared_ptr<ServerMap> map, Bytes readkey) {
  auto best = map->best_recoverable_version();
  if (!best) throw UnrecoverableFileError("no recoverable versions");
  std::map<int, std::shared_ptr<MDMFSlotReadProxy>> readers;
  for (const auto& [key, v] : map->get_known_shares()) {
    if (v.first != *best || readers.contains(key.second)) continue;
    readers[key.second] = std::make_shared<MDMFSlotReadProxy>(
        key.first->get_storage_server(), StorageIndex(util::ssk_storage_index_hash(readkey)),
        ShareNum(key.second));
    if (static_cast<int>(readers.size()) == best->k) break;
  }
  Bytes out;
  const uint64_t segs = best->segsize ? (best->datalength + best->segsize - 1) / best->segsize : 0;
  for (uint64_t seg = 0; seg < segs; ++seg) {
    std::vector<Bytes> blocks;
    std::vector<int> nums;
    Bytes salt;
    for (auto& [shnum, r] : readers) {
      auto [block, s] = co_await r->get_block_and_salt(seg);
      blocks.push_back(std::move(block));
      nums.push_back(shnum);
      salt = s;
    }
    Bytes joined;
    for (auto& piece : erasure_decode(best->k, best->n, std::move(blocks), nums))
      joined.append(piece);
    const uint64_t size = seg == segs - 1 ? best->datalength - seg * best->segsize : best->segsize;
    joined.resize(static_cast<size_t>(size));
    auto dec = crypto::aes::create_decryptor(segment_key(salt, readkey));
    out.append(crypto::aes::decrypt_data(dec, joined));
  }
  co_return out;
}

}  // namespace orvanta::mutable_::testing
