/*
 * Uploads or encodes a file onto an in-process grid, damages chosen shares or servers, then runs
 * the checker and compares what it reports. The fixture holds one loop, grid and uploaded file for
 * tests that harm a single share or server. The table-driven tests outside the fixture build a new
 * grid for each case instead. Damage has to come before the check is driven, because the checker
 * reads the shares as they then stand. The last test differs in expecting an exception rather than
 * results.
 */
#include "orvanta/immutable/checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvanta/storage/immutable.h"
#include "orvanta/testing/immutable.h"
#include "orvanta/util/hashutil.h"

namespace orvanta::immutable {
namespace {

using testing::drive;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestGrid;
using testing::UploadedFile;
using util::testing::Loop;

// A 3-of-10 file of four segments, one share on each of ten servers.
class Checking : public ::testing::Test {
 protected:
  Loop l;
  TestGrid grid{l, {.servers = 10}};
  // Declared last because its initializer already uses the loop and the grid, and members are
  // built in the order of declaration.
  UploadedFile f = testing::upload_file(l, grid, testing::random_bytes(15000, 7));
  StorageIndex si() const { return f.si(); }

  // The checker is a local here, so the operation has to finish before return. drive sees to that
  // by running the loop until nothing is left to do.
  std::shared_ptr<util::testing::Outcome<std::shared_ptr<CheckResults>>> check(
      bool verify, bool add_lease = false, SecretHolder secrets = testing::client_secrets()) {
    Checker c(f.verifycap, grid.broker()->get_connected_servers(), verify, add_lease, secrets);
    return drive(l, c.start());
  }
  std::shared_ptr<CheckResults> checked(bool verify) {
    return testing::value_of(check(verify), "check");
  }
  // Keeps the order of the report, so callers compare order and duplicates as well as the numbers.
  // Each locator must also name the file under test.
  std::vector<int> shnums(const std::vector<ShareLocator>& shares) {
    std::vector<int> out;
    for (const auto& s : shares) {
      EXPECT_EQ(s.storage_index, f.verifycap->storage_index);
      out.push_back(s.shnum.value());
    }
    return out;
  }
};

TEST(CheckCounts, CountsTheSharesFound) {
  struct Case {
    std::vector<int> deleted;
    bool healthy;
    bool recoverable;
    const char* summary;
  };
  const std::vector<Case> cases = {
      {{}, true, true, "Healthy"},
      {{4}, false, true, "Not Healthy: 9 shares (enc 3-of-10)"},
      {{0, 1, 2, 3, 4, 5, 6, 7}, false, false, "Not Healthy: 2 shares (enc 3-of-10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    // Deletions last, so each case gets its own loop and grid. Both passes of the inner loop can
    // use the same grid, since a check without leases leaves the shares as they were.
    Loop l2;
    TestGrid g{l2, {.servers = 10}};
    auto file = testing::upload_file(l2, g, testing::random_bytes(15000, 7));
    for (int s : c.deleted) g.delete_share(file.si(), ShareNum(s));
    for (bool verify : {false, true}) {
      Checker checker(file.verifycap, g.broker()->get_connected_servers(), verify, false,
                      testing::client_secrets());
      auto r = testing::value_of(drive(l2, checker.start()), "check");
      EXPECT_EQ(r->is_healthy(), c.healthy);
      EXPECT_EQ(r->is_recoverable(), c.recoverable);
      EXPECT_EQ(r->get_summary(), c.summary);
      // With one share per server, good shares, the hosts that hold them and happiness all fall
      // together: deleting share 4 gives 10 - 1 = 9 for each.
      const int good = 10 - static_cast<int>(c.deleted.size());
      EXPECT_EQ(r->get_share_counter_good(), good);
      EXPECT_EQ(r->get_host_counter_good_shares(), good);
      EXPECT_EQ(r->get_happiness(), good);
      EXPECT_EQ(r->get_sharemap().size(), static_cast<size_t>(good));
      // A server whose share was deleted still answers that it has none, so the number responding
      // stays at ten.
      EXPECT_EQ(r->get_servers_responding().size(), 10u);
      // The file counts as one version, on one side or the other. Eight deletions leave 2 shares
      // where 3 are needed, which gives 0 recoverable and 1 unrecoverable.
      EXPECT_EQ(r->get_version_counter_recoverable(), c.recoverable ? 1 : 0);
      EXPECT_EQ(r->get_version_counter_unrecoverable(), c.recoverable ? 0 : 1);
      EXPECT_EQ(r->get_encoding_needed(), 3);
      EXPECT_EQ(r->get_encoding_expected(), 10);
      EXPECT_TRUE(r->get_corrupt_shares().empty());
      EXPECT_EQ(r->get_uri()->to_string(), file.verifycap->to_string());
    }
  }
}

TEST_F(Checking, AFlippedBlockBitIsFoundByVerifyButNotByCheck) {
  const auto off = testing::offsets_of(grid.share_path(si(), ShareNum(5)));
  // Byte 1000 of the block data lies in the first segment's block, so a single block of a single
  // share fails its hash.
  grid.flip_bit(si(), ShareNum(5), off.data + 1000);

  auto plain = checked(false);
  // Without verify the damaged share still counts as good, so all ten are reported.
  EXPECT_TRUE(plain->is_healthy());
  EXPECT_EQ(plain->get_share_counter_good(), 10);

  auto v = checked(true);
  EXPECT_FALSE(v->is_healthy());
  EXPECT_TRUE(v->is_recoverable());
  EXPECT_EQ(v->get_share_counter_good(), 9);
  EXPECT_EQ(shnums(v->get_corrupt_shares()), std::vector<int>{5});
  EXPECT_EQ(v->get_corrupt_shares()[0].server, grid.server_ptr(*grid.holder_of(si(), ShareNum(5))));
  EXPECT_TRUE(v->get_incompatible_shares().empty());
  // A corrupt share is listed apart and also left out of the share map, so the map holds only
  // shares that verified.
  EXPECT_EQ(v->get_sharemap().count(ShareId(ShareNum(5))), 0u);
}

TEST_F(Checking, HashRegionsThatDoNotProveOutMakeTheShareCorrupt) {
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  // Read once from the intact share. The offsets stay right for every case because the share is
  // restored before each damage.
  const auto off = testing::offsets_of(grid.share_path(si(), ShareNum(2)));
  const std::vector<Case> cases = {
      {"a block hash", [&] { grid.flip_bit(si(), ShareNum(2), off.block_hashes + 40); }},
      {"a share hash", [&] { grid.flip_bit(si(), ShareNum(2), off.share_hashes + 5); }},
      {"a ciphertext hash", [&] { grid.flip_bit(si(), ShareNum(2), off.crypttext_hash_tree + 3); }},
      {"the extension block", [&] { grid.flip_bit(si(), ShareNum(2), off.uri_extension + 30); }},
      {"the extension offset", [&] { grid.overwrite(si(), ShareNum(2), 32, Bytes(4, 0)); }},
  };
  // The whole share without its container, so writing it back at offset 0 undoes any of the
  // damages below.
  const Bytes original = grid.share_data(si(), ShareNum(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the damage would add up, and a later case could pass because of an earlier one.
    grid.overwrite(si(), ShareNum(2), 0, original);
    c.damage();
    auto v = checked(true);
    EXPECT_EQ(shnums(v->get_corrupt_shares()), std::vector<int>{2});
    EXPECT_EQ(v->get_share_counter_good(), 9);
  }
}

TEST_F(Checking, AnIncompatibleShareVersionIsNeitherGoodNorCorrupt) {
  // The version number fills the first four bytes of a share, so only the header changes here and
  // the blocks and hashes stay intact.
  grid.overwrite(si(), ShareNum(7), 0, testing::big_endian(3, 4));
  auto v = checked(true);
  EXPECT_EQ(shnums(v->get_incompatible_shares()), std::vector<int>{7});
  EXPECT_TRUE(v->get_corrupt_shares().empty());
  EXPECT_EQ(v->get_share_counter_good(), 9);
  EXPECT_EQ(v->get_summary(), "Not Healthy: 9 shares (enc 3-of-10)");
}

TEST_F(Checking, ASelfConsistentBlockTreeOfOtherDataIsCorrupt) {
  // Share 3 gets share 4's blocks and block tree: every block proves out
  // against that tree, but its root is not share 3's leaf in the share tree.
  const auto off = testing::offsets_of(grid.share_path(si(), ShareNum(3)));
  // The offsets of share 3 are used to cut up share 4 too, which works because both shares of one
  // file have these regions at the same places. Share 3 keeps its own share hashes, and these
  // expose the swap.
  const Bytes other = grid.share_data(si(), ShareNum(4));
  grid.overwrite(si(), ShareNum(3), off.data,
                 Bytes(other.view().substr(off.data, off.plaintext_hash_tree - off.data)));
  grid.overwrite(si(), ShareNum(3), off.block_hashes,
                 Bytes(other.view().substr(off.block_hashes, off.share_hashes - off.block_hashes)));
  auto v = checked(true);
  EXPECT_EQ(shnums(v->get_corrupt_shares()), std::vector<int>{3});
  EXPECT_EQ(v->get_share_counter_good(), 9);
}

TEST_F(Checking, ServersThatFailOnlyLowerTheCounts) {
  // One server holds one share, so this failure costs exactly one responder and one good share: 10
  // becomes 9 in both counts.
  grid.server(*grid.holder_of(si(), ShareNum(1)))
      .faults.set("get_buckets", testing::Fault::remote_failure);
  for (bool verify : {false, true}) {
    auto r = checked(verify);
    EXPECT_EQ(r->get_servers_responding().size(), 9u);
    EXPECT_EQ(r->get_share_counter_good(), 9);
    EXPECT_TRUE(r->is_recoverable());
  }
}

TEST_F(Checking, AddLeaseRenewsEveryShareWithoutFailingForServersWithout) {
  grid.add_server();  // holds nothing of the file
  // These differ from the secrets used for the upload, so the check adds a second lease beside the
  // uploader's instead of renewing that one.
  const SecretHolder other(Bytes(32, 'M'), Bytes(32, 'D'));
  auto r = check(false, true, other);
  ASSERT_TRUE(r->ok()) << r->text();
  // Ten holders and the empty server all answer, so asking for a lease where there is no share
  // does not count as a failure.
  EXPECT_EQ((*r->value)->get_servers_responding().size(), 11u);
  for (int s = 0; s < 10; ++s) {
    storage::ShareFile share(grid.share_path(si(), ShareNum(s)));
    EXPECT_EQ(share.get_leases().size(), 2u) << s;
  }
}

// An extension block that matches the capability's hash but contradicts the
// capability fails the whole check.
TEST(CheckingExtensionBlocks, ContradictionsFailTheCheck) {
  using testing::encode_test_file;
  // The message is compared as a prefix for a bad extension block, but as the exact codec name for
  // an unsupported codec.
  struct Case {
    const char* key;
    ExtensionValue value;
    const char* message;
  };
  // Each case changes one field of a block that describes 9000 bytes in segments of 3000. That
  // makes 9000 / 3000 = 3 segments and a full tail of 3000 bytes, so a tail of 2000 contradicts
  // the size.
  const std::vector<Case> cases = {
      {"needed_shares", uint64_t(4),
       "inconsistent needed shares: URI needed shares: 3, UEB needed shares: 4"},
      {"total_shares", uint64_t(9),
       "inconsistent total shares: URI total shares: 10, UEB total shares: 9"},
      {"size", uint64_t(9001), "inconsistent size: URI size: 9000, UEB size: 9001"},
      {"num_segments", uint64_t(4),
       "inconsistent num_segments: size: 9000, segment_size: 3000, computed_num_segments: 3, "
       "ueb_num_segments: 4"},
      {"codec_params", "3000-3-11"_b, "inconsistent erasure code params: "},
      {"tail_codec_params", "2000-3-10"_b, "inconsistent erasure code params: "},
      {"codec_name", "other"_b, "other"},
      {"crypttext_hash", "short"_b, "crypttext_hash is 5 bytes long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Loop l;
    TestGrid grid{l, {.servers = 3}};
    grid.refuse_reads_past_end();
    auto f = encode_test_file(testing::random_bytes(9000, 3), 3, 10, 3000);
    ExtensionMap ueb = unpack_extension(f.ueb);
    ueb[c.key] = c.value;
    f.ueb = pack_extension(ueb);
    // Hashing the altered block into a new capability lets it pass the hash check, so that only
    // the contradiction is left to find. This has to follow the repacking above.
    f.verifycap = std::make_shared<CHKFileVerifierURI>(
        f.storage_index, util::uri_extension_hash(f.ueb), 3, 10, f.data.size());
    // Stored after the block was replaced. Three servers get shares 0 to 2, just the number
    // needed.
    for (int s = 0; s < 3; ++s) grid.store_share(s, f.si(), ShareNum(s), f.share_bytes(s));
    Checker checker(f.verifycap, grid.broker()->get_connected_servers(), true, false,
                    testing::client_secrets());
    auto r = drive(l, checker.start());
    ASSERT_TRUE(r->done);
    ASSERT_FALSE(r->ok());
    // An exception of neither type leaves this block and fails the test.
    try {
      std::rethrow_exception(r->error);
    } catch (const UnsupportedErasureCodec& e) {
      EXPECT_EQ(e.codec_name(), c.message);
    } catch (const BadURIExtension& e) {
      EXPECT_THAT(e.what(), StartsWith(c.message));
    }
  }
}

}  // namespace
}  // namespace orvanta::immutable
