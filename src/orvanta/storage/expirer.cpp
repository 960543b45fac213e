/*
 * Walks all shares in cycles, measures the age of their leases and the space that expiry would
 * free, and cancels expired leases when expiry is enabled. The base crawler drives it through the
 * cycle hooks: process_bucket hands each share to process_share, and both add to the
 * "cycle-to-date" record in state_. Lease ages are the exception: they are gathered in histogram_
 * and turned into JSON on demand. finished_cycle moves the totals into the history file and clears
 * both, while add_initial_state restores both after a restart in mid-cycle.
 */
#include "orvanta/storage/expirer.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <variant>

#include "orvanta/errors.h"
#include "orvanta/storage/common.h"
#include "orvanta/storage/immutable.h"
#include "orvanta/storage/lease.h"
#include "orvanta/storage/mutable.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/jsonutil.h"
#include "orvanta/util/log.h"

namespace orvanta::storage {

namespace fs = std::filesystem;

namespace {

// Counter names are built as rule, quantity and an optional share type, for example
// "original-diskbytes-mutable". "original" goes by the leases' own expiry times, "configured" by
// the settings, and "actual" counts what was recovered with expiry enabled.
constexpr const char* kRules[] = {"examined", "actual", "original", "configured"};
constexpr const char* kQuantities[] = {"buckets", "shares", "sharebytes", "diskbytes"};

// Size and allocated bytes; diskbytes falls back to the size when the file
// system gives no block count and `size_fallback` is set.
std::pair<double, double> sizes(const FileStat& st, bool size_fallback) {
  double size = static_cast<double>(st.size);
  double disk = st.allocated > 0 ? static_cast<double>(st.allocated) : (size_fallback ? size : 0);
  return {size, disk};
}

// 64 MiB, the limit passed to each read of the history file.
constexpr uint64_t kHistoryFileLimit = uint64_t{64} << 20;

}  // namespace

LeaseCheckingCrawler::LeaseCheckingCrawler(platform::clock::Clock& clock, std::string sharedir,
                                           std::string statefile, std::string historyfile,
                                           ExpirationSettings settings, TimeSource budget_time,
                                           FileSystemPtr fs)
    : ShareCrawler(clock, std::move(sharedir), std::move(statefile), std::move(budget_time),
                   std::move(fs)),
      historyfile_(std::move(historyfile)),
      settings_(std::move(settings)) {
  // Both are in seconds: the first slice comes six minutes after the start, and cycles are at
  // least 12 hours (43200 s) apart.
  slow_start = 360;
  minimum_cycle_time = 12 * 60 * 60;
  if (settings_.mode != "age" && settings_.mode != "cutoff-date")
    throw ValueError("GC mode '" + settings_.mode + "' must be 'age' or 'cutoff-date'");
  // process_share dereferences the cutoff date without a test in this mode, so it relies on this
  // check.
  if (settings_.mode == "cutoff-date" && !settings_.cutoff_date)
    throw ValueError("cutoff-date mode requires a cutoff date");
  // Runs after the settings checks, so refused settings create no file. An existing history is
  // left as it is, even a damaged one; finished_cycle deals with that.
  if (!fs_->stat(historyfile_)) write_whole_file(*fs_, historyfile_, "{}"_b);
}

// A fixed array of four: mode, lease duration override, cutoff date and share types, with null for
// an unset value. The default settings give ["age", null, null, ["mutable", "immutable"]].
Json LeaseCheckingCrawler::configured_mode() const {
  Json types = Json::array();
  for (const auto& t : settings_.sharetypes_to_expire) types.push_back(t);
  return Json::array(
      {settings_.mode,
       settings_.override_lease_duration ? Json(*settings_.override_lease_duration) : Json(nullptr),
       settings_.cutoff_date ? Json(*settings_.cutoff_date) : Json(nullptr), types});
}

// Sets all 4 * 4 * 3 = 48 counters to zero, so readers find every usual key even if nothing was
// counted. Keys with the suffix "-unknown" are not among them; increment creates those when
// needed.
Json LeaseCheckingCrawler::fresh_cycle_to_date() const {
  Json c = Json::object();
  c["corrupt-shares"] = Json::array();
  Json rec = Json::object();
  for (const char* r : kRules)
    for (const char* q : kQuantities)
      for (const char* suffix : {"", "-mutable", "-immutable"})
        rec[std::string(r) + "-" + q + suffix] = 0;
  c["space-recovered"] = rec;
  c["lease-age-histogram"] = Json::array();
  c["leases-per-share-histogram"] = Json::object();
  c["expiration-enabled"] = settings_.enabled;
  c["configured-expiration-mode"] = configured_mode();
  return c;
}

// Accepts [[86400, 172800, 1]] as well as {"86400,172800": 1}. Wrong types and numbers that do not
// parse raise exceptions, which are caught and turned into false.
bool LeaseCheckingCrawler::load_histogram(const Json& h) {
  histogram_.clear();
  try {
    if (h.is_array()) {
      for (const auto& e : h)
        histogram_[{e.at(0).get<int64_t>(), e.at(1).get<int64_t>()}] = e.at(2).get<int64_t>();
    } else if (h.is_object()) {
      for (const auto& [k, v] : h.items()) {
        auto comma = k.find(',');
        // Entries read before this one stay in histogram_; add_initial_state clears them when it
        // sees false.
        if (comma == std::string::npos) return false;
        histogram_[{std::stoll(k.substr(0, comma)), std::stoll(k.substr(comma + 1))}] =
            v.get<int64_t>();
      }
    } else {
      return false;
    }
  } catch (const std::exception&) {
    histogram_.clear();
    return false;
  }
  return true;
}

void LeaseCheckingCrawler::add_initial_state() {
  // get_state adds these three to its result; they are derived anew there and must not live on in
  // the working state.
  state_.erase("history");
  state_.erase("estimated-remaining-cycle");
  state_.erase("estimated-current-cycle");
  histogram_.clear();
  // Between cycles there is nothing to resume, and started_cycle will create the statistics.
  if (state_["current-cycle"].is_null()) {
    state_.erase("cycle-to-date");
    return;
  }
  // A cycle in progress resumes counting into its saved statistics; damaged
  // ones are replaced by empty ones rather than stopping the crawler.
  bool ok = state_.contains("cycle-to-date") && state_["cycle-to-date"].is_object();
  if (ok) {
    Json& c = state_["cycle-to-date"];
    // The histogram is loaded last because that changes histogram_, while the other conditions
    // only look.
    ok = c.contains("corrupt-shares") && c["corrupt-shares"].is_array() &&
         c.contains("space-recovered") && c["space-recovered"].is_object() &&
         c.contains("leases-per-share-histogram") && c["leases-per-share-histogram"].is_object() &&
         c.contains("lease-age-histogram") && load_histogram(c["lease-age-histogram"]);
    if (ok)
      for (const auto& [k, v] : c["space-recovered"].items()) ok = ok && v.is_number();
    // process_share later reads these counts with get<int64_t>(), which throws on a value such as
    // a string, so they are checked before the crawl begins.
    if (ok)
      for (const auto& [k, v] : c["leases-per-share-histogram"].items())
        ok = ok && v.is_number_integer();
  }
  if (!ok) {
    log_storage(
        "lease checker: saved statistics of the current cycle are unusable; starting them anew",
        log::UNUSUAL);
    // The histogram may have loaded well before a later check failed; it must go together with the
    // counters it belongs to.
    histogram_.clear();
    state_["cycle-to-date"] = fresh_cycle_to_date();
  }
}

void LeaseCheckingCrawler::started_cycle(int64_t) {
  histogram_.clear();
  state_["cycle-to-date"] = fresh_cycle_to_date();
}

// Adds to the total and, if a share type is given, to the counter of that type as well. Missing or
// non-numeric counters start from 0.
void LeaseCheckingCrawler::increment(const std::string& key, double value,
                                     const std::string& sharetype) {
  Json& rec = state_["cycle-to-date"]["space-recovered"];
  auto add = [&](const std::string& k) {
    double old = rec.contains(k) && rec[k].is_number() ? rec[k].get<double>() : 0;
    double v = old + value;
    // Whole numbers are stored as integers, so a count reads 3 and not 3.0. The bound lies below
    // 2^53, up to which a double holds every integer exactly.
    if (v == std::floor(v) && v >= 0 && v < 9e15)
      rec[k] = static_cast<uint64_t>(v);
    else
      rec[k] = v;
  };
  add(key);
  if (!sharetype.empty()) add(key + "-" + sharetype);
}

void LeaseCheckingCrawler::increment_space(const std::string& rule, double sharebytes,
                                           double diskbytes, const std::string& sharetype) {
  increment(rule + "-shares", 1, sharetype);
  increment(rule + "-sharebytes", sharebytes, sharetype);
  increment(rule + "-diskbytes", diskbytes, sharetype);
}

// Returns 1 for each rule under which the share stays and 0 where it goes, so that process_bucket
// can add the results up. The share type is assigned only once the container has been opened; if
// opening throws, the caller's value is unchanged.
LeaseCheckingCrawler::Kept LeaseCheckingCrawler::process_share(const std::string& path,
                                                               std::string& sharetype) {
  // One descriptor for the kind, the header, the leases and the sizes.
  std::optional<std::variant<ShareFile, MutableShareFile>> opened;
  std::vector<LeaseInfo> leases;
  double sharebytes = 0, diskbytes = 0;
  {
    // Leases and sizes are copied out within this block, before any lease is cancelled, because
    // the file may be gone afterwards.
    ShareFd fd(fs_, path, ShareFd::Mode::read);
    opened.emplace(get_share_file(path, fd));
    leases = std::visit([&fd](auto& sf) { return sf.get_leases(fd); }, *opened);
    std::tie(sharebytes, diskbytes) = sizes(fd.stat(), true);
  }
  auto& container = *opened;
  bool is_mutable = std::holds_alternative<MutableShareFile>(container);
  sharetype = is_mutable ? "mutable" : "immutable";

  const double now = clock_.now();
  const bool type_expires =
      std::find(settings_.sharetypes_to_expire.begin(), settings_.sharetypes_to_expire.end(),
                sharetype) != settings_.sharetypes_to_expire.end();
  int valid_original = 0, valid_configured = 0;
  std::vector<LeaseInfo> expired;
  for (const auto& l : leases) {
    double exp = l.get_expiration_time();
    // Only the expiry time is read from the lease; the grant time follows by taking off the
    // standard lease period.
    double granted = exp - LEASE_PERIOD;
    double age = now - granted;
    // Ages are grouped by whole days: 2.5 days are 216000 s, which gives d = 2 and the range
    // 172800 to 259200.
    auto d = static_cast<int64_t>(age / 86400);
    histogram_[{d * 86400, d * 86400 + 86400}] += 1;
    if (exp > now) ++valid_original;
    bool expired_configured = false;
    // With an override of 43200 s a lease granted a day ago has expired whatever its own expiry
    // time says. Without one, that time decides. Cutoff mode looks only at the grant time.
    if (settings_.mode == "age") {
      expired_configured =
          settings_.override_lease_duration ? age > *settings_.override_lease_duration : exp < now;
    } else {
      expired_configured = granted < *settings_.cutoff_date;
    }
    // A lease past its time still counts as valid under the configured rule when its share type is
    // not to be expired. Such a share can add to "original" but not to "configured".
    if (expired_configured && type_expires)
      expired.push_back(l);
    else
      ++valid_configured;
  }
  // Uses the number of leases found on opening, before any are cancelled.
  Json& lps = state_["cycle-to-date"]["leases-per-share-histogram"];
  std::string nl = std::to_string(leases.size());
  lps[nl] = (lps.contains(nl) ? lps[nl].get<int64_t>() : 0) + 1;
  increment_space("examined", sharebytes, diskbytes, sharetype);

  if (settings_.enabled) {
    // Cancelling by a secret removes every lease that shares it, so each
    // stored secret is used once; the container deletes itself with its
    // last lease.
    std::set<Bytes> cancelled;
    for (const auto& l : expired) {
      if (!cancelled.insert(l.cancel_secret()).second) continue;
      CancelSecret secret = l.get_cancel_secret();
      std::visit([&](auto& sf) { sf.cancel_lease(secret); }, container);
    }
  }

  Kept kept{1, 1, 1};
  // Independent of the settings: this tells what the leases' own times would free, even with
  // expiry disabled.
  if (valid_original == 0) {
    kept.original = 0;
    increment_space("original", sharebytes, diskbytes, sharetype);
  }
  if (valid_configured == 0) {
    kept.configured = 0;
    increment_space("configured", sharebytes, diskbytes, sharetype);
    // With expiry disabled, "configured" still grows and serves as a forecast, while "actual" is
    // left alone and the share counts as kept.
    if (settings_.enabled) {
      kept.actual = 0;
      increment_space("actual", sharebytes, diskbytes, sharetype);
    }
  }
  return kept;
}

// Adds up how many shares stay under each rule; a sum of 0 means the whole bucket can go, and only
// then are the bucket and its directory's own disk use counted. A failing share is logged and
// never stops the walk.
void LeaseCheckingCrawler::process_bucket(int64_t, const std::string&, const std::string& prefixdir,
                                          const std::string& si) {
  std::string bucketdir = (fs::path(prefixdir) / si).string();
  std::vector<std::string> names = listing(bucketdir);
  Kept total;
  // Lives outside the loop on purpose: the bucket is counted under the type its shares set last.
  // If none set it, it stays empty and only the totals grow.
  std::string sharetype;
  for (const auto& name : names) {
    if (!all_digits(name)) continue;
    std::string path = (fs::path(bucketdir) / name).string();
    auto logged = [&](const std::exception& e) {
      log::msg(log::Format{"lease-checker error processing %(path)s"},
               {{"path", path},
                {"error", e.what()},
                {"facility", "quarn.storage"},
                {"level", log::UNUSUAL}});
    };
    try {
      Kept k = process_share(path, sharetype);
      total.original += k.original;
      total.configured += k.configured;
      total.actual += k.actual;
    } catch (const UnknownContainerVersionError& e) {
      // Only a container that does not parse is corrupt.
      logged(e);
      long long shnum = 0;
      // The name consists of digits only, so this can fail only for a number beyond long long; the
      // share is then listed under 0.
      try {
        shnum = std::stoll(name);
      } catch (const std::exception&) {
      }
      state_["cycle-to-date"]["corrupt-shares"].push_back(Json::array({si, shnum}));
      // A corrupt share is left on disk, so it must count as kept or its bucket would be reported
      // as recovered.
      total.original += 1;
      total.configured += 1;
      total.actual += 1;
      sharetype = "unknown";
    } catch (const std::exception& e) {
      // Any other failure (the disk, a share that went meanwhile) is logged
      // and the share counted as kept.
      logged(e);
      total.original += 1;
      total.configured += 1;
      total.actual += 1;
    }
  }
  increment("examined-buckets", 1, sharetype);
  double bucket_diskbytes = 0;
  try {
    // No size fallback here, unlike for shares: a directory without a block count adds 0, as does
    // one that is gone or cannot be examined.
    if (auto st = fs_->stat(bucketdir)) bucket_diskbytes = sizes(*st, false).second;
  } catch (const OSError&) {
  }
  const std::pair<const char*, int> rules[] = {
      {"original", total.original}, {"configured", total.configured}, {"actual", total.actual}};
  for (const auto& [rule, kept] : rules)
    if (kept == 0) {
      increment(std::string(rule) + "-buckets", 1, sharetype);
      increment(std::string(rule) + "-diskbytes", bucket_diskbytes, sharetype);
    }
}

// JSON keys cannot be pairs, so each range becomes a [min, max, count] triple. The map keeps them
// in ascending order.
Json LeaseCheckingCrawler::histogram_list() const {
  Json h = Json::array();
  for (const auto& [range, count] : histogram_)
    h.push_back(Json::array({range.first, range.second, count}));
  return h;
}

// Gives an empty object for a missing, damaged or non-object file alike, so callers cannot tell
// these apart from an empty history.
Json LeaseCheckingCrawler::read_history() const {
  try {
    if (auto raw = read_whole_file(*fs_, historyfile_, kHistoryFileLimit)) {
      Json h = util::jsonutil::loads(std::string(raw->as_chars()));
      if (h.is_object()) return h;
    }
  } catch (const std::exception&) {
  }
  return Json::object();
}

// Builds the record from the running statistics, merges it into the history and only then drops
// them. If writing the history throws, the statistics are still in place.
void LeaseCheckingCrawler::finished_cycle(int64_t cycle) {
  const Json& c = state_["cycle-to-date"];
  Json rec = Json::object();
  Json start = state_.contains("current-cycle-start-time") ? state_["current-cycle-start-time"]
                                                           : Json(nullptr);
  rec["cycle-start-finish-times"] = Json::array({start, clock_.now()});
  rec["expiration-enabled"] = settings_.enabled;
  rec["configured-expiration-mode"] = configured_mode();
  rec["lease-age-histogram"] = histogram_list();
  rec["leases-per-share-histogram"] = c.value("leases-per-share-histogram", Json::object());
  rec["corrupt-shares"] = c.value("corrupt-shares", Json::array());
  rec["space-recovered"] = c.value("space-recovered", Json::object());

  // An unreadable history is replaced, not fatal.
  Json history = read_history();
  // An empty result is ambiguous, so the file is read again: a missing file or a plain {} is
  // normal, and only real damage is logged.
  if (history.empty()) {
    bool readable = false;
    try {
      auto raw = read_whole_file(*fs_, historyfile_, kHistoryFileLimit);
      readable = !raw || util::jsonutil::loads(std::string(raw->as_chars())).is_object();
    } catch (const std::exception&) {
    }
    if (!readable)
      log_storage("lease checker history file is unreadable; starting it anew", log::UNUSUAL);
  }
  history[std::to_string(cycle)] = rec;
  // Sorted by number, since as text "10" would come before "2" and the wrong cycle would be
  // dropped. Keys that are not numbers get -1 and so go first.
  std::vector<std::pair<long long, std::string>> keys;
  for (const auto& [k, v] : history.items()) {
    try {
      keys.emplace_back(std::stoll(k), k);
    } catch (const std::exception&) {
      keys.emplace_back(-1, k);
    }
  }
  std::sort(keys.begin(), keys.end());
  // The new record is already included: after cycle 11 the keys 2 to 11 remain.
  while (keys.size() > 10) {
    history.erase(keys.front().second);
    keys.erase(keys.begin());
  }
  write_whole_file(*fs_, historyfile_, to_bytes(util::jsonutil::dumps(history)));
  state_.erase("cycle-to-date");
  histogram_.clear();
}

// Works on a copy of the base state, so the derived entries never reach state_. Between cycles
// only the history is added.
Json LeaseCheckingCrawler::get_state() const {
  Json s = ShareCrawler::get_state();
  s["history"] = read_history();
  if (!s.contains("cycle-to-date")) return s;
  Json& c = s["cycle-to-date"];
  // process_share counts ages in histogram_ only, so the copy inside the state is out of date and
  // is replaced.
  c["lease-age-histogram"] = histogram_list();
  c["expiration-enabled"] = settings_.enabled;
  c["configured-expiration-mode"] = configured_mode();
  double pct = get_progress().value("cycle-complete-percentage", 0.0);
  double p = pct / 100.0;
  Json remaining = Json::object(), current = Json::object();
  Json so_far = c.value("space-recovered", Json::object());
  for (const auto& [k, v] : so_far.items()) {
    // Extrapolates linearly: with a quarter of the cycle done and 30 shares counted, 30 * 0.75 /
    // 0.25 = 90 remain and 120 are expected in all. Before the first prefix is complete the
    // percentage is not positive, and the estimates are null.
    if (p > 0 && v.is_number()) {
      double r = v.get<double>() * (1 - p) / p;
      remaining[k] = r;
      current[k] = v.get<double>() + r;
    } else {
      remaining[k] = nullptr;
      current[k] = nullptr;
    }
  }
  Json er = Json::object(), ec = Json::object();
  er["space-recovered"] = remaining;
  ec["space-recovered"] = current;
  s["estimated-remaining-cycle"] = er;
  s["estimated-current-cycle"] = ec;
  return s;
}

}  // namespace orvanta::storage
