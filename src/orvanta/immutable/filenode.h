// File nodes of immutable files: how the rest of the node reads, checks and
// repairs them.
//
// A CiphertextFileNode stands for a verify capability and streams
// ciphertext through one download node, made at its first read and kept, so
// later reads reuse the proven trees and the shares found. An
// ImmutableFileNode stands for a read capability and decrypts that stream
// on the fly (DecryptingConsumer), from any offset. A LiteralFileNode holds
// its bytes in its capability.
//
//   auto node = std::make_shared<ImmutableFileNode>(cap, broker, secrets, terminator,
//                                                   history, clock);
//   auto c = co_await node->read(consumer, 17, 10);   // plaintext [17, 27)
//
// Loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "orvanta/crypto/aes.h"
#include "orvanta/immutable/downloader/node.h"
#include "orvanta/interfaces.h"
#include "orvanta/secret_holder.h"
#include "orvanta/util/deferredutil.h"

namespace platform::clock {
class Clock;
}

namespace orvanta {
class History;
}

namespace orvanta::immutable {

// Decrypts ciphertext from byte `offset` of a file on its way to the real
// consumer, and records the time spent in the read's download status.
// Large pieces are decrypted on the CPU pool, each from its own place in
// the key stream, and reach the consumer in the order written; the
// producer's unregistration follows the last of them. Loop thread only.
class DecryptingConsumer final : public IConsumer,
                                 public downloader::IDownloadStatusReceiver,
                                 public std::enable_shared_from_this<DecryptingConsumer> {
 public:
  // Pieces from this size on are decrypted off the loop.
  static constexpr size_t OFF_LOOP_AT = 64 * 1024;

  DecryptingConsumer(ConsumerPtr consumer, BytesView key, uint64_t offset,
                     platform::clock::Clock& clock);

  void registerProducer(std::shared_ptr<IProducer> producer, bool streaming) override;
  void write(BytesView ciphertext) override;
  void unregisterProducer() override;
  void set_download_status(downloader::ReadEventHandle read_event,
                           std::shared_ptr<downloader::DownloadStatus> status) override;
  // Completes once every piece written so far has reached the consumer.
  boost::asio::awaitable<void> drain();

 private:
  struct Piece;
  void deliver_ready();

  ConsumerPtr consumer_;
  Bytes key_;
  uint64_t position_;  // the file offset of the next piece written
  crypto::aes::CipherContext decryptor_;
  uint64_t decryptor_position_;  // where decryptor_ is in the key stream
  platform::clock::Clock& clock_;
  downloader::ReadEventHandle read_event_;
  std::shared_ptr<downloader::DownloadStatus> status_;
  std::deque<std::shared_ptr<Piece>> pieces_;  // in the order written
  std::weak_ptr<IProducer> producer_;
  std::exception_ptr failure_;  // of a piece, or of the consumer's write
  bool unregister_pending_ = false;
  std::unique_ptr<util::OneShot<void>> drained_;
};

// The ciphertext of an immutable file, by its verify capability: a node that
// can be checked and repaired but not decrypted.
class CiphertextFileNode final : public IFilesystemNode,
                                 public ICheckable,
                                 public std::enable_shared_from_this<CiphertextFileNode> {
 public:
  // The secret holder is needed by check() and check_and_repair() only;
  // the terminator and the history are held weakly (either may be empty).
  CiphertextFileNode(std::shared_ptr<const CHKFileVerifierURI> verifycap,
                     std::shared_ptr<IStorageBroker> broker,
                     std::shared_ptr<SecretHolder> secret_holder,
                     std::weak_ptr<downloader::ITerminator> terminator,
                     std::weak_ptr<History> history, platform::clock::Clock& clock);

  // Ciphertext [offset, offset + size) (size none: to the end) into the
  // consumer; delivers the consumer once written.
  boost::asio::awaitable<ConsumerPtr> read(ConsumerPtr consumer, uint64_t offset = 0,
                                           std::optional<uint64_t> size = std::nullopt);
  boost::asio::awaitable<downloader::SegmentResult> get_segment(uint64_t segnum);
  boost::asio::awaitable<uint64_t> get_segment_size();

  // The verify capability is the strongest this node has, and read-only.
  URIPtr get_cap() const override { return verifycap_; }
  URIPtr get_readcap() const override { return verifycap_; }
  URIPtr get_verify_cap() const override { return verifycap_; }
  URIPtr get_repair_cap() const override { return verifycap_; }
  std::optional<Bytes> get_uri() const override { return verifycap_->to_string(); }
  std::optional<Bytes> get_write_uri() const override { return std::nullopt; }
  std::optional<Bytes> get_readonly_uri() const override { return verifycap_->to_string(); }
  std::optional<StorageIndex> get_storage_index() const override {
    return verifycap_->storage_index;
  }
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return true; }
  void raise_error() const override {}
  std::optional<uint64_t> get_size() const override { return verifycap_->size; }
  boost::asio::awaitable<std::optional<uint64_t>> get_current_size() override;

  const std::shared_ptr<const CHKFileVerifierURI>& verifycap() const { return verifycap_; }

  boost::asio::awaitable<std::shared_ptr<ICheckResults>> check(MonitorPtr monitor,
                                                               bool verify = false,
                                                               bool add_lease = false) override;
  // Checks, and repairs when the file is not healthy: the results then hold
  // both checks. A failed repair fails the whole operation.
  boost::asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> check_and_repair(
      MonitorPtr monitor, bool verify = false, bool add_lease = false) override;

  // The download node of every read, made at the first.
  const std::shared_ptr<downloader::DownloadNode>& download_node();
  const std::shared_ptr<IStorageBroker>& broker() const { return broker_; }
  platform::clock::Clock& clock() const { return clock_; }

 private:
  std::shared_ptr<const CHKFileVerifierURI> verifycap_;
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<SecretHolder> secret_holder_;
  std::weak_ptr<downloader::ITerminator> terminator_;
  std::weak_ptr<History> history_;
  platform::clock::Clock& clock_;
  std::shared_ptr<downloader::DownloadNode> node_;
};

// The plaintext of an immutable file, by its read capability.
class ImmutableFileNode final : public IImmutableFileNode,
                                public ICheckable,
                                public std::enable_shared_from_this<ImmutableFileNode> {
 public:
  ImmutableFileNode(std::shared_ptr<const CHKFileURI> cap, std::shared_ptr<IStorageBroker> broker,
                    std::shared_ptr<SecretHolder> secret_holder,
                    std::weak_ptr<downloader::ITerminator> terminator,
                    std::weak_ptr<History> history, platform::clock::Clock& clock);

  URIPtr get_cap() const override { return cap_; }
  URIPtr get_readcap() const override { return cap_; }
  URIPtr get_verify_cap() const override { return inner()->get_verify_cap(); }
  URIPtr get_repair_cap() const override { return inner()->get_verify_cap(); }
  std::optional<Bytes> get_uri() const override { return cap_->to_string(); }
  std::optional<Bytes> get_write_uri() const override { return std::nullopt; }
  std::optional<Bytes> get_readonly_uri() const override { return cap_->to_string(); }
  std::optional<StorageIndex> get_storage_index() const override { return cap_->storage_index(); }
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return true; }
  void raise_error() const override {}
  std::optional<uint64_t> get_size() const override { return cap_->size; }
  boost::asio::awaitable<std::optional<uint64_t>> get_current_size() override;
  boost::asio::awaitable<std::optional<uint64_t>> get_size_of_best_version() override;
  boost::asio::awaitable<ReadablePtr> get_best_readable_version() override;
  boost::asio::awaitable<Bytes> download_best_version() override;
  boost::asio::awaitable<Bytes> download_to_data() override;
  // Plaintext [offset, offset + size) into the consumer.
  boost::asio::awaitable<ConsumerPtr> read(ConsumerPtr consumer, uint64_t offset = 0,
                                           std::optional<uint64_t> size = std::nullopt) override;
  boost::asio::awaitable<std::shared_ptr<ICheckResults>> check(MonitorPtr monitor,
                                                               bool verify = false,
                                                               bool add_lease = false) override;
  boost::asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> check_and_repair(
      MonitorPtr monitor, bool verify = false, bool add_lease = false) override;

  const std::shared_ptr<CiphertextFileNode>& ciphertext_node() const { return inner(); }

  // Equal when the capabilities are; the hash is the capability's.
  friend bool operator==(const ImmutableFileNode& a, const ImmutableFileNode& b) {
    return a.cap_->to_string() == b.cap_->to_string();
  }
  size_t hash() const;

 private:
  // The ciphertext node, made when first needed: a directory listing makes
  // a file node for every child, most of which are never read or checked.
  const std::shared_ptr<CiphertextFileNode>& inner() const;

  std::shared_ptr<const CHKFileURI> cap_;
  mutable std::shared_ptr<CiphertextFileNode> inner_;
  // What the ciphertext node is made with, until it is.
  mutable std::shared_ptr<IStorageBroker> broker_;
  mutable std::shared_ptr<SecretHolder> secret_holder_;
  mutable std::weak_ptr<downloader::ITerminator> terminator_;
  mutable std::weak_ptr<History> history_;
  platform::clock::Clock& clock_;
};

// A file whose bytes live in its capability.
class LiteralFileNode final : public IImmutableFileNode,
                              public ICheckable,
                              public std::enable_shared_from_this<LiteralFileNode> {
 public:
  explicit LiteralFileNode(std::shared_ptr<const LiteralFileURI> cap) : cap_(std::move(cap)) {}

  URIPtr get_cap() const override { return cap_; }
  URIPtr get_readcap() const override { return cap_; }
  URIPtr get_verify_cap() const override { return nullptr; }
  URIPtr get_repair_cap() const override { return nullptr; }
  std::optional<Bytes> get_uri() const override { return cap_->to_string(); }
  std::optional<Bytes> get_write_uri() const override { return std::nullopt; }
  std::optional<Bytes> get_readonly_uri() const override { return cap_->to_string(); }
  std::optional<StorageIndex> get_storage_index() const override { return std::nullopt; }
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return true; }
  void raise_error() const override {}
  std::optional<uint64_t> get_size() const override { return cap_->data.size(); }
  boost::asio::awaitable<std::optional<uint64_t>> get_current_size() override;
  boost::asio::awaitable<std::optional<uint64_t>> get_size_of_best_version() override;
  boost::asio::awaitable<ReadablePtr> get_best_readable_version() override;
  boost::asio::awaitable<Bytes> download_best_version() override;
  boost::asio::awaitable<Bytes> download_to_data() override;
  // The data from the offset, in pieces, through a producer of its own.
  boost::asio::awaitable<ConsumerPtr> read(ConsumerPtr consumer, uint64_t offset = 0,
                                           std::optional<uint64_t> size = std::nullopt) override;
  // Nothing to check: null.
  boost::asio::awaitable<std::shared_ptr<ICheckResults>> check(MonitorPtr monitor,
                                                               bool verify = false,
                                                               bool add_lease = false) override;
  boost::asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> check_and_repair(
      MonitorPtr monitor, bool verify = false, bool add_lease = false) override;

  friend bool operator==(const LiteralFileNode& a, const LiteralFileNode& b) {
    return a.cap_->to_string() == b.cap_->to_string();
  }

 private:
  std::shared_ptr<const LiteralFileURI> cap_;
};

}  // namespace orvanta::immutable
