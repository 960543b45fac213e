/*
 * Spreads one upload's shares over storage servers and returns the trackers holding open buckets
 * together with the shares found in place. get_shareholders makes a ServerTracker per candidate,
 * sorts them into writable and read-only, sends existence queries, then repeats plan_round and its
 * allocation queries until happiness suffices or stalls. The coroutines of one call share a Run:
 * queries write shares, failures and demotions into it, and the next placement and the stop test
 * read them. plan_round takes shares off the homeless set before the queries start, and the
 * queries put back what was not placed.
 */
#include "orvanta/immutable/server_selection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>

#include "orvanta/immutable/upload_status.h"
#include "orvanta/storage/failure.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/hashutil.h"
#include "platform/clock/clock.h"
#include "platform/rpc/referenceable.h"
#include "platform/structlog/action.h"

namespace orvanta::immutable {

namespace asio = boost::asio;

namespace {

constexpr const char* SERVER_SELECTION_FACILITY = "quarn.immutable.upload";

// Short form of a storage index for display; five characters do not identify an index uniquely.
std::string si_prefix(BytesView storage_index) {
  return to_text(util::si_b2a(storage_index)).substr(0, 5);
}

}  // namespace

// --- tracker -----------------------------------------------------------------------

ServerTracker::ServerTracker(ServerPtr server, uint64_t sharesize, uint64_t blocksize,
                             uint64_t num_segments, uint64_t num_share_hashes,
                             uint64_t uri_extension_size, StorageIndex storage_index,
                             LeaseRenewSecret bucket_renewal_secret,
                             LeaseCancelSecret bucket_cancel_secret, asio::any_io_executor ex)
    : server_(std::move(server)),
      sharesize_(sharesize),
      blocksize_(blocksize),
      num_segments_(num_segments),
      num_share_hashes_(num_share_hashes),
      uri_extension_size_(uri_extension_size),
      allocated_size_(make_write_bucket_proxy(nullptr, nullptr, sharesize, blocksize, num_segments,
                                              num_share_hashes, uri_extension_size)
                          ->get_allocated_size()),
      storage_index_(std::move(storage_index)),
      renew_secret_(std::move(bucket_renewal_secret)),
      cancel_secret_(std::move(bucket_cancel_secret)),
      ex_(std::move(ex)),
      canary_(std::make_shared<platform::rpc::Referenceable>()) {}

std::string ServerTracker::to_string() const {
  return fmt::format("<ServerTracker for server {} and SI {}>", repr(get_name()),
                     repr(si_prefix(storage_index_.view())));
}

// Looked up anew for each query, since the server may have no connection at that moment. The
// RuntimeError is thrown inside the query coroutines, so the selector's handlers treat a
// disconnected server like one that failed to answer.
StorageServerPtr ServerTracker::storage_client() const {
  auto client = server_->get_storage_server();
  if (!client) throw RuntimeError("no connection to server " + get_name());
  return client;
}

// A request goes out even when nothing is left to want, because the answer also tells which shares
// the server holds. plan_round relies on this for read-only servers, which it may ask with an
// empty set.
asio::awaitable<ServerTracker::QueryAnswer> ServerTracker::query(std::set<ShareNum> sharenums) {
  auto client = storage_client();
  // Buckets this tracker already holds are not asked for again (the server
  // would not hand out a second writer for them); they count as allocated.
  QueryAnswer answer;
  std::set<ShareNum> wanted;
  for (ShareNum s : sharenums) {
    if (buckets_.contains(s)) {
      answer.allocated.insert(s);
    } else {
      wanted.insert(s);
    }
  }
  AllocateBucketsResult r = co_await client->allocate_buckets(
      storage_index_, renew_secret_, cancel_secret_, wanted, allocated_size_, canary_);
  answer.already_have = std::move(r.already_have);
  for (auto& [shnum, writer] : r.writers) {
    // The bucket map is checked again because it was last read before the await, and an earlier,
    // slower query on this tracker may have filled it meanwhile. Overwriting an entry would lose
    // the proxy needed to abort the first writer.
    if (!wanted.contains(shnum) || buckets_.contains(shnum)) {
      // Not asked for: release the space rather than keep a stray bucket.
      asio::co_spawn(ex_,
                     make_write_bucket_proxy(writer, server_, sharesize_, blocksize_, num_segments_,
                                             num_share_hashes_, uri_extension_size_)
                         ->abort(),
                     util::log_unhandled);
      continue;
    }
    // The bucket is recorded here whether or not the caller is still waiting, so after a time-out
    // abandonable_query has to take it out again.
    buckets_[shnum] =
        make_write_bucket_proxy(writer, server_, sharesize_, blocksize_, num_segments_,
                                num_share_hashes_, uri_extension_size_);
    answer.allocated.insert(shnum);
  }
  co_return answer;
}

asio::awaitable<std::map<ShareNum, RemoteBucketReaderPtr>>
ServerTracker::ask_about_existing_shares() {
  auto client = storage_client();
  co_return co_await client->get_buckets(storage_index_);
}

// Does not wait for the servers: buckets() is empty on return while the aborts still run on the
// executor. Code that needs the holdings must read them first.
void ServerTracker::abort() {
  for (auto& [shnum, bucket] : buckets_) asio::co_spawn(ex_, bucket->abort(), util::log_unhandled);
  buckets_.clear();
}

void ServerTracker::abort_some_buckets(const std::set<ShareNum>& sharenums) {
  for (ShareNum s : sharenums) {
    auto it = buckets_.find(s);
    // Numbers without a bucket here are skipped, so a caller may pass shares that were already
    // aborted.
    if (it == buckets_.end()) continue;
    asio::co_spawn(ex_, it->second->abort(), util::log_unhandled);
    buckets_.erase(it);
  }
}

// --- selector ----------------------------------------------------------------------

struct Quarn2ServerSelector::Run {
  Run(uint64_t num_segments, int n_, int k_, int happy_, const platform::structlog::Action* a)
      : n(n_), k(k_), happy(happy_), peer_selector(num_segments, n_, k_, happy_, a) {}

  int n;
  int k;
  int happy;
  PeerSelector peer_selector;
  // Share numbers with neither a home nor a pending query. Starts with all n of them.
  std::set<ShareNum> homeless;
  std::vector<TrackerPtr> writable;
  std::vector<TrackerPtr> readonly;
  std::vector<TrackerPtr> use_trackers;
  // Shares that servers reported as already stored. Those seen on a writable server enter only
  // once an allocation answer names them.
  ShareMap preexisting;
  // Servers that hold or took a share. The count goes into the failure text and steers no
  // placement.
  std::set<ServerId> servers_with_shares;
  std::optional<std::string> last_failure;

  bool is_readonly(const TrackerPtr& t) const {
    return std::find(readonly.begin(), readonly.end(), t) != readonly.end();
  }
  // A demoted tracker is not dropped: plan_round goes on querying it as read-only, since shares it
  // holds still count towards happiness. A tracker that is no longer writable is left alone, so
  // repeated calls do not list it twice. The peer selector keeps its own view and is not told
  // here.
  void demote(const TrackerPtr& t) {
    auto it = std::find(writable.begin(), writable.end(), t);
    if (it == writable.end()) return;
    writable.erase(it);
    readonly.push_back(t);
  }
  void use(const TrackerPtr& t) {
    if (std::find(use_trackers.begin(), use_trackers.end(), t) == use_trackers.end()) {
      use_trackers.push_back(t);
    }
  }
  // Counts stored shares and freshly allocated buckets together. Ten new shares spread over five
  // servers, two on each, give 5.
  int achieved() const { return servers_of_happiness(merge_servers(preexisting, use_trackers)); }
};

namespace {

// Runs op under the selection time-out; a late outcome is dropped.
template <typename T>
asio::awaitable<T> timed(platform::clock::Clock& clock, asio::awaitable<T> op) {
  // Since the operation runs on after the time-out, an allocation needs abandonable_query around
  // it; an existence query allocates nothing and does not.
  co_return co_await util::timeout_call(clock, std::move(op), SELECTION_QUERY_TIMEOUT);
}

// An allocation query whose answer, when it comes after the time-out, has
// its new buckets aborted so that the server releases the space.
asio::awaitable<ServerTracker::QueryAnswer> abandonable_query(TrackerPtr tracker,
                                                              std::set<ShareNum> sharenums,
                                                              std::shared_ptr<bool> abandoned) {
  auto answer = co_await tracker->query(std::move(sharenums));
  // Read after the await: if the time-out came first, allocation_query has set the flag by now.
  // The flag is shared because that coroutine may have ended long before the late answer arrives.
  if (*abandoned) tracker->abort_some_buckets(answer.allocated);
  co_return answer;
}

}  // namespace

Quarn2ServerSelector::Quarn2ServerSelector(std::string upload_id, log::MessageId log_parent,
                                           std::shared_ptr<UploadStatus> status,
                                           platform::clock::Clock& clock,
                                           const platform::structlog::Action* action)
    : upload_id_(std::move(upload_id)),
      log_parent_(log_parent),
      status_(std::move(status)),
      clock_(clock),
      action_(action) {}

std::string Quarn2ServerSelector::to_string() const {
  return fmt::format("<Quarn2ServerSelector for upload {}>", repr(upload_id_));
}

void Quarn2ServerSelector::set_status(const std::string& text) {
  if (status_) status_->set_status(text);
}

std::string Quarn2ServerSelector::progress_message(const Run& run) const {
  std::string msg;
  if (run.homeless.empty()) {
    msg = fmt::format("placed all {} shares, ", run.n);
  } else {
    // With 10 shares of which 2 are homeless this reads "placed 8 shares out of 10 total (2
    // homeless)".
    msg = fmt::format("placed {} shares out of {} total ({} homeless), ",
                      run.n - static_cast<int>(run.homeless.size()), run.n, run.homeless.size());
  }
  return msg + fmt::format(
                   "want to place shares on at least {} servers such that any {} of them have "
                   "enough shares to recover the file, sent {} queries to {} servers, {} queries "
                   "placed some shares, {} placed none (of which {} placed none due to the "
                   "server being full and {} placed none due to an error)",
                   run.happy, run.k, counts_.total, counts_.contacted, counts_.good, counts_.bad,
                   counts_.full, counts_.error);
}

namespace {

log::MessageId log_selection(std::string_view text, log::MessageId parent, int level) {
  return log::msg(text,
                  {{"facility", SERVER_SELECTION_FACILITY}, {"parent", parent}, {"level", level}});
}

// One existence query: a read-only server's shares count as pre-existing; a
// writable server's only inform the placement. A writable server that fails
// is demoted and marked bad.
asio::awaitable<void> existence_query(std::shared_ptr<Quarn2ServerSelector::Run> run,
                                      TrackerPtr tracker, bool readonly,
                                      platform::clock::Clock& clock, log::MessageId parent) {
  const ServerId id = tracker->get_serverid();
  std::map<ShareNum, RemoteBucketReaderPtr> buckets;
  try {
    buckets = co_await timed(clock, tracker->ask_about_existing_shares());
  } catch (...) {
    auto failure = std::current_exception();
    log_selection(fmt::format("{} got error in existence query: {}", tracker->to_string(),
                              util::describe_failure(failure)),
                  parent, storage::is_local_fault(failure) ? log::WEIRD : log::UNUSUAL);
    if (!readonly) {
      run->demote(tracker);
      run->last_failure = fmt::format("last failure (from {}) was: {}", tracker->to_string(),
                                      util::describe_failure(failure));
    }
    // Applies to read-only servers too. The tracker stays in the read-only list, so the allocation
    // rounds still send it a query.
    run->peer_selector.mark_bad_peer(id);
    co_return;
  }
  bool any = false;
  for (const auto& [shnum, reader] : buckets) {
    if (shnum.value() >= run->n) continue;  // not a share of this encoding
    run->peer_selector.add_peer_with_share(id, shnum);
    // A read-only server's shares can be counted at once. For a writable server the count waits
    // for its allocation answer, in which the share comes back as already held.
    if (readonly) {
      run->preexisting[shnum].insert(id);
      run->homeless.erase(shnum);
      any = true;
    }
  }
  if (any) run->servers_with_shares.insert(id);
}

// One allocation query of a round and the bookkeeping of its answer.
asio::awaitable<void> allocation_query(std::shared_ptr<Quarn2ServerSelector::Run> run,
                                       TrackerPtr tracker, std::set<ShareNum> allocation,
                                       platform::clock::Clock& clock,
                                       Quarn2ServerSelector::Counts& counts,
                                       log::MessageId parent) {
  const ServerId id = tracker->get_serverid();
  auto abandoned = std::make_shared<bool>(false);
  // Declared outside the try block because the demotion at the end needs it; it is still false
  // when the query throws.
  bool progress = false;
  try {
    ServerTracker::QueryAnswer answer;
    try {
      answer = co_await timed(clock, abandonable_query(tracker, allocation, abandoned));
    } catch (const util::TimeoutError&) {
      *abandoned = true;
      throw;
    }
    for (ShareNum s : answer.already_have) {
      if (s.value() >= run->n) continue;  // not a share of this encoding
      run->preexisting[s].insert(id);
      // Later placements keep the share where it is.
      run->peer_selector.add_peer_with_share(id, s);
      // plan_round has already taken this query's own shares off the homeless set, so the erase
      // alone would miss them and the allocation is checked as well. A held share that was neither
      // homeless nor asked for is no progress.
      if (run->homeless.erase(s) != 0 || allocation.contains(s)) progress = true;
    }
    if (!answer.allocated.empty()) {
      progress = true;
      run->use(tracker);
      for (ShareNum s : answer.allocated) run->peer_selector.add_peer_with_share(id, s);
    }
    if (!answer.already_have.empty() || !answer.allocated.empty()) {
      run->servers_with_shares.insert(id);
    }
    // Asked for {4, 9} and granted 4, the query leaves 9 homeless for the next round yet still
    // counts as good.
    for (ShareNum s : allocation) {
      if (!answer.already_have.contains(s) && !answer.allocated.contains(s)) {
        run->homeless.insert(s);
      }
    }
    if (progress) {
      ++counts.good;
    } else {
      // An answer without progress counts as full whatever the server's reason, even from a
      // read-only server that was asked for nothing and reported nothing new.
      ++counts.full;
      ++counts.bad;
    }
  } catch (...) {
    auto failure = std::current_exception();
    ++counts.error;
    ++counts.bad;
    run->homeless.insert(allocation.begin(), allocation.end());
    const auto& peers = run->peer_selector.peers();
    // The peer selector may no longer list this server, so it is marked only when found there.
    if (std::find(peers.begin(), peers.end(), id) != peers.end()) {
      run->peer_selector.mark_readonly_peer(id);
    }
    run->last_failure = fmt::format("last failure (from {}) was: {}", tracker->to_string(),
                                    util::describe_failure(failure));
    log_selection(*run->last_failure, parent,
                  storage::is_local_fault(failure) ? log::WEIRD : log::UNUSUAL);
  }
  // Reached after an answer and after a failure alike. Emptying the writable list this way is also
  // one of the things that end the rounds.
  if (!progress) run->demote(tracker);
}

}  // namespace

void Quarn2ServerSelector::fail_unhappy(const Run& run, int achieved) const {
  std::vector<std::string> entries;
  // The holdings are turned into text before the trackers abort, because abort() empties the maps
  // that merge_servers reads. A share on two servers shows as "sh3: name1+name2".
  for (const auto& [s, ids] : merge_servers(run.preexisting, run.use_trackers)) {
    std::vector<std::string> names;
    for (const auto& id : ids) names.push_back(util::shortnodeid_b2a(id.view()));
    entries.push_back(fmt::format("sh{}: {}", s.value(), fmt::join(names, "+")));
  }
  std::string text = fmt::format(
      "server selection failed for {}: {} ({}), merged={}", to_string(),
      failure_message(static_cast<int>(run.servers_with_shares.size()), run.k, run.happy, achieved),
      progress_message(run), fmt::join(entries, ", "));
  if (run.last_failure) text += fmt::format(" ({})", *run.last_failure);
  log_selection(text, log_parent_, log::UNUSUAL);
  // The aborts run in the background, so the exception leaves before the servers have released the
  // space.
  for (const auto& t : run.use_trackers) t->abort();
  throw UploadUnhappinessError(text);
}

std::vector<asio::awaitable<void>> Quarn2ServerSelector::plan_round(
    const std::shared_ptr<Run>& run) {
  const Placement placement = run->peer_selector.get_share_placements();
  std::vector<asio::awaitable<void>> queries;
  std::vector<TrackerPtr> trackers = run->writable;
  trackers.insert(trackers.end(), run->readonly.begin(), run->readonly.end());
  for (const auto& t : trackers) {
    std::set<ShareNum> allocation;
    const ServerId id = t->get_serverid();
    for (const auto& [s, server] : placement) {
      if (server == id) allocation.insert(s);
    }
    // No query has started yet, as an awaitable runs only once it is awaited. The status text
    // below therefore counts the shares not yet given to this tracker or an earlier one.
    for (ShareNum s : allocation) run->homeless.erase(s);
    set_status(fmt::format("Contacting Servers [{}] (first query), {} shares left..",
                           repr(t->get_name()), run->homeless.size()));
    // A share the new placement moves elsewhere gives up its bucket here,
    // so that every share number has its bucket on one server only.
    std::set<ShareNum> have;
    std::set<ShareNum> moved;
    // A tracker holding {2, 5} with a new allocation of {2, 7} gets have = {2} and moved = {5}:
    // bucket 5 is aborted and, as the allocation differs from have, a query follows in which the
    // server is asked for 7 alone.
    for (const auto& [s, b] : t->buckets()) (allocation.contains(s) ? have : moved).insert(s);
    t->abort_some_buckets(moved);
    // A writable tracker whose buckets already match its allocation needs no query, nor does one
    // with no buckets and no allocation. Read-only trackers are asked in every round.
    if (allocation != have || run->is_readonly(t)) {
      ++counts_.total;
      ++counts_.contacted;
      queries.push_back(allocation_query(run, t, allocation, clock_, counts_, log_parent_));
    }
  }
  return queries;
}

asio::awaitable<Shareholders> Quarn2ServerSelector::get_shareholders(
    std::shared_ptr<IStorageBroker> broker, SecretHolder secrets, StorageIndex storage_index,
    uint64_t share_size, uint64_t block_size, uint64_t num_segments, int total_shares,
    int needed_shares, int min_happiness, uint64_t uri_extension_size) {
  counts_ = Counts{};
  set_status("Contacting Servers..");
  auto run =
      std::make_shared<Run>(num_segments, total_shares, needed_shares, min_happiness, action_);
  for (int i = 0; i < total_shares; ++i) run->homeless.insert(ShareNum(i));

  // The namespace qualifier is required: the variable being declared already hides the function of
  // the same name in its own initialiser.
  const uint64_t num_share_hashes = immutable::num_share_hashes(total_shares);
  // Sizes no layout can hold end the upload before any server is asked.
  const uint64_t allocated_size =
      make_write_bucket_proxy(nullptr, nullptr, share_size, 0, num_segments, num_share_hashes,
                              uri_extension_size)
          ->get_allocated_size();

  // Lease secrets are derived in two steps, per file here and then per server from its lease seed,
  // so that servers are given different secrets for the same file.
  const Bytes file_renewal =
      util::file_renewal_secret_hash(secrets.get_renewal_secret(), storage_index.view());
  const Bytes file_cancel =
      util::file_cancel_secret_hash(secrets.get_cancel_secret(), storage_index.view());

  std::vector<ServerPtr> servers = broker->get_servers_for_psi(storage_index, true);
  if (servers.empty()) throw NoServersError("client gave us zero servers");
  // The cut is made at the end of the permuted order: with 10 shares and 25 servers, the last 5
  // are not contacted.
  if (servers.size() > 2 * static_cast<size_t>(total_shares)) {
    servers.resize(2 * static_cast<size_t>(total_shares));
  }

  auto ex = clock_.get_executor();
  for (const auto& server : servers) {
    const ServerId id = server->get_serverid();
    run->peer_selector.add_peer(id);
    auto tracker = std::make_shared<ServerTracker>(
        server, share_size, block_size, num_segments, num_share_hashes, uri_extension_size,
        storage_index,
        LeaseRenewSecret(util::bucket_renewal_secret_hash(file_renewal, server->get_lease_seed())),
        LeaseCancelSecret(util::bucket_cancel_secret_hash(file_cancel, server->get_lease_seed())),
        ex);
    // Judged by the full allocated size, layout overhead included, not by the share data alone. A
    // server that refuses it remains a candidate for the shares it may hold.
    if (server->get_server_version().accepts_immutable_share(allocated_size)) {
      run->writable.push_back(tracker);
    } else {
      run->peer_selector.mark_readonly_peer(id);
      run->readonly.push_back(tracker);
    }
  }

  // Which shares exist already: every candidate at once.
  if (!run->readonly.empty()) set_status("Contacting readonly servers to find any existing shares");
  {
    std::vector<asio::awaitable<void>> queries;
    for (const auto& t : run->readonly) {
      queries.push_back(existence_query(run, t, true, clock_, log_parent_));
    }
    // Walks a copy, since existence_query may demote a tracker out of the writable list.
    for (const auto& t : std::vector<TrackerPtr>(run->writable)) {
      queries.push_back(existence_query(run, t, false, clock_, log_parent_));
    }
    // The queries catch their own errors, so one failing server does not end the wait for the
    // others. The slowest answer, or the time-out, decides how long this takes.
    co_await util::gather_results(std::move(queries));
  }

  // Allocation rounds.
  int achieved = run->achieved();
  // Empty until a round has finished, so the first round is not compared with the happiness found
  // before any allocation.
  std::optional<int> previous;
  bool first_round = true;
  // The first round runs even without a writable server, so that read-only ones get an allocation
  // query at least once.
  while (achieved < min_happiness && (first_round || !run->writable.empty())) {
    first_round = false;
    const int bad_before = counts_.bad;
    std::vector<asio::awaitable<void>> queries = plan_round(run);
    co_await util::gather_results(std::move(queries));
    achieved = run->achieved();
    // Stops when two rounds in a row reach the same happiness, or when no answer was bad and so no
    // tracker was demoted. Five healthy servers end after one round at 5; seven with one failing
    // reach 6, try again, reach 6 and stop.
    if ((previous && achieved == *previous) || counts_.bad == bad_before) break;
    previous = achieved;
  }

  achieved = run->achieved();
  // Logged before the check below, so an unhappy selection records its figure too.
  platform::structlog::log_message("immutable:upload:get-shareholders:converged-happiness",
                                   {{"effective_happiness", achieved}}, action_);

  if (achieved < min_happiness) fail_unhappy(*run, achieved);

  set_status("Placed all shares");
  log_selection(fmt::format("{}: {}", to_string(), progress_message(*run)), log_parent_,
                log::OPERATIONAL);
  Shareholders result;
  // The trackers are handed over with their buckets still open; from here on it is for the caller
  // to write or abort them.
  result.trackers = run->use_trackers;
  result.preexisting = run->preexisting;
  co_return result;
}

}  // namespace orvanta::immutable
