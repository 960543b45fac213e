#include "orvanta/testing/grid.h"

#include <fmt/format.h>

#include <algorithm>

#include "orvanta/storage/http_client.h"
#include "orvanta/storage/immutable.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "platform/rpc/errors.h"
#include "platform/web/client.h"
#include "platform/web/http.h"

namespace orvanta::testing {

namespace asio = boost::asio;

// --- the fault table ---------------------------------------------------------------------

size_t FaultTable::held(const std::string& call) const {
  auto it = waiting_.find(call);
  return it == waiting_.end() ? 0 : it->second.size();
}

void FaultTable::release(const std::string& call, std::optional<size_t> count) {
  auto& waiting = waiting_[call];
  const size_t n = std::min(count.value_or(waiting.size()), waiting.size());
  std::vector<std::shared_ptr<util::OneShot<void>>> go(waiting.begin(), waiting.begin() + n);
  waiting.erase(waiting.begin(), waiting.begin() + n);
  if (waiting.empty()) holding_.erase(call);
  for (auto& w : go) w->fire();
}

std::optional<FaultRule> FaultTable::next(const std::string& call) {
  auto it = rules_.find(call);
  if (it == rules_.end()) it = rules_.find("*");
  const int seen = seen_[call]++;
  if (it == rules_.end()) return std::nullopt;
  const FaultRule& rule = it->second;
  if (seen < rule.after) return std::nullopt;
  if (rule.times && seen >= rule.after + *rule.times) return std::nullopt;
  return rule;
}

asio::awaitable<void> FaultTable::wait_if_held(const std::string& call) {
  if (!holding_.contains(call)) co_return;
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
  Calls(GridServer& record, platform::clock::Clock& clock, Transport transport)
      : record_(record), clock_(clock), transport_(transport) {}

  // `bucket`: a call on a bucket reader or writer.
  asio::awaitable<std::optional<FaultRule>> enter(std::string call, bool bucket) {
    ++record_.counters.calls[call];
    co_await record_.faults.wait_if_held(call);
    std::optional<FaultRule> rule = record_.faults.next(call);
    if (!rule) co_return rule;
    switch (rule->fault) {
      case Fault::never_answers:
        co_await clock_.sleep(1e12);
        break;
      case Fault::slow:
        co_await clock_.sleep(rule->seconds);
        break;
      case Fault::timed_out:
        co_await clock_.sleep(rule->seconds);
        fail(rule->fault, call, bucket);
      case Fault::remote_failure:
      case Fault::lost_connection:
        fail(rule->fault, call, bucket);
      default:
        break;
    }
    co_return rule;
  }

  // Runs one operation of the real server; its failure reaches the caller
  // as a failure raised by the remote side.
  template <typename F>
  auto served(bool bucket, F&& op) {
    try {
      return op();
    } catch (const platform::Error& e) {
      if (transport_ == Transport::http && !bucket) {
        throw storage::ClientException(500, "Internal Server Error", Bytes(e.what()));
      }
      throw platform::rpc::RemoteException(e.type_name(), e.what());
    }
  }

  GridServer& record() { return record_; }

 private:
  [[noreturn]] void fail(Fault fault, const std::string& call, bool bucket) {
    const std::string text = fmt::format("{} failed on the test grid", call);
    if (transport_ == Transport::remote_object) {
      if (fault == Fault::remote_failure) {
        throw platform::rpc::RemoteException("orvanta.testing.GridFault", text);
      }
      throw platform::rpc::DeadReferenceError("Connection was lost");
    }
    if (fault == Fault::remote_failure) {
      storage::ClientException e(500, "Internal Server Error", Bytes(text));
      if (bucket) throw platform::rpc::RemoteException(e.type_name(), e.what());
      throw e;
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
  GridWriter(std::shared_ptr<Calls> calls, std::shared_ptr<storage::BucketWriter> w)
      : calls_(std::move(calls)), w_(std::move(w)) {}

  asio::awaitable<void> write(Offset offset, ShareData data) override {
    co_await calls_->enter("write", true);
    calls_->record().counters.bytes_written += data.size();
    calls_->served(true, [&] { w_->write(static_cast<int64_t>(offset), data); });
  }
  asio::awaitable<void> close() override {
    co_await calls_->enter("close", true);
    calls_->served(true, [&] { w_->close(); });
  }
  asio::awaitable<void> abort() override {
    co_await calls_->enter("abort", true);
    calls_->served(true, [&] { w_->abort(); });
  }

 private:
  std::shared_ptr<Calls> calls_;
  std::shared_ptr<storage::BucketWriter> w_;
};

class GridReader final : public IRemoteBucketReader {
 public:
  GridReader(std::shared_ptr<Calls> calls, std::shared_ptr<storage::BucketReader> r)
      : calls_(std::move(calls)), r_(std::move(r)) {}

  asio::awaitable<ShareData> read(Offset offset, ReadSize length) override {
    auto rule = co_await calls_->enter("read", true);
    uint64_t extra = 0;
    if (rule && rule->fault == Fault::returns_more) extra = rule->extra_bytes;
    Bytes data = calls_->served(true, [&] {
      return r_->read(static_cast<int64_t>(offset), static_cast<int64_t>(length + extra));
    });
    if (extra > 0 && data.size() < length + extra)
      data.append(Bytes(length + extra - data.size(), 0));
    calls_->record().counters.bytes_read += data.size();
    co_return data;
  }
  asio::awaitable<void> advise_corrupt_share(Bytes reason) override {
    co_await calls_->enter("advise_corrupt_share", true);
    calls_->served(true, [&] { r_->advise_corrupt_share(reason); });
  }

 private:
  std::shared_ptr<Calls> calls_;
  std::shared_ptr<storage::BucketReader> r_;
};

class GridStorageClient final : public IStorageServer {
 public:
  GridStorageClient(std::shared_ptr<storage::StorageServer> ss, std::shared_ptr<Calls> calls)
      : ss_(std::move(ss)), calls_(std::move(calls)) {}

  asio::awaitable<VersionMessage> get_version() override {
    co_await calls_->enter("get_version", false);
    co_return ss_->get_version();
  }

  asio::awaitable<AllocateBucketsResult> allocate_buckets(StorageIndex si, LeaseRenewSecret renew,
                                                          LeaseCancelSecret cancel,
                                                          std::set<ShareNum> sharenums,
                                                          Offset allocated_size, Canary) override {
    auto rule = co_await calls_->enter("allocate_buckets", false);
    const Fault fault = rule ? rule->fault : Fault::none;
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
      if (fault == Fault::full) {
        w->abort();
      } else {
        out.writers.emplace(n, std::make_shared<GridWriter>(calls_, w));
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
    auto readers = calls_->served(false, [&] { return ss_->get_buckets(si); });
    std::map<ShareNum, RemoteBucketReaderPtr> out;
    for (auto& [n, r] : readers) out.emplace(n, std::make_shared<GridReader>(calls_, r));
    co_return out;
  }

  asio::awaitable<std::map<ShareNum, ReadData>> slot_readv(StorageIndex si,
                                                           std::vector<ShareNum> shares,
                                                           ReadVector readv) override {
    auto rule = co_await calls_->enter("slot_readv", false);
    auto data = calls_->served(false, [&] { return ss_->slot_readv(si, shares, readv); });
    if (rule && rule->fault == Fault::returns_more)
      for (auto& [n, pieces] : data)
        for (auto& piece : pieces) piece.append(Bytes(rule->extra_bytes, 0));
    count_read(data);
    co_return data;
  }

  asio::awaitable<TestAndWriteResult> slot_testv_and_readv_and_writev(
      StorageIndex si, SlotSecrets secrets, ClientTestAndWriteVectorsForShares tw,
      ReadVector readv) override {
    co_await calls_->enter("slot_testv_and_readv_and_writev", false);
    TestAndWriteVectorsForShares vectors;
    for (auto& [n, v] : tw) {
      TestAndWriteVectors& out = vectors[n];
      for (auto& t : v.test) out.test.push_back({t.offset, t.size, "eq"_b, t.specimen});
      for (auto& w : v.write) calls_->record().counters.bytes_written += w.data.size();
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
    co_await calls_->enter("advise_corrupt_share", false);
    calls_->served(false, [&] { ss_->advise_corrupt_share(share_type, si, shnum, reason); });
  }

 private:
  void count_read(const std::map<ShareNum, ReadData>& data) {
    for (const auto& [n, pieces] : data) {
      for (const auto& piece : pieces) calls_->record().counters.bytes_read += piece.size();
    }
  }

  std::shared_ptr<storage::StorageServer> ss_;
  std::shared_ptr<Calls> calls_;
};

}  // namespace

// --- records and brokers -------------------------------------------------------------------

std::pair<Bytes, Bytes> grid_server_ids(int i) {
  Bytes tubid = util::tagged_hash("test grid tubid"_b, to_bytes(std::to_string(i)), 20);
  Bytes serverid = to_bytes("v0-") + util::b2a(util::tagged_hash("test grid key"_b, tubid));
  return {tubid, serverid};
}

GridServer::GridServer(TestGrid& grid, int index) : grid_(grid), index_(index) {
  std::tie(tubid_, serverid_) = grid_server_ids(index);
  client_ = std::make_shared<GridStorageClient>(
      grid.storage_ptr(index), std::make_shared<Calls>(*this, grid.loop.clock, grid.transport()));
}

storage::StorageServer& GridServer::storage() const { return grid_.storage(index_); }

std::string GridServer::get_nickname() const { return fmt::format("server{}", index_); }
std::string GridServer::get_name() const { return std::string(serverid_.as_chars().substr(3, 8)); }
std::string GridServer::get_longname() const { return std::string(serverid_.as_chars()); }

std::optional<VersionMessage> GridServer::get_version() const {
  if (version_override) return *version_override;
  return storage().get_version();
}

std::vector<ServerPtr> GridBroker::get_servers_for_psi(Bytes psi, bool) const {
  std::vector<std::pair<Bytes, ServerPtr>> keyed;
  for (const auto& s : servers) {
    keyed.emplace_back(util::permute_server_hash(psi, s->get_permutation_seed()), s);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ServerPtr> out;
  for (auto& [k, s] : keyed) out.push_back(s);
  return out;
}

std::vector<ServerPtr> GridBroker::get_connected_servers() const {
  return std::vector<ServerPtr>(servers.begin(), servers.end());
}

std::set<Bytes> GridBroker::get_all_serverids() const {
  std::set<Bytes> ids;
  for (const auto& s : servers) ids.insert(s->get_serverid());
  return ids;
}

// --- the grid ------------------------------------------------------------------------------

TestGrid::TestGrid(Options options) : options_(std::move(options)) {
  loop.clock.advance(options_.start_time);
  for (int i = 0; i < options_.servers; ++i) {
    auto [tubid, serverid] = grid_server_ids(i);
    storage_.push_back(storage::StorageServer::create((dir_ / fmt::format("server{}", i)).string(),
                                                      Nodeid(tubid), loop.clock, options_.storage));
  }
  add_client();
}

int TestGrid::add_client() {
  const int client = static_cast<int>(brokers_.size());
  auto broker = std::make_shared<GridBroker>();
  for (int i = 0; i < size(); ++i)
    broker->servers.push_back(std::make_shared<GridServer>(*this, i));
  brokers_.push_back(std::move(broker));
  return client;
}

std::map<ShareNum, std::string> TestGrid::share_files(int i, const StorageIndex& si) const {
  std::map<ShareNum, std::string> out;
  for (auto& [n, path] : storage(i).get_shares(si)) out.emplace(n, path);
  return out;
}

std::optional<int> TestGrid::holder_of(const StorageIndex& si, ShareNum shnum) const {
  for (int i = 0; i < size(); ++i) {
    if (share_files(i, si).contains(shnum)) return i;
  }
  return std::nullopt;
}

}  // namespace orvanta::testing
