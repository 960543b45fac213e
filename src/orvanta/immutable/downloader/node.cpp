/*
 * Serves byte ranges of one immutable file by queuing segment requests, fetching one segment's
 * blocks at a time and decoding them on a pool thread. get_segment() queues a request, and
 * start_new_segment() hands the first segment not being decoded to a SegmentFetcher, which reports
 * through process_blocks() or fetch_failed(). decode_and_deliver() then checks the decoded segment
 * against the ciphertext hash tree and answers the requests waiting for it. These steps share
 * requests_, fetcher_ and decoding_ without a lock, so they belong on the loop thread. The
 * extension block must be adopted before decoding, which reads the real sizes.
 */
#include "orvanta/immutable/downloader/node.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>

#include "orvanta/codec.h"
#include "orvanta/history.h"
#include "orvanta/immutable/downloader/fetcher.h"
#include "orvanta/immutable/downloader/finder.h"
#include "orvanta/immutable/downloader/segmentation.h"
#include "orvanta/immutable/downloader/share.h"
#include "orvanta/immutable/layout.h"
#include "orvanta/stats.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/mathutil.h"

namespace orvanta::immutable::downloader {

namespace asio = boost::asio;

namespace {

// Rounds n up to a multiple of k, which must not be 0: (10, 3) gives 12 and (9, 3) stays 9. Zero
// stays 0, which is why the constructor raises its guessed segment size to at least k for an empty
// file.
uint64_t round_up(uint64_t n, uint64_t k) { return n % k == 0 ? n : n + (k - n % k); }

// Changed and read on loop threads only; atomic since tests may run several.
std::atomic<size_t> pool_jobs_running{0};

// Null both when the key is absent and when its value is not a number. The pointer leads into
// `ueb`, so it must not outlive the map.
const uint64_t* ueb_number(const ExtensionMap& ueb, const char* key) {
  auto it = ueb.find(key);
  if (it == ueb.end()) return nullptr;
  return std::get_if<uint64_t>(&it->second);
}

// An absent key, a value of another type and a hash of the wrong length all end in the same
// LayoutInvalid. The reference returned points into `ueb`.
const Bytes& ueb_hash(const ExtensionMap& ueb, const char* key) {
  auto it = ueb.find(key);
  const Bytes* b = it == ueb.end() ? nullptr : std::get_if<Bytes>(&it->second);
  if (b == nullptr || b->size() != HASH_SIZE) {
    throw LayoutInvalid(fmt::format("URI extension block lacks a valid {}", key));
  }
  return *b;
}

}  // namespace

// segment_size must be a nonzero multiple of k, or the divisions fail or lose bytes. For a file of
// 1000 bytes, segments of 300 and k = 3 there are 4 segments with blocks of 100; the tail holds
// 1000 % 300 = 100 bytes, padded to 102, so its blocks are 34 bytes.
SegmentSizes compute_sizes(uint64_t file_size, uint64_t segment_size, int k) {
  const auto kk = static_cast<uint64_t>(k);
  SegmentSizes s;
  s.segment_size = segment_size;
  s.num_segments = util::div_ceil(file_size, segment_size);
  s.block_size = segment_size / kk;
  s.tail_segment_size = file_size % segment_size == 0 ? segment_size : file_size % segment_size;
  s.padded_tail_segment_size = round_up(s.tail_segment_size, kk);
  s.tail_block_size = s.padded_tail_segment_size / kk;
  return s;
}

void SegmentRequestToken::cancel() {
  if (cancelled_) return;
  // The flag is set before the node is told because the request may already have left the queue
  // with its callback scheduled. That callback tests the flag when it runs, so a cancel in between
  // still silences it, even if the node is gone.
  cancelled_ = true;
  if (auto node = node_.lock()) node->cancel_request(this);
}

// --- construction ------------------------------------------------------------------

DownloadNode::DownloadNode(std::shared_ptr<const CHKFileVerifierURI> verifycap,
                           std::shared_ptr<IStorageBroker> broker,
                           std::shared_ptr<SecretHolder> secret_holder,
                           std::weak_ptr<History> history,
                           std::shared_ptr<DownloadStatus> download_status,
                           platform::clock::Clock& clock)
    : verifycap_(std::move(verifycap)),
      broker_(std::move(broker)),
      secret_holder_(std::move(secret_holder)),
      history_(history),
      status_(std::move(download_status)),
      clock_(clock),
      k_(static_cast<int>(verifycap_->needed_shares)),
      n_(static_cast<int>(verifycap_->total_shares)),
      share_hash_tree_(static_cast<size_t>(verifycap_->total_shares)),
      guessed_segment_size_(std::max<uint64_t>(
          round_up(std::min(verifycap_->size, MAX_GUESSED_SEGMENT_SIZE), verifycap_->needed_shares),
          verifycap_->needed_shares)),
      guessed_sizes_(compute_sizes(verifycap_->size, guessed_segment_size_, k_)),
      ciphertext_hash_tree_(std::min(guessed_sizes_.num_segments, MAX_GUESSED_TREE_LEAVES)),
      ciphertext_tree_leaves_(std::min(guessed_sizes_.num_segments, MAX_GUESSED_TREE_LEAVES)),
      segsize_waiters_(std::make_unique<util::OneShot<uint64_t>>()) {
  // Eight bytes are 64 bits, or 13 base32 characters, of which the first 12 are kept. The prefix
  // only labels log lines and error messages here.
  si_prefix_ = std::string(
      util::b2a(verifycap_->storage_index.view().substr(0, 8)).as_chars().substr(0, 12));
  lp_ = log::msg(log::Format{"Immutable.DownloadNode(%(si)s) created: size=%(size)d, "
                             "guessed_segsize=%(guessed_segsize)d, guessed_numsegs=%(numsegs)d"},
                 {{"si", si_prefix_},
                  {"size", verifycap_->size},
                  {"guessed_segsize", guessed_segment_size_},
                  {"numsegs", guessed_sizes_.num_segments},
                  {"facility", LOG_FACILITY},
                  {"level", log::OPERATIONAL}});
}

std::shared_ptr<DownloadNode> DownloadNode::create(
    std::shared_ptr<const CHKFileVerifierURI> verifycap, std::shared_ptr<IStorageBroker> broker,
    std::shared_ptr<SecretHolder> secret_holder, std::weak_ptr<ITerminator> terminator,
    std::weak_ptr<History> history, std::shared_ptr<DownloadStatus> download_status,
    platform::clock::Clock& clock) {
  const uint64_t k = verifycap->needed_shares;
  const uint64_t n = verifycap->total_shares;
  // Checked before the constructor runs, since that divides by k and narrows both counts to int.
  if (k < 1 || k > n || n > static_cast<uint64_t>(MAX_SHARES)) {
    throw AssertionError(fmt::format("cannot download with k={} of N={}", k, n));
  }
  std::shared_ptr<DownloadNode> node(new DownloadNode(std::move(verifycap), std::move(broker),
                                                      std::move(secret_holder), history,
                                                      download_status, clock));
  // The finder needs a weak pointer to the node, which exists only once a shared_ptr owns the
  // node, so it cannot be made in the constructor. The weak link also keeps node and finder from
  // holding each other alive.
  node->finder_ = std::make_shared<ShareFinder>(node->broker_, node->verifycap_, node,
                                                node->status_, clock, node->lp_);
  if (auto t = terminator.lock()) t->register_(node);
  if (auto h = history.lock()) h->add_download(node->status_);
  return node;
}

DownloadNode::~DownloadNode() {
  // finder_ is still null if create() throws after making the node but before making the finder.
  if (finder_) finder_->stop();
}

size_t DownloadNode::pool_jobs_in_flight() { return pool_jobs_running; }
void DownloadNode::pool_job_started() { ++pool_jobs_running; }
void DownloadNode::pool_job_ended() { --pool_jobs_running; }

void DownloadNode::count(std::string_view name, uint64_t delta) const {
  auto history = history_.lock();
  // Counting is optional: with the history gone or no stats provider the number is dropped and the
  // download goes on.
  if (!history || history->stats_provider() == nullptr) return;
  history->stats_provider()->count(name, static_cast<int64_t>(delta));
}

std::optional<uint64_t> DownloadNode::segment_size() const {
  if (!sizes_) return std::nullopt;
  return sizes_->segment_size;
}

std::pair<uint64_t, bool> DownloadNode::get_num_segments() const {
  if (sizes_) return {sizes_->num_segments, true};
  return {guessed_sizes_.num_segments, false};
}

void DownloadNode::stop() {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  // Cleared first so that nothing below can start another fetch: start_new_segment() and
  // want_more_shares() both test it.
  running_ = false;
  if (fetcher_) {
    fetcher_->stop();
    fetcher_ = nullptr;
  }
  finder_->stop();
  // The segment numbers are collected first because fail_requests() erases from requests_, which
  // would invalidate a loop over it. Segments being decoded are left out, as decode_and_deliver()
  // still answers them. With requests for 4, 4 and 5 while 4 is being decoded, only 5 fails here.
  std::set<uint64_t> queued;
  for (const auto& r : requests_) {
    if (decoding_.count(r.segnum) == 0) queued.insert(r.segnum);
  }
  for (uint64_t segnum : queued) {
    fail_requests(segnum, std::make_exception_ptr(DownloadStopped("the download was stopped")));
  }
}

// --- reads -----------------------------------------------------------------------

asio::awaitable<ConsumerPtr> DownloadNode::read(ConsumerPtr consumer, uint64_t offset,
                                                std::optional<uint64_t> size) {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto self = shared_from_this();
  const uint64_t file_size = verifycap_->size;
  // Testing the offset first keeps the unsigned subtraction from wrapping. In a file of 1000
  // bytes, offset 900 with size 300 is clipped to 100 bytes, and offset 1200 to none.
  const uint64_t available = offset >= file_size ? 0 : file_size - offset;
  const uint64_t length = size ? std::min(*size, available) : available;
  const log::MessageId lp = log::msg(log::Format{"imm Node(%(si)s).read(%(offset)d, %(size)d)"},
                                     {{"si", si_prefix_},
                                      {"offset", offset},
                                      {"size", length},
                                      {"facility", LOG_FACILITY},
                                      {"parent", lp_},
                                      {"level", log::OPERATIONAL}});
  ReadEventHandle read_ev = status_->add_read_event(offset, length, clock_.now());
  if (auto r = std::dynamic_pointer_cast<IDownloadStatusReceiver>(consumer)) {
    r->set_download_status(read_ev, status_);
  }
  // Counted before anything is fetched, so a read that fails later has still added its whole
  // clipped length.
  count("downloader.files_downloaded", 1);
  count("downloader.bytes_downloaded", length);
  if (length == 0) {
    read_ev.finished(clock_.now());
    co_return consumer;
  }
  auto s = std::make_shared<Segmentation>(self, offset, length, consumer, read_ev, lp);
  // The failure is held back so that the read event is finished on both outcomes, and is rethrown
  // afterwards.
  std::exception_ptr failure;
  try {
    co_await s->start();
  } catch (...) {
    failure = std::current_exception();
  }
  read_ev.finished(clock_.now());
  if (failure) std::rethrow_exception(failure);
  co_return consumer;
}

asio::awaitable<SegmentResult> DownloadNode::fetch_segment(uint64_t segnum) {
  // Shared between the callback and this coroutine, because the callback kept in the queue may
  // outlive the coroutine's frame.
  auto done = std::make_shared<util::OneShot<SegmentResult>>();
  auto token = get_segment(segnum, [done](std::exception_ptr e, const SegmentResult& r) {
    if (e) {
      done->fire_error(e);
    } else {
      done->fire(r);
    }
  });
  // Withdraws the request if the coroutine is destroyed while it waits, so that an abandoned fetch
  // does not go on for nobody. After a normal finish the request has already left the queue, and
  // the cancel only sets the flag.
  struct CancelOnExit {
    SegmentRequestPtr token;
    ~CancelOnExit() { token->cancel(); }
  } cancel_on_exit{token};
  co_return co_await done->when_fired();
}

asio::awaitable<uint64_t> DownloadNode::get_segsize() {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  if (sizes_) co_return sizes_->segment_size;
  // Keeps the node, and with it segsize_waiters_, alive during the wait.
  auto self = shared_from_this();
  // Segment 0 brings the extension block; its failure is the answer when
  // the block never came.
  get_segment(0, [w = weak_from_this()](std::exception_ptr e, const SegmentResult&) {
    auto node = w.lock();
    // Only failure is passed on here. On success validate_and_store_UEB() has already fired the
    // waiters, since no segment can be decoded without the sizes it stores.
    if (node && e) node->segsize_waiters_->fire_error_if_not_fired(e);
  });
  co_return co_await segsize_waiters_->when_fired();
}

// --- the segment queue ------------------------------------------------------------

SegmentRequestPtr DownloadNode::get_segment(uint64_t segnum, SegmentCallback callback) {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto token = std::make_shared<SegmentRequestToken>(weak_from_this());
  auto ev = status_->add_segment_request(segnum, clock_.now());
  // Queued even when the node has stopped, so that the refusal takes the same path as other
  // failures and the callback still runs on a later turn, never inside this call.
  requests_.push_back(Request{segnum, std::move(callback), token, ev});
  if (!running_) {
    fail_requests(segnum, std::make_exception_ptr(DownloadStopped("the download was stopped")));
    return token;
  }
  // Does nothing while a fetch is active. A request for the segment being fetched or decoded
  // simply waits in the queue and is answered together with the earlier ones.
  start_new_segment();
  return token;
}

void DownloadNode::cancel_request(const SegmentRequestToken* token) {
  auto it = std::find_if(requests_.begin(), requests_.end(),
                         [&](const Request& r) { return r.token.get() == token; });
  // Not in the queue means the request was already answered or failed; the token's flag then holds
  // back a callback that has yet to run.
  if (it == requests_.end()) return;
  requests_.erase(it);
  if (!fetcher_) return;
  const uint64_t segnum = fetcher_->segnum();
  // One fetch serves all requests for its segment, so it stops only when the last of them is gone.
  // With 3, 3 and 7 queued and 3 being fetched, cancelling one 3 changes nothing, while cancelling
  // both stops the fetch and starts 7.
  const bool wanted = std::any_of(requests_.begin(), requests_.end(),
                                  [&](const Request& r) { return r.segnum == segnum; });
  if (!wanted) {
    fetcher_->stop();
    fetcher_ = nullptr;
    start_new_segment();
  }
}

void DownloadNode::start_new_segment() {
  // At most one fetcher exists at a time, so callers that want the next segment must clear
  // fetcher_ first.
  if (fetcher_ || !running_) return;
  // The first request whose segment is not being decoded already.
  auto it = std::find_if(requests_.begin(), requests_.end(),
                         [&](const Request& r) { return decoding_.count(r.segnum) == 0; });
  if (it == requests_.end()) {
    // Nothing left to fetch: the finder's timers must not outlive the download.
    if (decoding_.empty()) finder_->idle();
    return;
  }
  const uint64_t segnum = it->segnum;
  for (auto& r : requests_) {
    if (r.segnum == segnum) r.event.activate(clock_.now());
  }
  log::msg(log::Format{"%(node)s.start_new_segment: segnum=%(segnum)d"},
           {{"node", si_prefix_},
            {"segnum", segnum},
            {"facility", LOG_FACILITY},
            {"parent", lp_},
            {"level", log::NOISY}});
  // fetcher_ must be set before the fetcher is given shares, because process_blocks() and
  // fetch_failed() ignore reports from any fetcher other than this one.
  fetcher_ =
      std::make_shared<SegmentFetcher>(weak_from_this(), segnum, k_, clock_.get_executor(), lp_);
  // Shares found for earlier segments are offered again, without those that have died, so a later
  // segment can start without asking servers anew.
  std::vector<std::shared_ptr<Share>> alive;
  for (const auto& s : shares_) {
    if (s->is_alive()) alive.push_back(s);
  }
  fetcher_->add_shares(alive);
}

void DownloadNode::got_shares(const std::vector<std::shared_ptr<Share>>& shares) {
  if (!running_) return;
  // Kept for the fetchers of later segments too; the active one is handed only the new shares.
  shares_.insert(shares_.end(), shares.begin(), shares.end());
  if (fetcher_) fetcher_->add_shares(shares);
}

void DownloadNode::no_more_shares() {
  if (fetcher_) fetcher_->no_more_shares();
}

void DownloadNode::want_more_shares() {
  if (running_) finder_->hungry();
}

void DownloadNode::fetch_failed(const SegmentFetcher* fetcher, std::exception_ptr failure) {
  // A fetcher that was stopped or replaced may still report. Its news is dropped so that it cannot
  // fail the requests of the segment now being fetched.
  if (fetcher != fetcher_.get()) return;
  const uint64_t segnum = fetcher_->segnum();
  log::msg(
      log::Format{"unable to fetch segment %(segnum)d"},
      {{"segnum", segnum}, {"facility", LOG_FACILITY}, {"parent", lp_}, {"level", log::UNUSUAL}},
      failure);
  // segnum was copied above because this may destroy the fetcher. The failure ends only this
  // segment's requests; the next queued segment is then tried.
  fetcher_ = nullptr;
  fail_requests(segnum, failure);
  start_new_segment();
}

std::vector<DownloadNode::Request> DownloadNode::take_requests(uint64_t segnum) {
  std::vector<Request> out;
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->segnum == segnum) {
      out.push_back(std::move(*it));
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void DownloadNode::fail_requests(uint64_t segnum, std::exception_ptr failure) {
  const double now = clock_.now();
  // The requests leave the queue at once but the callbacks run on a later turn, so a callback may
  // call get_segment() or cancel without disturbing this loop. Each closure owns its token and
  // callback and does not need the node. Cancellation is tested when it runs, not when it is
  // scheduled.
  for (auto& r : take_requests(segnum)) {
    r.event.error(now);
    util::eventually(clock_.get_executor(), [token = r.token, cb = std::move(r.callback), failure] {
      if (!token->cancelled()) cb(failure, SegmentResult{});
    });
  }
}

void DownloadNode::deliver(uint64_t segnum, const SegmentResult& result) {
  const double now = clock_.now();
  for (auto& r : take_requests(segnum)) {
    // A request that joined after its segment's fetch had begun was not activated by
    // start_new_segment(), so that is done before its delivery is recorded.
    r.event.activate(now);
    r.event.deliver(now, result.offset, result.data->size(), result.decode_time);
    // Copying the result copies only a shared pointer to the bytes, so several requests for one
    // segment share a single buffer.
    util::eventually(clock_.get_executor(), [token = r.token, cb = std::move(r.callback), result] {
      if (!token->cancelled()) cb(nullptr, result);
    });
  }
}

void DownloadNode::process_blocks(const SegmentFetcher* fetcher, uint64_t segnum,
                                  std::map<ShareNum, Bytes> blocks) {
  if (fetcher != fetcher_.get()) return;
  fetcher_ = nullptr;
  // Must come before start_new_segment(): the segment's requests are still queued, and without
  // this mark the same segment would be picked and fetched again.
  decoding_.insert(segnum);
  asio::co_spawn(clock_.get_executor(), decode_and_deliver(segnum, std::move(blocks)),
                 util::log_unhandled);
  // The next segment's blocks are fetched while this one is decoded.
  start_new_segment();
}

asio::awaitable<void> DownloadNode::decode_and_deliver(uint64_t segnum,
                                                       std::map<ShareNum, Bytes> blocks) {
  auto self = shared_from_this();
  const double t0 = clock_.now();
  const SegmentSizes sizes = *sizes_;
  // The last segment has its own sizes. With 1000 bytes, segments of 300 and k = 3, segment 3
  // takes blocks of 34 bytes, decodes to 102 and is cut to 100.
  const bool tail = segnum + 1 == sizes.num_segments;
  const uint64_t block_size = tail ? sizes.tail_block_size : sizes.block_size;
  const uint64_t padded = tail ? sizes.padded_tail_segment_size : sizes.segment_size;
  const uint64_t real = tail ? sizes.tail_segment_size : sizes.segment_size;
  std::vector<Bytes> inputs;
  std::vector<int> shnums;
  for (auto& [shnum, block] : blocks) {
    shnums.push_back(shnum.value());
    inputs.push_back(std::move(block));
  }
  // Runs on a pool thread, so it captures only its own values and never the node. The block lists
  // are moved in, which spares a copy.
  auto job = [k = k_, n = n_, block_size, padded, real, inputs = std::move(inputs),
              shnums = std::move(shnums)]() mutable {
    for (const auto& b : inputs) {
      if (b.size() != block_size) {
        throw AssertionError(fmt::format("block of {} bytes, not {}", b.size(), block_size));
      }
    }
    auto pieces = erasure_decode(k, n, std::move(inputs), shnums);
    Bytes segment;
    segment.reserve(padded);
    for (const auto& p : pieces) segment.append(p);
    if (segment.size() != padded) {
      throw AssertionError(fmt::format("decoded {} bytes, not {}", segment.size(), padded));
    }
    // The padding goes before hashing, so the hash covers only the file's real bytes.
    segment.resize(real);
    Bytes hash = util::crypttext_segment_hash(segment);
    return Decoded{std::move(segment), std::move(hash)};
  };
  std::exception_ptr failure;
  Decoded decoded;
  ++pool_jobs_running;
  try {
    // An exception thrown in the job surfaces here and is stored, so the job count, decoding_ and
    // the waiting requests are still settled below.
    decoded = co_await util::defer_to_thread(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  --pool_jobs_running;
  const double t1 = clock_.now();
  status_->add_misc_event(DownloadStatus::Misc::decode, t0, t1);
  if (!failure) {
    try {
      // Back on the loop thread, where the tree may be touched. The computed hash is entered as
      // the leaf for segnum, and an Error means that it does not fit the hashes already held.
      ciphertext_hash_tree_.set_hashes({}, {{segnum, decoded.hash}});
    } catch (const Error&) {
      log::msg(log::Format{"hash failure in ciphertext_hash_tree: segnum=%(segnum)d, SI=%(si)s"},
               {{"segnum", segnum},
                {"si", repr(si_prefix_)},
                {"facility", LOG_FACILITY},
                {"parent", lp_},
                {"level", log::WEIRD}},
               std::current_exception());
      failure = std::make_exception_ptr(BadCiphertextHashError(fmt::format(
          "hash failure in ciphertext_hash_tree: segnum={}, SI={}", segnum, repr(si_prefix_))));
    }
  }
  // Erased before the requests are answered, so the segment can be fetched again if asked for
  // later. Nothing suspends from here to the end, so start_new_segment() finds none of the old
  // requests for it.
  decoding_.erase(segnum);
  if (failure) {
    fail_requests(segnum, failure);
  } else {
    const double t2 = clock_.now();
    status_->add_misc_event(DownloadStatus::Misc::CThash, t1, t2);
    // The offset uses the full segment size even for the tail: segment 3 of 300-byte segments
    // starts at 900. The decode time t1 - t0 includes any wait for a pool thread.
    SegmentResult result{segnum * sizes.segment_size,
                         std::make_shared<const Bytes>(std::move(decoded.segment)), t1 - t0};
    deliver(segnum, result);
    status_->add_misc_event(DownloadStatus::Misc::process_block, t0, clock_.now());
  }
  start_new_segment();
}

// --- the extension block and the hash trees ------------------------------------------

void DownloadNode::validate_and_store_UEB(BytesView ueb) {
  // Compared before unpacking, so only bytes that match the capability are parsed.
  if (util::uri_extension_hash(ueb) != verifycap_->uri_extension_hash) {
    throw BadHashError("URI extension block does not match the capability's hash");
  }
  ExtensionMap d;
  try {
    d = unpack_extension(ueb);
  } catch (const Error& e) {
    throw LayoutInvalid(fmt::format("URI extension block malformed: {}", e.what()));
  }
  // The block is the uploader's word, proven by the capability; still, a
  // segment size that no encoder could have used must not size anything.
  const uint64_t* segsize = ueb_number(d, "segment_size");
  const auto k = verifycap_->needed_shares;
  // The upper limit is one segment holding the whole file, padded to a multiple of k. For 1000
  // bytes and k = 3 that is 1002, so 300 and 1002 pass, while 1005 is too large and 100 is no
  // multiple of 3. For an empty file the limit is k itself.
  if (segsize == nullptr || *segsize == 0 || *segsize % k != 0 ||
      *segsize > std::max(round_up(verifycap_->size, k), k)) {
    throw LayoutInvalid("URI extension block has no usable segment_size");
  }
  // Both roots are read before any member changes, so a block lacking one leaves the node as it
  // was.
  const Bytes& crypttext_root = ueb_hash(d, "crypttext_root_hash");
  const Bytes& share_root = ueb_hash(d, "share_root_hash");

  const SegmentSizes sizes = compute_sizes(verifycap_->size, *segsize, k_);
  // The guessed tree may have the wrong number of leaves, so a new one is built with the proven
  // root at index 0. It replaces the old tree only after both roots have been accepted. The share
  // hash tree is sized by the total number of shares, not by the guess, and is filled in place.
  IncompleteHashTree ciphertext_tree(sizes.num_segments);
  ciphertext_tree.set_hashes({{0, crypttext_root}});
  share_hash_tree_.set_hashes({{0, share_root}});
  ciphertext_hash_tree_ = std::move(ciphertext_tree);
  ciphertext_tree_leaves_ = sizes.num_segments;
  sizes_ = sizes;
  log::msg(*segsize == guessed_segment_size_ ? "my guess was right!"
                                             : "my guess was wrong! Extra round trips for me.",
           {{"facility", LOG_FACILITY}, {"parent", lp_}, {"level", log::NOISY}});
  // The finder and the waiters are told last, when sizes_ and the trees already agree with each
  // other.
  finder_->update_num_segments(sizes.num_segments);
  // The waiters may have been fired before, with the error of a failed request for segment 0.
  segsize_waiters_->fire_if_not_fired(*segsize);
}

void DownloadNode::process_share_hashes(const std::map<size_t, Bytes>& hashes) {
  // Every index is checked before any hash is added, so one index out of range rejects the whole
  // batch and leaves the tree unchanged.
  for (const auto& [index, hash] : hashes) {
    if (index >= share_hash_tree_.size()) {
      throw BadHashError(
          fmt::format("hashnum {} doesn't fit in hashtree({})", index, share_hash_tree_.size()));
    }
  }
  share_hash_tree_.set_hashes(hashes);
}

std::set<size_t> DownloadNode::get_desired_ciphertext_hashes(uint64_t segnum) const {
  // The guessed tree is capped at MAX_GUESSED_TREE_LEAVES, so a segment can lie past its last
  // leaf. With 4 leaves, segment 4 gives an empty set instead of a lookup outside the tree.
  if (segnum >= ciphertext_tree_leaves_) return {};
  return ciphertext_hash_tree_.needed_hashes(segnum, true);
}

std::set<size_t> DownloadNode::get_needed_ciphertext_hashes(uint64_t segnum) const {
  // Unlike the desired set, this answer must be exact, so it is refused while the tree is still a
  // guess.
  if (!sizes_) throw AssertionError("the ciphertext hash tree is not known yet");
  return ciphertext_hash_tree_.needed_hashes(segnum, true);
}

void DownloadNode::process_ciphertext_hashes(const std::map<size_t, Bytes>& hashes) {
  ciphertext_hash_tree_.set_hashes(hashes);
}

}  // namespace orvanta::immutable::downloader
