// The HTTP storage protocol's client side: one StorageClient per storage
// server, reached through one of its storage addresses (NURLs).
//
//   StorageClientFactory factory(default_handlers, tor_handler);
//   auto client = factory.create_storage_client(nurl, clock);
//   VersionMessage v = co_await StorageClientGeneral::get_version(client);
//   auto created = co_await StorageClientImmutables::create(client, si, {0, 1}, size,
//                                                           upload, renew, cancel);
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
namespace platform::structlog {
class Action;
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

// An answer whose body or headers are not what the request asks for (a
// ValueError to those who show it, a remote failure to classify()).
class MalformedAnswer : public ValueError {
 public:
  using ValueError::ValueError;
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
  // `message` encoded as CBOR on the CPU pool (its long byte strings sent
  // from where they are, not copied into the body); or `raw` as the body.
  // The request's log action is a child of `parent` when one is given.
  // `large_answer_up_to`: when not 0, the body of the answer is expected to
  // be long enough to be read off the loop, and so is its header; a body
  // announced as at most that long is read together with the header.
  boost::asio::awaitable<std::unique_ptr<platform::web::ClientResponse>> request(
      std::string method, std::string path, Secrets secrets = {},
      std::optional<platform::cbor::Value> message = std::nullopt,
      platform::web::Headers headers = {}, Bytes raw = Bytes(),
      const platform::structlog::Action* parent = nullptr, uint64_t large_answer_up_to = 0);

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

// The protocol's calls, as free functions that hold their client by value:
// an awaitable may be stored and awaited later, and nothing it needs lives
// in a temporary wrapper.
namespace StorageClientGeneral {
// The server's version map, with the capability flags this client relies
// on added to the protocol entry. Only the polls of storage servers ask for
// it, so its log actions are routine.
boost::asio::awaitable<VersionMessage> get_version(StorageClientPtr client);
boost::asio::awaitable<void> add_or_renew_lease(StorageClientPtr client, StorageIndex storage_index,
                                                LeaseRenewSecret renew_secret,
                                                LeaseCancelSecret cancel_secret);
}  // namespace StorageClientGeneral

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

// What both kinds of share offer; `kind` is "immutable" or "mutable".
namespace StorageClientShares {
// At most `length` bytes from `offset`; fewer at the end of the share,
// none without a request when `length` is 0.
boost::asio::awaitable<Bytes> read_share_chunk(StorageClientPtr client, std::string kind,
                                               StorageIndex storage_index, ShareNum share_number,
                                               uint64_t offset, uint64_t length);
boost::asio::awaitable<std::set<ShareNum>> list_shares(StorageClientPtr client, std::string kind,
                                                       StorageIndex storage_index);
boost::asio::awaitable<void> advise_corrupt_share(StorageClientPtr client, std::string kind,
                                                  StorageIndex storage_index, ShareNum share_number,
                                                  std::string reason);
}  // namespace StorageClientShares

namespace StorageClientImmutables {
boost::asio::awaitable<ImmutableCreateResult> create(StorageClientPtr client,
                                                     StorageIndex storage_index,
                                                     std::set<ShareNum> share_numbers,
                                                     uint64_t allocated_size, Bytes upload_secret,
                                                     LeaseRenewSecret renew_secret,
                                                     LeaseCancelSecret cancel_secret);
// `data` must not be empty (the server refuses an empty range).
boost::asio::awaitable<UploadProgress> write_share_chunk(StorageClientPtr client,
                                                         StorageIndex storage_index,
                                                         ShareNum share_number, Bytes upload_secret,
                                                         uint64_t offset, Bytes data);
boost::asio::awaitable<void> abort_upload(StorageClientPtr client, StorageIndex storage_index,
                                          ShareNum share_number, Bytes upload_secret);
inline boost::asio::awaitable<Bytes> read_share_chunk(StorageClientPtr client,
                                                      StorageIndex storage_index,
                                                      ShareNum share_number, uint64_t offset,
                                                      uint64_t length) {
  return StorageClientShares::read_share_chunk(
      std::move(client), "immutable", std::move(storage_index), share_number, offset, length);
}
inline boost::asio::awaitable<std::set<ShareNum>> list_shares(StorageClientPtr client,
                                                              StorageIndex storage_index) {
  return StorageClientShares::list_shares(std::move(client), "immutable", std::move(storage_index));
}
inline boost::asio::awaitable<void> advise_corrupt_share(StorageClientPtr client,
                                                         StorageIndex storage_index,
                                                         ShareNum share_number,
                                                         std::string reason) {
  return StorageClientShares::advise_corrupt_share(
      std::move(client), "immutable", std::move(storage_index), share_number, std::move(reason));
}
}  // namespace StorageClientImmutables

namespace StorageClientMutables {
boost::asio::awaitable<TestAndWriteResult> read_test_write_chunks(
    StorageClientPtr client, StorageIndex storage_index, WriteEnablerSecret write_enabler,
    LeaseRenewSecret renew_secret, LeaseCancelSecret cancel_secret,
    ClientTestAndWriteVectorsForShares test_write_vectors, ReadVector read_vector);
inline boost::asio::awaitable<Bytes> read_share_chunk(StorageClientPtr client,
                                                      StorageIndex storage_index,
                                                      ShareNum share_number, uint64_t offset,
                                                      uint64_t length) {
  return StorageClientShares::read_share_chunk(
      std::move(client), "mutable", std::move(storage_index), share_number, offset, length);
}
inline boost::asio::awaitable<std::set<ShareNum>> list_shares(StorageClientPtr client,
                                                              StorageIndex storage_index) {
  return StorageClientShares::list_shares(std::move(client), "mutable", std::move(storage_index));
}
inline boost::asio::awaitable<void> advise_corrupt_share(StorageClientPtr client,
                                                         StorageIndex storage_index,
                                                         ShareNum share_number,
                                                         std::string reason) {
  return StorageClientShares::advise_corrupt_share(
      std::move(client), "mutable", std::move(storage_index), share_number, std::move(reason));
}
}  // namespace StorageClientMutables

// A client of the server at `nurl` that reaches it through `connector`,
// with the pool settings described at create_storage_client below.
StorageClientPtr make_storage_client(
    const Nurl& nurl, platform::web::Connector connector, platform::clock::Clock& clock,
    std::optional<platform::web::ClientOptions> pool = std::nullopt);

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
