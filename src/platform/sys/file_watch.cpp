#include "platform/sys/file_watch.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace platform::sys {

#if defined(__linux__)

namespace {

// Changes to the name: the file made, written, replaced or removed.
constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR;
// Changes to the file, through whatever name. Opening and reading it (as
// the watcher's own reader does) is no change.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DONT_FOLLOW;

// File systems that can change beneath this machine's notifications.
bool remote_file_system(const std::filesystem::path& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return true;
  switch (static_cast<uint32_t>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x7461636F:  // OCFS2
    case 0x01161970:  // GFS2
      return true;
    default:
      return false;
  }
}

// One multishot poll of a descriptor through io_uring: the kernel posts a
// completion for every notification, and pending() reads the ring's tail.
class PollRing {
 public:
  // Null when io_uring is missing or refused.
  static std::unique_ptr<PollRing> make(int target) {
    io_uring_params params{};
    const int fd = static_cast<int>(::syscall(__NR_io_uring_setup, 4, &params));
    if (fd < 0) return nullptr;
    std::unique_ptr<PollRing> ring(new PollRing(fd));
    if (!ring->map(params) || !ring->arm(target)) return nullptr;
    return ring;
  }
  ~PollRing() {
    if (sqes_ != MAP_FAILED) ::munmap(sqes_, sqes_size_);
    if (cq_ != MAP_FAILED && cq_ != sq_) ::munmap(cq_, cq_size_);
    if (sq_ != MAP_FAILED) ::munmap(sq_, sq_size_);
    ::close(fd_);
  }
  PollRing(const PollRing&) = delete;
  PollRing& operator=(const PollRing&) = delete;

  bool pending() const { return __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE) != *cq_head_; }

  // Takes the posted completions; false when the poll has ended (the
  // kernel ends a multishot poll when its ring is full) and arm() is due.
  bool consume() {
    unsigned head = *cq_head_;
    const unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
    bool armed = true;
    for (; head != tail; ++head) {
      if (!(cqes_[head & *cq_mask_].flags & IORING_CQE_F_MORE)) armed = false;
    }
    __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
    return armed;
  }

  bool arm(int target) {
    const unsigned tail = *sq_tail_;
    const unsigned index = tail & *sq_mask_;
    io_uring_sqe& sqe = sqes_[index];
    std::memset(&sqe, 0, sizeof sqe);
    sqe.opcode = IORING_OP_POLL_ADD;
    sqe.fd = target;
    sqe.poll32_events = POLLIN;
    sqe.len = IORING_POLL_ADD_MULTI;
    sq_array_[index] = index;
    __atomic_store_n(sq_tail_, tail + 1, __ATOMIC_RELEASE);
    for (;;) {
      const long submitted = ::syscall(__NR_io_uring_enter, fd_, 1, 0, 0, nullptr, 0);
      if (submitted == 1) return true;
      if (submitted < 0 && errno == EINTR) continue;
      return false;
    }
  }

 private:
  explicit PollRing(int fd) : fd_(fd) {}

  bool map(const io_uring_params& p) {
    sq_size_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_size_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = p.features & IORING_FEAT_SINGLE_MMAP;
    if (single) sq_size_ = cq_size_ = std::max(sq_size_, cq_size_);
    sq_ = ::mmap(nullptr, sq_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                 IORING_OFF_SQ_RING);
    if (sq_ == MAP_FAILED) return false;
    cq_ = single ? sq_
                 : ::mmap(nullptr, cq_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                          IORING_OFF_CQ_RING);
    if (cq_ == MAP_FAILED) return false;
    sqes_size_ = p.sq_entries * sizeof(io_uring_sqe);
    void* sqes = ::mmap(nullptr, sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                        IORING_OFF_SQES);
    if (sqes == MAP_FAILED) return false;
    sqes_ = static_cast<io_uring_sqe*>(sqes);
    auto* sq = static_cast<char*>(sq_);
    auto* cq = static_cast<char*>(cq_);
    sq_tail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
    sq_mask_ = reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
    cq_mask_ = reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
    return true;
  }

  int fd_;
  void* sq_ = MAP_FAILED;
  void* cq_ = MAP_FAILED;
  io_uring_sqe* sqes_ = static_cast<io_uring_sqe*>(MAP_FAILED);
  size_t sq_size_ = 0, cq_size_ = 0, sqes_size_ = 0;
  unsigned *sq_tail_ = nullptr, *sq_mask_ = nullptr, *sq_array_ = nullptr;
  unsigned *cq_head_ = nullptr, *cq_tail_ = nullptr, *cq_mask_ = nullptr;
  io_uring_cqe* cqes_ = nullptr;
};

}  // namespace

struct FileWatch::Impl {
  std::filesystem::path path;
  std::string name;
  int inotify = -1;
  int directory_wd = -1;
  int file_wd = -1;
  bool watching = false;
  bool first = true;
  // The ring's completions come to the thread that armed it.
  std::unique_ptr<PollRing> ring;
  std::thread::id ring_thread;
  bool ring_refused = false;  // no io_uring: poll() the descriptor instead

  explicit Impl(std::filesystem::path p) : path(std::move(p)), name(path.filename().string()) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    if (name.empty() || remote_file_system(dir)) return;
    inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) return;
    directory_wd = ::inotify_add_watch(inotify, dir.c_str(), kDirectoryEvents);
    if (directory_wd < 0) return;
    watching = true;
    watch_file();
  }
  ~Impl() {
    ring.reset();
    if (inotify >= 0) ::close(inotify);
  }

  void stop_watching() { watching = false; }

  // Points the file's own watch at what the name holds now.
  void watch_file() {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) stop_watching();
      forget_file();
      return;
    }
    // A link's target can be replaced where no watch here sees it.
    if (S_ISLNK(st.st_mode)) return stop_watching();
    const int wd = ::inotify_add_watch(inotify, path.c_str(), kFileEvents);
    if (wd < 0) {
      // Gone again since the lstat: the directory's watch reports it.
      if (errno != ENOENT) stop_watching();
      forget_file();
      return;
    }
    if (wd != file_wd) forget_file();
    file_wd = wd;
  }
  void forget_file() {
    if (file_wd >= 0) ::inotify_rm_watch(inotify, file_wd);
    file_wd = -1;
  }

  // Reads every waiting notification; whether one was about the file.
  bool take_notifications() {
    alignas(inotify_event) char buffer[4096];
    bool relevant = false;
    for (;;) {
      const ssize_t n = ::read(inotify, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          relevant = true;  // notifications were lost
        } else if (e->wd == directory_wd) {
          if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))
            stop_watching();
          else if (e->len > 0 && name == e->name)
            relevant = true;
        } else if (e->wd == file_wd) {
          relevant = true;
          if (e->mask & IN_IGNORED) file_wd = -1;
        }
        // Anything else is about another file in the directory, or a
        // watch given up on a file the name no longer holds.
      }
    }
    if (relevant && watching) watch_file();
    return relevant;
  }

  bool changed() {
    if (!watching) return true;
    const bool was_first = std::exchange(first, false);
    if (!ring_refused && (!ring || ring_thread != std::this_thread::get_id())) {
      // Armed on first use by each thread; what came before is read now.
      ring = PollRing::make(inotify);
      ring_thread = std::this_thread::get_id();
      ring_refused = !ring;
      if (ring) return take_notifications() || was_first || !watching;
    }
    if (ring) {
      if (!ring->pending()) return was_first;
      if (!ring->consume() && !ring->arm(inotify)) {
        ring.reset();
        ring_refused = true;
      }
    } else {
      pollfd p{inotify, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return was_first;
    }
    return take_notifications() || was_first || !watching;
  }
};

#else  // no change notification: every call answers "maybe"

struct FileWatch::Impl {
  explicit Impl(std::filesystem::path) {}
  bool watching = false;
  int inotify = -1;
  bool changed() { return true; }
};

#endif

FileWatch::FileWatch(std::filesystem::path path) : impl_(std::make_unique<Impl>(std::move(path))) {}
FileWatch::~FileWatch() = default;
bool FileWatch::watching() const { return impl_->watching; }
bool FileWatch::changed() { return impl_->changed(); }
int FileWatch::descriptor() const { return impl_->watching ? impl_->inotify : -1; }

}  // namespace platform::sys
