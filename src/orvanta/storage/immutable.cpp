/*
 * Keeps immutable shares in container files: a header of three 32-bit numbers, the share data,
 * then the lease records. ShareFile handles that layout and edits leases in place. An upload goes
 * through BucketWriter into an incoming file, whose data may arrive in any order and in
 * overlapping pieces; closing syncs the file and moves it to its final path, while an abort, an
 * idle timeout or the loss of the server discards it. BucketReader serves data from a container at
 * a given path. Both hold the server weakly and throw once it is gone.
 */
#include "orvanta/storage/immutable.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "orvanta/storage/common.h"
#include "orvanta/storage/sync_batch.h"
#include "orvanta/util/assertutil.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/log.h"

namespace orvanta::storage {

namespace {

std::string parent_dir(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

// Looks at the version alone, so four bytes are enough. A true result does not mean the
// constructor will accept the file, which also needs a whole header and room for the counted
// leases.
bool ShareFile::is_valid_header(BytesView first_bytes) {
  if (first_bytes.size() < 4) return false;
  uint32_t v = get_u32(first_bytes, 0);
  return v == 1 || v == 2;
}

// The path is copied into both arguments because their order of evaluation is unspecified; a move
// in one could empty it for the other. The descriptor lasts only for this construction.
ShareFile::ShareFile(std::string path, FileSystemPtr fs)
    : ShareFile(path, ShareFd(std::move(fs), path, ShareFd::Mode::read)) {}

// Opens an existing container. max_size_ stays unset here, which is what makes write_share_data()
// refuse it.
ShareFile::ShareFile(std::string path, const ShareFd& fd)
    : home_(std::move(path)), fs_(fd.filesystem()) {
  Bytes header = fd.pread(0, HEADER_SIZE);
  if (header.size() < 4) throw UnknownImmutableContainerVersionError(home_, header);
  version_ = get_u32(header, 0);
  if ((version_ != 1 && version_ != 2) || header.size() < HEADER_SIZE)
    throw UnknownImmutableContainerVersionError(home_, static_cast<int64_t>(version_));
  uint64_t fsize = fd.size();
  uint64_t num_leases = get_u32(header, 8);
  // The sum is done in 64 bits, so a huge lease count cannot wrap. Checking it first also keeps
  // the subtraction below from going under zero.
  if (HEADER_SIZE + LEASE_SIZE * num_leases > fsize)
    throw UnknownImmutableContainerVersionError(home_, static_cast<int64_t>(version_));
  // Leases are found from the end of the file: with F bytes and two leases, they start at F - 2 *
  // LEASE_SIZE. Stray bytes after the last record would therefore shift every lease.
  lease_offset_ = fsize - LEASE_SIZE * num_leases;
}

ShareFile ShareFile::create(std::string path, uint64_t max_size, FileSystemPtr fs) {
  ShareFile sf;
  sf.home_ = std::move(path);
  sf.fs_ = std::move(fs);
  std::string dir = parent_dir(sf.home_);
  if (!dir.empty()) sf.fs_->make_dirs(dir);
  sf.version_ = 2;
  sf.max_size_ = max_size;
  // The lease area is fixed past the full data area from the start, so leases can be written
  // before any data has arrived.
  sf.lease_offset_ = HEADER_SIZE + max_size;
  ShareFd fd(sf.fs_, sf.home_, ShareFd::Mode::create);
  Bytes header;
  put_u32(header, 2);
  // Sizes beyond 32 bits are capped: 5368709120 is stored as 4294967295. The constructor for
  // existing files does not read this field.
  put_u32(header, static_cast<uint32_t>(std::min<uint64_t>(max_size, 4294967295u)));
  put_u32(header, 0);
  fd.pwrite(0, header);
  fd.commit();
  return sf;
}

namespace {
// How much of an upload is written between two starts of its writeback.
constexpr uint64_t WRITEBACK_EVERY = 8 << 20;
}  // namespace

// Only create() sets max_size_, so its presence marks an upload. The test is for presence, not
// value: an upload of size zero counts too.
ShareFd ShareFile::open_for_change() const {
  return ShareFd(fs_, home_, max_size_ ? ShareFd::Mode::write_direct : ShareFd::Mode::write);
}

// Without any data written there is no upload_file_, as for an empty share, but the header and
// lease still need syncing, so a descriptor is opened for that.
void ShareFile::sync() {
  if (upload_file_)
    upload_file_->sync();
  else
    open_for_change().sync();
}

// Reads the count from the file each time instead of caching it. A count of zero skips the size
// check because a fresh upload holds just its header and ends before lease_offset_.
uint32_t ShareFile::read_num_leases(const ShareFd& fd) const {
  Bytes b = fd.pread(8, 4);
  if (b.size() != 4)
    throw UnknownImmutableContainerVersionError(home_, static_cast<int64_t>(version_));
  uint32_t n = get_u32(b, 0);
  // The file may hold more than the counted records (a writer's holes), never fewer.
  if (n > 0 && lease_offset_ + LEASE_SIZE * n > fd.size())
    throw UnknownImmutableContainerVersionError(home_, static_cast<int64_t>(version_));
  return n;
}

// Reads past the end are shortened, not refused: with a length of 100, offset 90 and length 50
// give 10 bytes, and offset 100 gives none. A null open means the file is opened for this one
// read.
Bytes ShareFile::read_share_data(int64_t offset, int64_t length, const ShareFd* open) const {
  check_non_negative(offset, "offset");
  check_non_negative(length, "length");
  uint64_t off = static_cast<uint64_t>(offset);
  uint64_t datalen = get_length();
  if (off >= datalen) return Bytes();
  uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(length), datalen - off);
  if (open) return open->pread(HEADER_SIZE + off, n);
  ShareFd fd(fs_, home_, ShareFd::Mode::read);
  return fd.pread(HEADER_SIZE + off, n);
}

void ShareFile::write_share_data(int64_t offset, BytesView data) {
  check_non_negative(offset, "offset");
  util::precondition(max_size_.has_value(), "only a container being uploaded can be written");
  uint64_t off = static_cast<uint64_t>(offset);
  // Testing off first keeps the subtraction from wrapping. With a maximum of 100 and offset 90, 10
  // bytes pass and 11 are refused.
  if (off > *max_size_ || data.size() > *max_size_ - off)
    throw DataTooLargeError("DataTooLargeError(" + std::to_string(*max_size_) + ", " +
                            std::to_string(off) + ", " + std::to_string(data.size()) + ")");
  // An upload is written straight through (see open_for_change()).
  if (!upload_file_) upload_file_ = fs_->open(home_, FileSystem::Mode::write);
  upload_file_->write(HEADER_SIZE + off, data);
  // A large upload goes to the disk as it comes, so that the sync of its
  // close has little left to wait for.
  written_since_writeback_ += data.size();
  // The counter restarts at zero, so one write of 20 MiB starts a single writeback, not two.
  if (written_since_writeback_ >= WRITEBACK_EVERY) {
    written_since_writeback_ = 0;
    upload_file_->start_writeback();
  }
}

std::vector<LeaseInfo> ShareFile::get_leases() const {
  return get_leases(ShareFd(fs_, home_, ShareFd::Mode::read));
}

std::vector<LeaseInfo> ShareFile::get_leases(const ShareFd& fd) const {
  uint32_t n = read_num_leases(fd);
  Bytes area = fd.pread(lease_offset_, LEASE_SIZE * n);
  std::vector<LeaseInfo> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i)
    out.push_back(schema().unserialize(area.view().substr(i * LEASE_SIZE, LEASE_SIZE)));
  return out;
}

// The record is written before the count that covers it, since read_num_leases() rejects a count
// reaching past the end of the file.
void ShareFile::add_lease(const LeaseInfo& lease) {
  Bytes record = schema().serialize(lease);
  ShareFd fd = open_for_change();
  uint32_t n = read_num_leases(fd);
  // One more would wrap the 32-bit count to zero and hide every lease.
  util::precondition(n < 0xffffffffu, "too many leases");
  fd.pwrite(lease_offset_ + LEASE_SIZE * n, record);
  fd.pwrite(8, u32_bytes(n + 1));
  fd.commit();
}

// Rewrites the first lease with this secret in place. An expiry is never moved back: an equal or
// earlier time leaves the file untouched and still counts as success. The IndexError for no match
// is what add_or_renew_lease() relies on.
void ShareFile::renew_lease(const LeaseRenewSecret& renew_secret, double new_expire_time) {
  ShareFd fd = open_for_change();
  uint32_t n = read_num_leases(fd);
  Bytes area = fd.pread(lease_offset_, LEASE_SIZE * n);
  for (uint32_t i = 0; i < n; ++i) {
    LeaseInfo l = schema().unserialize(area.view().substr(i * LEASE_SIZE, LEASE_SIZE));
    if (!l.is_renew_secret(renew_secret)) continue;
    if (new_expire_time > l.get_expiration_time()) {
      fd.pwrite(lease_offset_ + LEASE_SIZE * i, schema().serialize(l.renew(new_expire_time)));
      fd.commit();
    }
    return;
  }
  throw IndexError("unable to renew non-existent lease");
}

// Renewal comes first because it needs no new space, so it works even on a full disk. An unset
// available_space skips the space check.
void ShareFile::add_or_renew_lease(std::optional<uint64_t> available_space,
                                   const LeaseInfo& lease) {
  try {
    renew_lease(LeaseRenewSecret(lease.renew_secret()), lease.get_expiration_time());
    return;
  } catch (const IndexError&) {
  }
  if (available_space && *available_space < LEASE_SIZE) throw NoSpace("NoSpace()");
  add_lease(lease);
}

// Drops every lease with this secret and returns the bytes freed. If none is left the whole file
// goes, so cancelling the only lease returns LEASE_SIZE + lease_offset_.
uint64_t ShareFile::cancel_lease(const CancelSecret& cancel_secret) {
  std::vector<LeaseInfo> leases = get_leases();
  std::vector<LeaseInfo> keep;
  for (const auto& l : leases)
    if (!l.is_cancel_secret(cancel_secret)) keep.push_back(l);
  uint64_t removed = leases.size() - keep.size();
  if (removed == 0) throw IndexError("unable to find matching lease to cancel");
  uint64_t freed = LEASE_SIZE * removed;
  if (keep.empty()) {
    // The container without its lease area goes.
    unlink();
    return freed + lease_offset_;
  }
  ShareFd fd = open_for_change();
  Bytes area;
  for (const auto& l : keep) area += schema().serialize(l);
  // The kept leases close up: from A, B, C with B cancelled, A and C are written at lease_offset_
  // and the count becomes 2.
  fd.pwrite(lease_offset_, area);
  fd.pwrite(8, u32_bytes(static_cast<uint32_t>(keep.size())));
  // Needed because the constructor finds the leases from the file's end; a leftover record would
  // move lease_offset_ for the next opener.
  fd.truncate(lease_offset_ + area.size());
  fd.commit();
  return freed;
}

void ShareFile::unlink() { fs_->remove(home_); }

namespace {

// "share <si>/<n>" from a share path ending in <si>/<n>.
std::string share_of_path(const std::string& path) {
  std::filesystem::path p(path);
  return "share " + p.parent_path().filename().string() + "/" + p.filename().string();
}

[[noreturn]] void server_gone() { throw RuntimeError("the storage server of this share is gone"); }

}  // namespace

BucketWriter::BucketWriter(std::weak_ptr<BucketServer> server, std::string incominghome,
                           std::string finalhome, uint64_t max_size, const LeaseInfo& lease,
                           platform::clock::Clock& clock, FileSystemPtr fs)
    : server_(std::move(server)),
      share_(share_of_path(finalhome)),
      incominghome_(std::move(incominghome)),
      finalhome_(std::move(finalhome)),
      max_size_(max_size),
      sharefile_(ShareFile::create(incominghome_, max_size, std::move(fs))),
      clock_(clock) {
  // Writing the lease beyond the still empty data area stretches the file to its full length. It
  // is the one lease that finish_close() counts in the share's size.
  sharefile_.add_lease(lease);
  start_timer();
}

// The timer callback holds a bare this, so it must not outlive the writer.
BucketWriter::~BucketWriter() { timer_.cancel(); }

// Never returns null. The first call after the server has gone discards the incoming file and
// marks the writer closed, then throws; later calls just throw. A writer already closed leaves the
// files alone.
std::shared_ptr<BucketServer> BucketWriter::server() {
  auto s = server_.lock();
  if (s) return s;
  if (!closed_) {
    log_storage("storage: discarding sharefile " + incominghome_ + ": its server is gone",
                log::UNUSUAL);
    closed_ = true;
    timer_.cancel();
    discard_incoming();
  }
  server_gone();
}

void BucketWriter::start_timer() {
  timer_.cancel();
  timer_ = clock_.call_later(IDLE_TIMEOUT, [this] { timed_out(); });
}

void BucketWriter::timed_out() {
  log_storage("storage: aborting sharefile " + incominghome_ + " due to timeout", log::UNUSUAL);
  try {
    abort();
  } catch (const RuntimeError&) {
    // The server went first; the incoming file is gone all the same.
  }
}

// Returns true once every byte of the share has been written. Bytes may be sent again if they
// match what is stored; all overlaps are compared before anything is written, so a conflict
// changes neither the file nor written_.
bool BucketWriter::write(int64_t offset, BytesView data) try {
  auto start = Steady::now();
  auto server = this->server();
  check_non_negative(offset, "offset");
  util::precondition(!closed(), "write on a closed bucket writer");
  start_timer();
  if (discard_) return false;
  uint64_t off = static_cast<uint64_t>(offset);
  if (off > max_size_ || data.size() > max_size_ - off)
    throw DataTooLargeError("DataTooLargeError(" + std::to_string(max_size_) + ", " +
                            std::to_string(off) + ", " + std::to_string(data.size()) + ")");
  if (!data.empty()) {
    const uint64_t end = off + data.size();
    // The span before the first one starting after off may still reach over it, hence the step
    // back. With spans 0-10 and 20-30 stored, a write of 5-25 compares 5-10 and 20-25.
    auto it = written_.upper_bound(off);
    if (it != written_.begin()) --it;
    for (; it != written_.end() && it->first < end; ++it) {
      uint64_t s = std::max(it->first, off);
      uint64_t e = std::min(it->first + it->second, end);
      // The span stepped back to may end before off and so not overlap at all.
      if (s >= e) continue;
      uint64_t len = e - s;
      Bytes stored = sharefile_.read_share_data(static_cast<int64_t>(s), static_cast<int64_t>(len));
      if (stored.view() != data.substr(static_cast<size_t>(s - off), static_cast<size_t>(len)))
        throw ConflictingWriteError("Chunk " + std::to_string(s) + "-" + std::to_string(s + len) +
                                    " doesn't match already written data.");
    }
    sharefile_.write_share_data(offset, data);
    // Recorded only after the write succeeded, so a failed write leaves its range still required.
    add_written(off, data.size());
  }
  server->add_latency("write", since(start));
  server->count("write");
  return written_total_ == max_size_;
} catch (...) {
  rethrow_for_callers(share_);
}

// Asks for a sync during the upload, once SYNC_AHEAD_EVERY more bytes are in. If the batcher
// declines, synced_ahead_ stays put and the next call asks again.
void BucketWriter::sync_ahead(SyncBatcher& syncs, const boost::asio::any_io_executor& ex) {
  if (closed() || discard_ || written_total_ < synced_ahead_ + SYNC_AHEAD_EVERY) return;
  if (syncs.sync_file_ahead(ex, incominghome_)) synced_ahead_ = written_total_;
}

// Keeps the spans in written_ apart, neither overlapping nor touching, so that written_total_ is
// their exact sum. Adding 5-25 to 0-10 and 20-30 removes both, subtracts their 20 bytes and stores
// 0-30, for a total of 30.
void BucketWriter::add_written(uint64_t start, uint64_t length) {
  uint64_t end = start + length;
  auto it = written_.upper_bound(start);
  if (it != written_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->first + prev->second);
      written_total_ -= prev->second;
      written_.erase(prev);
    }
  }
  while (it != written_.end() && it->first <= end) {
    end = std::max(end, it->first + it->second);
    written_total_ -= it->second;
    it = written_.erase(it);
  }
  written_.emplace(start, end - start);
  written_total_ += end - start;
}

void BucketWriter::close() try {
  auto start = Steady::now();
  auto server = this->server();
  util::precondition(!closed(), "close on a closed bucket writer");
  FileSystem& fs = *sharefile_.filesystem();
  // A closed share is on disk: its data before the move that publishes it,
  // then the move, and the entries of any directory made for it.
  sharefile_.sync();
  std::string finaldir = parent_dir(finalhome_);
  make_dirs_durably(fs, finaldir);
  fs.rename(incominghome_, finalhome_);
  fs.sync_dir(finaldir.empty() ? "." : finaldir);
  finish_close(*server, since(start));
} catch (...) {
  rethrow_for_callers(share_);
}

// The writer must stay alive until this coroutine ends, as it uses its members after each wait.
// The local server pointer keeps the server alive for as long.
boost::asio::awaitable<void> BucketWriter::close(SyncBatcher& syncs) {
  auto start = Steady::now();
  std::shared_ptr<BucketServer> server;
  std::exception_ptr failure;
  try {
    server = this->server();
    util::precondition(!closed(), "close on a closed bucket writer");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      rethrow_for_callers(share_);
    }
  }
  // While the waits run, closing_ makes abort() put itself off instead of removing a file that is
  // being synced or moved. The idle timer is stopped for the same reason.
  closing_ = true;
  timer_.cancel();
  try {
    FileSystem& fs = *sharefile_.filesystem();
    // The same order as close(): the data, the move, the entries.
    co_await syncs.sync_file(incominghome_);
    std::string finaldir = parent_dir(finalhome_);
    std::vector<std::string> dirs = make_dirs_for_sync(fs, finaldir);
    fs.rename(incominghome_, finalhome_);
    dirs.push_back(finaldir);
    co_await syncs.sync_dirs(std::move(dirs));
  } catch (...) {
    failure = std::current_exception();
  }
  // Must be cleared before the abort() below, which would otherwise only put itself off again.
  closing_ = false;
  if (failure) {
    // The writer stays open, as after a failed close(), unless an abort
    // came meanwhile.
    if (std::exchange(abort_after_close_, false)) {
      abort();
    } else {
      start_timer();
    }
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      rethrow_for_callers(share_);
    }
  }
  // Once the share is published, an abort that came during the waits is dropped and the share
  // stays.
  abort_after_close_ = false;
  finish_close(*server, since(start));
}

// Shared end of both closes, run only after the move has succeeded. closed_ is set before the
// server is told.
void BucketWriter::finish_close(BucketServer& server, double seconds) {
  closed_ = true;
  timer_.cancel();
  sharefile_.end_writes();
  FileSystem& fs = *sharefile_.filesystem();
  const uint64_t filelen = sharefile_.lease_offset() + ShareFile::LEASE_SIZE;
  // The share is in place; what follows only tidies up.
  try {
    // Remove the storage-index directory, then its prefix directory; either
    // may still hold other uploads.
    std::string sidir = parent_dir(incominghome_);
    // For incoming/ab/abcd/3 this tries incoming/ab/abcd and then incoming/ab, the second only if
    // the first was removed.
    if (!sidir.empty() && fs.remove_dir(sidir)) {
      std::string prefixdir = parent_dir(sidir);
      if (!prefixdir.empty()) fs.remove_dir(prefixdir);
    }
  } catch (const OSError& e) {
    log_storage("storage: tidying up after " + finalhome_ + ": " + e.what(), log::UNUSUAL);
  }
  server.add_latency("close", seconds);
  server.count("close");
  server.bucket_writer_closed(*this, filelen);
}

// File errors are logged and not thrown, so the caller can still finish closing the writer.
void BucketWriter::discard_incoming() {
  sharefile_.end_writes();
  FileSystem& fs = *sharefile_.filesystem();
  try {
    fs.remove(incominghome_);
    std::string sidir = parent_dir(incominghome_);
    if (!sidir.empty()) fs.remove_dir(sidir);
  } catch (const OSError& e) {
    // Left for the next start, which empties incoming/.
    log_storage("storage: removing " + incominghome_ + ": " + e.what(), log::UNUSUAL);
  }
}

// Calling server() first means that with no server left, the discarding happens there and this
// throws. On a closed writer the call is counted but changes nothing.
void BucketWriter::abort() {
  log_storage("storage: aborting sharefile " + incominghome_, log::UNUSUAL);
  auto server = this->server();
  server->count("abort");
  if (closed_) return;
  if (closing_) {
    abort_after_close_ = true;
    return;
  }
  discard_incoming();
  closed_ = true;
  timer_.cancel();
  // A length of 0 is passed because no share was stored.
  server->bucket_writer_closed(*this, 0);
}

void BucketWriter::disconnected() {
  if (!closed_) abort();
}

// Gives what is still missing: with a size of 100 and 0-30 and 50-60 written, that is 30-50 and
// 60-100.
util::Spans BucketWriter::required_ranges() const {
  if (max_size_ == 0) return util::Spans();
  util::Spans all(0, max_size_);
  for (const auto& [s, len] : written_) all.remove(s, len);
  return all;
}

BucketReader::BucketReader(std::weak_ptr<BucketServer> server, std::string sharefname,
                           StorageIndex storage_index, ShareNum sharenum, FileSystemPtr fs)
    : server_(std::move(server)),
      sharefile_(std::move(sharefname), std::move(fs)),
      storage_index_(std::move(storage_index)),
      sharenum_(sharenum) {}

// Holds one descriptor for all reads instead of opening the path for each. open_ must be declared
// before sharefile_ in the class, because sharefile_ is built from *open_.
BucketReader::BucketReader(std::weak_ptr<BucketServer> server, std::string sharefname,
                           StorageIndex storage_index, ShareNum sharenum, FileSystemPtr fs,
                           KeepOpen)
    : server_(std::move(server)),
      open_(std::make_unique<ShareFd>(std::move(fs), sharefname, ShareFd::Mode::read)),
      sharefile_(std::move(sharefname), *open_),
      storage_index_(std::move(storage_index)),
      sharenum_(sharenum) {}

std::shared_ptr<BucketServer> BucketReader::server() const {
  if (auto s = server_.lock()) return s;
  server_gone();
}

// Needs the server to be alive even though the data comes from the file. Without KeepOpen, open_
// is null and the read opens the file itself.
Bytes BucketReader::read(int64_t offset, int64_t length) try {
  auto start = Steady::now();
  auto server = this->server();
  Bytes data = sharefile_.read_share_data(offset, length, open_.get());
  server->add_latency("read", since(start));
  server->count("read");
  return data;
} catch (...) {
  rethrow_for_callers(share_text(storage_index_, sharenum_));
}

void BucketReader::advise_corrupt_share(BytesView reason) {
  server()->advise_corrupt_share("immutable"_b, storage_index_, sharenum_, reason);
}

std::string BucketReader::repr() const {
  // Eight bytes make 13 base32 characters, the last only partly filled, so 12 are shown.
  Bytes b = util::b2a(storage_index_.view().substr(0, 8));
  return "<BucketReader " + std::string(b.view().substr(0, 12).as_chars()) + " " +
         to_string(sharenum_) + ">";
}

}  // namespace orvanta::storage
