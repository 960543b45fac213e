/*
 * Accepts ciphertext from clients and pushes it to the storage servers for them. A request for a
 * storage index is answered with a record if the grid already holds every share, or else with an
 * upload object, one per index, which later requests join. Clients attach readers to it; the first
 * one starts a fetch into an incoming file, which is renamed to the encoding file once complete
 * and then encoded from disk. The outcome reaches the waiting clients through one shared result,
 * and the upload is then removed from the active map. Partial files stay on disk, so a later
 * attempt can resume.
 */
#include "orvanta/immutable/helper.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <utility>
#include <vector>

#include "orvanta/history.h"
#include "orvanta/immutable/layout.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/stats.h"
#include "orvanta/storage/common.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/log.h"
#include "orvanta/version.h"
#include "platform/clock/clock.h"
#include "platform/rpc/errors.h"

namespace orvanta::immutable {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::rpc::RemoteReferencePtr;
using platform::rpc::Value;
using storage::since;
using storage::Steady;
using util::gather_results;
using util::LogUnhandled;
using util::OneShot;

namespace {

constexpr const char* HELPER_FACILITY = "quarn.helper";
constexpr const char* PREFIX = "chk_upload_helper.";

log::MessageId note(std::string_view text, int level = log::OPERATIONAL) {
  return log::msg(text, {{"facility", HELPER_FACILITY}, {"level", level}});
}

// The protocol name maps to an empty dictionary, next to the application version under its own
// key.
Value version_map(std::string_view protocol) {
  return Value::dict({{Value(to_bytes(protocol)), Value::dict({})},
                      {Value(to_bytes(APPLICATION_VERSION_KEY)), Value(version_string())}});
}

// Rethrows the exception to sort it by type, so `e` must not be null. Any system_error counts as a
// lost connection, whatever its code.
bool lost_connection(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const platform::rpc::DeadReferenceError&) {
    return true;
  } catch (const platform::rpc::ConnectionError&) {
    return true;
  } catch (const boost::system::system_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Calls `method` on a client's reader; TimeoutError unless the answer comes
// within `seconds` (a late answer is dropped).
template <typename... A>
asio::awaitable<Value> ask(platform::clock::Clock& clock, const RemoteReferencePtr& reader,
                           double seconds, std::string_view method, A&&... args) {
  return util::timeout_call(clock, reader->call_remote(method, std::forward<A>(args)...), seconds);
}

}  // namespace

// --- asking the clients ---------------------------------------------------------------

// The readers attached to an upload, asked in turn: a call goes to the
// first; a reader whose call fails, or does not answer in time, is dropped
// and the call repeated with the next.
class AssistedReaders {
 public:
  // `next`: the offset after the last ciphertext the reader answered.
  using Call = std::function<asio::awaitable<Value>(const RemoteReferencePtr&, uint64_t next)>;

  explicit AssistedReaders(platform::clock::Clock& clock) : clock_(clock) {}

  // A new reader starts at offset 0, so when a fetch resumes at a later offset everything before
  // it counts as that reader's gap.
  void add(RemoteReferencePtr reader) { readers_.push_back({std::move(reader), 0}); }
  void clear() { readers_.clear(); }
  // Records that `reader` answered the ciphertext before `next`.
  void answered(const RemoteReferencePtr& reader, uint64_t next) {
    // Matches by reference, so a reader that has already been dropped is simply not found.
    for (Entry& e : readers_)
      if (e.reader == reader) e.next = next;
  }

  platform::clock::Clock& clock() const { return clock_; }

  // What `call` delivers for the first reader that answers; `call` also
  // judges the answer (a throw fails that reader). NotEnoughWritersError
  // once no reader is left.
  asio::awaitable<Value> call(const Call& call) {
    std::string last = "none";
    while (!readers_.empty()) {
      // Copied, because the list may gain or lose entries while the call below is suspended.
      const Entry first = readers_.front();
      std::exception_ptr failure;
      try {
        // Awaited inside the try, so a remote failure, a time-out and a rejected answer all end up
        // in the same handler and cost the reader its place.
        co_return co_await call(first.reader, first.next);
      } catch (...) {
        failure = std::current_exception();
      }
      last = platform::describe_failure(failure);
      // Another call may have dropped it already.
      std::erase_if(readers_, [&](const Entry& e) { return e.reader == first.reader; });
      log::msg(log::Format{"call to assisted uploader %(reader)s failed"},
               {{"facility", HELPER_FACILITY},
                {"reader", first.reader->get_remote_tub_id()},
                {"level", log::UNUSUAL}},
               failure);
    }
    throw NotEnoughWritersError("ran out of assisted uploaders, last failure was " + last);
  }

 private:
  struct Entry {
    RemoteReferencePtr reader;
    uint64_t next;
  };
  platform::clock::Clock& clock_;
  std::list<Entry> readers_;
};

namespace {

// The client's `get_size`: a non-negative integer.
asio::awaitable<uint64_t> ask_size(AssistedReaders& readers) {
  // Held in a named local for the whole wait: readers.call takes it by reference, and the lambda
  // is a coroutine whose captures live in this object, not in its own frame.
  const AssistedReaders::Call call = [&readers](const RemoteReferencePtr& r,
                                                uint64_t) -> asio::awaitable<Value> {
    Value v = co_await ask(readers.clock(), r, Helper::READER_TIMEOUT, "get_size");
    // Rejecting other types and negative numbers here is what makes the as_uint below valid.
    if (!v.is_int() || v.as_int() < 0)
      throw ValueError("get_size answered " + platform::rpc::describe(v));
    co_return v;
  };
  Value v = co_await readers.call(call);
  co_return v.as_uint();
}

// The client's `read_encrypted`: some bytes, no more than asked for. A
// reader asked past where it stopped has the gap's encryption added to its
// time.
asio::awaitable<std::vector<Bytes>> ask_ciphertext(AssistedReaders& readers, uint64_t offset,
                                                   uint64_t length) {
  const AssistedReaders::Call call = [&readers, offset, length](
                                         const RemoteReferencePtr& r,
                                         uint64_t next) -> asio::awaitable<Value> {
    // A reader last answered up to 100 and now asked for offset 700 has a gap of 600, which adds
    // 600 / SKIP_BYTES_PER_SECOND seconds. Asking at or before `next` gives 0 instead of wrapping
    // the unsigned subtraction.
    const uint64_t gap = offset > next ? offset - next : 0;
    const double seconds =
        Helper::READER_TIMEOUT + static_cast<double>(gap) / Helper::SKIP_BYTES_PER_SECOND;
    Value v = co_await ask(readers.clock(), r, seconds, "read_encrypted", offset, length);
    if (!v.is_list()) throw ValueError("read_encrypted answered " + platform::rpc::describe(v));
    uint64_t got = 0;
    for (const Value& piece : v.items()) {
      if (!piece.is_bytes()) throw ValueError("read_encrypted answered a piece that is not bytes");
      got += piece.size();
    }
    // An empty answer has to fail the reader: the fetch loop advances by what it receives and
    // would otherwise ask for the same range for ever. A short answer is fine, since the next
    // request starts where it ended.
    if (got == 0 && length > 0)
      throw ValueError(fmt::format("read_encrypted answered no bytes for {} asked", length));
    if (got > length)
      throw ValueError(fmt::format("read_encrypted answered {} bytes for {} asked", got, length));
    // Recorded after the checks have passed, so a rejected answer does not move the reader's
    // offset.
    readers.answered(r, offset + got);
    co_return v;
  };
  Value v = co_await readers.call(call);
  std::vector<Bytes> pieces;
  pieces.reserve(v.size());
  for (const Value& piece : v.items()) pieces.emplace_back(piece.as_bytes());
  co_return pieces;
}

// The client's encoding parameters, checked before they size anything.
asio::awaitable<EncodingParameters> ask_parameters(AssistedReaders& readers) {
  const AssistedReaders::Call call = [&readers](const RemoteReferencePtr& r,
                                                uint64_t) -> asio::awaitable<Value> {
    Value v =
        co_await ask(readers.clock(), r, Helper::READER_TIMEOUT, "get_all_encoding_parameters");
    // The four entries are k, happy, N and the segment size, in that order.
    if (!v.is_list() || v.size() != 4)
      throw ValueError("get_all_encoding_parameters answered " + platform::rpc::describe(v));
    // Requiring at least 1 also keeps k from being zero in the remainder taken below.
    for (const Value& x : v.items())
      if (!x.is_int() || x.as_int() < 1) throw ValueError("encoding parameters must be positive");
    const int64_t k = v[0].as_int(), happy = v[1].as_int(), n = v[2].as_int();
    const int64_t segsize = v[3].as_int();
    // Compared as 64-bit values before they are narrowed to int. Because k and happy may not
    // exceed N, the one bound on N limits all three.
    if (n > static_cast<int64_t>(MAX_BUCKETS) || k > n || happy > n)
      throw ValueError(fmt::format("bad share counts k={} happy={} n={}", k, happy, n));
    // A segment is cut into k equal blocks, so its size must divide evenly: with k = 3, a size of
    // 12 passes and 10 is refused.
    if (segsize % k != 0 || static_cast<uint64_t>(segsize) > Helper::MAX_SEGMENT_SIZE)
      throw ValueError(fmt::format("bad segment size {} for k={}", segsize, k));
    co_return v;
  };
  Value v = co_await readers.call(call);
  co_return EncodingParameters{static_cast<int>(v[0].as_int()), static_cast<int>(v[1].as_int()),
                               static_cast<int>(v[2].as_int()), v[3].as_uint()};
}

// Tells every reader the upload is over; their failures do not matter now,
// and a reader that does not answer holds up the others only so long.
asio::awaitable<void> close_readers(platform::clock::Clock& clock,
                                    std::vector<RemoteReferencePtr> readers) {
  // One reader after another, so three silent ones can take three times READER_TIMEOUT. The list
  // is taken by value because this runs on after the object that started it has let go.
  for (const RemoteReferencePtr& r : readers) {
    try {
      co_await ask(clock, r, Helper::READER_TIMEOUT, "close");
    } catch (...) {
    }
  }
}

}  // namespace

// --- fetching the ciphertext ------------------------------------------------------------

// Pulls the ciphertext into the incoming file in CHUNK_SIZE reads, from
// where an earlier attempt stopped, and renames it to the encoding file.
class CHKCiphertextFetcher : public std::enable_shared_from_this<CHKCiphertextFetcher> {
 public:
  CHKCiphertextFetcher(std::weak_ptr<Helper> helper, platform::clock::Clock& clock,
                       std::shared_ptr<UploadStatus> status, fs::path incoming, fs::path encoding,
                       std::string upload_id)
      : helper_(std::move(helper)),
        status_(std::move(status)),
        incoming_(std::move(incoming)),
        encoding_(std::move(encoding)),
        upload_id_(std::move(upload_id)),
        readers_(clock) {}

  // The first reader starts the fetch, on a later turn.
  void add_reader(const RemoteReferencePtr& reader, const asio::any_io_executor& ex) {
    // Later readers just join the list. A running fetch sees them there and turns to them if the
    // ones ahead fail.
    readers_.add(reader);
    if (started_) return;
    started_ = true;
    asio::co_spawn(ex, run(shared_from_this()), LogUnhandled("fetching ciphertext"));
  }
  asio::awaitable<void> when_done() { return done_.when_fired(); }
  // Ends a fetch that never started with `failure`.
  void abandon(std::exception_ptr failure) {
    // Claiming `started_` keeps a later add_reader from starting a fetch, and the test keeps
    // `done_` from being fired twice.
    if (started_) return;
    started_ = true;
    done_.fire_error(std::move(failure));
  }

  uint64_t fetched() const { return fetched_; }
  double cumulative_fetch() const { return cumulative_fetch_; }
  double total() const { return total_; }

 private:
  void count(std::string_view name, int64_t delta) {
    // The helper is held weakly; once it is gone, the figures are dropped.
    if (auto h = helper_.lock()) h->count(name, delta);
  }

  // Static, with the owner passed as a parameter, so the coroutine's frame keeps the fetcher alive
  // until it ends.
  static asio::awaitable<void> run(std::shared_ptr<CHKCiphertextFetcher> self) {
    const auto start = Steady::now();
    std::ofstream out;
    try {
      co_await self->fetch(out);
      self->total_ = since(start);
      // Lets go of this list alone. LocalCiphertextReader has its own references to the same
      // readers, which it still needs for the encoding parameters and the final close.
      self->readers_.clear();
      self->done_.fire();
    } catch (...) {
      // Closed before the failure is announced, so that this attempt no longer has the incoming
      // file open when another one picks it up. The file itself is left in place for resuming.
      out.close();
      self->readers_.clear();
      self->done_.fire_error(std::current_exception());
    }
  }

  asio::awaitable<void> fetch(std::ofstream& out) {
    // The encoding file comes into being through the rename at the end of this method, so its
    // presence means the ciphertext is complete. No reader is asked anything and `fetched_` stays
    // 0.
    if (fs::exists(encoding_)) {
      note(upload_id_ + ": ciphertext already present, bypassing fetch");
      co_return;
    }
    const uint64_t size = co_await ask_size(readers_);
    status_->set_size(size);
    uint64_t held = 0;
    // Append mode creates a missing file and continues an existing one, so a fresh start and a
    // resume share the same code.
    auto mode = std::ios::binary | std::ios::app;
    if (fs::exists(incoming_)) {
      held = fs::file_size(incoming_);
      if (held > size) {
        // Not a prefix of this file: start over rather than store more than
        // the declared size.
        note(fmt::format("{}: incoming file holds {} bytes, more than the {} declared; refetching",
                         upload_id_, held, size),
             log::UNUSUAL);
        held = 0;
        mode = std::ios::binary | std::ios::trunc;
      } else {
        note(fmt::format("{}: resuming fetch at {} of {} bytes", upload_id_, held, size));
        count(std::string(PREFIX) + "resumes", 1);
      }
    }
    out.open(incoming_, mode);
    if (!out) throw OSError(errno, "cannot open " + incoming_.string());

    while (true) {
      // Were CHUNK_SIZE 10, a size of 25 would be asked for as 10, 10, 5 and then 0, which ends
      // the loop. A complete incoming file or an empty upload gives 0 at once, which also avoids
      // dividing by a zero size below.
      const uint64_t wanted = std::min(size - held, Helper::CHUNK_SIZE);
      if (wanted == 0) {
        status_->set_progress(1, 1.0);
        break;
      }
      const auto round = Steady::now();
      std::vector<Bytes> pieces = co_await ask_ciphertext(readers_, held, wanted);
      const uint64_t before = held;
      for (const Bytes& piece : pieces) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        // `held` includes bytes from earlier attempts and is the next offset to ask for;
        // `fetched_` counts what this attempt received.
        held += piece.size();
        fetched_ += piece.size();
        count(std::string(PREFIX) + "fetched_bytes", static_cast<int64_t>(piece.size()));
      }
      // Stream errors stick, so one check after the flush covers every write of this round.
      out.flush();
      if (!out) throw OSError(errno, "cannot write " + incoming_.string());
      status_->set_progress(1, static_cast<double>(before + wanted) / static_cast<double>(size));
      // Sums the rounds of asking and writing, while `total_` spans the whole fetch, including the
      // question about the size.
      cumulative_fetch_ += since(round);
    }
    // Closing can still report a failed write, so it is checked before the rename. The rename must
    // come last: from then on other code takes the file as complete.
    out.close();
    if (!out) throw OSError(errno, "cannot close " + incoming_.string());
    fs::rename(incoming_, encoding_);
  }

  std::weak_ptr<Helper> helper_;
  std::shared_ptr<UploadStatus> status_;
  fs::path incoming_;
  fs::path encoding_;
  std::string upload_id_;
  AssistedReaders readers_;
  bool started_ = false;
  uint64_t fetched_ = 0;
  double cumulative_fetch_ = 0;
  double total_ = 0;
  OneShot<void> done_;
};

// --- the local reader -----------------------------------------------------------------

// The complete ciphertext on the helper's disk as the encoder's source; the
// encoding parameters come from the clients.
class LocalCiphertextReader : public IEncryptedUploadable {
 public:
  LocalCiphertextReader(StorageIndex storage_index, fs::path encoding,
                        platform::clock::Clock& clock)
      : storage_index_(std::move(storage_index)),
        encoding_(std::move(encoding)),
        clock_(clock),
        readers_(clock) {}

  void add_reader(const RemoteReferencePtr& reader) {
    // Two lists with different lives: `readers_` loses a reader that fails a question, while
    // `attached_` keeps it so that close() still tells it the upload is over.
    readers_.add(reader);
    attached_.push_back(reader);
  }

  void set_upload_status(std::shared_ptr<UploadStatus> upload_status) override {
    status_ = std::move(upload_status);
  }
  asio::awaitable<uint64_t> get_size() override {
    if (!size_) {
      // Throws if the file is missing, so it must not be called before the fetch is done. The size
      // is read once and kept.
      size_ = fs::file_size(encoding_);
      if (status_) status_->set_size(*size_);
    }
    co_return *size_;
  }
  asio::awaitable<EncodingParameters> get_all_encoding_parameters() override {
    // Asked once and remembered, so the encoder sees the same parameters however often it asks.
    if (!params_) params_ = co_await ask_parameters(readers_);
    co_return *params_;
  }
  asio::awaitable<StorageIndex> get_storage_index() override { co_return storage_index_; }
  // One piece of up to `length` bytes from where the last read stopped.
  asio::awaitable<std::vector<Bytes>> read_encrypted(uint64_t length, bool hash_only) override {
    if (hash_only) throw AssertionError("the helper never reads in hash-only mode");
    if (!in_.is_open()) {
      in_.open(encoding_, std::ios::binary);
      if (!in_) throw OSError(errno, "cannot open " + encoding_.string());
    }
    const uint64_t size = co_await get_size();
    // With a size of 10 and an offset of 8, a request for 5 gives 2 bytes; at the end it gives one
    // empty piece. The inner min keeps the subtraction from wrapping should the offset ever pass
    // the size.
    const uint64_t n = std::min(length, size - std::min(size, offset_));
    Bytes piece(n, 0);
    in_.read(piece.data(), static_cast<std::streamsize>(n));
    // `n` never goes past the known size, so fewer bytes mean that the file shrank or could not be
    // read.
    if (static_cast<uint64_t>(in_.gcount()) != n)
      throw OSError(EIO, "short read of " + encoding_.string());
    offset_ += n;
    co_return std::vector<Bytes>{std::move(piece)};
  }
  // Closes the file and tells the clients.
  void close() override {
    if (in_.is_open()) in_.close();
    if (attached_.empty()) return;
    // close() is not a coroutine and cannot wait for the clients, so telling them is left to a
    // separate task that owns the list.
    asio::co_spawn(clock_.get_executor(), close_readers(clock_, std::move(attached_)),
                   LogUnhandled("closing readers"));
    // A moved-from vector has no promised content; clearing it makes a second close() return
    // early.
    attached_.clear();
    readers_.clear();
  }

 private:
  StorageIndex storage_index_;
  fs::path encoding_;
  platform::clock::Clock& clock_;
  AssistedReaders readers_;
  std::vector<RemoteReferencePtr> attached_;
  std::shared_ptr<UploadStatus> status_;
  std::optional<uint64_t> size_;
  std::optional<EncodingParameters> params_;
  std::ifstream in_;
  uint64_t offset_ = 0;
};

// --- the quick check ----------------------------------------------------------------------

namespace {

// Whether every share of a storage index is already on the servers: asks
// each server for its buckets, then reads one URI extension block. A server
// that does not answer within CHECK_TIMEOUT counts as holding nothing.
class CHKCheckerAndUEBFetcher {
 public:
  CHKCheckerAndUEBFetcher(std::shared_ptr<IStorageBroker> broker, platform::clock::Clock& clock,
                          StorageIndex storage_index, std::string upload_id)
      : broker_(std::move(broker)),
        clock_(clock),
        storage_index_(std::move(storage_index)),
        upload_id_(std::move(upload_id)) {}

  // The record of a file in the grid, or none.
  asio::awaitable<std::optional<HelperUploadResults>> check() {
    std::vector<asio::awaitable<void>> queries;
    for (const ServerPtr& server : broker_->get_servers_for_psi(storage_index_))
      queries.push_back(query(server));
    // query() deals with a failed get_buckets itself, so one bad server does not end the whole
    // check.
    co_await gather_results(std::move(queries));
    if (buckets_.empty()) co_return std::nullopt;

    // One extension block is enough to learn the share total, so the first recorded bucket is
    // read. If that fails, the file is reported as absent and the caller goes on to an upload.
    auto [bucket, server] = buckets_.front();
    Bytes ueb;
    ExtensionMap data;
    try {
      auto proxy = std::make_shared<ReadBucketProxy>(bucket, server, storage_index_);
      ueb = co_await util::timeout_call(clock_, extension_of(proxy), Helper::CHECK_TIMEOUT);
      data = unpack_extension(ueb);
    } catch (...) {
      log::msg("UEB fetch failed", {{"facility", HELPER_FACILITY}, {"level", log::UNUSUAL}},
               std::current_exception());
      co_return std::nullopt;
    }
    // Counts distinct share numbers, not copies or servers. With a total of 10, ten numbers on a
    // single server pass, while nine numbers on nine servers do not.
    auto total = data.find("total_shares");
    if (total == data.end() || !std::holds_alternative<uint64_t>(total->second) ||
        sharemap_.size() < std::get<uint64_t>(total->second))
      co_return std::nullopt;

    HelperUploadResults r;
    r.uri_extension_hash = util::uri_extension_hash(ueb);
    r.sharemap = sharemap_;
    r.uri_extension_data = std::move(data);
    r.preexisting_shares = static_cast<int>(sharemap_.size());
    r.pushed_shares = 0;
    co_return r;
  }

 private:
  // These keep what they call alive: after a time-out the call runs on
  // without this checker.
  static asio::awaitable<std::map<ShareNum, RemoteBucketReaderPtr>> buckets_of(
      StorageServerPtr server, StorageIndex storage_index) {
    co_return co_await server->get_buckets(std::move(storage_index));
  }
  static asio::awaitable<Bytes> extension_of(std::shared_ptr<ReadBucketProxy> proxy) {
    co_return co_await proxy->get_uri_extension();
  }

  asio::awaitable<void> query(ServerPtr server) {
    std::map<ShareNum, RemoteBucketReaderPtr> found;
    try {
      found = co_await util::timeout_call(
          clock_, buckets_of(server->get_storage_server(), storage_index_), Helper::CHECK_TIMEOUT);
    } catch (...) {
      std::exception_ptr e = std::current_exception();
      // A server that went away is ordinary and passes without a log entry; other failures are
      // logged. Either way this server adds nothing.
      if (!lost_connection(e))
        log::msg(upload_id_ + ": get_buckets failed",
                 {{"facility", HELPER_FACILITY}, {"level", log::UNUSUAL}}, e);
      co_return;
    }
    // A share found on two servers gives one sharemap entry with two ids, but two buckets.
    for (auto& [shnum, bucket] : found) {
      sharemap_[shnum].insert(server->get_serverid().bytes());
      buckets_.emplace_back(bucket, server);
    }
  }

  std::shared_ptr<IStorageBroker> broker_;
  platform::clock::Clock& clock_;
  StorageIndex storage_index_;
  std::string upload_id_;
  std::map<ShareNum, std::set<Bytes>> sharemap_;
  std::vector<std::pair<RemoteBucketReaderPtr, ServerPtr>> buckets_;
};

// Replaces server objects with their id bytes, so the record can be sent to a client. Timings from
// the uploader are copied last and win over a fetch timing of the same name.
HelperUploadResults record_of(const UploadResults& r, const CHKCiphertextFetcher& fetcher) {
  HelperUploadResults out;
  out.timings["cumulative_fetch"] = fetcher.cumulative_fetch();
  out.timings["total_fetch"] = fetcher.total();
  for (const auto& [name, seconds] : r.timings) out.timings[name] = seconds;
  out.uri_extension_hash = r.uri_extension_hash;
  out.ciphertext_fetched = fetcher.fetched();
  out.preexisting_shares = r.preexisting_shares;
  for (const auto& [shnum, servers] : r.sharemap)
    for (const ServerPtr& s : servers) out.sharemap[shnum].insert(s->get_serverid().bytes());
  for (const auto& [server, shnums] : r.servermap)
    out.servermap[server->get_serverid().bytes()].insert(shnums.begin(), shnums.end());
  out.pushed_shares = r.pushed_shares;
  out.file_size = r.file_size;
  out.uri_extension_data = r.uri_extension_data;
  out.verifycapstr = r.verifycapstr;
  return out;
}

}  // namespace

// --- one upload ---------------------------------------------------------------------------

std::shared_ptr<CHKUploadHelper> CHKUploadHelper::create(StorageIndex storage_index,
                                                         fs::path incoming_file,
                                                         fs::path encoding_file,
                                                         std::shared_ptr<Helper> helper) {
  asio::any_io_executor ex = helper->clock().get_executor();
  // The shared pointer must exist before run() starts, because run() calls shared_from_this().
  std::shared_ptr<CHKUploadHelper> uh(new CHKUploadHelper(
      std::move(storage_index), std::move(incoming_file), std::move(encoding_file), helper));
  // run() begins by waiting for the fetch, so the upload stays alive until it finishes or is
  // dropped.
  asio::co_spawn(
      ex, [uh]() -> asio::awaitable<void> { co_await uh->run(); }, LogUnhandled("CHKUploadHelper"));
  // The timer holds a weak pointer, so waiting for it does not prolong the upload's life.
  uh->idle_timer_ =
      helper->clock().call_later(Helper::IDLE_TIMEOUT, [w = std::weak_ptr<CHKUploadHelper>(uh)] {
        if (auto self = w.lock())
          self->drop_if_unattached(
              fmt::format("no upload call within {} seconds", Helper::IDLE_TIMEOUT));
      });
  return uh;
}

CHKUploadHelper::CHKUploadHelper(StorageIndex storage_index, fs::path incoming_file,
                                 fs::path encoding_file, std::shared_ptr<Helper> helper)
    : Referenceable(RICHKUploadHelper()),
      storage_index_(std::move(storage_index)),
      incoming_file_(std::move(incoming_file)),
      encoding_file_(std::move(encoding_file)),
      helper_(helper),
      upload_id_(to_text(util::si_b2a(storage_index_.view())).substr(0, 5)),
      uploader_(std::make_unique<CHKUploader>(helper->storage_broker(), helper->secret_holder(),
                                              helper->clock())),
      finished_(std::make_shared<OneShot<HelperUploadResults>>()) {
  const auto& status = uploader_->get_upload_status();
  status->set_helper(false);
  status->set_storage_index(storage_index_);
  status->set_status("fetching ciphertext");
  status->set_progress(0, 1.0);
  // The fetcher and the reader share the encoding path: the one produces the file, the other reads
  // it after the fetch is done.
  fetcher_ = std::make_shared<CHKCiphertextFetcher>(helper, helper->clock(), status, incoming_file_,
                                                    encoding_file_, upload_id_);
  reader_ =
      std::make_shared<LocalCiphertextReader>(storage_index_, encoding_file_, helper->clock());
  on_sync("get_version", [](const platform::rpc::CallArgs&) {
    return version_map(CHK_UPLOAD_HELPER_PROTOCOL_V1);
  });
  // Capturing `this` avoids a cycle of the object owning itself through its handler; the local
  // `self` keeps it alive while the client waits.
  on("upload", [this](platform::rpc::CallArgs a) -> asio::awaitable<Value> {
    auto self = std::static_pointer_cast<CHKUploadHelper>(shared_from_this());
    HelperUploadResults r = co_await self->upload(a["reader"].as_remote());
    co_return r.to_value();
  });
}

CHKUploadHelper::~CHKUploadHelper() { idle_timer_.cancel(); }

const std::shared_ptr<UploadStatus>& CHKUploadHelper::get_upload_status() const {
  return uploader_->get_upload_status();
}

asio::awaitable<HelperUploadResults> CHKUploadHelper::upload(RemoteReferencePtr reader) {
  auto self = std::static_pointer_cast<CHKUploadHelper>(shared_from_this());
  if (dropped_) throw RuntimeError(fmt::format("upload {} was dropped; ask again", upload_id_));
  // Set before anything here can suspend, so neither the idle timer nor a stopping helper can drop
  // an upload that has a client.
  attached_ = true;
  idle_timer_.cancel();
  if (fs::exists(encoding_file_)) {
    note(upload_id_ + ": ciphertext already in place");
  } else if (fs::exists(incoming_file_)) {
    note(upload_id_ + ": partial ciphertext already present");
  } else {
    note(upload_id_ + ": no ciphertext yet");
  }
  auto finished = finished_;
  // The local reader gets the client first. Once the fetch is under way, the encoder may soon ask
  // for parameters, and it needs someone to ask.
  reader_->add_reader(reader);
  fetcher_->add_reader(reader, co_await asio::this_coro::executor);
  // Clients that joined the same upload wait on the same result, so they share its success or
  // failure.
  co_return co_await finished->when_fired();
}

asio::awaitable<void> CHKUploadHelper::run() {
  auto self = std::static_pointer_cast<CHKUploadHelper>(shared_from_this());
  uint64_t size = 0;
  std::exception_ptr failure;
  try {
    // Throws if the fetch failed or was abandoned, which leads to the failure path below.
    co_await fetcher_->when_done();
    get_upload_status()->set_status("pushing");
    std::shared_ptr<UploadResults> results = co_await uploader_->start(reader_);
    HelperUploadResults record = record_of(*results, *fetcher_);
    reader_->close();
    size = results->file_size;
    // The error code form does not throw: the shares are already placed, so a leftover file is
    // noted and the upload still succeeds. After a failure the file is kept, and the next attempt
    // skips the fetch.
    std::error_code ec;
    fs::remove(encoding_file_, ec);
    if (ec) note(upload_id_ + ": cannot remove the encoding file: " + ec.message(), log::UNUSUAL);
    finished_->fire(std::move(record));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log::msg(log::Format{"CHKUploadHelper(%(si)s) failed"},
             {{"facility", HELPER_FACILITY}, {"si", upload_id_}, {"level", log::UNUSUAL}}, failure);
    reader_->close();
    finished_->fire_error(failure);
  }
  if (dropped_) co_return;  // already forgotten
  // After a failure `size` is still 0, so no bytes are counted, but the entry is removed and the
  // next request starts a new upload.
  if (auto h = helper_.lock()) h->upload_finished(storage_index_, size);
}

void CHKUploadHelper::drop_if_unattached(const std::string& why) {
  if (attached_ || dropped_) return;
  // The active map may hold the last other reference, and upload_finished erases it; `self` keeps
  // the object alive to the end of this method.
  auto self = std::static_pointer_cast<CHKUploadHelper>(shared_from_this());
  // Set before abandon() wakes run(), which then skips its own report. A second report could erase
  // a newer upload registered under the same storage index.
  dropped_ = true;
  idle_timer_.cancel();
  if (auto h = helper_.lock()) h->upload_finished(storage_index_, 0);
  fetcher_->abandon(std::make_exception_ptr(RuntimeError(why)));
}

// --- the helper --------------------------------------------------------------------------

namespace {

// Hands the statistics provider the helper's figures without keeping the
// helper alive.
class HelperStatsProducer final : public IStatsProducer {
 public:
  explicit HelperStatsProducer(std::weak_ptr<Helper> helper) : helper_(std::move(helper)) {}
  // Gives an empty object once the helper is gone.
  JsonValue get_stats() override {
    auto h = helper_.lock();
    return h ? h->get_stats() : JsonValue::object();
  }

 private:
  std::weak_ptr<Helper> helper_;
};

// Number of files, their bytes, and the bytes of those last modified
// before `old_before`.
struct DirStats {
  int64_t count = 0;
  int64_t size = 0;
  int64_t size_old = 0;
};

DirStats dir_stats(const fs::path& dir, double old_before) {
  DirStats s;
  std::error_code ec;
  // A directory that cannot be opened yields no entries, so its figures are zero.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    struct stat st;
    // Files can be renamed or removed while the directory is being listed; one that has vanished
    // is skipped, as is anything but a regular file.
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++s.count;
    s.size += st.st_size;
    const double mtime =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    if (mtime < old_before) s.size_old += st.st_size;
  }
  return s;
}

// Set to 0 at construction, so these statistics appear before their first event.
constexpr const char* COUNTER_NAMES[] = {"upload_requests",    "upload_already_present",
                                         "upload_need_upload", "resumes",
                                         "fetched_bytes",      "encoded_bytes"};

}  // namespace

std::shared_ptr<Helper> Helper::create(fs::path basedir, std::shared_ptr<IStorageBroker> broker,
                                       SecretHolder secrets, std::shared_ptr<StatsProvider> stats,
                                       std::shared_ptr<History> history,
                                       platform::clock::Clock& clock) {
  std::shared_ptr<Helper> h(new Helper(std::move(basedir), std::move(broker), std::move(secrets),
                                       std::move(stats), std::move(history), clock));
  // Registered here rather than in the constructor, since a weak pointer to the helper needs its
  // shared owner first. Without a provider the helper keeps its own counters.
  if (h->stats_) h->stats_->register_producer(std::make_shared<HelperStatsProducer>(h));
  return h;
}

Helper::Helper(fs::path basedir, std::shared_ptr<IStorageBroker> broker, SecretHolder secrets,
               std::shared_ptr<StatsProvider> stats, std::shared_ptr<History> history,
               platform::clock::Clock& clock)
    : Referenceable(RIHelper()),
      incoming_dir_(basedir / "CHK_incoming"),
      encoding_dir_(basedir / "CHK_encoding"),
      broker_(std::move(broker)),
      secrets_(std::move(secrets)),
      stats_(std::move(stats)),
      history_(std::move(history)),
      clock_(clock) {
  fs::create_directories(incoming_dir_);
  fs::create_directories(encoding_dir_);
  for (const char* name : COUNTER_NAMES) counters_[std::string(PREFIX) + name] = 0;
  on_sync("get_version",
          [](const platform::rpc::CallArgs&) { return version_map(HELPER_PROTOCOL_V1); });
  on("upload_chk", [this](platform::rpc::CallArgs a) -> asio::awaitable<Value> {
    auto self = std::static_pointer_cast<Helper>(shared_from_this());
    co_return co_await self->remote_upload_chk(StorageIndex(a["storage_index"].as_bytes()));
  });
}

void Helper::count(std::string_view name, int64_t delta) {
  // An unknown name starts at 0, so a new counter works without being listed above, though it
  // stays out of the statistics until first used.
  auto it = counters_.find(name);
  if (it == counters_.end()) it = counters_.emplace(std::string(name), 0).first;
  it->second += delta;
  if (stats_) stats_->count(name, delta);
}

// The answer is a pair with one empty side: a record and no upload when the file is already in the
// grid, or no record and the upload to attach to.
asio::awaitable<Value> Helper::remote_upload_chk(StorageIndex storage_index) {
  auto self = std::static_pointer_cast<Helper>(shared_from_this());
  if (stopped_) throw RuntimeError("the helper is stopping");
  count(std::string(PREFIX) + "upload_requests");
  if (auto it = active_uploads_.find(storage_index); it != active_uploads_.end())
    co_return Value::tuple({Value(), Value(it->second)});

  const std::string si_s = to_text(util::si_b2a(storage_index.view()));
  std::optional<HelperUploadResults> present;
  try {
    CHKCheckerAndUEBFetcher checker(broker_, clock_, storage_index, si_s.substr(0, 5));
    present = co_await checker.check();
  } catch (...) {
    log::msg("error while checking for chk-already-in-grid",
             {{"facility", HELPER_FACILITY}, {"level", log::WEIRD}}, std::current_exception());
    // A check that breaks is passed on to the client rather than taken to mean that the file is
    // absent.
    throw;
  }
  if (present) {
    count(std::string(PREFIX) + "upload_already_present");
    co_return Value::tuple({present->to_value(), Value()});
  }

  // Asked again because stop() may have run during the check. It drops the uploads it finds in the
  // map, so one created afterwards would be missed.
  if (stopped_) throw RuntimeError("the helper is stopping");
  count(std::string(PREFIX) + "upload_need_upload");
  // Looked up again for the same reason: two clients can ask for one index, both miss it above and
  // both wait on their checks. The first to return creates the upload and the second joins it.
  // Nothing suspends between this lookup and the insert.
  auto it = active_uploads_.find(storage_index);
  if (it == active_uploads_.end()) {
    auto uh =
        CHKUploadHelper::create(storage_index, incoming_dir_ / si_s, encoding_dir_ / si_s, self);
    it = active_uploads_.emplace(storage_index, std::move(uh)).first;
    if (history_) history_->notify_helper_upload(it->second->get_upload_status());
  }
  co_return Value::tuple({Value(), Value(it->second)});
}

void Helper::upload_finished(const StorageIndex& storage_index, uint64_t size) {
  count(std::string(PREFIX) + "encoded_bytes", static_cast<int64_t>(size));
  auto it = active_uploads_.find(storage_index);
  // The bytes are counted even if the entry is already gone.
  if (it == active_uploads_.end()) return;
  it->second->get_upload_status()->set_active(false);
  // Erased last: `storage_index` may refer to a member of the upload that this entry owns.
  active_uploads_.erase(it);
}

void Helper::stop() {
  stopped_ = true;
  std::vector<std::shared_ptr<CHKUploadHelper>> uploads;
  // Copied first, because dropping an upload erases it from the map and would break a loop over
  // it. Uploads with a client attached are left to finish.
  for (const auto& [si, uh] : active_uploads_) uploads.push_back(uh);
  for (const auto& uh : uploads) uh->drop_if_unattached("the helper stopped");
}

HelperService::HelperService(std::shared_ptr<Helper> helper) : helper_(std::move(helper)) {
  set_name("helper");
}

asio::awaitable<void> HelperService::stop_service() {
  // The helper refuses new work before the service itself winds down.
  helper_->stop();
  co_await Service::stop_service();
}

JsonValue Helper::get_stats() const {
  JsonValue stats = JsonValue::object();
  for (const auto& [name, value] : counters_) stats[name] = value;
  stats[std::string(PREFIX) + "active_uploads"] = static_cast<int64_t>(active_uploads_.size());
  // Compared with file modification times. If now were 1000 and OLD_AGE 100, a file last changed
  // at 850 would count as old and one changed at 950 would not.
  const double old_before = clock_.now() - OLD_AGE;
  for (const auto& [dir, kind] :
       {std::pair{&incoming_dir_, "incoming"}, {&encoding_dir_, "encoding"}}) {
    // Each call lists both directories afresh, so its cost grows with the number of files waiting
    // there.
    DirStats s = dir_stats(*dir, old_before);
    stats[fmt::format("{}{}_count", PREFIX, kind)] = s.count;
    stats[fmt::format("{}{}_size", PREFIX, kind)] = s.size;
    stats[fmt::format("{}{}_size_old", PREFIX, kind)] = s.size_old;
  }
  return stats;
}

}  // namespace orvanta::immutable
