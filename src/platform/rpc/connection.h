// Internal to the rpc library: one negotiated connection between two tubs,
// with its framing, its reference tables and its call dispatch.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/loop_thread.h"
#include "platform/cbor/value.h"
#include "platform/clock/clock.h"
#include "platform/clock/one_shot.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/remote_reference.h"
#include "platform/rpc/schema.h"
#include "platform/rpc/tub.h"
#include "platform/rpc/value.h"

namespace platform::rpc::detail {

namespace asio = boost::asio;
using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

inline constexpr uint64_t kProtocolVersion = 1;

// An outcome that any number of coroutines may await: the platform's one
// result for many waiters.
template <typename T>
using Promise = clock::OneShot<T>;

// Waits for `p`, keeping it alive meanwhile.
template <typename T>
asio::awaitable<T> wait_for(std::shared_ptr<Promise<T>> p) {
  co_return co_await p->when_fired();
}

// A frame longer than the limit, or of length 0.
PLATFORM_ERROR(FrameError, RpcError, "platform.rpc.connection.FrameError");

// Frames up to this size are read through the reader's own buffer; larger
// ones into a buffer of their own, under the frame budget.
inline constexpr size_t kSmallFrame = 64 * 1024;
// The default of the budget that all connections' partly received large
// frames share.
inline constexpr uint64_t kDefaultFrameBudget = uint64_t{256} << 20;

// The memory that partly received large frames hold, shared by the
// connections of every tub that uses it. A frame grows its buffer only
// while the budget has room; past it, the connections holding the largest
// unfinished frames wait, and the one holding the least goes on until its
// frame is complete, so that memory is always given back. Thread-safe:
// connections of tubs on other loops may share it.
class FrameBudget : public std::enable_shared_from_this<FrameBudget> {
 public:
  explicit FrameBudget(uint64_t limit) : limit_(limit) {}
  // The budget tubs share unless given their own.
  static const std::shared_ptr<FrameBudget>& node_wide();

  // One connection's share.
  class Holder {
   public:
    Holder(std::shared_ptr<FrameBudget> budget, asio::any_io_executor ex);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    // Counts `more` bytes when the budget has room for them (or this frame
    // is the one let past it); false otherwise.
    bool try_grow(uint64_t more);
    // Waits until the frame may grow by `more` bytes, and counts them.
    asio::awaitable<void> grow(uint64_t more);
    // Counts bytes already in memory, without waiting.
    void add(uint64_t bytes);
    // The frame is complete or dropped: its bytes are given back.
    void finish();
    // Whether reading waits on the budget now.
    bool waiting() const { return waiting_.load(); }

   private:
    friend class FrameBudget;
    std::shared_ptr<FrameBudget> budget_;
    asio::any_io_executor ex_;
    uint64_t held_ = 0;                    // guarded by the budget's mutex
    std::shared_ptr<Promise<bool>> wake_;  // likewise
    std::atomic<bool> waiting_{false};
  };

  uint64_t limit() const;
  uint64_t used() const;
  // The most that was held at once since the limit was set.
  uint64_t peak() const;
  void set_limit(uint64_t limit);

 private:
  // Under mu_: whether `h` may grow by `more` now.
  bool may_grow(Holder* h, uint64_t more);
  // Under mu_: tells every waiting holder to look again.
  void wake_all();

  mutable std::mutex mu_;
  uint64_t limit_;
  uint64_t used_ = 0;
  uint64_t peak_ = 0;
  std::set<Holder*> holders_;
  // The holder allowed past the limit until its frame is complete.
  Holder* favoured_ = nullptr;
};

// Reads length-prefixed frames. The buffer grows only as bytes arrive: a
// declared length is never allocated up front.
class FrameReader {
 public:
  // The payload of the next frame, in a buffer of its own (the owner that
  // zero-copy decoding keeps alive). `max_length` is asked once the header
  // is in: a longer frame is refused before its body is read. A large
  // frame's buffer grows under `budget`, when given.
  asio::awaitable<std::shared_ptr<Bytes>> next(Stream& stream, std::function<uint64_t()> max_length,
                                               FrameBudget::Holder* budget = nullptr);
  asio::awaitable<std::shared_ptr<Bytes>> next(Stream& stream, uint64_t max_length) {
    return next(stream, [max_length] { return max_length; });
  }

 private:
  asio::awaitable<void> fill(Stream& stream);
  size_t available() const { return end_ - pos_; }

  // Received bytes not yet consumed are buf_[pos_, end_).
  Bytes buf_;
  std::shared_ptr<Bytes> spare_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Appends the frame header and `message`'s encoding to a fresh buffer.
// `reuse`, when given, is a buffer to write into.
std::shared_ptr<Bytes> make_frame(const cbor::Value& message, std::shared_ptr<Bytes> reuse = {});

class TubImpl;

// What negotiation hands to a new connection.
struct ConnectionInit {
  std::unique_ptr<Stream> stream;
  FrameReader reader;  // with any bytes read past the peer's hello
  bool outgoing = false;
  std::string peer_tub_id;
  PeerAddress peer;
  uint64_t peer_max_message = 0;
  // For outgoing connections: how the connection was made.
  std::shared_ptr<ConnectionInfo> info;
};

using CallPromise = Promise<Value>;

// Back-pressure: once this much output is waiting for the peer, the
// connection stops reading from it until the output has drained to half.
inline constexpr size_t kMaxUnsentOutput = 4 * 1024 * 1024;
// Calls from the peer that may run at once; past it reading pauses too, so
// a peer cannot pile up work whose answers are not yet known.
inline constexpr size_t kMaxCallsInFlight = 128;

class Connection : public std::enable_shared_from_this<Connection>, public CallerConnection {
 public:
  Connection(std::shared_ptr<TubImpl> tub, ConnectionInit init);
  ~Connection();
  void start();

  // Sends a call to object `clid` (0: the peer's bootstrap object). The
  // returned promise is already failed when the call cannot be sent.
  std::shared_ptr<CallPromise> call(uint64_t clid, std::string method, std::vector<Value> args,
                                    const Constraint* result);
  // The last local holder of an imported reference let it go.
  void release_import(uint64_t clid, uint64_t count);
  // Acts on one received frame (the read loop's step; also the fuzz
  // target's entry).
  void handle_frame(const std::shared_ptr<Bytes>& frame);
  // Closes the connection: pending calls fail, references die.
  void close(const std::string& reason);
  void detach_tub() { tub_.reset(); }

  bool dead() const { return dead_; }
  bool outgoing() const { return outgoing_; }
  const std::string& peer_tub_id() const { return peer_tub_id_; }
  const PeerAddress& peer() const { return peer_; }
  double last_received() const { return last_received_; }
  const std::shared_ptr<ConnectionInfo>& info() const { return info_; }
  // Output queued but not yet written, and the most it has been.
  size_t unsent_output() const { return unsent_; }
  size_t peak_unsent_output() const { return peak_unsent_; }
  // Output the peer's socket has taken so far.
  uint64_t output_written() const { return written_; }
  asio::any_io_executor executor() const { return ex_; }
  void log(const std::string& line) const;

  // CallerConnection: callees watching the connection of their call.
  Marker notify_on_disconnect(std::function<void()> callback) override;
  void dont_notify_on_disconnect(Marker marker) override;

 private:
  struct Export {
    std::shared_ptr<Referenceable> object;
    uint64_t sent = 0;
  };

  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> invoke(std::shared_ptr<Referenceable> object, const Method* method,
                               std::vector<Value> args, uint64_t reqid);
  void on_call(uint64_t reqid, uint64_t target, std::string_view method, const cbor::Value& args);
  void on_answer(uint64_t reqid, const cbor::Value& value);
  void on_error(uint64_t reqid, const cbor::Value& info);
  void on_decref(uint64_t clid, uint64_t count);
  void protocol_error(const std::string& what);

  // Queues `message` unless it is larger than the peer accepts (Violation).
  // `exported` are the clids the message carries: counted once it is queued,
  // dropped again when it is not.
  void send(const cbor::Value& message, const std::vector<uint64_t>& exported);
  // Queues a message that carries no references, or drops it when it cannot
  // go (the connection is closed, or the peer would refuse its size): what
  // it says (a ping, a decref, an error, a close) is of no use then.
  void send_if_open(const cbor::Value& message);
  void send_answer(uint64_t reqid, const Value& value);
  void send_error(uint64_t reqid, const std::string& type, const std::string& text, bool violation);

  cbor::Value encode_value(const Value& value, std::vector<uint64_t>& exported);
  // Converts a received value; the first problem goes to `violation` while
  // the walk goes on, so every reference in it is accounted for.
  Value decode_value(const cbor::Value& data, std::string& violation);
  uint64_t export_object(const std::shared_ptr<Referenceable>& object);
  void abandon_exports(const std::vector<uint64_t>& clids);
  void schedule_keepalive();
  // The longest frame the peer may send now: small until it has resolved
  // a reference, then what the interfaces it may call and the answers it
  // owes can take, never more than this tub's limit.
  uint64_t frame_limit() const;
  // Reading waits while the peer is not taking our output or too many of
  // its calls are running.
  bool reading_paused() const {
    return unsent_ > kMaxUnsentOutput || calls_in_flight_ >= kMaxCallsInFlight;
  }
  // Output drained or a call finished: a paused read loop may go on.
  void made_progress();
  void fire_watchers();

  std::weak_ptr<TubImpl> tub_;
  LoopThreadCheck loop_check_;
  asio::any_io_executor ex_;
  clock::Clock& clock_;
  std::unique_ptr<Stream> stream_;
  FrameReader reader_;
  bool outgoing_;
  std::string peer_tub_id_;
  PeerAddress peer_;
  uint64_t peer_max_message_;
  uint64_t max_message_;
  std::shared_ptr<ConnectionInfo> info_;
  double last_received_ = 0;
  bool dead_ = false;
  bool log_local_ = true;
  bool log_remote_ = true;
  double keepalive_ = 0;
  double disconnect_ = 0;
  clock::DelayedCall keepalive_call_;
  uint64_t next_ping_ = 1;

  std::deque<std::shared_ptr<Bytes>> out_;
  std::shared_ptr<Bytes> spare_out_;
  bool writing_ = false;
  size_t unsent_ = 0;
  size_t peak_unsent_ = 0;
  uint64_t written_ = 0;
  size_t calls_in_flight_ = 0;
  uint64_t calls_started_ = 0;
  bool paused_ = false;
  // When output was last written or a call finished (clock time).
  double last_progress_ = 0;
  // Fired when a paused read loop may look again.
  std::shared_ptr<Promise<bool>> resume_;

  // Partly received large frames count against the tub's budget.
  FrameBudget::Holder budget_;
  // Set once the peer resolved a reference here, or we resolved one there.
  bool resolved_ = false;
  // The longest call the peer may make to what was exported here (never
  // lowered: an object let go may still be called by a frame under way).
  uint64_t export_bound_ = 0;
  std::set<const RemoteInterface*> bounded_interfaces_;
  // The longest answer each call waiting for one may get.
  std::multiset<uint64_t> answer_bounds_;

  struct Pending {
    std::shared_ptr<CallPromise> promise;
    const Constraint* result = nullptr;
    uint64_t answer_bound = 0;
    bool resolve = false;  // a call of the peer's bootstrap resolve
  };
  uint64_t next_reqid_ = 1;
  std::unordered_map<uint64_t, Pending> pending_;

  uint64_t next_clid_ = 1;
  std::unordered_map<const Referenceable*, uint64_t> clid_of_;
  std::unordered_map<uint64_t, Export> exports_;
  std::unordered_map<uint64_t, std::weak_ptr<RemoteReference>> imports_;

  std::map<Marker, std::function<void()>> watchers_;
  Marker next_watcher_ = 1;
};

// Runs and removes each callback in marker order; a failure is logged on
// `conn`.
void run_disconnect_callbacks(std::map<uint64_t, std::function<void()>>& callbacks,
                              const Connection& conn);

}  // namespace platform::rpc::detail
