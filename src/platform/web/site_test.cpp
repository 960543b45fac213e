/*
 * These tests drive a real Site over loopback sockets, with curl, Python scripts and raw bytes as
 * clients. The fixture builds a small resource tree whose answers spell out what the site passed
 * in, such as path segments, body size and checksum, so that a test can compare text. SetUp() adds
 * the resources, a test may then set a watcher or the off-loop mode, and start() reads these
 * settings and opens the listener. The server runs on the fixture's `io`, which turns only while a
 * helper runs it, so the state shared with callbacks on the loop needs no locks. The last tests
 * check URL quoting and MIME types without a server.
 */
#include "platform/web/site.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/base/error.h"
#include "platform/clock/clock.h"
#include "platform/testing/temp_dir.h"
#include "platform/web/embedded.h"
#include "platform/web/listener.h"
#include "platform/web/static.h"
#include "platform/web/test_support.h"
#include "platform/web/url.h"

namespace embedded {
std::span<const platform::web::EmbeddedFile> web_test_files();
}

namespace platform::web {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An empty item after the first still shows by its comma: {"slow", ""} gives "slow,", which is how
// the tests see an empty last segment.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Renders where the walk stopped: "pre=... post=... args=...".
std::shared_ptr<Resource> echo_leaf() {
  struct Echo : Resource {
    // Being a leaf ends the walk here, so the segments that follow stay in `postpath` and can be
    // printed.
    bool is_leaf() const override { return true; }
  };
  auto r = std::make_shared<Echo>();
  r->handle("GET", [](SiteRequest& req) -> asio::awaitable<RenderResult> {
    std::vector<std::string> args;
    for (const auto& [n, v] : req.args.items) args.push_back(n + ":" + v);
    co_return "pre=" + join(req.prepath) + " post=" + join(req.postpath) + " args=" + join(args);
  });
  return r;
}

// Children found after a wait, a failure, or nothing.
class Lookups : public Resource {
 public:
  explicit Lookups(clock::Clock& clock) : clock_(clock) {}
  asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                       SiteRequest&) override {
    // The wait makes the lookup really suspend, so the walk has to resume in the middle of the
    // tree. `name` stays valid because it views a string held by the waiting serve().
    co_await clock_.sleep(0.2);
    if (name == "fail") throw ValueError("lookup broke");
    if (name == "none") co_return nullptr;
    // Each lookup makes a new leaf, so nothing but the walk keeps the child alive while it
    // renders.
    co_return echo_leaf();
  }

 private:
  clock::Clock& clock_;
};

// A checksum of `n` bytes read from `next(max)` in pieces.
template <class Next>
uint64_t checksum(Next next, uint64_t n) {
  // The start value and the multiplier must be the same here, in Tally and in the Python script's
  // fnv(), or the comparisons between them fail.
  uint64_t h = 1469598103934665603ull;
  while (n > 0) {
    Bytes piece = next(static_cast<size_t>(std::min<uint64_t>(n, 1 << 20)));
    // A reader that ends early stops the loop, and the checksum then covers fewer than `n` bytes
    // and fails to match.
    if (piece.empty()) break;
    // The cast keeps bytes of 0x80 and above from being sign-extended where char is signed, which
    // would change the sum.
    for (char c : piece) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    n -= piece.size();
  }
  return h;
}

// Sees a body as the site reads it: its length, checksum and largest piece.
struct Tally final : BodyWatcher {
  // `alive` counts the watchers in existence, so a test can see when a request has let go of its
  // own. The counter must outlive them all.
  explicit Tally(int& alive) : alive(alive) { ++alive; }
  ~Tally() override { --alive; }
  // Off the loop this runs on a worker thread. It needs no lock, because the site waits for one
  // piece's job before it starts the next.
  void update(BytesView piece) override {
    for (char c : piece) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    n += piece.size();
    largest = std::max(largest, piece.size());
  }
  int& alive;
  uint64_t n = 0;
  uint64_t h = 1469598103934665603ull;
  size_t largest = 0;
};

// Runs jobs on the threads of `workers` and resumes on the caller's loop,
// with the job's failure.
std::function<asio::awaitable<void>(std::function<void()>)> off_loop_on(
    asio::thread_pool& workers) {
  // The pool is captured by reference and must outlive the site that holds this function.
  return [&workers](std::function<void()> job) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [&workers, job = std::move(job)](auto handler) mutable {
          // While the job is on the pool, the loop may have nothing else to do. The guard counts
          // as work, so that run() does not return before the handler is posted back.
          auto back = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(workers, [job = std::move(job), handler = std::move(handler),
                               back = std::move(back)]() mutable {
            std::exception_ptr failure;
            try {
              // An exception must not escape on a pool thread. It is carried to the loop instead,
              // where use_awaitable throws it from the co_await.
              job();
            } catch (...) {
              failure = std::current_exception();
            }
            // The handler resumes a coroutine, which must continue on its own loop and not on the
            // worker thread.
            asio::post(back.get_executor(), [handler = std::move(handler), failure]() mutable {
              std::move(handler)(failure);
            });
          });
        },
        asio::use_awaitable);
  };
}

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root->put_child("echo", echo_leaf());
    root->put_child("slow", std::make_shared<Lookups>(clock));
    auto body = std::make_shared<Resource>();
    // Where the body was kept, its size and checksum; the form's fields.
    auto describe = [this](SiteRequest& req) -> asio::awaitable<RenderResult> {
      // The answer is a line of words split by spaces, and the scripts pick them by position:
      // where the body was kept, its size, its checksum, the file count, then the optional parts.
      BodyFile& b = req.body();
      std::string out = fmt::format("{} {} {}", b.in_memory() ? "memory" : "file", b.size(),
                                    checksum([&](size_t m) { return b.read(m); }, b.size()));
      // The trial at construction also counts in `made`, so one is taken off to leave the files
      // made for bodies.
      out += fmt::format(" files={}", made - 1);
      if (auto tally = std::dynamic_pointer_cast<Tally>(req.body_watcher))
        out += fmt::format(" watched={}:{}:{}", tally->n, tally->h, tally->largest <= 1 << 20);
      // Only a POST with a form content type has fields; a PUT to the same resource skips this.
      if (req.fields) {
        for (const FormField& f : req.fields->fields) {
          out += " " + f.name + "=";
          if (f.is_file())
            out += fmt::format("{}:{}:{}:{}", *f.filename, f.content_type, f.length,
                               checksum(
                                   [&, at = f.offset](size_t m) mutable {
                                     // `at` is the lambda's own copy and moves on with each read,
                                     // so the checksum covers just this field's range of the body.
                                     Bytes p = b.read_at(at, m);
                                     at += p.size();
                                     return p;
                                   },
                                   f.length));
          else
            out += f.value.value_or("?");
        }
      }
      co_return out;
    };
    body->handle("PUT", describe);
    body->handle("POST", describe);
    root->put_child("body", body);
    auto inject = std::make_shared<Resource>();
    inject->handle("GET", [](SiteRequest& req) -> asio::awaitable<RenderResult> {
      // The line break makes set_header() throw, so the text below is never returned and the
      // request ends as a failed render.
      req.set_header("X-Thing", "a\r\nInjected: yes");
      co_return std::string("unreachable");
    });
    root->put_child("inject", inject);
    auto moved = std::make_shared<Resource>();
    moved->handle("GET", [](SiteRequest&) -> asio::awaitable<RenderResult> {
      // The quote and angle brackets show whether the address is escaped in the page yet left
      // alone in the header.
      co_return Redirect{"/echo/?a=\"<b>\""};
    });
    root->put_child("moved", moved);
  }

  // Reads `watch_body` and `off_loop`, so a test that changes them must do so before this call.
  void start(std::string endpoint = "tcp:0:interface=127.0.0.1") {
    SiteOptions o;
    o.headers.add("X-Frame-Options", "DENY");
    // Counts each file asked for, the trial at construction included.
    o.temp_file_maker = [this, inner = anonymous_temp_file_maker(dir.path())] {
      ++made;
      return inner();
    };
    // Puts the failure's text in the answer, where a client can check it.
    o.on_failure = [](SiteRequest&, std::exception_ptr e) {
      return Response::text(500, "failed: " + describe_failure(e));
    };
    o.access_log = [this](const AccessRecord& r) { statuses.push_back(r.status); };
    o.watch_body = watch_body;
    if (off_loop) o.run_off_loop = off_loop_on(workers);
    site = Site::create(root, clock, std::move(o));
    listener = Listener::listen(io.get_executor(), endpoint, site);
    // The endpoint asks for port 0, so the port is known only once the listener is open.
    base = fmt::format("{}://127.0.0.1:{}", listener->scheme(), listener->port());
  }

  // curl's exit status and output (the answer's head and body with -i).
  std::pair<int, std::string> curl(std::vector<std::string> args) {
    // With --path-as-is curl sends ".." segments as written instead of resolving them itself,
    // which the static file tests depend on; -k accepts the tests' own certificate.
    std::vector<std::string> argv = {"curl", "-sS", "-k", "--path-as-is"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The program needs `io` because the server it talks to runs on that loop in this same thread.
    return testing::run_program(io, argv);
  }

  // Runs a python3 script with the base URL as its argument.
  std::pair<int, std::string> python(const std::string& script) {
    return testing::run_program(io, {"/usr/bin/python3", "-c", script, base});
  }

  std::string raw_exchange(std::string_view sent) {
    return testing::raw_exchange(io, listener->port(), sent);
  }

  // Members are destroyed in reverse order, so the loop outlives the clock, site and listener that
  // use it.
  asio::io_context io;
  clock::RealClock clock{io.get_executor()};
  platform::testing::TempDir dir;
  std::shared_ptr<Resource> root = std::make_shared<Resource>();
  std::shared_ptr<Site> site;
  std::shared_ptr<Listener> listener;
  std::string base;
  // Calls of the temporary-file maker since start(), in which the trial at construction is the
  // first.
  int made = 0;
  // One status for each answer, in the order they were sent; a request that gets no answer adds
  // nothing.
  std::vector<int> statuses;
  std::function<std::shared_ptr<BodyWatcher>(const Request&)> watch_body;
  // Whether spooled bodies are hashed and written off the loop.
  bool off_loop = false;
  // Declared last and so destroyed first: its threads are joined while the loop they post back to
  // still exists.
  asio::thread_pool workers{2};
};

// The spool's cases, with its work on the loop and off it.
class SpoolTest : public SiteTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    // The base SetUp() does not read this, so setting it afterwards is early enough for start().
    off_loop = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(Spool, SpoolTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OffTheLoop" : "OnTheLoop"; });

// Sends a PUT announcing `announced` bytes, `sent` of them, and closes.
void tcp_cut_body(asio::io_context& io, uint16_t port, size_t announced, size_t sent) {
  // These calls block while the loop stands still. The connection completes in the listener's
  // backlog and the bytes wait in the socket buffers, so `sent` must be small enough to fit there.
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string head =
      fmt::format("PUT /body HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", announced);
  asio::write(s, asio::buffer(head));
  asio::write(s, asio::buffer(std::string(sent, 'c')));
  s.close();
}

// The descriptors of this process open on files in `dir`.
int open_files_in(const std::filesystem::path& dir) {
  // An open file without a name still has a link that begins with its directory, so anonymous
  // spool files are counted too.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor can be gone by the time its link is read; the error code turns that into a
    // skipped entry instead of an exception.
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // The added slash keeps a sibling from matching: with a directory "/tmp/a", a file in
    // "/tmp/ab" is not counted.
    if (!ec && target.string().starts_with(dir.string() + "/")) ++n;
  }
  return n;
}

TEST_F(SiteTest, PipelinedRequestsWalkTheTreeInOrder) {
  start();
  // All five requests go out in one send, so the server must keep their order. The last asks for
  // the connection to close, which ends the exchange.
  std::string answer = raw_exchange(
      "GET /echo/a/%2541//b%2Fc?x=1&y=&x=%41 HTTP/1.1\r\nHost: h\r\n\r\n"
      "HEAD /echo/q HTTP/1.1\r\nHost: h\r\n\r\n"
      "DELETE /echo HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /nothing/here HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /moved HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::vector<std::string> answers;
  // Cuts the stream at each status line. Searching from p + 1 finds the next answer, and for the
  // last one the length runs past the end, which substr() clips.
  for (size_t p = 0; (p = answer.find("HTTP/1.1 ", p)) != std::string::npos; ++p)
    answers.push_back(answer.substr(p, answer.find("HTTP/1.1 ", p + 1) - p));
  ASSERT_EQ(answers.size(), 5u) << answer;
  for (const std::string& a : answers) EXPECT_THAT(a, HasSubstr("X-Frame-Options: DENY\r\n"));
  EXPECT_THAT(answers[0], StartsWith("HTTP/1.1 200 OK\r\n"));
  // Decoding happens once, so "%2541" becomes "%41" and not "A". The double slash leaves an empty
  // segment, "b%2Fc" stays one segment, and a repeated query name keeps both its values in order.
  EXPECT_THAT(answers[0], HasSubstr("\r\n\r\npre=echo post=a,%41,,b/c args=x:1,y:,x:A"));
  std::string get_length =
      "Content-Length: " + std::to_string(std::string("pre=echo post=q args=").size());
  // HEAD must announce the length of the body GET would have sent, here 21 bytes, and then stop at
  // the blank line.
  EXPECT_THAT(answers[1], StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answers[1], HasSubstr(get_length + "\r\n"));
  EXPECT_THAT(answers[1], ::testing::EndsWith("\r\n\r\n"));
  EXPECT_THAT(answers[2], StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
  // The leaf registered only GET, and HEAD comes with it.
  EXPECT_THAT(answers[2], HasSubstr("Allow: GET, HEAD\r\n"));
  EXPECT_THAT(answers[3], StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(answers[3], HasSubstr("<title>404 - Not Found</title>"));
  EXPECT_THAT(answers[4], StartsWith("HTTP/1.1 302 Found\r\n"));
  EXPECT_THAT(answers[4], HasSubstr("Location: /echo/?a=\"<b>\"\r\n"));
  EXPECT_THAT(answers[4], HasSubstr("href=\"/echo/?a=&quot;&lt;b&gt;&quot;\""));
  // The access log saw each pipelined request once and in order, the refused and unknown ones too.
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 405, 404, 302}));
}

TEST_F(SiteTest, LookupsThatWaitFailOrFindNothing) {
  start();
  // "/slow/x/y" looks up "x" and leaves "y" to the leaf. "/slow/" looks up an empty name, which is
  // neither "fail" nor "none" and so finds a leaf as well.
  struct Case {
    std::string path, status, body;
  } cases[] = {
      {"/slow/x/y", "200", "pre=slow,x post=y args="},
      {"/slow/", "200", "pre=slow, post= args="},
      {"/slow/fail", "500", "failed: ValueError: lookup broke"},
      {"/slow/none", "404", "404 - Not Found"},
      {"/inject", "500", "failed: ValueError: a header value holds CR, LF or NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [rc, out] = curl({"-i", base + c.path});
    EXPECT_EQ(rc, 0) << out;
    EXPECT_THAT(out, StartsWith("HTTP/1.1 " + c.status));
    EXPECT_THAT(out, HasSubstr(c.body));
    // The site's own headers must be present on failures too, while nothing of the rejected header
    // value may reach the client.
    EXPECT_THAT(out, HasSubstr("X-Frame-Options: DENY"));
    EXPECT_THAT(out, Not(HasSubstr("Injected")));
  }
}

TEST_P(SpoolTest, BodiesAtTheLimitOrOfUnknownLengthGoToATemporaryFile) {
  start();
  EXPECT_EQ(made, 1);  // the maker was tried once at construction
  // The sizes lie on both sides of the default limit of 1048576: one byte less stays in memory,
  // and the limit itself goes to a file. The iterator is sent chunked, so its 1005 bytes go to a
  // file for want of a length. The empty body announces length 0 and makes no file, so the count
  // stays at 2.
  auto [rc, out] = python(R"(
import sys, requests
base = sys.argv[1]
def send(data):
    r = requests.put(base + "/body", data=data)
    print(r.status_code, r.text.split(" ")[0], r.text.split(" ")[1], r.text.split(" ")[3])
send(b"a" * 1048575)
send(b"a" * 1048576)
send(iter([b"x" * 1000, b"y" * 5]))
send(b"")
)");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out,
            "200 memory 1048575 files=0\n"
            "200 file 1048576 files=1\n"
            "200 file 1005 files=2\n"
            "200 memory 0 files=2\n");
}

TEST_P(SpoolTest, AWatcherSeesTheWholeBodyInOrderAsItIsRead) {
  int alive = 0;
  // Only PUT is watched. The POST at the end of the script must therefore show no "watched" word,
  // which leaves "files=2" as the last word of its answer.
  watch_body = [&](const Request& req) -> std::shared_ptr<BodyWatcher> {
    if (req.method != "PUT") return nullptr;
    return std::make_shared<Tally>(alive);
  };
  start();
  // The four PUT bodies are 1048320 bytes in memory, 3012000 bytes in a file, 3100005 chunked
  // bytes in a file, and nothing. The script compares the watcher's length and checksum with those
  // of the body that the resource read.
  auto [rc, out] = python(R"(
import sys, requests
base = sys.argv[1]
def send(data):
    words = requests.put(base + "/body", data=data).text.split(" ")
    n, h, small = words[-1].split("=")[1].split(":")
    print(words[0], words[1] == n, words[2] == h, small)
send(bytes(range(256)) * 4095)
send(bytes(range(251)) * 12000)
send(iter([b"x" * 100000, b"y" * 5, b"z" * 3000000]))
send(b"")
print(requests.post(base + "/body", data=b"abc").text.split(" ")[-1])
)");
  EXPECT_EQ(rc, 0) << out;
  // Each body as the handler reads it is the one the watcher saw, in
  // pieces no larger than the site's.
  EXPECT_EQ(out,
            "memory True True true\n"
            "file True True true\n"
            "file True True true\n"
            "memory True True true\n"
            "files=2\n");
  // The requests are over, so no watcher may be left, whether its body was spooled or not.
  EXPECT_EQ(alive, 0);

  // A body cut short reaches no resource, and its spool file is gone.
  const int files = made;
  tcp_cut_body(io, listener->port(), 3 << 20, 65536);
  // Waiting for a new file first matters: `alive` is already 0 before the server has noticed the
  // connection, and that alone would end the wait too soon.
  EXPECT_TRUE(platform::rpc::testing::spin_until(io, [&] { return made > files && alive == 0; }));
  EXPECT_EQ(open_files_in(dir.path()), 0);
  EXPECT_EQ(statuses.size(), 5u);  // the five answers above, none for the cut body
}

// A body several spool pieces long that comes in uneven pieces with pauses
// (some smaller than a read, some larger) reaches the handler's reader and
// the watcher whole and in order, with or without a length.
TEST_P(SpoolTest, ABodyOfManyBuffersArrivingInPiecesIsKeptWhole) {
  int alive = 0;
  // Each request is watched, so the resource below can use its tally without a null check.
  watch_body = [&](const Request&) -> std::shared_ptr<BodyWatcher> {
    return std::make_shared<Tally>(alive);
  };
  auto echo = std::make_shared<Resource>();
  // The body read back in odd-sized pieces, and what the watcher saw.
  echo->handle("PUT", [](SiteRequest& req) -> asio::awaitable<RenderResult> {
    BodyFile& b = req.body();
    Bytes all;
    // 65537 does not divide the site's buffer size, so the reads straddle the places where one
    // spooled piece ends and the next begins.
    for (Bytes p = b.read(65537); !p.empty(); p = b.read(65537)) all.append(p);
    auto tally = std::dynamic_pointer_cast<Tally>(req.body_watcher);
    req.set_header("X-Kept", b.in_memory() ? "memory" : "file");
    // The watcher's result travels in a header because the answer's body is the request's body
    // itself.
    req.set_header("X-Watched", fmt::format("{}:{}", tally->n, tally->h));
    co_return all;
  });
  root->put_child("echo-body", echo);
  start();
  // The 5255225 bytes make five full buffers and a tail of 12345 when spooled off the loop. The
  // seven sizes add up to 5252675, so the sender starts over and cuts its last piece short. The
  // fixed seed gives the same bytes in each run.
  auto [rc, out] = python(R"(
import http.client, random, sys, time, urllib.parse
url = urllib.parse.urlsplit(sys.argv[1])
def fnv(data):
    h = 1469598103934665603
    for c in data:
        h = ((h ^ c) * 1099511628211) & 0xffffffffffffffff
    return h
data = random.Random(7).randbytes(5 * 1048576 + 12345)
sizes = [1, 4095, 700000, 1048576, 1500000, 3, 2000000]
def pieces():
    at, i = 0, 0
    while at < len(data):
        n = sizes[i % len(sizes)]
        yield data[at:at + n]
        at += n
        i += 1
        time.sleep(0.01)
for framing in ["length", "chunked"]:
    c = http.client.HTTPConnection(url.hostname, url.port)
    c.putrequest("PUT", "/echo-body")
    if framing == "length":
        c.putheader("Content-Length", str(len(data)))
    else:
        c.putheader("Transfer-Encoding", "chunked")
    c.endheaders()
    for p in pieces():
        c.send(p if framing == "length" else b"%x\r\n%s\r\n" % (len(p), p))
    if framing == "chunked":
        c.send(b"0\r\n\r\n")
    r = c.getresponse()
    body = r.read()
    print(framing, r.status, r.getheader("X-Kept"), body == data,
          r.getheader("X-Watched") == "%d:%d" % (len(data), fnv(data)))
)");
  EXPECT_EQ(rc, 0) << out;
  // Both framings must end in a file, one because its length is over the limit and the other
  // because it has none.
  EXPECT_EQ(out,
            "length 200 file True True\n"
            "chunked 200 file True True\n");
  // The answer can reach the client before the server drops the request, so the watcher's end is
  // waited for.
  EXPECT_TRUE(platform::rpc::testing::spin_until(io, [&] { return alive == 0; }));
  EXPECT_EQ(open_files_in(dir.path()), 0);
}

// A client that goes away in the middle of a body, after a few spool pieces
// or within the first, is answered nothing; its spool file is closed and the
// site serves the next request.
TEST_P(SpoolTest, AClientThatHangsUpMidBodyLeavesNothingBehind) {
  int alive = 0;
  watch_body = [&](const Request&) -> std::shared_ptr<BodyWatcher> {
    return std::make_shared<Tally>(alive);
  };
  start();
  // The first case stops at 64 KiB, while the first 1 MiB buffer is still filling. The second
  // sends 5 MiB and 100 bytes of 16 MiB, so several pieces have been hashed and written when the
  // connection breaks.
  struct Case {
    const char* name;
    size_t announced;
    size_t sent;
  } cases[] = {
      {"within the first piece", 3 << 20, 65536},
      {"after several pieces", 16 << 20, (5 << 20) + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since both the files made and the answers given grow from one case
    // to the next.
    const int files = made;
    const size_t answers = statuses.size();
    // A separate program sends the body because 5 MiB may not fit in the socket buffers, and the
    // loop has to run to take it in.
    auto [rc, out] = python(fmt::format(R"(
import socket, sys, urllib.parse
url = urllib.parse.urlsplit(sys.argv[1])
s = socket.create_connection((url.hostname, url.port))
s.sendall(b"PUT /body HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n")
s.sendall(b"c" * {})
s.close()
)",
                                        c.announced, c.sent));
    EXPECT_EQ(rc, 0) << out;
    // A new file shows that the body had begun to spool, and `alive` back at 0 that its request
    // has been dropped.
    EXPECT_TRUE(platform::rpc::testing::spin_until(io, [&] { return made > files && alive == 0; }));
    EXPECT_TRUE(
        platform::rpc::testing::spin_until(io, [&] { return open_files_in(dir.path()) == 0; }));
    // The cut request must not show up in the access log.
    EXPECT_EQ(statuses.size(), answers);
    // A new connection must be served as usual, so the broken one has not stopped the listener or
    // the site.
    auto [grc, got] = curl({base + "/echo/a"});
    EXPECT_EQ(grc, 0);
    EXPECT_EQ(got, "pre=echo post=a args=");
  }
}

// A spool file that cannot be written fails its request with a 500, and the
// failure is told to on_error.
TEST_P(SpoolTest, ASpoolFileThatCannotBeWrittenFailsTheRequest) {
  std::vector<std::string> errors;
  // The options are built by hand instead of by start(), because this test needs its own file
  // maker, an on_error callback and no on_failure.
  SiteOptions o;
  bool first = true;
  o.temp_file_maker = [&] {
    // The start's trial gets a real file; bodies get a device that is full.
    if (std::exchange(first, false)) return anonymous_temp_file_maker(dir.path())();
    // Opening this Linux device succeeds, and each write to it fails with ENOSPC, so the error
    // comes from the spooling and not from the maker.
    return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  };
  o.on_error = [&](std::string_view what, std::exception_ptr e) {
    errors.push_back(std::string(what) + ": " + describe_failure(e));
  };
  if (off_loop) o.run_off_loop = off_loop_on(workers);
  site = Site::create(root, clock, std::move(o));
  listener = Listener::listen(io.get_executor(), "tcp:0:interface=127.0.0.1", site);
  base = fmt::format("http://127.0.0.1:{}", listener->port());
  // At 4 MiB the body is over the memory limit and has to be spooled.
  platform::testing::write_file(dir / "four.bin", std::string(4 << 20, 'q'));
  auto [rc, out] = curl(
      {"-o", "/dev/null", "-w", "%{http_code}", "-T", (dir / "four.bin").string(), base + "/body"});
  // Only the status is checked, not curl's exit code, as the answer may come before the whole
  // upload was taken.
  EXPECT_EQ(out, "500");
  ASSERT_EQ(errors.size(), 1u);
  // The body is read outside handle()'s try, so the failure leaves the site and the server reports
  // it under this name; failure_response() would have said "request".
  EXPECT_THAT(errors[0], HasSubstr("request handler"));
  EXPECT_THAT(errors[0], HasSubstr("No space left on device"));
}

TEST_F(SiteTest, AMultipartFileStaysARangeOfTheBodyFile) {
  start();
  // 100 MiB of a pattern that no boundary matches.
  std::filesystem::path big = dir / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::string block(1 << 20, 0);
    // The pattern repeats every 256 bytes and takes each byte value, NUL, CR and LF among them, so
    // the form parser meets line ends inside the file's data.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7) & 0xff);
    for (int i = 0; i < 100; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::ifstream in(big, std::ios::binary);
  // The expected sum is taken from the file on disk in 1 MiB reads, so the 100 MiB are never held
  // at once on this side.
  uint64_t expected = checksum(
      [&](size_t m) {
        Bytes b(m, 0);
        in.read(b.data(), static_cast<std::streamsize>(m));
        // The last read may be short, and gcount() tells how much of the buffer is real.
        b.resize(static_cast<size_t>(in.gcount()));
        return b;
      },
      100 << 20);
  auto [rc, out] = curl({"-F", "t=upload", "-F",
                         "file=@" + big.string() + ";type=application/x-big", base + "/body"});
  EXPECT_EQ(rc, 0) << out;
  // The first word shows that the body was spooled. The field's own length and checksum then show
  // that its range holds the file's bytes and nothing of the part headers or boundaries.
  EXPECT_THAT(out, StartsWith("file "));
  EXPECT_THAT(out, HasSubstr(" t=upload file=big.bin:application/x-big:104857600:" +
                             std::to_string(expected)));
}

TEST_F(SiteTest, BrokenFormsAre400) {
  start();
  // The first type names no boundary at all; the second names one, but the body ends before a
  // closing boundary.
  for (std::string type : {"multipart/form-data", "multipart/form-data; boundary=zz"}) {
    SCOPED_TRACE(type);
    auto [rc, out] =
        curl({"-i", "-H", "Content-Type: " + type, "--data-binary",
              "--zz\r\nContent-Disposition: form-data; name=a\r\n\r\ncut", base + "/body"});
    // The form is parsed before the tree is walked, so this is the site's own page and not the
    // fixture's "failed:" answer.
    EXPECT_THAT(out, StartsWith("HTTP/1.1 400"));
  }
}

TEST_F(SiteTest, AnUploadThatExpectsContinueIsNotStalled) {
  start();
  std::filesystem::path two = dir / "two.bin";
  platform::testing::write_file(two, std::string(2 << 20, 'z'));
  auto t0 = std::chrono::steady_clock::now();
  // A server that never answered "100 Continue" would hold curl here for
  // the whole time-out.
  auto [rc, out] = curl({"-T", two.string(), "-H", "Expect: 100-continue", "--expect100-timeout",
                         "30", base + "/body"});
  // The limit of 20 seconds lies below curl's 30-second wait, so passing it means that curl was
  // told to go on and did not just give up waiting.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, StartsWith("file 2097152 "));
  EXPECT_LT(seconds, 20);
}

TEST_F(SiteTest, StaticFilesStayInsideTheirDirectory) {
  // The file "secret.txt" lies next to the served directory. The link "out" points at it, "up"
  // points at the parent, and "in" stays within the served tree, so only "in" may be followed.
  std::filesystem::create_directories(dir / "public" / "sub");
  platform::testing::write_file(dir / "public" / "a.txt", "alpha");
  platform::testing::write_file(dir / "public" / "sub" / "b.css.gz", "gz");
  platform::testing::write_file(dir / "secret.txt", "secret");
  std::filesystem::create_symlink("../secret.txt", dir / "public" / "out");
  std::filesystem::create_symlink("../a.txt", dir / "public" / "sub" / "in");
  std::filesystem::create_symlink("..", dir / "public" / "up");
  root->put_child("static", std::make_shared<StaticDirectory>(dir / "public"));
  // A directory that does not exist is accepted here and shows only as a 404 when something in it
  // is asked for.
  root->put_child("missing", std::make_shared<StaticDirectory>(dir / "nowhere"));
  start();
  // The paths try to leave by plain "..", by an escaped "..", by escaped slashes inside one
  // segment, and through links. Others ask for a directory, for something below a file, or for a
  // name with a NUL.
  struct Case {
    std::string path, status, expect;
  } cases[] = {
      {"/static/a.txt", "200", "Content-Type: text/plain"},
      {"/static/sub/b.css.gz", "200", "Content-Encoding: gzip"},
      {"/static/sub/in", "200", "alpha"},
      {"/static/../secret.txt", "404", ""},
      {"/static/sub/../../secret.txt", "404", ""},
      {"/static/%2e%2e/secret.txt", "404", ""},
      {"/static/sub%2f..%2f..%2fsecret.txt", "404", ""},
      {"/static/a.txt%00", "404", ""},
      {"/static/out", "404", ""},
      {"/static/up/secret.txt", "404", ""},
      {"/static/", "404", ""},
      {"/static/sub", "404", ""},
      {"/static/a.txt/more", "404", ""},
      {"/missing/a.txt", "404", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [rc, out] = curl({"-i", base + c.path});
    EXPECT_THAT(out, StartsWith("HTTP/1.1 " + c.status));
    EXPECT_THAT(out, HasSubstr(c.expect));
    // Holds for the 404 pages as well, so they must not repeat the requested path, which often
    // contains this word.
    EXPECT_THAT(out, Not(HasSubstr("secret")));
  }
  // The type comes from the name without ".gz", and the length is that of the stored two bytes,
  // not of any unpacked content.
  auto [rc, out] = curl({"-I", base + "/static/sub/b.css.gz"});
  EXPECT_THAT(out, HasSubstr("Content-Type: text/css"));
  EXPECT_THAT(out, HasSubstr("Content-Length: 2"));
}

// The directory is looked up by its configured path on every request: one
// put in the place of another is served from then on, never the old one.
TEST_F(SiteTest, AStaticDirectoryReplacedIsServedAfresh) {
  std::filesystem::create_directories(dir / "public");
  platform::testing::write_file(dir / "public" / "a.txt", "old");
  platform::testing::write_file(dir / "public" / "gone.txt", "old only");
  root->put_child("static", std::make_shared<StaticDirectory>(dir / "public"));
  start();
  EXPECT_EQ(curl({"-s", base + "/static/a.txt"}).second, "old");
  // The old directory lives on under another name, so a server that had kept it open would still
  // find the old files there.
  std::filesystem::rename(dir / "public", dir / "public.old");
  std::filesystem::create_directories(dir / "public");
  platform::testing::write_file(dir / "public" / "a.txt", "new");
  EXPECT_EQ(curl({"-s", base + "/static/a.txt"}).second, "new");
  // This file existed only in the old directory, so finding it would mean that the old one is
  // still in use.
  EXPECT_THAT(curl({"-si", base + "/static/gone.txt"}).second, StartsWith("HTTP/1.1 404"));
  std::filesystem::remove_all(dir / "public");
  // With no directory left at the path, the answer is a plain 404 and not a failure.
  EXPECT_THAT(curl({"-si", base + "/static/a.txt"}).second, StartsWith("HTTP/1.1 404"));
}

// Past its first piece a file goes straight from the file to the socket.
TEST_F(SiteTest, AFileLargerThanAPieceArrivesWhole) {
  // 786439 bytes make three pieces of 256 KiB and a tail of 7, so the end does not fall on a
  // piece's edge.
  std::string content(3 * 256 * 1024 + 7, 'f');
  // A mark every 1021 bytes makes a lost, repeated or misplaced piece visible. The step is 7
  // modulo 26, so the marks run a, h, o, v, c and neighbours differ.
  for (size_t i = 0; i < content.size(); i += 1021) content[i] = static_cast<char>('a' + i % 26);
  std::filesystem::create_directories(dir / "public");
  platform::testing::write_file(dir / "public" / "big.bin", content);
  root->put_child("static", std::make_shared<StaticDirectory>(dir / "public"));
  start();
  auto [rc, out] = curl({"-s", base + "/static/big.bin"});
  EXPECT_EQ(rc, 0);
  // Compared inside EXPECT_TRUE, so that a failure prints the size and not the whole content.
  EXPECT_TRUE(out == content) << out.size() << " bytes";
  auto [hrc, head] = curl({"-sI", base + "/static/big.bin"});
  EXPECT_THAT(head, HasSubstr("Content-Length: " + std::to_string(content.size())));
}

TEST_F(SiteTest, TheSameSiteOverHttps) {
  testing::TestCertificate cert = testing::make_certificate();
  platform::testing::write_file(dir / "key.pem", cert.private_key_pem);
  platform::testing::write_file(dir / "cert.pem", cert.certificate_pem);
  // Only the endpoint differs from the other tests; start() takes the scheme of `base` from the
  // listener.
  start(fmt::format("ssl:0:privateKey={}:certKey={}:interface=127.0.0.1",
                    (dir / "key.pem").string(), (dir / "cert.pem").string()));
  EXPECT_EQ(listener->scheme(), "https");
  // A session may reuse its TLS connection, so the three requests also check that one answer ends
  // cleanly before the next. The last line drops the first four words of the body's description
  // and leaves the form fields.
  auto [rc, out] = python(R"(
import sys, requests, warnings
warnings.simplefilter("ignore")
base = sys.argv[1]
s = requests.Session()
r = s.get(base + "/echo/a?b=c", verify=False)
print(r.status_code, r.text, r.headers["X-Frame-Options"])
r = s.head(base + "/echo/a", verify=False)
print(r.status_code, r.headers["Content-Length"], len(r.content))
r = s.post(base + "/body", files={"file": ("f.txt", b"hello")}, data={"n": "1"}, verify=False)
print(r.status_code, r.text.split(" ", 4)[4])
)");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("200 pre=echo post=a args=b:c DENY\n"));
  // The HEAD answer announces the 21 bytes of the GET text and carries none of them.
  EXPECT_THAT(out, HasSubstr("200 21 0\n"));
  // The client sent no content type for the file, so that place between the colons is empty; 5 is
  // the length of "hello".
  EXPECT_THAT(out, HasSubstr("200 n=1 file=f.txt::5:"));
}

TEST_F(SiteTest, ListenersRefuseBadEndpointsAndBrokenFiles) {
  start();
  try {
    // The port has to be a number. The error must quote the whole endpoint, so that the reader of
    // a configuration can find it.
    Listener::listen(io.get_executor(), "tcp:http", site);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_THAT(e.message(), HasSubstr("'tcp:http'"));
  }
  EXPECT_THROW(Listener::listen(io.get_executor(),
                                "ssl:0:privateKey=/nonexistent/k:certKey=/nonexistent/c", site),
               OSError);
  // The first listener still holds this port, so binding it a second time fails.
  EXPECT_THROW(Listener::listen(io.get_executor(),
                                fmt::format("tcp:{}:interface=127.0.0.1", listener->port()), site),
               OSError);
  SiteOptions broken;
  // The maker itself is created without trouble; it is the trial call in the site's constructor
  // that throws.
  broken.temp_file_maker = anonymous_temp_file_maker(dir / "no" / "such" / "dir");
  EXPECT_THROW(Site::create(root, clock, std::move(broken)), OSError);
}

TEST_F(SiteTest, EmbeddedFilesAreChildrenByTheirNames) {
  // The names contain slashes, yet "css/site.css" has to be reached through two path segments, so
  // the walk needs a child for "css".
  add_embedded_children(*root, embedded::web_test_files());
  start();
  auto [rc, out] = curl({"-i", base + "/hello.txt"});
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(out, HasSubstr("Content-Type: text/plain"));
  EXPECT_THAT(out, HasSubstr("\r\n\r\nhello from the program\n"));
  std::tie(rc, out) = curl({"-i", base + "/css/site.css"});
  EXPECT_THAT(out, HasSubstr("Content-Type: text/css"));
  EXPECT_THAT(out, HasSubstr("body { color: #123; }"));
  // The parent exists and the file does not, so the lookup must fail at the second level.
  std::tie(rc, out) = curl({"-i", base + "/css/other.css"});
  EXPECT_THAT(out, StartsWith("HTTP/1.1 404"));
}

TEST(WebUrl, QuotingAndAbsoluteUrls) {
  // By default a slash is escaped as well; the second argument names characters to leave alone, as
  // in the next check.
  EXPECT_EQ(quote("URI:DIR2:ab/c d"), "URI%3ADIR2%3Aab%2Fc%20d");
  EXPECT_EQ(quote("a/b c", "/"), "a/b%20c");
  // Every byte: the unreserved characters stay, all others are %XX.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // isalnum() takes an int from 0 to 255, so `b` is passed and not `c`, which may be negative.
    const bool unreserved = std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~';
    EXPECT_EQ(quote(std::string(1, c)), unreserved ? std::string(1, c) : fmt::format("%{:02X}", b))
        << b;
  }
  // The port in the Host header gives way to the local port, which is left out when it is the
  // scheme's default: 80 for http, 443 for https. The brackets of an IPv6 host stay, a relative
  // address goes below the root, and one that is already absolute is returned unchanged.
  struct Case {
    std::string scheme, host;
    uint16_t port;
    std::string url, out;
  } cases[] = {
      {"http", "example.org:8080", 3456, "/uri/x?t=json", "http://example.org:3456/uri/x?t=json"},
      {"http", "example.org", 80, "/a", "http://example.org/a"},
      {"https", "[::1]:443", 443, "/a", "https://[::1]/a"},
      {"https", "h", 8443, "rel", "https://h:8443/rel"},
      {"http", "h", 80, "https://other.example/x", "https://other.example/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Request req;
    req.scheme = c.scheme;
    req.local_port = c.port;
    req.headers.add("Host", c.host);
    EXPECT_EQ(absolute_url(req, c.url), c.out);
  }
}

TEST(WebMime, TypesAndEncodingsByExtension) {
  // A compression suffix is taken off first and gives the encoding, and the rest of the name gives
  // the type: "data.json.gz" is JSON with gzip. Case does not matter, and a name with no known
  // extension, such as "README", ".hidden" or the rest of "notes.bz2", is plain text.
  struct Case {
    std::string name, type;
    std::optional<std::string> encoding;
  } cases[] = {
      {"index.html", "text/html", std::nullopt},    {"STYLE.CSS", "text/css", std::nullopt},
      {"app.js", "text/javascript", std::nullopt},  {"logo.png", "image/png", std::nullopt},
      {"data.json.gz", "application/json", "gzip"}, {"notes.bz2", "text/plain", "bzip2"},
      {"page.html.xz", "text/html", "xz"},          {"archive.tar.gz", "application/x-tar", "gzip"},
      {"README", "text/plain", std::nullopt},       {".hidden", "text/plain", std::nullopt},
      {"x.unknownext", "text/plain", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MimeType m = mime_for(c.name);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.encoding, c.encoding);
  }
}

}  // namespace
}  // namespace platform::web
