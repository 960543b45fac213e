// File resources reached through a directory, on a grid of processes: the
// client is loaded in this process and its gateway serves /dir/<name> as a
// directory path would, the file's resource when the child exists and the
// missing child's resource when it does not. Asked with curl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "grid/grid.h"
#include "grid/grid_client.h"
#include "orvanta/client.h"
#include "orvanta/monitor.h"
#include "orvanta/util/base32.h"
#include "orvanta/web/check_results.h"
#include "orvanta/web/filenode.h"
#include "orvanta/web/handlers.h"
#include "orvanta/web/root.h"
#include "orvanta/web/webish.h"
#include "platform/testing/temp_dir.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

// The children of one directory, by name. It is a child of the node's own
// gateway, so it holds the node weakly.
class DirectoryPath : public web::Resource {
 public:
  DirectoryPath(std::weak_ptr<Client> client, DirectoryNodePtr dir)
      : client_(std::move(client)), dir_(std::move(dir)) {}
  // Looks the name up in the directory on every request, so a child made or removed by one request
  // is seen by the next. Both handlers get the directory and the name along with the client, since
  // requests such as PUT and DELETE change the parent's entry.
  asio::awaitable<std::shared_ptr<web::Resource>> get_child(std::string_view name,
                                                            web::QuarnVeskRequest&) override {
    // The coroutine suspends below while `name` is only a view, so the name is copied into the
    // coroutine's frame first.
    std::string n(name);
    std::shared_ptr<Client> client = web::lock_client(client_);
    if (co_await dir_->has_child(n))
      co_return web::make_handler_for(co_await dir_->get(n), client, dir_, n);
    // A missing child is no error at this point: a PUT or a form upload to this name is what
    // creates it.
    co_return std::make_shared<web::PlaceHolderNodeHandler>(client, dir_, n);
  }

 private:
  std::weak_ptr<Client> client_;
  DirectoryNodePtr dir_;
};

struct Answer {
  int status = 0;
  std::string body;
};

// The storage grid is shared by the tests of the suite, while the client node and its directory
// are made anew for each one, so tests can reuse child names without meeting each other's
// children.
class GridWeb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new platform::testing::TempDir();
    // With three shares, three servers and happy 3, an upload needs every server to take a share.
    // The grid prepares the client's directory but starts no process for it, because SetUp loads
    // that node itself.
    grid_ = new Grid({.root = tmp_->path(),
                      .storage_nodes = 3,
                      .shares_needed = 2,
                      .shares_happy = 3,
                      .shares_total = 3,
                      .client_web = true,
                      .start_client = false});
    grid_->start();
  }
  static void TearDownTestSuite() {
    // The grid goes first: its nodes live below the temporary directory.
    delete grid_;
    delete tmp_;
  }

  void SetUp() override {
    client_ = std::make_unique<GridClient>(grid_->client().dir, 3);
    // Hangs a new directory below the gateway's root as "dir" and returns the URL prefix for it,
    // so that ask("GET", "a.txt") requests dir/a.txt.
    base_ = client_->call<std::string>([](Client& node) -> asio::awaitable<std::string> {
      auto ws = std::dynamic_pointer_cast<web::WebishServer>(node.get_web_service());
      DirectoryNodePtr dir = co_await node.create_dirnode();
      ws->root()->put_child("dir",
                            std::make_shared<DirectoryPath>(
                                std::static_pointer_cast<Client>(node.shared_from_this()), dir));
      co_return ws->getURL() + "dir/";
    });
  }
  // The assignment in SetUp builds the new GridClient before it drops an old one, so without this
  // reset two nodes would be loaded from the same directory at once.
  void TearDown() override { client_.reset(); }

  // Runs one curl request through the shell and blocks until it ends. The arguments are put
  // between single quotes, so none of them may contain one. When curl gets no response it prints
  // 000 as the code, which gives status 0.
  Answer ask(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::string> extra = {}) {
    std::string cmd = "curl -sS -o - -w '\\n%{http_code}' -X " + method + " ";
    for (const auto& e : extra) cmd += "'" + e + "' ";
    // A PUT sends a body even when it is empty. Form uploads must leave `body` empty, as curl
    // refuses --data-binary together with -F, and a body starting with @ would be read as a file
    // name.
    if (!body.empty() || method == "PUT") cmd += "--data-binary '" + body + "' ";
    cmd += "'" + base_ + path + "'";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    // The last line end is the one -w added, so line ends inside the body survive: "a\nb\n201"
    // gives status 201 and body "a\nb". With no output at all, std::stoi gets an empty string and
    // throws, which fails the test.
    size_t nl = out.rfind('\n');
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }

  static platform::testing::TempDir* tmp_;
  static Grid* grid_;
  std::unique_ptr<GridClient> client_;
  // Ends in a slash. A test may shorten it to reach other children of the root, since SetUp sets
  // it again for the next test.
  std::string base_;
};

platform::testing::TempDir* GridWeb::tmp_ = nullptr;
Grid* GridWeb::grid_ = nullptr;

TEST_F(GridWeb, PutCreatesThenReplacesAChild) {
  const std::string contents(1000, 'a');
  Answer first = ask("PUT", "a.txt", contents);
  EXPECT_EQ(first.status, 201) << first.body;
  EXPECT_THAT(first.body, ::testing::StartsWith("URI:CHK:"));
  EXPECT_EQ(ask("GET", "a.txt").body, contents);

  // The name exists now, so the request reaches the file's own handler and answers 200 instead of
  // 201.
  Answer again = ask("PUT", "a.txt", std::string(1000, 'b'));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(ask("GET", "a.txt").body, std::string(1000, 'b'));
  EXPECT_EQ(ask("PUT", "a.txt?replace=false", "c").status, 409);

  Answer mutable_child = ask("PUT", "m.txt?format=MDMF", "mutable");
  EXPECT_EQ(mutable_child.status, 201);
  EXPECT_THAT(mutable_child.body, ::testing::StartsWith("URI:MDMF:"));
  // Overwrites in place from byte 3: "mut" stays and "ABLE" takes the place of "able".
  EXPECT_EQ(ask("PUT", "m.txt?offset=3", "ABLE").status, 200);
  EXPECT_EQ(ask("GET", "m.txt").body, "mutABLE");
}

TEST_F(GridWeb, RelinkJsonAndUnlink) {
  std::string cap = ask("PUT", "f", std::string(2000, 'f')).body;
  // With t=uri the body is a capability to link, not file contents. The answer is 200 even though
  // "g" is new, where a plain PUT would give 201.
  Answer linked = ask("PUT", "g?t=uri", cap);
  EXPECT_EQ(linked.status, 200);
  EXPECT_EQ(linked.body, cap);
  EXPECT_EQ(ask("PUT", "g?t=uri&replace=false", cap).status, 409);
  EXPECT_EQ(ask("PUT", "g?t=uri", cap).status, 200);

  Answer json = ask("GET", "g?t=json");
  EXPECT_EQ(json.status, 200);
  auto doc = JsonValue::parse(json.body);
  EXPECT_EQ(doc[0], "filenode");
  EXPECT_EQ(doc[1]["ro_uri"], cap);
  // The order of the keys is checked too: "mutable" comes first and "metadata" last, which sorted
  // keys would not give.
  EXPECT_EQ(doc[1].items().begin().key(), "mutable");
  EXPECT_EQ((--doc[1].end()).key(), "metadata");
  EXPECT_TRUE(doc[1]["metadata"].is_object());

  Answer removed = ask("DELETE", "g");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, cap);
  // The name is free again.
  EXPECT_EQ(ask("PUT", "g", "x").status, 201);
}

TEST_F(GridWeb, FormUploadsHonourReplaceAndWhenDone) {
  Answer made = ask("POST", "up.txt?t=upload", "", {"-F", "file=@/dev/null"});
  EXPECT_EQ(made.status, 200) << made.body;
  Answer refused = ask("POST", "up.txt?t=upload&replace=false", "", {"-F", "file=@/dev/null"});
  EXPECT_EQ(refused.status, 409);
  // curl is not told to follow redirects, so the 302 itself is seen and /done need not exist. The
  // GET below shows that the upload took place before the redirect.
  Answer redirected =
      ask("POST", "new.txt?t=upload&when_done=/done", "", {"-F", "file=@/dev/null"});
  EXPECT_EQ(redirected.status, 302);
  EXPECT_EQ(ask("GET", "new.txt").status, 200);
}

// No request here creates "x", so each one is answered by the missing child's handler.
TEST_F(GridWeb, MissingChildRefusals) {
  Answer range = ask("PUT", "x", "data", {"-H", "Content-Range: bytes 0-3/4"});
  EXPECT_EQ(range.status, 501);
  EXPECT_EQ(range.body, "Content-Range in PUT not yet supported");
  EXPECT_EQ(ask("PUT", "x?t=bogus", "d").body, "PUT to a file: bad t=bogus");
  EXPECT_EQ(ask("POST", "x?t=bogus").body, "POST to a file: bad t=bogus");
}

TEST_F(GridWeb, PathsBelowAFile) {
  ask("PUT", "a", std::string(1000, 'a'));
  Answer put_below = ask("PUT", "a/b", "x");
  EXPECT_EQ(put_below.status, 409);
  EXPECT_THAT(put_below.body, HasSubstr("Cannot create directory &#x27;b&#x27;, because its "
                                        "parent is a file, not a directory"));
  EXPECT_THAT(put_below.body, HasSubstr("no details"));
  Answer get_below = ask("GET", "a/b");
  EXPECT_EQ(get_below.status, 400);
  EXPECT_THAT(get_below.body, HasSubstr("Files have no children named &#x27;b&#x27;"));
}

// A finished deep check of a directory holding a file and a literal file,
// served below /deep: its JSON document, one object's result by storage
// index, and the refusals of storage indexes it did not check.
TEST_F(GridWeb, DeepCheckResultsAndTheirChildren) {
  const std::string big = ask("PUT", "big", std::string(3000, 'x')).body;
  const std::string small = ask("PUT", "small", "tiny").body;
  ASSERT_THAT(big, ::testing::StartsWith("URI:CHK:"));
  ASSERT_THAT(small, ::testing::StartsWith("URI:LIT:"));
  const std::string file_si =
      client_->call<std::string>([&](Client& node) -> asio::awaitable<std::string> {
        auto ws = std::dynamic_pointer_cast<web::WebishServer>(node.get_web_service());
        auto client = std::static_pointer_cast<Client>(node.shared_from_this());
        // A directory apart from the fixture's, so the check covers just these two children,
        // linked by their capabilities.
        DirectoryNodePtr dir = co_await node.create_dirnode();
        co_await dir->set_uri("big", to_bytes(big));
        co_await dir->set_uri("small", to_bytes(small));
        auto checkable = std::dynamic_pointer_cast<IDeepCheckable>(dir);
        std::shared_ptr<Monitor> monitor = checkable->start_deep_check();
        // The results are served only once the check is over, which is why "finished" is true
        // below.
        co_await monitor->when_done();
        ws->root()->put_child("deep",
                              web::make_deep_check_results_renderer(client, monitor, false));
        NodePtr file = node.nodemaker()->create_from_cap(to_bytes(big));
        co_return to_text(util::b2a(file->get_storage_index()->view()));
      });
  // "deep" is a sibling of "dir", so the prefix is cut back to the gateway's root, keeping the
  // slash before "dir/".
  base_ = base_.substr(0, base_.size() - std::string("dir/").size());

  Answer doc = ask("GET", "deep?output=json");
  ASSERT_EQ(doc.status, 200) << doc.body;
  JsonValue j = JsonValue::parse(doc.body);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("finished", "root-storage-index",
                                           "count-objects-checked", "count-objects-healthy",
                                           "count-objects-unhealthy", "count-corrupt-shares",
                                           "list-corrupt-shares", "list-unhealthy-files", "stats"));
  EXPECT_EQ(j["finished"], true);
  // The directory and the file; the literal file has nothing to check.
  EXPECT_EQ(j["count-objects-checked"], 2);
  EXPECT_EQ(j["count-objects-healthy"], 2);
  EXPECT_EQ(j["list-unhealthy-files"], JsonValue::array());
  EXPECT_EQ(j["stats"]["count-literal-files"], 1);

  Answer one = ask("GET", "deep/" + file_si + "?output=json");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(JsonValue::parse(one.body)["storage-index"], file_si);
  EXPECT_EQ(JsonValue::parse(one.body)["results"]["healthy"], true);

  // A well-formed name that matches no checked object gives 404, while one with characters outside
  // base32 gives 500.
  Answer missing = ask("GET", "deep/aaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.body, HasSubstr("No detailed results for SI aaaaaaaaaaaaaaaaaaaaaaaaaa"));
  EXPECT_EQ(ask("GET", "deep/not-base32!").status, 500);
}

}  // namespace
}  // namespace orvanta::testing
