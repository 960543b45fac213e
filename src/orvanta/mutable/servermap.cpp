/*
 * Asks storage servers which shares of a mutable file they hold, checks what comes back and
 * records it in a map from which a version to read or replace is chosen. An update picks its first
 * servers by mode and handles each answer in a coroutine of its own; once an answer's shares are
 * processed, the done test finishes, waits or queries further servers. These coroutines share the
 * updater's server sets and its running flag, so a share must be on the map before its server
 * counts as answered. The caller sleeps on one event, fired on success or on a fatal error.
 */
#include "orvanta/mutable/servermap.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvanta/crypto/error.h"
#include "orvanta/hashtree.h"
#include "orvanta/mutable/keys.h"
#include "orvanta/mutable/share_failure.h"
#include "orvanta/storage/failure.h"
#include "orvanta/storage/http_client.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/log.h"
#include "platform/rpc/errors.h"

// GCC 12 takes the frames of the coroutine lambdas below for mismatched
// new/delete pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace orvanta::mutable_ {

namespace asio = boost::asio;

namespace {
// The limit send_more normally gets for queries under way. The first round in update() is sized by
// mode and may exceed it.
constexpr size_t MAX_IN_FLIGHT = 5;
// How much of the start of a corrupt share is kept with its bad mark.
constexpr size_t CORRUPT_CHECKSTRING_BYTES = 75;
constexpr const char* SERVERMAP_FACILITY = "quarn.mutable.mapupdate";

// Shared by all updates of the process; atomic, so that statuses created on different threads
// still get different numbers.
std::atomic<int> next_update_counter{0};

// A lease call that failed because the server has no such share, index or
// name: expected of a server that holds nothing of the file.
bool is_missing_thing(const std::exception_ptr& f) {
  try {
    std::rethrow_exception(f);
  } catch (const platform::rpc::RemoteException& e) {
    // The type name may be bare or dotted: "KeyError" and "exceptions.KeyError" match,
    // "MyKeyError" does not, because of the dot put before the name.
    const std::string& t = e.remote_type();
    for (const char* name : {"IndexError", "KeyError", "NameError", "AttributeError"})
      if (t == name || t.ends_with(std::string(".") + name)) return true;
  } catch (const storage::ClientException& e) {
    return e.code() == 404;
  } catch (...) {
  }
  return false;
}

}  // namespace

// --- ServerMap -------------------------------------------------------------------

std::shared_ptr<ServerMap> ServerMap::copy() const {
  // The containers are copied, so marking a share in one map leaves the other as it was. The read
  // proxies that process_share stores are not carried over.
  auto s = std::make_shared<ServerMap>();
  s->known_ = known_;
  s->bad_ = bad_;
  s->reachable_ = reachable_;
  s->unreachable_ = unreachable_;
  s->problems_ = problems_;
  s->last_update_ = last_update_;
  s->update_data_ = update_data_;
  return s;
}

// A share is in known_ or in bad_, not in both: this and add_new_share each erase the key from the
// other map. A loop over known_ must run over a copy if it calls this, as the erase invalidates
// the iterator of the current entry.
void ServerMap::mark_bad_share(const ServerPtr& server, int shnum, Bytes checkstring) {
  ShareKey key{server, shnum};
  bad_[key] = std::move(checkstring);
  known_.erase(key);
}

// Replaces an older record of the same share and lifts a bad mark, so a caller that wants to
// respect such a mark must test for it first.
void ServerMap::add_new_share(const ServerPtr& server, int shnum, const Verinfo& verinfo,
                              double when) {
  ShareKey key{server, shnum};
  bad_.erase(key);
  known_[key] = {verinfo, when};
}

// A server with several shares appears once, and one whose shares are all marked bad does not
// appear.
ServerSet ServerMap::all_servers() const {
  ServerSet out;
  for (const auto& [key, v] : known_) out.insert(key.first);
  return out;
}

ServerSet ServerMap::all_servers_for_version(const Verinfo& verinfo) const {
  ServerSet out;
  for (const auto& [key, v] : known_)
    if (v.first == verinfo) out.insert(key.first);
  return out;
}

std::map<int, ServerSet> ServerMap::make_sharemap() const {
  std::map<int, ServerSet> out;
  for (const auto& [key, v] : known_) out[key.second].insert(key.first);
  return out;
}

// The share number leads the tuple, so each version's set is ordered by share number, then by
// server.
std::map<Verinfo, std::set<std::tuple<int, ServerPtr, double>>> ServerMap::make_versionmap() const {
  std::map<Verinfo, std::set<std::tuple<int, ServerPtr, double>>> out;
  for (const auto& [key, v] : known_) out[v.first].insert({key.second, key.first, v.second});
  return out;
}

std::optional<Verinfo> ServerMap::version_on_server(const ServerPtr& server, int shnum) const {
  auto it = known_.find({server, shnum});
  if (it == known_.end()) return std::nullopt;
  return it->second.first;
}

namespace {
// The distinct share numbers of each version the map knows, by reference
// to the map's own records: the tests of each answer copy no version.
struct VersionLess {
  // Compares the versions pointed to. Comparing addresses would make a separate version of each
  // share record.
  bool operator()(const Verinfo* a, const Verinfo* b) const { return *a < *b; }
};
using SharesByVersion = std::map<const Verinfo*, std::set<int>, VersionLess>;

// The keys point into `known`, so the result must be dropped before that map loses or changes an
// entry.
SharesByVersion shares_by_version(const ServerMap::Known& known) {
  SharesByVersion out;
  for (const auto& [key, v] : known) out[&v.first].insert(key.second);
  return out;
}

// Counts distinct numbers, not copies: with k = 3, shares 0, 0 and 1 on three servers are two
// numbers and cannot be decoded.
bool holds_k_shares(const SharesByVersion::value_type& version) {
  return static_cast<int>(version.second.size()) >= version.first->k;
}
}  // namespace

// Each tuple holds the distinct share numbers found, then k and n of the version.
std::map<Verinfo, std::tuple<int, int, int>> ServerMap::shares_available() const {
  std::map<Verinfo, std::tuple<int, int, int>> out;
  for (const auto& [verinfo, nums] : shares_by_version(known_))
    out[*verinfo] = {static_cast<int>(nums.size()), verinfo->k, verinfo->n};
  return out;
}

// Versions with too few shares count too; an empty map gives 0.
uint64_t ServerMap::highest_seqnum() const {
  uint64_t highest = 0;
  for (const auto& [key, v] : known_) highest = std::max(highest, v.first.seqnum);
  return highest;
}

// The start of the root hash tells apart two versions that carry the same sequence number.
std::string ServerMap::summarize_version(const Verinfo& verinfo) {
  return fmt::format("seq{}-{}", verinfo.seqnum, util::b2a(verinfo.root_hash).raw().substr(0, 4));
}

// Ten share numbers of one version and two of another read like "10*seq3-abcd/2*seq4-efgh".
std::string ServerMap::summarize_versions() const {
  std::string out;
  for (const auto& [verinfo, avail] : shares_available()) {
    if (!out.empty()) out += "/";
    out += fmt::format("{}*{}", std::get<0>(avail), summarize_version(verinfo));
  }
  return out;
}

std::set<Verinfo> ServerMap::recoverable_versions() const {
  std::set<Verinfo> out;
  for (const auto& version : shares_by_version(known_))
    if (holds_k_shares(version)) out.insert(*version.first);
  return out;
}

bool ServerMap::has_recoverable_version() const {
  const SharesByVersion versions = shares_by_version(known_);
  return std::any_of(versions.begin(), versions.end(),
                     [](const auto& version) { return holds_k_shares(version); });
}

std::set<Verinfo> ServerMap::unrecoverable_versions() const {
  std::set<Verinfo> out;
  for (const auto& version : shares_by_version(known_))
    if (!holds_k_shares(version)) out.insert(*version.first);
  return out;
}

// Walks from the greatest version down, so "best" is decided by the ordering of Verinfo, and the
// first one with k shares wins.
std::optional<Verinfo> ServerMap::best_recoverable_version() const {
  const SharesByVersion versions = shares_by_version(known_);
  for (auto it = versions.rbegin(); it != versions.rend(); ++it)
    if (holds_k_shares(*it)) return *it->first;
  return std::nullopt;
}

std::map<Verinfo, std::pair<int, int>> ServerMap::unrecoverable_newer_versions() const {
  const SharesByVersion versions = shares_by_version(known_);
  // Signed and below any sequence number: if nothing is recoverable, even a version with sequence
  // number 0 counts as newer.
  int64_t highest_recoverable = -1;
  for (const auto& version : versions)
    if (holds_k_shares(version))
      highest_recoverable =
          std::max(highest_recoverable, static_cast<int64_t>(version.first->seqnum));
  std::map<Verinfo, std::pair<int, int>> out;
  // With seq 3 recoverable, two shares of a 3-of-10 seq 4 give the entry (2, 3), while a lone
  // share of seq 2 is left out.
  for (const auto& version : versions)
    if (!holds_k_shares(version) &&
        static_cast<int64_t>(version.first->seqnum) > highest_recoverable)
      out[*version.first] = {static_cast<int>(version.second.size()), version.first->k};
  return out;
}

bool ServerMap::needs_merge() const {
  std::set<uint64_t> seqnums;
  // The insert fails at the second recoverable version with the same sequence number, which means
  // that neither simply follows the other.
  for (const auto& v : recoverable_versions())
    if (!seqnums.insert(v.seqnum).second) return true;
  return false;
}

void ServerMap::set_update_data_for_share_and_verinfo(int shnum, const Verinfo& verinfo,
                                                      UpdateData data) {
  // Appends without looking for an earlier entry and without noting the server, so the same share
  // number found on two servers gives two entries.
  update_data_[shnum].emplace_back(verinfo, std::move(data));
}

// --- UpdateStatus ----------------------------------------------------------------

UpdateStatus::UpdateStatus(double started)
    : OperationStatusFields(next_update_counter++, started) {}

void UpdateStatus::add_per_server_time(const ServerPtr& server, std::string op, double sent,
                                       double elapsed) {
  timings_.per_server[server].emplace_back(std::move(op), sent, elapsed);
}

// --- ServermapUpdater --------------------------------------------------------------

std::shared_ptr<ServermapUpdater> ServermapUpdater::create(
    std::shared_ptr<MutableFileNode> node, std::shared_ptr<IStorageBroker> broker,
    std::shared_ptr<IMonitor> /*monitor: not consulted*/, std::shared_ptr<ServerMap> servermap,
    std::string_view mode, bool add_lease,
    std::optional<std::pair<uint64_t, uint64_t>> update_range) {
  // The object must belong to a shared_ptr before update() runs, since the coroutines keep it
  // alive through shared_from_this().
  return std::make_shared<ServermapUpdater>(Private{}, std::move(node), std::move(broker),
                                            std::move(servermap), std::string(mode), add_lease,
                                            update_range);
}

// An update range is dropped outside MODE_WRITE. Some initialisers read other members, so node_
// must be declared before clock_, clock_ before status_, and mode_ before update_range_, whatever
// order is written here.
ServermapUpdater::ServermapUpdater(Private, std::shared_ptr<MutableFileNode> node,
                                   std::shared_ptr<IStorageBroker> broker,
                                   std::shared_ptr<ServerMap> servermap, std::string mode,
                                   bool add_lease,
                                   std::optional<std::pair<uint64_t, uint64_t>> update_range)
    : node_(std::move(node)),
      broker_(std::move(broker)),
      map_(std::move(servermap)),
      mode_(std::move(mode)),
      add_lease_(add_lease),
      update_range_(mode_ == MODE_WRITE ? update_range : std::nullopt),
      clock_(node_->clock()),
      status_(std::make_shared<UpdateStatus>(clock_.now())) {
  status_->set_storage_index(node_->get_storage_index());
  status_->set_mode(mode_);
}

boost::asio::awaitable<std::shared_ptr<ServerMap>> ServermapUpdater::update() {
  // The server sets and counters are not reset, so a second run would start from the leavings of
  // the first.
  if (started_) throw AssertionError("a map updater runs once");
  started_ = true;
  auto self = shared_from_this();
  done_.emplace();
  running_ = true;
  const double start = clock_.now();

  // Bytes each query reads from the start of a share. process_share also compares answers with it
  // to tell a whole share from a cut one, so it must stay fixed while queries run.
  read_size_ = mode_ == MODE_CHECK ? 1000 : 4000;
  // The key is wanted for modes that write, if the node lacks it and has the write key needed to
  // decrypt it.
  need_privkey_ = (mode_ == MODE_WRITE || mode_ == MODE_REPAIR) && !node_->get_privkey() &&
                  node_->get_writekey().has_value();
  // For a node that does not know its encoding yet, k_ and n_ keep the values they were
  // initialised with, and the targets below are computed from those.
  if (node_->encoding_known()) {
    k_ = node_->get_required_shares();
    n_ = node_->get_total_shares();
  }
  servers_ = broker_->get_servers_for_psi(node_->get_storage_index());
  extra_servers_ = servers_;

  ServerSet initial;
  // These modes ask all the servers at once and wait for each, so no extras remain to be sent
  // later.
  if (mode_ == MODE_CHECK || mode_ == MODE_REPAIR) {
    initial.insert(servers_.begin(), servers_.end());
    must_answer_ = initial;
    extra_servers_.clear();
  } else {
    // must_answer_ is copied before the set is filled up: the update waits for servers already on
    // the map, but not necessarily for those added here. With 3-of-10 the target is 13 servers for
    // a write and 6 otherwise. A listed server already in the set leaves the extras without
    // raising the count.
    initial = map_->all_servers();
    must_answer_ = initial;
    const size_t target = static_cast<size_t>(mode_ == MODE_WRITE ? n_ + k_ : 2 * k_);
    while (initial.size() < target && !extra_servers_.empty()) {
      initial.insert(extra_servers_.front());
      extra_servers_.erase(extra_servers_.begin());
    }
  }

  status_->set_status(fmt::format("Sending {} initial queries", initial.size()));
  // The permuted order, for a stable order of the calls.
  for (const auto& s : servers_)
    if (initial.contains(s)) send_query(s);
  for (const auto& s : initial)
    if (!queried_.contains(s)) send_query(s);  // known to the map, no longer listed
  status_->set_initial_queries_time(clock_.now() - start);
  // Without a query no answer would ever run the done test, and the wait below would not end.
  if (initial.empty()) check_for_done();

  co_await done_->when_fired();
  // fail() fires the same event as finish(), so the stored error is what tells the two apart.
  if (fatal_) std::rethrow_exception(fatal_);
  co_return map_;
}

// The server is recorded as outstanding before its coroutine starts, so a done test in between
// cannot take the update for idle.
void ServermapUpdater::send_query(const ServerPtr& server) {
  queried_.insert(server);
  outstanding_.insert(server);
  std::erase(extra_servers_, server);
  auto self = shared_from_this();
  asio::co_spawn(clock_.get_executor(), run_query(std::move(self), server), util::log_unhandled);
}

boost::asio::awaitable<void> ServermapUpdater::run_query(std::shared_ptr<ServermapUpdater> self,
                                                         ServerPtr server) {
  try {
    // Every query starts on a later turn: an answer that needs no waiting
    // must not be processed, and the done test run, before the caller has
    // sent the rest.
    co_await util::later_turn();
    co_await self->query(server);
  } catch (...) {
    // Whatever query() does not handle itself ends the whole update; otherwise update() would wait
    // for an answer that is never counted.
    self->fail(std::current_exception());
  }
}

// Failures are swallowed here, so that a refused lease does not spoil the map. A lost connection
// and a server without the share are not even logged.
boost::asio::awaitable<void> ServermapUpdater::add_lease(ServerPtr server) {
  try {
    auto ss = server->get_storage_server();
    if (!ss) throw platform::rpc::DeadReferenceError("not connected");
    co_await ss->add_lease(node_->get_storage_index(), node_->get_renewal_secret(*server),
                           node_->get_cancel_secret(*server));
  } catch (...) {
    auto f = std::current_exception();
    const auto kind = storage::classify(f);
    if (kind == storage::Failure::lost_connection) co_return;
    if (kind == storage::Failure::remote_failure && is_missing_thing(f)) co_return;
    const bool remote = kind == storage::Failure::remote_failure;
    log::msg(log::Format{remote ? "error in add_lease from [%(name)s]: %(f_value)s"
                                : "local error in add_lease to [%(name)s]: %(f_value)s"},
             {{"name", server->get_name()},
              {"f_value", platform::failure_text(f)},
              {"level", log::WEIRD},
              {"facility", SERVERMAP_FACILITY}});
  }
}

boost::asio::awaitable<void> ServermapUpdater::query(ServerPtr server) {
  const double started = clock_.now();
  std::map<ShareNum, ReadData> answer;
  std::exception_ptr failed;
  // The failure is stored instead of thrown and is dealt with after the lease call has been
  // awaited too. Capturing by reference works because query() awaits the lambda within its own
  // frame.
  auto read = [&]() -> asio::awaitable<void> {
    try {
      auto ss = server->get_storage_server();
      if (!ss) throw platform::rpc::DeadReferenceError("not connected");
      // No share numbers are named: the answer itself tells which shares the server holds.
      ReadVector readv{{0, read_size_}};
      answer = co_await ss->slot_readv(node_->get_storage_index(), {}, std::move(readv));
    } catch (...) {
      failed = std::current_exception();
    }
  };
  if (add_lease_) {
    // Filled with push_back because awaitables can be moved but not copied, which rules out an
    // initialiser list.
    std::vector<asio::awaitable<void>> both;
    both.push_back(read());
    both.push_back(add_lease(server));
    co_await util::gather_results(std::move(both));
  } else {
    co_await read();
  }
  if (failed) {
    // query_failed does its own bookkeeping and done test, so the steps below must not run as
    // well.
    query_failed(server, failed);
    co_return;
  }
  const double elapsed = clock_.now() - started;
  auto processed = [&] {
    outstanding_.erase(server);
    must_answer_.erase(server);
    answered_.insert(server);
    map_->mark_server_reachable(server);
    ++queries_completed_;
  };
  // The update has ended and its caller may be using the map, so the shares of a late answer are
  // not added; the server is still noted as reachable.
  if (!running_) {
    processed();
    status_->add_per_server_time(server, "late", started, elapsed);
    co_return;
  }
  status_->add_per_server_time(server, "query", started, elapsed);
  // write_mode_done looks for a run of such servers. One that returned only corrupt shares is not
  // empty but bad.
  if (answer.empty()) empty_servers_.insert(server);
  std::vector<asio::awaitable<void>> shares;
  for (auto& [shnum, datav] : answer) {
    Bytes data = datav.empty() ? Bytes() : std::move(datav.front());
    shares.push_back(process_share(shared_from_this(), server, static_cast<int>(shnum.value()),
                                   std::move(data)));
  }
  co_await util::gather_results(std::move(shares));
  // Comes after the shares are processed: a server cleared earlier would let the done test of
  // another answer finish the update without these shares.
  processed();
  check_for_done();
}

boost::asio::awaitable<void> ServermapUpdater::process_share(
    std::shared_ptr<ServermapUpdater> /*keep*/, ServerPtr server, int shnum, Bytes data) {
  // An answer shorter than asked for means the share ended: 900 bytes of 1000 are the whole share.
  // Exactly 1000 bytes count as possibly cut, even if the share ends there.
  const bool everything = data.size() < read_size_;
  const size_t fetched = data.size();
  // `data` is passed without a move because corrupt_share needs its first bytes later.
  auto proxy = std::make_shared<MDMFSlotReadProxy>(
      server->get_storage_server(), node_->get_storage_index(), ShareNum(shnum), data, everything);
  proxy->server = server;
  try {
    // The first share to provide a key matching the fingerprint sets it for the node, and later
    // shares skip this step. The hash is compared before the key is parsed or stored.
    if (!node_->get_pubkey()) {
      Bytes vk = co_await proxy->get_verification_key();
      if (util::ssk_pubkey_fingerprint_hash(vk) != node_->get_fingerprint().bytes())
        throw CorruptShareError(server->get_name(), shnum, "pubkey doesn't match fingerprint");
      // A parse error is turned into a corrupt share, so that it counts against this share and
      // does not end the update.
      try {
        node_->set_pubkey(verifying_key(vk));
      } catch (const Error& e) {
        throw CorruptShareError(server->get_name(), shnum,
                                std::string("unreadable verification key: ") + e.what());
      }
    }
    Verinfo verinfo = co_await proxy->get_verinfo();
    Bytes signature = co_await proxy->get_signature();
    if (need_privkey_) co_await read_privkey(server, *proxy, verinfo, everything, fetched);
    std::optional<UpdateData> update;
    if (update_range_) update = co_await read_update_data(*proxy, verinfo);

    // Keeps the bytes already fetched for later reads. The version is part of the key, so a share
    // since replaced by another version does not meet the old proxy.
    map_->proxies()[{verinfo, server->get_serverid(), node_->get_storage_index(), shnum}] = proxy;
    // Checked on a later turn, so that long chains of answered reads do not
    // nest.
    co_await util::later_turn();
    // Ten shares of one version cost one signature check, since an equal Verinfo has been verified
    // by then. Nothing suspends between this test and the insert, so shares processed side by side
    // do not repeat the check.
    if (!valid_versions_.contains(verinfo)) {
      ++signature_checks_;
      try {
        verify_prefix_signature(*node_->get_pubkey(), signature, verinfo.prefix);
      } catch (const crypto::BadSignature&) {
        throw CorruptShareError(server->get_name(), shnum, "signature is invalid");
      }
      valid_versions_.insert(verinfo);
    }
    if (update) {
      // The old block hash tree, joined through the share hash chain, must
      // give the signed root hash, and each boundary block its leaf.
      std::map<int, Hash> chain = co_await proxy->get_sharehashes();
      // Gives the reason for refusing the share, or nothing if the hashes agree.
      const Bytes why = [&]() -> Bytes {
        // Rounds up: 10 bytes in segments of 4 give (10 + 3) / 4 = 3. A segment size of 0 gives no
        // segments instead of a division by zero.
        const uint64_t nseg =
            verinfo.segsize ? (verinfo.datalength + verinfo.segsize - 1) / verinfo.segsize : 0;
        try {
          // A tree has more nodes than leaves: a header claiming more
          // segments than the nodes read cannot size the tree.
          if (nseg > update->block_hashes.size()) return Bytes("block hash tree size");
          // A file without segments still gets a tree of one leaf, as a tree needs a root.
          IncompleteHashTree bht(std::max<uint64_t>(nseg, 1));
          std::map<size_t, Bytes> nodes;
          if (update->block_hashes.size() != bht.size()) return Bytes("block hash tree size");
          for (size_t i = 0; i < update->block_hashes.size(); ++i)
            nodes[i] = update->block_hashes[i];
          bht.set_hashes(nodes);
          // The signed root hash is node 0, the chain supplies the nodes in between and the root
          // of the block hash tree goes in as leaf `shnum`. If they do not join up, BadHashError
          // becomes the reason; a chain index outside the tree ends as IndexError.
          IncompleteHashTree sht(static_cast<size_t>(verinfo.n));
          std::map<size_t, Bytes> shnodes{{0, verinfo.root_hash}};
          for (const auto& [i, h] : chain) shnodes[static_cast<size_t>(i)] = h;
          sht.set_hashes(shnodes, {{static_cast<size_t>(shnum), *bht.get(0)}});
          const bool sdmf = verinfo.salt.has_value();
          for (auto [seg, bs] : {std::pair{update_range_->first, &update->first},
                                 std::pair{update_range_->second, &update->last}}) {
            // The range may reach past the old end of the file, where there is no old block to
            // check.
            if (seg >= nseg) continue;
            // The pair is block, then salt. A version with a salt in its Verinfo hashes the block
            // alone; otherwise the salt goes in front, appended to a copy so that the stored pair
            // stays intact.
            Bytes leaf = util::block_hash(sdmf ? bs->first : Bytes(bs->second).append(bs->first));
            if (leaf != *bht.get_leaf(seg)) return Bytes("boundary block does not match its hash");
          }
        } catch (const BadHashError& e) {
          return Bytes(std::string("block hash tree: ") + e.what());
        } catch (const IndexError& e) {
          return Bytes(std::string("block hash tree: ") + e.what());
        }
        return Bytes();
      }();
      if (!why.empty()) throw CorruptShareError(server->get_name(), shnum, why.raw());
      map_->set_update_data_for_share_and_verinfo(shnum, verinfo, std::move(*update));
    }
    // A share marked bad earlier stays bad: add_new_share would lift the mark. Its server does not
    // count as one with shares on account of it either.
    if (!map_->get_bad_shares().contains({server, shnum})) {
      map_->add_new_share(server, shnum, verinfo, clock_.now());
      servers_with_shares_.insert(server);
    }
  } catch (const BadShareError&) {
    // The three error types caught here blame the share, and the other shares go on. Any other
    // exception leaves this coroutine for the caller.
    corrupt_share(server, shnum, data, std::current_exception());
  } catch (const crypto::BadSignature&) {
    corrupt_share(server, shnum, data, std::current_exception());
  } catch (const ValueError&) {
    corrupt_share(server, shnum, data, std::current_exception());
  }
}

boost::asio::awaitable<void> ServermapUpdater::read_privkey(ServerPtr server,
                                                            MDMFSlotReadProxy& proxy,
                                                            const Verinfo& verinfo,
                                                            bool fetched_all, size_t fetched) {
  const bool sdmf = verinfo.salt.has_value();
  // Where the encrypted key ends: at the end of the share in one format, at the share hash chain
  // in the other. If the first read reached that far, no further call is needed and none is timed.
  const uint64_t end = verinfo.offsets.at(sdmf ? "EOF" : "share_hash_chain");
  const bool remote = !fetched_all && end > fetched;
  const double started = clock_.now();
  std::optional<EncPrivkey> enc;
  try {
    enc.emplace(co_await proxy.get_encprivkey());
  } catch (...) {
    auto f = std::current_exception();
    if (!is_share_or_server_failure(f)) throw;
    log::msg(log::Format{"unable to read the private key from [%(name)s]: %(f_value)s"},
             {{"name", server->get_name()},
              {"f_value", platform::failure_text(f)},
              {"level", log::UNUSUAL},
              {"facility", SERVERMAP_FACILITY}});
    // Failing to read the key does not condemn the share: the problem is noted and process_share
    // goes on to check the rest.
    map_->add_problem(f);
    outstanding_.erase(server);
    co_return;
  }
  if (remote) status_->add_per_server_time(server, "privkey", started, clock_.now() - started);
  if (!need_privkey_) co_return;  // another share gave it meanwhile
  try {
    auto keypair = privkey_from_share(*node_->get_writekey(), *enc);
    node_->set_privkey(std::move(keypair.first));
    node_->set_encprivkey(std::move(*enc));
    // Cleared after both forms of the key are stored. An invalid key throws before this, so the
    // search goes on with the next share.
    need_privkey_ = false;
    status_->set_privkey_from(server);
  } catch (const Error& e) {
    log::msg(log::Format{"invalid private key from [%(name)s]: %(f_value)s"},
             {{"name", server->get_name()},
              {"f_value", std::string(e.what())},
              {"level", log::WEIRD},
              {"facility", SERVERMAP_FACILITY}});
  }
}

boost::asio::awaitable<std::optional<UpdateData>> ServermapUpdater::read_update_data(
    MDMFSlotReadProxy& proxy, const Verinfo& verinfo) {
  // A segment beyond the old end leaves its pair empty. If the share or server fails here, the
  // result is nullopt: the share can still enter the map, but without update data.
  try {
    UpdateData d;
    d.block_hashes = co_await proxy.get_blockhashes();
    const uint64_t nseg = co_await proxy.get_num_segments();
    (void)verinfo;
    if (update_range_->first < nseg)
      d.first = co_await proxy.get_block_and_salt(update_range_->first);
    if (update_range_->second < nseg)
      d.last = co_await proxy.get_block_and_salt(update_range_->second);
    co_return d;
  } catch (...) {
    auto f = std::current_exception();
    if (!is_share_or_server_failure(f)) throw;
    co_return std::nullopt;
  }
}

void ServermapUpdater::corrupt_share(const ServerPtr& server, int shnum, BytesView data,
                                     std::exception_ptr f) {
  // Each share is reported once per update, however often it is found corrupt.
  if (!advised_.insert({server, shnum}).second) return;
  log::msg(log::Format{"corrupt share [%(name)s] sh%(shnum)d: %(f_value)s"},
           {{"name", server->get_name()},
            {"shnum", shnum},
            {"f_value", platform::failure_text(f)},
            {"level", log::WEIRD},
            {"facility", SERVERMAP_FACILITY}});
  if (auto ss = server->get_storage_server()) {
    // Runs on its own, so the update does not wait for the server to take the report. The text is
    // copied because this call returns first.
    asio::co_spawn(clock_.get_executor(),
                   advise(ss, node_->get_storage_index(), shnum, Bytes(platform::failure_text(f))),
                   util::log_unhandled);
  }
  bad_servers_.insert(server);
  map_->mark_bad_share(server, shnum, Bytes(data.substr(0, CORRUPT_CHECKSTRING_BYTES)));
  map_->add_problem(f);
  last_failure_ = f;
}

void ServermapUpdater::query_failed(const ServerPtr& server, std::exception_ptr f) {
  if (!running_) return;
  // A fault on this side is not the server's failure: it passes through query() to run_query,
  // which fails the update.
  if (storage::is_local_fault(f)) std::rethrow_exception(f);
  log::msg(log::Format{"error during query of [%(name)s]: %(f_value)s"},
           {{"name", server->get_name()},
            {"f_value", platform::failure_text(f)},
            {"level", storage::is_lost_connection(f) ? log::UNUSUAL : log::WEIRD},
            {"facility", SERVERMAP_FACILITY}});
  outstanding_.erase(server);
  must_answer_.erase(server);
  // A failed server counts as answered and completed, so nothing waits for it. Being bad as well,
  // it is skipped in the walk for the boundary.
  answered_.insert(server);
  bad_servers_.insert(server);
  map_->mark_server_unreachable(server);
  map_->add_problem(f);
  last_failure_ = f;
  ++queries_completed_;
  check_for_done();
}

void ServermapUpdater::check_for_done() {
  if (!running_) return;
  // Comes before all other tests: servers that had shares on the map at the start must reply even
  // if a version is recoverable already.
  if (!must_answer_.empty()) return;
  // Nobody left to wait for or to ask: the update ends with what it has, recoverable or not.
  if (outstanding_.empty() && extra_servers_.empty()) return finish();
  const bool recoverable = map_->has_recoverable_version();
  if (mode_ == MODE_ANYTHING && recoverable) return finish();
  if (mode_ == MODE_CHECK || mode_ == MODE_REPAIR) return finish();
  if (mode_ == MODE_READ) {
    // With k = 3 a read wants six completed queries, a recoverable version and no sign of a newer
    // one that lacks shares; otherwise it looks further.
    if (queries_completed_ < static_cast<size_t>(2 * k_) || !recoverable ||
        !map_->unrecoverable_newer_versions().empty())
      return send_more(MAX_IN_FLIGHT);
    return finish();
  }
  if (mode_ == MODE_WRITE) {
    if (!recoverable) return send_more(MAX_IN_FLIGHT);
    // On false, write_mode_done has already called send_more, so there is nothing to do but wait.
    if (write_mode_done()) return finish();
    return;
  }
  send_more(MAX_IN_FLIGHT);
}

// Walks the permuted list for the boundary: k empty servers in a row after
// the last server with shares, with every server before it answered.
bool ServermapUpdater::write_mode_done() {
  bool seen_shares = false;
  int empty_run = 0;
  size_t unanswered_before = 0;
  bool boundary = false;
  for (const auto& s : servers_) {
    // A bad server neither adds to the run of empty ones nor breaks it.
    if (bad_servers_.contains(s)) continue;
    if (!answered_.contains(s)) {
      ++unanswered_before;
      continue;
    }
    // With k = 3 and answers share, empty, share, empty, empty, empty, the second share restarts
    // the count and the boundary falls on the sixth server.
    if (servers_with_shares_.contains(s)) {
      seen_shares = true;
      empty_run = 0;
    } else if (empty_servers_.contains(s) && seen_shares) {
      if (++empty_run >= k_) {
        boundary = true;
        break;
      }
    }
  }
  if (!boundary) {
    send_more(MAX_IN_FLIGHT);
    return false;
  }
  // An unanswered server before the boundary might still hold a share. The limit is their number,
  // so if that many queries are already out, nothing is sent.
  if (unanswered_before > 0) {
    send_more(unanswered_before);
    return false;
  }
  // The boundary is found, but a writer also needs the private key, so servers beyond it are
  // asked.
  if (need_privkey_) {
    send_more(MAX_IN_FLIGHT);
    return false;
  }
  return true;
}

void ServermapUpdater::send_more(size_t limit) {
  std::vector<ServerPtr> more;
  // The limit covers queries already out: with three outstanding and a limit of 5, at most two are
  // added. Servers queried before are dropped without using up a place.
  while (outstanding_.size() + more.size() < limit && !extra_servers_.empty()) {
    ServerPtr s = extra_servers_.front();
    extra_servers_.erase(extra_servers_.begin());
    if (!queried_.contains(s)) more.push_back(std::move(s));
  }
  for (const auto& s : more) send_query(s);
  // Nothing left to wait for: the update ends with what it has.
  if (outstanding_.empty() && extra_servers_.empty()) finish();
}

void ServermapUpdater::finish() {
  if (!running_) return;
  // Cleared first, so that later answers take the late path and a second call does nothing.
  running_ = false;
  const double now = clock_.now();
  status_->set_finished(now);
  status_->set_total_time(now - status_->get_started());
  status_->set_progress(1.0);
  status_->set_status("Finished");
  status_->set_active(false);
  map_->set_last_update(mode_, status_->get_started());
  // Fired last, since update() then returns the map, which must carry the mode and time of this
  // update by then.
  done_->fire();
}

void ServermapUpdater::fail(std::exception_ptr f) {
  // An error that comes after the end is dropped, as update() already has its result. The first
  // fatal error is the one kept.
  if (!running_) return;
  running_ = false;
  fatal_ = f;
  status_->set_status("Failed");
  status_->set_active(false);
  done_->fire();
}

}  // namespace orvanta::mutable_
