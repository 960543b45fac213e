/*
 * These tests serve the status, helper and statistics pages from a local site, fetch them over
 * HTTP and compare status codes, content types and text. The fixture hands its history and
 * statistics objects to the pages by shared pointer, so a record added after construction still
 * shows up in the next fetch. The usual path is to build operation records with fixed times,
 * register them in the history, then fetch the list or a page addressed by the record's counter.
 * The JSON and OpenMetrics helpers are also called directly, without a site.
 */
#include "orvanta/web/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "orvanta/immutable/downloader/status.h"
#include "orvanta/immutable/upload_status.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/mutable/retrieve.h"
#include "orvanta/mutable/servermap.h"
#include "orvanta/stats.h"
#include "orvanta/web/page_test_support.h"

namespace orvanta::web {
namespace {

using immutable::downloader::DownloadStatus;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Sixteen bytes; the expected texts below get its printed form from si_b2a instead of spelling it
// out.
const StorageIndex kSI(Bytes("0123456789abcdef"));

// Base classes are constructed first, then history and stats, and the constructor body runs last.
// So both pointers are already set when the pages take them, although they are declared further
// down.
class StatusPages : public ::testing::Test, public testing::PageSite {
 protected:
  StatusPages() {
    root->put_child("status", make_status(history));
    // A null pointer makes an empty std::function, which the helper page has to accept as "no
    // helper" instead of calling it.
    root->put_child("helper_status", make_helper_status(nullptr));
    root->put_child("statistics", make_statistics(stats));
  }

  // An active upload of 1000 bytes, part way through.
  std::shared_ptr<immutable::UploadStatus> add_pushing_upload() {
    // The start time is in seconds since the epoch: 400 is 6 minutes 40 seconds, which the list
    // page shows as 00:06:40.
    auto up = std::make_shared<immutable::UploadStatus>(400.0);
    up->set_storage_index(kSI);
    up->set_size(1000);
    // The angle brackets must come out escaped in HTML but unchanged in JSON, and tests below
    // check both.
    up->set_status("pushing <shares>");
    // The index picks the stage: 0 is hashing, 1 ciphertext, 2 encode and push. Stage 1 is left
    // alone, so it is reported as 0.0.
    up->set_progress(0, 1.0);
    up->set_progress(2, 0.25);
    history->add_upload(up);
    return up;
  }

  std::shared_ptr<History> history = std::make_shared<History>();
  std::shared_ptr<StatsProvider> stats = std::make_shared<StatsProvider>(clock, [] { return 0.0; });
};

// The empty lists stay on one line as [], with an indent of one space and a final newline. The
// list page answers both with and without the trailing slash.
TEST_F(StatusPages, AnEmptyHistoryListsNothing) {
  Answer a = fetch("/status?t=json");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, "{\n \"active\": [],\n \"recent\": []\n}\n");
  EXPECT_THAT(fetch("/status").body, HasSubstr("No active operations"));
  EXPECT_THAT(fetch("/status/").body, HasSubstr("No recent operations"));
}

// One active and five finished operations of differing kinds are registered out of time order, so
// the list can't pass by keeping insertion order.
TEST_F(StatusPages, EveryKindIsListedAndHasItsPage) {
  auto up = add_pushing_upload();
  auto helper_up = std::make_shared<immutable::UploadStatus>(100.0);
  helper_up->set_helper(true);
  // Clearing the active flag is what moves a record to the recent list; the upload above stays
  // active.
  helper_up->set_active(false);
  history->notify_helper_upload(helper_up);
  auto server = std::make_shared<FakeServer>(Bytes(std::string(20, '\x01')));
  auto down = DownloadStatus::create(kSI, 5000);
  // The download is created without a start time. Its first events are at 200.0, which places it
  // between the publish at 250.0 and the retrieve at 150.0.
  auto read = down->add_read_event(0, 5000, 200.0);
  read.update(5000, 0.01, 0);
  read.finished(201.0);
  down->add_dyhb_request(server, 200.0).finished({0, 3}, 200.5);
  history->add_download(down);
  auto map = std::make_shared<mutable_::UpdateStatus>(300.0);
  map->set_mode("MODE_READ");
  map->set_active(false);
  // The half second appears on the page as "late(500ms)".
  map->add_per_server_time(server, "late", 300.0, 0.5);
  history->notify_mapupdate(map);
  auto pub = std::make_shared<mutable_::PublishStatus>(250.0);
  pub->set_encoding(3, 10);
  pub->set_size(77);
  pub->set_active(false);
  history->notify_publish(pub, 77);
  auto ret = std::make_shared<mutable_::RetrieveStatus>(150.0);
  ret->set_active(false);
  ret->add_problem(server, "it <broke>");
  history->notify_retrieve(ret);

  JsonValue j = fetch_json("/status?t=json");
  // The answer is written without building the value: the same bytes as
  // the value dumped.
  util::jsonutil::DumpOptions o;
  // The indent must match what the page writes. A field added to status_json but not to
  // status_json_text makes this comparison fail.
  o.indent = 1;
  EXPECT_EQ(fetch("/status?t=json").body,
            util::jsonutil::dumps(status_json(*history), true, o) + "\n");
  ASSERT_EQ(j["active"].size(), 1u);
  // The whole object is compared, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(j["active"][0],
            JsonValue::parse(R"({"storage-index-string": ")" + to_text(util::si_b2a(kSI.view())) +
                             R"(", "total-size": 1000, "status": "pushing <shares>",
                              "type": "upload", "progress-hash": 1.0,
                              "progress-ciphertext": 0.0, "progress-encode-push": 0.25})"));
  std::vector<std::string> types;
  for (const auto& item : j["recent"]) types.push_back(item["type"]);
  // Newest first.
  EXPECT_EQ(types,
            (std::vector<std::string>{"mapupdate", "publish", "download", "retrieve", "upload"}));
  EXPECT_EQ(j["recent"][0]["mode"], "MODE_READ");
  EXPECT_EQ(j["recent"][0]["storage-index-string"], nullptr);
  // The read covered 5000 of 5000 bytes.
  EXPECT_EQ(j["recent"][2]["progress"], 1.0);
  // This retrieve was given no size, which is reported as null and not as 0; its page says
  // "(unknown)".
  EXPECT_EQ(j["recent"][3]["total-size"], nullptr);

  // Every row links its own page; the helper's upload is found as up-N.
  std::string list = fetch("/status").body;
  EXPECT_THAT(list, HasSubstr("pushing &lt;shares&gt;"));
  EXPECT_THAT(list, HasSubstr("hash: 100.0%, ciphertext: 0.0%, encode: 25.0%"));
  EXPECT_THAT(list, HasSubstr("mapupdate MODE_READ"));
  std::vector<std::string> pages;
  // The prefix href=" is six characters long, so the path starts at at + 6 and runs up to the
  // closing quote. Links to the style sheet and the welcome page don't match the search text.
  for (size_t at = list.find("href=\"/status/"); at != std::string::npos;
       at = list.find("href=\"/status/", at + 1))
    pages.push_back(list.substr(at + 6, list.find('"', at + 6) - at - 6));
  // One active row plus five recent ones, with a single link per row.
  ASSERT_EQ(pages.size(), 6u);
  struct Page {
    std::string path;
    std::vector<std::string> texts;
  };
  // The expected texts follow from the values set above: progress 0.25 gives 25.0%, and a query
  // sent at 200.0 and answered at 200.5 gives +0.500000s with shares 0,3.
  for (const Page& p : std::vector<Page>{
           {"/status/up-" + std::to_string(up->get_counter()),
            {"Total Size: 1000", "Progress (Encode+Push): 25.0%"}},
           {"/status/up-" + std::to_string(helper_up->get_counter()), {"Helper?: Yes"}},
           {"/status/down-" + std::to_string(down->get_counter()),
            {"DYHB Requests:", "Read Events:", "[0:+5000]", "+0.500000s", "0,3",
             "background-color: #cdc7b2"}},
           {"/status/mapupdate-" + std::to_string(map->get_counter()),
            {"Finished: not yet", "Per-Server Response Times: ", "late(500ms)"}},
           {"/status/publish-" + std::to_string(pub->get_counter()),
            {"Encoding: 3 of 10", "Current Size: 77", "<li>None</li>"}},
           {"/status/retrieve-" + std::to_string(ret->get_counter()),
            {"Current Size: (unknown)", "Server Problems:", "it &lt;broke&gt;"}},
       }) {
    EXPECT_THAT(pages, ::testing::Contains(p.path));
    for (const char* method : {"GET", "POST"}) {
      Answer a = fetch(p.path, {"-X", method});
      EXPECT_EQ(a.status, 200) << p.path << "\n" << a.body;
      for (const auto& t : p.texts) EXPECT_THAT(a.body, HasSubstr(t)) << p.path;
    }
  }
}

// The list page byte for byte: a row per operation on a line of its own,
// the empty list's row only where a list is empty.
TEST_F(StatusPages, TheListPageText) {
  const char* old_tz = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards old_tz
  // is tested only for null, to tell an unset variable from an empty one.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto up = add_pushing_upload();
  // The start time is formatted in local time while the page is built, so the fetch has to come
  // before the time zone is restored.
  const std::string page = fetch("/status").body;
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  // Both tables share this heading; its seven columns match the colspan of the empty list's row.
  const std::string head =
      "<tr><th>Started</th><th>Type</th><th>Storage Index</th><th>Helper?</th><th>Total "
      "Size</th><th>Progress</th><th>Status</th></tr>\n";
  // \xC2\xA0 is a UTF-8 no-break space. The time is a separate literal because a hex escape
  // swallows following hex digits, and "00" would become part of it.
  EXPECT_EQ(page,
            "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quarn - "
            "Recent and Active Operations</title>\n<link href=\"/quarn.css\" rel=\"stylesheet\" "
            "type=\"text/css\"></head>\n<body>\n<h1>Active Operations:</h1>\n<table "
            "class=\"table-headings-top\">\n" +
                head + "<tr class=\"operation\"><td>1970-01-01\xC2\xA0" +
                "00:06:40</td><td>upload</td><td>" + to_text(util::si_b2a(kSI.view())) +
                "</td><td>No</td><td>1000B</td><td>hash: 100.0%, ciphertext: 0.0%, encode: "
                "25.0%</td><td><a href=\"/status/up-" +
                std::to_string(up->get_counter()) +
                "\">pushing &lt;shares&gt;</a></td></tr>\n</table>\n<h1>Recent "
                "Operations:</h1>\n<table class=\"table-headings-top\">\n" +
                head +
                "<tr><td colspan=\"7\">No recent operations!</td></tr>\n</table>\n<div>Return to "
                "the <a href=\"/\">Welcome Page</a></div>\n</body></html>\n");
}

// It overrides nothing, so it matches none of the known kinds and takes the fallback branch of
// marshal_json.
struct OddRecord : IOperationStatus {};

TEST(StatusJson, ARecordOfAnotherKind) {
  JsonValue item = marshal_json(OddRecord());
  EXPECT_EQ(item["type"], "unknown");
  EXPECT_THAT(item["class"].get<std::string>(), HasSubstr("OddRecord"));
  EXPECT_EQ(item["storage-index-string"], nullptr);
}

// A segment needs exactly one dash: none or two give 400. A well-formed segment that finds nothing
// gives 404, including a real upload number under "down", and a number that doesn't parse gives
// 500.
TEST_F(StatusPages, SegmentsThatNameNoOperation) {
  auto up = std::make_shared<immutable::UploadStatus>(1.0);
  history->add_upload(up);
  std::string n = std::to_string(up->get_counter());
  struct Case {
    std::string segment;
    int status;
    std::string text;
  };
  // The error page escapes the segment it names.
  for (const Case& c : std::vector<Case>{
           {"up" + n, 400, "no &#x27;-&#x27; in &#x27;up" + n + "&#x27;"},
           {"up-" + n + "-1", 400, "no &#x27;-&#x27; in &#x27;up-" + n + "-1&#x27;"},
           {"down-" + n, 404, ""},
           {"bogus-" + n, 404, ""},
           {"up-" + std::to_string(up->get_counter() + 1000), 404, ""},
           {"up-x", 500, ""},
       }) {
    Answer a = fetch("/status/" + c.segment, {"-H", "Accept: text/plain"});
    EXPECT_EQ(a.status, c.status) << c.segment;
    // An empty text matches any body, so those rows check just the status code.
    EXPECT_THAT(a.body, HasSubstr(c.text)) << c.segment;
  }
}

// An event takes the lowest row of its server that is free at its start time; an unfinished event
// keeps its row occupied.
TEST_F(StatusPages, DownloadTimelinePacksEventsIntoRows) {
  auto a = std::make_shared<FakeServer>(Bytes(std::string(20, '\x01')));
  auto b = std::make_shared<FakeServer>(Bytes(std::string(20, '\x02')));
  auto ds = DownloadStatus::create(kSI, 100);
  // Server b is asked first on purpose: it gets number 0 although its id sorts after a's.
  ds->add_dyhb_request(b, 9.0).finished({1}, 9.5);
  ds->add_dyhb_request(a, 9.0).finished({0}, 9.6);
  ds->add_block_request(a, ShareNum(0), 0, 10, 10.0).finished(10, 12.0);
  ds->add_block_request(a, ShareNum(0), 10, 10, 11.0).finished(10, 13.0);
  ds->add_block_request(a, ShareNum(0), 20, 10, 14.0).finished(10, 15.0);
  ds->add_block_request(b, ShareNum(1), 0, 10, 10.0);  // still running
  ds->add_block_request(b, ShareNum(1), 10, 10, 16.0).finished(10, 17.0);
  ds->add_segment_request(0, 9.0);
  history->add_download(ds);

  Answer answer = fetch("/status/down-" + std::to_string(ds->get_counter()) + "/event_json");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "text/plain");
  JsonValue j = util::jsonutil::loads(answer.body);
  std::vector<JsonValue> rows;
  for (const auto& e : j["block"]) rows.push_back(e["row"]);
  // The pairs are server group and row. For a, 10-12 takes row 0, 11-13 overlaps it and takes row
  // 1, and 14-15 fits in row 0 again. For b, the open request holds row 0, so 16-17 goes to row 1.
  EXPECT_EQ(rows, (std::vector<JsonValue>{{0, 0}, {0, 1}, {0, 0}, {1, 0}, {1, 1}}));
  // The number of rows used per server group, so a page can reserve the height.
  EXPECT_EQ(j["block_rownums"], JsonValue::parse("[2, 2]"));
  EXPECT_EQ(j["block"][0]["serverid"], a->get_longname());
  EXPECT_FALSE(j["block"][0].contains("server"));
  // Existence queries share one set of rows across servers, so the row is a plain number and not a
  // pair.
  EXPECT_EQ(j["dyhb"][1]["row"], 1);  // the first is still open at 9.0
  EXPECT_EQ(j["segment"][0]["row"], 0);
  // Servers are numbered by their first existence query.
  EXPECT_EQ(j["server_info"][b->get_longname()]["num"], 0);
  EXPECT_EQ(
      j["server_info"][a->get_longname()],
      JsonValue::parse(R"({"num": 1, "color": "#cdc7b2", "short": ")" + a->get_name() + "\"}"));
  EXPECT_EQ(j["num_serverids"], 2);
  // JSON object keys are strings, hence "1" for server number 1.
  EXPECT_EQ(j["serverids"]["1"], a->get_name());
  // The earliest start is 9.0 and the latest finish 17.0; the open requests add no end of their
  // own.
  EXPECT_EQ(j["bounds"], JsonValue::parse(R"({"min": 9.0, "max": 17.0})"));
}

TEST(OpenMetrics, NamesAndValues) {
  struct Case {
    const char* name;
    const char* mangled;
  };
  for (const Case& c : {
           Case{"storage_server.latencies.get.99_9_percentile",
                "storage_server_latencies_get{quantile=\"0.999\"}"},
           Case{"storage_server.latencies.write.01_0_percentile",
                "storage_server_latencies_write{quantile=\"0.010\"}"},
           Case{"cpu_monitor.1min_avg", "cpu_monitor_1min_avg"},
           Case{"a.9_9_percentile", "a_9_9_percentile"},
       })
    EXPECT_EQ(mangle_metric_name(c.name), c.mangled) << c.name;

  EXPECT_EQ(openmetrics_text(JsonValue::object()), "# EOF\n");
  // The counters are given out of order to show that the output is sorted by name. The null
  // statistic must still produce a sample, written as NaN.
  JsonValue stats = JsonValue::parse(R"({"counters": {"b.x": 2, "a.y": 1},
      "stats": {"storage_server.latencies.write.01_0_percentile": null, "load": 0.5}})");
  EXPECT_EQ(openmetrics_text(stats),
            "quarn_counters_a_y 1\n"
            "quarn_counters_b_x 2\n"
            "quarn_stats_load 0.5\n"
            "quarn_stats_storage_server_latencies_write{quantile=\"0.010\"} NaN\n"
            "# EOF\n");
}

TEST_F(StatusPages, StatisticsInEveryFormat) {
  stats->count("uploader.files_uploaded", 2);
  stats->count("uploader.bytes_uploaded", 123456);
  // A counter with a percentile name puts a labelled sample into the live output, so the parser
  // below has a quantile to read.
  stats->count("storage_server.latencies.get.99_9_percentile", 3);

  Answer json = fetch("/statistics?t=json", {"-X", "POST"});
  EXPECT_EQ(json.content_type, "text/plain");
  EXPECT_EQ(util::jsonutil::loads(json.body)["counters"]["uploader.files_uploaded"], 2);
  std::string html = fetch("/statistics").body;
  // The short form uses decimal units: 123456 / 1000 rounds to 123.5kB.
  EXPECT_THAT(html, HasSubstr("2 files / 123456 bytes (123.5kB)"));
  // Counters that were not set are shown as zero.
  EXPECT_THAT(html, HasSubstr("0 files / 0 bytes (0B)"));

  Answer om = fetch("/statistics?t=openmetrics&token=ignored");
  EXPECT_EQ(om.content_type, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  // The text as the OpenMetrics parser of prometheus-client reads it.
  auto [rc, out] = python(R"(
import sys, requests
from prometheus_client.openmetrics.parser import text_string_to_metric_families
body = requests.get(sys.argv[1] + "/statistics?t=openmetrics").text
for family in text_string_to_metric_families(body):
    for s in family.samples:
        print(s.name, sorted(s.labels.items()), s.value)
)");
  // The parser raises an exception on malformed text, which ends the script with a non-zero code;
  // the output is printed to show why.
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("quarn_counters_uploader_files_uploaded [] 2\n"));
  EXPECT_THAT(out,
              HasSubstr("quarn_counters_storage_server_latencies_get [('quantile', '0.999')] 3\n"));
}

// Without a helper the JSON is an empty object and not null or an error, so a client can parse it
// as usual. The PUT gets the HTML page like a GET.
TEST_F(StatusPages, NoHelperRunning) {
  Answer json = fetch("/helper_status?t=json");
  EXPECT_EQ(json.content_type, "text/plain");
  EXPECT_EQ(json.body, "{}\n");
  EXPECT_THAT(fetch("/helper_status", {"-X", "PUT"}).body, HasSubstr("No helper is running"));
}

}  // namespace
}  // namespace orvanta::web
