#include "orvanta/storage/common.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "orvanta/errors.h"
#include "orvanta/util/assertutil.h"
#include "orvanta/util/base32.h"

namespace orvanta::storage {

void check_non_negative(int64_t value, std::string_view what) {
  if (value < 0)
    throw ValueError(std::string(what) + " must not be negative, not " + std::to_string(value));
}

log::MessageId log_storage(std::string_view text, int level) {
  return log::msg(text, {{"facility", "quarn.storage"}, {"level", level}});
}

std::string share_text(const StorageIndex& storage_index, ShareNum sharenum) {
  return "share " + to_text(util::si_b2a(storage_index.view())) + "/" + to_string(sharenum);
}

std::string index_text(const StorageIndex& storage_index) {
  return "storage index " + si_text(storage_index);
}

std::string si_text(const StorageIndex& storage_index) {
  return to_text(util::si_b2a(storage_index.view()));
}

void rethrow_for_callers(const std::string& what) {
  auto logged = [&](const std::exception& e) {
    log::msg(log::Format{"storage: %(what)s: %(error)s"}, {{"what", what},
                                                           {"error", e.what()},
                                                           {"facility", "quarn.storage"},
                                                           {"level", log::UNUSUAL}});
  };
  try {
    throw;
  } catch (const RedactedFailure&) {
    throw;
  } catch (const UnknownMutableContainerVersionError& e) {
    logged(e);
    throw Redacted<UnknownMutableContainerVersionError>(
        what + ": not a mutable container of a known version, or damaged");
  } catch (const UnknownImmutableContainerVersionError& e) {
    logged(e);
    throw Redacted<UnknownImmutableContainerVersionError>(
        what + ": not an immutable container of a known version, or damaged");
  } catch (const UnknownContainerVersionError& e) {
    logged(e);
    throw Redacted<UnknownContainerVersionError>(what + ": not a container of a known version");
  } catch (const OSError& e) {
    logged(e);
    throw OSError(e.error_number(), std::strerror(e.error_number()), what);
  } catch (const std::filesystem::filesystem_error& e) {
    logged(e);
    throw OSError(e.code().value(), e.code().message(), what);
  }
}

bool all_digits(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string si_share_path(const std::string& dir, ShareNum sharenum) {
  return dir + "/" + to_string(sharenum);
}

uint32_t get_u32(BytesView b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | b[at + i];
  return v;
}

uint64_t get_u64(BytesView b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

void put_u32(Bytes& b, uint32_t v) {
  char c[4];
  for (int i = 3; i >= 0; --i, v >>= 8) c[i] = static_cast<char>(v & 0xff);
  b.append(c, 4);
}

void put_u64(Bytes& b, uint64_t v) {
  char c[8];
  for (int i = 7; i >= 0; --i, v >>= 8) c[i] = static_cast<char>(v & 0xff);
  b.append(c, 8);
}

Bytes u32_bytes(uint32_t v) {
  Bytes b;
  put_u32(b, v);
  return b;
}

Bytes u64_bytes(uint64_t v) {
  Bytes b;
  put_u64(b, v);
  return b;
}

// --- share files -------------------------------------------------------------------

namespace {

constexpr std::string_view kUndoMagic = "QRNUNDO1";
constexpr std::string_view kUndoEnd = "QRNDONE1";
constexpr uint64_t kZeroChunk = 64 * 1024;
constexpr uint64_t kPageSize = 4096;

std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

struct UndoRegion {
  uint64_t offset;
  Bytes old;
};

// The journal: magic, the old size, the region count, each region (offset,
// length, old bytes), and an end marker that only a complete journal has.
Bytes encode_undo(uint64_t old_size, const std::vector<UndoRegion>& regions) {
  Bytes b(kUndoMagic);
  put_u64(b, old_size);
  put_u64(b, regions.size());
  for (const auto& r : regions) {
    put_u64(b, r.offset);
    put_u64(b, r.old.size());
    b += r.old;
  }
  b += BytesView(kUndoEnd);
  return b;
}

// None for a journal that is not complete.
std::optional<std::pair<uint64_t, std::vector<UndoRegion>>> decode_undo(BytesView b) {
  const size_t m = kUndoMagic.size();
  if (b.size() < m + 16 + kUndoEnd.size() || b.substr(0, m) != BytesView(kUndoMagic) ||
      b.substr(b.size() - kUndoEnd.size()) != BytesView(kUndoEnd))
    return std::nullopt;
  const uint64_t old_size = get_u64(b, m);
  const uint64_t count = get_u64(b, m + 8);
  const uint64_t end = b.size() - kUndoEnd.size();
  uint64_t pos = m + 16;
  std::vector<UndoRegion> regions;
  for (uint64_t i = 0; i < count; ++i) {
    if (end - pos < 16) return std::nullopt;
    uint64_t offset = get_u64(b, pos), length = get_u64(b, pos + 8);
    pos += 16;
    if (end - pos < length) return std::nullopt;
    regions.push_back({offset, Bytes(b.substr(pos, length))});
    pos += length;
  }
  if (pos != end) return std::nullopt;
  return std::make_pair(old_size, std::move(regions));
}

void undo(File& file, uint64_t old_size, const std::vector<UndoRegion>& regions) {
  for (const auto& r : regions) file.write(r.offset, r.old);
  file.truncate(old_size);
  file.sync();
}

}  // namespace

std::string undo_journal_path(const std::string& path) { return path + ".undo"; }

std::vector<std::string> make_dirs_for_sync(FileSystem& fs, const std::string& dir) {
  std::vector<std::string> parents;
  for (std::string d = dir; !d.empty() && !fs.stat(d); d = parent_of(d)) {
    std::string parent = parent_of(d);
    parents.push_back(parent.empty() ? "." : parent);
  }
  if (!parents.empty()) fs.make_dirs(dir);
  return parents;
}

void make_dirs_durably(FileSystem& fs, const std::string& dir) {
  // The deepest first: a parent's entry is made durable once its child's is.
  for (const std::string& parent : make_dirs_for_sync(fs, dir)) fs.sync_dir(parent);
}

void recover_share_file(FileSystem& fs, const std::string& path) {
  const std::string journal = undo_journal_path(path);
  if (!fs.stat(journal)) return;
  std::optional<Bytes> raw = read_whole_file(fs, journal, std::numeric_limits<uint64_t>::max());
  if (raw && fs.stat(path)) {
    // An incomplete journal was never acted on: the file is as it was.
    if (auto parsed = decode_undo(*raw)) {
      auto file = fs.open(path, FileSystem::Mode::write);
      undo(*file, parsed->first, parsed->second);
      log_storage("storage: put back the interrupted write of " + path, log::UNUSUAL);
    }
  }
  fs.remove(journal);
  fs.sync_dir(parent_of(path));
}

namespace {

// The share files known to have no undo journal, so that each is looked for
// once, not at every opening. Journals come from a commit that failed and
// could not undo itself (which forgets them all) or from a stopped process
// (whose successor starts with none known).
class KnownClean {
 public:
  bool contains(const FileSystem* fs, const std::string& path) {
    std::lock_guard lock(mu_);
    return paths_.find(std::pair<const FileSystem*, std::string_view>(fs, path)) != paths_.end();
  }
  void add(const FileSystem* fs, const std::string& path) {
    std::lock_guard lock(mu_);
    if (paths_.size() >= kMaxKnown) paths_.clear();  // bounds the memory; costs a look each
    paths_.emplace(fs, path);
  }
  void forget_all() {
    std::lock_guard lock(mu_);
    paths_.clear();
  }

 private:
  static constexpr size_t kMaxKnown = 1 << 16;
  // Looked up by a view of the path: an opening copies no path.
  struct Less {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<const FileSystem*, std::string_view>(a.first, a.second) <
             std::pair<const FileSystem*, std::string_view>(b.first, b.second);
    }
  };
  std::mutex mu_;
  std::set<std::pair<const FileSystem*, std::string>, Less> paths_;
};

KnownClean& known_clean() {
  static KnownClean k;
  return k;
}

// Removes a commit's journal; one that stays is looked for at every
// container's next opening.
void remove_journal(FileSystem& fs, const std::string& journal) {
  try {
    fs.remove(journal);
  } catch (...) {
    known_clean().forget_all();
    throw;
  }
}

}  // namespace

ShareFd::ShareFd(FileSystemPtr fs, std::string path, Mode mode)
    : fs_(std::move(fs)), path_(std::move(path)), mode_(mode) {
  if ((mode_ == Mode::read || mode_ == Mode::write) && !known_clean().contains(fs_.get(), path_)) {
    recover_share_file(*fs_, path_);
    known_clean().add(fs_.get(), path_);
  }
  using FM = FileSystem::Mode;
  file_ = fs_->open(path_, mode_ == Mode::read     ? FM::read
                           : mode_ == Mode::create ? FM::create
                                                   : FM::write);
  base_size_ = floor_ = size_ = file_->stat_at_open().size;
}

ShareFd::~ShareFd() = default;

Bytes ShareFd::pread(uint64_t offset, uint64_t length) const {
  if (offset >= size_) return Bytes();
  length = std::min(length, size_ - offset);
  uint64_t end = offset + length;
  // The file's own bytes below the cut, zeros above it, then what is staged.
  // One buffer of the answer's size (within what the file held), read into
  // in place.
  Bytes out(static_cast<size_t>(end - offset), 0);
  if (offset < floor_) {
    const uint64_t want = std::min(end, floor_) - offset;
    const size_t got = file_->read_into(offset, std::span<char>(out.data(), want));
    // A file that gives fewer bytes than it holds ends there for the reader.
    if (got < want) {
      end = offset + got;
      out.resize(got);
    }
  }
  auto it = extents_.upper_bound(offset);
  if (it != extents_.begin()) --it;
  for (; it != extents_.end() && it->first < end; ++it) {
    const uint64_t s = std::max(it->first, offset);
    const uint64_t e = std::min(it->first + it->second.length(), end);
    if (s >= e) continue;
    char* to = out.data() + (s - offset);
    if (it->second.zeros)
      std::fill(to, to + (e - s), '\0');
    else
      std::copy_n(it->second.data.data() + (s - it->first), e - s, to);
  }
  return out;
}

void ShareFd::cut(uint64_t from, uint64_t to) {
  auto it = extents_.upper_bound(from);
  if (it != extents_.begin()) --it;
  std::vector<std::pair<uint64_t, Extent>> kept;
  while (it != extents_.end() && it->first < to) {
    const uint64_t s = it->first, e = s + it->second.length();
    if (e <= from) {
      ++it;
      continue;
    }
    Extent x = std::move(it->second);
    it = extents_.erase(it);
    auto piece = [&](uint64_t ps, uint64_t pe) {
      Extent p;
      if (x.zeros)
        p.zeros = pe - ps;
      else
        p.data = x.data.substr(ps - s, pe - ps);
      kept.emplace_back(ps, std::move(p));
    };
    if (s < from) piece(s, from);
    if (e > to) piece(to, e);
  }
  for (auto& [o, x] : kept) extents_.emplace(o, std::move(x));
}

void ShareFd::stage(uint64_t offset, Extent e, bool undo) {
  const uint64_t length = e.length();
  if (length == 0) return;
  if (undo) undo_.add(offset, length);
  cut(offset, offset + length);
  extents_.emplace(offset, std::move(e));
  size_ = std::max(size_, offset + length);
}

void ShareFd::pwrite(uint64_t offset, BytesView data) {
  Extent e;
  e.data = Bytes(data);
  stage(offset, std::move(e), true);
}

void ShareFd::zero(uint64_t offset, uint64_t length) {
  Extent e;
  e.zeros = length;
  stage(offset, std::move(e), true);
}

void ShareFd::zero_unread(uint64_t offset, uint64_t length) {
  Extent e;
  e.zeros = length;
  stage(offset, std::move(e), false);
}

void ShareFd::truncate(uint64_t length) {
  if (length < size_) {
    cut(length, size_);
    floor_ = std::min(floor_, length);
  }
  size_ = length;
}

void ShareFd::apply() {
  if (floor_ < base_size_) file_->truncate(floor_);
  uint64_t physical = std::min(floor_, base_size_);
  for (const auto& [offset, e] : extents_) {
    if (e.zeros) {
      const Bytes chunk(static_cast<size_t>(std::min(e.zeros, kZeroChunk)), 0);
      for (uint64_t done = 0; done < e.zeros; done += kZeroChunk)
        file_->write(
            offset + done,
            chunk.view().substr(0, static_cast<size_t>(std::min(kZeroChunk, e.zeros - done))));
    } else {
      file_->write(offset, e.data);
    }
    physical = std::max(physical, offset + e.length());
  }
  if (physical != size_) file_->truncate(size_);
}

void ShareFd::commit() {
  const bool changed = !extents_.empty() || size_ != base_size_ || floor_ != base_size_;
  if (!changed) return;
  util::precondition(mode_ != Mode::read, "a share file opened for reading is not written");
  auto done = [this] {
    extents_.clear();
    undo_ = util::Spans();
    base_size_ = floor_ = size_;
  };
  // A new file needs no journal, nor does one write that replaces bytes
  // within one page of the file: the system does it whole or not at all.
  auto within_a_page = [this] {
    if (extents_.size() != 1 || extents_.begin()->second.zeros) return false;
    const uint64_t first = extents_.begin()->first;
    const uint64_t last = first + extents_.begin()->second.length() - 1;
    return last < base_size_ && first / kPageSize == last / kPageSize;
  };
  const bool in_place = size_ == base_size_ && floor_ == base_size_ && within_a_page();
  if (mode_ == Mode::create || mode_ == Mode::write_direct || in_place) {
    apply();
    done();
    return;
  }

  // The old bytes of everything this commit changes, and of what it cuts off.
  std::vector<UndoRegion> regions;
  const uint64_t kept_end = std::min(floor_, base_size_);
  auto old_bytes = [this](uint64_t offset, uint64_t length) {
    Bytes b = file_->read(offset, length);
    // An undo must put back every byte it is to cover.
    if (b.size() != length) throw OSError(EIO, path_);
    return UndoRegion{offset, std::move(b)};
  };
  for (const auto& [offset, length] : undo_) {
    if (offset >= kept_end) break;
    regions.push_back(old_bytes(offset, std::min(offset + length, kept_end) - offset));
  }
  if (kept_end < base_size_) regions.push_back(old_bytes(kept_end, base_size_ - kept_end));

  const std::string journal = undo_journal_path(path_);
  const std::string dir = parent_of(path_);
  try {
    write_whole_file(*fs_, journal, encode_undo(base_size_, regions));
    fs_->sync_dir(dir);
  } catch (...) {
    try {
      remove_journal(*fs_, journal);
    } catch (const std::exception&) {
    }
    throw;
  }
  try {
    apply();
    file_->sync();
  } catch (...) {
    // Put the old contents back now if the disk lets us; the journal does
    // it at the next opening otherwise.
    try {
      undo(*file_, base_size_, regions);
      remove_journal(*fs_, journal);
    } catch (const std::exception&) {
      known_clean().forget_all();  // the journal stays for the next opening
    }
    extents_.clear();
    undo_ = util::Spans();
    size_ = floor_ = base_size_;
    throw;
  }
  remove_journal(*fs_, journal);
  fs_->sync_dir(dir);
  done();
}

}  // namespace orvanta::storage
