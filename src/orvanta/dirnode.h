// Directories: files whose contents are a list of named entries, each
// linking a name to a child's capabilities and the link's metadata.
//
// Contents: per child, in increasing order of NFC names, one netstring
// holding four: the name (UTF-8), the read capability (without "ro.", and in
// an immutable directory without "imm."), the write slot (a writeable
// directory: salt, the encrypted write capability, MAC; an immutable one:
// empty) and the metadata as JSON text.
//
// A directory node holds no contents between calls: each read fetches and
// unpacks the backing file anew, and each change is one modify of the
// backing mutable file, so a change that collides with another writer is
// run again on the fresh contents.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/deep_stats.h"
#include "orvanta/interfaces.h"

namespace platform::clock {
class Clock;
}

namespace orvanta {

class NodeMaker;

// One child as unpacked: the node, the metadata and the payload it was read
// from, which packing writes back unchanged while the entry is not replaced.
struct DirEntry {
  NodePtr node;
  Metadata metadata;
  std::optional<Bytes> packed;
};
using DirEntries = std::map<std::string, DirEntry>;

// One entry's fields as they stand in the contents, after the checks that
// need no node: the NFC name, the capabilities without trailing blanks
// (absent when empty), and the metadata text and the payload. The read
// capability, the metadata and the payload are views into the contents
// split.
struct RawDirEntry {
  std::string name;
  std::optional<BytesView> readcap;
  std::optional<Bytes> writecap;
  BytesView metadata;
  BytesView payload;
};

// Splits contents into entries. With a write key the write capabilities are
// decrypted; `immutable` refuses a non-empty write slot. A broken netstring,
// a name that is not UTF-8 or a write slot too short to hold salt and MAC
// fails with a ValueError (or the netstring reader's AssertionError).
std::vector<RawDirEntry> split_entries(BytesView contents, const std::optional<WriteKey>& writekey,
                                       bool immutable);
// The one entry at `position`, which moves past it; fails as split_entries.
RawDirEntry split_entry(BytesView contents, size_t& position,
                        const std::optional<WriteKey>& writekey, bool immutable);

// The metadata of an entry: a JSON object, else a ValueError.
Metadata parse_metadata(BytesView text);

// The write slot of a child write capability: salt, ciphertext, MAC.
Bytes encrypt_writecap(const WriteKey& writekey, BytesView writecap);
Bytes decrypt_writecap(const WriteKey& writekey, BytesView slot);

// The contents for `children`; every metadata must be a JSON object. Deep
// immutable packing writes no write capabilities and refuses a child that
// may not live in an immutable directory (MustBeDeepImmutableError).
Bytes pack_children(const Children& children, const std::optional<WriteKey>& writekey,
                    bool deep_immutable = false);
// The same over unpacked entries: an entry that still has its payload is
// written from it.
Bytes pack_entries(const DirEntries& entries, const std::optional<WriteKey>& writekey,
                   bool deep_immutable = false);

// The metadata of a link after a change at `now` (seconds since the epoch):
// the new metadata (the old when none is given) with the system times of
// the old one, "linkcrtime" kept (or taken from an old "ctime", or now) and
// "linkmotime" set to now.
Metadata update_metadata(std::optional<Metadata> old_metadata, std::optional<Metadata> new_metadata,
                         double now);

class DirectoryNode final : public IDirectoryNode,
                            public ICheckable,
                            public IDeepCheckable,
                            public std::enable_shared_from_this<DirectoryNode> {
 public:
  // `filenode`: a mutable file (either format), an immutable or a literal
  // file, never a directory. The node maker and clock must outlive the
  // node; without an uploader add_file() fails.
  DirectoryNode(std::shared_ptr<IFileNode> filenode, INodeMaker& nodemaker,
                std::shared_ptr<IUploader> uploader, platform::clock::Clock& clock);

  std::shared_ptr<IFileNode> get_filenode() const { return filenode_; }
  // The write key of the backing mutable file, when writeable.
  std::optional<WriteKey> writekey() const;

  URIPtr get_cap() const override { return uri_; }
  URIPtr get_readcap() const override { return uri_->get_readonly(); }
  URIPtr get_repair_cap() const override;
  URIPtr get_verify_cap() const override { return uri_->get_verify_cap(); }
  std::optional<Bytes> get_uri() const override { return uri_->to_string(); }
  std::optional<Bytes> get_write_uri() const override;
  std::optional<Bytes> get_readonly_uri() const override;
  std::optional<StorageIndex> get_storage_index() const override {
    return uri_->get_storage_index();
  }
  bool is_readonly() const override { return filenode_->is_readonly(); }
  bool is_mutable() const override { return filenode_->is_mutable(); }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return !filenode_->is_mutable(); }
  void raise_error() const override {}
  std::optional<uint64_t> get_size() const override { return filenode_->get_size(); }
  boost::asio::awaitable<std::optional<uint64_t>> get_current_size() override;

  boost::asio::awaitable<Children> list() override;
  // The children with the payloads they were read from.
  boost::asio::awaitable<DirEntries> read_entries();
  boost::asio::awaitable<bool> has_child(std::string name) override;
  boost::asio::awaitable<NodePtr> get(std::string name) override;
  boost::asio::awaitable<std::pair<NodePtr, Metadata>> get_child_and_metadata(
      std::string name) override;
  boost::asio::awaitable<Metadata> get_metadata_for(std::string name) override;
  // A name inside a file fails with NoSuchChildError naming it.
  boost::asio::awaitable<NodePtr> get_child_at_path(ChildPath path) override;
  boost::asio::awaitable<std::pair<NodePtr, Metadata>> get_child_and_metadata_at_path(
      ChildPath path) override;

  boost::asio::awaitable<void> set_metadata_for(std::string name, Metadata metadata) override;
  boost::asio::awaitable<NodePtr> set_uri(std::string name, std::optional<Bytes> writecap,
                                          std::optional<Bytes> readcap = std::nullopt,
                                          std::optional<Metadata> metadata = std::nullopt,
                                          Overwrite overwrite = true) override;
  boost::asio::awaitable<void> set_children(std::map<std::string, CapEntry> entries,
                                            Overwrite overwrite = true) override;
  boost::asio::awaitable<NodePtr> set_node(std::string name, NodePtr child,
                                           std::optional<Metadata> metadata = std::nullopt,
                                           Overwrite overwrite = true) override;
  boost::asio::awaitable<void> set_nodes(
      std::map<std::string, std::pair<NodePtr, std::optional<Metadata>>> entries,
      Overwrite overwrite = true) override;
  boost::asio::awaitable<NodePtr> add_file(std::string name,
                                           std::shared_ptr<IUploadable> uploadable,
                                           std::optional<Metadata> metadata = std::nullopt,
                                           Overwrite overwrite = true) override;
  boost::asio::awaitable<NodePtr> delete_(std::string name, bool must_exist = true,
                                          bool must_be_directory = false,
                                          bool must_be_file = false) override;
  boost::asio::awaitable<DirectoryNodePtr> create_subdirectory(
      std::string name, Children initial_children = {}, Overwrite overwrite = true,
      bool mutable_ = true, std::optional<int> mutable_version = std::nullopt,
      std::optional<Metadata> metadata = std::nullopt) override;
  boost::asio::awaitable<NodePtr> move_child_to(
      std::string current_child_name, DirectoryNodePtr new_parent,
      std::optional<std::string> new_child_name = std::nullopt,
      Overwrite overwrite = true) override;

  // Walks the tree below this directory and returns its monitor at once.
  // Every node is handed to the walker once (literal files and unknown
  // nodes each time they are met), depth first, files of a directory before
  // its subdirectories; the walk keeps its own work list, so neither depth
  // nor links back up end it early. The next few directories in line are
  // listed while earlier ones are walked.
  std::shared_ptr<Monitor> deep_traverse(std::shared_ptr<IDeepWalker> walker);
  std::shared_ptr<Monitor> build_manifest() override;
  std::shared_ptr<Monitor> start_deep_stats() override;
  std::shared_ptr<Monitor> start_deep_check(bool verify = false, bool add_lease = false) override;
  std::shared_ptr<Monitor> start_deep_check_and_repair(bool verify = false,
                                                       bool add_lease = false) override;

  boost::asio::awaitable<std::shared_ptr<ICheckResults>> check(MonitorPtr monitor,
                                                               bool verify = false,
                                                               bool add_lease = false) override;
  boost::asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> check_and_repair(
      MonitorPtr monitor, bool verify = false, bool add_lease = false) override;

 private:
  class Adder;

  bool immutable() const { return !filenode_->is_mutable(); }
  DirEntries unpack(BytesView contents) const;
  // The child of `raw`, or null when it cannot be used here (logged).
  NodePtr unpack_child(RawDirEntry& raw) const;
  // Reads the contents and hands each usable entry with its child to
  // `take`, a slice of entries per turn of the loop.
  boost::asio::awaitable<void> read_each(std::function<void(RawDirEntry&, NodePtr)> take);
  Bytes pack(const DirEntries& entries) const;
  // The child linked by its read-only capability alone.
  NodePtr readonly_form(const NodePtr& child, const std::string& name) const;
  void require_writeable() const;
  // One modify of the backing file with `modifier`.
  boost::asio::awaitable<void> modify(Modifier modifier);
  boost::asio::awaitable<void> add(
      std::map<std::string, std::pair<NodePtr, std::optional<Metadata>>> entries,
      Overwrite overwrite);
  boost::asio::awaitable<void> walk(std::shared_ptr<IDeepWalker> walker,
                                    std::shared_ptr<Monitor> monitor);

  std::shared_ptr<IFileNode> filenode_;
  std::shared_ptr<IMutableFileNode> mutable_filenode_;  // null for immutable directories
  INodeMaker& nodemaker_;
  std::shared_ptr<IUploader> uploader_;
  platform::clock::Clock& clock_;
  std::shared_ptr<const IDirnodeURI> uri_;
  // The node maker when it is the client's, which makes a child from the
  // capability strings in place; null for any other.
  NodeMaker* maker_;
};

}  // namespace orvanta
