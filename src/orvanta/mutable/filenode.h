// The handle of one mutable file: its capability, its keys (learned as map
// updates find them), its encoding and the per-server secrets derived from
// the write key. Loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "orvanta/crypto/rsa.h"
#include "orvanta/interfaces.h"
#include "orvanta/secret_holder.h"
#include "platform/clock/clock.h"

namespace orvanta {
class History;
}

namespace orvanta::mutable_ {

inline constexpr int SDMF_FORMAT = 0;
inline constexpr int MDMF_FORMAT = 1;

class MutableFileNode : public std::enable_shared_from_this<MutableFileNode> {
 public:
  // `default_encoding` holds "k" and "n".
  MutableFileNode(std::shared_ptr<IStorageBroker> storage_broker,
                  std::shared_ptr<SecretHolder> secret_holder,
                  std::map<std::string, int> default_encoding, std::shared_ptr<History> history,
                  platform::clock::Clock& clock);

  // Takes format, keys, storage index and fingerprint from a mutable file
  // capability (the write key only from a writeable one). AssertionError for
  // any other capability.
  std::shared_ptr<MutableFileNode> init_from_cap(URIPtr cap);

  // What a new file starts with: nothing (empty), bytes, an uploadable, or a
  // function of the node that gives the uploadable.
  using Contents = std::variant<
      std::monostate, Bytes, std::shared_ptr<IMutableUploadable>,
      std::function<std::shared_ptr<IMutableUploadable>(std::shared_ptr<MutableFileNode>)>>;
  // Derives the keys from `keypair`, makes the writeable capability of the
  // format and runs the first publish of `contents`.
  boost::asio::awaitable<void> create_with_keys(crypto::rsa::KeyPair keypair, Contents contents,
                                                int format = SDMF_FORMAT);

  // Per-server secrets; all need the write key except the lease secrets.
  WriteEnablerSecret get_write_enabler(const IServer& server) const;
  LeaseRenewSecret get_renewal_secret(const IServer& server) const;
  LeaseCancelSecret get_cancel_secret(const IServer& server) const;

  const std::optional<Bytes>& get_writekey() const { return writekey_; }
  const Bytes& get_readkey() const { return readkey_; }
  const StorageIndex& get_storage_index() const { return storage_index_.value(); }
  const Bytes& get_fingerprint() const { return fingerprint_; }
  const std::optional<crypto::PrivateKey>& get_privkey() const { return privkey_; }
  const std::optional<Bytes>& get_encprivkey() const { return encprivkey_; }
  const std::optional<crypto::PublicKey>& get_pubkey() const { return pubkey_; }
  int get_required_shares() const { return k_; }
  int get_total_shares() const { return n_; }
  // Whether k and N are the file's own (a retrieve or publish set them)
  // rather than the defaults.
  bool encoding_known() const { return encoding_known_; }
  int get_version() const { return format_; }
  URIPtr get_cap() const { return cap_; }
  bool is_readonly() const { return cap_ && cap_->is_readonly(); }
  bool is_mutable() const { return true; }
  const std::map<std::string, uint64_t>& get_downloader_hints() const { return hints_; }

  void set_pubkey(crypto::PublicKey key) { pubkey_ = std::move(key); }
  void set_privkey(crypto::PrivateKey key) { privkey_ = std::move(key); }
  void set_encprivkey(Bytes encprivkey) { encprivkey_ = std::move(encprivkey); }
  void set_encoding(int k, int n) {
    k_ = k;
    n_ = n;
    encoding_known_ = true;
  }
  void set_downloader_hints(std::map<std::string, uint64_t> hints) { hints_ = std::move(hints); }

  const std::shared_ptr<IStorageBroker>& storage_broker() const { return storage_broker_; }
  const std::shared_ptr<History>& history() const { return history_; }
  platform::clock::Clock& clock() const { return clock_; }

 private:
  std::shared_ptr<IStorageBroker> storage_broker_;
  std::shared_ptr<SecretHolder> secret_holder_;
  std::shared_ptr<History> history_;
  platform::clock::Clock& clock_;
  URIPtr cap_;
  int format_ = SDMF_FORMAT;
  std::optional<Bytes> writekey_;
  Bytes readkey_;
  std::optional<StorageIndex> storage_index_;
  Bytes fingerprint_;
  std::optional<crypto::PrivateKey> privkey_;
  std::optional<Bytes> encprivkey_;
  std::optional<crypto::PublicKey> pubkey_;
  int k_ = 3;
  int n_ = 10;
  bool encoding_known_ = false;
  std::map<std::string, uint64_t> hints_;
};

}  // namespace orvanta::mutable_
