// Whole requests of the HTTP storage protocol: the input is what a client
// sends on one connection (one request or several, pipelined), served by the
// HTTP server with the storage routes and their schemas over a storage
// server on an in-memory file system that holds one immutable and one
// mutable share. Nothing may crash, and a request that fails inside a route
// (500) must fail with one of the storage server's own errors, never with a
// sign that input slipped past a check (a type, key or index error, or an
// exception that is not one of ours).
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_loop.h"
#include "orvanta/storage/http_server.h"
#include "orvanta/storage/server.h"
#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/log.h"
#include "platform/clock/clock.h"
#include "platform/sys/filesystem.h"
#include "platform/web/server.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace orvanta;
using namespace orvanta::storage;

// Failures a route may end in: the storage server's refusals and a body
// shorter than its Content-Range.
bool expected_failure(std::string_view type) {
  for (std::string_view t : {"orvanta.interfaces.DataTooLargeError", "orvanta.interfaces.NoSpace",
                             "ValueError", "orvanta.interfaces.UnknownContainerVersionError",
                             "orvanta.interfaces.UnknownMutableContainerVersionError",
                             "orvanta.interfaces.UnknownImmutableContainerVersionError"})
    if (type == t) return true;
  return false;
}

struct Loop {
  asio::io_context io;
  platform::clock::ManualClock clock{io.get_executor(), 1.7e9};
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};

  Loop() {
    log::EventLog::global().subscribe([](const log::Event& e) {
      if (e.failure && !expected_failure(e.failure->type)) {
        std::fprintf(stderr, "route failed with %s: %s\n", e.failure->type.c_str(),
                     e.failure->reason.c_str());
        std::abort();
      }
    });
  }
};

Loop& loop() {
  static Loop* l = new Loop;
  return *l;
}

// The shares every input finds: immutable share 0 of index 0x11... (1000
// bytes) and mutable share 0 of index 0x22... (500 bytes, write enabler
// "w" * 32), both with the lease secrets "r" * 32 and "c" * 32.
std::shared_ptr<StorageServer> storage_with_shares(platform::clock::Clock& clock) {
  StorageServerOptions o;
  o.filesystem = std::make_shared<platform::sys::MemoryFileSystem>();
  o.disk_stats = [](const std::string&, uint64_t) -> std::optional<util::DiskStats> {
    util::DiskStats d;
    d.total = d.free_for_root = d.free_for_nonroot = d.avail = uint64_t{1} << 30;
    return d;
  };
  auto server = StorageServer::create("/storage", Nodeid(Bytes(20, 'n')), clock, std::move(o));
  LeaseRenewSecret renew(Bytes(32, 'r'));
  LeaseCancelSecret cancel(Bytes(32, 'c'));
  Bytes pattern;
  for (int i = 0; i < 1000; ++i) pattern.push_back(static_cast<char>(i * 7));
  auto made =
      server->allocate_buckets(StorageIndex(Bytes(16, '\x11')), renew, cancel, {ShareNum(0)}, 1000);
  made.writers.at(ShareNum(0))->write(0, pattern);
  made.writers.at(ShareNum(0))->close();
  TestAndWriteVectorsForShares slot;
  slot[ShareNum(0)].write.push_back({0, pattern.substr(0, 500)});
  server->slot_testv_and_readv_and_writev(StorageIndex(Bytes(16, '\x22')),
                                          {WriteEnablerSecret(Bytes(32, 'w')), renew, cancel}, slot,
                                          {});
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Loop& l = loop();
  auto storage = storage_with_shares(l.clock);
  HTTPServerOptions options;
  options.spool_dir = std::filesystem::temp_directory_path();
  auto http = HTTPServer::create(storage, Bytes("abcdefghijklmnopqrstuvwxyz234567"), options);
  auto web = platform::web::Server::create(http->handler(), l.clock);

  tcp::socket client(l.io);
  client.connect(l.acceptor.local_endpoint());
  tcp::socket served = l.acceptor.accept();
  web->serve(std::move(served), Bytes(BytesView(reinterpret_cast<const char*>(data), size)));
  // The answers are read and dropped, so that no write of the server waits.
  auto sink = std::make_shared<std::array<char, 65536>>();
  std::function<void()> drain = [&client, sink, &drain] {
    client.async_read_some(asio::buffer(*sink), [&drain](boost::system::error_code ec, size_t) {
      if (!ec) drain();
    });
  };
  drain();
  // Once the server waits for more than the input holds, the client goes.
  fuzz::settle(l.io);
  boost::system::error_code ec;
  client.close(ec);
  while (web->connection_count() > 0) {
    l.io.restart();
    l.io.run_one_for(std::chrono::milliseconds(1));
  }
  web->close();
  fuzz::settle(l.io);
  return 0;
}
