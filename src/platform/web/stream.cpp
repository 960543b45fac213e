#include "platform/web/stream.h"

#include <utility>

#include "platform/base/error.h"

namespace platform::web {

namespace asio = boost::asio;

namespace {
// Small writes are joined into pieces of up to kJoinUpTo bytes, so that
// many small writes do not cost a socket write each; a piece already of
// kJoinBelow bytes goes as it is, uncopied.
constexpr size_t kJoinUpTo = 256 << 10;
constexpr size_t kJoinBelow = 16 << 10;
constexpr size_t kHeldPiece = 64 << 10;
}  // namespace

void ResponseStream::registerProducer(std::shared_ptr<Producer> producer, bool streaming) {
  if (producer_) throw AssertionError("a producer is already registered");
  producer_ = std::move(producer);
  streaming_ = streaming;
  paused_ = false;
  if (stopped_) {
    auto p = std::move(producer_);
    p->stopProducing();
  }
}

void ResponseStream::write(BytesView data) {
  if (stopped_ || finished_ || failure_ || data.empty()) return;
  // Held in pieces of at most kHeldPiece bytes, which the allocator reuses
  // (larger ones would each be mapped afresh and faulted in page by page).
  for (size_t at = 0; at < data.size(); at += kHeldPiece)
    queue_.emplace_back(data.substr(at, kHeldPiece));
  queued_ += data.size();
  if (producer_ && streaming_ && !paused_ && unsent() > kPauseAbove) {
    paused_ = true;
    producer_->pauseProducing();
  }
  wake();
}

void ResponseStream::unregisterProducer() {
  producer_.reset();
  paused_ = false;
}

void ResponseStream::finish() {
  finished_ = true;
  wake();
}

void ResponseStream::fail(std::exception_ptr failure) {
  if (finished_ || failure_) return;
  failure_ = std::move(failure);
  wake();
}

void ResponseStream::stop() {
  if (stopped_) return;
  stopped_ = true;
  queue_.clear();
  queued_ = 0;
  if (auto p = std::move(producer_)) p->stopProducing();
  wake();
}

void ResponseStream::wake() {
  if (wake_ && !wake_->fired()) wake_->fire();
}

void ResponseStream::maybe_resume() {
  if (producer_ && streaming_ && paused_ && !stopped_ && unsent() < kResumeBelow) {
    paused_ = false;
    producer_->resumeProducing();
  }
}

asio::awaitable<std::optional<Bytes>> ResponseStream::next() {
  in_flight_ = 0;  // the socket took the previous piece
  maybe_resume();
  for (;;) {
    if (stopped_) throw ConnectionLost("the answer was stopped");
    if (failure_) std::rethrow_exception(failure_);
    if (!queue_.empty()) {
      Bytes out = std::move(queue_.front());
      queue_.pop_front();
      while (out.size() < kJoinBelow && !queue_.empty() &&
             out.size() + queue_.front().size() <= kJoinUpTo) {
        out.append(queue_.front());
        queue_.pop_front();
      }
      queued_ -= out.size();
      in_flight_ = out.size();
      maybe_resume();
      co_return out;
    }
    if (finished_) co_return std::nullopt;
    if (producer_ && !streaming_) {
      producer_->resumeProducing();
      if (!queue_.empty() || finished_ || failure_ || stopped_) continue;
    }
    wake_.emplace();
    co_await wake_->when_fired();
  }
}

}  // namespace platform::web
