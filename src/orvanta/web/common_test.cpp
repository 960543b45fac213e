/*
 * Checks the web gateway's request handling at two levels. Plain tests call the argument, display,
 * censoring and redirect helpers directly, building requests in memory through a small fake. The
 * fixture tests start a real server on loopback, hang resources on its root that fail or answer on
 * demand, and compare what curl receives with exact status lines, headers and bodies. Failures are
 * selected by a short word in the URL, which one function turns into an exception, so render
 * errors and child lookup errors share the same set of cases. The last tests create servers
 * without the fixture, to look at endpoint strings and at a start that fails.
 */
#include "orvanta/web/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "orvanta/errors.h"
#include "orvanta/web/webish.h"
#include "platform/clock/clock.h"
#include "platform/testing/temp_dir.h"
#include "platform/web/form.h"
#include "platform/web/spool.h"
#include "platform/web/test_support.h"

namespace orvanta::web {
namespace {

namespace asio = boost::asio;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A request as a resource sees it, from a method and a target.
struct FakeRequest {
  // Fills `http` first and builds `req` from it afterwards, then splits the target into path and
  // query arguments by hand, as no server does it here. `req` keeps looking at this object's
  // `http`: RootLinkAndAbsoluteUrls adds a Host header after construction and expects the request
  // to see it. Moving a FakeRequest would therefore leave `req` tied to the old object.
  explicit FakeRequest(std::string method, std::string target, std::string form_body = "") {
    http.method = std::move(method);
    http.target = std::move(target);
    req = std::make_unique<QuarnVeskRequest>(
        http, std::make_shared<platform::web::BodyFile>(Bytes(form_body)), 0);
    req->path = std::string(http.path());
    req->args = platform::web::parse_query(http.query());
    // Form fields are parsed just for requests given a body; otherwise `fields` stays as the
    // constructor left it, which is the case of a plain query request.
    if (!form_body.empty())
      req->fields =
          platform::web::parse_form_body(req->body(), "application/x-www-form-urlencoded");
  }
  // Declared before `req` so that it is destroyed after it, since the request refers to it.
  platform::web::Request http;
  std::unique_ptr<QuarnVeskRequest> req;
};

// The text of the WebError `fn` throws, with its status; "" when none.
template <class Fn>
std::string web_error_of(Fn fn) {
  // Catches WebError alone. An exception of another type leaves this function and fails the
  // calling test, so a helper that throws the wrong type can't pass as "no error".
  try {
    fn();
  } catch (const WebError& e) {
    return std::to_string(e.code()) + " " + e.message();
  }
  return "";
}

// Words are matched without regard to case, and the accepted set is narrow: "yes" is refused with
// a 400 whose text quotes the argument in b'...' form.
TEST(Arguments, Booleans) {
  struct Case {
    const char* arg;
    bool value;
  };
  for (Case c :
       {Case{"ON", true}, {"Off", false}, {"T", true}, {"0", false}, {"true", true}, {"F", false}})
    EXPECT_EQ(boolean_of_arg(c.arg), c.value) << c.arg;
  EXPECT_EQ(web_error_of([] { boolean_of_arg("yes"); }), "400 invalid boolean argument: b'yes'");
  EXPECT_EQ(web_error_of([] { boolean_of_arg(""); }), "400 invalid boolean argument: b''");
}

// The argument is either the special word only-files, in any case, or a boolean word. Anything
// else is a 400, quoted here without the b prefix that the boolean error has.
TEST(Arguments, Replace) {
  EXPECT_EQ(parse_replace_arg("only-files"), Replace::only_files);
  EXPECT_EQ(parse_replace_arg("Only-Files"), Replace::only_files);
  EXPECT_EQ(parse_replace_arg("true"), Replace::yes);
  EXPECT_EQ(parse_replace_arg("off"), Replace::no);
  EXPECT_EQ(web_error_of([] { parse_replace_arg("maybe"); }),
            "400 invalid replace= argument: 'maybe'");
}

// A nonblank `format` wins over `mutable`: "/?format=Chk&mutable=true" gives CHK. A blank `format`
// counts as absent, so "/?format=&mutable=on" falls through to `mutable` and gives SDMF. With
// neither, the result is CHK.
TEST(Arguments, Format) {
  struct Case {
    const char* target;
    // One column serves both outcomes, as an error text starts with its status number and can't be
    // mistaken for a format name.
    const char* expected;  // a format, or the WebError
  };
  for (Case c : {Case{"/?format=mdmf", "MDMF"},
                 {"/?format=Chk&mutable=true", "CHK"},
                 {"/?mutable=true", "SDMF"},
                 {"/?format=&mutable=on", "SDMF"},
                 {"/", "CHK"},
                 {"/?format=foo", "400 Unknown format: foo, I know CHK, SDMF, MDMF"},
                 {"/?mutable=maybe", "400 invalid boolean argument: b'maybe'"}}) {
    FakeRequest r("GET", c.target);
    std::string got;
    // `got` is captured by reference and stays empty when get_format throws; the next line then
    // compares the error text instead.
    std::string error = web_error_of([&] { got = get_format(*r.req); });
    EXPECT_EQ(error.empty() ? got : error, c.expected) << c.target;
  }
  EXPECT_EQ(get_mutable_type("MDMF"), MDMF_VERSION);
  EXPECT_EQ(get_mutable_type("SDMF"), SDMF_VERSION);
  // CHK is the immutable format, so it maps to no mutable version rather than to an error.
  EXPECT_EQ(get_mutable_type("CHK"), std::nullopt);
}

// The name occurs twice in the query and once in the form. get_arg takes the first query value,
// q1, while get_args joins both sources in order: q1, q2, f. A name given with a blank value
// counts as present, which is why `blank` differs from `missing`.
TEST(Arguments, QueryBeforeFormAndBlankValuesKept) {
  FakeRequest r("POST", "/?name=q1&name=q2&blank=", "name=f&only=form");
  EXPECT_EQ(get_arg(*r.req, "name"), "q1");
  EXPECT_EQ(get_arg(*r.req, "only"), "form");
  EXPECT_EQ(get_arg(*r.req, "blank"), "");
  EXPECT_EQ(get_arg(*r.req, "missing", "dflt"), "dflt");
  EXPECT_EQ(get_arg(*r.req, "missing"), std::nullopt);
  EXPECT_EQ(get_args(*r.req, "name"), (std::vector<std::string>{"q1", "q2", "f"}));
  EXPECT_TRUE(get_args(*r.req, "missing").empty());
}

// An absent offset is no error and stays absent, but an offset that is given must be a number to
// its last character: "12x" throws instead of being read as 12.
TEST(Arguments, OffsetAndIntermediateDirectories) {
  EXPECT_EQ(parse_offset_arg(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_offset_arg("1024"), 1024);
  EXPECT_THROW(parse_offset_arg("12x"), ValueError);
  EXPECT_THROW(parse_offset_arg(""), ValueError);

  struct Case {
    const char* method;
    const char* target;
    bool create;
  };
  // PUT and POST create missing parents unless `t` names an operation on something that must
  // already exist. The value is trimmed before it is compared: "%20delete%20" decodes to " delete
  // " and still counts as delete. A GET doesn't create parents.
  for (Case c : {Case{"PUT", "/uri/x/y", true},
                 {"POST", "/uri/x?t=mkdir", true},
                 {"POST", "/uri/x?t=%20delete%20", false},
                 {"POST", "/uri/x?t=rename-form", false},
                 {"PUT", "/uri/x?t=check", false},
                 {"GET", "/uri/x", false}}) {
    FakeRequest r(c.method, c.target);
    EXPECT_EQ(should_create_intermediate_directories(*r.req), c.create) << c.target;
  }
}

TEST(Arguments, RootLinkAndAbsoluteUrls) {
  FakeRequest r("GET", "/a/b");
  // The segments are set by hand and needn't agree with the target. The link climbs one level for
  // each of them: one in `prepath` and two in `postpath` give three "..".
  r.req->prepath = {"a"};
  r.req->postpath = {"b", "c"};
  EXPECT_EQ(get_root(*r.req), "../../..");

  // The host name comes from the Host header but the port from `local_port`. With 80 below, the
  // 3456 in the header is dropped, and the default port is left out of the URL. A URL that is
  // already absolute passes through unchanged.
  r.http.headers.add("Host", "example.org:3456");
  r.http.local_port = 3456;
  EXPECT_EQ(url_for_string(*r.req, "/status"), "http://example.org:3456/status");
  EXPECT_EQ(url_for_string(*r.req, "https://other/x"), "https://other/x");
  r.http.local_port = 80;
  // A bare "x" lands directly under the host, not beside the request's own path /a/b.
  EXPECT_EQ(url_for_string(*r.req, "x"), "http://example.org/x");
}

// A name sent by the client wins. Without one, the field called "file" gets a placeholder, since
// that field is the upload itself, and other fields yield nothing.
TEST(Arguments, UploadFilename) {
  platform::web::FormField f;
  f.name = "file";
  EXPECT_EQ(upload_filename(f), "unknown-filename");
  f.name = "other";
  EXPECT_EQ(upload_filename(f), std::nullopt);
  f.filename = "a.txt";
  EXPECT_EQ(upload_filename(f), "a.txt");
}

// Records what it is asked to make.
class RecordingNodeMaker : public INodeMaker {
 public:
  // Notes each call as name:writecap:readcap, with "-" for a cap that was not passed, so a test
  // can tell a missing cap from one put in the wrong slot. The node returned is null, so callers
  // here may look at the metadata of a child but not use its node.
  NodePtr create_from_cap(std::optional<Bytes> writecap, std::optional<Bytes> readcap, bool,
                          std::string name) override {
    asked.push_back(name + ":" + (writecap ? to_text(*writecap) : "-") + ":" +
                    (readcap ? to_text(*readcap) : "-"));
    return nullptr;
  }
  // This and the two methods below finish with null and leave no entry in `asked`.
  asio::awaitable<MutableFileNodePtr> create_mutable_file(
      std::shared_ptr<IMutableUploadable>, std::optional<int>,
      std::optional<crypto::rsa::KeyPair>) override {
    co_return nullptr;
  }
  asio::awaitable<DirectoryNodePtr> create_new_mutable_directory(Children,
                                                                 std::optional<int>) override {
    co_return nullptr;
  }
  asio::awaitable<DirectoryNodePtr> create_immutable_directory(Children,
                                                               std::optional<Bytes>) override {
    co_return nullptr;
  }
  std::vector<std::string> asked;
};

TEST(Arguments, ChildrenJson) {
  RecordingNodeMaker maker;
  EXPECT_TRUE(convert_children_json(maker, "").empty());
  Children c = convert_children_json(
      maker, R"({"a": ["filenode", {"ro_uri": "URI:CHK:x", "metadata": {"k": 1}}],
                 "b": ["dirnode", {"rw_uri": "URI:DIR2:y", "ro_uri": "URI:DIR2-RO:z"}]})");
  // Child "a" has just a read cap, so its write slot shows "-"; child "b" passes both caps
  // separately. A readcap that slipped into the write slot would change this text.
  EXPECT_THAT(maker.asked, ::testing::ElementsAre("a:-:URI:CHK:x", "b:URI:DIR2:y:URI:DIR2-RO:z"));
  EXPECT_EQ(c.at("a").second, JsonValue({{"k", 1}}));
  // A child without a "metadata" key gets an empty object, not a null value.
  EXPECT_EQ(c.at("b").second, JsonValue::object());
  // Deep nesting fails like broken JSON, without exhausting the stack.
  std::string deep =
      "{\"a\": [\"x\", " + std::string(200000, '[') + std::string(200000, ']') + "]}";
  EXPECT_THROW(convert_children_json(maker, deep), ValueError);
  EXPECT_THROW(convert_children_json(maker, "{\"a\": "), ValueError);
}

TEST(Display, Abbreviations) {
  struct Case {
    std::string got, expected;
  };
  // Units step by 1000, not 1024: 999 is still bytes and 1500 is 1.5kB. Rates are bytes over
  // seconds, so 3000000 in 2 s is 1500000, shown as 1.50MBps; zero seconds gives no rate and an
  // empty text instead of a division by zero. The expected nbsp string is split in two because the
  // "b" would otherwise be read as another hex digit of the escape before it.
  for (const Case& c : std::vector<Case>{
           {abbreviate_size(999), "999B"},
           {abbreviate_size(1500), "1.5kB"},
           {abbreviate_size(2500000), "2.50MB"},
           {abbreviate_size(3e9), "3.00GB"},
           {abbreviate_size(std::nullopt), ""},
           {abbreviate_rate(compute_rate(3000000, 2)), "1.50MBps"},
           {abbreviate_rate(compute_rate(5000, 2)), "2.5kBps"},
           {abbreviate_rate(compute_rate(10, 0)), ""},
           {abbreviate_rate(12), "12Bps"},
           {abbreviate_time(2.5), "2.50s"},
           {abbreviate_time(0.25), "250ms"},
           {abbreviate_time(0.0025), "2.5ms"},
           {abbreviate_time(0.00025), "250us"},
           {plural(1), ""},
           {plural(0), "s"},
           {spaces_to_nbsp("a b"),
            "a\xC2\xA0"
            "b"},
       })
    EXPECT_EQ(c.got, c.expected);
  // The two renderings of one moment differ in their spaces: this one must hold no ordinary space,
  // while the attribute text keeps them.
  EXPECT_THAT(render_time(0), ::testing::Not(HasSubstr(" ")));
  EXPECT_THAT(render_time_attr(0), HasSubstr(" "));
}

TEST(Display, ListingTimesMatchTheOneAtATimeText) {
  // Repeats, alternations and a third second that pushes out the oldest,
  // with fractions of the same second and years past 9999.
  const double seconds[] = {1.7e9,       1.7e9 + 0.75, 1.7e9 + 1, 1.7e9,     1.7e9 + 2,
                            1.7e9 + 1.5, 1.7e9,        0,         2.6e11,    2.6e11 + 0.1,
                            1.7e9 + 2,   -86400.5,     -86400.5,  1.7e9 + 1, 1.7e9};
  // One object serves all the times, so whatever it remembers from earlier calls is put to use; a
  // new one per time would hide stale entries. Each result must equal that of the stateless
  // render_time_attr. The value 2.6e11 lies about 8,200 years after 1970, hence a year of five
  // digits, and the negative value falls before 1970.
  RenderTimeAttrs times;
  for (double s : seconds) {
    // The leading "<" shows that append adds to the end of the string and keeps what is already
    // there.
    std::string out = "<";
    times.append(out, s);
    EXPECT_EQ(out, "<" + render_time_attr(s)) << std::fixed << s;
  }
}

TEST(Censoring, Targets) {
  struct Case {
    const char* target;
    const char* logged;
  };
  // After /uri/, /cap/, /file/ and /named/ the whole rest of the path is replaced, subdirectories
  // included, as a cap grants access by itself. In the query the value goes and the name stays.
  // Names are compared after decoding, so "/%75ri/" is treated as "/uri/", and the log shows the
  // decoded form: "a%5B0%5D" becomes "a[0]". For a storage plugin just the part after voucher/ is
  // hidden.
  for (Case c : {
           Case{"/uri/URI%3ADIR2%3Aabc/sub?t=json&uri=URI:CHK:x&x=1",
                "/uri/[CENSORED]?t=json&uri=[CENSORED]&x=1"},
           {"/cap/URI:CHK:abc", "/cap/[CENSORED]"},
           {"/file/URI:CHK:abc/@@named=/x.txt", "/file/[CENSORED]"},
           {"/named/URI:CHK:abc", "/named/[CENSORED]"},
           {"/uri?uri=URI:CHK:x", "/uri?uri=[CENSORED]"},
           {"/status?private-key=k&to_dir=d&when_done=w&return_to=r&blank=",
            "/status?private-key=[CENSORED]&to_dir=[CENSORED]&when_done=[CENSORED]&"
            "return_to=[CENSORED]&blank="},
           {"/x?a%5B0%5D=b+c", "/x?a[0]=b+c"},
           {"/storage-plugins/pass/voucher/secret-voucher?x=1",
            "/storage-plugins/pass/voucher/[CENSORED]?x=1"},
           {"/storage-plugins/pass/status", "/storage-plugins/pass/status"},
           {"/%75ri/URI:CHK:x", "/uri/[CENSORED]"},
           {"/static/a.css", "/static/a.css"},
       })
    EXPECT_EQ(censor_target(c.target), c.logged) << c.target;
}

TEST(Redirects, LocationCannotSplitHeader) {
  // A raw CR LF would end the Location header and let the rest of the value start a header of its
  // own, so both bytes are percent-encoded, as is the space. Characters such as "/" and ":" stay,
  // or ordinary URLs would change.
  EXPECT_EQ(safe_location("/a\r\nSet-Cookie: x"), "/a%0D%0ASet-Cookie:%20x");
  FakeRequest r("POST", "/x?when_done=.");
  RenderResult res = handle_when_done(*r.req, std::string("ok"));
  ASSERT_TRUE(std::holds_alternative<platform::web::Redirect>(res));
  EXPECT_EQ(std::get<platform::web::Redirect>(res).url, ".");
  // when_done applies to success. A failure comes back as the same kind of result it was, so the
  // client sees the error rather than a redirect that hides it.
  RenderResult failed = handle_when_done(*r.req, std::make_exception_ptr(ValueError("kept")));
  EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(failed));
  FakeRequest none("POST", "/x");
  EXPECT_EQ(std::get<std::string>(handle_when_done(*none.req, std::string("ok"))), "ok");
}

// Errors of other modules, known to the table by their qualified names.
PLATFORM_ERROR(TestUnrecoverableFileError, Error, "orvanta.mutable.common.UnrecoverableFileError");
PLATFORM_ERROR(TestFileProhibited, Error, "orvanta.blacklist.FileProhibited");
PLATFORM_ERROR(TestNotWriteableError, Error, "orvanta.mutable.common.NotWriteableError");

// Turns a word from a URL or a test table into an exception. The lambda takes its argument with
// the exact type of the exception, so make_exception_ptr stores that type and handlers can match
// on it. A word not listed, "plain" among them, ends in the std::runtime_error at the bottom, so a
// misspelt case shows up as a 500 rather than as a missing case.
std::exception_ptr failure_named(std::string_view which) {
  auto e = [](auto x) { return std::make_exception_ptr(x); };
  if (which == "empty") return e(EmptyPathnameComponentError("empty"));
  if (which == "existing") return e(ExistingChildError("x"));
  if (which == "nochild") return e(NoSuchChildError("k\xC3\xA9y"));
  if (which == "notenough") return e(NotEnoughSharesError("ran out of shares: 1 of 3"));
  if (which == "noshares") return e(NoSharesError("no shares at all"));
  if (which == "unrecoverable") return e(TestUnrecoverableFileError("none"));
  if (which == "unknownrw") return e(MustNotBeUnknownRWError("m", "kid", false));
  if (which == "unknownrw-imm") return e(MustNotBeUnknownRWError("m", "kid", true));
  if (which == "deep") return e(MustBeDeepImmutableError("m", "kid"));
  if (which == "readonly") return e(MustBeReadonlyError("m", "kid"));
  if (which == "prohibited") return e(TestFileProhibited("Access Prohibited: bad <file>"));
  if (which == "weberror") return e(WebError("teapot <b>", 418));
  if (which == "toolarge") return e(FileTooLargeError("big"));
  if (which == "notwriteable") return e(TestNotWriteableError("read-only <cap>"));
  return e(std::runtime_error("plain <failure>"));
}

// A gateway on loopback whose /fail/<name> fails in a wrapped render, and
// whose /lookup/<name> fails in a wrapped child lookup.
class GatewayTest : public ::testing::Test, public platform::web::testing::SiteOnLoopback {
 protected:
  // Order matters: the resources are put on the root before the service starts, and `base` is
  // built after it, because port 0 asks the system for a free port whose number isn't known until
  // the socket is bound.
  void SetUp() override {
    WebishOptions o;
    o.webport = "tcp:0:interface=127.0.0.1";
    o.nodeurl_path = tmp.path() / "node.url";
    GatewayNode node;
    // The token that /private expects in the Authorization header; NodeUrlAndGuard sends it.
    node.get_auth_token = [] { return std::string("secret-token"); };
    ws = WebishServer::create(clock, std::move(node), std::move(o));
    struct Failing : Resource {
      // Being a leaf ends the child lookup at /fail, so the next segment stays in `postpath`,
      // where the handler below reads it as the name of the failure.
      bool is_leaf() const override { return true; }
    };
    auto failing = std::make_shared<Failing>();
    failing->handle("GET",
                    render_exception("Failing.render_GET",
                                     [](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
                                       std::rethrow_exception(failure_named(req.postpath.at(0)));
                                       // Not reached, but it makes the lambda a coroutine. Without
                                       // it the exception would be thrown by the call itself,
                                       // before there is an awaitable to await.
                                       co_return std::monostate{};
                                     }));
    ws->root()->put_child("fail", failing);
    struct Lookup : Resource {
      asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                           QuarnVeskRequest& req) override {
        // The lookup gets its own copy of the name, so it doesn't depend on the view handed to
        // get_child.
        std::string n(name);
        ChildLookup lookup = [n]() -> asio::awaitable<std::shared_ptr<Resource>> {
          // A null child means "not found" and not a failure; LookupFailuresBecomeErrorPages
          // expects a 404 for it.
          if (n == "none") co_return nullptr;
          std::rethrow_exception(failure_named(n));
        };
        co_return co_await exception_to_child(req, name, "Lookup.getChild", std::move(lookup));
      }
    };
    ws->root()->put_child("lookup", std::make_shared<Lookup>());
    auto formats = std::make_shared<MultiFormatResource>("t", std::nullopt);
    formats->add_format("json", [](QuarnVeskRequest&) -> asio::awaitable<RenderResult> {
      co_return std::string("{}");
    });
    formats->add_format("html", [](QuarnVeskRequest&) -> asio::awaitable<RenderResult> {
      co_return std::string("<p>");
    });
    ws->root()->put_child("formats", formats);
    auto body = std::make_shared<Resource>();
    // Reports where the server kept the body and how long it is, which lets a test outside the
    // server see whether the upload was spooled to disk.
    body->handle("PUT", [](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
      co_return std::string(req.body().in_memory() ? "memory " : "file ") +
          std::to_string(req.body().size());
    });
    ws->root()->put_child("body", body);
    ws->start_service();
    base = "http://127.0.0.1:" + std::to_string(ws->getPortnum());
  }
  // co_spawn just queues the shutdown; run_for then drives it for at most 200 ms, so a connection
  // that won't close can't hang the test. It must run before the fixture's members are destroyed.
  void TearDown() override {
    asio::co_spawn(io, ws->stop_service(), asio::detached);
    io.run_for(std::chrono::milliseconds(200));
  }

  // Status line, headers and body of a GET, with extra curl arguments.
  std::string get(const std::string& path, std::vector<std::string> extra = {}) {
    // The -i flag puts the status line and headers before the body, which the StartsWith checks
    // and body_of rely on. An HTTP error status doesn't make curl fail, so a nonzero code means
    // that the transfer itself broke.
    std::vector<std::string> args = {"-i", base + path};
    args.insert(args.end(), extra.begin(), extra.end());
    auto [rc, out] = curl(args);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  // Declared before `ws`, so the directory outlives the fixture's own hold on the server that
  // wrote node.url into it.
  platform::testing::TempDir tmp;
  std::shared_ptr<WebishServer> ws;
};

// The first blank line ends the headers, and the 4 skips its "\r\n\r\n". Later blank lines belong
// to the body and are kept. A response without one gives an empty text.
std::string body_of(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST_F(GatewayTest, MappedFailuresAreTextWhateverTheAccept) {
  struct Case {
    const char* which;
    int status;
    std::string text;
  };
  // Joins the fixed advice to the exception's own message in the two share errors. The
  // "unrecoverable" case has no such tail: its message "none" doesn't appear in the answer.
  const std::string shares_tail = "\n\nThe full error message is:\n";
  std::vector<Case> cases = {
      {"empty", 400, "The webapi does not allow empty pathname components, i.e. a double slash"},
      {"existing", 409,
       "There was already a child by that name, and you asked me to not replace it."},
      {"nochild", 404, "No such child: k\xC3\xA9y"},
      {"notenough", 410,
       "NotEnoughSharesError: This indicates that some servers were unavailable, or that shares "
       "have been lost to server departure, hard drive failure, or disk corruption. You should "
       "perform a filecheck on this object to learn more." +
           shares_tail + "ran out of shares: 1 of 3"},
      {"noshares", 410,
       "NoSharesError: no shares could be found. Zero shares usually indicates a corrupt URI, or "
       "that no servers were connected, but it might also indicate severe corruption. You should "
       "perform a filecheck on this object to learn more." +
           shares_tail + "no shares at all"},
      {"unrecoverable", 410,
       "UnrecoverableFileError: the directory (or mutable file) could not be retrieved, because "
       "there were insufficient good shares. This might indicate that no servers were connected, "
       "insufficient servers were connected, the URI was corrupt, or that shares have been lost "
       "due to server departure, hard drive failure, or disk corruption. You should perform a "
       "filecheck on this object to learn more."},
      {"unknownrw", 400,
       "MustNotBeUnknownRWError: an operation to add a child named 'kid' to a directory was given "
       "an unknown cap in a write slot.\nUsing a webapi server that supports a later version of "
       "Quarn may help.\n\nIf you are using the webapi directly, specifying a readcap in the read "
       "slot (ro_uri) of the JSON PROPDICT, as well as a writecap in the write slot if desired, "
       "would also work in this case."},
      {"unknownrw-imm", 400,
       "MustNotBeUnknownRWError: an operation to add a child named 'kid' to a directory was given "
       "an unknown cap in a write slot.\nIf the cap is actually an immutable readcap, then using "
       "a webapi server that supports a later version of Quarn may help.\n\nIf you are using the "
       "webapi directly, then specifying an immutable readcap in the read slot (ro_uri) of the "
       "JSON PROPDICT, and omitting the write slot (rw_uri), would also work in this case."},
      {"deep", 400,
       "MustBeDeepImmutableError: a cap passed to this operation for the child named 'kid', "
       "needed to be immutable but was not. Either the cap is being added to an immutable "
       "directory, or it was originally retrieved from an immutable directory as an unknown "
       "cap."},
      {"readonly", 400,
       "MustBeReadonlyError: a cap passed to this operation for the child named ''kid'', needed "
       "to be read-only but was not. The cap is being passed in a read slot (ro_uri), or was "
       "retrieved from a read slot as an unknown cap."},
      {"prohibited", 403, "Access Prohibited: bad <file>"},
      {"weberror", 418, "teapot <b>"},
      {"toolarge", 413, "FileTooLargeError: big"},
  };
  for (const Case& c : cases) {
    for (const char* accept : {"text/html", "application/json"}) {
      std::string out =
          get("/fail/" + std::string(c.which), {"-H", std::string("Accept: ") + accept});
      EXPECT_THAT(out, StartsWith("HTTP/1.1 " + std::to_string(c.status))) << c.which;
      EXPECT_THAT(out, HasSubstr("Content-Type: text/plain;charset=utf-8")) << c.which;
      EXPECT_EQ(body_of(out), c.text) << c.which << " " << accept;
    }
  }
}

TEST_F(GatewayTest, UnmappedFailuresNameTheirTypeByAccept) {
  std::string plain = get("/fail/notwriteable", {"-H", "Accept: application/json"});
  EXPECT_THAT(plain, StartsWith("HTTP/1.1 500"));
  EXPECT_THAT(plain, HasSubstr("Content-Type: text/plain;charset=utf-8"));
  std::string body = body_of(plain);
  // Cuts out the last line. The search starts at size - 2 to step over the final newline: in
  // "tb\nE: m\n", 8 characters long, it starts at 6, finds the newline at 2 and leaves "E: m\n".
  // If there is no earlier newline, npos + 1 wraps to 0 and the whole body is taken.
  std::string last = body.substr(body.rfind('\n', body.size() - 2) + 1);
  EXPECT_EQ(last, "orvanta.mutable.common.NotWriteableError: read-only <cap>\n");

  for (std::vector<std::string> accept :
       {std::vector<std::string>{}, {"-H", "Accept: text/*"}, {"-H", "Accept: */*"}}) {
    std::string html = get("/fail/notwriteable", accept);
    EXPECT_THAT(html, StartsWith("HTTP/1.1 500"));
    EXPECT_THAT(html, HasSubstr("<title>Exception</title>"));
    EXPECT_THAT(html, HasSubstr("orvanta.mutable.common.NotWriteableError: read-only &lt;cap&gt;"));
    EXPECT_THAT(html, ::testing::Not(HasSubstr("<cap>")));
  }
}

// Failures while looking up a child differ from those while rendering: even a mapped one becomes
// an HTML page with the status in its title, so its message has to be escaped. An unmapped one
// still follows the Accept header, as it does in a render.
TEST_F(GatewayTest, LookupFailuresBecomeErrorPages) {
  std::string mapped = get("/lookup/nochild");
  EXPECT_THAT(mapped, StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(mapped, HasSubstr("<title>404 - Error</title>"));
  EXPECT_THAT(mapped, HasSubstr("No such child: k\xC3\xA9y"));
  std::string escaped = get("/lookup/weberror");
  EXPECT_THAT(escaped, StartsWith("HTTP/1.1 418"));
  EXPECT_THAT(escaped, HasSubstr("teapot &lt;b&gt;"));
  EXPECT_THAT(get("/lookup/none"), StartsWith("HTTP/1.1 404"));
  std::string unmapped = get("/lookup/notwriteable", {"-H", "Accept: application/json"});
  EXPECT_THAT(unmapped, StartsWith("HTTP/1.1 500"));
  EXPECT_THAT(unmapped, EndsWith("orvanta.mutable.common.NotWriteableError: read-only <cap>\n"));
}

// The value of `t` is matched without regard to case, and HTML is served when `t` is absent, for
// POST as well as GET. A blank `t` is not the same as an absent one: it is a 400, like an unknown
// format.
TEST_F(GatewayTest, FormatsAreChosenByArgument) {
  EXPECT_EQ(body_of(get("/formats")), "<p>");
  EXPECT_EQ(body_of(get("/formats?t=JSON")), "{}");
  EXPECT_EQ(body_of(get("/formats", {"-X", "POST"})), "<p>");
  for (const char* bad : {"/formats?t=", "/formats?t=xml"}) {
    std::string out = get(bad);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 400")) << bad;
    EXPECT_THAT(out, HasSubstr("Bad Format")) << bad;
  }
  EXPECT_THAT(get("/formats?t=xml"), HasSubstr("Unknown t value: &#x27;xml&#x27;"));
}

// The requests cover different ways to produce an answer: a normal render, a missing page, the
// guard, both kinds of failure and a bad format. Just the two headers are asserted; the statuses
// noted beside the paths are not checked here.
TEST_F(GatewayTest, EveryAnswerCarriesTheFramingHeaders) {
  for (std::vector<std::string> req : std::vector<std::vector<std::string>>{
           {"/formats"},          // 200
           {"/nothing-here"},     // 404
           {"/private/logs/v1"},  // 401
           {"/fail/plain"},       // 500
           {"/fail/weberror"},    // 418
           {"/formats?t=xml"},    // 400
       }) {
    std::string out = get(req[0]);
    EXPECT_THAT(out, HasSubstr("X-Frame-Options: DENY")) << req[0];
    EXPECT_THAT(out, HasSubstr("Referrer-Policy: no-referrer")) << req[0];
  }
}

TEST_F(GatewayTest, NodeUrlAndGuard) {
  std::ifstream f(tmp.path() / "node.url");
  // The {} is the end-of-stream iterator, so the whole file is read, including the newline that
  // the next line expects after the URL.
  std::string url((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(url, base + "/\n");
  EXPECT_EQ(ws->getURL(), base + "/");

  struct Case {
    std::vector<std::string> headers;
    const char* status;
  };
  // The scheme name is compared without regard to case, as the last row shows, but the token has
  // to match. A missing token, a wrong one, and the right one under the Bearer scheme all end in
  // the same 401, which names the scheme to use.
  for (const Case& c : std::vector<Case>{
           {{}, "HTTP/1.1 401"},
           {{"-H", "Authorization: quarn-vesk wrong"}, "HTTP/1.1 401"},
           {{"-H", "Authorization: quarn-vesk"}, "HTTP/1.1 401"},
           {{"-H", "Authorization: quarn-vesk "}, "HTTP/1.1 401"},
           {{"-H", "Authorization: Bearer secret-token"}, "HTTP/1.1 401"},
           // Past the guard, a plain GET is no WebSocket handshake.
           {{"-H", "Authorization: QUARN-VESK secret-token"}, "HTTP/1.1 400"},
       }) {
    std::string out = get("/private/logs/v1", c.headers);
    // The row without headers has no element 1, so it is labelled with an empty text instead of
    // being indexed.
    EXPECT_THAT(out, StartsWith(c.status)) << (c.headers.empty() ? "" : c.headers[1]);
    if (std::string(c.status) == "HTTP/1.1 401") {
      EXPECT_THAT(out, HasSubstr("WWW-Authenticate: quarn-vesk realm=\"quarn-vesk\""));
    }
  }
}

TEST_F(GatewayTest, LargeBodiesAreSpooledToAFile) {
  // The limit is 1 MiB, 1048576 bytes: one byte less stays in memory, and exactly that size
  // already goes to a file.
  for (auto [size, where] :
       {std::pair<size_t, const char*>{1048575, "memory"}, {1048576, "file"}}) {
    std::filesystem::path f = tmp.path() / "upload";
    // The stream is a temporary, destroyed at the end of this statement, so the data is flushed
    // and the file closed before curl reads it.
    std::ofstream(f, std::ios::binary) << std::string(size, 'u');
    // -T sends the file as a PUT, and "Expect:" with no value removes the header with which curl
    // would first wait for a 100 Continue. Without -i the output is the body alone, so it can be
    // compared whole.
    auto [rc, out] = curl({"-T", f.string(), "-H", "Expect:", base + "/body"});
    EXPECT_EQ(out, std::string(where) + " " + std::to_string(size));
  }
}

TEST(Gateway, PortInUseFailsTheStartAndWritesNoNodeUrl) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  platform::testing::TempDir tmp;
  // Binds a free port and listens on it for the rest of the test, so the server is sure to find it
  // occupied.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  WebishOptions o;
  o.webport = "tcp:" + std::to_string(taken.local_endpoint().port()) + ":interface=127.0.0.1";
  o.nodeurl_path = tmp.path() / "node.url";
  auto ws = WebishServer::create(clock, GatewayNode{}, std::move(o));
  // A failed bind has to surface as an exception from the start. node.url must not exist
  // afterwards, since other programs would read from it an address that this server doesn't hold,
  // and getURL refuses to answer as there is no bound port.
  EXPECT_THROW(ws->start_service(), OSError);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "node.url"));
  EXPECT_THROW(ws->getURL(), AssertionError);
}

TEST(Gateway, DigitPortGetsTcpPrefix) {
  asio::io_context io;
  platform::clock::RealClock clock(io.get_executor());
  WebishOptions o;
  o.webport = "3456";
  // Bare digits are the short form of a TCP endpoint. A full endpoint string, tested next, is kept
  // as it stands. `o` is passed without std::move because it is changed and used again below.
  EXPECT_EQ(WebishServer::create(clock, GatewayNode{}, o)->endpoint(), "tcp:3456");
  o.webport = "tcp:0:interface=127.0.0.1";
  EXPECT_EQ(WebishServer::create(clock, GatewayNode{}, o)->endpoint(), o.webport);
}

}  // namespace
}  // namespace orvanta::web
