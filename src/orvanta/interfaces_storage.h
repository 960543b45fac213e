// Contracts around storage: the client's view of one storage server, the
// storage broker and its server records, connection status, statistics
// producers, storage plug-ins, address families, the bucket and slot proxies
// between an upload or download and a server. The schema types, size limits,
// keys and secrets of the storage protocols are in storage_schema.h.
//
// Include "orvanta/interfaces.h" rather than this file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/errors.h"
#include "orvanta/storage_schema.h"
#include "platform/cbor/value.h"

namespace platform::rpc {
class Referenceable;
class RemoteReference;
class ServerEndpoint;
class ConnectionHintHandler;
}  // namespace platform::rpc

namespace platform::web {
class Resource;
}  // namespace platform::web

namespace orvanta {

class Config;  // the node configuration

namespace storage {
class StorageServer;
}  // namespace storage

// A JSON value (announcements, statistics, metadata): keys keep their order.
using JsonValue = nlohmann::ordered_json;

// A server's version information: a CBOR map with byte-string keys.
using VersionMessage = platform::cbor::Value;

// The largest share a server takes.
struct ShareSizeLimit {
  // None: larger than any share (a positive bignum, such as the 2^64 of a
  // server that cannot tell its free space).
  std::optional<uint64_t> bytes;

  bool admits(uint64_t size) const { return !bytes || size <= *bytes; }
  friend bool operator==(const ShareSizeLimit&, const ShareSizeLimit&) = default;
};

// What a client uses of a server's version information, decoded from its
// storage-protocol entry. Keys are byte strings or text. A missing or
// malformed entry decodes as "unknown": no limit (the server takes no
// share), no read overrun, no space figure.
struct ServerVersion {
  // An integer or a positive bignum; none otherwise.
  std::optional<ShareSizeLimit> maximum_immutable_share_size;
  std::optional<ShareSizeLimit> maximum_mutable_share_size;
  // True only for the boolean true.
  bool tolerates_immutable_read_overrun = false;
  // "available-space" when it is an integer, else an integer
  // "maximum-immutable-share-size"; none otherwise.
  std::optional<uint64_t> available_space;
  // The top-level "application-version", bytes or text, as text.
  std::optional<std::string> application_version;

  static ServerVersion from(const VersionMessage& version);
  // Whether the server takes an immutable share of `allocated_size` bytes.
  bool accepts_immutable_share(uint64_t allocated_size) const {
    return maximum_immutable_share_size && maximum_immutable_share_size->admits(allocated_size);
  }
  friend bool operator==(const ServerVersion&, const ServerVersion&) = default;
};

// A test as IStorageServer callers give it: equality is the only operator.
struct EqualityTest {
  Offset offset = 0;
  ReadSize size = 0;
  Bytes specimen;
  friend bool operator==(const EqualityTest&, const EqualityTest&) = default;
};
struct ClientTestAndWriteVectors {
  std::vector<EqualityTest> test;
  DataVector write;
  std::optional<Offset> new_length;
  friend bool operator==(const ClientTestAndWriteVectors&,
                         const ClientTestAndWriteVectors&) = default;
};
using ClientTestAndWriteVectorsForShares = std::map<ShareNum, ClientTestAndWriteVectors>;

// --- buckets as a storage server hands them out -------------------------------
//
// Over the remote-object protocol these are remote references to the
// server's bucket objects; over HTTP, local stand-ins. Either way callers see
// the same failure kinds.

class IRemoteBucketWriter {
 public:
  virtual ~IRemoteBucketWriter() = default;
  virtual boost::asio::awaitable<void> write(Offset offset, ShareData data) = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  virtual boost::asio::awaitable<void> abort() = 0;
};

class IRemoteBucketReader {
 public:
  virtual ~IRemoteBucketReader() = default;
  virtual boost::asio::awaitable<ShareData> read(Offset offset, ReadSize length) = 0;
  virtual boost::asio::awaitable<void> advise_corrupt_share(Bytes reason) = 0;
};

using RemoteBucketWriterPtr = std::shared_ptr<IRemoteBucketWriter>;
using RemoteBucketReaderPtr = std::shared_ptr<IRemoteBucketReader>;

// What allocate_buckets answers.
struct AllocateBucketsResult {
  std::set<ShareNum> already_have;                    // shares the server holds
  std::map<ShareNum, RemoteBucketWriterPtr> writers;  // newly allocated shares
};

// A local object that the server watches: when the caller's connection is
// lost, the server aborts the writers allocated with it.
using Canary = std::shared_ptr<platform::rpc::Referenceable>;

// --- IStorageServer -------------------------------------------------------------

// One storage server as a client sees it.
class IStorageServer {
 public:
  virtual ~IStorageServer() = default;

  virtual boost::asio::awaitable<VersionMessage> get_version() = 0;
  virtual boost::asio::awaitable<AllocateBucketsResult> allocate_buckets(
      StorageIndex storage_index, LeaseRenewSecret renew_secret, LeaseCancelSecret cancel_secret,
      std::set<ShareNum> sharenums, Offset allocated_size, Canary canary) = 0;
  virtual boost::asio::awaitable<void> add_lease(StorageIndex storage_index,
                                                 LeaseRenewSecret renew_secret,
                                                 LeaseCancelSecret cancel_secret) = 0;
  virtual boost::asio::awaitable<std::map<ShareNum, RemoteBucketReaderPtr>> get_buckets(
      StorageIndex storage_index) = 0;
  // An empty share list reads every share.
  virtual boost::asio::awaitable<std::map<ShareNum, ReadData>> slot_readv(
      StorageIndex storage_index, std::vector<ShareNum> shares, ReadVector readv) = 0;
  virtual boost::asio::awaitable<TestAndWriteResult> slot_testv_and_readv_and_writev(
      StorageIndex storage_index, SlotSecrets secrets,
      ClientTestAndWriteVectorsForShares tw_vectors, ReadVector r_vector) = 0;
  // share_type is "immutable" or "mutable".
  virtual boost::asio::awaitable<void> advise_corrupt_share(Bytes share_type,
                                                            StorageIndex storage_index,
                                                            ShareNum shnum, Bytes reason) = 0;
};

using StorageServerPtr = std::shared_ptr<IStorageServer>;

// --- connection status ------------------------------------------------------------

// A snapshot of one connection, made when asked and never changed afterwards.
// Times are seconds since the epoch.
class IConnectionStatus {
 public:
  virtual ~IConnectionStatus() = default;

  // True while the last contact succeeded and no error has happened since.
  virtual bool connected() const = 0;
  // The last change to connected, or none.
  virtual std::optional<double> last_connection_time() const = 0;
  // One line of text.
  virtual const std::string& summary() const = 0;
  // The last message received of any kind, or none.
  virtual std::optional<double> last_received_time() const = 0;
  // The description of each connection attempt that has not succeeded, with
  // its status text.
  virtual const std::map<std::string, std::string>& non_connected_statuses() const = 0;
};

using ConnectionStatusPtr = std::shared_ptr<const IConnectionStatus>;

// --- servers and the broker ---------------------------------------------------------

class IDisplayableServer {
 public:
  virtual ~IDisplayableServer() = default;

  virtual std::string get_nickname() const = 0;
  // A short printable name.
  virtual std::string get_name() const = 0;
  // The full server id text.
  virtual std::string get_longname() const = 0;
};

// One server record of the broker.
class IServer : public IDisplayableServer {
 public:
  // Starts connecting; `trigger` runs, on a later turn of the event loop,
  // whenever a connection to the server is made.
  virtual void start_connecting(std::function<void()> trigger) = 0;
  // Whether uploads may use this server: false when grid-manager
  // certificates are required and this server has no valid one.
  virtual bool upload_permitted() const = 0;
  // The storage client once connected, null before the first connection;
  // after a loss of connection its calls fail with dead-reference errors.
  virtual StorageServerPtr get_storage_server() const = 0;

  // What every record also provides (behaviour with the records).
  virtual ServerId get_serverid() const = 0;
  virtual Bytes get_permutation_seed() const = 0;
  // The 20-byte id mixed into lease secrets and write enablers.
  virtual Bytes get_lease_seed() const = 0;
  virtual Bytes get_foolscap_write_enabler_seed() const = 0;
  virtual Bytes get_tubid() const = 0;
  // The version information, once known.
  virtual std::optional<VersionMessage> get_version() const = 0;
  // The version information decoded ("unknown" before it is known). This
  // decodes get_version() on each call; the broker's records decode once,
  // when the version is set.
  virtual ServerVersion get_server_version() const;
  virtual JsonValue get_announcement() const = 0;
  virtual ConnectionStatusPtr get_connection_status() const = 0;
  virtual bool is_connected() const = 0;
  std::optional<uint64_t> get_available_space() const {
    return get_server_version().available_space;
  }
  // `listener` is called with this record whenever its status changes.
  virtual void on_status_changed(std::function<void(IServer&)> listener) = 0;
  virtual void stop_connecting() = 0;
  virtual void try_to_connect() = 0;
};

using ServerPtr = std::shared_ptr<IServer>;
using DisplayableServerPtr = std::shared_ptr<IDisplayableServer>;

// The client's view of the grid.
class IStorageBroker {
 public:
  virtual ~IStorageBroker() = default;

  // The connected servers in the permuted order of `peer_selection_index`
  // (callers use the file's storage index); with `for_upload`, only those
  // permitted to take uploads.
  virtual std::vector<ServerPtr> get_servers_for_psi(const StorageIndex& peer_selection_index,
                                                     bool for_upload = false) const = 0;
  // Each server once.
  virtual std::vector<ServerPtr> get_connected_servers() const = 0;
  virtual std::vector<ServerPtr> get_known_servers() const = 0;
  virtual std::set<ServerId> get_all_serverids() const = 0;
  virtual std::optional<std::string> get_nickname_for_serverid(const ServerId& serverid) const = 0;
};

// --- statistics -----------------------------------------------------------------------

class IStatsProducer {
 public:
  virtual ~IStatsProducer() = default;
  // A JSON object from statistic names to numbers (null where a figure is
  // not known yet).
  virtual JsonValue get_stats() = 0;
};

// --- storage plug-ins ------------------------------------------------------------------

// A server that can be announced: what helps a client connect, and the
// remote object that serves the storage protocol.
class IAnnounceableStorageServer {
 public:
  virtual ~IAnnounceableStorageServer() = default;
  // A JSON object; the node adds the server's name and its reference URL.
  virtual JsonValue announcement() const = 0;
  virtual std::shared_ptr<platform::rpc::Referenceable> storage_server() const = 0;
};

// A storage plug-in found in the plug-in registry.
class IFoolscapStoragePlugin {
 public:
  virtual ~IFoolscapStoragePlugin() = default;

  // Unique among plug-ins; used in section names and URLs, so limited to the
  // characters of one URL path segment.
  virtual std::string name() const = 0;

  // `configuration`: the plug-in's "storageserver.plugins." section;
  // `get_anonymous_storage_server`: gives the node's one storage server.
  virtual boost::asio::awaitable<std::shared_ptr<IAnnounceableStorageServer>> get_storage_server(
      std::map<std::string, std::string> configuration,
      std::function<std::shared_ptr<storage::StorageServer>()> get_anonymous_storage_server) = 0;
  // `announcement`: the server's announced entry for this plug-in;
  // `get_rref`: the current remote reference to the server side, or null.
  virtual StorageServerPtr get_storage_client(
      const Config& configuration, JsonValue announcement,
      std::function<std::shared_ptr<platform::rpc::RemoteReference>()> get_rref) = 0;
  // The web resource mounted under "/storage-plugins/<name>".
  virtual std::shared_ptr<platform::web::Resource> get_client_resource(
      const Config& configuration) = 0;
};

// --- address families --------------------------------------------------------------------

// An endpoint description text or a server endpoint object.
using ListenerSpec = std::variant<std::string, std::shared_ptr<platform::rpc::ServerEndpoint>>;

class IAddressFamily {
 public:
  virtual ~IAddressFamily() = default;
  virtual ListenerSpec get_listener() = 0;
  // The handler for outgoing connections of this family, or null.
  virtual std::shared_ptr<platform::rpc::ConnectionHintHandler> get_client_endpoint() = 0;
};

// --- share proxies -------------------------------------------------------------------------

// (node index, hash) of a share hash chain.
using ShareHashes = std::vector<std::pair<int, Hash>>;

// The client-side writer of one immutable share, filled in the order of
// its bytes: header, blocks, hash trees, extension block, then close. The
// share becomes final only when closed; a share whose writer disappears
// first is discarded, and abort releases it at once.
class IStorageBucketWriter {
 public:
  virtual ~IStorageBucketWriter() = default;

  virtual boost::asio::awaitable<void> put_header() = 0;
  // A block of the block size (the last one possibly shorter).
  virtual boost::asio::awaitable<void> put_block(uint64_t segmentnum, Bytes data) = 0;
  virtual boost::asio::awaitable<void> put_crypttext_hashes(std::vector<Hash> hashes) = 0;
  virtual boost::asio::awaitable<void> put_block_hashes(std::vector<Hash> blockhashes) = 0;
  virtual boost::asio::awaitable<void> put_share_hashes(ShareHashes sharehashes) = 0;
  // The packed URI extension block.
  virtual boost::asio::awaitable<void> put_uri_extension(Bytes data) = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  // Tells the server to drop the share; never fails.
  virtual boost::asio::awaitable<void> abort() = 0;
  // The bytes the share occupies, and the name and id of its server.
  virtual uint64_t get_allocated_size() const = 0;
  virtual std::string get_servername() const = 0;
  virtual ServerId get_peerid() const = 0;
};

// The client-side reader of one immutable share.
class IStorageBucketReader {
 public:
  virtual ~IStorageBucketReader() = default;

  virtual boost::asio::awaitable<Bytes> get_block_data(uint64_t blocknum, uint64_t blocksize,
                                                       uint64_t size) = 0;
  virtual boost::asio::awaitable<std::vector<Hash>> get_crypttext_hashes() = 0;
  // The answer includes at least the nodes in `at_least_these`.
  virtual boost::asio::awaitable<std::vector<Hash>> get_block_hashes(
      std::set<int> at_least_these = {}) = 0;
  virtual boost::asio::awaitable<ShareHashes> get_share_hashes() = 0;
  virtual boost::asio::awaitable<Bytes> get_uri_extension() = 0;
};

// The writer of one mutable share during a publish. Everything but
// finish_publishing only queues; finish_publishing sends it all as one
// test-and-set write and ends the publish for this share.
class IMutableSlotWriter {
 public:
  virtual ~IMutableSlotWriter() = default;

  // The checkstring the write will test: a sequence number with the root
  // hash and salt, or an already packed checkstring.
  virtual void set_checkstring(std::variant<uint64_t, Bytes> seqnum_or_checkstring,
                               std::optional<Bytes> root_hash = std::nullopt,
                               std::optional<Bytes> salt = std::nullopt) = 0;
  // The checkstring believed to be on the server.
  virtual Bytes get_checkstring() const = 0;
  virtual void put_block(Bytes data, uint64_t segnum, Bytes salt) = 0;
  virtual void put_encprivkey(Bytes encprivkey) = 0;
  virtual void put_blockhashes(std::vector<Hash> blockhashes) = 0;
  virtual void put_sharehashes(std::map<int, Hash> sharehashes) = 0;
  // The prefix to be signed.
  virtual Bytes get_signable() const = 0;
  virtual void put_signature(Bytes signature) = 0;
  virtual void put_verification_key(Bytes verification_key) = 0;
  virtual boost::asio::awaitable<TestAndWriteResult> finish_publishing() = 0;
};

}  // namespace orvanta
