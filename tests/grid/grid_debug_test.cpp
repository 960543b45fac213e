// The debug commands against the share files of storage nodes that hold
// real uploads, and against their running processes' logs.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "grid/grid_shares.h"
#include "orvanta/scripts/run_test_support.h"
#include "orvanta/testing/immutable.h"
#include "orvanta/util/base32.h"
#include "platform/testing/temp_dir.h"

// POSIX leaves this declaration to the program; posix_spawn gets it so that the child inherits the
// test's environment.
extern char** environ;

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;
using ::testing::HasSubstr;

using scripts::testing::Ran;
const auto quarn = scripts::testing::run_quarn;

// A final newline adds no empty entry, and empty text gives no lines, so command output compares
// directly with a set of paths.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// `quarn debug flogtool tail` as a process of its own, its output in a file.
class TailProcess {
 public:
  TailProcess(const fs::path& furl_file, const fs::path& output) : output_(output) {
    const std::string quarn = (platform::testing::binary_dir() / "bin" / "quarn").string();
    std::vector<std::string> args = {quarn, "debug", "flogtool", "tail", furl_file.string()};
    std::vector<char*> argv;
    // The pointers go into the strings of `args`, which must be complete by now and stay alive
    // until the spawn; the list ends with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The actions run in the order added: descriptor 1 is already the output file here, so
    // standard error joins it. The other way round it would stay with the test's own.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn returns an error number rather than -1. A failed spawn leaves pid_ at -1, which
    // running() reports and the destructor skips.
    if (posix_spawn(&pid_, quarn.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Ends and reaps a child that stop() hasn't dealt with, as when an assertion leaves the test
  // early.
  ~TailProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  std::string output() const { return read_file(output_); }
  // SIGTERM, then the exit status (-1 when it did not exit by itself).
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child is reaped, so its number may be reused; -1 keeps the destructor from signalling
    // another process.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
};

// Three storage nodes holding one share each of 3-of-3 files, so that a
// download needs every share.
class GridDebug : public ::testing::Test {
 protected:
  // One grid serves every test of the suite, so the nodes may also hold shares uploaded by other
  // tests. Each test looks only at the shares of its own capabilities.
  static inline std::unique_ptr<SharedGrid> g;
  static void SetUpTestSuite() { g = std::make_unique<SharedGrid>(3, 3, 3, 3); }
  static void TearDownTestSuite() { g.reset(); }

  static std::vector<std::string> node_dirs() {
    std::vector<std::string> out;
    for (int i = 0; i < g->storage_nodes(); ++i)
      out.push_back(g->grid().storage(static_cast<size_t>(i)).dir.string());
    return out;
  }
};

TEST_F(GridDebug, FindAndCatalogSharesSeeEveryUploadedShare) {
  const std::string caps[] = {g->client().upload(random_bytes(5000, 11), false),
                              g->client().upload(random_bytes(7000, 12), false)};
  std::vector<std::string> catalog_args = {"debug", "catalog-shares"};
  for (const auto& d : node_dirs()) catalog_args.push_back(d);
  // One catalog covers both uploads; the loop below picks out the lines of each capability.
  const Ran catalog = quarn(catalog_args);
  ASSERT_EQ(catalog.status, 0) << catalog.err;
  EXPECT_EQ(catalog.err, "");
  for (const std::string& cap : caps) {
    SCOPED_TRACE(cap);
    const std::string si = to_text(util::si_b2a(storage_index_of(cap)));
    std::vector<std::string> args = {"debug", "find-shares", si};
    for (const auto& d : node_dirs()) args.push_back(d);
    const Ran found = quarn(args);
    ASSERT_EQ(found.status, 0) << found.err;
    std::set<std::string> want, catalogued;
    for (const auto& [n, paths] : g->shares(cap))
      for (const auto& p : paths) want.insert(p.string());
    // Three shares, one on each node; an empty `want` would let the comparisons below pass with
    // nothing found.
    ASSERT_EQ(want.size(), 3u);
    const std::vector<std::string> got = lines(found.out);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);

    auto parsed = from_string(std::string_view(cap));
    const auto& chk = dynamic_cast<const CHKFileURI&>(*parsed);
    // Everything the catalog line must say before its later fields: for the first upload "CHK",
    // the storage index, "3/3", "5000" and the hash, with a space after each. The reference cast
    // above throws if the capability is of another kind.
    const std::string prefix = "CHK " + si + " 3/3 " + std::to_string(chk.size) + " " +
                               to_text(util::b2a(chk.uri_extension_hash)) + " ";
    for (const std::string& line : lines(catalog.out))
      if (line.starts_with(prefix)) catalogued.insert(line.substr(line.find(" '") + 2));
    // The catalog puts the path in quotes at the end of the line. The cut above starts after the
    // opening quote, so /a/b becomes /a/b' and the expected paths get the same closing quote.
    std::set<std::string> quoted;
    for (const auto& p : want) quoted.insert(p + "'");
    EXPECT_EQ(catalogued, quoted) << catalog.out;
  }
}

TEST_F(GridDebug, ACorruptedShareIsFoundByVerifyAndItsServerLogsTheClaim) {
  const std::string cap = g->client().upload(random_bytes(9000, 13), false);
  const fs::path share = g->share(cap, 1);
  const fs::path nodedir = g->grid().storage(g->holder(cap, 1)).dir;
  platform::testing::TempDir tmp;
  // Follows the log of the node holding share 1, the one that will receive the claim, and starts
  // before anything is damaged.
  TailProcess tail(nodedir / "private" / "logport.furl", tmp.path() / "tail.txt");
  ASSERT_TRUE(tail.running());

  const std::string before = read_file(share);
  const Ran corrupted = quarn({"debug", "corrupt-share", share.string()});
  ASSERT_EQ(corrupted.status, 0) << corrupted.err;
  unsigned long long start = 0, end = 0, offset = 0;
  int bit = 0;
  // All four fields must parse. Output such as "[100..200):  150.b3" gives start 100, end 200,
  // offset 150 and bit 3.
  ASSERT_EQ(
      std::sscanf(corrupted.out.c_str(), "[%llu..%llu):  %llu.b%d", &start, &end, &offset, &bit), 4)
      << corrupted.out;
  const std::string after = read_file(share);
  ASSERT_EQ(after.size(), before.size());
  // XOR leaves zero where the bytes agree, so exactly one bit of the file may differ: bit 3 at
  // offset 150 means 8 there and 0 everywhere else.
  for (size_t i = 0; i < before.size(); ++i)
    ASSERT_EQ(static_cast<unsigned char>(before[i] ^ after[i]), i == offset ? 1 << bit : 0) << i;
  // The printed range counts from the start of the file, while offsets_of gives values 12 lower;
  // the range covers the share from its data up to the plaintext hash tree.
  EXPECT_EQ(start, 12 + offsets_of(share).data);
  EXPECT_EQ(end, 12 + offsets_of(share).plaintext_hash_tree);

  auto verified = g->client().check(cap, /*verify=*/true);
  ASSERT_EQ(verified->get_corrupt_shares().size(), 1u);
  EXPECT_EQ(verified->get_corrupt_shares()[0].shnum.value(), 1);

  // A download needs the share, finds it bad and tells its server, which
  // logs the claim (an incident). Downloads repeat until the tail, which
  // may still be subscribing, has shown one.
  const char* claim = "client claims corruption";
  EXPECT_TRUE(eventually(
      [&] {
        // With 3-of-3 encoding no other share can stand in for the damaged one, so every attempt
        // must throw.
        EXPECT_ANY_THROW(g->client().download(cap));
        return tail.output().find(claim) != std::string::npos;
      },
      std::chrono::seconds(30)))
      << tail.output().substr(0, 2000);
  // A zero status shows that the tail handled SIGTERM and exited by itself; death by the signal
  // would give -1.
  EXPECT_EQ(tail.stop(), 0);

  const fs::path incidents = nodedir / "logs" / "incidents";
  std::string dumped;
  EXPECT_TRUE(eventually(
      [&] {
        // With the error code, a directory that can't be opened yet gives an empty loop instead of
        // an exception, and the next round looks again.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(incidents, ec)) {
          Ran r = quarn({"debug", "flogtool", "dump", e.path().string()});
          // A file that can't be dumped yet, or that reports something else, is passed over;
          // polling goes on until one dump holds the claim.
          if (r.status == 0 && r.out.find(claim) != std::string::npos) dumped = r.out;
        }
        return !dumped.empty();
      },
      std::chrono::seconds(30)));
  EXPECT_THAT(dumped, HasSubstr("incident report (incident)"));
}

}  // namespace
}  // namespace orvanta::testing
