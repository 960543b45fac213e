/*
 * Gathers a read's output in memory, pulling from the producer where needed until it unregisters.
 */
#include "orvanta/consumer.h"

namespace orvanta {

void MemoryConsumer::registerProducer(std::shared_ptr<IProducer> producer, bool streaming) {
  if (producer_) throw AssertionError("a producer is already registered");
  producer_ = std::move(producer);
  // Held here: the producer may unregister (and be dropped) while it runs.
  std::shared_ptr<IProducer> p = producer_;
  // A pulling producer is driven to its end inside this call, so it has to unregister from within
  // resumeProducing() or the loop never stops.
  if (streaming) {
    p->resumeProducing();
  } else {
    while (!done_) p->resumeProducing();
  }
}

void MemoryConsumer::write(BytesView data) {
  data_.append(data);
  ++writes_;
}

void MemoryConsumer::unregisterProducer() {
  producer_.reset();
  // A repeated call still drops the producer but does not fire finished_ again.
  if (done_) return;
  done_ = true;
  finished_.fire();
}

boost::asio::awaitable<Bytes> download_to_data(std::shared_ptr<IReadable> node, uint64_t offset,
                                               std::optional<uint64_t> size) {
  auto consumer = std::make_shared<MemoryConsumer>();
  co_await node->read(consumer, offset, size);
  co_return consumer->take();
}

}  // namespace orvanta
