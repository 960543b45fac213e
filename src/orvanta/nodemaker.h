// The node maker of a client node: it turns capability strings into nodes
// and creates new mutable files.
//
//   NodePtr n = maker.create_from_cap(to_bytes("URI:CHK:..."));
//   MutableFileNodePtr f = co_await maker.create_mutable_file(contents);
//
// A mutable capability gives the same node for as long as someone holds it,
// so that all users of one mutable file share its state; the cache holds
// nodes weakly and forgets each as it dies. Immutable and unknown nodes are
// made anew every time. A file listed in the blacklist comes wrapped in a
// ProhibitedNode, looked up at every call, cached node or not.
//
// Loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "orvanta/interfaces.h"

namespace platform::clock {
class Clock;
}

namespace orvanta {

class Blacklist;
class History;
class KeyGenerator;
class SecretHolder;
class Terminator;

namespace immutable::downloader {
class ITerminator;
}
namespace mutable_ {
class MutableFileNode;
}

class NodeMaker final : public INodeMaker {
 public:
  // `encoding` is the client's; new mutable files take its k and n. `mutable_format` (SDMF_VERSION
  // or MDMF_VERSION) is the format of new mutable files unless a call names another. The terminator
  // stops the download engines of the nodes made here when the client stops; it, the history and
  // the blacklist may be null.
  NodeMaker(std::shared_ptr<IStorageBroker> storage_broker,
            std::shared_ptr<SecretHolder> secret_holder, std::shared_ptr<History> history,
            std::shared_ptr<IUploader> uploader, std::shared_ptr<Terminator> terminator,
            ClientEncodingParameters encoding, int mutable_format,
            std::shared_ptr<KeyGenerator> key_generator, platform::clock::Clock& clock,
            std::shared_ptr<Blacklist> blacklist = nullptr);
  ~NodeMaker() override;
  NodeMaker(const NodeMaker&) = delete;
  NodeMaker& operator=(const NodeMaker&) = delete;

  // Never fails for a capability it cannot use (that gives an UnknownNode);
  // fails only when the blacklist file cannot be read.
  NodePtr create_from_cap(std::optional<Bytes> writecap,
                          std::optional<Bytes> readcap = std::nullopt, bool deep_immutable = false,
                          std::string name = std::string(UNKNOWN_CHILD_NAME)) override;
  // The same for strings read in place (a directory's entries): they are
  // copied only into an unknown node.
  NodePtr create_from_cap_views(std::optional<BytesView> writecap, std::optional<BytesView> readcap,
                                bool deep_immutable, std::string name);
  // The key pair, unless given, is made on the CPU pool. An unknown format
  // fails with AssertionError.
  boost::asio::awaitable<MutableFileNodePtr> create_mutable_file(
      std::shared_ptr<IMutableUploadable> contents = nullptr,
      std::optional<int> version = std::nullopt,
      std::optional<crypto::rsa::KeyPair> keypair = std::nullopt) override;
  // A new mutable directory holding `initial_children`; every metadata must
  // be a map and every child pass its raise_error().
  boost::asio::awaitable<DirectoryNodePtr> create_new_mutable_directory(
      Children initial_children = {}, std::optional<int> version = std::nullopt) override;
  // The children packed without write capabilities and uploaded with
  // `convergence` (default: the client's secret), so the same children give
  // the same capability; a mutable child is MustBeDeepImmutableError.
  boost::asio::awaitable<DirectoryNodePtr> create_immutable_directory(
      Children children, std::optional<Bytes> convergence = std::nullopt) override;

  int mutable_format() const { return mutable_format_; }
  // Cache entries kept now: the mutable nodes still alive.
  size_t cached_nodes() const;

 private:
  struct Cache;

  // create_from_cap over owned strings or views of them.
  template <class Cap>
  NodePtr make_node(std::optional<Cap> writecap, std::optional<Cap> readcap, bool deep_immutable,
                    std::string name);
  // The node of a parsed capability, or null for one it cannot use.
  NodePtr node_for(const URIPtr& cap, const std::string& cache_key);
  std::shared_ptr<mutable_::MutableFileNode> new_mutable_node(const std::string& cache_key);

  std::shared_ptr<IStorageBroker> storage_broker_;
  std::shared_ptr<SecretHolder> secret_holder_;
  std::shared_ptr<History> history_;
  std::shared_ptr<IUploader> uploader_;
  std::shared_ptr<immutable::downloader::ITerminator> terminator_;
  ClientEncodingParameters encoding_;
  int mutable_format_;
  std::shared_ptr<KeyGenerator> key_generator_;
  platform::clock::Clock& clock_;
  std::shared_ptr<Blacklist> blacklist_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace orvanta
