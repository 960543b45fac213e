// Test helpers for the mutable share layouts: shares made the way a publish
// makes them (a real key and signature; blocks, block hash trees and the
// share hash tree over every share made here), and the publisher's order of
// puts. For tests only.
//
//   TestGrid grid({.servers = 1});
//   ShareSpec spec{MDMF_VERSION, 3, 10, 131073, 1000};
//   PublishedShare s = make_share(spec, ShareNum(2));
//   MDMFSlotWriteProxy w(write_params(spec, s.shnum, grid.server(0).get_storage_server(), si));
//   put_share(w, s);
//   auto r = grid.loop.spawn(w.finish_publishing());
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvanta/crypto/rsa.h"
#include "orvanta/hashtree.h"
#include "orvanta/interfaces.h"
#include "orvanta/mutable/keys.h"
#include "orvanta/mutable/layout.h"
#include "orvanta/storage/server.h"
#include "orvanta/util/hashutil.h"

namespace orvanta::mutable_::testing {

// The whole share as the server holds it (empty when it holds none).
inline Bytes share_bytes(storage::StorageServer& ss, const StorageIndex& si, ShareNum n) {
  auto got = ss.slot_readv(si, {n}, {{0, MAX_MUTABLE_SHARE_SIZE}});
  auto it = got.find(n);
  return it == got.end() ? Bytes() : it->second.at(0);
}

inline SlotSecrets test_secrets() {
  return SlotSecrets{WriteEnablerSecret(Bytes(32, 'w')), LeaseRenewSecret(Bytes(32, 'r')),
                     LeaseCancelSecret(Bytes(32, 'c'))};
}

// One 2048-bit key pair for the whole test binary (making one is slow).
inline const crypto::rsa::KeyPair& test_keypair() {
  static const crypto::rsa::KeyPair kp = crypto::rsa::create_signing_keypair(2048);
  return kp;
}

inline Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n, 0);
  for (size_t i = 0; i < n; ++i) b.set(i, static_cast<uint8_t>(rng()));
  return b;
}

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
inline PublishedShare make_share(const ShareSpec& spec, ShareNum shnum, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  const auto k = static_cast<uint64_t>(spec.k);
  uint64_t segments = 0, block = 0, tail = 0;
  if (spec.version == SDMF_VERSION) {
    segments = spec.datalength == 0 ? 0 : 1;
    block = tail = spec.segsize / k;
  } else {
    segments = (spec.datalength + spec.segsize - 1) / spec.segsize;
    block = spec.segsize / k;
    tail = tail_block_size(spec.segsize, spec.datalength, spec.k);
  }
  PublishedShare out;
  out.shnum = shnum;
  out.iv = random_bytes(rng, SALT_SIZE);
  std::vector<Bytes> salts;
  for (uint64_t s = 0; s < segments; ++s)
    salts.push_back(spec.version == SDMF_VERSION ? out.iv : random_bytes(rng, SALT_SIZE));
  std::vector<Bytes> roots;
  for (int i = 0; i < spec.n; ++i) {
    std::vector<Bytes> blocks, leaves;
    for (uint64_t s = 0; s < segments; ++s) {
      Bytes b = random_bytes(rng, s == segments - 1 ? tail : block);
      Bytes hashed = spec.version == SDMF_VERSION ? b : Bytes(salts[s]).append(b);
      leaves.push_back(util::block_hash(hashed));
      blocks.push_back(std::move(b));
    }
    HashTree tree(leaves);
    roots.push_back(tree.root());
    if (i == shnum.value()) {
      out.blocks = std::move(blocks);
      out.block_hash_tree = tree.nodes();
    }
  }
  HashTree share_tree(roots);
  for (size_t i : share_tree.needed_hashes(static_cast<size_t>(shnum.value())))
    out.share_hash_chain[static_cast<int>(i)] = share_tree[i];
  out.salts = std::move(salts);
  out.root_hash = share_tree.root();
  const auto& kp = test_keypair();
  out.encprivkey = derive_mutable_keys(kp).encprivkey;
  out.verification_key = crypto::rsa::der_string_from_verifying_key(kp.second);
  out.prefix = spec.version == SDMF_VERSION
                   ? pack_sdmf_prefix(spec.seqnum, out.root_hash, out.iv, spec.k, spec.n,
                                      spec.segsize, spec.datalength)
                   : pack_mdmf_prefix(spec.seqnum, out.root_hash, spec.k, spec.n, spec.segsize,
                                      spec.datalength);
  out.signature = crypto::rsa::sign_data(kp.first, out.prefix);
  return out;
}

inline SlotWriteParams write_params(const ShareSpec& spec, ShareNum shnum, StorageServerPtr client,
                                    const StorageIndex& si) {
  return SlotWriteParams{shnum,          std::move(client), si,
                         test_secrets(), spec.seqnum,       spec.k,
                         spec.n,         spec.segsize,      spec.datalength};
}

// Calls the puts in the publisher's order: blocks, encrypted private key,
// block hash tree, share hash chain, root hash, signature, verification key.
// The blocks are moved into the writer: a caller that moves its share in
// copies none.
template <typename Writer>
void put_share(Writer& w, PublishedShare s) {
  if constexpr (std::is_same_v<Writer, SDMFSlotWriteProxy>) {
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

}  // namespace orvanta::mutable_::testing
