/*
 * Appends timed records of a download's work to one list per kind, and derives a status line, a
 * progress figure and JSON from them. Misc events arrive complete; the other add methods push an
 * open record and return a handle, made of a shared pointer to the status and the record's index,
 * which later fills in the outcome. Records are not removed or reordered, so an index stays right
 * for the life of its handle. NaN marks a time not known yet and a success of -1 an open outcome;
 * the JSON methods turn both into null.
 */
#include "orvanta/immutable/downloader/status.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <set>

namespace orvanta::immutable::downloader {

namespace {

// Numbers the statuses of the whole process from 0 up; atomic, so two created on different threads
// still get different numbers.
std::atomic<int> next_counter{0};

// NaN compares unequal even to itself, so testing against NONE with == would never match.
bool known(double t) { return !std::isnan(t); }

JsonValue time_json(double t) { return known(t) ? JsonValue(t) : JsonValue(nullptr); }

JsonValue success_json(int8_t s) { return s < 0 ? JsonValue(nullptr) : JsonValue(s != 0); }

// "segment 3" or "segments 1,2".
std::string segments_text(const std::set<uint64_t>& numbers) {
  // The set is sorted and free of duplicates, so requests for 2, 1 and 2 read "segments 1,2".
  // Callers pass a non-empty set; an empty one would leave the text without a number.
  if (numbers.size() == 1) return fmt::format("segment {}", *numbers.begin());
  return fmt::format("segments {}", fmt::join(numbers, ","));
}

}  // namespace

// --- handles -------------------------------------------------------------------

void ReadEventHandle::update(uint64_t bytes_returned, double decrypt_time,
                             double paused_time) const {
  // The handle must come from add_read_event, since a default-constructed one has no status to
  // reach through. at() throws std::out_of_range on a bad index.
  auto& e = status_->read_events_.at(index_);
  e.bytes_returned += bytes_returned;
  e.decrypt_time += decrypt_time;
  e.paused_time += paused_time;
}

// Reads carry no success flag, so this sets the finish time itself instead of going through
// close(). From here on the read no longer counts in get_progress or get_active.
void ReadEventHandle::finished(double when) const {
  status_->read_events_.at(index_).finish_time = when;
  status_->finished_at(when);
}

void SegmentEventHandle::activate(double when) const {
  auto& e = status_->segment_events_.at(index_);
  // After activate(5), activate(8) leaves 5. Neither deliver nor error sets this time, so a
  // segment closed without activation keeps it unknown.
  if (!known(e.active_time)) e.active_time = when;
}

void SegmentEventHandle::deliver(double when, uint64_t segment_start, uint64_t segment_length,
                                 double decode_time) const {
  auto& e = status_->segment_events_.at(index_);
  e.finish_time = when;
  e.segment_start = segment_start;
  e.segment_length = segment_length;
  e.decode_time = decode_time;
  status_->close(e, when, true);
}

void SegmentEventHandle::error(double when) const {
  status_->close(status_->segment_events_.at(index_), when, false);
}

// An empty `shnums` is a successful answer too; it is kept apart from a failed or open query by
// the success flag, not by the list.
void DyhbEventHandle::finished(std::vector<int> shnums, double when) const {
  auto& e = status_->dyhb_requests_.at(index_);
  e.response_shnums = std::move(shnums);
  status_->close(e, when, true);
}

void DyhbEventHandle::error(double when) const {
  status_->close(status_->dyhb_requests_.at(index_), when, false);
}

// `received` is not compared with the length asked for: 30 bytes for a request of 32 still closes
// as a success.
void BlockRequestHandle::finished(uint64_t received, double when) const {
  auto& e = status_->block_requests_.at(index_);
  e.response_length = received;
  status_->close(e, when, true);
}

void BlockRequestHandle::error(double when) const {
  status_->close(status_->block_requests_.at(index_), when, false);
}

// --- the record ------------------------------------------------------------------

std::string_view DownloadStatus::misc_name(Misc what) {
  switch (what) {
    case Misc::satisfy:
      return "satisfy";
    case Misc::desire:
      return "desire";
    case Misc::checkdis:
      return "checkdis";
    case Misc::decode:
      return "decode";
    case Misc::CThash:
      return "CThash";
    case Misc::process_block:
      return "process_block";
    case Misc::AES:
      return "AES";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

DownloadStatus::DownloadStatus(StorageIndex storage_index, uint64_t size)
    : counter_(next_counter++), storage_index_(std::move(storage_index)), size_(size) {}

// std::make_shared cannot call the private constructor, hence the plain new. A shared_ptr has to
// own the object because the add methods that return handles call shared_from_this.
std::shared_ptr<DownloadStatus> DownloadStatus::create(StorageIndex storage_index, uint64_t size) {
  return std::shared_ptr<DownloadStatus>(new DownloadStatus(std::move(storage_index), size));
}

void DownloadStatus::started_at(double when) {
  // The first call wins, not the smallest time: 7 followed by 5 leaves 7.
  if (!known(first_timestamp_)) first_timestamp_ = when;
}

void DownloadStatus::finished_at(double when) {
  // Comparing with NaN gives false, so without the known() test the first time would never be
  // stored. After that the latest time wins in whatever order calls come: 9 then 8 leaves 9.
  if (!known(last_timestamp_) || when > last_timestamp_) last_timestamp_ = when;
}

// Servers A, B and A again get 0, 1 and 0. Records keep these numbers, so entries of servers_ must
// not be removed or reordered.
uint32_t DownloadStatus::server_number(const ServerPtr& server) {
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (servers_[i] == server) return static_cast<uint32_t>(i);
  }
  servers_.push_back(server);
  return static_cast<uint32_t>(servers_.size() - 1);
}

ReadEventHandle DownloadStatus::add_read_event(uint64_t start, uint64_t length, double when) {
  started_at(when);
  read_events_.push_back(ReadEvent{.start = start, .length = length, .start_time = when});
  // The index is taken after the push, hence the minus one. The handle shares ownership, so the
  // status outlives its last handle.
  return {shared_from_this(), read_events_.size() - 1};
}

// Asking for the same segment twice makes two records, each closed through its own handle.
SegmentEventHandle DownloadStatus::add_segment_request(uint64_t segnum, double when) {
  started_at(when);
  segment_events_.push_back(SegmentEvent{.segment_number = segnum, .start_time = when});
  return {shared_from_this(), segment_events_.size() - 1};
}

// Does not call started_at, so a query alone leaves the first timestamp unset, though its end
// still moves the last one through close().
DyhbEventHandle DownloadStatus::add_dyhb_request(ServerPtr server, double when) {
  DyhbRequest r;
  r.server = server_number(server);
  r.start_time = when;
  dyhb_requests_.push_back(std::move(r));
  return {shared_from_this(), dyhb_requests_.size() - 1};
}

BlockRequestHandle DownloadStatus::add_block_request(ServerPtr server, ShareNum shnum,
                                                     uint64_t start, uint64_t length, double when) {
  block_requests_.push_back(BlockRequest{.server = server_number(server),
                                         .shnum = shnum.value(),
                                         .start = start,
                                         .length = length,
                                         .start_time = when});
  return {shared_from_this(), block_requests_.size() - 1};
}

// Called once the step is over, so there is no handle to return. Only `finish` touches the overall
// time range.
void DownloadStatus::add_misc_event(Misc what, double start, double finish) {
  misc_events_.push_back(MiscEvent{.what = what, .start_time = start, .finish_time = finish});
  finished_at(finish);
}

double DownloadStatus::get_started() const {
  return known(first_timestamp_) ? first_timestamp_ : 0.0;
}

std::optional<double> DownloadStatus::first_timestamp() const {
  if (!known(first_timestamp_)) return std::nullopt;
  return first_timestamp_;
}

std::optional<double> DownloadStatus::last_timestamp() const {
  if (!known(last_timestamp_)) return std::nullopt;
  return last_timestamp_;
}

std::string DownloadStatus::get_status() const {
  std::set<uint64_t> fetching;
  std::set<uint64_t> failed;
  for (const auto& e : segment_events_) {
    // A segment that failed and was asked for again is in both sets, and a failure stays listed
    // even after a later request for that segment succeeds.
    if (e.success < 0) fetching.insert(e.segment_number);
    if (e.success == 0) failed.insert(e.segment_number);
  }
  std::string s = fetching.empty() ? "idle" : "fetching " + segments_text(fetching);
  if (!failed.empty()) s += "; errors on " + segments_text(failed);
  return s;
}

double DownloadStatus::get_progress() const {
  if (read_events_.empty()) return 0.0;
  uint64_t asked = 0;
  uint64_t returned = 0;
  for (const auto& e : read_events_) {
    // Finished reads leave both sums. With 50 of 100 and 150 of 300 bytes returned the result is
    // 200/400; once the first read finishes it is 150/300.
    if (known(e.finish_time)) continue;
    asked += e.length;
    returned += e.bytes_returned;
  }
  // Also avoids dividing by zero when the only unfinished reads have length 0.
  if (asked == 0) return 1.0;
  return static_cast<double>(returned) / static_cast<double>(asked);
}

// Only reads count here; an open segment, query or block request does not make the download
// active.
bool DownloadStatus::get_active() const {
  for (const auto& e : read_events_) {
    if (!known(e.finish_time)) return true;
  }
  return false;
}

JsonValue DownloadStatus::read_events_json() const {
  JsonValue out = JsonValue::array();
  for (const auto& e : read_events_) {
    // decrypt_time and paused_time are sums starting at 0, so they are written as plain numbers
    // and are not null for an open read.
    out.push_back({{"start", e.start},
                   {"length", e.length},
                   {"start_time", time_json(e.start_time)},
                   {"finish_time", time_json(e.finish_time)},
                   {"bytes_returned", e.bytes_returned},
                   {"decrypt_time", e.decrypt_time},
                   {"paused_time", e.paused_time}});
  }
  return out;
}

JsonValue DownloadStatus::segment_events_json() const {
  JsonValue out = JsonValue::array();
  for (const auto& e : segment_events_) {
    // 0 is a real segment start, so null is needed to tell an open or failed segment from one
    // delivered at offset 0.
    const bool delivered = e.success == 1;
    out.push_back(
        {{"segment_number", e.segment_number},
         {"start_time", time_json(e.start_time)},
         {"active_time", time_json(e.active_time)},
         {"finish_time", time_json(e.finish_time)},
         {"success", success_json(e.success)},
         {"decode_time", time_json(e.decode_time)},
         {"segment_start", delivered ? JsonValue(e.segment_start) : JsonValue(nullptr)},
         {"segment_length", delivered ? JsonValue(e.segment_length) : JsonValue(nullptr)}});
  }
  return out;
}

JsonValue DownloadStatus::dyhb_requests_json() const {
  JsonValue out = JsonValue::array();
  for (const auto& e : dyhb_requests_) {
    // The unchecked index holds because e.server came from server_number and servers_ only grows.
    out.push_back(
        {{"server", servers_[e.server]->get_longname()},
         {"start_time", time_json(e.start_time)},
         {"success", success_json(e.success)},
         {"response_shnums", e.success == 1 ? JsonValue(e.response_shnums) : JsonValue(nullptr)},
         {"finish_time", time_json(e.finish_time)}});
  }
  return out;
}

JsonValue DownloadStatus::block_requests_json() const {
  JsonValue out = JsonValue::array();
  for (const auto& e : block_requests_) {
    out.push_back(
        {{"server", servers_[e.server]->get_longname()},
         {"shnum", e.shnum},
         {"start", e.start},
         {"length", e.length},
         {"start_time", time_json(e.start_time)},
         {"finish_time", time_json(e.finish_time)},
         {"success", success_json(e.success)},
         {"response_length", e.success == 1 ? JsonValue(e.response_length) : JsonValue(nullptr)}});
  }
  return out;
}

JsonValue DownloadStatus::misc_events_json() const {
  JsonValue out = JsonValue::array();
  for (const auto& e : misc_events_) {
    out.push_back({{"what", std::string(misc_name(e.what))},
                   {"start_time", time_json(e.start_time)},
                   {"finish_time", time_json(e.finish_time)}});
  }
  return out;
}

}  // namespace orvanta::immutable::downloader
