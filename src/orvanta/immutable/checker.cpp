/*
 * Finds which shares of an immutable file the servers hold and, when verifying, proves them
 * against the capability. Checker::start runs check_server for its servers together, and
 * check_server in turn runs verify_share for the shares it is told of; outcomes come back as
 * values and are merged into tally_ after the gathering ends, and results_of turns that tally into
 * the report. Within one share the extension block comes first, because its sizes and root hashes
 * set up the trees that later prove the blocks. Faults travel as exceptions up to verify_share,
 * where share_fault decides whether they cost one share or the whole check.
 */
#include "orvanta/immutable/checker.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvanta/codec.h"
#include "orvanta/immutable/happiness.h"
#include "orvanta/storage/failure.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/log.h"
#include "orvanta/util/mathutil.h"
#include "platform/rpc/errors.h"

namespace orvanta::immutable {

namespace asio = boost::asio;

namespace {

constexpr const char* CHECKER_FACILITY = "quarn.immutable.checker";

std::string b32(BytesView b) { return to_text(util::b2a(b)); }

// What became of one share's verification.
enum class Reason { none, corrupt, incompatible, disconnect, failure };

// Carries its own share number, so check_server can sort outcomes into sets without relying on the
// order in which they were gathered.
struct ShareOutcome {
  ShareNum shnum;
  Reason reason = Reason::none;
};

// A share fault, or none for an error that must fail the whole check.
std::optional<Reason> share_fault(std::exception_ptr e) {
  switch (storage::classify(e)) {
    case storage::Failure::lost_connection:
      return Reason::disconnect;
    case storage::Failure::remote_failure:
      return Reason::failure;
    case storage::Failure::local_fault:
      // A local fault may still be a verdict on the share's data, so it goes on to be sorted by
      // exception type below.
      break;
  }
  try {
    std::rethrow_exception(e);
  } catch (const ShareVersionIncompatible&) {
    return Reason::incompatible;
  } catch (const LayoutInvalid&) {  // RidiculouslyLargeURIExtensionBlock too
    return Reason::corrupt;
  } catch (const BadOrMissingHash&) {
    return Reason::corrupt;
  } catch (const BadURIExtensionHashValue&) {
    return Reason::corrupt;
  } catch (...) {
    // BadURIExtension, and UnsupportedErasureCodec with it, ends up here although its sibling
    // BadURIExtensionHashValue counts as corruption. By the time it is thrown the block has
    // matched the capability's hash, so the contradiction lies in the file's own encoding and not
    // in this copy of the share.
    return std::nullopt;
  }
}

// Absent and wrongly typed values both throw, so callers must test contains() first for a field
// that is optional.
uint64_t get_int(const ExtensionMap& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !std::holds_alternative<uint64_t>(it->second)) {
    throw BadURIExtension(fmt::format("missing or non-integer {}", key));
  }
  return std::get<uint64_t>(it->second);
}

// Null means absent, while a value of another type throws. The pointer looks into the map, so it
// must not outlive `d`; validate_extension copies what it keeps.
const Bytes* find_bytes(const ExtensionMap& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return nullptr;
  if (!std::holds_alternative<Bytes>(it->second)) {
    throw BadURIExtension(fmt::format("non-bytes {}", key));
  }
  return &std::get<Bytes>(it->second);
}

// The field may be absent, but if present its three numbers must equal the derived ones. With a
// segment size of 300, k = 3 and n = 10 the wanted text is "300-3-10". The comparison is made on
// the parsed numbers, and the text form serves the error messages.
void check_params(const ExtensionMap& d, const char* key, uint64_t segsize, uint64_t k,
                  uint64_t n) {
  const Bytes* text = find_bytes(d, key);
  if (text == nullptr) return;
  const std::string wanted = fmt::format("{}-{}-{}", segsize, k, n);
  CodecParams p;
  try {
    p = parse_params(text->as_chars());
  } catch (const Error&) {
    throw BadURIExtension(fmt::format("inconsistent erasure code params: {} is {}, not {}", key,
                                      repr(*text), wanted));
  }
  if (p.data_size != segsize || static_cast<uint64_t>(p.k) != k ||
      static_cast<uint64_t>(p.n) != n) {
    throw BadURIExtension(fmt::format("inconsistent erasure code params: {} is {}-{}-{}, not {}",
                                      key, p.data_size, p.k, p.n, wanted));
  }
}

// Turns tree faults into BadOrMissingHash.
template <typename F>
void proving(const char* what, F&& f) {
  // Just these two exception types are translated; anything else passes through unchanged and
  // share_fault then judges it by its own type. The callable is a plain function, so callers do
  // their awaiting outside it.
  try {
    f();
  } catch (const BadHashError& e) {  // NotEnoughHashesError too
    throw BadOrMissingHash(fmt::format("{}: {}", what, e.what()));
  } catch (const IndexError& e) {
    throw BadOrMissingHash(fmt::format("{}: {}", what, e.what()));
  }
}

}  // namespace

// --- the extension block ----------------------------------------------------------

ValidatedExtension validate_extension(BytesView ueb, const CHKFileVerifierURI& cap) {
  ExtensionMap d;
  try {
    d = unpack_extension(ueb);
  } catch (const Error& e) {
    throw BadURIExtension(std::string("unparseable extension block: ") + e.what());
  }
  const uint64_t k = cap.needed_shares;
  const uint64_t n = cap.total_shares;
  // k divides several sizes below, so zero has to be refused before the first division.
  if (k == 0) throw BadURIExtension("the capability needs 0 shares");
  ValidatedExtension v;
  v.segment_size = get_int(d, "segment_size");
  // The segment size comes from the block and is used as a divisor and modulus next. Refusing zero
  // also keeps block_size at 1 or more, which get_block relies on for its own remainder.
  if (v.segment_size == 0) throw BadURIExtension("segment size 0");
  // For a file of 1000 bytes with k = 3 and a segment size of 300: share_size is 334, block_size
  // is 100 and num_segments is 4. The tail holds 1000 % 300 = 100 bytes, padded to 34 * 3 = 102. A
  // share is then three blocks of 100 bytes and one of 34, which adds up to the 334.
  v.share_size = util::div_ceil(cap.size, k);
  v.block_size = util::div_ceil(v.segment_size, k);
  v.num_segments = util::div_ceil(cap.size, v.segment_size);
  v.tail_data_size = cap.size % v.segment_size;
  // A file that is an exact multiple of the segment size has a full last segment, not an empty
  // one: 900 bytes in segments of 300 leave remainder 0, so the tail is 300.
  if (v.tail_data_size == 0) v.tail_data_size = v.segment_size;
  v.tail_segment_size = util::div_ceil(v.tail_data_size, k) * k;

  // The two root hashes are mandatory, like segment_size, because the share and ciphertext trees
  // are anchored on them. The remaining fields may be missing, but are checked when present.
  const Bytes* root = find_bytes(d, "crypttext_root_hash");
  if (root == nullptr) throw BadURIExtension("missing crypttext_root_hash");
  v.crypttext_root_hash = *root;
  const Bytes* share_root = find_bytes(d, "share_root_hash");
  if (share_root == nullptr) throw BadURIExtension("missing share_root_hash");
  v.share_root_hash = *share_root;
  if (const Bytes* h = find_bytes(d, "crypttext_hash")) {
    if (h->size() != util::CRYPTO_VAL_SIZE) {
      throw BadURIExtension(fmt::format("crypttext_hash is {} bytes long", h->size()));
    }
    v.crypttext_hash = *h;
  }
  // A block that names no codec is accepted; only a different name is refused.
  if (const Bytes* codec = find_bytes(d, "codec_name"); codec && *codec != "crs"_b) {
    throw UnsupportedErasureCodec(std::string(codec->as_chars()));
  }
  check_params(d, "codec_params", v.segment_size, k, n);
  // The tail is compared by its padded size, not by its data size: in the example above that is
  // 102-3-10, not 100-3-10.
  check_params(d, "tail_codec_params", v.tail_segment_size, k, n);
  // The fields from here on repeat what the capability already fixes or what was derived from it.
  // The derived value is the one kept, and a differing copy rejects the block.
  if (d.contains("num_segments") && get_int(d, "num_segments") != v.num_segments) {
    throw BadURIExtension(fmt::format(
        "inconsistent num_segments: size: {}, segment_size: {}, computed_num_segments: {}, "
        "ueb_num_segments: {}",
        cap.size, v.segment_size, v.num_segments, get_int(d, "num_segments")));
  }
  if (d.contains("size") && get_int(d, "size") != cap.size) {
    throw BadURIExtension(
        fmt::format("inconsistent size: URI size: {}, UEB size: {}", cap.size, get_int(d, "size")));
  }
  if (d.contains("needed_shares") && get_int(d, "needed_shares") != k) {
    throw BadURIExtension(
        fmt::format("inconsistent needed shares: URI needed shares: {}, UEB needed shares: {}", k,
                    get_int(d, "needed_shares")));
  }
  if (d.contains("total_shares") && get_int(d, "total_shares") != n) {
    throw BadURIExtension(
        fmt::format("inconsistent total shares: URI total shares: {}, UEB total shares: {}", n,
                    get_int(d, "total_shares")));
  }
  // An empty value passes without a log entry, but a value that is not bytes still throws from
  // find_bytes.
  for (const char* old : {"plaintext_hash", "plaintext_root_hash"}) {
    if (const Bytes* h = find_bytes(d, old); h && !h->empty()) {
      log::msg(log::Format{"Found a deprecated %(field)s field in the URI extension block; "
                           "ignoring it"},
               {{"field", old}, {"facility", CHECKER_FACILITY}});
    }
  }
  return v;
}

ValidatedExtendedURIProxy::ValidatedExtendedURIProxy(
    std::shared_ptr<ReadBucketProxy> rbp, std::shared_ptr<const CHKFileVerifierURI> verifycap)
    : rbp_(std::move(rbp)), verifycap_(std::move(verifycap)) {}

asio::awaitable<void> ValidatedExtendedURIProxy::start() {
  const Bytes ueb = co_await rbp_->get_uri_extension();
  const Bytes got = util::uri_extension_hash(ueb);
  // The hash is compared before anything is parsed, so validate_extension sees only bytes that the
  // capability vouches for. This order also separates the two faults: a damaged copy fails here
  // and costs one share, while a contradiction found later fails the check.
  if (got != verifycap_->uri_extension_hash) {
    throw BadURIExtensionHashValue(fmt::format(
        "The copy of uri_extension we received from {} was bad: wanted {}, got {}",
        rbp_->to_string(), repr(util::b2a(verifycap_->uri_extension_hash)), repr(util::b2a(got))));
  }
  ext_ = validate_extension(ueb, *verifycap_);
}

// --- one share ---------------------------------------------------------------------

ValidatedReadBucketProxy::ValidatedReadBucketProxy(ShareNum shnum,
                                                   std::shared_ptr<ReadBucketProxy> rbp,
                                                   int total_shares, const ValidatedExtension& ext)
    : shnum_(shnum),
      rbp_(std::move(rbp)),
      share_hash_tree_(static_cast<size_t>(total_shares)),
      num_blocks_(ext.num_segments),
      block_size_(ext.block_size),
      share_size_(ext.share_size),
      crypttext_root_hash_(ext.crypttext_root_hash) {
  // Node 0 is the root. Presetting it from the validated block gives the server's hash chain
  // something to be proven against when get_all_sharehashes adds it.
  proving("share root", [&] { share_hash_tree_.set_hashes({{0, ext.share_root_hash}}); });
}

std::map<size_t, Bytes> ValidatedReadBucketProxy::all_nodes(const std::vector<Hash>& hashes,
                                                            const HashTreeShape& tree,
                                                            const char* what) {
  // Checked before any tree of this size is made: the count of segments
  // comes from the capability, the hashes from the server.
  if (hashes.size() < tree.size()) {
    throw BadOrMissingHash(
        fmt::format("{}: {} hashes, the tree has {} nodes", what, hashes.size(), tree.size()));
  }
  std::map<size_t, Bytes> nodes;
  // The position in the list is the node number, which makes hashes[0] the server's claim for the
  // root.
  for (size_t i = 0; i < tree.size(); ++i) nodes.emplace(i, hashes[i]);
  return nodes;
}

asio::awaitable<void> ValidatedReadBucketProxy::get_all_sharehashes() {
  const ShareHashes chain = co_await rbp_->get_share_hashes();
  std::map<size_t, Bytes> hashes;
  for (const auto& [i, h] : chain) hashes[static_cast<size_t>(i)] = h;
  // The chain need not contain the leaf of this share to be accepted here; get_all_blockhashes
  // tests for that.
  proving("share hash tree", [&] { share_hash_tree_.set_hashes(hashes); });
}

asio::awaitable<void> ValidatedReadBucketProxy::get_all_blockhashes() {
  // This leaf of the share tree doubles as the root of the share's block tree. The lookup goes
  // through proving so that an IndexError, as for a share number outside the tree, is reported as
  // BadOrMissingHash.
  std::optional<Bytes> leaf;
  proving("share hash tree",
          [&] { leaf = share_hash_tree_.get_leaf(static_cast<size_t>(shnum_.value())); });
  if (!leaf) throw BadOrMissingHash("the share hash chain lacks this share's leaf");
  // The request names a single number, yet the reply has to cover the whole block tree: all_nodes
  // rejects anything shorter.
  const std::set<int> whole_region{0};
  const std::vector<Hash> hashes = co_await rbp_->get_block_hashes(whole_region);
  const HashTreeShape shape(static_cast<size_t>(num_blocks_));
  auto nodes = all_nodes(hashes, shape, "block hash tree");
  IncompleteHashTree tree(static_cast<size_t>(num_blocks_));
  proving("block hash tree", [&] {
    // The proven leaf must go in before the server's nodes. They include a node 0 of their own,
    // and in the other order the server's claim would be the starting point instead of the proven
    // hash.
    tree.set_hashes({{0, *leaf}});
    tree.set_hashes(nodes);
  });
  // Stored only after both steps have succeeded, so a filled block_hash_tree_ means a proven one.
  // That is what get_block tests for.
  block_hash_tree_.emplace(std::move(tree));
}

// Needs only the root from the extension block, so it does not depend on the share or block trees
// having been loaded. Building the tree is itself the proof, and a mismatch throws.
asio::awaitable<void> ValidatedReadBucketProxy::get_all_crypttext_hashes() {
  const std::vector<Hash> hashes = co_await rbp_->get_crypttext_hashes();
  const HashTreeShape shape(static_cast<size_t>(num_blocks_));
  auto nodes = all_nodes(hashes, shape, "crypttext hash tree");
  IncompleteHashTree tree(static_cast<size_t>(num_blocks_));
  proving("crypttext hash tree", [&] {
    tree.set_hashes({{0, crypttext_root_hash_}});
    tree.set_hashes(nodes);
  });
  crypttext_hash_tree_.emplace(std::move(tree));
}

asio::awaitable<Bytes> ValidatedReadBucketProxy::get_block(uint64_t blocknum) {
  if (!block_hash_tree_) throw AssertionError("get_all_blockhashes must come first");
  uint64_t size = block_size_;
  // The last block is shorter when the share is not a whole number of blocks: 334 % 100 gives 34
  // bytes for block 3 of 4. With no remainder it keeps the full size, since a size of 0 would be
  // wrong.
  if (blocknum + 1 == num_blocks_ && share_size_ % block_size_ != 0) {
    size = share_size_ % block_size_;
  }
  // block_size_ is passed unchanged even for a short last block; `size` alone carries the shorter
  // length.
  Bytes block = co_await rbp_->get_block_data(blocknum, block_size_, size);
  const Bytes hash = util::block_hash(block);
  const auto& known = block_hash_tree_->get_leaf(static_cast<size_t>(blocknum));
  // A leaf that the tree does not hold counts as a mismatch, and testing for it first keeps the
  // dereference valid. Both hashes are logged here because the exception text leaves them out.
  if (!known || *known != hash) {
    log::msg(log::Format{"block hash mismatch: share %(shnum)d block %(blocknum)d of %(size)d "
                         "bytes hashes to %(got)s, the tree says %(wanted)s"},
             {{"shnum", shnum_.value()},
              {"blocknum", blocknum},
              {"size", block.size()},
              {"got", b32(hash)},
              {"wanted", known ? b32(*known) : std::string("None")},
              {"facility", CHECKER_FACILITY},
              {"level", log::UNUSUAL}});
    throw BadOrMissingHash(fmt::format("block {} of share {} does not match its block hash",
                                       blocknum, shnum_.value()));
  }
  co_return block;
}

namespace {

// Proves every byte of one share; the outcome names the fault.
asio::awaitable<ShareOutcome> verify_share(RemoteBucketReaderPtr reader, ServerPtr server,
                                           std::shared_ptr<const CHKFileVerifierURI> cap,
                                           ShareNum shnum) {
  auto rbp = std::make_shared<ReadBucketProxy>(reader, server, cap->storage_index);
  std::exception_ptr failure;
  // The order matters: the extension block supplies the sizes and roots for the reader, the share
  // hash chain must precede the block hashes that need its leaf, and get_block throws
  // AssertionError without the block tree.
  try {
    ValidatedExtendedURIProxy veup(rbp, cap);
    co_await veup.start();
    ValidatedReadBucketProxy vrbp(shnum, rbp, static_cast<int>(cap->total_shares),
                                  veup.extension());
    co_await vrbp.get_all_sharehashes();
    co_await vrbp.get_all_blockhashes();
    co_await vrbp.get_all_crypttext_hashes();
    // The returned bytes are dropped, since the proof is all that is wanted. Awaiting one block at
    // a time also means this loop does not gather the whole share in memory.
    for (uint64_t i = 0; i < vrbp.num_blocks(); ++i) co_await vrbp.get_block(i);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return ShareOutcome{shnum, Reason::none};
  const auto reason = share_fault(failure);
  // Without a reason the exception leaves this coroutine, and neither check_server nor
  // Checker::start catches it, so no results are returned.
  if (!reason) std::rethrow_exception(failure);
  log::msg(log::Format{"share %(shnum)d on [%(name)s] failed verification"},
           {{"shnum", shnum.value()},
            {"name", server->get_name()},
            {"facility", CHECKER_FACILITY},
            {"level", log::UNUSUAL}},
           failure);
  co_return ShareOutcome{shnum, *reason};
}

}  // namespace

// --- the checker -------------------------------------------------------------------

Checker::Checker(std::shared_ptr<const CHKFileVerifierURI> verifycap,
                 std::vector<ServerPtr> servers, bool verify, bool add_lease,
                 const SecretHolder& secrets, MonitorPtr monitor)
    : verifycap_(std::move(verifycap)),
      servers_(std::move(servers)),
      verify_(verify),
      add_lease_(add_lease),
      file_renewal_secret_(util::file_renewal_secret_hash(secrets.get_renewal_secret(),
                                                          verifycap_->storage_index.view())),
      file_cancel_secret_(util::file_cancel_secret_hash(secrets.get_cancel_secret(),
                                                        verifycap_->storage_index.view())),
      monitor_(std::move(monitor)) {}

namespace {

// Matches the bare name or the last part of a dotted one: "KeyError" and "exceptions.KeyError"
// match, "MyKeyError" does not, because the dot is part of the suffix tested.
bool names_missing_item(const std::string& remote_type) {
  for (const char* kind : {"KeyError", "IndexError", "NameError"}) {
    const std::string k(kind);
    if (remote_type == k || (remote_type.size() > k.size() && remote_type.ends_with("." + k))) {
      return true;
    }
  }
  return false;
}

// The lease request to one server; its failures are handled here alone.
asio::awaitable<void> renew_lease(ServerPtr server, StorageIndex si, LeaseRenewSecret renew,
                                  LeaseCancelSecret cancel) {
  std::exception_ptr failure;
  try {
    co_await server->get_storage_server()->add_lease(std::move(si), std::move(renew),
                                                     std::move(cancel));
  } catch (...) {
    failure = std::current_exception();
  }
  // A lost connection is passed over silently here; the share query to the same server makes its
  // own report if it fails too.
  if (!failure || storage::is_lost_connection(failure)) co_return;
  const std::string text = util::describe_failure(failure);
  if (storage::is_remote_failure(failure)) {
    // Rethrown to reach the remote type name. A missing item ends quietly, while other remote
    // failures, including those of another exception class, fall through to the log below.
    try {
      std::rethrow_exception(failure);
    } catch (const platform::rpc::RemoteException& e) {
      if (names_missing_item(e.remote_type())) co_return;
    } catch (...) {
    }
    log::msg(log::Format{"error in add_lease from [%(name)s]: %(f_value)s"},
             {{"name", server->get_name()},
              {"f_value", text},
              {"facility", CHECKER_FACILITY},
              {"level", log::UNUSUAL}});
    co_return;
  }
  // What remains arose on this side of the connection, hence the higher log level than for a
  // remote error.
  log::msg(log::Format{"local error in add_lease to [%(name)s]: %(f_value)s"},
           {{"name", server->get_name()},
            {"f_value", text},
            {"facility", CHECKER_FACILITY},
            {"level", log::WEIRD}});
}

}  // namespace

asio::awaitable<ServerOutcome> Checker::check_server(ServerPtr server) {
  ServerOutcome out;
  out.server = server;
  if (add_lease_) {
    // The constructor derived one pair of secrets for the file from the holder's secrets; mixing
    // in the server's lease seed makes a pair for this server. Both are moved into the lease
    // request.
    LeaseRenewSecret renew(
        util::bucket_renewal_secret_hash(file_renewal_secret_, server->get_lease_seed()));
    LeaseCancelSecret cancel(
        util::bucket_cancel_secret_hash(file_cancel_secret_, server->get_lease_seed()));
    // Not awaited: the check goes on while the lease is renewed.
    const auto ex = co_await asio::this_coro::executor;
    // renew_lease takes its arguments by value and holds no reference to this Checker, so it may
    // still be running after the check has finished.
    asio::co_spawn(
        ex, renew_lease(server, verifycap_->storage_index, std::move(renew), std::move(cancel)),
        util::log_unhandled);
  }
  std::map<ShareNum, RemoteBucketReaderPtr> buckets;
  std::exception_ptr failure;
  try {
    buckets = co_await server->get_storage_server()->get_buckets(verifycap_->storage_index);
  } catch (...) {
    failure = std::current_exception();
  }
  // The empty outcome, with `responded` still false, is how a failed query is reported. It is not
  // rethrown, so one unreachable server does not stop the check of the others.
  if (failure) {
    log::msg("failure from server on 'get_buckets' the REMOTE failure was:",
             {{"facility", CHECKER_FACILITY},
              {"level", storage::is_lost_connection(failure) ? log::UNUSUAL : log::WEIRD}},
             failure);
    co_return out;
  }
  // Set before the shares are looked at: a server that holds none, or whose shares all turn out
  // corrupt, still counts as responding.
  out.responded = true;
  // Without verification the server's word is enough, and the shares it lists are good without a
  // byte being read.
  if (!verify_) {
    for (const auto& [shnum, reader] : buckets) out.good.insert(shnum);
    co_return out;
  }
  std::vector<asio::awaitable<ShareOutcome>> shares;
  for (const auto& [shnum, reader] : buckets) {
    // verify_share takes its parameters by value, so its coroutine frame owns copies and does not
    // depend on these loop variables.
    shares.push_back(verify_share(reader, server, verifycap_, shnum));
  }
  const std::vector<ShareOutcome> verified = co_await util::gather_results(std::move(shares));
  for (const ShareOutcome& s : verified) {
    switch (s.reason) {
      case Reason::none:
        out.good.insert(s.shnum);
        break;
      case Reason::corrupt:
        out.corrupt.insert(s.shnum);
        break;
      case Reason::incompatible:
        out.incompatible.insert(s.shnum);
        break;
      // A share that could not be read to the end is neither proven good nor shown to be bad, so
      // it appears in no set and does not add to the good count.
      default:  // disconnect, failure: neither
        break;
    }
  }
  co_return out;
}

asio::awaitable<std::shared_ptr<CheckResults>> Checker::start() {
  std::vector<asio::awaitable<ServerOutcome>> queries;
  for (const auto& s : servers_) queries.push_back(check_server(s));
  const std::vector<ServerOutcome> outcomes = co_await util::gather_results(std::move(queries));

  // Reset only after the gathering has succeeded. If that throws, tally() still returns what the
  // previous run found.
  tally_ = ShareTally{};
  for (const auto& o : outcomes) {
    if (o.responded) tally_.responding.push_back(o.server);
    // One share number may collect several servers, and these copies are kept apart here for
    // results_of to count.
    for (ShareNum s : o.good) tally_.sharemap[s].push_back(o.server);
    for (ShareNum s : o.corrupt) {
      tally_.corrupt.push_back({o.server, verifycap_->storage_index, s});
    }
    for (ShareNum s : o.incompatible) {
      tally_.incompatible.push_back({o.server, verifycap_->storage_index, s});
    }
  }
  co_return results_of(*verifycap_, tally_);
}

// Counts distinct share numbers, not copies. With k = 3 and n = 10, shares 0 to 6 found with share
// 0 on two servers give 7 good shares: recoverable, not healthy, with the summary "Not Healthy: 7
// shares (enc 3-of-10)".
std::shared_ptr<CheckResults> results_of(const CHKFileVerifierURI& cap, const ShareTally& tally,
                                         bool summary) {
  const int k = static_cast<int>(cap.needed_shares);
  const int n = static_cast<int>(cap.total_shares);
  // shared_from_this requires that the capability is already owned by a shared_ptr; one on the
  // stack will not do.
  CheckResultsFields f(cap.shared_from_this(), cap.storage_index);
  ShareMap ids;
  std::set<ServerId> hosts;
  int good = 0;
  for (const auto& [shnum, servers] : tally.sharemap) {
    auto& held = f.sharemap[ShareId(shnum)];
    for (const auto& s : servers) {
      held.push_back(s);
      ids[shnum].insert(s->get_serverid());
      // A set, so a server holding several shares counts as one host.
      hosts.insert(s->get_serverid());
    }
    // A number past the file's shares is no share of it.
    if (shnum.value() < n) ++good;
  }
  f.count_shares_good = good;
  f.count_good_share_hosts = static_cast<int>(hosts.size());
  f.count_shares_needed = k;
  f.count_shares_expected = n;
  f.healthy = good >= n;
  f.recoverable = good >= k;
  // The capability stands for one version, so these two counts add up to 1. With no shares found
  // it is reported as one unrecoverable version, not as none.
  f.count_recoverable_versions = f.recoverable ? 1 : 0;
  f.count_unrecoverable_versions = f.recoverable ? 0 : 1;
  f.count_happiness = servers_of_happiness(ids);
  for (const auto& s : tally.responding) f.servers_responding.push_back(s);
  f.list_corrupt_shares = tally.corrupt;
  f.count_corrupt_shares = static_cast<int>(tally.corrupt.size());
  f.list_incompatible_shares = tally.incompatible;
  f.count_incompatible_shares = static_cast<int>(tally.incompatible.size());
  if (summary) {
    f.summary = f.healthy ? std::string("Healthy")
                          : fmt::format("Not Healthy: {} shares (enc {}-of-{})", good, k, n);
  }
  return std::make_shared<CheckResults>(std::move(f));
}

}  // namespace orvanta::immutable
