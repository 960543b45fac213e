// The k-of-n erasure code through which every segment becomes one block per
// share: a systematic Reed-Solomon code over GF(2^8) (polynomial 0x11D),
// whose shares 0 .. k-1 are the input blocks unchanged and whose shares
// k .. n-1 are check blocks. Any k distinct shares give the input back.
//
// The generator matrix is the n-by-k Vandermonde matrix with row 0
// evaluated at 0 and row r >= 1 at 2^(r-1), multiplied by the inverse of its
// top k rows; its bytes are therefore identical to those of the established
// zfec code, so shares written by either can be read by the other.
// Coding itself runs on ISA-L's vectorised table kernels.
//
// CRSEncoder and CRSDecoder do their coding on the CPU pool and deliver on
// the loop. One object serves one call at a time: do not start a second
// encode or decode on it before the first has delivered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/interfaces.h"

namespace orvanta {

// The largest n (and k) the code supports.
inline constexpr int MAX_SHARES = 256;

// Encodes k input blocks of equal length into the blocks of the given share
// numbers (each 0 .. n-1, repeats allowed), in that order. Synchronous: the
// body of the pool jobs, also usable directly off the loop. Checks its
// arguments (AssertionError), so that nothing indexes outside the matrix.
std::vector<Bytes> erasure_encode(int k, int n, std::vector<Bytes> inputs,
                                  const std::vector<int>& sharenums);
// The n-k check blocks (shares k .. n-1, in order) of k input blocks of
// `len` bytes each, written where `checks` point: erasure_encode for a
// caller that lays the blocks out in buffers of its own. Synchronous;
// checks its arguments (AssertionError).
void erasure_encode_into(int k, int n, const std::vector<uint8_t*>& inputs,
                         const std::vector<uint8_t*>& checks, size_t len);
// Recovers the k input blocks, in order, from k blocks of equal length and
// their distinct share numbers (each 0 .. n-1, in any order). Synchronous;
// checks its arguments (AssertionError).
std::vector<Bytes> erasure_decode(int k, int n, std::vector<Bytes> blocks,
                                  const std::vector<int>& sharenums);

// Gives blocks the caller is done with (sent to their servers, or joined
// into a segment) back to the codec: the next encode or decode writes its
// output into them instead of into fresh memory, which saves the zero-fill
// and the page faults of new buffers. A small bounded pool shared by every
// encoder and decoder; giving blocks back is optional. Thread-safe.
void recycle_blocks(std::vector<Bytes> blocks);

// "data_size-k-n", the three numbers in decimal.
std::string serialize_params(const CodecParams& params);
// The three numbers of serialize_params' text; anything else (missing or
// extra fields, signs, blanks, values too large) is a ValueError.
CodecParams parse_params(std::string_view serialized);

class CRSEncoder : public ICodecEncoder {
 public:
  static constexpr std::string_view ENCODER_TYPE = "crs";

  // 1 <= k <= n <= 256 (AssertionError otherwise).
  void set_params(uint64_t data_size, int required_shares, int max_shares) override;
  CodecParams get_params() const override;
  std::string get_serialized_params() const;
  std::string get_encoder_type() const override { return std::string(ENCODER_TYPE); }
  // The data size divided by k, rounded up.
  uint64_t get_block_size() const override;
  // Not supported: fails with NotImplementedError.
  boost::asio::awaitable<EncodedBlocks> encode_proposal(
      Bytes data, std::optional<std::vector<int>> desired_share_ids = std::nullopt) override;
  // Exactly k blocks, each exactly the block size long (the caller pads the
  // segment to k block sizes before splitting it); at most n desired share
  // numbers, each 0 .. n-1, by default all n in order. Delivers the blocks
  // of the desired shares and the share numbers. Argument errors are
  // AssertionErrors delivered through the result.
  boost::asio::awaitable<EncodedBlocks> encode(
      std::vector<Bytes> inshares,
      std::optional<std::vector<int>> desired_share_ids = std::nullopt) override;

 private:
  std::optional<CodecParams> params_;
  uint64_t block_size_ = 0;
};

class CRSDecoder : public ICodecDecoder {
 public:
  // The same values as for encoding; 1 <= k <= n <= 256.
  void set_params(uint64_t data_size, int required_shares, int max_shares) override;
  int get_needed_shares() const override;
  // Exactly k blocks of equal length and k distinct share numbers, each
  // 0 .. n-1, in any order (they come from storage servers); delivers the k
  // input blocks in order. The caller joins them and cuts the padding.
  // Argument errors are AssertionErrors delivered through the result.
  boost::asio::awaitable<std::vector<Bytes>> decode(std::vector<Bytes> some_shares,
                                                    std::vector<int> their_shareids) override;

 private:
  std::optional<CodecParams> params_;
};

}  // namespace orvanta
