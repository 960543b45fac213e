// Repair of an immutable file: its ciphertext is downloaded segment by
// segment, re-encoded with the file's own parameters and uploaded again.
// Server selection finds the shares that still exist (their servers answer
// "already have"), so only the missing shares are pushed.
//
//   auto r = std::make_shared<Repairer>(ciphertext_node, broker, secrets, monitor);
//   auto results = co_await r->start();   // the repair upload's results
//
// The repairer is the upload's encrypted uploadable. Loop thread only,
// except the encoding.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "orvanta/immutable/upload.h"
#include "orvanta/interfaces.h"
#include "orvanta/secret_holder.h"

namespace orvanta::immutable {

class CiphertextFileNode;

class Repairer final : public IEncryptedUploadable, public std::enable_shared_from_this<Repairer> {
 public:
  // The monitor is accepted but not consulted.
  Repairer(std::shared_ptr<CiphertextFileNode> node, std::shared_ptr<IStorageBroker> broker,
           SecretHolder secrets, MonitorPtr monitor = nullptr);

  // Fails with the download's error when the ciphertext cannot be had.
  boost::asio::awaitable<std::shared_ptr<UploadResults>> start();

  // --- the encrypted uploadable -------------------------------------------------
  void set_upload_status(std::shared_ptr<UploadStatus> upload_status) override;
  boost::asio::awaitable<uint64_t> get_size() override;
  // (k, happy 1, N, the file's segment size): any placement that holds a
  // share is accepted.
  boost::asio::awaitable<EncodingParameters> get_all_encoding_parameters() override;
  boost::asio::awaitable<StorageIndex> get_storage_index() override;
  // The next `length` bytes of ciphertext, downloaded now.
  boost::asio::awaitable<std::vector<Bytes>> read_encrypted(uint64_t length,
                                                            bool hash_only) override;
  void close() override {}

  // The repair's own upload status (kept out of the history).
  const std::shared_ptr<UploadStatus>& upload_status() const { return status_; }

 private:
  std::shared_ptr<CiphertextFileNode> node_;
  std::shared_ptr<IStorageBroker> broker_;
  SecretHolder secrets_;
  MonitorPtr monitor_;
  std::shared_ptr<UploadStatus> status_;
  uint64_t offset_ = 0;
};

}  // namespace orvanta::immutable
