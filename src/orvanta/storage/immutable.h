// The immutable share container and the objects that write (one upload) and
// read (one stored share) it.
//
// File layout, integers big-endian:
//   0  version (4): 1 = cleartext leases, 2 = hashed leases
//   4  allocated size at creation (4), capped at 2^32 - 1, never read back
//   8  number of leases (4)
//   12 share data, then the 72-byte lease records
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/errors.h"
#include "orvanta/storage/common.h"
#include "orvanta/storage/lease.h"
#include "orvanta/util/spans.h"
#include "platform/clock/clock.h"

namespace orvanta::storage {

class ShareFd;
class SyncBatcher;

class ShareFile {
 public:
  static constexpr uint64_t HEADER_SIZE = 12;
  static constexpr uint64_t LEASE_SIZE = 72;

  // Whether the first bytes of a file hold version 1 or 2.
  static bool is_valid_header(BytesView first_bytes);

  // Opens an existing container. An unknown version, a short header or a
  // lease count that does not fit the file is an
  // UnknownImmutableContainerVersionError; the file is left alone. Every
  // later operation goes through `fs` too.
  explicit ShareFile(std::string path, FileSystemPtr fs = posix_filesystem());
  // The same through a descriptor of `path` the caller already holds.
  ShareFile(std::string path, const ShareFd& fd);
  // Creates a new version 2 container (the file must not exist; parent
  // directories are made) whose lease area starts after max_size bytes. It
  // is an upload: written straight through, not through undo journals.
  static ShareFile create(std::string path, uint64_t max_size,
                          FileSystemPtr fs = posix_filesystem());

  const std::string& home() const { return home_; }
  const FileSystemPtr& filesystem() const { return fs_; }
  uint32_t version() const { return version_; }
  uint64_t data_offset() const { return HEADER_SIZE; }
  uint64_t lease_offset() const { return lease_offset_; }
  uint64_t get_length() const { return lease_offset_ - HEADER_SIZE; }

  // Bytes from the data area, cut at the lease area; through `open` (a
  // descriptor of this file the caller holds) when given.
  Bytes read_share_data(int64_t offset, int64_t length, const ShareFd* open = nullptr) const;
  // DataTooLargeError past the allocated size (nothing written). Only a
  // container made by create() may be written; its file stays open for
  // the writes that follow until end_writes().
  void write_share_data(int64_t offset, BytesView data);
  // Makes what was written to the file durable.
  void sync();
  // Lets go of the file held open for the writes.
  void end_writes() { upload_file_.reset(); }

  std::vector<LeaseInfo> get_leases() const;
  std::vector<LeaseInfo> get_leases(const ShareFd& fd) const;
  void add_lease(const LeaseInfo& lease);
  // IndexError "unable to renew non-existent lease" when no lease matches.
  void renew_lease(const LeaseRenewSecret& renew_secret, double new_expire_time);
  // Renews the matching lease, else appends `lease`: NoSpace when a record
  // does not fit in the available space (none: no limit).
  void add_or_renew_lease(std::optional<uint64_t> available_space, const LeaseInfo& lease);
  // Removes every matching lease; deletes the file when none remain.
  // Returns the bytes freed.
  uint64_t cancel_lease(const CancelSecret& cancel_secret);
  void unlink();

 private:
  ShareFile() = default;
  const LeaseSerializer& schema() const { return version_ == 1 ? v1_immutable : v2_immutable; }
  // Reads and checks the lease count against the file's size.
  uint32_t read_num_leases(const ShareFd& fd) const;

  // How a change opens the file: straight through for an upload.
  ShareFd open_for_change() const;

  std::string home_;
  FileSystemPtr fs_;
  uint32_t version_ = 2;
  uint64_t lease_offset_ = HEADER_SIZE;
  std::optional<uint64_t> max_size_;  // set for an upload
  // An upload's file, open from its first write: a write of share data is
  // one write to the file, not an open, a copy and a close.
  std::shared_ptr<platform::sys::File> upload_file_;
  uint64_t written_since_writeback_ = 0;
};

class BucketWriter;

// What the storage server offers the writers and readers it makes.
class BucketServer {
 public:
  virtual ~BucketServer() = default;
  virtual void bucket_writer_closed(BucketWriter& writer, uint64_t consumed) = 0;
  virtual void count(std::string_view name) = 0;
  virtual void add_latency(std::string_view category, double seconds) = 0;
  virtual void advise_corrupt_share(BytesView share_type, const StorageIndex& storage_index,
                                    ShareNum sharenum, BytesView reason) = 0;
};

// Writers and readers report to their server through a weak reference: one
// that outlives its server removes its incoming file (a writer) and fails
// every call with RuntimeError "the storage server of this share is gone".
//
// One share being uploaded: written under the incoming path, moved to the
// final path on close, aborted after 1800 seconds without a write.
class BucketWriter {
 public:
  static constexpr double IDLE_TIMEOUT = 1800;

  // Creates the container with the allocated size, adds `lease` at once and
  // starts the idle timer. `clock` must outlive the writer.
  BucketWriter(std::weak_ptr<BucketServer> server, std::string incominghome, std::string finalhome,
               uint64_t max_size, const LeaseInfo& lease, platform::clock::Clock& clock,
               FileSystemPtr fs = posix_filesystem());
  ~BucketWriter();
  BucketWriter(const BucketWriter&) = delete;
  BucketWriter& operator=(const BucketWriter&) = delete;

  // Stores nothing from then on (writes return false).
  void set_discard(bool discard) { discard_ = discard; }

  // Writes data at offset; true once every allocated byte is written.
  // ConflictingWriteError when it differs from bytes already written. A
  // failed write leaves what was written before as it was.
  bool write(int64_t offset, BytesView data);
  // Once SYNC_AHEAD_EVERY more bytes are written, asks `syncs` to make them
  // durable in the background (SyncBatcher::sync_file_ahead), so that the
  // sync of the close has little left to wait for. The close syncs all
  // the same.
  static constexpr uint64_t SYNC_AHEAD_EVERY = 16 << 20;
  void sync_ahead(SyncBatcher& syncs, const boost::asio::any_io_executor& ex);
  // Moves the upload into place as a share (one rename, so it appears
  // whole or not at all). When that fails, the writer stays open (its idle
  // timer running) and no share appears: the caller may close again or
  // abort.
  void close();
  // close(), with its syncs made by `syncs` (off the loop where the file
  // system allows it, shared with other closes). While it runs the writer
  // takes no writes and counts as closed; an abort meanwhile takes effect
  // only if the close fails.
  boost::asio::awaitable<void> close(SyncBatcher& syncs);
  void abort();
  void disconnected();
  // The (start, length) ranges within [0, allocated size) not written yet.
  util::Spans required_ranges() const;
  uint64_t allocated_size() const { return max_size_; }
  bool closed() const { return closed_ || closing_; }
  const std::string& incominghome() const { return incominghome_; }
  const std::string& finalhome() const { return finalhome_; }

 private:
  void start_timer();
  void timed_out();
  void add_written(uint64_t start, uint64_t length);
  // What both closes do once the share is in place and durable.
  void finish_close(BucketServer& server, double started);
  // The server, or (once it is gone) an abort without reports and a
  // RuntimeError.
  std::shared_ptr<BucketServer> server();
  // Removes the incoming file and its empty storage-index directory.
  void discard_incoming();

  std::weak_ptr<BucketServer> server_;
  // "share <si>/<n>", for failures told to callers.
  std::string share_;
  std::string incominghome_;
  std::string finalhome_;
  uint64_t max_size_;
  bool closed_ = false;
  bool closing_ = false;
  bool abort_after_close_ = false;
  bool discard_ = false;
  ShareFile sharefile_;
  // Written ranges, start -> length, disjoint and never touching; looked up
  // by position so that a write costs O(log n) however many came before.
  std::map<uint64_t, uint64_t> written_;
  uint64_t written_total_ = 0;
  uint64_t synced_ahead_ = 0;  // written_total_ when sync_ahead last began a sync
  platform::clock::Clock& clock_;
  platform::clock::DelayedCall timer_;
};

// One stored immutable share.
class BucketReader {
 public:
  // UnknownImmutableContainerVersionError (with the path) when the file is
  // not a readable immutable container.
  BucketReader(std::weak_ptr<BucketServer> server, std::string sharefname,
               StorageIndex storage_index, ShareNum sharenum,
               FileSystemPtr fs = posix_filesystem());
  // The same, keeping the file open for its reads while the reader lives:
  // for a caller that reads it in pieces at once (an HTTP answer), not for
  // readers a peer may hold on to.
  struct KeepOpen {};
  BucketReader(std::weak_ptr<BucketServer> server, std::string sharefname,
               StorageIndex storage_index, ShareNum sharenum, FileSystemPtr fs, KeepOpen);
  Bytes read(int64_t offset, int64_t length);
  uint64_t get_length() const { return sharefile_.get_length(); }
  void advise_corrupt_share(BytesView reason);
  // "<BucketReader xxxxxxxxxxxx N>": base32 of the first 8 index bytes, cut
  // to 12 characters.
  std::string repr() const;
  const StorageIndex& storage_index() const { return storage_index_; }
  ShareNum sharenum() const { return sharenum_; }

 private:
  std::shared_ptr<BucketServer> server() const;

  std::weak_ptr<BucketServer> server_;
  std::unique_ptr<ShareFd> open_;  // before sharefile_, which may be read through it
  ShareFile sharefile_;
  StorageIndex storage_index_;
  ShareNum sharenum_;
};

}  // namespace orvanta::storage
