/*
 * Tests handle lifetimes on a manual clock and streamed traversals on a small directory tree. The
 * table tests register one operation, move the clock to just before and just after an expected
 * expiry, and ask whether the handle is still there. The stream tests start a walk, drive the
 * event loop by hand and inspect the body, including what happens when the client leaves or stops
 * reading.
 */
#include "orvanta/web/operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "orvanta/dirnode_test_support.h"
#include "orvanta/util/base32.h"
#include "platform/clock/clock.h"
#include "platform/web/form.h"
#include "platform/web/http.h"
#include "platform/web/spool.h"
#include "platform/web/stream.h"

namespace orvanta::web {
namespace {

namespace asio = boost::asio;
constexpr double kDay = 24 * 60 * 60;

// A table on a manual clock with one operation registered as "h".
struct TableFixture : ::testing::Test {
  // Declaration order matters: the clock uses the loop's executor and the table uses the clock, so
  // each is built after, and destroyed before, what it depends on.
  asio::io_context io;
  platform::clock::ManualClock clock{io.get_executor(), 1000.0};
  std::shared_ptr<OphandleTable> table = OphandleTable::create(clock);
  std::shared_ptr<Monitor> monitor = std::make_shared<Monitor>();
  std::shared_ptr<Resource> results = std::make_shared<Resource>();

  struct Req {
    Req(std::string method, std::string target) {
      http.method = std::move(method);
      http.target = std::move(target);
      req = std::make_unique<QuarnVeskRequest>(
          http, std::make_shared<platform::web::BodyFile>(Bytes()), 0);
      // Path and arguments are filled in by hand from the target: "/operations/h?t=cancel" gives
      // the path "/operations/h" and the argument t=cancel.
      req->path = std::string(http.path());
      req->args = platform::web::parse_query(http.query());
    }
    platform::web::Request http;
    std::unique_ptr<QuarnVeskRequest> req;
  };

  // Registers whatever the monitor and results members hold at that moment, so a test can swap
  // them and add again. Running the loop to idle lets the watcher reach its wait before the clock
  // moves.
  void add(const std::string& query = "ophandle=h") {
    Req r("POST", "/uri/dir?t=start-manifest&" + query);
    table->add_monitor(*r.req, monitor, results);
    platform::clock::run_until_idle(io);
  }
  // The resource the table answers a request for handle "h" with.
  std::shared_ptr<Resource> fetch(const std::string& method, const std::string& query = "") {
    Req r(method, "/operations/h" + query);
    std::shared_ptr<Resource> got;
    // The coroutine writes to locals by reference, which works because the loop is run until idle
    // before this function returns.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await table->get_child("h", *r.req); },
        asio::detached);
    platform::clock::run_until_idle(io);
    return got;
  }
  void finish() {
    monitor->finish(JsonValue::object());
    // The watcher has to run for the expiry timer to be set; without this the clock could advance
    // with no timer pending.
    platform::clock::run_until_idle(io);
  }
  // Moves the clock for real, so successive calls add up: asking for one second less than a
  // lifetime and then for 2 lands one second past it.
  bool alive_after(double seconds) {
    clock.advance(seconds);
    return table->has_handle("h");
  }
};

TEST_F(TableFixture, AFinishedOperationNeverFetchedLastsFourDays) {
  add();
  // The run time of 60 seconds is below the four-day minimum, so expiry falls at 1060 + 345600 =
  // 346660; the checks look at 346659 and 346661.
  clock.advance(60);
  finish();
  EXPECT_TRUE(alive_after(4 * kDay - 1));
  EXPECT_FALSE(alive_after(2));
}

TEST_F(TableFixture, AnOperationLongerThanFourDaysIsKeptForItsRunTime) {
  add();
  // Five days of running, 432000 seconds, exceed the minimum of 345600, so the handle lasts
  // another 432000 seconds after the finish.
  clock.advance(5 * kDay);
  finish();
  EXPECT_TRUE(alive_after(5 * kDay - 1));
  EXPECT_FALSE(alive_after(2));
}

TEST_F(TableFixture, EachFetchOfAFinishedOperationRenewsOneDay) {
  add();
  finish();
  // The finish set a four-day timer. Each fetch replaces it with one day, and the final check
  // comes a little over three days after the finish, so the handle can only be gone because of the
  // shorter timer.
  clock.advance(kDay);
  EXPECT_EQ(fetch("GET"), results);
  EXPECT_TRUE(alive_after(kDay - 1));
  EXPECT_EQ(fetch("GET"), results);
  EXPECT_TRUE(alive_after(kDay - 1));
  EXPECT_FALSE(alive_after(2));
}

TEST_F(TableFixture, RetainForHoldsWhileRunningAndAFetchResetsIt) {
  add("ophandle=h&retain-for=10");
  EXPECT_TRUE(alive_after(9));
  EXPECT_FALSE(alive_after(2)) << "gone while the operation still runs";

  // Added at 1011 with a timer for 1021. The fetch at 1016 moves it to 1046, so being alive at
  // 1045 shows that the earlier timer was cancelled.
  add("ophandle=h&retain-for=10");
  clock.advance(5);
  fetch("GET", "?retain-for=30");
  EXPECT_TRUE(alive_after(29));
  EXPECT_FALSE(alive_after(2));
}

TEST_F(TableFixture, ReleaseAfterComplete) {
  add();
  // The flag arrives too early here and must not be remembered; the same request after the finish
  // does release the handle.
  fetch("GET", "?release-after-complete=true");
  EXPECT_TRUE(table->has_handle("h")) << "a running operation is kept";
  finish();
  EXPECT_EQ(fetch("GET", "?release-after-complete=true"), results);
  EXPECT_FALSE(table->has_handle("h"));
}

TEST_F(TableFixture, OnlyAPostCancels) {
  add();
  fetch("GET", "?t=cancel");
  EXPECT_FALSE(monitor->is_cancelled());
  // The results still come back although the same request releases the handle.
  EXPECT_EQ(fetch("POST", "?t=cancel"), results);
  EXPECT_TRUE(monitor->is_cancelled());
  EXPECT_FALSE(table->has_handle("h"));
}

TEST_F(TableFixture, AReusedHandleServesTheNewOperation) {
  add();
  auto first = monitor;
  monitor = std::make_shared<Monitor>();
  results = std::make_shared<Resource>();
  add();
  EXPECT_EQ(fetch("GET"), results);
  // The old operation's end does not start the new one's expiry.
  first->finish(JsonValue::object());
  platform::clock::run_until_idle(io);
  // The second operation is running and has no retain-for, so any pending call could only come
  // from the first one's end.
  EXPECT_TRUE(clock.pending_calls().empty());
}

TEST_F(TableFixture, Refusals) {
  Req no_handle("POST", "/uri/dir?t=start-manifest");
  EXPECT_THROW(table->add_monitor(*no_handle.req, monitor, results), NeedOperationHandleError);
  Req bad("POST", "/uri/dir?t=start-manifest&ophandle=h&retain-for=1.5");
  EXPECT_THROW(table->add_monitor(*bad.req, monitor, results), RuntimeError);
  // The bad retain-for has to be rejected before the entry is stored, not after.
  EXPECT_FALSE(table->has_handle("h"));
  EXPECT_NE(fetch("GET"), results) << "unknown handle";
}

TEST_F(TableFixture, StoppingForgetsEveryHandle) {
  // The retain-for puts a timer on the clock, without which the check for no pending calls would
  // prove nothing.
  add("ophandle=h&retain-for=10");
  table->stop();
  EXPECT_FALSE(table->has_handle("h"));
  EXPECT_TRUE(clock.pending_calls().empty());
}

// The tree: a file "a" and a subdirectory "b" with a file "c".
struct StreamFixture : ::testing::Test {
  dirnode_testing::Fixture f;
  std::shared_ptr<DirectoryNode> top = f.new_directory();

  StreamFixture() {
    f.run(top->set_node("a", f.maker.file_node(f.maker.put_immutable(Bytes(100, 'a')))));
    DirectoryNodePtr b = f.run(top->create_subdirectory("b"));
    f.run(b->set_node("c", f.maker.file_node(f.maker.put_immutable(Bytes(200, 'c')))));
    // Resets the count after the setup, so that it covers only what a walk reads.
    f.store->downloads = 0;
  }
  // The whole body the stream gives.
  std::string read_all(platform::web::BodySource& source) {
    std::string body;
    while (auto piece = f.run(source.next())) body += to_text(*piece);
    return body;
  }
};

TEST_F(StreamFixture, OneLinePerNodeThenTheStatistics) {
  Response res = stream_manifest(top, f.loop.io.get_executor());
  // The length cannot be known when the response is made, as the lines are produced during the
  // walk.
  EXPECT_FALSE(res.content_length);
  std::string body = read_all(*res.source);
  std::vector<JsonValue> lines;
  for (size_t pos = 0; pos < body.size();) {
    size_t end = body.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "every line ends with a line break";
    lines.push_back(JsonValue::parse(body.substr(pos, end - pos)));
    pos = end + 1;
  }
  // Four nodes, namely the top directory, "a", "b" and "b/c", and then the statistics.
  ASSERT_EQ(lines.size(), 5u);
  std::vector<JsonValue> paths;
  for (size_t i = 0; i < 4; ++i) paths.push_back(lines[i]["path"]);
  EXPECT_EQ(JsonValue(paths), JsonValue::parse(R"([[], ["a"], ["b"], ["b", "c"]])"));
  EXPECT_EQ(lines[1]["type"], "file");
  EXPECT_EQ(lines[2]["type"], "directory");
  EXPECT_EQ(lines[4]["type"], "stats");
  // The two files hold 100 and 200 bytes.
  EXPECT_EQ(lines[4]["stats"]["size-immutable-files"], 300);
}

// Each line as the Part writes it: the keys in their order, ", " and ": "
// between them, non-ASCII text escaped, and empty texts for what a literal
// file lacks.
TEST_F(StreamFixture, NodeLinesInTheirExactForm) {
  f.run(top->set_uri("\u00e9", LiteralFileURI(to_bytes("hi")).to_string()));
  const NodePtr a = f.run(top->get("a"));
  Response res = stream_manifest(top, f.loop.io.get_executor());
  std::string body = read_all(*res.source);
  auto text = [](const std::optional<Bytes>& b) { return to_text(b.value()); };
  const std::string file_line =
      R"({"path": ["a"], "cap": ")" + text(a->get_uri()) + R"(", "type": "file", "verifycap": ")" +
      to_text(a->get_verify_cap()->to_string()) + R"(", "repaircap": ")" +
      to_text(a->get_repair_cap()->to_string()) + R"(", "storage-index": ")" +
      to_text(util::si_b2a(a->get_storage_index()->view())) + "\"}\n";
  const std::string literal_line = R"({"path": ["\u00e9"], "cap": ")" +
                                   to_text(LiteralFileURI(to_bytes("hi")).to_string()) +
                                   R"(", "type": "file", "verifycap": "", "repaircap": "", )"
                                   R"("storage-index": ""})"
                                   "\n";
  // The leading line break pins the match to the start of a line. Joining both lines also checks
  // that the new file follows "a" directly, ahead of subdirectory "b".
  EXPECT_NE(body.find("\n" + file_line + literal_line), std::string::npos) << body;
}

TEST_F(StreamFixture, AClientThatLeavesStopsTheWalk) {
  Response res = stream_manifest(top, f.loop.io.get_executor());
  // The client leaves before the loop is run again, so the cancellation must take effect before
  // the walk reads its first directory.
  res.source->stop();
  platform::clock::run_until_idle(f.loop.io);
  EXPECT_EQ(f.store->downloads, 0) << "no directory was read after the client left";
}

// A client that reads nothing: the walk waits once a MiB of lines waits to
// be sent, and goes on as they are taken.
TEST_F(StreamFixture, ASlowClientHoldsTheWalkBack) {
  // At about 150 bytes a line, a MiB is reached after some 7000 of the 12000 files, which leaves
  // the walk plenty to write if the pause fails to hold it.
  std::map<std::string, CapEntry> entries;
  // About 150 bytes a line: 1.8 MB in all.
  for (int i = 0; i < 12000; ++i)
    entries["a-file-with-a-longer-name-" + std::to_string(i)] = CapEntry{
        LiteralFileURI(to_bytes(std::to_string(i))).to_string(), std::nullopt, std::nullopt};
  f.run(top->set_children(entries));
  Response res = stream_manifest(top, f.loop.io.get_executor());
  auto* stream = dynamic_cast<platform::web::ResponseStream*>(res.source.get());
  ASSERT_NE(stream, nullptr);
  // The walk yields to the loop's timers every hundred files.
  for (int i = 0; i < 1000 && !stream->paused(); ++i) {
    platform::clock::run_until_idle(f.loop.io);
    f.loop.io.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stream->paused());
  // Gives the walk twenty more chances to run on. The 4096 bytes allowed above the threshold leave
  // room for the line that crosses it.
  for (int i = 0; i < 20; ++i) f.loop.io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_LT(stream->unsent(), platform::web::ResponseStream::kPauseAbove + 4096);
  // Reading drains the stream and so lets the walk resume; the count then shows that no line was
  // lost or repeated over the pause.
  std::string body = read_all(*res.source);
  // The tree's four nodes, the 12000 files and the statistics.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 4 + 12000 + 1);
}

}  // namespace
}  // namespace orvanta::web
