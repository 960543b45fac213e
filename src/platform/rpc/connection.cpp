/*
 * Carries remote calls between two peers over one stream as length-prefixed CBOR arrays, and
 * accounts for the memory that large incoming frames take. read_loop gets frames from FrameReader,
 * handle_frame dispatches them, and invoke runs the called object and queues its answer; send
 * appends to out_, which a write_loop started on demand drains. pending_ matches answers to calls
 * by request id, while exports_, clid_of_ and imports_ track the objects each side holds for the
 * other. Connection state has no lock and relies on running on one executor; FrameBudget takes a
 * mutex. close settles all of it once.
 */
#include "platform/rpc/connection.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "platform/cbor/codec.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/schema_bounds.h"
#include "platform/rpc/tub_impl.h"

namespace platform::rpc::detail {

namespace {

// Frames up to this size are gathered in the reader's shared buffer; longer ones get a buffer of
// their own.
constexpr size_t kChunk = kSmallFrame;
// The peer must take this much output before last_progress_ moves, so it sets how finely a stuck
// peer is told from a slow one.
constexpr size_t kWritePiece = 256 * 1024;
// The largest frame buffer a connection keeps for the next large frame: each
// fresh buffer costs a page fault per page, which dominates large calls.
constexpr size_t kMaxSpare = 4 * 1024 * 1024;
// The direction matters: this tag marks an object of the sender, the next one an object that the
// receiver exported earlier, and the third a record that is copied.
constexpr uint64_t kLocalRefTag = 40100;
constexpr uint64_t kReturnedRefTag = 40101;
constexpr uint64_t kCopyableTag = 40102;
constexpr uint64_t kBigIntTag = 2;
// Error texts are cut to this many bytes: the text is for people.
constexpr size_t kMaxErrorText = 4096;
// How long a closing connection may take to deliver its "close" frame.
constexpr double kCloseFlushTime = 5;
// What a message adds around a call's arguments or an answer's value:
// the array head, the kind, the request id and the target.
constexpr uint64_t kMessageOverhead = 64;

// Text fit for a CBOR text string: valid UTF-8, not too long.
std::string clean_text(std::string text) {
  if (text.size() > kMaxErrorText) {
    // Backs up to the first byte of a character that straddles the limit: if bytes 4095 and 4096
    // form one, the cut moves to 4095 and both are dropped.
    size_t cut = kMaxErrorText;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xc0) == 0x80) --cut;
    text.resize(cut);
  }
  // One bad sequence costs the text all its non-ASCII bytes, valid ones included. Each becomes one
  // '?', so the length stays the same.
  if (!cbor::is_valid_utf8(text))
    for (char& c : text)
      if (static_cast<uint8_t>(c) >= 0x80) c = '?';
  return text;
}

std::string demangled(const char* name) {
  int status = 0;
  // The result is allocated with malloc and belongs to the caller, hence the free() below, which
  // accepts null. If demangling fails, the raw name is used.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

// The failure in `e` as (type, text).
std::pair<std::string, std::string> describe_failure(std::exception_ptr e) {
  // An exception_ptr can only be examined by rethrowing it, and it must not be null here.
  try {
    std::rethrow_exception(e);
  } catch (const Error& x) {
    return {x.type_name(), x.message()};
  } catch (const std::exception& x) {
    return {demangled(typeid(x).name()), x.what()};
  } catch (...) {
    return {"unknown", "unknown failure"};
  }
}

cbor::Value msg(std::initializer_list<cbor::Value> items) { return cbor::Value::array(items); }

}  // namespace

// --- framing -----------------------------------------------------------------

const std::shared_ptr<FrameBudget>& FrameBudget::node_wide() {
  // A function-local static is built once, on first use, even with several threads. Holders share
  // ownership, so it can outlast static destruction while one still exists.
  static const std::shared_ptr<FrameBudget> budget =
      std::make_shared<FrameBudget>(kDefaultFrameBudget);
  return budget;
}

uint64_t FrameBudget::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}
uint64_t FrameBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}
uint64_t FrameBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}
void FrameBudget::set_limit(uint64_t limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
  // The peak starts again from the present use, and waiting frames ask once more, as the new limit
  // may let them through.
  peak_ = used_;
  wake_all();
}

// Call with mu_ held. Besides answering, it may make `h` the one favoured holder, which it stays
// until its finish(). With a limit of 100, 90 used and 20 wanted, `h` goes on only if it is
// favoured already, or if nobody is and no waiting holder has less than it.
bool FrameBudget::may_grow(Holder* h, uint64_t more) {
  if (used_ + more <= limit_ || favoured_ == h) return true;
  if (favoured_) return false;
  // Spent: of the frames asking for more, only the one holding the least
  // goes on, past the limit until it is complete (a frame that asks for
  // nothing, its peer being slow, must not hold the others up).
  for (Holder* other : holders_)
    if (other != h && other->wake_ && other->held_ < h->held_) return false;
  favoured_ = h;
  return true;
}

// Call with mu_ held. Firing is posted to each holder's own executor, so no waiter resumes under
// this lock. Being woken grants no memory: grow() asks may_grow() again.
void FrameBudget::wake_all() {
  for (Holder* h : holders_) {
    if (!h->wake_) continue;
    asio::post(h->ex_, [wake = std::move(h->wake_)] { wake->fire_if_not_fired(true); });
    h->wake_.reset();
  }
}

// The budget keeps the raw address of the holder until the destructor removes it, so a holder must
// stay where it was built.
FrameBudget::Holder::Holder(std::shared_ptr<FrameBudget> budget, asio::any_io_executor ex)
    : budget_(std::move(budget)), ex_(std::move(ex)) {
  std::lock_guard lock(budget_->mu_);
  budget_->holders_.insert(this);
}

FrameBudget::Holder::~Holder() {
  // Takes the mutex itself, so it has to come before the lock below.
  finish();
  std::lock_guard lock(budget_->mu_);
  budget_->holders_.erase(this);
}

// Never waits and never claims the favoured place. When it returns false nothing has been booked,
// and the caller may turn to grow().
bool FrameBudget::Holder::try_grow(uint64_t more) {
  std::lock_guard lock(budget_->mu_);
  if (budget_->used_ + more > budget_->limit_ && budget_->favoured_ != this) return false;
  held_ += more;
  budget_->used_ += more;
  budget_->peak_ = std::max(budget_->peak_, budget_->used_);
  return true;
}

// Books `more` bytes, waiting as long as may_grow() refuses. The lock is dropped before the wait,
// since other holders need it to give memory back.
asio::awaitable<void> FrameBudget::Holder::grow(uint64_t more) {
  FrameBudget& b = *budget_;
  while (true) {
    std::shared_ptr<Promise<bool>> wake;
    {
      std::lock_guard lock(b.mu_);
      if (b.may_grow(this, more)) {
        held_ += more;
        b.used_ += more;
        b.peak_ = std::max(b.peak_, b.used_);
        break;
      }
      // Stored under the same lock as the refusal, so a finish() or set_limit() that comes right
      // after it finds the promise and wakes this frame.
      wake_ = wake = std::make_shared<Promise<bool>>();
    }
    // The keepalive timer looks at this, so that a peer is not taken for silent while we are the
    // ones not reading.
    waiting_ = true;
    bool go_on = co_await wait_for(wake);
    waiting_ = false;
    // False comes from finish(), which close() calls. Throwing unwinds the reader, so read_loop
    // ends instead of staying suspended.
    if (!go_on) throw FrameError("the connection closed while its frame waited for memory");
  }
}

// For bytes that already sit in memory: refusing them would save nothing, so used_ may pass the
// limit here.
void FrameBudget::Holder::add(uint64_t bytes) {
  std::lock_guard lock(budget_->mu_);
  held_ += bytes;
  budget_->used_ += bytes;
  budget_->peak_ = std::max(budget_->peak_, budget_->used_);
}

// Gives back everything booked and ends a waiting grow(). Both close() and the reader's guard call
// it for the same frame; the second call finds nothing booked and returns early.
void FrameBudget::Holder::finish() {
  std::lock_guard lock(budget_->mu_);
  if (wake_) {
    // Nobody waits any more: the frame was dropped.
    asio::post(ex_, [wake = std::move(wake_)] { wake->fire_if_not_fired(false); });
    wake_.reset();
  }
  bool was_favoured = budget_->favoured_ == this;
  // A favoured holder goes on even with nothing booked: if it kept its place, may_grow() would
  // refuse the others over the limit for good.
  if (held_ == 0 && !was_favoured) return;
  budget_->used_ -= held_;
  held_ = 0;
  if (was_favoured) budget_->favoured_ = nullptr;
  budget_->wake_all();
}

asio::awaitable<void> FrameReader::fill(Stream& stream) {
  // Unread bytes move to the front to make room behind them, so pos_ and pointers into buf_ from
  // before this call no longer hold.
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // Grown once to a chunk past what is held; never zero-filled per read.
  if (buf_.size() < end_ + kChunk) buf_.resize(end_ + kChunk);
  size_t n = co_await stream.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                             asio::use_awaitable);
  end_ += n;
}

asio::awaitable<std::shared_ptr<Bytes>> FrameReader::next(Stream& stream,
                                                          std::function<uint64_t()> max_length,
                                                          FrameBudget::Holder* budget) {
  while (available() < 4) co_await fill(stream);
  // The limit is asked for only once the header is in, so it reflects what earlier frames changed,
  // and it is checked before memory is taken for the body. The frame returned does not include the
  // 4 header bytes.
  const uint8_t* p = buf_.udata() + pos_;
  // Big-endian: 00 01 00 02 is 65536 + 2 = 65538. Widening first keeps a high p[0] from being
  // shifted into the sign bit of an int.
  uint64_t length = (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
  if (length == 0) throw FrameError("frame of length 0");
  if (uint64_t limit = max_length(); length > limit)
    throw FrameError(fmt::format("frame of {} bytes, more than the limit of {}", length, limit));
  pos_ += 4;
  std::shared_ptr<Bytes> frame;
  if (length <= kChunk) {
    frame = std::make_shared<Bytes>();
    while (available() < length) co_await fill(stream);
    frame->append(buf_.data() + pos_, length);
    pos_ += length;
  } else {
    // A large frame is read straight into its own buffer, which grows to at
    // most twice what has arrived so far, while the budget allows.
    struct Finish {
      FrameBudget::Holder* budget;
      // Runs however the block is left, exceptions included, so the bytes are given back once the
      // frame is complete or dropped.
      ~Finish() {
        if (budget) budget->finish();
      }
    } finish{budget};
    // The last large frame's buffer is used again once nothing refers into
    // it: its memory is already there, so nothing new is allocated for a
    // length that has not arrived.
    if (spare_ && spare_.use_count() == 1) {
      frame = std::move(spare_);
      frame->clear();
    } else {
      frame = std::make_shared<Bytes>();
    }
    // Takes no more than this frame's share, as later bytes in buf_ belong to the next frame. If
    // the frame is still incomplete after this, buf_ has been emptied.
    size_t filled = std::min<uint64_t>(length, available());
    frame->append(buf_.data() + pos_, filled);
    pos_ += filled;
    if (budget) budget->add(filled);  // already in memory
    while (filled < length) {
      if (filled == frame->size()) {
        // Doubles from what has arrived, never past the announced length: once doubling exceeds
        // kChunk, a 5 MiB frame with 1 MiB filled grows to 2, then 4, then 5 MiB.
        size_t grown = std::min<uint64_t>(length, std::max(2 * filled, kChunk));
        if (budget && !budget->try_grow(grown - filled)) {
          // Spent: the frame asks to go on only once its peer has sent
          // more, so that a peer sending nothing is never the one let past.
          pos_ = end_ = 0;
          size_t n = co_await stream.async_read_some(
              asio::buffer(buf_.data(), std::min(buf_.size(), grown - filled)),
              asio::use_awaitable);
          co_await budget->grow(grown - filled);
          frame->resize(grown);
          std::memcpy(frame->data() + filled, buf_.data(), n);
          filled += n;
          continue;
        }
        frame->resize(grown);
      }
      // The frame is never larger than its announced length, so this read cannot swallow bytes of
      // the frame that follows.
      filled += co_await stream.async_read_some(
          asio::buffer(frame->data() + filled, frame->size() - filled), asio::use_awaitable);
    }
  }
  // With nothing unread, starting at the front again saves the next fill() a move.
  if (pos_ == end_) pos_ = end_ = 0;
  // The buffer is shared with the caller for now; the use_count() test above decides whether the
  // next large frame may overwrite it.
  if (length > kChunk && length <= kMaxSpare) spare_ = frame;
  co_return frame;
}

// The contents of `reuse` are overwritten while its capacity is kept, so the caller must be done
// with it.
std::shared_ptr<Bytes> make_frame(const cbor::Value& message, std::shared_ptr<Bytes> reuse) {
  auto frame = reuse ? std::move(reuse) : std::make_shared<Bytes>();
  frame->clear();
  frame->reserve(4 + cbor::encoded_size(message));
  // Room for the length, which is filled in after encoding, when the real size is known.
  frame->resize(4);
  cbor::encode_to(*frame, message);
  uint64_t n = frame->size() - 4;
  // Highest byte first: a body of 300 bytes gets the prefix 00 00 01 2c.
  for (int i = 0; i < 4; ++i) frame->set(i, static_cast<uint8_t>(n >> (8 * (3 - i))));
  return frame;
}

// --- connection ----------------------------------------------------------------

Connection::Connection(std::shared_ptr<TubImpl> tub, ConnectionInit init)
    : tub_(tub),
      ex_(tub->ex),
      clock_(*tub->clock),
      stream_(std::move(init.stream)),
      reader_(std::move(init.reader)),
      outgoing_(init.outgoing),
      peer_tub_id_(std::move(init.peer_tub_id)),
      peer_(std::move(init.peer)),
      peer_max_message_(init.peer_max_message),
      max_message_(tub->options.max_message),
      info_(std::move(init.info)),
      last_received_(tub->clock->now()),
      log_local_(tub->options.log_local_failures),
      log_remote_(tub->options.log_remote_failures),
      keepalive_(tub->options.keepalive),
      disconnect_(tub->options.disconnect),
      budget_(tub->frame_budget, tub->ex) {}

Connection::~Connection() { keepalive_call_.cancel(); }

void Connection::log(const std::string& line) const {
  // The tub is held weakly, so once it is gone lines are dropped.
  if (auto t = tub_.lock()) t->log(line);
}

// read_loop() calls shared_from_this(), so a shared_ptr must own the connection already; the
// constructor could not do this.
void Connection::start() {
  asio::co_spawn(ex_, read_loop(), [](std::exception_ptr) {});
  schedule_keepalive();
}

// Arms one timer at half the shorter positive period: 60 and 90 seconds give a check every 30. If
// neither period is positive there is no timer. Each check arms the next one unless it closes the
// connection or finds it dead, so a limit can be noticed about half a period late.
void Connection::schedule_keepalive() {
  double period = 0;
  for (double t : {keepalive_, disconnect_})
    if (t > 0 && (period == 0 || t < period)) period = t;
  if (period == 0 || dead_) return;
  // The timer holds only a weak pointer, so it does not keep a dropped connection alive.
  keepalive_call_ = clock_.call_later(period / 2, [w = weak_from_this()] {
    auto self = w.lock();
    if (!self || self->dead_) return;
    double now = self->clock_.now();
    if (self->budget_.waiting()) {
      // Not reading: the peer's silence says nothing.
      self->last_received_ = now;
      self->schedule_keepalive();
      return;
    }
    if (self->paused_) {
      // Not reading, so the peer's silence says nothing; what counts is
      // whether it takes our output.
      double stuck = now - self->last_progress_;
      if (self->disconnect_ > 0 && stuck >= self->disconnect_) {
        self->close(fmt::format("the peer took no output for {} seconds", stuck));
        return;
      }
      self->schedule_keepalive();
      return;
    }
    double idle = now - self->last_received_;
    if (self->disconnect_ > 0 && idle >= self->disconnect_) {
      self->close(fmt::format("no data for {} seconds", idle));
      return;
    }
    if (self->keepalive_ > 0 && idle >= self->keepalive_) {
      // The reply needs no handling of its own: read_loop updates last_received_ for whatever
      // frame arrives, and that resets the idle time.
      self->send_if_open(msg({"ping", self->next_ping_++}));
    }
    self->schedule_keepalive();
  });
}

// The longest frame accepted right now. Before a name has been resolved in either direction only
// small frames pass; after that the largest call to an exported method or the largest answer still
// expected counts. answer_bounds_ is sorted, so its last element is the largest. max_message_ caps
// the result even if it is below kSmallFrame.
uint64_t Connection::frame_limit() const {
  uint64_t limit = kSmallFrame;
  if (resolved_) {
    limit = std::max(limit, export_bound_);
    if (!answer_bounds_.empty()) limit = std::max(limit, *answer_bounds_.rbegin());
  }
  return std::min(limit, max_message_);
}

void Connection::made_progress() {
  last_progress_ = clock_.now();
  // Called when output drains and when a call ends, since either can hold up reading. Waiting
  // until output is down to half its limit leaves room for new answers before reading has to stop
  // again.
  if (resume_ && unsent_ <= kMaxUnsentOutput / 2 && calls_in_flight_ < kMaxCallsInFlight) {
    // Taken out of the member before it fires, so a new promise that read_loop stores on resuming
    // is not overwritten.
    auto r = std::move(resume_);
    r->fire_if_not_fired(true);
  }
}

asio::awaitable<void> Connection::read_loop() {
  // Keeps the connection alive across the waits below, even if its other owners let go.
  auto self = shared_from_this();
  std::string reason;
  try {
    while (!dead_) {
      if (reading_paused()) {
        paused_ = true;
        last_progress_ = clock_.now();
        // Looks at both conditions again after each wake-up, because close() fires the same
        // promise.
        while (reading_paused() && !dead_) {
          resume_ = std::make_shared<Promise<bool>>();
          co_await wait_for(resume_);
        }
        paused_ = false;
        if (dead_) co_return;
        // The peer's data waited on us, not the other way round.
        last_received_ = clock_.now();
      }
      std::shared_ptr<Bytes> frame = co_await reader_.next(
          *stream_, [this] { return frame_limit(); }, &budget_);
      // The connection may have been closed during the wait; a frame that still arrived is then
      // ignored.
      if (dead_) co_return;
      last_received_ = clock_.now();
      uint64_t started = calls_started_;
      handle_frame(frame);
      // A call runs on the next turn; let it queue its answer before more
      // frames are read, so the output bound sees it.
      if (calls_started_ != started) co_await asio::post(ex_, asio::use_awaitable);
    }
    co_return;
  } catch (const FrameError& e) {
    reason = e.what();
  } catch (const boost::system::system_error& e) {
    reason = e.code() == asio::error::eof ? std::string("connection closed by the peer")
                                          : e.code().message();
  } catch (const std::exception& e) {
    reason = e.what();
  }
  close(reason);
}

// Only one instance runs at a time, guarded by writing_. Frames queued while it writes are taken
// by the same loop, which keeps them in the order of the send() calls.
asio::awaitable<void> Connection::write_loop() {
  auto self = shared_from_this();
  try {
    while (!out_.empty()) {
      std::shared_ptr<Bytes> frame = std::move(out_.front());
      out_.pop_front();
      // In pieces, so that progress is seen while a large frame goes out.
      for (size_t done = 0; done < frame->size();) {
        size_t n = std::min(kWritePiece, frame->size() - done);
        co_await asio::async_write(*stream_, asio::buffer(frame->data() + done, n),
                                   asio::use_awaitable);
        done += n;
        // Counted down piece by piece, so reading can resume while a large frame is still going
        // out.
        unsent_ -= n;
        written_ += n;
        made_progress();
      }
      if (frame->size() > kChunk && frame->size() <= kMaxSpare) spare_out_ = std::move(frame);
    }
  } catch (const boost::system::system_error& e) {
    // Cleared before close(), which then shuts the socket at once instead of allowing time for a
    // flush that can no longer succeed.
    writing_ = false;
    out_.clear();
    unsent_ = 0;
    close("write failed: " + e.code().message());
    co_return;
  }
  writing_ = false;
  // close() ran while output was still queued and left the socket to this loop.
  if (dead_) {
    boost::system::error_code ec;
    stream_->lowest_layer().close(ec);
  }
}

// Queues the message or throws without queuing it. `exported` names a clid once for each time its
// object occurs in the message. On refusal, exports made only for this message are undone here.
void Connection::send(const cbor::Value& message, const std::vector<uint64_t>& exported) {
  if (dead_) {
    abandon_exports(exported);
    throw DeadReferenceError("the connection is closed");
  }
  size_t size = cbor::encoded_size(message);
  if (size > peer_max_message_) {
    abandon_exports(exported);
    throw Violation(fmt::format("message of {} bytes, more than the peer accepts ({})", size,
                                peer_max_message_));
  }
  // Raised only when the message is certain to be queued, as the count has to match what the peer
  // receives. An object that occurs twice in one message counts twice.
  for (uint64_t clid : exported) exports_.at(clid).sent += 1;
  // A large written frame's buffer serves the next large message.
  std::shared_ptr<Bytes> reuse;
  // The 4 extra bytes are the length prefix; a buffer without room for them would have to be
  // allocated anew anyway.
  if (size > kChunk && spare_out_ && spare_out_->raw().capacity() >= size + 4)
    reuse = std::move(spare_out_);
  out_.push_back(make_frame(message, std::move(reuse)));
  unsent_ += out_.back()->size();
  peak_unsent_ = std::max(peak_unsent_, unsent_);
  if (!writing_) {
    // Set before the coroutine starts, so a second send() in the same turn does not start another
    // writer.
    writing_ = true;
    asio::co_spawn(ex_, write_loop(), [](std::exception_ptr) {});
  }
}

// For messages the caller can do without: a failure to queue, such as one too long for the peer,
// is swallowed.
void Connection::send_if_open(const cbor::Value& message) {
  if (dead_) return;
  try {
    send(message, {});
  } catch (const std::exception&) {
  }
}

void Connection::close(const std::string& reason) {
  if (dead_) return;
  // Set before anything else, so whatever runs from here on sees a closed connection, and a nested
  // close() returns at once. For the same reason the tables below are moved out before their
  // promises are fired or their objects released.
  dead_ = true;
  keepalive_call_.cancel();
  budget_.finish();  // a read waiting for memory ends
  if (resume_) {
    auto r = std::move(resume_);
    r->fire_if_not_fired(false);
  }
  if (!writing_) {
    boost::system::error_code ec;
    stream_->lowest_layer().close(ec);
  } else {
    // Let the frames already queued go out (a "close" among them), then the
    // write loop closes the socket; a peer that does not read is cut off.
    keepalive_call_ = clock_.call_later(kCloseFlushTime, [w = weak_from_this()] {
      if (auto s = w.lock()) {
        boost::system::error_code ec;
        s->stream_->lowest_layer().close(ec);
      }
    });
  }
  auto self = shared_from_this();
  auto pending = std::move(pending_);
  pending_.clear();
  answer_bounds_.clear();
  for (auto& [reqid, p] : pending)
    p.promise->fire_error_if_not_fired(
        std::make_exception_ptr(DeadReferenceError("connection lost: " + reason)));

  // Strong references are collected first, so that nothing connection_lost() does can change
  // imports_ while it is being walked.
  std::vector<std::shared_ptr<RemoteReference>> refs;
  for (auto& [clid, w] : imports_)
    if (auto r = w.lock()) refs.push_back(std::move(r));
  imports_.clear();
  for (auto& r : refs) r->connection_lost();
  // On a later turn, so the callbacks find close() finished; `self` keeps the connection alive
  // until then.
  if (!watchers_.empty()) asio::post(ex_, [self] { self->fire_watchers(); });

  auto exports = std::move(exports_);
  exports_.clear();
  clid_of_.clear();
  if (auto t = tub_.lock()) t->connection_closed(self);
  // The exported objects (and the references just marked) are released
  // here, after the connection's own state is settled.
}

CallerConnection::Marker Connection::notify_on_disconnect(std::function<void()> callback) {
  Marker marker = next_watcher_++;
  watchers_.emplace(marker, std::move(callback));
  // A callback added after the end still runs, also on a later turn, so the caller need not check
  // first whether the connection is up.
  if (dead_) asio::post(ex_, [self = shared_from_this()] { self->fire_watchers(); });
  return marker;
}

void Connection::dont_notify_on_disconnect(Marker marker) { watchers_.erase(marker); }

void Connection::fire_watchers() { run_disconnect_callbacks(watchers_, *this); }

void run_disconnect_callbacks(std::map<uint64_t, std::function<void()>>& callbacks,
                              const Connection& conn) {
  // One at a time, so that a callback may remove another that has not run.
  while (!callbacks.empty()) {
    // Markers count upwards, so callbacks run in the order they were added.
    auto it = callbacks.begin();
    // Moved out and erased before it runs, so a callback is free to change the map, and one that
    // throws is not run again.
    std::function<void()> callback = std::move(it->second);
    callbacks.erase(it);
    try {
      callback();
    } catch (const std::exception& e) {
      conn.log(std::string("a disconnect callback failed: ") + e.what());
    }
  }
}

void Connection::protocol_error(const std::string& what) {
  if (dead_) return;
  log(fmt::format("protocol error from {}: {}", peer_tub_id_, what));
  // Has to be queued before close(), after which send() refuses. Queuing it also sets writing_,
  // which makes close() allow time for delivery.
  send_if_open(msg({"close", clean_text("protocol error: " + what)}));
  close("protocol error: " + what);
}

// --- values ------------------------------------------------------------------

uint64_t Connection::export_object(const std::shared_ptr<Referenceable>& object) {
  // An object keeps its clid as long as it is exported. The address can serve as the key because
  // exports_ owns the object, so no other object can take that address meanwhile.
  auto it = clid_of_.find(object.get());
  if (it != clid_of_.end()) return it->second;
  uint64_t clid = next_clid_++;
  clid_of_.emplace(object.get(), clid);
  // The count starts at 0 and is raised by send(); until then abandon_exports() may take the entry
  // back.
  exports_.emplace(clid, Export{object, 0});
  const RemoteInterface* iface = object->remote_interface();
  // Each interface is measured once, however many of its objects are exported.
  if (iface && bounded_interfaces_.insert(iface).second) {
    for (const Method& m : iface->methods()) {
      std::optional<uint64_t> args = max_arguments_size(m);
      // Arguments without a known maximum size allow a call of up to max_message_.
      uint64_t call = args ? *args + m.name.size() + kMessageOverhead : max_message_;
      export_bound_ = std::max(export_bound_, std::min(call, max_message_));
    }
  }
  return clid;
}

void Connection::abandon_exports(const std::vector<uint64_t>& clids) {
  for (uint64_t clid : clids) {
    auto it = exports_.find(clid);
    // An entry with a positive count was sent in an earlier message and stays. A clid listed twice
    // is simply not found the second time.
    if (it == exports_.end() || it->second.sent > 0) continue;
    clid_of_.erase(it->second.object.get());
    exports_.erase(it);
  }
}

// Adds to `exported` as it goes, so after an exception the list still names the exports made so
// far and the caller can abandon them.
cbor::Value Connection::encode_value(const Value& v, std::vector<uint64_t>& exported) {
  switch (v.kind()) {
    case Value::Kind::List:
    case Value::Kind::Set: {
      cbor::Array items;
      items.reserve(v.size());
      for (const auto& item : v.items()) items.push_back(encode_value(item, exported));
      if (v.is_set()) return cbor::Value::set(std::move(items));
      return cbor::Value::array(std::move(items));
    }
    case Value::Kind::Dict: {
      cbor::Map entries;
      entries.reserve(v.size());
      for (const auto& [key, value] : v.entries()) {
        if (!key.is_int() && !key.is_bytes() && !key.is_text())
          throw Violation(
              fmt::format("a dict key must be int, bytes or text, not {}", kind_name(key.kind())));
        entries.emplace_back(key.data(), encode_value(value, exported));
      }
      return cbor::Value::map(std::move(entries));
    }
    case Value::Kind::Local: {
      auto object = v.as_local();
      uint64_t clid = export_object(object);
      exported.push_back(clid);
      const RemoteInterface* iface = object->remote_interface();
      return cbor::Value::tag(kLocalRefTag, msg({iface ? iface->name() : std::string(), clid}));
    }
    case Value::Kind::Remote: {
      const auto& ref = v.as_remote();
      // A clid only has meaning in one connection's table; sent over another it could name a
      // different object.
      if (ref->conn_.get() != this)
        throw Violation("a reference can only be sent back over the connection it came from");
      return cbor::Value::tag(kReturnedRefTag, msg({ref->clid_}));
    }
    case Value::Kind::Copyable: {
      const Copyable& c = v.as_copyable();
      cbor::Map state;
      state.reserve(c.state.size());
      for (const auto& [name, value] : c.state)
        state.emplace_back(cbor::Value(name), encode_value(value, exported));
      return cbor::Value::tag(kCopyableTag, msg({c.type_name, cbor::Value::map(std::move(state))}));
    }
    default:
      return v.data();
  }
}

// Goes on after a problem: `violation` keeps the first one, the refused part becomes an empty
// Value, and its neighbours are still converted, so the references among them are registered.
// Callers must look at `violation` before using the result.
Value Connection::decode_value(const cbor::Value& data, std::string& violation) {
  auto refuse = [&](std::string what) {
    if (violation.empty()) violation = std::move(what);
    return Value();
  };
  using cbor::Type;
  switch (data.type()) {
    case Type::Array: {
      Value::Items items;
      items.reserve(data.size());
      for (const auto& item : data.as_array()) items.push_back(decode_value(item, violation));
      return Value::list(std::move(items));
    }
    case Type::Map: {
      Value::Entries entries;
      entries.reserve(data.size());
      for (const auto& [key, value] : data.as_map()) {
        if (!key.is_int() && !key.is_bytes() && !key.is_text())
          refuse(fmt::format("a dict key of type {}", cbor::type_name(key.type())));
        entries.emplace_back(Value::from_cbor(key), decode_value(value, violation));
      }
      return Value::dict(std::move(entries));
    }
    case Type::Tag:
      break;
    default:
      return Value::from_cbor(data);
  }
  const cbor::Value& c = data.tag_content();
  switch (data.tag_number()) {
    case cbor::kSetTag: {
      if (!c.is_array()) return refuse("a set that is not an array");
      Value::Items items;
      items.reserve(c.size());
      for (const auto& item : c.as_array()) items.push_back(decode_value(item, violation));
      return Value::set(std::move(items));
    }
    case kBigIntTag:
      if (!c.is_bytes()) return refuse("a big integer that is not a byte string");
      return Value::from_cbor(data);
    case kLocalRefTag: {
      // Clid 0 is refused as well, since on_call() reserves it for the bootstrap object.
      if (!c.is_array() || c.size() != 2 || !c[0].is_text() || !c[1].is_uint() ||
          c[1].as_uint() == 0)
        return refuse("a malformed reference");
      uint64_t clid = c[1].as_uint();
      // Creates an empty slot for a new clid; an expired slot is filled again in the same way.
      // While the reference lives, later arrivals share it and are counted in received_, so that
      // they can be given back.
      auto& slot = imports_[clid];
      if (auto ref = slot.lock()) {
        ref->received_ += 1;
        return Value(std::move(ref));
      }
      std::shared_ptr<RemoteReference> ref(
          new RemoteReference(shared_from_this(), clid, std::string(c[0].as_text())));
      slot = ref;
      return Value(std::move(ref));
    }
    case kReturnedRefTag: {
      if (!c.is_array() || c.size() != 1 || !c[0].is_uint()) return refuse("a malformed reference");
      auto it = exports_.find(c[0].as_uint());
      if (it == exports_.end()) return refuse("a reference to an object not exported here");
      // Gives the local object itself, so an object that went out and came back is the same one.
      return Value(it->second.object);
    }
    case kCopyableTag: {
      if (!c.is_array() || c.size() != 2 || !c[0].is_text() || !c[1].is_map())
        return refuse("a malformed copyable");
      Copyable record{std::string(c[0].as_text()), {}};
      for (const auto& [key, value] : c[1].as_map()) {
        if (!key.is_text()) {
          refuse("a copyable field name that is not text");
          continue;
        }
        record.state.emplace_back(std::string(key.as_text()), decode_value(value, violation));
      }
      return Value(std::move(record));
    }
    default:
      return refuse(fmt::format("tag {} is not a value", data.tag_number()));
  }
}

void Connection::release_import(uint64_t clid, uint64_t count) {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto it = imports_.find(clid);
  // Only an expired slot goes: the same clid may have arrived again since and put a live reference
  // there.
  if (it != imports_.end() && it->second.expired()) imports_.erase(it);
  // `count` tells the peer how many arrivals are given back; on_decref() subtracts it from its own
  // count.
  send_if_open(msg({"decref", clid, count}));
}

// --- calls -------------------------------------------------------------------

std::shared_ptr<CallPromise> Connection::call(uint64_t clid, std::string method,
                                              std::vector<Value> args, const Constraint* result) {
  // Failures to send are reported through the promise, not thrown. Entering the call in pending_
  // after send() is early enough, because the answer is read on the same executor, after this
  // method has returned.
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  auto p = std::make_shared<CallPromise>();
  if (dead_) {
    p->fire_error_if_not_fired(
        std::make_exception_ptr(DeadReferenceError("the connection is closed")));
    return p;
  }
  uint64_t reqid = next_reqid_++;
  // Worked out before `method` is moved into the message. on_answer() uses it to know when a name
  // has been resolved.
  const bool resolve = clid == 0 && method == "resolve";
  std::vector<uint64_t> exported;
  try {
    cbor::Array wire;
    wire.reserve(args.size());
    for (const auto& a : args) wire.push_back(encode_value(a, exported));
    send(msg({"call", reqid, clid, std::move(method), cbor::Value::array(std::move(wire))}),
         exported);
  } catch (...) {
    abandon_exports(exported);
    p->fire_error_if_not_fired(std::current_exception());
    return p;
  }
  std::optional<uint64_t> value = result ? max_encoded_size(*result) : std::nullopt;
  // A result of at most 1000 bytes allows an answer of 1064, if max_message_ is not lower; without
  // a known maximum max_message_ applies.
  uint64_t bound = value ? std::min(*value + kMessageOverhead, max_message_) : max_message_;
  answer_bounds_.insert(bound);
  // `result` is kept as a plain pointer, so the constraint must live until the answer has come or
  // the connection is closed.
  pending_.emplace(reqid, Pending{p, result, bound, resolve});
  return p;
}

void Connection::send_answer(uint64_t reqid, const Value& value) {
  if (dead_) return;
  std::vector<uint64_t> exported;
  try {
    cbor::Value wire = encode_value(value, exported);
    send(msg({"answer", reqid, std::move(wire)}), exported);
  } catch (const Violation& e) {
    // A value that cannot be sent still gets the caller a reply, as an error. If send() refused
    // it, the exports are already gone and this call finds nothing.
    abandon_exports(exported);
    send_error(reqid, e.type_name(), e.message(), true);
  } catch (const DeadReferenceError&) {
  }
}

void Connection::send_error(uint64_t reqid, const std::string& type, const std::string& text,
                            bool violation) {
  if (dead_) return;
  cbor::Value info = cbor::Value::map(
      {{"type", clean_text(type)}, {"text", clean_text(text)}, {"violation", violation}});
  send_if_open(msg({"error", reqid, std::move(info)}));
}

void Connection::handle_frame(const std::shared_ptr<Bytes>& frame) {
  cbor::Value m;
  try {
    m = cbor::decode(frame, frame->view());
  } catch (const cbor::CborError& e) {
    protocol_error(fmt::format("undecodable frame ({})", e.what()));
    return;
  }
  // Shape and element types are checked here, so the handlers can read the elements directly. A
  // known kind with the wrong number of elements ends in the last branch and closes the
  // connection, just like an unknown kind.
  if (!m.is_array() || m.size() == 0 || !m[0].is_text()) {
    protocol_error("a message that is not an array beginning with text");
    return;
  }
  std::string_view kind = m[0].as_text();
  size_t n = m.size();
  if (kind == "call" && n == 5 && m[1].is_uint() && m[2].is_uint() && m[3].is_text() &&
      m[4].is_array()) {
    on_call(m[1].as_uint(), m[2].as_uint(), m[3].as_text(), m[4]);
  } else if (kind == "answer" && n == 3 && m[1].is_uint()) {
    on_answer(m[1].as_uint(), m[2]);
  } else if (kind == "error" && n == 3 && m[1].is_uint() && m[2].is_map()) {
    on_error(m[1].as_uint(), m[2]);
  } else if (kind == "decref" && n == 3 && m[1].is_uint() && m[2].is_uint()) {
    on_decref(m[1].as_uint(), m[2].as_uint());
  } else if (kind == "ping" && n == 2) {
    send_if_open(msg({"pong", m[1]}));
  } else if (kind == "pong" && n == 2) {
  } else if (kind == "close" && n == 2) {
    close(m[1].is_text() ? "closed by the peer: " + std::string(m[1].as_text())
                         : std::string("closed by the peer"));
  } else {
    protocol_error(
        fmt::format("a malformed or unknown message '{}'", clean_text(std::string(kind))));
  }
}

void Connection::on_call(uint64_t reqid, uint64_t target, std::string_view method_name,
                         const cbor::Value& wire_args) {
  // Every argument is converted first, so that references in a refused call
  // are accounted for (and released again).
  std::string violation;
  std::vector<Value> args;
  args.reserve(wire_args.size());
  for (const auto& a : wire_args.as_array()) args.push_back(decode_value(a, violation));

  // The bootstrap object is not in exports_. It is answered on the spot without invoke(), so it
  // does not count as a call in flight.
  if (target == 0) {
    if (method_name != "resolve" || args.size() != 1 || !args[0].is_text()) {
      send_error(reqid, Violation().type_name(), "the bootstrap object has only resolve(swissnum)",
                 true);
      return;
    }
    auto tub = tub_.lock();
    // If the tub is gone, the peer gets the same answer as for an unknown name.
    auto object = tub ? tub->lookup(std::string(args[0].as_text())) : nullptr;
    if (!object) {
      send_error(reqid, KeyError().type_name(), "unknown name", false);
      return;
    }
    resolved_ = true;  // the peer knows a swissnum: larger frames may come
    send_answer(reqid, Value(std::move(object)));
    return;
  }

  auto it = exports_.find(target);
  if (it == exports_.end()) {
    send_error(reqid, Violation().type_name(), fmt::format("no object {} here", target), true);
    return;
  }
  // A strong reference of its own: a decref that arrives during the call may remove the export.
  std::shared_ptr<Referenceable> object = it->second.object;
  const RemoteInterface* iface = object->remote_interface();
  const Method* method = iface ? iface->find(method_name) : nullptr;
  if (!method) {
    send_error(reqid, Violation().type_name(),
               clean_text(fmt::format("{} has no method '{}'", iface ? iface->name() : "the object",
                                      method_name)),
               true);
    return;
  }
  // Reported only now, because the text names the method, which had to be found first.
  if (!violation.empty()) {
    send_error(reqid, Violation().type_name(), fmt::format("{}(): {}", method->name, violation),
               true);
    return;
  }
  try {
    args = method->check_arguments(std::move(args));
  } catch (const Violation& e) {
    send_error(reqid, e.type_name(), e.message(), true);
    return;
  }
  // Counted here because invoke() may start later, while read_loop compares calls_started_ as soon
  // as handle_frame() returns. The InFlight object in invoke() takes the first count back.
  ++calls_in_flight_;
  ++calls_started_;
  asio::co_spawn(ex_, invoke(std::move(object), method, std::move(args), reqid),
                 [](std::exception_ptr) {});
}

asio::awaitable<void> Connection::invoke(std::shared_ptr<Referenceable> object,
                                         const Method* method, std::vector<Value> args,
                                         uint64_t reqid) {
  // Declared before in_flight and so destroyed after it, which keeps the connection alive for that
  // destructor.
  auto self = shared_from_this();
  // However the call ends, it no longer counts against the peer.
  class InFlight {
   public:
    explicit InFlight(Connection& c) : c_(c) {}
    ~InFlight() {
      --c_.calls_in_flight_;
      // One call fewer may be what a paused read_loop is waiting for.
      if (!c_.dead_) c_.made_progress();
    }

   private:
    Connection& c_;
  };
  InFlight in_flight(*this);
  // The object runs on a later turn than the frame's arrival.
  co_await asio::post(ex_, asio::use_awaitable);
  Value result;
  std::exception_ptr failure;
  try {
    CallArgs call_args(*method, std::move(args), self);
    asio::awaitable<Value> running = object->remote_call(*method, std::move(call_args));
    result = co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  // Not null, because on_call() found `method` through this interface.
  const std::string& iface = object->remote_interface()->name();
  if (failure) {
    auto [type, text] = describe_failure(failure);
    if (log_local_)
      log(fmt::format("local failure in {}.{}(): {}: {}", iface, method->name, type, text));
    send_error(reqid, type, text, false);
    co_return;
  }
  // A result that breaks the method's own schema is not sent. It is logged whatever log_local_
  // says, unlike a failure thrown by the object.
  if (auto problem = method->result.check(result)) {
    std::string text =
        fmt::format("the result of {}() violates its schema: {}", method->name, *problem);
    log(fmt::format("{}: {}", iface, text));
    send_error(reqid, Violation().type_name(), text, true);
    co_return;
  }
  send_answer(reqid, result);
}

void Connection::on_answer(uint64_t reqid, const cbor::Value& value) {
  auto it = pending_.find(reqid);
  if (it == pending_.end()) {
    protocol_error(fmt::format("an answer to unknown call {}", reqid));
    return;
  }
  // The entry is removed before the value is decoded or the promise fired, so a second answer with
  // this id counts as unknown.
  Pending call = std::move(it->second);
  pending_.erase(it);
  // Removes a single entry through its iterator, as other waiting calls may have the same bound
  // and still need it in frame_limit().
  answer_bounds_.erase(answer_bounds_.find(call.answer_bound));
  const auto& promise = call.promise;
  const Constraint* result = call.result;
  std::string violation;
  Value v = decode_value(value, violation);
  if (violation.empty() && result) {
    if (auto problem = result->check(v)) violation = *problem;
  }
  // A bad value fails only this call; the connection stays open.
  if (!violation.empty()) {
    promise->fire_error_if_not_fired(
        std::make_exception_ptr(Violation("the answer violates its schema: " + violation)));
    return;
  }
  // Having reached an object by its name raises frame_limit() on this side too, just as on_call()
  // does for the side that answers.
  if (call.resolve && v.is_remote()) resolved_ = true;
  promise->fire_if_not_fired(std::move(v));
}

void Connection::on_error(uint64_t reqid, const cbor::Value& info) {
  auto it = pending_.find(reqid);
  if (it == pending_.end()) {
    protocol_error(fmt::format("an error for unknown call {}", reqid));
    return;
  }
  auto promise = std::move(it->second.promise);
  // Read before the entry is erased below, which destroys it.
  answer_bounds_.erase(answer_bounds_.find(it->second.answer_bound));
  pending_.erase(it);
  const cbor::Value* type = info.find("type");
  const cbor::Value* text = info.find("text");
  const cbor::Value* violation = info.find("violation");
  // A missing field or one of the wrong type gets a default, so the caller still learns that the
  // call failed.
  std::string type_s = type && type->is_text() ? std::string(type->as_text()) : "unknown";
  std::string text_s = text && text->is_text() ? std::string(text->as_text()) : "";
  bool is_violation = violation && violation->is_bool() && violation->as_bool();
  if (log_remote_) log(fmt::format("remote failure from {}: {}: {}", peer_tub_id_, type_s, text_s));
  promise->fire_error_if_not_fired(
      std::make_exception_ptr(RemoteException(type_s, text_s, is_violation)));
}

void Connection::on_decref(uint64_t clid, uint64_t count) {
  auto it = exports_.find(clid);
  // Ignored, whereas an unknown request id closes the connection.
  if (it == exports_.end()) return;
  // If an object was sent 3 times and the peer gives back 2, a third one may still be on its way,
  // so 1 is left and the export stays. A count above `sent` also releases the object, so the
  // subtraction below never goes under zero.
  if (count >= it->second.sent) {
    // Release after the tables are consistent: the object's destructor may
    // run now.
    auto object = std::move(it->second.object);
    clid_of_.erase(object.get());
    exports_.erase(it);
    return;
  }
  it->second.sent -= count;
}

}  // namespace platform::rpc::detail
