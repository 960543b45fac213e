// Every contract can be implemented: a trivial class derives from each one
// and is instantiated, so a contract with an operation that cannot be
// overridden, or two bases that clash, fails to compile here.
#include "orvanta/interfaces.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace orvanta {

// Stand-in for the mutable version record, which the interface takes by value.
namespace mutable_ {
// Defined ahead of node_stubs.h because a function definition with a by-value parameter needs the
// complete type, while a declaration needs only its name. An empty struct is enough, since the
// stubs have no fields to read.
struct Verinfo {};
}  // namespace mutable_
}  // namespace orvanta

#include "orvanta/testing/node_stubs.h"

namespace orvanta {

namespace {

using boost::asio::awaitable;

// Plays both ends of a remote bucket in one object, which works only while no two bases declare
// the same signature with different return types. Nothing is stored: a read after a write still
// gives empty data.
struct Bucket final : IRemoteBucketWriter, IRemoteBucketReader {
  // The co_return is what makes this a coroutine. With an empty body it would be a plain function
  // that ends without returning its awaitable, which is undefined behaviour. The same holds for
  // the other void coroutines below.
  awaitable<void> write(Offset, ShareData) override { co_return; }
  awaitable<void> close() override { co_return; }
  awaitable<void> abort() override { co_return; }
  awaitable<ShareData> read(Offset, ReadSize) override { co_return ShareData(); }
  awaitable<void> advise_corrupt_share(Bytes) override { co_return; }
};

// Each call ignores its arguments and completes with a default result, so an allocation followed
// by get_buckets still yields an empty map. A caller that needs a server with memory cannot use
// this stub.
struct StorageServerStub final : IStorageServer {
  awaitable<VersionMessage> get_version() override { co_return VersionMessage(); }
  awaitable<AllocateBucketsResult> allocate_buckets(StorageIndex, LeaseRenewSecret,
                                                    LeaseCancelSecret, std::set<ShareNum>, Offset,
                                                    Canary) override {
    co_return AllocateBucketsResult{};
  }
  awaitable<void> add_lease(StorageIndex, LeaseRenewSecret, LeaseCancelSecret) override {
    co_return;
  }
  awaitable<std::map<ShareNum, RemoteBucketReaderPtr>> get_buckets(StorageIndex) override {
    co_return std::map<ShareNum, RemoteBucketReaderPtr>{};
  }
  awaitable<std::map<ShareNum, ReadData>> slot_readv(StorageIndex, std::vector<ShareNum>,
                                                     ReadVector) override {
    co_return std::map<ShareNum, ReadData>{};
  }
  awaitable<TestAndWriteResult> slot_testv_and_readv_and_writev(StorageIndex, SlotSecrets,
                                                                ClientTestAndWriteVectorsForShares,
                                                                ReadVector) override {
    co_return TestAndWriteResult{};
  }
  awaitable<void> advise_corrupt_share(Bytes, StorageIndex, ShareNum, Bytes) override { co_return; }
};

// The answers are fixed and independent of each other: uploads are permitted although is_connected
// is false and the storage server pointer is null. Code that dereferences get_storage_server()
// after checking only upload_permitted() would fail on this stub.
struct ServerStub final : IServer {
  std::string get_nickname() const override { return {}; }
  std::string get_name() const override { return {}; }
  std::string get_longname() const override { return {}; }
  // The callback is dropped without being called, as in on_status_changed, so code that waits for
  // a connection through it would wait for ever.
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  StorageServerPtr get_storage_server() const override { return nullptr; }
  ServerId get_serverid() const override { return ServerId(Bytes()); }
  Bytes get_permutation_seed() const override { return {}; }
  Bytes get_lease_seed() const override { return {}; }
  Bytes get_foolscap_write_enabler_seed() const override { return {}; }
  Bytes get_tubid() const override { return {}; }
  std::optional<VersionMessage> get_version() const override { return std::nullopt; }
  // object() gives an empty JSON object, where a default-constructed value would be JSON null.
  JsonValue get_announcement() const override { return JsonValue::object(); }
  ConnectionStatusPtr get_connection_status() const override { return nullptr; }
  bool is_connected() const override { return false; }
  void on_status_changed(std::function<void(IServer&)>) override {}
  void stop_connecting() override {}
  void try_to_connect() override {}
};

// The answers agree on an empty grid: the server lists and the id set are empty, and a nickname
// lookup gives std::nullopt for whatever id is passed.
struct BrokerStub final : IStorageBroker {
  std::vector<ServerPtr> get_servers_for_psi(const StorageIndex&, bool) const override {
    return {};
  }
  std::vector<ServerPtr> get_connected_servers() const override { return {}; }
  std::vector<ServerPtr> get_known_servers() const override { return {}; }
  std::set<ServerId> get_all_serverids() const override { return {}; }
  std::optional<std::string> get_nickname_for_serverid(const ServerId&) const override {
    return std::nullopt;
  }
};

// Joins a storage plugin, a statistics producer and an address family in one object. The factories
// passed to the two storage calls are never invoked, and both calls give a null pointer, one
// through an awaitable and the other directly.
struct PluginStub final : IFoolscapStoragePlugin, IStatsProducer, IAddressFamily {
  std::string name() const override { return "stub"; }
  awaitable<std::shared_ptr<IAnnounceableStorageServer>> get_storage_server(
      std::map<std::string, std::string>,
      std::function<std::shared_ptr<storage::StorageServer>()>) override {
    co_return nullptr;
  }
  StorageServerPtr get_storage_client(
      const Config&, JsonValue,
      std::function<std::shared_ptr<platform::rpc::RemoteReference>()>) override {
    return nullptr;
  }
  std::shared_ptr<platform::web::Resource> get_client_resource(const Config&) override {
    return nullptr;
  }
  JsonValue get_stats() override { return JsonValue::object(); }
  // The literal is wrapped in std::string so that the conversion to ListenerSpec starts from a
  // string and not from a character pointer.
  ListenerSpec get_listener() override { return std::string("tcp:0"); }
  std::shared_ptr<platform::rpc::ConnectionHintHandler> get_client_endpoint() override {
    return nullptr;
  }
};

// Covers the immutable share writer and reader together with the mutable slot writer. The put
// calls keep nothing, so the getters return empty values whatever was put before, and no order of
// calls is enforced.
struct ShareProxies final : IStorageBucketWriter, IStorageBucketReader, IMutableSlotWriter {
  awaitable<void> put_header() override { co_return; }
  // Coexists with the other put_block further down because the parameter lists differ: this one
  // takes a number and the bytes, the other takes bytes, a number and bytes. Different return
  // types alone would not allow two overloads.
  awaitable<void> put_block(uint64_t, Bytes) override { co_return; }
  awaitable<void> put_crypttext_hashes(std::vector<Hash>) override { co_return; }
  awaitable<void> put_block_hashes(std::vector<Hash>) override { co_return; }
  awaitable<void> put_share_hashes(ShareHashes) override { co_return; }
  awaitable<void> put_uri_extension(Bytes) override { co_return; }
  awaitable<void> close() override { co_return; }
  awaitable<void> abort() override { co_return; }
  uint64_t get_allocated_size() const override { return 0; }
  std::string get_servername() const override { return {}; }
  ServerId get_peerid() const override { return ServerId(Bytes()); }
  awaitable<Bytes> get_block_data(uint64_t, uint64_t, uint64_t) override { co_return Bytes(); }
  awaitable<std::vector<Hash>> get_crypttext_hashes() override { co_return std::vector<Hash>{}; }
  awaitable<std::vector<Hash>> get_block_hashes(std::set<int>) override {
    co_return std::vector<Hash>{};
  }
  awaitable<ShareHashes> get_share_hashes() override { co_return ShareHashes{}; }
  awaitable<Bytes> get_uri_extension() override { co_return Bytes(); }
  void set_checkstring(std::variant<uint64_t, Bytes>, std::optional<Bytes>,
                       std::optional<Bytes>) override {}
  // Stays empty even after set_checkstring, which discards its arguments.
  Bytes get_checkstring() const override { return {}; }
  void put_block(Bytes, uint64_t, Bytes) override {}
  void put_encprivkey(Bytes) override {}
  void put_blockhashes(std::vector<Hash>) override {}
  void put_sharehashes(std::map<int, Hash>) override {}
  Bytes get_signable() const override { return {}; }
  void put_signature(Bytes) override {}
  void put_verification_key(Bytes) override {}
  // From set_checkstring down, this is the only awaitable call; the others return on the spot. Its
  // result is a default TestAndWriteResult, which does not depend on the earlier put calls.
  awaitable<TestAndWriteResult> finish_publishing() override { co_return TestAndWriteResult{}; }
};

// Serves as encoder and decoder at once. Parameters given to set_params are discarded, so
// get_params returns defaults, and encoding followed by decoding gives an empty vector, not the
// input.
struct Codec final : ICodecEncoder, ICodecDecoder {
  void set_params(uint64_t, int, int) override {}
  CodecParams get_params() const override { return {}; }
  std::string get_encoder_type() const override { return "crs"; }
  uint64_t get_block_size() const override { return 0; }
  awaitable<EncodedBlocks> encode_proposal(Bytes, std::optional<std::vector<int>>) override {
    co_return EncodedBlocks{};
  }
  awaitable<EncodedBlocks> encode(std::vector<Bytes>, std::optional<std::vector<int>>) override {
    co_return EncodedBlocks{};
  }
  int get_needed_shares() const override { return 0; }
  awaitable<std::vector<Bytes>> decode(std::vector<Bytes>, std::vector<int>) override {
    co_return std::vector<Bytes>{};
  }
};

// Offers the encrypted and the plaintext view of an upload in one object. A method with the same
// signature in both bases needs just one override here. The size is 0 and both reads return no
// chunks, so the object behaves as an empty upload.
struct Uploadables final : IEncryptedUploadable, IUploadable {
  void set_upload_status(std::shared_ptr<immutable::UploadStatus>) override {}
  awaitable<uint64_t> get_size() override { co_return 0; }
  awaitable<EncodingParameters> get_all_encoding_parameters() override {
    co_return EncodingParameters{};
  }
  // The parentheses select the count-and-fill constructor, giving sixteen bytes. Braces could
  // select an initializer list instead and give two bytes, 16 and 0.
  awaitable<StorageIndex> get_storage_index() override { co_return StorageIndex(Bytes(16, 0)); }
  awaitable<std::vector<Bytes>> read_encrypted(uint64_t, bool) override {
    co_return std::vector<Bytes>{};
  }
  void close() override {}
  void set_default_encoding_parameters(const ClientEncodingParameters&) override {}
  awaitable<Bytes> get_encryption_key() override { co_return Bytes(); }
  awaitable<std::vector<Bytes>> read(uint64_t) override { co_return std::vector<Bytes>{}; }
};

// The mutable uploadable's read differs from the immutable one in its
// result, so a separate class implements it.
struct MutableUploadable final : IMutableUploadable {
  uint64_t get_size() const override { return 0; }
  std::vector<Bytes> read(uint64_t) override { return {}; }
  void close() override {}
};

// Combines the encoder, its results, the uploader and the peer selector. They can share a class
// because none of their signatures clash in return type. The parts are not connected: peers added
// to the selector do not show up in get_share_placements, and upload gives a null result without
// calling start.
struct UploadMachinery final : IEncoder, IUploadResults, IUploader, IPeerSelector {
  awaitable<void> set_encrypted_uploadable(std::shared_ptr<IEncryptedUploadable>) override {
    co_return;
  }
  // The zero is typed as uint64_t so that the conversion to Param does not depend on how an int
  // literal would be treated.
  Param get_param(std::string) const override { return uint64_t{0}; }
  void set_shareholders(std::map<ShareNum, std::shared_ptr<IStorageBucketWriter>>,
                        std::map<ShareNum, std::set<ServerId>>) override {}
  awaitable<URIPtr> start() override { co_return nullptr; }
  uint64_t get_file_size() const override { return 0; }
  Bytes get_uri() const override { return {}; }
  uint64_t get_ciphertext_fetched() const override { return 0; }
  int get_preexisting_shares() const override { return 0; }
  int get_pushed_shares() const override { return 0; }
  // This map goes from a share to the servers holding it, while get_servermap goes the other way,
  // from a server to its share numbers.
  std::map<ShareId, std::vector<ServerPtr>> get_sharemap() const override { return {}; }
  std::vector<std::pair<ServerPtr, std::set<ShareNum>>> get_servermap() const override {
    return {};
  }
  std::map<std::string, double> get_timings() const override { return {}; }
  ExtensionMap get_uri_extension_data() const override { return {}; }
  Bytes get_verifycapstr() const override { return {}; }
  awaitable<std::shared_ptr<IUploadResults>> upload(std::shared_ptr<IUploadable>) override {
    co_return nullptr;
  }
  void add_peer_with_share(ServerId, ShareNum) override {}
  void add_peer(ServerId) override {}
  void mark_readonly_peer(ServerId) override {}
  void mark_bad_peer(ServerId) override {}
  std::map<ShareNum, ServerId> get_share_placements() override { return {}; }
};

// Needs a class of its own: its start() returns awaitable<void>, while the encoder's start() takes
// the same empty parameter list and returns awaitable<URIPtr>, so UploadMachinery could not
// override both.
struct ValidatedThing final : IValidatedThingProxy {
  awaitable<void> start() override { co_return; }
};

// A monitor whose state never changes. After cancel() is_cancelled is still false, so
// raise_if_cancelled has nothing to raise, and after set_status or finish the status is still an
// empty std::any.
struct MonitorStub final : IMonitor {
  bool is_cancelled() const override { return false; }
  void raise_if_cancelled() const override {}
  void set_status(std::any) override {}
  std::any get_status() const override { return {}; }
  // Hands the outcome straight back to the caller without recording it, so is_finished stays
  // false.
  std::any finish(std::any outcome) override { return outcome; }
  bool is_finished() const override { return false; }
  // Completes as soon as it is awaited, although is_finished is false, so a test that awaits it
  // cannot hang here.
  awaitable<std::any> when_done() override { co_return std::any(); }
  void cancel() override {}
};

// One object acts as check result, check-and-repair result and repair result. It cannot be merged
// with UploadMachinery, whose get_uri() const returns Bytes where this one returns URIPtr. It
// describes a healthy object on which no repair was attempted, and so the reports from before and
// after a repair are null.
struct CheckRecords final : ICheckResults, ICheckAndRepairResults, IRepairResults {
  StorageIndex get_storage_index() const override { return StorageIndex(Bytes(16, 0)); }
  std::string get_storage_index_string() const override { return {}; }
  URIPtr get_uri() const override { return nullptr; }
  bool is_healthy() const override { return true; }
  bool is_recoverable() const override { return true; }
  int get_happiness() const override { return 0; }
  int get_encoding_needed() const override { return 0; }
  int get_encoding_expected() const override { return 0; }
  int get_share_counter_good() const override { return 0; }
  int get_share_counter_wrong() const override { return 0; }
  std::vector<ShareLocator> get_corrupt_shares() const override { return {}; }
  std::vector<ShareLocator> get_incompatible_shares() const override { return {}; }
  std::vector<DisplayableServerPtr> get_servers_responding() const override { return {}; }
  int get_host_counter_good_shares() const override { return 0; }
  int get_version_counter_recoverable() const override { return 0; }
  int get_version_counter_unrecoverable() const override { return 0; }
  std::map<ShareId, std::vector<DisplayableServerPtr>> get_sharemap() const override { return {}; }
  std::string get_summary() const override { return {}; }
  std::vector<std::string> get_report() const override { return {}; }
  bool get_repair_attempted() const override { return false; }
  bool get_repair_successful() const override { return false; }
  std::shared_ptr<ICheckResults> get_pre_repair_results() const override { return nullptr; }
  std::shared_ptr<ICheckResults> get_post_repair_results() const override { return nullptr; }
  bool get_successful() const override { return false; }
};

// Kept apart from DeepRepairRecords because both contracts declare get_all_results() const with
// different map types. Such maps are not covariant return types, so no single method could
// override both; get_results_for_storage_index has the same conflict.
struct DeepCheckRecords final : IDeepCheckResults {
  std::string get_root_storage_index_string() const override { return {}; }
  std::map<std::string, int64_t> get_counters() const override { return {}; }
  std::vector<ShareLocator> get_corrupt_shares() const override { return {}; }
  std::map<TraversalPath, std::shared_ptr<ICheckResults>> get_all_results() const override {
    return {};
  }
  // Null is the answer for whatever index is asked, which matches the empty map from
  // get_all_results.
  std::shared_ptr<ICheckResults> get_results_for_storage_index(StorageIndex) const override {
    return nullptr;
  }
  JsonValue get_stats() const override { return JsonValue::object(); }
};

// The repair variant adds the corrupt shares that remain, and its map holds ICheckAndRepairResults
// pointers instead of ICheckResults ones. Its lists and maps are empty, so iterating over them
// does nothing.
struct DeepRepairRecords final : IDeepCheckAndRepairResults {
  std::string get_root_storage_index_string() const override { return {}; }
  std::map<std::string, int64_t> get_counters() const override { return {}; }
  JsonValue get_stats() const override { return JsonValue::object(); }
  std::vector<ShareLocator> get_corrupt_shares() const override { return {}; }
  std::vector<ShareLocator> get_remaining_corrupt_shares() const override { return {}; }
  std::map<TraversalPath, std::shared_ptr<ICheckAndRepairResults>> get_all_results()
      const override {
    return {};
  }
  std::shared_ptr<ICheckAndRepairResults> get_results_for_storage_index(
      StorageIndex) const override {
    return nullptr;
  }
};

// Upload and download status need separate classes, since get_progress() const returns three
// doubles here and a single double in DownloadStatusStub.
struct UploadStatusStub final : IUploadStatus {
  double get_started() const override { return 0; }
  std::optional<StorageIndex> get_storage_index() const override { return std::nullopt; }
  std::optional<uint64_t> get_size() const override { return std::nullopt; }
  bool using_helper() const override { return false; }
  std::string get_status() const override { return {}; }
  // The empty braces value-initialise the array, so the three figures are 0.0 and not
  // indeterminate.
  std::array<double, 3> get_progress() const override { return {}; }
  bool get_active() const override { return false; }
  std::shared_ptr<IUploadResults> get_results() const override { return nullptr; }
  int get_counter() const override { return 0; }
};

struct DownloadStatusStub final : IDownloadStatus {
  double get_started() const override { return 0; }
  std::optional<StorageIndex> get_storage_index() const override { return std::nullopt; }
  std::optional<uint64_t> get_size() const override { return std::nullopt; }
  bool using_helper() const override { return false; }
  std::string get_status() const override { return {}; }
  double get_progress() const override { return 0; }
  bool get_active() const override { return false; }
  int get_counter() const override { return 0; }
};

// One record can carry several markers.
struct MapupdateAndRetrieveStatus final : IServermapUpdaterStatus, IRetrieveStatus {};
// The empty body compiles as a concrete class only while IPublishStatus leaves no pure virtual
// function open. Adding one to that contract would break the make_shared calls in the tests.
struct PublishStatusStub final : IPublishStatus {};

// The queries every node kind answers alike.
#define NODE_QUERIES                                                                      \
  URIPtr get_cap() const override { return nullptr; }                                     \
  URIPtr get_readcap() const override { return nullptr; }                                 \
  URIPtr get_repair_cap() const override { return nullptr; }                              \
  URIPtr get_verify_cap() const override { return nullptr; }                              \
  std::optional<Bytes> get_uri() const override { return std::nullopt; }                  \
  std::optional<Bytes> get_write_uri() const override { return std::nullopt; }            \
  std::optional<Bytes> get_readonly_uri() const override { return std::nullopt; }         \
  std::optional<StorageIndex> get_storage_index() const override { return std::nullopt; } \
  bool is_readonly() const override { return true; }                                      \
  bool is_mutable() const override { return false; }                                      \
  bool is_unknown() const override { return false; }                                      \
  bool is_allowed_in_immutable_directory() const override { return true; }                \
  void raise_error() const override {}                                                    \
  std::optional<uint64_t> get_size() const override { return std::nullopt; }              \
  awaitable<std::optional<uint64_t>> get_current_size() override { co_return std::nullopt; }

// Kept out of NODE_QUERIES because Directory uses that macro without being a file. Put no //
// comment on a continued line: lines are joined before comments are removed, so the rest of the
// macro would vanish into it.
#define FILE_NODE_QUERIES                                                            \
  awaitable<ReadablePtr> get_best_readable_version() override { co_return nullptr; } \
  awaitable<Bytes> download_best_version() override { co_return Bytes(); }           \
  awaitable<std::optional<uint64_t>> get_size_of_best_version() override { co_return std::nullopt; }

// Shared by the two file nodes and the directory. The monitor and both flags are ignored, and each
// check ends with a null result, so a caller must not dereference it.
#define CHECKS                                                                                \
  awaitable<std::shared_ptr<ICheckResults>> check(MonitorPtr, bool, bool) override {          \
    co_return nullptr;                                                                        \
  }                                                                                           \
  awaitable<std::shared_ptr<ICheckAndRepairResults>> check_and_repair(MonitorPtr, bool, bool) \
      override {                                                                              \
    co_return nullptr;                                                                        \
  }

// The macros expand to members of this class, so their override keywords are checked against its
// own bases. Dropping a query from the interface therefore shows up as an error at this expansion.
struct ImmutableFile final : IImmutableFileNode, ICheckable {
  NODE_QUERIES
  FILE_NODE_QUERIES
  CHECKS
  awaitable<Bytes> download_to_data() override { co_return Bytes(); }
  // Gives back the same consumer pointer it received, without writing to it or registering a
  // producer. The offset and size are ignored.
  awaitable<ConsumerPtr> read(ConsumerPtr consumer, uint64_t, std::optional<uint64_t>) override {
    co_return consumer;
  }
};

// The mutable operations are the shared stub's (test stand-ins derive from
// it too).
struct MutableFile final : testing::MutableFileStub, ICheckable {
  // The macro gives the same fixed answers as for an immutable file, is_mutable() false among
  // them. In these tests the kind of a node is told by its type, not by such flags.
  NODE_QUERIES
  FILE_NODE_QUERIES
  CHECKS
};

// Writes out its own queries instead of using NODE_QUERIES, because the answers differ: it is
// mutable, not read-only, and has a known size of 0 where the macro reports std::nullopt.
struct MutableVersion final : IMutableFileVersion, IWriteable {
  bool is_readonly() const override { return false; }
  bool is_mutable() const override { return true; }
  std::optional<StorageIndex> get_storage_index() const override { return std::nullopt; }
  std::optional<uint64_t> get_size() const override { return 0; }
  awaitable<Bytes> download_to_data() override { co_return Bytes(); }
  awaitable<ConsumerPtr> read(ConsumerPtr consumer, uint64_t, std::optional<uint64_t>) override {
    co_return consumer;
  }
  uint64_t get_sequence_number() const override { return 1; }
  ServerMapPtr get_servermap() const override { return nullptr; }
  std::optional<WriteKey> get_writekey() const override { return std::nullopt; }
  awaitable<void> overwrite(std::shared_ptr<IMutableUploadable>) override { co_return; }
  // Neither the modifier nor the backoff is called, so a test cannot observe its modifier running
  // through this stub.
  awaitable<void> modify(Modifier, Backoff) override { co_return; }
  awaitable<void> update(std::shared_ptr<IMutableUploadable>, uint64_t) override { co_return; }
};

// Behaves as an empty directory on lookup: list() has no children, has_child is false and get
// throws. The setters keep nothing, so a child that was just set is still not found.
struct Directory final : IDirectoryNode, ICheckable, IDeepCheckable {
  NODE_QUERIES
  CHECKS
  awaitable<Children> list() override { co_return Children{}; }
  awaitable<bool> has_child(std::string) override { co_return false; }
  // Without a co_return this is an ordinary function, not a coroutine. The exception therefore
  // leaves the call itself, before there is an awaitable to await, and a try block must enclose
  // the call. get_child_and_metadata works the same way.
  awaitable<NodePtr> get(std::string name) override { throw NoSuchChildError(name); }
  awaitable<std::pair<NodePtr, Metadata>> get_child_and_metadata(std::string name) override {
    throw NoSuchChildError(name);
  }
  // Unlike get, this does not throw for an absent name but gives an empty JSON object.
  awaitable<Metadata> get_metadata_for(std::string) override { co_return Metadata::object(); }
  awaitable<void> set_metadata_for(std::string, Metadata) override { co_return; }
  // A path lookup ends with a null node and not with NoSuchChildError, so callers have to test the
  // pointer.
  awaitable<NodePtr> get_child_at_path(ChildPath) override { co_return nullptr; }
  awaitable<std::pair<NodePtr, Metadata>> get_child_and_metadata_at_path(ChildPath) override {
    co_return std::pair<NodePtr, Metadata>{};
  }
  awaitable<NodePtr> set_uri(std::string, std::optional<Bytes>, std::optional<Bytes>,
                             std::optional<Metadata>, Overwrite) override {
    co_return nullptr;
  }
  awaitable<void> set_children(std::map<std::string, CapEntry>, Overwrite) override { co_return; }
  // Returns the very node it was given, while set_uri and add_file have no node to hand back and
  // return null.
  awaitable<NodePtr> set_node(std::string, NodePtr child, std::optional<Metadata>,
                              Overwrite) override {
    co_return child;
  }
  awaitable<void> set_nodes(std::map<std::string, std::pair<NodePtr, std::optional<Metadata>>>,
                            Overwrite) override {
    co_return;
  }
  awaitable<NodePtr> add_file(std::string, std::shared_ptr<IUploadable>, std::optional<Metadata>,
                              Overwrite) override {
    co_return nullptr;
  }
  // The trailing underscore is needed because delete is a C++ keyword.
  awaitable<NodePtr> delete_(std::string, bool, bool, bool) override { co_return nullptr; }
  awaitable<DirectoryNodePtr> create_subdirectory(std::string, Children, Overwrite, bool,
                                                  std::optional<int>,
                                                  std::optional<Metadata>) override {
    co_return nullptr;
  }
  awaitable<NodePtr> move_child_to(std::string, DirectoryNodePtr, std::optional<std::string>,
                                   Overwrite) override {
    co_return nullptr;
  }
  // A null shared_ptr can be returned even where Monitor is only declared. The other three
  // traversal starters do the same, so there is no monitor to wait on.
  std::shared_ptr<Monitor> build_manifest() override { return nullptr; }
  std::shared_ptr<Monitor> start_deep_stats() override { return nullptr; }
  std::shared_ptr<Monitor> start_deep_check(bool, bool) override { return nullptr; }
  std::shared_ptr<Monitor> start_deep_check_and_repair(bool, bool) override { return nullptr; }
};

// Only create_from_cap makes a real node. The three creation coroutines complete with null
// pointers.
struct NodeMaker final : INodeMaker {
  // Ignores the caps, the flag and the name, so the result is an ImmutableFile even for a
  // directory cap or for no cap at all. The classification test below relies on this fixed type.
  NodePtr create_from_cap(std::optional<Bytes>, std::optional<Bytes>, bool, std::string) override {
    return std::make_shared<ImmutableFile>();
  }
  awaitable<MutableFileNodePtr> create_mutable_file(std::shared_ptr<IMutableUploadable>,
                                                    std::optional<int>,
                                                    std::optional<crypto::rsa::KeyPair>) override {
    co_return nullptr;
  }
  awaitable<DirectoryNodePtr> create_new_mutable_directory(Children, std::optional<int>) override {
    co_return nullptr;
  }
  awaitable<DirectoryNodePtr> create_immutable_directory(Children, std::optional<Bytes>) override {
    co_return nullptr;
  }
};

// Consumer and producer in one object. A registered producer is not kept, so resumeProducing is
// never called on it and no data flows; written views are not kept either, so their buffers need
// not outlive the call.
struct Streaming final : IConsumer, IProducer {
  void registerProducer(std::shared_ptr<IProducer>, bool) override {}
  void write(BytesView) override {}
  void unregisterProducer() override {}
  void pauseProducing() override {}
  void resumeProducing() override {}
  void stopProducing() override {}
};

TEST(InterfacesTest, EveryContractHasAnImplementation) {
  // shared_ptr<void> lets unrelated types share one vector, and each pointer still keeps the
  // deleter of its real type. A class left abstract by a missing override cannot pass through
  // make_shared. ImmutableFile and MapupdateAndRetrieveStatus are not listed; the next test
  // creates them.
  std::vector<std::shared_ptr<void>> all = {
      std::make_shared<Bucket>(),
      std::make_shared<StorageServerStub>(),
      std::make_shared<ServerStub>(),
      std::make_shared<BrokerStub>(),
      std::make_shared<PluginStub>(),
      std::make_shared<ShareProxies>(),
      std::make_shared<Codec>(),
      std::make_shared<Uploadables>(),
      std::make_shared<MutableUploadable>(),
      std::make_shared<UploadMachinery>(),
      std::make_shared<MonitorStub>(),
      std::make_shared<CheckRecords>(),
      std::make_shared<DeepCheckRecords>(),
      std::make_shared<DeepRepairRecords>(),
      std::make_shared<UploadStatusStub>(),
      std::make_shared<DownloadStatusStub>(),
      std::make_shared<PublishStatusStub>(),
      std::make_shared<MutableFile>(),
      std::make_shared<MutableVersion>(),
      std::make_shared<Directory>(),
      std::make_shared<NodeMaker>(),
      std::make_shared<Streaming>(),
      std::make_shared<ValidatedThing>(),
  };
  // make_shared throws on failure and does not return null, so this loop holds whenever it is
  // reached. What the test really proves is settled at compile time.
  for (const auto& object : all) EXPECT_TRUE(object);
}

TEST(InterfacesTest, CallersClassifyObjectsByTheContractsTheyProvide) {
  NodeMaker maker;
  // Default arguments come from the static type. The override declares four parameters without
  // defaults, so the one-argument call compiles only through the INodeMaker reference; virtual
  // dispatch still runs the stub. The text is never parsed.
  NodePtr node = static_cast<INodeMaker&>(maker).create_from_cap("URI:CHK:..."_b);
  EXPECT_TRUE(std::dynamic_pointer_cast<IImmutableFileNode>(node));
  // ImmutableFile does not name IReadable as a base, so this cast succeeds only if the contract is
  // inherited through one of the bases it does name.
  EXPECT_TRUE(std::dynamic_pointer_cast<IReadable>(node));
  EXPECT_TRUE(std::dynamic_pointer_cast<ICheckable>(node));
  // A failed dynamic_pointer_cast gives an empty pointer and does not throw. Being checkable must
  // not make a file deep-checkable, which here only Directory is.
  EXPECT_FALSE(std::dynamic_pointer_cast<IDirectoryNode>(node));
  EXPECT_FALSE(std::dynamic_pointer_cast<IDeepCheckable>(node));

  // Status records live in mixed lists and are told apart by their markers.
  std::vector<std::shared_ptr<IOperationStatus>> statuses = {
      std::make_shared<UploadStatusStub>(), std::make_shared<MapupdateAndRetrieveStatus>(),
      std::make_shared<PublishStatusStub>()};
  // The list holds base pointers, so each cast looks at the object's dynamic type. An upload
  // record passes as IUploadStatus and, on the next line, fails as IDownloadStatus, even though
  // the two stubs have almost the same getters.
  EXPECT_TRUE(std::dynamic_pointer_cast<IUploadStatus>(statuses[0]));
  EXPECT_FALSE(std::dynamic_pointer_cast<IDownloadStatus>(statuses[0]));
  // One object answers to both markers. Storing it as IOperationStatus requires that base to be
  // unambiguous, so two separate copies of it, one under each marker, would not compile in the
  // list above.
  EXPECT_TRUE(std::dynamic_pointer_cast<IServermapUpdaterStatus>(statuses[1]));
  EXPECT_TRUE(std::dynamic_pointer_cast<IRetrieveStatus>(statuses[1]));
  // The negative case shows that carrying two markers does not make a record match a third.
  EXPECT_FALSE(std::dynamic_pointer_cast<IPublishStatus>(statuses[1]));
  EXPECT_TRUE(std::dynamic_pointer_cast<IPublishStatus>(statuses[2]));
}

}  // namespace
}  // namespace orvanta
