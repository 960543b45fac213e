// A TCP socket that can gather many small writes into a few large sends,
// and serve many small reads from one large receive.
//
// TLS hands the socket below it one record (at most 17 KiB) per write, and
// every send costs a system call and, on loopback, a wake-up of the reader.
// While a batch is open, writes are copied into a buffer and complete at
// once; the buffer is sent whenever it fills, and flush() sends the rest
// and ends the batch. Outside a batch every write goes straight to the
// socket, so that the handshake and anything TLS writes while reading
// still go out at once.
//
// TLS also reads one record at a time: each read is served from an inbox
// that one receive fills with what has arrived (up to kInboxSize), so that
// a large answer costs a receive per inbox, not per record.
//
//   ssl::stream<CoalescingSocket> s(std::move(socket), ctx);
//   s.next_layer().begin_batch();
//   co_await http::async_write(s, message, ...);
//   auto ec = co_await s.next_layer().flush();
//
// A batch is for one writer that does not read until it has flushed. It can
// also be filled through the synchronous face on another thread and sent
// from there with send_now(), while the loop keeps off the socket. In the
// same way a job on another thread can read through the synchronous face,
// which receives into the inbox without waiting: a read that finds nothing
// fails with would_block, and the loop waits for more (wait_readable()).
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace platform::web {

class CoalescingSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using lowest_layer_type = socket_type::lowest_layer_type;
  // Large enough that a 1 MB body goes out in a handful of sends, small
  // enough to keep per connection.
  static constexpr size_t kCapacity = 256 * 1024;
  // Four TLS records, kept per connection.
  static constexpr size_t kInboxSize = 64 * 1024;

  explicit CoalescingSocket(socket_type socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  // The TCP socket itself, for what bypasses both buffers (its options,
  // its addresses, shutting it down).
  socket_type& socket() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  bool is_open() const { return socket_.is_open(); }
  socket_type::native_handle_type native_handle() { return socket_.native_handle(); }
  void close(boost::system::error_code& ec) {
    batching_ = false;
    socket_.close(ec);
  }

  void begin_batch() {
    batching_ = true;
    pending_.reserve(kCapacity);
  }
  // Sends what the batch holds; the batch stays open.
  boost::asio::awaitable<boost::system::error_code> send_pending() {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    if (!pending_.empty()) {
      auto [wec, n] = co_await asio::async_write(socket_, asio::buffer(pending_),
                                                 asio::as_tuple(asio::use_awaitable));
      ec = wec;
      pending_.clear();
    }
    co_return ec;
  }
  // Sends what the batch holds and ends it; the buffer is given back.
  boost::asio::awaitable<boost::system::error_code> flush() {
    boost::system::error_code ec = co_await send_pending();
    batching_ = false;
    std::vector<char>().swap(pending_);
    co_return ec;
  }
  size_t pending() const { return pending_.size(); }
  // Waits until the socket can take more bytes (or has failed), for a
  // batch sent from another thread with send_now().
  boost::asio::awaitable<boost::system::error_code> wait_writable() {
    namespace asio = boost::asio;
    auto [ec] =
        co_await socket_.async_wait(socket_type::wait_write, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // The synchronous face, for filling a batch off the loop (TLS records
  // made on another thread while the loop leaves this socket alone): a
  // write only appends to the batch.
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    return append(buffers, std::numeric_limits<size_t>::max());
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    return write_some(buffers, ec);
  }
  // Reads from the inbox; an empty one is refilled by a receive that does
  // not wait: would_block when nothing has arrived.
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (inbox_size() == 0 && !receive_now(ec)) return 0;
    return take(buffers);
  }
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    boost::asio::detail::throw_error(ec, "read_some");
    return n;
  }

  // Bytes received and not yet read.
  size_t inbox_size() const { return in_end_ - in_pos_; }
  // Waits until the socket has something to read (bytes, its end or a
  // failure), without reading it.
  boost::asio::awaitable<boost::system::error_code> wait_readable() {
    namespace asio = boost::asio;
    auto [ec] =
        co_await socket_.async_wait(socket_type::wait_read, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  // Receives into the empty inbox what has arrived, without waiting; false
  // with would_block when nothing has, with eof at the stream's end, or
  // with the failure.
  bool receive_now(boost::system::error_code& ec) {
    ec = {};
    const boost::asio::mutable_buffer space = inbox_space();
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        in_end_ = static_cast<size_t>(n);
        return true;
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = boost::asio::error::would_block;
      } else {
        ec = boost::system::error_code(errno, boost::system::system_category());
      }
      return false;
    }
  }
  // Sends from the front of the batch what the socket takes without
  // waiting. True when the batch is then empty.
  bool send_now(boost::system::error_code& ec) {
    ec = {};
    size_t sent = 0;
    while (sent < pending_.size()) {
      const ssize_t n = ::send(socket_.native_handle(), pending_.data() + sent,
                               pending_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
      }
      break;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
    return pending_.empty();
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        ReadOp<MutableBuffers>{this, buffers}, token, socket_);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (!batching_) return socket_.async_write_some(buffers, std::forward<Token>(token));
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        WriteOp<ConstBuffers>{this, buffers}, token, socket_);
  }

 private:
  // Appends the buffers to the batch until it holds `limit` bytes; the
  // number of bytes taken.
  template <typename ConstBuffers>
  size_t append(const ConstBuffers& buffers, size_t limit) {
    namespace asio = boost::asio;
    size_t taken = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b(*it);
      const size_t n = std::min(limit - pending_.size(), b.size());
      const char* p = static_cast<const char*>(b.data());
      pending_.insert(pending_.end(), p, p + n);
      taken += n;
      if (n < b.size()) break;
    }
    return taken;
  }

  // The empty inbox, ready for a receive. Its room is left uncleared:
  // only what a receive placed there is ever read.
  boost::asio::mutable_buffer inbox_space() {
    if (!inbox_) inbox_.reset(new char[kInboxSize]);
    in_pos_ = in_end_ = 0;
    return boost::asio::buffer(inbox_.get(), kInboxSize);
  }
  // Moves what fits from the inbox into the buffers.
  template <typename MutableBuffers>
  size_t take(const MutableBuffers& buffers) {
    namespace asio = boost::asio;
    size_t taken = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && inbox_size() > 0; ++it) {
      asio::mutable_buffer b(*it);
      const size_t n = std::min(b.size(), inbox_size());
      std::memcpy(b.data(), inbox_.get() + in_pos_, n);
      in_pos_ += n;
      taken += n;
    }
    return taken;
  }

  // From the inbox when it holds something (completing on a later turn),
  // else from one receive into it.
  template <typename MutableBuffers>
  struct ReadOp {
    enum class Step { start, taken, received };
    CoalescingSocket* s;
    MutableBuffers buffers;
    size_t taken = 0;
    Step step = Step::start;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      namespace asio = boost::asio;
      switch (step) {
        case Step::start:
          if (s->inbox_size() > 0 || asio::buffer_size(buffers) == 0) {
            taken = s->take(buffers);
            step = Step::taken;
            asio::post(s->socket_.get_executor(),
                       asio::append(std::move(self), boost::system::error_code{}, size_t{0}));
            return;
          }
          step = Step::received;
          s->socket_.async_read_some(s->inbox_space(), std::move(self));
          return;
        case Step::taken:
          self.complete(ec, taken);
          return;
        case Step::received:
          s->in_end_ = n;
          self.complete(ec, ec ? 0 : s->take(buffers));
          return;
      }
    }
  };

  // Copies what fits; completes at once, or after sending a full buffer.
  template <typename ConstBuffers>
  struct WriteOp {
    enum class Step { start, copied, sent };
    CoalescingSocket* s;
    ConstBuffers buffers;
    size_t taken = 0;
    Step step = Step::start;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t = 0) {
      namespace asio = boost::asio;
      if (step == Step::copied) {
        self.complete(ec, taken);
        return;
      }
      if (step == Step::sent) {
        s->pending_.clear();
        self.complete(ec, ec ? 0 : taken);
        return;
      }
      auto& pending = s->pending_;
      taken = s->append(buffers, kCapacity);
      if (pending.size() < kCapacity) {
        // Completes on a later turn, as an asynchronous operation must.
        step = Step::copied;
        asio::post(s->socket_.get_executor(),
                   asio::append(std::move(self), boost::system::error_code{}, size_t{0}));
        return;
      }
      step = Step::sent;
      asio::async_write(s->socket_, asio::buffer(pending), std::move(self));
    }
  };

  socket_type socket_;
  bool batching_ = false;
  std::vector<char> pending_;
  std::unique_ptr<char[]> inbox_;  // [in_pos_, in_end_) not yet read
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
};

}  // namespace platform::web
