// The operator's list of files this node refuses to serve, and the node that
// stands in for a listed file.
//
// access.blacklist in the node directory holds one storage index (base32)
// per line, white space, and the reason, which is the rest of the line;
// blank lines and lines starting with "#" are skipped:
//
//   # taken down on request
//   whpepioyrnff7orecjolvbudeu  illegal content
//
// The file is read again whenever it changes, so entries take effect at the
// next lookup without a restart; deleting it lifts every prohibition. Changes
// are learnt by change notification where the system has it, so a lookup
// does not examine the file (see platform/sys/file_watch.h); elsewhere each
// lookup compares the file's modification time, size and inode. A line
// that cannot be read fails every lookup, naming its line number, until the
// file is fixed: a broken list never silently lets a listed file through.
//
// Loop thread only; the file is read synchronously, on the loop.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "orvanta/interfaces.h"
#include "platform/sys/file_watch.h"

namespace orvanta {

// A content operation on a listed file. Its text is "Access Prohibited: "
// and the reason as UTF-8 text, quoted without quote marks.
class FileProhibited : public Error {
 public:
  explicit FileProhibited(Bytes reason);
  const Bytes& reason() const noexcept { return reason_; }
  std::string type_name() const override { return "orvanta.blacklist.FileProhibited"; }

 private:
  Bytes reason_;
};

class Blacklist {
 public:
  // Reads the file at once; a broken file fails here as it would at a
  // lookup.
  explicit Blacklist(std::string path);
  ~Blacklist();
  Blacklist(const Blacklist&) = delete;
  Blacklist& operator=(const Blacklist&) = delete;

  // Rereads the file on the loop as soon as a change is notified, so that
  // the lookup after an edit finds it read. A broken file is logged there
  // and fails the next lookup, which reads it again.
  void watch(boost::asio::any_io_executor executor);
  // Ends the loop's watch (lookups still see every change), so that the
  // loop can run out of work when its node stops.
  void stop();

  // Reloads the file when it changed since the last successful read, and
  // empties the entries when it is missing. A line without a reason, or
  // whose storage index is not the canonical base32 of 16 bytes, fails with
  // ValueError naming the line; the entries read before it stay.
  void read_blacklist();
  // The reason a storage index is listed, or none (always none without a
  // storage index). Rereads the file first, and fails as read_blacklist().
  std::optional<Bytes> check_storageindex(const std::optional<StorageIndex>& storage_index);
  // Whether no storage index is listed, after the same reread (and failing
  // as it does), so a caller can skip working out a storage index to look
  // up.
  bool lists_nothing();

  const std::string& path() const { return path_; }

 private:
  // What tells one version of the file from another: a rewrite within the
  // clock's granularity still changes the size or the inode.
  struct Stamp {
    int64_t mtime_ns = 0;
    off_t size = 0;
    ino_t inode = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  struct Waiter;
  void parse();
  void wait_for_change();

  std::string path_;
  platform::sys::FileWatch changes_;
  // A change seen and not yet read successfully.
  bool stale_ = true;
  std::optional<Stamp> last_read_;
  std::shared_ptr<Waiter> waiter_;
  std::unordered_map<StorageIndex, Bytes> entries_;
};

// A listed node: it answers what identifies it, so it can still be listed,
// linked and unlinked in directories, and fails every content operation at
// once with FileProhibited.
class ProhibitedNode final : public IFileNode, public ICheckable {
 public:
  ProhibitedNode(NodePtr wrapped, Bytes reason)
      : wrapped_(std::move(wrapped)), reason_(std::move(reason)) {}

  // Identity, from the wrapped node.
  URIPtr get_cap() const override { return wrapped_->get_cap(); }
  URIPtr get_readcap() const override { return wrapped_->get_readcap(); }
  URIPtr get_repair_cap() const override { return wrapped_->get_repair_cap(); }
  URIPtr get_verify_cap() const override { return wrapped_->get_verify_cap(); }
  std::optional<Bytes> get_uri() const override { return wrapped_->get_uri(); }
  std::optional<Bytes> get_write_uri() const override { return wrapped_->get_write_uri(); }
  std::optional<Bytes> get_readonly_uri() const override { return wrapped_->get_readonly_uri(); }
  std::optional<StorageIndex> get_storage_index() const override {
    return wrapped_->get_storage_index();
  }
  bool is_readonly() const override { return wrapped_->is_readonly(); }
  bool is_mutable() const override { return wrapped_->is_mutable(); }
  bool is_unknown() const override { return wrapped_->is_unknown(); }
  bool is_allowed_in_immutable_directory() const override {
    return wrapped_->is_allowed_in_immutable_directory();
  }
  // A known node is alleged immutable exactly when it is immutable.
  bool is_alleged_immutable() const;

  // Answered without the wrapped node.
  void raise_error() const override {}
  std::optional<uint64_t> get_size() const override { return std::nullopt; }
  boost::asio::awaitable<std::optional<uint64_t>> get_current_size() override;
  boost::asio::awaitable<std::optional<uint64_t>> get_size_of_best_version() override;
  boost::asio::awaitable<std::shared_ptr<ICheckResults>> check(MonitorPtr monitor,
                                                               bool verify = false,
                                                               bool add_lease = false) override;
  boost::asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> check_and_repair(
      MonitorPtr monitor, bool verify = false, bool add_lease = false) override;
  std::optional<int> get_version() const { return std::nullopt; }

  // Content: each throws FileProhibited when called, before any awaiting.
  boost::asio::awaitable<ReadablePtr> get_best_readable_version() override;
  boost::asio::awaitable<Bytes> download_best_version() override;
  boost::asio::awaitable<MutableFileVersionPtr> get_best_mutable_version(
      ServerMapPtr servermap = nullptr);
  boost::asio::awaitable<void> overwrite(std::shared_ptr<IMutableUploadable> new_contents);
  boost::asio::awaitable<void> modify(Modifier modifier, Backoff backoff = nullptr);
  boost::asio::awaitable<ServerMapPtr> get_servermap(std::string mode);
  boost::asio::awaitable<Bytes> download_version(ServerMapPtr servermap, mutable_::Verinfo version,
                                                 bool fetch_privkey = false);
  boost::asio::awaitable<void> upload(std::shared_ptr<IMutableUploadable> new_contents,
                                      ServerMapPtr servermap);
  std::optional<WriteKey> get_writekey() const;
  boost::asio::awaitable<ConsumerPtr> read(ConsumerPtr consumer, uint64_t offset = 0,
                                           std::optional<uint64_t> size = std::nullopt);

  const NodePtr& wrapped_node() const { return wrapped_; }
  const Bytes& reason() const { return reason_; }

 private:
  [[noreturn]] void prohibited() const;

  NodePtr wrapped_;
  Bytes reason_;
};

}  // namespace orvanta
