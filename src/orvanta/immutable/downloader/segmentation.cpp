/*
 * Carries out one ranged read as a state machine driven by callbacks. maybe_fetch_next() is its
 * hub: it writes the finished segments at the front of wanted_, then ends the read or asks for
 * more, and the start, each stored answer and each resume lead back to it. offset_ and remaining_
 * move only after a successful write, so between writes they describe what is still owed. alive_
 * drops once, in finish() or stopProducing(), and turns later callbacks into no-ops.
 */
#include "orvanta/immutable/downloader/segmentation.h"

#include <fmt/format.h>

#include <algorithm>

namespace orvanta::immutable::downloader {

Segmentation::Segmentation(std::shared_ptr<DownloadNode> node, uint64_t offset, uint64_t size,
                           ConsumerPtr consumer, ReadEventHandle read_event,
                           log::MessageId logparent)
    : node_(std::move(node)),
      offset_(offset),
      remaining_(size),
      consumer_(std::move(consumer)),
      read_event_(std::move(read_event)),
      logparent_(logparent) {}

boost::asio::awaitable<void> Segmentation::start() {
  // Segment callbacks hold only weak pointers, so this reference keeps the read alive while it
  // waits.
  auto self = shared_from_this();
  consumer_->registerProducer(self, true);
  maybe_fetch_next();
  co_await done_.when_fired();
}

void Segmentation::maybe_fetch_next() {
  if (!flush()) return;
  if (remaining_ == 0) {
    finish(nullptr);
    return;
  }
  while (hungry_ && wanted_.size() < READ_AHEAD) {
    const auto real = node_->segment_size();
    if (wanted_.empty()) {
      const uint64_t segsize = real ? *real : node_->guessed_segment_size();
      // Offset 0 lies in segment 0 whatever the segment size, so that request does not count as a
      // guess.
      request(offset_ == 0 ? 0 : offset_ / segsize, !real && offset_ != 0);
      continue;
    }
    // Read ahead only with the real size, and never past the range.
    const Wanted& last = wanted_.back();
    // With size 1000 and range [2500, 4000), segment 2 is asked for first; 3 * 1000 < 4000 adds
    // segment 3, and 4 * 1000 >= 4000 stops there.
    if (!real || last.guessed || (last.segnum + 1) * *real >= offset_ + remaining_) break;
    request(last.segnum + 1, false);
  }
}

void Segmentation::request(uint64_t segnum, bool guessed) {
  log::msg(log::Format{"fetching segment %(segnum)d for offset %(offset)d"},
           {{"segnum", segnum},
            {"offset", offset_},
            {"facility", LOG_FACILITY},
            {"parent", logparent_},
            {"level", log::NOISY}});
  Wanted w;
  w.segnum = segnum;
  w.guessed = guessed;
  wanted_.push_back(std::move(w));
  Wanted& entry = wanted_.back();
  // The answer comes on a later turn, after the token is known.
  auto id = std::make_shared<const SegmentRequestToken*>(nullptr);
  entry.token = node_->get_segment(
      segnum, [w = weak_from_this(), id](std::exception_ptr e, const SegmentResult& r) {
        if (auto s = w.lock()) s->got_segment(*id, e, r);
      });
  *id = entry.token.get();
}

bool Segmentation::retry_with_real_size(const Wanted& w, std::exception_ptr failure) const {
  // A repeated request is made with the real size known and so is not marked guessed, which keeps
  // this from looping.
  if (!w.guessed || !node_->segment_size()) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const WrongSegmentError&) {
    return true;
  } catch (const BadSegmentNumberError&) {
    return true;
  } catch (...) {
    return false;
  }
}

void Segmentation::got_segment(const SegmentRequestToken* token, std::exception_ptr failure,
                               const SegmentResult& result) {
  if (!alive_) return;
  // Answers are matched by token, so one for an entry already dropped finds nothing and is
  // ignored.
  auto it = std::find_if(wanted_.begin(), wanted_.end(),
                         [&](const Wanted& w) { return w.token.get() == token; });
  if (it == wanted_.end()) return;
  if (failure) {
    // A segment number from a wrong guess brings the wrong segment, or one
    // past the end: by now the real size is known, so ask again.
    if (it == wanted_.begin() && retry_with_real_size(*it, failure)) {
      log::msg("the guessed segment size was wrong: fetching again",
               {{"facility", LOG_FACILITY}, {"parent", logparent_}, {"level", log::NOISY}});
      cancel_wanted();
      maybe_fetch_next();
      return;
    }
    finish(failure);
    return;
  }
  // A read-ahead segment may arrive first; its result waits here until it reaches the front.
  it->result = result;
  maybe_fetch_next();
}

bool Segmentation::flush() {
  while (alive_ && hungry_ && !wanted_.empty() && wanted_.front().result) {
    // The entry leaves the queue before the write, because the consumer may stop the read from
    // inside it and so empty wanted_.
    Wanted w = std::move(wanted_.front());
    wanted_.pop_front();
    try {
      write_segment(*w.result);
    } catch (...) {
      auto failure = std::current_exception();
      if (retry_with_real_size(w, failure)) {
        cancel_wanted();
        continue;
      }
      finish(failure);
    }
  }
  return alive_;
}

void Segmentation::cancel_wanted() {
  auto wanted = std::move(wanted_);
  wanted_.clear();
  for (auto& w : wanted) w.token->cancel();
}

void Segmentation::write_segment(const SegmentResult& result) {
  const Bytes& data = *result.data;
  const uint64_t seg_end = result.offset + data.size();
  const uint64_t want_end = offset_ + remaining_;
  const uint64_t begin = std::max(offset_, result.offset);
  const uint64_t end = std::min(want_end, seg_end);
  // A segment that starts after offset_ would leave a gap, and one that ends at or before it has
  // nothing to give.
  if (end <= begin || begin != offset_) throw WrongSegmentError("I was given the wrong data.");
  const uint64_t n = end - begin;
  // The consumer's own failure fails the read (it may pause us meanwhile).
  consumer_->write(data.view().substr(begin - result.offset, n));
  offset_ += n;
  remaining_ -= n;
  read_event_.update(n, 0, 0);
}

void Segmentation::finish(std::exception_ptr failure) {
  if (!alive_) return;
  // Cleared first, so that calls the consumer makes while being unregistered do nothing.
  alive_ = false;
  cancel_wanted();
  try {
    consumer_->unregisterProducer();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  consumer_ = nullptr;
  if (failure) {
    done_.fire_error(failure);
  } else {
    done_.fire();
  }
}

void Segmentation::pauseProducing() {
  if (!alive_ || !hungry_) return;
  hungry_ = false;
  paused_at_ = node_->clock().now();
}

void Segmentation::resumeProducing() {
  if (!alive_ || hungry_) return;
  hungry_ = true;
  if (paused_at_) {
    read_event_.update(0, 0, node_->clock().now() - *paused_at_);
    paused_at_.reset();
  }
  // Fetching waits for a later turn, so a resume from inside write() does not re-enter flush().
  util::eventually(node_->clock().get_executor(), [w = weak_from_this()] {
    if (auto s = w.lock()) s->maybe_fetch_next();
  });
}

void Segmentation::stopProducing() {
  if (!alive_) return;
  // Unlike finish(), this does not unregister the producer: the consumer itself ended the read.
  alive_ = false;
  cancel_wanted();
  consumer_ = nullptr;
  done_.fire_error(std::make_exception_ptr(DownloadStopped("our Consumer called stopProducing()")));
}

}  // namespace orvanta::immutable::downloader
