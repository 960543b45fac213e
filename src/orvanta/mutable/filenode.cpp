#include "orvanta/mutable/filenode.h"

#include "orvanta/history.h"
#include "orvanta/mutable/common.h"
#include "orvanta/mutable/keys.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/uri.h"

namespace orvanta::mutable_ {

MutableFileNode::MutableFileNode(std::shared_ptr<IStorageBroker> storage_broker,
                                 std::shared_ptr<SecretHolder> secret_holder,
                                 std::map<std::string, int> default_encoding,
                                 std::shared_ptr<History> history, platform::clock::Clock& clock)
    : storage_broker_(std::move(storage_broker)),
      secret_holder_(std::move(secret_holder)),
      history_(std::move(history)),
      clock_(clock) {
  if (auto it = default_encoding.find("k"); it != default_encoding.end()) k_ = it->second;
  if (auto it = default_encoding.find("n"); it != default_encoding.end()) n_ = it->second;
}

namespace {
template <class Form>
bool take_keys(const URIPtr& cap, std::optional<Bytes>& writekey, Bytes& readkey,
               std::optional<StorageIndex>& si, Bytes& fingerprint) {
  auto form = std::dynamic_pointer_cast<const Form>(cap);
  if (!form) return false;
  if constexpr (requires { form->writekey; }) writekey = form->writekey;
  readkey = form->readkey;
  si.emplace(form->storage_index);
  fingerprint = form->fingerprint;
  return true;
}
}  // namespace

std::shared_ptr<MutableFileNode> MutableFileNode::init_from_cap(URIPtr cap) {
  if (take_keys<WriteableSSKFileURI>(cap, writekey_, readkey_, storage_index_, fingerprint_) ||
      take_keys<ReadonlySSKFileURI>(cap, writekey_, readkey_, storage_index_, fingerprint_)) {
    format_ = SDMF_FORMAT;
  } else if (take_keys<WriteableMDMFFileURI>(cap, writekey_, readkey_, storage_index_,
                                             fingerprint_) ||
             take_keys<ReadonlyMDMFFileURI>(cap, writekey_, readkey_, storage_index_,
                                            fingerprint_)) {
    format_ = MDMF_FORMAT;
  } else {
    throw AssertionError("not a mutable file capability");
  }
  cap_ = std::move(cap);
  return shared_from_this();
}

boost::asio::awaitable<void> MutableFileNode::create_with_keys(crypto::rsa::KeyPair keypair,
                                                               Contents contents, int format) {
  const MutableKeys keys = derive_mutable_keys(keypair);
  URIPtr cap;
  if (format == MDMF_FORMAT) {
    cap = std::make_shared<WriteableMDMFFileURI>(keys.writekey, keys.fingerprint);
  } else {
    cap = std::make_shared<WriteableSSKFileURI>(keys.writekey, keys.fingerprint);
  }
  init_from_cap(std::move(cap));
  privkey_ = std::move(keypair.first);
  pubkey_ = std::move(keypair.second);
  encprivkey_ = keys.encprivkey;

  std::shared_ptr<IMutableUploadable> data;
  if (auto* bytes = std::get_if<Bytes>(&contents)) {
    data = std::make_shared<MutableData>(std::move(*bytes));
  } else if (auto* given = std::get_if<std::shared_ptr<IMutableUploadable>>(&contents)) {
    data = std::move(*given);
  } else if (auto* make = std::get_if<3>(&contents)) {
    data = (*make)(shared_from_this());
  } else {
    data = std::make_shared<MutableData>(Bytes());
  }
  auto publish = std::make_shared<Publish>(shared_from_this(), storage_broker_, nullptr);
  if (history_) history_->notify_publish(publish->get_status(), data->get_size());
  co_await publish->publish(std::move(data));
}

WriteEnablerSecret MutableFileNode::get_write_enabler(const IServer& server) const {
  if (!writekey_) throw NotWriteableError("a read-only file has no write enablers");
  return make_write_enabler(*writekey_, server.get_foolscap_write_enabler_seed());
}

LeaseRenewSecret MutableFileNode::get_renewal_secret(const IServer& server) const {
  return make_lease_secrets(secret_holder_->get_renewal_secret(),
                            secret_holder_->get_cancel_secret(), get_storage_index(),
                            server.get_lease_seed())
      .first;
}

LeaseCancelSecret MutableFileNode::get_cancel_secret(const IServer& server) const {
  return make_lease_secrets(secret_holder_->get_renewal_secret(),
                            secret_holder_->get_cancel_secret(), get_storage_index(),
                            server.get_lease_seed())
      .second;
}

}  // namespace orvanta::mutable_
