#include "orvanta/mutable/retrieve.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <span>

#include "orvanta/codec.h"
#include "orvanta/crypto/aes.h"
#include "orvanta/errors.h"
#include "orvanta/mutable/keys.h"
#include "orvanta/mutable/share_failure.h"
#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/log.h"
#include "platform/rpc/errors.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::mutable_ {

namespace asio = boost::asio;

namespace {
constexpr const char* RETRIEVE_FACILITY = "quarn.mutable.retrieve";
// How many segments' blocks are read (and hashed) ahead of the one being
// processed: each read waits mostly on its round trip.
constexpr uint64_t READ_AHEAD_SEGMENTS = 8;
std::atomic<int> next_retrieve_counter{0};

// Runs a change of a hash tree; hashes that do not fit become a
// CorruptShareError of the share they came from.
template <typename F>
void check_hashes(const std::string& server, int shnum, const std::string& what, F change) {
  try {
    change();
  } catch (const BadHashError& e) {
    throw CorruptShareError(server, shnum, what + e.what());
  } catch (const IndexError& e) {
    throw CorruptShareError(server, shnum, what + e.what());
  }
}

// Joins k blocks of one segment (erasure-decoding them unless they are the
// k primary ones, which are the segment itself), keeps `keep` bytes and
// decrypts them with `key`, adding the seconds each step took.
Bytes decode_and_decrypt(int k, int n, const std::vector<int>& nums,
                         const std::vector<BytesView>& blocks, uint64_t keep, const Bytes& key,
                         double& decode_seconds, double& decrypt_seconds) {
  const double t0 = steady_now();
  const auto ku = static_cast<size_t>(k);
  Bytes joined;
  std::vector<int> sorted = nums;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.back() == k - 1 && std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) {
    std::vector<BytesView> order(ku);
    for (size_t i = 0; i < ku; ++i) order[static_cast<size_t>(nums[i])] = blocks[i];
    joined.reserve(ku * blocks[0].size());
    for (BytesView b : order) joined.append(b);
  } else {
    std::vector<Bytes> pieces;
    for (size_t i = 0; i < ku; ++i) pieces.emplace_back(blocks[i]);
    auto decoded = erasure_decode(k, n, std::move(pieces), nums);
    joined.reserve(decoded.empty() ? 0 : decoded.size() * decoded.front().size());
    for (auto& piece : decoded) joined.append(piece);
  }
  joined.resize(static_cast<size_t>(keep));
  const double t1 = steady_now();
  decode_seconds += t1 - t0;
  auto dec = crypto::aes::create_decryptor(key);
  crypto::aes::decrypt_into(dec, joined, std::span<uint8_t>(joined.udata(), joined.size()));
  decrypt_seconds += steady_now() - t1;
  return joined;
}
}  // namespace

// --- RetrieveStatus --------------------------------------------------------------

RetrieveStatus::RetrieveStatus(double started)
    : OperationStatusFields(next_retrieve_counter++, started) {}

// --- Retrieve ----------------------------------------------------------------------

// One (share number, server) of the version and its read proxy.
struct Retrieve::Reader {
  ServerPtr server;
  int shnum = 0;
  std::shared_ptr<MDMFSlotReadProxy> proxy;  // null when the server had no connection
};

std::shared_ptr<Retrieve> Retrieve::create(std::shared_ptr<MutableFileNode> node,
                                           std::shared_ptr<IStorageBroker> broker,
                                           std::shared_ptr<ServerMap> servermap, Verinfo verinfo,
                                           bool fetch_privkey, bool verify) {
  return std::make_shared<Retrieve>(Private{}, std::move(node), std::move(broker),
                                    std::move(servermap), std::move(verinfo), fetch_privkey,
                                    verify);
}

Retrieve::Retrieve(Private, std::shared_ptr<MutableFileNode> node,
                   std::shared_ptr<IStorageBroker> /*broker*/, std::shared_ptr<ServerMap> servermap,
                   Verinfo verinfo, bool fetch_privkey, bool verify)
    : node_(std::move(node)),
      map_(std::move(servermap)),
      verinfo_(std::move(verinfo)),
      clock_(node_->clock()),
      status_(std::make_shared<RetrieveStatus>(clock_.now())),
      verify_(verify),
      need_privkey_(verify || (fetch_privkey && !node_->get_privkey())) {
  status_->set_storage_index(node_->get_storage_index());
  status_->set_encoding(verinfo_.k, verinfo_.n);
  status_->set_size(verinfo_.datalength);
}

boost::asio::awaitable<ConsumerPtr> Retrieve::download(ConsumerPtr consumer, uint64_t offset,
                                                       std::optional<uint64_t> size) {
  if (verify_) throw AssertionError("a verifying retrieve writes to no consumer");
  if (!consumer) throw AssertionError("download needs a consumer");
  auto self = shared_from_this();
  consumer_ = std::move(consumer);
  co_await run(self, offset, size);
  co_return consumer_;
}

boost::asio::awaitable<BadShares> Retrieve::verify() {
  if (!verify_) throw AssertionError("verify() of a retrieve not made to verify");
  auto self = shared_from_this();
  co_await run(self, 0, verinfo_.datalength);
  co_return bad_shares_;
}

boost::asio::awaitable<void> Retrieve::run(std::shared_ptr<Retrieve> self, uint64_t offset,
                                           std::optional<uint64_t> size) {
  if (self->started_) throw AssertionError("a retrieve runs once");
  self->started_ = true;
  const uint64_t length = self->verinfo_.datalength;
  // Size 0 reads nothing from anywhere; size absent reads to the end.
  const bool inside =
      size ? *size == 0 || (offset < length && *size <= length - offset) : offset <= length;
  if (!inside)
    throw AssertionError("range [" + std::to_string(offset) + ", +" +
                         std::to_string(size.value_or(0)) + ") outside a file of " +
                         std::to_string(length) + " bytes");
  const uint64_t want = size.value_or(length - offset);
  self->started_at_ = self->clock_.now();
  if (self->consumer_) self->consumer_->registerProducer(self, true);
  std::exception_ptr failure;
  try {
    if (want > 0) {
      self->setup_encoding(offset, want);
      self->setup_readers();
      co_await self->loop();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  const double elapsed = self->clock_.now() - self->started_at_;
  self->status_->set_total_time(elapsed);
  self->status_->set_fetch_time(elapsed);
  self->status_->set_active(false);
  if (failure) {
    self->status_->set_status("Failed");
    // The consumer may hold this producer: let go of it, so that the two
    // do not keep each other.
    self->consumer_.reset();
    co_await util::later_turn();
    std::rethrow_exception(failure);
  }
  self->status_->set_status("Finished");
  self->status_->set_progress(1.0);
  // From the version, not the read: an empty read sets up no encoding.
  self->node_->set_encoding(self->verinfo_.k, self->verinfo_.n);
  co_await util::later_turn();
  if (self->consumer_) self->consumer_->unregisterProducer();
}

void Retrieve::setup_encoding(uint64_t offset, uint64_t size) {
  k_ = verinfo_.k;
  n_ = verinfo_.n;
  format_ = verinfo_.salt ? SDMF_FORMAT : MDMF_FORMAT;
  segsize_ = verinfo_.segsize;
  datalength_ = verinfo_.datalength;
  const auto k = static_cast<uint64_t>(k_);
  num_segments_ = segsize_ && datalength_ ? (datalength_ + segsize_ - 1) / segsize_ : 0;
  tail_data_size_ = segsize_ ? datalength_ % segsize_ : 0;
  if (tail_data_size_ == 0) tail_data_size_ = segsize_;
  tail_segsize_ = k ? (tail_data_size_ + k - 1) / k * k : tail_data_size_;
  offset_ = offset;
  size_ = size;
  if (segsize_) {
    start_segment_ = offset / segsize_;
    last_segment_ = (offset + size - 1) / segsize_;
  }
  current_segment_ = start_segment_;
}

void Retrieve::setup_readers() {
  status_->set_status("Retrieving Shares");
  const StorageIndex& si = node_->get_storage_index();
  for (const auto& [key, v] : map_->get_known_shares()) {
    if (v.first != verinfo_) continue;
    const auto& [server, shnum] = key;
    auto r = std::make_shared<Reader>();
    r->server = server;
    r->shnum = shnum;
    auto cached = map_->proxies().find({verinfo_, server->get_serverid(), si, shnum});
    if (cached != map_->proxies().end()) {
      r->proxy = cached->second;
    } else if (auto ss = server->get_storage_server()) {
      r->proxy =
          std::make_shared<MDMFSlotReadProxy>(ss, node_->get_storage_index(), ShareNum(shnum));
      r->proxy->server = server;
    }
    readers_[key] = std::move(r);
    remaining_[shnum].insert(server);
  }
  if (static_cast<int>(remaining_.size()) < k_) not_enough_shares();
  block_trees_.clear();
  for (int i = 0; i < n_; ++i)
    block_trees_.emplace_back(static_cast<size_t>(std::max<uint64_t>(num_segments_, 1)));
  share_tree_.emplace(static_cast<size_t>(n_));
  share_tree_->set_hashes({{0, verinfo_.root_hash}});
}

boost::asio::awaitable<void> Retrieve::loop() {
  while (true) {
    // Each pass on a later turn, so that answers from cached bytes do not
    // nest without end.
    co_await util::later_turn();
    if (current_segment_ > last_segment_) {
      co_await write_decoded();
      co_return;
    }
    co_await activate_readers();
    if (verify_ && active_.empty()) co_return;
    co_await process_segment(current_segment_);
  }
}

boost::asio::awaitable<void> Retrieve::activate_readers() {
  std::vector<ReaderPtr> added;
  for (const auto& [shnum, servers] : remaining_) {
    if (!verify_ && static_cast<int>(active_.size()) >= k_) break;
    if (active_.contains(shnum) || servers.empty()) continue;
    ReaderPtr r = readers_.at({*servers.begin(), shnum});
    active_[shnum] = r;
    added.push_back(std::move(r));
  }
  if (!verify_ && static_cast<int>(active_.size()) < k_) not_enough_shares();
  if (!node_->get_writekey()) co_return;
  if (verify_) {
    // A verify tests the key of every share, not only until one is good:
    // a damaged key is a corrupt share even when another share gave the key.
    std::vector<asio::awaitable<std::optional<Bytes>>> reads;
    for (const auto& r : added) reads.push_back(fetch_encprivkey(r));
    auto keys = co_await util::gather_results(std::move(reads));
    std::vector<asio::awaitable<void>> judged;
    for (size_t i = 0; i < added.size(); ++i)
      if (keys[i] && !test_privkey(added[i], std::move(*keys[i])))
        judged.push_back(judge_invalid_privkey(added[i]));
    if (!judged.empty()) co_await util::gather_results(std::move(judged));
    co_return;
  }
  for (const auto& r : added) {
    if (!need_privkey_) break;
    if (auto enc = co_await fetch_encprivkey(r)) test_privkey(r, std::move(*enc));
  }
}

boost::asio::awaitable<std::optional<Bytes>> Retrieve::fetch_encprivkey(ReaderPtr reader) {
  try {
    if (!reader->proxy) throw platform::rpc::DeadReferenceError("not connected");
    co_return co_await reader->proxy->get_encprivkey();
  } catch (...) {
    if (!is_share_or_server_failure(std::current_exception())) throw;
  }
  co_return std::nullopt;  // the key stays unknown
}

bool Retrieve::test_privkey(const ReaderPtr& reader, Bytes enc) {
  try {
    EncPrivkey key(std::move(enc));
    auto keypair = privkey_from_share(*node_->get_writekey(), key);
    if (need_privkey_) {
      node_->set_privkey(std::move(keypair.first));
      node_->set_encprivkey(std::move(key));
      need_privkey_ = false;
    }
    return true;
  } catch (const Error& e) {
    log::msg(log::Format{"invalid privkey from [%(name)s] sh%(shnum)d: %(f_value)s"},
             {{"name", reader->server->get_name()},
              {"shnum", reader->shnum},
              {"f_value", std::string(e.what())},
              {"level", log::WEIRD},
              {"facility", RETRIEVE_FACILITY}});
  }
  return false;
}

boost::asio::awaitable<void> Retrieve::judge_invalid_privkey(ReaderPtr reader) {
  // The key was read where the map's version keeps it: a share of another
  // version may hold other bytes there.
  const bool replaced = co_await share_replaced(reader);
  if (replaced) {
    leave_replaced_share(reader);
  } else {
    map_->mark_bad_share(reader->server, reader->shnum, verinfo_.prefix);
    bad_shares_.emplace(ShareKey{reader->server, reader->shnum},
                        std::make_exception_ptr(CorruptShareError(
                            reader->server->get_name(), reader->shnum, "invalid privkey")));
  }
}

void Retrieve::set_segment_state(const std::string& state) {
  // A segment decoded on the pool may end after the read has: its state
  // never replaces the read's outcome.
  if (!status_->get_active()) return;
  status_->set_status("segment " + std::to_string(current_segment_) + "/" +
                      std::to_string(last_segment_) + " (" + state + ")");
}

struct Retrieve::DecodedAhead {
  std::shared_ptr<Bytes> plaintext;
  double decode_seconds = 0;
  double decrypt_seconds = 0;
};

boost::asio::awaitable<void> Retrieve::process_segment(uint64_t segnum) {
  std::vector<ReaderPtr> readers;
  std::vector<asio::awaitable<std::shared_ptr<Fetched>>> reads;
  for (const auto& [shnum, r] : active_) {
    readers.push_back(r);
    reads.push_back(fetch(r, segnum));
  }
  auto results = co_await util::gather_results(std::move(reads));
  bool complete = true;
  std::vector<ShareBlock> blocks;
  std::vector<bool> unhashed;
  bool hash_now = false;
  Bytes salt;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) {
      complete = false;
      continue;
    }
    Fetched& f = *results[i];
    salt = f.salt;
    blocks.push_back({readers[i]->shnum, std::move(f.stored), f.block_at});
    unhashed.push_back(!f.leaf);
    hash_now = hash_now || !f.leaf;
  }
  const bool decode_now = complete && !verify_;
  // Blocks not read ahead have no leaf yet. When every reader answered
  // (outside verify mode), one job on the pool hashes them and decodes and
  // decrypts the segment too; the plaintext is used only once each block
  // has been proven.
  std::optional<SegmentWork> work;
  if (hash_now && decode_now) {
    work =
        co_await work_on_segment(std::move(blocks), salt, segnum, std::move(unhashed), decode_now);
    size_t j = 0;
    for (auto& r : results) {
      if (!r) continue;
      if (!r->leaf) r->leaf = std::move(work->leaves[j]);
      ++j;
    }
  } else if (hash_now) {
    // Nothing to decode (a verify, or a pass that lost a share): each block
    // is hashed in a job of its own, side by side.
    std::vector<asio::awaitable<SegmentWork>> jobs;
    std::vector<Fetched*> hashed;
    size_t j = 0;
    for (auto& r : results) {
      if (!r) continue;
      if (!r->leaf) {
        std::vector<ShareBlock> one;
        one.push_back(std::move(blocks[j]));
        jobs.push_back(work_on_segment(std::move(one), Bytes(), segnum, {true}, false));
        hashed.push_back(r.get());
      }
      ++j;
    }
    std::vector<SegmentWork> done = co_await util::gather_results(std::move(jobs));
    for (size_t i = 0; i < hashed.size(); ++i) hashed[i]->leaf = std::move(done[i].leaves[0]);
  }
  set_segment_state("validating blocks");
  std::vector<asio::awaitable<void>> dropped;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) continue;
    try {
      validate(*readers[i], segnum, *results[i], std::move(*results[i]->leaf));
    } catch (const BadShareError&) {
      complete = false;
      dropped.push_back(drop_share(readers[i], std::current_exception()));
    }
  }
  if (!dropped.empty()) co_await util::gather_results(std::move(dropped));
  if (verify_) {
    ++current_segment_;
    ++segments_done_;
    co_return;
  }
  // A share dropped this pass: the next pass replaces it and fetches the
  // segment again.
  if (!complete) co_return;
  // The next segments' blocks travel, and this one is decoded, while the
  // one before is written and the next one checked.
  read_ahead(readers, segnum);
  set_segment_state("decoding");
  auto decoded = std::make_shared<util::OneShot<std::shared_ptr<Bytes>>>();
  // Decoded ahead from these very blocks, now proven: every block carries
  // the one decoding of its group, and the group was these k readers.
  std::shared_ptr<DecodedAhead> ahead = work ? nullptr : results.front()->decoded_ahead;
  for (const auto& r : results)
    if (r->decoded_ahead != ahead) ahead = nullptr;
  if (ahead) {
    status_->accumulate_decode_time(ahead->decode_seconds);
    set_segment_state("decrypting");
    status_->accumulate_decrypt_time(ahead->decrypt_seconds);
    decoded->fire(std::move(ahead->plaintext));
  } else if (!work) {
    asio::co_spawn(
        clock_.get_executor(),
        decode_later(shared_from_this(), std::move(blocks), std::move(salt), segnum, decoded),
        util::log_unhandled);
  } else if (work->failure) {
    decoded->fire_error(work->failure);
  } else {
    status_->accumulate_decode_time(work->decode_seconds);
    set_segment_state("decrypting");
    status_->accumulate_decrypt_time(work->decrypt_seconds);
    decoded->fire(std::move(work->plaintext));
  }
  co_await write_decoded();
  decoding_ = Decoding{segnum, std::move(decoded)};
  ++current_segment_;
}

boost::asio::awaitable<void> Retrieve::decode_later(
    std::shared_ptr<Retrieve> self, std::vector<ShareBlock> blocks, Bytes salt, uint64_t segnum,
    std::shared_ptr<util::OneShot<std::shared_ptr<Bytes>>> done) {
  try {
    std::vector<bool> hash_none;
    SegmentWork work = co_await self->work_on_segment(std::move(blocks), std::move(salt), segnum,
                                                      std::move(hash_none), true);
    if (work.failure) std::rethrow_exception(work.failure);
    self->status_->accumulate_decode_time(work.decode_seconds);
    self->set_segment_state("decrypting");
    self->status_->accumulate_decrypt_time(work.decrypt_seconds);
    done->fire(std::move(work.plaintext));
  } catch (...) {
    done->fire_error(std::current_exception());
  }
}

boost::asio::awaitable<void> Retrieve::write_decoded() {
  if (!decoding_) co_return;
  Decoding d = std::move(*decoding_);
  decoding_.reset();
  std::shared_ptr<Bytes> plaintext = co_await d.plaintext->when_fired();
  co_await write(std::move(*plaintext), d.segnum);
}

boost::asio::awaitable<std::shared_ptr<Retrieve::Fetched>> Retrieve::fetch(ReaderPtr reader,
                                                                           uint64_t segnum) {
  const auto shnum = static_cast<size_t>(reader->shnum);
  const std::string& name = reader->server->get_name();
  std::exception_ptr failure;
  try {
    if (!reader->proxy) throw platform::rpc::DeadReferenceError("not connected");
    if (shnum >= block_trees_.size())
      throw CorruptShareError(name, reader->shnum, "share number outside the encoding");
    const double started = clock_.now();
    const bool need_bh = !block_trees_[shnum].needed_hashes(static_cast<size_t>(segnum)).empty();
    const bool need_sh = !share_tree_->needed_hashes(shnum).empty();
    auto proxy = reader->proxy;
    // The block read (and hashed) ahead for this segment, if any; else
    // read it now.
    Early read_early;
    if (auto ahead = ahead_.find(reader); ahead != ahead_.end()) {
      auto& early = ahead->second;
      if (auto it = early.find(segnum); it != early.end()) read_early = it->second;
      early.erase(early.begin(), early.upper_bound(segnum));
    }
    // (Not a conditional expression: GCC ends the temporary of a co_await
    // in one too early.) Nothing else holds a block read ahead once it is
    // taken from the table, so it is moved from.
    std::shared_ptr<Fetched> fetched;
    if (read_early)
      fetched = co_await read_early->when_fired();
    else
      fetched = std::make_shared<Fetched>(co_await fetch_block(proxy, segnum));
    fetched->read_blockhashes = need_bh;
    fetched->read_sharehashes = need_sh;
    if (need_bh) fetched->blockhashes = co_await proxy->get_blockhashes();
    if (need_sh) fetched->sharehashes = co_await proxy->get_sharehashes();
    status_->add_fetch_timing(reader->server, clock_.now() - started);
    co_return fetched;
  } catch (...) {
    failure = std::current_exception();
    if (!is_share_or_server_failure(failure)) throw;
  }
  co_await drop_share(std::move(reader), std::move(failure));
  co_return nullptr;
}

void Retrieve::validate(const Reader& reader, uint64_t segnum, Fetched& fetched, Bytes leaf) {
  const auto shnum = static_cast<size_t>(reader.shnum);
  const std::string& name = reader.server->get_name();
  // Until the share's block tree is proven up to the signed root, the
  // checks run on a copy of it, kept only when the whole chain holds, so
  // that hashes of a bad share never judge another server's copy of the
  // same share. Once it is proven, each block's leaf is checked in place:
  // a failed check leaves the tree as it was.
  const bool proven = !fetched.read_blockhashes && !fetched.read_sharehashes &&
                      block_trees_[shnum].get(0).has_value();
  std::optional<IncompleteHashTree> copy;
  if (!proven) copy = block_trees_[shnum];
  IncompleteHashTree& bt = proven ? block_trees_[shnum] : *copy;
  check_hashes(name, reader.shnum, "block hash tree failure: ", [&] {
    std::map<size_t, Bytes> nodes;
    for (size_t i = 0; i < fetched.blockhashes.size(); ++i) nodes[i] = fetched.blockhashes[i];
    bt.set_hashes(nodes);
  });
  check_hashes(name, reader.shnum, "block hash tree failure: ", [&] {
    bt.set_hashes({}, {{static_cast<size_t>(segnum), std::move(leaf)}});
  });
  if (proven) return;
  check_hashes(name, reader.shnum, "corrupt hashes: ", [&] {
    std::map<size_t, Bytes> shnodes;
    for (const auto& [i, h] : fetched.sharehashes) {
      if (i < 0) throw IndexError("index out of range: " + std::to_string(i));
      shnodes[static_cast<size_t>(i)] = h;
    }
    share_tree_->set_hashes(shnodes, {{shnum, *bt.get(0)}});
  });
  block_trees_[shnum] = std::move(*copy);
}

boost::asio::awaitable<void> Retrieve::drop_share(ReaderPtr reader, std::exception_ptr failure) {
  // Bytes that do not fit the version are corruption only while the share
  // still holds that version: another writer may have replaced it since
  // the map was made.
  if (is_a<BadShareError>(failure) && co_await share_replaced(reader))
    leave_replaced_share(reader);
  else
    mark_bad_share(reader, failure);
}

boost::asio::awaitable<bool> Retrieve::share_replaced(ReaderPtr reader) {
  auto ss = reader->server->get_storage_server();
  if (!ss) co_return false;
  const ShareNum shnum(reader->shnum);
  std::vector<ShareNum> shares{shnum};
  ReadVector readv{{0, verinfo_.prefix.size()}};
  std::map<ShareNum, ReadData> got;
  try {
    got = co_await ss->slot_readv(node_->get_storage_index(), std::move(shares), std::move(readv));
  } catch (...) {
    if (!is_share_or_server_failure(std::current_exception())) throw;
    co_return false;
  }
  auto it = got.find(shnum);
  // A share that is gone holds nothing newer: it is judged as found.
  if (it == got.end() || it->second.size() != 1 || it->second.front().empty()) co_return false;
  co_return it->second.front() != verinfo_.prefix;
}

boost::asio::awaitable<Retrieve::Fetched> Retrieve::fetch_block(
    std::shared_ptr<MDMFSlotReadProxy> proxy, uint64_t segnum) {
  auto b = co_await proxy->get_stored_block(segnum);
  Fetched f;
  f.stored = std::move(b.stored);
  f.block_at = b.block_at;
  f.salt = std::move(b.salt);
  co_return f;
}

void Retrieve::read_ahead(const std::vector<ReaderPtr>& readers, uint64_t after) {
  using Shot = util::OneShot<std::shared_ptr<Fetched>>;
  const uint64_t last = std::min(last_segment_, after + READ_AHEAD_SEGMENTS);
  for (uint64_t seg = after + 1; seg <= last; ++seg) {
    std::vector<std::pair<std::shared_ptr<MDMFSlotReadProxy>, Early>> group;
    for (const auto& r : readers) {
      if (!r->proxy) continue;
      auto& early = ahead_[r];
      if (early.contains(seg)) continue;
      auto shot = std::make_shared<Shot>();
      early[seg] = shot;
      group.emplace_back(r->proxy, std::move(shot));
    }
    // A group of all the active readers (k of them) is decoded ahead too.
    const bool decode = group.size() == readers.size() && static_cast<int>(group.size()) == k_;
    if (!group.empty())
      asio::co_spawn(clock_.get_executor(),
                     read_segment_ahead(shared_from_this(), std::move(group), seg, decode),
                     util::log_unhandled);
  }
}

boost::asio::awaitable<void> Retrieve::read_segment_ahead(
    std::shared_ptr<Retrieve> self,
    std::vector<std::pair<std::shared_ptr<MDMFSlotReadProxy>, Early>> group, uint64_t segnum,
    bool decode) {
  struct Attempt {
    std::shared_ptr<Fetched> fetched;
    std::exception_ptr failure;
  };
  auto attempt = [](std::shared_ptr<MDMFSlotReadProxy> proxy,
                    uint64_t seg) -> asio::awaitable<Attempt> {
    Attempt a;
    try {
      Fetched f = co_await fetch_block(std::move(proxy), seg);
      a.fetched = std::make_shared<Fetched>(std::move(f));
    } catch (...) {
      a.failure = std::current_exception();
    }
    co_return a;
  };
  std::vector<asio::awaitable<Attempt>> reads;
  for (const auto& [proxy, shot] : group) reads.push_back(attempt(proxy, segnum));
  std::vector<Attempt> got = co_await util::gather_results(std::move(reads));
  std::vector<std::shared_ptr<const Fetched>> read;
  std::vector<std::pair<int, size_t>> sizes;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!got[i].fetched) continue;
    const Fetched& f = *got[i].fetched;
    read.push_back(got[i].fetched);
    sizes.emplace_back(static_cast<int>(group[i].first->shnum().value()),
                       f.stored.size() - std::min(f.block_at, f.stored.size()));
  }
  // The segment is decoded ahead only from all of its blocks, and only when
  // they fit; else process_segment decodes it once they are proven.
  std::optional<DecodePlan> plan;
  if (decode && read.size() == group.size()) {
    try {
      plan = self->plan_decode(sizes, read.front()->salt, segnum);
    } catch (...) {
    }
  }
  // The job reads the blocks in place: nothing else touches them until
  // their shots fire. (It captures locals only, as work_on_segment's does.)
  const int k = self->k_, n = self->n_;
  auto job = [k, n, read = std::move(read), plan = std::move(plan)]() {
    std::pair<std::vector<Bytes>, std::shared_ptr<DecodedAhead>> out;
    for (const auto& f : read) out.first.push_back(util::block_hash(f->stored));
    if (!plan) return out;
    try {
      std::vector<BytesView> views;
      for (const auto& f : read) views.push_back(f->stored.view().substr(f->block_at));
      auto d = std::make_shared<DecodedAhead>();
      d->plaintext = std::make_shared<Bytes>(decode_and_decrypt(
          k, n, plan->nums, views, plan->keep, plan->key, d->decode_seconds, d->decrypt_seconds));
      out.second = std::move(d);
    } catch (...) {
      // Decoded again, and failed there, once the blocks are proven.
    }
    return out;
  };
  auto out = co_await util::defer_to_thread(std::move(job));
  std::vector<Bytes>& leaves = out.first;
  for (size_t i = 0, j = 0; i < got.size(); ++i) {
    if (got[i].failure) {
      group[i].second->fire_error(got[i].failure);
      continue;
    }
    got[i].fetched->leaf = std::move(leaves[j++]);
    got[i].fetched->decoded_ahead = out.second;
    group[i].second->fire(std::move(got[i].fetched));
  }
}

void Retrieve::mark_bad_share(const ReaderPtr& reader, std::exception_ptr f) {
  const ServerPtr& server = reader->server;
  log::msg(log::Format{"bad share [%(name)s] sh%(shnum)d: %(f_value)s"},
           {{"name", server->get_name()},
            {"shnum", reader->shnum},
            {"f_value", platform::failure_text(f)},
            {"level", log::UNUSUAL},
            {"facility", RETRIEVE_FACILITY}});
  map_->mark_bad_share(server, reader->shnum, verinfo_.prefix);
  bad_shares_.emplace(ShareKey{server, reader->shnum}, f);
  status_->add_problem(server, platform::failure_text(f));
  last_failure_ = f;
  drop_server(server);
  if (!is_a<BadShareError>(f)) return;
  if (auto ss = server->get_storage_server())
    asio::co_spawn(
        clock_.get_executor(),
        advise(ss, node_->get_storage_index(), reader->shnum, Bytes(platform::failure_text(f))),
        util::log_unhandled);
}

void Retrieve::leave_replaced_share(const ReaderPtr& reader) {
  const ServerPtr& server = reader->server;
  const std::string what = "share sh" + std::to_string(reader->shnum) + " on [" +
                           server->get_name() + "] holds another version now";
  log::msg(log::Format{"share [%(name)s] sh%(shnum)d holds another version now"},
           {{"name", server->get_name()},
            {"shnum", reader->shnum},
            {"level", log::UNUSUAL},
            {"facility", RETRIEVE_FACILITY}});
  status_->add_problem(server, what);
  last_failure_ = std::make_exception_ptr(VersionReplacedError(what));
  found_replaced_ = true;
  // The writer that replaced it has most likely replaced the server's
  // other shares of the file too.
  drop_server(server);
}

void Retrieve::drop_server(const ServerPtr& server) {
  // Nothing more is read from that server: neither this share nor any
  // other it holds.
  for (auto it = active_.begin(); it != active_.end();) {
    if (it->second->server != server) {
      ++it;
      continue;
    }
    ahead_.erase(it->second);
    it = active_.erase(it);
  }
  for (auto it = remaining_.begin(); it != remaining_.end();) {
    it->second.erase(server);
    it = it->second.empty() ? remaining_.erase(it) : std::next(it);
  }
}

Retrieve::DecodePlan Retrieve::plan_decode(const std::vector<std::pair<int, size_t>>& blocks,
                                           BytesView salt, uint64_t segnum) const {
  if (static_cast<int>(blocks.size()) < k_)
    throw NotEnoughSharesError("have " + std::to_string(blocks.size()) + " blocks of segment " +
                               std::to_string(segnum) + ", need " + std::to_string(k_));
  const bool tail = segnum + 1 == num_segments_;
  const uint64_t block_size = (tail ? tail_segsize_ : segsize_) / static_cast<uint64_t>(k_);
  DecodePlan plan;
  plan.keep = tail ? tail_data_size_ : segsize_;
  for (size_t i = 0; i < static_cast<size_t>(k_); ++i) {
    const auto [shnum, size] = blocks[i];
    if (size != block_size)
      throw BadShareError("block of sh" + std::to_string(shnum) + " has " + std::to_string(size) +
                          " bytes where " + std::to_string(block_size) + " belong");
    if (shnum < 0 || shnum >= n_)
      throw BadShareError("share number " + std::to_string(shnum) + " outside the encoding");
    plan.nums.push_back(shnum);
  }
  plan.key = segment_key(salt, node_->get_readkey());
  return plan;
}

boost::asio::awaitable<Retrieve::SegmentWork> Retrieve::work_on_segment(
    std::vector<ShareBlock> blocks, Bytes salt, uint64_t segnum, std::vector<bool> hash,
    bool decode) {
  // What decoding needs is checked here; a failure is handed back with the
  // leaves, which judge the blocks first.
  std::exception_ptr unfit;
  DecodePlan plan;
  if (decode) {
    try {
      std::vector<std::pair<int, size_t>> sizes;
      for (const auto& b : blocks)
        sizes.emplace_back(b.shnum, b.stored.size() - std::min(b.block_at, b.stored.size()));
      plan = plan_decode(sizes, salt, segnum);
    } catch (...) {
      unfit = std::current_exception();
      decode = false;
    }
  }
  // The job takes locals, not this coroutine's parameters: GCC 12 lets an
  // init-capture of a parameter reach past the coroutine's own copy.
  std::vector<ShareBlock> owned = std::move(blocks);
  std::vector<bool> to_hash = std::move(hash);
  auto job = [k = k_, n = n_, blocks = std::move(owned), plan = std::move(plan),
              hash = std::move(to_hash), decode]() {
    SegmentWork out;
    // The leaf is the hash of the salt followed by the block in format 1,
    // of the block in format 0: of the stored bytes either way.
    for (size_t i = 0; i < hash.size(); ++i)
      out.leaves.push_back(hash[i] ? util::block_hash(blocks[i].stored) : Bytes());
    if (!decode) return out;
    try {
      std::vector<BytesView> views;
      for (const auto& b : blocks) views.push_back(b.stored.view().substr(b.block_at));
      out.plaintext = std::make_shared<Bytes>(decode_and_decrypt(
          k, n, plan.nums, views, plan.keep, plan.key, out.decode_seconds, out.decrypt_seconds));
    } catch (...) {
      out.failure = std::current_exception();
    }
    return out;
  };
  SegmentWork work = co_await util::defer_to_thread(std::move(job));
  if (unfit) work.failure = unfit;
  co_return work;
}

boost::asio::awaitable<void> Retrieve::write(Bytes plaintext, uint64_t segnum) {
  while (paused_) {
    auto wait = unpaused_;
    co_await wait->when_fired();
  }
  if (stopped_) throw DownloadStopped("our Consumer called stopProducing()");
  if (segnum == last_segment_) {
    const uint64_t end = (offset_ + size_) % segsize_;
    if (end) plaintext.resize(std::min<size_t>(plaintext.size(), static_cast<size_t>(end)));
  }
  if (segnum == start_segment_) {
    const auto skip = static_cast<size_t>(offset_ % segsize_);
    plaintext = plaintext.substr(std::min(skip, plaintext.size()));
  }
  consumer_->write(plaintext);
  ++segments_done_;
  status_->set_progress(static_cast<double>(segnum + 1 - start_segment_) /
                        static_cast<double>(last_segment_ - start_segment_ + 1));
}

boost::asio::awaitable<Bytes> Retrieve::decode(
    std::map<int, std::pair<Bytes, Bytes>> blocks_and_salts, uint64_t segnum) {
  setup_encoding(0, verinfo_.datalength);
  if (segnum >= num_segments_)
    throw AssertionError("segment " + std::to_string(segnum) + " of a file of " +
                         std::to_string(num_segments_));
  std::vector<ShareBlock> blocks;
  Bytes salt;
  for (auto& [shnum, bs] : blocks_and_salts) {
    salt = std::move(bs.second);
    blocks.push_back({shnum, std::move(bs.first), 0});
  }
  std::vector<bool> hash_none;
  SegmentWork work = co_await work_on_segment(std::move(blocks), std::move(salt), segnum,
                                              std::move(hash_none), true);
  if (work.failure) std::rethrow_exception(work.failure);
  status_->accumulate_decode_time(work.decode_seconds);
  set_segment_state("decrypting");
  status_->accumulate_decrypt_time(work.decrypt_seconds);
  co_return std::move(*work.plaintext);
}

[[noreturn]] void Retrieve::not_enough_shares() const {
  std::string text =
      "ran out of servers: have " + std::to_string(segments_done_) + " of " +
      std::to_string(num_segments_) + " segments; found " + std::to_string(bad_shares_.size()) +
      " bad shares; have " + std::to_string(remaining_.size()) +
      " remaining shares of the right version; encoding " + std::to_string(k_) + "-of-" +
      std::to_string(n_) +
      ", last failure: " + (last_failure_ ? platform::failure_text(last_failure_) : "None");
  if (found_replaced_) throw VersionReplacedError(text);
  throw NotEnoughSharesError(text);
}

void Retrieve::pauseProducing() {
  if (paused_) return;
  paused_ = true;
  saved_status_ = status_->get_status();
  set_segment_state("paused");
  unpaused_ = std::make_shared<util::OneShot<void>>();
}

void Retrieve::resumeProducing() {
  if (!paused_) return;
  paused_ = false;
  status_->set_status(saved_status_);
  auto wake = [](std::shared_ptr<util::OneShot<void>> w) -> asio::awaitable<void> {
    co_await util::later_turn();
    w->fire_if_not_fired();
  };
  asio::co_spawn(clock_.get_executor(), wake(unpaused_), util::log_unhandled);
}

void Retrieve::stopProducing() {
  stopped_ = true;
  resumeProducing();
}

}  // namespace orvanta::mutable_
