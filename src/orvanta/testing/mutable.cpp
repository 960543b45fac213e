/*
 * Makes signed mutable shares, writes them to a test grid, and maps and reads mutable files there.
 * make_share fills a share with random blocks and builds the hash trees, prefix and signature over
 * them; MutableTestFile::put may damage the result before it writes it through the slot proxy of
 * its format. All shares and caps use the one key pair of test_keypair, which is what lets a node
 * verify the shares made here. start launches a map update, settle waits for it, and read_back
 * decrypts the best version the map found.
 */
#include "orvanta/testing/mutable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "orvanta/codec.h"
#include "orvanta/crypto/aes.h"
#include "orvanta/hashtree.h"
#include "orvanta/mutable/keys.h"
#include "orvanta/uri.h"
#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/hashutil.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::testing {

// Keeps the low byte of each number drawn. The standard fixes the sequence of mt19937, so a seed
// gives the same bytes on every platform.
Bytes contents(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n, 0);
  for (size_t i = 0; i < n; ++i) b.set(i, static_cast<uint8_t>(rng()));
  return b;
}

using namespace mutable_;

// --- shares made here ----------------------------------------------------------------------

Bytes share_bytes(storage::StorageServer& ss, const StorageIndex& si, ShareNum n) {
  // Reads the share as one range, so at(0) holds all of it. A missing share gives empty bytes, not
  // an error.
  auto got = ss.slot_readv(si, {n}, {{0, MAX_MUTABLE_SHARE_SIZE}});
  auto it = got.find(n);
  return it == got.end() ? Bytes() : it->second.at(0);
}

SlotSecrets test_secrets() {
  return SlotSecrets{WriteEnablerSecret(Bytes(32, 'w')), LeaseRenewSecret(Bytes(32, 'r')),
                     LeaseCancelSecret(Bytes(32, 'c'))};
}

const crypto::rsa::KeyPair& test_keypair() {
  // Made on the first call and kept for the whole process, since generating an RSA key is slow.
  static const crypto::rsa::KeyPair kp = crypto::rsa::create_signing_keypair(2048);
  return kp;
}

// Draws the blocks of all n shares, not just the one wanted, because the root hash depends on
// every share. Calls with the same spec and seed draw the same sequence whatever shnum is, so
// their shares carry the same root and belong to one version. The blocks are random and not an
// encoding of any text, so they verify but do not decode to meaningful contents.
PublishedShare make_share(const ShareSpec& spec, ShareNum shnum, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto k = static_cast<uint64_t>(spec.k);
  uint64_t segments = 0, block = 0, tail = 0;
  // SDMF has one segment, or none when empty, so its tail block is the ordinary block. MDMF rounds
  // up: 10 bytes in segments of 6 give (10 + 5) / 6 = 2. segsize must not be 0 there.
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
      // An MDMF leaf covers the salt and the block, as the MDMF prefix below carries no salt. In
      // SDMF the one salt is the IV, which the signed prefix contains, so the leaf covers the
      // block alone.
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
  out.encprivkey = derive_mutable_keys(kp).encprivkey.bytes();
  out.verification_key = crypto::rsa::der_string_from_verifying_key(kp.second);
  // Needs the final root hash, so it follows the share tree. The signature covers exactly these
  // bytes, and changing the prefix afterwards invalidates it.
  out.prefix = spec.version == SDMF_VERSION
                   ? pack_sdmf_prefix(spec.seqnum, out.root_hash, out.iv, spec.k, spec.n,
                                      spec.segsize, spec.datalength)
                   : pack_mdmf_prefix(spec.seqnum, out.root_hash, spec.k, spec.n, spec.segsize,
                                      spec.datalength);
  out.signature = crypto::rsa::sign_data(kp.first, out.prefix);
  return out;
}

SlotWriteParams write_params(const ShareSpec& spec, ShareNum shnum, StorageServerPtr client,
                             const StorageIndex& si) {
  return SlotWriteParams{shnum,          std::move(client), si,
                         test_secrets(), spec.seqnum,       spec.k,
                         spec.n,         spec.segsize,      spec.datalength};
}

// --- files on the grid ---------------------------------------------------------------------

MutableTestFile::MutableTestFile(TestGrid& grid, int format, int client)
    : grid(grid), client(client) {
  // The keys are those make_share signs with, so the cap's fingerprint fits its shares. Any format
  // other than MDMF_FORMAT gives an SDMF cap.
  const MutableKeys keys = derive_mutable_keys(test_keypair());
  URIPtr cap = format == mutable_::MDMF_FORMAT
                   ? URIPtr(std::make_shared<WriteableMDMFFileURI>(keys.writekey, keys.fingerprint))
                   : URIPtr(std::make_shared<WriteableSSKFileURI>(keys.writekey, keys.fingerprint));
  node = std::make_shared<MutableFileNode>(
      grid.broker(client), std::make_shared<SecretHolder>(Bytes(32, 'l'), Bytes(32, 'c')),
      ClientEncodingParameters{.k = 3, .n = 10}, nullptr, grid.loop.clock);
  node->init_from_cap(cap);
  // order maps a permuted position to a grid server index, as this client sees it. The other
  // methods take positions and translate them through it.
  for (const auto& s : grid.broker(client)->get_servers_for_psi(si()))
    order.push_back(std::dynamic_pointer_cast<ServerRecord>(s)->index());
}

void MutableTestFile::put(int pos, int shnum, const ShareSpec& spec,
                          const std::function<void(PublishedShare&)>& damage, bool own_secrets) {
  // The sequence number doubles as the seed, so shares put separately from one spec agree on the
  // root hash. damage runs after hashing and signing, so what it changes no longer fits them.
  PublishedShare s = make_share(spec, ShareNum(shnum), spec.seqnum);
  if (damage) damage(s);
  auto params = write_params(spec, ShareNum(shnum),
                             grid.server(order.at(pos), client).get_storage_server(), si());
  // Replaces the fixed test secrets with those the node derives for this server, so the share is
  // stored as if the node had written it.
  if (own_secrets) {
    const ServerPtr srv = server(pos);
    params.secrets = SlotSecrets{node->get_write_enabler(*srv), node->get_renewal_secret(*srv),
                                 node->get_cancel_secret(*srv)};
  }
  // The lambda is kept in a variable because a coroutine reaches the captures through the lambda
  // object, which must outlive it.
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
  // A failed ASSERT_TRUE returns from put alone, so put_all goes on with the remaining shares.
  ASSERT_TRUE(r->ok()) << r->text();
  ASSERT_TRUE(*r->value);
}

void MutableTestFile::put_all(const ShareSpec& spec) {
  // Share i goes to position i, so the grid needs at least n servers; order.at throws otherwise.
  for (int i = 0; i < spec.n; ++i) put(i, i, spec);
}

int MutableTestFile::calls(int pos, const std::string& name) {
  return grid.server(order.at(pos), client).counters.calls[name];
}

// The positions come out in ascending order, which need not be the order in which the servers were
// asked.
std::vector<int> MutableTestFile::asked() {
  std::vector<int> out;
  for (int pos = 0; pos < grid.size(); ++pos)
    if (reads(pos) > 0) out.push_back(pos);
  return out;
}

ServerPtr MutableTestFile::server(int pos) {
  return grid.broker(client)->servers.at(static_cast<size_t>(order.at(pos)));
}

// Returns the updater with its outcome and does not settle, so a test can act while the update is
// still pending.
MapUpdate start(MutableTestFile& f, std::shared_ptr<ServerMap> map, std::string_view mode,
                bool lease, std::optional<std::pair<uint64_t, uint64_t>> range) {
  auto u = ServermapUpdater::create(f.node, f.grid.broker(f.client), nullptr, std::move(map), mode,
                                    lease, range);
  return {u, f.grid.loop.spawn(u->update())};
}

// Stops after four rounds in a row in which no handler ran and no pool job was left, or as soon as
// done returns true. One handler in the fourth round sets the count back to 0. Each quiet round
// waits up to 50 ms of real time, so going quiet takes about 200 ms; a done condition avoids that
// wait. The last call runs what is ready even after an early stop.
void settle(TestGrid& grid, const std::function<bool()>& done) {
  int quiet = 0;
  while (quiet < 4 && !(done && done())) {
    size_t ran = platform::clock::run_until_idle(grid.loop.io);
    ran += grid.loop.io.run_one_for(std::chrono::milliseconds(50));
    quiet = ran || util::cpu_pool().jobs_in_flight() > 0 ? 0 : quiet + 1;
  }
  platform::clock::run_until_idle(grid.loop.io);
}

boost::asio::awaitable<Bytes> read_back(std::shared_ptr<ServerMap> map, const ReadKey& readkey) {
  auto best = map->best_recoverable_version();
  if (!best) throw UnrecoverableFileError("no recoverable versions");
  std::map<int, std::shared_ptr<MDMFSlotReadProxy>> readers;
  for (const auto& [key, v] : map->get_known_shares()) {
    // Skips other versions and further copies of a share number already held, since decoding needs
    // k different shares.
    if (v.first != *best || readers.contains(key.second)) continue;
    readers[key.second] = std::make_shared<MDMFSlotReadProxy>(
        key.first->get_storage_server(), StorageIndex(util::ssk_storage_index_hash(readkey.view())),
        ShareNum(key.second));
    if (static_cast<int>(readers.size()) == best->k) break;
  }
  Bytes out;
  // Rounds up, and a segment size of 0 gives no segments and so an empty result.
  const uint64_t segs = best->segsize ? (best->datalength + best->segsize - 1) / best->segsize : 0;
  for (uint64_t seg = 0; seg < segs; ++seg) {
    std::vector<Bytes> blocks;
    std::vector<int> nums;
    Bytes salt;
    for (auto& [shnum, r] : readers) {
      auto [block, s] = co_await r->get_block_and_salt(seg);
      blocks.push_back(std::move(block));
      // nums must stay in step with blocks, as it tells the decoder which share each block came
      // from.
      nums.push_back(shnum);
      salt = s;
    }
    Bytes joined;
    for (auto& piece : erasure_decode(best->k, best->n, std::move(blocks), nums))
      joined.append(piece);
    // Decoding yields whole pieces, so padding is cut off before decryption. With 10 bytes in
    // segments of 6, the last segment keeps 10 - 6 = 4.
    const uint64_t size = seg == segs - 1 ? best->datalength - seg * best->segsize : best->segsize;
    joined.resize(static_cast<size_t>(size));
    // The key depends on the segment's salt, so each segment gets its own decryptor.
    auto dec = crypto::aes::create_decryptor(segment_key(salt, readkey));
    out.append(crypto::aes::decrypt_data(dec, joined));
  }
  co_return out;
}

}  // namespace orvanta::testing
