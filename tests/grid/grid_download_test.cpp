// Downloads from a grid of storage processes: reads compared with the
// uploaded bytes at many ranges, shares damaged on the storage nodes' disks
// and storage nodes that stop answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "grid/grid_shares.h"
#include "orvanta/testing/immutable.h"

namespace orvanta::testing {
namespace {

constexpr const char* SEGMENT_SIZE_KEY = "shares._max_immutable_segment_size_for_testing";

// Five storage nodes, each holding one share of a 3-of-5 file.
class GridDownload : public ::testing::Test {
 protected:
  static inline std::unique_ptr<SharedGrid> g;
  // Two files of 13 segments of 4098 bytes (4096 rounded up to a multiple of
  // k, the last one short), uploaded by the client with a small segment
  // size; the tests read them with the client's default one.
  static inline Bytes small_data, damaged_data;
  static inline std::string small_cap, damaged_cap;
  static constexpr uint64_t SMALL_SEGMENT = 4098;
  static constexpr int SMALL_SEGMENTS = 13;

  static void SetUpTestSuite() {
    g = std::make_unique<SharedGrid>(5, 3, 4, 5);
    g->set_client_config(SEGMENT_SIZE_KEY, "4096");
    g->start_client();
    small_data = random_bytes(50000, 3);
    damaged_data = random_bytes(50000, 4);
    small_cap = g->client().upload(small_data, /*convergent=*/false);
    damaged_cap = g->client().upload(damaged_data, /*convergent=*/false);
    g->set_client_config(SEGMENT_SIZE_KEY, std::nullopt);
    g->start_client();
  }
  static void TearDownTestSuite() { g.reset(); }
  void TearDown() override { g->resume_all(); }

  // Reads [offset, offset + size) of the file through the client and
  // compares it with the same range of `data`, clipped to its end.
  static void expect_range(const std::string& cap, const Bytes& data, uint64_t offset,
                           std::optional<uint64_t> size) {
    SCOPED_TRACE("offset " + std::to_string(offset) + " size " +
                 (size ? std::to_string(*size) : std::string("to the end")));
    const uint64_t from = std::min<uint64_t>(offset, data.size());
    const Bytes want = data.substr(from, size ? *size : Bytes::npos);
    const Bytes got = g->client().download(cap, offset, size);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }

  // The whole file, ranges that start, end or straddle every segment
  // boundary, random ranges, and ranges at and past the end.
  static void expect_reads(const std::string& cap, const Bytes& data, uint64_t segment_size,
                           uint32_t seed) {
    const uint64_t size = data.size();
    expect_range(cap, data, 0, std::nullopt);
    for (uint64_t b = segment_size; b < size; b += segment_size) {
      expect_range(cap, data, b - 1, 2);
      expect_range(cap, data, b, 1);
      expect_range(cap, data, b - 1, 1);
      expect_range(cap, data, b - segment_size / 2, segment_size + 3);
    }
    std::mt19937 random(seed);
    for (int i = 0; i < 12; ++i) {
      const uint64_t offset = std::uniform_int_distribution<uint64_t>(0, size - 1)(random);
      const uint64_t length = std::uniform_int_distribution<uint64_t>(1, 2 * segment_size)(random);
      expect_range(cap, data, offset, length);
    }
    expect_range(cap, data, size - 3, 100);
    expect_range(cap, data, size - 1, std::nullopt);
    expect_range(cap, data, size, 10);
    expect_range(cap, data, size, std::nullopt);
    expect_range(cap, data, size + 1000, 5);
    expect_range(cap, data, 7, 0);
  }
};

TEST_F(GridDownload, ReadsMatchTheFileAtEveryRangeAcrossSegmentBoundaries) {
  // Three segments of the client's default 1 MiB (rounded up to a
  // multiple of k), the last one short.
  const Bytes data = random_bytes(2 * 1048576 + 5001, 1);
  const std::string cap = g->client().upload(data, /*convergent=*/false);
  expect_reads(cap, data, 1048578, 2);
}

TEST_F(GridDownload, AFileOfSmallSegmentsReadsBackThroughADefaultClient) {
  // 13 segments: the block hash tree has 16 leaves.
  const auto off = offsets_of(g->share(small_cap, 0));
  ASSERT_EQ(off.share_hashes - off.block_hashes, 31 * immutable::HASH_ENTRY_SIZE);
  expect_reads(small_cap, small_data, SMALL_SEGMENT, 5);
}

TEST_F(GridDownload, CorruptBlocksInEveryShareAreRoutedAroundAndReported) {
  // Segment s has bad blocks in shares s % 5 and (s + 1) % 5: every share
  // is bad in some segment and every segment keeps three good blocks, so
  // the read meets corrupt blocks whichever shares it picks.
  const uint64_t block = SMALL_SEGMENT / 3;
  const uint64_t data_offset = offsets_of(g->share(damaged_cap, 0)).data;
  for (int s = 0; s < SMALL_SEGMENTS; ++s) {
    for (int shnum : {s % 5, (s + 1) % 5}) {
      flip_share_bit(g->share(damaged_cap, shnum).string(), data_offset + s * block + 5);
    }
  }
  expect_range(damaged_cap, damaged_data, 0, std::nullopt);
  expect_range(damaged_cap, damaged_data, 3 * SMALL_SEGMENT - 10, 2 * SMALL_SEGMENT);

  // The servers holding them were told.
  const std::string si = util::si_b2a(storage_index_of(damaged_cap).view()).raw();
  int advisories = 0;
  for (size_t i = 0; i < static_cast<size_t>(g->storage_nodes()); ++i) {
    const auto dir = g->grid().storage(i).dir / "storage" / "corruption-advisories";
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().find(si) == std::string::npos) continue;
      ++advisories;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_NE(text.find("corruption in share["), std::string::npos) << text;
    }
  }
  EXPECT_GT(advisories, 0);
}

TEST_F(GridDownload, DamagedSharesAndSilentServersAreRoutedAround) {
  struct Case {
    const char* what;
    // Damages two of the five shares (or their servers): the read needs all
    // three others.
    std::function<void(const std::string& cap)> damage;
  };
  const auto share = [](const std::string& cap, int shnum) {
    return g->share(cap, shnum).string();
  };
  const std::vector<Case> cases = {
      {"deleted",
       [&](const std::string& cap) {
         std::filesystem::remove(share(cap, 0));
         std::filesystem::remove(share(cap, 3));
       }},
      {"bit flipped in blocks",
       [&](const std::string& cap) {
         const auto off = offsets_of(share(cap, 1));
         flip_share_bit(share(cap, 1), off.data);
         flip_share_bit(share(cap, 4), off.plaintext_hash_tree - 1);
       }},
      {"bit flipped in the block and share hashes",
       [&](const std::string& cap) {
         const auto off = offsets_of(share(cap, 0));
         flip_share_bit(share(cap, 0), off.block_hashes + 5);
         flip_share_bit(share(cap, 2), off.share_hashes + 10);
       }},
      {"bit flipped in the ciphertext hashes and the extension block",
       [&](const std::string& cap) {
         const auto off = offsets_of(share(cap, 3));
         flip_share_bit(share(cap, 3), off.crypttext_hash_tree + 3);
         flip_share_bit(share(cap, 4), off.uri_extension + 30);
       }},
      {"truncated",
       [&](const std::string& cap) {
         const auto off = offsets_of(share(cap, 1));
         truncate_share_file(share(cap, 1), off.data + 500);
         truncate_share_file(share(cap, 2), off.uri_extension + 10);
       }},
      {"wrong versions",
       [&](const std::string& cap) {
         overwrite_share(share(cap, 0), 0, big_endian(3, 4));
         overwrite_share(share(cap, 4), 0, big_endian(0, 4));
       }},
      {"servers that never answer",
       [&](const std::string& cap) {
         g->pause(g->holder(cap, 1));
         g->pause(g->holder(cap, 3));
       }},
  };
  uint32_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = random_bytes(300000, ++seed);
    const std::string cap = g->client().upload(data, /*convergent=*/false);
    c.damage(cap);
    expect_range(cap, data, 0, std::nullopt);
    expect_range(cap, data, 123456, 1000);
    g->resume_all();
  }
}

}  // namespace
}  // namespace orvanta::testing
