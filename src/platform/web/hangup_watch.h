// Tells when the peer of a connection has gone away (closed or reset it)
// without reading from the socket: bytes the peer sent ahead, such as
// pipelined requests, stay unread for whoever reads next, and they cause
// no wake-ups while they wait. One epoll set serves every watched socket
// of a loop; it is waited on only while something is watched.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

namespace platform::web {

class HangupWatch : public std::enable_shared_from_this<HangupWatch> {
 public:
  // OSError when no epoll set can be made.
  static std::shared_ptr<HangupWatch> create(boost::asio::any_io_executor ex);
  ~HangupWatch();

  // Calls `on_gone` once, on the loop, when the peer of socket `fd` shuts
  // its side or resets; 0 when the socket cannot be watched. Unwatch before
  // the socket is closed.
  uint64_t watch(int fd, std::function<void()> on_gone);
  void unwatch(uint64_t id);
  size_t watched() const { return entries_.size(); }

 private:
  HangupWatch(boost::asio::any_io_executor ex, int epoll_fd);
  void wait();
  void collect();

  struct Entry {
    int fd;
    std::function<void()> on_gone;
  };
  int epoll_fd_;
  boost::asio::posix::stream_descriptor descriptor_;
  bool waiting_ = false;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, Entry> entries_;
};

}  // namespace platform::web
