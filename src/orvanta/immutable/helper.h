// The upload helper: takes the ciphertext of a file from clients with a
// slow uplink, keeps it on its own disk (so an interrupted transfer
// resumes), then encodes and places the shares itself.
//
//   auto helper = Helper::create(basedir / "helper", broker, secrets, stats, history, clock);
//   tub->register_reference(helper, std::nullopt, private_dir / "helper.furl");
//
// A client asks upload_chk with the storage index. If the file is already
// in the grid the answer says where; otherwise it names the one
// CHKUploadHelper for that storage index, and the client hands it a reader
// of its ciphertext. Every client uploading the same storage index attaches
// its reader to that one upload; a reader that fails is dropped and the next
// one asked.
//
// Working files live in CHK_incoming/ (being received, appended to and
// resumed from its size) and CHK_encoding/ (complete), each named by the
// base32 storage index. They stay on disk when an upload fails; the encoding
// file goes only after the shares are placed.
//
// Peers cost bounded time: a reader that does not answer a call within
// READER_TIMEOUT is dropped like one that failed, a storage server silent
// for CHECK_TIMEOUT in the already-in-grid check counts as holding nothing,
// and an upload that no client has called `upload` on within IDLE_TIMEOUT
// is dropped (its working files stay for a later resumption).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "orvanta/base.h"
#include "orvanta/immutable/helper_interfaces.h"
#include "orvanta/immutable/server_selection.h"
#include "orvanta/immutable/upload_status.h"
#include "orvanta/interfaces.h"
#include "orvanta/secret_holder.h"
#include "orvanta/util/deferredutil.h"
#include "platform/clock/clock.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/remote_reference.h"
#include "platform/service/service.h"

namespace orvanta {
class History;
class StatsProvider;
}  // namespace orvanta

namespace orvanta::immutable {

// Every reader attached to an upload has failed.
PLATFORM_ERROR(NotEnoughWritersError, Error, "orvanta.immutable.helper.NotEnoughWritersError");

class Helper;
class CHKUploader;
class CHKCiphertextFetcher;
class LocalCiphertextReader;
class AssistedReaders;

// One upload of one storage index on the helper: fetches the ciphertext
// from its clients' readers, then runs the CHK upload from the local file.
class CHKUploadHelper : public platform::rpc::Referenceable {
 public:
  // The pipeline starts at once and waits for the first reader.
  static std::shared_ptr<CHKUploadHelper> create(StorageIndex storage_index,
                                                 std::filesystem::path incoming_file,
                                                 std::filesystem::path encoding_file,
                                                 std::shared_ptr<Helper> helper);
  ~CHKUploadHelper() override;

  const StorageIndex& storage_index() const { return storage_index_; }
  const std::shared_ptr<UploadStatus>& get_upload_status() const;

  // Attaches a client's reader and delivers the upload's results (or its
  // failure); several clients may wait on one upload. Refused once the
  // upload was dropped for idleness.
  boost::asio::awaitable<HelperUploadResults> upload(platform::rpc::RemoteReferencePtr reader);
  // Unless a client has called `upload`: forgets the upload and ends its
  // pipeline with `why`, without touching the working files.
  void drop_if_unattached(const std::string& why);

 private:
  CHKUploadHelper(StorageIndex storage_index, std::filesystem::path incoming_file,
                  std::filesystem::path encoding_file, std::shared_ptr<Helper> helper);
  boost::asio::awaitable<void> run();

  StorageIndex storage_index_;
  std::filesystem::path incoming_file_;
  std::filesystem::path encoding_file_;
  std::weak_ptr<Helper> helper_;
  std::string upload_id_;
  std::unique_ptr<CHKUploader> uploader_;
  std::shared_ptr<CHKCiphertextFetcher> fetcher_;
  std::shared_ptr<LocalCiphertextReader> reader_;
  std::shared_ptr<util::OneShot<HelperUploadResults>> finished_;
  platform::clock::DelayedCall idle_timer_;
  bool attached_ = false;
  bool dropped_ = false;
};

// The helper service, "helper" on the client node that enables it.
class Helper : public platform::rpc::Referenceable {
 public:
  // Reads of this many bytes fetch the ciphertext.
  static constexpr uint64_t CHUNK_SIZE = 51200;
  // Working files last modified longer ago than this count as "old".
  static constexpr double OLD_AGE = 172800;
  // The largest segment size a client may ask for: each segment is held in
  // memory while it is encoded.
  static constexpr uint64_t MAX_SEGMENT_SIZE = 16 * 1024 * 1024;
  // Seconds a client's reader has to answer one call; a 51200-byte read
  // within it needs about 430 bytes per second from the client.
  static constexpr double READER_TIMEOUT = 120;
  // A reader asked to read ahead of where it stopped first encrypts and
  // hashes the gap, so it gets one more second per this many bytes of gap.
  static constexpr double SKIP_BYTES_PER_SECOND = 1024 * 1024;
  // Seconds each server has to answer the already-in-grid check (its share
  // query, then the read of the extension block), as in server selection.
  static constexpr double CHECK_TIMEOUT = SELECTION_QUERY_TIMEOUT;
  // Seconds an upload waits for its first `upload` call; a client makes it
  // one round trip after upload_chk.
  static constexpr double IDLE_TIMEOUT = 600;

  // Makes `basedir`/CHK_incoming and `basedir`/CHK_encoding and registers
  // the helper as a statistics producer of `stats` (which may be null, as
  // may `history`).
  static std::shared_ptr<Helper> create(std::filesystem::path basedir,
                                        std::shared_ptr<IStorageBroker> broker,
                                        SecretHolder secrets, std::shared_ptr<StatsProvider> stats,
                                        std::shared_ptr<History> history,
                                        platform::clock::Clock& clock);

  // (results record, none) when the file is already in the grid, else
  // (none, the upload helper for the storage index).
  boost::asio::awaitable<platform::rpc::Value> remote_upload_chk(StorageIndex storage_index);
  // The six counters, "chk_upload_helper.active_uploads" and the number,
  // size and size of old files of each working directory.
  JsonValue get_stats() const;
  // Called by an upload when it ends: counts `size` bytes encoded (0 for a
  // failure) and forgets the upload.
  void upload_finished(const StorageIndex& storage_index, uint64_t size);
  // Adds to the helper's counter and the node's of the same name.
  void count(std::string_view name, int64_t delta = 1);
  // For the node's stop: drops the uploads no client has attached to (and
  // with them their timers) and refuses new ones. Uploads in progress end
  // as their connections go.
  void stop();

  const std::map<StorageIndex, std::shared_ptr<CHKUploadHelper>>& active_uploads() const {
    return active_uploads_;
  }
  const std::shared_ptr<IStorageBroker>& storage_broker() const { return broker_; }
  const SecretHolder& secret_holder() const { return secrets_; }
  platform::clock::Clock& clock() const { return clock_; }

 private:
  Helper(std::filesystem::path basedir, std::shared_ptr<IStorageBroker> broker,
         SecretHolder secrets, std::shared_ptr<StatsProvider> stats,
         std::shared_ptr<History> history, platform::clock::Clock& clock);

  std::filesystem::path incoming_dir_;
  std::filesystem::path encoding_dir_;
  std::shared_ptr<IStorageBroker> broker_;
  SecretHolder secrets_;
  std::shared_ptr<StatsProvider> stats_;
  std::shared_ptr<History> history_;
  platform::clock::Clock& clock_;
  std::map<StorageIndex, std::shared_ptr<CHKUploadHelper>> active_uploads_;
  std::map<std::string, int64_t, std::less<>> counters_;
  bool stopped_ = false;
};

// The helper as the node's child service "helper": stopping it stops the
// helper.
class HelperService final : public platform::service::Service {
 public:
  explicit HelperService(std::shared_ptr<Helper> helper);
  boost::asio::awaitable<void> stop_service() override;

 private:
  std::shared_ptr<Helper> helper_;
};

}  // namespace orvanta::immutable
