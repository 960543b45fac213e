/*
 * Checks the immutable share storage from the byte layout of a lease up to a whole upload. The
 * lease tests cover serialization, the container tests compare ShareFile results with the raw file
 * on disk, and the upload tests drive a BucketWriter against a fake server and a hand-advanced
 * clock. A successful upload goes from the incoming path through writes and close to the final
 * path, where a BucketReader reads it back. Secrets and share numbers come from small helpers that
 * take one character or number.
 */
#include "orvanta/storage/immutable.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "orvanta/storage/common.h"
#include "orvanta/storage/test_values.h"
#include "platform/testing/hex.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::storage {
namespace {

using platform::testing::hex;

using namespace platform::literals;
namespace fs = std::filesystem;

using namespace testing;

// Reads the file without going through ShareFile, so that layout checks do not depend on the code
// under test.
Bytes raw(const fs::path& p) { return Bytes(platform::testing::read_file(p)); }
// Records what writers and readers report so that tests can assert on it. The writer pointers in
// closed are not owned, and the tests look only at the byte counts beside them. Latencies are
// dropped.
struct FakeServer : BucketServer {
  std::vector<std::pair<BucketWriter*, uint64_t>> closed;
  std::vector<std::string> counts;
  std::vector<std::string> corrupt;
  void bucket_writer_closed(BucketWriter& w, uint64_t consumed) override {
    closed.emplace_back(&w, consumed);
  }
  void count(std::string_view name) override { counts.emplace_back(name); }
  void add_latency(std::string_view, double) override {}
  void advise_corrupt_share(BytesView type, const StorageIndex& si, ShareNum shnum,
                            BytesView reason) override {
    // Flattens a report to type, first storage index byte, share number and reason, for example
    // "immutable:1:3:bad".
    corrupt.push_back(std::string(type.as_chars()) + ":" + std::to_string(si.view()[0]) + ":" +
                      to_string(shnum) + ":" + std::string(reason.as_chars()));
  }
};

TEST(Lease, ByteFormsAndNodeidChecks) {
  const Nodeid node(Bytes(20, 7));
  LeaseInfo l(1, renew('r'), cancel('c'), 1000.9, node);
  Bytes imm = l.to_immutable_data();
  // The record is 4 + 32 + 32 + 4 = 72 bytes. The expiration time loses its fraction: 1000.9 is
  // stored as 1000, which is 0x3e8.
  EXPECT_EQ(imm, "\0\0\0\1"_b + secret('r') + secret('c') + "\0\0\x03\xe8"_b);
  Bytes mut = l.to_mutable_data();
  // The mutable form puts the expiration before the secrets and ends with the node id, which the
  // immutable form does not carry.
  EXPECT_EQ(mut, "\0\0\0\1\0\0\x03\xe8"_b + secret('r') + secret('c') + node.bytes());
  EXPECT_EQ(LeaseInfo::from_mutable_data(mut).nodeid(), node);
  EXPECT_FALSE(LeaseInfo::from_immutable_data(imm).nodeid().has_value());
  EXPECT_THROW(LeaseInfo(1, renew('r'), cancel('c'), 0, Nodeid(Bytes(19, 0))), ValueError);
  // The grant or renew time is derived by taking 31 days (2678400 seconds) off the expiration, and
  // it keeps the fraction that the byte form drops.
  EXPECT_DOUBLE_EQ(l.get_grant_renew_time_time(), 1000.9 - 2678400);
  EXPECT_EQ(l.repr().find(std::string(32, 'r')), std::string::npos);
}

TEST(Lease, HashedSchemaStoresDigestsAndComparesCandidates) {
  LeaseInfo plain(1, renew('r'), cancel('c'), 5);
  Bytes rec = v2_immutable.serialize(plain);
  EXPECT_EQ(rec.substr(4, 32), blake2b_256(secret('r')));
  // Known BLAKE2b-256 of the empty string.
  EXPECT_EQ(hex(blake2b_256(""_b)),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  LeaseInfo read = v2_immutable.unserialize(rec);
  EXPECT_TRUE(read.is_hashed());
  EXPECT_TRUE(read.is_renew_secret(renew('r')));
  // The stored digest offered as if it were the secret must not match, whereas the value from
  // get_cancel_secret does, so a lease read from disk can still be cancelled.
  EXPECT_FALSE(read.is_renew_secret(LeaseRenewSecret(read.renew_secret())));
  EXPECT_TRUE(read.is_cancel_secret(read.get_cancel_secret()));
  EXPECT_FALSE(read.is_cancel_secret(LeaseCancelSecret(read.cancel_secret())));
  EXPECT_EQ(v2_immutable.serialize(read), rec);  // not hashed twice
  EXPECT_EQ(read.present_renew_secret().substr(0, 5), "hash:");
  // A digest cannot be turned back into its secret, so the cleartext schema refuses a hashed
  // lease.
  EXPECT_THROW(v1_immutable.serialize(read), ValueError);
  EXPECT_EQ(v1_immutable.serialize(plain), plain.to_immutable_data());
}

class ShareFileTest : public ::testing::Test {
 protected:
  platform::testing::TempDir tmp;
  // Must stay declared after tmp, which its initializer uses. Neither a nor b exists yet, so
  // create() has to make them.
  std::string path = (tmp / "a" / "b" / "0").string();
};

TEST_F(ShareFileTest, NewContainerLayoutBytes) {
  ShareFile sf = ShareFile::create(path, 5);
  // The lease goes in before any share data, so its record must land at 12 + 5 = 17 and leave the
  // data area free for the later write.
  sf.add_lease(LeaseInfo(0, renew('r'), cancel('c'), 100));
  sf.write_share_data(0, "hello"_b);
  Bytes b = raw(path);
  ASSERT_EQ(b.size(), 12u + 5 + 72);
  EXPECT_EQ(b.substr(0, 12), "\0\0\0\2\0\0\0\5\0\0\0\1"_b);
  EXPECT_EQ(b.substr(12, 5), "hello"_b);
  EXPECT_EQ(b.substr(17),
            "\0\0\0\0"_b + blake2b_256(secret('r')) + blake2b_256(secret('c')) + "\0\0\0\x64"_b);
  ShareFile reopened(path);
  // 89 bytes of file less the 12-byte header and one 72-byte lease leave 5 bytes of data.
  EXPECT_EQ(reopened.get_length(), 5u);
  EXPECT_EQ(reopened.read_share_data(3, 100), "lo"_b);
  EXPECT_EQ(reopened.read_share_data(5, 1), ""_b);
  EXPECT_EQ(reopened.read_share_data(50, 1), ""_b);
  EXPECT_THROW(reopened.read_share_data(-1, 1), ValueError);
}

TEST_F(ShareFileTest, HugeAllocatedSizeIsCappedInHeader) {
  ShareFile sf = ShareFile::create(path, 4294967296ULL);
  // 2^32 is one more than the four-byte field can hold, so the field stays at its maximum. The
  // file itself is still only the header.
  EXPECT_EQ(raw(path).substr(4, 4), "\xff\xff\xff\xff"_b);
  EXPECT_EQ(fs::file_size(path), 12u);
}

TEST_F(ShareFileTest, WriteBeyondAllocationRefused) {
  ShareFile sf = ShareFile::create(path, 4);
  // Offset 2 plus 3 bytes ends at 5, past the 4 allocated. The unchanged file size shows that not
  // even the part that fits was written.
  EXPECT_THROW(sf.write_share_data(2, "abc"_b), DataTooLargeError);
  EXPECT_EQ(fs::file_size(path), 12u);
}

TEST_F(ShareFileTest, RenewAddAndCancel) {
  ShareFile::create(path, 3).add_lease(LeaseInfo(0, renew('a'), cancel('x'), 100));
  ShareFile sf(path);
  sf.add_lease(LeaseInfo(1, renew('b'), cancel('x'), 100));
  sf.add_lease(LeaseInfo(1, renew('c'), cancel('y'), 100));
  sf.renew_lease(renew('b'), 50);  // earlier: unchanged
  EXPECT_EQ(sf.get_leases()[1].get_expiration_time(), 100);
  Bytes before = raw(path);
  sf.renew_lease(renew('b'), 200);
  Bytes after = raw(path);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i)  // only the expiration field changes
    if (before[i] != after[i]) {
      // Leases start at 12 + 3 = 15, so the second record starts at 87. Its expiration follows 4 +
      // 32 + 32 bytes, at 155 to 158.
      EXPECT_TRUE(i >= 15 + 72 + 68 && i < 15 + 72 + 72) << i;
    }
  EXPECT_THROW(
      {
        try {
          sf.renew_lease(renew('z'), 300);
        } catch (const IndexError& e) {
          EXPECT_STREQ(e.what(), "unable to renew non-existent lease");
          throw;
        }
      },
      IndexError);
  // One byte less than a record needs. The same limit does not stop the next call, because a
  // matching renew secret updates the record in place.
  EXPECT_THROW(sf.add_or_renew_lease(71, LeaseInfo(1, renew('d'), cancel('z'), 1)), NoSpace);
  sf.add_or_renew_lease(71, LeaseInfo(1, renew('c'), cancel('y'), 400));  // renews, no space needed
  EXPECT_EQ(sf.get_leases().size(), 3u);
  sf.add_or_renew_lease(std::nullopt, LeaseInfo(1, renew('d'), cancel('z'), 1));
  EXPECT_EQ(sf.get_leases().size(), 4u);

  EXPECT_THROW(sf.cancel_lease(cancel('q')), IndexError);
  EXPECT_EQ(sf.cancel_lease(cancel('x')), 144u);  // both leases sharing the secret
  auto left = sf.get_leases();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].is_renew_secret(renew('c')));
  // The two remaining records are moved up and the file is cut to match, so the lease area has no
  // gaps.
  EXPECT_EQ(fs::file_size(path), 15u + 144);
  EXPECT_EQ(sf.cancel_lease(left[0].get_cancel_secret()), 72u);
  // Cancelling the last lease also frees the 12-byte header and 3 data bytes, hence 72 + 15.
  EXPECT_EQ(sf.cancel_lease(cancel('z')), 72u + 15);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ShareFileTest, Version1LeasesStayCleartext) {
  // Built by hand because create() makes only version 2 containers.
  Bytes file =
      "\0\0\0\1\0\0\0\2\0\0\0\1xy"_b + LeaseInfo(1, renew('r'), cancel('c'), 9).to_immutable_data();
  fs::create_directories(fs::path(path).parent_path());
  platform::testing::write_file(path, std::string(file.view().as_chars()));
  ShareFile sf(path);
  EXPECT_EQ(sf.version(), 1u);
  EXPECT_EQ(sf.read_share_data(0, 10), "xy"_b);
  sf.renew_lease(renew('r'), 10);
  // The lease record starts at 12 + 2 = 14 and the renew secret follows its 4-byte first field, at
  // 18. Renewal must leave it in cleartext.
  EXPECT_EQ(raw(path).substr(18, 32), secret('r'));
  EXPECT_THROW(sf.add_lease(v2_immutable.unserialize(v2_immutable.serialize(LeaseInfo()))),
               ValueError);
}

TEST_F(ShareFileTest, CorruptHeadersRefused) {
  struct Case {
    const char* name;
    Bytes content;
  };
  // Five leases would need 360 bytes, but that file has only 112. The huge count times 72 does not
  // even fit in 32 bits.
  const Case cases[] = {
      {"empty", ""_b},
      {"short", "\0\0"_b},
      {"version 3", "\0\0\0\3\0\0\0\0\0\0\0\0"_b},
      {"truncated header", "\0\0\0\2\0\0"_b},
      {"lease count past end", "\0\0\0\2\0\0\0\0\0\0\0\x05"_b + Bytes(100, 0)},
      {"lease count huge", "\0\0\0\1\0\0\0\0\xff\xff\xff\xff"_b},
  };
  fs::create_directories(fs::path(path).parent_path());
  for (const auto& c : cases) {
    platform::testing::write_file(path, std::string(c.content.view().as_chars()));
    EXPECT_THROW(ShareFile{path}, UnknownImmutableContainerVersionError) << c.name;
  }
}

class BucketWriterTest : public ShareFileTest {
 protected:
  boost::asio::io_context io;
  // Needs io to be declared first, since it takes its executor. Being a fixture member, it also
  // outlives the writers made in the test bodies.
  platform::clock::ManualClock clock{io.get_executor(), 1000.0};
  // Writers and readers hold only a weak reference, so the fixture has to keep the server alive
  // for their calls to work.
  std::shared_ptr<FakeServer> owner = std::make_shared<FakeServer>();
  FakeServer& server = *owner;
  std::string incoming = (tmp / "incoming" / "ab" / "abcd" / "3").string();
  std::string final_ = (tmp / "shares" / "ab" / "abcd" / "3").string();
  LeaseInfo lease{0, renew('r'), cancel('c'), 5000};
};

TEST_F(BucketWriterTest, WritesInAnyOrderCompleteAndClose) {
  BucketWriter bw(owner, incoming, final_, 10, lease, clock);
  // The lease is appended at once behind the 10 allocated bytes, so the file has its full 94 bytes
  // before any data arrives.
  EXPECT_EQ(fs::file_size(incoming), 12u + 10 + 72);
  EXPECT_FALSE(bw.write(6, "6789"_b));
  EXPECT_FALSE(bw.write(0, "012"_b));
  // Bytes 0 to 2 and 6 to 9 are written, leaving 3 bytes from offset 3. The two refused writes
  // below must not change that.
  EXPECT_EQ(bw.required_ranges(), util::Spans(3, 3));
  EXPECT_THROW(bw.write(8, "8X"_b), ConflictingWriteError);
  EXPECT_THROW(bw.write(8, "89X"_b), DataTooLargeError);
  EXPECT_TRUE(bw.write(2, "2345"_b));  // overlaps both sides with the same bytes
  EXPECT_TRUE(bw.required_ranges().empty());
  bw.close();
  EXPECT_FALSE(fs::exists(incoming));
  // Closing also removes the incoming directories that the move leaves empty.
  EXPECT_FALSE(fs::exists(tmp / "incoming" / "ab"));
  ASSERT_EQ(server.closed.size(), 1u);
  EXPECT_EQ(server.closed[0].second, 12u + 10 + 72);
  BucketReader br(owner, final_, StorageIndex(Bytes(16, 1)), sh(3));
  EXPECT_EQ(br.read(0, 100), "0123456789"_b);
  EXPECT_EQ(br.get_length(), 10u);
  br.advise_corrupt_share("bad"_b);
  EXPECT_EQ(server.corrupt, std::vector<std::string>{"immutable:1:3:bad"});
  EXPECT_EQ(br.repr(), "<BucketReader aeaqcaibaeaq 3>");
  EXPECT_THROW(bw.write(0, "0"_b), AssertionError);
  EXPECT_THROW(bw.close(), AssertionError);
}

TEST_F(BucketWriterTest, ConflictMessageNamesClippedRangeAndKeepsBytes) {
  BucketWriter bw(owner, incoming, final_, 10, lease, clock);
  bw.write(2, "abcd"_b);
  try {
    bw.write(4, "cX"_b);
    FAIL();
  } catch (const ConflictingWriteError& e) {
    // The message gives the start and the exclusive end. Byte 4 matches and byte 5 differs, and
    // the whole write is refused.
    EXPECT_STREQ(e.what(), "Chunk 4-6 doesn't match already written data.");
  }
  EXPECT_EQ(ShareFile(incoming).read_share_data(2, 4), "abcd"_b);
  EXPECT_EQ(bw.required_ranges(), (util::Spans{{0, 2}, {6, 4}}));
}

TEST_F(BucketWriterTest, IdleTimeoutAborts) {
  BucketWriter bw(owner, incoming, final_, 10, lease, clock);
  // The write at 2000 moves the deadline from 2800 to 3800, so the writer is still open at 3799
  // and aborts one second later.
  clock.advance(1000);
  bw.write(0, "0"_b);  // restarts the timer
  clock.advance(1799);
  EXPECT_FALSE(bw.closed());
  clock.advance(1);
  EXPECT_TRUE(bw.closed());
  EXPECT_FALSE(fs::exists(incoming));
  ASSERT_EQ(server.closed.size(), 1u);
  // An aborted upload is reported to the server with no bytes consumed.
  EXPECT_EQ(server.closed[0].second, 0u);
  bw.abort();  // second abort only counts
  EXPECT_EQ(server.closed.size(), 1u);
  EXPECT_EQ(std::count(server.counts.begin(), server.counts.end(), "abort"), 2);
}

TEST_F(BucketWriterTest, DiscardModeStoresNothing) {
  BucketWriter bw(owner, incoming, final_, 3, lease, clock);
  bw.set_discard(true);
  // The data would fill the share, yet the result is false and the whole range stays required,
  // because nothing is recorded as written.
  EXPECT_FALSE(bw.write(0, "abc"_b));
  EXPECT_EQ(bw.required_ranges(), util::Spans(0, 3));
  bw.disconnected();
  EXPECT_TRUE(bw.closed());
}

}  // namespace
}  // namespace orvanta::storage
