/*
 * Tests the introducer's root page through requests against a page site, with plain vectors in
 * place of a running service. The fixture builds the root once per test, and each test then fills
 * the vectors and checks the JSON or HTML that comes back.
 */
#include "orvanta/web/introducer_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/introducer/server.h"
#include "orvanta/web/page_test_support.h"

namespace orvanta::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

introducer::AnnouncementDescriptor announcement(std::string nickname, std::string serverid) {
  introducer::AnnouncementDescriptor a;
  a.when = 1700000000;
  a.service_name = "storage";
  a.nickname = std::move(nickname);
  a.serverid = std::move(serverid);
  a.version = "quarn-vesk/1.19.0";
  // The second hint contains markup characters, so that the page test can see them escaped.
  a.connection_hints = {"tcp:127.0.0.1:1", "tcp:<b>:2"};
  return a;
}

introducer::SubscriberDescriptor subscriber(std::string nickname) {
  introducer::SubscriberDescriptor sub;
  sub.service_name = "storage";
  sub.nickname = std::move(nickname);
  sub.remote_address = "127.0.0.1:5555";
  sub.tubid = "subtub";
  sub.version = "quarn-vesk/1.19.0";
  return sub;
}

// The view's closures return copies of the fixture's vectors at call time, so records assigned
// after the root was built still show up in the next fetch. The clock is fixed, which keeps the
// rendered time the same on every run.
class IntroducerPage : public ::testing::Test, public testing::PageSite {
 protected:
  IntroducerPage() {
    IntroducerView view;
    view.announcements = [this] { return announcements; };
    view.subscribers = [this] { return subscribers; };
    auto page = make_introducer_root(view, "introducerid", [] { return 1700000100.0; });
    root = page;
  }
  std::vector<introducer::AnnouncementDescriptor> announcements;
  std::vector<introducer::SubscriberDescriptor> subscribers;
};

TEST_F(IntroducerPage, SummariesCountByService) {
  // With no records the raw text is compared, fixing key order, indent and final newline; the
  // filled case compares parsed values only.
  EXPECT_EQ(fetch("/?t=json").body,
            "{\n \"subscription_summary\": {},\n \"announcement_summary\": {}\n}\n");
  announcements = {announcement("b", "v0-b"), announcement("a", "v0-a")};
  subscribers = {subscriber("client")};
  EXPECT_EQ(fetch_json("/?t=json"), JsonValue::parse(R"({"subscription_summary": {"storage": 1},
                                 "announcement_summary": {"storage": 2}})"));
}

TEST_F(IntroducerPage, PageListsAnnouncementsAndSubscribers) {
  // Given in reverse order of nickname, so the position check below passes only if the page sorts
  // them. The nicknames carry tags that must not reach the body unescaped.
  announcements = {announcement("zed <i>", "v0-z"), announcement("alpha", "v0-a")};
  subscribers = {subscriber("<script>x</script>")};
  // Both the path with a slash and the empty one must reach the root, and a POST is answered with
  // the page as well.
  for (const char* path : {"/", ""}) {
    Answer a = fetch(path, {"-X", "POST"});
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_THAT(a.body, HasSubstr("Announcement Summary: storage: 2"));
    EXPECT_THAT(a.body, HasSubstr("Subscription Summary: storage: 1"));
    EXPECT_THAT(a.body, HasSubstr("connection hints: tcp:127.0.0.1:1 tcp:&lt;b&gt;:2"));
    EXPECT_THAT(a.body, HasSubstr("127.0.0.1:5555"));
    EXPECT_THAT(a.body, Not(HasSubstr("<script>")));
    EXPECT_THAT(a.body, Not(HasSubstr("<i>")));
    // Sorted by service name and nickname.
    EXPECT_LT(a.body.find("alpha"), a.body.find("zed"));
  }
  // A packaged static file must be found as a child of the root.
  EXPECT_EQ(fetch("/quarn.css").status, 200);
}

}  // namespace
}  // namespace orvanta::web
