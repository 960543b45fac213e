/*
 * Exercises the mutable container on real files in a temporary directory. Tests mostly act through
 * MutableShareFile and then compare either its answers or the raw file bytes, which pins down the
 * disk layout as well as the behaviour. The fixture's make() creates an empty version 2 container;
 * the version 1 and corruption tests get theirs by rewriting bytes of such a file. Expected
 * offsets follow from the 468-byte start of the data area and the 92-byte lease slots.
 */
#include "orvanta/storage/mutable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "orvanta/storage/common.h"
#include "orvanta/storage/test_values.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::storage {
namespace {

using namespace platform::literals;
namespace fs = std::filesystem;

using namespace testing;

// Reads the file without going through the container class, so a layout error can't hide behind
// matching read and write code.
Bytes raw(const std::string& p) { return Bytes(platform::testing::read_file(p)); }
void put(const std::string& p, const Bytes& b) {
  platform::testing::write_file(p, std::string(b.view().as_chars()));
}
const Nodeid kNodeid = nodeid(0x11);
const WriteEnablerSecret kWE = enabler('w');

class MutableTest : public ::testing::Test {
 protected:
  // Must stay declared before path, which is built from it; members are initialised in declaration
  // order.
  platform::testing::TempDir tmp;
  std::string path = (tmp / "slot").string();
  MutableShareFile make() { return create_mutable_sharefile(path, kNodeid, kWE); }
  // The renew secret tells leases apart, while the cancel secret is shared unless c is given.
  // Tests that cancel one of several leases must therefore pass both.
  LeaseInfo lease(char r, char c = 'c') { return LeaseInfo(1, renew(r), cancel(c), 100, kNodeid); }
};

TEST_F(MutableTest, NewContainerBytes) {
  make();
  Bytes b = raw(path);
  ASSERT_EQ(b.size(), 472u);
  EXPECT_EQ(b.substr(0, 27), "Quarn mutable container v2\n"_b);
  EXPECT_EQ(b.substr(0, 32), mutable_marker_v2());
  EXPECT_NE(b.substr(27, 5), mutable_marker_v1().substr(27, 5));
  EXPECT_EQ(b.substr(32, 20), kNodeid.bytes());
  EXPECT_EQ(b.substr(52, 32), kWE.bytes());
  EXPECT_EQ(b.substr(84, 16), u64_bytes(0) + u64_bytes(468));
  // 372 bytes are the four empty slots, 4 * 92 = 368, plus the 4-byte extra count.
  EXPECT_EQ(b.substr(100), Bytes(372, 0));
  EXPECT_TRUE(MutableShareFile::is_valid_header(b));
  // One byte short of a marker is refused even though the bytes present are right.
  EXPECT_FALSE(MutableShareFile::is_valid_header(b.substr(0, 31)));
}

TEST_F(MutableTest, WriteMovesExtraLeaseArea) {
  MutableShareFile ms = make();
  ms.writev({{0, "0123456789"_b}}, std::nullopt);
  Bytes b = raw(path);
  // 468 + 10 data bytes + the 4-byte extra count, which moved from 468 to 478.
  ASSERT_EQ(b.size(), 482u);
  EXPECT_EQ(b.substr(468, 10), "0123456789"_b);
  EXPECT_EQ(b.substr(92, 8), u64_bytes(478));
  EXPECT_EQ(ms.get_length(), 10u);
  // Of 10 bytes, a read of 5 at 8 gives the last two; reads at the end, past it and of length zero
  // still give an entry.
  EXPECT_EQ(ms.readv({{8, 5}, {10, 1}, {20, 3}, {0, 0}}),
            (std::vector<Bytes>{"89"_b, ""_b, ""_b, ""_b}));
  // Offsets near 2^64 must not wrap around into the file.
  EXPECT_EQ(ms.readv({{~uint64_t(0), 1}}), (std::vector<Bytes>{""_b}));
  EXPECT_THROW(ms.writev({{~uint64_t(0), "x"_b}}, std::nullopt), DataTooLargeError);
  EXPECT_EQ(raw(path).substr(468, 10), "0123456789"_b);
}

TEST_F(MutableTest, ExtraLeasesSurviveGrowthAndSlotsAreReused) {
  MutableShareFile ms = make();
  // Four leases fill the fixed slots, so 'e' lands in slot 4, inside the area that has to move.
  for (char r : std::string("abcde")) ms.add_lease(std::nullopt, lease(r, r));
  // Three bytes move the 96-byte area from 468 to 471, so the old and new places overlap and the
  // fifth lease must come through intact.
  ms.writev({{0, "xyz"_b}}, std::nullopt);
  ms.writev({{1000, "tail"_b}}, std::nullopt);  // gap past the old end: zero-filled
  ASSERT_EQ(ms.get_leases().size(), 5u);
  EXPECT_TRUE(ms.get_leases()[4].is_renew_secret(renew('e')));
  EXPECT_EQ(ms.readv({{0, 1004}})[0], "xyz"_b + Bytes(997, 0) + "tail"_b);
  auto h = ms.read_header();
  EXPECT_EQ(h.extra_lease_offset, 468u + 1004);
  EXPECT_EQ(h.num_extra_leases, 1u);
  // Data end 1472, then the 4-byte count and one 92-byte slot: 1568 bytes.
  EXPECT_EQ(fs::file_size(path), 468u + 1004 + 4 + 92);

  // Zero is returned because other leases remain and the file is kept.
  EXPECT_EQ(ms.cancel_lease(cancel('b')), 0u);
  EXPECT_EQ(ms.get_leases().size(), 4u);
  // No room is needed to reuse slot 1; a sixth lease then needs room.
  ms.add_lease(0, lease('f', 'f'));
  EXPECT_TRUE(ms.get_leases()[1].is_renew_secret(renew('f')));
  // One byte less than a slot needs; the count checked next shows that the refused lease left no
  // trace.
  EXPECT_THROW(ms.add_lease(91, lease('g', 'g')), NoSpace);
  EXPECT_EQ(ms.read_header().num_extra_leases, 1u);
  ms.add_lease(92, lease('g', 'g'));
  EXPECT_EQ(ms.get_leases().size(), 6u);
}

TEST_F(MutableTest, TruncationAndRefill) {
  MutableShareFile ms = make();
  ms.writev({{0, "abcdefgh"_b}}, 20);  // larger new length ignored
  EXPECT_EQ(ms.get_length(), 8u);
  ms.writev({}, 3);
  EXPECT_EQ(ms.get_length(), 3u);
  // The area stays at 468 + 8 although just 3 bytes of data are left.
  EXPECT_EQ(ms.read_header().extra_lease_offset, 476u);  // not moved
  EXPECT_EQ(ms.readv({{0, 10}})[0], "abc"_b);
  // Bytes 3 to 5 still held "def" in the file after the cut. The write at 6 must clear them and
  // makes the length 7.
  ms.writev({{6, "Z"_b}}, std::nullopt);  // cut-off bytes come back as zeros
  EXPECT_EQ(ms.readv({{0, 10}})[0], "abc\0\0\0Z"_b);
}

TEST_F(MutableTest, GrowthIsSparseAndBounded) {
  MutableShareFile ms = make();
  ms.writev({{uint64_t(1) << 32, "end"_b}}, std::nullopt);
  EXPECT_EQ(ms.get_length(), (uint64_t(1) << 32) + 3);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_blocks counts 512-byte units, so a file of over 4 GiB must occupy less than 1 MiB. This
  // needs a file system that supports holes.
  EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20);
  // The start is within the limit, but two bytes from MAX_SIZE - 1 end one past it.
  EXPECT_THROW(ms.writev({{MutableShareFile::MAX_SIZE - 1, "ab"_b}}, std::nullopt),
               DataTooLargeError);
}

TEST_F(MutableTest, TestVectors) {
  EmptyShare empty;
  MutableShareFile ms = make();
  // Asks for one byte at offset 0 and expects none, which is how a caller tests that there is no
  // data yet.
  const TestVectorEntry empty_eq{0, 1, "eq"_b, ""_b};
  EXPECT_TRUE(empty.check_testv({empty_eq}));
  EXPECT_TRUE(ms.check_testv({empty_eq}));
  EXPECT_FALSE(empty.check_testv({{0, 1, "eq"_b, "a"_b}}));
  ms.writev({{0, "abc"_b}}, std::nullopt);
  EXPECT_FALSE(ms.check_testv({empty_eq}));
  // The second entry asks for 5 bytes at offset 1 but gets "bc", as the data ends at 3.
  EXPECT_TRUE(ms.check_testv({{0, 2, "eq"_b, "ab"_b}, {1, 5, "eq"_b, "bc"_b}}));
  // Comparison is exact: "b" is a prefix of the "bc" read and still fails.
  EXPECT_FALSE(ms.check_testv({{0, 2, "eq"_b, "ab"_b}, {1, 5, "eq"_b, "b"_b}}));
  EXPECT_THROW(ms.check_testv({{0, 2, "ne"_b, "ab"_b}}), AssertionError);
}

TEST_F(MutableTest, WriteEnabler) {
  MutableShareFile ms = make();
  ms.check_write_enabler(kWE, "si");
  try {
    ms.check_write_enabler(enabler('x'), "si");
    FAIL();
  } catch (const BadWriteEnablerError& e) {
    // Twenty bytes of 0x11 are 160 bits, or 32 base32 characters; the bits 00010 00100 01000 10001
    // spell "ceir" and then repeat.
    EXPECT_STREQ(e.what(),
                 "The write enabler was recorded by nodeid "
                 "'ceirceirceirceirceirceirceirceir'.");
  }
}

TEST_F(MutableTest, RenewAndCancelErrorsListNodeids) {
  MutableShareFile ms = make();
  ms.add_lease(std::nullopt, lease('a'));
  // 50 is earlier than the stored 100, so the call succeeds without changing anything.
  ms.renew_lease(renew('a'), 50);
  EXPECT_EQ(ms.get_leases()[0].get_expiration_time(), 100);
  // The renew secret is already present, so the lease is extended and no second one is added.
  ms.add_or_renew_lease(std::nullopt, lease('a').renew(300));
  ASSERT_EQ(ms.get_leases().size(), 1u);
  EXPECT_EQ(ms.get_leases()[0].get_expiration_time(), 300);
  const std::string ids = "'ceirceirceirceirceirceirceirceir' .";
  try {
    ms.renew_lease(renew('z'), 1);
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to renew non-existent lease. I have leases accepted by nodeids: " + ids);
  }
  try {
    ms.cancel_lease(cancel('z'));
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to cancel non-existent lease. I have leases accepted by nodeids: " + ids);
  }
  // The lease read back is hashed and presents its digest, which must match without being hashed
  // again. As it is the last lease, the file goes and its 472 bytes are returned.
  EXPECT_EQ(ms.cancel_lease(ms.get_leases()[0].get_cancel_secret()), 472u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(MutableTest, Version1KeepsCleartextSecrets) {
  make();
  Bytes b = raw(path);
  // Both versions share one layout, so swapping the 32-byte marker is enough to make a version 1
  // container.
  put(path, mutable_marker_v1() + b.substr(32));
  MutableShareFile ms(path);
  EXPECT_EQ(ms.version(), 1);
  ms.add_lease(std::nullopt, lease('a', 'b'));
  ms.renew_lease(renew('a'), 500);
  // Slot 0 starts at 100 and its secrets 8 bytes in. Both are still cleartext after the renewal
  // has rewritten the record.
  EXPECT_EQ(raw(path).substr(100 + 8, 64), secret('a') + secret('b'));
  EXPECT_FALSE(ms.get_leases()[0].is_hashed());
}

TEST_F(MutableTest, CorruptContainersRefused) {
  make();
  const Bytes good = raw(path);
  // Overwrites a field in place and keeps the file size, so a case breaks just the field it names.
  auto with = [&](size_t at, const Bytes& field) {
    Bytes b = good;
    return b.substr(0, at) + field + b.substr(at + field.size());
  };
  struct Case {
    const char* name;
    Bytes content;
  };
  // The header cases turn on exact limits: 470 bytes is under the minimum of 472, a data length of
  // 1 exceeds the 0 bytes available, 467 is one below the data area, and a count of 1 needs 92
  // bytes that aren't there.
  const Case cases[] = {
      {"empty", ""_b},
      {"bad marker", with(0, "X"_b)},
      {"header cut", good.substr(0, 99)},
      {"no extra count", good.substr(0, 470)},
      {"data length past container", with(84, u64_bytes(1))},
      {"extra offset below data", with(92, u64_bytes(467))},
      {"extra offset past end", with(92, u64_bytes(~uint64_t(0)))},
      {"extra count past end", with(468, u32_bytes(1))},
  };
  for (const auto& c : cases) {
    put(path, c.content);
    EXPECT_THROW(
        {
          MutableShareFile ms(path);
          ms.get_leases();
        },
        UnknownMutableContainerVersionError)
        << c.name;
  }
}

TEST_F(MutableTest, GetShareFilePicksTheKind) {
  make();
  EXPECT_TRUE(std::holds_alternative<MutableShareFile>(get_share_file(path)));
  std::string imm = (tmp / "imm").string();
  ShareFile::create(imm, 1);
  EXPECT_TRUE(std::holds_alternative<ShareFile>(get_share_file(imm)));
  // Four bytes can't hold a mutable marker, so the error has to come from the immutable side.
  put(imm, "\0\0\0\x09"_b);
  EXPECT_THROW(get_share_file(imm), UnknownImmutableContainerVersionError);
  // A missing path is no error for the constructor; it gives a version 2 object ready for
  // create().
  MutableShareFile missing((tmp / "none").string());
  EXPECT_EQ(missing.version(), 2);
}

}  // namespace
}  // namespace orvanta::storage
