/*
 * Moves one immutable share to or from a remote bucket in a fixed layout of header and consecutive
 * regions. On the write side init() computes the offsets and the header once, then the puts append
 * regions strictly in layout order to a queue that flush() sends as large writes, one at a time;
 * close() demands that the byte count match the computed size. On the read side the first
 * operation that needs the header starts a single shared read of it, and the operations then take
 * their region bounds from its offsets. parse_share_header() mirrors the field order that init()
 * writes, so the two must change together.
 */
#include "orvanta/immutable/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvanta/storage/common.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/log.h"

namespace orvanta::immutable {

namespace asio = boost::asio;
using storage::get_u32;
using storage::get_u64;
using storage::put_u32;
using storage::put_u64;

namespace {

using Wide = unsigned __int128;
// Limits are compared with >=, so the largest value a 32-bit field may hold is 2^32 - 1.
constexpr Wide TWO_TO_32 = Wide(1) << 32;
constexpr Wide TWO_TO_64 = Wide(1) << 64;

// Both sizes are the 4-byte version followed by eight fields: 4 + 8 * 4 = 36 and 4 + 8 * 8 = 68.
// The version is 4 bytes wide in either format, so a reader can tell the format before it knows
// the field width.
constexpr uint64_t V1_HEADER_SIZE = 36;
constexpr uint64_t V2_HEADER_SIZE = 68;

[[noreturn]] void too_large(const char* what) {
  throw FileTooLargeError(fmt::format("This file is too large to be uploaded ({}).", what));
}

// The smallest power of two at or above n (1 for n of 0 or 1).
Wide power_of_two_at_least(Wide n) {
  // Working in 128 bits lets the doubling end for every 64-bit n: above 2^63 the result is 2^64,
  // which a uint64_t could not hold.
  Wide p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

uint64_t num_share_hashes(int total_shares) {
  if (total_shares < 1) throw AssertionError(fmt::format("total_shares {} < 1", total_shares));
  // For 10 shares q is 16, whose four trailing zero bits are the levels of the tree, so the result
  // is 5. A single share gives q = 1 and one entry, the leaf that is also the root.
  auto q = std::bit_ceil(static_cast<uint64_t>(total_shares));
  return static_cast<uint64_t>(std::countr_zero(q)) + 1;
}

// --- write proxy ---------------------------------------------------------------

WriteBucketProxy::WriteBucketProxy(RemoteBucketWriterPtr rref, ServerPtr server, uint64_t data_size,
                                   uint64_t block_size, uint64_t num_segments,
                                   uint64_t num_share_hashes, uint64_t uri_extension_size)
    : rref_(std::move(rref)), server_(std::move(server)) {
  init(1, data_size, block_size, num_segments, num_share_hashes, uri_extension_size);
}

// The empty Version2 tag only selects this overload, whose other parameters are the same as those
// of the public constructor.
WriteBucketProxy::WriteBucketProxy(Version2, RemoteBucketWriterPtr rref, ServerPtr server,
                                   uint64_t data_size, uint64_t block_size, uint64_t num_segments,
                                   uint64_t num_share_hashes, uint64_t uri_extension_size)
    : rref_(std::move(rref)), server_(std::move(server)) {
  init(2, data_size, block_size, num_segments, num_share_hashes, uri_extension_size);
}

// Nothing is overridden here: the puts follow version_ and field_size_, which init() sets through
// the tagged base constructor.
WriteBucketProxy_v2::WriteBucketProxy_v2(RemoteBucketWriterPtr rref, ServerPtr server,
                                         uint64_t data_size, uint64_t block_size,
                                         uint64_t num_segments, uint64_t num_share_hashes,
                                         uint64_t uri_extension_size)
    : WriteBucketProxy(Version2{}, std::move(rref), std::move(server), data_size, block_size,
                       num_segments, num_share_hashes, uri_extension_size) {}

// Each region starts where the one before it ends. With version 1, D = 250, B = 100, S = 3, H = 5
// and U = 300, the three trees take (2 * 4 - 1) * 32 = 224 bytes each: data starts at 36, the
// trees at 286, 510 and 734, the share hashes at 958, the extension at 958 + 170 = 1128, and the
// share occupies 1128 + 4 + 300 = 1432 bytes.
void WriteBucketProxy::init(int version, uint64_t data_size, uint64_t block_size,
                            uint64_t num_segments, uint64_t num_share_hashes,
                            uint64_t uri_extension_size) {
  version_ = version;
  field_size_ = version == 1 ? 4 : 8;
  const Wide limit = version == 1 ? TWO_TO_32 : TWO_TO_64;
  // For version 2 this cannot fail, since a uint64_t is below 2^64 by its type; only the sums
  // below can be too large then.
  if (Wide(block_size) >= limit || Wide(data_size) >= limit) too_large("data_size");

  // Sums of 64-bit values with small factors: 128 bits cannot overflow.
  const Wide segment_hash_size = (2 * power_of_two_at_least(num_segments) - 1) * HASH_ENTRY_SIZE;
  const Wide share_hashes_size = Wide(num_share_hashes) * SHARE_HASH_ENTRY_SIZE;
  const Wide data = version == 1 ? V1_HEADER_SIZE : V2_HEADER_SIZE;
  const Wide plaintext = data + data_size;
  const Wide crypttext = plaintext + segment_hash_size;
  const Wide block_hashes = crypttext + segment_hash_size;
  const Wide share_hashes = block_hashes + segment_hash_size;
  const Wide uri_extension = share_hashes + share_hashes_size;
  // The offsets grow from region to region, so if the last one fits its field, the earlier ones
  // fit as well.
  if (uri_extension >= limit) too_large("offsets");
  // The share's own size must be expressible too.
  const Wide allocated = uri_extension + field_size_ + uri_extension_size;
  // This limit is 2^64 for both versions: the total is not stored in the header, but it has to fit
  // allocated_size_.
  if (allocated >= TWO_TO_64) too_large("offsets");

  data_size_ = data_size;
  block_size_ = block_size;
  num_segments_ = num_segments;
  segment_hash_size_ = static_cast<uint64_t>(segment_hash_size);
  share_hashes_size_ = static_cast<uint64_t>(share_hashes_size);
  uri_extension_size_ = uri_extension_size;
  allocated_size_ = static_cast<uint64_t>(allocated);
  // The narrowing casts lose nothing, because the checks above bound the last and largest offset.
  offsets_ = ShareOffsets{
      .data = static_cast<uint64_t>(data),
      .plaintext_hash_tree = static_cast<uint64_t>(plaintext),
      .crypttext_hash_tree = static_cast<uint64_t>(crypttext),
      .block_hashes = static_cast<uint64_t>(block_hashes),
      .share_hashes = static_cast<uint64_t>(share_hashes),
      .uri_extension = static_cast<uint64_t>(uri_extension),
  };

  header_.clear();
  put_u32(header_, static_cast<uint32_t>(version));
  // This order is the stored format. parse_share_header() skips the first two fields and reads the
  // six offsets by position.
  const uint64_t fields[] = {block_size,
                             data_size,
                             offsets_.data,
                             offsets_.plaintext_hash_tree,
                             offsets_.crypttext_hash_tree,
                             offsets_.block_hashes,
                             offsets_.share_hashes,
                             offsets_.uri_extension};
  for (uint64_t f : fields) {
    if (version == 1) {
      put_u32(header_, static_cast<uint32_t>(f));
    } else {
      put_u64(header_, f);
    }
  }
}

std::string WriteBucketProxy::get_servername() const {
  return server_ ? server_->get_name() : std::string();
}

ServerId WriteBucketProxy::get_peerid() const {
  return server_ ? server_->get_serverid() : ServerId(Bytes());
}

// sent_ counts a batch from the moment flush() takes it, so this position includes bytes still on
// their way. It is what forces the puts into layout order: a region that is skipped, repeated or
// early does not match the end of the queue.
void WriteBucketProxy::check_position(uint64_t offset, const char* what) const {
  const uint64_t end = sent_ + queue_.size();
  if (offset != end) {
    throw AssertionError(
        fmt::format("{} must start at {}, but the queued bytes end at {}", what, offset, end));
  }
}

// The outcome of one remote write, shared by the flush() that performs it and whoever waits behind
// it. failure is set before done, so a reader that sees done can use failure at once.
struct WriteBucketProxy::Write {
  bool done = false;
  std::exception_ptr failure;
  util::OneShot<void> answered;  // fired when done
};

// Hands the failure back as a value instead of throwing it, so that flush() can still record it
// for the writes behind. Taking the pointer by value keeps the record alive while this waits, even
// after writing_ has moved on to a newer write.
asio::awaitable<std::exception_ptr> WriteBucketProxy::answer_of(std::shared_ptr<Write> write) {
  if (!write) co_return nullptr;
  if (!write->done) co_await write->answered.when_fired();
  co_return write->failure;
}

asio::awaitable<void> WriteBucketProxy::flush() {
  // Checked before the queue is taken, so this error leaves the queued bytes and sent_ as they
  // were.
  if (!rref_) throw AssertionError("this write proxy has no bucket");
  // The batch and its place are taken at once, so that the puts that come
  // while it waits for the write before it go into the next batch.
  Bytes batch = std::move(queue_);
  // Makes the queue empty whatever the move left in it.
  queue_ = Bytes();
  const uint64_t offset = sent_;
  sent_ += batch.size();
  auto mine = std::make_shared<Write>();
  // Each flush puts itself at the end of the line and waits only for its direct predecessor, which
  // in turn waited for its own. This step and the taking of the batch come before the first
  // co_await; a suspension between them could let a later batch get in front of an earlier one.
  std::shared_ptr<Write> before = std::exchange(writing_, mine);
  std::exception_ptr failure = co_await answer_of(std::move(before));
  // After a failed write the later ones are not attempted. Each takes over the failure of the one
  // before it, so if the first of three batches fails, the other two report that same exception,
  // and close() sees it too.
  if (!failure) {
    try {
      co_await rref_->write(offset, std::move(batch));
    } catch (...) {
      // The exception is kept rather than left to escape here, because the record below must be
      // completed first: a write waiting on it would otherwise never go on.
      failure = std::current_exception();
    }
  }
  mine->failure = failure;
  mine->done = true;
  mine->answered.fire();
  if (failure) std::rethrow_exception(failure);
}

bool WriteBucketProxy::enqueue(BytesView data) {
  // A batch is allocated once, with room for the put that fills it (no put
  // but the last hashes is longer than a block), so that no byte is copied
  // twice. The header starts the first batch: sized by it, that batch would
  // be reallocated at twice its size halfway through. While the batch ends
  // among the blocks, it ends where the block that fills it ends, and it
  // never goes past the share: two batches per bucket are held at times.
  if (queue_.empty() && data.size() < BATCH_SIZE) {
    // The batch may hold just under BATCH_SIZE bytes when the put that fills it arrives, hence the
    // extra room for one whole block, or for this put if it is longer.
    uint64_t room = BATCH_SIZE + std::max<uint64_t>(block_size_, data.size());
    const uint64_t full = sent_ + BATCH_SIZE;
    const uint64_t data_end = offsets_.data + data_size_;
    if (block_size_ > 0 && full > offsets_.data && full <= data_end) {
      // Rounds up to the block that crosses the threshold. With B = 131072, a version-1 header and
      // enough data, the first batch has full = 1000000, and (999964 + 131071) / 131072 gives 8
      // blocks. The room is then 36 + 8 * 131072 = 1048612 bytes, exactly what is queued when the
      // eighth block makes the batch full.
      const uint64_t blocks = (full - offsets_.data + block_size_ - 1) / block_size_;
      room = std::min(room, std::min(data_end, offsets_.data + blocks * block_size_) - sent_);
    }
    // The last batch of a share reserves no more than the bytes still to come.
    queue_.reserve(static_cast<size_t>(std::min(room, allocated_size_ - sent_)));
  }
  queue_.append(data);
  // Only reports that the batch is full; the caller has to send it. Being a plain function, it
  // cannot suspend, so no other put can slip in while bytes are appended.
  return queue_.size() >= BATCH_SIZE;
}

asio::awaitable<void> WriteBucketProxy::queue(BytesView data) {
  if (enqueue(data)) co_await flush();
}

asio::awaitable<void> WriteBucketProxy::put_header() {
  // Position 0 holds only while nothing has been queued or sent, so the header comes first and
  // cannot be put twice.
  check_position(0, "the header");
  co_await queue(header_);
}

asio::awaitable<void> WriteBucketProxy::put_block(uint64_t segmentnum, Bytes data) {
  // This also refuses every block when there are no segments, so the subtraction of 1 below cannot
  // wrap around.
  if (segmentnum >= num_segments_) {
    throw AssertionError(
        fmt::format("segment number {} is not below {}", segmentnum, num_segments_));
  }
  // Blocks before the last are B long; the last one holds the rest of D.
  const Wide before_last = Wide(block_size_) * (num_segments_ - 1);
  // With D = 250 and B = 100, three segments leave 250 - 200 = 50 bytes for the last block. Four
  // would put 300 bytes before it, and the subtraction below would wrap.
  if (before_last > data_size_) {
    throw AssertionError(fmt::format("{} segments of {} bytes exceed the share data size {}",
                                     num_segments_, block_size_, data_size_));
  }
  const uint64_t expected = segmentnum + 1 < num_segments_
                                ? block_size_
                                : data_size_ - static_cast<uint64_t>(before_last);
  if (data.size() != expected) {
    throw AssertionError(
        fmt::format("block {} is {} bytes long, not {}", segmentnum, data.size(), expected));
  }
  // The product cannot overflow: segmentnum is at most S - 1, and B * (S - 1) was just shown not
  // to exceed D.
  check_position(offsets_.data + block_size_ * segmentnum, "the block");
  const bool full = enqueue(data);
  // Its bytes are in the batch now: the block is not held while it is sent.
  { Bytes copied = std::move(data); }
  if (full) co_await flush();
}

namespace {
Bytes join_hashes(const std::vector<Hash>& hashes, const char* what) {
  Bytes joined;
  joined.reserve(hashes.size() * HASH_ENTRY_SIZE);
  for (const auto& h : hashes) {
    // Each hash is measured on its own because the total would not reveal every error: hashes of
    // 31 and 33 bytes add up to the right 64.
    if (h.size() != HASH_ENTRY_SIZE) {
      throw AssertionError(fmt::format("a hash of the {} is {} bytes long", what, h.size()));
    }
    joined.append(h);
  }
  return joined;
}

// Sizes must match exactly, since the offsets after a region were fixed at construction and the
// header already states them.
void check_region_size(uint64_t got, uint64_t expected, const char* what) {
  if (got != expected) {
    throw AssertionError(fmt::format("the {} is {} bytes long, not {}", what, got, expected));
  }
}
}  // namespace

asio::awaitable<void> WriteBucketProxy::put_crypttext_hashes(std::vector<Hash> hashes) {
  Bytes joined = join_hashes(hashes, "crypttext hash tree");
  check_region_size(joined.size(), segment_hash_size_, "crypttext hash tree");
  // One call fills two regions, so it has to start at the earlier one. The crypttext offset needs
  // no check of its own, as the zero region has exactly the length that separates the two.
  check_position(offsets_.plaintext_hash_tree, "the plaintext hash tree");
  // The plaintext tree is not kept, but its region keeps its place.
  Bytes region(segment_hash_size_, 0);
  // Both regions go into the queue as a single put. For S = 3 that is 224 zero bytes and 224 bytes
  // of hashes, 448 in all.
  region.append(joined);
  co_await queue(region);
}

asio::awaitable<void> WriteBucketProxy::put_block_hashes(std::vector<Hash> blockhashes) {
  Bytes joined = join_hashes(blockhashes, "block hash tree");
  check_region_size(joined.size(), segment_hash_size_, "block hash tree");
  check_position(offsets_.block_hashes, "the block hash tree");
  co_await queue(joined);
}

asio::awaitable<void> WriteBucketProxy::put_share_hashes(ShareHashes sharehashes) {
  Bytes packed;
  packed.reserve(sharehashes.size() * SHARE_HASH_ENTRY_SIZE);
  for (const auto& [index, hash] : sharehashes) {
    // The index is stored in two bytes, so a larger or negative one would silently become a
    // different node number.
    if (index < 0 || index > 0xffff) {
      throw AssertionError(fmt::format("share hash node index {} does not fit 16 bits", index));
    }
    if (hash.size() != HASH_ENTRY_SIZE) {
      throw AssertionError(fmt::format("share hash {} is {} bytes long", index, hash.size()));
    }
    // High byte first: index 300 is stored as 1, 44, and get_share_hashes() puts it together again
    // as (1 << 8) | 44. Entries keep the order in which they were given.
    packed.push_back(static_cast<uint8_t>(index >> 8));
    packed.push_back(static_cast<uint8_t>(index & 0xff));
    packed.append(hash);
  }
  check_region_size(packed.size(), share_hashes_size_, "share hash chain");
  check_position(offsets_.share_hashes, "the share hash chain");
  co_await queue(packed);
}

asio::awaitable<void> WriteBucketProxy::put_uri_extension(Bytes data) {
  check_region_size(data.size(), uri_extension_size_, "URI extension block");
  check_position(offsets_.uri_extension, "the URI extension block");
  Bytes region;
  // The length prefix has the same width as the header's fields, which is how get_uri_extension()
  // knows how many bytes to read for it.
  if (version_ == 1) {
    put_u32(region, static_cast<uint32_t>(data.size()));
  } else {
    put_u64(region, data.size());
  }
  region.append(data);
  co_await queue(region);
}

asio::awaitable<void> WriteBucketProxy::close() {
  const uint64_t total = sent_ + queue_.size();
  // Checked before the final batch goes out, so a share with a region left out is never closed as
  // if it were complete.
  if (total != allocated_size_) {
    throw AssertionError(fmt::format("{} != {}", total, allocated_size_));
  }
  if (!rref_) throw AssertionError("this write proxy has no bucket");
  // An empty last write would be refused by some servers: send none.
  if (!queue_.empty()) {
    // flush() itself waits for the write before it, so after this every write has been answered.
    co_await flush();
  } else if (std::exception_ptr failure = co_await answer_of(writing_)) {
    // With an empty queue the last batch may still be on its way or may have failed. The remote
    // close has to wait for its answer and must not follow a failure.
    std::rethrow_exception(failure);
  }
  co_await rref_->close();
}

asio::awaitable<void> WriteBucketProxy::abort() {
  // A proxy made only to compute sizes has nothing to abort. Unlike close(), this does not wait
  // for a write still on its way.
  if (!rref_) co_return;
  try {
    co_await rref_->abort();
  } catch (...) {
    log::err(std::current_exception(), "Error from remote call to abort an immutable write bucket");
  }
}

std::shared_ptr<WriteBucketProxy> make_write_bucket_proxy(
    RemoteBucketWriterPtr rref, ServerPtr server, uint64_t data_size, uint64_t block_size,
    uint64_t num_segments, uint64_t num_share_hashes, uint64_t uri_extension_size) {
  try {
    // The pointers are copied here, not moved: if this constructor throws, the version-2 attempt
    // below still needs them. A D of 2^32 takes that path, and so does a smaller D whose extension
    // offset reaches 2^32. A FileTooLargeError from the second attempt goes on to the caller.
    return std::make_shared<WriteBucketProxy>(rref, server, data_size, block_size, num_segments,
                                              num_share_hashes, uri_extension_size);
  } catch (const FileTooLargeError&) {
    return std::make_shared<WriteBucketProxy_v2>(std::move(rref), std::move(server), data_size,
                                                 block_size, num_segments, num_share_hashes,
                                                 uri_extension_size);
  }
}

// --- header parsing ------------------------------------------------------------

ShareHeader parse_share_header(BytesView b) {
  // The version has to be readable before the header length is known. Bytes beyond the header are
  // ignored, so a version-1 share may arrive with 32 bytes of its data behind the 36 that count.
  if (b.size() < 4) {
    throw AssertionError(fmt::format("a share header needs 4 bytes, got {}", b.size()));
  }
  const uint32_t version = get_u32(b, 0);
  ShareHeader h;
  uint64_t fields[6];
  if (version == 1) {
    if (b.size() < V1_HEADER_SIZE) {
      throw AssertionError(
          fmt::format("a version-1 share header needs {} bytes, got {}", V1_HEADER_SIZE, b.size()));
    }
    // The offsets start after the version, B and D: at 4 + 2 * 4 = 12 here and at 4 + 2 * 8 = 20
    // in version 2. The stored B and D are not returned.
    for (size_t i = 0; i < 6; ++i) fields[i] = get_u32(b, 12 + 4 * i);
    h.field_size = 4;
  } else if (version == 2) {
    if (b.size() < V2_HEADER_SIZE) {
      throw AssertionError(
          fmt::format("a version-2 share header needs {} bytes, got {}", V2_HEADER_SIZE, b.size()));
    }
    for (size_t i = 0; i < 6; ++i) fields[i] = get_u64(b, 20 + 8 * i);
    h.field_size = 8;
  } else {
    throw ShareVersionIncompatible(version);
  }
  h.version = static_cast<int>(version);
  // Filled by position, so the members of ShareOffsets must stay in the stored order. The values
  // are taken as found; region_size() compares the bounds of a hash region when it is read.
  h.offsets = ShareOffsets{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
  return h;
}

// --- read proxy ----------------------------------------------------------------

struct ReadBucketProxy::State {
  // Set by the first header() call and never cleared, so a failed header read is not tried again
  // by this proxy.
  bool started = false;
  util::OneShot<ShareHeader> parsed;
};

namespace {

// The one header read of a proxy; every waiter gets its outcome.
asio::awaitable<void> read_header(RemoteBucketReaderPtr rref,
                                  std::shared_ptr<util::OneShot<ShareHeader>> done) {
  try {
    // Asks for the longer header because the version is not known yet.
    Bytes first = co_await rref->read(0, V2_HEADER_SIZE);
    done->fire(parse_share_header(first));
  } catch (...) {
    // Catches a failed read as well as bytes that do not parse. Without it the operations waiting
    // for the header would never resume.
    done->fire_error(std::current_exception());
  }
}

// The size of the region [start, end) of a stored header.
uint64_t region_size(uint64_t start, uint64_t end, const char* region) {
  // Stored offsets may be in any order, and a plain subtraction would wrap: start 500 and end 400
  // would give a size near 2^64. Equal bounds are a valid empty region.
  if (end < start) {
    throw LayoutInvalid(
        fmt::format("{} corrupted -- its end {} lies before its start {}", region, end, start));
  }
  return end - start;
}

}  // namespace

ReadBucketProxy::ReadBucketProxy(RemoteBucketReaderPtr rref, ServerPtr server,
                                 StorageIndex storage_index)
    : rref_(std::move(rref)),
      server_(std::move(server)),
      storage_index_(std::move(storage_index)),
      state_(std::make_shared<State>()) {}

ReadBucketProxy::~ReadBucketProxy() = default;

std::string ReadBucketProxy::to_string() const {
  return fmt::format("<ReadBucketProxy to peer [{}] SI {}>",
                     server_ ? server_->get_name() : std::string("?"),
                     to_text(util::si_b2a(storage_index_.view())));
}

ServerId ReadBucketProxy::get_peerid() const {
  return server_ ? server_->get_serverid() : ServerId(Bytes());
}

asio::awaitable<ShareHeader> ReadBucketProxy::header() {
  // The state (and its one-shot) outlives this proxy while the read runs.
  auto state = state_;
  if (!state->started) {
    // Set before the first suspension, so an operation that arrives while the read is running
    // waits for it and does not start another.
    state->started = true;
    // An aliasing pointer: it points at the one-shot but shares ownership of the whole State, so
    // the spawned read can deliver its result even after the proxy is gone.
    std::shared_ptr<util::OneShot<ShareHeader>> done(state, &state->parsed);
    auto ex = co_await asio::this_coro::executor;
    // The read runs as a coroutine of its own with its own copy of the bucket pointer, so it does
    // not depend on the caller that happened to start it.
    asio::co_spawn(ex, read_header(rref_, std::move(done)), util::log_unhandled);
  }
  co_return co_await state->parsed.when_fired();
}

asio::awaitable<Bytes> ReadBucketProxy::read(uint64_t offset, uint64_t length) {
  if (length == 0) co_return Bytes();
  co_return co_await rref_->read(offset, length);
}

asio::awaitable<Bytes> ReadBucketProxy::get_block_data(uint64_t blocknum, uint64_t blocksize,
                                                       uint64_t size) {
  ShareHeader h = co_await header();
  // The caller supplies the block size, as the parsed header does not carry it. With data at 36,
  // block 2 of 100-byte blocks starts at 236. In 128 bits neither this nor the sum below can
  // overflow, even with every input at 2^64 - 1.
  const Wide offset = Wide(h.offsets.data) + Wide(blocknum) * blocksize;
  if (offset + size >= TWO_TO_64) {
    throw LayoutInvalid(fmt::format("block {} of {} bytes lies past any share", blocknum, size));
  }
  co_return co_await read(static_cast<uint64_t>(offset), size);
}

asio::awaitable<std::vector<Hash>> ReadBucketProxy::read_hashes(uint64_t start, uint64_t end,
                                                                const char* region) {
  const uint64_t size = region_size(start, end, region);
  Bytes data = co_await read(start, size);
  if (data.size() % HASH_ENTRY_SIZE != 0) {
    throw LayoutInvalid(fmt::format("{} corrupted -- got {} bytes, not a multiple of {}", region,
                                    data.size(), HASH_ENTRY_SIZE));
  }
  std::vector<Hash> hashes;
  hashes.reserve(data.size() / HASH_ENTRY_SIZE);
  // The number of hashes follows from the bytes that arrived: 224 bytes give 7.
  for (size_t i = 0; i < data.size(); i += HASH_ENTRY_SIZE) {
    hashes.push_back(data.substr(i, HASH_ENTRY_SIZE));
  }
  co_return hashes;
}

asio::awaitable<std::vector<Hash>> ReadBucketProxy::get_crypttext_hashes() {
  ShareHeader h = co_await header();
  // Regions have no stored length: each ends where the next one starts, so the block hash offset
  // closes this one.
  co_return co_await read_hashes(h.offsets.crypttext_hash_tree, h.offsets.block_hashes,
                                 "crypttext hash tree");
}

asio::awaitable<std::vector<Hash>> ReadBucketProxy::get_block_hashes(std::set<int> at_least_these) {
  // The members of the set are not looked at, only whether there are any. This returns before
  // header(), so an empty request succeeds even on a share whose header is bad.
  if (at_least_these.empty()) co_return std::vector<Hash>{};
  ShareHeader h = co_await header();
  co_return co_await read_hashes(h.offsets.block_hashes, h.offsets.share_hashes, "block hash tree");
}

asio::awaitable<ShareHashes> ReadBucketProxy::get_share_hashes() {
  ShareHeader h = co_await header();
  const uint64_t size =
      region_size(h.offsets.share_hashes, h.offsets.uri_extension, "share hash tree");
  // Checked before the read, so a region that cannot be cut into whole entries costs no remote
  // call.
  if (size % SHARE_HASH_ENTRY_SIZE != 0) {
    throw LayoutInvalid(fmt::format(
        "share hash tree corrupted -- should occupy a multiple of {} bytes, not {} bytes",
        SHARE_HASH_ENTRY_SIZE, size));
  }
  Bytes data = co_await read(h.offsets.share_hashes, size);
  // The loop below runs up to size, not to the length received, so fewer bytes would make it index
  // past the end.
  if (data.size() != size) {
    throw LayoutInvalid(
        fmt::format("share hash tree corrupted -- got a short read of the share data -- should "
                    "have gotten {}, not {} bytes",
                    size, data.size()));
  }
  ShareHashes hashes;
  hashes.reserve(size / SHARE_HASH_ENTRY_SIZE);
  for (size_t i = 0; i < size; i += SHARE_HASH_ENTRY_SIZE) {
    const int index = (data[i] << 8) | data[i + 1];
    hashes.emplace_back(index, data.substr(i + 2, HASH_ENTRY_SIZE));
  }
  co_return hashes;
}

asio::awaitable<Bytes> ReadBucketProxy::get_uri_extension() {
  ShareHeader h = co_await header();
  // Takes two remote reads: the length first, then exactly that many bytes.
  Bytes field = co_await read(h.offsets.uri_extension, h.field_size);
  if (field.size() < h.field_size) {
    throw LayoutInvalid(
        fmt::format("not enough bytes to encode URI length -- should be {} bytes long, not {} ",
                    h.field_size, field.size()));
  }
  const uint64_t length = h.field_size == 4 ? get_u32(field, 0) : get_u64(field, 0);
  // Refused before the second read, so a corrupt length cannot ask for a huge block: 1999 is
  // accepted, 2000 is not.
  if (length >= MAX_URI_EXTENSION_SIZE) throw RidiculouslyLargeURIExtensionBlock(length);
  // The extension offset is at most 2^64 - 1 and F is 8 at most: compute wide.
  const Wide start = Wide(h.offsets.uri_extension) + h.field_size;
  if (start + length >= TWO_TO_64) {
    throw LayoutInvalid("URI extension block lies past any share");
  }
  co_return co_await read(static_cast<uint64_t>(start), length);
}

}  // namespace orvanta::immutable
