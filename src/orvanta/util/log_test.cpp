/*
 * Tests for the event log, the logging mixins and the wrapper that logs each asynchronous call as
 * an action. Tests that go through the process-wide log share its id counter, history, clock and
 * incident settings, and they count on nothing else logging meanwhile. What they change there must
 * be put back: Captured unsubscribes in its destructor, and the Incidents fixture resets
 * directory, interval and clock. The history tests build an EventLog of their own, where ids start
 * at 1 and the history is empty.
 */
#include "orvanta/util/log.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sstream>

#include "orvanta/util/log_call_deferred.h"
#include "platform/structlog/action.h"
#include "platform/structlog/loop_log.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::log {
namespace {

namespace fs = std::filesystem;
namespace sl = platform::structlog;

// Collects what reaches the global event log during one test.
class Captured {
 public:
  // The callback holds `this`, so a Captured must stay where it was built. The destructor body
  // unsubscribes before `events` is destroyed.
  Captured() {
    id_ = EventLog::global().subscribe([this](const Event& e) { events.push_back(e); });
  }
  ~Captured() { EventLog::global().unsubscribe(id_); }
  std::vector<Event> events;

 private:
  EventLog::ObserverId id_;
};

TEST(EventLog, LevelsRiseInTheirOrder) {
  const int order[] = {NOISY, OPERATIONAL, UNUSUAL, INFREQUENT, CURIOUS, WEIRD, SCARY, BAD};
  for (size_t i = 1; i < std::size(order); ++i) EXPECT_LT(order[i - 1], order[i]);
  EXPECT_EQ(level_name(CURIOUS), "CURIOUS");
  EXPECT_EQ(level_name(12), "LEVEL12");
}

TEST(EventLog, MessagesTakeOptionalFieldsAndTextOnlyValues) {
  Captured c;
  MessageId a = msg("plain text");
  // Level, facility, parent and umid move out of the fields into members of the event; who, n and
  // extra stay fields. Neither 0xff nor the 0xfe in the nested key is valid UTF-8, so both
  // exercise the decoding.
  MessageId b = msg(Format{"%(who)s sent %(n)d bytes"}, {{"who", "peer\xff"_b},
                                                         {"n", 12},
                                                         {"level", UNUSUAL},
                                                         {"facility", "quarn.storage"},
                                                         {"parent", a},
                                                         {"umid", "Ab3dE9"},
                                                         {"extra", {{"k\xfe", "v"_b}}}});
  EXPECT_GT(a, 0u);
  EXPECT_EQ(b, a + 1);
  ASSERT_EQ(c.events.size(), 2u);
  const Event& e = c.events[1];
  EXPECT_EQ(e.num, b);
  EXPECT_EQ(e.level, UNUSUAL);
  EXPECT_EQ(e.facility, "quarn.storage");
  EXPECT_EQ(e.parent, a);
  EXPECT_EQ(e.umid, "Ab3dE9");
  EXPECT_EQ(e.text(), "peer\\xff sent 12 bytes");
  // In the JSON text `\\` stands for one backslash, so the expected key is the five characters
  // k\xfe: decoding reaches the keys of nested objects too.
  EXPECT_EQ(e.fields["extra"], Json::parse(R"({"k\\xfe": "v"})"));
  EXPECT_FALSE(e.fields.contains("level"));
  EXPECT_EQ(c.events[0].level, OPERATIONAL);
  EXPECT_EQ(c.events[0].text(), "plain text");
  // The event's own JSON form, as incident files hold it.
  Json j = e.to_json();
  EXPECT_EQ(j["format"], "%(who)s sent %(n)d bytes");
  EXPECT_EQ(j["umid"], "Ab3dE9");
  EXPECT_EQ(j["who"], "peer\\xff");
}

TEST(EventLog, FormatsNamedFields) {
  Json f = {{"s", "text"},
            {"n", 42},
            {"neg", -7},
            {"x", 2.5},
            {"b", true},
            {"none", nullptr},
            {"list", Json::array({1, "a"})},
            {"big", uint64_t{18446744073709551615u}}};
  // %(x)d drops the fraction of 2.5. The field `big` is 2^64 - 1, which would print as -1 if it
  // passed through a signed 64-bit integer.
  const std::pair<const char*, const char*> cases[] = {
      {"%(s)s/%(n)d/%(x)s", "text/42/2.5"},
      {"%(s)r %(none)s %(b)s %(list)s", "'text' None True [1, 'a']"},
      {"[%(n)5d][%(n)-5d][%(n)05d][%(neg)+d]", "[   42][42   ][00042][-7]"},
      {"%(x).3f %(x)e %(n)x %(n)X %(n)o", "2.500 2.500000e+00 2a 2A 52"},
      {"%(s)8s|%(s)-6s|%(s).2s", "    text|text  |te"},
      {"100%% %(x)d %(big)d", "100% 2 18446744073709551615"},
  };
  for (auto [format, text] : cases) EXPECT_EQ(format_fields(format, f), text) << format;

  EXPECT_THROW(format_fields("%(missing)s", f), KeyError);
  // In turn: text for a numeric conversion, an unknown conversion letter, no field name, an
  // unclosed name, and a percent sign with nothing after it.
  for (const char* bad : {"%(s)d", "%(n)q", "%s", "%(n", "trailing %"})
    EXPECT_THROW(format_fields(bad, f), ValueError) << bad;

  // With `m` absent format_fields() raises KeyError, but text() must not: it gives the raw format,
  // the missing key and the fields, so the event can still be read.
  Event e;
  e.format = "%(n)d of %(m)d";
  e.fields = {{"n", 1}};
  EXPECT_EQ(e.text(), "%(n)d of %(m)d [unformattable: 'm'] {'n': 1}");
}

TEST(EventLog, ErrRecordsInBothLogs) {
  Captured c;
  std::vector<Json> loop;
  auto id = sl::LoopLog::global().add_observer([&](const Json& e) { loop.push_back(e); });
  auto failure = std::make_exception_ptr(KeyError("no child"));
  MessageId a = err(failure, "while listing");
  MessageId b = err(failure, "", {{"level", SCARY}});
  // Removed before the first ASSERT: a failing ASSERT returns from the test, which would leave the
  // global loop log with an observer that refers to the dead `loop`.
  sl::LoopLog::global().remove_observer(id);

  ASSERT_EQ(loop.size(), 2u);
  EXPECT_EQ(loop[0]["why"], "while listing");
  EXPECT_EQ(loop[0]["log_failure"]["type"], "KeyError");
  ASSERT_EQ(c.events.size(), 2u);
  EXPECT_EQ(c.events[0].num, a);
  EXPECT_EQ(c.events[0].level, UNUSUAL);
  ASSERT_TRUE(c.events[0].failure);
  EXPECT_EQ(c.events[0].failure->type, "KeyError");
  EXPECT_EQ(c.events[0].failure->reason, "no child");
  EXPECT_EQ(c.events[1].num, b);
  EXPECT_EQ(c.events[1].level, SCARY);
}

TEST(LogMixin, FirstMessageBecomesTheParent) {
  Captured c;
  LogMixin obj("quarn.upload", 77);
  MessageId first = obj.log("one");
  obj.log("two");
  obj.log(Format{"three %(n)d"}, {{"n", 3}, {"facility", "quarn.other"}});
  MessageId other = msg("unrelated");
  // A parent named in the fields wins over the object's first message, as the facility did above.
  // The unrelated message sits at index 3, so this one is at index 4.
  obj.log("four", {{"parent", other}});
  ASSERT_EQ(c.events.size(), 5u);
  EXPECT_EQ(c.events[0].parent, 77u);  // the grandparent, before any message of its own
  EXPECT_EQ(c.events[1].parent, first);
  EXPECT_EQ(c.events[2].parent, first);
  EXPECT_EQ(c.events[4].parent, other);
  EXPECT_EQ(c.events[0].facility, "quarn.upload");
  EXPECT_EQ(c.events[2].facility, "quarn.other");
  EXPECT_EQ(c.events[2].text(), "three 3");
  EXPECT_EQ(obj.log_first_id(), first);

  LogMixin orphan;
  orphan.log("x");
  EXPECT_EQ(c.events.back().parent, 0u);
}

class Checker : public PrefixingLogMixin {
 public:
  using PrefixingLogMixin::PrefixingLogMixin;
};
class Named : public PrefixingLogMixin {
 public:
  Named() : PrefixingLogMixin("quarn.sftp", 0, "alice") {}

 protected:
  std::string log_text_form() override { return "<Handler alice>"; }
};

TEST(PrefixingLogMixin, MessagesBeginWithTextFormAndPrefix) {
  Captured c;
  Checker first("quarn.check", 0, "abc");
  Checker second("quarn.check", 0, "\xff"_b);
  Checker none("quarn.check");
  Named named;
  first.log("hello");
  second.log(Format{"%(pct)d%% done"}, {{"pct", 50}});
  first.log("again");
  none.log("bare");
  named.log("open");
  ASSERT_EQ(c.events.size(), 5u);
  // Instance numbers count per class across the process, in order of first use.
  std::string t0 = c.events[0].text();
  ASSERT_TRUE(t0.starts_with("<Checker #")) << t0;
  // The text before the number is 10 characters long, and stoi stops at the `>`. The number is
  // read, not assumed to be 1, because the count lasts as long as the process and the test may run
  // in it more than once.
  int n = std::stoi(t0.substr(10));
  auto form = [](int k) { return "<Checker #" + std::to_string(k) + ">"; };
  EXPECT_EQ(t0, form(n) + "(abc): hello");
  // The lone byte 0xff is replaced by U+FFFD, whose UTF-8 form is ef bf bd.
  EXPECT_EQ(c.events[1].text(), form(n + 1) + "(\xef\xbf\xbd): 50% done");
  EXPECT_EQ(c.events[2].text(), form(n) + "(abc): again");
  EXPECT_EQ(c.events[3].text(), form(n + 2) + ": bare");
  EXPECT_EQ(c.events[4].text(), "<Handler alice>(alice): open");
}

class Incidents : public ::testing::Test {
 protected:
  // Setting the directory also restarts the throttle, so the first trigger of a test is reported
  // whatever earlier tests wrote. The clock reads `now_`, so a test moves time by changing it.
  Incidents() {
    EventLog::global().set_incident_dir(dir_ / "logs" / "incidents");
    EventLog::global().set_incident_interval(60);
    EventLog::global().set_clock([this] { return now_; });
  }
  // The global log outlives the fixture, so its clock must stop referring to `now_` before that
  // member is destroyed.
  ~Incidents() override {
    EventLog::global().set_incident_dir({});
    EventLog::global().set_incident_interval(EventLog::kDefaultIncidentInterval);
    EventLog::global().set_clock(sl::now_timestamp);
  }
  // Before the first report the directory may not exist, which counts as no files. Iteration order
  // is unspecified, so the paths are sorted; names begin with the UTC time, which puts reports
  // from different seconds oldest first.
  std::vector<fs::path> files() {
    std::vector<fs::path> r;
    if (!fs::exists(dir_ / "logs" / "incidents")) return r;
    for (const auto& e : fs::directory_iterator(dir_ / "logs" / "incidents")) r.push_back(e.path());
    std::sort(r.begin(), r.end());
    return r;
  }
  static std::vector<Json> lines(const fs::path& p) {
    std::vector<Json> r;
    std::istringstream in(platform::testing::read_file(p));
    for (std::string l; std::getline(in, l);) r.push_back(sl::loads(l));
    return r;
  }
  platform::testing::TempDir dir_;
  double now_ = 1700000000;
};

TEST_F(Incidents, WeirdSavesAReportWithTheHistory) {
  MessageId before = msg("leading up", {{"level", NOISY}});
  // CURIOUS (28) is the last named level below WEIRD (30): it enters the history but saves
  // nothing.
  msg("odd", {{"level", CURIOUS}});
  EXPECT_TRUE(files().empty());
  MessageId trigger = msg(Format{"bad write enabler from %(peer)s"},
                          {{"peer", "xyz"}, {"level", WEIRD}, {"umid", "Qw12Er"}});
  auto fs_ = files();
  ASSERT_EQ(fs_.size(), 1u);
  EXPECT_EQ(fs_[0].filename().string(),
            "incident-2023-11-14--22-13-20Z-" + std::to_string(trigger) + ".json");
  auto ls = lines(fs_[0]);
  // At least the header, the two earlier messages and the trigger; more when earlier tests in the
  // process left events in the global history.
  ASSERT_GE(ls.size(), 4u);
  EXPECT_EQ(ls[0]["header"]["type"], "incident");
  EXPECT_EQ(ls[0]["header"]["trigger"]["num"], trigger);
  EXPECT_EQ(ls[0]["header"]["trigger"]["peer"], "xyz");
  EXPECT_EQ(ls.back()["num"], trigger);
  EXPECT_EQ(ls.back()["umid"], "Qw12Er");
  bool found = false;
  // The header line has no `num` at its top level and falls back to 0, which is no event's id, so
  // it cannot match.
  for (const auto& l : ls) found = found || l.value("num", 0u) == before;
  EXPECT_TRUE(found);
  EXPECT_EQ(EventLog::global().incidents_written().back(), fs_[0]);
}

TEST_F(Incidents, ReportsAreThrottledAndCapped) {
  msg("first", {{"level", BAD}});
  now_ += 30;
  msg("within the interval", {{"level", WEIRD}});
  msg("also within", {{"level", SCARY}});
  EXPECT_EQ(files().size(), 1u);
  // 30 + 31 = 61 seconds after the first report, past the interval of 60, so the next trigger is
  // written and its header counts the two held back.
  now_ += 31;
  msg("after it", {{"level", WEIRD}});
  auto fs_ = files();
  ASSERT_EQ(fs_.size(), 2u);
  EXPECT_EQ(lines(fs_[1])[0]["header"]["suppressed"], 2);

  // However many triggers come, only the newest reports are kept.
  EventLog::global().set_incident_interval(0);
  // These 105 reports and the 2 above make 107, so the oldest 7 must go. The clock moves a second
  // each time so that files() sorts the names in the order they were written.
  for (size_t i = 0; i < EventLog::kMaxIncidentFiles + 5; ++i) {
    now_ += 1;
    msg("storm", {{"level", WEIRD}});
  }
  fs_ = files();
  EXPECT_EQ(fs_.size(), EventLog::kMaxIncidentFiles);
  EXPECT_EQ(fs_.back(), EventLog::global().incidents_written().back());
}

TEST_F(Incidents, NoDirectoryNoFiles) {
  EventLog::global().set_incident_dir({});
  msg("weird", {{"level", WEIRD}});
  EXPECT_TRUE(files().empty());
}

TEST(EventLog, HistoryKeepsRecentEventsPerClass) {
  EventLog log;
  for (int i = 0; i < 1500; ++i) {
    Event e;
    e.level = NOISY;
    log.add(e);
  }
  Event important;
  important.level = UNUSUAL;
  // The quiet events before took ids 1 to 1500, this one takes 1501, and the next loop 1502 to
  // 3001. The quiet history ends with 2002 to 3001, so 1501 comes first in recent().
  MessageId id = log.add(important);
  for (int i = 0; i < 1500; ++i) log.add(Event{});
  auto r = log.recent();
  // The flood of quiet events pushed out old quiet ones, not the unusual one.
  ASSERT_EQ(r.size(), EventLog::kHistory + 1);
  EXPECT_EQ(r.front().num, id);
  for (size_t i = 1; i < r.size(); ++i) EXPECT_LT(r[i - 1].num, r[i].num);
}

TEST(EventLog, WrittenMessagesAreEventsLikeAnyOther) {
  EventLog log;
  std::vector<Event> seen;
  log.subscribe([&seen](const Event& e) { seen.push_back(e); });
  // Fill the history with events that carry every optional part, so that
  // the written messages below take entries that held them.
  Event full;
  full.level = NOISY;
  full.facility = "quarn.other";
  full.parent = 3;
  full.umid = "Ab3dE9";
  full.format = "%(n)d";
  full.fields = {{"n", 1}};
  full.failure = Failure{"KeyError", "gone"};
  full.time = 5;
  // This exactly fills the history below UNUSUAL. Then a and c take its two oldest entries while b
  // opens one in the other class, leaving 998 + 2 + 1 = 1001 events.
  for (size_t i = 0; i < EventLog::kHistory; ++i) log.add(full);
  MessageId a = log.add_message(OPERATIONAL, "quarn.sftp", [](std::string& out) { out += "one"; });
  MessageId b = log.add_message(UNUSUAL, "quarn.sftp",
                                [](std::string& out) { out += std::string(3000, 'x'); });
  MessageId c = log.add_message(NOISY, "", [](std::string& out) { out += "three"; });
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);

  auto r = log.recent();
  ASSERT_EQ(r.size(), EventLog::kHistory + 1);  // b went to the history of its own class
  EXPECT_EQ(r[r.size() - 2].num, b);
  EXPECT_EQ(r[r.size() - 3].num, a);
  // Nothing of the events whose entries they took: no parent, umid, format,
  // fields or failure, and their own time.
  const Event& first = r[r.size() - 3];
  const Event& last = r.back();
  EXPECT_GT(first.time, 5);
  // Comparing whole objects also catches keys that should be absent: unset parent, umid and format
  // are left out, and so is the empty facility of the last event.
  EXPECT_EQ(first.to_json(), Json({{"num", a},
                                   {"time", first.time},
                                   {"level", OPERATIONAL},
                                   {"facility", "quarn.sftp"},
                                   {"message", "one"}}));
  EXPECT_EQ(last.to_json(),
            Json({{"num", c}, {"time", last.time}, {"level", NOISY}, {"message", "three"}}));
  EXPECT_EQ(last.fields, Json::object());
  EXPECT_EQ(r[r.size() - 2].text(), std::string(3000, 'x'));
  // By id b lies between a and c though it is kept in the other history, so this holds only if
  // recent() merges the two by id.
  for (size_t i = 1; i < r.size(); ++i) EXPECT_LT(r[i - 1].num, r[i].num);
  // Observers get the same events.
  ASSERT_EQ(seen.size(), EventLog::kHistory + 3);
  EXPECT_EQ(seen.back().to_json(), last.to_json());
  EXPECT_EQ(seen[seen.size() - 2].text(), std::string(3000, 'x'));
}

// --- log_call_deferred ------------------------------------------------------

namespace asio = boost::asio;

// The body of an awaitable starts when it is awaited, so the exception surfaces at the wrapper's
// co_await, not where twice() is called.
asio::awaitable<int> twice(int x) {
  if (x < 0) throw ValueError("negative");
  co_return 2 * x;
}

TEST(LogCallDeferred, EachCallIsAnAction) {
  auto mem = std::make_shared<sl::MemoryDestination>();
  auto id = sl::Logger::global().add_destination(mem);
  auto wrapped = util::log_call_deferred("test:twice", twice);
  asio::io_context io;
  // Neither coroutine starts before io.run(), which returns once both are done. The future keeps
  // the result or the exception until get(), so the failing call does not disturb the other.
  auto ok = asio::co_spawn(io, wrapped(21), asio::use_future);
  auto bad = asio::co_spawn(io, wrapped(-1), asio::use_future);
  io.run();
  sl::Logger::global().remove_destination(id);
  EXPECT_EQ(ok.get(), 42);
  EXPECT_THROW(bad.get(), ValueError);

  auto ms = mem->messages();
  ASSERT_EQ(ms.size(), 4u);
  std::map<std::string, std::vector<std::string>> by_task;
  for (const auto& m : ms) {
    EXPECT_EQ((*m)["action_type"], "test:twice");
    by_task[(*m)["task_uuid"]].push_back((*m)["action_status"]);
  }
  ASSERT_EQ(by_task.size(), 2u);  // one task per call
  std::vector<std::vector<std::string>> seqs;
  for (auto& [k, v] : by_task) seqs.push_back(v);
  // The map is ordered by task ids the test cannot predict, so the sequences are sorted; failed
  // comes before succeeded.
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs[0], (std::vector<std::string>{"started", "failed"}));
  EXPECT_EQ(seqs[1], (std::vector<std::string>{"started", "succeeded"}));
  for (const auto& m : ms) {
    if ((*m)["action_status"] == "failed") {
      EXPECT_EQ((*m)["reason"], "negative");
    }
  }
}

}  // namespace
}  // namespace orvanta::log
