// An answer's body written by a producer as it goes: the consumer that a
// file read or any other producer writes into, and the source the server
// pulls the body from.
//
//   auto stream = std::make_shared<ResponseStream>();
//   req.http.on_cancel([stream] { stream->stop(); });
//   stream->registerProducer(reader, true);   // reader calls stream->write()
//   ...                                        // then unregisterProducer(), finish()
//   Response res;
//   res.source = stream;
//   res.content_length = size;                 // none: sent chunked
//
// Flow control: once more than kPauseAbove bytes wait to be sent, a
// streaming producer is paused; once fewer than kResumeBelow wait, it is
// resumed. A pulling producer is asked for more (resumeProducing) whenever
// the socket has taken everything written so far. A failure (fail()) ends
// the answer: before its header went out it becomes an error answer, after
// it the connection is broken off, so a cut body never looks complete.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>

#include "platform/base/bytes.h"
#include "platform/clock/one_shot.h"
#include "platform/web/http.h"

namespace platform::web {

class ResponseStream final : public BodySource {
 public:
  static constexpr size_t kPauseAbove = 1 << 20;
  static constexpr size_t kResumeBelow = 256 << 10;

  // The consumer's face. A second producer while one is registered is an
  // AssertionError.
  void registerProducer(std::shared_ptr<Producer> producer, bool streaming);
  // Queues bytes; dropped once the stream has stopped.
  void write(BytesView data);
  void unregisterProducer();
  // The body is complete.
  void finish();
  // The body cannot be completed.
  void fail(std::exception_ptr failure);

  // The server's face: the next bytes to send, nullopt at the end; throws
  // the failure given to fail(), or ConnectionLost once stopped.
  boost::asio::awaitable<std::optional<Bytes>> next() override;
  // Stops the producer (once) and drops what waits.
  void stop() override;

  // Bytes written and not yet taken by the socket.
  size_t unsent() const { return queued_ + in_flight_; }
  bool paused() const { return paused_; }
  bool stopped() const { return stopped_; }

 private:
  void wake();
  // Resumes a paused streaming producer once little waits.
  void maybe_resume();

  std::shared_ptr<Producer> producer_;
  bool streaming_ = false;
  bool paused_ = false;
  bool finished_ = false;
  bool stopped_ = false;
  std::exception_ptr failure_;
  std::deque<Bytes> queue_;
  size_t queued_ = 0;
  size_t in_flight_ = 0;
  std::optional<clock::OneShot<void>> wake_;
};

}  // namespace platform::web
