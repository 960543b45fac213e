/*
 * Streams immutable files to consumers as ciphertext, as plaintext decrypted on the way, or
 * straight out of a capability, and checks and repairs their shares. A plaintext read wraps the
 * caller's consumer in a DecryptingConsumer and gives the same offset to it and to the ciphertext
 * node, whose one DownloadNode fetches the data. Large pieces go through the CPU pool and come
 * back into one ordered queue, so the read has to drain that queue before it returns. Checks and
 * repairs of a plaintext node run on the same ciphertext node. Literal files send their bytes from
 * a small producer of their own.
 */
#include "orvanta/immutable/filenode.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <functional>
#include <span>
#include <utility>

#include "orvanta/consumer.h"
#include "orvanta/errors.h"
#include "orvanta/immutable/checker.h"
#include "orvanta/immutable/repairer.h"
#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/deferredutil.h"
#include "platform/clock/clock.h"

namespace orvanta::immutable {

namespace asio = boost::asio;
using downloader::DownloadStatus;

// --- decryption ---------------------------------------------------------------------

struct DecryptingConsumer::Piece {
  // While both fields are empty the piece is still out on the pool, and deliver_ready() stops at
  // it.
  std::optional<Bytes> plain;  // once decrypted
  std::exception_ptr failure;
};

// Both positions start at the offset, so a small first piece can use the decryptor built here. For
// offset 17 that is counter block 1 with one key-stream byte skipped.
DecryptingConsumer::DecryptingConsumer(ConsumerPtr consumer, BytesView key, uint64_t offset,
                                       platform::clock::Clock& clock)
    : consumer_(std::move(consumer)),
      key_(key),
      position_(offset),
      // The counter block is offset / 16; offset % 16 key-stream bytes are
      // skipped, so the stream lines up with the uploader's from byte 0.
      decryptor_(crypto::aes::create_decryptor_at(key, offset)),
      decryptor_position_(offset),
      clock_(clock) {}

void DecryptingConsumer::registerProducer(std::shared_ptr<IProducer> producer, bool streaming) {
  // Also kept here, weakly, so that deliver_ready() can stop the producer when the consumer
  // rejects a piece after write() has long returned.
  producer_ = producer;
  consumer_->registerProducer(std::move(producer), streaming);
}

// The producer may finish while pieces are still on the pool. Passing the call on at once would
// show the consumer writes after its producer had left, so it then waits until deliver_ready() has
// emptied the queue.
void DecryptingConsumer::unregisterProducer() {
  if (pieces_.empty()) {
    consumer_->unregisterProducer();
  } else {
    unregister_pending_ = true;
  }
}

void DecryptingConsumer::set_download_status(downloader::ReadEventHandle read_event,
                                             std::shared_ptr<DownloadStatus> status) {
  read_event_ = read_event;
  status_ = std::move(status);
}

void DecryptingConsumer::write(BytesView ciphertext) {
  // The consumer failed a piece decrypted off the loop: the read is over.
  if (failure_) std::rethrow_exception(failure_);
  // The place in the key stream comes from this count alone, and it moves on before any
  // decryption. A piece written while an earlier one is still out therefore gets the right offset.
  const uint64_t at = position_;
  position_ += ciphertext.size();
  const double started = clock_.now();
  if (ciphertext.size() < OFF_LOOP_AT) {
    const auto t0 = std::chrono::steady_clock::now();
    // A piece sent to the pool advances position_ but not this decryptor. After 65536 bytes from
    // offset 0 went to the pool, the next small piece has at = 65536 while decryptor_position_ is
    // still 0, so the decryptor is rebuilt at 65536. Small pieces in a row keep using the running
    // one.
    if (decryptor_position_ != at) decryptor_ = crypto::aes::create_decryptor_at(key_, at);
    Bytes plaintext = crypto::aes::decrypt_data(decryptor_, ciphertext);
    decryptor_position_ = position_;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (read_event_) read_event_.update(0, elapsed, 0);
    if (status_) status_->add_misc_event(DownloadStatus::Misc::AES, started, clock_.now());
    // With nothing queued the consumer is written to directly, and an exception it throws goes
    // straight to the caller of write().
    if (pieces_.empty()) {
      consumer_->write(plaintext);
    } else {
      // After the pieces still out.
      pieces_.push_back(std::make_shared<Piece>(Piece{std::move(plaintext), nullptr}));
    }
    return;
  }
  auto piece = std::make_shared<Piece>();
  // Queued before the job starts, which fixes the piece's place in the delivery order however long
  // the pool takes.
  pieces_.push_back(piece);
  // The job runs on another thread after write() has returned, so it owns copies of the key and
  // the ciphertext and touches no member of the consumer. It decrypts in place: data goes in as
  // ciphertext and is handed back as plaintext.
  auto job = [key = key_, at, data = Bytes(ciphertext)]() mutable {
    const auto t0 = std::chrono::steady_clock::now();
    auto decryptor = crypto::aes::create_decryptor_at(key, at);
    crypto::aes::decrypt_into(decryptor, data, std::span<uint8_t>(data.udata(), data.size()));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return std::make_pair(std::move(data), elapsed);
  };
  // Everything comes in as a parameter, because parameters live in the coroutine frame while
  // captures would be gone with this lambda once write() returns. The shared self keeps the
  // consumer alive until the job is back.
  auto run = [](std::shared_ptr<DecryptingConsumer> self, std::shared_ptr<Piece> piece,
                decltype(job) job, double started) -> asio::awaitable<void> {
    try {
      // Tied to the scope, so the job is counted as ended also when the awaited work throws.
      struct Counted {
        Counted() { downloader::DownloadNode::pool_job_started(); }
        ~Counted() { downloader::DownloadNode::pool_job_ended(); }
      } counted;
      auto [plain, elapsed] = co_await util::defer_to_thread(std::move(job));
      piece->plain = std::move(plain);
      // elapsed covers the decryption alone. The event below runs from the start of write() until
      // now, so it includes the wait for a pool thread.
      if (self->read_event_) self->read_event_.update(0, elapsed, 0);
      if (self->status_)
        self->status_->add_misc_event(DownloadStatus::Misc::AES, started, self->clock_.now());
    } catch (...) {
      // Stored with the piece instead of thrown, so that earlier pieces still reach the consumer
      // before the read fails.
      piece->failure = std::current_exception();
    }
    self->deliver_ready();
  };
  asio::co_spawn(clock_.get_executor(), run(shared_from_this(), piece, std::move(job), started),
                 util::log_unhandled);
}

// Runs after each pool job and writes out finished pieces from the front of the queue, stopping at
// the first one still out. If pieces 1, 2 and 3 finish in the order 2, 1, 3, the first call writes
// nothing, the second writes 1 and 2, and the third writes 3.
void DecryptingConsumer::deliver_ready() {
  while (!failure_ && !pieces_.empty() && pieces_.front()->plain) {
    Bytes plain = std::move(*pieces_.front()->plain);
    pieces_.pop_front();
    try {
      consumer_->write(plain);
    } catch (...) {
      // As a failure of a write on the loop would: the read stops and
      // fails with it.
      failure_ = std::current_exception();
      if (auto producer = producer_.lock()) producer->stopProducing();
    }
  }
  // A failed piece counts only once it has come to the front. Clearing the queue drops the pieces
  // behind it; when their jobs return, this method finds nothing left to do.
  if (!failure_ && !pieces_.empty()) failure_ = pieces_.front()->failure;
  if (failure_) pieces_.clear();
  std::exception_ptr failure = failure_;
  if (!pieces_.empty()) return;
  // The consumer is told that the producer left before drain() is released, since the read may
  // return to its caller right after that. The exchange resets the flag, so the call is passed on
  // once.
  if (pieces_.empty() && std::exchange(unregister_pending_, false)) consumer_->unregisterProducer();
  // Moved out before firing, so a later drain() makes a fresh one-shot instead of waiting on a
  // used one.
  if (auto drained = std::move(drained_)) {
    if (failure)
      drained->fire_error(failure);
    else
      drained->fire();
  }
}

// Fails with the stored failure, returns at once when nothing is queued, and otherwise waits for
// deliver_ready() to empty the queue. The one-shot exists only while someone waits.
asio::awaitable<void> DecryptingConsumer::drain() {
  auto self = shared_from_this();
  if (failure_) std::rethrow_exception(failure_);
  if (pieces_.empty()) co_return;
  if (!drained_) drained_ = std::make_unique<util::OneShot<void>>();
  co_await drained_->when_fired();
}

// --- ciphertext -----------------------------------------------------------------------

CiphertextFileNode::CiphertextFileNode(std::shared_ptr<const CHKFileVerifierURI> verifycap,
                                       std::shared_ptr<IStorageBroker> broker,
                                       std::shared_ptr<SecretHolder> secret_holder,
                                       std::weak_ptr<downloader::ITerminator> terminator,
                                       std::weak_ptr<History> history,
                                       platform::clock::Clock& clock)
    : verifycap_(std::move(verifycap)),
      broker_(std::move(broker)),
      secret_holder_(std::move(secret_holder)),
      terminator_(std::move(terminator)),
      history_(std::move(history)),
      clock_(clock) {}

// The members are copied into the download node, not moved, because check() and check_and_repair()
// still need the broker and the secrets afterwards.
const std::shared_ptr<downloader::DownloadNode>& CiphertextFileNode::download_node() {
  if (!node_) {
    // One status for all of this node's reads, added to the history once.
    node_ = downloader::DownloadNode::create(
        verifycap_, broker_, secret_holder_, terminator_, history_,
        DownloadStatus::create(verifycap_->storage_index, verifycap_->size), clock_);
  }
  return node_;
}

asio::awaitable<ConsumerPtr> CiphertextFileNode::read(ConsumerPtr consumer, uint64_t offset,
                                                      std::optional<uint64_t> size) {
  // Keeps this object alive while the coroutine is suspended, even if the caller drops its last
  // reference.
  auto self = shared_from_this();
  auto node = download_node();
  co_return co_await node->read(std::move(consumer), offset, size);
}

asio::awaitable<std::optional<uint64_t>> CiphertextFileNode::get_current_size() {
  co_return verifycap_->size;
}

asio::awaitable<downloader::SegmentResult> CiphertextFileNode::get_segment(uint64_t segnum) {
  auto self = shared_from_this();
  auto node = download_node();
  co_return co_await node->fetch_segment(segnum);
}

asio::awaitable<uint64_t> CiphertextFileNode::get_segment_size() {
  auto self = shared_from_this();
  auto node = download_node();
  co_return co_await node->get_segsize();
}

asio::awaitable<std::shared_ptr<ICheckResults>> CiphertextFileNode::check(MonitorPtr monitor,
                                                                          bool verify,
                                                                          bool add_lease) {
  auto self = shared_from_this();
  // A node without a secret holder can still be read. The checker is given a reference, so a null
  // pointer has to be turned away before it is dereferenced.
  if (!secret_holder_) throw AssertionError("a check needs the client's secrets");
  Checker checker(verifycap_, broker_->get_connected_servers(), verify, add_lease, *secret_holder_,
                  std::move(monitor));
  co_return co_await checker.start();
}

namespace {

// Compares server ids, not pointers, so a server known from both the check and the repair is
// listed once.
void add_server(std::vector<ServerPtr>& servers, const ServerPtr& s) {
  const ServerId id = s->get_serverid();
  if (std::none_of(servers.begin(), servers.end(),
                   [&](const ServerPtr& o) { return o->get_serverid() == id; })) {
    servers.push_back(s);
  }
}

}  // namespace

// The results after a repair are computed, not measured: what the check found is joined with what
// the upload reports as placed, and no second check runs. With 8 of 10 shares found and 2 placed,
// the joined tally holds 10.
asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> CiphertextFileNode::check_and_repair(
    MonitorPtr monitor, bool verify, bool add_lease) {
  auto self = shared_from_this();
  if (!secret_holder_) throw AssertionError("a check needs the client's secrets");
  auto crr = std::make_shared<CheckAndRepairResults>(verifycap_->storage_index);
  Checker checker(verifycap_, broker_->get_connected_servers(), verify, add_lease, *secret_holder_,
                  monitor);
  std::shared_ptr<CheckResults> pre = co_await checker.start();
  crr->set_pre_repair_results(pre);
  if (pre->is_healthy()) {
    // A healthy file gets one result object for both before and after.
    crr->set_post_repair_results(pre);
    co_return crr;
  }
  crr->set_repair_attempted(true);
  crr->set_repair_successful(false);
  auto repairer = std::make_shared<Repairer>(self, broker_, *secret_holder_, monitor);
  std::shared_ptr<UploadResults> upload = co_await repairer->start();

  // The shares found before, joined with those the repair placed.
  ShareTally tally = checker.tally();
  for (const auto& [shnum, servers] : upload->sharemap) {
    // Indexing creates the entry for a share number the check did not find, which is how restored
    // shares enter the tally.
    for (const auto& s : servers) add_server(tally.sharemap[shnum], s);
  }
  for (const auto& [server, shares] : upload->servermap) add_server(tally.responding, server);
  auto post = results_of(*verifycap_, tally, false);
  crr->set_post_repair_results(post);
  // Success means that the joined tally is healthy, not merely that the upload finished.
  crr->set_repair_successful(post->is_healthy());
  co_return crr;
}

// --- plaintext ------------------------------------------------------------------------

ImmutableFileNode::ImmutableFileNode(std::shared_ptr<const CHKFileURI> cap,
                                     std::shared_ptr<IStorageBroker> broker,
                                     std::shared_ptr<SecretHolder> secret_holder,
                                     std::weak_ptr<downloader::ITerminator> terminator,
                                     std::weak_ptr<History> history, platform::clock::Clock& clock)
    : cap_(std::move(cap)),
      broker_(std::move(broker)),
      secret_holder_(std::move(secret_holder)),
      terminator_(std::move(terminator)),
      history_(std::move(history)),
      clock_(clock) {}

const std::shared_ptr<CiphertextFileNode>& ImmutableFileNode::inner() const {
  if (!inner_) {
    // The moves leave these four members empty, so nothing else in this class may use them after
    // the first call. They and inner_ are mutable because const getters such as get_verify_cap()
    // end up here.
    inner_ = std::make_shared<CiphertextFileNode>(
        std::dynamic_pointer_cast<const CHKFileVerifierURI>(cap_->get_verify_cap()),
        std::move(broker_), std::move(secret_holder_), std::move(terminator_), std::move(history_),
        clock_);
  }
  return inner_;
}

asio::awaitable<std::optional<uint64_t>> ImmutableFileNode::get_current_size() {
  co_return cap_->size;
}

asio::awaitable<std::optional<uint64_t>> ImmutableFileNode::get_size_of_best_version() {
  co_return cap_->size;
}

// The content cannot change, so the node itself serves as its best version.
asio::awaitable<ReadablePtr> ImmutableFileNode::get_best_readable_version() {
  co_return shared_from_this();
}

asio::awaitable<Bytes> ImmutableFileNode::download_best_version() {
  co_return co_await download_to_data();
}

asio::awaitable<Bytes> ImmutableFileNode::download_to_data() {
  auto consumer = std::make_shared<MemoryConsumer>();
  co_await read(consumer);
  co_return consumer->take();
}

asio::awaitable<ConsumerPtr> ImmutableFileNode::read(ConsumerPtr consumer, uint64_t offset,
                                                     std::optional<uint64_t> size) {
  auto self = shared_from_this();
  // The offset has to match the one given to the ciphertext read below, or the key stream would
  // not line up with the data.
  auto decryptor = std::make_shared<DecryptingConsumer>(consumer, cap_->key.view(), offset, clock_);
  std::exception_ptr failure;
  try {
    co_await inner()->read(decryptor, offset, size);
  } catch (...) {
    // Kept for later because a coroutine cannot co_await inside a catch block, and the drain has
    // to come first.
    failure = std::current_exception();
  }
  // What was read before a failure still reaches the consumer, and nothing
  // after the read's end.
  co_await decryptor->drain();
  // If drain() threw, its error has already left this function in place of the stored one.
  if (failure) std::rethrow_exception(failure);
  co_return consumer;
}

asio::awaitable<std::shared_ptr<ICheckResults>> ImmutableFileNode::check(MonitorPtr monitor,
                                                                         bool verify,
                                                                         bool add_lease) {
  auto node = inner();
  co_return co_await node->check(std::move(monitor), verify, add_lease);
}

asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> ImmutableFileNode::check_and_repair(
    MonitorPtr monitor, bool verify, bool add_lease) {
  auto node = inner();
  co_return co_await node->check_and_repair(std::move(monitor), verify, add_lease);
}

// Hashes the same string that operator== compares, so equal nodes have equal hashes.
size_t ImmutableFileNode::hash() const {
  return std::hash<std::string_view>{}(cap_->to_string().as_chars());
}

// --- literal files ----------------------------------------------------------------------

namespace {

// Writes bytes to a consumer in pieces, one per loop turn, as a streaming
// producer: nothing is written while paused; a stop ends the read with
// DownloadStopped.
class BytesSender final : public IProducer, public std::enable_shared_from_this<BytesSender> {
 public:
  static constexpr size_t PIECE_SIZE = 16384;

  explicit BytesSender(Bytes data) : data_(std::move(data)) {}

  // Sends 40000 bytes as pieces of 16384, 16384 and 7232. Empty data writes nothing, but the
  // producer is still registered and unregistered.
  asio::awaitable<void> send(ConsumerPtr consumer) {
    auto self = shared_from_this();
    consumer->registerProducer(self, true);
    std::exception_ptr failure;
    try {
      for (size_t at = 0;;) {
        co_await util::later_turn();
        // Tested again after each wake, since the consumer may pause once more before this
        // coroutine runs. A one-shot fires only once, so each wait makes a new one.
        while (paused_ && !stopped_) {
          resumed_ = std::make_unique<util::OneShot<bool>>();
          co_await resumed_->when_fired();
        }
        // Tested before the end of the data, so a stop during the last write still fails the read.
        if (stopped_) throw DownloadStopped("the read was stopped");
        if (at >= data_.size()) break;
        const size_t n = std::min(PIECE_SIZE, data_.size() - at);
        consumer->write(data_.view().substr(at, n));
        at += n;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Reached after the last piece, after a stop and after a write that threw, so the consumer is
    // released in each case before the error goes on.
    consumer->unregisterProducer();
    if (failure) std::rethrow_exception(failure);
  }

  void pauseProducing() override { paused_ = true; }
  void resumeProducing() override {
    paused_ = false;
    wake();
  }
  void stopProducing() override {
    stopped_ = true;
    wake();
  }

 private:
  void wake() {
    // A resume and a stop may both arrive before the waiting coroutine runs, and the second must
    // not fire the same one-shot again.
    if (resumed_ && !resumed_->fired()) resumed_->fire(true);
  }

  Bytes data_;
  bool paused_ = false;
  bool stopped_ = false;
  std::unique_ptr<util::OneShot<bool>> resumed_;
};

}  // namespace

asio::awaitable<std::optional<uint64_t>> LiteralFileNode::get_current_size() {
  co_return cap_->data.size();
}

asio::awaitable<std::optional<uint64_t>> LiteralFileNode::get_size_of_best_version() {
  co_return cap_->data.size();
}

asio::awaitable<ReadablePtr> LiteralFileNode::get_best_readable_version() {
  co_return shared_from_this();
}

asio::awaitable<Bytes> LiteralFileNode::download_best_version() { co_return cap_->data; }

asio::awaitable<Bytes> LiteralFileNode::download_to_data() { co_return cap_->data; }

asio::awaitable<ConsumerPtr> LiteralFileNode::read(ConsumerPtr consumer, uint64_t offset,
                                                   std::optional<uint64_t> size) {
  auto self = shared_from_this();
  const Bytes& data = cap_->data;
  Bytes range;
  // An offset at or past the end leaves the range empty; without this test substr would throw for
  // one past the end. A size that is too large is cut by substr: from offset 6 of "hello world",
  // size 3 gives "wor" and size 300 gives "world".
  if (offset < data.size()) {
    range = Bytes(data.view().substr(offset, size ? *size : std::string_view::npos));
  }
  auto sender = std::make_shared<BytesSender>(std::move(range));
  co_await sender->send(consumer);
  co_return consumer;
}

asio::awaitable<std::shared_ptr<ICheckResults>> LiteralFileNode::check(MonitorPtr, bool, bool) {
  co_return nullptr;
}

asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> LiteralFileNode::check_and_repair(
    MonitorPtr, bool, bool) {
  co_return nullptr;
}

}  // namespace orvanta::immutable
