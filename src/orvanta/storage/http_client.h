// The HTTP storage protocol's client side: one StorageClient per storage
// server, reached through one of its storage addresses (NURLs).
//
//   StorageClientFactory factory(default_handlers, tor_handler);
//   auto client = factory.create_storage_client(nurl, clock);
//   VersionMessage v = co_await StorageClientGeneral(client).get_version();
//   auto created = co_await StorageClientImmutables(client).create(si, {0, 1}, size,
//                                                                  upload, renew, cancel);
//
// The server is known by the public-key hash in its address, checked inside
// the TLS handshake, so a request never reaches a server with another key;
// host names and certificate dates do not matter. Every request waits at
// most 60 seconds for its answer to begin, and a body at most 60 seconds
// for each piece. CBOR answers are limited to 30 MiB and checked against
// their schema on the CPU pool; unexpected answers are ClientException.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/interfaces.h"
#include "orvanta/storage/http_protocol.h"
#include "platform/web/client.h"

namespace platform::clock {
class Clock;
}
namespace platform::rpc {
class ConnectionHintHandler;
}

namespace orvanta::storage {

// An answer the client did not expect: the HTTP status (-1 when the answer
// was not even of the expected kind), the reason and the start of the body.
class ClientException : public Error {
 public:
  ClientException(int code, std::optional<std::string> message = std::nullopt,
                  std::optional<Bytes> body = std::nullopt);
  int code() const { return code_; }
  const std::optional<std::string>& message_text() const { return message_; }
  const std::optional<Bytes>& body() const { return body_; }
  std::string type_name() const override { return "orvanta.storage.http_client.ClientException"; }

 private:
  int code_;
  std::optional<std::string> message_;
  std::optional<Bytes> body_;
};

// A storage address: "pb" or "pb+tor", the pinned key hash, host, port and
// swissnum; the fragment must be "v=1".
struct Nurl {
  std::string scheme;
  std::string pin;  // URL-safe base64 of the SHA-256 of the key, unpadded
  std::string host;
  uint16_t port = 0;
  std::string swissnum;
};
// ValueError for anything that is not a version 1 storage address.
Nurl parse_nurl(std::string_view text);

// The largest CBOR answer read, and the most of an error body kept.
inline constexpr uint64_t MAX_CBOR_ANSWER = 30 * 1024 * 1024;
inline constexpr uint64_t MAX_ERROR_BODY = 10000;
inline constexpr double REQUEST_TIMEOUT = 60;

class StorageClient {
 public:
  StorageClient(std::string host, uint16_t port, Bytes swissnum,
                std::shared_ptr<platform::web::Client> http);

  using Secrets = std::vector<std::pair<http::SecretKind, BytesView>>;

  // Sends one request under /storage/v1 (`path` starts after it) with the
  // swissnum, the secrets (sent in the protocol's order) and, when given,
  // `message` encoded as CBOR on the CPU pool; or `raw` as the body.
  boost::asio::awaitable<std::unique_ptr<platform::web::ClientResponse>> request(
      std::string method, std::string path, Secrets secrets = {},
      std::optional<platform::cbor::Value> message = std::nullopt,
      platform::web::Headers headers = {}, Bytes raw = Bytes());

  // The CBOR body of a 2xx answer, checked against `schema` and decoded on
  // the CPU pool; ClientException for any other answer.
  boost::asio::awaitable<platform::cbor::Value> decode_cbor(platform::web::ClientResponse& response,
                                                            const platform::cddl::Schema& schema);
  // ClientException(status, reason, the first MAX_ERROR_BODY bytes).
  boost::asio::awaitable<void> fail_with(platform::web::ClientResponse& response);

  std::string url(std::string_view path) const;
  // Closes the pool's kept connections.
  void shutdown();

 private:
  std::string host_;
  uint16_t port_;
  Bytes swissnum_;
  std::string authorization_;
  std::shared_ptr<platform::web::Client> http_;
};

using StorageClientPtr = std::shared_ptr<StorageClient>;

class StorageClientGeneral {
 public:
  explicit StorageClientGeneral(StorageClientPtr client) : c_(std::move(client)) {}
  // The server's version map, with the capability flags this client relies
  // on added to the protocol entry.
  boost::asio::awaitable<VersionMessage> get_version();
  boost::asio::awaitable<void> add_or_renew_lease(StorageIndex storage_index,
                                                  LeaseRenewSecret renew_secret,
                                                  LeaseCancelSecret cancel_secret);

 private:
  StorageClientPtr c_;
};

struct ImmutableCreateResult {
  std::set<ShareNum> already_have;
  std::set<ShareNum> allocated;
};

// A range [begin, end) of a share still to be written.
struct RequiredRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  friend bool operator==(const RequiredRange&, const RequiredRange&) = default;
};
struct UploadProgress {
  bool finished = false;
  std::vector<RequiredRange> required;
};

// What both kinds of share ("immutable" and "mutable") offer.
class StorageClientShares {
 public:
  StorageClientShares(StorageClientPtr client, std::string_view kind)
      : c_(std::move(client)), kind_(kind) {}
  // At most `length` bytes from `offset`; fewer at the end of the share,
  // none without a request when `length` is 0.
  boost::asio::awaitable<Bytes> read_share_chunk(StorageIndex storage_index, ShareNum share_number,
                                                 uint64_t offset, uint64_t length);
  boost::asio::awaitable<std::set<ShareNum>> list_shares(StorageIndex storage_index);
  boost::asio::awaitable<void> advise_corrupt_share(StorageIndex storage_index,
                                                    ShareNum share_number, std::string reason);

 protected:
  StorageClientPtr c_;
  std::string_view kind_;
};

class StorageClientImmutables : public StorageClientShares {
 public:
  explicit StorageClientImmutables(StorageClientPtr client)
      : StorageClientShares(std::move(client), "immutable") {}
  boost::asio::awaitable<ImmutableCreateResult> create(StorageIndex storage_index,
                                                       std::set<ShareNum> share_numbers,
                                                       uint64_t allocated_size, Bytes upload_secret,
                                                       LeaseRenewSecret renew_secret,
                                                       LeaseCancelSecret cancel_secret);
  // `data` must not be empty (the server refuses an empty range).
  boost::asio::awaitable<UploadProgress> write_share_chunk(StorageIndex storage_index,
                                                           ShareNum share_number,
                                                           Bytes upload_secret, uint64_t offset,
                                                           Bytes data);
  boost::asio::awaitable<void> abort_upload(StorageIndex storage_index, ShareNum share_number,
                                            Bytes upload_secret);
};

class StorageClientMutables : public StorageClientShares {
 public:
  explicit StorageClientMutables(StorageClientPtr client)
      : StorageClientShares(std::move(client), "mutable") {}
  boost::asio::awaitable<TestAndWriteResult> read_test_write_chunks(
      StorageIndex storage_index, WriteEnablerSecret write_enabler, LeaseRenewSecret renew_secret,
      LeaseCancelSecret cancel_secret, ClientTestAndWriteVectorsForShares test_write_vectors,
      ReadVector read_vector);
};

// Makes storage clients, choosing how each reaches its server: "pb+tor"
// addresses always through Tor; others by the connection handler named for
// "tcp" hints ("tcp" directly, "tor" through Tor, anything else is a
// RuntimeError).
class StorageClientFactory {
 public:
  // `tcp_handler`: the default handler name for "tcp" hints (none when
  // disabled); `tor`: the Tor provider's handler, or null without Tor.
  StorageClientFactory(std::optional<std::string> tcp_handler,
                       std::shared_ptr<platform::rpc::ConnectionHintHandler> tor);

  // ValueError for an address that is not a version 1 storage address.
  // Without `pool`, the client keeps up to 10 connections with the default
  // retries; the version probes pass a pool of their own (not persistent,
  // no retries).
  StorageClientPtr create_storage_client(
      std::string_view nurl, platform::clock::Clock& clock,
      std::optional<platform::web::ClientOptions> pool = std::nullopt) const;

 private:
  platform::web::Connector tor_connector() const;

  std::optional<std::string> tcp_handler_;
  std::shared_ptr<platform::rpc::ConnectionHintHandler> tor_;
};

}  // namespace orvanta::storage
