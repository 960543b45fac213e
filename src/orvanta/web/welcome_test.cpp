/*
 * Fetches the root of a test site and checks the welcome page in both its HTML and JSON forms.
 * Fake brokers, servers and introducer clients hold the state, and the fixture gathers them in one
 * source that both renders copy anew on each request. A test therefore fills or changes that
 * source, fetches, and compares the answer, and may do so again within the same test.
 */
#include "orvanta/web/welcome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/introducer/interfaces.h"
#include "orvanta/stats.h"
#include "orvanta/testing/grid.h"
#include "orvanta/web/page_test_support.h"
#include "platform/cbor/value.h"

namespace orvanta::web {
namespace {

using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;

class FakeBroker : public IStorageBroker {
 public:
  // The storage index and the flag play no part: the answer is the connected servers in the order
  // they were added.
  std::vector<ServerPtr> get_servers_for_psi(const StorageIndex&, bool) const override {
    return get_connected_servers();
  }
  // Filters at call time, so a server whose status changes after it was added moves in or out of
  // this list, while get_known_servers() keeps it. The two lists give the page its "1 of 2 known"
  // counts.
  std::vector<ServerPtr> get_connected_servers() const override {
    std::vector<ServerPtr> out;
    for (const auto& s : servers)
      if (s->is_connected()) out.push_back(s);
    return out;
  }
  std::vector<ServerPtr> get_known_servers() const override {
    return {servers.begin(), servers.end()};
  }
  std::set<ServerId> get_all_serverids() const override {
    std::set<ServerId> ids;
    for (const auto& s : servers) ids.insert(s->get_serverid());
    return ids;
  }
  // Finds no nickname for any id, so the nicknames expected in the answers have to come from the
  // server objects.
  std::optional<std::string> get_nickname_for_serverid(const ServerId&) const override {
    return std::nullopt;
  }
  std::vector<std::shared_ptr<FakeServer>> servers;
};

class FakeIntroducerClient : public introducer::IIntroducerClient {
 public:
  void publish(std::string, JsonValue, const crypto::PrivateKey&) override {}
  void subscribe_to(std::string, AnnouncementCallback) override {}
  // Reads through the status pointer, which starts out null: a test must set it before the client
  // is asked.
  bool connected_to_introducer() const override { return status->connected(); }
  ConnectionStatusPtr connection_status() const override { return status; }
  ConnectionStatusPtr status;
};

// The last argument is one second after `when`, and the JSON form reports it as
// last_received_data: 1000.0 here becomes 1001.0 there. `others` maps a connection hint to its
// status text.
ConnectionStatusPtr connected_status(std::string summary, double when,
                                     std::map<std::string, std::string> others = {}) {
  return std::make_shared<ConnectionStatus>(true, std::move(summary), std::move(others), when,
                                            when + 1);
}

// A version map with an application version and an available space.
platform::cbor::Value version_map(std::string app, uint64_t available_space) {
  platform::cbor::Map m;
  m.emplace_back(platform::cbor::Value(Bytes("application-version")),
                 platform::cbor::Value(Bytes(app)));
  return orvanta::testing::with_protocol_field(platform::cbor::Value::map(std::move(m)),
                                               "available-space"_b,
                                               platform::cbor::Value(available_space));
}

class WelcomePage : public ::testing::Test, public testing::PageSite {
 protected:
  WelcomePage() {
    // The query argument "t" picks the format: "/?t=json" gives the JSON form, and a plain "/"
    // gives the HTML page.
    auto root_json = std::make_shared<MultiFormatResource>("t");
    // Returns a copy of `src` made at the time of the call, which is how changes a test makes
    // between two fetches reach the next answer.
    auto source = [this] { return src; };
    root_json->add_format("json", render_welcome_json(source));
    // A fixed time keeps the rendered page independent of the real clock.
    root_json->add_format("html", render_welcome_html(source, [] { return 2000000000.0; }));
    root->put_child("", root_json);
    src.nickname = "client <one>";
    src.long_nodeid = "v0-abcdef";
    src.tubid = "tubtubtub";
    src.storage_broker = broker;
    src.stats_provider = stats;
  }

  // The id is one letter repeated 52 times after "v0-", so servers in one test need different
  // letters to count as different ids. The broker shares the returned object, so a status or
  // version set on it afterwards shows in the next fetch.
  std::shared_ptr<FakeServer> add_server(char id, std::string nickname) {
    auto s = std::make_shared<FakeServer>(Bytes("v0-" + std::string(52, id)), nickname);
    broker->servers.push_back(s);
    return s;
  }

  // The broker and the stats are built by their initializers before the constructor's body runs,
  // which is why the body can already store them in `src`.
  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
  std::shared_ptr<StatsProvider> stats = std::make_shared<StatsProvider>(clock, [] { return 0.0; });
  WelcomeSource src;
};

// Server 'b' is added before 'a' and expected first, so the list must keep the broker's order and
// not sort by id. The second server shows the form without data: status "unstarted", and null for
// space, version and last_received_data.
TEST_F(WelcomePage, JsonListsEveryKnownServer) {
  auto connected = add_server('b', "one");
  connected->status = connected_status("Connected to 127.0.0.1:1 via tcp", 1000.0);
  connected->version = version_map("quarn-vesk/1.19.0", 12345);
  add_server('a', "not yet");  // no version, no connection yet
  auto ic = std::make_shared<FakeIntroducerClient>();
  ic->status = connected_status("Connected to introducer", 900.0);
  src.introducer_clients = {ic};

  Answer a = fetch("/?t=json");
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  // The final line break is checked on its own because the comparison of parsed values below
  // cannot notice it.
  EXPECT_EQ(a.body.back(), '\n');
  EXPECT_EQ(util::jsonutil::loads(a.body), JsonValue::parse(R"({
    "introducers": {"statuses": ["Connected to introducer"]},
    "servers": [
      {"nodeid": "v0-)" + std::string(52, 'b') + R"(",
       "connection_status": "Connected to 127.0.0.1:1 via tcp", "available_space": 12345,
       "nickname": "one", "version": "quarn-vesk/1.19.0", "last_received_data": 1001.0},
      {"nodeid": "v0-)" + std::string(52, 'a') + R"(",
       "connection_status": "unstarted", "available_space": null,
       "nickname": "not yet", "version": null, "last_received_data": null}]})"));
}

// The answer is written without building the value; its bytes are those of
// the value dumped as JSON answers are, for texts that need escapes too.
TEST_F(WelcomePage, JsonTextIsTheDumpedValue) {
  // Mixes two-byte and four-byte UTF-8 characters, a quote, a backslash, a tab and a byte that is
  // not valid UTF-8, so each kind of escape is compared.
  auto s = add_server('e', "caf\xc3\xa9 \"quoted\" \\ tab\t \xf0\x9f\x98\x80 bad\xff");
  s->status = connected_status("Connected to \n<host>", 1700000000.25);
  // A control character in the version, and an available space of 0, which is a number and not the
  // null of a server without a version.
  s->version = version_map("v\x01", 0);
  add_server('f', "");
  auto ic = std::make_shared<FakeIntroducerClient>();
  ic->status = connected_status("Connected to introducer", 900.0);
  // Keeps the broker at hand, since the inner loop sets src.storage_broker to null and the next
  // pass has to put it back.
  const auto broker = src.storage_broker;
  // Each list empty and not, as the layout around them differs.
  for (bool with_introducers : {true, false}) {
    for (bool with_servers : {true, false}) {
      if (with_introducers)
        src.introducer_clients = {ic, ic};
      else
        src.introducer_clients.clear();
      src.storage_broker = with_servers ? broker : nullptr;
      util::jsonutil::DumpOptions o;
      o.indent = 1;
      // The value dumped with one blank per level plus the line break is the reference. Both the
      // direct writer and the fetched body must match it byte for byte.
      const std::string expected = util::jsonutil::dumps(welcome_json(src), true, o) + "\n";
      EXPECT_EQ(welcome_json_text(src), expected);
      EXPECT_EQ(fetch("/?t=json").body, expected);
    }
  }
}

// The broker is present but holds no server, and no stats producer is registered, so the page has
// to word the absence of each service.
TEST_F(WelcomePage, NoIntroducersAndNoServers) {
  EXPECT_EQ(fetch_json("/?t=json"),
            JsonValue::parse(R"({"introducers": {"statuses": []}, "servers": []})"));
  std::string page = fetch("/").body;
  EXPECT_THAT(page, HasSubstr("No introducers"));
  EXPECT_THAT(page, HasSubstr("No introducers connected"));
  EXPECT_THAT(page, HasSubstr("Not running storage server"));
  EXPECT_THAT(page, HasSubstr("Not running helper"));
  EXPECT_THAT(page, HasSubstr("Connected to 0 of 0 known storage servers"));
}

// Puts markup into the nickname, the status summary, a connection hint with its text, and the
// announced version. It also covers both layouts of hints: "Other hints" for a connected server
// and a list for one still trying to connect.
TEST_F(WelcomePage, PeerTextsAreEscaped) {
  auto evil = add_server('c', "<script>alert(1)</script>");
  evil->status =
      connected_status("Connected to <b>x</b>", 1000.0, {{"tcp:<i>h</i>:1", "failed <u>"}});
  evil->announcement = {{"my-version", "<img src=x>"}};
  auto down = add_server('d', "down");
  // Not connected, and with neither time known: the page must render without them.
  down->status = std::make_shared<ConnectionStatus>(
      false, "Trying to connect", std::map<std::string, std::string>{{"tcp:h:2", "refused"}},
      std::nullopt, std::nullopt);
  // Sent as a POST, so this also shows that the root answers that method with the page.
  std::string page = fetch("/", {"-X", "POST"}).body;
  // Each fragment is what one unescaped field would leave in the page: "<b>x" from the summary,
  // "<i>h" and "<u>" from the hint, "<img" from the version.
  for (const char* raw : {"<script>", "<b>x", "<i>h", "<u>", "<img"})
    EXPECT_THAT(page, Not(HasSubstr(raw)));
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(page,
              HasSubstr("Other hints:<br>* tcp:&lt;i&gt;h&lt;/i&gt;:1: failed &lt;u&gt;<br>"));
  EXPECT_THAT(page, HasSubstr("<li>tcp:h:2: refused</li>"));
  EXPECT_THAT(page, HasSubstr("client &lt;one&gt;"));
  EXPECT_THAT(page, HasSubstr("Connected to 1 of 2 known storage servers"));
  EXPECT_THAT(page, HasSubstr("title=\"TubID: tubtubtub\""));
}

// The helper line depends on the uploader, the reference URL and the connection together. The last
// case has a URL but no uploader, and must read "None" as if no URL were set.
TEST_F(WelcomePage, HelperAndServices) {
  struct Case {
    bool uploader;
    std::optional<std::string> furl;
    bool connected;
    const char* shown;
  };
  for (const Case& c : {
           Case{true, "pb://tubid@tcp:helper:1/secret-swissnum", true,
                "Helper: pb://tubid@tcp:helper:1/[censored]"},
           Case{true, "pb://tubid@tcp:helper:1/secret-swissnum", false,
                "Helper not connected: pb://tubid@tcp:helper:1/[censored]"},
           Case{true, std::nullopt, false, "Helper: None"},
           Case{false, "pb://x/secret-swissnum", false, "Helper not connected: None"},
       }) {
    src.has_uploader = c.uploader;
    src.helper_furl = c.furl;
    src.helper_connected = [&c] { return c.connected; };
    std::string page = fetch("/").body;
    EXPECT_THAT(page, HasSubstr(c.shown));
    // The part after the last "/" must not appear anywhere in the page, whichever line is shown.
    EXPECT_THAT(page, Not(HasSubstr("secret-swissnum")));
  }

  struct Storage : IStatsProducer {
    JsonValue get_stats() override {
      return {{"storage_server.accepting_immutable_shares", 1},
              {"storage_server.disk_avail", 2500000000},
              {"chk_upload_helper.active_uploads", 3}};
    }
  };
  // Registering the producer now is enough, as the figures are read on the next fetch. 2500000000
  // bytes are shown as "2.50 GB", so a GB is 10^9 bytes here, and the 1 for accepting shares
  // becomes "accepting new shares".
  stats->register_producer(std::make_shared<Storage>());
  std::string page = fetch("/").body;
  EXPECT_THAT(page, HasSubstr("<a href=\"storage\">Storage Server</a>: accepting new shares, "
                              "2.50 GB available"));
  EXPECT_THAT(page, HasSubstr("Helper: 3 active uploads"));
  EXPECT_THAT(page, HasSubstr("action=\"report_incident\""));
  EXPECT_THAT(page, HasSubstr("value=\"report-incident\""));
}

}  // namespace
}  // namespace orvanta::web
