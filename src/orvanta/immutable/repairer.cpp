#include "orvanta/immutable/repairer.h"

#include "orvanta/consumer.h"
#include "orvanta/immutable/filenode.h"

namespace orvanta::immutable {

namespace asio = boost::asio;

Repairer::Repairer(std::shared_ptr<CiphertextFileNode> node, std::shared_ptr<IStorageBroker> broker,
                   SecretHolder secrets, MonitorPtr monitor)
    : node_(std::move(node)),
      broker_(std::move(broker)),
      secrets_(std::move(secrets)),
      monitor_(std::move(monitor)) {}

asio::awaitable<std::shared_ptr<UploadResults>> Repairer::start() {
  auto self = shared_from_this();
  CHKUploader uploader(broker_, secrets_, node_->clock());
  std::shared_ptr<UploadResults> results;
  std::exception_ptr failure;
  try {
    results = co_await uploader.start(self);
  } catch (...) {
    failure = std::current_exception();
  }
  uploader.get_upload_status()->set_active(false);
  if (failure) std::rethrow_exception(failure);
  co_return results;
}

void Repairer::set_upload_status(std::shared_ptr<UploadStatus> upload_status) {
  status_ = std::move(upload_status);
  const auto& cap = node_->verifycap();
  status_->set_storage_index(cap->storage_index);
  status_->set_size(cap->size);
  status_->set_progress(0, 1.0);  // the key is the file's own
}

asio::awaitable<uint64_t> Repairer::get_size() { co_return node_->verifycap()->size; }

asio::awaitable<EncodingParameters> Repairer::get_all_encoding_parameters() {
  const auto& cap = node_->verifycap();
  EncodingParameters p;
  p.k = static_cast<int>(cap->needed_shares);
  // Any placement is accepted, but server selection runs its allocation
  // rounds only while happiness is below this, and before the first round
  // it counts no share held by a writable server: with 0 it would never ask
  // for the missing shares.
  p.happy = 1;
  p.n = static_cast<int>(cap->total_shares);
  p.segment_size = co_await node_->get_segment_size();
  co_return p;
}

asio::awaitable<StorageIndex> Repairer::get_storage_index() {
  co_return node_->verifycap()->storage_index;
}

asio::awaitable<std::vector<Bytes>> Repairer::read_encrypted(uint64_t length, bool hash_only) {
  auto consumer = std::make_shared<MemoryConsumer>();
  const uint64_t start = offset_;
  offset_ += length;
  co_await node_->read(consumer, start, length);
  const uint64_t size = node_->verifycap()->size;
  if (status_ && size > 0) {
    status_->set_progress(1,
                          static_cast<double>(std::min(offset_, size)) / static_cast<double>(size));
  }
  std::vector<Bytes> out;
  if (!hash_only) out.push_back(consumer->take());
  co_return out;
}

}  // namespace orvanta::immutable
