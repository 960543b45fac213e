// Directories on a grid of processes, over both storage protocols: each
// kind made through the client's node maker, filled, listed, walked and read
// back (from the second client node too), a damaged share of each, and two
// client nodes changing one directory at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "grid/grid.h"
#include "grid/grid_client.h"
#include "grid/grid_suite.h"
#include "orvanta/client.h"
#include "orvanta/dirnode.h"
#include "orvanta/errors.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/nodemaker.h"
#include "orvanta/storage_broker.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr int kNodes = 5;
// Long enough not to live in its capability.
const std::string kContents(1000, 'c');
// Literal files, "hello, testing!", "keep this", "first child", "second
// child" and "old x".
const std::string kHello = "URI:LIT:nbswy3dpfqqhizltoruw4zzb";
const std::string kKeep = "URI:LIT:nnswk4baorugs4y";
const std::string kFirst = "URI:LIT:mzuxe43uebrwq2lmmq";
const std::string kSecond = "URI:LIT:onswg33omqqgg2djnrsa";
const std::string kOldX = "URI:LIT:n5wgiidy";

using Caps = std::map<std::string, std::string>;

std::set<std::string> names(const Caps& children) {
  std::set<std::string> out;
  for (const auto& [name, cap] : children) out.insert(name);
  return out;
}

std::string cap_of(const NodePtr& node) { return to_text(node->get_uri().value_or(Bytes())); }

// Set once, waited for from another thread; the wait has a deadline, so
// that a race that goes wrong fails instead of hanging.
class Event {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(90), [this] { return set_; }))
      throw std::runtime_error("the other client never got there");
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A directory's backing file whose modify runs `after_first_read` (on the
// loop, which it may block) once the first attempt has computed its change
// and before that change is published, and records the first-attempt flag
// of every attempt.
class HeldFile final : public mutable_::MutableFileNode {
 public:
  using MutableFileNode::MutableFileNode;

  std::function<void()> after_first_read;
  std::vector<bool> attempts;

  asio::awaitable<void> modify(Modifier modifier, Backoff backoff = nullptr) override {
    Modifier held = [this, modifier = std::move(modifier)](const Bytes& old,
                                                           const ServerMapPtr& map, bool first) {
      attempts.push_back(first);
      std::optional<Bytes> out = modifier(old, map, first);
      if (first && after_first_read) after_first_read();
      return out;
    };
    co_await MutableFileNode::modify(std::move(held), std::move(backoff));
  }
};

// The directory of `cap` on a client node, over a HeldFile of its own.
struct HeldDirectory {
  std::shared_ptr<HeldFile> file;
  DirectoryNodePtr dir;
};

HeldDirectory held_directory(GridClient& client, const std::string& cap) {
  return client.call<HeldDirectory>([&](Client& node) -> asio::awaitable<HeldDirectory> {
    auto made = std::dynamic_pointer_cast<DirectoryNode>(node.create_node_from_uri(to_bytes(cap)));
    auto backing = std::dynamic_pointer_cast<mutable_::MutableFileNode>(made->get_filenode());
    auto file =
        std::make_shared<HeldFile>(node.get_storage_broker(), node.secret_holder(),
                                   ClientEncodingParameters{.k = backing->get_required_shares(),
                                                            .n = backing->get_total_shares()},
                                   node.get_history(), node.clock());
    file->init_from_cap(backing->get_cap());
    co_return HeldDirectory{file, std::make_shared<DirectoryNode>(file, *node.nodemaker(),
                                                                  node.uploader(), node.clock())};
  });
}

// One client's change: the delete of `name`, or the link of `cap` as `name`.
struct Change {
  std::string name;
  std::optional<std::string> cap = std::nullopt;
  Overwrite overwrite = true;
};

asio::awaitable<NodePtr> apply(DirectoryNodePtr dir, Change change) {
  if (!change.cap) co_return co_await dir->delete_(change.name);
  co_return co_await dir->set_uri(change.name, to_bytes(*change.cap), std::nullopt, std::nullopt,
                                  change.overwrite);
}

struct RaceResult {
  std::vector<bool> first_attempts, second_attempts;
  std::optional<std::string> second_gives;  // the capability of the child it gave
  std::exception_ptr second_failure;
};

// Both clients' first attempts read the same contents; the first client's
// change lands before the second client publishes its own, which must then
// collide and be run again on the contents the first one made.
RaceResult race(GridClient& first, GridClient& second, const std::string& cap, Change a, Change b) {
  HeldDirectory da = held_directory(first, cap), db = held_directory(second, cap);
  Event second_read, release_second;
  da.file->after_first_read = [&] { second_read.wait(); };
  db.file->after_first_read = [&] {
    second_read.set();
    release_second.wait();
  };
  auto start = [](GridClient& client, DirectoryNodePtr dir, Change change) {
    return std::async(std::launch::async, [&client, dir, change] {
      return client.call<NodePtr>([&](Client&) { return apply(dir, change); });
    });
  };
  auto fb = start(second, db.dir, b);
  auto fa = start(first, da.dir, a);
  std::exception_ptr first_failure;
  try {
    fa.get();
  } catch (...) {
    first_failure = std::current_exception();
  }
  release_second.set();
  RaceResult r;
  try {
    if (NodePtr given = fb.get()) r.second_gives = cap_of(given);
  } catch (...) {
    r.second_failure = std::current_exception();
  }
  r.first_attempts = da.file->attempts;
  r.second_attempts = db.file->attempts;
  // The nodes go on their own loops.
  for (auto [client, held] : {std::pair(&first, &da), std::pair(&second, &db)}) {
    client->call<void>([held = held](Client&) -> asio::awaitable<void> {
      *held = HeldDirectory();
      co_return;
    });
  }
  if (first_failure) std::rethrow_exception(first_failure);
  return r;
}

struct Listing {
  std::set<std::string> names;
  std::string leaf;  // the contents of "sub/leaf"
};

class GridDirnode : public GridSuite<GridDirnode, ::testing::TestWithParam<bool>, false> {
 public:
  static GridOptions grid_options() {
    return {.storage_nodes = kNodes,
            .shares_happy = kNodes,
            .client_web = false,
            .start_client = false,
            .second_client = true};
  }

 protected:
  void SetUp() override {
    const std::string rpc = GetParam() ? "true" : "false";
    set_config(grid_->client().dir, "client", "force_foolscap", rpc);
    set_config(grid_->second_client().dir, "client", "force_foolscap", rpc);
    load_client();
  }
  void TearDown() override { client_.reset(); }

  static Listing listing(GridClient& client, const std::string& cap) {
    return {names(client.list(cap)), to_text(client.download(client.get_child(cap, "sub/leaf")))};
  }

  // A mutable directory of `format` holding the file "file" and the
  // directory "sub" with the file "leaf"; its write capability.
  std::string filled_mutable(int format) {
    const std::string dir = client_->create_directory(format);
    client_->add_file(dir, "file", to_bytes(kContents));
    const std::string sub = client_->mkdir(dir, "sub");
    client_->add_file(sub, "leaf", to_bytes("leaf bytes"));
    return dir;
  }

  // An immutable directory with the same shape.
  std::string filled_immutable() {
    const std::string sub = client_->create_immutable_directory({{"leaf", kHello}});
    return client_->create_immutable_directory(
        {{"file", client_->upload(to_bytes(kContents))}, {"sub", sub}});
  }
};

TEST_P(GridDirnode, EachKindListsWalksAndReadsBackItsChildren) {
  struct Case {
    std::optional<int> format;  // none: immutable
    const char* prefix;
  } cases[] = {{0, "URI:DIR2:"}, {1, "URI:DIR2-MDMF:"}, {std::nullopt, "URI:DIR2-CHK:"}};
  GridClient second(grid_->second_client().dir, kNodes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string cap = c.format ? filled_mutable(*c.format) : filled_immutable();
    EXPECT_EQ(cap.rfind(c.prefix, 0), 0u) << cap;
    const std::string leaf = c.format ? "leaf bytes" : "hello, testing!";
    for (GridClient* reader : {client_.get(), &second}) {
      Listing got = listing(*reader, cap);
      EXPECT_EQ(got.names, (std::set<std::string>{"file", "sub"}));
      EXPECT_EQ(got.leaf, leaf);
    }
    const std::string file = client_->get_child(cap, "file");
    EXPECT_EQ(to_text(client_->download(file)), kContents);

    // The walks read the directories from storage; the file of 1000 bytes
    // is immutable, the leaf literal.
    JsonValue manifest = second.manifest(cap);
    std::vector<std::vector<std::string>> paths;
    for (const auto& entry : manifest["manifest"])
      paths.push_back(entry[0].get<std::vector<std::string>>());
    EXPECT_EQ(paths,
              (std::vector<std::vector<std::string>>{{}, {"file"}, {"sub"}, {"sub", "leaf"}}));
    JsonValue stats = second.deep_stats(cap);
    EXPECT_EQ(stats["count-directories"], 2);
    EXPECT_EQ(stats["count-immutable-files"], 1);
    EXPECT_EQ(stats["count-literal-files"], 1);
    EXPECT_EQ(stats["largest-immutable-file"], kContents.size());
    if (!c.format) continue;

    EXPECT_EQ(client_->unlink(cap, "file"), file);
    EXPECT_EQ(names(second.list(cap)), (std::set<std::string>{"sub"}));
  }
}

TEST_P(GridDirnode, ADamagedShareIsFoundByAVerifyAndTheDirectoryStillLists) {
  for (std::optional<int> format :
       {std::optional<int>(0), std::optional<int>(1), std::optional<int>()}) {
    SCOPED_TRACE(format ? std::to_string(*format) : "immutable");
    const std::string cap = format ? filled_mutable(*format) : filled_immutable();
    auto files = share_files(cap);
    ASSERT_EQ(files.size(), 10u);
    // One bit flipped in the middle of one share file: another one for each
    // protocol, as the immutable directory is the same in both runs. The
    // middle of a small format-1 share is its encrypted private key.
    const fs::path& damaged = files[GetParam() ? 1 : 0];
    {
      std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
      const auto middle = static_cast<std::streamoff>(fs::file_size(damaged) / 2);
      f.seekg(middle);
      char c = 0;
      f.read(&c, 1);
      c = static_cast<char>(c ^ 0x01);
      f.seekp(middle);
      f.write(&c, 1);
    }
    EXPECT_EQ(listing(*client_, cap).names, (std::set<std::string>{"file", "sub"}));
    auto checked = client_->check(cap, /*verify=*/true);
    EXPECT_FALSE(checked->is_healthy()) << checked->get_summary();
    std::set<int> corrupt;
    for (const ShareLocator& share : checked->get_corrupt_shares())
      corrupt.insert(share.shnum.value());
    EXPECT_TRUE(corrupt.count(std::stoi(damaged.filename().string())))
        << damaged << ": " << checked->get_summary();
  }
}

TEST_P(GridDirnode, TwoClientsChangingOneDirectoryEndAsTheRetriesSay) {
  GridClient second(grid_->second_client().dir, kNodes);
  struct Case {
    const char* what;
    Change first, second;
    bool second_refused;  // with ExistingChildError
    std::optional<std::string> second_gives;
    Caps after;
    // Whether "x" was linked again after the first change made it: its
    // "linkmotime" then lies after its "linkcrtime".
    std::optional<bool> x_relinked = std::nullopt;
  } cases[] = {
      // The name is gone on the retry: no error, no change, and the child
      // the first attempt found.
      {"deletes of one name", {"x"}, {"x"}, false, kOldX, {{"keep", kKeep}}},
      {"adds of two names",
       {"a", kFirst},
       {"b", kSecond},
       false,
       kSecond,
       {{"keep", kKeep}, {"a", kFirst}, {"b", kSecond}}},
      {"adds of one name without overwrite",
       {"x", kFirst, false},
       {"x", kSecond, false},
       true,
       std::nullopt,
       {{"keep", kKeep}, {"x", kFirst}},
       false},
      // An entry holding the second change's own capability is taken for
      // that change, landed.
      {"adds of one capability as one name without overwrite",
       {"x", kFirst, false},
       {"x", kFirst, false},
       false,
       kFirst,
       {{"keep", kKeep}, {"x", kFirst}},
       false},
      {"adds of one name with overwrite",
       {"x", kFirst, true},
       {"x", kSecond, true},
       false,
       kSecond,
       {{"keep", kKeep}, {"x", kSecond}},
       true},
  };
  // One format per protocol: both take the same retry loop.
  const int format = GetParam() ? 0 : 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = client_->create_directory(format);
    client_->set_uri(dir, "keep", kKeep);
    if (c.first.name == "x" && !c.first.cap) client_->set_uri(dir, "x", kOldX);

    RaceResult r = race(*client_, second, dir, c.first, c.second);
    EXPECT_EQ(r.first_attempts, (std::vector<bool>{true}));
    EXPECT_EQ(r.second_attempts, (std::vector<bool>{true, false}));
    if (c.second_refused) {
      ASSERT_TRUE(r.second_failure);
      EXPECT_THROW(std::rethrow_exception(r.second_failure), ExistingChildError);
    } else if (r.second_failure) {
      std::rethrow_exception(r.second_failure);  // fails the test with its text
    }
    EXPECT_EQ(r.second_gives, c.second_gives);
    EXPECT_EQ(second.list(dir), c.after);
    if (c.x_relinked) {
      const Metadata times = client_->get_metadata(dir, "x")["quarn"];
      EXPECT_EQ(times["linkmotime"].get<double>() > times["linkcrtime"].get<double>(),
                *c.x_relinked)
          << times.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, GridDirnode, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "rpc" : "http"; });

}  // namespace
}  // namespace orvanta::testing
