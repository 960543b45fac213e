/*
 * Validates the result of checking one object and adds such results up over a directory tree.
 * CheckResults tests its fields once, on construction, and settles the summary text then, so its
 * getters only hand out stored values. The deep classes take one result at a time, update running
 * counters, gather corrupt shares and file the same shared result under both its path and its
 * storage index. Their counter maps are built on request from those totals.
 */
#include "orvanta/check_results.h"

#include "orvanta/util/assertutil.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/unicode_text.h"

namespace orvanta {

namespace {

using util::precondition;

std::string si_text(const StorageIndex& storage_index) {
  return to_text(util::si_b2a(storage_index.view()));
}

void check_locators(const std::vector<ShareLocator>& shares, const char* what) {
  for (const auto& s : shares) precondition(s.server != nullptr, what);
}

// Marked noreturn because callers go straight on to dereference their iterator. The message shows
// the raw bytes, not the base32 text.
[[noreturn]] void unknown_storage_index(const StorageIndex& storage_index) {
  throw KeyError(repr(storage_index.bytes()));
}

}  // namespace

// --- one object --------------------------------------------------------------

CheckResults::CheckResults(CheckResultsFields fields) : f_(std::move(fields)) {
  precondition(f_.uri != nullptr, "checked object must have a capability");
  // Unhealthy results may be recoverable or not; only healthy together with unrecoverable is
  // contradictory.
  util::assert_(!f_.healthy || f_.recoverable, "a healthy result must be recoverable");
  for (const auto& s : f_.servers_responding) {
    precondition(s != nullptr, "servers responding must be displayable servers");
  }
  // A share may map to an empty server list; only null entries are refused.
  for (const auto& [id, servers] : f_.sharemap) {
    for (const auto& s : servers) {
      precondition(s != nullptr, "share map servers must be displayable servers");
    }
  }
  check_locators(f_.list_corrupt_shares, "corrupt shares must name displayable servers");
  check_locators(f_.list_incompatible_shares, "incompatible shares must name displayable servers");

  // The choice goes by the type held, so a given string is kept even when empty. Only an unset
  // summary gets wording derived from the health flag.
  if (const auto* text = std::get_if<std::string>(&f_.summary)) {
    summary_ = *text;
  } else if (const auto* bytes = std::get_if<Bytes>(&f_.summary)) {
    // Checked before conversion so that bad bytes are reported in the error instead of reaching
    // the summary text.
    if (!util::is_valid_utf8(bytes->as_chars())) {
      throw ValueError("summary is not UTF-8: " + repr(*bytes));
    }
    summary_ = to_text(*bytes);
  } else {
    summary_ = f_.healthy ? "healthy" : "not healthy";
  }
}

std::string CheckResults::get_storage_index_string() const { return si_text(f_.storage_index); }

std::string CheckAndRepairResults::get_storage_index_string() const {
  return si_text(storage_index_);
}

// --- deep results ------------------------------------------------------------

std::string DeepResultsBase::root_storage_index_string() const {
  return root_storage_index_ ? si_text(*root_storage_index_) : "<none>";
}

// A later value replaces the earlier one and is not added to it: count-files 2 followed by 3
// leaves 3. Keys absent from the new map keep their values.
void DeepResultsBase::update_stats(const JsonValue& stats) {
  precondition(stats.is_object(), "statistics must be a map");
  stats_.update(stats);
}

void DeepCheckResults::add_check(std::shared_ptr<ICheckResults> r, TraversalPath path) {
  if (!r) return;  // literal objects have nothing to check
  ++checked_;
  if (r->is_healthy()) {
    ++healthy_;
  } else {
    ++unhealthy_;
  }
  // Counted apart from health, so an unrecoverable object normally raises both this and the
  // unhealthy count.
  if (!r->is_recoverable()) ++unrecoverable_;
  auto corrupt = r->get_corrupt_shares();
  corrupt_shares_.insert(corrupt_shares_.end(), corrupt.begin(), corrupt.end());
  // This line copies the pointer and the next moves it away; in the reverse order r would be null
  // here. Adding a path again replaces its entry, but the counters still include both results.
  by_storage_index_[r->get_storage_index()] = r;
  by_path_[std::move(path)] = std::move(r);
}

std::map<std::string, int64_t> DeepCheckResults::get_counters() const {
  // The corrupt share count is the length of the collected list, so it agrees with
  // get_corrupt_shares() and not with a checker's own count field.
  return {
      {"count-objects-checked", checked_},
      {"count-objects-healthy", healthy_},
      {"count-objects-unhealthy", unhealthy_},
      {"count-objects-unrecoverable", unrecoverable_},
      {"count-corrupt-shares", static_cast<int64_t>(corrupt_shares_.size())},
  };
}

std::shared_ptr<ICheckResults> DeepCheckResults::get_results_for_storage_index(
    StorageIndex storage_index) const {
  auto it = by_storage_index_.find(storage_index);
  if (it == by_storage_index_.end()) unknown_storage_index(storage_index);
  return it->second;
}

void DeepCheckAndRepairResults::add_check_and_repair(std::shared_ptr<ICheckAndRepairResults> r,
                                                     TraversalPath path) {
  if (!r) return;
  // CheckAndRepairResults answers with its pre-repair results when no others were set, so an
  // object left unrepaired counts with the same health on both sides.
  auto pre = r->get_pre_repair_results();
  auto post = r->get_post_repair_results();
  // Tested before the first counter changes, so a refused result leaves the totals as they were.
  precondition(pre != nullptr && post != nullptr, "check-and-repair results without results");
  ++checked_;
  if (pre->is_healthy()) {
    ++healthy_pre_;
  } else {
    ++unhealthy_pre_;
  }
  if (!pre->is_recoverable()) ++unrecoverable_pre_;
  auto corrupt = pre->get_corrupt_shares();
  corrupt_shares_.insert(corrupt_shares_.end(), corrupt.begin(), corrupt.end());
  // Success is asked only after an attempt, which keeps attempted equal to successful plus
  // unsuccessful.
  if (r->get_repair_attempted()) {
    ++repairs_attempted_;
    if (r->get_repair_successful()) {
      ++repairs_successful_;
    } else {
      ++repairs_unsuccessful_;
    }
  }
  if (post->is_healthy()) {
    ++healthy_post_;
  } else {
    ++unhealthy_post_;
  }
  if (!post->is_recoverable()) ++unrecoverable_post_;
  // Without separate post-repair results these are the shares gathered above, so they appear in
  // both lists.
  auto remaining = post->get_corrupt_shares();
  remaining_corrupt_shares_.insert(remaining_corrupt_shares_.end(), remaining.begin(),
                                   remaining.end());
  by_storage_index_[r->get_storage_index()] = r;
  by_path_[std::move(path)] = std::move(r);
}

std::map<std::string, int64_t> DeepCheckAndRepairResults::get_counters() const {
  // Every key is present even at zero, so readers need not test for it.
  return {
      {"count-objects-checked", checked_},
      {"count-objects-healthy-pre-repair", healthy_pre_},
      {"count-objects-unhealthy-pre-repair", unhealthy_pre_},
      {"count-objects-unrecoverable-pre-repair", unrecoverable_pre_},
      {"count-objects-healthy-post-repair", healthy_post_},
      {"count-objects-unhealthy-post-repair", unhealthy_post_},
      {"count-objects-unrecoverable-post-repair", unrecoverable_post_},
      {"count-repairs-attempted", repairs_attempted_},
      {"count-repairs-successful", repairs_successful_},
      {"count-repairs-unsuccessful", repairs_unsuccessful_},
      {"count-corrupt-shares-pre-repair", static_cast<int64_t>(corrupt_shares_.size())},
      {"count-corrupt-shares-post-repair", static_cast<int64_t>(remaining_corrupt_shares_.size())},
  };
}

std::shared_ptr<ICheckAndRepairResults> DeepCheckAndRepairResults::get_results_for_storage_index(
    StorageIndex storage_index) const {
  // find() is used because this method is const and must not insert an empty entry for an unknown
  // index.
  auto it = by_storage_index_.find(storage_index);
  if (it == by_storage_index_.end()) unknown_storage_index(storage_index);
  return it->second;
}

}  // namespace orvanta
