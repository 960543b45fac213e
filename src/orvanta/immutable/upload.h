// The client's entry to storing an immutable file: uploadables (a file's
// bytes and the node's convergence secret), their encryption, literal
// capabilities for tiny files, CHK uploads through server selection and the
// encoder, the upload results, and the uploader service.
//
//   auto up = std::make_shared<FileHandle>(std::make_shared<std::ifstream>(path, ios::binary),
//                                          secrets.get_convergence_secret());
//   auto results = co_await uploader->upload(up);
//   results->get_uri();   // "URI:CHK:..." or "URI:LIT:..."
//
// A convergent key is the hash of the whole plaintext (with the secret and
// the encoding), so the file is read twice: once for the key, once to
// encrypt; unless the key was hashed as the file arrived (ConvergentKeyHasher).
// Neither pass holds more than a read's worth of it in memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/crypto/aes.h"
#include "orvanta/immutable/upload_status.h"
#include "orvanta/interfaces.h"
#include "orvanta/secret_holder.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/log.h"
#include "platform/service/service.h"

namespace platform::clock {
class Clock;
}
namespace platform::structlog {
class Action;
}
namespace platform::rpc {
class Reconnector;
class RemoteReference;
class Tub;
}  // namespace platform::rpc

namespace orvanta {
class History;
class StatsProvider;
}  // namespace orvanta

namespace orvanta::immutable {

class Encoder;
struct Shareholders;

// Files of at most this many bytes live inside their capability.
inline constexpr uint64_t URI_LIT_SIZE_THRESHOLD = 55;

// The defaults, overrides and cached parameters every uploadable shares.
class BaseUploadable : public IUploadable {
 public:
  // Per-upload overrides of the client's defaults (unset: the defaults).
  std::optional<int> encoding_param_k;
  std::optional<int> encoding_param_happy;
  std::optional<int> encoding_param_n;
  std::optional<uint64_t> max_segment_size;

  void set_upload_status(std::shared_ptr<UploadStatus> upload_status) override;
  // Effective only before the parameters were first computed.
  void set_default_encoding_parameters(const ClientEncodingParameters& params) override;
  // (k, happy, n, segment size): the segment size is the smaller of the
  // maximum segment size and the file size, rounded up to a multiple of k.
  // AssertionError before set_default_encoding_parameters.
  boost::asio::awaitable<EncodingParameters> get_all_encoding_parameters() override;
  bool default_params_set() const { return default_params_set_; }
  virtual std::string to_string() const = 0;

 protected:
  std::shared_ptr<UploadStatus> status_;

 private:
  ClientEncodingParameters defaults_;
  bool default_params_set_ = false;
  std::optional<EncodingParameters> params_;
};

// The segment size of a file: the smaller of the maximum segment size and
// the file size, rounded up to a multiple of k.
uint64_t segment_size_for(uint64_t file_size, uint64_t max_segment_size, int k);

// The encoding defaults a convergent key depends on (happy does not).
struct KeyEncoding {
  int k = 3;
  int n = 10;
  uint64_t max_segment_size = DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE;
};

// A convergent key hashed before the upload, with what it was hashed for.
// An uploadable takes it only when its own size, k, n, segment size and
// secret are these; otherwise it hashes the file as usual.
struct PrecomputedKey {
  uint64_t size = 0;
  int k = 0;
  int n = 0;
  uint64_t segment_size = 0;
  Bytes convergence;
  Bytes key;
};

// Hashes a file's convergent key from its bytes in order as they arrive (a
// request body as it is received, a file written from its start), so that
// the upload has one pass over the file left instead of two.
class ConvergentKeyHasher {
 public:
  // `size`: the file's size when known. When not, the segment size of a
  // file of at least one maximum segment is assumed (a smaller file will
  // not match, and its upload hashes it again). ValueError for a k or n the
  // key cannot be made with.
  ConvergentKeyHasher(const KeyEncoding& encoding, Bytes convergence,
                      std::optional<uint64_t> size = std::nullopt);

  void update(BytesView piece);
  uint64_t hashed() const { return hashed_; }
  // The key of the bytes hashed; none when they were not the size given.
  std::optional<PrecomputedKey> finish();

 private:
  std::optional<uint64_t> expected_;
  PrecomputedKey key_;
  util::SHA256dHasher hasher_;
  uint64_t hashed_ = 0;
};

// An open, seekable binary file, with the convergence secret (none: a
// random key).
class FileHandle : public BaseUploadable {
 public:
  // The convergent-key pass yields to the loop after this many bytes.
  static constexpr uint64_t KEY_PASS_SLICE = 1 << 20;
  static constexpr size_t KEY_READ_SIZE = 65536;

  FileHandle(std::shared_ptr<std::istream> file, std::optional<Bytes> convergence);

  // Seeks to the end and back to the start once; remembered.
  boost::asio::awaitable<uint64_t> get_size() override;
  // The 16-byte key: convergent (the whole file hashed once, yielding to the
  // loop every megabyte, unless a precomputed key fits) or random;
  // remembered.
  boost::asio::awaitable<Bytes> get_encryption_key() override;
  // A key hashed as the file's bytes arrived; used if it fits (see
  // PrecomputedKey).
  void set_precomputed_key(PrecomputedKey key) { precomputed_ = std::move(key); }
  const std::optional<PrecomputedKey>& precomputed_key() const { return precomputed_; }
  // One piece of up to `length` bytes (shorter at the end of the file).
  boost::asio::awaitable<std::vector<Bytes>> read(uint64_t length) override;
  void close() override {}
  std::string to_string() const override { return "<FileHandle>"; }

 private:
  std::shared_ptr<std::istream> file_;
  std::optional<Bytes> convergence_;
  std::optional<uint64_t> size_;
  std::optional<Bytes> key_;
  std::optional<PrecomputedKey> precomputed_;
};

// Bytes held in memory.
class Data : public FileHandle {
 public:
  Data(Bytes data, std::optional<Bytes> convergence);
  std::string to_string() const override { return "<Data>"; }
};

// The ciphertext side of an uploadable: AES-CTR under its key from the
// all-zero counter block, read in 51200-byte pieces.
class EncryptAnUploadable : public IEncryptedUploadable {
 public:
  static constexpr uint64_t CHUNKSIZE = 51200;

  // AssertionError unless the uploadable's defaults were set.
  explicit EncryptAnUploadable(std::shared_ptr<IUploadable> original);

  void set_upload_status(std::shared_ptr<UploadStatus> upload_status) override;
  boost::asio::awaitable<uint64_t> get_size() override;
  boost::asio::awaitable<EncodingParameters> get_all_encoding_parameters() override;
  boost::asio::awaitable<StorageIndex> get_storage_index() override;
  boost::asio::awaitable<std::vector<Bytes>> read_encrypted(uint64_t length,
                                                            bool hash_only) override;
  void close() override;

  uint64_t ciphertext_bytes_read() const { return produced_; }

 private:
  boost::asio::awaitable<void> ensure_encryptor();

  std::shared_ptr<IUploadable> original_;
  std::shared_ptr<UploadStatus> status_;
  std::optional<uint64_t> size_;
  std::optional<EncodingParameters> params_;
  std::optional<StorageIndex> storage_index_;
  crypto::aes::CipherContext encryptor_;
  uint64_t produced_ = 0;
};

class UploadResults : public IUploadResults {
 public:
  uint64_t file_size = 0;
  uint64_t ciphertext_fetched = 0;
  int preexisting_shares = 0;
  int pushed_shares = 0;
  std::map<ShareNum, std::vector<ServerPtr>> sharemap;
  std::vector<std::pair<ServerPtr, std::set<ShareNum>>> servermap;
  std::map<std::string, double> timings;
  std::optional<ExtensionMap> uri_extension_data;
  std::optional<Bytes> uri_extension_hash;
  std::optional<Bytes> verifycapstr;
  Bytes uri;

  uint64_t get_file_size() const override { return file_size; }
  Bytes get_uri() const override { return uri; }
  void set_uri(Bytes u) { uri = std::move(u); }
  uint64_t get_ciphertext_fetched() const override { return ciphertext_fetched; }
  int get_preexisting_shares() const override { return preexisting_shares; }
  int get_pushed_shares() const override { return pushed_shares; }
  std::map<ShareId, std::vector<ServerPtr>> get_sharemap() const override;
  std::vector<std::pair<ServerPtr, std::set<ShareNum>>> get_servermap() const override {
    return servermap;
  }
  std::map<std::string, double> get_timings() const override { return timings; }
  ExtensionMap get_uri_extension_data() const override {
    return uri_extension_data.value_or(ExtensionMap{});
  }
  Bytes get_verifycapstr() const override { return verifycapstr.value_or(Bytes()); }
};

// A file that fits in its capability.
class LiteralUploader {
 public:
  LiteralUploader();
  boost::asio::awaitable<std::shared_ptr<UploadResults>> start(
      std::shared_ptr<IUploadable> uploadable);
  const std::shared_ptr<UploadStatus>& get_upload_status() const { return status_; }

 private:
  std::shared_ptr<UploadStatus> status_;
};

// One CHK upload: server selection, then the encoder.
class CHKUploader {
 public:
  CHKUploader(std::shared_ptr<IStorageBroker> broker, SecretHolder secrets,
              platform::clock::Clock& clock, log::MessageId log_parent = 0);
  // The results, with every field but the read capability.
  boost::asio::awaitable<std::shared_ptr<UploadResults>> start(
      std::shared_ptr<IEncryptedUploadable> uploadable);
  const std::shared_ptr<UploadStatus>& get_upload_status() const { return status_; }

 private:
  boost::asio::awaitable<Shareholders> locate_all_shareholders(
      std::shared_ptr<Encoder> encoder, const platform::structlog::Action* parent);

  std::shared_ptr<IStorageBroker> broker_;
  SecretHolder secrets_;
  platform::clock::Clock& clock_;
  log::MessageId log_parent_;
  std::shared_ptr<UploadStatus> status_;
};

// What the uploader needs of its client node.
class IUploaderClient {
 public:
  virtual ~IUploaderClient() = default;
  virtual ClientEncodingParameters get_encoding_parameters() const = 0;
  virtual std::shared_ptr<IStorageBroker> get_storage_broker() const = 0;
  virtual const SecretHolder& get_secret_holder() const = 0;
  // The node's main remote-object endpoint, through which the uploader
  // reaches its helper; none for a client that never uses one.
  virtual std::shared_ptr<platform::rpc::Tub> get_tub() const { return nullptr; }
};

// The uploader service, "uploader" among the client node's children.
class Uploader : public platform::service::Service, public IUploader {
 public:
  // `helper_furl`: none (or "None", or empty) for no upload helper.
  Uploader(std::optional<std::string> helper_furl, std::shared_ptr<StatsProvider> stats,
           std::shared_ptr<History> history, platform::clock::Clock& clock);

  // The client node; it must outlive the uploader.
  void set_client(const IUploaderClient* client) { client_ = client; }
  // (configured helper FURL or none, whether a helper is connected now).
  std::pair<std::optional<std::string>, bool> get_helper_info() const;

  // With a helper FURL, keeps a connection to the helper through the
  // client's endpoint; each new connection is used once its version map
  // offers the helper protocol.
  void start_service() override;
  boost::asio::awaitable<void> stop_service() override;

  // Literal files at or below URI_LIT_SIZE_THRESHOLD bytes, CHK uploads
  // above. The uploadable is closed in every case. The service must run and
  // have its client.
  boost::asio::awaitable<std::shared_ptr<IUploadResults>> upload(
      std::shared_ptr<IUploadable> uploadable) override;

 private:
  boost::asio::awaitable<std::shared_ptr<UploadResults>> upload_chk(
      std::shared_ptr<IUploadable> uploadable);
  boost::asio::awaitable<void> got_helper(std::shared_ptr<platform::rpc::RemoteReference> helper);

  std::optional<std::string> helper_furl_;
  std::shared_ptr<platform::rpc::Reconnector> reconnector_;
  std::shared_ptr<platform::rpc::RemoteReference> helper_;
  std::shared_ptr<StatsProvider> stats_;
  std::shared_ptr<History> history_;
  platform::clock::Clock& clock_;
  const IUploaderClient* client_ = nullptr;
};

}  // namespace orvanta::immutable
