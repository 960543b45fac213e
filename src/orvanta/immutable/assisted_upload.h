// The client's side of an upload through an upload helper: the client
// encrypts and derives the storage index itself, asks the helper whether the
// file is already in the grid, and otherwise serves the ciphertext to the
// helper, which encodes and places the shares and answers the results.
//
//   AssistedUploader up(helper_rref, broker);
//   auto results = co_await up.start(encrypted, storage_index);
//   results->get_verifycapstr();   // "URI:CHK-Verifier:..."
//
// The ciphertext crosses the client's link once, instead of N / k times its
// size in shares.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "orvanta/immutable/upload.h"
#include "orvanta/immutable/upload_status.h"
#include "orvanta/interfaces.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/remote_reference.h"
#include "platform/rpc/value.h"

namespace orvanta::immutable {

// An encrypted uploadable as the helper reads it: forward only, at the
// helper's offsets. A gap ahead of the next unread byte is encrypted and
// dropped, so the keystream stays in step; a read behind it is refused.
class RemoteEncryptedUploadable : public platform::rpc::Referenceable {
 public:
  // The most ciphertext one read answers; the helper asks again for the rest.
  static constexpr uint64_t MAX_READ = 1024 * 1024;

  RemoteEncryptedUploadable(std::shared_ptr<IEncryptedUploadable> eu,
                            std::shared_ptr<UploadStatus> upload_status);

  boost::asio::awaitable<uint64_t> get_size();
  boost::asio::awaitable<EncodingParameters> get_all_encoding_parameters();
  // AssertionError for a negative offset or length, or an offset behind the
  // next unread byte. Answers at most MAX_READ bytes, none past the end.
  boost::asio::awaitable<std::vector<Bytes>> read_encrypted(int64_t offset, int64_t length);
  void close();

  // Ciphertext bytes handed to the helper.
  uint64_t bytes_sent() const { return sent_; }

 private:
  std::shared_ptr<IEncryptedUploadable> eu_;
  std::shared_ptr<UploadStatus> status_;
  uint64_t offset_ = 0;
  uint64_t sent_ = 0;
};

// One upload through a helper.
class AssistedUploader {
 public:
  AssistedUploader(platform::rpc::RemoteReferencePtr helper,
                   std::shared_ptr<IStorageBroker> broker);

  // The results, with every field but the read capability. Fails when the
  // helper fails, or when its record does not describe this file: other
  // encoding values, or an extension hash that is not the hash of the
  // extension data.
  boost::asio::awaitable<std::shared_ptr<UploadResults>> start(
      std::shared_ptr<IEncryptedUploadable> eu, StorageIndex storage_index);
  const std::shared_ptr<UploadStatus>& get_upload_status() const { return status_; }

 private:
  boost::asio::awaitable<std::shared_ptr<UploadResults>> run(
      std::shared_ptr<IEncryptedUploadable> eu, StorageIndex storage_index);

  platform::rpc::RemoteReferencePtr helper_;
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<UploadStatus> status_;
};

}  // namespace orvanta::immutable
