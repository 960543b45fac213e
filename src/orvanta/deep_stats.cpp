/*
 * Turns the nodes of a tree walk into statistics, a manifest or check results. Nodes arrive
 * through add_node and directories through enter_directory; counting goes through count_node and
 * count_directory, which the manifest walker inherits and the checker calls on a DeepStats of its
 * own. Results reach pollers through the monitor, partly as objects shared with the running walk,
 * and finish() hands over the final value once the last node is in.
 */
#include "orvanta/deep_stats.h"

#include <algorithm>
#include <iterator>
#include <typeinfo>
#include <vector>

#include "orvanta/immutable/filenode.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/log.h"

namespace orvanta {

using boost::asio::awaitable;

namespace {

// The names of DeepStats::Counter, in its order.
constexpr const char* kCounterNames[] = {
    "count-immutable-files", "count-mutable-files",        "count-literal-files",
    "count-files",           "count-directories",          "count-unknown",
    "size-immutable-files",  "size-literal-files",         "size-directories",
    "largest-directory",     "largest-directory-children", "largest-immutable-file",
};

// floor(sqrt(n)) exactly.
unsigned __int128 isqrt(unsigned __int128 n) {
  // Binary search keeping lo*lo <= n. With `hi` at most 2^64 - 1, mid*mid fits in 128 bits.
  unsigned __int128 lo = 0, hi = UINT64_MAX;
  while (lo < hi) {
    // Rounded up so that `lo = mid` always advances: with lo = 3 and hi = 4, rounding down would
    // give 3 again and never end.
    unsigned __int128 mid = lo + (hi - lo + 1) / 2;
    if (mid * mid <= n)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// The upper ends of the buckets after (1, 3): floor(sqrt(10)^j) for j = 2,
// 3, ... (10, 31, 100, 316, ...) up to the first beyond every 64-bit size,
// which ends at UINT64_MAX. Worked out once: a walk buckets every file.
std::vector<uint64_t> bucket_upper_ends() {
  std::vector<uint64_t> ends;
  unsigned __int128 power = 100;  // 10^j
  while (true) {
    ends.push_back(static_cast<uint64_t>(isqrt(power)));
    // sqrt(10)^39 is beyond every 64-bit size.
    if (power > UINT64_MAX * static_cast<unsigned __int128>(UINT64_MAX) / 10) break;
    // The test above stops at 10^38, whose root 10^19 is the last entry; another multiplication
    // would give 10^39, more than 128 bits hold.
    power *= 10;
  }
  return ends;
}

}  // namespace

SizeBucket size_bucket(uint64_t size) {
  if (size == 0) return {0, 0};
  if (size <= 3) return {1, 3};
  static const std::vector<uint64_t> ends = bucket_upper_ends();
  // Finds the first upper end not below `size`, so an end belongs to its own bucket: 31 gives (11,
  // 31) and 32 gives (32, 100). The lowest size is one past the previous end, or 4 for the first
  // entry.
  auto it = std::lower_bound(ends.begin(), ends.end(), size);
  // Sizes above 10^19, the last end, share one final bucket.
  if (it == ends.end()) return {ends.back() + 1, UINT64_MAX};
  return {it == ends.begin() ? 4 : *(it - 1) + 1, *it};
}

DeepStats::DeepStats(NodePtr origin) : origin_(std::move(origin)) {}

void DeepStats::set_monitor(std::shared_ptr<Monitor> monitor) {
  // The status is published at once, so a poller finds a complete object of zeros before the first
  // node is counted.
  monitor->origin_si = origin_->get_storage_index();
  monitor_ = monitor;
  publish();
}

void DeepStats::publish() const {
  // The monitor is held weakly and may be gone. A finished one is left alone, since its status is
  // by then the outcome.
  auto monitor = monitor_.lock();
  if (monitor && !monitor->is_finished()) monitor->set_status(get_results());
}

void DeepStats::max(Counter counter, uint64_t value) {
  uint64_t& v = counters_[counter];
  v = std::max(v, value);
}

FileClass file_class(const IFilesystemNode& node) {
  // On a reference, typeid gives the object's real class, so a class derived from one of these two
  // does not match and becomes `other`.
  const std::type_info& kind = typeid(node);
  if (kind == typeid(immutable::ImmutableFileNode)) return FileClass::immutable;
  if (kind == typeid(immutable::LiteralFileNode)) return FileClass::literal;
  return FileClass::other;
}

void DeepStats::count_node(const IFilesystemNode& node) {
  switch (file_class(node)) {
    case FileClass::immutable:
      return count_immutable_file(node, false);
    case FileClass::literal:
      return count_immutable_file(node, true);
    case FileClass::other:
      break;
  }
  // Nodes of other classes are sorted by interface, and the first match wins, so no node is
  // counted twice. One that matches nothing leaves the counters untouched.
  if (node.is_unknown()) {
    ++counters_[count_unknown];
  } else if (dynamic_cast<const IDirectoryNode*>(&node) != nullptr) {
    ++counters_[count_directories];
  } else if (dynamic_cast<const IMutableFileNode*>(&node) != nullptr) {
    ++counters_[count_files];
    ++counters_[count_mutable_files];
  } else if (dynamic_cast<const IImmutableFileNode*>(&node) != nullptr) {
    count_immutable_file(
        node, std::dynamic_pointer_cast<const LiteralFileURI>(node.get_cap()) != nullptr);
  }
}

void DeepStats::count_immutable_file(const IFilesystemNode& node, bool literal) {
  ++counters_[count_files];
  // An unknown size counts as 0: the file still enters the counts and lands in the (0, 0) bucket.
  uint64_t size = node.get_size().value_or(0);
  SizeBucket b = size_bucket(size);
  // Creates the bucket with a count of 0 or finds the existing one, then adds one. Files of 5 and
  // 9 bytes both fall under key 4, which ends up as (10, 2).
  auto [it, inserted] = histogram_.try_emplace(b.lowest, b.highest, 0);
  ++it->second.second;
  if (literal) {
    ++counters_[count_literal_files];
    counters_[size_literal_files] += size;
  } else {
    ++counters_[count_immutable_files];
    counters_[size_immutable_files] += size;
    max(largest_immutable_file, size);
  }
}

void DeepStats::count_directory(const IFilesystemNode& directory, size_t child_count) {
  // An unknown size is left out of the total and the maximum, while the number of children is
  // still recorded. The directory itself is counted by count_node.
  if (auto size = directory.get_size()) {
    counters_[size_directories] += *size;
    max(largest_directory, *size);
  }
  max(largest_directory_children, child_count);
}

awaitable<void> DeepStats::add_node(NodePtr node, TraversalPath) {
  count_node(*node);
  co_return;
}

awaitable<void> DeepStats::enter_directory(DirectoryNodePtr directory, const Children& children) {
  count_directory(*directory, children.size());
  co_return;
}

JsonValue DeepStats::get_results() const {
  JsonValue r = JsonValue::object();
  r["api-version"] = 1;
  // Guards the number of names, not their order: a new counter needs its name at the same position
  // in both lists.
  static_assert(std::size(kCounterNames) == kCounters);
  for (size_t i = 0; i < kCounters; ++i) r[kCounterNames[i]] = counters_[i];
  JsonValue histogram = JsonValue::array();
  for (const auto& [lowest, bucket] : histogram_)
    histogram.push_back(JsonValue::array({lowest, bucket.first, bucket.second}));
  r["size-files-histogram"] = std::move(histogram);
  return r;
}

// --- manifest ------------------------------------------------------------------------------------

awaitable<void> ManifestWalker::add_node(NodePtr node, TraversalPath path) {
  // The string is a temporary, so it has to be copied into the chunks, unlike the one the walk
  // lends to add_node_with_verifier.
  if (URIPtr v = node->get_verify_cap()) verifycaps_.add(v->to_string().as_chars());
  record(*node, std::move(path));
  co_return;
}

awaitable<void> ManifestWalker::add_node_with_verifier(NodePtr node, TraversalPath path,
                                                       const Bytes* verifier) {
  // The walk keeps the string until the end, where the set is made.
  if (verifier) verifycaps_.add_borrowed(verifier->as_chars());
  record(*node, std::move(path));
  co_return;
}

void ManifestWalker::record(const IFilesystemNode& node, TraversalPath path) {
  // Stays a JSON null for a node without a URI, so each entry keeps its two members, for example
  // [["docs", "a.txt"], cap].
  JsonValue cap;
  if (auto uri = node.get_uri()) cap = std::move(*uri).release();
  // The names are moved, not copied, into the entry.
  JsonValue names = JsonValue::array();
  auto& name_array = names.get_ref<JsonValue::array_t&>();
  name_array.reserve(path.size());
  for (std::string& name : path) name_array.emplace_back(std::move(name));
  JsonValue entry = JsonValue::array();
  auto& pair = entry.get_ref<JsonValue::array_t&>();
  pair.reserve(2);
  pair.emplace_back(std::move(names));
  pair.emplace_back(std::move(cap));
  (*progress_)["manifest"].push_back(std::move(entry));
  if (auto si = node.get_storage_index()) storage_indexes_.add(util::si_b2a(si->view()).as_chars());
  count_node(node);
}

void ManifestWalker::publish() const {
  auto m = monitor();
  if (!m || m->is_finished()) return;
  (*progress_)["stats"] = get_results();
  // The status is the progress object itself, so entries added later show in it without another
  // call, whereas "stats" is refreshed just here.
  m->set_status(std::shared_ptr<const JsonValue>(progress_));
}

void ManifestWalker::Strings::add(std::string_view s) {
  constexpr size_t kChunk = 64 * 1024;
  // A chunk without room is left as it is and a new one started, because growing it would move its
  // text and leave the spans dangling. A string longer than 64 KiB gets a chunk of its own size.
  // When `chunks_` itself grows, its strings are moved and keep their heap buffers, so the spans
  // stay valid.
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < s.size()) {
    chunks_.emplace_back();
    chunks_.back().reserve(std::max(kChunk, s.size()));
  }
  std::string& chunk = chunks_.back();
  const size_t offset = chunk.size();
  chunk += s;
  spans_.emplace_back(std::string_view(chunk).substr(offset));
}

JsonValue ManifestWalker::Strings::sorted_unique() const {
  // Sorts views and not text, and leaves `spans_` in arrival order. Equal strings must be adjacent
  // before std::unique can drop them; the survivors are copied, since the result outlives the
  // chunks and the borrowed strings.
  std::vector<std::string_view> order = spans_;
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  JsonValue out = JsonValue::array();
  auto& array = out.get_ref<JsonValue::array_t&>();
  array.reserve(order.size());
  for (std::string_view s : order) array.emplace_back(std::string(s));
  return out;
}

// Takes the list out of `progress_`, so this is called once, after the last node.
std::any ManifestWalker::finish() {
  auto r = std::make_shared<JsonValue>(JsonValue::object());
  // Room for the four members first: a growing object copies (not moves) the
  // members it holds, which here would copy the whole manifest twice.
  r->get_ref<JsonValue::object_t&>().reserve(4);
  (*r)["manifest"] = std::move((*progress_)["manifest"]);
  (*r)["verifycaps"] = verifycaps_.sorted_unique();
  (*r)["storage-index"] = storage_indexes_.sorted_unique();
  (*r)["stats"] = get_results();
  // std::any matches exact types: stored without the const, the pointer would not be recognised by
  // walk_json.
  return std::shared_ptr<const JsonValue>(std::move(r));
}

const JsonValue* walk_json(const std::any& value) {
  // The pointer form of any_cast gives null on a mismatch instead of throwing. The result points
  // into what `value` holds and lives no longer than that.
  if (const auto* j = std::any_cast<JsonValue>(&value)) return j;
  if (const auto* p = std::any_cast<std::shared_ptr<const JsonValue>>(&value)) return p->get();
  return nullptr;
}

// --- deep check ----------------------------------------------------------------------------------

DeepChecker::DeepChecker(NodePtr root, bool verify, bool repair, bool add_lease)
    : verify_(verify), repair_(repair), add_lease_(add_lease), stats_(root) {
  std::optional<StorageIndex> si = root->get_storage_index();
  check_root_si_ = si;
  // Just one of the two records is created, and the other pointer stays null; later uses must test
  // `repair_` first.
  if (repair_) {
    repair_results_ = std::make_shared<DeepCheckAndRepairResults>(si);
  } else {
    check_results_ = std::make_shared<DeepCheckResults>(si);
  }
  log::msg(log::Format{"deep-check starting (%(si)s), verify=%(verify)s, repair=%(repair)s"},
           {{"si", si ? to_text(util::si_b2a(si->view())) : std::string()},
            {"verify", verify_ ? "True" : "False"},
            {"repair", repair_ ? "True" : "False"},
            {"facility", "quarn.deepcheck"}});
}

std::any DeepChecker::record() const {
  // Converted to the interface pointer before it enters the std::any, since a reader has to ask
  // for exactly the stored type.
  if (repair_) return std::shared_ptr<IDeepCheckAndRepairResults>(repair_results_);
  return std::shared_ptr<IDeepCheckResults>(check_results_);
}

void DeepChecker::set_monitor(std::shared_ptr<Monitor> monitor) {
  monitor_ = monitor;
  monitor->origin_si = check_root_si_;
  // The record is shared, not copied, so results added during the walk are visible through the
  // monitor without setting the status again.
  monitor->set_status(record());
}

awaitable<void> DeepChecker::add_node(NodePtr node, TraversalPath path) {
  // A node that cannot be checked gets no result but is still counted below. The count comes after
  // the awaited check, so a check that throws leaves its node out of the statistics.
  if (auto* checkable = dynamic_cast<ICheckable*>(node.get())) {
    if (repair_) {
      auto r = co_await checkable->check_and_repair(monitor_, verify_, add_lease_);
      repair_results_->add_check_and_repair(std::move(r), path);
    } else {
      auto r = co_await checkable->check(monitor_, verify_, add_lease_);
      check_results_->add_check(std::move(r), path);
    }
  }
  stats_.count_node(*node);
}

awaitable<void> DeepChecker::enter_directory(DirectoryNodePtr directory, const Children& children) {
  stats_.count_directory(*directory, children.size());
  co_return;
}

std::any DeepChecker::finish() {
  log::msg("deep-check done", {{"facility", "quarn.deepcheck"}});
  // Taken at the end, when the counters are complete, and put into the record before it is
  // returned.
  JsonValue stats = stats_.get_results();
  if (repair_) {
    repair_results_->update_stats(stats);
  } else {
    check_results_->update_stats(stats);
  }
  return record();
}

}  // namespace orvanta
