/*
 * Turns a WelcomeSource, a snapshot of the node's state, into the welcome page as HTML or as JSON.
 * Each request asks the source function for a new snapshot, and the render functions at the end
 * pass it to the builders. The HTML path collects values into slots, with one nested set for each
 * introducer or server row, and hands them to a template. The JSON exists twice, as a value tree
 * and as directly written text; both hold the same keys in the same order, so a change to one has
 * to be made in the other.
 */
#include "orvanta/web/welcome.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "orvanta/connection_status.h"
#include "orvanta/introducer/interfaces.h"
#include "orvanta/stats.h"
#include "orvanta/util/abbreviate.h"
#include "orvanta/util/jsonutil.h"
#include "orvanta/version.h"
#include "orvanta/web/templates.h"
#include "platform/cbor/value.h"

namespace orvanta::web {

namespace asio = boost::asio;

namespace {

// A name that is absent and one whose value is not a number both give nullopt, so callers treat a
// malformed statistic as one that was not reported.
std::optional<double> stat_value(const JsonValue& stats, const char* name) {
  auto it = stats.find(name);
  if (it == stats.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Falls back to an empty object at each step, so lookups in the result need no null checks:
// without a provider every statistic is simply absent.
JsonValue producer_stats(const WelcomeSource& src) {
  if (!src.stats_provider) return JsonValue::object();
  JsonValue all = src.stats_provider->get_stats();
  auto it = all.find("stats");
  return it != all.end() && it->is_object() ? *it : JsonValue::object();
}

// The "application-version" of a server's version information, as text.
std::optional<std::string> application_version(const IServer& server) {
  return server.get_server_version().application_version;
}

// The connection slots of an introducer or server row.
html::Slots connection_slots(const ConnectionStatusPtr& status, double now) {
  html::Slots s;
  // A null status is replaced by the unstarted one, so the code below can use cs without checking
  // it.
  auto cs = status ? status : ConnectionStatus::unstarted();
  std::vector<std::pair<std::string, std::string>> others(cs->non_connected_statuses().begin(),
                                                          cs->non_connected_statuses().end());
  // Sorting by hint keeps the order on the page independent of the order in which the status
  // stores them.
  std::sort(others.begin(), others.end());
  if (cs->connected()) {
    s.set("summary", cs->summary());
    html::Markup details;
    if (others.empty()) {
      details = html::text("(no other hints)");
    } else {
      details = html::text("Other hints:");
      details += html::Node("br").markup();
      for (const auto& [hint, state] : others) {
        details += html::text("* " + hint + ": " + state);
        details += html::Node("br").markup();
      }
    }
    // A connected peer lists its other hints in "details", apart from the summary. A peer that is
    // not connected has them folded into the summary as bullets, with "details" set to empty so
    // that the slot is still filled.
    s.set("details", details);
  } else {
    html::Markup summary = html::text(cs->summary());
    std::vector<html::Markup> items;
    for (const auto& [hint, state] : others) items.push_back(html::text(hint + ": " + state));
    if (!items.empty()) summary += bullet_list(items);
    s.set("summary", summary);
    s.set("details", "");
  }
  s.set("service_connection_status", cs->connected() ? "yes" : "no");
  s.set("service_connection_status_alt", cs->connected() ? "Connected" : "Disconnected");
  // Fills two slots for each prefix, the absolute time and the distance from now. A time that was
  // never recorded gives "N/A" in both.
  auto times = [&s, now](const char* prefix, std::optional<double> when) {
    std::string p(prefix);
    s.set(p + "_abs_time", when ? render_time(*when) : "N/A");
    s.set(p + "_rel_time", when ? render_time_delta(*when, now) : "N/A");
  };
  times("service_connection_status", cs->last_connection_time());
  times("last_received_data", cs->last_received_time());
  return s;
}

std::string server_id_text(const IServer& server) { return to_text(server.get_serverid().bytes()); }

// The values of the welcome JSON, appended to `out`. A string that needs no
// escape (every byte printable ASCII other than a quote mark or a
// backslash: the common case) is quoted as it stands; any other string, and
// every real, goes through one JSON writer as bare values one after another
// and its new text is copied, so that the bytes are the writer's.
class WelcomeJsonValues {
 public:
  // The output string is held by reference and must outlive this object. The caller may append to
  // it between calls, since nothing here remembers a position in it.
  WelcomeJsonValues(std::string& out, const util::jsonutil::DumpOptions& o) : out_(out), w_(o) {}

  void text(std::string_view text) {
    unsigned char bad = 0;  // one pass without early exit, which vectorises
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      // One unsigned comparison covers both ends of the range. "~" (0x7E) gives 0x5E and passes;
      // 0x7F gives 0x5F and fails; 0x1F wraps round to 0xFF and fails, as do all bytes from 0x80
      // up.
      bad |= static_cast<unsigned char>(static_cast<unsigned char>(u - 0x20) > 0x5E);
      bad |= static_cast<unsigned char>(u == '"' || u == '\\');
    }
    if (bad) return written([&] { w_.value(text); });
    out_ += '"';
    out_ += text;
    out_ += '"';
  }
  // The parameter hides the method of the same name, hence the explicit this-> in the call.
  void optional_text(const std::optional<std::string>& text) {
    if (text)
      this->text(*text);
    else
      out_ += "null";
  }
  void number(std::optional<uint64_t> n) {
    if (!n) {
      out_ += "null";
      return;
    }
    // The largest 64-bit value has 20 digits, so the buffer always suffices.
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, *n).ptr);
  }
  void number(std::optional<double> n) {
    if (n)
      written([&] { w_.value(*n); });
    else
      out_ += "null";
  }

 private:
  template <typename Write>
  void written(const Write& write) {
    // The writer keeps the text of earlier values, so its length is noted first and only what was
    // added after that point is copied. Without this, each value would repeat all those before it.
    const size_t before = w_.text().size();
    write();
    out_.append(w_.text(), before);
  }

  std::string& out_;
  platform::structlog::JsonWriter w_;
};

// The list has exactly two entries, storage and helper, each with its own wording when the service
// is not running. Whether it runs is judged only by the presence of its statistic: an accepting
// value of 0 still means a running, read-only server.
html::Markup services(const WelcomeSource& src, const JsonValue& stats) {
  std::vector<html::Markup> items;
  if (auto accepting = stat_value(stats, "storage_server.accepting_immutable_shares")) {
    html::Markup m = html::Node("a").attr("href", "storage").text("Storage Server").markup();
    std::string text = ": ";
    text += *accepting ? "accepting new shares" : "not accepting new shares (read-only)";
    if (auto avail = stat_value(stats, "storage_server.disk_avail"))
      text += ", " + util::abbreviate_space(*avail) + " available";
    m += html::text(text);
    items.push_back(m);
  } else {
    items.push_back(html::text("Not running storage server"));
  }
  if (auto active = stat_value(stats, "chk_upload_helper.active_uploads"))
    items.push_back(
        html::text("Helper: " + std::to_string(static_cast<int64_t>(*active)) + " active uploads"));
  else
    items.push_back(html::text("Not running helper"));
  (void)src;
  return bullet_list(items);
}

// The order of the checks decides the answer: a node without an uploader says "no" even when no
// helper is configured. An unset helper_connected function also counts as "no" and is not called.
std::string connected_to_helper(const WelcomeSource& src) {
  if (!src.has_uploader) return "no";
  if (!src.helper_furl) return "not-configured";
  return src.helper_connected && src.helper_connected() ? "yes" : "no";
}

html::Markup incident_button() {
  html::Node form("form");
  form.attr("action", "report_incident")
      .attr("method", "post")
      .attr("enctype", "multipart/form-data");
  html::Node fieldset("fieldset");
  fieldset.add(html::Node("input")
                   .attr("type", "hidden")
                   .attr("name", "t")
                   .attr("value", "report-incident"));
  // The escapes are the UTF-8 bytes of no-break spaces here and of a right-pointing double angle
  // quote on the button below.
  fieldset.text("What went wrong?\xC2\xA0\xC2\xA0");
  fieldset.add(html::Node("input").attr("type", "text").attr("name", "details"));
  fieldset.text(" ");
  fieldset.add(html::Node("input").attr("type", "submit").attr("value", "Save \xC2\xBB"));
  form.add(fieldset);
  return form.markup();
}

}  // namespace

std::string helper_furl_prefix(const std::optional<std::string>& furl) {
  if (!furl) return "None";
  size_t slash = furl->rfind('/');
  if (slash == std::string::npos) return "[censored]";
  return furl->substr(0, slash + 1) + "[censored]";
}

// A peer without a status reports "unstarted", and unknown values are written as null instead of
// being left out, so each server entry has the same six keys. Without a storage broker the server
// list is empty.
JsonValue welcome_json(const WelcomeSource& src) {
  JsonValue statuses = JsonValue::array();
  for (const auto& ic : src.introducer_clients) {
    auto cs = ic->connection_status();
    statuses.push_back(cs ? cs->summary() : "unstarted");
  }
  JsonValue servers = JsonValue::array();
  if (src.storage_broker) {
    for (const auto& s : src.storage_broker->get_known_servers()) {
      JsonValue item = JsonValue::object();
      auto cs = s->get_connection_status();
      item["nodeid"] = server_id_text(*s);
      item["connection_status"] = cs ? cs->summary() : "unstarted";
      auto space = s->get_available_space();
      item["available_space"] = space ? JsonValue(*space) : JsonValue(nullptr);
      item["nickname"] = s->get_nickname();
      auto version = application_version(*s);
      item["version"] = version ? JsonValue(*version) : JsonValue(nullptr);
      auto last = cs ? cs->last_received_time() : std::nullopt;
      item["last_received_data"] = last ? JsonValue(*last) : JsonValue(nullptr);
      servers.push_back(std::move(item));
    }
  }
  JsonValue out = JsonValue::object();
  out["introducers"] = {{"statuses", std::move(statuses)}};
  out["servers"] = std::move(servers);
  return out;
}

std::string welcome_json_text(const WelcomeSource& src) {
  using namespace std::string_view_literals;
  util::jsonutil::DumpOptions o;
  o.indent = 1;
  o.lenient = true;
  // The layout is fixed, so the keys, separators and line breaks are
  // written as constants; only the values vary.
  std::string out = "{\n \"introducers\": {\n  \"statuses\": [";
  // Writes into the same string as the constants below, so values and punctuation must be produced
  // strictly in output order.
  WelcomeJsonValues values(out, o);
  for (size_t i = 0; i < src.introducer_clients.size(); ++i) {
    auto cs = src.introducer_clients[i]->connection_status();
    // The line break belongs to the separator before each entry, so an empty list comes out as
    // "[]" on one line. The break before the closing bracket is likewise added only when there
    // were entries.
    out += i ? ",\n   "sv : "\n   "sv;
    values.text(cs ? cs->summary() : "unstarted");
  }
  if (!src.introducer_clients.empty()) out += "\n  "sv;
  out += "]\n },\n \"servers\": ["sv;
  bool any = false;
  if (src.storage_broker) {
    const std::vector<ServerPtr> known = src.storage_broker->get_known_servers();
    // This is only a guess at the final size to save reallocations; longer entries still fit, as
    // the string grows when needed.
    out.reserve(out.size() + 320 * known.size() + 8);
    for (const auto& s : known) {
      auto cs = s->get_connection_status();
      // The flag picks the separator, with a comma from the second server on, and after the loop
      // tells whether the list needs a closing line break.
      out += any ? ",\n  {\n   \"nodeid\": "sv : "\n  {\n   \"nodeid\": "sv;
      any = true;
      values.text(server_id_text(*s));
      out += ",\n   \"connection_status\": "sv;
      values.text(cs ? cs->summary() : std::string("unstarted"));
      out += ",\n   \"available_space\": "sv;
      values.number(s->get_available_space());
      out += ",\n   \"nickname\": "sv;
      values.text(s->get_nickname());
      out += ",\n   \"version\": "sv;
      values.optional_text(application_version(*s));
      out += ",\n   \"last_received_data\": "sv;
      values.number(cs ? cs->last_received_time() : std::nullopt);
      out += "\n  }"sv;
    }
  }
  if (any) out += "\n "sv;
  out += "]\n}\n"sv;
  return out;
}

std::string welcome_html(const WelcomeSource& src, double now) {
  JsonValue stats = producer_stats(src);
  html::Slots s;
  s.set("my_nodeid", html::Node("td")
                         .attr("class", "nodeid mine data-chars")
                         .attr("title", "TubID: " + src.tubid)
                         .text(src.long_nodeid)
                         .markup());
  s.set("my_nickname", src.nickname);

  // The count asks each client directly, while the row is built from its connection status. One
  // connected client out of two gives "1 introducer connected" with a total of 2.
  size_t connected_introducers = 0;
  std::vector<html::Slots> introducer_rows;
  for (const auto& ic : src.introducer_clients) {
    if (ic->connected_to_introducer()) ++connected_introducers;
    introducer_rows.push_back(connection_slots(ic->connection_status(), now));
  }
  size_t total = src.introducer_clients.size();
  s.set("connected_introducers", std::to_string(connected_introducers));
  s.set("connected_to_at_least_one_introducer", connected_introducers ? "yes" : "no");
  s.set("connected_to_at_least_one_introducer_alt",
        connected_introducers ? "Connected" : "Disconnected");
  s.set("introducer_description",
        connected_introducers == 0 ? std::string("No introducers connected")
        : connected_introducers == 1
            ? std::string("1 introducer connected")
            : std::to_string(connected_introducers) + " introducers connected");
  s.set("total_introducers", std::to_string(total));
  s.flag("introducers", total > 0);
  s.list("introducers_table", std::move(introducer_rows));

  s.set("services", services(src, stats));
  s.set("helper_furl_prefix", src.has_uploader ? helper_furl_prefix(src.helper_furl) : "None");
  // The three possible answers are mapped to label texts here. Only "no" changes the description,
  // so an unconfigured helper is still described as plain "Helper".
  std::string helper = connected_to_helper(src);
  s.set("connected_to_helper", helper);
  s.set("connected_to_helper_alt", helper == "yes"  ? "Connected"
                                   : helper == "no" ? "Disconnected"
                                                    : "Not Configured");
  s.set("helper_description", helper == "no" ? "Helper not connected" : "Helper");

  std::vector<ServerPtr> known;
  // These stay empty and zero without a storage broker, and the page then shows no rows. With one,
  // both totals come from the broker's own lists and not from the number of rows.
  size_t all_ids = 0, connected = 0;
  if (src.storage_broker) {
    known = src.storage_broker->get_known_servers();
    all_ids = src.storage_broker->get_all_serverids().size();
    connected = src.storage_broker->get_connected_servers().size();
  }
  // Ordering by server id keeps the rows in the same places from one request to the next. The JSON
  // forms keep the broker's order instead.
  std::sort(known.begin(), known.end(), [](const ServerPtr& a, const ServerPtr& b) {
    return a->get_serverid() < b->get_serverid();
  });
  std::vector<html::Slots> rows;
  rows.reserve(known.size());
  for (const auto& server : known) {
    html::Slots row = connection_slots(server->get_connection_status(), now);
    row.set("peerid", server->get_longname());
    row.set("nickname", server->get_nickname());
    JsonValue ann = server->get_announcement();
    // The version shown is the one the server announced, whereas the JSON takes it from
    // get_server_version(). An announcement that is not an object yields end(), so it ends up as
    // an empty version just like a missing or non-string entry.
    auto v = ann.is_object() ? ann.find("my-version") : ann.end();
    row.set("version", v != ann.end() && v->is_string() ? v->get<std::string>() : "");
    auto space = server->get_available_space();
    row.set("available_space", space ? util::abbreviate_space(static_cast<double>(*space)) : "N/A");
    rows.push_back(std::move(row));
  }
  s.set("known_storage_servers", std::to_string(all_ids));
  s.set("connected_storage_servers", std::to_string(connected));
  s.list("services_table", std::move(rows));

  s.set("incident_button", incident_button());
  s.set("rendered_at", render_time(now));
  s.set("version", version_string());
  s.set("import_path", program_path());
  // The slot names set above are the contract with this template, so renaming one means changing
  // both.
  return render_page("welcome.xhtml", s);
}

RenderFn render_welcome_html(std::function<WelcomeSource()> source, std::function<double()> now) {
  return render_exception("Root.render_HTML",
                          [source, now](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
                            // The source and the clock are called anew for each request, so the
                            // page shows current state. The header is set only after the body
                            // exists, so a failure while building leaves no content type behind.
                            std::string body = welcome_html(source(), now());
                            req.set_header("Content-Type", "text/html; charset=utf-8");
                            co_return body;
                          });
}

RenderFn render_welcome_json(std::function<WelcomeSource()> source) {
  return render_exception("Root.render_JSON",
                          [source](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
                            // Uses the directly written text, not the value tree from
                            // welcome_json().
                            std::string body = welcome_json_text(source());
                            req.set_header("Content-Type", "application/json; charset=utf-8");
                            co_return body;
                          });
}

}  // namespace orvanta::web
