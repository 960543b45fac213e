/*
 * Tests the download status through its public methods: records are added, closed through their
 * handles or left open, and the derived text, progress, timestamps and JSON are compared with
 * fixed values. Times are small literal numbers passed in by hand, so no clock is involved. Only
 * the JSON test needs a grid, to have a server record with a long name.
 */
#include "orvanta/immutable/downloader/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/testing/grid.h"

namespace orvanta::immutable::downloader {
namespace {

using ::testing::ElementsAre;

const StorageIndex kSI(Bytes(16, 's'));

// Keeps the order in which the record yields its keys. The ElementsAre checks below therefore pin
// the order of the keys as well as their names.
std::vector<std::string> keys(const JsonValue& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

TEST(DownloadStatus, StatusTextNamesFetchingAndFailedSegments) {
  // Segments in `open` are requested and left so, those in `delivered` and `failed` are closed
  // with that outcome.
  struct Case {
    std::vector<int> open, delivered, failed;
    const char* text;
  };
  // The third row covers sorting and duplicates, as 2, 1, 2 becomes "1,2", and shows that the
  // delivered segment 0 is not named. The last row gives the failures out of order for the same
  // reason.
  const std::vector<Case> cases = {
      {{}, {}, {}, "idle"},
      {{3}, {}, {}, "fetching segment 3"},
      {{2, 1, 2}, {0}, {}, "fetching segments 1,2"},
      {{}, {0}, {4}, "idle; errors on segment 4"},
      {{5}, {}, {7, 6}, "fetching segment 5; errors on segments 6,7"},
  };
  for (const auto& c : cases) {
    auto ds = DownloadStatus::create(kSI, 100);
    // The returned handle is dropped at once; that does not close the record, so the segment still
    // counts as being fetched.
    for (int s : c.open) ds->add_segment_request(static_cast<uint64_t>(s), 1);
    for (int s : c.delivered)
      ds->add_segment_request(static_cast<uint64_t>(s), 1).deliver(2, 0, 1, 0);
    for (int s : c.failed) ds->add_segment_request(static_cast<uint64_t>(s), 1).error(2);
    EXPECT_EQ(ds->get_status(), c.text);
  }
}

TEST(DownloadStatus, ProgressAndActivityFollowTheUnfinishedReads) {
  auto ds = DownloadStatus::create(kSI, 1000);
  EXPECT_EQ(ds->get_progress(), 0.0);
  EXPECT_FALSE(ds->get_active());
  auto a = ds->add_read_event(0, 100, 10);
  auto b = ds->add_read_event(500, 300, 11);
  a.update(50, 0, 0);
  b.update(150, 0.5, 2);
  EXPECT_TRUE(ds->get_active());
  // 50 + 150 bytes returned over 100 + 300 asked.
  EXPECT_EQ(ds->get_progress(), 200.0 / 400.0);
  a.finished(12);
  // `a` ended with half of its bytes returned, and both its figures drop out, leaving those of
  // `b`.
  EXPECT_EQ(ds->get_progress(), 150.0 / 300.0);
  b.finished(13);
  // No read is unfinished now, so the result is 1.0 even though `b` returned 150 of 300 bytes.
  EXPECT_EQ(ds->get_progress(), 1.0);
  EXPECT_FALSE(ds->get_active());
  EXPECT_EQ(ds->read_events()[1].decrypt_time, 0.5);
  EXPECT_EQ(ds->read_events()[1].paused_time, 2.0);
}

TEST(DownloadStatus, TimestampsAndCounters) {
  auto ds = DownloadStatus::create(kSI, 1000);
  auto next = DownloadStatus::create(kSI, 1000);
  // Holds only if no other status is created between the two, since the counter is shared by the
  // process.
  EXPECT_EQ(next->get_counter(), ds->get_counter() + 1);
  EXPECT_FALSE(ds->first_timestamp());
  EXPECT_EQ(ds->get_started(), 0.0);
  // Existence queries neither start the record nor move its end backwards.
  ds->add_dyhb_request(nullptr, 5).finished({}, 9);
  EXPECT_FALSE(ds->first_timestamp());
  ds->add_segment_request(0, 7).error(8);
  // The segment request at 7 is the first event to set the start; the query at 5 did not. The
  // error at 8 comes before the query's end at 9, so the last timestamp stays at 9.
  EXPECT_EQ(ds->first_timestamp(), 7.0);
  EXPECT_EQ(ds->last_timestamp(), 9.0);
  // The step's finish at 12 moves the end, while its start at 10 leaves the first timestamp at 7.
  ds->add_misc_event(DownloadStatus::Misc::AES, 10, 12);
  EXPECT_EQ(ds->last_timestamp(), 12.0);
  EXPECT_EQ(ds->get_started(), 7.0);
  EXPECT_FALSE(ds->using_helper());
  EXPECT_EQ(ds->get_size(), 1000u);
}

TEST(DownloadStatus, RecordsHaveExactlyTheirKeys) {
  testing::TestGrid grid({.servers = 1});
  const ServerPtr server = grid.server_ptr(0);
  auto ds = DownloadStatus::create(kSI, 1000);
  // Left open, so that its finish_time can be checked to be null.
  ds->add_read_event(0, 10, 1);
  ds->add_segment_request(0, 1).deliver(2, 0, 10, 0.25);
  // A second segment without an outcome, to set null values against the delivered one.
  ds->add_segment_request(1, 1);
  ds->add_dyhb_request(server, 1).finished({0, 3}, 2);
  // Asks for 32 bytes and gets 30, so the response_length check cannot pass by reading the
  // requested length.
  ds->add_block_request(server, ShareNum(3), 100, 32, 1).finished(30, 2);
  ds->add_misc_event(DownloadStatus::Misc::CThash, 1, 2);

  const auto reads = ds->read_events_json();
  EXPECT_THAT(keys(reads[0]), ElementsAre("start", "length", "start_time", "finish_time",
                                          "bytes_returned", "decrypt_time", "paused_time"));
  EXPECT_TRUE(reads[0]["finish_time"].is_null());
  const auto segs = ds->segment_events_json();
  EXPECT_THAT(keys(segs[0]),
              ElementsAre("segment_number", "start_time", "active_time", "finish_time", "success",
                          "decode_time", "segment_start", "segment_length"));
  EXPECT_EQ(segs[0]["success"], true);
  EXPECT_EQ(segs[0]["decode_time"], 0.25);
  EXPECT_TRUE(segs[1]["success"].is_null());
  EXPECT_TRUE(segs[1]["segment_length"].is_null());
  const auto dyhb = ds->dyhb_requests_json();
  EXPECT_THAT(keys(dyhb[0]),
              ElementsAre("server", "start_time", "success", "response_shnums", "finish_time"));
  EXPECT_EQ(dyhb[0]["server"], server->get_longname());
  EXPECT_EQ(dyhb[0]["response_shnums"], JsonValue::array({0, 3}));
  const auto blocks = ds->block_requests_json();
  EXPECT_THAT(keys(blocks[0]), ElementsAre("server", "shnum", "start", "length", "start_time",
                                           "finish_time", "success", "response_length"));
  EXPECT_EQ(blocks[0]["response_length"], 30);
  const auto misc = ds->misc_events_json();
  EXPECT_THAT(keys(misc[0]), ElementsAre("what", "start_time", "finish_time"));
  EXPECT_EQ(misc[0]["what"], "CThash");
}

}  // namespace
}  // namespace orvanta::immutable::downloader
