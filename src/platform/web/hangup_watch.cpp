/*
 * Puts the watched sockets into one epoll set and lets asio wait for that set's own descriptor to
 * become readable, which happens when a member has an event. watch() and unwatch() change the set
 * and the entries together; wait() keeps at most one asynchronous wait pending, and its handler
 * calls collect() and then waits again while entries remain. An id, not the descriptor number,
 * links an event to its entry.
 */
#include "platform/web/hangup_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "platform/base/error.h"

namespace platform::web {

namespace asio = boost::asio;

std::shared_ptr<HangupWatch> HangupWatch::create(asio::any_io_executor ex) {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  throw_errno_if(fd < 0, "epoll_create1");
  return std::shared_ptr<HangupWatch>(new HangupWatch(std::move(ex), fd));
}

// `descriptor_` owns the epoll descriptor; `epoll_fd_` is the same number kept for the direct
// epoll calls and must not be closed separately.
HangupWatch::HangupWatch(asio::any_io_executor ex, int epoll_fd)
    : epoll_fd_(epoll_fd), descriptor_(ex, epoll_fd) {}

HangupWatch::~HangupWatch() {
  boost::system::error_code ec;
  descriptor_.close(ec);  // closes epoll_fd_
}

uint64_t HangupWatch::watch(int fd, std::function<void()> on_gone) {
  // Ids start at 1, which leaves 0 free to mean failure.
  uint64_t id = next_id_++;
  // Only the peer's shutdown and errors (always reported) are asked for,
  // not readable data.
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  entries_.emplace(id, Entry{fd, std::move(on_gone)});
  wait();
  return id;
}

void HangupWatch::unwatch(uint64_t id) {
  auto it = entries_.find(id);
  // An id already reported or removed is ignored, so unwatching after `on_gone` has run does no
  // harm.
  if (it == entries_.end()) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
  // Nothing watched: the wait goes, so that it keeps no loop running.
  if (entries_.empty() && waiting_) {
    boost::system::error_code ec;
    descriptor_.cancel(ec);
  }
}

void HangupWatch::wait() {
  if (waiting_ || entries_.empty()) return;
  waiting_ = true;
  descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                         [weak = weak_from_this()](boost::system::error_code ec) {
                           // The pending wait holds only a weak pointer, so it does not keep the
                           // watch alive.
                           auto self = weak.lock();
                           if (!self) return;
                           self->waiting_ = false;
                           // A cancelled wait goes on to wait() below: if watch() was called after
                           // the cancel but before this handler ran, `waiting_` was still true and
                           // no new wait was started then.
                           if (ec && ec != asio::error::operation_aborted) return;
                           if (!ec) self->collect();
                           self->wait();  // again, if anything is watched
                         });
}

void HangupWatch::collect() {
  std::array<epoll_event, 64> events;
  // The zero timeout keeps the loop from blocking. On failure n is -1 and nothing is collected;
  // events beyond 64 stay ready in the set for the next wait.
  int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
  std::vector<std::function<void()>> gone;
  for (int i = 0; i < n; ++i) {
    // epoll_event is packed: its data is copied out, not bound to a reference.
    const uint64_t id = events[static_cast<size_t>(i)].data.u64;
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    gone.push_back(std::move(it->second.on_gone));
    entries_.erase(it);
  }
  // Callbacks run only after the entries are settled, so one that calls watch() or unwatch()
  // cannot upset the loop above.
  for (auto& fn : gone) fn();
}

}  // namespace platform::web
