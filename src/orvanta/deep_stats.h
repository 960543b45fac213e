// What a walk over a directory tree does with the nodes it meets: count them
// (DeepStats), list them (ManifestWalker) or check them (DeepChecker). The
// walk itself is DirectoryNode::deep_traverse.
#pragma once

#include <any>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // add_node given the node's verify capability as a string (null for a
  // node without one), which the walk has already worked out; it stays
  // valid until finish() returns.
  virtual boost::asio::awaitable<void> add_node_with_verifier(NodePtr node, TraversalPath path,
                                                              const Bytes* verifier) {
    (void)verifier;
    return add_node(std::move(node), std::move(path));
  }
  virtual boost::asio::awaitable<void> enter_directory(DirectoryNodePtr directory,
                                                       const Children& children) = 0;
  // The walk is about to give the loop a turn: whoever reads the monitor
  // meanwhile must see every node handed over so far. A walker that keeps
  // its status up to date at every node has nothing to do here.
  virtual void show_progress() {}
  virtual std::any finish() = 0;
};

// The client's classes of immutable and literal file nodes, told by a
// node's exact class alone: a walk meets thousands of files, and a cast
// that fails across the node interfaces searches the whole class graph.
// Any other class (fakes and wrappers included) is `other`.
enum class FileClass { other, immutable, literal };
FileClass file_class(const IFilesystemNode& node);

// The size buckets of the file-size histogram: (0, 0), (1, 3), (4, 10),
// (11, 31), (32, 100), ...: two per decade after the first.
struct SizeBucket {
  uint64_t lowest;
  uint64_t highest;
};
SizeBucket size_bucket(uint64_t size);

// Counts of files and directories by kind, their sizes and the file-size
// histogram. The monitor's status is brought up to date when the walk
// gives the loop a turn (show_progress), not at every node.
class DeepStats : public IDeepWalker {
 public:
  // `origin`: the node the walk starts from (its storage index goes on the
  // monitor).
  explicit DeepStats(NodePtr origin);

  void set_monitor(std::shared_ptr<Monitor> monitor) override;
  boost::asio::awaitable<void> add_node(NodePtr node, TraversalPath path) override;
  boost::asio::awaitable<void> enter_directory(DirectoryNodePtr directory,
                                               const Children& children) override;
  void show_progress() override { publish(); }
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
  // The counters, in the order the results list them.
  enum Counter {
    count_immutable_files,
    count_mutable_files,
    count_literal_files,
    count_files,
    count_directories,
    count_unknown,
    size_immutable_files,
    size_literal_files,
    size_directories,
    largest_directory,
    largest_directory_children,
    largest_immutable_file,
    kCounters
  };
  void max(Counter counter, uint64_t value);
  void count_immutable_file(const IFilesystemNode& node, bool literal);

  std::weak_ptr<Monitor> monitor_;

  std::array<uint64_t, kCounters> counters_{};
  // Number of files per bucket, keyed by the bucket's lowest size.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> histogram_;
};

// The list of (path, capability) in visiting order with the verify
// capabilities and storage indexes met, plus the statistics. The monitor's
// status is a std::shared_ptr<const JsonValue>: while the walk runs, one
// that follows it ({"manifest": the list so far, "stats": the statistics
// so far}), and at the end the result, shared rather than copied by the
// monitor and its waiters.
class ManifestWalker : public DeepStats {
 public:
  using DeepStats::DeepStats;

  boost::asio::awaitable<void> add_node(NodePtr node, TraversalPath path) override;
  boost::asio::awaitable<void> add_node_with_verifier(NodePtr node, TraversalPath path,
                                                      const Bytes* verifier) override;
  // The result as a std::shared_ptr<const JsonValue>.
  std::any finish() override;

 protected:
  void publish() const override;

 private:
  // Strings kept end to end in large buffers as they come, and sorted once at
  // the end: a set of them scattered over the heap costs more to fill, and
  // turning it into the result at the end holds the loop for a long time.
  class Strings {
   public:
    Strings() = default;
    // The spans point into the chunks.
    Strings(const Strings&) = delete;
    Strings& operator=(const Strings&) = delete;

    void add(std::string_view s);
    // Kept by reference: `s` outlives this.
    void add_borrowed(std::string_view s) { spans_.push_back(s); }
    // The distinct strings in order, as a JSON array.
    JsonValue sorted_unique() const;

   private:
    // Filled one after the other and never grown past their first
    // capacity, so that a string already kept is not copied again (nor
    // its pages touched anew) as more come.
    std::vector<std::string> chunks_;
    std::vector<std::string_view> spans_;  // into chunks_, or borrowed
  };

  // The manifest entry, the storage index and the statistics of a node.
  void record(const IFilesystemNode& node, TraversalPath path);

  // Shared with the monitor's status rather than copied into it at every
  // node.
  std::shared_ptr<JsonValue> progress_ = std::make_shared<JsonValue>(
      JsonValue::object({{"manifest", JsonValue::array()}, {"stats", JsonValue::object()}}));
  Strings verifycaps_;
  Strings storage_indexes_;
};

// The JSON of a walk's status or outcome in either form a walker gives it (a
// JsonValue, or a std::shared_ptr<const JsonValue>); null for any other.
const JsonValue* walk_json(const std::any& value);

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
  std::optional<StorageIndex> check_root_si_;
  std::shared_ptr<DeepCheckResults> check_results_;
  std::shared_ptr<DeepCheckAndRepairResults> repair_results_;
  DeepStats stats_;
};

}  // namespace orvanta
