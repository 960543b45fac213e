// What a walk over a directory tree does with the nodes it meets: count them
// (DeepStats), list them (ManifestWalker) or check them (DeepChecker). The
// walk itself is DirectoryNode::deep_traverse.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "orvanta/check_results.h"
#include "orvanta/interfaces.h"
#include "orvanta/monitor.h"

namespace orvanta {

// The receiver of a deep traversal: told of the monitor first, then of every
// node with its path (names from the start) and of every directory's
// children before they are visited; finish() gives the result the monitor
// finishes with.
class IDeepWalker {
 public:
  virtual ~IDeepWalker() = default;
  virtual void set_monitor(std::shared_ptr<Monitor> monitor) = 0;
  virtual boost::asio::awaitable<void> add_node(NodePtr node, TraversalPath path) = 0;
  virtual boost::asio::awaitable<void> enter_directory(DirectoryNodePtr directory,
                                                       const Children& children) = 0;
  virtual std::any finish() = 0;
};

// The size buckets of the file-size histogram: (0, 0), (1, 3), (4, 10),
// (11, 31), (32, 100), ...: two per decade after the first.
struct SizeBucket {
  uint64_t lowest;
  uint64_t highest;
};
SizeBucket size_bucket(uint64_t size);

// Counts of files and directories by kind, their sizes and the file-size
// histogram.
class DeepStats : public IDeepWalker {
 public:
  // `origin`: the node the walk starts from (its storage index goes on the
  // monitor).
  explicit DeepStats(NodePtr origin);

  void set_monitor(std::shared_ptr<Monitor> monitor) override;
  boost::asio::awaitable<void> add_node(NodePtr node, TraversalPath path) override;
  boost::asio::awaitable<void> enter_directory(DirectoryNodePtr directory,
                                               const Children& children) override;
  // The statistics object.
  std::any finish() override { return get_results(); }

  // Synchronous forms of the two above.
  void count_node(const IFilesystemNode& node);
  void count_directory(const IFilesystemNode& directory, size_t child_count);
  JsonValue get_results() const;

 protected:
  // The statistics so far become the monitor's status, for those who poll.
  virtual void publish() const;
  std::shared_ptr<Monitor> monitor() const { return monitor_.lock(); }

  NodePtr origin_;

 private:
  void max(const std::string& key, uint64_t value);

  std::weak_ptr<Monitor> monitor_;

  std::map<std::string, uint64_t> counters_;
  // Number of files per bucket, keyed by the bucket's lowest size.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> histogram_;
};

// The list of (path, capability) in visiting order with the verify
// capabilities and storage indexes met, plus the statistics. While it runs,
// the monitor's status is a std::shared_ptr<const JsonValue> that follows
// the walk: {"manifest": the list so far, "stats": the statistics so far}.
class ManifestWalker : public DeepStats {
 public:
  using DeepStats::DeepStats;

  boost::asio::awaitable<void> add_node(NodePtr node, TraversalPath path) override;
  std::any finish() override;

 protected:
  void publish() const override;

 private:
  // Shared with the monitor's status rather than copied into it at every
  // node.
  std::shared_ptr<JsonValue> progress_ = std::make_shared<JsonValue>(
      JsonValue::object({{"manifest", JsonValue::array()}, {"stats", JsonValue::object()}}));
  std::set<std::string> verifycaps_;
  std::set<std::string> storage_indexes_;
};

// Checks (and with `repair`, repairs) every node, keeping the results by
// path, with the statistics of the tree.
class DeepChecker : public IDeepWalker {
 public:
  DeepChecker(NodePtr root, bool verify, bool repair, bool add_lease);

  void set_monitor(std::shared_ptr<Monitor> monitor) override;
  boost::asio::awaitable<void> add_node(NodePtr node, TraversalPath path) override;
  boost::asio::awaitable<void> enter_directory(DirectoryNodePtr directory,
                                               const Children& children) override;
  // The results record: std::shared_ptr<IDeepCheckResults>, or
  // std::shared_ptr<IDeepCheckAndRepairResults> when repairing.
  std::any finish() override;

 private:
  // The record as the monitor's status and finish() give it.
  std::any record() const;

  bool verify_;
  bool repair_;
  bool add_lease_;
  std::shared_ptr<Monitor> monitor_;
  std::optional<Bytes> check_root_si_;
  std::shared_ptr<DeepCheckResults> check_results_;
  std::shared_ptr<DeepCheckAndRepairResults> repair_results_;
  DeepStats stats_;
};

}  // namespace orvanta
