// The storage logic of a node: keeps other nodes' shares under a storage
// directory, allocates immutable shares, runs test-and-set writes on mutable
// slots, adds and renews leases, serves reads, records corruption advisories
// and runs the two share crawlers. It knows nothing of the network: the
// remote faces call it.
//
//   auto ss = StorageServer::create(node_dir + "/storage", Nodeid(tub_id), clock,
//                                   {.reserved_space = 1'000'000'000, .stats_provider = stats});
//   ss->set_service_parent(node);   // starts the crawlers
//   auto [have, writers] = ss->allocate_buckets(si, renew, cancel, {ShareNum(0)}, size);
//   writers.at(ShareNum(0))->write(0, data);
//   writers.at(ShareNum(0))->close();
//
// Layout of the storage directory:
//   shares/<p>/<si>/<n>           stored shares (immutable and mutable side by side)
//   shares/incoming/<p>/<si>/<n>  uploads in progress, deleted at every creation
//   corruption-advisories/        one text file per accepted advisory
//   *.state.json, *.history.json  crawler state
//
// Writers and readers handed out hold only a weak reference to the server:
// once it is gone, their calls fail with RuntimeError and a writer's
// incoming file is removed (immutable.h).
//
// A damaged share never blocks its neighbours: operations serve the other
// shares of the storage index, and log and count ("corrupt-share") the
// damaged one; only a slot write that names it fails. Failures that reach
// callers name shares, never paths or a file's bytes (common.h).
//
// Every operation runs synchronously on the loop thread, so each one is
// atomic with respect to the others; that is what makes a slot's
// test-and-set indivisible.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/interfaces.h"
#include "orvanta/storage/crawler.h"
#include "orvanta/storage/expirer.h"
#include "orvanta/storage/immutable.h"
#include "orvanta/storage/mutable.h"
#include "orvanta/storage/sync_batch.h"
#include "orvanta/util/fileutil.h"
#include "platform/base/loop_thread.h"
#include "platform/cbor/value.h"
#include "platform/clock/clock.h"
#include "platform/service/service.h"

namespace orvanta {
class StatsProvider;
}

namespace orvanta::storage {

// The available space reported when it cannot be known: 2^64.
inline constexpr std::string_view UNKNOWN_SPACE_TEXT = "18446744073709551616";
inline constexpr double DEFAULT_RENEWAL_TIME = 31 * 24 * 60 * 60;

// Construction settings; the defaults are those of an unconfigured node.
struct StorageServerOptions {
  uint64_t reserved_space = 0;
  bool discard_storage = false;
  bool readonly_storage = false;
  std::shared_ptr<StatsProvider> stats_provider;
  ExpirationSettings expiration;
  // Where disk statistics come from (a test can pretend a platform without
  // them, or a disk of a given size).
  util::DiskStatsSource disk_stats = util::system_disk_stats();
  // The crawlers' slice budget clock (monotonic by default).
  ShareCrawler::TimeSource crawler_budget_time;
  // Every file operation of the server, its writers and readers, and its
  // crawlers (a test can inject faults).
  FileSystemPtr filesystem = posix_filesystem();
};

struct AllocateResult {
  std::set<ShareNum> alreadygot;                              // every stored share of the index
  std::map<ShareNum, std::shared_ptr<BucketWriter>> writers;  // the new uploads
};

class StorageServer : public platform::service::MultiService, public BucketServer {
 public:
  static constexpr size_t LATENCY_SAMPLES = 1000;

  // Checks the node id (20 bytes, else ValueError), makes the directories,
  // deletes and remakes shares/incoming (never following symbolic links),
  // and creates the crawlers as child services. MigratePickleFileError when
  // a legacy crawler state file is present.
  static std::shared_ptr<StorageServer> create(std::string storedir, Nodeid nodeid,
                                               platform::clock::Clock& clock,
                                               StorageServerOptions options = {});
  ~StorageServer() override;

  // Aborts every open upload, then stops the crawlers.
  boost::asio::awaitable<void> stop_service() override;

  platform::cbor::Value get_version() const;

  AllocateResult allocate_buckets(const StorageIndex& storage_index,
                                  const LeaseRenewSecret& renew_secret,
                                  const LeaseCancelSecret& cancel_secret,
                                  const std::set<ShareNum>& sharenums, int64_t allocated_size,
                                  uint32_t owner_num = 0, bool renew_leases = true);
  void add_lease(const StorageIndex& storage_index, const LeaseRenewSecret& renew_secret,
                 const LeaseCancelSecret& cancel_secret, uint32_t owner_num = 1);
  std::map<ShareNum, std::shared_ptr<BucketReader>> get_buckets(const StorageIndex& storage_index);
  // What get_buckets gives for one share number (null when that share is
  // not stored), counted, logged and checked the same, without opening the
  // others; the reader keeps its file open while it lives (for one answer).
  std::shared_ptr<BucketReader> get_bucket(const StorageIndex& storage_index, ShareNum shnum);

  TestAndWriteResult slot_testv_and_readv_and_writev(const StorageIndex& storage_index,
                                                     const SlotSecrets& secrets,
                                                     const TestAndWriteVectorsForShares& tw_vectors,
                                                     const ReadVector& read_vector,
                                                     bool renew_leases = true);
  // An empty share list reads every share of the slot.
  std::map<ShareNum, ReadData> slot_readv(const StorageIndex& storage_index,
                                          const std::vector<ShareNum>& shares,
                                          const ReadVector& read_vector);

  void advise_corrupt_share(BytesView share_type, const StorageIndex& storage_index, ShareNum shnum,
                            BytesView reason) override;

  // (share number, path) of every digit-named file of the index, by number.
  std::vector<std::pair<ShareNum, std::string>> get_shares(const StorageIndex& storage_index) const;
  std::set<ShareNum> enumerate_mutable_shares(const StorageIndex& storage_index) const;
  // KeyError "No such storage index or share number" when the file is missing.
  uint64_t get_mutable_share_length(const StorageIndex& storage_index, ShareNum shnum);

  // One mutable share held open to be read in pieces for one answer (an
  // HTTP GET): its data length when opened (failing as
  // get_mutable_share_length does), then reads of it counted, logged and
  // judged as slot_readv's of that share and range.
  struct OpenSlotShare {
    OpenSlotShare(StorageIndex si, ShareNum n) : storage_index(std::move(si)), shnum(n) {}
    StorageIndex storage_index;
    ShareNum shnum;
    std::unique_ptr<ShareFd> fd;
    std::optional<MutableShareFile> file;
    uint64_t length = 0;
  };
  std::unique_ptr<OpenSlotShare> open_mutable_share(const StorageIndex& storage_index,
                                                    ShareNum shnum);
  Bytes read_mutable_share(const OpenSlotShare& share, uint64_t offset, uint64_t size);

  // Bytes free for new data, none when the platform cannot tell.
  std::optional<uint64_t> get_available_space() const;
  // The syncs of share closes that wait without blocking the loop.
  SyncBatcher& syncs() { return syncs_; }
  // Called with every writer that closes or aborts, in registration order.
  void register_bucket_writer_close_handler(std::function<void(BucketWriter&)> handler);
  // Whether shares/ holds anything besides incoming/.
  bool have_shares() const;

  // The statistics map (text keys; null where a figure is unknown).
  JsonValue get_stats();
  // Per category with samples: samplesize, mean and the percentiles.
  std::map<std::string, JsonValue> get_latencies() const;
  // The sum of the allocated sizes of the open uploads.
  uint64_t allocated_size() const;

  // BucketServer: called back by the writers and readers.
  void bucket_writer_closed(BucketWriter& writer, uint64_t consumed) override;
  void count(std::string_view name) override;
  void add_latency(std::string_view category, double seconds) override;

  const std::string& storedir() const { return storedir_; }
  const std::string& sharedir() const { return sharedir_; }
  const std::string& incomingdir() const { return incomingdir_; }
  const std::string& corruption_advisory_dir() const { return corruption_advisory_dir_; }
  const Nodeid& my_nodeid() const { return my_nodeid_; }
  uint64_t reserved_space() const { return options_.reserved_space; }
  bool readonly() const { return options_.readonly_storage; }
  platform::clock::Clock& clock() const { return clock_; }
  const std::shared_ptr<BucketCountingCrawler>& bucket_counter() const { return bucket_counter_; }
  const std::shared_ptr<LeaseCheckingCrawler>& lease_checker() const { return lease_checker_; }
  size_t open_writer_count() const { return bucket_writers_.size(); }

 private:
  StorageServer(std::string storedir, Nodeid nodeid, platform::clock::Clock& clock,
                StorageServerOptions options);
  void init();
  std::string bucket_dir(const StorageIndex& storage_index) const;
  LeaseInfo new_lease(uint32_t owner_num, const LeaseRenewSecret& renew_secret,
                      const LeaseCancelSecret& cancel_secret) const;
  // The share files of a slot (names that parse as integers in 0 to 255).
  std::map<ShareNum, std::string> slot_share_paths(const std::string& bucketdir) const;
  std::weak_ptr<BucketServer> weak_self();
  FileSystem& files() const { return *options_.filesystem; }
  // A new share of a slot, written whole beside its final name (with the
  // lease, when given) and then moved into place, so that it appears
  // complete or not at all.
  MutableShareFile create_slot_share(const std::string& bucketdir, ShareNum shnum,
                                     const SlotSecrets& secrets, const TestAndWriteVectors& v,
                                     const LeaseInfo* lease);
  // A stored share that did not open as the kind the operation expects: one
  // of the other kind fails the operation (the unknown-container-version
  // error, naming only the share); a damaged one is logged in full, counted
  // as "corrupt-share" and left out (the call returns).
  void share_unusable(const StorageIndex& storage_index, ShareNum shnum, const std::string& path,
                      const UnknownContainerVersionError& e);
  // A reader of the immutable share at `path` (keeping its file open with
  // `keep_open`); null when the share is damaged (share_unusable).
  std::shared_ptr<BucketReader> bucket_reader(const StorageIndex& storage_index, ShareNum shnum,
                                              const std::string& path, bool keep_open);
  // The same for a share the operation cannot do without: it fails.
  [[noreturn]] void refuse_damaged(const StorageIndex& storage_index, ShareNum shnum,
                                   const std::string& path, const UnknownContainerVersionError& e);

  std::string storedir_;
  std::string sharedir_;
  std::string incomingdir_;
  std::string corruption_advisory_dir_;
  Nodeid my_nodeid_;
  platform::clock::Clock& clock_;
  StorageServerOptions options_;
  // The entry points run on the event loop only (checked in debug builds).
  platform::LoopThreadCheck loop_check_;
  std::map<std::string, std::deque<double>, std::less<>> latencies_;
  std::map<std::string, std::shared_ptr<BucketWriter>> bucket_writers_;  // by incoming path
  std::vector<std::function<void(BucketWriter&)>> close_handlers_;
  std::shared_ptr<BucketCountingCrawler> bucket_counter_;
  std::shared_ptr<LeaseCheckingCrawler> lease_checker_;
  SyncBatcher syncs_;
};

}  // namespace orvanta::storage
