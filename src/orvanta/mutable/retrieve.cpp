#include "orvanta/mutable/retrieve.h"

#include <atomic>

namespace orvanta::mutable_ {

namespace {
std::atomic<int> next_retrieve_counter{0};
}  // namespace

RetrieveStatus::RetrieveStatus(double started)
    : counter_(next_retrieve_counter++), started_(started) {}

std::shared_ptr<Retrieve> Retrieve::create(std::shared_ptr<MutableFileNode> node,
                                           std::shared_ptr<IStorageBroker> broker,
                                           std::shared_ptr<ServerMap> servermap, Verinfo verinfo,
                                           bool fetch_privkey, bool verify) {
  return std::make_shared<Retrieve>(Private{}, std::move(node), std::move(broker),
                                    std::move(servermap), std::move(verinfo), fetch_privkey,
                                    verify);
}

Retrieve::Retrieve(Private, std::shared_ptr<MutableFileNode> node,
                   std::shared_ptr<IStorageBroker> broker, std::shared_ptr<ServerMap> servermap,
                   Verinfo verinfo, bool fetch_privkey, bool verify)
    : node_(std::move(node)),
      broker_(std::move(broker)),
      map_(std::move(servermap)),
      verinfo_(std::move(verinfo)),
      clock_(node_->clock()),
      status_(std::make_shared<RetrieveStatus>(clock_.now())),
      verify_(verify),
      need_privkey_(verify || (fetch_privkey && !node_->get_privkey())) {}

boost::asio::awaitable<ConsumerPtr> Retrieve::download(ConsumerPtr, uint64_t,
                                                       std::optional<uint64_t>) {
  throw NotImplementedError("not yet");
  co_return nullptr;
}

boost::asio::awaitable<BadShares> Retrieve::verify() {
  throw NotImplementedError("not yet");
  co_return BadShares{};
}

boost::asio::awaitable<Bytes> Retrieve::decode(std::map<int, std::pair<Bytes, Bytes>>, uint64_t) {
  throw NotImplementedError("not yet");
  co_return Bytes();
}

void Retrieve::pauseProducing() {}
void Retrieve::resumeProducing() {}
void Retrieve::stopProducing() {}

}  // namespace orvanta::mutable_
