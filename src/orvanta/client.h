// The client node: the root of a client's services and the object through
// which the web gateway, the SFTP frontend, the uploader and the storage
// plug-ins reach the node.
//
//   RealClock clock(executor);
//   std::shared_ptr<Client> node = co_await create_client(basedir, clock, stop_loop);
//   node->set_service_parent(application);   // starts every child in order
//
// create_client() builds the node in the order that fixes its start order:
// log tub, main tub, statistics, terminator, uploader, SFTP, exit trigger,
// web gateway, storage server, services of after-storage hooks, I2P, Tor,
// introducer clients, storage broker.
//
// Parts of the client that other subsystems supply join at marked points
// ("joins here" in client.cpp): the SFTP server and the
// web gateway. Until they do,
// the operations that need them fail with NotImplementedError and their
// settings are read and checked but serve nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/crypto/key.h"
#include "orvanta/interfaces.h"
#include "orvanta/node.h"

namespace platform::web {
class Resource;
}

namespace orvanta {

class StatsProvider;
class History;
class SecretHolder;
class KeyGenerator;
class Terminator;
class StorageFarmBroker;
class Client;
namespace introducer {
class IntroducerClient;
}
namespace storage {
class StorageServer;
}
namespace immutable {
class Helper;
struct KeyEncoding;
}  // namespace immutable

// An announcement map and the remote object that serves that storage
// protocol.
class AnnounceableStorageServer final : public IAnnounceableStorageServer {
 public:
  AnnounceableStorageServer(JsonValue announcement,
                            std::shared_ptr<platform::rpc::Referenceable> storage_server)
      : announcement_(std::move(announcement)), storage_server_(std::move(storage_server)) {}
  JsonValue announcement() const override { return announcement_; }
  std::shared_ptr<platform::rpc::Referenceable> storage_server() const override {
    return storage_server_;
  }

 private:
  JsonValue announcement_;
  std::shared_ptr<platform::rpc::Referenceable> storage_server_;
};

// The storage plug-ins installed in this program. Each installed loader
// runs at every start of a client node and gives its plug-in and, when it
// has one, its after-storage hook.
class StoragePluginRegistry {
 public:
  using AfterStorageHook = std::function<void(Client&)>;
  struct Installed {
    std::shared_ptr<IFoolscapStoragePlugin> plugin;
    AfterStorageHook after_storage;  // may be empty
  };
  using Loader = std::function<Installed()>;

  // The program's registry.
  static StoragePluginRegistry& global();

  void install(Loader loader) { loaders_.push_back(std::move(loader)); }

  struct Loaded {
    std::vector<std::shared_ptr<IFoolscapStoragePlugin>> plugins;
    std::vector<AfterStorageHook> after_storage_hooks;  // in registration order
  };
  // Runs every loader, in installation order.
  Loaded load() const;

 private:
  std::vector<Loader> loaders_;
};

// [storage]enabled (default true); and that with [storage]anonymous
// (default true).
bool storage_enabled(const Config& config);
bool anonymous_storage_enabled(const Config& config);

// The names of [storage]plugins: split at commas, each kept exactly as
// written (blanks included), empty ones dropped.
std::vector<std::string> storage_plugin_names(const Config& config);

class Client final : public Node, public IStatsProducer {
 public:
  static constexpr const char* NODETYPE = "client";
  static constexpr const char* STOREDIR = "storage";
  static constexpr const char* EXIT_TRIGGER_FILE = "exit_trigger";
  static constexpr const char* OLDEST_SUPPORTED_VERSION = "1.0.0";
  static constexpr ClientEncodingParameters DEFAULT_ENCODING_PARAMETERS{};
  // How old the exit trigger file may be, and how often it is checked.
  static constexpr double EXIT_TRIGGER_MAX_AGE = 120;
  static constexpr double EXIT_TRIGGER_INTERVAL = 1;

  // Builds the node object (the constructor steps of the start-up);
  // `stop_event_loop` is what the exit trigger calls to end the run.
  static std::shared_ptr<Client> create(
      platform::clock::Clock& clock, Config config, MainTub main_tub,
      std::shared_ptr<util::i2p_provider::Provider> i2p_provider,
      std::shared_ptr<util::tor_provider::Provider> tor_provider,
      std::vector<std::shared_ptr<introducer::IntroducerClient>> introducer_clients,
      std::shared_ptr<StorageFarmBroker> storage_broker, std::function<void()> stop_event_loop);
  ~Client() override;

  std::string_view nodetype() const override { return NODETYPE; }

  // --- what other subsystems call

  // The node for a capability, made by the node maker.
  NodePtr create_node_from_uri(std::optional<Bytes> write_uri,
                               std::optional<Bytes> read_uri = std::nullopt,
                               bool deep_immutable = false, std::string name = "<unknown name>");
  boost::asio::awaitable<DirectoryNodePtr> create_dirnode(
      Children initial_children = {}, std::optional<int> version = std::nullopt);
  boost::asio::awaitable<DirectoryNodePtr> create_immutable_dirnode(
      Children children, std::optional<Bytes> convergence = std::nullopt);
  boost::asio::awaitable<MutableFileNodePtr> create_mutable_file(
      std::shared_ptr<IMutableUploadable> contents = nullptr,
      std::optional<int> version = std::nullopt,
      std::optional<crypto::rsa::KeyPair> unique_keypair = std::nullopt);
  // An upload through the child "uploader".
  boost::asio::awaitable<std::shared_ptr<IUploadResults>> upload(
      std::shared_ptr<IUploadable> uploadable);

  const std::shared_ptr<StorageFarmBroker>& get_storage_broker() const { return storage_broker_; }
  const ClientEncodingParameters& get_encoding_parameters() const { return encoding_params_; }
  // The encoding parameters a convergent key depends on.
  immutable::KeyEncoding key_encoding() const;
  const std::shared_ptr<History>& get_history() const { return history_; }
  // The bytes of private/api_auth_token, stripped.
  std::string get_auth_token() const;
  // The child "webish", or null while there is no web gateway.
  std::shared_ptr<platform::service::Service> get_web_service() const;
  // "v0-" and the base32 of the node's public key.
  std::string get_long_nodeid() const;
  // The main tub's id as base32 text.
  std::string get_long_tubid() const;
  // One per introducer client, in configuration order.
  std::vector<ConnectionStatusPtr> introducer_connection_statuses() const;
  std::map<std::string, std::shared_ptr<platform::web::Resource>>
  get_client_storage_plugin_web_resources() const;
  // The child "storage", made (and added as a child) at the first call.
  std::shared_ptr<storage::StorageServer> get_anonymous_storage_server();
  // Registers and announces the storage server and the plug-ins' servers
  // when storage is enabled.
  void init_storage(const std::vector<std::shared_ptr<IAnnounceableStorageServer>>& plugin_servers);
  // {"node.uptime": seconds since construction}.
  JsonValue get_stats() override;

  // --- the node's parts, for the subsystems that join it

  double started_timestamp() const { return started_timestamp_; }
  const std::vector<std::shared_ptr<introducer::IntroducerClient>>& introducer_clients() const {
    return introducer_clients_;
  }
  const std::shared_ptr<StatsProvider>& stats_provider() const { return stats_provider_; }
  const Bytes& convergence() const;
  const std::shared_ptr<SecretHolder>& secret_holder() const { return secret_holder_; }
  const crypto::PrivateKey& node_private_key() const { return node_key_.first; }
  const crypto::PublicKey& node_public_key() const { return node_key_.second; }
  const std::shared_ptr<KeyGenerator>& key_generator() const { return key_generator_; }
  const std::shared_ptr<Terminator>& terminator() const { return terminator_; }
  // SDMF_VERSION or MDMF_VERSION, from [client]mutable.format.
  int mutable_file_default() const { return mutable_file_default_; }
  // The [client]helper.furl the uploader uses, none when unset.
  const std::optional<std::string>& helper_furl() const { return helper_furl_; }
  // The upload helper, null unless [helper]enabled.
  const std::shared_ptr<immutable::Helper>& helper() const { return helper_; }
  // The uploader (the child "uploader"); the node maker, with the blacklist
  // of access.blacklist.
  std::shared_ptr<IUploader> uploader() const { return uploader_; }
  std::shared_ptr<INodeMaker> nodemaker() const { return nodemaker_; }
  // The HTTPS storage addresses announced, none without the protocol switch
  // or anonymous storage.
  const std::optional<std::vector<std::string>>& storage_nurls() const { return storage_nurls_; }
  // The announcement published for the "storage" service, none when storage
  // is disabled.
  const std::optional<JsonValue>& storage_announcement() const { return storage_announcement_; }

 private:
  Client(platform::clock::Clock& clock, Config config, MainTub main_tub,
         std::shared_ptr<util::i2p_provider::Provider> i2p_provider,
         std::shared_ptr<util::tor_provider::Provider> tor_provider,
         std::vector<std::shared_ptr<introducer::IntroducerClient>> introducer_clients,
         std::shared_ptr<StorageFarmBroker> storage_broker, std::function<void()> stop_event_loop);
  std::shared_ptr<Client> self();
  void init();
  void init_stats_provider();
  void init_secrets();
  void init_node_key();
  void init_client();
  void init_client_storage_broker_static_servers();
  void init_helper();
  void init_sftp_server();
  void init_exit_trigger();
  void init_web();
  std::string permutation_seed();

  class UploaderLink;

  std::function<void()> stop_event_loop_;
  double started_timestamp_;
  ClientEncodingParameters encoding_params_;
  std::vector<std::shared_ptr<introducer::IntroducerClient>> introducer_clients_;
  std::shared_ptr<StorageFarmBroker> storage_broker_;
  std::shared_ptr<StatsProvider> stats_provider_;
  std::shared_ptr<SecretHolder> secret_holder_;
  std::pair<crypto::PrivateKey, crypto::PublicKey> node_key_;
  std::shared_ptr<KeyGenerator> key_generator_;
  std::shared_ptr<History> history_;
  std::shared_ptr<Terminator> terminator_;
  int mutable_file_default_ = 0;
  std::optional<std::string> helper_furl_;
  std::shared_ptr<immutable::Helper> helper_;
  std::unique_ptr<UploaderLink> uploader_link_;  // what uploader_ reads of this node
  std::shared_ptr<IUploader> uploader_;
  std::shared_ptr<INodeMaker> nodemaker_;
  std::optional<std::vector<std::string>> storage_nurls_;
  std::optional<JsonValue> storage_announcement_;
};

// Builds a client node from its node directory (created where missing),
// not yet started. Any failure of the build is the awaitable's failure.
// `stop_event_loop` ends the run (the exit trigger calls it);
// `plugins` is the plug-in registry searched for storage plug-ins.
boost::asio::awaitable<std::shared_ptr<Client>> create_client(
    std::string basedir, platform::clock::Clock& clock, std::function<void()> stop_event_loop = {},
    const StoragePluginRegistry& plugins = StoragePluginRegistry::global());
// The same from a configuration already read.
boost::asio::awaitable<std::shared_ptr<Client>> create_client_from_config(
    Config config, platform::clock::Clock& clock, std::function<void()> stop_event_loop = {},
    const StoragePluginRegistry& plugins = StoragePluginRegistry::global());

// The client variant of read_config: port file "client.port" and the client
// validator.
Config read_client_config(const std::string& basedir);

}  // namespace orvanta
