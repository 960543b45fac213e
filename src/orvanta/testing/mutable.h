// Test helpers for mutable files on the in-process grid (grid.h): shares
// made the way a publish makes them (a real key and signature; blocks,
// block hash trees and the share hash tree over every share made here) and
// put in the publisher's order, a writeable file whose shares tests place by
// permuted position, a map update run, and a read back of a map's best
// version.
//
//   TestGrid grid({.servers = 20});
//   MutableTestFile f(grid);
//   f.put_all(ShareSpec{MDMF_VERSION, 3, 10, 999, 1000, 1});
//   auto r = start(f, std::make_shared<ServerMap>(), MODE_READ);
//
//   PublishedShare s = make_share(spec, ShareNum(2));
//   MDMFSlotWriteProxy w(write_params(spec, s.shnum, grid.server(0).get_storage_server(), si));
//   put_share(w, s);
//   auto done = grid.loop.spawn(w.finish_publishing());
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvanta/crypto/rsa.h"
#include "orvanta/interfaces.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/layout.h"
#include "orvanta/mutable/servermap.h"
#include "orvanta/storage/server.h"
#include "orvanta/testing/grid.h"
#include "orvanta/util/async_test_support.h"

namespace orvanta::testing {

// `n` bytes of a file's contents, the same for the same seed.
Bytes contents(size_t n, unsigned seed = 7);

// --- shares made here ----------------------------------------------------------------------

// The whole share as the server holds it (empty when it holds none).
Bytes share_bytes(storage::StorageServer& ss, const StorageIndex& si, ShareNum n);

SlotSecrets test_secrets();

// One 2048-bit key pair for the whole test binary (making one is slow).
const crypto::rsa::KeyPair& test_keypair();

// The encoding of one file.
struct ShareSpec {
  int version = MDMF_VERSION;
  int k = 3;
  int n = 10;
  uint64_t segsize = 0;
  uint64_t datalength = 0;
  uint64_t seqnum = 1;
};

// Everything one share of a file carries.
struct PublishedShare {
  ShareNum shnum;
  std::vector<Bytes> blocks;  // one per segment
  std::vector<Bytes> salts;   // one per segment (format 0: the IV alone)
  Bytes iv;
  std::vector<Hash> block_hash_tree;
  std::map<int, Hash> share_hash_chain;
  Bytes root_hash;
  Bytes encprivkey;
  Bytes verification_key;
  Bytes prefix;
  Bytes signature;
};

// Blocks of the right sizes for every share of `spec`, their trees, the
// share hash tree and the signature; the pieces of share `shnum`.
PublishedShare make_share(const ShareSpec& spec, ShareNum shnum, uint64_t seed = 1);

mutable_::SlotWriteParams write_params(const ShareSpec& spec, ShareNum shnum,
                                       StorageServerPtr client, const StorageIndex& si);

// Calls the puts in the publisher's order: blocks, encrypted private key,
// block hash tree, share hash chain, root hash, signature, verification key.
// The blocks are moved into the writer: a caller that moves its share in
// copies none.
template <typename Writer>
void put_share(Writer& w, PublishedShare s) {
  if constexpr (std::is_same_v<Writer, mutable_::SDMFSlotWriteProxy>) {
    if (s.blocks.empty()) w.put_salt(s.iv);
  }
  for (size_t i = 0; i < s.blocks.size(); ++i) w.put_block(std::move(s.blocks[i]), i, s.salts[i]);
  w.put_encprivkey(s.encprivkey);
  w.put_blockhashes(s.block_hash_tree);
  w.put_sharehashes(s.share_hash_chain);
  w.put_root_hash(s.root_hash);
  w.put_signature(s.signature);
  w.put_verification_key(s.verification_key);
}

// --- files on the grid ---------------------------------------------------------------------

// A writeable file of either format over one client of the grid, and the
// permuted order of its servers as grid indices.
struct MutableTestFile {
  explicit MutableTestFile(TestGrid& grid, int format = mutable_::MDMF_FORMAT, int client = 0);
  const StorageIndex& si() const { return node->get_storage_index(); }

  // Writes share `shnum` of `spec` on the server at permuted position `pos`,
  // after `damage` has had its way with the pieces; with the test secrets
  // unless `own_secrets`, which uses the node's write enabler. A write that
  // fails or is not applied fails the test.
  void put(int pos, int shnum, const ShareSpec& spec,
           const std::function<void(PublishedShare&)>& damage = {}, bool own_secrets = false);
  // Shares 0..n-1 of `spec`, one on each of the first n permuted servers.
  void put_all(const ShareSpec& spec);

  int reads(int pos) { return calls(pos, "slot_readv"); }
  int calls(int pos, const std::string& name);
  // The permuted positions of the servers that were asked.
  std::vector<int> asked();
  ServerPtr server(int pos);

  TestGrid& grid;
  int client;
  std::shared_ptr<mutable_::MutableFileNode> node;
  std::vector<int> order;
};

// A map update under way.
struct MapUpdate {
  std::shared_ptr<mutable_::ServermapUpdater> updater;
  std::shared_ptr<util::testing::Outcome<std::shared_ptr<mutable_::ServerMap>>> outcome;
};
MapUpdate start(MutableTestFile& f, std::shared_ptr<mutable_::ServerMap> map, std::string_view mode,
                bool lease = false,
                std::optional<std::pair<uint64_t, uint64_t>> range = std::nullopt);

// Runs the loop until it has been idle for a while with no CPU pool job in
// flight (the manual clock's idle test does not see them, and on a loaded
// machine one may take far longer than any fixed wait); stops early once
// `done` says so.
void settle(TestGrid& grid, const std::function<bool()>& done = {});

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
boost::asio::awaitable<Bytes> read_back(std::shared_ptr<mutable_::ServerMap> map,
                                        const ReadKey& readkey);

}  // namespace orvanta::testing
