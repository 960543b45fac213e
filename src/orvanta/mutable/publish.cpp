/*
 * Writes a new version of a mutable file to its storage servers, either whole through publish or
 * as a run of segments in place through update. Both entry points choose the sequence number and
 * segment sizes, make one writer per share and server, and hand over to run, which goes through
 * push_segments, push_everything_else and push_shares in that order. Segments are read on the
 * loop, then encrypted and erasure-coded on the CPU pool; their block hashes gather in
 * blockhashes_, become one tree per share, and the roots of those trees form the share hash tree
 * whose root is signed. Failures of single writes are noted in members and judged by
 * check_can_go_on between the steps. The members are never reset, so an object serves for one run.
 */
#include "orvanta/mutable/publish.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <sstream>

#include "orvanta/codec.h"
#include "orvanta/crypto/aes.h"
#include "orvanta/hashtree.h"
#include "orvanta/mutable/keys.h"
#include "orvanta/storage/failure.h"
#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/log.h"
#include "orvanta/util/mathutil.h"
#include "platform/base/allocator.h"
#include "platform/rpc/errors.h"

namespace orvanta::mutable_ {

namespace {
constexpr const char* PUBLISH_FACILITY = "quarn.mutable.publish";
// Atomic, so that status records made on different threads still get different serial numbers.
std::atomic<int> next_publish_counter{0};

Bytes random_salt() {
  Bytes salt(SALT_SIZE, 0);
  // RAND_bytes returns 1 on success alone. Going on after a failure would leave the salt all
  // zeros, and segments would then share a key under the same read key.
  if (RAND_bytes(salt.udata(), static_cast<int>(salt.size())) != 1)
    throw RuntimeError("no random bytes");
  return salt;
}

// Zero for a zero divisor (a version read from a share may claim a zero segment size).
uint64_t div_ceil_or_zero(uint64_t a, uint64_t b) { return b ? util::div_ceil(a, b) : 0; }
}  // namespace

// What one segment turns into on the CPU pool.
struct Publish::EncodedSegment {
  // Drawn afresh for every segment and mixed with the read key into that segment's key. Format 1
  // also stores it in front of each block.
  Bytes salt;
  std::vector<Bytes> blocks;  // by share number, format 0 (format 1 codes into share_data_)
  std::vector<Bytes> hashes;  // by share number
  // Both times are taken inside the pool job, so waiting for a free pool thread is not counted.
  // The encoding time includes the hashing of the blocks.
  double encrypt_seconds = 0;
  double encode_seconds = 0;
};

// --- PublishStatus ---------------------------------------------------------------

PublishStatus::PublishStatus(double started)
    : OperationStatusFields(next_publish_counter++, started) {}

// Gives question marks until setup_encoding has stored k and n, so a status may be shown before
// the publish has got that far.
std::pair<std::string, std::string> PublishStatus::get_encoding() const {
  if (!encoding_) return {"?", "?"};
  return {std::to_string(encoding_->first), std::to_string(encoding_->second)};
}

// --- uploadables -------------------------------------------------------------------

MutableFileHandle::MutableFileHandle(std::shared_ptr<std::istream> file) : file_(std::move(file)) {
  // A stream that was read past its end keeps its fail bit, and seekg does nothing while that bit
  // is set, so the state is cleared before rewinding.
  file_->clear();
  file_->seekg(0);
}

// Measures by seeking to the end, then puts the position back so that a call between two reads
// does not disturb them. The result is kept, so growth of the stream after the first call goes
// unnoticed.
uint64_t MutableFileHandle::get_size() const {
  if (!size_) {
    const auto here = file_->tellg();
    file_->seekg(0, std::ios::end);
    size_ = static_cast<uint64_t>(file_->tellg());
    file_->seekg(here);
  }
  return *size_;
}

std::vector<Bytes> MutableFileHandle::read(uint64_t length) {
  // Asks for no more than what is left: with 10 bytes in all and 8 read, a length of 5 becomes 2.
  // The inner min keeps the unsigned subtraction from wrapping. At the end the result is one empty
  // piece.
  Bytes out(
      static_cast<size_t>(std::min<uint64_t>(length, get_size() - std::min(pos_, get_size()))), 0);
  file_->read(out.data(), static_cast<std::streamsize>(out.size()));
  // A stream that yields less than was measured gives a short piece, not one padded with zeros.
  out.resize(static_cast<size_t>(file_->gcount()));
  pos_ += out.size();
  std::vector<Bytes> pieces;  // not a braced list, which would copy the bytes
  pieces.push_back(std::move(out));
  return pieces;
}

// Runs on the file handle's code by way of a string stream, which holds its own copy of the
// contents.
MutableData::MutableData(Bytes data)
    : MutableFileHandle(std::make_shared<std::istringstream>(data.raw())) {}

TransformingUploadable::TransformingUploadable(Bytes new_data, uint64_t offset,
                                               uint64_t segment_size, Bytes old_first_segment,
                                               Bytes old_last_segment)
    : data_(std::move(new_data)),
      offset_(offset),
      segment_size_(segment_size),
      old_first_(std::move(old_first_segment)),
      old_last_(std::move(old_last_segment)) {}

// Carries on from pos_, so successive calls walk through the stream. A call returns at most three
// pieces, one for each source it touches, and fewer bytes than asked for when a source runs out.
std::vector<Bytes> TransformingUploadable::read(uint64_t length) {
  // The stream: the old first segment's bytes before the offset, the new
  // data, then the old last segment from where the new data ends in it.
  const uint64_t lead = segment_size_ ? offset_ % segment_size_ : 0;
  const uint64_t data_end = lead + data_.size();
  // With segments of 100, an offset of 250 and 120 new bytes, lead is 50, data_end is 170 and
  // tail_at is 70. The stream is then 50 old bytes, the 120 new ones and the old last segment from
  // byte 70 on, which fills segments 2 and 3 exactly.
  const uint64_t tail_at = segment_size_ ? (offset_ + data_.size()) % segment_size_ : 0;
  std::vector<Bytes> out;
  uint64_t want = length;
  while (want > 0) {
    const Bytes* src;
    uint64_t from, avail;
    if (pos_ < lead) {
      src = &old_first_;
      from = pos_;
      // An old first segment shorter than the lead must not be read past its end. The read stops
      // there, and read_segment refuses the short result.
      avail = std::min<uint64_t>(lead, old_first_.size());
    } else if (pos_ < data_end) {
      src = &data_;
      from = pos_ - lead;
      avail = data_.size();
    } else {
      src = &old_last_;
      from = tail_at + (pos_ - data_end);
      avail = old_last_.size();
    }
    // Also ends the loop when nothing is left. Without it n would be zero or wrap around, and the
    // loop would not finish properly.
    if (from >= avail) break;
    const uint64_t n = std::min(want, avail - from);
    out.push_back(src->substr(from, n));
    pos_ += n;
    want -= n;
  }
  return out;
}

// --- Publish -----------------------------------------------------------------------

struct Publish::Writer {
  // A writer stands for one share on one server. The same share number may have several writers,
  // on different servers.
  ServerPtr server;
  int shnum = 0;
  // make_writer sets exactly one of the two proxies, and the methods below rely on that: with no
  // sdmf they use mdmf without a check.
  std::unique_ptr<SDMFSlotWriteProxy> sdmf;
  std::unique_ptr<MDMFSlotWriteProxy> mdmf;

  IMutableSlotWriter& w() {
    if (sdmf) return *sdmf;
    return *mdmf;
  }
  void put_root_hash(Bytes h) {
    if (sdmf) return sdmf->put_root_hash(std::move(h));
    mdmf->put_root_hash(std::move(h));
  }
  Verinfo get_verinfo() const { return sdmf ? sdmf->get_verinfo() : mdmf->get_verinfo(); }
};

// The status takes its start time from clock_, and clock_ comes from node_, so the members have to
// be initialised in that order. C++ follows their declaration order in the class, not the order of
// this list.
Publish::Publish(std::shared_ptr<MutableFileNode> node, std::shared_ptr<IStorageBroker> broker,
                 std::shared_ptr<ServerMap> servermap)
    : node_(std::move(node)),
      broker_(std::move(broker)),
      map_(std::move(servermap)),
      clock_(node_->clock()),
      status_(std::make_shared<PublishStatus>(clock_.now())) {
  status_->set_storage_index(node_->get_storage_index());
}

// Called by both entry points before the contents are read or writers made. By then started_ is
// set, so an object refused here cannot be tried again.
void Publish::refuse_without_keys() const {
  if (!node_->get_writekey()) throw NotWriteableError("a publish needs the write key");
  if (!node_->get_pubkey()) throw NotWriteableError("a publish needs the public key");
  if (!node_->get_privkey())
    throw NotWriteableError("a publish needs the private key, which no server gave");
  if (!node_->get_encprivkey())
    throw NotWriteableError("a publish needs the encrypted private key");
  // Having no map is allowed here and means a first publish. A map that was never updated has no
  // mode and is refused like one made in an unsuitable mode.
  if (map_) {
    const auto& mode = map_->get_last_update().first;
    if (!mode || (*mode != MODE_WRITE && *mode != MODE_CHECK && *mode != MODE_REPAIR))
      throw AssertionError("a publish needs a map made in MODE_WRITE, MODE_CHECK or MODE_REPAIR");
  }
}

// Works out the segment layout; upload_size counts from the start of the file, not from offset.
// With k 3, a segment size of 100 and 250 bytes of data, segsize_ becomes 102, there are 3
// segments and the tail holds 46 bytes. An offset of 150 then starts at segment 1.
void Publish::setup_encoding(uint64_t offset, uint64_t segsize, uint64_t datalength,
                             uint64_t upload_size) {
  const auto k = static_cast<uint64_t>(k_);
  // Rounded up to a multiple of k so that a full segment splits into k equal blocks. Later code
  // divides segsize_ by k and counts on there being no remainder.
  segsize_ = div_ceil_or_zero(segsize, k) * k;
  datalength_ = datalength;
  if (segsize_) {
    num_segments_ = div_ceil_or_zero(datalength_, segsize_);
    first_segment_ = offset / segsize_;
  } else {
    num_segments_ = first_segment_ = 0;
  }
  tail_segsize_ = segsize_ && datalength_ ? datalength_ % segsize_ : 0;
  // Data that ends exactly on a segment boundary has a full last segment, not an empty one.
  if (tail_segsize_ == 0 && segsize_) tail_segsize_ = segsize_;
  last_segment_ = num_segments_ ? num_segments_ - 1 : 0;
  if (upload_size < datalength_ && segsize_) {
    last_segment_ = upload_size / segsize_;
    // An upload ending on a boundary does not touch the segment behind it: with segments of 102,
    // an upload_size of 204 ends in segment 1, not 2. The test for zero keeps the unsigned number
    // from wrapping.
    if (upload_size % segsize_ == 0 && last_segment_ > 0) --last_segment_;
  }
  status_->set_encoding(k_, n_);
}

// Finds a server for every share number that goal_ does not place yet, after dropping placements
// on bad servers. Placements that are already there stay where they are, even when that leaves the
// load uneven.
void Publish::place_homeless(const std::vector<ServerPtr>& servers) {
  std::set<int> placed_nums;
  for (auto it = goal_.begin(); it != goal_.end();) {
    if (bad_servers_.contains(it->first)) {
      it = goal_.erase(it);
    } else {
      placed_nums.insert(it->second);
      ++it;
    }
  }
  std::vector<int> homeless;
  for (int i = 0; i < n_; ++i)
    if (!placed_nums.contains(i)) homeless.push_back(i);
  // With nothing to place, no server has to accept new shares, so the error for having no
  // candidates cannot arise.
  if (homeless.empty()) return;
  const uint64_t action =
      log::msg(log::Format{"mutable:upload:update_goal"},
               {{"homeless_shares", homeless.size()}, {"facility", PUBLISH_FACILITY}});
  std::map<ServerPtr, size_t, ServerLess> on_server;
  for (const auto& [server, shnum] : goal_) ++on_server[server];
  std::vector<std::pair<std::pair<size_t, size_t>, ServerPtr>> candidates;
  for (size_t pos = 0; pos < servers.size(); ++pos) {
    const ServerPtr& s = servers[pos];
    if (bad_servers_.contains(s)) {
      log::msg("mutable:upload:bad-server", {{"server_id", s->get_serverid().bytes()},
                                             {"parent", action},
                                             {"facility", PUBLISH_FACILITY}});
      continue;
    }
    if (!s->upload_permitted()) {
      log::msg("mutable:upload:no-gm-certs", {{"server_id", s->get_serverid().bytes()},
                                              {"parent", action},
                                              {"facility", PUBLISH_FACILITY}});
      continue;
    }
    auto it = on_server.find(s);
    // Sorted by the number of shares already held, then by the broker's order. If A holds share 0,
    // C holds share 1 and B none, the order is B, A, C, and homeless shares 2, 3 and 4 go to them
    // in that order.
    candidates.push_back({{it == on_server.end() ? 0 : it->second, pos}, s});
  }
  if (candidates.empty())
    throw NotEnoughServersError("Ran out of non-bad servers, first_error=None");
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t next = 0;
  for (int shnum : homeless) {
    goal_.insert({candidates[next].second, shnum});
    // Wraps round when there are more homeless shares than servers, so a server may get several.
    // The load counts are not worked out again in between.
    next = (next + 1) % candidates.size();
  }
}

// Call this after seqnum_, k_, n_ and the sizes from setup_encoding are set, because the proxy is
// built with their values. The secrets are those for this server, so a writer cannot be moved to
// another one.
Publish::WriterPtr Publish::make_writer(const ServerPtr& server, int shnum, bool mdmf) {
  auto w = std::make_shared<Writer>();
  w->server = server;
  w->shnum = shnum;
  SlotWriteParams p{
      ShareNum(shnum),
      server->get_storage_server(),
      node_->get_storage_index(),
      SlotSecrets{node_->get_write_enabler(*server), node_->get_renewal_secret(*server),
                  node_->get_cancel_secret(*server)},
      seqnum_,
      k_,
      n_,
      segsize_,
      datalength_};
  if (mdmf) {
    w->mdmf = std::make_unique<MDMFSlotWriteProxy>(std::move(p));
    w->mdmf->server = server;
  } else {
    w->sdmf = std::make_unique<SDMFSlotWriteProxy>(std::move(p));
    w->sdmf->server = server;
  }
  return w;
}

boost::asio::awaitable<void> Publish::publish(std::shared_ptr<IMutableUploadable> data) {
  if (started_) throw AssertionError("a publish runs once");
  started_ = true;
  // Keeps the object alive while the coroutine is suspended, even if the caller drops its own
  // pointer.
  auto self = shared_from_this();
  const double start = clock_.now();
  refuse_without_keys();
  status_->set_status("Started");
  const uint64_t size = data->get_size();
  status_->set_size(size);
  format_ = node_->get_version();
  if (map_) {
    // One above the highest number the map has seen, so that the new version outranks every
    // version known there. Without a map the count starts at 1, and an empty map is made to record
    // the placed shares.
    seqnum_ = map_->highest_seqnum() + 1;
  } else {
    map_ = std::make_shared<ServerMap>();
    seqnum_ = 1;
  }
  status_->set_servermap(map_);
  k_ = node_->get_required_shares();
  n_ = node_->get_total_shares();
  const auto servers = broker_->get_servers_for_psi(node_->get_storage_index());
  // Format 0 takes the whole contents as one segment. For 100 bytes and k 3 that gives segsize_
  // 102, one segment and a tail of 100.
  setup_encoding(0, format_ == MDMF_FORMAT ? DEFAULT_MUTABLE_MAX_SEGMENT_SIZE : size, size, size);

  // Shares are replaced where they are now, bad ones included, before new places are sought for
  // missing numbers.
  for (const auto& [key, v] : map_->get_known_shares()) goal_.insert(key);
  for (const auto& [key, cs] : map_->get_bad_shares()) goal_.insert(key);
  place_homeless(servers);

  // The version a format-0 publish replaces: its checkstring is what every
  // surprise share is compared with.
  std::optional<Verinfo> replaced = map_->best_recoverable_version();
  // With no recoverable version, the highest sequence number among the known shares is taken. On a
  // tie the first one met stays.
  if (!replaced && !map_->get_known_shares().empty()) {
    for (const auto& [key, v] : map_->get_known_shares())
      if (!replaced || v.first.seqnum > replaced->seqnum) replaced = v.first;
  }
  const bool mdmf = format_ == MDMF_FORMAT;
  std::optional<Bytes> reference;
  for (const auto& [server, shnum] : goal_) {
    auto w = make_writer(server, shnum, mdmf);
    // The writer is told what the server is expected to hold, so that the write is refused if the
    // share has changed since the map was made. For a bad share, the checkstring recorded in the
    // map is used as it stands.
    if (auto v = map_->version_on_server(server, shnum)) {
      w->w().set_checkstring(v->seqnum, v->root_hash, v->salt);
      if (!mdmf && replaced && *v == *replaced) reference = w->w().get_checkstring();
    } else if (auto it = map_->get_bad_shares().find({server, shnum});
               it != map_->get_bad_shares().end()) {
      w->w().set_checkstring(it->second);
    }
    writers_[shnum].push_back(std::move(w));
  }
  if (mdmf) {
    checkstring_ = writers_.begin()->second.front()->w().get_checkstring();
  } else {
    checkstring_ = reference.value_or(Bytes());
  }
  // One empty slot per segment, because put_segment fills them by index and at() would throw on a
  // missing one.
  for (int i = 0; i < n_; ++i)
    blockhashes_[i] = std::vector<Bytes>(static_cast<size_t>(num_segments_));
  status_->timings().setup = clock_.now() - start;
  co_await run(std::move(data));
}

// Writes the segments from the one holding offset up to the end of the upload. The other segments
// keep their blocks on the servers, so their old block hashes must be supplied to build the new
// trees. The file can grow this way but never shrink.
boost::asio::awaitable<void> Publish::update(std::shared_ptr<IMutableUploadable> data,
                                             uint64_t offset,
                                             std::map<int, std::vector<Hash>> blockhashes,
                                             Verinfo version) {
  if (started_) throw AssertionError("a publish runs once");
  started_ = true;
  auto self = shared_from_this();
  const double start = clock_.now();
  if (!map_) throw AssertionError("an in-place update needs a server map");
  refuse_without_keys();
  status_->set_status("Started");
  format_ = MDMF_FORMAT;
  k_ = version.k;
  n_ = version.n;
  std::string missing;
  // Old hashes are needed for all n shares, even those no server will be sent: the share hash tree
  // takes the block tree root of every share number.
  for (int i = 0; i < n_; ++i)
    if (!blockhashes.contains(i)) missing += (missing.empty() ? "" : ", ") + std::to_string(i);
  if (!missing.empty())
    throw NotEnoughSharesError("no old block hash tree for shares " + missing +
                               ": the file needs a repair before an in-place update");
  const uint64_t size = data->get_size();
  status_->set_size(size);
  seqnum_ = map_->highest_seqnum() + 1;
  status_->set_servermap(map_);
  const uint64_t old_segments = div_ceil_or_zero(version.datalength, version.segsize);
  setup_encoding(offset, version.segsize, std::max(version.datalength, size), size);

  // A share of another version lacks the segments that are not rewritten here, so it is left out.
  // For the same reason no new places are sought: a new share would hold just a part of the file.
  for (const auto& [key, v] : map_->get_known_shares())
    if (v.first == version) goal_.insert(key);
  for (const auto& [server, shnum] : goal_) {
    auto w = make_writer(server, shnum, true);
    w->w().set_checkstring(version.seqnum, version.root_hash);
    writers_[shnum].push_back(std::move(w));
  }
  if (writers_.empty()) throw NotEnoughServersError("Publish ran out of good servers");
  checkstring_ = writers_.begin()->second.front()->w().get_checkstring();

  // The old leaves, checked against each other; new segments start empty.
  for (auto& [shnum, nodes] : blockhashes) {
    if (shnum < 0 || shnum >= n_) continue;
    // A tree has at least as many nodes as leaves. Checking this first stops a huge segment count
    // claimed by the version from making the tree below allocate that much.
    if (old_segments > nodes.size())
      throw NotEnoughSharesError(
          fmt::format("the old block hash tree of share {} has {} nodes, too few for {} segments",
                      shnum, nodes.size(), old_segments));
    // A tree has at least one leaf, even for a file without segments.
    IncompleteHashTree tree(std::max<uint64_t>(old_segments, 1));
    if (nodes.size() != tree.size())
      throw NotEnoughSharesError(
          fmt::format("the old block hash tree of share {} has {} nodes, not {}", shnum,
                      nodes.size(), tree.size()));
    std::map<size_t, Bytes> all;
    for (size_t i = 0; i < nodes.size(); ++i) all[i] = nodes[i];
    tree.set_hashes(all);
    std::vector<Bytes> leaves;
    // Every node was set just above, so each leaf has a value to take.
    for (uint64_t s = 0; s < old_segments; ++s) leaves.push_back(*tree.get_leaf(s));
    leaves.resize(static_cast<size_t>(num_segments_));
    blockhashes_[shnum] = std::move(leaves);
  }
  status_->timings().setup = clock_.now() - start;
  co_await run(std::move(data));
}

// Counts share numbers, not writers: two servers taking share 3 add one, because copies of the
// same share do not help to reach the k different ones a reader needs.
size_t Publish::shares_with_writers() const {
  size_t n = 0;
  for (const auto& [shnum, ws] : writers_)
    if (!ws.empty()) ++n;
  return n;
}

// Always throws. The last failure may be null, and the message then names no cause.
void Publish::ran_out(std::exception_ptr last) const {
  std::string why = "Publish ran out of good servers";
  if (last) why += ", last failure was: " + platform::failure_text(last);
  throw NotEnoughServersError(why, last);
}

// The order decides which error the caller sees: a fault of our own comes first, then a
// conflicting write, then too few shares. Losing some servers is accepted as long as k share
// numbers still have a writer.
void Publish::check_can_go_on() const {
  if (local_fault_) std::rethrow_exception(local_fault_);
  if (surprised_) throw UncoordinatedWriteError();
  if (shares_with_writers() < static_cast<size_t>(k_)) ran_out(last_failure_);
}

boost::asio::awaitable<void> Publish::run(std::shared_ptr<IMutableUploadable> data) {
  // Kept in a variable because C++ does not allow co_await inside a catch handler, and the failure
  // path has to await before it throws.
  std::exception_ptr failure;
  try {
    check_can_go_on();
    // An empty file has no segment to bring a salt along, so the writers get one here, the same
    // for all of them.
    if (format_ == SDMF_FORMAT && num_segments_ == 0) {
      Bytes salt = random_salt();
      for (auto& [shnum, ws] : writers_)
        for (auto& w : ws) w->sdmf->put_salt(salt);
    }
    if (num_segments_) co_await push_segments(*data);
    check_can_go_on();
    co_await push_everything_else();
    check_can_go_on();
    co_await push_shares();
    check_can_go_on();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    status_->set_status("Failed");
    status_->set_active(false);
    co_await util::later_turn();
    std::rethrow_exception(failure);
  }
  status_->timings().total = clock_.now() - status_->get_started();
  // The final state is set before giving up the turn, so code that runs in between already sees
  // the publish as ended.
  status_->set_active(false);
  status_->set_status("Finished");
  status_->set_progress(1.0);
  node_->set_downloader_hints({{"segsize", segsize_}, {"k", static_cast<uint64_t>(k_)}});
  co_await util::later_turn();
}

Bytes Publish::read_segment(IMutableUploadable& data, uint64_t segnum) {
  // The short size belongs to the last segment of the file, not to the last one written: an update
  // ending in the middle of the file reads full segments throughout.
  const uint64_t want = segnum == num_segments_ - 1 ? tail_segsize_ : segsize_;
  std::vector<Bytes> pieces = data.read(want);
  Bytes plain;
  if (pieces.size() == 1) {
    plain = std::move(pieces.front());
  } else {
    plain.reserve(static_cast<size_t>(want));
    for (auto& piece : pieces) plain.append(piece);
  }
  // Short contents are refused, not padded, because the data length has already been given to the
  // writers.
  if (plain.size() != want)
    throw ValueError(fmt::format("the contents gave {} bytes for segment {}, not {}", plain.size(),
                                 segnum, want));
  return plain;
}

boost::asio::awaitable<Publish::EncodedSegment> Publish::code_segment(Bytes plain,
                                                                      uint64_t segnum) {
  status_->set_status("Encrypting");
  const auto k = static_cast<uint64_t>(k_);
  // Has to come before the job below moves plain away. A tail of 46 bytes with k 3 gives blocks of
  // 16.
  const uint64_t block_size = div_ceil_or_zero(plain.size(), k);
  // Where the segment lies in the share data buffers (format 1).
  const uint64_t at = (segnum - first_segment_) * (SALT_SIZE + segsize_ / k);
  // The job holds copies and shared pointers and never touches the Publish object, so it can run
  // beside the loop. Jobs for different segments share the buffers but write to separate
  // stretches, each starting at its own offset.
  auto job = [plain = std::move(plain), readkey = node_->get_readkey(), k = k_, n = n_, block_size,
              mdmf = format_ == MDMF_FORMAT, shares = share_data_, at]() {
    EncodedSegment out;
    double t0 = steady_now();
    out.salt = random_salt();
    auto enc = crypto::aes::create_encryptor(segment_key(out.salt, readkey));
    if (mdmf) {
      // Format 1 stores and hashes each block behind the segment's salt.
      // Each is laid out once, in its share's buffer (a scratch one for a
      // share no writer holds): the ciphertext written into the first k
      // (their tails past the data stay zero), the check blocks coded into
      // the others.
      const size_t bs = static_cast<size_t>(block_size);
      std::vector<Bytes> scratch;
      // Pointers into the entries are kept in the lists below, so the vector must not move its
      // entries while it grows.
      scratch.reserve(static_cast<size_t>(n));
      std::vector<uint8_t*> salted, data, checks;
      for (int i = 0; i < n; ++i) {
        const auto u = static_cast<size_t>(i);
        // A share without a writer still needs its blocks made, since their hashes go into the
        // share hash tree.
        Bytes* share = u < shares.size() ? shares[u].get() : nullptr;
        uint8_t* b;
        if (share) {
          b = share->udata() + at;
        } else {
          scratch.emplace_back(SALT_SIZE + bs, 0);
          b = scratch.back().udata();
        }
        std::copy(out.salt.udata(), out.salt.udata() + SALT_SIZE, b);
        salted.push_back(b);
        (i < k ? data : checks).push_back(b + SALT_SIZE);
      }
      // Stops when the plaintext is used up: 4 bytes with k 3 and blocks of 2 fill two blocks and
      // leave the third all zero. One encryptor runs over the pieces, so they must go in order.
      for (size_t i = 0, from = 0; i < data.size() && from < plain.size(); ++i, from += bs) {
        const size_t len = std::min(bs, plain.size() - from);
        crypto::aes::encrypt_into(enc, plain.view().substr(from, len), std::span(data[i], len));
      }
      double t1 = steady_now();
      out.encrypt_seconds = t1 - t0;
      // Needs the data blocks finished, because the check blocks are computed from them. The
      // hashes come after it for the same reason.
      erasure_encode_into(k, n, data, checks, bs);
      for (uint8_t* b : salted)
        out.hashes.push_back(util::block_hash(BytesView(b, SALT_SIZE + bs)));
      out.encode_seconds = steady_now() - t1;
      return out;
    }
    Bytes crypt = crypto::aes::encrypt_data(enc, plain);
    double t1 = steady_now();
    out.encrypt_seconds = t1 - t0;
    std::vector<Bytes> pieces;
    for (int i = 0; i < k; ++i) {
      const uint64_t at = static_cast<uint64_t>(i) * block_size;
      // Padding can leave whole pieces behind the ciphertext: 4 bytes with k 3 and blocks of 2 put
      // the third piece at 4, past the end. It is taken as empty and then filled with zeros.
      Bytes piece = at < crypt.size() ? crypt.substr(at, block_size) : Bytes();
      piece.resize(block_size, 0);
      pieces.push_back(std::move(piece));
    }
    std::vector<int> nums(static_cast<size_t>(n));
    // Asks for every share number in order, so that a position in out.blocks is also the share
    // number.
    for (int i = 0; i < n; ++i) nums[static_cast<size_t>(i)] = i;
    out.blocks = erasure_encode(k, n, std::move(pieces), nums);
    for (const auto& b : out.blocks) out.hashes.push_back(util::block_hash(b));
    out.encode_seconds = steady_now() - t1;
    return out;
  };
  co_return co_await util::defer_to_thread(std::move(job));
}

// Takes over one coded segment on the loop, where writers_ and blockhashes_ are touched without a
// lock.
void Publish::put_segment(uint64_t segnum, EncodedSegment seg) {
  status_->accumulate_encrypt_time(seg.encrypt_seconds);
  status_->set_status("Encoding");
  status_->accumulate_encode_time(seg.encode_seconds);
  status_->set_status("Pushing segment");
  for (int shnum = 0; shnum < n_; ++shnum) {
    const auto i = static_cast<size_t>(shnum);
    // Stored before looking for a writer, because shares that nobody writes still count in the
    // share hash tree.
    blockhashes_[shnum].at(static_cast<size_t>(segnum)) = std::move(seg.hashes[i]);
    auto it = writers_.find(shnum);
    // Format 1's blocks are in the share data buffers already.
    if (it == writers_.end() || seg.blocks.empty()) continue;
    auto& ws = it->second;
    for (size_t j = 0; j < ws.size(); ++j) {
      // The last writer of a share takes the block over; others get copies.
      Bytes block = j + 1 == ws.size() ? std::move(seg.blocks[i]) : seg.blocks[i];
      ws[j]->sdmf->put_block(std::move(block), segnum, seg.salt);
    }
  }
}

boost::asio::awaitable<void> Publish::make_share_data() {
  // Made on the CPU pool, where zeroing tens of megabytes and faulting them
  // in keeps no loop waiting.
  const auto k = static_cast<uint64_t>(k_);
  const uint64_t block_size = segsize_ / k;
  // Each segment takes a salt and a block. With k 3 and segments of 102, writing segments 2 to 4
  // of a file of 5 with a tail of 46 gives three salts and 34 + 34 + 16 bytes: the next line takes
  // off the 18 the tail block lacks.
  uint64_t size = (last_segment_ - first_segment_ + 1) * (SALT_SIZE + block_size);
  if (last_segment_ == num_segments_ - 1) size -= block_size - div_ceil_or_zero(tail_segsize_, k);
  // The buffers come back held, not as values: the gathering copies values.
  std::vector<boost::asio::awaitable<std::shared_ptr<Bytes>>> jobs;
  std::vector<int> shnums;
  for (const auto& [shnum, ws] : writers_) {
    if (ws.empty()) continue;
    auto job = [size = static_cast<size_t>(size)] {
      return std::make_shared<Bytes>(platform::zeroed_large_buffer(size));
    };
    jobs.push_back(util::defer_to_thread(std::move(job)));
    // Kept in step with jobs, so that each finished buffer can be matched to its share number by
    // position.
    shnums.push_back(shnum);
  }
  auto made = co_await util::gather_results(std::move(jobs));
  // Numbers without a writer stay null, which makes code_segment use a scratch block for them.
  share_data_.assign(static_cast<size_t>(n_), nullptr);
  for (size_t i = 0; i < made.size(); ++i)
    share_data_.at(static_cast<size_t>(shnums[i])) = std::move(made[i]);
}

boost::asio::awaitable<void> Publish::push_segments(IMutableUploadable& data) {
  // Segments are read in order on the loop and coded on the CPU pool, up
  // to kCodingAhead at once, so that reading, encryption, coding and
  // hashing overlap; their blocks go to the writers in order. Whatever
  // fails, every job started has come back before this ends.
  constexpr size_t kCodingAhead = 4;
  // Holds the outcome of one segment. Either the value or the failure is set before done fires, so
  // whoever waits can look at both without a race.
  struct Coding {
    std::optional<EncodedSegment> value;
    std::exception_ptr failure;
    util::OneShot<void> done;
  };
  // Everything comes in as a parameter, not a capture: parameters are moved into the coroutine's
  // frame, whereas captures live in the lambda object and may be gone when the coroutine resumes.
  auto code = [](std::shared_ptr<Publish> self, std::shared_ptr<Coding> slot, Bytes plain,
                 uint64_t segnum) -> boost::asio::awaitable<void> {
    try {
      slot->value = co_await self->code_segment(std::move(plain), segnum);
    } catch (...) {
      slot->failure = std::current_exception();
    }
    // Fired after a failure too, or the loop waiting for this slot would never go on.
    slot->done.fire();
  };
  // (An update whose new data ends where it starts pushes no segment.)
  const bool mdmf = format_ == MDMF_FORMAT && first_segment_ <= last_segment_;
  // The jobs copy share_data_ when they are made, so the buffers must be there before the first
  // segment is coded.
  if (mdmf) co_await make_share_data();
  const auto ex = co_await boost::asio::this_coro::executor;
  std::deque<std::shared_ptr<Coding>> coding;
  std::exception_ptr failure;
  uint64_t next_read = first_segment_;
  for (uint64_t seg = first_segment_; seg <= last_segment_ && !failure; ++seg) {
    while (!failure && coding.size() < kCodingAhead && next_read <= last_segment_) {
      try {
        Bytes plain = read_segment(data, next_read);
        auto slot = std::make_shared<Coding>();
        boost::asio::co_spawn(ex, code(shared_from_this(), slot, std::move(plain), next_read),
                              util::log_unhandled);
        coding.push_back(std::move(slot));
        ++next_read;
      } catch (...) {
        failure = std::current_exception();
      }
      if (coding.size() < kCodingAhead) co_await util::later_turn();  // one read a turn
    }
    if (failure) break;
    // Slots are queued in reading order and one is taken per round, so the front is always the one
    // for seg, even when later segments finish coding first.
    auto slot = std::move(coding.front());
    coding.pop_front();
    co_await slot->done.when_fired();
    if (slot->failure) {
      failure = slot->failure;
      break;
    }
    put_segment(seg, std::move(*slot->value));
    co_await util::later_turn();
  }
  for (auto& slot : coding) co_await slot->done.when_fired();
  if (mdmf && !failure) {
    // Every job is back: the buffers are the writers' now.
    for (auto& [shnum, ws] : writers_)
      for (auto& w : ws)
        w->mdmf->put_share_data(share_data_.at(static_cast<size_t>(shnum)), first_segment_,
                                last_segment_);
  }
  share_data_.clear();
  // A shortage of servers passes unchanged; other failures are turned into one by ran_out, which
  // keeps the first failure as its cause.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const NotEnoughServersError&) {
      throw;
    } catch (...) {
      ran_out(std::current_exception());
    }
  }
}

// The order of the steps matters: block hash trees give the leaves of the share hash tree, its
// root goes into the signed prefix, and the signature needs that prefix complete.
boost::asio::awaitable<void> Publish::push_everything_else() {
  status_->set_status("Pushing encrypted private key");
  for (auto& [shnum, ws] : writers_)
    for (auto& w : ws) w->w().put_encprivkey(node_->get_encprivkey()->bytes());

  status_->set_status("Building and pushing block hash tree");
  // N trees of a leaf per segment: hashing enough to stall the loop.
  auto job = [leaves = std::move(blockhashes_), n = n_]() mutable {
    std::vector<HashTree> trees;
    for (int shnum = 0; shnum < n; ++shnum) trees.emplace_back(std::move(leaves[shnum]));
    return trees;
  };
  // The job has taken the contents already; a moved-from map has no promised state, so it is
  // emptied outright.
  blockhashes_.clear();
  const std::vector<HashTree> trees = co_await util::defer_to_thread(std::move(job));
  sharehash_leaves_.assign(static_cast<size_t>(n_), Bytes());
  for (int shnum = 0; shnum < n_; ++shnum) {
    const HashTree& tree = trees[static_cast<size_t>(shnum)];
    // Collected for every share number, with or without a writer, because a missing leaf would
    // change the root that all shares carry.
    sharehash_leaves_[static_cast<size_t>(shnum)] = tree.root();
    auto it = writers_.find(shnum);
    if (it == writers_.end()) continue;
    for (auto& w : it->second) w->w().put_blockhashes(tree.nodes());
  }

  status_->set_status("Building and pushing share hash chain");
  HashTree share_tree(sharehash_leaves_);
  for (auto& [shnum, ws] : writers_) {
    std::map<int, Hash> chain;
    // These are the hashes a reader needs, beside the share's own, to get from its block tree root
    // up to the signed root.
    for (size_t i : share_tree.needed_hashes(static_cast<size_t>(shnum)))
      chain[static_cast<int>(i)] = share_tree[i];
    for (auto& w : ws) w->w().put_sharehashes(chain);
  }
  root_hash_ = share_tree.root();

  status_->set_status("Pushing root hashes and signature");
  for (auto& [shnum, ws] : writers_)
    for (auto& w : ws) w->put_root_hash(root_hash_);
  // Taken again because the root hash has just been put in. write_one compares shares it did not
  // expect with this value.
  if (format_ == MDMF_FORMAT)
    checkstring_ = writers_.begin()->second.front()->w().get_checkstring();

  status_->set_status("Signing prefix");
  const double t0 = clock_.now();
  // The signature and the verification key's encoding are made on the CPU
  // pool: milliseconds of the loop otherwise, and publishes of several
  // files may come to this step together.
  auto sign = [key = *node_->get_privkey(), pubkey = *node_->get_pubkey(),
               signable = writers_.begin()->second.front()->w().get_signable()] {
    // One signature serves for all writers, since they carry the same sequence number, root hash
    // and encoding. That is why the prefix is taken from the first of them.
    return std::pair{crypto::rsa::sign_data(key, signable),
                     crypto::rsa::der_string_from_verifying_key(pubkey)};
  };
  auto signed_keys = co_await util::defer_to_thread(std::move(sign));
  for (auto& [shnum, ws] : writers_)
    for (auto& w : ws) w->w().put_signature(signed_keys.first);
  verification_key_ = std::move(signed_keys.second);
  status_->timings().sign = clock_.now() - t0;
}

boost::asio::awaitable<void> Publish::push_shares() {
  status_->set_status("Pushing shares");
  const Bytes& vk = verification_key_;
  // A list of its own, because write_one removes failed writers from writers_ while other writes
  // are still running.
  std::vector<WriterPtr> all;
  for (auto& [shnum, ws] : writers_)
    for (auto& w : ws) {
      w->w().put_verification_key(vk);
      all.push_back(w);
    }
  // The version is complete once the root hash is in, and it is the same for all writers. The
  // check just before this step ensures that there is a first one.
  verinfo_ = all.front()->get_verinfo();
  // Also recorded in the map as the time of the shares that get placed.
  push_started_ = clock_.now();
  std::vector<boost::asio::awaitable<void>> calls;
  for (auto& w : all) calls.push_back(write_one(w));
  // Boost's awaitables do not start until they are awaited, so the count is set before any write
  // can lower it.
  outstanding_ = calls.size();
  status_->timings().pack = clock_.now() - push_started_;
  co_await util::gather_results(std::move(calls));
  status_->timings().push = clock_.now() - push_started_;
}

// A failed write is noted in members and not thrown, so the other writes carry on to their
// answers. run then judges the outcome as a whole through check_can_go_on.
boost::asio::awaitable<void> Publish::write_one(WriterPtr w) {
  const double started = clock_.now();
  TestAndWriteResult r;
  try {
    // Thrown inside the try, so a missing connection is handled like any other failed write.
    if (!w->server->get_storage_server())
      throw platform::rpc::DeadReferenceError("the server is not connected");
    r = co_await w->w().finish_publishing();
  } catch (...) {
    --outstanding_;
    auto f = std::current_exception();
    // A fault of our own is no fault of the server: the publish ends with it
    // once every write has answered.
    if (storage::is_local_fault(f) && !local_fault_) local_fault_ = f;
    log::msg(log::Format{"error while writing shares %(shnum)d to [%(name)s]: %(f_value)s"},
             {{"shnum", w->shnum},
              {"name", w->server->get_name()},
              {"f_value", platform::failure_text(f)},
              {"level", log::UNUSUAL},
              {"facility", PUBLISH_FACILITY}});
    last_failure_ = f;
    auto& ws = writers_[w->shnum];
    std::erase(ws, w);
    // Empty lists are removed so that code taking the first writer of the first share finds one.
    // The parameter w still holds the writer after it has been erased.
    if (ws.empty()) writers_.erase(w->shnum);
    co_return;
  }
  --outstanding_;
  status_->add_per_server_time(w->server, clock_.now() - started);
  // Shares on this server that this publish does not write and the map did
  // not know, holding something else than the version we replace.
  std::set<int> ours;
  for (const auto& [shnum, ws] : writers_)
    for (const auto& other : ws)
      if (other->server == w->server) ours.insert(shnum);
  ours.insert(w->shnum);
  std::vector<int> surprise;
  for (const auto& [shnum, datav] : r.read_data) {
    const int n = static_cast<int>(shnum.value());
    if (ours.contains(n)) continue;
    // A share without data counts as an empty checkstring, which matches when checkstring_ is
    // empty as well.
    const Bytes cs = datav.empty() ? Bytes() : datav.front();
    if (cs != checkstring_) surprise.push_back(n);
  }
  if (!surprise.empty()) {
    std::string list;
    for (int n : surprise) list += (list.empty() ? "" : ",") + std::to_string(n);
    log::msg(log::Format{"they had shares %(shares)s that we didn't know about"},
             {{"shares", list}, {"level", log::WEIRD}, {"facility", PUBLISH_FACILITY}});
    // Set and not thrown: the remaining writes finish first, and the publish then ends with
    // UncoordinatedWriteError. A write that was applied is still recorded below.
    surprised_ = true;
  }
  if (!r.applied) {
    log::msg("our testv failed, so the write did not happen",
             {{"level", log::WEIRD}, {"facility", PUBLISH_FACILITY}});
    surprised_ = true;
    bad_servers_.insert(w->server);
    co_return;
  }
  placed_.insert({w->server, w->shnum});
  // Keeps the map in line with what the server now holds, so that a later publish with this map
  // counts on from the new version.
  map_->add_new_share(w->server, w->shnum, *verinfo_, push_started_);
  status_->set_status(fmt::format("Sending Shares: {} placed out of {}, {} messages outstanding",
                                  placed_.size(), goal_.size(), outstanding_));
  // The test avoids a division by zero. Failed writes keep the fraction below 1, and run sets it
  // to 1 once the publish succeeds.
  status_->set_progress(goal_.empty() ? 1.0
                                      : static_cast<double>(placed_.size()) /
                                            static_cast<double>(goal_.size()));
}

}  // namespace orvanta::mutable_
