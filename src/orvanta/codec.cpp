/*
 * Encodes and decodes a systematic k-of-n erasure code over GF(2^8), leaving the bulk arithmetic
 * to ISA-L. Encoding looks up the tables for (k, n) and applies them to the inputs to get check
 * blocks, while requested input blocks pass through by move or copy. Decoding inverts the matrix
 * of the received shares and applies the rows of the missing inputs. Two bounded table caches and
 * one buffer pool, guarded by mutexes, are shared by the whole process. The coroutine classes hold
 * the parameters, which must be set first, and hand the coding itself to the CPU pool.
 */
#include "orvanta/codec.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "orvanta/util/assertutil.h"
#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/mathutil.h"

namespace orvanta {

namespace {

using util::precondition;

// --- matrices ----------------------------------------------------------------

using Matrix = std::vector<uint8_t>;  // row-major

// Rows k .. n-1 of the systematic generator matrix (k columns each): the
// Vandermonde rows at x_r (x_0 = 0, x_r = 2^(r-1)) times the inverse of the
// top k-by-k block.
Matrix check_rows(int k, int n) {
  // Relies on 1 <= k <= n <= 256, which the public functions establish through check_code. The
  // powers of 2 repeat after 255 steps, so together with 0 there are 256 distinct x, and n = 256
  // uses them all. Distinct x make any k rows independent, which is why any k shares can decode.
  Matrix vander(static_cast<size_t>(n) * k);
  uint8_t x = 0;
  for (int r = 0; r < n; ++r) {
    uint8_t p = 1;  // x^0, also for x = 0
    for (int c = 0; c < k; ++c) {
      vander[static_cast<size_t>(r) * k + c] = p;
      p = gf_mul(p, x);
    }
    // Doubling 0 would stay at 0, so the step from row 0 to row 1 sets x to 1 directly; from there
    // it runs 1, 2, 4, 8 and so on.
    x = r == 0 ? 1 : gf_mul(x, 2);
  }
  // The inversion overwrites its input, so it is given a copy of the top block.
  Matrix top(vander.begin(), vander.begin() + static_cast<ptrdiff_t>(k) * k);
  Matrix inv(top.size());
  util::assert_(gf_invert_matrix(top.data(), inv.data(), k) == 0, "singular Vandermonde block", k);
  Matrix rows(static_cast<size_t>(n - k) * k, 0);
  // Vandermonde row times inverse, with XOR as the addition. For k = 2, n = 3 the Vandermonde rows
  // are (1,0), (1,1), (1,2) and the top block is its own inverse, so the check row is 1*(1,0) ^
  // 2*(1,1) = (3,2): share 2 is 3*b0 ^ 2*b1.
  for (int r = k; r < n; ++r) {
    const uint8_t* v = &vander[static_cast<size_t>(r) * k];
    uint8_t* out = &rows[static_cast<size_t>(r - k) * k];
    for (int j = 0; j < k; ++j) {
      if (v[j] == 0) continue;
      const uint8_t* t = &inv[static_cast<size_t>(j) * k];
      for (int c = 0; c < k; ++c) out[c] ^= gf_mul(v[j], t[c]);
    }
  }
  return rows;
}

// The check rows and their expanded multiplication tables.
struct EncodeTables {
  Matrix rows;    // (n-k) x k
  Matrix tables;  // 32 * k bytes per row, as ec_init_tables lays them out
};

// Tables for rebuilding the missing input blocks from one set of received
// shares, the sources taken in increasing share-number order.
struct DecodeTables {
  std::vector<int> missing;  // input block numbers to compute, increasing
  Matrix tables;             // one row per missing block
};

// Expands each coefficient byte to 32 table bytes: 7 check rows at k = 3 are 21 coefficients and
// give 672 bytes. With no rows, as for n = k, the result is empty and ISA-L is not called.
Matrix init_tables(int k, const Matrix& coefficients) {
  int rows = static_cast<int>(coefficients.size() / k);
  Matrix tables(coefficients.size() * 32);
  if (rows > 0) {
    Matrix a = coefficients;  // ec_init_tables takes a mutable pointer
    ec_init_tables(k, rows, a.data(), tables.data());
  }
  return tables;
}

// A small thread-safe cache of immutable values, dropping the least
// recently used entry beyond `capacity`. Values are built outside the lock;
// pool threads share the results.
template <typename Key, typename Value>
class BoundedCache {
 public:
  explicit BoundedCache(size_t capacity) : capacity_(capacity) {}

  template <typename Make>
  std::shared_ptr<const Value> get(const Key& key, Make make) {
    {
      std::lock_guard lock(mutex_);
      auto it = index_.find(key);
      if (it != index_.end()) {
        // A hit becomes the most recently used entry. Splicing relinks the list node in place, so
        // the iterator stored in index_ stays valid.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    // Two threads that miss on the same key may both build the value. The second lookup below lets
    // the one that finishes later drop its own copy and return the stored one, so a key has one
    // list entry.
    auto value = std::make_shared<const Value>(make());
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) return it->second->second;
    order_.emplace_front(key, value);
    index_.emplace(key, order_.begin());
    // The index entry goes first because its key is read from the list node about to be destroyed.
    // Callers still holding the evicted value keep it alive through their shared_ptr.
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return value;
  }

 private:
  using Entry = std::pair<Key, std::shared_ptr<const Value>>;
  size_t capacity_;
  std::mutex mutex_;
  std::list<Entry> order_;
  std::map<Key, typename std::list<Entry>::iterator> index_;
};

// The lambda may capture by reference because get runs it before returning. The returned tables
// are const and can be read by several jobs at once.
std::shared_ptr<const EncodeTables> encode_tables(int k, int n) {
  static BoundedCache<std::pair<int, int>, EncodeTables> cache(32);
  return cache.get({k, n}, [&] {
    EncodeTables t;
    t.rows = check_rows(k, n);
    t.tables = init_tables(k, t.rows);
    return t;
  });
}

// `received`: k distinct share numbers, increasing, at least one >= k.
std::shared_ptr<const DecodeTables> decode_tables(int k, int n, const std::vector<int>& received) {
  using Key = std::pair<std::pair<int, int>, std::vector<int>>;
  // The share set is part of the key because each set needs its own inverse. There can be very
  // many sets, so the bound of 32 entries matters more here than for encoding.
  static BoundedCache<Key, DecodeTables> cache(32);
  return cache.get(Key{{k, n}, received}, [&] {
    auto enc = encode_tables(k, n);
    // The k-by-k matrix that maps the input blocks to the received ones.
    Matrix sub(static_cast<size_t>(k) * k, 0);
    // Row j expresses received block j in terms of the inputs: a unit row for an input share, the
    // generator's check row otherwise. With k = 2, n = 3 and shares 1 and 2 received, the rows are
    // (0,1) and (3,2).
    for (int j = 0; j < k; ++j) {
      int r = received[j];
      uint8_t* row = &sub[static_cast<size_t>(j) * k];
      if (r < k) {
        row[r] = 1;
      } else {
        std::copy_n(&enc->rows[static_cast<size_t>(r - k) * k], k, row);
      }
    }
    Matrix inv(sub.size());
    util::assert_(gf_invert_matrix(sub.data(), inv.data(), k) == 0,
                  "received shares are not independent", k, n);
    DecodeTables t;
    Matrix coefficients;
    size_t next = 0;
    // Walks i and the increasing share numbers together and keeps the inverse's row i for inputs
    // that were not received. With k = 3 and shares 1, 4, 7, input 1 is present and missing
    // becomes 0, 2. Unsorted share numbers would make this walk report received inputs as missing.
    for (int i = 0; i < k; ++i) {
      while (next < received.size() && received[next] < i) ++next;
      if (next < received.size() && received[next] == i) continue;
      t.missing.push_back(i);
      coefficients.insert(coefficients.end(), &inv[static_cast<size_t>(i) * k],
                          &inv[static_cast<size_t>(i + 1) * k]);
    }
    t.tables = init_tables(k, coefficients);
    return t;
  });
}

// --- block buffers ---------------------------------------------------------------

// Output buffers kept for reuse, by length. Bounded in bytes: a burst of
// recycled blocks beyond the bound is freed.
class BlockPool {
 public:
  static constexpr size_t kMaxHeld = size_t{32} << 20;
  // Blocks smaller than this come cheaply from the allocator.
  static constexpr size_t kMinPooled = 4096;

  // A buffer of `len` bytes whose content is to be overwritten.
  Bytes take(size_t len) {
    {
      std::lock_guard lock(mutex_);
      auto it = free_.find(len);
      if (it != free_.end() && !it->second.empty()) {
        // The buffer still holds its former content, so the caller has to write all `len` bytes.
        // held_ drops here because it counts only buffers lying in the pool.
        Bytes b = std::move(it->second.back());
        it->second.pop_back();
        held_ -= len;
        return b;
      }
    }
    return Bytes(len, 0);
  }

  // Blocks of the length just used push out those of other lengths (an
  // earlier file's segments), so that the pool follows what is coded now.
  void give(std::vector<Bytes>& blocks) {
    std::vector<Bytes> evicted;  // freed after the lock is released
    std::lock_guard lock(mutex_);
    for (auto& b : blocks) {
      size_t len = b.size();
      if (len < kMinPooled || len > kMaxHeld) continue;
      // Evicts buffers of other lengths one at a time, smallest length first, until the new block
      // fits. With 32 MiB held as 1 MiB buffers, giving a 2 MiB block frees two of them. Lengths
      // whose list has run empty are erased on the way.
      for (auto it = free_.begin(); held_ + len > kMaxHeld && it != free_.end();) {
        if (it->first == len || it->second.empty()) {
          it = it->second.empty() ? free_.erase(it) : std::next(it);
          continue;
        }
        held_ -= it->first;
        evicted.push_back(std::move(it->second.back()));
        it->second.pop_back();
      }
      // Reached when the remaining buffers are of this same length and fill the pool. The block
      // then stays in the caller's vector and is freed with it.
      if (held_ + len > kMaxHeld) continue;
      free_[len].push_back(std::move(b));
      held_ += len;
    }
  }

 private:
  std::mutex mutex_;
  std::map<size_t, std::vector<Bytes>> free_;
  size_t held_ = 0;
};

BlockPool& block_pool() {
  static BlockPool pool;
  return pool;
}

// out[i] = sum over j of coefficient(i, j) * src[j], for `len` bytes.
// ISA-L lengths are int, so long blocks go in pieces.
void apply(int k, const Matrix& tables, const std::vector<uint8_t*>& src,
           const std::vector<uint8_t*>& out, size_t len) {
  // Nothing to compute when n = k, when no input is missing, or when the blocks are empty.
  if (out.empty() || len == 0) return;
  constexpr size_t kPiece = size_t{1} << 30;
  std::vector<uint8_t*> s(src.size());
  std::vector<uint8_t*> o(out.size());
  auto* t = const_cast<uint8_t*>(tables.data());  // ISA-L only reads it
  // Each output byte depends only on the source bytes at the same offset, so the pieces can be
  // coded independently. A length of 2.5 GiB runs as 1, 1 and 0.5 GiB, each of which fits in an
  // int.
  for (size_t off = 0; off < len; off += kPiece) {
    size_t piece = std::min(kPiece, len - off);
    for (size_t j = 0; j < src.size(); ++j) s[j] = src[j] + off;
    for (size_t j = 0; j < out.size(); ++j) o[j] = out[j] + off;
    ec_encode_data(static_cast<int>(piece), k, static_cast<int>(o.size()), t, s.data(), o.data());
  }
}

void check_code(int k, int n) {
  precondition(k >= 1 && k <= n && n <= MAX_SHARES, "need 1 <= k <= n <= 256", k, n);
}

}  // namespace

// --- synchronous coding --------------------------------------------------------

std::vector<Bytes> erasure_encode(int k, int n, std::vector<Bytes> inputs,
                                  const std::vector<int>& sharenums) {
  check_code(k, n);
  precondition(inputs.size() == static_cast<size_t>(k), "need exactly k input blocks", k,
               inputs.size());
  // check_code has ensured k >= 1 and the size check that there are k blocks, so inputs[0] exists.
  const size_t len = inputs[0].size();
  for (const auto& b : inputs) {
    precondition(b.size() == len, "input blocks must be of equal length", len, b.size());
  }
  for (int s : sharenums) precondition(s >= 0 && s < n, "share number out of range", s, n);

  std::vector<Bytes> out(sharenums.size());
  // Check blocks first, from the inputs; then the inputs themselves.
  std::vector<size_t> wanted;  // positions in `out` of check blocks
  for (size_t i = 0; i < sharenums.size(); ++i) {
    if (sharenums[i] >= k) wanted.push_back(i);
  }
  if (!wanted.empty()) {
    auto enc = encode_tables(k, n);
    const size_t row_bytes = static_cast<size_t>(32) * k;
    std::vector<uint8_t*> dst;
    // True when the wanted check shares are exactly k .. n-1 in order, so that the cached tables
    // fit without copying. The count alone is not enough: for k = 3, n = 5 the request 4, 4 has
    // two entries but fails at the first, which would have to be 3.
    bool all_in_order = wanted.size() == static_cast<size_t>(n - k);
    for (size_t j = 0; j < wanted.size(); ++j) {
      if (sharenums[wanted[j]] != k + static_cast<int>(j)) all_in_order = false;
      // A check share asked for twice gets two buffers and is computed into both. `out` is not
      // resized after this, so the collected pointers stay valid.
      out[wanted[j]] = block_pool().take(len);
      dst.push_back(out[wanted[j]].udata());
    }
    std::vector<uint8_t*> src;
    for (auto& b : inputs) src.push_back(b.udata());
    if (all_in_order) {
      // Every check block, in order: the tables as they are.
      apply(k, enc->tables, src, dst, len);
    } else {
      Matrix tables;
      tables.reserve(wanted.size() * row_bytes);
      // Builds a table with one row per wanted block, in request order. A row takes 32 * k bytes,
      // so for k = 3 share 9 is copied from bytes 576 to 671 of the full table.
      for (size_t i : wanted) {
        auto first = enc->tables.begin() + static_cast<ptrdiff_t>((sharenums[i] - k) * row_bytes);
        tables.insert(tables.end(), first, first + static_cast<ptrdiff_t>(row_bytes));
      }
      apply(k, tables, src, dst, len);
    }
  }
  // Each input moves to its last place in `out` and is copied to the others.
  std::vector<ptrdiff_t> last(static_cast<size_t>(k), -1);
  for (size_t i = 0; i < sharenums.size(); ++i) {
    if (sharenums[i] < k) last[sharenums[i]] = static_cast<ptrdiff_t>(i);
  }
  // Must come after the check blocks, which are computed from these inputs. For k = 3 and the
  // request 1, 4, 1, position 0 gets a copy of input 1 and position 2 takes the block itself;
  // moving at position 0 would leave nothing to copy later.
  for (size_t i = 0; i < sharenums.size(); ++i) {
    int s = sharenums[i];
    if (s >= k) continue;
    out[i] = last[s] == static_cast<ptrdiff_t>(i) ? std::move(inputs[s]) : inputs[s];
  }
  return out;
}

// Only the numbers of pointers can be checked here, so the caller must ensure that each one leads
// to `len` bytes. With n = k, `checks` is empty and nothing is written.
void erasure_encode_into(int k, int n, const std::vector<uint8_t*>& inputs,
                         const std::vector<uint8_t*>& checks, size_t len) {
  check_code(k, n);
  precondition(inputs.size() == static_cast<size_t>(k), "need exactly k input blocks", k,
               inputs.size());
  precondition(checks.size() == static_cast<size_t>(n - k), "need exactly n-k check blocks", n - k,
               checks.size());
  apply(k, encode_tables(k, n)->tables, inputs, checks, len);
}

std::vector<Bytes> erasure_decode(int k, int n, std::vector<Bytes> blocks,
                                  const std::vector<int>& sharenums) {
  check_code(k, n);
  precondition(blocks.size() == static_cast<size_t>(k) && sharenums.size() == blocks.size(),
               "need exactly k blocks and k share numbers", k, blocks.size(), sharenums.size());
  const size_t len = blocks[0].size();
  for (const auto& b : blocks) {
    precondition(b.size() == len, "blocks must be of equal length", len, b.size());
  }
  std::vector<int> order(static_cast<size_t>(k));  // positions by increasing share number
  std::vector<bool> seen(static_cast<size_t>(n), false);
  for (int j = 0; j < k; ++j) {
    int s = sharenums[j];
    precondition(s >= 0 && s < n, "share number out of range", s, n);
    // A repeated share would give two equal matrix rows, which cannot be inverted.
    precondition(!seen[s], "duplicate share number", s);
    seen[s] = true;
    order[j] = j;
  }
  // decode_tables needs increasing share numbers, and sorting also lets shares 9, 4, 7 and 4, 7, 9
  // use the same cache entry.
  std::sort(order.begin(), order.end(), [&](int a, int b) { return sharenums[a] < sharenums[b]; });

  std::vector<Bytes> out(static_cast<size_t>(k));
  std::vector<int> received;
  bool all_inputs = true;
  for (int j : order) {
    received.push_back(sharenums[j]);
    if (sharenums[j] >= k) all_inputs = false;
  }
  // If all k distinct numbers are below k they are exactly 0 .. k-1, so the blocks merely have to
  // be put in order and no arithmetic is needed.
  if (!all_inputs) {
    auto dec = decode_tables(k, n, received);
    std::vector<uint8_t*> src;
    // The sources must follow the same sorted order as `received`, since column j of the decode
    // rows belongs to received share j.
    for (int j : order) src.push_back(blocks[j].udata());
    std::vector<uint8_t*> dst;
    for (int i : dec->missing) {
      out[i] = block_pool().take(len);
      dst.push_back(out[i].udata());
    }
    apply(k, dec->tables, src, dst, len);
  }
  // Runs after apply because the source pointers lead into these blocks. It fills just the places
  // that were not in `missing`.
  for (int j = 0; j < k; ++j) {
    if (sharenums[j] < k) out[sharenums[j]] = std::move(blocks[j]);
  }
  return out;
}

// Takes the vector by value, so blocks the pool does not keep are freed when the call ends.
void recycle_blocks(std::vector<Bytes> blocks) { block_pool().give(blocks); }

// --- parameters ----------------------------------------------------------------

std::string serialize_params(const CodecParams& p) {
  return std::to_string(p.data_size) + "-" + std::to_string(p.k) + "-" + std::to_string(p.n);
}

// Checks the form and the integer ranges but not 1 <= k <= n <= 256; that is left to set_params,
// so "5-0-0" parses.
CodecParams parse_params(std::string_view serialized) {
  auto fail = [&]() -> ValueError {
    return ValueError("invalid codec parameters: " + repr(serialized));
  };
  uint64_t fields[3];
  std::string_view rest = serialized;
  for (int i = 0; i < 3; ++i) {
    // The first two fields end at a dash and the third takes all the rest. In "1000-3-10-4" the
    // third field is "10-4", which the digit check refuses; in "1000--10" the second field is
    // empty.
    size_t dash = i < 2 ? rest.find('-') : rest.size();
    if (dash == std::string_view::npos) throw fail();
    std::string_view f = rest.substr(0, dash);
    if (f.empty() || !std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw fail();
    auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), fields[i]);
    // The text is all digits by now, so what can still fail is a value above the 64-bit range.
    if (ec != std::errc() || ptr != f.data() + f.size()) throw fail();
    rest = i < 2 ? rest.substr(dash + 1) : std::string_view();
  }
  if (fields[1] > INT_MAX || fields[2] > INT_MAX) throw fail();
  return CodecParams{fields[0], static_cast<int>(fields[1]), static_cast<int>(fields[2])};
}

// --- encoder -------------------------------------------------------------------

void CRSEncoder::set_params(uint64_t data_size, int required_shares, int max_shares) {
  check_code(required_shares, max_shares);
  params_ = CodecParams{data_size, required_shares, max_shares};
  block_size_ = util::div_ceil(data_size, static_cast<uint64_t>(required_shares));
}

CodecParams CRSEncoder::get_params() const {
  precondition(params_.has_value(), "set_params has not been called");
  return *params_;
}

std::string CRSEncoder::get_serialized_params() const { return serialize_params(get_params()); }

uint64_t CRSEncoder::get_block_size() const {
  precondition(params_.has_value(), "set_params has not been called");
  return block_size_;
}

boost::asio::awaitable<EncodedBlocks> CRSEncoder::encode_proposal(Bytes,
                                                                  std::optional<std::vector<int>>) {
  // The co_return below makes this function a coroutine, so the exception arises when the result
  // is awaited and not at the call.
  throw NotImplementedError("encode_proposal is not supported");
  co_return EncodedBlocks{};
}

boost::asio::awaitable<EncodedBlocks> CRSEncoder::encode(
    std::vector<Bytes> inshares, std::optional<std::vector<int>> desired_share_ids) {
  const CodecParams p = get_params();
  std::vector<int> nums;
  if (desired_share_ids) {
    nums = std::move(*desired_share_ids);
    precondition(nums.size() <= static_cast<size_t>(p.n), "more desired shares than n", nums.size(),
                 p.n);
    for (int s : nums) {
      precondition(s >= 0 && s < p.n, "desired share number out of range", s, p.n);
    }
  } else {
    for (int s = 0; s < p.n; ++s) nums.push_back(s);
  }
  precondition(inshares.size() == static_cast<size_t>(p.k), "need exactly k input blocks", p.k,
               inshares.size());
  for (const auto& b : inshares) {
    // erasure_encode checks only that the lengths agree with one another; agreement with the block
    // size has to be tested here.
    util::assert_(b.size() == block_size_, "input block must be the block size", b.size(),
                  block_size_);
  }
  // The share numbers are copied into the job because they are also part of the result, while the
  // input blocks are moved. The job holds k and n by value and does not touch the encoder.
  auto job = [k = p.k, n = p.n, in = std::move(inshares), nums]() mutable {
    return erasure_encode(k, n, std::move(in), nums);
  };
  std::vector<Bytes> blocks = co_await util::defer_to_thread(std::move(job));
  co_return EncodedBlocks{std::move(blocks), std::move(nums)};
}

// --- decoder -------------------------------------------------------------------

void CRSDecoder::set_params(uint64_t data_size, int required_shares, int max_shares) {
  check_code(required_shares, max_shares);
  params_ = CodecParams{data_size, required_shares, max_shares};
}

int CRSDecoder::get_needed_shares() const {
  precondition(params_.has_value(), "set_params has not been called");
  return params_->k;
}

boost::asio::awaitable<std::vector<Bytes>> CRSDecoder::decode(std::vector<Bytes> some_shares,
                                                              std::vector<int> their_shareids) {
  precondition(params_.has_value(), "set_params has not been called");
  const int k = params_->k;
  const int n = params_->n;
  // The job checks the blocks and share numbers, which come from servers.
  auto job = [k, n, blocks = std::move(some_shares), nums = std::move(their_shareids)]() mutable {
    return erasure_decode(k, n, std::move(blocks), nums);
  };
  co_return co_await util::defer_to_thread(std::move(job));
}

}  // namespace orvanta
