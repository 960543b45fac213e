// A consumer that collects what a read writes into memory, and the read of
// a whole range into bytes built on it.
//
//   Bytes data = co_await download_to_data(node);            // everything
//   Bytes part = co_await download_to_data(node, 100, 50);   // [100, 150)
//
//   auto c = std::make_shared<MemoryConsumer>();
//   co_await node->read(c, 0, std::nullopt);
//   Bytes all = c->take();
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "orvanta/interfaces.h"
#include "orvanta/util/deferredutil.h"

namespace orvanta {

class MemoryConsumer : public IConsumer {
 public:
  // A streaming producer is resumed once and then pushes; a pulling one is
  // asked for more, again and again, until it unregisters. A second
  // producer while one is registered is an AssertionError.
  void registerProducer(std::shared_ptr<IProducer> producer, bool streaming) override;
  void write(BytesView data) override;
  // Fires when_done().
  void unregisterProducer() override;

  // What was written so far, in one piece.
  const Bytes& data() const { return data_; }
  // Hands over what was written, leaving the consumer empty.
  Bytes take() { return std::move(data_); }
  // How many writes came.
  size_t writes() const { return writes_; }
  bool done() const { return done_; }
  std::shared_ptr<IProducer> producer() const { return producer_; }
  // Completes once the producer has unregistered.
  boost::asio::awaitable<void> when_done() { return finished_.when_fired(); }

 private:
  Bytes data_;
  size_t writes_ = 0;
  bool done_ = false;
  std::shared_ptr<IProducer> producer_;
  util::OneShot<void> finished_;
};

// The bytes [offset, offset + size) of `node` (size none: to the end), read
// through a MemoryConsumer. The read's failure is thrown.
boost::asio::awaitable<Bytes> download_to_data(std::shared_ptr<IReadable> node, uint64_t offset = 0,
                                               std::optional<uint64_t> size = std::nullopt);

}  // namespace orvanta
