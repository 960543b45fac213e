// Remote calls between two tubs on loopback, against a plain TLS echo of the
// same payloads over the same loopback in the same run:
//   - small calls (32-byte argument, echoed back): round trips per second;
//   - 1 MiB calls (echoed back): MB/s of payload each way.
// Prints each as a ratio rpc / TLS echo.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "platform/rpc/referenceable.h"
#include "platform/rpc/remote_reference.h"
#include "platform/rpc/schema.h"
#include "platform/rpc/tub.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace rpc = platform::rpc;

namespace {

// A lower bound: the clock is read only after a finished round trip, so the last one may run past
// it.
constexpr double kSeconds = 2.0;
constexpr size_t kSmall = 32;
constexpr size_t kLarge = 1024 * 1024;

const rpc::RemoteInterface& RIEcho() {
  // The static local makes the registration run once, at the first call. Neither the argument nor
  // the result has an upper size limit, so the 1 MiB payload fits the same schema as the 32-byte
  // one.
  static const rpc::RemoteInterface& i = rpc::register_interface(
      "RIEcho.rpc-bench.example", {{"echo",
                                    {{"data", rpc::schema::Bytes(0, rpc::kUnbounded)}},
                                    rpc::schema::Bytes(0, rpc::kUnbounded)}});
  return i;
}

class Echo : public rpc::Referenceable {
 public:
  Echo() : Referenceable(RIEcho()) {
    // Hands back the argument value itself, so the callee adds no work of its own to a call. The
    // name must match the method in RIEcho and the one given to call_remote.
    on_sync("echo", [](const rpc::CallArgs& a) { return a["data"]; });
  }
};

struct Result {
  double per_second = 0;  // round trips
  double bytes_per_second = 0;
};

// Runs `round_trip` back to back for kSeconds.
Result measure(asio::io_context& io, size_t payload,
               std::function<asio::awaitable<void>()> round_trip) {
  Result r;
  // Set last by the coroutine. The lambda captures locals by reference, which holds because this
  // function keeps turning the loop until the flag is true.
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) co_await round_trip();  // warm up
        auto start = Clock::now();
        size_t n = 0;
        double elapsed = 0;
        // The test comes after the call, so n is at least 1 and elapsed at least kSeconds at the
        // divisions below. A call that overruns counts in both.
        do {
          co_await round_trip();
          ++n;
          elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < kSeconds);
        r.per_second = n / elapsed;
        // Counts the payload once per round trip, though it travels both ways: 100 round trips of
        // 1 MiB in 2 s give 52.4 MB/s.
        r.bytes_per_second = n * static_cast<double>(payload) / elapsed;
        done = true;
      },
      [](std::exception_ptr e) {
        // Rethrown from the completion handler, the exception leaves through run_one(), so a
        // failed round trip ends the measurement instead of leaving the loop waiting for `done`.
        if (e) std::rethrow_exception(e);
      });
  while (!done) io.run_one();
  return r;
}

// The peer: a TLS server that echoes length-prefixed messages.
asio::awaitable<void> echo_server(tcp::acceptor& acceptor, asio::ssl::context& ctx) {
  // Takes a single connection and serves it until it closes.
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  asio::ssl::stream<tcp::socket> stream(std::move(s), ctx);
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  std::vector<char> buf;
  for (;;) {
    // The length travels in host byte order, which works because both ends run in this process.
    uint32_t n = 0;
    auto [ec, got] =
        co_await asio::async_read(stream, asio::buffer(&n, 4), asio::as_tuple(asio::use_awaitable));
    // A close between messages is the normal end. The body read below has no such check, so a
    // break inside a message throws.
    if (ec) co_return;
    buf.resize(n);
    co_await asio::async_read(stream, asio::buffer(buf), asio::use_awaitable);
    // Length and body go out in one gathered write. The buffers only point at n and buf, which
    // must stay unchanged until the write completes.
    std::vector<asio::const_buffer> out{asio::buffer(&n, 4), asio::buffer(buf)};
    co_await asio::async_write(stream, out, asio::use_awaitable);
  }
}

}  // namespace

int main() {
  // One thread turns this loop for both tubs and both ends of the TLS echo, so each side's figure
  // includes the work of client and server alike.
  asio::io_context io{1};

  // Two tubs.
  auto server = std::make_shared<rpc::Tub>(io.get_executor());
  // Port 0 lets the system choose; the port it chose goes into the location the client dials.
  uint16_t port = server->listen_on("tcp:0:interface=127.0.0.1");
  server->set_location(fmt::format("tcp:127.0.0.1:{}", port));
  std::string furl = server->register_reference(std::make_shared<Echo>());
  server->start_service();
  auto client = std::make_shared<rpc::Tub>(io.get_executor());
  client->start_service();
  // Null until the coroutine below assigns it, which is what the wait after it tests.
  rpc::RemoteReferencePtr ref;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { ref = co_await client->get_reference(furl); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  while (!ref) io.run_one();

  // The TLS echo, with a certificate of the same kind.
  rpc::TlsIdentity id = server->get_tls_identity();
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(server_ctx.native_handle(), TLS1_3_VERSION);
  server_ctx.use_certificate(asio::buffer(id.certificate_pem), asio::ssl::context::pem);
  server_ctx.use_private_key(asio::buffer(id.private_key_pem), asio::ssl::context::pem);
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(client_ctx.native_handle(), TLS1_3_VERSION);
  client_ctx.set_verify_mode(asio::ssl::verify_none);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor already listens, so the connect below succeeds even if this coroutine has not
  // reached its accept yet.
  asio::co_spawn(io, echo_server(acceptor, server_ctx), [](std::exception_ptr) {});
  asio::ssl::stream<tcp::socket> tls(io, client_ctx);
  bool connected = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await tls.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        tls.next_layer().set_option(tcp::no_delay(true));
        co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        connected = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  while (!connected) io.run_one();

  std::printf("%-14s %16s %16s %8s\n", "", "rpc", "TLS echo", "ratio");
  for (size_t payload : {kSmall, kLarge}) {
    platform::Bytes data(payload, 0x5a);
    rpc::Value arg(data);  // values share their bytes: no copy per call
    // Only the size of the reply is checked, which keeps a comparison of the bytes out of the
    // timing.
    Result r = measure(io, payload, [&]() -> asio::awaitable<void> {
      rpc::Value back = co_await ref->call_remote("echo", arg);
      if (back.size() != payload) throw std::runtime_error("short echo");
    });
    // Allocated once and reused by each round trip. The echoed length m equals the payload, so the
    // reply fits exactly.
    std::vector<char> in(payload);
    Result t = measure(io, payload, [&]() -> asio::awaitable<void> {
      uint32_t n = static_cast<uint32_t>(payload);
      std::vector<asio::const_buffer> out{asio::buffer(&n, 4), asio::buffer(data.data(), payload)};
      co_await asio::async_write(tls, out, asio::use_awaitable);
      uint32_t m = 0;
      co_await asio::async_read(tls, asio::buffer(&m, 4), asio::use_awaitable);
      co_await asio::async_read(tls, asio::buffer(in.data(), m), asio::use_awaitable);
    });
    // Small payloads are shown as calls per second, large ones as MB/s. A ratio above 1 means rpc
    // was faster: 5000/s against 10000/s prints 0.50.
    if (payload == kSmall)
      std::printf("%-14s %13.0f/s %13.0f/s %8.2f\n", "32 B calls", r.per_second, t.per_second,
                  r.per_second / t.per_second);
    else
      std::printf("%-14s %11.1f MB/s %11.1f MB/s %8.2f\n", "1 MiB calls", r.bytes_per_second / 1e6,
                  t.bytes_per_second / 1e6, r.bytes_per_second / t.bytes_per_second);
  }

  ref.reset();
  // With an error_code argument, close reports a failure there instead of throwing.
  boost::system::error_code ec;
  tls.lowest_layer().close(ec);
  acceptor.close(ec);
  bool stopped = false;
  // Stopping is asynchronous, so the loop has to keep turning until both tubs, client first, have
  // finished.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await client->stop();
        co_await server->stop();
        stopped = true;
      },
      [](std::exception_ptr) {});
  while (!stopped) io.run_one();
  return 0;
}
