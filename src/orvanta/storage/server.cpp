/*
 * Serves share storage from a directory tree: a storage index maps to one directory under shares,
 * and a share is a file in it named by its number. Immutable uploads are written under
 * shares/incoming by writers kept in bucket_writers_, and leave that map through
 * bucket_writer_closed(). Mutable slots are read and changed in place, with the tests of a request
 * finished before its first write. A container that does not open goes through share_unusable(),
 * which either raises an error or lets the caller go on without that share. Share calls assert the
 * loop thread, which guards the maps in place of a lock, and feed the counters and latency samples
 * behind get_stats().
 */
#include "orvanta/storage/server.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <limits>

#include "orvanta/stats.h"
#include "orvanta/storage/common.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/log.h"
#include "orvanta/util/time_format.h"
#include "orvanta/util/unicode_text.h"
#include "orvanta/version.h"

namespace orvanta::storage {

namespace fs = std::filesystem;
using platform::cbor::Value;

namespace {

// A decimal number in 0 to 255 as a share number.
std::optional<ShareNum> share_number(bool negative, std::string_view digits) {
  // The limit of nine digits keeps the sum below from overflowing an int, since 999999999 still
  // fits. It counts leading zeros too: "007" gives 7, but a ten-digit "0000000007" is refused.
  if (digits.size() > 9 || !all_digits(digits)) return std::nullopt;
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  // "-0" still reads as share 0, while "-1" is no share number.
  if (negative && v != 0) return std::nullopt;
  if (v >= static_cast<int>(MAX_BUCKETS)) return std::nullopt;
  return ShareNum(v);
}

// A name made only of decimal digits, as a share number.
std::optional<ShareNum> digit_name(std::string_view name) { return share_number(false, name); }

// A name that reads as a decimal integer: surrounding blanks and one sign
// allowed, as slot directories have always been read. Numbers outside 0 to
// 255 cannot be share numbers and are not shares.
std::optional<ShareNum> integer_name(std::string_view name) {
  // Blanks are the space and the range from tab to carriage return, tested by value so that the
  // locale plays no part.
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  bool negative = false;
  // One sign at most is taken off: " +7 " gives 7, but "+-7" leaves "-7" and "+ 7" leaves " 7",
  // which fail the digit test.
  if (!name.empty() && (name.front() == '+' || name.front() == '-')) {
    negative = name.front() == '-';
    name.remove_prefix(1);
  }
  return share_number(negative, name);
}

// The first bytes of a file (fewer when it is shorter).
Bytes read_head(const FileSystemPtr& fs, const std::string& path, size_t n) {
  ShareFd fd(fs, path, ShareFd::Mode::read);
  return fd.pread(0, n);
}

// The log form of a share-number list: "[0, 1, 2]".
std::string list_repr(const std::vector<ShareNum>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + to_string(v[i]);
  return out + "]";
}

// Bytes that must be UTF-8 text (ValueError otherwise).
std::string utf8_text(BytesView b, std::string_view what) {
  std::string text(reinterpret_cast<const char*>(b.data()), b.size());
  if (!util::is_valid_utf8(text)) throw ValueError(std::string(what) + " is not valid UTF-8");
  return text;
}

// Counts decoding steps, not bytes, so a two-byte character adds 1. advise_corrupt_share()
// measures its report this way.
uint64_t code_points(std::string_view text) {
  uint64_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) pos += util::decode_utf8_at(text, pos).len;
  return n;
}

// The log form of a test vector: [(offset, length, b'op', b'specimen'), ...].
std::string testv_repr(const TestVector& testv) {
  std::string out = "[";
  for (size_t i = 0; i < testv.size(); ++i) {
    const auto& t = testv[i];
    out += (i ? ", (" : "(") + std::to_string(t.offset) + ", " + std::to_string(t.size) + ", " +
           repr(t.op) + ", " + repr(t.specimen) + ")";
  }
  return out + "]";
}

// 2^64 as the CBOR big integer it travels as.
Value unknown_space_value() {
  // Nine big-endian bytes, a 1 and eight zeros, make 256^8 = 2^64, one more than a uint64_t can
  // hold. Tag 2 marks the byte string as an unsigned big integer in CBOR.
  Bytes magnitude(9, 0);
  magnitude.udata()[0] = 1;
  return Value::tag(2, Value(std::move(magnitude)));
}

// Hands a StorageServer's statistics to the provider without keeping the
// server alive (the server keeps the provider).
class StatsForwarder final : public IStatsProducer {
 public:
  explicit StatsForwarder(std::weak_ptr<StorageServer> server) : server_(std::move(server)) {}
  JsonValue get_stats() override {
    // Once the server is gone the provider gets an empty object in place of statistics.
    auto s = server_.lock();
    return s ? s->get_stats() : JsonValue::object();
  }

 private:
  std::weak_ptr<StorageServer> server_;
};

}  // namespace

// Construction takes two steps because init() calls shared_from_this(), which works only when a
// shared_ptr already owns the object. If init() throws, the caller gets no server.
std::shared_ptr<StorageServer> StorageServer::create(std::string storedir, Nodeid nodeid,
                                                     platform::clock::Clock& clock,
                                                     StorageServerOptions options) {
  std::shared_ptr<StorageServer> ss(
      new StorageServer(std::move(storedir), std::move(nodeid), clock, std::move(options)));
  ss->init();
  return ss;
}

// Only works out paths and touches no directory; init() does that. The initializer of syncs_ reads
// the member options_, because the parameter has been moved from by then, so options_ has to stay
// declared before syncs_.
StorageServer::StorageServer(std::string storedir, Nodeid nodeid, platform::clock::Clock& clock,
                             StorageServerOptions options)
    : storedir_(std::move(storedir)),
      my_nodeid_(std::move(nodeid)),
      clock_(clock),
      options_(std::move(options)),
      syncs_(options_.filesystem) {
  set_name("storage");
  sharedir_ = storedir_ + "/shares";
  incomingdir_ = sharedir_ + "/incoming";
  corruption_advisory_dir_ = storedir_ + "/corruption-advisories";
}

void StorageServer::init() {
  // Legacy crawler state stops the creation before anything is changed.
  const std::string counter_state = storedir_ + "/bucket_counter.state.json";
  const std::string checker_state = storedir_ + "/lease_checker.state.json";
  const std::string checker_history = storedir_ + "/lease_checker.history.json";
  for (const auto& f : {counter_state, checker_state, checker_history})
    check_legacy_state_file(f, files());

  files().make_dirs(sharedir_);
  files().make_dirs(corruption_advisory_dir_);
  // The provider gets a forwarder with a weak pointer. A strong one would form a cycle with the
  // provider held in options_, and the server would not be destroyed.
  if (options_.stats_provider)
    options_.stats_provider->register_producer(std::make_shared<StatsForwarder>(
        std::static_pointer_cast<StorageServer>(shared_from_this())));
  // Uploads that were in progress when the server last stopped can never
  // complete: their writers are gone. Links are removed as links.
  files().remove_tree(incomingdir_);
  files().make_dirs(incomingdir_);
  log_storage("StorageServer created");

  // A reservation that cannot be measured is only warned about, and creation goes on. The platform
  // call is made only when a reservation is set.
  if (options_.reserved_space && !options_.disk_stats(sharedir_, options_.reserved_space))
    log_storage(
        "warning: [storage]reserved_space= is set, but this platform does not support an API to "
        "get disk statistics (statvfs(2) or GetDiskFreeSpaceEx), so this reservation cannot be "
        "honored",
        log::UNUSUAL);

  // Both crawlers walk sharedir_, so they are made after it exists and incoming has been emptied.
  // get_stats() uses bucket_counter_ without a null check, so this must be set before statistics
  // are first asked for.
  bucket_counter_ = std::make_shared<BucketCountingCrawler>(
      clock_, sharedir_, counter_state, options_.crawler_budget_time, options_.filesystem);
  bucket_counter_->set_service_parent(*this);
  lease_checker_ = std::make_shared<LeaseCheckingCrawler>(
      clock_, sharedir_, checker_state, checker_history, options_.expiration,
      options_.crawler_budget_time, options_.filesystem);
  lease_checker_->set_service_parent(*this);
}

StorageServer::~StorageServer() = default;

boost::asio::awaitable<void> StorageServer::stop_service() {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  // Held in the coroutine frame, this keeps the server alive while the co_await below is
  // suspended, even if the last outside owner lets go.
  auto keep = shared_from_this();
  // The writers are copied out first because disconnecting one can lead to bucket_writer_closed(),
  // which erases from bucket_writers_ and would invalidate an iterator over that map. The copies
  // also keep the writers alive through the loop.
  std::vector<std::shared_ptr<BucketWriter>> open;
  for (auto& [path, w] : bucket_writers_) open.push_back(w);
  for (auto& w : open) w->disconnected();
  co_await MultiService::stop_service();
}

std::string StorageServer::bucket_dir(const StorageIndex& storage_index) const {
  return sharedir_ + "/" + util::storage_index_to_dir(storage_index.view());
}

// The expiry time comes from the injected clock, so leases follow it and not the system time
// directly.
LeaseInfo StorageServer::new_lease(uint32_t owner_num, const LeaseRenewSecret& renew_secret,
                                   const LeaseCancelSecret& cancel_secret) const {
  return LeaseInfo(owner_num, renew_secret, cancel_secret, clock_.now() + DEFAULT_RENEWAL_TIME,
                   my_nodeid_);
}

// --- version, space, statistics -------------------------------------------------

std::optional<uint64_t> StorageServer::get_available_space() const {
  // Zero and an empty result mean different things: zero is "no room", while empty is "unknown",
  // which allocate_buckets() treats as no limit. A read-only server must therefore answer zero.
  if (options_.readonly_storage) return 0;
  return util::get_available_space(sharedir_, options_.reserved_space, options_.disk_stats);
}

Value StorageServer::get_version() const {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto space = get_available_space();
  // The reply carries a number even when the space is unknown; 2^64 then stands above any real
  // uint64_t amount.
  auto space_value = [&] { return space ? Value(*space) : unknown_space_value(); };
  platform::cbor::Map v1;
  // An immutable share may be as large as the free space, so this entry and available-space carry
  // the same value, taken from one measurement.
  v1.emplace_back(Value("maximum-immutable-share-size"_b), space_value());
  v1.emplace_back(Value("maximum-mutable-share-size"_b), Value(MutableShareFile::MAX_SIZE));
  v1.emplace_back(Value("available-space"_b), space_value());
  v1.emplace_back(Value("tolerates-immutable-read-overrun"_b), Value(true));
  v1.emplace_back(Value("delete-mutable-shares-with-zero-length-writev"_b), Value(true));
  v1.emplace_back(Value("fills-holes-with-zero-bytes"_b), Value(true));
  v1.emplace_back(Value("prevents-read-past-end-of-share-data"_b), Value(true));
  platform::cbor::Map top;
  top.emplace_back(Value(Bytes(STORAGE_PROTOCOL_V1)), Value::map(std::move(v1)));
  top.emplace_back(Value("application-version"_b), Value(Bytes(version_string())));
  return Value::map(std::move(top));
}

// Sums the sizes of uploads still in progress. allocate_buckets() subtracts it from the free space
// so that room promised to open writers is not handed out twice.
uint64_t StorageServer::allocated_size() const {
  uint64_t total = 0;
  for (const auto& [path, w] : bucket_writers_) total += w->allocated_size();
  return total;
}

// Events are counted in the provider only, so without one they are dropped, while latency samples
// are still kept here.
void StorageServer::count(std::string_view name) {
  if (options_.stats_provider)
    options_.stats_provider->count("storage_server." + std::string(name));
}

// Keeps a sliding window of the newest LATENCY_SAMPLES values for a category. One sample goes in
// per call, so dropping one from the front is enough to hold the limit. The lookup by string_view
// comes first, so a string key is built only for a new category.
void StorageServer::add_latency(std::string_view category, double seconds) {
  auto it = latencies_.find(category);
  if (it == latencies_.end())
    it = latencies_.emplace(std::string(category), std::deque<double>{}).first;
  it->second.push_back(seconds);
  if (it->second.size() > LATENCY_SAMPLES) it->second.pop_front();
}

std::map<std::string, JsonValue> StorageServer::get_latencies() const {
  struct Percentile {
    const char* name;
    double p;
    size_t min_samples;
  };
  // A percentile is reported only from min_samples upwards and is null below that. The bounds are
  // chosen so that the tail has a sample of its own: the 99th needs 100 samples, the 99.9th needs
  // 1000.
  static constexpr Percentile kPercentiles[] = {
      {"01_0_percentile", 0.01, 100},   {"10_0_percentile", 0.1, 10},
      {"50_0_percentile", 0.5, 10},     {"90_0_percentile", 0.9, 10},
      {"95_0_percentile", 0.95, 20},    {"99_0_percentile", 0.99, 100},
      {"99_9_percentile", 0.999, 1000},
  };
  std::map<std::string, JsonValue> out;
  for (const auto& [category, samples] : latencies_) {
    if (samples.empty()) continue;
    // Sorting works on a copy because the deque must keep its order of arrival for add_latency()
    // to drop the oldest value.
    std::vector<double> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    JsonValue stats = JsonValue::object();
    stats["samplesize"] = n;
    // A single sample gives a null mean, and null percentiles as well, since the smallest
    // min_samples is 10.
    if (n > 1) {
      double sum = 0;
      for (double s : sorted) sum += s;
      stats["mean"] = sum / static_cast<double>(n);
    } else {
      stats["mean"] = nullptr;
    }
    for (const auto& p : kPercentiles) {
      // The index is cut down to a whole number: with 10 samples the 50th percentile is sorted[5]
      // and the 90th is sorted[9]. Every p in the table is below 1, so the index stays below n.
      if (n >= p.min_samples)
        stats[p.name] = sorted[static_cast<size_t>(p.p * static_cast<double>(n))];
      else
        stats[p.name] = nullptr;
    }
    out.emplace(category, std::move(stats));
  }
  return out;
}

// Builds one flat object whose nested names are joined with dots, such as
// "storage_server.latencies.get.mean". Figures that are not known are left out instead of being
// set to null, apart from the latency values.
JsonValue StorageServer::get_stats() {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  JsonValue stats = JsonValue::object();
  stats["storage_server.allocated"] = allocated_size();
  stats["storage_server.reserved_space"] = options_.reserved_space;
  for (const auto& [category, ld] : get_latencies())
    for (const auto& [name, v] : ld.items())
      stats["storage_server.latencies." + category + "." + name] = v;

  // Starts as true so that a platform without disk statistics still counts as accepting shares.
  // Only a measured lack of space, a failed call or read-only mode turns it off.
  bool writeable = true;
  try {
    if (auto disk = options_.disk_stats(sharedir_, options_.reserved_space)) {
      writeable = disk->avail > 0;
      stats["storage_server.disk_total"] = disk->total;
      stats["storage_server.disk_used"] = disk->used;
      stats["storage_server.disk_free_for_root"] = disk->free_for_root;
      stats["storage_server.disk_free_for_nonroot"] = disk->free_for_nonroot;
      stats["storage_server.disk_avail"] = disk->avail;
    }
  } catch (const OSError&) {
    log_storage("OS call to get disk statistics failed", log::UNUSUAL);
    writeable = false;
  }
  // This comes after the disk figures so that it overrides them: a read-only server shows zero
  // available even if the disk has room or could not be measured.
  if (options_.readonly_storage) {
    stats["storage_server.disk_avail"] = 0;
    writeable = false;
  }
  stats["storage_server.accepting_immutable_shares"] = writeable ? 1 : 0;
  Json counter = bucket_counter_->get_state();
  // A missing or zero count is left out, so a reader does not take it for a finished count of an
  // empty store.
  if (auto it = counter.find("last-complete-bucket-count");
      it != counter.end() && it->is_number() && *it != 0)
    stats["storage_server.total_bucket_count"] = *it;
  return stats;
}

// Goes by the names at the top of the share tree and does not look inside, so a directory left
// without share files counts too. The incoming directory is skipped because init() creates it on
// an empty server as well.
bool StorageServer::have_shares() const {
  for (const auto& name : files().list(sharedir_))
    if (name != "incoming") return true;
  return false;
}

// --- immutable shares -------------------------------------------------------------

std::vector<std::pair<ShareNum, std::string>> StorageServer::get_shares(
    const StorageIndex& storage_index) const {
  // Files are chosen by name alone and are not opened, so damaged or mutable containers are listed
  // too and callers must handle them. A name such as "3.new" is not a number and stays out. The
  // pairs sort by share number first.
  const std::string dir = bucket_dir(storage_index);
  std::vector<std::pair<ShareNum, std::string>> out;
  for (const auto& name : files().list(dir))
    if (auto n = digit_name(name)) out.emplace_back(*n, dir + "/" + name);
  std::sort(out.begin(), out.end());
  return out;
}

// --- shares that do not open -----------------------------------------------------

namespace {

// Probes the kind of a file by constructing the container and throwing it away. Only a version
// error means "not this kind"; other failures, such as an I/O error, pass on to the caller.
template <class Container>
bool opens_as(const std::string& path, const FileSystemPtr& fs) {
  try {
    Container c(path, fs);
    return true;
  } catch (const UnknownContainerVersionError&) {
    return false;
  }
}

}  // namespace

// Tells a share of the wrong kind from a damaged one. The dynamic type of the error shows which
// kind the caller wanted, and the file is then tried as the other kind. If that opens, the request
// itself is wrong and this throws: get_buckets() on a mutable slot ends here. If neither kind
// opens, the damage is logged and counted and the function returns, so a caller must be ready to
// go on without the share.
void StorageServer::share_unusable(const StorageIndex& storage_index, ShareNum shnum,
                                   const std::string& path, const UnknownContainerVersionError& e) {
  const bool wanted_mutable = dynamic_cast<const UnknownMutableContainerVersionError*>(&e);
  const std::string share = share_text(storage_index, shnum);
  if (wanted_mutable ? opens_as<ShareFile>(path, options_.filesystem)
                     : opens_as<MutableShareFile>(path, options_.filesystem)) {
    const std::string text =
        share + (wanted_mutable ? " is an immutable container" : " is a mutable container");
    if (wanted_mutable) throw Redacted<UnknownMutableContainerVersionError>(text);
    throw Redacted<UnknownImmutableContainerVersionError>(text);
  }
  log::msg(log::Format{"storage: %(share)s is damaged and left out: %(error)s"},
           {{"share", share},
            {"error", e.what()},
            {"facility", "quarn.storage"},
            {"level", log::UNUSUAL}});
  count("corrupt-share");
}

// For requests that name the share and so cannot leave it out. share_unusable() either throws the
// wrong-kind error itself or returns after logging the damage, and then the throw here ends the
// request, so control does not come back.
[[noreturn]] void StorageServer::refuse_damaged(const StorageIndex& storage_index, ShareNum shnum,
                                                const std::string& path,
                                                const UnknownContainerVersionError& e) {
  share_unusable(storage_index, shnum, path, e);
  throw Redacted<UnknownMutableContainerVersionError>(share_text(storage_index, shnum) +
                                                      " is damaged");
}

// --- immutable shares ---------------------------------------------------------------

std::shared_ptr<BucketReader> StorageServer::bucket_reader(const StorageIndex& storage_index,
                                                           ShareNum shnum, const std::string& path,
                                                           bool keep_open) {
  // A null result means the share is damaged and has been logged; a mutable container throws
  // instead. get_bucket() asks for KeepOpen for its single reader, while get_buckets() does not,
  // as it can make a reader for each stored share.
  try {
    if (keep_open)
      return std::make_shared<BucketReader>(weak_self(), path, storage_index, shnum,
                                            options_.filesystem, BucketReader::KeepOpen{});
    return std::make_shared<BucketReader>(weak_self(), path, storage_index, shnum,
                                          options_.filesystem);
  } catch (const UnknownContainerVersionError& e) {
    share_unusable(storage_index, shnum, path, e);
    return nullptr;
  }
}

// Sorts the share numbers into those already stored and those given a writer. alreadygot lists
// what is stored, even numbers that were not asked for. A requested number in neither part is
// being uploaded, has no room or is held by a damaged file. The parameter allocated_size hides the
// method of that name, hence the this-> below.
AllocateResult StorageServer::allocate_buckets(const StorageIndex& storage_index,
                                               const LeaseRenewSecret& renew_secret,
                                               const LeaseCancelSecret& cancel_secret,
                                               const std::set<ShareNum>& sharenums,
                                               int64_t allocated_size, uint32_t owner_num,
                                               bool renew_leases) try {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto start = Steady::now();
  const std::string si_dir = util::storage_index_to_dir(storage_index.view());
  // This must come before the cast to uint64_t, which would turn -1 into the largest possible
  // size.
  check_non_negative(allocated_size, "allocated_size");
  count("allocate");
  const LeaseInfo lease = new_lease(owner_num, renew_secret, cancel_secret);
  const uint64_t size = static_cast<uint64_t>(allocated_size);

  std::optional<uint64_t> remaining = get_available_space();
  // Clamped at zero because unsigned subtraction would wrap: 100 bytes free with 150 pending gives
  // 0, not a huge number. An empty value stays empty and means no limit is applied.
  if (remaining) {
    uint64_t pending = this->allocated_size();
    *remaining = *remaining > pending ? *remaining - pending : 0;
  }

  AllocateResult result;
  // Every stored share must be an immutable container; its lease is renewed
  // (or added) when asked. A damaged one is left out, also of the answer.
  std::vector<ShareFile> stored;
  for (const auto& [shnum, path] : get_shares(storage_index)) {
    try {
      stored.emplace_back(path, options_.filesystem);
    } catch (const UnknownContainerVersionError& e) {
      share_unusable(storage_index, shnum, path, e);
      continue;
    }
    result.alreadygot.insert(shnum);
  }
  // Leases are changed in a second pass, after the whole set has been opened. A mutable container
  // makes share_unusable() throw in the first pass, so such a request fails before it has touched
  // a lease.
  if (renew_leases) {
    for (auto& sf : stored) sf.add_or_renew_lease(get_available_space(), lease);
  }

  for (ShareNum shnum : sharenums) {
    const std::string incominghome = si_share_path(incomingdir_ + "/" + si_dir, shnum);
    const std::string finalhome = si_share_path(sharedir_ + "/" + si_dir, shnum);
    // The final path is checked on disk, not in alreadygot, so a damaged share that was left out
    // above still blocks its number and is not overwritten. The incoming path covers an upload
    // that is already running.
    if (files().stat(finalhome) || files().stat(incominghome)) continue;
    // With 250 bytes left and a size of 100, two shares get writers and the third finds only 50
    // left and is skipped.
    if (remaining && *remaining < size) continue;  // no room: simply not allocated
    auto bw = std::make_shared<BucketWriter>(weak_self(), incominghome, finalhome, size, lease,
                                             clock_, options_.filesystem);
    if (options_.discard_storage) bw->set_discard(true);
    // The entry makes allocated_size() count this upload from now on. The key must equal
    // writer.incominghome(), by which bucket_writer_closed() finds it again.
    bucket_writers_[incominghome] = bw;
    result.writers.emplace(shnum, std::move(bw));
    // The free space was measured once before the loop, so the room given to this writer has to be
    // taken off by hand for the next number.
    if (remaining) *remaining -= size;
  }
  // Made only when there is something to upload, so a request that allocates nothing leaves no
  // empty directory behind.
  if (!result.writers.empty()) make_dirs_durably(files(), sharedir_ + "/" + si_dir);
  add_latency("allocate", since(start));
  return result;
} catch (...) {
  // In a handler of a function-level try block the parameters are still in scope but the locals
  // are gone, so the text is built from storage_index. The call must not return, because the
  // handler has no result to give.
  rethrow_for_callers(index_text(storage_index));
}

// Readers and writers get a weak pointer because bucket_writers_ owns the writers: a strong
// pointer back would form a cycle.
std::weak_ptr<BucketServer> StorageServer::weak_self() {
  return std::static_pointer_cast<StorageServer>(shared_from_this());
}

void StorageServer::bucket_writer_closed(BucketWriter& writer, uint64_t consumed) {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  if (options_.stats_provider)
    options_.stats_provider->count("storage_server.bytes_added", static_cast<int64_t>(consumed));
  // The map may hold the last reference to the writer, so it is moved here before the entry is
  // erased. Erasing comes before the handlers, which therefore see allocated_size() without this
  // upload.
  std::shared_ptr<BucketWriter> keep;
  if (auto it = bucket_writers_.find(writer.incominghome()); it != bucket_writers_.end()) {
    keep = std::move(it->second);
    bucket_writers_.erase(it);
  }
  // Runs over a copy so that a handler may register another one without invalidating the loop. The
  // new handler first runs at the next close.
  for (const auto& handler : std::vector(close_handlers_)) handler(writer);
  // The writer is still inside its own close() or abort(): let it go on a
  // later turn.
  if (keep) boost::asio::post(clock_.get_executor(), [keep = std::move(keep)] {});
}

void StorageServer::register_bucket_writer_close_handler(
    std::function<void(BucketWriter&)> handler) {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  close_handlers_.push_back(std::move(handler));
}

std::map<ShareNum, std::shared_ptr<BucketReader>> StorageServer::get_buckets(
    const StorageIndex& storage_index) try {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto start = Steady::now();
  count("get");
  log_storage("storage: get_buckets " + repr(util::si_b2a(storage_index.view())));
  std::map<ShareNum, std::shared_ptr<BucketReader>> readers;
  for (const auto& [shnum, path] : get_shares(storage_index)) {
    // A damaged share gives a null reader and is missing from the answer, so the other shares can
    // still be read.
    if (auto reader = bucket_reader(storage_index, shnum, path, false))
      readers.emplace(shnum, std::move(reader));
  }
  add_latency("get", since(start));
  return readers;
} catch (...) {
  rethrow_for_callers(index_text(storage_index));
}

std::shared_ptr<BucketReader> StorageServer::get_bucket(const StorageIndex& storage_index,
                                                        ShareNum shnum) try {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto start = Steady::now();
  count("get");
  log_storage("storage: get_buckets " + repr(util::si_b2a(storage_index.view())));
  std::shared_ptr<BucketReader> reader;
  const std::string path = si_share_path(bucket_dir(storage_index), shnum);
  // Returns null when there is no regular file at the path and also when the share is damaged. The
  // latency sample is taken in both cases, while a call that throws is counted but adds no sample.
  if (auto st = files().stat(path); st && st->is_regular)
    reader = bucket_reader(storage_index, shnum, path, true);
  add_latency("get", since(start));
  return reader;
} catch (...) {
  rethrow_for_callers(index_text(storage_index));
}

// Renews or adds the lease on the stored shares of the index, whichever kind they are. An index
// without shares is no error: the loop has nothing to do and the call succeeds.
void StorageServer::add_lease(const StorageIndex& storage_index,
                              const LeaseRenewSecret& renew_secret,
                              const LeaseCancelSecret& cancel_secret, uint32_t owner_num) try {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto start = Steady::now();
  count("add-lease");
  const LeaseInfo lease = new_lease(owner_num, renew_secret, cancel_secret);
  for (const auto& [shnum, path] : get_shares(storage_index)) {
    // Files of neither kind, and damaged containers, are skipped.
    try {
      // The caller does not say which kind of share it means, so the start of the file decides. A
      // file shorter than 32 bytes gives a shorter head, which the two header checks then judge.
      Bytes head = read_head(options_.filesystem, path, 32);
      if (MutableShareFile::is_valid_header(head)) {
        MutableShareFile(path, options_.filesystem)
            .add_or_renew_lease(get_available_space(), lease);
      } else if (ShareFile::is_valid_header(head)) {
        ShareFile(path, options_.filesystem).add_or_renew_lease(get_available_space(), lease);
      }
    } catch (const UnknownContainerVersionError& e) {
      share_unusable(storage_index, shnum, path, e);
    }
  }
  add_latency("add-lease", since(start));
} catch (...) {
  rethrow_for_callers(index_text(storage_index));
}

// --- mutable slots ----------------------------------------------------------------

std::map<ShareNum, std::string> StorageServer::slot_share_paths(
    const std::string& bucketdir) const {
  // Two names can read as the same number, such as "7" and "+7"; emplace keeps the one listed
  // first. The real name is kept in the path because it cannot be rebuilt from the number.
  std::map<ShareNum, std::string> out;
  for (const auto& name : files().list(bucketdir))
    if (auto n = integer_name(name)) out.emplace(*n, bucketdir + "/" + name);
  return out;
}

// Works in fixed stages: open the shares and check the write enabler, run the tests, read, then
// write and renew leases. The stages before the write change no share, so a failed test or a
// refused enabler leaves the slot as it was. With applied false the caller still gets the data
// read.
TestAndWriteResult StorageServer::slot_testv_and_readv_and_writev(
    const StorageIndex& storage_index, const SlotSecrets& secrets,
    const TestAndWriteVectorsForShares& tw_vectors, const ReadVector& read_vector,
    bool renew_leases) try {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto start = Steady::now();
  const std::string bucketdir = bucket_dir(storage_index);
  count("writev");
  const std::string si_s = si_text(storage_index);
  log_storage("storage: slot_writev " + repr(util::si_b2a(storage_index.view())));

  // Open every share and check the write enabler on each before anything is
  // read or written. A damaged share takes no part, unless the write names
  // it: then the write fails before it changes anything.
  std::map<ShareNum, MutableShareFile> shares;
  for (const auto& [shnum, path] : slot_share_paths(bucketdir)) {
    try {
      MutableShareFile msf(path, options_.filesystem);
      // Checked on each share that opens, also on those the write does not name.
      msf.check_write_enabler(secrets.write_enabler, si_s);
      shares.emplace(shnum, std::move(msf));
    } catch (const UnknownContainerVersionError& e) {
      // A damaged share that is named cannot just be left out: it would look absent below, and a
      // new share would then be created in its place.
      if (tw_vectors.contains(shnum)) refuse_damaged(storage_index, shnum, path, e);
      share_unusable(storage_index, shnum, path, e);
    }
  }

  bool passed = true;
  for (const auto& [shnum, v] : tw_vectors) {
    auto it = shares.find(shnum);
    // A share that is not on disk is tested as an empty one, so a request can make its write
    // depend on the share not being there yet.
    if (it != shares.end()) {
      if (!it->second.check_testv(v.test)) {
        log_storage("testv failed: [" + to_string(shnum) + "]: " + testv_repr(v.test));
        passed = false;
        break;
      }
    } else if (!EmptyShare().check_testv(v.test)) {
      log_storage("testv failed (empty): [" + to_string(shnum) + "] " + testv_repr(v.test));
      passed = false;
      break;
    }
  }

  TestAndWriteResult result;
  result.applied = passed;
  // Reads come before the writes, so the answer holds the old contents. They cover the whole set
  // of opened shares, not only those the write names.
  for (const auto& [shnum, share] : shares)
    result.read_data.emplace(shnum, share.readv(read_vector));

  if (passed) {
    const LeaseInfo lease = new_lease(1, secrets.renew_secret, secrets.cancel_secret);
    // New shares get their lease inside create_slot_share(), before they are published, so the
    // renewal pass below must skip them.
    std::set<ShareNum> created;
    // Say shares 0 and 1 exist and the request sets length 0 on share 0 and writes to 1 and 2.
    // Share 0 is unlinked, 1 is written in place, 2 is created, and the later pass renews the
    // lease on 1 only.
    for (const auto& [shnum, v] : tw_vectors) {
      auto it = shares.find(shnum);
      // A new length of zero deletes the share and its write vectors are ignored. For a share that
      // does not exist it does nothing, so no empty share is created.
      if (v.new_length && *v.new_length == 0) {
        if (it != shares.end()) {
          it->second.unlink();
          // Taking it out of the map keeps the lease pass from touching the unlinked file.
          shares.erase(it);
          files().remove_dir(bucketdir);  // when that was its last share
        }
        continue;
      }
      if (it == shares.end()) {
        it = shares
                 .emplace(shnum, create_slot_share(bucketdir, shnum, secrets, v,
                                                   renew_leases ? &lease : nullptr))
                 .first;
        created.insert(shnum);
        // create_slot_share() has already applied the write vectors and the new length.
        continue;
      }
      it->second.writev(v.write, v.new_length);
    }
    if (renew_leases) {
      for (const auto& [shnum, v] : tw_vectors) {
        auto it = shares.find(shnum);
        if (it != shares.end() && !created.contains(shnum))
          it->second.add_or_renew_lease(get_available_space(), lease);
      }
    }
  }
  add_latency("writev", since(start));
  return result;
} catch (...) {
  rethrow_for_callers(index_text(storage_index));
}

// Builds the share in a sibling file and renames it into place, so a half-written share does not
// show under its number: the ".new" suffix fails both name checks used for listing. A null lease
// means none is added.
MutableShareFile StorageServer::create_slot_share(const std::string& bucketdir, ShareNum shnum,
                                                  const SlotSecrets& secrets,
                                                  const TestAndWriteVectors& v,
                                                  const LeaseInfo* lease) {
  const std::string final_path = si_share_path(bucketdir, shnum);
  const std::string sibling = final_path + ".new";
  // The directory may not exist yet, or may have been removed earlier in the same request when its
  // last share was deleted.
  make_dirs_durably(files(), bucketdir);
  // A sibling that an earlier stop left behind never became a share.
  if (files().stat(sibling)) files().remove(sibling);
  // A new share is durable once the write is over: its bytes before the
  // move that publishes it, then the move.
  auto publish = [&] {
    files().open(sibling, platform::sys::FileSystem::Mode::write)->sync();
    files().rename(sibling, final_path);
    files().sync_dir(bucketdir);
  };
  try {
    MutableShareFile share = create_mutable_sharefile(sibling, my_nodeid_, secrets.write_enabler,
                                                      options_.filesystem, /*unpublished=*/true);
    try {
      // The inner handler covers only this write. It publishes what was written before the vector
      // that was too large, then passes the error on, so the caller sees a failure although the
      // share now exists.
      share.writev(v.write, v.new_length);
    } catch (const DataTooLargeError&) {
      // The data vectors before the one too large stay written.
      publish();
      throw;
    }
    if (lease) share.add_or_renew_lease(get_available_space(), *lease);
    publish();
  } catch (const DataTooLargeError&) {
    // The inner handler has already moved the sibling to its final name, so there is nothing to
    // clean up.
    throw;
  } catch (...) {
    try {
      files().remove(sibling);
    } catch (const std::exception&) {
    }
    // A failed removal is swallowed above so that the first error is the one that reaches the
    // caller. A sibling left behind that way is removed by the next creation of the same share.
    throw;
  }
  // Opened again by its final path, because the object used for building was made with the
  // sibling's path.
  return MutableShareFile(final_path, options_.filesystem);
}

namespace {

void log_slot_readv(const StorageIndex& storage_index, const std::vector<ShareNum>& shares) {
  log_storage("storage: slot_readv " + repr(util::si_b2a(storage_index.view())) + " " +
              list_repr(shares));
}

}  // namespace

std::map<ShareNum, ReadData> StorageServer::slot_readv(const StorageIndex& storage_index,
                                                       const std::vector<ShareNum>& shares,
                                                       const ReadVector& read_vector) try {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto start = Steady::now();
  const std::string bucketdir = bucket_dir(storage_index);
  count("readv");
  log_slot_readv(storage_index, shares);
  std::map<ShareNum, ReadData> datavs;
  // A slot without a directory gives an empty map, not an error.
  if (auto st = files().stat(bucketdir); st && st->is_dir) {
    for (const auto& [shnum, path] : slot_share_paths(bucketdir)) {
      // An empty list asks for every share. Requested numbers that do not exist are simply missing
      // from the answer.
      if (!shares.empty() && std::find(shares.begin(), shares.end(), shnum) == shares.end())
        continue;
      try {
        datavs.emplace(shnum, MutableShareFile(path, options_.filesystem).readv(read_vector));
      } catch (const UnknownContainerVersionError& e) {
        share_unusable(storage_index, shnum, path, e);
      }
    }
    // The opening brace counts as one character, so a separator is added only from the second
    // entry on: "{0: <2 reads>, 3: <2 reads>}".
    std::string shown = "{";
    for (const auto& [shnum, reads] : datavs)
      shown += (shown.size() > 1 ? ", " : "") + to_string(shnum) + ": <" +
               std::to_string(reads.size()) + " reads>";
    log::msg("returning shares " + shown + "}",
             {{"facility", "quarn.storage"}, {"level", log::NOISY}});
  }
  add_latency("readv", since(start));
  return datavs;
} catch (...) {
  rethrow_for_callers(index_text(storage_index));
}

// Goes by file names and opens nothing, so a damaged share or an immutable container is listed as
// well.
std::set<ShareNum> StorageServer::enumerate_mutable_shares(
    const StorageIndex& storage_index) const {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  const std::string bucketdir = bucket_dir(storage_index);
  std::set<ShareNum> out;
  if (auto st = files().stat(bucketdir); !st || !st->is_dir) return out;
  for (const auto& [shnum, path] : slot_share_paths(bucketdir)) out.insert(shnum);
  return out;
}

uint64_t StorageServer::get_mutable_share_length(const StorageIndex& storage_index,
                                                 ShareNum shnum) {
  return open_mutable_share(storage_index, shnum)->length;
}

// Opens a share once for several calls of read_mutable_share(). The length is taken here and not
// updated by later writes. A missing share throws KeyError and a damaged one is refused, since the
// caller asked for this very share.
std::unique_ptr<StorageServer::OpenSlotShare> StorageServer::open_mutable_share(
    const StorageIndex& storage_index, ShareNum shnum) try {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  const std::string path = si_share_path(bucket_dir(storage_index), shnum);
  if (auto st = files().stat(path); !st || !st->is_regular)
    throw KeyError("No such storage index or share number");
  auto share = std::make_unique<OpenSlotShare>(storage_index, shnum);
  try {
    share->fd = std::make_unique<ShareFd>(options_.filesystem, path, ShareFd::Mode::read);
    // The container is built on the descriptor opened just above, so fd has to be set first and
    // stay in the same object for later reads.
    share->file.emplace(path, *share->fd);
    share->length = share->file->get_length();
  } catch (const UnknownContainerVersionError& e) {
    refuse_damaged(storage_index, shnum, path, e);
  }
  return share;
} catch (...) {
  rethrow_for_callers(share_text(storage_index, shnum));
}

Bytes StorageServer::read_mutable_share(const OpenSlotShare& share, uint64_t offset,
                                        uint64_t size) try {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto start = Steady::now();
  count("readv");
  log_slot_readv(share.storage_index, {share.shnum});
  Bytes data;
  try {
    // One range goes in, so the data sits in the first element. If the container turns out damaged
    // only now, that is logged and the caller gets empty bytes.
    ReadData got = share.file->readv({{offset, size}}, *share.fd);
    if (!got.empty()) data = std::move(got[0]);
  } catch (const UnknownContainerVersionError& e) {
    share_unusable(share.storage_index, share.shnum, share.file->home(), e);
  }
  add_latency("readv", since(start));
  return data;
} catch (...) {
  rethrow_for_callers(index_text(share.storage_index));
}

// --- corruption advisories --------------------------------------------------------

void StorageServer::advise_corrupt_share(BytesView share_type, const StorageIndex& storage_index,
                                         ShareNum shnum, BytesView reason) try {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  const std::string si_s = si_text(storage_index);
  bool held = false;
  // Shares are matched by file name without being opened, so a share too damaged to open still
  // counts as held and can be reported.
  for (const auto& [n, path] : get_shares(storage_index)) held = held || n == shnum;
  if (!held) {
    log::msg(log::Format{"discarding client corruption claim for %(si)s/%(shnum)d which I do not "
                         "have"},
             {{"si", si_s}, {"shnum", shnum.value()}, {"facility", "quarn.storage"}});
    // Claims about shares not held end here, before their text is checked or a file is written, so
    // they take up no disk space.
    return;
  }
  // Both texts are checked before the report is put together, so bytes that are not UTF-8 raise
  // ValueError and no file is written.
  const std::string type_text = utf8_text(share_type, "share type");
  const std::string reason_text = utf8_text(reason, "reason");
  log::msg(log::Format{"client claims corruption in (%(share_type)s) %(si)s-%(shnum)d: %(reason)s"},
           {{"share_type", type_text},
            {"si", si_s},
            {"shnum", shnum.value()},
            {"reason", reason_text},
            {"facility", "quarn.storage"},
            {"level", log::SCARY}});

  std::string report = "report: Share Corruption\ntype: " + type_text + "\nstorage_index: " + si_s +
                       "\nshare_number: " + to_string(shnum) + "\n\n" + reason_text + "\n\n";
  // The length is compared in code points, not bytes. A read-only server has zero space, so the
  // claim is logged but no file is written; with unknown space the report is written.
  if (auto space = get_available_space(); space && code_points(report) > *space) return;

  std::string name = util::iso_utc(clock_.now(), "T") + "--" + si_s + "-" + to_string(shnum);
  // Colons are not allowed in Windows file names, so a time such as 12:34:56 becomes 123456.
  name.erase(std::remove(name.begin(), name.end(), ':'), name.end());
  write_whole_file(files(), corruption_advisory_dir_ + "/" + name, to_bytes(report));
} catch (...) {
  rethrow_for_callers(share_text(storage_index, shnum));
}

}  // namespace orvanta::storage
