#include "orvanta/immutable/encode.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvanta/hashtree.h"
#include "orvanta/immutable/upload_status.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/storage/common.h"
#include "platform/structlog/action.h"

namespace orvanta::immutable {

namespace asio = boost::asio;

namespace {

constexpr const char* FACILITY = "quarn.encoder";

using storage::since;
using storage::Steady;

uint64_t div_ceil(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

std::string codec_params_text(uint64_t size, int k, int n) {
  return fmt::format("{}-{}-{}", size, k, n);
}

// The eleven keys of the URI extension block.
const std::set<std::string>& ueb_keys() {
  static const std::set<std::string> keys = {
      "codec_name",   "codec_params",  "tail_codec_params", "size",
      "segment_size", "num_segments",  "needed_shares",     "total_shares",
      "crypttext_hash", "crypttext_root_hash", "share_root_hash"};
  return keys;
}

}  // namespace

struct Encoder::Segment {
  std::vector<Bytes> blocks;
  std::vector<int> sharenums;
  std::vector<Bytes> block_hashes;  // of blocks[i]
};

namespace {

// What a pool thread makes of one segment's ciphertext.
struct CodedSegment {
  Bytes segment_hash;
  std::vector<Bytes> blocks;
  std::vector<Bytes> block_hashes;
  std::optional<util::SHA256dHasher> file_hasher;  // fed with the segment
};

// Hashes the ciphertext into its segment hash and the whole-file hasher,
// cuts it into k zero-padded pieces, codes them into n blocks and hashes
// each block: one pass over the bytes per step, off the loop.
// `pieces`: k empty buffers with room for `piece_size` bytes each.
CodedSegment code_segment(std::vector<Bytes> chunks, util::SHA256dHasher file_hasher,
                          std::vector<Bytes> pieces, int n, size_t piece_size) {
  CodedSegment c;
  const int k = static_cast<int>(pieces.size());
  auto segment_hasher = util::crypttext_segment_hasher();
  size_t p = 0;
  for (const Bytes& chunk : chunks) {
    segment_hasher.update(chunk);
    file_hasher.update(chunk);
    size_t at = 0;
    while (at < chunk.size()) {
      const size_t take = std::min(chunk.size() - at, piece_size - pieces[p].size());
      pieces[p].append(chunk.view().substr(at, take));
      at += take;
      if (pieces[p].size() == piece_size) ++p;
    }
  }
  chunks.clear();
  for (auto& piece : pieces) piece.resize(piece_size, 0);  // the tail's padding
  c.segment_hash = segment_hasher.digest();
  std::vector<int> sharenums(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) sharenums[static_cast<size_t>(i)] = i;
  c.blocks = erasure_encode(k, n, std::move(pieces), sharenums);
  c.block_hashes.reserve(c.blocks.size());
  for (const Bytes& block : c.blocks) c.block_hashes.push_back(util::block_hash(block));
  c.file_hasher.emplace(std::move(file_hasher));
  return c;
}

}  // namespace

Encoder::Encoder(log::MessageId log_parent, std::shared_ptr<UploadStatus> status,
                 const platform::structlog::Action* action)
    : log_parent_(log_parent), status_(std::move(status)), action_(action) {
  log_parent_ = log::msg("creating Encoder " + to_string(),
                         {{"facility", FACILITY}, {"parent", log_parent_}});
}

Encoder::~Encoder() = default;

std::string Encoder::to_string() const {
  if (!storage_index_) return "<Encoder for unknown storage index>";
  return "<Encoder for " + to_text(util::si_b2a(storage_index_->view())).substr(0, 5) + ">";
}

void Encoder::set_status(const std::string& text) {
  if (status_) status_->set_status(text);
}

void Encoder::set_encode_and_push_progress(std::optional<uint64_t> sent_segments, double extra) {
  if (!status_) return;
  const double sent = static_cast<double>(sent_segments.value_or(num_segments_));
  status_->set_progress(2, (sent + extra) / static_cast<double>(num_segments_ + 1));
}

asio::awaitable<void> Encoder::set_encrypted_uploadable(
    std::shared_ptr<IEncryptedUploadable> uploadable) {
  auto action = platform::structlog::Action::start("immutable:encode:set-encrypted-uploadable",
                                                   {}, action_);
  uploadable_ = std::move(uploadable);
  file_size_ = co_await uploadable_->get_size();
  EncodingParameters p = co_await uploadable_->get_all_encoding_parameters();
  if (file_size_ == 0) throw AssertionError("the encoder needs at least one byte");
  if (p.k < 1 || p.segment_size == 0 || p.segment_size % static_cast<uint64_t>(p.k) != 0) {
    throw AssertionError(fmt::format("segment size {} is not a multiple of k {}", p.segment_size,
                                     p.k));
  }
  k_ = p.k;
  happy_ = p.happy;
  n_ = p.n;
  segment_size_ = p.segment_size;
  num_segments_ = div_ceil(file_size_, segment_size_);
  share_size_ = div_ceil(file_size_, static_cast<uint64_t>(k_));
  codec_.set_params(segment_size_, k_, n_);
  tail_size_ = file_size_ % segment_size_;
  if (tail_size_ == 0) tail_size_ = segment_size_;
  const uint64_t padded_tail = div_ceil(tail_size_, static_cast<uint64_t>(k_)) * k_;
  tail_codec_.set_params(padded_tail, k_, n_);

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
  if (name == "block_size") return codec_.get_block_size();
  if (name == "share_size") return share_size_;
  if (name == "serialized_params") return codec_params_text(segment_size_, k_, n_);
  throw KeyError(fmt::format("unknown parameter name '{}'", name));
}

uint64_t Encoder::get_uri_extension_size() const {
  ExtensionMap data = ueb_data_;
  for (const char* key : {"crypttext_hash", "crypttext_root_hash", "share_root_hash"}) {
    data[key] = Bytes(32, 0);
  }
  std::set<std::string> keys;
  for (const auto& [key, value] : data) keys.insert(key);
  if (keys != ueb_keys()) {
    throw AssertionError(fmt::format("URI extension keys {} are not the eleven expected",
                                     fmt::join(keys, ",")));
  }
  return pack_extension(data).size();
}

void Encoder::set_shareholders(std::map<ShareNum, std::shared_ptr<IStorageBucketWriter>> landlords,
                               std::map<ShareNum, std::set<Bytes>> servermap) {
  for (const auto& [shnum, writer] : landlords) {
    if (!writer) {
      throw TypeError(
          fmt::format("landlord {} must provide IStorageBucketWriter", shnum.value()));
    }
  }
  landlords_ = std::move(landlords);
  servermap_ = std::move(servermap);
}

std::set<ShareNum> Encoder::get_shares_placed() const {
  std::set<ShareNum> placed;
  for (const auto& [shnum, w] : landlords_) placed.insert(shnum);
  return placed;
}

void Encoder::abort() {
  if (!uploadable_) throw AssertionError("abort before set_encrypted_uploadable");
  log::msg("aborting upload", {{"facility", FACILITY}, {"parent", log_parent_}});
  aborted_ = true;
}

// --- losing a bucket ------------------------------------------------------------------

void Encoder::remove_shareholder(ShareNum shnum, const std::string& step, std::exception_ptr why) {
  log::msg(log::Format{"error while sending %(method)s to shareholder=%(shnum)d"},
           {{"method", step},
            {"shnum", shnum.value()},
            {"facility", FACILITY},
            {"parent", log_parent_},
            {"level", log::UNUSUAL}},
           why);
  auto it = landlords_.find(shnum);
  if (it == landlords_.end()) {
    log::msg(fmt::format("they weren't in our list of landlords: share {}", shnum.value()),
             {{"facility", FACILITY}, {"parent", log_parent_}, {"level", log::WEIRD}});
  } else {
    const Bytes peerid = it->second->get_peerid();
    abort_in_background(it->second);
    landlords_.erase(it);
    auto holders = servermap_.find(shnum);
    if (holders != servermap_.end()) {
      holders->second.erase(peerid);
      if (holders->second.empty()) servermap_.erase(holders);
    }
  }
  const int happiness = servers_of_happiness(servermap_);
  if (happiness < happy_) {
    std::set<Bytes> servers;
    for (const auto& [s, ids] : servermap_) servers.insert(ids.begin(), ids.end());
    std::string reason;
    try {
      std::rethrow_exception(why);
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
      reason = "unknown failure";
    }
    throw UploadUnhappinessError(
        failure_message(static_cast<int>(servers.size()), k_, happy_, happiness) + ": " + reason);
  }
  log::msg(log::Format{"but we can still continue with %(shares)s shares, we'll be happy with at "
                       "least %(happy)s"},
           {{"shares", happiness}, {"happy", happy_}, {"facility", FACILITY},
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
  if (failure && !self->finished_) self->remove_shareholder(shnum, step, failure);
}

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

asio::awaitable<Encoder::Segment> Encoder::encode_segment(uint64_t segnum) {
  const bool tail = segnum + 1 == num_segments_;
  CRSEncoder& codec = tail ? tail_codec_ : codec_;
  const uint64_t piece_size = codec.get_block_size();
  const uint64_t wanted = tail ? tail_size_ : segment_size_;
  if (aborted_) throw UploadAborted("upload aborted");
  std::vector<Bytes> chunks = co_await uploadable_->read_encrypted(wanted, false);
  if (aborted_) throw UploadAborted("upload aborted");
  const auto start = Steady::now();
  uint64_t got = 0;
  for (const auto& c : chunks) got += c.size();
  // Exactly what was asked, the tail included: a source that gives more or
  // less than the file's bytes must not yield a capability.
  if (got != wanted) {
    throw AssertionError(
        fmt::format("segment {} of the ciphertext gave {} bytes, not {}", segnum, got, wanted));
  }
  // Hashing and coding run on the CPU pool, so that the loop stays free for
  // the sends. The whole-file hasher goes with the job and comes back fed
  // (segments are coded one at a time, in order). The pieces are allocated
  // here, on the loop: buffers allocated on pool threads and freed on the
  // loop stay held in the threads' heaps.
  std::vector<Bytes> pieces(static_cast<size_t>(k_));
  for (auto& piece : pieces) piece.reserve(static_cast<size_t>(piece_size));
  auto job = [chunks = std::move(chunks), hasher = std::move(crypttext_hasher_),
              pieces = std::move(pieces), n = n_, piece_size]() mutable {
    return code_segment(std::move(chunks), std::move(hasher), std::move(pieces), n,
                        static_cast<size_t>(piece_size));
  };
  CodedSegment coded = co_await util::defer_to_thread(std::move(job));
  crypttext_hasher_ = std::move(*coded.file_hasher);
  segment_hashes_.push_back(std::move(coded.segment_hash));
  times_["cumulative_encoding"] += since(start);
  Segment segment;
  segment.blocks = std::move(coded.blocks);
  segment.block_hashes = std::move(coded.block_hashes);
  for (int i = 0; i < n_; ++i) segment.sharenums.push_back(i);
  co_return segment;
}

asio::awaitable<void> Encoder::send_segment(uint64_t segnum, Segment segment) {
  const auto start = Steady::now();
  std::map<ShareNum, Bytes> blocks;
  for (size_t i = 0; i < segment.blocks.size(); ++i) {
    blocks.emplace(ShareNum(segment.sharenums[i]), std::move(segment.blocks[i]));
  }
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
    block_hashes_.at(static_cast<size_t>(segment.sharenums[i]))
        .push_back(std::move(segment.block_hashes[i]));
  }
  co_await each_landlord(fmt::format("segnum={}", segnum),
                         [&blocks, segnum](ShareNum shnum, const auto& writer) {
                           return writer->put_block(segnum, std::move(blocks.at(shnum)));
                         });
  log::msg(fmt::format("{} uploaded {} / {} bytes ({}%) of your file.", to_string(),
                       segment_size_ * (segnum + 1), segment_size_ * num_segments_,
                       100 * (segnum + 1) / num_segments_),
           {{"facility", FACILITY}, {"parent", log_parent_}, {"level", log::NOISY}});
  times_["cumulative_sending"] += since(start);
}

// --- the run ---------------------------------------------------------------------------

asio::awaitable<URIPtr> Encoder::start() {
  if (!uploadable_) throw AssertionError("start before set_encrypted_uploadable");
  auto action = platform::structlog::Action::start("immutable:encode:start", {}, action_);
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
  finished_ = true;
  log::msg("upload failed", {{"facility", FACILITY}, {"parent", log_parent_},
                             {"level", log::UNUSUAL}}, failure);
  set_status("Failed");
  abort_landlords();
  action.finish(failure);
  std::rethrow_exception(failure);
}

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
  block_hashes_.assign(static_cast<size_t>(n_), {});
  finished_ = false;
  co_await util::later_turn();

  set_status("Starting shareholders");
  co_await each_landlord("start", [](ShareNum, const auto& w) { return w->put_header(); });

  for (uint64_t segnum = 0; segnum < num_segments_; ++segnum) {
    Segment segment = co_await encode_segment(segnum);
    co_await send_segment(segnum, std::move(segment));
    co_await util::later_turn();
  }

  const auto hashes_start = Steady::now();
  set_status("Finishing hashes");
  set_encode_and_push_progress(std::nullopt, 0.0);
  ueb_data_["crypttext_hash"] = crypttext_hasher_.digest();
  uploadable_->close();

  co_await send_hash_trees();

  co_await send_uri_extension_and_close();

  set_status("Finished");
  set_encode_and_push_progress(std::nullopt, 1.0);
  finished_ = true;
  times_["hashes_and_close"] = since(hashes_start);
  times_["total_encode_and_push"] = since(start);
  URIPtr cap = std::make_shared<CHKFileVerifierURI>(storage_index_->bytes(), ueb_hash_,
                                                    static_cast<uint64_t>(k_),
                                                    static_cast<uint64_t>(n_), file_size_);
  co_return cap;
}

asio::awaitable<void> Encoder::send_hash_trees() {
  set_status("Sending Crypttext Hash Tree");
  set_encode_and_push_progress(std::nullopt, 0.3);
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
    if (landlords_.contains(ShareNum(i))) block_trees.emplace(ShareNum(i), t.nodes());
  }
  co_await each_landlord("put_block_hashes", [&block_trees](ShareNum shnum, const auto& w) {
    return w->put_block_hashes(block_trees.at(shnum));
  });

  set_status("Sending Share Hash Trees");
  set_encode_and_push_progress(std::nullopt, 0.6);
  HashTree share_tree(block_roots);
  ueb_data_["share_root_hash"] = share_tree.root();
  co_await each_landlord("put_share_hashes", [&share_tree](ShareNum shnum, const auto& w) {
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
  const Bytes ueb = pack_extension(ueb_data_);
  {
    std::vector<std::string> shown;
    for (const auto& [key, value] : ueb_data_) {
      std::string v;
      if (const auto* b = std::get_if<Bytes>(&value)) {
        v = key.ends_with("hash") ? to_text(util::b2a(*b)) : repr(*b);
      } else {
        v = std::to_string(std::get<uint64_t>(value));
      }
      shown.push_back(repr(key) + ": " + v);
    }
    log::msg(fmt::format("uri_extension_data is {{{}}}", fmt::join(shown, ", ")),
             {{"facility", FACILITY}, {"parent", log_parent_}, {"level", log::NOISY}});
  }
  ueb_hash_ = util::uri_extension_hash(ueb);
  co_await each_landlord("put_uri_extension",
                         [&ueb](ShareNum, const auto& w) { return w->put_uri_extension(ueb); });

  set_status("Closing Shareholders");
  set_encode_and_push_progress(std::nullopt, 0.9);
  co_await each_landlord("close", [](ShareNum, const auto& w) { return w->close(); });
}

}  // namespace orvanta::immutable
