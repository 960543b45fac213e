// The SFTP user handler on a grid of processes, with files that exist only
// as handles open for writing: exclusive creation, attributes, renames and
// removes while open, two users on one entry, logout, and the log lines of
// a session.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "grid/grid.h"
#include "grid/grid_client.h"
#include "grid/grid_suite.h"
#include "orvanta/client.h"
#include "orvanta/frontends/sftp_user.h"
#include "orvanta/nodemaker.h"
#include "orvanta/util/log.h"
#include "platform/testing/temp_dir.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace frontends;

// Also passed as shares_happy in grid_options, so an upload to the grid has to place shares on all
// three nodes.
constexpr int kNodes = 3;
// Without FXF_EXCL an open also accepts a name that already exists or is already open, which the
// two-user test relies on.
constexpr uint32_t kWrite = FXF_WRITE | FXF_CREAT;

// The tests share one grid and one client. Each test works in a directory of its own, so names
// left by one are not seen by another.
class GridSFTPUser : public GridSuite<GridSFTPUser> {
 public:
  static GridOptions grid_options() {
    return {.storage_nodes = kNodes,
            .shares_happy = kNodes,
            .client_web = false,
            .start_client = false};
  }

 protected:
  // Runs `op` on the node's loop with a new directory and a user rooted
  // there; checks afterwards that no handle is left in either table.
  void run(std::function<awaitable<void>(Client&, DirectoryNodePtr, SFTPUserHandler&,
                                         std::shared_ptr<OpenFiles>)>
               op) {
    // The bool is a dummy result. Inside these coroutines only EXPECT checks fit, because gtest's
    // ASSERT macros expand to a plain return, which a coroutine does not allow.
    client_->call<bool>([&](Client& node) -> awaitable<bool> {
      DirectoryNodePtr dir = co_await node.nodemaker()->create_new_mutable_directory({}, 0);
      // Passed to `op` as well, so a test can build a second user on the same table of open
      // handles.
      auto tables = std::make_shared<OpenFiles>();
      auto user = user_for(node, dir, tables, "alice");
      co_await op(node, dir, *user, tables);
      // Reached only after `op` has finished, so a test body must have closed, removed or logged
      // out every handle it opened.
      EXPECT_TRUE(user->open_files().empty());
      EXPECT_TRUE(tables->by_direntry.empty());
      co_return true;
    });
  }

  static std::shared_ptr<SFTPUserHandler> user_for(Client& node, NodePtr root,
                                                   std::shared_ptr<OpenFiles> tables,
                                                   std::string name) {
    // Holds the node by reference, so a handler must not be used after the client has been
    // reloaded.
    auto make_node = [&node](const Bytes& cap) { return node.create_node_from_uri(cap, cap); };
    return SFTPUserHandler::make(make_node, std::move(root), std::move(name), node.convergence(),
                                 std::move(tables), node.clock());
  }
};

// The status a failed operation answers, FX_OK when it succeeds.
template <typename T>
awaitable<uint32_t> status_of(awaitable<T> op) {
  // The operation's coroutine starts only at the co_await, which puts its failures inside this
  // try. Exceptions other than SFTPError pass through and fail the test.
  try {
    co_await std::move(op);
  } catch (const SFTPError& e) {
    co_return e.code();
  }
  co_return FX_OK;
}

// Reads through the directory and not through a handler, so it shows what was committed and not
// what an open handle holds.
awaitable<Bytes> content_of(DirectoryNodePtr dir, std::string name) {
  NodePtr child = co_await dir->get(name);
  co_return co_await std::dynamic_pointer_cast<IFileNode>(child)->download_best_version();
}

TEST_F(GridSFTPUser, ExclusiveCreationLinksAnEmptyFileBeforeTheClose) {
  run([](Client&, DirectoryNodePtr dir, SFTPUserHandler& user,
         std::shared_ptr<OpenFiles>) -> awaitable<void> {
    auto h = co_await user.openFile("/new"_b, kWrite | FXF_EXCL, {});
    auto [child, metadata] = co_await dir->get_child_and_metadata("new");
    // The handle is still open here, so the entry is the empty placeholder made by the exclusive
    // open. The close below replaces it with the written bytes.
    EXPECT_EQ(child->get_uri(), std::optional<Bytes>("URI:LIT:"_b));
    EXPECT_EQ(co_await status_of(user.openFile("/new"_b, kWrite | FXF_EXCL, {})), FX_FAILURE);
    co_await h->writeChunk(0, "hello"_b);
    co_await h->close();
    EXPECT_EQ(co_await content_of(dir, "new"), "hello"_b);
  });
}

TEST_F(GridSFTPUser, AFileOpenForWritingHasAttributesAndIsCommittedUnderItsNewName) {
  run([](Client&, DirectoryNodePtr dir, SFTPUserHandler& user,
         std::shared_ptr<OpenFiles> tables) -> awaitable<void> {
    auto h = co_await user.openFile("/draft"_b, kWrite, {});
    co_await h->writeChunk(0, "draft text"_b);
    // Repeated so that a lookup or attribute change which left an extra handle behind would show
    // in the counts. The size is the 10 bytes of "draft text", and the last round sets the time to
    // 1700000002.
    for (int i = 0; i < 3; ++i) {
      SFTPAttrs attrs = co_await user.getAttrs("/draft"_b, true);
      EXPECT_EQ(attrs.size, std::optional<uint64_t>(10));
      SFTPAttrs times;
      times.mtime = times.atime = 1700000000 + i;
      co_await user.setAttrs("/draft"_b, times);
      EXPECT_EQ(tables->by_direntry.size(), 1u);
      EXPECT_EQ(tables->by_direntry.begin()->second.size(), 1u);
      EXPECT_EQ(user.open_files().size(), 1u);
    }
    // The handle is not reopened: the rename moves its key in the user's table, and the later
    // close links the file under the new name only.
    co_await user.renameFile("/draft"_b, "/final"_b);
    EXPECT_EQ(user.open_files().count("/final"_b), 1u);
    co_await h->close();
    EXPECT_EQ(co_await content_of(dir, "final"), "draft text"_b);
    EXPECT_FALSE(co_await dir->has_child("draft"));
    // The times set while open are committed with the file.
    Metadata stored = co_await dir->get_metadata_for("final");
    EXPECT_EQ(stored.value("mtime", 0.0), 1700000002.0);
  });
}

TEST_F(GridSFTPUser, RemovingOrLoggingOutAbandonsTheOpenFile) {
  run([](Client& node, DirectoryNodePtr dir, SFTPUserHandler& user,
         std::shared_ptr<OpenFiles> tables) -> awaitable<void> {
    auto h = co_await user.openFile("/gone"_b, kWrite, {});
    co_await h->writeChunk(0, "never stored"_b);
    // Nothing is linked in the directory yet, so this acts on the open handle. The close that
    // follows must still succeed, but commit nothing.
    co_await user.removeFile("/gone"_b);
    co_await h->close();
    EXPECT_FALSE(co_await dir->has_child("gone"));
    EXPECT_EQ(co_await status_of(user.removeFile("/gone"_b)), FX_NO_SUCH_FILE);

    auto other = GridSFTPUser::user_for(node, dir, tables, "bob");
    auto h2 = co_await other->openFile("/left"_b, kWrite, {});
    co_await h2->writeChunk(0, "left behind"_b);
    // The table is checked before the handle is closed, so logout itself has to drop the entry.
    other->logout();
    EXPECT_TRUE(tables->by_direntry.empty());
    co_await h2->close();
    EXPECT_FALSE(co_await dir->has_child("left"));
  });
}

TEST_F(GridSFTPUser, TwoUsersWritingOneEntrySeeEachOther) {
  run([](Client& node, DirectoryNodePtr dir, SFTPUserHandler& alice,
         std::shared_ptr<OpenFiles> tables) -> awaitable<void> {
    auto bob = GridSFTPUser::user_for(node, dir, tables, "bob");
    auto a = co_await alice.openFile("/shared"_b, kWrite, {});
    co_await a->writeChunk(0, "from alice"_b);
    // A second handle joins the same entry instead of replacing alice's. Its size is then reported
    // as 0, not the 10 bytes she has written.
    auto b = co_await bob->openFile("/shared"_b, kWrite, {});
    EXPECT_EQ(tables->by_direntry.begin()->second.size(), 2u);
    // Bob sees the file that so far exists only as alice's handle.
    EXPECT_EQ((co_await bob->getAttrs("/shared"_b, true)).size, std::optional<uint64_t>(0));
    // Alice commits first, so bob's later close decides the final content.
    co_await a->close();
    co_await b->writeChunk(0, "from bob"_b);
    co_await b->close();
    EXPECT_EQ(co_await content_of(dir, "shared"), "from bob"_b);
  });
}

TEST_F(GridSFTPUser, LogLinesNameTheUserAndNoCapability) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The mutex guards `lines` against events logged from the client's thread while the test's own
  // thread uses them.
  auto id = log::EventLog::global().subscribe([&](const log::Event& e) {
    if (e.facility != "quarn.sftp") return;
    std::lock_guard lock(mu);
    lines.push_back(e.message);
  });
  std::string caps;
  run([&](Client& node, DirectoryNodePtr dir, SFTPUserHandler& user,
          std::shared_ptr<OpenFiles>) -> awaitable<void> {
    const std::string cap = to_text(*dir->get_uri());
    // Joined with spaces so that the loop below can split them again. An empty part would be found
    // in every line and fail the test.
    caps = cap + " " + to_text(*dir->get_readonly_uri()) + " " + to_text(node.convergence());
    auto h = co_await user.openFile(to_bytes("/uri/" + cap + "/x"), kWrite, {});
    co_await h->writeChunk(0, "secret data"_b);
    co_await h->close();
    auto listing = co_await user.openDirectory(to_bytes("/uri/" + cap));
    EXPECT_EQ(listing.size(), 1u);
    EXPECT_EQ(co_await status_of(user.getAttrs("/uri"_b, true)), FX_NO_SUCH_FILE);
    EXPECT_EQ(co_await status_of(user.openDirectory("/uri/"_b)), FX_NO_SUCH_FILE);
  });
  // The callback refers to locals of this test, so it must be removed before they go out of scope.
  log::EventLog::global().unsubscribe(id);
  std::lock_guard lock(mu);
  // With no lines captured, the checks in the loop would pass without testing anything.
  ASSERT_FALSE(lines.empty());
  bool censored = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("alice ", 0), 0u) << line;
    // Walks the space-separated parts. For "A B C" the ranges are 0-1, 2-3 and 4-5, then start
    // becomes 6, past the size of 5, and the loop ends.
    for (size_t start = 0, end; start < caps.size(); start = end + 1) {
      end = caps.find(' ', start);
      if (end == std::string::npos) end = caps.size();
      EXPECT_EQ(line.find(caps.substr(start, end - start)), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("secret data"), std::string::npos) << line;
    // Requires the path to be logged with its capability masked, so that leaving paths out of the
    // log altogether does not pass.
    censored = censored || line.find("/uri/[CENSORED]/x") != std::string::npos;
  }
  EXPECT_TRUE(censored);
}

// Does not use run(), because the nodes are stopped between two calls into the client and the
// handle has to survive from one to the next.
TEST_F(GridSFTPUser, ACloseWithTheStorageNodesGoneFails) {
  DirectoryNodePtr dir;
  std::shared_ptr<SFTPUserHandler> user;
  std::shared_ptr<ISFTPFile> h;
  client_->call<bool>([&](Client& node) -> awaitable<bool> {
    dir = co_await node.nodemaker()->create_new_mutable_directory({}, 0);
    user = user_for(node, dir, std::make_shared<OpenFiles>(), "alice");
    h = co_await user->openFile("/doomed"_b, kWrite, {});
    // Too long to be held in the capability itself, so the close has to reach the storage nodes.
    co_await h->writeChunk(0, Bytes(20000, 'x'));
    co_return true;
  });
  for (int i = 0; i < kNodes; ++i) grid_->stop(grid_->storage(i));
  uint32_t status = client_->call<uint32_t>(
      [&](Client&) -> awaitable<uint32_t> { co_return co_await status_of(h->close()); });
  EXPECT_NE(status, FX_OK);
  // The grid belongs to the whole suite, and the directory can be read again only once its nodes
  // are back.
  for (int i = 0; i < kNodes; ++i) grid_->start(grid_->storage(i));
  client_->wait_for_servers(kNodes);
  // A failed close must leave no entry in the directory and no handle in the user's table.
  client_->call<bool>([&](Client&) -> awaitable<bool> {
    EXPECT_FALSE(co_await dir->has_child("doomed"));
    EXPECT_TRUE(user->open_files().empty());
    co_return true;
  });
}

}  // namespace
}  // namespace orvanta::testing
