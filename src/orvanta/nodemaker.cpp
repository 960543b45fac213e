#include "orvanta/nodemaker.h"

#include "orvanta/blacklist.h"
#include "orvanta/immutable/filenode.h"
#include "orvanta/key_generator.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/storage_schema.h"
#include "orvanta/terminator.h"
#include "orvanta/unknown.h"
#include "orvanta/util/assertutil.h"

namespace orvanta {

namespace asio = boost::asio;

namespace {

// Hands the download engines of the nodes made here to the client's
// terminator, so that they stop with the client.
class TerminatorLink final : public immutable::downloader::ITerminator {
 public:
  explicit TerminatorLink(std::shared_ptr<Terminator> terminator)
      : terminator_(std::move(terminator)) {}
  void register_(std::weak_ptr<immutable::downloader::IStoppable> object) override {
    if (auto alive = object.lock()) terminator_->register_object(alive);
  }

 private:
  std::shared_ptr<Terminator> terminator_;
};

bool empty(const std::optional<Bytes>& cap) { return !cap || cap->empty(); }

}  // namespace

// The mutable nodes handed out, by "M" or "I" and the capability. Each node
// removes its own entry as it is destroyed, so nothing but live nodes is
// kept.
struct NodeMaker::Cache {
  std::unordered_map<std::string, std::weak_ptr<IFilesystemNode>> nodes;
};

NodeMaker::NodeMaker(std::shared_ptr<IStorageBroker> storage_broker,
                     std::shared_ptr<SecretHolder> secret_holder, std::shared_ptr<History> history,
                     std::shared_ptr<IUploader> uploader, std::shared_ptr<Terminator> terminator,
                     std::map<std::string, uint64_t> encoding, int mutable_format,
                     std::shared_ptr<KeyGenerator> key_generator, platform::clock::Clock& clock,
                     std::shared_ptr<Blacklist> blacklist)
    : storage_broker_(std::move(storage_broker)),
      secret_holder_(std::move(secret_holder)),
      history_(std::move(history)),
      uploader_(std::move(uploader)),
      encoding_(std::move(encoding)),
      mutable_format_(mutable_format),
      key_generator_(std::move(key_generator)),
      clock_(clock),
      blacklist_(std::move(blacklist)),
      cache_(std::make_shared<Cache>()) {
  if (terminator) terminator_ = std::make_shared<TerminatorLink>(std::move(terminator));
}

NodeMaker::~NodeMaker() = default;

size_t NodeMaker::cached_nodes() const { return cache_->nodes.size(); }

NodePtr NodeMaker::create_from_cap(std::optional<Bytes> writecap, std::optional<Bytes> readcap,
                                   bool deep_immutable, std::string name) {
  const std::optional<Bytes>& bigcap = empty(writecap) ? readcap : writecap;
  if (empty(bigcap)) return std::make_shared<UnknownNode>(std::nullopt, std::nullopt);

  std::string key = (deep_immutable ? "I" : "M") + std::string(bigcap->as_chars());
  NodePtr node;
  if (auto it = cache_->nodes.find(key); it != cache_->nodes.end()) node = it->second.lock();
  if (!node) {
    node = node_for(from_string(bigcap->view(), deep_immutable, name), key);
    if (!node) {
      node = std::make_shared<UnknownNode>(std::move(writecap), std::move(readcap), deep_immutable,
                                           std::move(name));
    }
  }

  if (blacklist_) {
    if (std::optional<Bytes> reason = blacklist_->check_storageindex(node->get_storage_index()))
      return std::make_shared<ProhibitedNode>(std::move(node), std::move(*reason));
  }
  return node;
}

NodePtr NodeMaker::node_for(const URIPtr& cap, const std::string& cache_key) {
  if (auto lit = std::dynamic_pointer_cast<const LiteralFileURI>(cap))
    return std::make_shared<immutable::LiteralFileNode>(lit);
  if (auto chk = std::dynamic_pointer_cast<const CHKFileURI>(cap)) {
    return std::make_shared<immutable::ImmutableFileNode>(chk, storage_broker_, secret_holder_,
                                                          terminator_, history_, clock_);
  }
  if (auto verifier = std::dynamic_pointer_cast<const CHKFileVerifierURI>(cap)) {
    return std::make_shared<immutable::CiphertextFileNode>(
        verifier, storage_broker_, secret_holder_, terminator_, history_, clock_);
  }
  if (std::dynamic_pointer_cast<const WriteableSSKFileURI>(cap) ||
      std::dynamic_pointer_cast<const ReadonlySSKFileURI>(cap) ||
      std::dynamic_pointer_cast<const WriteableMDMFFileURI>(cap) ||
      std::dynamic_pointer_cast<const ReadonlyMDMFFileURI>(cap)) {
    std::shared_ptr<mutable_::MutableFileNode> node = new_mutable_node(cache_key);
    node->init_from_cap(cap);
    cache_->nodes[cache_key] = node;
    return node;
  }
  // Verifiers of mutable files and directories, unknown kinds, refused
  // capabilities.
  return nullptr;
}

std::shared_ptr<mutable_::MutableFileNode> NodeMaker::new_mutable_node(
    const std::string& cache_key) {
  std::map<std::string, int> encoding;
  for (const char* name : {"k", "n"}) {
    if (auto it = encoding_.find(name); it != encoding_.end())
      encoding[name] = static_cast<int>(it->second);
  }
  auto* node =
      new mutable_::MutableFileNode(storage_broker_, secret_holder_, encoding, history_, clock_);
  if (cache_key.empty()) return std::shared_ptr<mutable_::MutableFileNode>(node);
  // The entry goes with the node, unless a newer node has taken its key.
  auto forget = [cache = std::weak_ptr<Cache>(cache_), cache_key](mutable_::MutableFileNode* p) {
    delete p;
    if (auto c = cache.lock()) {
      auto it = c->nodes.find(cache_key);
      if (it != c->nodes.end() && it->second.expired()) c->nodes.erase(it);
    }
  };
  return std::shared_ptr<mutable_::MutableFileNode>(node, std::move(forget));
}

asio::awaitable<MutableFileNodePtr> NodeMaker::create_mutable_file(
    std::shared_ptr<IMutableUploadable> contents, std::optional<int> version,
    std::optional<crypto::rsa::KeyPair> keypair) {
  const int format = version.value_or(mutable_format_);
  util::precondition(format == SDMF_VERSION || format == MDMF_VERSION, "unknown mutable format",
                     format);
  std::shared_ptr<mutable_::MutableFileNode> node = new_mutable_node({});
  if (!keypair) {
    crypto::rsa::KeyPair made = co_await key_generator_->generate();
    keypair = std::move(made);
  }
  mutable_::MutableFileNode::Contents initial;
  if (contents) initial = std::move(contents);
  co_await node->create_with_keys(std::move(*keypair), std::move(initial), format);
  co_return node;
}

asio::awaitable<DirectoryNodePtr> NodeMaker::create_new_mutable_directory(Children,
                                                                          std::optional<int>) {
  throw NotImplementedError("this node makes no directories yet");
  co_return nullptr;
}

asio::awaitable<DirectoryNodePtr> NodeMaker::create_immutable_directory(Children,
                                                                        std::optional<Bytes>) {
  throw NotImplementedError("this node makes no directories yet");
  co_return nullptr;
}

}  // namespace orvanta
