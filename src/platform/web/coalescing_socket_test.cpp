#include "platform/web/coalescing_socket.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <string>

#include "platform/rpc/test_support.h"

namespace platform::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::rpc::testing::run;

struct Pair {
  explicit Pair(asio::io_context& io) : reader(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket s(io);
    s.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    writer.emplace(std::move(s));
  }
  // Whether bytes wait on the reader's side.
  bool readable() {
    pollfd p{reader.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 50) == 1;
  }
  std::string read(size_t n) {
    std::string got(n, '\0');
    asio::read(reader, asio::buffer(got));
    return got;
  }
  tcp::socket reader;
  std::optional<CoalescingSocket> writer;
};

std::string pattern(size_t n, char salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(salt + i % 61);
  return s;
}

TEST(CoalescingSocket, ABatchIsHeldUntilFullOrFlushedAndArrivesInOrder) {
  asio::io_context io{1};
  Pair p(io);
  constexpr size_t cap = CoalescingSocket::kCapacity;
  p.writer->begin_batch();
  // Small writes are taken whole and held.
  const std::string a = pattern(17 * 1024, 'a'), b = pattern(1000, 'b');
  EXPECT_EQ(run(io, p.writer->async_write_some(asio::buffer(a), asio::use_awaitable)), a.size());
  EXPECT_EQ(run(io, p.writer->async_write_some(asio::buffer(b), asio::use_awaitable)), b.size());
  EXPECT_FALSE(p.readable());
  // A write that overfills the buffer is taken in part; the full buffer goes.
  const std::string c = pattern(cap, 'c');
  const size_t taken = run(io, p.writer->async_write_some(asio::buffer(c), asio::use_awaitable));
  EXPECT_EQ(taken, cap - a.size() - b.size());
  EXPECT_EQ(p.read(cap), a + b + c.substr(0, taken));
  // The rest, then the flush ends the batch.
  const std::string rest = c.substr(taken);
  EXPECT_EQ(run(io, p.writer->async_write_some(asio::buffer(rest), asio::use_awaitable)),
            rest.size());
  EXPECT_FALSE(p.readable());
  EXPECT_FALSE(run(io, p.writer->flush()));
  EXPECT_EQ(p.read(rest.size()), rest);
  // Outside a batch a write goes out at once.
  EXPECT_EQ(run(io, p.writer->async_write_some(asio::buffer(b), asio::use_awaitable)), b.size());
  EXPECT_EQ(p.read(b.size()), b);
}

TEST(CoalescingSocket, AFailedSendIsReported) {
  asio::io_context io{1};
  Pair p(io);
  p.reader.close();
  p.writer->begin_batch();
  const std::string big = pattern(CoalescingSocket::kCapacity, 'x');
  boost::system::error_code ec;
  // The peer is gone: sends fail sooner or later (the first may still be
  // taken by the kernel), and the failure reaches the writer.
  for (int i = 0; i < 64 && !ec; ++i) {
    auto [e, n] =
        run(io, p.writer->async_write_some(asio::buffer(big), asio::as_tuple(asio::use_awaitable)));
    ec = e;
  }
  if (!ec) ec = run(io, p.writer->flush());
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace platform::web
