// One read of a download node: asks for the segments that cover the range,
// one at a time, and writes the wanted bytes of each into the consumer, as a
// streaming producer the consumer can pause, resume and stop.
//
// The first segment number comes from the guessed segment size when the real
// one is not known yet; if that guess brings the wrong segment (or one past
// the end), the read asks again with the real size.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "orvanta/immutable/downloader/node.h"
#include "orvanta/immutable/downloader/status.h"
#include "orvanta/interfaces.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/log.h"

namespace orvanta::immutable::downloader {

class Segmentation final : public IProducer, public std::enable_shared_from_this<Segmentation> {
 public:
  Segmentation(std::shared_ptr<DownloadNode> node, uint64_t offset, uint64_t size,
               ConsumerPtr consumer, ReadEventHandle read_event, log::MessageId logparent);

  // Registers with the consumer and completes once the range is written
  // (and the producer unregistered), or fails: with the download's error,
  // the consumer's, or DownloadStopped when the consumer stopped it.
  boost::asio::awaitable<void> start();

  void pauseProducing() override;
  void resumeProducing() override;
  void stopProducing() override;

 private:
  void maybe_fetch_next();
  void fetch();
  void got_segment(bool guessed, std::exception_ptr failure, const SegmentResult& result);
  void write_segment(const SegmentResult& result);
  void finish(std::exception_ptr failure);

  std::shared_ptr<DownloadNode> node_;
  uint64_t offset_;
  uint64_t remaining_;
  ConsumerPtr consumer_;
  ReadEventHandle read_event_;
  log::MessageId logparent_;
  bool alive_ = true;
  bool hungry_ = true;
  std::optional<double> paused_at_;
  SegmentRequestPtr active_;
  util::OneShot<void> done_;
};

}  // namespace orvanta::immutable::downloader
