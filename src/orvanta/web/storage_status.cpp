/*
 * Builds the storage page from one server callback in two forms: a JSON dump of the server's raw
 * states and an HTML page filled into a template. The callback runs anew for each request, so the
 * page follows a server that appears or goes away. On the HTML path the states pass through small
 * lookup helpers that turn a missing or mistyped value into "?" or an empty slot, so a half-filled
 * state still renders. The text functions outside the anonymous namespace work on their JSON
 * argument alone and can be called without a server.
 */
#include "orvanta/web/storage_status.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "orvanta/storage/crawler.h"
#include "orvanta/storage/expirer.h"
#include "orvanta/storage/server.h"
#include "orvanta/util/abbreviate.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/jsonutil.h"
#include "orvanta/util/time_format.h"
#include "orvanta/web/templates.h"

namespace orvanta::web {

namespace asio = boost::asio;

namespace {

// Nullopt covers an absent key, a null or other non-number, and a `map` that is no object at all,
// so callers can pass on whatever a lookup gave them.
std::optional<double> number(const JsonValue& map, std::string_view key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(std::string(key));
  if (it == map.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The cast drops the fraction: 30.7 becomes "30". A known zero prints "0" and stays distinct from
// the unknown "?".
std::string count_text(std::optional<double> v) {
  return v ? std::to_string(static_cast<int64_t>(*v)) : "?";
}

std::string space(std::optional<double> v) { return v ? util::abbreviate_space(*v) : "?"; }

std::string duration(std::optional<double> seconds) {
  return seconds ? util::abbreviate_time(*seconds) : "?";
}

html::Markup item(std::string text) { return html::text(text); }

// Each entry should be a pair of storage index and share number: ["abc", 3] becomes "SI abc shnum
// 3". Entries of another shape are skipped, and a wrongly typed half of a pair shows as "?". An
// empty or non-array list gives empty markup, which the callers test to leave the bullet out.
html::Markup corrupt_shares(const JsonValue& list) {
  if (!list.is_array() || list.empty()) return {};
  std::vector<html::Markup> items;
  for (const auto& share : list) {
    if (!share.is_array() || share.size() != 2) continue;
    std::string si = share[0].is_string() ? share[0].get<std::string>() : "?";
    std::string shnum = share[1].is_number() ? std::to_string(share[1].get<int64_t>()) : "?";
    items.push_back(html::text("SI " + si + " shnum " + shnum));
  }
  html::Markup out = html::text("Corrupt shares:");
  out += bullet_list(items);
  return out;
}

// Returns a reference into `v`, or to one shared null value when the key is missing, so lookups
// can be nested without checks between them. The result lives only as long as `v`, so don't pass a
// temporary and keep the reference.
const JsonValue& member(const JsonValue& v, const char* key) {
  static const JsonValue none;
  if (!v.is_object()) return none;
  auto it = v.find(key);
  return it == v.end() ? none : *it;
}

// Empty markup unless the state has a cycle-to-date object. `sr` holds the counts so far, `esr`
// the estimate for the rest of the cycle and `ecr` the estimate for the whole of it. `enabled`
// must be the checker's real setting, as it chooses between the "actual" and the "configured"
// counts for the forecasts.
html::Markup current_cycle(const JsonValue& lc, bool enabled) {
  const JsonValue& so_far = member(lc, "cycle-to-date");
  if (!so_far.is_object()) return {};
  const JsonValue& sr = member(so_far, "space-recovered");
  const JsonValue& esr = member(member(lc, "estimated-remaining-cycle"), "space-recovered");
  const JsonValue& ecr = member(member(lc, "estimated-current-cycle"), "space-recovered");
  std::vector<html::Markup> items;
  items.push_back(item("So far, this cycle has examined " +
                       count_text(number(sr, "examined-shares")) + " shares in " +
                       count_text(number(sr, "examined-buckets")) + " buckets (" +
                       count_text(number(sr, "examined-buckets-mutable")) + " mutable / " +
                       count_text(number(sr, "examined-buckets-immutable")) + " immutable) (" +
                       space(number(sr, "examined-diskbytes-mutable")) + " / " +
                       space(number(sr, "examined-diskbytes-immutable")) + ")"));
  items.push_back(item("and has recovered: " + recovered_text(sr, "actual")));
  if (enabled) {
    items.push_back(item("The remainder of this cycle is expected to recover: " +
                         recovered_text(esr, "actual")));
    items.push_back(item("The whole cycle is expected to examine " +
                         count_text(number(ecr, "examined-shares")) + " shares in " +
                         count_text(number(ecr, "examined-buckets")) + " buckets"));
    items.push_back(item("and to recover: " + recovered_text(ecr, "actual")));
  } else {
    // In scan-only mode the forecasts read the "configured" counts and are worded as conditional,
    // while the bullet above still reports the "actual" ones.
    items.push_back(item("If expiration were enabled, we would have recovered: " +
                         recovered_text(sr, "configured") + " by now"));
    items.push_back(item("and the remainder of this cycle would probably recover: " +
                         recovered_text(esr, "configured")));
    items.push_back(
        item("and the whole cycle would probably recover: " + recovered_text(ecr, "configured")));
  }
  items.push_back(
      item("if we were strictly using each lease's default 31-day lease lifetime (instead of our "
           "configured behavior), this cycle would be expected to recover: " +
           recovered_text(ecr, "original")));
  // The corrupt shares become one bullet with its own nested list.
  html::Markup corrupt = corrupt_shares(member(so_far, "corrupt-shares"));
  if (!corrupt.empty()) items.push_back(corrupt);
  html::Markup out = html::text("Current cycle:");
  out += bullet_list(items);
  return out;
}

// Shows the history entry with the highest cycle number. Its keys are cycle numbers written as
// text, so they are parsed before comparing: as strings, "9" would rank above "10".
html::Markup last_cycle(const JsonValue& lc, double now) {
  const JsonValue& history = member(lc, "history");
  if (!history.is_object() || history.empty()) return {};
  // Points into `lc`, which the caller keeps alive and unchanged during this call.
  const JsonValue* last = nullptr;
  // Starting below zero lets cycle 0 win when it is the only one.
  int64_t best = -1;
  for (const auto& [key, value] : history.items()) {
    int64_t n = -1;
    // std::stoll throws both for text with no leading number and for one out of range; such a key
    // is passed over and the rest of the history is still used.
    try {
      n = std::stoll(key);
    } catch (const std::exception&) {
      continue;
    }
    if (n > best) best = n, last = &value;
  }
  if (!last) return {};
  const JsonValue& times = member(*last, "cycle-start-finish-times");
  std::optional<double> took, ago;
  // The finish time is needed for both values, the start only for the duration. With times [100,
  // 160] and `now` 400, the cycle took 60 seconds and finished 240 seconds ago; with a null start
  // the duration shows as "?".
  if (times.is_array() && times.size() == 2 && times[1].is_number()) {
    ago = now - times[1].get<double>();
    if (times[0].is_number()) took = times[1].get<double>() - times[0].get<double>();
  }
  const JsonValue& sr = member(*last, "space-recovered");
  html::Markup out =
      html::text("Last complete cycle (which took " + duration(took) + " and finished " +
                 duration(ago) + " ago) recovered: " + recovered_text(sr, "actual"));
  std::vector<html::Markup> items;
  items.push_back(item("and saw a total of " + recovered_text(sr, "examined")));
  const JsonValue& enabled = member(*last, "expiration-enabled");
  // A missing or non-boolean flag counts as not enabled, so the conditional sentence is shown then
  // too.
  if (!(enabled.is_boolean() && enabled.get<bool>()))
    items.push_back(
        item("but expiration was not enabled. If it had been, it would have recovered: " +
             recovered_text(sr, "configured")));
  html::Markup corrupt = corrupt_shares(member(*last, "corrupt-shares"));
  if (!corrupt.empty()) items.push_back(corrupt);
  out += bullet_list(items);
  return out;
}

// Without a server only the running flag and the nickname are set, and the function returns before
// anything touches `server`.
std::string storage_html(const std::shared_ptr<storage::StorageServer>& server,
                         const std::string& nickname, double now) {
  html::Slots s;
  s.flag("storage_running", server != nullptr);
  s.set("nickname", nickname);
  if (!server) return render_page("storage_status.xhtml", s);
  s.set("nodeid", to_text(util::b2a(server->my_nodeid().view())));
  JsonValue stats = server->get_stats();
  // Each statistic fills two slots, the plain number under its own name and the readable size
  // under the name plus "_abbrev". The names must match both the server's keys after
  // "storage_server." and the template's slots.
  for (const char* name : {"disk_total", "disk_used", "disk_free_for_root", "disk_free_for_nonroot",
                           "reserved_space", "disk_avail"}) {
    auto v = number(stats, std::string("storage_server.") + name);
    s.set(name, count_text(v));
    s.set(std::string(name) + "_abbrev", space(v));
  }
  // A missing statistic counts as 0 and so reads "No".
  s.set("accepting_immutable_shares",
        number(stats, "storage_server.accepting_immutable_shares").value_or(0) ? "Yes" : "No");

  JsonValue bc = server->bucket_counter()->get_state();
  auto count = number(bc, "last-complete-bucket-count");
  // The test is for presence, not value: a finished count of zero buckets prints "0".
  s.set("last_complete_bucket_count", count ? count_text(count) : "Not computed yet");
  s.set("count_crawler_status", crawler_progress_text(server->bucket_counter()->get_progress()));

  const auto& checker = *server->lease_checker();
  // Read once, so the current-cycle and last-cycle slots describe the same state.
  JsonValue lc = checker.get_state();
  s.set("lease_expiration_enabled", checker.expiration_enabled()
                                        ? "Enabled: expired leases will be removed"
                                        : "Disabled: scan-only mode, no leases will be removed");
  // lease_expiration_mode_text reads this array by position: mode, override duration, cutoff date,
  // share types. Unset values go in as null to keep the later ones in place, as in ["age", 86400,
  // null, ["mutable"]].
  JsonValue mode = JsonValue::array();
  mode.push_back(checker.mode());
  auto opt = [](std::optional<double> v) { return v ? JsonValue(*v) : JsonValue(nullptr); };
  mode.push_back(opt(checker.override_lease_duration()));
  mode.push_back(opt(checker.cutoff_date()));
  JsonValue types = JsonValue::array();
  for (const auto& t : checker.sharetypes_to_expire()) types.push_back(t);
  mode.push_back(types);
  s.set("lease_expiration_mode", lease_expiration_mode_text(mode));
  s.set("lease_current_cycle_progress", crawler_progress_text(checker.get_progress()));
  s.set("lease_current_cycle_results", current_cycle(lc, checker.expiration_enabled()));
  s.set("lease_last_cycle_results", last_cycle(lc, now));
  return render_page("storage_status.xhtml", s);
}

JsonValue storage_json(const std::shared_ptr<storage::StorageServer>& server) {
  if (!server) return JsonValue::object();
  JsonValue out = JsonValue::object();
  out["stats"] = server->get_stats();
  out["bucket-counter"] = server->bucket_counter()->get_state();
  out["lease-checker"] = server->lease_checker()->get_state();
  out["lease-checker-progress"] = server->lease_checker()->get_progress();
  return out;
}

}  // namespace

// An unknown ETA or cycle time drops its whole parenthesis, while an unknown sleep or wait time
// stays in the sentence as "?". A missing "cycle-in-progress" counts as not running.
std::string crawler_progress_text(const JsonValue& p) {
  std::string out;
  const JsonValue& running = member(p, "cycle-in-progress");
  if (running.is_boolean() && running.get<bool>()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Current crawl %.1f%% complete",
                  number(p, "cycle-complete-percentage").value_or(0));
    out = buf;
    if (auto eta = number(p, "estimated-cycle-complete-time-left"))
      out += " (ETA " + std::to_string(static_cast<int64_t>(*eta)) + "s)";
    out += " (next work in " + duration(number(p, "remaining-sleep-time")) + ")";
  } else {
    out = "Next crawl in " + duration(number(p, "remaining-wait-time"));
  }
  if (auto cycle = number(p, "estimated-time-per-cycle"))
    out += " (estimated cycle time " + util::abbreviate_time(*cycle) + ")";
  return out;
}

// Keys are the prefix, a dash and the count's name, so "actual" and "buckets-mutable" read
// "actual-buckets-mutable". A key that is absent prints "?" in its place.
std::string recovered_text(const JsonValue& sr, std::string_view prefix) {
  std::string p(prefix);
  auto n = [&](const char* what) { return count_text(number(sr, p + "-" + what)); };
  auto b = [&](const char* what) { return space(number(sr, p + "-" + what)); };
  return n("shares") + " shares, " + n("buckets") + " buckets (" + n("buckets-mutable") +
         " mutable / " + n("buckets-immutable") + " immutable), " + b("diskbytes") + " (" +
         b("diskbytes-mutable") + " / " + b("diskbytes-immutable") + ")";
}

// Each position is checked before it is read, so a short array is accepted. Every mode but "age"
// takes the cutoff branch, where a missing date counts as 0, the epoch.
std::string lease_expiration_mode_text(const JsonValue& m) {
  std::string mode = m.is_array() && !m.empty() && m[0].is_string() ? m[0].get<std::string>() : "";
  std::string out;
  if (mode == "age") {
    if (m.size() > 1 && m[1].is_number())
      out = "Leases created or last renewed more than " +
            util::abbreviate_time(m[1].get<double>()) + " ago will be considered expired.";
    else
      out = "Leases will expire naturally, probably 31 days after creation or renewal.";
  } else {
    double cutoff = m.size() > 2 && m[2].is_number() ? m[2].get<double>() : 0;
    // The day is worked out in UTC to agree with the wording: 1237334400 gives 18-Mar-2009.
    // gmtime_r fills the local `tm` rather than a buffer shared by the process.
    std::time_t t = static_cast<std::time_t>(cutoff);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char day[32];
    std::strftime(day, sizeof day, "%d-%b-%Y", &tm);
    out = "Leases created or last renewed before " + util::iso_utc(cutoff, " ") + " (" + day +
          ") UTC will be considered expired.";
  }
  std::vector<std::string> types;
  if (m.size() > 3 && m[3].is_array())
    for (const auto& t : m[3])
      if (t.is_string()) types.push_back(t.get<std::string>());
  // Sorting makes the sentence independent of the configured order: "mutable", "immutable" prints
  // as "immutable mutable".
  std::sort(types.begin(), types.end());
  std::string joined;
  for (const auto& t : types) joined += (joined.empty() ? "" : " ") + t;
  return out + " The following sharetypes will be expired: " + joined + ".";
}

// The "t" query argument picks the format. Both handlers hold their own copies of the callbacks,
// so the resource doesn't depend on the caller's objects.
std::shared_ptr<Resource> make_storage_status(
    std::function<std::shared_ptr<storage::StorageServer>()> server, std::string nickname,
    std::function<double()> now) {
  auto r = std::make_shared<MultiFormatResource>("t");
  r->add_format(
      "json", render_exception("StorageStatus.render_JSON",
                               [server](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
                                 util::jsonutil::DumpOptions o;
                                 o.indent = 1;
                                 std::string body =
                                     util::jsonutil::dumps(storage_json(server()), true, o) + "\n";
                                 req.set_header("Content-Type", "text/plain");
                                 co_return body;
                               }));
  r->add_format(
      "html", render_exception(
                  "StorageStatus.render_HTML",
                  [server, nickname, now](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
                    std::string body = storage_html(server(), nickname, now());
                    req.set_header("Content-Type", "text/html; charset=utf-8");
                    co_return body;
                  }));
  return r;
}

}  // namespace orvanta::web
