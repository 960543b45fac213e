#include "orvanta/mutable/retrieve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "orvanta/consumer.h"
#include "orvanta/errors.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/mutable/share_failure.h"
#include "orvanta/testing/mutable.h"
#include "platform/testing/thrown.h"

namespace orvanta::mutable_ {
namespace {

using orvanta::testing::Fault;
using orvanta::testing::FaultRule;
using orvanta::testing::go;
using orvanta::testing::MutableTestFile;
using orvanta::testing::settle;
using orvanta::testing::start;
using orvanta::testing::test_keypair;
using orvanta::testing::TestGrid;
using orvanta::testing::Transport;
using platform::testing::thrown_text;

constexpr uint64_t RETRIEVE_SEG = DEFAULT_MUTABLE_MAX_SEGMENT_SIZE;

using orvanta::testing::contents;

// A file published through its writer node, and a fresh reader node of the
// same capability that knows no keys but what its map update finds.
struct Published {
  Published(TestGrid& grid, int format, const Bytes& data)
      : writer(grid, format), reader(grid, format), data(data) {
    auto r = go(grid, writer.node->create_with_keys(test_keypair(), data, format));
    EXPECT_TRUE(r->ok()) << r->text();
  }
  std::shared_ptr<ServerMap> map(std::string_view mode = MODE_READ) {
    auto m = std::make_shared<ServerMap>();
    auto r = start(reader, m, mode);
    settle(reader.grid, [&] { return r.outcome->done; });
    EXPECT_TRUE(r.outcome->ok()) << r.outcome->text();
    return m;
  }
  MutableTestFile writer;
  MutableTestFile reader;
  Bytes data;
};

std::shared_ptr<Retrieve> make_retrieve(MutableTestFile& f, const std::shared_ptr<ServerMap>& map,
                                        bool fetch_privkey = false, bool verify = false) {
  auto best = map->best_recoverable_version();
  EXPECT_TRUE(best.has_value());
  return Retrieve::create(f.node, f.grid.broker(f.client), map, best.value_or(Verinfo{}),
                          fetch_privkey, verify);
}

struct Read {
  std::shared_ptr<Retrieve> retrieve;
  std::shared_ptr<MemoryConsumer> consumer;
  std::shared_ptr<util::testing::Outcome<ConsumerPtr>> outcome;
  Bytes got() const { return consumer->data(); }
};

Read read(MutableTestFile& f, const std::shared_ptr<ServerMap>& map, uint64_t offset = 0,
          std::optional<uint64_t> size = std::nullopt, bool fetch_privkey = false) {
  Read r{make_retrieve(f, map, fetch_privkey), std::make_shared<MemoryConsumer>(), nullptr};
  r.outcome = go(f.grid, r.retrieve->download(r.consumer, offset, size));
  return r;
}

// The share as its server's container holds it, at share offset `at`,
// changed by XOR with `mask`.
void flip(MutableTestFile& f, int shnum, uint64_t at, uint8_t mask = 0x01) {
  f.grid.flip_bit(f.si(), ShareNum(shnum), at, mask);
}

// The grid position of the server holding share `shnum`.
int holder_index(MutableTestFile& f, int shnum) {
  return f.grid.holder_of(f.si(), ShareNum(shnum)).value();
}

TEST(Retrieve, RangesMatchTheOriginalInBothFormats) {
  struct Case {
    int format;
    uint64_t size;
    uint64_t offset;
    std::optional<uint64_t> length;
  };
  const uint64_t big = 3 * RETRIEVE_SEG + 5;
  const std::vector<Case> cases = {
      {SDMF_FORMAT, 1000, 0, std::nullopt},
      {SDMF_FORMAT, 1000, 10, 20},
      {SDMF_FORMAT, 1000, 999, 1},
      {SDMF_FORMAT, 1000, 0, 0},
      {SDMF_FORMAT, 0, 0, std::nullopt},
      {MDMF_FORMAT, big, 0, std::nullopt},
      {MDMF_FORMAT, big, RETRIEVE_SEG - 1, 2},             // across the first boundary
      {MDMF_FORMAT, big, 5, 10},                           // inside one segment
      {MDMF_FORMAT, big, RETRIEVE_SEG + 3, RETRIEVE_SEG},  // from segment 1 into segment 2
      {MDMF_FORMAT, big, 100, 2 * RETRIEVE_SEG},           // three segments, cut at both ends
      {MDMF_FORMAT, big, 3 * RETRIEVE_SEG, 5},             // the tail segment alone
      {MDMF_FORMAT, big, 2 * RETRIEVE_SEG, std::nullopt},
      {MDMF_FORMAT, big, big, std::nullopt},                        // at the end: nothing
      {MDMF_FORMAT, 2 * RETRIEVE_SEG, RETRIEVE_SEG, RETRIEVE_SEG},  // a whole last segment
      {MDMF_FORMAT, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + "/" + std::to_string(c.size) + " [" +
                 std::to_string(c.offset) + ", +" +
                 (c.length ? std::to_string(*c.length) : std::string("end")) + ")");
    TestGrid grid({.servers = 10});
    Published p(grid, c.format, contents(c.size));
    auto map = p.map();
    auto r = read(p.reader, map, c.offset, c.length);
    ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
    EXPECT_EQ(*r.outcome->value, r.consumer);
    EXPECT_TRUE(r.consumer->done());  // unregistered at the end
    const uint64_t n = c.length.value_or(c.size - c.offset);
    EXPECT_EQ(r.got(), p.data.substr(c.offset, n));
    if (n == 0) {
      EXPECT_EQ(r.consumer->writes(), 0u);
    }
    const auto& st = *r.retrieve->get_status();
    EXPECT_EQ(st.get_status(), "Finished");
    EXPECT_EQ(st.get_progress(), 1.0);
    EXPECT_FALSE(st.get_active());
    EXPECT_EQ(st.get_size(), c.size);
    EXPECT_EQ(st.get_encoding(), std::make_pair(3, 10));
    EXPECT_TRUE(p.reader.node->encoding_known());
    EXPECT_TRUE(map->get_bad_shares().empty());
  }
}

TEST(Retrieve, RangesOutsideTheFileAreRefused) {
  TestGrid grid({.servers = 10});
  Published p(grid, MDMF_FORMAT, contents(1000));
  auto map = p.map();
  for (auto [offset, size] : std::vector<std::pair<uint64_t, std::optional<uint64_t>>>{
           {1001, std::nullopt}, {1000, 1}, {0, 1001}, {999, 2}}) {
    SCOPED_TRACE(offset);
    auto r = read(p.reader, map, offset, size);
    ASSERT_TRUE(r.outcome->done);
    EXPECT_TRUE(is_a<AssertionError>(r.outcome->error)) << r.outcome->text();
  }
}

// A consumer that pauses or stops its producer at its first write.
class Stopping : public MemoryConsumer {
 public:
  explicit Stopping(bool stop) : stop_(stop) {}
  void write(BytesView data) override {
    MemoryConsumer::write(data);
    if (writes() != 1) return;
    if (stop_)
      producer()->stopProducing();
    else
      producer()->pauseProducing();
  }

 private:
  bool stop_;
};

// A three-segment read into a consumer that stops or pauses it at its first
// write, left where the loop settles.
struct Interrupted {
  Interrupted(TestGrid& grid, bool stop)
      : p(grid, MDMF_FORMAT, contents(3 * RETRIEVE_SEG)),
        retrieve(make_retrieve(p.reader, p.map())),
        consumer(std::make_shared<Stopping>(stop)),
        out(go(grid, retrieve->download(consumer))) {}
  Published p;
  std::shared_ptr<Retrieve> retrieve;
  std::shared_ptr<Stopping> consumer;
  std::shared_ptr<util::testing::Outcome<ConsumerPtr>> out;
};

TEST(Retrieve, StopProducingFailsTheReadBeforeTheNextWrite) {
  TestGrid grid({.servers = 10});
  Interrupted run(grid, true);
  ASSERT_TRUE(run.out->done);
  EXPECT_TRUE(is_a<DownloadStopped>(run.out->error)) << run.out->text();
  EXPECT_EQ(thrown_text(run.out->error), "our Consumer called stopProducing()");
  EXPECT_EQ(run.consumer->writes(), 1u);
  EXPECT_EQ(run.retrieve->get_status()->get_status(), "Failed");
}

TEST(Retrieve, PauseHoldsTheNextSegmentUntilResumed) {
  TestGrid grid({.servers = 10});
  Interrupted run(grid, false);
  auto& [p, retrieve, consumer, out] = run;
  EXPECT_FALSE(out->done);
  EXPECT_EQ(consumer->writes(), 1u);
  // Segment 1 waits to be written; past segment 2's blocks, read ahead,
  // nothing is fetched.
  const int reads = grid.server(holder_index(p.reader, 0)).counters.calls["slot_readv"];
  settle(grid);
  EXPECT_EQ(grid.server(holder_index(p.reader, 0)).counters.calls["slot_readv"], reads);
  EXPECT_EQ(consumer->writes(), 1u);
  retrieve->resumeProducing();
  settle(grid, [&] { return out->done; });
  ASSERT_TRUE(out->ok()) << out->text();
  EXPECT_EQ(consumer->data(), p.data);
}

TEST(Retrieve, BadSharesAreReplacedAndTheirServersToldOnce) {
  // Share 0 damaged where each check meets it: the block of a segment, a
  // node of its block hash tree, its share hash chain. The offsets are
  // those of the version's layout.
  struct Case {
    std::string name;
    int format;
    std::string region;
    uint64_t at;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // One segment: the block's hash is its tree's root, checked in the
      // share hash tree.
      {"sdmf block", SDMF_FORMAT, "share_data", 3, "corrupt hashes"},
      {"sdmf chain", SDMF_FORMAT, "share_hash_chain", 2, "corrupt hashes"},
      {"mdmf block 0", MDMF_FORMAT, "share_data", 16, "block hash tree failure"},
      {"mdmf block 1", MDMF_FORMAT, "share_data", 16 + 16 + RETRIEVE_SEG / 3 + 20,
       "block hash tree failure"},
      {"mdmf bht root", MDMF_FORMAT, "block_hash_tree", 0, "block hash tree failure"},
      {"mdmf bht leaf", MDMF_FORMAT, "block_hash_tree", 4 * HASH_SIZE, "block hash tree failure"},
      {"mdmf chain", MDMF_FORMAT, "share_hash_chain", 2, "corrupt hashes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestGrid grid({.servers = 10});
    Published p(grid, c.format, contents(c.format == SDMF_FORMAT ? 5000 : 3 * RETRIEVE_SEG));
    const auto good = p.map()->best_recoverable_version().value();
    flip(p.reader, 0, good.offsets.at(c.region) + c.at);
    auto map = p.map();
    ASSERT_EQ(map->best_recoverable_version(), good);  // the map update does not see it
    const int bad = holder_index(p.reader, 0);
    auto r = read(p.reader, map);
    ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
    EXPECT_EQ(r.got(), p.data);
    EXPECT_EQ(grid.server(bad).counters.calls["advise_corrupt_share"], 1);
    const ServerPtr server = grid.broker()->servers.at(static_cast<size_t>(bad));
    EXPECT_TRUE(map->get_bad_shares().contains({server, 0}));
    EXPECT_EQ(map->get_bad_shares().size(), 1u);
    const auto& problems = r.retrieve->get_status()->get_problems();
    ASSERT_TRUE(problems.contains(server->get_serverid()));
    EXPECT_NE(problems.at(server->get_serverid()).find(c.reason), std::string::npos)
        << problems.at(server->get_serverid());
    // Share 3 took its place.
    EXPECT_GT(grid.server(holder_index(p.reader, 3)).counters.calls["slot_readv"], 1);
  }
}

TEST(Retrieve, AServerFailingMidReadIsReplacedInBothProtocols) {
  // The server of share 1 fails its reads from its second one on (the map
  // update made the first): it answers with an error (500 over HTTP) or
  // its connection breaks.
  for (auto transport : {Transport::remote_object, Transport::http}) {
    for (auto fault : {Fault::remote_failure, Fault::lost_connection}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(transport)) + "/" +
                   std::to_string(static_cast<int>(fault)));
      TestGrid grid({.servers = 10, .transport = transport});
      Published p(grid, MDMF_FORMAT, contents(3 * RETRIEVE_SEG + 7));
      auto map = p.map();
      const int failing = holder_index(p.reader, 1);
      // The retrieve's reads of share 1: segment 0's block, block hashes
      // and share hashes; then segment 1's block fails.
      const int before = grid.server(failing).counters.calls["slot_readv"];
      grid.server(failing).faults.set("slot_readv", FaultRule{fault, 20, 1, before + 2});
      auto r = read(p.reader, map);
      ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
      EXPECT_EQ(r.got(), p.data);
      const ServerPtr server = grid.broker()->servers.at(static_cast<size_t>(failing));
      EXPECT_TRUE(map->get_bad_shares().contains({server, 1}));
      // Not a corrupt share: the server is not told.
      EXPECT_EQ(grid.server(failing).counters.calls["advise_corrupt_share"], 0);
      EXPECT_GT(grid.server(holder_index(p.reader, 3)).counters.calls["slot_readv"], 1);
    }
  }
}

TEST(Retrieve, ADroppedServerServesNoneOfItsOtherShares) {
  TestGrid grid({.servers = 10});
  Published p(grid, MDMF_FORMAT, contents(2 * RETRIEVE_SEG));
  // The server of share 0 takes shares 1 (read with share 0 at first) and
  // 3 (the first replacement) over from their servers.
  const int a = holder_index(p.reader, 0);
  const auto dir = std::filesystem::path(grid.share_files(a, p.reader.si()).at(ShareNum(0)));
  for (int shnum : {1, 3}) {
    const auto from = grid.share_files(holder_index(p.reader, shnum), p.reader.si());
    std::filesystem::rename(from.at(ShareNum(shnum)), dir.parent_path() / std::to_string(shnum));
  }
  const auto good = p.map()->best_recoverable_version().value();
  flip(p.reader, 0, good.offsets.at("share_data") + 16);
  auto map = p.map(MODE_CHECK);
  ASSERT_EQ(map->get_known_shares().size(), 10u);
  const int a_before = grid.server(a).counters.calls["slot_readv"];
  auto r = read(p.reader, map);
  ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
  EXPECT_EQ(r.got(), p.data);
  // Server a: the block, block hashes and share hashes of shares 0 and 1
  // in the first pass (a MODE_CHECK map keeps only the first 1000 bytes of
  // each share), the prefix of share 0 that shows it still holds the
  // version, then nothing more.
  EXPECT_EQ(grid.server(a).counters.calls["slot_readv"] - a_before, 7);
  EXPECT_EQ(map->get_bad_shares().size(), 1u);
}

TEST(Retrieve, RunningOutOfSharesSaysWhatWasFound) {
  TestGrid grid({.servers = 10});
  Published p(grid, MDMF_FORMAT, contents(2 * RETRIEVE_SEG));
  {
    // Too few share numbers from the start.
    auto map = p.map();
    for (const auto& [key, v] : std::map(map->get_known_shares()))
      if (key.second >= 2) map->mark_bad_share(key.first, key.second, Bytes());
    auto best = p.map()->best_recoverable_version().value();
    auto retrieve = Retrieve::create(p.reader.node, grid.broker(), map, best);
    auto out = go(grid, retrieve->download(std::make_shared<MemoryConsumer>()));
    ASSERT_TRUE(out->done);
    EXPECT_TRUE(is_a<NotEnoughSharesError>(out->error));
    EXPECT_EQ(thrown_text(out->error),
              "ran out of servers: have 0 of 2 segments; found 0 bad shares; have 2 remaining "
              "shares of the right version; encoding 3-of-10, last failure: None");
  }
  {
    // Eight shares fail on the way.
    auto map = p.map(MODE_CHECK);
    for (int shnum = 2; shnum < 10; ++shnum)
      grid.server(holder_index(p.reader, shnum)).faults.set("slot_readv", Fault::remote_failure);
    auto r = read(p.reader, map);
    ASSERT_TRUE(r.outcome->done);
    EXPECT_TRUE(is_a<NotEnoughSharesError>(r.outcome->error));
    const std::string text = thrown_text(r.outcome->error);
    EXPECT_EQ(text.find("ran out of servers: have 0 of 2 segments; found 8 bad shares; have 2 "
                        "remaining shares of the right version; encoding 3-of-10, last failure: "),
              0u)
        << text;
    EXPECT_EQ(text.find("None"), std::string::npos);
    EXPECT_EQ(r.retrieve->get_status()->get_status(), "Failed");
  }
}

TEST(Retrieve, SharesReplacedByAnotherWriterAreLeftButNotTakenForCorrupt) {
  // The writer overwrites the file after the reader's map update; its writes
  // of the shares numbered from `held_from` on wait while the reader reads.
  // A format-0 share keeps its encrypted private key behind its block, past
  // the map update's first read: where the old version had it, the longer
  // version has block bytes, which a verify reads.
  struct Case {
    std::string name;
    int format;
    uint64_t size, new_size;
    int held_from;
  };
  for (const Case& c : std::vector<Case>{
           {"share 0 replaced", MDMF_FORMAT, 3 * RETRIEVE_SEG, 3 * RETRIEVE_SEG, 1},
           {"every share replaced", MDMF_FORMAT, 3 * RETRIEVE_SEG, 3 * RETRIEVE_SEG, 10},
           {"format-0 share 0 replaced by a longer one", SDMF_FORMAT, 20000, 30000, 1}}) {
    SCOPED_TRACE(c.name);
    TestGrid grid({.servers = 10});
    Published p(grid, c.format, contents(c.size));
    auto map = p.map();
    auto verify_map = p.map();
    constexpr const char* WRITE = "slot_testv_and_readv_and_writev";
    for (int shnum = c.held_from; shnum < 10; ++shnum)
      grid.server(holder_index(p.reader, shnum)).faults.hold(WRITE);
    auto overwrite = grid.loop.spawn(
        p.writer.node->overwrite(std::make_shared<MutableData>(contents(c.new_size, 8))));
    settle(grid);
    ASSERT_EQ(overwrite->done, c.held_from == 10) << overwrite->text();

    auto r = read(p.reader, map);
    ASSERT_TRUE(r.outcome->done);
    if (c.held_from == 10) {
      // Nothing of the version is left: a read over a new map finds the
      // newer one.
      EXPECT_TRUE(is_a<VersionReplacedError>(r.outcome->error)) << r.outcome->text();
      EXPECT_TRUE(is_a<NotEnoughSharesError>(r.outcome->error));
      EXPECT_NE(r.outcome->text().find("found 0 bad shares"), std::string::npos)
          << r.outcome->text();
    } else {
      ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
      EXPECT_EQ(r.got(), p.data);
      const ServerPtr server =
          grid.broker()->servers.at(static_cast<size_t>(holder_index(p.reader, 0)));
      const auto& problems = r.retrieve->get_status()->get_problems();
      ASSERT_TRUE(problems.contains(server->get_serverid()));
      EXPECT_NE(problems.at(server->get_serverid()).find("another version"), std::string::npos);
      // A verify does not list it either.
      auto v = go(grid, make_retrieve(p.reader, verify_map, false, true)->verify());
      ASSERT_TRUE(v->ok()) << v->text();
      EXPECT_TRUE(v->value->empty());
      EXPECT_TRUE(verify_map->get_bad_shares().empty());
    }
    EXPECT_TRUE(map->get_bad_shares().empty());
    settle(grid);
    for (int i = 0; i < grid.size(); ++i)
      EXPECT_EQ(grid.server(i).counters.calls["advise_corrupt_share"], 0) << i;
    for (int shnum = c.held_from; shnum < 10; ++shnum)
      grid.server(holder_index(p.reader, shnum)).faults.release(WRITE);
    settle(grid, [&] { return overwrite->done; });
    EXPECT_TRUE(overwrite->ok()) << overwrite->text();
  }
}

TEST(Retrieve, VerifyListsEachBadShareOnce) {
  TestGrid grid({.servers = 10});
  Published p(grid, MDMF_FORMAT, contents(2 * RETRIEVE_SEG + 1));
  {
    auto map = p.map(MODE_CHECK);
    auto v = make_retrieve(p.reader, map, false, true);
    auto out = go(grid, v->verify());
    ASSERT_TRUE(out->ok()) << out->text();
    EXPECT_TRUE(out->value->empty());
    EXPECT_TRUE(p.reader.node->get_privkey().has_value());  // verify seeks the key
  }
  const auto good = p.map()->best_recoverable_version().value();
  flip(p.reader, 4, good.offsets.at("share_data") + 16 + RETRIEVE_SEG / 3 + 16 + 5);  // segment 1
  flip(p.reader, 7, good.offsets.at("share_hash_chain") + 2);
  flip(p.reader, 0, good.offsets.at("enc_privkey") + 10);
  // Found although share 1 has given the key by then.
  flip(p.reader, 9, good.offsets.at("enc_privkey") + 500);
  MutableTestFile fresh(grid, MDMF_FORMAT);
  auto map = std::make_shared<ServerMap>();
  auto u = start(fresh, map, MODE_CHECK);
  settle(grid, [&] { return u.outcome->done; });
  auto v = make_retrieve(fresh, map, false, true);
  auto out = go(grid, v->verify());
  ASSERT_TRUE(out->ok()) << out->text();
  std::map<int, std::string> bad;
  for (const auto& [key, f] : *out->value) bad[key.second] = thrown_text(f);
  ASSERT_EQ(bad.size(), 4u);
  EXPECT_NE(bad[0].find("invalid privkey"), std::string::npos) << bad[0];
  EXPECT_NE(bad[4].find("block hash tree failure"), std::string::npos) << bad[4];
  EXPECT_NE(bad[7].find("corrupt hashes"), std::string::npos) << bad[7];
  EXPECT_NE(bad[9].find("invalid privkey"), std::string::npos) << bad[9];
  EXPECT_TRUE(fresh.node->get_privkey().has_value());
  EXPECT_EQ(map->get_bad_shares().size(), 4u);
}

TEST(Retrieve, ThePrivateKeyIsSoughtOnlyWhenAsked) {
  for (bool fetch : {false, true}) {
    SCOPED_TRACE(fetch);
    TestGrid grid({.servers = 10});
    Published p(grid, SDMF_FORMAT, contents(100));
    auto r = read(p.reader, p.map(), 0, std::nullopt, fetch);
    ASSERT_TRUE(r.outcome->ok()) << r.outcome->text();
    ASSERT_EQ(p.reader.node->get_privkey().has_value(), fetch);
    if (fetch) {
      EXPECT_EQ(crypto::rsa::der_string_from_signing_key(*p.reader.node->get_privkey()),
                crypto::rsa::der_string_from_signing_key(test_keypair().first));
    }
  }
}

TEST(Retrieve, DecodeGivesTheSegmentsPlaintextFromAnyKBlocks) {
  for (int format : {SDMF_FORMAT, MDMF_FORMAT}) {
    SCOPED_TRACE(format);
    TestGrid grid({.servers = 10});
    const uint64_t size = format == SDMF_FORMAT ? 2000 : 2 * RETRIEVE_SEG + 10;
    Published p(grid, format, contents(size));
    auto map = p.map();
    const auto best = map->best_recoverable_version().value();
    const uint64_t segments = (size + best.segsize - 1) / best.segsize;
    for (uint64_t seg = 0; seg < segments; ++seg) {
      std::map<int, std::pair<Bytes, Bytes>> given;
      for (int shnum : {9, 2, 5}) {
        MDMFSlotReadProxy proxy(grid.server(holder_index(p.reader, shnum)).get_storage_server(),
                                p.reader.si(), ShareNum(shnum));
        auto got = go(grid, proxy.get_block_and_salt(seg));
        ASSERT_TRUE(got->ok()) << got->text();
        given[shnum] = *got->value;
      }
      auto r = make_retrieve(p.reader, map);
      auto out = go(grid, r->decode(given, seg));
      ASSERT_TRUE(out->ok()) << out->text();
      EXPECT_EQ(*out->value, p.data.substr(seg * best.segsize, best.segsize)) << seg;
    }
  }
}

}  // namespace
}  // namespace orvanta::mutable_
