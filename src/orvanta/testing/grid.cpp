/*
 * Runs real storage servers in the test's own process and puts a client in front of each that
 * counts calls, holds them back and injects faults. Storage is shared by the whole grid, while
 * each client of the grid has its own broker and its own record per server, with separate counters
 * and faults. A call is counted, waits if held, meets its fault and then reaches the server, whose
 * errors are rethrown in the form of the chosen transport. Share files can also be changed
 * directly on disk. A server's storage must exist before any record for it is made.
 */
#include "orvanta/testing/grid.h"

#include <fmt/format.h>

#include <algorithm>

#include "orvanta/storage/http_client.h"
#include "orvanta/storage/immutable.h"
#include "orvanta/storage/mutable.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "platform/rpc/errors.h"
#include "platform/testing/temp_dir.h"
#include "platform/web/client.h"
#include "platform/web/http.h"

namespace orvanta::testing {

namespace asio = boost::asio;

// --- the fault table ---------------------------------------------------------------------

std::optional<FaultRule> FaultTable::rule(const std::string& call) const {
  // Looks up the exact name only, without falling back to "*", and does not advance the count of
  // calls as next() does.
  auto it = rules_.find(call);
  if (it == rules_.end()) return std::nullopt;
  return it->second;
}

size_t FaultTable::held(const std::string& call) const {
  auto it = waiting_.find(call);
  return it == waiting_.end() ? 0 : it->second.size();
}

// Lets the first `count` waiting calls go in order of arrival, or all of them without a count.
// With three waiting, release(call, 2) leaves one and later calls still queue; once none is left,
// the hold itself ends. The list is updated before anything fires, so code set off by a firing
// sees the new state.
void FaultTable::release(const std::string& call, std::optional<size_t> count) {
  auto& waiting = waiting_[call];
  const size_t n = std::min(count.value_or(waiting.size()), waiting.size());
  std::vector<std::shared_ptr<util::OneShot<void>>> go(waiting.begin(), waiting.begin() + n);
  waiting.erase(waiting.begin(), waiting.begin() + n);
  if (waiting.empty()) holding_.erase(call);
  for (auto& w : go) w->fire();
}

// Decides whether this call meets a fault, and counts it. A rule for the name itself wins over
// "*".
std::optional<FaultRule> FaultTable::next(const std::string& call) {
  auto it = rules_.find(call);
  if (it == rules_.end()) it = rules_.find("*");
  // Counted under the call's own name even when the "*" rule applies or there is no rule, so one
  // "*" rule runs its `after` and `times` separately for each name.
  const int seen = seen_[call]++;
  if (it == rules_.end()) return std::nullopt;
  const FaultRule& rule = it->second;
  if (seen < rule.after) return std::nullopt;
  // With after = 2 and times = 1, the calls seen as 0 and 1 pass, 2 meets the fault, and 3 onwards
  // pass again. Without `times` the fault goes on for good.
  if (rule.times && seen >= rule.after + *rule.times) return std::nullopt;
  return rule;
}

asio::awaitable<void> FaultTable::wait_if_held(const std::string& call) {
  if (!holding_.contains(call)) co_return;
  // Shared between the queue and this coroutine, because release() drops the queue's pointer while
  // the coroutine may still be waiting on it.
  auto go = std::make_shared<util::OneShot<void>>();
  waiting_[call].push_back(go);
  co_await go->when_fired();
}

namespace {

// --- the in-process storage client ------------------------------------------------------

// How a call of a record's storage client begins: it is counted, waits while
// held, and meets its fault. Failures are thrown as the transport's adapter
// delivers them; the rule is handed back for the faults that change answers.
class Calls {
 public:
  // Keeps plain references to the record and the clock. Readers and writers share this object, so
  // they must not be used after the record is gone.
  Calls(GridServer& record, platform::clock::Clock& clock, Transport transport)
      : record_(record), clock_(clock), transport_(transport) {}

  // `bucket`: a call on a bucket reader or writer.
  asio::awaitable<std::optional<FaultRule>> enter(std::string call, bool bucket) {
    // Counted before any waiting, so a test can see that a held or failing call was made.
    ++record_.counters.calls[call];
    co_await record_.faults.wait_if_held(call);
    // The rule is looked up after the wait, so one set while the call was held still applies, and
    // held calls take their numbers in the order in which they go on.
    std::optional<FaultRule> rule = record_.faults.next(call);
    if (!rule) co_return rule;
    switch (rule->fault) {
      case Fault::never_answers:
        // Ends only if the grid's clock is advanced that far; in practice the caller has to give
        // up by its own timeout.
        co_await clock_.sleep(1e12);
        break;
      case Fault::slow:
        co_await clock_.sleep(rule->seconds);
        break;
      case Fault::timed_out:
        co_await clock_.sleep(rule->seconds);
        // No break is needed, since fail() never returns.
        fail(rule->fault, call, bucket);
      case Fault::remote_failure:
      case Fault::lost_connection:
        fail(rule->fault, call, bucket);
      // Faults that alter an answer are not acted on here; the calling method finds them in the
      // returned rule.
      default:
        break;
    }
    co_return rule;
  }

  // Runs one operation of the real server; its failure reaches the caller
  // as a failure raised by the remote side.
  template <typename F>
  auto served(bool bucket, F&& op) {
    // Translates only platform::Error; an exception of another type passes through unchanged. Over
    // HTTP, a failed call on the server itself becomes a 500 with the message as its body, while
    // bucket calls fail with a RemoteException on both transports.
    try {
      return op();
    } catch (const platform::Error& e) {
      if (transport_ == Transport::http && !bucket) {
        throw storage::ClientException(500, "Internal Server Error", Bytes(e.what()));
      }
      throw platform::rpc::RemoteException(e.type_name(), e.what());
    }
  }

  // The server answers the call with an error saying `text`.
  [[noreturn]] void refuse(bool bucket, const std::string& text) {
    if (transport_ == Transport::remote_object) {
      throw platform::rpc::RemoteException("orvanta.testing.GridFault", text);
    }
    storage::ClientException e(500, "Internal Server Error", Bytes(text));
    // Over HTTP a bucket call reports the 500 wrapped in a RemoteException, which carries the type
    // name and text of the client error.
    if (bucket) throw platform::rpc::RemoteException(e.type_name(), e.what());
    throw e;
  }

  GridServer& record() { return record_; }
  Counters& counters() { return record_.counters; }

 private:
  // Turns a fault into the exception of the transport. A timeout and a lost connection look the
  // same over remote objects, a DeadReferenceError, but are told apart over HTTP.
  [[noreturn]] void fail(Fault fault, const std::string& call, bool bucket) {
    if (fault == Fault::remote_failure) {
      refuse(bucket, fmt::format("{} failed on the test grid", call));
    }
    if (transport_ == Transport::remote_object) {
      throw platform::rpc::DeadReferenceError("Connection was lost");
    }
    if (fault == Fault::timed_out) throw platform::web::CancelledError("the request timed out");
    throw platform::web::ConnectionLost("the request failed: Connection reset by peer");
  }

  GridServer& record_;
  platform::clock::Clock& clock_;
  Transport transport_;
};

class GridWriter final : public IRemoteBucketWriter {
 public:
  GridWriter(std::shared_ptr<Calls> calls, std::shared_ptr<storage::BucketWriter> w,
             StorageIndex si, ShareNum shnum)
      : calls_(std::move(calls)), w_(std::move(w)), si_(std::move(si)), shnum_(shnum) {}

  asio::awaitable<void> write(Offset offset, ShareData data) override {
    // Logged before enter(), so the log also shows writes that were held back or failed.
    log().push_back({"write", offset, data.size()});
    co_await calls_->enter("write", true);
    // Refused here without asking the server, on either transport.
    if (data.empty()) calls_->refuse(true, "an empty write");
    // Counts the bytes that got past the faults, even if the server then rejects the write.
    calls_->counters().bytes_written += data.size();
    calls_->served(true, [&] { w_->write(static_cast<int64_t>(offset), data); });
  }
  asio::awaitable<void> close() override {
    log().push_back({"close"});
    co_await calls_->enter("close", true);
    calls_->served(true, [&] { w_->close(); });
  }
  asio::awaitable<void> abort() override {
    log().push_back({"abort"});
    co_await calls_->enter("abort", true);
    calls_->served(true, [&] { w_->abort(); });
  }

 private:
  std::vector<BucketCall>& log() { return calls_->counters().share(si_, shnum_).writes; }

  std::shared_ptr<Calls> calls_;
  std::shared_ptr<storage::BucketWriter> w_;
  StorageIndex si_;
  ShareNum shnum_;
};

class GridReader final : public IRemoteBucketReader {
 public:
  GridReader(std::shared_ptr<Calls> calls, std::shared_ptr<storage::BucketReader> r,
             StorageIndex si, ShareNum shnum)
      : calls_(std::move(calls)), r_(std::move(r)), si_(std::move(si)), shnum_(shnum) {}

  asio::awaitable<ShareData> read(Offset offset, ReadSize length) override {
    log().reads.emplace_back(offset, length);
    auto rule = co_await calls_->enter("read", true);
    if (length == 0) calls_->refuse(true, "a zero-length read");
    const Fault fault = rule ? rule->fault : Fault::none;
    // With a share of 100 bytes, a read of 10 at offset 90 ends at 100 and passes, while a read of
    // 20 there would end at 110 and is refused.
    if (fault == Fault::refuses_overrun && offset + length > r_->get_length()) {
      calls_->refuse(true, "a read past the end of the share");
    }
    const uint64_t extra = fault == Fault::returns_more ? rule->extra_bytes : 0;
    Bytes data = calls_->served(true, [&] {
      return r_->read(static_cast<int64_t>(offset), static_cast<int64_t>(length + extra));
    });
    // Makes the answer longer than asked even at the end of the share. For length 20 and 8 extra
    // bytes, a server that yields only 10 bytes leaves 18 zeros to add, 28 in all.
    if (extra > 0 && data.size() < length + extra)
      data.append(Bytes(length + extra - data.size(), 0));
    // Counts what the caller receives, padding included.
    calls_->counters().bytes_read += data.size();
    co_return data;
  }
  asio::awaitable<void> advise_corrupt_share(Bytes reason) override {
    log().advisories.emplace_back(reason.as_chars());
    co_await calls_->enter("advise_corrupt_share", true);
    calls_->served(true, [&] { r_->advise_corrupt_share(reason); });
  }

 private:
  ShareLog& log() { return calls_->counters().share(si_, shnum_); }

  std::shared_ptr<Calls> calls_;
  std::shared_ptr<storage::BucketReader> r_;
  StorageIndex si_;
  ShareNum shnum_;
};

class GridStorageClient final : public IStorageServer {
 public:
  GridStorageClient(std::shared_ptr<storage::StorageServer> ss, std::shared_ptr<Calls> calls)
      : ss_(std::move(ss)), calls_(std::move(calls)) {}

  asio::awaitable<VersionMessage> get_version() override {
    // The returned rule is dropped: get_version can be delayed or fail, but its answer is not
    // altered.
    co_await calls_->enter("get_version", false);
    co_return ss_->get_version();
  }

  asio::awaitable<AllocateBucketsResult> allocate_buckets(StorageIndex si, LeaseRenewSecret renew,
                                                          LeaseCancelSecret cancel,
                                                          std::set<ShareNum> sharenums,
                                                          Offset allocated_size, Canary) override {
    auto& allocations = calls_->counters().allocations;
    // Other allocations may be added while this one waits, so the entry is found again by its
    // index and not through a reference or as the last one.
    const size_t at = allocations.size();
    // Records the request as the caller made it, before a fault can widen the set of share
    // numbers; the granted numbers are filled in later.
    allocations.push_back({si, sharenums, renew.bytes(), cancel.bytes(), {}});
    auto rule = co_await calls_->enter("allocate_buckets", false);
    const Fault fault = rule ? rule->fault : Fault::none;
    // Asks for one share more than the caller did: {0, 1, 2} also gets 3, and an empty set gets 0.
    // The cap at 255 keeps ShareNum from throwing, so a set that already holds 255 gains nothing.
    if (fault == Fault::returns_more) {
      sharenums.insert(ShareNum(
          sharenums.empty() ? 0 : std::min<int64_t>(sharenums.rbegin()->value() + 1, 255)));
    }
    auto r = calls_->served(false, [&] {
      return ss_->allocate_buckets(si, renew, cancel, sharenums,
                                   static_cast<int64_t>(allocated_size));
    });
    AllocateBucketsResult out;
    out.already_have = r.alreadygot;
    for (auto& [n, w] : r.writers) {
      // A full server still reports the shares it already has, but gives no writers. Those the
      // real server has just opened are aborted, so that none is left open without an owner.
      if (fault == Fault::full) {
        w->abort();
      } else {
        out.writers.emplace(n, std::make_shared<GridWriter>(calls_, w, si, n));
        calls_->counters().allocations.at(at).given.insert(n);
      }
    }
    co_return out;
  }

  asio::awaitable<void> add_lease(StorageIndex si, LeaseRenewSecret renew,
                                  LeaseCancelSecret cancel) override {
    co_await calls_->enter("add_lease", false);
    calls_->served(false, [&] { ss_->add_lease(si, renew, cancel); });
  }

  asio::awaitable<std::map<ShareNum, RemoteBucketReaderPtr>> get_buckets(StorageIndex si) override {
    co_await calls_->enter("get_buckets", false);
    // The real readers are wrapped one by one, so that later reads go through the same counters
    // and faults as the call that fetched them.
    auto readers = calls_->served(false, [&] { return ss_->get_buckets(si); });
    std::map<ShareNum, RemoteBucketReaderPtr> out;
    for (auto& [n, r] : readers) out.emplace(n, std::make_shared<GridReader>(calls_, r, si, n));
    co_return out;
  }

  asio::awaitable<std::map<ShareNum, ReadData>> slot_readv(StorageIndex si,
                                                           std::vector<ShareNum> shares,
                                                           ReadVector readv) override {
    auto rule = co_await calls_->enter("slot_readv", false);
    auto data = calls_->served(false, [&] { return ss_->slot_readv(si, shares, readv); });
    // Adds zeros to every piece of every share, also to pieces that came back empty or short.
    if (rule && rule->fault == Fault::returns_more)
      for (auto& [n, pieces] : data)
        for (auto& piece : pieces) piece.append(Bytes(rule->extra_bytes, 0));
    count_read(data);
    co_return data;
  }

  asio::awaitable<TestAndWriteResult> slot_testv_and_readv_and_writev(
      StorageIndex si, SlotSecrets secrets, ClientTestAndWriteVectorsForShares tw,
      ReadVector readv) override {
    // Comes before any counting of bytes, so a call that fails by a fault adds nothing to
    // bytes_written.
    co_await calls_->enter("slot_testv_and_readv_and_writev", false);
    TestAndWriteVectorsForShares vectors;
    for (auto& [n, v] : tw) {
      // Creates the entry even when the share has no tests or writes, so that a change of length
      // alone still reaches the server.
      TestAndWriteVectors& out = vectors[n];
      // The client's tests carry no operator; "eq" is filled in, as it is the only one the server
      // accepts.
      for (auto& t : v.test) out.test.push_back({t.offset, t.size, "eq"_b, t.specimen});
      // The sizes must be read before the writes are moved away on the next line. They count even
      // if the tests then fail and nothing is written.
      for (auto& w : v.write) calls_->counters().bytes_written += w.data.size();
      out.write = std::move(v.write);
      out.new_length = v.new_length;
    }
    auto result = calls_->served(
        false, [&] { return ss_->slot_testv_and_readv_and_writev(si, secrets, vectors, readv); });
    count_read(result.read_data);
    co_return result;
  }

  asio::awaitable<void> advise_corrupt_share(Bytes share_type, StorageIndex si, ShareNum shnum,
                                             Bytes reason) override {
    // The advisory is noted in the share's log before enter(), so it is there even if the call
    // fails.
    calls_->counters().share(si, shnum).advisories.emplace_back(reason.as_chars());
    co_await calls_->enter("advise_corrupt_share", false);
    calls_->served(false, [&] { ss_->advise_corrupt_share(share_type, si, shnum, reason); });
  }

 private:
  void count_read(const std::map<ShareNum, ReadData>& data) {
    for (const auto& [n, pieces] : data) {
      for (const auto& piece : pieces) calls_->counters().bytes_read += piece.size();
    }
  }

  std::shared_ptr<storage::StorageServer> ss_;
  std::shared_ptr<Calls> calls_;
};

}  // namespace

// --- records and brokers -------------------------------------------------------------------

// The tags are those the immutable suites' expected placements and share
// bytes were worked out with.
std::pair<Bytes, Bytes> grid_server_ids(int i) {
  // Both ids depend on `i` alone, so server 3 has the same ids in every grid and the order of
  // servers for a file can be repeated. The first is cut to 20 bytes, the exact size of a Nodeid.
  Bytes tubid = util::tagged_hash("fake grid tubid"_b, to_bytes(std::to_string(i)), 20);
  Bytes serverid = to_bytes("v0-") + util::b2a(util::tagged_hash("fake grid key"_b, tubid));
  return {tubid, serverid};
}

// Sets one field in the map for version 1 of the storage protocol and leaves the other fields
// alone. It works on its own copy and returns it.
VersionMessage with_protocol_field(VersionMessage version, const Bytes& key,
                                   platform::cbor::Value value) {
  using platform::cbor::Value;
  const Value name{Bytes(storage::STORAGE_PROTOCOL_V1)};
  const Value field_name(key);
  for (auto& [entry_name, entry] : version.as_map()) {
    if (entry_name != name) continue;
    auto& fields = entry.as_map();
    // The old field is removed before the new one is appended, so the key occurs once; a replaced
    // field moves to the end of the map.
    std::erase_if(fields, [&](const auto& field) { return field.first == field_name; });
    fields.emplace_back(field_name, std::move(value));
    return version;
  }
  // Reached only when the message has no entry for the protocol; one is added with this field
  // alone.
  platform::cbor::Map v1;
  v1.emplace_back(field_name, std::move(value));
  version.as_map().emplace_back(name, Value::map(std::move(v1)));
  return version;
}

VersionMessage with_read_overrun(VersionMessage version, bool tolerated) {
  return with_protocol_field(std::move(version), "tolerates-immutable-read-overrun"_b,
                             platform::cbor::Value(tolerated));
}

ServerRecord::ServerRecord(int index, StorageServerPtr client, VersionSource version)
    : index_(index), client_(std::move(client)), version_(std::move(version)) {
  std::tie(tubid_, serverid_) = grid_server_ids(index);
}

std::string ServerRecord::get_nickname() const { return fmt::format("server{}", index_); }
std::string ServerRecord::get_name() const {
  // Skips the three characters of "v0-" and takes the first eight of the base32 text.
  return std::string(serverid_.as_chars().substr(3, 8));
}
std::string ServerRecord::get_longname() const { return std::string(serverid_.as_chars()); }

// The override takes the place of the server's own version, and the overrun setting is then
// applied on top of either. With no version there is nothing to apply it to. Only the record's
// view changes: a remote get_version call still gets the server's own answer.
std::optional<VersionMessage> ServerRecord::get_version() const {
  std::optional<VersionMessage> v = version_override ? *version_override : version_();
  if (v && tolerates_read_overrun) v = with_read_overrun(std::move(*v), *tolerates_read_overrun);
  return v;
}

GridServer::GridServer(TestGrid& grid, int index)
    : ServerRecord(index, nullptr,
                   [&grid, index] { return std::optional(grid.storage(index).get_version()); }),
      grid_(grid) {
  // The client is set here and not passed to the base class, because its Calls object needs a
  // reference to this record. The server's storage is fetched at once, so it must already exist.
  set_storage_client(std::make_shared<GridStorageClient>(
      grid.storage_ptr(index), std::make_shared<Calls>(*this, grid.loop.clock, grid.transport())));
}

storage::StorageServer& GridServer::storage() const { return grid_.storage(index()); }

// Orders the servers by a hash of the storage index and each server's seed, so every file has its
// own repeatable order. Only the hashes are compared; servers with equal ones keep their order in
// the list. The second argument has no effect.
std::vector<ServerPtr> GridBroker::get_servers_for_psi(const StorageIndex& psi, bool) const {
  std::vector<std::pair<Bytes, ServerPtr>> keyed;
  for (const auto& s : servers) {
    keyed.emplace_back(util::permute_server_hash(psi.view(), s->get_permutation_seed()), s);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ServerPtr> out;
  for (auto& [k, s] : keyed) out.push_back(s);
  return out;
}

std::set<ServerId> GridBroker::get_all_serverids() const {
  std::set<ServerId> ids;
  for (const auto& s : servers) ids.insert(s->get_serverid());
  return ids;
}

// --- the grid ------------------------------------------------------------------------------

TestGrid::TestGrid(Options options)
    : own_loop_(std::make_unique<util::testing::Loop>()),
      loop(*own_loop_),
      options_(std::move(options)) {
  // The clock is moved before the servers are created, so they start out at start_time.
  loop.clock.advance(options_.start_time);
  // Storage comes first: add_client() makes a record for each server that exists by then.
  for (int i = 0; i < options_.servers; ++i) add_storage(options_.storage);
  add_client();
}

// Borrows the test's loop, which must outlive the grid. Its clock is left where it stands, and
// start_time is not used.
TestGrid::TestGrid(util::testing::Loop& test_loop, Options options)
    : loop(test_loop), options_(std::move(options)) {
  for (int i = 0; i < options_.servers; ++i) add_storage(options_.storage);
  add_client();
}

void TestGrid::add_storage(storage::StorageServerOptions options) {
  // Taken before the new server is appended, so its directory, its ids and its place in the list
  // all use the same number.
  const int i = size();
  auto [tubid, serverid] = grid_server_ids(i);
  storage_.push_back(storage::StorageServer::create((dir_ / fmt::format("server{}", i)).string(),
                                                    Nodeid(tubid), loop.clock, std::move(options)));
}

GridServer& TestGrid::add_server(storage::StorageServerOptions options) {
  add_storage(std::move(options));
  const int i = size() - 1;
  // Every existing client gets its own record of the new server.
  for (int client = 0; client < static_cast<int>(brokers_.size()); ++client) add_record(client, i);
  return server(i);
}

int TestGrid::add_client() {
  const int client = static_cast<int>(brokers_.size());
  // Brokers and records grow together, as one client number indexes both lists.
  brokers_.push_back(std::make_shared<GridBroker>());
  records_.emplace_back();
  for (int i = 0; i < size(); ++i) add_record(client, i);
  return client;
}

// The same record goes into both lists, so a fault set through the grid affects the server that
// the broker hands out. Other clients have records of their own for the same storage and do not
// meet that fault.
void TestGrid::add_record(int client, int i) {
  auto record = std::make_shared<GridServer>(*this, i);
  records_.at(static_cast<size_t>(client)).push_back(record);
  brokers_.at(static_cast<size_t>(client))->servers.push_back(record);
}

std::vector<int> TestGrid::permuted(const StorageIndex& si) const {
  std::vector<int> order;
  for (const auto& s : broker()->get_servers_for_psi(si))
    order.push_back(std::dynamic_pointer_cast<ServerRecord>(s)->index());
  return order;
}

std::map<ShareNum, std::string> TestGrid::share_files(int i, const StorageIndex& si) const {
  std::map<ShareNum, std::string> out;
  for (auto& [n, path] : storage(i).get_shares(si)) out.emplace(n, path);
  return out;
}

std::optional<int> TestGrid::holder_of(const StorageIndex& si, ShareNum shnum) const {
  // Returns the lowest-numbered server that holds the share. If servers 1 and 4 both do, the
  // methods below that find a share by its number touch only the copy on server 1.
  for (int i = 0; i < size(); ++i) {
    if (share_files(i, si).contains(shnum)) return i;
  }
  return std::nullopt;
}

// Sets the fault on the records of all clients that exist now; servers and clients added later do
// not get it. What the servers announce in their version stays as it was.
void TestGrid::refuse_reads_past_end() {
  for (const auto& records : records_)
    for (const auto& r : records) r->faults.set("read", Fault::refuses_overrun);
}

// Here the refusal is announced as well: the version seen through each record says that overruns
// are not tolerated.
void TestGrid::refuse_read_overrun() {
  refuse_reads_past_end();
  for (const auto& records : records_)
    for (const auto& r : records) r->tolerates_read_overrun = false;
}

// Writes straight to the storage server, past the storage client, so nothing is counted and no
// fault applies. If the server gives no writer for this number, at() throws.
void TestGrid::store_share(int i, const StorageIndex& si, ShareNum shnum, BytesView data) {
  auto r = storage(i).allocate_buckets(si, LeaseRenewSecret(Bytes(32, 'r')),
                                       LeaseCancelSecret(Bytes(32, 'c')), {shnum},
                                       static_cast<int64_t>(data.size()));
  r.writers.at(shnum)->write(0, data);
  r.writers.at(shnum)->close();
}

std::string TestGrid::share_path(const StorageIndex& si, ShareNum shnum) const {
  const auto holder = holder_of(si, shnum);
  // With no copy anywhere this throws, so a test cannot damage a share that is not there and carry
  // on unaware.
  if (!holder) throw KeyError("no server holds share " + to_string(shnum));
  return share_files(*holder, si).at(shnum);
}

Bytes TestGrid::share_data(const StorageIndex& si, ShareNum shnum) const {
  return read_share_data(share_path(si, shnum));
}

void TestGrid::delete_share(const StorageIndex& si, ShareNum shnum) {
  std::filesystem::remove(share_path(si, shnum));
}

void TestGrid::overwrite(const StorageIndex& si, ShareNum shnum, uint64_t offset, BytesView bytes) {
  overwrite_share(share_path(si, shnum), offset, bytes);
}

void TestGrid::flip_bit(const StorageIndex& si, ShareNum shnum, uint64_t offset, uint8_t mask) {
  flip_share_bit(share_path(si, shnum), offset, mask);
}

void TestGrid::truncate_share(const StorageIndex& si, ShareNum shnum, uint64_t length) {
  truncate_share_file(share_path(si, shnum), length);
}

// --- share surgery -------------------------------------------------------------------------

namespace {

Bytes whole_file(const std::string& path) { return Bytes(platform::testing::read_file(path)); }

bool is_mutable_container(BytesView file) {
  // The size is checked first because the header test needs 32 bytes; a shorter file is treated as
  // an immutable container.
  return file.size() >= 32 && storage::MutableShareFile::is_valid_header(file.substr(0, 32));
}

// Where the share starts in its container.
uint64_t share_offset(BytesView file) {
  return is_mutable_container(file) ? storage::MutableShareFile::DATA_OFFSET
                                    : storage::ShareFile::HEADER_SIZE;
}

}  // namespace

void overwrite_share(const std::string& path, uint64_t offset, BytesView bytes) {
  Bytes file = whole_file(path);
  // `offset` counts from the start of the share, not of the file, so the container's header is
  // skipped.
  const uint64_t at = share_offset(file) + offset;
  // The file grows if the bytes run past its end. Nothing is shifted: in an immutable container
  // the leases follow the data, so writing beyond the data replaces lease bytes. A length kept in
  // a mutable container's header is not updated either.
  if (file.size() < at + bytes.size()) file.resize(at + bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) file.set(at + i, bytes[i]);
  platform::testing::write_file(path, std::string(file.as_chars()));
}

void flip_share_bit(const std::string& path, uint64_t offset, uint8_t mask) {
  const Bytes file = whole_file(path);
  const uint64_t at = share_offset(file) + offset;
  // Checked before the byte is read; overwrite_share() alone would extend the file instead of
  // refusing.
  if (at >= file.size()) throw ValueError("no byte " + std::to_string(offset) + " in " + path);
  // Passes `offset` and not `at`, since overwrite_share() adds the start of the share itself. Mask
  // 0x01 turns 0x41 into 0x40, and the same call again restores it; mask 0 changes nothing.
  overwrite_share(path, offset, Bytes(1, static_cast<uint8_t>(file[at] ^ mask)));
}

Bytes read_share_data(const std::string& path) {
  const Bytes file = whole_file(path);
  if (is_mutable_container(file)) {
    // A mutable container states the length of its data, so whatever lies behind the data is left
    // out.
    const uint64_t length = storage::get_u64(file, storage::MutableShareFile::DATA_LENGTH_OFFSET);
    return Bytes(file.view().substr(storage::MutableShareFile::DATA_OFFSET, length));
  }
  // Here the data's length is worked out from the file size: the count at byte 8 gives the leases
  // at the end, and what lies between header and leases is the share. A file of the header, 100
  // bytes and two leases yields 100 bytes.
  const uint64_t leases = storage::get_u32(file, 8) * storage::ShareFile::LEASE_SIZE;
  return Bytes(file.view().substr(storage::ShareFile::HEADER_SIZE,
                                  file.size() - storage::ShareFile::HEADER_SIZE - leases));
}

void truncate_share_file(const std::string& path, uint64_t length) {
  const Bytes file = whole_file(path);
  // Refused because the steps below rely on the immutable layout, with the leases right at the end
  // of the file.
  if (is_mutable_container(file)) throw ValueError(path + " is a mutable container");
  const uint64_t leases = storage::get_u32(file, 8) * storage::ShareFile::LEASE_SIZE;
  const uint64_t data_end = file.size() - leases;
  // With 100 bytes of data, 101 is refused; 100 passes and leaves the content as it was.
  if (storage::ShareFile::HEADER_SIZE + length > data_end) throw ValueError("not shorter");
  Bytes cut(file.view().substr(0, storage::ShareFile::HEADER_SIZE + length));
  // The leases are put back behind the shortened data, so the count in the header still matches
  // and the share reads as shorter, not as damaged.
  cut.append(file.view().substr(data_end));
  platform::testing::write_file(path, std::string(cut.as_chars()));
}

// --- bytes -----------------------------------------------------------------------------------

Bytes random_bytes(size_t n, uint32_t seed) {
  // The generator is local, so the same seed and length give the same bytes on each call. Each
  // draw supplies one byte, its lowest eight bits.
  std::mt19937 rng(seed);
  Bytes b(n, 0);
  for (size_t i = 0; i < n; ++i) b.set(i, static_cast<uint8_t>(rng()));
  return b;
}

Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  // Draws from the caller's generator and advances it, so successive calls give different bytes
  // and the order of calls matters for repeating a run.
  Bytes b(n, 0);
  for (size_t i = 0; i < n; ++i) b.set(i, static_cast<uint8_t>(rng()));
  return b;
}

Bytes big_endian(uint64_t v, int width) {
  Bytes b;
  // Starts with the highest byte: 0x0102 with width 4 gives 00 00 01 02, and with width 1 just 02,
  // the higher bytes being dropped. `width` must not exceed 8, as shifting a 64-bit value by 64 or
  // more is undefined.
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

}  // namespace orvanta::testing
