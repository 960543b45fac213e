// A consumer that collects what a read writes into memory, and the read of
// a whole range into bytes built on it.
//
//   Bytes data = co_await download_to_data(node);            // everything
//   Bytes part = co_await download_to_data(node, 100, 50);   // [100, 150)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orvanta/interfaces.h"
#include "orvanta/util/deferredutil.h"

namespace orvanta::util {

class MemoryConsumer : public IConsumer {
 public:
  // A streaming producer is resumed once and then pushes; a pulling one is
  // asked for more, again and again, until it unregisters. A second
  // producer while one is registered is an AssertionError.
  void registerProducer(std::shared_ptr<IProducer> producer, bool streaming) override;
  void write(BytesView data) override;
  // Fires when_done() with the concatenated chunks.
  void unregisterProducer() override;

  const std::vector<Bytes>& chunks() const { return chunks_; }
  bool done() const { return done_; }
  std::shared_ptr<IProducer> producer() const { return producer_; }
  // Delivers the concatenated chunks once the producer has unregistered.
  boost::asio::awaitable<Bytes> when_done() { return finished_.when_fired(); }

 private:
  std::vector<Bytes> chunks_;
  bool done_ = false;
  std::shared_ptr<IProducer> producer_;
  OneShot<Bytes> finished_;
};

// The bytes [offset, offset + size) of `node` (size none: to the end), read
// through a MemoryConsumer. The read's failure is thrown.
boost::asio::awaitable<Bytes> download_to_data(std::shared_ptr<IReadable> node, uint64_t offset = 0,
                                               std::optional<uint64_t> size = std::nullopt);

}  // namespace orvanta::util
