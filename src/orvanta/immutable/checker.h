// Checking and verifying an immutable file.
//
// A check asks every connected server which shares of the file it holds; a
// verify also reads every byte of every share found and proves it from the
// capability's trusted root: the extension block by its hash, the share
// hash chain against the share root, each share's block tree against its
// leaf of the share tree, the ciphertext tree against its root, and every
// block against its leaf of the block tree.
//
//   Checker c(verifycap, broker->get_connected_servers(), verify, add_lease,
//             secrets, monitor);
//   auto results = co_await c.start();   // never fails for a bad server
//
// All servers are asked at once and every share of a server is verified at
// once; the blocks of one share are read one after another. Loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvanta/check_results.h"
#include "orvanta/hashtree.h"
#include "orvanta/immutable/layout.h"
#include "orvanta/interfaces.h"
#include "orvanta/secret_holder.h"

namespace orvanta::immutable {

// Share data that does not prove out against the capability.
PLATFORM_ERROR(IntegrityCheckReject, Error, "orvanta.immutable.checker.IntegrityCheckReject");
// An extension block that contradicts its capability.
PLATFORM_ERROR(BadURIExtension, IntegrityCheckReject, "orvanta.immutable.checker.BadURIExtension");
// An extension block whose hash is not the capability's.
PLATFORM_ERROR(BadURIExtensionHashValue, IntegrityCheckReject,
               "orvanta.immutable.checker.BadURIExtensionHashValue");
// A hash that is missing or does not prove out.
PLATFORM_ERROR(BadOrMissingHash, IntegrityCheckReject,
               "orvanta.immutable.checker.BadOrMissingHash");

// An extension block naming a codec other than "crs".
class UnsupportedErasureCodec : public BadURIExtension {
 public:
  explicit UnsupportedErasureCodec(std::string codec_name)
      : BadURIExtension(codec_name), codec_name_(std::move(codec_name)) {}
  const std::string& codec_name() const { return codec_name_; }
  std::string type_name() const override {
    return "orvanta.immutable.checker.UnsupportedErasureCodec";
  }

 private:
  std::string codec_name_;
};

// The sizes an extension block and its capability imply.
struct ExtensionSizes {
  uint64_t share_size = 0;         // file size / k, rounded up
  uint64_t segment_size = 0;       // from the block
  uint64_t block_size = 0;         // segment size / k, rounded up
  uint64_t num_segments = 0;       // file size / segment size, rounded up
  uint64_t tail_data_size = 0;     // file size mod segment size, or the segment size
  uint64_t tail_segment_size = 0;  // the tail data rounded up to a multiple of k
};

// The fields of an extension block proven against a capability.
struct ValidatedExtension : ExtensionSizes {
  Bytes crypttext_root_hash;
  Bytes share_root_hash;
  std::optional<Bytes> crypttext_hash;
};

// Parses a block (whose hash the caller has checked) and validates it
// against the capability: BadURIExtension (UnsupportedErasureCodec for the
// codec) when it contradicts it.
ValidatedExtension validate_extension(BytesView ueb, const CHKFileVerifierURI& verifycap);

// Fetches the extension block of a share, checks its hash and validates it.
class ValidatedExtendedURIProxy {
 public:
  ValidatedExtendedURIProxy(std::shared_ptr<ReadBucketProxy> rbp,
                            std::shared_ptr<const CHKFileVerifierURI> verifycap);
  // BadURIExtensionHashValue for a block of another hash, BadURIExtension
  // for one that contradicts the capability; the read proxy's errors.
  boost::asio::awaitable<void> start();
  // Valid once start() has succeeded.
  const ValidatedExtension& extension() const { return ext_; }

 private:
  std::shared_ptr<ReadBucketProxy> rbp_;
  std::shared_ptr<const CHKFileVerifierURI> verifycap_;
  ValidatedExtension ext_;
};

// One share's hashes and blocks, each proven before it is delivered. Every
// hash or tree fault is BadOrMissingHash.
class ValidatedReadBucketProxy {
 public:
  ValidatedReadBucketProxy(ShareNum shnum, std::shared_ptr<ReadBucketProxy> rbp, int total_shares,
                           const ValidatedExtension& ext);

  // The share's hash chain, proven into the share tree (root preset).
  boost::asio::awaitable<void> get_all_sharehashes();
  // The share's whole block tree, rooted at its leaf of the share tree
  // (which get_all_sharehashes must have proven).
  boost::asio::awaitable<void> get_all_blockhashes();
  // The whole ciphertext tree, rooted at the extension block's root.
  boost::asio::awaitable<void> get_all_crypttext_hashes();
  // Block `blocknum`, proven against the block tree.
  boost::asio::awaitable<Bytes> get_block(uint64_t blocknum);

  uint64_t num_blocks() const { return num_blocks_; }

 private:
  // The region's first `tree`-sized run of hashes as the tree's nodes.
  static std::map<size_t, Bytes> all_nodes(const std::vector<Hash>& hashes,
                                           const HashTreeShape& tree, const char* what);

  ShareNum shnum_;
  std::shared_ptr<ReadBucketProxy> rbp_;
  IncompleteHashTree share_hash_tree_;
  uint64_t num_blocks_;
  uint64_t block_size_;
  uint64_t share_size_;
  Bytes crypttext_root_hash_;
  std::optional<IncompleteHashTree> block_hash_tree_;
  std::optional<IncompleteHashTree> crypttext_hash_tree_;
};

// What one server held: (good shares, server, corrupt shares, incompatible
// shares, whether it answered the share query).
struct ServerOutcome {
  std::set<ShareNum> good;
  ServerPtr server;
  std::set<ShareNum> corrupt;
  std::set<ShareNum> incompatible;
  bool responded = false;
};

// The good copies of each share, and who answered: what results are built
// from (a repair adds the shares it pushed).
struct ShareTally {
  std::map<ShareNum, std::vector<ServerPtr>> sharemap;
  std::vector<ServerPtr> responding;
  std::vector<ShareLocator> corrupt;
  std::vector<ShareLocator> incompatible;
};

// The results of a tally: healthy with all N shares, recoverable with k;
// `summary` false leaves the record's own "healthy"/"not healthy".
std::shared_ptr<CheckResults> results_of(const CHKFileVerifierURI& verifycap,
                                         const ShareTally& tally, bool summary = true);

class Checker {
 public:
  // The monitor is accepted but not consulted.
  Checker(std::shared_ptr<const CHKFileVerifierURI> verifycap, std::vector<ServerPtr> servers,
          bool verify, bool add_lease, const SecretHolder& secrets, MonitorPtr monitor = nullptr);

  // Fails only for a fault outside the share data: an extension block that
  // matches the capability's hash but contradicts the capability.
  boost::asio::awaitable<std::shared_ptr<CheckResults>> start();

  // What the last start() found.
  const ShareTally& tally() const { return tally_; }

 private:
  boost::asio::awaitable<ServerOutcome> check_server(ServerPtr server);

  std::shared_ptr<const CHKFileVerifierURI> verifycap_;
  std::vector<ServerPtr> servers_;
  bool verify_;
  bool add_lease_;
  Bytes file_renewal_secret_;
  Bytes file_cancel_secret_;
  MonitorPtr monitor_;
  ShareTally tally_;
};

}  // namespace orvanta::immutable
