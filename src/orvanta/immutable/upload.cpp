/*
 * Turns a source of plaintext into a stored file and the capability string that names it. The size
 * is learned first: a small file is packed whole into a literal URI, a larger one is wrapped so
 * that its consumers read ciphertext, then sent through a connected helper or through server
 * selection and the encoder. Both of the larger routes end in a verify capability, to which the
 * encryption key is joined locally. Size, encoding parameters and key are computed once and
 * cached, because measuring or hashing again would move the source's read position. Default
 * encoding parameters must be set before the wrapping.
 */
#include "orvanta/immutable/upload.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "orvanta/history.h"
#include "orvanta/immutable/assisted_upload.h"
#include "orvanta/immutable/encode.h"
#include "orvanta/immutable/helper_interfaces.h"
#include "orvanta/immutable/server_selection.h"
#include "orvanta/stats.h"
#include "orvanta/storage/common.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/rrefutil.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/tub.h"
#include "platform/structlog/action.h"

namespace orvanta::immutable {

namespace asio = boost::asio;

namespace {

constexpr const char* UPLOAD_FACILITY = "quarn.upload";

using storage::since;
using storage::Steady;

// Rounds n up to a multiple of k, which must not be 0. With n = 131072 and k = 3, 131074 / 3 gives
// 43691, so the result is 131073. An n of 0 stays 0.
uint64_t next_multiple(uint64_t n, uint64_t k) { return (n + k - 1) / k * k; }

}  // namespace

// --- uploadables -------------------------------------------------------------------

void BaseUploadable::set_upload_status(std::shared_ptr<UploadStatus> upload_status) {
  status_ = std::move(upload_status);
}

// Replaces earlier defaults until get_all_encoding_parameters has fixed params_. From then on a
// call has no effect, so values already derived from the parameters stay consistent.
void BaseUploadable::set_default_encoding_parameters(const ClientEncodingParameters& params) {
  if (params_) return;  // too late: the parameters are in use
  defaults_ = params;
  default_params_set_ = true;
}

// Merges each per-upload override with the defaults, derives the segment size from the file size
// and caches the result, so that later callers see the same parameters even if an override
// changes.
asio::awaitable<EncodingParameters> BaseUploadable::get_all_encoding_parameters() {
  if (!default_params_set_) {
    throw AssertionError("set_default_encoding_parameters not called on " + to_string());
  }
  if (params_) co_return *params_;
  const uint64_t size = co_await get_size();
  EncodingParameters p;
  p.k = encoding_param_k.value_or(defaults_.k);
  p.happy = encoding_param_happy.value_or(defaults_.happy);
  p.n = encoding_param_n.value_or(defaults_.n);
  const uint64_t max_segsize = max_segment_size.value_or(defaults_.max_segment_size);
  // Must come before segment_size_for, which divides by k.
  if (p.k < 1) throw ValueError(fmt::format("k must be at least 1, not {}", p.k));
  p.segment_size = segment_size_for(size, max_segsize, p.k);
  params_ = p;
  co_return p;
}

// Takes the smaller of the two sizes and rounds it up to a multiple of k, so that a segment splits
// into k equal blocks. A 10-byte file with k = 3 gets 12. The result can exceed max_segment_size
// by up to k - 1, and an empty file gets 0.
uint64_t segment_size_for(uint64_t file_size, uint64_t max_segment_size, int k) {
  // Small files get small segments, so that no share wastes space.
  return next_multiple(std::min(max_segment_size, file_size), static_cast<uint64_t>(k));
}

// Fixes the segment size before any data arrives, because it goes into the hasher's setup along
// with k, n and the convergence value. Without a size the full maximum is assumed. If the file
// then proves small enough to get a smaller segment, FileHandle::get_encryption_key finds the
// mismatch and hashes the file itself.
ConvergentKeyHasher::ConvergentKeyHasher(const KeyEncoding& encoding, Bytes convergence,
                                         std::optional<uint64_t> size)
    : expected_(size) {
  if (encoding.k < 1) throw ValueError(fmt::format("k must be at least 1, not {}", encoding.k));
  key_.k = encoding.k;
  key_.n = encoding.n;
  key_.segment_size = segment_size_for(size.value_or(encoding.max_segment_size),
                                       encoding.max_segment_size, encoding.k);
  key_.convergence = std::move(convergence);
  // Built last, since it reads the key_ fields filled in above.
  hasher_ = util::convergence_hasher(key_.k, key_.n, key_.segment_size, key_.convergence);
}

void ConvergentKeyHasher::update(BytesView piece) {
  hasher_.update(piece);
  hashed_ += piece.size();
}

// Yields nothing if the byte count differs from the announced size, because the segment size
// already hashed in was derived from that size. Without an announced size, the count of hashed
// bytes becomes the size.
std::optional<PrecomputedKey> ConvergentKeyHasher::finish() {
  if (expected_ && *expected_ != hashed_) return std::nullopt;
  key_.size = hashed_;
  key_.key = hasher_.digest();
  return key_;
}

FileHandle::FileHandle(std::shared_ptr<std::istream> file, std::optional<Bytes> convergence)
    : file_(std::move(file)), convergence_(std::move(convergence)) {}

// Measures by seeking to the end, then returns to the start. The cached size matters beyond speed:
// later calls come between reads, and seeking again would lose the read position.
asio::awaitable<uint64_t> FileHandle::get_size() {
  if (!size_) {
    // An earlier read that hit the end leaves the stream in a failed state, in which seekg does
    // nothing.
    file_->clear();
    file_->seekg(0, std::ios::end);
    const auto end = file_->tellg();
    if (end < 0) throw OSError(5, "the file cannot tell its size");
    size_ = static_cast<uint64_t>(end);
    file_->seekg(0, std::ios::beg);
  }
  co_return *size_;
}

// Gives a random key when there is no convergence value, otherwise one derived from the content,
// the encoding parameters and that value, so that equal files with equal settings share a key. The
// result is cached: a random key could not be produced twice, and a second hashing pass would
// rewind the file under a running upload.
asio::awaitable<Bytes> FileHandle::get_encryption_key() {
  if (key_) co_return *key_;
  if (!convergence_) {
    Bytes key(16, 0);
    if (RAND_bytes(key.udata(), 16) != 1) throw RuntimeError("no random bytes for a key");
    key_ = key;
    co_return key;
  }
  const uint64_t size = co_await get_size();
  const EncodingParameters p = co_await get_all_encoding_parameters();
  // A key computed earlier counts only if all inputs compared here agree, since k, n, the segment
  // size and the convergence value are part of the hash. The content is not hashed again, so the
  // precomputed key must come from these same bytes.
  if (precomputed_ && precomputed_->size == size && precomputed_->k == p.k &&
      precomputed_->n == p.n && precomputed_->segment_size == p.segment_size &&
      precomputed_->convergence == *convergence_) {
    key_ = precomputed_->key;
    if (status_) status_->set_progress(0, 1.0);
    co_return *key_;
  }
  auto hasher = util::convergence_hasher(p.k, p.n, p.segment_size, *convergence_);
  file_->clear();
  file_->seekg(0, std::ios::beg);
  std::string buf(KEY_READ_SIZE, '\0');
  uint64_t done = 0;
  uint64_t since_yield = 0;
  while (true) {
    file_->read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes back short and marks the stream as failed, yet its bytes still
    // count. The loop ends on the next read, which gives 0.
    const auto got = static_cast<size_t>(file_->gcount());
    if (got == 0) break;
    hasher.update(BytesView(buf.data(), got));
    done += got;
    since_yield += got;
    // An empty file would divide by zero here; its progress is set after the loop instead.
    if (status_ && size > 0) {
      status_->set_progress(0, static_cast<double>(done) / static_cast<double>(size));
    }
    // A large file must not stall the node while it is hashed.
    if (since_yield >= KEY_PASS_SLICE) {
      since_yield = 0;
      co_await util::later_turn();
    }
  }
  // Reading to the end left the stream failed, so it is cleared before the rewind. Without both
  // steps the first read for encryption would find no data.
  file_->clear();
  file_->seekg(0, std::ios::beg);
  key_ = hasher.digest();
  if (status_) status_->set_progress(0, 1.0);
  co_return *key_;
}

// Continues from the current position and returns one piece, cut to what was really read. At the
// end of the file that piece is empty, so callers must check sizes rather than the number of
// pieces.
asio::awaitable<std::vector<Bytes>> FileHandle::read(uint64_t length) {
  std::string buf(static_cast<size_t>(length), '\0');
  file_->read(buf.data(), static_cast<std::streamsize>(length));
  buf.resize(static_cast<size_t>(file_->gcount()));
  std::vector<Bytes> out;
  out.push_back(Bytes(std::move(buf)));
  co_return out;
}

// Puts the bytes in a memory stream, so that sizing, key derivation and reading work just as for a
// file.
Data::Data(Bytes data, std::optional<Bytes> convergence)
    : FileHandle(std::make_shared<std::istringstream>(std::move(data).release()),
                 std::move(convergence)) {}

// --- encryption ----------------------------------------------------------------------

EncryptAnUploadable::EncryptAnUploadable(std::shared_ptr<IUploadable> original)
    : original_(std::move(original)) {
  // Missing defaults are caught at construction rather than at the first read. Only a
  // BaseUploadable can be asked; other implementations pass unchecked.
  if (auto base = std::dynamic_pointer_cast<BaseUploadable>(original_)) {
    if (!base->default_params_set()) {
      throw AssertionError("set_default_encoding_parameters not called on " + base->to_string() +
                           " before wrapping with EncryptAnUploadable");
    }
  }
}

void EncryptAnUploadable::set_upload_status(std::shared_ptr<UploadStatus> upload_status) {
  status_ = upload_status;
  original_->set_upload_status(std::move(upload_status));
}

asio::awaitable<uint64_t> EncryptAnUploadable::get_size() {
  if (!size_) size_ = co_await original_->get_size();
  // Reported on each call, not only the first, so that a status attached after the size was cached
  // still receives it.
  if (status_) status_->set_size(*size_);
  co_return *size_;
}

asio::awaitable<EncodingParameters> EncryptAnUploadable::get_all_encoding_parameters() {
  if (!params_) params_ = co_await original_->get_all_encoding_parameters();
  co_return *params_;
}

// The index is a hash of the encryption key, so it is known before any ciphertext exists, and
// equal keys lead to equal indexes. With a convergent key, the first call may read the whole file.
asio::awaitable<StorageIndex> EncryptAnUploadable::get_storage_index() {
  if (!storage_index_) {
    const Bytes key = co_await original_->get_encryption_key();
    storage_index_ = StorageIndex(util::storage_index_hash(key));
  }
  if (status_) status_->set_storage_index(storage_index_);
  co_return *storage_index_;
}

// Prepares what read_encrypted relies on: size_ is dereferenced there, and obtaining the key may
// read and rewind the source, which has to happen before the first data read. The encryptor is
// created just once, because a new one would restart the keystream in mid-file.
asio::awaitable<void> EncryptAnUploadable::ensure_encryptor() {
  co_await get_all_encoding_parameters();
  co_await get_size();
  if (!encryptor_) {
    const Bytes key = co_await original_->get_encryption_key();
    encryptor_ = crypto::aes::create_encryptor(key);
  }
}

// Reads and encrypts the next length bytes in steps of at most CHUNKSIZE. If CHUNKSIZE were 50, a
// length of 120 would be asked for as 50, 50 and 20. With hash_only set, the data is still read
// and encrypted, which moves the file position, keystream and progress forward together, but no
// ciphertext is returned.
asio::awaitable<std::vector<Bytes>> EncryptAnUploadable::read_encrypted(uint64_t length,
                                                                        bool hash_only) {
  co_await ensure_encryptor();
  std::vector<Bytes> out;
  uint64_t remaining = length;
  while (remaining > 0) {
    const uint64_t asked = std::min(remaining, CHUNKSIZE);
    std::vector<Bytes> pieces = co_await original_->read(asked);
    for (auto& piece : pieces) {
      // One keystream for the whole file: ciphertext byte i is plaintext
      // byte i, however the reads fall.
      crypto::aes::encrypt_into(encryptor_, piece, std::span<uint8_t>(piece.udata(), piece.size()));
      produced_ += piece.size();
      if (!hash_only) out.push_back(std::move(piece));
    }
    // The size asked, not the size given, so that a source ending early
    // cannot keep this loop going.
    remaining -= asked;
    if (status_ && *size_ > 0) {
      status_->set_progress(1, static_cast<double>(produced_) / static_cast<double>(*size_));
    }
  }
  co_return out;
}

void EncryptAnUploadable::close() { original_->close(); }

// --- results -------------------------------------------------------------------------

std::map<ShareId, std::vector<ServerPtr>> UploadResults::get_sharemap() const {
  // Builds a new map keyed by ShareId from the share numbers used internally, so changes to the
  // returned map do not reach the results.
  std::map<ShareId, std::vector<ServerPtr>> out;
  for (const auto& [s, servers] : sharemap) out.emplace(s, servers);
  return out;
}

// --- literal files -------------------------------------------------------------------

LiteralUploader::LiteralUploader() : status_(std::make_shared<UploadStatus>()) {
  status_->set_storage_index(std::nullopt);
  status_->set_helper(false);
  status_->set_progress(0, 1.0);
  status_->set_active(false);
}

// Collects the whole plaintext and puts it in the URI itself. An empty file skips the loop and
// gives a URI with no data.
asio::awaitable<std::shared_ptr<UploadResults>> LiteralUploader::start(
    std::shared_ptr<IUploadable> uploadable) {
  const uint64_t size = co_await uploadable->get_size();
  status_->set_size(size);
  Bytes data;
  // Exactly `size` bytes: every answer must hold at least one byte and no
  // more than asked.
  while (data.size() < size) {
    // Short answers are allowed: for a size of 10, a first answer of 4 bytes leads to a request
    // for 6. An answer of 0 would loop forever and one of 7 would overrun the size, so both throw.
    const uint64_t wanted = size - data.size();
    std::vector<Bytes> pieces = co_await uploadable->read(wanted);
    uint64_t got = 0;
    for (const auto& p : pieces) got += p.size();
    if (got == 0 || got > wanted) {
      throw AssertionError(fmt::format("read {} bytes where 1 to {} were asked", got, wanted));
    }
    for (const auto& p : pieces) data.append(p);
  }
  auto results = std::make_shared<UploadResults>();
  results->file_size = size;
  results->set_uri(LiteralFileURI(std::move(data)).to_string());
  status_->set_status("Finished");
  status_->set_progress(1, 1.0);
  status_->set_progress(2, 1.0);
  status_->set_results(results);
  co_return results;
}

// --- CHK uploads ---------------------------------------------------------------------

CHKUploader::CHKUploader(std::shared_ptr<IStorageBroker> broker, SecretHolder secrets,
                         platform::clock::Clock& clock, log::MessageId log_parent)
    : broker_(std::move(broker)),
      secrets_(std::move(secrets)),
      clock_(clock),
      log_parent_(log_parent),
      status_(std::make_shared<UploadStatus>()) {}

namespace {

// The structured-log fields of a successful server selection.
platform::structlog::Json selection_fields(const Shareholders& holders) {
  auto trackers = platform::structlog::Json::array();
  for (const auto& t : holders.trackers) {
    std::vector<int> ids;
    for (const auto& [s, b] : t->buckets()) ids.push_back(s.value());
    trackers.push_back({{"server", t->get_name()}, {"shareids", ids}});
  }
  auto already = platform::structlog::Json::object();
  for (const auto& [s, servers] : holders.preexisting) {
    std::vector<std::string> ids;
    // Server ids are raw bytes and must become text before they can go into JSON.
    for (const auto& id : servers) ids.push_back(to_text(id.bytes()));
    already[to_string(s)] = ids;
  }
  return {{"upload_trackers", std::move(trackers)}, {"already_serverids", std::move(already)}};
}

}  // namespace

namespace {

// The buckets of the trackers in use as the encoder's landlords, and every
// share's holders, pre-existing ones included.
struct Landlords {
  // Only shares that are to be pushed now; shares already on servers have no writer.
  std::map<ShareNum, std::shared_ptr<IStorageBucketWriter>> writers;
  // Filled in step with writers, so a share the encoder has placed can be traced back to its
  // server.
  std::map<ShareNum, TrackerPtr> tracker_of;
  ShareMap servermap;
};

Landlords landlords_of(const Shareholders& holders) {
  Landlords l;
  l.servermap = holders.preexisting;
  for (const auto& t : holders.trackers) {
    for (const auto& [s, bucket] : t->buckets()) {
      // emplace keeps the first entry for a share number. As both maps are filled in the same
      // order, the writer and the tracker of a share still belong together.
      l.writers.emplace(s, bucket);
      l.tracker_of.emplace(s, t);
      // Adds to the holders already known. If server A held share 3 beforehand and B now has a
      // bucket for it, the set becomes A and B.
      l.servermap[s].insert(t->get_serverid());
    }
  }
  return l;
}

// Describes only the shares the encoder reports as placed, which may be fewer than the buckets
// allocated. Shares that were there before appear as a count of distinct share numbers, not in the
// share or server maps.
std::shared_ptr<UploadResults> results_of(const Encoder& encoder, const Shareholders& holders,
                                          const Landlords& landlords, const URIPtr& verifycap,
                                          uint64_t size, std::map<std::string, double> timings) {
  auto results = std::make_shared<UploadResults>();
  results->file_size = size;
  results->preexisting_shares = static_cast<int>(holders.preexisting.size());
  std::map<ServerPtr, std::set<ShareNum>> by_server;
  for (ShareNum s : encoder.get_shares_placed()) {
    // at() throws if the encoder names a share for which no tracker had a bucket.
    const auto& server = landlords.tracker_of.at(s)->get_server();
    results->sharemap[s].push_back(server);
    by_server[server].insert(s);
  }
  results->servermap.assign(by_server.begin(), by_server.end());
  results->pushed_shares = static_cast<int>(encoder.get_shares_placed().size());
  // An encoder time replaces an entry of the same name passed in by the caller.
  for (const auto& [name, seconds] : encoder.get_times()) timings[name] = seconds;
  results->timings = std::move(timings);
  results->uri_extension_data = encoder.get_uri_extension_data();
  results->uri_extension_hash = encoder.get_uri_extension_hash();
  results->verifycapstr = verifycap->to_string();
  return results;
}

}  // namespace

// Reads its inputs from the encoder, which must therefore have been given its uploadable first.
// The log action for the search is a child of the upload's action and is finished with the chosen
// servers once the selector returns.
asio::awaitable<Shareholders> CHKUploader::locate_all_shareholders(
    std::shared_ptr<Encoder> encoder, const platform::structlog::Action* parent) {
  const StorageIndex si(std::get<Bytes>(encoder->get_param("storage_index")));
  // The encoder's order is k, happy, n, while the selector call below passes n, k, happy. All
  // three are plain ints, so the compiler would not notice a mix-up here.
  const auto [k, happy, n] =
      std::get<std::tuple<int, int, int>>(encoder->get_param("share_counts"));
  // The first five characters of the base32 storage index serve as a short label for this upload.
  const std::string upload_id = to_text(util::si_b2a(si.view())).substr(0, 5);
  auto locate = parent->child("immutable:upload:locate-all-shareholders");
  Quarn2ServerSelector selector(upload_id, log_parent_, status_, clock_, &locate);
  Shareholders holders = co_await selector.get_shareholders(
      broker_, secrets_, si, std::get<uint64_t>(encoder->get_param("share_size")),
      std::get<uint64_t>(encoder->get_param("block_size")),
      std::get<uint64_t>(encoder->get_param("num_segments")), n, k, happy,
      encoder->get_uri_extension_size());
  locate.add_success_fields(selection_fields(holders));
  locate.finish();
  co_return holders;
}

// Runs the upload in a fixed order: the encoder takes the uploadable, servers are chosen from its
// parameters, their buckets are handed back to it, and only then does it start. The status is
// marked active but not reset here; the caller does that on success and on failure.
asio::awaitable<std::shared_ptr<UploadResults>> CHKUploader::start(
    std::shared_ptr<IEncryptedUploadable> uploadable) {
  auto action = platform::structlog::Action::start("immutable:upload:chk:start-encrypted");
  const auto start = Steady::now();
  status_->set_helper(false);
  status_->set_active(true);
  // Attached before the encoder touches the uploadable, so that progress from the first reads is
  // reported too.
  uploadable->set_upload_status(status_);

  auto encoder = std::make_shared<Encoder>(log_parent_, status_, &action);
  co_await encoder->set_encrypted_uploadable(uploadable);
  std::map<std::string, double> timings;
  timings["storage_index"] = since(start);

  const auto selection_start = Steady::now();
  Shareholders holders = co_await locate_all_shareholders(encoder, &action);
  timings["peer_selection"] = since(selection_start);

  Landlords landlords = landlords_of(holders);
  encoder->set_shareholders(landlords.writers, landlords.servermap);
  URIPtr verifycap = co_await encoder->start();
  const uint64_t size = co_await uploadable->get_size();
  timings["total"] = since(start);
  auto results = results_of(*encoder, holders, landlords, verifycap, size, std::move(timings));
  status_->set_results(results);
  action.finish();
  co_return results;
}

// --- the service ---------------------------------------------------------------------

Uploader::Uploader(std::optional<std::string> helper_furl, std::shared_ptr<StatsProvider> stats,
                   std::shared_ptr<History> history, platform::clock::Clock& clock)
    : stats_(std::move(stats)), history_(std::move(history)), clock_(clock) {
  // An empty string and the literal text "None" both mean that no helper is configured.
  if (helper_furl && !helper_furl->empty() && *helper_furl != "None") {
    helper_furl_ = std::move(helper_furl);
  }
  set_name("uploader");
}

// The first value tells what is configured, the second whether a helper is connected and accepted
// right now. An address with false is normal while the connection is pending or lost.
std::pair<std::optional<std::string>, bool> Uploader::get_helper_info() const {
  return {helper_furl_, helper_ != nullptr};
}

namespace {

// The version map of a helper that does not answer get_version.
platform::rpc::Value default_helper_version() {
  using platform::rpc::Value;
  return Value::dict({
      {Value(to_bytes(std::string(HELPER_PROTOCOL_V1))), Value::dict({})},
      {Value(to_bytes(std::string(APPLICATION_VERSION_KEY))),
       Value(to_bytes(std::string("unknown: no get_version()")))},
  });
}

}  // namespace

void Uploader::start_service() {
  Service::start_service();
  std::shared_ptr<platform::rpc::Tub> tub = client_ ? client_->get_tub() : nullptr;
  if (!helper_furl_ || !tub) return;
  // The reconnector belongs to this object, so its callback holds only a weak pointer; a strong
  // one would form a cycle and keep the uploader alive.
  std::weak_ptr<Uploader> weak = std::static_pointer_cast<Uploader>(shared_from_this());
  reconnector_ = tub->connect_to(*helper_furl_, [weak](platform::rpc::RemoteReferencePtr ref) {
    if (auto self = weak.lock(); self && self->running()) {
      asio::co_spawn(self->clock_.get_executor(), self->got_helper(std::move(ref)),
                     util::log_unhandled);
    }
  });
}

asio::awaitable<void> Uploader::stop_service() {
  // Connecting stops before helper_ is dropped. In the reverse order, a new connection could set
  // it again.
  if (reconnector_) reconnector_->stop_connecting();
  reconnector_.reset();
  helper_.reset();
  co_await Service::stop_service();
}

asio::awaitable<void> Uploader::got_helper(platform::rpc::RemoteReferencePtr helper) {
  // Keeps the uploader alive while the coroutine waits for the helper's version.
  auto self = shared_from_this();
  log::msg("connected to upload helper", {{"facility", UPLOAD_FACILITY}});
  try {
    co_await util::add_version_to_remote_reference(helper, default_helper_version());
  } catch (const platform::rpc::DeadReferenceError&) {
    co_return;  // lost again before it answered; the reconnector goes on
  }
  const platform::rpc::Value& version = *helper->version();
  const platform::rpc::Value key(to_bytes(std::string(HELPER_PROTOCOL_V1)));
  if (!version.is_dict() || !version.find(key)) {
    InsufficientVersionError e(std::string(HELPER_PROTOCOL_V1), util::version_repr(version));
    log::msg("the upload helper is not used",
             {{"facility", UPLOAD_FACILITY}, {"level", log::UNUSUAL}}, std::make_exception_ptr(e));
    co_return;
  }
  // The service may have stopped during the wait above, and a stopped uploader must not take on a
  // helper.
  if (!running()) co_return;
  helper_ = helper;
  std::weak_ptr<Uploader> weak = std::static_pointer_cast<Uploader>(self);
  // Used only for comparison, never dereferenced. After a reconnection, a late notice for the old
  // helper must not clear the new one.
  const platform::rpc::RemoteReference* raw = helper.get();
  helper->notify_on_disconnect([weak, raw] {
    auto me = weak.lock();
    if (me && me->helper_.get() == raw) me->helper_.reset();
  });
}

// Expects default encoding parameters to be set on the uploadable already, as upload does. The
// route is chosen once, at the start: a helper that connects later is not used for this upload.
asio::awaitable<std::shared_ptr<UploadResults>> Uploader::upload_chk(
    std::shared_ptr<IUploadable> uploadable) {
  auto eu = std::make_shared<EncryptAnUploadable>(uploadable);
  std::shared_ptr<UploadResults> results;
  // The local copy keeps the reference alive if a disconnect clears helper_ while the upload is
  // suspended.
  if (platform::rpc::RemoteReferencePtr helper = helper_) {
    // The whole file is hashed for its key before the helper is asked.
    const StorageIndex si = co_await eu->get_storage_index();
    AssistedUploader uploader(std::move(helper), client_->get_storage_broker());
    if (history_) history_->add_upload(uploader.get_upload_status());
    results = co_await uploader.start(eu, si);
  } else {
    CHKUploader uploader(client_->get_storage_broker(), client_->get_secret_holder(), clock_);
    if (history_) history_->add_upload(uploader.get_upload_status());
    try {
      results = co_await uploader.start(eu);
    } catch (...) {
      uploader.get_upload_status()->set_active(false);
      throw;
    }
    uploader.get_upload_status()->set_active(false);
  }
  // Returns the cached key, the same one that encrypted the data. The results hold just the verify
  // capability, so the read capability is put together here from this key and the hash, share
  // counts and size found in it.
  const Bytes key = co_await uploadable->get_encryption_key();
  auto verifier = CHKFileVerifierURI::init_from_string(*results->verifycapstr);
  results->set_uri(CHKFileURI(ReadKey(key), verifier->uri_extension_hash, verifier->needed_shares,
                              verifier->total_shares, verifier->size)
                       .to_string());
  co_return results;
}

// Chooses the literal or the encrypted route by size and closes the uploadable once, whether the
// attempt succeeds or fails. The check for a running service comes before that: if it throws, the
// uploadable is left open.
asio::awaitable<std::shared_ptr<IUploadResults>> Uploader::upload(
    std::shared_ptr<IUploadable> uploadable) {
  if (!running() || client_ == nullptr) {
    throw AssertionError("the uploader must be running and attached to its client");
  }
  auto self = shared_from_this();
  auto action = platform::structlog::Action::start("immutable:upload:chk:start");
  std::shared_ptr<UploadResults> results;
  std::exception_ptr failure;
  try {
    const uint64_t size = co_await uploadable->get_size();
    // Has to precede upload_chk, whose encrypting wrapper throws if the defaults are missing.
    uploadable->set_default_encoding_parameters(client_->get_encoding_parameters());
    // Counted before the attempt: failed uploads count too.
    if (stats_) {
      stats_->count("uploader.files_uploaded", 1);
      stats_->count("uploader.bytes_uploaded", static_cast<int64_t>(size));
    }
    // A file of exactly the threshold size is still literal.
    if (size <= URI_LIT_SIZE_THRESHOLD) {
      LiteralUploader literal;
      results = co_await literal.start(uploadable);
    } else {
      results = co_await upload_chk(uploadable);
    }
  } catch (...) {
    // The exception is held back so that both outcomes pass through the same close, then it is
    // logged and thrown again unchanged.
    failure = std::current_exception();
  }
  uploadable->close();
  if (failure) {
    log::msg("upload failed", {{"facility", UPLOAD_FACILITY}, {"level", log::UNUSUAL}}, failure);
    action.finish(failure);
    std::rethrow_exception(failure);
  }
  action.finish();
  co_return results;
}

}  // namespace orvanta::immutable
