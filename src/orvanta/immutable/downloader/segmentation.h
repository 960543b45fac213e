// One read of a download node: asks for the segments that cover the range
// and writes the wanted bytes of each, in order, into the consumer, as a
// streaming producer the consumer can pause, resume and stop. While paused
// it neither asks for segments nor writes.
//
// The first segment number comes from the guessed segment size when the real
// one is not known yet; if that guess brings the wrong segment (or one past
// the end), the read asks again with the real size. Once the real size is
// known the read asks for the next segment while the current one is still
// being fetched or decoded: at most READ_AHEAD segments are outstanding, so
// its memory stays bounded whatever the file's size.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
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
  // Segments asked for and not yet written, at most.
  static constexpr size_t READ_AHEAD = 2;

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
  struct Wanted {
    uint64_t segnum = 0;
    bool guessed = false;  // the number came from the guessed segment size
    SegmentRequestPtr token;
    std::optional<SegmentResult> result;
  };

  void maybe_fetch_next();
  void request(uint64_t segnum, bool guessed);
  void got_segment(const SegmentRequestToken* token, std::exception_ptr failure,
                   const SegmentResult& result);
  // Writes the results at the front while the consumer is hungry; false
  // when the read ended.
  bool flush();
  void write_segment(const SegmentResult& result);
  // Whether a failure of the first wanted segment calls for asking again
  // with the real segment size.
  bool retry_with_real_size(const Wanted& w, std::exception_ptr failure) const;
  void cancel_wanted();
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
  std::deque<Wanted> wanted_;
  util::OneShot<void> done_;
};

}  // namespace orvanta::immutable::downloader
