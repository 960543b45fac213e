// The client's view of the grid: one server record per storage server,
// made from storage announcements (through the introducer clients) and the
// static server list private/servers.yaml, each record kept connected and
// handing out the storage client that uploads, downloads, checks and
// mutable-file operations use; and the per-file permuted order of the
// connected servers.
//
//   auto broker = std::make_shared<StorageFarmBroker>(clock, tub_maker, config,
//                                                     client_config, plugins, clients);
//   broker->set_static_servers(servers_yaml["storage"]);
//   broker->use_introducer(introducer_client);
//   broker->set_service_parent(node);
//   for (ServerPtr s : broker->get_servers_for_psi(storage_index, true)) ...
//
// Records start connecting when they are added, and connect once the
// broker runs. A record replaced by a newer announcement is stopped and
// detached. Everything runs on the loop thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/crypto/key.h"
#include "orvanta/grid_manager.h"
#include "orvanta/interfaces.h"
#include "orvanta/listeners.h"
#include "orvanta/storage/http_client.h"
#include "platform/base/loop_thread.h"
#include "platform/clock/clock.h"
#include "platform/rpc/remote_reference.h"
#include "platform/service/service.h"

namespace platform::rpc {
class Tub;
class Reconnector;
}  // namespace platform::rpc
namespace boost::asio {
class cancellation_signal;
}

namespace orvanta {

namespace introducer {
class IIntroducerClient;
}

// A configured client storage plug-in that is not installed. Text: "Missing
// plugin '<name>'".
class MissingPlugin : public Error {
 public:
  explicit MissingPlugin(std::string name)
      : Error("Missing plugin '" + name + "'"), name_(std::move(name)) {}
  std::string type_name() const override { return "orvanta.storage_broker.MissingPlugin"; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Hint type to handler name (none: no handler), as in servers.yaml's
// "connections" and the listeners' handler tables.
using ConnectionOverrides = std::map<std::string, std::optional<std::string>>;

// The client-side settings the broker reads once from the node
// configuration.
struct StorageClientConfig {
  // [client]peers.preferred: server ids in the order written.
  std::vector<std::string> preferred_peers;
  // [client]storage.plugins, in the order written, each with the settings of
  // its "storageclient.plugins.<name>" section (empty when missing).
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> storage_plugins;
  // The public keys given as the values of [grid_managers].
  std::vector<crypto::PublicKey> grid_manager_keys;

  static StorageClientConfig from_node_config(const Config& config);
};

using StoragePluginPtr = std::shared_ptr<IFoolscapStoragePlugin>;

// The installed plug-in of every configured name; MissingPlugin for the
// first name that none has.
std::map<std::string, StoragePluginPtr> get_configured_storage_plugins(
    const StorageClientConfig& config, const std::vector<StoragePluginPtr>& installed);

// Makes a new remote-object endpoint with the node's options and handlers,
// the overrides applied (the listeners' create_tub).
using TubMaker =
    std::function<std::shared_ptr<platform::rpc::Tub>(const ConnectionOverrides& overrides)>;

// What the broker builds records from: an announcement and, for static
// servers, the connection overrides of servers.yaml.
struct ServerEntry {
  JsonValue ann;
  ConnectionOverrides connections;
};

// The static servers of a private/servers.yaml document: its "storage"
// mapping by server id (none when absent or not a mapping). ValueError when
// the document is not a mapping.
std::map<std::string, JsonValue> static_servers_from_yaml(const JsonValue& doc);

// One servers.yaml entry ({"ann": ..., "connections": {hint type: handler
// name or null}}) as a record's description; none when it has no
// announcement mapping, its connections are not a mapping or a handler name
// is not text.
std::optional<ServerEntry> parse_static_server(const JsonValue& entry);

// What the records and the broker share.
struct BrokerContext;

// A server the broker does not know: only its names.
class StubServer final : public IDisplayableServer {
 public:
  explicit StubServer(Bytes serverid) : serverid_(std::move(serverid)) {}
  // The base32 of the id.
  std::string get_longname() const override;
  // Its first 8 characters.
  std::string get_name() const override;
  std::string get_nickname() const override { return "?"; }
  const Bytes& get_serverid() const { return serverid_; }

 private:
  Bytes serverid_;
};

// What every record provides beyond IServer: the parsed announcement.
class ServerRecord : public platform::service::MultiService, public IServer {
 public:
  ~ServerRecord() override;

  ServerId get_serverid() const override { return serverid_; }
  // Characters 3 to 10 of a "v0-" id, else its first 8.
  std::string get_name() const override { return name_; }
  std::string get_longname() const override { return longname_; }
  std::string get_nickname() const override { return nickname_; }
  Bytes get_permutation_seed() const override { return permutation_seed_; }
  Bytes get_tubid() const override { return tubid_; }
  Bytes get_lease_seed() const override { return tubid_; }
  Bytes get_foolscap_write_enabler_seed() const override { return tubid_; }
  JsonValue get_announcement() const override { return ann_; }
  std::optional<VersionMessage> get_version() const override { return version_; }
  ServerVersion get_server_version() const override { return server_version_; }
  bool upload_permitted() const override;
  const Bytes& permutation_seed() const { return permutation_seed_; }
  void on_status_changed(std::function<void(IServer&)> listener) override;

 protected:
  ServerRecord(std::shared_ptr<BrokerContext> context, ServerId serverid, const JsonValue& ann);
  void notify_status_changed();
  // Keeps the version information and its decoding.
  void set_version(std::optional<VersionMessage> version);

  std::shared_ptr<BrokerContext> context_;
  ServerId serverid_;
  JsonValue ann_;
  std::string name_;
  std::string longname_;
  std::string nickname_;
  Bytes permutation_seed_;
  Bytes tubid_;
  GridManagerVerifier upload_permitted_;
  std::optional<VersionMessage> version_;
  ServerVersion server_version_;
  std::vector<std::function<void(IServer&)>> status_listeners_;
};

using ServerRecordPtr = std::shared_ptr<ServerRecord>;

// A server reached over the remote-object protocol (directly, or through a
// storage plug-in's remote object), or one whose plug-ins this client lacks.
class NativeStorageServer final : public ServerRecord {
 public:
  // Throws for an announcement that cannot become a record (an unparseable
  // reference URL or permutation seed, a configured plug-in that is not
  // installed).
  static std::shared_ptr<NativeStorageServer> create(std::shared_ptr<BrokerContext> context,
                                                     ServerId serverid, const JsonValue& ann,
                                                     ConnectionOverrides overrides = {});
  ~NativeStorageServer() override;

  // True for a server none of whose offered plug-ins this client has and
  // that offers no anonymous storage: it is listed but never connects.
  bool is_unsupported() const { return !furl_; }
  // The current reference, or none.
  platform::rpc::RemoteReferencePtr get_rref() const { return rref_; }

  void start_connecting(std::function<void()> trigger) override;
  void stop_connecting() override;
  void try_to_connect() override;
  bool is_connected() const override { return connected_; }
  StorageServerPtr get_storage_server() const override;
  ConnectionStatusPtr get_connection_status() const override;

  boost::asio::awaitable<void> stop_service() override;

 private:
  NativeStorageServer(std::shared_ptr<BrokerContext> context, ServerId serverid,
                      const JsonValue& ann, ConnectionOverrides overrides);
  std::shared_ptr<NativeStorageServer> self();
  static boost::asio::awaitable<void> got_connection(std::shared_ptr<NativeStorageServer> self,
                                                     platform::rpc::RemoteReferencePtr rref);
  void lost_connection(const platform::rpc::RemoteReference* rref);

  ConnectionOverrides overrides_;
  // The URL connected to; none for an unsupported server.
  std::optional<std::string> furl_;
  StorageServerPtr storage_;
  std::function<void()> trigger_;
  std::shared_ptr<platform::rpc::Tub> tub_;
  std::shared_ptr<platform::rpc::Reconnector> reconnector_;
  platform::rpc::RemoteReferencePtr rref_;
  bool connected_ = false;
  std::optional<double> last_connect_time_;
  std::optional<double> last_loss_time_;
};

// A server reached over the HTTP storage protocol at one of its announced
// storage addresses. It polls at once and then every second: an attempt
// (at most 5 seconds) first finds, once, the first address that answers
// get_version, then asks that server for its version. Attempts never
// overlap: a poll while one runs waits for it.
class HTTPNativeStorageServer final : public ServerRecord {
 public:
  static constexpr double POLL_INTERVAL = 1;
  static constexpr double ATTEMPT_TIMEOUT = 5;

  // Throws for an announcement without a well-formed
  // "anonymous-storage-FURL" (the tub id comes from it) or with addresses
  // that are not text.
  static std::shared_ptr<HTTPNativeStorageServer> create(std::shared_ptr<BrokerContext> context,
                                                         ServerId serverid, const JsonValue& ann);
  ~HTTPNativeStorageServer() override;

  void start_connecting(std::function<void()> trigger) override;
  void stop_connecting() override;
  // Polls now unless an attempt is running.
  void try_to_connect() override;
  // The outcome of the last attempt.
  bool is_connected() const override { return connected_; }
  // None while the status is still "unstarted"; then the HTTP adapter, or
  // none when no address ever answered.
  StorageServerPtr get_storage_server() const override;
  ConnectionStatusPtr get_connection_status() const override { return status_; }
  // The address chosen, once one answered ("" before).
  const std::string& chosen_nurl() const { return chosen_nurl_; }

  // Cancels a running attempt, stops polling, reports "failure: shut down"
  // and closes the connection pool.
  boost::asio::awaitable<void> stop_service() override;

 private:
  HTTPNativeStorageServer(std::shared_ptr<BrokerContext> context, ServerId serverid,
                          const JsonValue& ann, std::vector<std::string> nurls);
  std::shared_ptr<HTTPNativeStorageServer> self();
  void poll();
  void start_attempt();
  static boost::asio::awaitable<VersionMessage> attempt(
      std::shared_ptr<HTTPNativeStorageServer> self);
  void attempt_finished(uint64_t generation, std::exception_ptr failure,
                        std::optional<VersionMessage> version);
  void failed(const std::string& reason);
  void cancel_attempt();

  std::vector<std::string> nurls_;
  std::string chosen_nurl_;
  storage::StorageClientPtr client_;
  StorageServerPtr storage_;
  ConnectionStatusPtr status_;
  bool connected_ = false;
  bool polling_ = false;
  bool attempt_running_ = false;
  // Counts attempts; an outcome of one that timed out is dropped.
  uint64_t generation_ = 0;
  uint64_t timed_out_ = 0;
  platform::clock::DelayedCall next_poll_;
  platform::clock::DelayedCall attempt_timeout_;
  std::shared_ptr<boost::asio::cancellation_signal> cancel_;
};

class StorageFarmBroker final : public platform::service::MultiService, public IStorageBroker {
 public:
  // `installed_plugins`: the plug-ins of the registry; those named by the
  // configuration give the storage clients of the servers offering them.
  // `http_clients` reaches HTTP storage servers with the node's handler for
  // "tcp" hints and its Tor provider.
  StorageFarmBroker(platform::clock::Clock& clock, TubMaker tub_maker, Config node_config,
                    StorageClientConfig storage_client_config,
                    std::vector<StoragePluginPtr> installed_plugins,
                    storage::StorageClientFactory http_clients);
  ~StorageFarmBroker() override;

  // Subscribes to the client's "storage" announcements.
  void use_introducer(std::shared_ptr<introducer::IIntroducerClient> introducer_client);
  // Server id text to its servers.yaml entry ({"ann": ..., "connections":
  // ...}); entries that cannot become records are skipped. Later
  // announcements for these ids are ignored.
  void set_static_servers(const std::map<std::string, JsonValue>& servers);
  // The announcement handler: `key` is the announcer's key text.
  void got_announcement(const Bytes& key, const JsonValue& ann);

  std::vector<ServerPtr> get_servers_for_psi(const StorageIndex& peer_selection_index,
                                             bool for_upload = false) const override;
  std::vector<ServerPtr> get_connected_servers() const override;
  std::vector<ServerPtr> get_known_servers() const override;
  std::set<ServerId> get_all_serverids() const override;
  std::optional<std::string> get_nickname_for_serverid(const ServerId& serverid) const override;
  // The record with that id; else the remote-object record whose tub id is
  // those bytes; else a new StubServer.
  DisplayableServerPtr get_stub_server(const Bytes& serverid) const;
  // Plug-in name to the web resource of each configured plug-in.
  std::map<std::string, std::shared_ptr<platform::web::Resource>>
  get_client_storage_plugin_web_resources(const Config& node_config) const;

  // The record of a server id, or null.
  ServerRecordPtr get_record(const ServerId& serverid) const;

 private:
  // Builds the record for an entry; throws when it cannot be made.
  ServerRecordPtr make_server(const ServerId& serverid, const ServerEntry& entry);
  void add_record(const ServerId& serverid, ServerRecordPtr record);
  void trigger_connections();

  std::shared_ptr<BrokerContext> context_;
  std::map<ServerId, ServerRecordPtr> servers_;
  std::set<ServerId> static_servers_;
  std::shared_ptr<introducer::IIntroducerClient> introducer_client_;
  // The broker lives on the node's loop; entry points assert it.
  platform::LoopThreadCheck loop_check_;
};

// The client node's broker: reads the storage-client configuration,
// checks that every configured client plug-in is installed (MissingPlugin
// otherwise), makes per-server tubs with the node's tub options and
// handlers (plus each server's overrides), and subscribes the broker to
// each introducer client.
std::shared_ptr<StorageFarmBroker> create_storage_farm_broker(
    const Config& config, const DefaultHandlers& default_connection_handlers,
    const Handlers& foolscap_connection_handlers, const TubOptions& tub_options,
    const std::vector<std::shared_ptr<introducer::IIntroducerClient>>& introducer_clients,
    std::shared_ptr<util::tor_provider::Provider> tor_provider, platform::clock::Clock& clock,
    std::vector<StoragePluginPtr> installed_plugins = {});

}  // namespace orvanta
