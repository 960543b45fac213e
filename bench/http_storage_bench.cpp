// One share of 256 MiB (or the MiB given as argument) uploaded in 1 MiB
// pieces and read back, on loopback, against a storage server in a child
// process that serves both storage protocols on one port (the protocol
// switch):
//   - HTTP, raw: PATCHes of 1 MiB, then one GET streaming the whole share;
//   - the HTTP adapter: bucket writer and reader over the HTTP client;
//   - the remote-object adapter: the same over the remote-object face;
//   - a plain TLS echo of the same bytes (each byte goes up and comes back).
// Prints MB/s (bytes moved both ways per second), the ratio to the TLS echo
// and to the raw HTTP run, and the server process's peak RSS growth during
// each run.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "bench_util.h"
#include "orvanta/protocol_switch.h"
#include "orvanta/storage/http_client.h"
#include "orvanta/storage/remote_storage.h"
#include "orvanta/storage/server.h"
#include "orvanta/storage/storage_client.h"
#include "orvanta/util/base32.h"
#include "platform/clock/clock.h"
#include "platform/rpc/furl.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/tub.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace orvanta;
using namespace orvanta::storage;

namespace {

// Every transfer loop steps by this size, and main makes the share size a multiple of it, so no
// loop needs a shorter last piece: 256 MiB is exactly 256 pieces.
constexpr uint64_t kPiece = 1 << 20;
const LeaseRenewSecret kRenew(Bytes(32, 'r'));
const LeaseCancelSecret kCancel(Bytes(32, 'c'));

// Runs op to its end on this thread and rethrows what it threw. It steps the loop only until op is
// done, because io.run() would go on for as long as the tub or a client still had work pending.
void run(asio::io_context& io, asio::awaitable<void> op) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done) io.run_one();
  if (failure) std::rethrow_exception(failure);
}

// Echoes whatever arrives, as it arrives.
asio::awaitable<void> echo(asio::ssl::stream<tcp::socket> stream) {
  // as_tuple turns errors into return values, so a failed handshake or a closed connection just
  // ends this coroutine.
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    // Each chunk is written back before the next read, so a connection never holds more than its
    // 256 KiB buffer, and a peer that stops reading also stops the echo.
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(buf.data(), n),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Both references must outlive the accept loop; they are locals of serve, which stays in io.run()
// meanwhile. Each connection gets its own coroutine, whose failure leaves the others running.
asio::awaitable<void> echo_server(tcp::acceptor& acceptor, asio::ssl::context& ctx) {
  for (;;) {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), echo(asio::ssl::stream<tcp::socket>(std::move(s), ctx)),
                   [](std::exception_ptr) {});
  }
}

// The server process: prints its reference URL, storage address and echo
// port, then serves until its standard input closes.
int serve(const fs::path& dir, int out_fd) {
  asio::io_context io{1};
  platform::clock::RealClock clock(io.get_executor());
  auto tub = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
  // Port 0 lets the system pick a free port, which then goes into the location the tub gives out.
  uint16_t port = tub->listen_on("tcp:0:interface=127.0.0.1");
  tub->set_location(fmt::format("tcp:127.0.0.1:{}", port));
  auto sw = FoolscapOrHttps::install(tub, clock);
  StorageServerOptions options;
  options.disk_stats = util::unknown_disk_stats();
  auto storage = StorageServer::create(dir.string(), Nodeid(tub->tub_id_bytes()), clock, options);
  std::string furl = tub->register_reference(FoolscapStorageServer::create(storage));
  // The HTTP side is given the swissnum taken from the furl, so both URLs carry the same secret
  // and lead to the same storage object.
  std::string nurl = sw->add_storage_server(storage, Bytes(platform::rpc::swissnum_of(furl))).at(0);
  tub->start_service();

  // The echo uses the tub's own certificate and key, so the baseline handshake works with the same
  // kind of key.
  platform::rpc::TlsIdentity id = tub->get_tls_identity();
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate(asio::buffer(id.certificate_pem), asio::ssl::context::pem);
  ctx.use_private_key(asio::buffer(id.private_key_pem), asio::ssl::context::pem);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, echo_server(acceptor, ctx), [](std::exception_ptr) {});

  // main splits this text by position, so the order of the three lines must match there. The
  // acceptor is already listening by now, and closing the pipe afterwards gives main the end of
  // file that its read loop waits for.
  std::string hello = fmt::format("{}\n{}\n{}\n", furl, nurl, acceptor.local_endpoint().port());
  if (::write(out_fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return 1;
  ::close(out_fd);
  // Standard input closing ends the server.
  asio::posix::stream_descriptor in(io, ::dup(0));
  char c;
  // Completes on a byte, on end of file or on an error, and each of these stops the loop. The
  // parent writes nothing to this pipe, so it is the closing of its end, also by its death, that
  // ends the server.
  in.async_read_some(asio::buffer(&c, 1), [&](boost::system::error_code, size_t) { io.stop(); });
  io.run();
  return 0;
}

// The server's resident memory now, and its peak since the last reset.
struct Rss {
  uint64_t now = 0, peak = 0;
};
// Reads the file word by word; the number after a matching key is in kB and is returned as bytes.
// If the file can't be opened, both figures stay 0.
Rss rss_of(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  Rss r;
  std::string key;
  uint64_t kb;
  while (f >> key) {
    if (key == "VmRSS:" && f >> kb) r.now = kb * 1024;
    if (key == "VmHWM:" && f >> kb) r.peak = kb * 1024;
  }
  return r;
}
// Writing 5 to clear_refs makes Linux set the process's peak RSS back to its current RSS.
void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

struct Run {
  double seconds = 0;
  uint64_t rss_growth = 0;
};

// The peak is reset before the first reading, so the later peak belongs to this op alone. Growth
// is that peak minus the memory in use at the start: 40 MiB before and a peak of 52 MiB give 12
// MiB. The comparison keeps the unsigned subtraction from wrapping.
Run measure(asio::io_context& io, pid_t server, const std::function<asio::awaitable<void>()>& op) {
  reset_peak(server);
  Rss before = rss_of(server);
  auto start = bench::Steady::now();
  run(io, op());
  Run r;
  r.seconds = bench::seconds_since(start);
  Rss after = rss_of(server);
  r.rss_growth = after.peak > before.now ? after.peak - before.now : 0;
  return r;
}

// Uploads through a bucket writer and reads back through a bucket reader.
asio::awaitable<void> through_adapter(IStorageServer& server, StorageIndex si, uint64_t size) {
  Bytes piece(kPiece, 0x5a);
  std::set<ShareNum> shares{ShareNum(0)};
  auto a = co_await server.allocate_buckets(si, kRenew, kCancel, std::move(shares), size,
                                            std::make_shared<platform::rpc::Referenceable>());
  RemoteBucketWriterPtr w = a.writers.at(ShareNum(0));
  // Each write is awaited before the next starts, so the time includes one full round trip per
  // piece.
  for (uint64_t off = 0; off < size; off += kPiece) co_await w->write(off, piece);
  // Awaited before get_buckets, so that the readers are asked for a finished share.
  co_await w->close();
  auto readers = co_await server.get_buckets(si);
  RemoteBucketReaderPtr r = readers.at(ShareNum(0));
  for (uint64_t off = 0; off < size; off += kPiece) {
    Bytes got = co_await r->read(off, kPiece);
    if (got.size() != kPiece) throw std::runtime_error("short read");
  }
}

// PATCHes of one piece each, then one GET of the whole share.
asio::awaitable<void> patch_all(StorageClientPtr client, StorageIndex si, uint64_t size) {
  // The same upload secret must go with the create call and with each chunk written to that share.
  Bytes secret(20, 'u');
  std::set<ShareNum> shares{ShareNum(0)};
  co_await StorageClientImmutables::create(client, si, std::move(shares), size, secret, kRenew,
                                           kCancel);
  Bytes piece(kPiece, 0x5a);
  for (uint64_t off = 0; off < size; off += kPiece)
    co_await StorageClientImmutables::write_share_chunk(client, si, ShareNum(0), secret, off,
                                                        piece);
}

asio::awaitable<void> get_all(StorageClientPtr client, std::string path, uint64_t size) {
  auto answer = co_await client->request("GET", std::move(path));
  uint64_t got = 0;
  // An empty read marks the end of the body. Status and total are checked only afterwards, so a
  // short answer fails the run instead of counting as a fast one.
  for (;;) {
    Bytes b = co_await answer->read(kPiece);
    if (b.empty()) break;
    got += b.size();
  }
  if (answer->status != 200 || got != size) throw std::runtime_error("bad GET");
}

asio::awaitable<void> raw_http(StorageClientPtr client, StorageIndex si, uint64_t size) {
  co_await patch_all(client, si, size);
  co_await get_all(client,
                   fmt::format("/immutable/{}/0", std::string(util::si_b2a(si.view()).as_chars())),
                   size);
}

asio::awaitable<void> tls_echo(uint16_t port, uint64_t size) {
  auto ex = co_await asio::this_coro::executor;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // Any certificate is accepted, as the run only measures the cost of moving bytes over TLS.
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> s(ex, ctx);
  co_await s.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                        asio::use_awaitable);
  s.next_layer().set_option(tcp::no_delay(true));
  co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  // Writing and reading must overlap: the echo sends each chunk back before it reads on, so
  // writing everything first would fill the socket buffers and block both ends. The writer uses
  // this frame's locals by reference, and the last byte can be read back before the writer has
  // resumed, so the function yields to the loop until this flag is set.
  bool writing_done = false;
  auto writer = [&]() -> asio::awaitable<void> {
    Bytes piece(kPiece, 0x5a);
    for (uint64_t off = 0; off < size; off += kPiece)
      co_await asio::async_write(s, asio::buffer(piece.data(), piece.size()), asio::use_awaitable);
    writing_done = true;
  };
  asio::co_spawn(ex, writer(), [](std::exception_ptr) {});
  std::string buf(256 * 1024, '\0');
  uint64_t got = 0;
  while (got < size) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
  while (!writing_done) co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  uint64_t size = mib * kPiece;
  fs::path dir = fs::temp_directory_path() / fmt::format("http-storage-bench-{}", ::getpid());
  fs::create_directories(dir);

  // hello carries the server's addresses to the parent; control becomes the child's standard input
  // and is held open until the server should end.
  int hello[2], control[2];
  if (::pipe(hello) != 0 || ::pipe(control) != 0) return 1;
  // The fork comes before the parent creates its io_context and tub, so the child inherits
  // neither.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(hello[0]);
    ::close(control[1]);
    ::dup2(control[0], 0);
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    _exit(serve(dir, hello[1]));
  }
  ::close(hello[1]);
  ::close(control[0]);
  std::string lines;
  char buf[512];
  // Reads until end of file, which comes only when no process holds the write end any more; hence
  // the parent closes its own copy first.
  for (ssize_t n; (n = ::read(hello[0], buf, sizeof buf)) > 0;)
    lines.append(buf, static_cast<size_t>(n));
  std::string furl = lines.substr(0, lines.find('\n'));
  lines.erase(0, furl.size() + 1);
  std::string nurl = lines.substr(0, lines.find('\n'));
  uint16_t echo_port = static_cast<uint16_t>(std::stoi(lines.substr(nurl.size() + 1)));

  asio::io_context io{1};
  platform::clock::RealClock clock(io.get_executor());
  auto tub = std::make_shared<platform::rpc::Tub>(io.get_executor(), &clock);
  tub->start_service();
  platform::rpc::RemoteReferencePtr ref;
  // The closure is a temporary that lives until the end of this statement; run returns only once
  // the coroutine is done, so its captures stay valid.
  run(io, [&]() -> asio::awaitable<void> { ref = co_await tub->get_reference(furl); }());
  StorageClientFactory factory(std::string("tcp"), nullptr);
  StorageClientPtr http_client = factory.create_storage_client(nurl, clock);
  HTTPStorageServer http(http_client);
  RemoteObjectStorageServer rpc([&] { return ref; });

  Run echo = measure(io, child, [&] { return tls_echo(echo_port, size); });
  // Each upload has its own storage index, so none meets a share that an earlier run left on the
  // server.
  Run raw =
      measure(io, child, [&] { return raw_http(http_client, StorageIndex(Bytes(16, 1)), size); });
  Run over_http =
      measure(io, child, [&] { return through_adapter(http, StorageIndex(Bytes(16, 2)), size); });
  Run over_rpc =
      measure(io, child, [&] { return through_adapter(rpc, StorageIndex(Bytes(16, 3)), size); });

  // Each byte goes up and comes back: 256 MiB count as 536.9 MB, so a run of 2 s shows 268.4 MB/s.
  double moved = 2.0 * static_cast<double>(size);
  std::printf("%llu MiB share, up and back; MB/s of bytes moved both ways\n",
              static_cast<unsigned long long>(mib));
  std::printf("%-26s %10s %9s %9s %14s\n", "", "MB/s", "/ echo", "/ raw", "server RSS +");
  // The ratios divide the reference time by the run's time, so they compare speeds: an echo of 1 s
  // against a run of 4 s prints 0.25, and a larger figure is faster.
  auto line = [&](const char* name, const Run& r) {
    std::printf("%-26s %10.1f %9.2f %9.2f %11.1f MiB\n", name, moved / r.seconds / 1e6,
                echo.seconds / r.seconds, raw.seconds / r.seconds,
                static_cast<double>(r.rss_growth) / (1 << 20));
  };
  line("TLS echo", echo);
  line("HTTP PATCH + GET", raw);
  line("HTTP adapter", over_http);
  line("remote-object adapter", over_rpc);

  // The client side is taken down while its loop can still run and the server is still up. Only
  // then does closing control end the child, and the directory is removed after the child has been
  // waited for, when nothing uses it any more.
  ref.reset();
  http_client->shutdown();
  run(io, tub->stop());
  ::close(control[1]);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
