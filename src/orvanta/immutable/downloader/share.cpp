/*
 * Reads one share from one server and hands out blocks that have passed their hash checks. Each
 * turn of loop() uses up what received_ already holds, works out which ranges are still missing,
 * and sends reads for those not pending, received or unavailable; every answer that leaves the
 * share alive schedules another turn. Checks build on one another: offset table, URI extension,
 * layout, share hashes, block and ciphertext hashes, then the block. CommonShare keeps the block
 * hash tree of a share number, and a failure that ends the share goes through fail(), which
 * answers all waiting requests.
 */
#include "orvanta/immutable/downloader/share.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <limits>

#include "orvanta/immutable/downloader/node.h"
#include "orvanta/storage/common.h"
#include "orvanta/storage/failure.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/hashutil.h"

namespace orvanta::immutable::downloader {

namespace asio = boost::asio;
using util::Spans;

namespace {

constexpr uint64_t MAX_OFFSET = std::numeric_limits<uint64_t>::max();
// Blocks from this size on are hashed on the CPU pool: the loop goes on
// reading the other shares meanwhile. Smaller ones cost less than the trip.
constexpr size_t HASH_OFF_LOOP_AT = 32 * 1024;

// a + b, or LayoutInvalid when a share's offsets push it past 2^64 - 1.
uint64_t add_checked(uint64_t a, uint64_t b) {
  // The test subtracts instead of adding, because a + b could already have wrapped before it was
  // compared.
  if (a > MAX_OFFSET - b) throw LayoutInvalid("share offsets out of range");
  return a + b;
}

uint64_t mul_checked(uint64_t a, uint64_t b) {
  if (b != 0 && a > MAX_OFFSET / b) throw LayoutInvalid("share offsets out of range");
  return a * b;
}

// Adds [start, start + length) unless it is empty.
void add_range(Spans& s, uint64_t start, uint64_t length) {
  if (length == 0) return;
  // Called only for its check: a range whose end does not fit in 64 bits throws before it reaches
  // the span set.
  add_checked(start, length);
  s.add(start, length);
}

uint64_t read_be(BytesView b) {
  uint64_t v = 0;
  // The bytes 01 02 give 1 * 256 + 2 = 258. More than eight bytes would push the first ones out of
  // the result.
  for (uint8_t c : b) v = (v << 8) | c;
  return v;
}

// The signed size of [from, to), for the texts of malformed regions.
int64_t region_size(uint64_t from, uint64_t to) { return static_cast<int64_t>(to - from); }

std::string join_numbers(const std::set<size_t>& numbers) {
  return fmt::format("{}", fmt::join(numbers, ", "));
}

// `done` holds the share reader and its node: a read once sent is always
// checked, even when nobody wants its block any more, so that corruption it
// shows is still advised.
asio::awaitable<void> read_one(RemoteBucketReaderPtr rref, uint64_t start, uint64_t length,
                               std::function<void(std::exception_ptr, Bytes)> done) {
  Bytes data;
  std::exception_ptr failure;
  try {
    data = co_await rref->read(start, length);
  } catch (...) {
    failure = std::current_exception();
  }
  // Called outside the try block, so an exception from the callback is not taken for a failed read
  // and reported to it a second time.
  done(failure, std::move(data));
}

asio::awaitable<void> send_advisory(RemoteBucketReaderPtr rref, Bytes reason) {
  try {
    // The advisory is a courtesy to the server: its failure is logged and changes nothing for the
    // download.
    co_await rref->advise_corrupt_share(std::move(reason));
  } catch (...) {
    log::msg("Error from remote call to advise_corrupt_share",
             {{"facility", LOG_FACILITY}, {"level", log::UNUSUAL}}, std::current_exception());
  }
}

}  // namespace

// --- the common share ------------------------------------------------------------

CommonShare::CommonShare(ShareNum shnum, std::string si_prefix, uint64_t num_segments)
    : shnum_(shnum),
      si_prefix_(std::move(si_prefix)),
      num_leaves_(num_segments),
      block_tree_(num_segments) {}

void CommonShare::set_authoritative_num_segments(uint64_t n) {
  // Until now the tree was sized from the count given at construction. Replacing it the first time
  // loses no hashes, because every method that stores some refuses to run before authoritative_ is
  // set.
  if (n != num_leaves_) {
    num_leaves_ = n;
    block_tree_ = IncompleteHashTree(n);
  }
  authoritative_ = true;
}

void CommonShare::require_authoritative() const {
  if (!authoritative_) throw AssertionError("the block hash tree is not authoritative yet");
}

bool CommonShare::need_block_hash_root() const { return !block_tree_.get(0).has_value(); }

void CommonShare::set_block_hash_root(const Bytes& hash) {
  require_authoritative();
  block_tree_.set_hashes({{0, hash}});
}

std::set<size_t> CommonShare::get_desired_block_hashes(uint64_t segnum) const {
  // This may be asked while the segment count is still a guess, so a number past the end yields
  // nothing instead of an index outside the tree.
  if (segnum >= num_leaves_) return {};
  return block_tree_.needed_hashes(segnum, true);
}

std::set<size_t> CommonShare::get_needed_block_hashes(uint64_t segnum) const {
  require_authoritative();
  return block_tree_.needed_hashes(segnum, true);
}

void CommonShare::process_block_hashes(const std::map<size_t, Bytes>& hashes) {
  require_authoritative();
  block_tree_.set_hashes(hashes);
}

void CommonShare::check_block(uint64_t segnum, BytesView block) {
  check_block_hash(segnum, util::block_hash(block));
}

void CommonShare::check_block_hash(uint64_t segnum, const Bytes& hash) {
  require_authoritative();
  // The hash goes in as leaf number segnum, not as a tree node index. The tree can only judge it
  // once the hashes beside its path are in, so satisfy() processes those first.
  block_tree_.set_hashes({}, {{segnum, hash}});
}

// --- the share reader ----------------------------------------------------------------

Share::Share(RemoteBucketReaderPtr rref, ServerPtr server,
             std::shared_ptr<const CHKFileVerifierURI> verifycap,
             std::shared_ptr<CommonShare> commonshare, std::weak_ptr<DownloadNode> node,
             std::shared_ptr<DownloadStatus> download_status, ShareNum shnum, double dyhb_rtt,
             log::MessageId logparent)
    : rref_(std::move(rref)),
      server_(std::move(server)),
      verifycap_(std::move(verifycap)),
      commonshare_(std::move(commonshare)),
      node_(std::move(node)),
      status_(std::move(download_status)),
      shnum_(shnum),
      dyhb_rtt_(dyhb_rtt),
      logparent_(logparent) {
  si_prefix_ = std::string(util::si_b2a(verifycap_->storage_index.view()).as_chars().substr(0, 8));
  overrun_ok_ = server_->get_server_version().tolerates_immutable_read_overrun;
  auto n = node_.lock();
  if (!n) throw AssertionError("a share reader needs its download node");
  // Kept separately, because the node is held only weakly and turns must still be scheduled after
  // it is gone.
  ex_ = n->clock().get_executor();
  // The layout this share would have with the guessed segment size.
  const auto& g = n->sizes_in_use();
  const uint64_t k = verifycap_->needed_shares;
  // Divides rounding up: a size of 10 with k = 3 gives 3 + 1 = 4 bytes per share.
  const uint64_t data_size = verifycap_->size / k + (verifycap_->size % k != 0 ? 1 : 0);
  try {
    // The proxy gets no bucket and no server; it is built just for the offsets it computes.
    auto p =
        make_write_bucket_proxy(nullptr, nullptr, data_size, g.block_size, g.num_segments,
                                num_share_hashes(static_cast<int>(verifycap_->total_shares)), 0);
    guessed_ = Layout{p->version(), p->version() == 1 ? 4u : 8u, p->offsets()};
  } catch (const FileTooLargeError&) {
    // No layout holds these sizes: nothing can be guessed.
  }
}

std::string Share::to_string() const {
  return fmt::format("Share(sh{}-on-{})", shnum_.value(), server_->get_name());
}

void Share::log_msg(std::string_view format, log::Json fields, int level) const {
  fields["facility"] = LOG_FACILITY;
  fields["level"] = level;
  if (logparent_ != 0) fields["parent"] = logparent_;
  log::msg(log::Format{format}, std::move(fields));
}

BlockEventStreamPtr Share::get_block(uint64_t segnum) {
  auto stream = std::make_shared<BlockEventStream>(ex_);
  stream->set_canceler(weak_from_this(), &Share::cancel_request);
  if (!alive_) {
    // A dead share answers at once with the reason it died, so a late subscriber is not left
    // waiting.
    stream->notify(BlockEvent::dead(dead_reason_));
    return stream;
  }
  // Subscribers to the same segment share one request, so its block is read and checked once for
  // all of them.
  auto it = std::find_if(requested_.begin(), requested_.end(),
                         [&](const Request& r) { return r.segnum == segnum; });
  if (it == requested_.end()) {
    // Wanted blocks go before the ones only being checked.
    auto orphans = std::find_if(requested_.begin(), requested_.end(),
                                [](const Request& r) { return r.streams.empty(); });
    requested_.insert(orphans, Request{segnum, {stream}});
  } else {
    it->streams.push_back(stream);
  }
  schedule_loop();
  return stream;
}

void Share::cancel_request(BlockEventStream& stream) {
  for (auto it = requested_.begin(); it != requested_.end(); ++it) {
    auto& streams = it->streams;
    auto s = std::find_if(streams.begin(), streams.end(),
                          [&](const BlockEventStreamPtr& p) { return p.get() == &stream; });
    if (s == streams.end()) continue;
    streams.erase(s);
    if (streams.empty()) {
      // The block being read is still checked once its reads are back (a
      // download that gives up must still advise the corruption they show),
      // but after every block that is wanted.
      Request r = std::move(*it);
      // Worked out before the erase, which would invalidate the iterator. Only the front request
      // can have its block under way; any other one without subscribers is simply dropped.
      const bool reading = it == requested_.begin() && (!pending_.empty() || hashing_);
      requested_.erase(it);
      if (reading) requested_.push_back(std::move(r));
    }
    schedule_loop();
    return;
  }
}

void Share::schedule_loop() {
  // At most one turn is queued, so several answers that arrive together are handled in one pass.
  if (loop_scheduled_) return;
  loop_scheduled_ = true;
  // Held until the turn runs: a read that came back is checked even if the
  // download has let go of its node meanwhile.
  util::eventually(ex_, [s = shared_from_this(), node = node_.lock()] { s->loop(); });
}

void Share::loop() {
  // Cleared before any work, so that whatever happens during this turn can schedule the next one.
  loop_scheduled_ = false;
  if (!alive_) return;
  auto node = node_.lock();
  if (!node) return;
  auto& clock = node->clock();
  try {
    const double t0 = clock.now();
    // satisfy() returns true when it got something done and may do more with the bytes at hand. It
    // returns false when bytes are missing, a hash job is out or no block is requested.
    while (alive_ && satisfy(*node)) {
    }
    const double t1 = clock.now();
    status_->add_misc_event(DownloadStatus::Misc::satisfy, t0, t1);
    auto [want, need] = desire(*node);
    const double t2 = clock.now();
    status_->add_misc_event(DownloadStatus::Misc::desire, t1, t2);
    send_requests(want + need);
    // Only needed ranges count here. A speculative read that runs past the end of a short share
    // leaves unavailable bytes too, and that must not fail the share.
    const Spans disappointment = need & unavailable_;
    if (!disappointment.empty()) {
      had_corruption_ = true;
      throw DataUnavailable(fmt::format("need {} but will never get it", disappointment.dump()));
    }
    status_->add_misc_event(DownloadStatus::Misc::checkdis, t2, clock.now());
  } catch (const BadHashError&) {
    corrupt(std::current_exception());
  } catch (const IndexError&) {
    // An index from a share outside its tree is a bad hash too.
    corrupt(std::current_exception());
  } catch (const LayoutInvalid&) {
    corrupt(std::current_exception());
  } catch (const DataUnavailable&) {
    corrupt(std::current_exception());
  } catch (...) {
    log::err(std::current_exception(), "unexpected failure in a share reader",
             {{"facility", LOG_FACILITY}, {"share", to_string()}});
    fail(std::current_exception());
  }
}

void Share::corrupt(std::exception_ptr why) {
  had_corruption_ = true;
  log_msg("corruption detected in %(share)s", {{"share", to_string()}}, log::UNUSUAL);
  fail(std::move(why));
}

// --- satisfaction ------------------------------------------------------------------

bool Share::satisfy(DownloadNode& node) {
  // The steps run in this order because each relies on what the earlier ones established. The
  // offsets say where the URI extension is, the extension brings the real sizes, and the hash
  // trees must be filled before a block can be checked.
  if (!actual_) return satisfy_offsets();
  if (!node.have_UEB()) return satisfy_uri_extension(node);
  // Possible only now, since the expected offsets follow from the real sizes. One check is enough
  // because actual_ does not change afterwards.
  if (!layout_checked_) {
    check_layout(node);
    layout_checked_ = true;
  }
  // A number past the end can come from a wrong guess of the segment size. Only this request is
  // refused; the share stays alive for others.
  if (!requested_.empty() && requested_.front().segnum >= node.real_sizes().num_segments) {
    Request r = std::move(requested_.front());
    requested_.erase(requested_.begin());
    deliver(r, BlockEvent::badsegnum());
    return true;
  }
  // This runs even with no block requested, so the share hash chain is checked as soon as it is
  // in.
  if (!satisfy_share_hashes(node)) return false;
  if (commonshare_->need_block_hash_root()) {
    // The root of this share's block tree is its leaf in the share hash tree, which the step above
    // has just made sure is known.
    commonshare_->set_block_hash_root(*node.share_hash_tree().get_leaf(leaf()));
  }
  if (requested_.empty()) return false;
  const uint64_t segnum = requested_.front().segnum;
  auto& cs = *commonshare_;
  if (!satisfy_hashes(cs.get_needed_block_hashes(segnum), actual_->offsets.block_hashes,
                      "block_hashes", [&](const auto& h) { cs.process_block_hashes(h); })) {
    return false;
  }
  if (!satisfy_hashes(node.get_needed_ciphertext_hashes(segnum),
                      actual_->offsets.crypttext_hash_tree, "ciphertext_hashes",
                      [&](const auto& h) { node.process_ciphertext_hashes(h); })) {
    return false;
  }
  return satisfy_block(node, segnum);
}

bool Share::satisfy_offsets() {
  if (!version_) {
    // The version comes first, since it decides both where the offset table starts and how wide
    // its fields are.
    auto v = received_.get(0, 4);
    if (!v) return false;
    version_ = static_cast<uint32_t>(read_be(*v));
    if (*version_ != 1 && *version_ != 2) {
      throw LayoutInvalid(fmt::format("unknown version {} (I understand 1 and 2)", *version_));
    }
  }
  const bool v1 = *version_ == 1;
  // Version 1 has six 4-byte offsets in bytes 12 to 35; version 2 has six 8-byte offsets in bytes
  // 20 to 67.
  const uint64_t table_start = v1 ? 12 : 20;
  const uint64_t width = v1 ? 4 : 8;
  auto table = received_.get(table_start, 6 * width);
  if (!table) return false;
  uint64_t o[6];
  for (size_t i = 0; i < 6; ++i) o[i] = read_be(table->view().substr(i * width, width));
  received_.remove(0, table_start + 6 * width);

  Layout layout{static_cast<int>(*version_), v1 ? 4u : 8u,
                ShareOffsets{o[0], o[1], o[2], o[3], o[4], o[5]}};
  const auto& off = layout.offsets;
  const int64_t share_hashes_size = region_size(off.share_hashes, off.uri_extension);
  // The order is tested as well as the size, because the unsigned difference wraps. With share
  // hashes at 100 and the extension at 90, the signed size for the message is -10.
  if (off.uri_extension < off.share_hashes || share_hashes_size % SHARE_HASH_ENTRY_SIZE != 0) {
    throw LayoutInvalid(
        fmt::format("share hashes malformed -- should be a multiple of {} bytes -- not {}",
                    SHARE_HASH_ENTRY_SIZE, share_hashes_size));
  }
  // The chain of one share of an N-share file has exactly H entries; a
  // larger region would size a read from what the server says.
  const uint64_t expected =
      num_share_hashes(static_cast<int>(verifycap_->total_shares)) * SHARE_HASH_ENTRY_SIZE;
  if (static_cast<uint64_t>(share_hashes_size) != expected) {
    throw LayoutInvalid(fmt::format("share hashes malformed -- should be {} bytes -- not {}",
                                    expected, share_hashes_size));
  }
  const int64_t block_hashes_size = region_size(off.block_hashes, off.share_hashes);
  if (off.share_hashes < off.block_hashes || block_hashes_size % HASH_ENTRY_SIZE != 0) {
    throw LayoutInvalid(
        fmt::format("block hashes malformed -- should be a multiple of {} bytes -- not {}",
                    HASH_ENTRY_SIZE, block_hashes_size));
  }
  // Set only after the checks above, so later steps may subtract these offsets without wrapping
  // and walk the share hashes in whole entries.
  actual_ = layout;
  return true;
}

bool Share::satisfy_uri_extension(DownloadNode& node) {
  const auto& layout = *actual_;
  const uint64_t start = layout.offsets.uri_extension;
  auto length_field = received_.get(start, layout.field_size);
  // The extension is a length field followed by that many bytes. The field is read alone first,
  // and desire() asks for the body once the length is known.
  if (!length_field) return false;
  const uint64_t length = read_be(*length_field);
  const uint64_t body = add_checked(start, layout.field_size);
  if (length >= MAX_URI_EXTENSION_SIZE) {
    // The end only appears in the advisory's text, so it is capped at the largest offset instead
    // of wrapping to a small one.
    const uint64_t end = body > MAX_OFFSET - length ? MAX_OFFSET : body + length;
    RidiculouslyLargeURIExtensionBlock e(length);
    advise_corrupt(start, end, e.what());
    throw e;
  }
  auto ueb = received_.get(body, length);
  if (!ueb) return false;
  received_.remove(start, layout.field_size + length);
  try {
    // The node checks the extension and keeps it for the whole download, so after one share has
    // supplied it the others skip this step.
    node.validate_and_store_UEB(*ueb);
  } catch (const BadHashError& e) {
    advise_corrupt(start, body + length, e.what());
    throw;
  } catch (const LayoutInvalid& e) {
    advise_corrupt(start, body + length, e.what());
    throw;
  }
  return true;
}

void Share::check_layout(const DownloadNode& node) {
  // Every region must sit where the file's real sizes put it, so that no
  // offset from the server sizes or places a read.
  const auto& sizes = node.real_sizes();
  const uint64_t k = verifycap_->needed_shares;
  const uint64_t data_size = verifycap_->size / k + (verifycap_->size % k != 0 ? 1 : 0);
  const uint64_t h = num_share_hashes(static_cast<int>(verifycap_->total_shares));
  // Stays empty when the sizes do not fit this version's layout, and the comparison below then
  // rejects the share as it does a mismatch.
  std::optional<ShareOffsets> expected;
  try {
    // The version is taken from the share itself, not chosen by size as for the guess, because a
    // share is compared with the layout it claims to have.
    if (actual_->version == 1) {
      expected =
          WriteBucketProxy(nullptr, nullptr, data_size, sizes.block_size, sizes.num_segments, h, 0)
              .offsets();
    } else {
      expected = WriteBucketProxy_v2(nullptr, nullptr, data_size, sizes.block_size,
                                     sizes.num_segments, h, 0)
                     .offsets();
    }
  } catch (const FileTooLargeError&) {
  }
  if (!expected || *expected != actual_->offsets) {
    throw LayoutInvalid(
        fmt::format("share offsets do not match the file's layout (version {})", actual_->version));
  }
}

bool Share::satisfy_share_hashes(DownloadNode& node) {
  // The tree belongs to the node and is shared by all its readers, so hashes from other shares may
  // already have proved this leaf.
  if (node.share_hash_tree().needed_hashes(leaf(), true).empty()) return true;
  const auto& off = actual_->offsets;
  const uint64_t start = off.share_hashes;
  const uint64_t length = off.uri_extension - off.share_hashes;
  auto region = received_.get(start, length);
  if (!region) return false;
  std::map<size_t, Bytes> hashes;
  for (uint64_t at = 0; at < length; at += SHARE_HASH_ENTRY_SIZE) {
    // Each entry is a two-byte tree index followed by the hash. The length is a whole number of
    // entries, so no slice is cut short; if an index repeats, the later entry wins.
    const auto index = static_cast<size_t>(read_be(region->view().substr(at, 2)));
    hashes[index] = Bytes(region->view().substr(at + 2, HASH_ENTRY_SIZE));
  }
  try {
    node.process_share_hashes(hashes);
    // Hashes that prove out but leave this share's leaf unknown (another
    // share's chain) would be asked for again and again.
    if (!node.share_hash_tree().needed_hashes(leaf(), true).empty()) {
      throw NotEnoughHashesError(
          fmt::format("share hash chain does not reach sh{}", shnum_.value()));
    }
  } catch (const BadHashError& e) {
    advise_corrupt(start, start + length, e.what());
    throw;
  }
  received_.remove(start, length);
  return true;
}

bool Share::satisfy_hashes(const std::set<size_t>& needed, uint64_t region, const char* what,
                           const std::function<void(const std::map<size_t, Bytes>&)>& process) {
  if (needed.empty()) return true;
  std::map<size_t, Bytes> hashes;
  for (size_t i : needed) {
    // Hashes lie in index order: with entries of 32 bytes and a region at 1000, hash 5 starts at
    // 1000 + 5 * 32 = 1160. One missing hash stops the step, and those already received stay for
    // the next try.
    auto h = received_.get(add_checked(region, mul_checked(HASH_ENTRY_SIZE, i)), HASH_ENTRY_SIZE);
    if (!h) return false;
    hashes.emplace(i, std::move(*h));
  }
  try {
    process(hashes);
  } catch (const BadHashError& e) {
    log_msg(fmt::format("hash failure in {}=(%(hashnums)s), from %(share)s", what),
            {{"hashnums", join_numbers(needed)}, {"share", to_string()}}, log::WEIRD);
    advise_corrupt(region, region + HASH_ENTRY_SIZE * *needed.rbegin(), e.what());
    throw;
  }
  // Removed only after the tree accepted them. The plain arithmetic cannot wrap, since the same
  // sums passed the checked versions above.
  for (size_t i : needed) received_.remove(region + HASH_ENTRY_SIZE * i, HASH_ENTRY_SIZE);
  return true;
}

bool Share::satisfy_block(DownloadNode& node, uint64_t segnum) {
  const auto& sizes = node.real_sizes();
  // The last segment may be shorter, so its block has its own length. Asking for a full block
  // there would run past the block data.
  const uint64_t length =
      segnum + 1 == sizes.num_segments ? sizes.tail_block_size : sizes.block_size;
  const uint64_t start = add_checked(actual_->offsets.data, mul_checked(segnum, sizes.block_size));
  std::optional<Bytes> block, hash;
  if (hashing_) {
    // A large block passes through here twice: the first time it is sent off to be hashed, and the
    // turn scheduled when the job ends finds the hash ready.
    if (!hashing_->hash) return false;  // its job is still out
    Hashing h = std::move(*hashing_);
    hashing_.reset();
    if (h.segnum == segnum && h.start == start) {
      block = std::move(*h.block);
      hash = std::move(h.hash);
    } else {
      // Another block is wanted first now: this one waits with the rest.
      received_.add(h.start, std::move(*h.block));
    }
  }
  if (!block) {
    // Taking the block out of received_ leaves a single owner for its bytes. While it is being
    // hashed, send_requests() leaves its range out so that it is not read again.
    block = received_.pop(start, length);
    if (!block) return false;
    // A block of 40000 bytes goes to the pool, while one of 32767 is hashed right here.
    if (block->size() >= HASH_OFF_LOOP_AT) {
      hash_off_loop(segnum, start, std::move(*block));
      return false;
    }
    hash = util::block_hash(*block);
  }
  // Removed before the check, so the request is answered exactly once whichever way the check
  // goes.
  Request r = std::move(requested_.front());
  requested_.erase(requested_.begin());
  try {
    commonshare_->check_block_hash(segnum, *hash);
  } catch (const BadHashError& e) {
    log_msg("hash failure in block %(segnum)d, from %(share)s",
            {{"segnum", segnum}, {"share", to_string()}}, log::WEIRD);
    // A bad block fails only its own request. The share stays alive, since its other blocks may
    // still be good.
    deliver(r, BlockEvent::corrupt());
    advise_corrupt(start, start + length, e.what());
    had_corruption_ = true;
    return true;
  }
  deliver(r, BlockEvent::complete(std::move(*block)));
  // Leftover bytes are dropped after each delivered block, so memory does not grow with the file.
  // Anything still needed is asked for again.
  received_ = util::DataSpans();
  return true;
}

void Share::hash_off_loop(uint64_t segnum, uint64_t start, Bytes block) {
  // The job and hashing_ share the bytes, so they outlive the job even if the share fails and
  // resets hashing_.
  auto shared = std::make_shared<Bytes>(std::move(block));
  hashing_ = Hashing{segnum, start, shared, std::nullopt};
  DownloadNode::pool_job_started();
  // The lambda captures nothing and takes its state as parameters. A coroutine copies parameters
  // into its frame, whereas captures would die with the lambda when this function returns.
  auto run = [](std::shared_ptr<Share> s, std::shared_ptr<Bytes> b) -> asio::awaitable<void> {
    // The job only reads the block, which the loop leaves alone meanwhile.
    auto job = [data = std::shared_ptr<const Bytes>(b)] { return util::block_hash(*data); };
    Bytes hash;
    try {
      hash = co_await util::defer_to_thread(std::move(job));
    } catch (...) {
      // The count of running jobs must drop on failure too, so both ways out call this once.
      DownloadNode::pool_job_ended();
      throw;
    }
    DownloadNode::pool_job_ended();
    // The pointer tells this job's block from a later one. If the share died or moved on
    // meanwhile, the hash is of no use and is dropped.
    if (!s->alive_ || !s->hashing_ || s->hashing_->block != b) co_return;
    s->hashing_->hash = std::move(hash);
    s->schedule_loop();
  };
  asio::co_spawn(ex_, run(shared_from_this(), std::move(shared)), util::log_unhandled);
}

void Share::deliver(Request& r, const BlockEvent& e) {
  // With three subscribers the first two get copies and the third gets the original. A request
  // nobody waits for any more has no streams and sends nothing.
  for (size_t i = 0; i < r.streams.size(); ++i) {
    if (e.block && i + 1 < r.streams.size()) {
      // Each subscriber may take its block: all but the last get a copy.
      BlockEvent copy = e;
      copy.block = std::make_shared<Bytes>(*e.block);
      r.streams[i]->notify(std::move(copy));
    } else {
      r.streams[i]->notify(e);
    }
  }
}

// --- desire ------------------------------------------------------------------------

std::pair<Spans, Spans> Share::desire(const DownloadNode& node) {
  // want holds ranges that may turn out not to exist, need holds those the next steps depend on,
  // and must holds header fields required whatever the guess says.
  Spans want, need, must;
  const Layout* layout = actual_ ? &*actual_ : (guessed_ ? &*guessed_ : nullptr);
  const SegmentSizes& sizes = node.sizes_in_use();

  if (!actual_) {
    // A server that tolerates reads past the end gets one generous first read. For others only
    // exact fields are requested: the version, then the table whose place depends on it.
    if (overrun_ok_) {
      want.add(0, FIRST_READ_SIZE);
    } else {
      must.add(0, 4);
      if (version_) {
        if (*version_ == 1) {
          must.add(12, 24);
        } else {
          must.add(20, 48);
        }
      }
    }
  }

  // A guessed layout may point past the end of the share, so it is used only with servers that
  // tolerate such reads.
  if (layout != nullptr && (actual_ || overrun_ok_)) {
    const auto& off = layout->offsets;
    if (!node.have_UEB()) {
      // This speculative read starts at the length field and may bring the body along, which saves
      // a round trip.
      if (overrun_ok_) add_range(want, off.uri_extension, FIRST_UEB_READ_SIZE);
      add_range(need, off.uri_extension, layout->field_size);
      if (actual_) {
        if (auto field = received_.get(off.uri_extension, layout->field_size)) {
          const uint64_t length = read_be(*field);
          // A length at or over the limit is not asked for; satisfy_uri_extension() rejects it.
          if (length < MAX_URI_EXTENSION_SIZE) {
            add_range(need, add_checked(off.uri_extension, layout->field_size), length);
          }
        }
      }
    }
    // The second test keeps the subtraction from wrapping and skips an empty region.
    if (!node.share_hash_tree().needed_hashes(leaf(), true).empty() &&
        off.uri_extension > off.share_hashes) {
      add_range(need, off.share_hashes, off.uri_extension - off.share_hashes);
    }
    if (!requested_.empty()) {
      // Only the front request is planned for, so blocks are fetched one at a time in queue order.
      const uint64_t segnum = requested_.front().segnum;
      for (size_t i : commonshare_->get_desired_block_hashes(segnum)) {
        add_range(need, add_checked(off.block_hashes, mul_checked(HASH_ENTRY_SIZE, i)),
                  HASH_ENTRY_SIZE);
      }
      for (size_t i : node.get_desired_ciphertext_hashes(segnum)) {
        add_range(need, add_checked(off.crypttext_hash_tree, mul_checked(HASH_ENTRY_SIZE, i)),
                  HASH_ENTRY_SIZE);
      }
      // No block range can be computed from the sizes in use. Once the real sizes are in,
      // satisfy() either answers badsegnum or finds the segment in range.
      if (segnum >= sizes.num_segments) {
        log_msg("%(share)s: segnum %(segnum)d is past the %(numsegs)d segments in use",
                {{"share", to_string()}, {"segnum", segnum}, {"numsegs", sizes.num_segments}},
                log::NOISY);
      } else {
        const uint64_t length =
            segnum + 1 == sizes.num_segments ? sizes.tail_block_size : sizes.block_size;
        add_range(need, add_checked(off.data, mul_checked(segnum, sizes.block_size)), length);
      }
    }
  }

  // Until the real header is in, what the guess asks for is only wanted: a
  // wrong guess must never fail the share.
  if (actual_) return {std::move(want), need + must};
  // Here loop() sees only must as needed, so guessed ranges that come back short do not count as a
  // disappointment.
  return {want + need, std::move(must)};
}

void Share::send_requests(const Spans& ranges) {
  // If [0, 100) is wanted, [0, 40) is pending and [40, 60) has been received, only [60, 100) is
  // sent.
  Spans ask = ranges - pending_ - received_.get_spans() - unavailable_;
  if (hashing_) ask.remove(hashing_->start, hashing_->block->size());
  auto node = node_.lock();
  if (!node) return;
  for (const auto& [start, length] : ask) {
    // Marked before the read starts, so another turn that runs before the answer does not send the
    // same range twice.
    pending_.add(start, length);
    auto ev = status_->add_block_request(server_, shnum_, start, length, node->clock().now());
    auto done = [s = shared_from_this(), node, start = start, length = length, ev](
                    std::exception_ptr failure, Bytes data) {
      if (failure) {
        s->got_error(start, length, failure, ev);
      } else {
        s->got_data(start, length, std::move(data), ev);
      }
    };
    asio::co_spawn(ex_, read_one(rref_, start, length, std::move(done)), util::log_unhandled);
  }
}

void Share::got_data(uint64_t start, uint64_t length, Bytes data, const BlockRequestHandle& ev) {
  auto node = node_.lock();
  const double now = node ? node->clock().now() : 0.0;
  // Recorded before the alive check, so the status shows how the read ended even when the share
  // has died meanwhile.
  ev.finished(data.size(), now);
  if (!alive_) return;
  // A server that answers more than was asked gets no say over the rest.
  if (data.size() > length) data.resize(length);
  pending_.remove(start, length);
  const uint64_t got = data.size();
  received_.add(start, std::move(data));
  // A short answer means the share ends there. Asking for 100 bytes at 200 and getting 60 marks
  // [260, 300) unavailable, and those bytes are not requested again.
  if (got < length) unavailable_.add(start + got, length - got);
  schedule_loop();
}

void Share::got_error(uint64_t start, uint64_t length, std::exception_ptr e,
                      const BlockRequestHandle& ev) {
  auto node = node_.lock();
  ev.error(node ? node->clock().now() : 0.0);
  // Faults on this side are logged at a different level from errors that come from the server.
  log_msg("error requesting %(start)d+%(length)d from %(server)s for si %(si)s",
          {{"start", start},
           {"length", length},
           {"server", server_->get_name()},
           {"si", si_prefix_},
           {"error", platform::failure_text(e)}},
          storage::is_local_fault(e) ? log::WEIRD : log::UNUSUAL);
  if (!alive_) return;
  pending_.remove(start, length);
  // One failed read ends the whole share; it is not tried again here.
  fail(e);
}

void Share::fail(std::exception_ptr why) {
  log_msg("abandoning %(share)s", {{"share", to_string()}, {"why", platform::failure_text(why)}},
          log::UNUSUAL);
  // Set before anyone is notified, so a subscriber that calls get_block() from its callback is
  // told at once that the share is dead.
  alive_ = false;
  dead_reason_ = why;
  // The queue is moved out first, so a cancellation during delivery finds nothing to change in the
  // list being walked.
  auto requests = std::move(requested_);
  requested_.clear();
  for (auto& r : requests) deliver(r, BlockEvent::dead(why));
  received_ = util::DataSpans();
  // A hash job still running notices this when it returns and drops its result.
  hashing_.reset();
}

void Share::advise_corrupt(uint64_t start, uint64_t end, const std::string& why) {
  // The range is half open: start is included and end is not.
  const std::string reason = fmt::format("corruption in share[{}-{}): {}", start, end, why);
  // Nobody waits for the advisory. It holds its own reference to the bucket, so it can finish
  // after the share is gone.
  asio::co_spawn(ex_, send_advisory(rref_, Bytes(reason)), util::log_unhandled);
}

}  // namespace orvanta::immutable::downloader
