// Contracts of file and directory nodes: the common node contract, readable
// versions, immutable and mutable file nodes, mutable file versions,
// directory nodes, the node maker, the check contracts every distributed node
// offers, and the streaming consumer and producer that reads write into.
//
// Child names are always text. Include "orvanta/interfaces.h" rather than
// this file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/crypto/rsa.h"
#include "orvanta/interfaces_check.h"
#include "orvanta/interfaces_storage.h"
#include "orvanta/interfaces_upload.h"
#include "orvanta/uri.h"

namespace orvanta {

namespace mutable_ {
class ServerMap;  // where the shares of which versions of one mutable file live
struct Verinfo;   // one version of a mutable file
}  // namespace mutable_

// --- streaming -----------------------------------------------------------------------

// What a reader pushes bytes into.
class IProducer {
 public:
  virtual ~IProducer() = default;
  // While paused no new data is fetched.
  virtual void pauseProducing() = 0;
  virtual void resumeProducing() = 0;
  // Ends the read; the read then fails with DownloadStopped.
  virtual void stopProducing() = 0;
};

class IConsumer {
 public:
  virtual ~IConsumer() = default;
  // `streaming`: the producer pushes on its own (pause/resume) rather than
  // waiting to be pulled with resumeProducing().
  virtual void registerProducer(std::shared_ptr<IProducer> producer, bool streaming) = 0;
  virtual void write(BytesView data) = 0;
  virtual void unregisterProducer() = 0;
};

using ConsumerPtr = std::shared_ptr<IConsumer>;

// --- nodes ------------------------------------------------------------------------------

// An edge's metadata: a JSON object.
using Metadata = JsonValue;

class IFilesystemNode;
class IDirectoryNode;
class IMutableFileNode;
using NodePtr = std::shared_ptr<IFilesystemNode>;
using DirectoryNodePtr = std::shared_ptr<IDirectoryNode>;
using MutableFileNodePtr = std::shared_ptr<IMutableFileNode>;
using ServerMapPtr = std::shared_ptr<mutable_::ServerMap>;

// The common node contract.
class IFilesystemNode {
 public:
  virtual ~IFilesystemNode() = default;

  // The strongest capability: the write capability of a writeable mutable
  // node, else the read capability.
  virtual URIPtr get_cap() const = 0;
  // The read-only capability (get_cap() for read-only and immutable nodes).
  virtual URIPtr get_readcap() const = 0;
  // A capability that allows repair, or null (literal nodes; read-only
  // mutable nodes, which cannot make write enablers).
  virtual URIPtr get_repair_cap() const = 0;
  // Null for literal nodes.
  virtual URIPtr get_verify_cap() const = 0;
  // The printed strongest capability (none only for an unknown node
  // without capabilities).
  virtual std::optional<Bytes> get_uri() const = 0;
  // None for a read-only node.
  virtual std::optional<Bytes> get_write_uri() const = 0;
  virtual std::optional<Bytes> get_readonly_uri() const = 0;
  // None for literal files and directories.
  virtual std::optional<StorageIndex> get_storage_index() const = 0;
  // Whether this reference cannot modify the object.
  virtual bool is_readonly() const = 0;
  // Whether anybody can modify the object.
  virtual bool is_mutable() const = 0;
  virtual bool is_unknown() const = 0;
  // True for known immutable kinds and unknown read-only nodes.
  virtual bool is_allowed_in_immutable_directory() const = 0;
  // Raises the error attached to the node (unknown and prohibited nodes).
  virtual void raise_error() const = 0;
  // The size known now, without network access (for a mutable object the
  // last size seen, or none; for a directory its backing file's).
  virtual std::optional<uint64_t> get_size() const = 0;
  virtual boost::asio::awaitable<std::optional<uint64_t>> get_current_size() = 0;
};

// An immutable file or one version of a mutable file.
class IReadable {
 public:
  virtual ~IReadable() = default;

  virtual bool is_readonly() const = 0;
  virtual bool is_mutable() const = 0;
  virtual std::optional<StorageIndex> get_storage_index() const = 0;
  virtual std::optional<uint64_t> get_size() const = 0;
  virtual boost::asio::awaitable<Bytes> download_to_data() = 0;
  // Writes [offset, offset + size) (size none: to the end) into `consumer`
  // through a producer it drives, and delivers the consumer once it is
  // unregistered. Callers clip offset and size to get_size(); zero bytes
  // may be read. A download error or an error raised by the consumer
  // unregisters the producer and is the failure; a stopped producer fails
  // the read too.
  virtual boost::asio::awaitable<ConsumerPtr> read(ConsumerPtr consumer, uint64_t offset = 0,
                                                   std::optional<uint64_t> size = std::nullopt) = 0;
};

using ReadablePtr = std::shared_ptr<IReadable>;

class IFileNode : public IFilesystemNode {
 public:
  // The best version: the only one of an immutable file, the recoverable
  // version with the highest sequence number of a mutable file (the
  // unrecoverable-file error when there is none).
  virtual boost::asio::awaitable<ReadablePtr> get_best_readable_version() = 0;
  virtual boost::asio::awaitable<Bytes> download_best_version() = 0;
  virtual boost::asio::awaitable<std::optional<uint64_t>> get_size_of_best_version() = 0;
};

class IImmutableFileNode : public IFileNode, public IReadable {};

class IWriteable {
 public:
  virtual ~IWriteable() = default;
  // Writes `data` from `offset`, extending the file as needed.
  virtual boost::asio::awaitable<void> update(std::shared_ptr<IMutableUploadable> data,
                                              uint64_t offset) = 0;
};

// The modifier of a modify loop: (old contents, server map, first-attempt
// flag) -> new contents, or none (or the old contents) for no change. It runs
// synchronously, may be called more than once, and must be idempotent.
using Modifier = std::function<std::optional<Bytes>(
    const Bytes& old_contents, const ServerMapPtr& servermap, bool first_attempt)>;
// Asked after each uncoordinated-write failure: returns when the next attempt
// may start, or throws to give up.
using Backoff = std::function<boost::asio::awaitable<void>(std::exception_ptr failure)>;

class IMutableFileVersion : public IReadable {
 public:
  virtual uint64_t get_sequence_number() const = 0;
  // The server map this version was read from.
  virtual ServerMapPtr get_servermap() const = 0;
  // None without write access.
  virtual std::optional<WriteKey> get_writekey() const = 0;
  // Replaces the contents unless another writer published a newer version
  // (the uncoordinated-write error).
  virtual boost::asio::awaitable<void> overwrite(
      std::shared_ptr<IMutableUploadable> new_contents) = 0;
  // Downloads this version, calls the modifier and publishes what it
  // returns; an exception from it is the failure.
  virtual boost::asio::awaitable<void> modify(Modifier modifier, Backoff backoff = nullptr) = 0;
};

using MutableFileVersionPtr = std::shared_ptr<IMutableFileVersion>;

class IMutableFileNode : public IFileNode {
 public:
  // The best recoverable version of a write-mode map (`servermap` when
  // given); the unrecoverable-file error otherwise.
  virtual boost::asio::awaitable<MutableFileVersionPtr> get_best_mutable_version(
      ServerMapPtr servermap = nullptr) = 0;
  // `version` of `servermap` (a fresh map when that one was not updated in
  // the needed mode): read-only, or writeable when this node is. The
  // unrecoverable-file error when the version cannot be recovered.
  virtual boost::asio::awaitable<MutableFileVersionPtr> get_readable_version(
      ServerMapPtr servermap, mutable_::Verinfo version) = 0;
  virtual boost::asio::awaitable<MutableFileVersionPtr> get_mutable_version(
      ServerMapPtr servermap, mutable_::Verinfo version) = 0;
  // Unconditional replacement.
  virtual boost::asio::awaitable<void> overwrite(
      std::shared_ptr<IMutableUploadable> new_contents) = 0;
  // As for versions, from the best recoverable version, retried on
  // collisions.
  virtual boost::asio::awaitable<void> modify(Modifier modifier, Backoff backoff = nullptr) = 0;
  // A server map updated in `mode` ("MODE_READ", "MODE_WRITE",
  // "MODE_ANYTHING", "MODE_CHECK").
  virtual boost::asio::awaitable<ServerMapPtr> get_servermap(std::string mode) = 0;
  // The bytes of `version`; `fetch_privkey` also seeks the private key.
  virtual boost::asio::awaitable<Bytes> download_version(ServerMapPtr servermap,
                                                         mutable_::Verinfo version,
                                                         bool fetch_privkey = false) = 0;
  // Test-and-set publish over a write-mode map, which it updates with the
  // new shares.
  virtual boost::asio::awaitable<void> upload(std::shared_ptr<IMutableUploadable> new_contents,
                                              ServerMapPtr servermap) = 0;
  virtual std::optional<WriteKey> get_writekey() const = 0;
  // SDMF_VERSION or MDMF_VERSION.
  virtual int get_version() const = 0;
};

// --- directories -------------------------------------------------------------------------

// Child name -> (child node, metadata of the edge).
using Children = std::map<std::string, std::pair<NodePtr, Metadata>>;

// A child linked by capability strings; without metadata the edge's times
// are set.
struct CapEntry {
  std::optional<Bytes> writecap;
  std::optional<Bytes> readcap;
  std::optional<Metadata> metadata;
};

// A path: slash-separated text or the list of names.
using ChildPath = std::variant<std::string, std::vector<std::string>>;

// The marker of the overwrite mode that replaces an existing file but not
// an existing directory.
struct OnlyFiles {
  explicit constexpr OnlyFiles() = default;
};
inline constexpr OnlyFiles ONLY_FILES{};

// What an add does with an existing child of the same name: true replaces
// it, false refuses (ExistingChildError), ONLY_FILES replaces only a file.
class Overwrite {
 public:
  constexpr Overwrite(bool replace) : mode_(replace ? Mode::always : Mode::never) {}  // NOLINT
  constexpr Overwrite(OnlyFiles) : mode_(Mode::only_files) {}                         // NOLINT

  constexpr bool replaces_nothing() const { return mode_ == Mode::never; }
  constexpr bool replaces_directories() const { return mode_ == Mode::always; }
  constexpr bool operator==(const Overwrite&) const = default;

 private:
  enum class Mode { never, always, only_files };
  Mode mode_;
};

class IDirectoryNode : public IFilesystemNode {
 public:
  // get_uri() and get_readonly_uri() come from IFilesystemNode.

  virtual boost::asio::awaitable<Children> list() = 0;
  virtual boost::asio::awaitable<bool> has_child(std::string name) = 0;
  // NoSuchChildError when absent.
  virtual boost::asio::awaitable<NodePtr> get(std::string name) = 0;
  // NoSuchChildError when absent.
  virtual boost::asio::awaitable<std::pair<NodePtr, Metadata>> get_child_and_metadata(
      std::string name) = 0;
  // NoSuchChildError when absent.
  virtual boost::asio::awaitable<Metadata> get_metadata_for(std::string name) = 0;
  // Replaces the edge's metadata; NoSuchChildError when absent.
  virtual boost::asio::awaitable<void> set_metadata_for(std::string name, Metadata metadata) = 0;
  // Follows the path with repeated get(); NoSuchChildError for a missing step.
  virtual boost::asio::awaitable<NodePtr> get_child_at_path(ChildPath path) = 0;
  // (node, metadata of the last edge); an empty path gives this directory
  // with an empty map.
  virtual boost::asio::awaitable<std::pair<NodePtr, Metadata>> get_child_and_metadata_at_path(
      ChildPath path) = 0;
  // Links a child by capability strings and delivers it. With overwrite
  // false an existing child fails with ExistingChildError; a read-only
  // directory fails with the not-writeable error.
  virtual boost::asio::awaitable<NodePtr> set_uri(std::string name, std::optional<Bytes> writecap,
                                                  std::optional<Bytes> readcap = std::nullopt,
                                                  std::optional<Metadata> metadata = std::nullopt,
                                                  Overwrite overwrite = true) = 0;
  // Many set_uri() in one publish.
  virtual boost::asio::awaitable<void> set_children(std::map<std::string, CapEntry> entries,
                                                    Overwrite overwrite = true) = 0;
  // Links a node and delivers it.
  virtual boost::asio::awaitable<NodePtr> set_node(std::string name, NodePtr child,
                                                   std::optional<Metadata> metadata = std::nullopt,
                                                   Overwrite overwrite = true) = 0;
  // Many set_node() in one publish; none keeps the existing metadata.
  virtual boost::asio::awaitable<void> set_nodes(
      std::map<std::string, std::pair<NodePtr, std::optional<Metadata>>> entries,
      Overwrite overwrite = true) = 0;
  // Uploads an immutable file, links it and delivers the new file node.
  virtual boost::asio::awaitable<NodePtr> add_file(std::string name,
                                                   std::shared_ptr<IUploadable> uploadable,
                                                   std::optional<Metadata> metadata = std::nullopt,
                                                   Overwrite overwrite = true) = 0;
  // Unlinks the child and delivers it (null when it did not exist).
  // NoSuchChildError when it must exist and does not; ChildOfWrongTypeError
  // when its kind does not match a must-be flag.
  virtual boost::asio::awaitable<NodePtr> delete_(std::string name, bool must_exist = true,
                                                  bool must_be_directory = false,
                                                  bool must_be_file = false) = 0;
  // Creates a directory (mutable, or immutable from `initial_children`),
  // links it and delivers it.
  virtual boost::asio::awaitable<DirectoryNodePtr> create_subdirectory(
      std::string name, Children initial_children = {}, Overwrite overwrite = true,
      bool mutable_ = true, std::optional<int> mutable_version = std::nullopt,
      std::optional<Metadata> metadata = std::nullopt) = 0;
  // Links the child into `new_parent` (under `new_child_name`, default the
  // current name), then unlinks it here; delivers the child (null when the
  // move names the same directory and name, which changes nothing).
  virtual boost::asio::awaitable<NodePtr> move_child_to(
      std::string current_child_name, DirectoryNodePtr new_parent,
      std::optional<std::string> new_child_name = std::nullopt, Overwrite overwrite = true) = 0;
  // Start a traversal and return its monitor at once. The manifest's result
  // is a JSON object with "manifest", "verifycaps", "storage-index" and
  // "stats"; deep statistics' result is the deep-statistics object. Both
  // monitors carry the start's storage index as origin_si.
  virtual std::shared_ptr<Monitor> build_manifest() = 0;
  virtual std::shared_ptr<Monitor> start_deep_stats() = 0;
};

// --- node maker --------------------------------------------------------------------------------

class INodeMaker {
 public:
  virtual ~INodeMaker() = default;

  // A node for an existing object, at once and without network access;
  // strings that cannot be used give an unknown node.
  virtual NodePtr create_from_cap(std::optional<Bytes> writecap,
                                  std::optional<Bytes> readcap = std::nullopt,
                                  bool deep_immutable = false,
                                  std::string name = std::string(UNKNOWN_CHILD_NAME)) = 0;
  // A new mutable file after its first publish, empty without contents;
  // `version` defaults to the node's format; `keypair` fixes its identity.
  virtual boost::asio::awaitable<MutableFileNodePtr> create_mutable_file(
      std::shared_ptr<IMutableUploadable> contents = nullptr,
      std::optional<int> version = std::nullopt,
      std::optional<crypto::rsa::KeyPair> keypair = std::nullopt) = 0;
  virtual boost::asio::awaitable<DirectoryNodePtr> create_new_mutable_directory(
      Children initial_children = {}, std::optional<int> version = std::nullopt) = 0;
  virtual boost::asio::awaitable<DirectoryNodePtr> create_immutable_directory(
      Children children, std::optional<Bytes> convergence = std::nullopt) = 0;
};

// --- checks
// ---------------------------------------------------------------------------------------

// Every distributed file and directory node.
class ICheckable {
 public:
  virtual ~ICheckable() = default;

  // Null for literal objects. When the monitor is cancelled no new queries
  // are sent and the check fails with OperationCancelledError.
  virtual boost::asio::awaitable<std::shared_ptr<ICheckResults>> check(MonitorPtr monitor,
                                                                       bool verify = false,
                                                                       bool add_lease = false) = 0;
  // Like check(), then repairs anything unhealthy; delivered only after the
  // repair has finished.
  virtual boost::asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> check_and_repair(
      MonitorPtr monitor, bool verify = false, bool add_lease = false) = 0;
};

// Directory nodes. The monitors' results are IDeepCheckResults and
// IDeepCheckAndRepairResults.
class IDeepCheckable {
 public:
  virtual ~IDeepCheckable() = default;
  virtual std::shared_ptr<Monitor> start_deep_check(bool verify = false,
                                                    bool add_lease = false) = 0;
  virtual std::shared_ptr<Monitor> start_deep_check_and_repair(bool verify = false,
                                                               bool add_lease = false) = 0;
};

}  // namespace orvanta
