// The HTTP storage protocol's server side: the routes under /storage/v1
// over one StorageServer, authorised by the server's swissnum and by
// per-request secrets in X-Quarn-Authorization headers.
//
//   auto http = HTTPServer::create(storage_server, swissnum);
//   auto web = platform::web::Server::create(http->handler(), clock);
//
// Share data is streamed both ways: a PATCH body goes into the upload's
// writer piece by piece as it arrives, a share is read in pieces of
// READ_PIECE_SIZE as the answer is written. A completed upload's close
// waits for the server's shared syncs without blocking the loop. CBOR
// bodies are checked against their schema and decoded on the CPU pool; a
// body of 1 MiB or more is first spooled to an unlinked temporary file and
// read from a memory map of it, so that it is gone on every path out of the
// request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "orvanta/base.h"
#include "platform/base/loop_thread.h"
#include "platform/web/http.h"

namespace orvanta::storage {

class StorageServer;
class BucketWriter;

struct HTTPServerOptions {
  // Where large request bodies are spooled; empty for the system's
  // temporary directory.
  std::filesystem::path spool_dir;
  // Request bodies from this size on are spooled rather than held.
  uint64_t spool_threshold = 1 << 20;
};

// The uploads that HTTP allocations made, until their writers close or
// abort.
class UploadsInProgress {
 public:
  struct Found {
    std::shared_ptr<BucketWriter> writer;  // null when there is no upload
    bool secret_matches = false;
  };

  void add(BytesView storage_index, int share_number, BytesView upload_secret,
           std::shared_ptr<BucketWriter> writer);
  // The upload of (storage index, share number), and whether `upload_secret`
  // is its secret (compared in constant time).
  Found find(BytesView storage_index, int share_number, BytesView upload_secret) const;
  // Forgets the writer's entry (it closed or aborted).
  void remove(const BucketWriter& writer);
  size_t size() const { return by_writer_.size(); }

 private:
  struct Entry {
    std::shared_ptr<BucketWriter> writer;
    Bytes upload_secret;
  };
  std::map<Bytes, std::map<int, Entry>> uploads_;
  std::map<const BucketWriter*, std::pair<Bytes, int>> by_writer_;
};

class HTTPServer : public std::enable_shared_from_this<HTTPServer> {
 public:
  // The largest bodies of the CBOR routes.
  static constexpr uint64_t ALLOCATE_BODY_LIMIT = 8192;
  static constexpr uint64_t CORRUPT_BODY_LIMIT = 32768;
  static constexpr uint64_t READ_TEST_WRITE_BODY_LIMIT = uint64_t{1} << 48;
  // The piece size of share writes and of request bodies.
  static constexpr size_t PIECE_SIZE = 65536;
  // The piece size of share reads: a block of a 1 MiB segment in two.
  static constexpr size_t READ_PIECE_SIZE = 256 * 1024;

  // Registers a writer-close listener with `server` to keep the upload table.
  static std::shared_ptr<HTTPServer> create(std::shared_ptr<StorageServer> server, Bytes swissnum,
                                            HTTPServerOptions options = {});

  // Loop thread only, like the storage server it serves.
  boost::asio::awaitable<platform::web::Response> handle(platform::web::Request& request);
  // handle() as a handler for platform::web::Server; it keeps this alive.
  platform::web::Handler handler();

  const UploadsInProgress& uploads() const { return uploads_; }
  UploadsInProgress& uploads() { return uploads_; }
  StorageServer& storage_server() const { return *server_; }
  const HTTPServerOptions& options() const { return options_; }

  struct Route;

 private:
  HTTPServer(std::shared_ptr<StorageServer> server, Bytes swissnum, HTTPServerOptions options);

  std::shared_ptr<StorageServer> server_;
  Bytes swissnum_;
  std::string expected_authorization_;
  HTTPServerOptions options_;
  UploadsInProgress uploads_;
  platform::LoopThreadCheck loop_check_;
};

}  // namespace orvanta::storage
