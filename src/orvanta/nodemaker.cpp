#include "orvanta/nodemaker.h"

#include <typeinfo>

#include "orvanta/blacklist.h"
#include "orvanta/dirnode.h"
#include "orvanta/immutable/filenode.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/key_generator.h"
#include "orvanta/mutable/filenode.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/secret_holder.h"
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

template <class Cap>
bool empty(const std::optional<Cap>& cap) {
  return !cap || cap->empty();
}

std::optional<Bytes> owned(std::optional<Bytes>&& cap) { return std::move(cap); }
std::optional<Bytes> owned(std::optional<BytesView>&& cap) {
  if (!cap) return std::nullopt;
  return Bytes(*cap);
}

// `cap` as T, its exact kind (as typeid has told): the cast to the whole
// object needs no search of the kinds it derives from, as a cast to T would.
template <class T>
std::shared_ptr<const T> as_exact(const URIPtr& cap) {
  return std::shared_ptr<const T>(cap, static_cast<const T*>(dynamic_cast<const void*>(cap.get())));
}

// Whether the string may be of a kind whose nodes are cached: a mutable
// file or a directory, behind a "ro." or "imm." prefix or not.
bool may_be_cached(BytesView cap) {
  std::string_view s = cap.as_chars();
  if (s.starts_with(ALLEGED_IMMUTABLE_PREFIX))
    s.remove_prefix(ALLEGED_IMMUTABLE_PREFIX.size());
  else if (s.starts_with(ALLEGED_READONLY_PREFIX))
    s.remove_prefix(ALLEGED_READONLY_PREFIX.size());
  return s.starts_with("URI:SSK") || s.starts_with("URI:MDMF") || s.starts_with("URI:DIR2");
}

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
                     ClientEncodingParameters encoding, int mutable_format,
                     std::shared_ptr<KeyGenerator> key_generator, platform::clock::Clock& clock,
                     std::shared_ptr<Blacklist> blacklist)
    : storage_broker_(std::move(storage_broker)),
      secret_holder_(std::move(secret_holder)),
      history_(std::move(history)),
      uploader_(std::move(uploader)),
      encoding_(encoding),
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
  return make_node(std::move(writecap), std::move(readcap), deep_immutable, std::move(name));
}

NodePtr NodeMaker::create_from_cap_views(std::optional<BytesView> writecap,
                                         std::optional<BytesView> readcap, bool deep_immutable,
                                         std::string name) {
  return make_node(writecap, readcap, deep_immutable, std::move(name));
}

template <class Cap>
NodePtr NodeMaker::make_node(std::optional<Cap> writecap, std::optional<Cap> readcap,
                             bool deep_immutable, std::string name) {
  const std::optional<Cap>& chosen = empty(writecap) ? readcap : writecap;
  if (empty(chosen)) return std::make_shared<UnknownNode>(std::nullopt, std::nullopt);
  const BytesView bigcap(*chosen);

  // Only mutable files and directories are cached: other strings are not
  // looked up.
  std::string key;
  NodePtr node;
  if (may_be_cached(bigcap)) {
    key = (deep_immutable ? "I" : "M") + std::string(bigcap.as_chars());
    if (auto it = cache_->nodes.find(key); it != cache_->nodes.end()) node = it->second.lock();
  }
  if (!node) {
    URIPtr cap = from_string(bigcap, deep_immutable, name);
    node = node_for(cap, key);
    if (!node) {
      // Without a write capability the read capability is the one just
      // parsed, in the same context.
      URIPtr parsed_readcap = empty(writecap) ? std::move(cap) : nullptr;
      node =
          std::make_shared<UnknownNode>(owned(std::move(writecap)), owned(std::move(readcap)),
                                        deep_immutable, std::move(name), std::move(parsed_readcap));
    }
  }

  // A storage index costs a hash for most kinds: none is worked out while
  // the blacklist lists nothing.
  if (blacklist_ && !blacklist_->lists_nothing()) {
    if (std::optional<Bytes> reason = blacklist_->check_storageindex(node->get_storage_index()))
      return std::make_shared<ProhibitedNode>(std::move(node), std::move(*reason));
  }
  return node;
}

NodePtr NodeMaker::node_for(const URIPtr& cap, const std::string& cache_key) {
  // The exact kind first: one cheap cast for the kind found, none for an
  // unknown capability.
  const IURI& value = *cap;
  const std::type_info& kind = typeid(value);
  if (kind == typeid(UnknownURI)) return nullptr;
  if (kind == typeid(CHKFileURI)) {
    return std::make_shared<immutable::ImmutableFileNode>(
        as_exact<CHKFileURI>(cap), storage_broker_, secret_holder_, terminator_, history_, clock_);
  }
  if (kind == typeid(LiteralFileURI)) {
    return std::make_shared<immutable::LiteralFileNode>(as_exact<LiteralFileURI>(cap));
  }
  if (kind == typeid(CHKFileVerifierURI)) {
    return std::make_shared<immutable::CiphertextFileNode>(as_exact<CHKFileVerifierURI>(cap),
                                                           storage_broker_, secret_holder_,
                                                           terminator_, history_, clock_);
  }
  if (kind == typeid(WriteableSSKFileURI) || kind == typeid(ReadonlySSKFileURI) ||
      kind == typeid(WriteableMDMFFileURI) || kind == typeid(ReadonlyMDMFFileURI)) {
    std::shared_ptr<mutable_::MutableFileNode> node = new_mutable_node(cache_key);
    node->init_from_cap(cap);
    if (!cache_key.empty()) cache_->nodes[cache_key] = node;
    return node;
  }
  if (auto dircap = std::dynamic_pointer_cast<const IDirnodeURI>(cap)) {
    // The file node is shared with users of the file capability itself.
    URIPtr filecap = dircap->get_filenode_cap();
    std::string file_key = cache_key.substr(0, 1) + std::string(filecap->to_string().as_chars());
    NodePtr file_node;
    if (auto it = cache_->nodes.find(file_key); it != cache_->nodes.end())
      file_node = it->second.lock();
    if (!file_node) file_node = node_for(filecap, file_key);
    auto file = std::dynamic_pointer_cast<IFileNode>(file_node);
    if (!file) return nullptr;
    if (!file->is_mutable()) return std::make_shared<DirectoryNode>(file, *this, uploader_, clock_);
    auto forget = [cache = std::weak_ptr<Cache>(cache_), cache_key](DirectoryNode* p) {
      delete p;
      if (auto c = cache.lock()) {
        auto it = c->nodes.find(cache_key);
        if (it != c->nodes.end() && it->second.expired()) c->nodes.erase(it);
      }
    };
    std::shared_ptr<DirectoryNode> node(new DirectoryNode(file, *this, uploader_, clock_),
                                        std::move(forget));
    cache_->nodes[cache_key] = node;
    return node;
  }
  // Verifiers of mutable files and directories, unknown kinds, refused
  // capabilities.
  return nullptr;
}

std::shared_ptr<mutable_::MutableFileNode> NodeMaker::new_mutable_node(
    const std::string& cache_key) {
  auto* node =
      new mutable_::MutableFileNode(storage_broker_, secret_holder_, encoding_, history_, clock_);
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

asio::awaitable<DirectoryNodePtr> NodeMaker::create_new_mutable_directory(
    Children initial_children, std::optional<int> version) {
  const int format = version.value_or(mutable_format_);
  util::precondition(format == SDMF_VERSION || format == MDMF_VERSION, "unknown mutable format",
                     format);
  for (const auto& [name, child] : initial_children) {
    util::precondition(child.second.is_object(), "metadata must be a map", name);
    child.first->raise_error();
  }
  std::shared_ptr<mutable_::MutableFileNode> node = new_mutable_node({});
  crypto::rsa::KeyPair keypair = co_await key_generator_->generate();
  // The contents are packed once the keys exist: write slots need the key.
  mutable_::MutableFileNode::Contents contents =
      [children = std::move(initial_children)](
          std::shared_ptr<mutable_::MutableFileNode> file) -> std::shared_ptr<IMutableUploadable> {
    return std::make_shared<mutable_::MutableData>(pack_children(children, file->get_writekey()));
  };
  co_await node->create_with_keys(std::move(keypair), std::move(contents), format);
  co_return std::make_shared<DirectoryNode>(node, *this, uploader_, clock_);
}

asio::awaitable<DirectoryNodePtr> NodeMaker::create_immutable_directory(
    Children children, std::optional<Bytes> convergence) {
  util::precondition(uploader_ != nullptr, "immutable directories need an uploader");
  Bytes packed = pack_children(children, std::nullopt, true);
  Bytes secret = convergence ? std::move(*convergence) : secret_holder_->get_convergence_secret();
  auto data = std::make_shared<immutable::Data>(std::move(packed), std::move(secret));
  std::shared_ptr<IUploadResults> results = co_await uploader_->upload(data);
  auto file =
      std::dynamic_pointer_cast<IFileNode>(create_from_cap(std::nullopt, results->get_uri()));
  util::precondition(file != nullptr, "an upload gave no file capability");
  co_return std::make_shared<DirectoryNode>(std::move(file), *this, uploader_, clock_);
}

}  // namespace orvanta
