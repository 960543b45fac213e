/*
 * Tests the erasure code through both its synchronous functions and its coroutine classes, the
 * latter driven to completion on a private event loop. The cases cover parameter text and limits,
 * round trips from many share subsets, reuse of pooled buffers, refused arguments and empty
 * blocks. A last test runs a Python script with the zfec module and compares the encoded bytes.
 * Inputs come from generators with fixed seeds, so a failing case sees the same data when run
 * again.
 */
#include "orvanta/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>

#include "platform/testing/temp_dir.h"

namespace orvanta {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

// Runs `op` on a fresh loop until it has delivered; rethrows its failure.
template <typename T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> value;
  std::exception_ptr error;
  // The handler runs inside io.run() below, so its references to the locals stay valid. On failure
  // v is just a default value and is ignored.
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value = std::move(v);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  // run() returns once the loop has no work left, so with no error recorded the value has been
  // set.
  return std::move(*value);
}

std::vector<Bytes> random_blocks(int k, size_t len, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> blocks;
  for (int i = 0; i < k; ++i) {
    Bytes b(len, 0);
    // Keeps the low byte of each 32-bit draw.
    for (size_t j = 0; j < len; ++j) b.set(j, static_cast<uint8_t>(rng()));
    blocks.push_back(std::move(b));
  }
  return blocks;
}

std::vector<int> all_shares(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Decodes from the given shares of `encoded`, in the given order.
std::vector<Bytes> decode_from(int k, int n, const std::vector<Bytes>& encoded,
                               const std::vector<int>& picks) {
  std::vector<Bytes> blocks;
  // Indexes by share number, so `encoded` must hold all n shares in order and not a selection. The
  // blocks are copied, which lets one encoding serve many decodes.
  for (int s : picks) blocks.push_back(encoded[s]);
  return erasure_decode(k, n, blocks, picks);
}

// Returns the type name in front of the message so that tests can match on it. Exceptions not
// derived from Error pass through to the test framework.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.type_name() + ": " + e.message();
  }
  return "no error";
}

TEST(CodecParams, SerializeAndParse) {
  CRSEncoder enc;
  enc.set_params(1000, 3, 10);
  EXPECT_EQ(enc.get_serialized_params(), "1000-3-10");
  // 3 * 333 is 999, one byte short of 1000, so the block size rounds up to 334.
  EXPECT_EQ(enc.get_block_size(), 334u);
  EXPECT_EQ(enc.get_encoder_type(), "crs");
  EXPECT_EQ(enc.get_params(), (CodecParams{1000, 3, 10}));
  EXPECT_EQ(parse_params("1000-3-10"), (CodecParams{1000, 3, 10}));
  EXPECT_EQ(parse_params("18446744073709551615-1-256"),
            (CodecParams{18446744073709551615u, 1, 256}));

  // The last two differ in what stops them: 99999999999 fits in 64 bits but not in an int, while
  // 18446744073709551616 is 2^64 and already overflows the 64-bit field.
  for (const char* bad :
       {"", "1000-3", "1000-3-10-4", "1000--10", "-1000-3-10", "1000-3-+10", "1000-3-10 ", "x-3-10",
        "1000-3-99999999999", "18446744073709551616-3-10"}) {
    EXPECT_THROW(parse_params(bad), ValueError) << bad;
  }
}

TEST(CodecParams, ShareCountsOutsideTheCodeAreRefused) {
  struct Case {
    int k, n;
  };
  for (auto c : {Case{4, 3}, Case{0, 3}, Case{-1, 3}, Case{3, 257}, Case{257, 257}}) {
    CRSEncoder enc;
    CRSDecoder dec;
    EXPECT_THROW(enc.set_params(100, c.k, c.n), AssertionError) << c.k << " " << c.n;
    EXPECT_THROW(dec.set_params(100, c.k, c.n), AssertionError) << c.k << " " << c.n;
  }
  CRSEncoder enc;
  // The upper limit itself is accepted, and a data size of 0 is valid with a block size of 0.
  enc.set_params(0, 256, 256);
  EXPECT_EQ(enc.get_block_size(), 0u);
}

TEST(Codec, EncodeIsSystematicAndAnyKSharesDecode) {
  CRSEncoder enc;
  enc.set_params(30, 3, 10);
  auto input = random_blocks(3, 10, 1);
  auto [blocks, nums] = run(enc.encode(input));
  ASSERT_EQ(blocks.size(), 10u);
  EXPECT_EQ(nums, all_shares(10));
  // The first k shares are the inputs unchanged.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(blocks[i], input[i]);

  CRSDecoder dec;
  dec.set_params(30, 3, 10);
  EXPECT_EQ(dec.get_needed_shares(), 3);
  // Shares 9, 4 and 7 are all check shares, so all three inputs have to be computed. They are also
  // out of order, which exercises the sorting.
  EXPECT_EQ(run(dec.decode({blocks[9], blocks[4], blocks[7]}, {9, 4, 7})), input);
}

TEST(Codec, EveryKSubsetInEveryOrderDecodes) {
  const int k = 3, n = 6;
  auto input = random_blocks(k, 33, 2);
  auto encoded = erasure_encode(k, n, input, all_shares(n));
  int checked = 0;
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      for (int c = 0; c < n; ++c) {
        // Repeated shares are refused by the decoder, so only triples of distinct numbers are
        // tried.
        if (a == b || b == c || a == c) continue;
        ASSERT_EQ(decode_from(k, n, encoded, {a, b, c}), input) << a << b << c;
        ++checked;
      }
  // 6 * 5 * 4 ordered triples; the count guards against the loops skipping cases.
  EXPECT_EQ(checked, 120);
}

TEST(Codec, RecycledBlocksAreOverwrittenWhole) {
  const int k = 3, n = 10;
  const size_t len = 5000;  // large enough to be pooled
  auto input = random_blocks(k, len, 7);
  // Encoded before this test gives any junk to the pool, so it can serve as the reference.
  auto fresh = erasure_encode(k, n, input, all_shares(n));
  auto give_junk = [&] {
    std::vector<Bytes> junk;
    // Twenty buffers for the seven check blocks of a full encode, so each of those can come from
    // the pool. A byte the coder failed to write would show up as 0xab.
    for (int i = 0; i < 2 * n; ++i) junk.emplace_back(len, 0xab);
    recycle_blocks(std::move(junk));
  };
  give_junk();
  auto reused = erasure_encode(k, n, input, all_shares(n));
  EXPECT_EQ(reused, fresh);
  // Refills the pool for the decode, which takes three buffers because shares 9, 8 and 7 contain
  // no input block.
  give_junk();
  recycle_blocks(std::move(reused));
  EXPECT_EQ(decode_from(k, n, fresh, {9, 8, 7}), input);
  // This order is not the full run of check shares, so the tables are put together row by row,
  // again writing into used buffers.
  EXPECT_EQ(erasure_encode(k, n, input, {9, 3, 4}),
            (std::vector<Bytes>{fresh[9], fresh[3], fresh[4]}));
}

TEST(Codec, DesiredSharesComeInTheAskedOrder) {
  CRSEncoder enc;
  enc.set_params(8, 2, 5);
  auto input = random_blocks(2, 4, 3);
  auto all = run(enc.encode(input)).blocks;
  // With k = 2 this mixes a check share asked for twice with input shares in falling order.
  auto [blocks, nums] = run(enc.encode(input, std::vector<int>{4, 1, 4, 0}));
  EXPECT_EQ(nums, (std::vector<int>{4, 1, 4, 0}));
  EXPECT_EQ(blocks, (std::vector<Bytes>{all[4], all[1], all[4], all[0]}));
  // An empty list asks for no shares at all, unlike an absent one, which stands for all n.
  EXPECT_TRUE(run(enc.encode(input, std::vector<int>{})).blocks.empty());
}

TEST(Codec, EncodeArgumentErrorsAreDeliveredAsAssertions) {
  CRSEncoder enc;
  enc.set_params(30, 3, 10);
  auto good = random_blocks(3, 10, 4);
  auto shortened = good;
  // One byte below the block size of 30 / 3 = 10, while the other two blocks stay correct.
  shortened[1].resize(9);
  struct Case {
    const char* what;
    std::vector<Bytes> blocks;
    std::optional<std::vector<int>> desired;
  };
  // In the last case each share number is valid by itself; eleven of them exceed n = 10.
  const Case cases[] = {
      {"block shorter than the block size", shortened, std::nullopt},
      {"too few blocks", {good[0], good[1]}, std::nullopt},
      {"too many blocks", {good[0], good[1], good[2], good[2]}, std::nullopt},
      {"desired number n", good, std::vector<int>{10}},
      {"desired number negative", good, std::vector<int>{-1}},
      {"more than n desired", good, std::vector<int>(11, 0)},
  };
  for (const auto& c : cases) {
    auto op = enc.encode(c.blocks, c.desired);  // nothing happens before the await
    EXPECT_THAT(error_of([&] { run(std::move(op)); }), HasSubstr("AssertionError")) << c.what;
  }
  EXPECT_THAT(error_of([&] { run(enc.encode_proposal("abc"_b)); }),
              HasSubstr("NotImplementedError"));
}

TEST(Codec, DecodeRefusesWhatServersCouldSendWrong) {
  const int k = 3, n = 10;
  auto input = random_blocks(k, 10, 5);
  auto enc = erasure_encode(k, n, input, all_shares(n));
  auto longer = enc[9];
  // Share 9 with one byte added, so its number is valid and just its length disagrees with the
  // other blocks.
  longer.push_back(0);
  struct Case {
    const char* what;
    std::vector<Bytes> blocks;
    std::vector<int> nums;
  };
  // Number 255 lies within the largest code but outside this one, so it shows that the limit is
  // the n in use and not MAX_SHARES.
  const Case cases[] = {
      {"duplicate share number", {enc[1], enc[1], enc[7]}, {1, 1, 7}},
      {"duplicate check share", {enc[7], enc[1], enc[7]}, {7, 1, 7}},
      {"share number n", {enc[1], enc[2], enc[7]}, {1, 2, 10}},
      {"share number 255", {enc[1], enc[2], enc[7]}, {1, 2, 255}},
      {"negative share number", {enc[1], enc[2], enc[7]}, {1, 2, -1}},
      {"unequal lengths", {enc[1], enc[2], longer}, {1, 2, 9}},
      {"too few blocks", {enc[1], enc[2]}, {1, 2}},
      {"more numbers than blocks", {enc[1], enc[2]}, {1, 2, 3}},
      {"too many blocks", {enc[1], enc[2], enc[3], enc[4]}, {1, 2, 3, 4}},
  };
  // One decoder serves all the cases, since a refused call changes nothing in it.
  CRSDecoder dec;
  dec.set_params(30, k, n);
  for (const auto& c : cases) {
    EXPECT_THAT(error_of([&] { run(dec.decode(c.blocks, c.nums)); }), HasSubstr("AssertionError"))
        << c.what;
  }
}

TEST(Codec, EmptyBlocksCode) {
  // With a length of 0 the coding step returns at once, yet the right number of empty blocks must
  // still come back, also when both shares given are check shares.
  auto encoded = erasure_encode(2, 4, {Bytes(), Bytes()}, all_shares(4));
  EXPECT_EQ(encoded, std::vector<Bytes>(4));
  EXPECT_EQ(decode_from(2, 4, encoded, {3, 2}), std::vector<Bytes>(2));
}

TEST(Codec, LargeCodesDecodeFromRandomSubsets) {
  struct Case {
    int k, n;
  };
  std::mt19937 rng(6);
  // 255-of-256 has a single check share, so a random pick leaves out just one share. For k = 1 the
  // generator is a column of ones, so all 256 shares equal the input.
  for (auto c : {Case{25, 100}, Case{128, 256}, Case{255, 256}, Case{1, 256}}) {
    auto input = random_blocks(c.k, 97, static_cast<uint32_t>(c.k));
    auto encoded = erasure_encode(c.k, c.n, input, all_shares(c.n));
    for (int trial = 0; trial < 3; ++trial) {
      auto picks = all_shares(c.n);
      // Shuffling all the numbers and keeping the first k gives distinct shares in random order.
      std::shuffle(picks.begin(), picks.end(), rng);
      picks.resize(static_cast<size_t>(c.k));
      ASSERT_EQ(decode_from(c.k, c.n, encoded, picks), input) << c.k << "-of-" << c.n;
    }
    // Only check shares, when there are enough of them.
    if (c.n - c.k >= c.k) {
      // Takes the last k shares, which are all check shares because n - k >= k: for 25-of-100
      // these are 75 to 99. 255-of-256 does not get here.
      std::vector<int> checks(static_cast<size_t>(c.k));
      std::iota(checks.begin(), checks.end(), c.n - c.k);
      ASSERT_EQ(decode_from(c.k, c.n, encoded, checks), input) << c.k << "-of-" << c.n;
    }
  }
}

// --- agreement with python3-zfec ---------------------------------------------------

constexpr const char* kPython = "/usr/bin/python3";

// Each line: k n block-size input-path desired (comma-separated, or "-").
// Writes the encoded blocks, concatenated, to input-path + ".out".
constexpr const char* kZfecScript = R"(
import sys
import zfec
for line in open(sys.argv[1]):
    k, n, size, path, desired = line.split()
    k, n, size = int(k), int(n), int(size)
    data = open(path, 'rb').read()
    blocks = [data[i * size:(i + 1) * size] for i in range(k)]
    enc = zfec.Encoder(k, n)
    out = enc.encode(blocks) if desired == '-' else enc.encode(
        blocks, [int(x) for x in desired.split(',')])
    open(path + '.out', 'wb').write(b''.join(out))
)";

// A missing interpreter and a missing module both give a non-zero status, so the caller need not
// tell them apart.
bool oracle_available() {
  std::string cmd = std::string(kPython) + " -c 'import zfec' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(CodecOracle, BlocksAreByteIdenticalToZfec) {
  if (!oracle_available()) {
    // With CI set in the environment a missing module fails the test, so the comparison cannot
    // drop out there unnoticed; elsewhere the test is skipped.
    if (std::getenv("CI") != nullptr) FAIL() << "python3-zfec is missing";
    GTEST_SKIP() << "python3-zfec is not installed";
  }
  struct Case {
    int k, n;
    size_t size;
    std::vector<int> desired;  // empty: all n
  };
  // Includes codes with k = n, which have no check blocks, and the largest k and n. The last two
  // ask for selected shares, one of them with a repeat.
  const std::vector<Case> cases = {
      {1, 1, 13, {}},
      {1, 3, 64, {}},
      {2, 2, 5, {}},
      {3, 10, 1, {}},
      {3, 10, 334, {}},
      {3, 10, 4097, {}},
      {7, 8, 100, {}},
      {25, 100, 1001, {}},
      {64, 200, 75, {}},
      {128, 256, 40, {}},
      {200, 256, 33, {}},
      {255, 256, 129, {}},
      {256, 256, 31, {}},
      {3, 10, 50, {9, 1, 5, 9}},
      {25, 100, 77, {99, 24, 25}},
  };
  platform::testing::TempDir dir;
  std::string list;
  std::vector<std::vector<Bytes>> inputs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    inputs.push_back(random_blocks(c.k, c.size, static_cast<uint32_t>(100 + i)));
    std::string joined;
    // The blocks are stored back to back without separators; the script cuts them apart again by
    // the size given in the list.
    for (const auto& b : inputs.back()) joined += b.raw();
    auto path = dir / ("case" + std::to_string(i));
    platform::testing::write_file(path, joined);
    std::string desired = "-";
    if (!c.desired.empty()) {
      desired.clear();
      // Puts a comma before all but the first number, giving "99,24,25" for the last case.
      for (int s : c.desired) desired += (desired.empty() ? "" : ",") + std::to_string(s);
    }
    list += std::to_string(c.k) + " " + std::to_string(c.n) + " " + std::to_string(c.size) + " " +
            path.string() + " " + desired + "\n";
  }
  // All cases go into one list, so the interpreter starts once for the whole comparison.
  platform::testing::write_file(dir / "cases", list);
  platform::testing::write_file(dir / "oracle.py", kZfecScript);
  std::string cmd =
      std::string(kPython) + " " + (dir / "oracle.py").string() + " " + (dir / "cases").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::mt19937 rng(7);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::to_string(c.k) + "-of-" + std::to_string(c.n) + " size " +
                 std::to_string(c.size));
    auto nums = c.desired.empty() ? all_shares(c.n) : c.desired;
    auto ours = erasure_encode(c.k, c.n, inputs[i], nums);
    std::string theirs = platform::testing::read_file(dir / ("case" + std::to_string(i) + ".out"));
    // Checked before slicing so that share j is known to lie at j * size. Four shares of 50 bytes
    // must make 200 bytes.
    ASSERT_EQ(theirs.size(), nums.size() * c.size);
    for (size_t j = 0; j < nums.size(); ++j) {
      ASSERT_EQ(ours[j].raw(), theirs.substr(j * c.size, c.size)) << "share " << nums[j];
    }
    // decode_from looks blocks up by share number, which works only when all n shares were encoded
    // in order.
    if (!c.desired.empty()) continue;
    auto picks = all_shares(c.n);
    std::shuffle(picks.begin(), picks.end(), rng);
    picks.resize(static_cast<size_t>(c.k));
    EXPECT_EQ(decode_from(c.k, c.n, ours, picks), inputs[i]);
  }
}

}  // namespace
}  // namespace orvanta
