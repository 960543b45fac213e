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
  auto self = shared_from_this();
  consumer_->registerProducer(self, true);
  maybe_fetch_next();
  co_await done_.when_fired();
}

void Segmentation::maybe_fetch_next() {
  if (!alive_ || !hungry_ || active_) return;
  if (remaining_ == 0) {
    finish(nullptr);
    return;
  }
  fetch();
}

void Segmentation::fetch() {
  const auto real = node_->segment_size();
  const uint64_t segsize = real ? *real : node_->guessed_segment_size();
  const uint64_t segnum = offset_ == 0 ? 0 : offset_ / segsize;
  const bool guessed = !real && offset_ != 0;
  log::msg(log::Format{"fetching segment %(segnum)d for offset %(offset)d"},
           {{"segnum", segnum},
            {"offset", offset_},
            {"facility", LOG_FACILITY},
            {"parent", logparent_},
            {"level", log::NOISY}});
  active_ = node_->get_segment(
      segnum, [w = weak_from_this(), guessed](std::exception_ptr e, const SegmentResult& r) {
        if (auto s = w.lock()) s->got_segment(guessed, e, r);
      });
}

void Segmentation::got_segment(bool guessed, std::exception_ptr failure,
                               const SegmentResult& result) {
  active_ = nullptr;
  if (!alive_) return;
  if (!failure) {
    try {
      write_segment(result);
      maybe_fetch_next();
      return;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // A segment number from a wrong guess brings the wrong segment, or one
  // past the end: by now the real size is known, so ask again.
  bool retry = false;
  if (guessed && node_->segment_size()) {
    try {
      std::rethrow_exception(failure);
    } catch (const WrongSegmentError&) {
      retry = true;
    } catch (const BadSegmentNumberError&) {
      retry = true;
    } catch (...) {
    }
  }
  if (retry) {
    log::msg("the guessed segment size was wrong: fetching again",
             {{"facility", LOG_FACILITY}, {"parent", logparent_}, {"level", log::NOISY}});
    fetch();
    return;
  }
  finish(failure);
}

void Segmentation::write_segment(const SegmentResult& result) {
  const Bytes& data = *result.data;
  const uint64_t seg_end = result.offset + data.size();
  const uint64_t want_end = offset_ + remaining_;
  const uint64_t begin = std::max(offset_, result.offset);
  const uint64_t end = std::min(want_end, seg_end);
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
  alive_ = false;
  if (active_) {
    active_->cancel();
    active_ = nullptr;
  }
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
  util::eventually(node_->clock().get_executor(), [w = weak_from_this()] {
    if (auto s = w.lock()) s->maybe_fetch_next();
  });
}

void Segmentation::stopProducing() {
  if (!alive_) return;
  alive_ = false;
  if (active_) {
    active_->cancel();
    active_ = nullptr;
  }
  consumer_ = nullptr;
  done_.fire_error(std::make_exception_ptr(DownloadStopped("our Consumer called stopProducing()")));
}

}  // namespace orvanta::immutable::downloader
