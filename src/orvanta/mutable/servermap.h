// Where the shares of which versions of one mutable file live, and the
// updater that fills that record by asking storage servers, validating keys
// and signatures as it reads. Loop thread only.
//
//   auto map = std::make_shared<ServerMap>();
//   auto u = ServermapUpdater::create(node, broker, nullptr, map, MODE_WRITE);
//   history->notify_mapupdate(u->get_status());
//   co_await u->update();
//   auto best = map->best_recoverable_version();
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvanta/interfaces.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/layout.h"
#include "orvanta/mutable/operation_status.h"
#include "orvanta/util/deferredutil.h"

namespace orvanta::mutable_ {

// Server records ordered by server id, so that maps iterate alike each run.
struct ServerLess {
  bool operator()(const ServerPtr& a, const ServerPtr& b) const {
    return a->get_serverid() < b->get_serverid();
  }
};
using ServerSet = std::set<ServerPtr, ServerLess>;
using ShareKey = std::pair<ServerPtr, int>;
struct ShareKeyLess {
  bool operator()(const ShareKey& a, const ShareKey& b) const {
    if (a.second != b.second) return a.second < b.second;
    return ServerLess()(a.first, b.first);
  }
};

// What an in-place update needs of one old share: every node of its block
// hash tree, and (block, salt) of the first and last segment of the range
// (empty for a segment the version does not have).
struct UpdateData {
  std::vector<Hash> block_hashes;
  std::pair<Bytes, Bytes> first;
  std::pair<Bytes, Bytes> last;
};

class ServerMap {
 public:
  using Known = std::map<ShareKey, std::pair<Verinfo, double>, ShareKeyLess>;
  using ProxyKey =
      std::tuple<Verinfo, ServerId, StorageIndex, int>;  // verinfo, server id, SI, shnum

  // A copy of everything but the read proxies.
  std::shared_ptr<ServerMap> copy() const;

  const ServerSet& get_reachable_servers() const { return reachable_; }
  const ServerSet& get_unreachable_servers() const { return unreachable_; }
  void mark_server_reachable(const ServerPtr& s) { reachable_.insert(s); }
  void mark_server_unreachable(const ServerPtr& s) { unreachable_.insert(s); }

  void mark_bad_share(const ServerPtr& server, int shnum, Bytes checkstring);
  const std::map<ShareKey, Bytes, ShareKeyLess>& get_bad_shares() const { return bad_; }
  void add_new_share(const ServerPtr& server, int shnum, const Verinfo& verinfo, double when);

  void add_problem(std::exception_ptr f) { problems_.push_back(std::move(f)); }
  const std::vector<std::exception_ptr>& get_problems() const { return problems_; }

  void set_last_update(std::string mode, double when) { last_update_ = {std::move(mode), when}; }
  const std::pair<std::optional<std::string>, double>& get_last_update() const {
    return last_update_;
  }

  ServerSet all_servers() const;
  ServerSet all_servers_for_version(const Verinfo& verinfo) const;
  const Known& get_known_shares() const { return known_; }
  std::map<int, ServerSet> make_sharemap() const;
  std::map<Verinfo, std::set<std::tuple<int, ServerPtr, double>>> make_versionmap() const;
  std::optional<Verinfo> version_on_server(const ServerPtr& server, int shnum) const;
  // verinfo to (distinct share numbers, k, N).
  std::map<Verinfo, std::tuple<int, int, int>> shares_available() const;
  uint64_t highest_seqnum() const;
  static std::string summarize_version(const Verinfo& verinfo);
  std::string summarize_versions() const;
  std::set<Verinfo> recoverable_versions() const;
  // Whether recoverable_versions() would not be empty.
  bool has_recoverable_version() const;
  std::set<Verinfo> unrecoverable_versions() const;
  std::optional<Verinfo> best_recoverable_version() const;
  static uint64_t size_of_version(const Verinfo& verinfo) { return verinfo.datalength; }
  // verinfo to (distinct shares, k).
  std::map<Verinfo, std::pair<int, int>> unrecoverable_newer_versions() const;
  bool needs_merge() const;

  std::map<ProxyKey, std::shared_ptr<MDMFSlotReadProxy>>& proxies() { return proxies_; }
  void set_update_data_for_share_and_verinfo(int shnum, const Verinfo& verinfo, UpdateData data);
  const std::map<int, std::vector<std::pair<Verinfo, UpdateData>>>& update_data() const {
    return update_data_;
  }

 private:
  Known known_;
  std::map<ShareKey, Bytes, ShareKeyLess> bad_;
  ServerSet reachable_, unreachable_;
  std::vector<std::exception_ptr> problems_;
  std::pair<std::optional<std::string>, double> last_update_{std::nullopt, 0.0};
  std::map<ProxyKey, std::shared_ptr<MDMFSlotReadProxy>> proxies_;
  std::map<int, std::vector<std::pair<Verinfo, UpdateData>>> update_data_;
};

class UpdateStatus : public IServermapUpdaterStatus, public OperationStatusFields {
 public:
  // (operation, time sent, seconds taken)
  using ServerTimes =
      std::map<ServerPtr, std::vector<std::tuple<std::string, double, double>>, ServerLess>;
  struct Timings {
    ServerTimes per_server;
    std::optional<double> initial_queries;
    double cumulative_verify = 0.0;
    std::optional<double> total;
  };

  explicit UpdateStatus(double started);

  std::optional<double> get_finished() const { return finished_; }
  const std::string& get_mode() const { return mode_; }
  const ServerPtr& get_privkey_from() const { return privkey_from_; }
  std::string get_size() const { return "-NA-"; }
  const Timings& timings() const { return timings_; }

  void set_mode(std::string mode) { mode_ = std::move(mode); }
  void set_privkey_from(ServerPtr server) { privkey_from_ = std::move(server); }
  void set_finished(double when) { finished_ = when; }
  void add_per_server_time(const ServerPtr& server, std::string op, double sent, double elapsed);
  void set_initial_queries_time(double t) { timings_.initial_queries = t; }
  void set_total_time(double t) { timings_.total = t; }

 private:
  std::optional<double> finished_;
  std::string mode_ = "?";
  ServerPtr privkey_from_;
  Timings timings_;
};

class ServermapUpdater : public std::enable_shared_from_this<ServermapUpdater> {
 public:
  // An update range (first segment, last segment) is taken only in
  // MODE_WRITE.
  static std::shared_ptr<ServermapUpdater> create(
      std::shared_ptr<MutableFileNode> node, std::shared_ptr<IStorageBroker> broker,
      std::shared_ptr<IMonitor> monitor, std::shared_ptr<ServerMap> servermap,
      std::string_view mode = MODE_READ, bool add_lease = false,
      std::optional<std::pair<uint64_t, uint64_t>> update_range = std::nullopt);

  const std::shared_ptr<UpdateStatus>& get_status() const { return status_; }
  // Runs once: delivers the map when the mode's rules say the update is
  // done, or fails on a local fault.
  boost::asio::awaitable<std::shared_ptr<ServerMap>> update();
  // How many signatures this update verified.
  int signature_checks() const { return signature_checks_; }

 private:
  struct Private {};

 public:
  ServermapUpdater(Private, std::shared_ptr<MutableFileNode> node,
                   std::shared_ptr<IStorageBroker> broker, std::shared_ptr<ServerMap> servermap,
                   std::string mode, bool add_lease,
                   std::optional<std::pair<uint64_t, uint64_t>> update_range);

 private:
  void send_query(const ServerPtr& server);
  static boost::asio::awaitable<void> run_query(std::shared_ptr<ServermapUpdater> self,
                                                ServerPtr server);
  boost::asio::awaitable<void> query(ServerPtr server);
  boost::asio::awaitable<void> add_lease(ServerPtr server);
  // `keep` holds the updater while the share is processed, which may be
  // after the answer's other shares have failed the update.
  boost::asio::awaitable<void> process_share(std::shared_ptr<ServermapUpdater> keep,
                                             ServerPtr server, int shnum, Bytes data);
  boost::asio::awaitable<void> read_privkey(ServerPtr server, MDMFSlotReadProxy& proxy,
                                            const Verinfo& verinfo, bool fetched_all,
                                            size_t fetched);
  boost::asio::awaitable<std::optional<UpdateData>> read_update_data(MDMFSlotReadProxy& proxy,
                                                                     const Verinfo& verinfo);
  void corrupt_share(const ServerPtr& server, int shnum, BytesView data, std::exception_ptr f);
  void query_failed(const ServerPtr& server, std::exception_ptr f);
  void check_for_done();
  bool write_mode_done();
  void send_more(size_t limit);
  void finish();
  void fail(std::exception_ptr f);

  std::shared_ptr<MutableFileNode> node_;
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<ServerMap> map_;
  std::string mode_;
  bool add_lease_;
  std::optional<std::pair<uint64_t, uint64_t>> update_range_;
  platform::clock::Clock& clock_;
  std::shared_ptr<UpdateStatus> status_;

  size_t read_size_ = 4000;
  bool need_privkey_ = false;
  int k_ = 3;
  int n_ = 10;
  std::vector<ServerPtr> servers_;
  std::vector<ServerPtr> extra_servers_;
  ServerSet queried_, outstanding_, must_answer_, answered_, bad_servers_, empty_servers_,
      servers_with_shares_;
  std::set<Verinfo> valid_versions_;
  std::set<ShareKey, ShareKeyLess> advised_;
  size_t queries_completed_ = 0;
  int signature_checks_ = 0;
  std::exception_ptr last_failure_;
  bool running_ = false;
  bool started_ = false;
  std::optional<util::OneShot<void>> done_;
  std::exception_ptr fatal_;
};

}  // namespace orvanta::mutable_
