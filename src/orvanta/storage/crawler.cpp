/*
 * Walks the prefix directories of a share tree in short timed slices and records its position
 * after each step, so that a walk can stop between steps and resume later. The timer calls
 * run_slice(), which lets walk() go on until the budget check throws or the cycle ends, then saves
 * state_ as JSON and schedules the next slice. Derived crawlers work through hooks and keep their
 * results in the same state_, so results and position are saved together. The state must be loaded
 * before walk() runs.
 */
#include "orvanta/storage/crawler.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "orvanta/storage/common.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/jsonutil.h"
#include "orvanta/util/log.h"

namespace orvanta::storage {

namespace fs = std::filesystem;

namespace {

// State files are small; a larger one is not ours.
constexpr uint64_t kStateFileLimit = uint64_t{64} << 20;

// Thrown inside a slice when its budget is spent; caught by the slice.
struct TimeSliceExceeded {};

// The starting point of this scale is arbitrary, so only differences between two readings mean
// anything.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A missing key counts as null here; load_state() fills it in afterwards.
bool null_or_int(const Json& s, const char* key) {
  return !s.contains(key) || s[key].is_null() || s[key].is_number_integer();
}
bool null_or_string(const Json& s, const char* key) {
  return !s.contains(key) || s[key].is_null() || s[key].is_string();
}

// Whether a loaded state has the common keys in usable form.
bool valid_common_state(const Json& s) {
  if (!s.is_object()) return false;
  if (!s.contains("version") || s["version"] != 1) return false;
  if (!null_or_int(s, "last-cycle-finished") || !null_or_int(s, "current-cycle")) return false;
  if (!null_or_string(s, "last-complete-prefix") || !null_or_string(s, "last-complete-bucket"))
    return false;
  // The prefix must be one of the known ones: walk() finds it with lower_bound and resumes after
  // the place found, so an unknown value would make it skip the next real prefix unvisited.
  if (s.contains("last-complete-prefix") && s["last-complete-prefix"].is_string()) {
    const auto& p = ShareCrawler::prefixes();
    if (!std::binary_search(p.begin(), p.end(), s["last-complete-prefix"].get<std::string>()))
      return false;
  }
  if (s.contains("current-cycle-start-time") && !s["current-cycle-start-time"].is_number())
    return false;
  return true;
}

}  // namespace

// For "/x/a.json" this looks for "/x/a". A path that does not end in ".json", or is nothing but
// that suffix, has no legacy name and passes.
void check_legacy_state_file(const std::string& json_path, FileSystem& files) {
  constexpr std::string_view suffix = ".json";
  if (json_path.size() <= suffix.size() || !json_path.ends_with(suffix)) return;
  std::string legacy = json_path.substr(0, json_path.size() - suffix.size());
  if (files.stat(legacy)) throw MigratePickleFileError(legacy);
}

// Nothing is read here: state_ stays null until load_state(), which get_progress() allows for.
ShareCrawler::ShareCrawler(platform::clock::Clock& clock, std::string sharedir,
                           std::string statefile, TimeSource budget_time, FileSystemPtr fs)
    : clock_(clock),
      fs_(std::move(fs)),
      sharedir_(std::move(sharedir)),
      statefile_(std::move(statefile)),
      budget_time_(budget_time ? std::move(budget_time) : TimeSource(monotonic_seconds)) {}

// The timer's callback holds a bare `this`, so it must not fire after destruction.
ShareCrawler::~ShareCrawler() { timer_.cancel(); }

const std::vector<std::string>& ShareCrawler::prefixes() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (char a : util::BASE32CHAR)
      for (char b : util::BASE32CHAR) v.push_back(std::string{a, b});
    // Sorted by byte value, whatever the order of the alphabet, because the binary searches and
    // the resume logic compare prefixes as strings.
    std::sort(v.begin(), v.end());
    return v;
  }();
  return all;
}

Json ShareCrawler::initial_state() const {
  Json s = Json::object();
  s["version"] = 1;
  s["last-cycle-finished"] = nullptr;
  s["current-cycle"] = nullptr;
  s["last-complete-prefix"] = nullptr;
  s["last-complete-bucket"] = nullptr;
  return s;
}

void ShareCrawler::load_state() {
  if (loaded_) return;
  // Set before reading, so later calls never replace the state in memory with the file's, even
  // when this read failed.
  loaded_ = true;
  Json s;
  try {
    if (auto raw = read_whole_file(*fs_, statefile_, kStateFileLimit)) {
      s = util::jsonutil::loads(std::string(raw->as_chars()));
      if (!valid_common_state(s)) throw ValueError("malformed crawler state");
    }
  } catch (const std::exception& e) {
    log_storage("crawler state file " + statefile_ + " is unreadable (" + e.what() +
                    "); starting from a fresh state",
                log::UNUSUAL);
    // Null stands for "no usable state", the same as when there was no file to read, so both cases
    // get initial_state() below.
    s = Json();
  }
  if (s.is_null()) s = initial_state();
  for (const char* k :
       {"last-cycle-finished", "current-cycle", "last-complete-prefix", "last-complete-bucket"})
    if (!s.contains(k)) s[k] = nullptr;
  if (!s.contains("current-cycle-start-time")) s["current-cycle-start-time"] = clock_.now();
  state_ = std::move(s);
  // Called after state_ is in place because the hook edits it, and for loaded states as well as
  // fresh ones.
  add_initial_state();
}

void ShareCrawler::save_state() {
  write_file_through_sibling(*fs_, statefile_, to_bytes(util::jsonutil::dumps(get_state())));
}

// A failed listing looks like an empty directory to the walk, which then counts the prefix as done
// and goes on.
std::vector<std::string> ShareCrawler::listing(const std::string& dir) const {
  try {
    return fs_->list(dir);
  } catch (const OSError& e) {
    log_storage("crawler: cannot list " + dir + ": " + e.what(), log::UNUSUAL);
    return {};
  }
}

Json ShareCrawler::get_state() const { return state_; }

void ShareCrawler::start_service() {
  Service::start_service();
  load_state();
  schedule(slow_start);
}

boost::asio::awaitable<void> ShareCrawler::stop_service() {
  // Cancelled before the wait, so that no scheduled slice starts while the service is stopping.
  timer_.cancel();
  next_wake_time_.reset();
  co_await Service::stop_service();
  // Without a load, state_ is still null, and saving it would overwrite a good file.
  if (loaded_) save_state();
}

void ShareCrawler::schedule(double delay) {
  // At most one slice is pending: a new schedule replaces the old one.
  timer_.cancel();
  next_wake_time_ = clock_.now() + delay;
  timer_ = clock_.call_later(delay, [this] {
    next_wake_time_.reset();
    run_slice();
  });
}

// Throws only once more than cpu_slice has been used. The walk calls it after recording a finished
// step, so even a tiny budget gets one step done per slice.
void ShareCrawler::check_slice_budget() const {
  if (budget_time_() - slice_start_ > cpu_slice) throw TimeSliceExceeded{};
}

void ShareCrawler::run_slice() {
  load_state();
  slice_start_ = budget_time_();
  bool finished_cycle_now = false;
  try {
    finished_cycle_now = walk();
  } catch (const TimeSliceExceeded&) {
  } catch (const std::exception& e) {
    // A failing step must not stop the crawler; the next slice retries.
    log_storage(std::string("crawler slice failed: ") + e.what(), log::WEIRD);
  }
  // Saved even after a failed step, since state_ still holds the last completed position. A failed
  // save is only logged, so the next slice is scheduled anyway.
  try {
    save_state();
  } catch (const std::exception& e) {
    log_storage(std::string("crawler could not save its state: ") + e.what(), log::UNUSUAL);
  }
  // A slice run by hand on a stopped service does not start the timer.
  if (!running()) return;
  double this_slice = budget_time_() - slice_start_;
  // The setting is a fraction: at 0.1 a slice of 1 s is followed by 9 s of sleep. The clamp caps
  // the pause at 299 s, reached by slices of about 33 s. The minimum after a finished cycle is
  // applied later and may exceed that cap.
  double sleep_time = this_slice * (1.0 / allowed_cpu_percentage - 1.0);
  sleep_time = std::clamp(sleep_time, 0.0, 299.0);
  if (finished_cycle_now) sleep_time = std::max(sleep_time, minimum_cycle_time);
  schedule(sleep_time);
}

bool ShareCrawler::walk() {
  // Null means no cycle is under way: the first is number 0, and after cycle 4 comes 5. A cycle
  // resumed from the state file skips this block, so started_cycle() is not called for it again.
  if (state_["current-cycle"].is_null()) {
    int64_t cycle = state_["last-cycle-finished"].is_null()
                        ? 0
                        : state_["last-cycle-finished"].get<int64_t>() + 1;
    state_["current-cycle"] = cycle;
    state_["current-cycle-start-time"] = clock_.now();
    started_cycle(cycle);
  }
  const int64_t cycle = state_["current-cycle"].get<int64_t>();
  const auto& all = prefixes();
  int last_index = -1;
  if (state_["last-complete-prefix"].is_string()) {
    auto it =
        std::lower_bound(all.begin(), all.end(), state_["last-complete-prefix"].get<std::string>());
    last_index = static_cast<int>(it - all.begin());
  }
  // If the budget ran out right after the last prefix, the loop has nothing to do in the next
  // slice and control falls through to the end of the cycle.
  for (int i = last_index + 1; i < static_cast<int>(all.size()); ++i) {
    const std::string& prefix = all[i];
    std::string prefixdir = (fs::path(sharedir_) / prefix).string();
    // A prefix interrupted halfway keeps its listing for the next slice, so directories added
    // meanwhile are not seen until the next cycle.
    if (cached_prefix_index_ != i) {
      cached_buckets_ = listing(prefixdir);
      cached_prefix_index_ = i;
    }
    process_prefixdir(cycle, prefix, prefixdir, cached_buckets_);
    // Recorded only once the whole prefix is processed; an exception before this point makes the
    // next slice return to the same prefix.
    state_["last-complete-prefix"] = prefix;
    double now = clock_.now();
    // Measured from the end of one prefix to the end of the next, so pauses between slices are
    // included and the estimates in get_progress() reflect real time.
    if (last_prefix_finished_time_) last_prefix_elapsed_time_ = now - *last_prefix_finished_time_;
    last_prefix_finished_time_ = now;
    finished_prefix(cycle, prefix);
    check_slice_budget();
  }
  // The whole cycle is done.
  cached_prefix_index_ = -1;
  cached_buckets_.clear();
  // Otherwise the wait between cycles would count towards the next cycle's first prefix.
  last_prefix_finished_time_.reset();
  state_["last-complete-prefix"] = nullptr;
  // Left in place, this would make the next cycle skip the buckets that sort at or before it.
  state_["last-complete-bucket"] = nullptr;
  if (state_["current-cycle-start-time"].is_number())
    last_cycle_elapsed_time_ = clock_.now() - state_["current-cycle-start-time"].get<double>();
  state_["last-cycle-finished"] = cycle;
  state_["current-cycle"] = nullptr;
  finished_cycle(cycle);
  return true;
}

// Relies on sorted buckets: with "ab3" recorded, "ab2" and "ab3" are skipped and "ab7" is
// processed. A bucket whose processing throws is not recorded, so the next slice tries it again.
void ShareCrawler::process_prefixdir(int64_t cycle, const std::string& prefix,
                                     const std::string& prefixdir,
                                     const std::vector<std::string>& buckets) {
  for (const auto& si : buckets) {
    const Json& last = state_["last-complete-bucket"];
    if (last.is_string() && si <= last.get_ref<const std::string&>()) continue;
    process_bucket(cycle, prefix, prefixdir, si);
    state_["last-complete-bucket"] = si;
    check_slice_budget();
  }
}

// Keys: "cycle-in-progress"; between cycles "next-crawl-time" and
// "remaining-wait-time"; during a cycle "cycle-complete-percentage",
// "estimated-cycle-complete-time-left" and "remaining-sleep-time"; always
// "estimated-time-per-cycle". Unknown times are null.
Json ShareCrawler::get_progress() const {
  Json p = Json::object();
  auto opt = [](std::optional<double> v) { return v ? Json(*v) : Json(nullptr); };
  std::optional<double> remaining;
  if (next_wake_time_) remaining = *next_wake_time_ - clock_.now();
  bool in_progress =
      state_.is_object() && state_.contains("current-cycle") && !state_["current-cycle"].is_null();
  p["cycle-in-progress"] = in_progress;
  if (in_progress) {
    int index = -1;
    if (state_["last-complete-prefix"].is_string()) {
      const auto& all = prefixes();
      index = static_cast<int>(std::lower_bound(all.begin(), all.end(),
                                                state_["last-complete-prefix"].get<std::string>()) -
                               all.begin());
    }
    // With index 512 this gives 50 percent, and at 2 s per prefix 1024 s left.
    p["cycle-complete-percentage"] = 100.0 * index / 1024.0;
    std::optional<double> left;
    if (last_prefix_elapsed_time_) left = (1024 - index) * *last_prefix_elapsed_time_;
    p["estimated-cycle-complete-time-left"] = opt(left);
    p["remaining-sleep-time"] = opt(remaining);
  } else {
    p["next-crawl-time"] = opt(next_wake_time_);
    p["remaining-wait-time"] = opt(remaining);
  }
  // A measured full cycle is preferred; until one has finished, the latest prefix time is scaled
  // up, so 0.5 s gives 512 s.
  std::optional<double> per_cycle = last_cycle_elapsed_time_;
  if (!per_cycle && last_prefix_elapsed_time_) per_cycle = 1024 * *last_prefix_elapsed_time_;
  p["estimated-time-per-cycle"] = opt(per_cycle);
  return p;
}

// --- bucket counter ----------------------------------------------------------

BucketCountingCrawler::BucketCountingCrawler(platform::clock::Clock& clock, std::string sharedir,
                                             std::string statefile, TimeSource budget_time,
                                             FileSystemPtr fs)
    : ShareCrawler(clock, std::move(sharedir), std::move(statefile), std::move(budget_time),
                   std::move(fs)) {
  // Replaces the base class default, so run_slice() waits at least an hour after a finished cycle.
  minimum_cycle_time = 3600;
}

// The common check does not look at these keys, so any with the wrong type are reset here while
// usable ones from the file are kept.
void BucketCountingCrawler::add_initial_state() {
  if (!state_.contains("bucket-counts") || !state_["bucket-counts"].is_object())
    state_["bucket-counts"] = Json::object();
  const Json& total = state_.contains("last-complete-bucket-count")
                          ? state_["last-complete-bucket-count"]
                          : Json(nullptr);
  if (!total.is_number_integer()) state_["last-complete-bucket-count"] = nullptr;
  if (!state_.contains("storage-index-samples") || !state_["storage-index-samples"].is_object())
    state_["storage-index-samples"] = Json::object();
}

// Counts a whole prefix from its listing without visiting the buckets, so last-complete-bucket is
// not used and the budget is checked only between prefixes. Repeating a prefix overwrites its
// count and cannot add it twice.
void BucketCountingCrawler::process_prefixdir(int64_t cycle, const std::string& prefix,
                                              const std::string& prefixdir,
                                              const std::vector<std::string>& buckets) {
  (void)prefixdir;
  std::string c = std::to_string(cycle);
  Json& counts = state_["bucket-counts"];
  if (!counts.contains(c) || !counts[c].is_object()) counts[c] = Json::object();
  counts[c][prefix] = buckets.size();
  if (prefix == prefixes().front())
    state_["storage-index-samples"][prefix] = Json::array({cycle, buckets});
}

void BucketCountingCrawler::finished_cycle(int64_t cycle) {
  std::string c = std::to_string(cycle);
  Json& counts = state_["bucket-counts"];
  // A total is published only if every prefix was counted in this cycle; otherwise the previous
  // total and the older counts stay.
  if (counts.contains(c) && counts[c].size() == prefixes().size()) {
    uint64_t total = 0;
    for (const auto& [prefix, n] : counts[c].items())
      if (n.is_number_integer()) total += n.get<uint64_t>();
    state_["last-complete-bucket-count"] = total;
    // Drops the counts of other cycles: with "4" and "5" present at the end of cycle 5, only "5"
    // remains. The copy is made before counts is overwritten.
    Json kept = Json::object();
    kept[c] = counts[c];
    counts = std::move(kept);
  }
  // Samples are pairs of cycle and bucket names; those from another cycle or of another shape are
  // dropped.
  Json& samples = state_["storage-index-samples"];
  Json kept = Json::object();
  for (const auto& [prefix, v] : samples.items())
    if (v.is_array() && !v.empty() && v[0] == cycle) kept[prefix] = v;
  samples = std::move(kept);
}

}  // namespace orvanta::storage
