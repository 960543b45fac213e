/*
 * Turns an encrypted file into erasure-coded shares, pushes them to storage servers and yields the
 * verifier cap of the result. The encoder takes its source and coding parameters from
 * set_encrypted_uploadable, which must come before start, and its bucket writers from
 * set_shareholders. run then works as a pipeline: segments are read in order on the loop, hashed
 * and coded on the CPU pool, and sent while later ones are being prepared. After the last segment
 * come the hash trees, the URI extension that holds their roots, and the closing of the buckets. A
 * failed write drops that share from the shared landlord and server maps, and the upload goes on
 * until the servers left no longer meet the happiness threshold.
 */
#include "orvanta/immutable/encode.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>
#include <functional>

#include "orvanta/hashtree.h"
#include "orvanta/immutable/upload_status.h"
#include "orvanta/storage/common.h"
#include "orvanta/storage/failure.h"
#include "orvanta/storage/http_client.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/mathutil.h"
#include "platform/rpc/errors.h"
#include "platform/structlog/action.h"

namespace orvanta::immutable {

namespace asio = boost::asio;

// An operation run in the background; its outcome waits here until it is
// collected (a OneShot would copy the value).
namespace detail {

// Before `done` fires, either `value` or `failure` has been set, never both. `value` may be read
// once `done` has fired and `failure` is null.
template <typename T>
struct Background {
  // A void operation stores a bool here, since an optional cannot hold void.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr failure;
  util::OneShot<void> done;
};

}  // namespace detail

namespace {

// How an upload that fails names the server it lost last: the server's
// short name and the kind of failure. The transport's own text (a socket
// error's carries the library's source location) is only logged.
std::string lost_server_text(const ServerId& peerid, std::exception_ptr why) {
  std::string kind;
  // Rethrowing is the way to sort an exception_ptr by type. `why` must not be null, as rethrowing
  // a null pointer is undefined.
  try {
    std::rethrow_exception(why);
  } catch (const boost::system::system_error&) {
    kind = "the connection was lost";
  } catch (const platform::rpc::ConnectionError&) {
    kind = "the connection was lost";
  } catch (const platform::rpc::DeadReferenceError&) {
    kind = "the connection was lost";
  } catch (const platform::rpc::RemoteException&) {
    kind = "the server failed the request";
  } catch (const storage::ClientException&) {
    kind = "the server failed the request";
  } catch (...) {
    kind = "the request failed locally";
  }
  const std::string id = to_text(peerid.bytes());
  // Eight characters of the id are shown, after dropping a "v0-" prefix: "v0-abcdefghij" gives
  // "abcdefgh". A shorter id is shown whole, because substr cuts the count to what is there.
  const std::string name = id.starts_with("v0-") ? id.substr(3, 8) : id.substr(0, 8);
  return fmt::format("lost server {}: {}", name.empty() ? "(unknown)" : name, kind);
}

constexpr const char* ENCODE_FACILITY = "quarn.encoder";

using storage::since;
using storage::Steady;

// Joins the numbers with dashes: size 300, k 3 and n 10 give "300-3-10".
std::string codec_params_text(uint64_t size, int k, int n) {
  return fmt::format("{}-{}-{}", size, k, n);
}

// The eleven keys of the URI extension block.
const std::set<std::string>& ueb_keys() {
  static const std::set<std::string> keys = {
      "codec_name",     "codec_params",        "tail_codec_params", "size",
      "segment_size",   "num_segments",        "needed_shares",     "total_shares",
      "crypttext_hash", "crypttext_root_hash", "share_root_hash"};
  return keys;
}

}  // namespace

// The three vectors run in parallel: blocks[i] belongs to share sharenums[i]. segment_hash covers
// the ciphertext as read, without the padding of the tail.
struct Encoder::Segment {
  Bytes segment_hash;
  std::vector<Bytes> blocks;
  std::vector<int> sharenums;
  std::vector<Bytes> block_hashes;  // of blocks[i]
};

namespace {

// One segment on its way through the CPU pool. The jobs of a step run at
// once on different threads, each on fields of its own.
struct SegmentWork {
  // Shared and const because the whole-file hash may be reading the same chunks on another pool
  // thread.
  std::shared_ptr<const std::vector<Bytes>> chunks;  // the ciphertext
  Bytes segment_hash;
  std::vector<Bytes> pieces;  // k empty buffers with room for a piece each
  size_t piece_size = 0;
  int n = 0;
  std::vector<Bytes> blocks;
  std::vector<Bytes> block_hashes;
};

// Cuts the ciphertext into k zero-padded pieces and codes them into n
// blocks.
void code_pieces(SegmentWork& w) {
  // Chunk borders need not match piece borders. With k = 3, a piece size of 4 and chunks of 3 and
  // 7 bytes, the first chunk puts 3 bytes into piece 0; the second gives 1 to piece 0, 4 to piece
  // 1 and 2 to piece 2, which is then padded with two zeros.
  size_t p = 0;
  for (const Bytes& chunk : *w.chunks) {
    size_t at = 0;
    while (at < chunk.size()) {
      const size_t take = std::min(chunk.size() - at, w.piece_size - w.pieces[p].size());
      w.pieces[p].append(chunk.view().substr(at, take));
      at += take;
      // After a segment that fills the pieces exactly, p equals k and is out of range, but no byte
      // is left that would use it. This relies on the chunks holding no more than k * piece_size
      // bytes, which the length check in read_segment ensures.
      if (w.pieces[p].size() == w.piece_size) ++p;
    }
  }
  for (auto& piece : w.pieces) piece.resize(w.piece_size, 0);  // the tail's padding
  std::vector<int> sharenums(static_cast<size_t>(w.n));
  for (int i = 0; i < w.n; ++i) sharenums[static_cast<size_t>(i)] = i;
  // Taken before the call, since function arguments have no fixed order of evaluation and the
  // pieces are moved away in the same call.
  const int k = static_cast<int>(w.pieces.size());
  w.blocks = erasure_encode(k, w.n, std::move(w.pieces), sharenums);
}

using detail::Background;

// Starts `op` on `ex` and returns at once with the place where its outcome will appear. `run` has
// no captures: its arguments are kept in the coroutine's own frame, so it may outlive this
// function and the lambda object.
template <typename T>
std::shared_ptr<Background<T>> in_background(const asio::any_io_executor& ex,
                                             asio::awaitable<T> op) {
  auto b = std::make_shared<Background<T>>();
  auto run = [](std::shared_ptr<Background<T>> b, asio::awaitable<T> op) -> asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        b->value.emplace(true);
      } else {
        b->value.emplace(co_await std::move(op));
      }
    } catch (...) {
      b->failure = std::current_exception();
    }
    // Reached after success and failure alike; without it on both paths a waiter in settled would
    // never wake.
    b->done.fire();
  };
  asio::co_spawn(ex, run(b, std::move(op)), util::log_unhandled);
  return b;
}

// Waits for a background operation; its failure, if any.
template <typename T>
asio::awaitable<std::exception_ptr> settled(std::shared_ptr<Background<T>> b) {
  // The failure is returned, not thrown, so that a caller can go on to settle other operations
  // before it gives up.
  if (!b->done.fired()) co_await b->done.when_fired();
  co_return b->failure;
}

// Runs every job on the CPU pool at once and waits for all of them.
asio::awaitable<void> on_pool(std::vector<std::function<void()>> jobs) {
  std::vector<asio::awaitable<void>> calls;
  calls.reserve(jobs.size());
  for (auto& job : jobs) calls.push_back(util::defer_to_thread(std::move(job)));
  co_await util::gather_results(std::move(calls));
}

}  // namespace

Encoder::Encoder(log::MessageId log_parent, std::shared_ptr<UploadStatus> status,
                 const platform::structlog::Action* action)
    : log_parent_(log_parent), status_(std::move(status)), action_(action) {
  // The id passed in is the parent of this first message, whose own id then replaces it, so that
  // later messages hang below this one. No storage index is known yet, and the text says so.
  log_parent_ = log::msg("creating Encoder " + to_string(),
                         {{"facility", ENCODE_FACILITY}, {"parent", log_parent_}});
}

Encoder::~Encoder() = default;

std::string Encoder::to_string() const {
  if (!storage_index_) return "<Encoder for unknown storage index>";
  return "<Encoder for " + to_text(util::si_b2a(storage_index_->view())).substr(0, 5) + ">";
}

void Encoder::set_status(const std::string& text) {
  if (status_) status_->set_status(text);
}

// The scale has one part for each segment and one more for the hashes and closing, through which
// `extra` moves from 0 to 1. No value for `sent_segments` means that they have all been sent. With
// 4 segments, sending segment 1 shows 1/5 = 0.2, and the final phase at extra 0.3 shows 4.3/5 =
// 0.86.
void Encoder::set_encode_and_push_progress(std::optional<uint64_t> sent_segments, double extra) {
  if (!status_) return;
  const double sent = static_cast<double>(sent_segments.value_or(num_segments_));
  status_->set_progress(2, (sent + extra) / static_cast<double>(num_segments_ + 1));
}

// Takes the source and derives from its size and parameters the layout that the rest of the
// encoder uses. Nothing is read from the ciphertext here.
asio::awaitable<void> Encoder::set_encrypted_uploadable(
    std::shared_ptr<IEncryptedUploadable> uploadable) {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto action =
      platform::structlog::Action::start("immutable:encode:set-encrypted-uploadable", {}, action_);
  uploadable_ = std::move(uploadable);
  file_size_ = co_await uploadable_->get_size();
  EncodingParameters p = co_await uploadable_->get_all_encoding_parameters();
  // An empty file would have no segments and yet, by the rule for the tail below, a tail of full
  // size.
  if (file_size_ == 0) throw AssertionError("the encoder needs at least one byte");
  // k is tested first, so that the remainder is not taken with a zero divisor.
  if (p.k < 1 || p.segment_size == 0 || p.segment_size % static_cast<uint64_t>(p.k) != 0) {
    throw AssertionError(
        fmt::format("segment size {} is not a multiple of k {}", p.segment_size, p.k));
  }
  k_ = p.k;
  happy_ = p.happy;
  n_ = p.n;
  segment_size_ = p.segment_size;
  // For 1000 bytes in segments of 300 with k = 3 there are 4 segments, a share holds 334 bytes of
  // blocks, and the tail is 1000 % 300 = 100 bytes.
  num_segments_ = util::div_ceil(file_size_, segment_size_);
  share_size_ = util::div_ceil(file_size_, static_cast<uint64_t>(k_));
  codec_.set_params(segment_size_, k_, n_);
  tail_size_ = file_size_ % segment_size_;
  // A file that is an exact multiple of the segment size ends in a full segment, not in an empty
  // one.
  if (tail_size_ == 0) tail_size_ = segment_size_;
  // The tail has a codec of its own because it may be shorter. Its size is rounded up to a
  // multiple of k so that it cuts into k equal pieces: 100 bytes with k = 3 become 34 * 3 = 102.
  const uint64_t padded_tail = util::div_ceil(tail_size_, static_cast<uint64_t>(k_)) * k_;
  tail_codec_.set_params(padded_tail, k_, n_);

  // Eight of the eleven keys are known now. run adds crypttext_hash, and send_hash_trees adds the
  // two root hashes; they must be in place before the extension is packed.
  ueb_data_.clear();
  ueb_data_["codec_name"] = Bytes("crs");
  ueb_data_["codec_params"] = to_bytes(codec_.get_serialized_params());
  ueb_data_["tail_codec_params"] = to_bytes(tail_codec_.get_serialized_params());
  ueb_data_["size"] = file_size_;
  ueb_data_["segment_size"] = segment_size_;
  ueb_data_["num_segments"] = num_segments_;
  ueb_data_["needed_shares"] = static_cast<uint64_t>(k_);
  ueb_data_["total_shares"] = static_cast<uint64_t>(n_);

  storage_index_ = co_await uploadable_->get_storage_index();
  action.finish();
}

IEncoder::Param Encoder::get_param(std::string name) const {
  if (name == "storage_index") {
    if (!storage_index_) throw AssertionError("no storage index before set_encrypted_uploadable");
    return storage_index_->bytes();
  }
  if (name == "share_counts") return std::make_tuple(k_, happy_, n_);
  if (name == "num_segments") return num_segments_;
  if (name == "segment_size") return segment_size_;
  // The size of a block of a full segment; the tail's blocks may be smaller.
  if (name == "block_size") return codec_.get_block_size();
  if (name == "share_size") return share_size_;
  if (name == "serialized_params") return codec_params_text(segment_size_, k_, n_);
  throw KeyError(fmt::format("unknown parameter name '{}'", name));
}

// Gives the packed size before the upload has produced the hashes. The copy gets 32 bytes for each
// of the three that are still to come, and ueb_data_ itself stays as it is.
uint64_t Encoder::get_uri_extension_size() const {
  ExtensionMap data = ueb_data_;
  for (const char* key : {"crypttext_hash", "crypttext_root_hash", "share_root_hash"}) {
    data[key] = Bytes(32, 0);
  }
  // The size would be wrong if a key were missing or extra. A call before set_encrypted_uploadable
  // ends here too, as the copy then has just the three hash keys.
  std::set<std::string> keys;
  for (const auto& [key, value] : data) keys.insert(key);
  if (keys != ueb_keys()) {
    throw AssertionError(
        fmt::format("URI extension keys {} are not the eleven expected", fmt::join(keys, ",")));
  }
  return pack_extension(data).size();
}

void Encoder::set_shareholders(std::map<ShareNum, std::shared_ptr<IStorageBucketWriter>> landlords,
                               std::map<ShareNum, std::set<ServerId>> servermap) {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  // The writers are checked before either member is assigned, so a throw leaves the earlier
  // landlords in place.
  for (const auto& [shnum, writer] : landlords) {
    if (!writer) {
      throw TypeError(fmt::format("landlord {} must provide IStorageBucketWriter", shnum.value()));
    }
  }
  landlords_ = std::move(landlords);
  servermap_ = std::move(servermap);
}

// The shares whose landlord has not been lost. After a failed run this is empty, because start
// drops the remaining landlords.
std::set<ShareNum> Encoder::get_shares_placed() const {
  std::set<ShareNum> placed;
  for (const auto& [shnum, w] : landlords_) placed.insert(shnum);
  return placed;
}

void Encoder::abort() {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  if (!uploadable_) throw AssertionError("abort before set_encrypted_uploadable");
  log::msg("aborting upload", {{"facility", ENCODE_FACILITY}, {"parent", log_parent_}});
  // This just sets a flag. read_segment looks at it before and after each read and throws
  // UploadAborted, which makes run fail; start then aborts the buckets.
  aborted_ = true;
}

// --- losing a bucket ------------------------------------------------------------------

void Encoder::remove_shareholder(ShareNum shnum, const std::string& step, std::exception_ptr why) {
  log::msg(log::Format{"error while sending %(method)s to shareholder=%(shnum)d"},
           {{"method", step},
            {"shnum", shnum.value()},
            {"facility", ENCODE_FACILITY},
            {"parent", log_parent_},
            {"level", storage::is_local_fault(why) ? log::WEIRD : log::UNUSUAL}},
           why);
  // Sends of several segments can be in flight for one share, so a second failure may arrive after
  // the first has already removed the landlord. It is then logged, and the happiness is checked
  // again on unchanged maps.
  auto it = landlords_.find(shnum);
  ServerId lost{Bytes()};
  if (it == landlords_.end()) {
    log::msg(fmt::format("they weren't in our list of landlords: share {}", shnum.value()),
             {{"facility", ENCODE_FACILITY}, {"parent", log_parent_}, {"level", log::WEIRD}});
  } else {
    // The id is copied and the writer handed to its abort before the erase below, which destroys
    // the map's entry.
    const ServerId peerid = it->second->get_peerid();
    lost = peerid;
    abort_in_background(it->second);
    landlords_.erase(it);
    auto holders = servermap_.find(shnum);
    if (holders != servermap_.end()) {
      // Just this server loses the share. If the servermap names other holders of it, they still
      // count towards happiness.
      holders->second.erase(peerid);
      if (holders->second.empty()) servermap_.erase(holders);
    }
  }
  // The test uses the servermap, not the number of landlords left. With happy_ = 7, a happiness of
  // 7 goes on and 6 throws; the error leaves through landlord_call and ends the run.
  const int happiness = servers_of_happiness(servermap_);
  if (happiness < happy_) {
    std::set<ServerId> servers;
    for (const auto& [s, ids] : servermap_) servers.insert(ids.begin(), ids.end());
    throw UploadUnhappinessError(
        failure_message(static_cast<int>(servers.size()), k_, happy_, happiness) + ": " +
        lost_server_text(lost, why));
  }
  log::msg(log::Format{"but we can still continue with %(shares)s shares, we'll be happy with at "
                       "least %(happy)s"},
           {{"shares", happiness},
            {"happy", happy_},
            {"facility", ENCODE_FACILITY},
            {"parent", log_parent_}});
}

// One landlord's part of a step: its failure costs only that share, unless
// the upload is then unhappy. Once the run is over, failures of calls still
// in flight change nothing.
asio::awaitable<void> Encoder::landlord_call(std::shared_ptr<Encoder> self, ShareNum shnum,
                                             std::string step,
                                             // held by this frame until `op` is over
                                             std::shared_ptr<IStorageBucketWriter> /*writer*/,
                                             asio::awaitable<void> op) {
  std::exception_ptr failure;
  try {
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  // What remove_shareholder throws leaves this coroutine and fails the step that each_landlord is
  // waiting for. An ordinary loss ends here, and the step goes on for the other shares.
  if (failure && !self->finished_) self->remove_shareholder(shnum, step, failure);
}

// Builds one call for each current landlord and then waits for them together. The loop over
// landlords_ is over before the first await, so a failing call may erase its entry without
// upsetting the iteration. The ops passed in capture locals of the caller by reference, so the
// caller must await this before those locals go away.
template <typename Op>
asio::awaitable<void> Encoder::each_landlord(std::string step, Op op) {
  auto self = shared_from_this();
  std::vector<asio::awaitable<void>> calls;
  for (const auto& [shnum, writer] : landlords_) {
    calls.push_back(landlord_call(self, shnum, step, writer, op(shnum, writer)));
  }
  co_await util::gather_results(std::move(calls));
}

// --- segments --------------------------------------------------------------------------

asio::awaitable<Encoder::Ciphertext> Encoder::read_segment(uint64_t segnum) {
  const uint64_t wanted = segnum + 1 == num_segments_ ? tail_size_ : segment_size_;
  if (aborted_) throw UploadAborted("upload aborted");
  std::vector<Bytes> chunks = co_await uploadable_->read_encrypted(wanted, false);
  // Checked again because abort may have been called while the read was suspended.
  if (aborted_) throw UploadAborted("upload aborted");
  uint64_t got = 0;
  for (const auto& c : chunks) got += c.size();
  // Exactly what was asked, the tail included: a source that gives more or
  // less than the file's bytes must not yield a capability.
  if (got != wanted) {
    throw AssertionError(
        fmt::format("segment {} of the ciphertext gave {} bytes, not {}", segnum, got, wanted));
  }
  co_return std::make_shared<const std::vector<Bytes>>(std::move(chunks));
}

asio::awaitable<void> Encoder::hash_into_file(std::shared_ptr<Background<void>> before,
                                              Ciphertext chunks) {
  // `before` is the link for the previous segment, null for the first. Waiting for it keeps the
  // updates in file order, and passing its failure on means that settling the last link reveals a
  // failure anywhere in the chain.
  if (before) {
    if (std::exception_ptr failure = co_await settled(before)) std::rethrow_exception(failure);
  }
  // The hasher moves into the job and comes back as its result, so one thread at a time owns it.
  // In between the member is moved-from and must not be used, which is why run takes the digest
  // after the chain has settled.
  auto job = [hasher = std::move(crypttext_hasher_), chunks]() mutable {
    for (const Bytes& chunk : *chunks) hasher.update(chunk);
    return std::move(hasher);
  };
  crypttext_hasher_ = co_await util::defer_to_thread(std::move(job));
}

asio::awaitable<Encoder::Segment> Encoder::code_segment(uint64_t segnum, Ciphertext chunks) {
  const bool tail = segnum + 1 == num_segments_;
  // For a full segment this is the block size of the main codec, for the last one that of the tail
  // codec; code_pieces pads up to it.
  const uint64_t piece_size = (tail ? tail_codec_ : codec_).get_block_size();
  const auto start = Steady::now();
  // Hashing and coding run on the CPU pool, so that the loop stays free for
  // the sends: first the segment hash and the coding at once, then the n
  // block hashes at once. The pieces are allocated here, on the loop:
  // buffers allocated on pool threads and freed on the loop stay held in
  // the threads' heaps.
  auto work = std::make_shared<SegmentWork>();
  work->chunks = std::move(chunks);
  work->pieces.resize(static_cast<size_t>(k_));
  for (auto& piece : work->pieces) piece.reserve(static_cast<size_t>(piece_size));
  work->piece_size = static_cast<size_t>(piece_size);
  work->n = n_;
  std::vector<std::function<void()>> jobs;
  // Both jobs read the chunks, but this one writes segment_hash alone while the other uses the
  // pieces and blocks, so they need no lock.
  jobs.emplace_back([work] {
    auto hasher = util::crypttext_segment_hasher();
    for (const Bytes& chunk : *work->chunks) hasher.update(chunk);
    work->segment_hash = hasher.digest();
  });
  jobs.emplace_back([work] { code_pieces(*work); });
  co_await on_pool(std::move(jobs));
  // The ciphertext is no longer needed here. Dropping this reference lets its memory go as soon as
  // the whole-file hash has finished with it too.
  work->chunks.reset();
  // Sized before the jobs start, so that each writes an element of its own and the vector does not
  // move under them.
  work->block_hashes.resize(work->blocks.size());
  jobs.clear();
  for (size_t i = 0; i < work->blocks.size(); ++i) {
    jobs.emplace_back([work, i] { work->block_hashes[i] = util::block_hash(work->blocks[i]); });
  }
  co_await on_pool(std::move(jobs));
  // This is elapsed time, waits for the pool included. Segments are coded side by side, so the sum
  // can exceed the time that passed on the clock.
  times_["cumulative_encoding"] += since(start);
  Segment segment;
  segment.segment_hash = std::move(work->segment_hash);
  segment.blocks = std::move(work->blocks);
  segment.block_hashes = std::move(work->block_hashes);
  for (int i = 0; i < n_; ++i) segment.sharenums.push_back(i);
  co_return segment;
}

// Records the hashes of one segment's blocks and sends each landlord its block. Several of these
// run at once for successive segments.
asio::awaitable<void> Encoder::send_segment(uint64_t segnum, Segment segment) {
  const auto start = Steady::now();
  std::map<ShareNum, Bytes> blocks;
  for (size_t i = 0; i < segment.blocks.size(); ++i) {
    blocks.emplace(ShareNum(segment.sharenums[i]), std::move(segment.blocks[i]));
  }
  // Checked for the whole set up front, so that a mismatch is found before any block of this
  // segment goes out.
  for (const auto& [shnum, w] : landlords_) {
    if (!blocks.contains(shnum)) {
      throw AssertionError(fmt::format("share {} has a landlord but no block", shnum.value()));
    }
  }
  set_status(fmt::format("Sending segment {} of {}", segnum + 1, num_segments_));
  set_encode_and_push_progress(segnum);
  // Every share's block hash is kept, landlord or not, so that the trees
  // cover all N shares.
  for (size_t i = 0; i < segment.sharenums.size(); ++i) {
    // The position in each list is the segment number, as the block trees need. That holds because
    // run starts the sends in segment order and nothing above suspends; an await added before this
    // point could let overlapping sends mix the order.
    block_hashes_.at(static_cast<size_t>(segment.sharenums[i]))
        .push_back(std::move(segment.block_hashes[i]));
  }
  co_await each_landlord(fmt::format("segnum={}", segnum),
                         [&blocks, segnum](ShareNum shnum, const auto& writer) {
                           // Each share occurs once among the landlords, so its block is moved out
                           // of the map no more than once.
                           return writer->put_block(segnum, std::move(blocks.at(shnum)));
                         });
  // The log counts whole segments, so a short tail is rounded up: the last message for 1000 bytes
  // in segments of 300 says 1200 / 1200.
  log::msg(fmt::format("{} uploaded {} / {} bytes ({}%) of your file.", to_string(),
                       segment_size_ * (segnum + 1), segment_size_ * num_segments_,
                       100 * (segnum + 1) / num_segments_),
           {{"facility", ENCODE_FACILITY}, {"parent", log_parent_}, {"level", log::NOISY}});
  times_["cumulative_sending"] += since(start);
}

// --- the run ---------------------------------------------------------------------------

asio::awaitable<URIPtr> Encoder::start() {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  if (!uploadable_) throw AssertionError("start before set_encrypted_uploadable");
  auto action = platform::structlog::Action::start("immutable:encode:start", {}, action_);
  // Background work and bucket aborts are spawned on this executor, so it has to be set before run
  // begins.
  ex_ = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  URIPtr cap;
  try {
    cap = co_await run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    action.finish();
    co_return cap;
  }
  // Set before the buckets are aborted, so that calls still in flight which now fail are ignored
  // by landlord_call.
  finished_ = true;
  log::msg("upload failed",
           {{"facility", ENCODE_FACILITY}, {"parent", log_parent_}, {"level", log::UNUSUAL}},
           failure);
  set_status("Failed");
  abort_landlords();
  action.finish(failure);
  std::rethrow_exception(failure);
}

// Nobody waits for this abort, and its failure goes to the log handler. The writer is a parameter
// of the coroutine, which keeps it alive after its landlord entry is erased.
void Encoder::abort_in_background(std::shared_ptr<IStorageBucketWriter> writer) {
  auto abort = [](std::shared_ptr<IStorageBucketWriter> w) -> asio::awaitable<void> {
    co_await w->abort();
  };
  asio::co_spawn(ex_, abort(std::move(writer)), util::log_unhandled);
}

void Encoder::abort_landlords() {
  for (auto& [shnum, writer] : landlords_) abort_in_background(writer);
  landlords_.clear();
}

asio::awaitable<URIPtr> Encoder::run() {
  const auto start = Steady::now();
  times_.clear();
  times_["cumulative_encoding"] = 0.0;
  times_["cumulative_sending"] = 0.0;
  crypttext_hasher_ = util::crypttext_hasher();
  segment_hashes_.clear();
  // One empty list for each of the n shares; send_segment appends one hash to each per segment.
  block_hashes_.assign(static_cast<size_t>(n_), {});
  finished_ = false;
  co_await util::later_turn();

  set_status("Starting shareholders");
  // The headers are awaited for the landlords as a group before the first block is sent.
  co_await each_landlord("start", [](ShareNum, const auto& w) { return w->put_header(); });

  // While the sends of segment i are under way, those of the segments
  // before it may be too (up to kSendsAhead in all: a write proxy sends a
  // batch while the next one fills, one write at a time), and the next
  // kCodingAhead segments are coded, each as soon as it has been read (in
  // order, on the loop); the whole-file hash follows the reads on a chain
  // of its own. So the CPU pool, the loop and every server work at once,
  // and memory holds a few segments and two batches per bucket. The coding
  // and the hash are over before the run ends; sends still under way when
  // it fails hold the encoder, as a landlord call does.
  constexpr size_t kCodingAhead = 2;
  constexpr size_t kSendsAhead = 3;
  std::deque<std::shared_ptr<Background<Segment>>> coding;
  std::shared_ptr<Background<void>> hashing;
  std::deque<std::shared_ptr<Background<void>>> sending;  // in segment order
  std::exception_ptr failure;
  // The frame of a send holds the encoder (its captures would not).
  auto send = [](std::shared_ptr<Encoder> self, uint64_t segnum,
                 Segment segment) -> asio::awaitable<void> {
    co_await self->send_segment(segnum, std::move(segment));
  };
  // Collects the sends that are over, and waits for the oldest while
  // `room` more would be too many; the first failure, which does not wait
  // for the sends before it.
  auto collect = [&](size_t room) -> asio::awaitable<std::exception_ptr> {
    // Looks through the later sends too, so that a failure there is not hidden behind an older
    // send that is still waiting.
    for (const auto& s : sending)
      if (s->done.fired() && s->failure) co_return s->failure;
    // With three sends in flight and none over, collect(1) sees 3 + 1 > 3 and waits for the
    // oldest, then stops at 2 + 1. collect(kSendsAhead) exceeds the limit while a single send is
    // left, and so drains the queue.
    while (!sending.empty() &&
           (sending.front()->done.fired() || sending.size() + room > kSendsAhead)) {
      std::exception_ptr f = co_await settled(sending.front());
      sending.pop_front();
      if (f) co_return f;
    }
    co_return nullptr;
  };
  uint64_t next_read = 0;
  auto read_ahead = [&]() -> asio::awaitable<void> {
    // Tops up the coding queue, one read at a time. A failure is stored, not thrown, because run
    // must still settle the work already started.
    while (!failure && coding.size() < kCodingAhead && next_read < num_segments_) {
      try {
        Ciphertext chunks = co_await read_segment(next_read);
        // The previous end of the chain is passed in before `hashing` is replaced by the new link.
        // Coding does not wait for this hash.
        hashing = in_background(ex_, hash_into_file(hashing, chunks));
        coding.push_back(in_background(ex_, code_segment(next_read, std::move(chunks))));
        ++next_read;
      } catch (...) {
        failure = std::current_exception();
      }
    }
  };
  co_await read_ahead();
  for (uint64_t segnum = 0; segnum < num_segments_ && !failure; ++segnum) {
    // The queue cannot be empty here: without a failure, read_ahead leaves at least one segment in
    // it while any remain to be sent.
    auto next = coding.front();
    coding.pop_front();
    failure = co_await settled(next);
    // Waits for a free place among the sends before starting another. This is what limits the
    // blocks held in memory when the servers are slower than the coding.
    if (!failure) failure = co_await collect(1);
    if (failure) break;
    // Copied before the segment is moved into its send below. The loop follows segment order, so
    // the leaves of the ciphertext tree do as well.
    segment_hashes_.push_back(next->value->segment_hash);
    sending.push_back(
        in_background(ex_, send(shared_from_this(), segnum, std::move(*next->value))));
    // Refills after the send has been started, so that reading and coding go on while the servers
    // are busy.
    co_await read_ahead();
    co_await util::later_turn();
  }
  // Also done after a failure: code_segment and hash_into_file use this encoder without holding
  // it, so they must be over before run returns. The first failure is the one kept.
  for (auto& c : coding) {
    std::exception_ptr f = co_await settled(c);
    if (!failure) failure = f;
  }
  if (!failure) failure = co_await collect(kSendsAhead);
  // Null if the very first read failed, as no link was started then.
  if (hashing) {
    std::exception_ptr f = co_await settled(hashing);
    if (!failure) failure = f;
  }
  if (failure) std::rethrow_exception(failure);

  const auto hashes_start = Steady::now();
  set_status("Finishing hashes");
  set_encode_and_push_progress(std::nullopt, 0.0);
  // The chain has settled without failure at this point, so the hasher is back in its member and
  // has seen the whole ciphertext.
  ueb_data_["crypttext_hash"] = crypttext_hasher_.digest();
  uploadable_->close();

  // Must come before the extension is sent, since it stores the two root hashes that the extension
  // contains.
  co_await send_hash_trees();

  co_await send_uri_extension_and_close();

  set_status("Finished");
  set_encode_and_push_progress(std::nullopt, 1.0);
  finished_ = true;
  times_["hashes_and_close"] = since(hashes_start);
  times_["total_encode_and_push"] = since(start);
  // The cap carries the hash of the URI extension and so commits to the root hashes inside it.
  URIPtr cap = std::make_shared<CHKFileVerifierURI>(
      *storage_index_, ueb_hash_, static_cast<uint64_t>(k_), static_cast<uint64_t>(n_), file_size_);
  co_return cap;
}

asio::awaitable<void> Encoder::send_hash_trees() {
  set_status("Sending Crypttext Hash Tree");
  set_encode_and_push_progress(std::nullopt, 0.3);
  // Its leaves are the segment hashes in file order; each landlord gets the whole tree.
  HashTree crypttext_tree(segment_hashes_);
  ueb_data_["crypttext_root_hash"] = crypttext_tree.root();
  co_await each_landlord("put_crypttext_hashes", [&crypttext_tree](ShareNum, const auto& w) {
    return w->put_crypttext_hashes(crypttext_tree.nodes());
  });

  set_status("Sending Subshare Hash Trees");
  set_encode_and_push_progress(std::nullopt, 0.4);
  std::vector<Bytes> block_roots;
  std::map<ShareNum, std::vector<Bytes>> block_trees;
  for (int i = 0; i < n_; ++i) {
    HashTree t(block_hashes_[static_cast<size_t>(i)]);
    block_roots.push_back(t.root());
    // The roots are needed for all n shares, but the full node lists just for those still having a
    // landlord. Landlords are removed and not added during a run, so the lookup by share number
    // below finds its entry.
    if (landlords_.contains(ShareNum(i))) block_trees.emplace(ShareNum(i), t.nodes());
  }
  co_await each_landlord("put_block_hashes", [&block_trees](ShareNum shnum, const auto& w) {
    return w->put_block_hashes(block_trees.at(shnum));
  });

  set_status("Sending Share Hash Trees");
  set_encode_and_push_progress(std::nullopt, 0.6);
  // Leaf i is the root of share i's block tree, so the roots must be in share order, shares
  // without a landlord included.
  HashTree share_tree(block_roots);
  ueb_data_["share_root_hash"] = share_tree.root();
  co_await each_landlord("put_share_hashes", [&share_tree](ShareNum shnum, const auto& w) {
    // A share does not get the whole tree, just the nodes that needed_hashes names for its own
    // leaf, each paired with its index in the tree.
    ShareHashes chain;
    for (size_t i : share_tree.needed_hashes(static_cast<size_t>(shnum.value()), true)) {
      chain.emplace_back(static_cast<int>(i), share_tree[i]);
    }
    return w->put_share_hashes(std::move(chain));
  });
}

asio::awaitable<void> Encoder::send_uri_extension_and_close() {
  set_status("Sending URI Extensions");
  set_encode_and_push_progress(std::nullopt, 0.8);
  // Packed once, after the last of the eleven keys was set. The same bytes are hashed for the cap
  // and sent to the servers, so the two agree.
  const Bytes ueb = pack_extension(ueb_data_);
  {
    std::vector<std::string> shown;
    for (const auto& [key, value] : ueb_data_) {
      std::string v;
      if (const auto* b = std::get_if<Bytes>(&value)) {
        // Hash values are logged in encoded text form, other byte strings through repr.
        v = key.ends_with("hash") ? to_text(util::b2a(*b)) : repr(*b);
      } else {
        v = std::to_string(std::get<uint64_t>(value));
      }
      shown.push_back(repr(key) + ": " + v);
    }
    log::msg(fmt::format("uri_extension_data is {{{}}}", fmt::join(shown, ", ")),
             {{"facility", ENCODE_FACILITY}, {"parent", log_parent_}, {"level", log::NOISY}});
  }
  ueb_hash_ = util::uri_extension_hash(ueb);
  co_await each_landlord("put_uri_extension",
                         [&ueb](ShareNum, const auto& w) { return w->put_uri_extension(ueb); });

  set_status("Closing Shareholders");
  set_encode_and_push_progress(std::nullopt, 0.9);
  // Closing comes last, after the other writes of the step before have been awaited. A failed
  // close counts as a lost share and can still make the upload unhappy.
  co_await each_landlord("close", [](ShareNum, const auto& w) { return w->close(); });
}

}  // namespace orvanta::immutable
