// The download status of one file node: what every read, segment, existence
// query, block request and engine step did and when, for the status pages'
// timeline.
//
//   auto ds = DownloadStatus::create(storage_index, size);
//   auto ev = ds->add_read_event(0, 1000, clock.now());
//   ev.update(500, 0, 0);
//   ev.finished(clock.now());
//
// Records are kept compactly (a server is stored once and referred to by
// number), so a large file costs a small constant per segment. Times are
// seconds since the epoch; a value not known yet is none.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/interfaces.h"

namespace orvanta::immutable::downloader {

class DownloadStatus;

// One read, as the engine and the decrypting consumer above it update it.
class ReadEventHandle {
 public:
  ReadEventHandle() = default;
  ReadEventHandle(std::shared_ptr<DownloadStatus> status, size_t index)
      : status_(std::move(status)), index_(index) {}
  // Each argument is added to the figure so far.
  void update(uint64_t bytes_returned, double decrypt_time, double paused_time) const;
  void finished(double when) const;
  explicit operator bool() const { return status_ != nullptr; }

 private:
  std::shared_ptr<DownloadStatus> status_;
  size_t index_ = 0;
};

// One segment request.
class SegmentEventHandle {
 public:
  SegmentEventHandle() = default;
  SegmentEventHandle(std::shared_ptr<DownloadStatus> status, size_t index)
      : status_(std::move(status)), index_(index) {}
  // Only the first activation counts.
  void activate(double when) const;
  void deliver(double when, uint64_t segment_start, uint64_t segment_length,
               double decode_time) const;
  void error(double when) const;

 private:
  std::shared_ptr<DownloadStatus> status_;
  size_t index_ = 0;
};

// One existence query.
class DyhbEventHandle {
 public:
  DyhbEventHandle() = default;
  DyhbEventHandle(std::shared_ptr<DownloadStatus> status, size_t index)
      : status_(std::move(status)), index_(index) {}
  void finished(std::vector<int> shnums, double when) const;
  void error(double when) const;

 private:
  std::shared_ptr<DownloadStatus> status_;
  size_t index_ = 0;
};

// One remote read of share bytes.
class BlockRequestHandle {
 public:
  BlockRequestHandle() = default;
  BlockRequestHandle(std::shared_ptr<DownloadStatus> status, size_t index)
      : status_(std::move(status)), index_(index) {}
  void finished(uint64_t received, double when) const;
  void error(double when) const;

 private:
  std::shared_ptr<DownloadStatus> status_;
  size_t index_ = 0;
};

class DownloadStatus final : public IDownloadStatus,
                             public std::enable_shared_from_this<DownloadStatus> {
 public:
  // The steps recorded as misc events.
  enum class Misc : uint8_t { satisfy, desire, checkdis, decode, CThash, process_block, AES };
  static std::string_view misc_name(Misc what);

  static constexpr double NONE = std::numeric_limits<double>::quiet_NaN();

  struct ReadEvent {
    uint64_t start = 0;
    uint64_t length = 0;
    double start_time = NONE;
    double finish_time = NONE;
    uint64_t bytes_returned = 0;
    double decrypt_time = 0;
    double paused_time = 0;
  };
  struct SegmentEvent {
    uint64_t segment_number = 0;
    double start_time = NONE;
    double active_time = NONE;
    double finish_time = NONE;
    double decode_time = NONE;
    uint64_t segment_start = 0;  // with segment_length, meaningful once delivered
    uint64_t segment_length = 0;
    int8_t success = -1;  // -1 none, 0 false, 1 true
  };
  struct DyhbRequest {
    uint32_t server = 0;  // see server()
    int8_t success = -1;
    double start_time = NONE;
    double finish_time = NONE;
    std::vector<int> response_shnums;  // meaningful once finished
  };
  struct BlockRequest {
    uint32_t server = 0;
    int32_t shnum = 0;
    int8_t success = -1;
    uint64_t start = 0;
    uint64_t length = 0;
    double start_time = NONE;
    double finish_time = NONE;
    uint64_t response_length = 0;  // meaningful once finished
  };
  struct MiscEvent {
    Misc what = Misc::satisfy;
    double start_time = NONE;
    double finish_time = NONE;
  };

  // `size` and the storage index are the file's.
  static std::shared_ptr<DownloadStatus> create(StorageIndex storage_index, uint64_t size);

  ReadEventHandle add_read_event(uint64_t start, uint64_t length, double when);
  SegmentEventHandle add_segment_request(uint64_t segnum, double when);
  DyhbEventHandle add_dyhb_request(ServerPtr server, double when);
  BlockRequestHandle add_block_request(ServerPtr server, ShareNum shnum, uint64_t start,
                                       uint64_t length, double when);
  void add_misc_event(Misc what, double start, double finish);

  // The status contract.
  int get_counter() const override { return counter_; }
  std::optional<StorageIndex> get_storage_index() const override { return storage_index_; }
  std::optional<uint64_t> get_size() const override { return size_; }
  bool using_helper() const override { return false; }
  // The first timestamp, 0.0 before any event.
  double get_started() const override;
  // Download statuses carry no results.
  std::nullptr_t get_results() const { return nullptr; }
  // "fetching segment 3", "fetching segments 1,2" or "idle", followed by
  // "; errors on segment 4" (or "segments ...") when segments failed.
  std::string get_status() const override;
  // Bytes returned over bytes asked for the unfinished reads; 1.0 when none
  // is unfinished, 0.0 before any read.
  double get_progress() const override;
  // Whether any read is unfinished.
  bool get_active() const override;

  std::optional<double> first_timestamp() const;
  std::optional<double> last_timestamp() const;

  const std::deque<ReadEvent>& read_events() const { return read_events_; }
  const std::deque<SegmentEvent>& segment_events() const { return segment_events_; }
  const std::deque<DyhbRequest>& dyhb_requests() const { return dyhb_requests_; }
  const std::deque<BlockRequest>& block_requests() const { return block_requests_; }
  const std::deque<MiscEvent>& misc_events() const { return misc_events_; }
  // The server record that events refer to by number.
  const ServerPtr& server(uint32_t number) const { return servers_.at(number); }

  // The lists as JSON objects with exactly the keys of the status pages:
  // read_events: start, length, start_time, finish_time, bytes_returned,
  //   decrypt_time, paused_time;
  // segment_events: segment_number, start_time, active_time, finish_time,
  //   success, decode_time, segment_start, segment_length;
  // dyhb_requests: server, start_time, success, response_shnums, finish_time;
  // block_requests: server, shnum, start, length, start_time, finish_time,
  //   success, response_length;
  // misc_events: what, start_time, finish_time.
  // Values not known yet are null; a server is its long name.
  JsonValue read_events_json() const;
  JsonValue segment_events_json() const;
  JsonValue dyhb_requests_json() const;
  JsonValue block_requests_json() const;
  JsonValue misc_events_json() const;

 private:
  friend class ReadEventHandle;
  friend class SegmentEventHandle;
  friend class DyhbEventHandle;
  friend class BlockRequestHandle;

  DownloadStatus(StorageIndex storage_index, uint64_t size);
  void started_at(double when);
  void finished_at(double when);
  template <typename Record>
  void close(Record& e, double when, bool success) {
    e.finish_time = when;
    e.success = success ? 1 : 0;
    finished_at(when);
  }
  uint32_t server_number(const ServerPtr& server);

  int counter_;
  StorageIndex storage_index_;
  uint64_t size_;
  double first_timestamp_ = NONE;
  double last_timestamp_ = NONE;
  std::vector<ServerPtr> servers_;
  std::deque<ReadEvent> read_events_;
  std::deque<SegmentEvent> segment_events_;
  std::deque<DyhbRequest> dyhb_requests_;
  std::deque<BlockRequest> block_requests_;
  std::deque<MiscEvent> misc_events_;
};

}  // namespace orvanta::immutable::downloader
