// The handle of one mutable file: its capability, its keys (learned as map
// updates find them), its encoding and the per-server secrets derived from
// the write key; the versions a map update finds; and the queue that runs
// the node's reads and writes one at a time. Loop thread only.
//
//   auto v = co_await node->get_best_mutable_version();
//   co_await v->modify([](const Bytes& old, const ServerMapPtr&, bool) {
//     return old.contains(item) ? std::nullopt : std::optional(old + item);
//   });
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "orvanta/crypto/rsa.h"
#include "orvanta/interfaces.h"
#include "orvanta/mutable/layout.h"
#include "orvanta/secret_holder.h"
#include "orvanta/util/deferredutil.h"
#include "platform/clock/clock.h"

namespace orvanta {
class History;
}

namespace orvanta::mutable_ {

class ServerMap;
class RepairResults;

inline constexpr int SDMF_FORMAT = 0;
inline constexpr int MDMF_FORMAT = 1;

// Runs the operations handed to it one at a time, in the order they were
// asked for; each starts when the one before has ended, however it ended.
// The outcome reaches the caller on a later turn of the loop.
class OperationQueue {
 public:
  template <typename T>
  boost::asio::awaitable<T> run(boost::asio::awaitable<T> op) {
    auto before = std::move(tail_);
    auto mine = std::make_shared<util::OneShot<void>>();
    tail_ = mine;
    if (before) co_await before->when_fired();
    std::exception_ptr failure;
    std::optional<detail_value<T>> value;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
      } else {
        value.emplace(co_await std::move(op));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    mine->fire();
    co_await util::later_turn();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
  }

 private:
  template <typename T>
  using detail_value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::shared_ptr<util::OneShot<void>> tail_;
};

// A normally distributed value of (mean, standard deviation).
using NormalGenerator = std::function<double(double mean, double stddev)>;
// Draws from a generator seeded once per process.
NormalGenerator default_normal_generator();

// The back-off of the modify loop: after each uncoordinated write a
// randomised wait that grows by about e each time; the 4th failure is given
// back.
class BackoffAgent {
 public:
  static constexpr double INITIAL_DELAY = 1.0;
  static constexpr double FACTOR = 2.718281828459045;
  static constexpr double JITTER = 0.11962656492;
  static constexpr int GIVE_UP_AT = 4;

  BackoffAgent(platform::clock::Clock& clock, NormalGenerator normal = default_normal_generator());
  // Returns when the next attempt may start; rethrows `failure` at the
  // 4th call.
  boost::asio::awaitable<void> delay(std::exception_ptr failure);
  // As a Backoff of the contract; the agent must outlive it.
  Backoff as_backoff();

 private:
  platform::clock::Clock& clock_;
  NormalGenerator normal_;
  double delay_ = INITIAL_DELAY;
  int count_ = 0;
};

class MutableFileVersion;

class MutableFileNode : public IMutableFileNode,
                        public ICheckable,
                        public std::enable_shared_from_this<MutableFileNode> {
 public:
  // New files get `default_encoding`'s k and n.
  MutableFileNode(std::shared_ptr<IStorageBroker> storage_broker,
                  std::shared_ptr<SecretHolder> secret_holder,
                  const ClientEncodingParameters& default_encoding,
                  std::shared_ptr<History> history, platform::clock::Clock& clock);

  // Takes format, keys, storage index and fingerprint from a mutable file
  // capability (the write key only from a writeable one). AssertionError for
  // any other capability.
  std::shared_ptr<MutableFileNode> init_from_cap(URIPtr cap);

  // What a new file starts with: nothing (empty), bytes, an uploadable, or a
  // function of the node that gives the uploadable.
  using Contents = std::variant<
      std::monostate, Bytes, std::shared_ptr<IMutableUploadable>,
      std::function<std::shared_ptr<IMutableUploadable>(std::shared_ptr<MutableFileNode>)>>;
  // Derives the keys from `keypair`, makes the writeable capability of the
  // format and runs the first publish of `contents`. Not queued.
  boost::asio::awaitable<void> create_with_keys(crypto::rsa::KeyPair keypair, Contents contents,
                                                int format = SDMF_FORMAT);

  // Per-server secrets; all need the write key except the lease secrets.
  WriteEnablerSecret get_write_enabler(const IServer& server) const;
  LeaseRenewSecret get_renewal_secret(const IServer& server) const;
  LeaseCancelSecret get_cancel_secret(const IServer& server) const;

  // --- identity (the node contract) ---
  URIPtr get_cap() const override { return cap_; }
  URIPtr get_readcap() const override { return cap_->get_readonly(); }
  URIPtr get_verify_cap() const override { return cap_->get_verify_cap(); }
  URIPtr get_repair_cap() const override { return is_readonly() ? nullptr : cap_; }
  std::optional<Bytes> get_uri() const override { return cap_->to_string(); }
  std::optional<Bytes> get_write_uri() const override;
  std::optional<Bytes> get_readonly_uri() const override {
    return cap_->get_readonly()->to_string();
  }
  std::optional<StorageIndex> get_storage_index() const override { return storage_index_; }
  // The storage index, on non-const nodes (the storage code's form: every
  // mutable node has one once made).
  const StorageIndex& get_storage_index() { return storage_index_.value(); }
  bool is_readonly() const override { return cap_ && cap_->is_readonly(); }
  bool is_mutable() const override { return true; }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return false; }
  void raise_error() const override {}
  // The most recent size known, or none.
  std::optional<uint64_t> get_size() const override { return most_recent_size_; }
  int get_version() const override { return format_; }
  std::optional<WriteKey> get_writekey() const override { return writekey_; }
  // This node when read-only, else a new node over the read-only capability.
  std::shared_ptr<MutableFileNode> get_readonly();
  // Same type and capability.
  friend bool operator==(const MutableFileNode& a, const MutableFileNode& b) {
    return a.cap_->to_string() == b.cap_->to_string();
  }
  size_t hash() const;

  // --- versions (not queued) ---
  boost::asio::awaitable<ReadablePtr> get_best_readable_version() override;
  boost::asio::awaitable<MutableFileVersionPtr> get_readable_version(ServerMapPtr servermap,
                                                                     Verinfo version) override;
  boost::asio::awaitable<MutableFileVersionPtr> get_best_mutable_version(
      ServerMapPtr servermap = nullptr) override;
  boost::asio::awaitable<MutableFileVersionPtr> get_mutable_version(ServerMapPtr servermap,
                                                                    Verinfo version) override;
  boost::asio::awaitable<std::optional<uint64_t>> get_size_of_best_version() override;
  // The size of the best readable version, remembered as the most recent.
  boost::asio::awaitable<std::optional<uint64_t>> get_current_size() override;
  boost::asio::awaitable<Bytes> download_version(ServerMapPtr servermap, Verinfo version,
                                                 bool fetch_privkey = false) override;

  // --- queued on the node ---
  // Once retried over a write-mode map when too few shares were readable.
  boost::asio::awaitable<Bytes> download_best_version() override;
  boost::asio::awaitable<void> overwrite(std::shared_ptr<IMutableUploadable> new_contents) override;
  boost::asio::awaitable<void> upload(std::shared_ptr<IMutableUploadable> new_contents,
                                      ServerMapPtr servermap) override;
  // With a BackoffAgent on the node's clock when `backoff` is empty.
  boost::asio::awaitable<void> modify(Modifier modifier, Backoff backoff = nullptr) override;
  boost::asio::awaitable<ServerMapPtr> get_servermap(std::string mode) override;

  // --- checks ---
  boost::asio::awaitable<std::shared_ptr<ICheckResults>> check(MonitorPtr monitor,
                                                               bool verify = false,
                                                               bool add_lease = false) override;
  boost::asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> check_and_repair(
      MonitorPtr monitor, bool verify = false, bool add_lease = false) override;
  // Re-publishes the best recoverable version over a map of every server.
  // `force` is needed past unrecoverable newer versions or two recoverable
  // versions of one sequence number.
  boost::asio::awaitable<std::shared_ptr<RepairResults>> repair(
      std::shared_ptr<ICheckResults> check_results, bool force = false,
      MonitorPtr monitor = nullptr);

  // --- what the map update, publish and retrieve use ---
  const ReadKey& get_readkey() const { return readkey_.value(); }
  const Fingerprint& get_fingerprint() const { return fingerprint_.value(); }
  const std::optional<crypto::PrivateKey>& get_privkey() const { return privkey_; }
  const std::optional<EncPrivkey>& get_encprivkey() const { return encprivkey_; }
  const std::optional<crypto::PublicKey>& get_pubkey() const { return pubkey_; }
  int get_required_shares() const { return k_; }
  int get_total_shares() const { return n_; }
  // Whether k and N are the file's own (a retrieve or publish set them)
  // rather than the defaults.
  bool encoding_known() const { return encoding_known_; }
  const std::map<std::string, uint64_t>& get_downloader_hints() const { return hints_; }

  void set_pubkey(crypto::PublicKey key) { pubkey_ = std::move(key); }
  void set_privkey(crypto::PrivateKey key) { privkey_ = std::move(key); }
  void set_encprivkey(EncPrivkey encprivkey) { encprivkey_ = std::move(encprivkey); }
  void set_encoding(int k, int n) {
    k_ = k;
    n_ = n;
    encoding_known_ = true;
  }
  void set_downloader_hints(std::map<std::string, uint64_t> hints) { hints_ = std::move(hints); }
  // The normal generator of the modify loop's default back-off.
  void set_normal_generator(NormalGenerator normal) { normal_ = std::move(normal); }
  const NormalGenerator& normal_generator() const { return normal_; }

  const std::shared_ptr<IStorageBroker>& storage_broker() const { return storage_broker_; }
  const std::shared_ptr<SecretHolder>& secret_holder() const { return secret_holder_; }
  const std::shared_ptr<History>& history() const { return history_; }
  platform::clock::Clock& clock() const { return clock_; }

 private:
  boost::asio::awaitable<std::shared_ptr<MutableFileVersion>> get_version_of(
      ServerMapPtr servermap, std::optional<Verinfo> version, std::string_view mode);
  boost::asio::awaitable<ServerMapPtr> update_servermap(std::string_view mode,
                                                        ServerMapPtr map = nullptr);
  boost::asio::awaitable<Bytes> download_best_version_now();
  boost::asio::awaitable<void> upload_now(std::shared_ptr<IMutableUploadable> new_contents,
                                          ServerMapPtr servermap);
  boost::asio::awaitable<ServerMapPtr> get_servermap_now(std::string mode);

  std::shared_ptr<IStorageBroker> storage_broker_;
  std::shared_ptr<SecretHolder> secret_holder_;
  ClientEncodingParameters default_encoding_;
  std::shared_ptr<History> history_;
  platform::clock::Clock& clock_;
  URIPtr cap_;
  int format_ = SDMF_FORMAT;
  std::optional<WriteKey> writekey_;
  std::optional<ReadKey> readkey_;
  std::optional<StorageIndex> storage_index_;
  std::optional<Fingerprint> fingerprint_;
  std::optional<crypto::PrivateKey> privkey_;
  std::optional<EncPrivkey> encprivkey_;
  std::optional<crypto::PublicKey> pubkey_;
  int k_ = 3;
  int n_ = 10;
  bool encoding_known_ = false;
  std::optional<uint64_t> most_recent_size_;
  std::map<std::string, uint64_t> hints_;
  NormalGenerator normal_;
  OperationQueue queue_;
};

// One version of a mutable file as a map update found it: reads it, and
// when writeable replaces or changes it. Its reads and writes run one at a
// time on its own queue. Made per operation from a fresh map.
class MutableFileVersion final : public IMutableFileVersion,
                                 public IWriteable,
                                 public std::enable_shared_from_this<MutableFileVersion> {
 public:
  // `writeable`: the node's write key is used (ignored for a read-only node).
  MutableFileVersion(std::shared_ptr<MutableFileNode> node, ServerMapPtr servermap, Verinfo version,
                     bool writeable);

  uint64_t get_sequence_number() const override { return version_.seqnum; }
  ServerMapPtr get_servermap() const override { return servermap_; }
  const Verinfo& get_version() const { return version_; }
  std::optional<WriteKey> get_writekey() const override { return writekey_; }
  std::optional<StorageIndex> get_storage_index() const override;
  // The version's data length.
  std::optional<uint64_t> get_size() const override { return version_.datalength; }
  bool is_readonly() const override { return !writekey_; }
  bool is_mutable() const override { return true; }
  const std::map<std::string, uint64_t>& get_downloader_hints() const { return hints_; }
  void set_downloader_hints(std::map<std::string, uint64_t> hints) { hints_ = std::move(hints); }

  // --- queued on the version ---
  boost::asio::awaitable<ConsumerPtr> read(ConsumerPtr consumer, uint64_t offset = 0,
                                           std::optional<uint64_t> size = std::nullopt) override;
  boost::asio::awaitable<ConsumerPtr> read(ConsumerPtr consumer, uint64_t offset,
                                           std::optional<uint64_t> size, bool fetch_privkey);
  boost::asio::awaitable<Bytes> download_to_data() override { return download_to_data(false); }
  boost::asio::awaitable<Bytes> download_to_data(bool fetch_privkey);
  // A full publish over this version's map, which must come from a
  // write-mode update.
  boost::asio::awaitable<void> overwrite(std::shared_ptr<IMutableUploadable> new_contents) override;
  // The modify loop: read, call the modifier, publish; after an
  // uncoordinated write, or a read whose version another writer replaced,
  // re-read and retry when the back-off allows.
  boost::asio::awaitable<void> modify(Modifier modifier, Backoff backoff = nullptr) override;
  // Writes `data` at `offset` (at most the version's size): format 0
  // rewrites the whole file, format 1 only the segments it touches.
  boost::asio::awaitable<void> update(std::shared_ptr<IMutableUploadable> data,
                                      uint64_t offset) override;

 private:
  void refuse_readonly() const;
  boost::asio::awaitable<ConsumerPtr> read_now(ConsumerPtr consumer, uint64_t offset,
                                               std::optional<uint64_t> size, bool fetch_privkey);
  boost::asio::awaitable<ConsumerPtr> retrieve(ServerMapPtr map, Verinfo version,
                                               ConsumerPtr consumer, uint64_t offset,
                                               std::optional<uint64_t> size, bool fetch_privkey);
  boost::asio::awaitable<Bytes> read_whole(ServerMapPtr map, Verinfo version, bool fetch_privkey);
  boost::asio::awaitable<void> overwrite_now(std::shared_ptr<IMutableUploadable> new_contents);
  boost::asio::awaitable<void> modify_now(Modifier modifier, Backoff backoff);
  boost::asio::awaitable<void> modify_once(const Modifier& modifier, bool first_attempt);
  boost::asio::awaitable<void> update_in_place(std::shared_ptr<IMutableUploadable> data,
                                               uint64_t offset);
  boost::asio::awaitable<void> publish_over_map(std::shared_ptr<IMutableUploadable> data);

  std::shared_ptr<MutableFileNode> node_;
  ServerMapPtr servermap_;
  Verinfo version_;
  std::optional<WriteKey> writekey_;
  std::map<std::string, uint64_t> hints_;
  OperationQueue queue_;
};

}  // namespace orvanta::mutable_
