// A storage server's answers as the HTTP storage client and the HTTPS
// client under it read them: status line, headers, framing (lengths,
// chunks, the end of the connection) and body. A TLS server on loopback
// sends the input, after its first byte, as its answer to every request.
// The first byte picks the client's call (its low four bits) and whether
// the server then waits for the next request (0x10) or says goodbye and
// waits for the client to go; the client's time-outs end what is left. A
// second call follows on the same client, so kept connections are reused.
//
// Every call returns what its contract allows or fails in a way the
// storage layer tells apart as a lost connection or the server's failure;
// a failure it would take for our own fault ends the run.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <set>
#include <string>

#include "fuzz_loop.h"
#include "orvanta/storage/failure.h"
#include "orvanta/storage/http_client.h"
#include "platform/base/error.h"
#include "platform/clock/clock.h"
#include "platform/structlog/action.h"
#include "platform/web/http.h"
#include "platform/web/test_certificate.h"
#include "platform/web/tls.h"

// GCC 12 takes the frames of coroutines for mismatched new/delete pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace orvanta;
using namespace orvanta::storage;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken contract: %s\n", what);
  std::abort();
}

struct Loop {
  asio::io_context io;
  platform::clock::ManualClock clock{io.get_executor(), 1.7e9};
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  platform::web::testing::TestCertificate certificate = platform::web::testing::make_certificate();
  platform::web::TlsServerContext tls{certificate.certificate_pem, certificate.private_key_pem};
  std::string nurl = "pb://" + platform::web::spki_pin(certificate.spki_der) +
                     "@127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
                     "/swissnum#v=1";
};

Loop& loop() {
  static Loop* l = new Loop;
  return *l;
}

// What the server does on one connection.
struct Answers {
  std::string answer;
  bool keep_open = false;
  bool stopping = false;  // the next connection only ends the accepting
  bool accepting = true;
  int connections = 0;  // still being served
};

// The request's announced body length (the client always sends one when
// there is a body).
size_t body_length(std::string_view head) {
  std::string lower = platform::web::ascii_lower(head);
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

asio::awaitable<void> serve(std::shared_ptr<Answers> answers, tcp::socket socket) {
  ++answers->connections;
  struct Leave {
    Answers& a;
    ~Leave() { --a.connections; }
  } leave{*answers};
  ssl::stream<tcp::socket> stream(std::move(socket), loop().tls.native());
  boost::system::error_code ec;
  auto tuple = asio::redirect_error(asio::use_awaitable, ec);
  co_await stream.async_handshake(ssl::stream_base::server, tuple);
  asio::streambuf in;
  while (!ec) {
    size_t head = co_await asio::async_read_until(stream, in, "\r\n\r\n", tuple);
    if (ec) break;
    size_t body = body_length(std::string_view(static_cast<const char*>(in.data().data()), head));
    in.consume(head);
    if (in.size() < body)
      co_await asio::async_read(stream, in, asio::transfer_exactly(body - in.size()), tuple);
    if (ec) break;
    in.consume(body);
    co_await asio::async_write(stream, asio::buffer(answers->answer), tuple);
    if (ec || !answers->keep_open) break;
  }
  // Goodbye: close_notify, then the wait until the client goes.
  if (!ec) co_await stream.async_shutdown(tuple);
}

asio::awaitable<void> accept(std::shared_ptr<Answers> answers) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s =
        co_await loop().acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || answers->stopping) break;
    asio::co_spawn(loop().io, serve(answers, std::move(s)), asio::detached);
  }
  answers->accepting = false;
}

// Connects straight to the loopback server, without a resolver thread.
asio::awaitable<tcp::socket> connect_here(std::string, uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  s.connect({asio::ip::address_v4::loopback(), port});
  co_return s;
}

const StorageIndex kIndex(Bytes(16, 'i'));
const LeaseRenewSecret kRenew(Bytes(32, 'r'));
const LeaseCancelSecret kCancel(Bytes(32, 'c'));
const Bytes kUpload(32, 'u');

void require_share_numbers(const std::set<ShareNum>& shares) {
  for (ShareNum n : shares) require(n.value() >= 0 && n.value() <= 255, "share number");
}

// One call of the client by number; checks what it returns. (Arguments
// are named before each co_await: GCC 12 mishandles temporary arrays in
// one.)
asio::awaitable<void> call(StorageClientPtr c, int which) {
  which %= 11;
  std::string kind = which == 5 || which == 7 ? "immutable" : "mutable";
  switch (which) {
    case 0:
      co_await StorageClientGeneral::get_version(c);
      break;
    case 1:
      co_await StorageClientGeneral::add_or_renew_lease(c, kIndex, kRenew, kCancel);
      break;
    case 2: {
      std::set<ShareNum> wanted{ShareNum(0), ShareNum(1)};
      auto r = co_await StorageClientImmutables::create(c, kIndex, wanted, 1000, kUpload, kRenew,
                                                        kCancel);
      require_share_numbers(r.already_have);
      require_share_numbers(r.allocated);
      break;
    }
    case 3:
      co_await StorageClientImmutables::write_share_chunk(c, kIndex, ShareNum(0), kUpload, 100,
                                                          Bytes(100, 'd'));
      break;
    case 4:
      co_await StorageClientImmutables::abort_upload(c, kIndex, ShareNum(0), kUpload);
      break;
    case 5:
    case 6: {
      uint64_t offset = which == 5 ? 100 : 0, length = which == 5 ? 50 : 70000;
      Bytes got = co_await StorageClientShares::read_share_chunk(c, kind, kIndex, ShareNum(3),
                                                                 offset, length);
      require(got.size() <= length, "a read longer than asked");
      break;
    }
    case 7:
    case 8: {
      auto shares = co_await StorageClientShares::list_shares(c, kind, kIndex);
      require_share_numbers(shares);
      break;
    }
    case 9: {
      std::string reason = "bad";
      co_await StorageClientShares::advise_corrupt_share(c, kind, kIndex, ShareNum(1), reason);
      break;
    }
    case 10: {
      ClientTestAndWriteVectorsForShares vectors;
      vectors[ShareNum(0)].write.push_back({0, Bytes(10, 'w')});
      ReadVector reads;
      reads.push_back({0, 10});
      auto r = co_await StorageClientMutables::read_test_write_chunks(
          c, kIndex, WriteEnablerSecret(Bytes(32, 'e')), kRenew, kCancel, vectors, reads);
      for (const auto& [n, data] : r.read_data)
        require(n.value() >= 0 && n.value() <= 255, "share number");
      break;
    }
  }
}

// Runs `call` to its end, moving the clock past the client's time-outs
// while it waits.
void run_call(StorageClientPtr c, int which) {
  Loop& l = loop();
  bool done = false;
  asio::co_spawn(l.io, call(std::move(c), which), [&done](std::exception_ptr e) {
    done = true;
    if (e && is_local_fault(e)) {
      auto info = platform::structlog::exception_info(e);
      std::fprintf(stderr, "taken for a local fault: %s: %s\n", info.type.c_str(),
                   info.reason.c_str());
      std::abort();
    }
  });
  for (int round = 0;; ++round) {
    fuzz::settle(l.io);
    if (done) break;
    require(round < 100, "a call that never ends");
    l.clock.advance(REQUEST_TIMEOUT + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Loop& l = loop();
  auto answers = std::make_shared<Answers>();
  answers->answer.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  answers->keep_open = (data[0] & 0x10) != 0;
  asio::co_spawn(l.io, accept(answers), asio::detached);
  {
    StorageClientPtr client = make_storage_client(parse_nurl(l.nurl), connect_here, l.clock);
    run_call(client, data[0] & 0x0f);
    run_call(client, 0);
    client->shutdown();
  }
  // The server's side ends once the client has gone; the acceptor's wait
  // ends with one more connection.
  answers->stopping = true;
  tcp::socket last(l.io);
  last.connect(l.acceptor.local_endpoint());
  for (int round = 0; answers->connections > 0 || answers->accepting; ++round) {
    require(round < 100, "the server's side never ends");
    fuzz::settle(l.io);
    l.clock.advance(REQUEST_TIMEOUT + 1);
  }
  return 0;
}
