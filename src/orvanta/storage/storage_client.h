// The storage client contract (IStorageServer) over both storage protocols:
// a pass-through to a server's remote-object interface, and the same
// operations over the HTTP storage client, whose bucket writers and readers
// fail like remote objects do (a ClientException arrives as a
// RemoteException carrying "(code, message, body)").
//
//   StorageServerPtr s = std::make_shared<HTTPStorageServer>(http_client);
//   auto [have, writers] = co_await s->allocate_buckets(si, renew, cancel, {0, 1}, size, nullptr);
//   co_await writers.at(0)->write(0, data);
//   co_await writers.at(0)->close();
//
// Reads never hand back more than was asked for. Over HTTP, an empty read or
// write is answered locally (the server refuses empty ranges), and closing a
// writer whose share is not complete fails with the ranges still missing
// once the writes in flight have been answered.
#pragma once

#include <functional>
#include <memory>

#include "orvanta/interfaces.h"
#include "orvanta/storage/http_client.h"

namespace platform::rpc {
class RemoteReference;
}

namespace orvanta::storage {

// IStorageServer through the current remote reference of a server record.
class RemoteObjectStorageServer final : public IStorageServer {
 public:
  // Gives the record's current reference, or null while it has none (calls
  // then fail at once with DeadReferenceError).
  using GetReference = std::function<std::shared_ptr<platform::rpc::RemoteReference>()>;
  explicit RemoteObjectStorageServer(GetReference get_rref) : get_rref_(std::move(get_rref)) {}

  boost::asio::awaitable<VersionMessage> get_version() override;
  boost::asio::awaitable<AllocateBucketsResult> allocate_buckets(
      StorageIndex storage_index, LeaseRenewSecret renew_secret, LeaseCancelSecret cancel_secret,
      std::set<ShareNum> sharenums, Offset allocated_size, Canary canary) override;
  boost::asio::awaitable<void> add_lease(StorageIndex storage_index, LeaseRenewSecret renew_secret,
                                         LeaseCancelSecret cancel_secret) override;
  boost::asio::awaitable<std::map<ShareNum, RemoteBucketReaderPtr>> get_buckets(
      StorageIndex storage_index) override;
  boost::asio::awaitable<std::map<ShareNum, ReadData>> slot_readv(StorageIndex storage_index,
                                                                  std::vector<ShareNum> shares,
                                                                  ReadVector readv) override;
  boost::asio::awaitable<TestAndWriteResult> slot_testv_and_readv_and_writev(
      StorageIndex storage_index, SlotSecrets secrets,
      ClientTestAndWriteVectorsForShares tw_vectors, ReadVector r_vector) override;
  // A failure is logged, never passed on.
  boost::asio::awaitable<void> advise_corrupt_share(Bytes share_type, StorageIndex storage_index,
                                                    ShareNum shnum, Bytes reason) override;

 private:
  std::shared_ptr<platform::rpc::RemoteReference> rref() const;
  GetReference get_rref_;
};

// IStorageServer over one HTTP storage client.
class HTTPStorageServer final : public IStorageServer {
 public:
  explicit HTTPStorageServer(StorageClientPtr client) : client_(std::move(client)) {}

  boost::asio::awaitable<VersionMessage> get_version() override;
  // One fresh 20-byte upload secret per call, shared by its writers; the
  // canary is not used (an abandoned HTTP upload ends by the server's idle
  // time-out).
  boost::asio::awaitable<AllocateBucketsResult> allocate_buckets(
      StorageIndex storage_index, LeaseRenewSecret renew_secret, LeaseCancelSecret cancel_secret,
      std::set<ShareNum> sharenums, Offset allocated_size, Canary canary) override;
  // A server without shares of the index is not an error.
  boost::asio::awaitable<void> add_lease(StorageIndex storage_index, LeaseRenewSecret renew_secret,
                                         LeaseCancelSecret cancel_secret) override;
  boost::asio::awaitable<std::map<ShareNum, RemoteBucketReaderPtr>> get_buckets(
      StorageIndex storage_index) override;
  // All reads at once, gathered in order; an empty share list reads every
  // share the server lists.
  boost::asio::awaitable<std::map<ShareNum, ReadData>> slot_readv(StorageIndex storage_index,
                                                                  std::vector<ShareNum> shares,
                                                                  ReadVector readv) override;
  // A 401 (wrong write enabler) becomes a RemoteException.
  boost::asio::awaitable<TestAndWriteResult> slot_testv_and_readv_and_writev(
      StorageIndex storage_index, SlotSecrets secrets,
      ClientTestAndWriteVectorsForShares tw_vectors, ReadVector r_vector) override;
  // "immutable" or "mutable" (else ValueError "Unknown share type"); the
  // reason goes as UTF-8 text with invalid bytes as backslash escapes; a
  // share the server does not hold is not an error.
  boost::asio::awaitable<void> advise_corrupt_share(Bytes share_type, StorageIndex storage_index,
                                                    ShareNum shnum, Bytes reason) override;

  const StorageClientPtr& client() const { return client_; }

 private:
  StorageClientPtr client_;
};

}  // namespace orvanta::storage
