/*
 * Runs recursive directory walks against a test fixture and checks what they report: counts and
 * size buckets, manifests, progress seen through the monitor, cancellation, failures and check
 * results. A typical test links children under a fresh directory, starts a walk, which hands back
 * a Monitor at once, and then runs the fixture's loop until when_done gives the walker's result or
 * throws its failure. The tests about progress step the loop one handler at a time or post a
 * handler of their own, so that they can see the state between two turns of the walk.
 */
#include "orvanta/deep_stats.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <set>

#include "orvanta/dirnode_test_support.h"
#include "orvanta/history.h"
#include "orvanta/immutable/filenode.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/jsonutil.h"

namespace orvanta {
namespace {

using boost::asio::awaitable;
using dirnode_testing::Fixture;

// Serves both stats and manifest walks, and throws bad_any_cast when the walk ended with something
// that is not JSON. The pointer may refer into the local `result`, so the value is copied out
// before that goes away.
JsonValue json_result(Fixture& f, const std::shared_ptr<Monitor>& monitor) {
  const std::any result = f.run(monitor->when_done());
  const JsonValue* json = walk_json(result);
  if (!json) throw std::bad_any_cast();
  return *json;
}

// The storage indexes and verify capabilities a manifest lists, as sets.
struct ManifestStrings {
  std::set<std::string> sis, verifiers;
  // Both getters are dereferenced, so a node passed here must have a storage index and a verify
  // capability. Literal files do not qualify.
  void add(const IFilesystemNode& n) {
    sis.insert(to_text(util::si_b2a(n.get_storage_index()->view())));
    verifiers.insert(to_text(n.get_verify_cap()->to_string()));
  }
  void expect_in(const JsonValue& result) const {
    // The expected array comes from a std::set, so it is sorted and free of repeats: the
    // comparison checks the order of the walker's list as well as its content.
    EXPECT_EQ(result["storage-index"], JsonValue(sis));
    EXPECT_EQ(result["verifycaps"], JsonValue(verifiers));
  }
};

TEST(DeepStats, SizeBuckets) {
  // Bucket tops are the powers of ten and the half powers between them, rounded down: 3, 10, 31,
  // 100, 316, 1000. A bucket starts one above the previous top, so 10 is still in 4 to 10 while 11
  // opens 11 to 31. Zero has a bucket of its own, and the last top is cut to UINT64_MAX because
  // the next half power does not fit in 64 bits.
  const std::tuple<uint64_t, uint64_t, uint64_t> cases[] = {
      {0, 0, 0},
      {1, 1, 3},
      {3, 1, 3},
      {4, 4, 10},
      {10, 4, 10},
      {11, 11, 31},
      {31, 11, 31},
      {32, 32, 100},
      {316, 101, 316},
      {317, 317, 1000},
      {1001, 1001, 3162},
      {10000, 3163, 10000},
      {31622776, 10000001, 31622776},
      {31622777, 31622777, 100000000},
      {UINT64_MAX, 10000000000000000001ull, UINT64_MAX},
  };
  for (const auto& [size, lowest, highest] : cases) {
    SizeBucket b = size_bucket(size);
    EXPECT_EQ(b.lowest, lowest) << size;
    EXPECT_EQ(b.highest, highest) << size;
  }
}

TEST(DeepStats, CountsByKindWithTheHistogram) {
  Fixture f;
  auto top = f.new_directory();
  NodePtr lit = f.maker.create_from_cap(LiteralFileURI(Bytes(10, 'l')).to_string());
  NodePtr chk = f.maker.file_node(f.maker.put_immutable(Bytes(1000, 'c')));
  NodePtr mut = f.maker.new_mutable_file(Bytes());
  f.run(top->set_node("lit", lit));
  f.run(top->set_node("chk", chk));
  f.run(top->set_node("mut", mut));
  f.run(top->set_node("unknown", std::make_shared<UnknownNode>(std::nullopt, "ro.x:y"_b)));
  // A file of the client's own class, beside the stand-in above.
  auto client_chk = std::make_shared<immutable::ImmutableFileNode>(
      std::make_shared<CHKFileURI>(ReadKey(Bytes(16, 'r')), Bytes(32, 'u'), 3, 10, 20000), nullptr,
      nullptr, std::weak_ptr<immutable::downloader::ITerminator>(), std::weak_ptr<History>(),
      f.loop.clock);
  f.run(top->set_node("client-chk", client_chk));
  // An immutable directory, whose size is known, holding the same file.
  Children inside = {{"chk", {chk, Metadata::object()}}};
  DirectoryNodePtr frozen = f.run(f.maker.create_immutable_directory(inside, std::nullopt));
  f.run(top->set_node("frozen", frozen));
  JsonValue r = json_result(f, top->start_deep_stats());
  // The file of 1000 bytes is linked from both directories but counts once, so immutable files
  // come to 1000 + 20000 = 21000 bytes. The four files are two immutable, one mutable and one
  // literal. The histogram has three entries, for sizes 10, 1000 and 20000; the mutable file adds
  // none. The six children are those of `top`, and the unknown node is not counted as a file.
  JsonValue expected = util::jsonutil::loads(R"({
      "api-version": 1, "count-immutable-files": 2, "count-mutable-files": 1,
      "count-literal-files": 1, "count-files": 4, "count-directories": 2, "count-unknown": 1,
      "size-immutable-files": 21000, "size-literal-files": 10, "size-directories": 0,
      "largest-directory": 0, "largest-directory-children": 6, "largest-immutable-file": 20000,
      "size-files-histogram": [[4, 10, 1], [317, 1000, 1], [10001, 31622, 1]]})");
  // The directory sizes are filled in from the frozen directory alone, since the mutable one adds
  // nothing to them. The assertion guards the dereferences that follow.
  ASSERT_TRUE(frozen->get_size());
  expected["size-directories"] = *frozen->get_size();
  expected["largest-directory"] = *frozen->get_size();
  EXPECT_EQ(r, expected) << r.dump();
}

// Repeats are recognised by verify capability. The second links to the file, to `a` and to `top`
// are therefore dropped, which also ends the cycles, while the literal file has no such capability
// and appears under both of its paths.
TEST(DeepTraverse, NodesLinkedTwiceAreGivenOnce) {
  Fixture f;
  auto top = f.new_directory();
  DirectoryNodePtr a = f.run(top->create_subdirectory("a"));
  NodePtr chk = f.maker.file_node(f.maker.put_immutable(Bytes(500, 'c')));
  NodePtr lit = f.maker.create_from_cap(LiteralFileURI("lit"_b).to_string());
  f.run(top->set_node("chk", chk));
  f.run(top->set_node("lit", lit));
  f.run(a->set_node("chk-again", chk));
  f.run(a->set_node("lit-again", lit));
  f.run(a->set_node("a-again", a));  // a second link to the same directory
  f.run(a->set_node("top", top));    // and one back up to the start
  JsonValue r = json_result(f, top->build_manifest());

  std::vector<std::string> paths;
  for (const auto& entry : r["manifest"]) {
    std::string p;
    for (const auto& name : entry[0]) p += "/" + name.get<std::string>();
    paths.push_back(p);
  }
  // Files before subdirectories, depth first.
  EXPECT_EQ(paths, (std::vector<std::string>{"", "/chk", "/lit", "/a", "/a/lit-again"}));
  // A manifest entry is a path followed by a capability string; index 1 is "/chk", right after the
  // root.
  EXPECT_EQ(r["manifest"][1][1], to_text(*chk->get_uri()));
  EXPECT_EQ(r["stats"]["count-directories"], 2);
  EXPECT_EQ(r["stats"]["count-literal-files"], 2);
  EXPECT_EQ(r["stats"]["count-immutable-files"], 1);
  // Two directories and the file, each once, in order.
  ManifestStrings listed;
  for (const NodePtr& n : {NodePtr(top), NodePtr(a), chk}) listed.add(*n);
  listed.expect_in(r);
}

TEST(ManifestWalker, ListsEveryVerifyCapAndStorageIndexOfALargeTree) {
  // Enough files that their strings fill more than one of the walker's
  // buffers.
  Fixture f;
  Children children;
  ManifestStrings listed;
  // The contents differ from file to file, so no two share a capability and none is skipped as a
  // repeat. With the directory itself the manifest has 1501 entries.
  for (int i = 0; i < 1500; ++i) {
    NodePtr file = f.maker.file_node(f.maker.put_immutable(to_bytes("file " + std::to_string(i))));
    listed.add(*file);
    children.emplace("f" + std::to_string(i), std::make_pair(file, Metadata::object()));
  }
  DirectoryNodePtr top = f.run(f.maker.create_new_mutable_directory(children, std::nullopt));
  listed.add(*top);
  JsonValue r = json_result(f, top->build_manifest());
  EXPECT_EQ(r["manifest"].size(), 1501u);
  listed.expect_in(r);
}

// Notes, for each file it is given, whether a turn of the loop ran since the
// first file.
class TurnWatcher : public DeepStats {
 public:
  using DeepStats::DeepStats;
  std::vector<bool> turned;

  // The root arrives with an empty path and is left out, so index i of `turned` belongs to file i.
  // The walk calls add_node_with_verifier, and this override depends on that call being passed on
  // to add_node.
  awaitable<void> add_node(NodePtr node, TraversalPath path) override {
    if (path.empty()) co_return;
    // The posted handler can run only when the walk gives up its turn. Until then flag_ stays
    // false, however many files are added. The handler holds a bare `this`, so the test has to
    // keep the watcher alive while the loop runs.
    if (turned.empty())
      boost::asio::post(co_await boost::asio::this_coro::executor, [this] { flag_ = true; });
    turned.push_back(flag_);
    co_await DeepStats::add_node(std::move(node), std::move(path));
  }

 private:
  bool flag_ = false;
};

TEST(DeepTraverse, YieldsAfterEveryHundredFiles) {
  Fixture f;
  auto top = f.new_directory();
  std::map<std::string, CapEntry> entries;
  for (int i = 0; i < 150; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    entries[name] = CapEntry{LiteralFileURI(to_bytes(std::to_string(i))).to_string(), std::nullopt,
                             std::nullopt};
  }
  f.run(top->set_children(entries));
  auto watcher = std::make_shared<TurnWatcher>(top);
  f.run(top->deep_traverse(watcher)->when_done());
  ASSERT_EQ(watcher->turned.size(), 150u);
  // Index 99 is the hundredth file and still belongs to the first turn. The walk yields before
  // index 100, so the posted handler has run by then.
  EXPECT_FALSE(watcher->turned[99]);
  EXPECT_TRUE(watcher->turned[100]);
}

std::shared_ptr<DirectoryNode> directory_of_150_files(Fixture& f) {
  auto top = f.new_directory();
  std::map<std::string, CapEntry> entries;
  for (int i = 0; i < 150; ++i)
    entries["f" + std::to_string(i)] = CapEntry{
        LiteralFileURI(to_bytes(std::to_string(i))).to_string(), std::nullopt, std::nullopt};
  f.run(top->set_children(entries));
  return top;
}

TEST(DeepStats, TheMonitorShowsTheCountsSoFar) {
  Fixture f;
  auto top = directory_of_150_files(f);
  std::shared_ptr<Monitor> monitor = top->start_deep_stats();
  // The walk yields after its first hundred files: the status holds them.
  f.loop.io.restart();
  // Handlers are run one by one and the status is read after each, so that a count which lasts for
  // a single turn is still seen. The restart above is needed because an io_context that ran out of
  // work stays stopped, and run_one would return 0 at once.
  std::set<uint64_t> seen;
  while (!monitor->is_finished() && f.loop.io.run_one() > 0)
    seen.insert(std::any_cast<JsonValue>(monitor->get_status())["count-files"].get<uint64_t>());
  EXPECT_TRUE(seen.contains(100)) << JsonValue(seen).dump();
  EXPECT_EQ(json_result(f, monitor)["count-files"], 150);
}

TEST(ManifestWalker, TheMonitorShowsTheListSoFar) {
  Fixture f;
  auto top = directory_of_150_files(f);
  std::shared_ptr<Monitor> monitor = top->build_manifest();
  f.loop.io.restart();
  std::set<size_t> seen;
  while (!monitor->is_finished() && f.loop.io.run_one() > 0) {
    // The handler just run may have finished the walk, so this is tested again before the status
    // is read as a manifest in progress.
    if (monitor->is_finished()) break;
    auto so_far = std::any_cast<std::shared_ptr<const JsonValue>>(monitor->get_status());
    // The extra manifest entry is the top directory, which is listed but is not a file.
    EXPECT_EQ((*so_far)["manifest"].size(), (*so_far)["stats"]["count-files"].get<size_t>() + 1);
    seen.insert((*so_far)["manifest"].size());
  }
  // The directory and the first hundred files, when the walk yields.
  EXPECT_TRUE(seen.contains(101)) << JsonValue(seen).dump();
  JsonValue r = json_result(f, monitor);
  EXPECT_EQ(r["manifest"].size(), 151u);
  EXPECT_EQ(r["stats"]["count-files"], 150);
}

TEST(DeepTraverse, ThousandsOfNestedDirectoriesEndNormally) {
  Fixture f;
  auto top = f.new_directory();
  std::shared_ptr<DirectoryNode> dir = top;
  // Deep enough to show that the walk does not use a stack frame per level. The last directory
  // links back to the start, so the count also proves that the cycle is cut.
  constexpr int kDepth = 3000;
  for (int i = 0; i < kDepth; ++i) {
    auto sub = f.new_directory();
    f.run(dir->set_node("d", sub));
    dir = sub;
  }
  f.run(dir->set_node("loop", top));
  JsonValue r = json_result(f, top->start_deep_stats());
  EXPECT_EQ(r["count-directories"], kDepth + 1);
}

TEST(DeepTraverse, NextDirectoriesAreListedWhileTheWalkGoesOn) {
  Fixture f;
  auto top = f.new_directory();
  std::vector<std::vector<std::string>> expected = {{}};
  for (int i = 0; i < 30; ++i) {
    // Three digits throughout, d100 to d129, make name order the same as creation order, which is
    // the order `expected` is built in.
    const std::string name = "d" + std::to_string(100 + i);
    f.run(top->set_node(name, f.new_directory()));
    expected.push_back({name});
  }
  // Linking the children reads the directory too, so the counter is cleared before the walk. Slow
  // downloads give the listings a chance to overlap.
  f.store->downloads = 0;
  f.store->slow_downloads = true;
  JsonValue manifest = json_result(f, top->build_manifest())["manifest"];
  std::vector<std::vector<std::string>> paths;
  for (const auto& entry : manifest) paths.push_back(entry[0].get<std::vector<std::string>>());
  EXPECT_EQ(paths, expected);
  // Each directory listed once, several at a time, but not all at once.
  EXPECT_EQ(f.store->downloads, 31);
  EXPECT_GT(f.store->most_downloading, 1);
  EXPECT_LT(f.store->most_downloading, 30);
}

TEST(DeepTraverse, CancelAndFailuresFinishTheMonitor) {
  Fixture f;
  auto top = f.new_directory();
  f.run(top->set_node("sub", f.new_directory()));
  auto monitor = top->start_deep_stats();
  // Cancelled before the loop has run the walk, which then stops at its first cancellation check
  // and passes the error to when_done.
  monitor->cancel();
  EXPECT_THROW(f.run(monitor->when_done()), OperationCancelledError);

  // A child whose contents are broken fails the walk.
  auto broken = f.new_directory();
  // Bytes that are not a netstring make the listing fail with ValueError. The error is kept until
  // the walk reaches that directory and ends the whole walk.
  f.store->contents.at(*broken->get_storage_index()) = "abc"_b;
  f.run(top->set_node("broken", broken));
  EXPECT_THROW(f.run(top->start_deep_stats()->when_done()), ValueError);
}

TEST(DeepCheck, ChecksEveryNodeOnceAndKeepsStats) {
  Fixture f;
  auto top = f.new_directory();
  NodePtr chk = f.maker.file_node(f.maker.put_immutable(Bytes(500, 'c')));
  f.run(top->set_node("chk", chk));
  f.run(top->set_node("chk2", chk));
  f.run(top->set_node("lit", f.maker.create_from_cap(LiteralFileURI("l"_b).to_string())));
  auto monitor = top->start_deep_check();
  // The origin is already set when the start call returns, before any of the walk has been
  // awaited.
  EXPECT_EQ(monitor->origin_si, top->get_storage_index());
  auto results = std::any_cast<std::shared_ptr<IDeepCheckResults>>(f.run(monitor->when_done()));
  EXPECT_EQ(f.store->checks, 2);  // the directory and the file; literal files have no check
  EXPECT_EQ(results->get_stats()["count-files"], 2);

  auto repaired = std::any_cast<std::shared_ptr<IDeepCheckAndRepairResults>>(
      f.run(top->start_deep_check_and_repair()->when_done()));
  EXPECT_EQ(repaired->get_stats()["count-immutable-files"], 1);
}

}  // namespace
}  // namespace orvanta
