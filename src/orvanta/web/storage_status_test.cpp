/*
 * Checks the storage page in two ways: through a mounted site, with no server and with a fresh
 * one, and by calling the text functions directly on handwritten JSON. The page tests mount the
 * resource before they fetch it. The page's time is fixed and the server's files go to a temporary
 * directory, so no test relies on the wall clock or on an earlier run.
 */
#include "orvanta/web/storage_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/storage/server.h"
#include "orvanta/web/page_test_support.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::web {
namespace {

using ::testing::HasSubstr;

class StoragePage : public ::testing::Test, public testing::PageSite {
 protected:
  // The angle brackets in the nickname are there to show that the page escapes it. The callback
  // holds the shared pointer, so the server lives as long as the mounted resource.
  void mount(std::shared_ptr<storage::StorageServer> server) {
    root->put_child("storage", make_storage_status([server] { return server; }, "store <1>",
                                                   [] { return 1700000000.0; }));
  }
  // A node id of twenty equal bytes lets the test work out the base32 text it expects on the page.
  std::shared_ptr<storage::StorageServer> make_server(storage::ExpirationSettings expiration) {
    storage::StorageServerOptions o;
    o.expiration = std::move(expiration);
    return storage::StorageServer::create((tmp.path() / "storage").string(), Nodeid(Bytes(20, 7)),
                                          clock, std::move(o));
  }
  platform::testing::TempDir tmp;
};

// Having no server is a normal answer, not an error: the status stays 200 and the JSON is an empty
// object with its newline.
TEST_F(StoragePage, WithoutAStorageServer) {
  mount(nullptr);
  Answer html = fetch("/storage");
  EXPECT_EQ(html.status, 200);
  EXPECT_THAT(html.body, HasSubstr("<h1>No Storage Server Running</h1>"));
  EXPECT_EQ(fetch("/storage?t=json").body, "{}\n");
}

// The JSON is fetched with POST to show that it is served for that method too. A fresh server has
// no finished bucket count, and the default expiration settings give the "age" mode without an
// override, hence the "expire naturally" sentence.
TEST_F(StoragePage, ARunningServer) {
  auto server = make_server({});
  mount(server);
  Answer json = fetch("/storage?t=json", {"-X", "POST"});
  EXPECT_EQ(json.content_type, "text/plain");
  JsonValue j = util::jsonutil::loads(json.body);
  for (const char* key : {"stats", "bucket-counter", "lease-checker", "lease-checker-progress"})
    EXPECT_TRUE(j.contains(key)) << key;
  EXPECT_EQ(j["stats"]["storage_server.accepting_immutable_shares"], 1);

  std::string page = fetch("/storage").body;
  EXPECT_THAT(page, HasSubstr("store &lt;1&gt;"));
  EXPECT_THAT(page, HasSubstr(to_text(util::b2a(Bytes(20, 7)))));
  EXPECT_THAT(page, HasSubstr("Accepting new shares: Yes"));
  EXPECT_THAT(page, HasSubstr("Total buckets: Not computed yet"));
  EXPECT_THAT(page, HasSubstr("Disabled: scan-only mode, no leases will be removed"));
  EXPECT_THAT(page, HasSubstr("Leases will expire naturally, probably 31 days after creation or "
                              "renewal. The following sharetypes will be expired: immutable "
                              "mutable."));
}

// The cases cover all optional parts present, a running crawl with null estimates, and a waiting
// crawler. The ETA of 30.7 is cut to 30, not rounded up.
TEST(StorageTexts, CrawlerProgress) {
  struct Case {
    const char* progress;
    const char* text;
  };
  for (const Case& c : {
           Case{R"({"cycle-in-progress": true, "cycle-complete-percentage": 12.5,
                   "estimated-cycle-complete-time-left": 30.7, "remaining-sleep-time": 5,
                   "estimated-time-per-cycle": 3600})",
                "Current crawl 12.5% complete (ETA 30s) (next work in 5 seconds) "
                "(estimated cycle time 60 minutes)"},
           Case{R"({"cycle-in-progress": true, "cycle-complete-percentage": 0.0,
                   "estimated-cycle-complete-time-left": null, "remaining-sleep-time": 5,
                   "estimated-time-per-cycle": null})",
                "Current crawl 0.0% complete (next work in 5 seconds)"},
           Case{R"({"cycle-in-progress": false, "next-crawl-time": 10,
                   "remaining-wait-time": 120, "estimated-time-per-cycle": null})",
                "Next crawl in 2 minutes"},
       })
    EXPECT_EQ(crawler_progress_text(JsonValue::parse(c.progress)), c.text) << c.progress;
}

// An empty object must give "?" for every count rather than zeros.
TEST(StorageTexts, RecoveredSpaceAndModes) {
  JsonValue sr = JsonValue::parse(R"({"actual-shares": 3, "actual-buckets": 2,
      "actual-buckets-mutable": 1, "actual-buckets-immutable": 1, "actual-diskbytes": 2000,
      "actual-diskbytes-mutable": 1000, "actual-diskbytes-immutable": 1000})");
  EXPECT_EQ(recovered_text(sr, "actual"),
            "3 shares, 2 buckets (1 mutable / 1 immutable), 2.00 kB (1000 B / 1000 B)");
  EXPECT_EQ(recovered_text(JsonValue::object(), "original"),
            "? shares, ? buckets (? mutable / ? immutable), ? (? / ?)");

  struct Case {
    const char* mode;
    const char* text;
  };
  // The second case lists the share types out of order to pin down the sorting, and its cutoff
  // falls exactly on midnight UTC.
  for (const Case& c : {
           Case{R"(["age", 86400, null, ["mutable"]])",
                "Leases created or last renewed more than 24 hours ago will be considered "
                "expired. The following sharetypes will be expired: mutable."},
           Case{R"(["cutoff-date", null, 1237334400, ["mutable", "immutable"]])",
                "Leases created or last renewed before 2009-03-18 00:00:00 (18-Mar-2009) UTC "
                "will be considered expired. The following sharetypes will be expired: "
                "immutable mutable."},
       })
    EXPECT_EQ(lease_expiration_mode_text(JsonValue::parse(c.mode)), c.text) << c.mode;
}

}  // namespace
}  // namespace orvanta::web
