/*
 * Runs checks and repairs on stored objects and renders their results as HTML pages or JSON.
 * check_node does a single check and returns a renderer holding its results; the output= argument
 * then picks between the json_ functions and slots filled into an embedded template. Deep checks
 * work from a monitor instead: DeepCheckResultsRenderer asks it for the current results at each
 * request, so one resource serves a walk both while it runs and after it ends, with a page per
 * object below its handle. In both cases null results are a normal state with a form of their own.
 */
#include "orvanta/web/check_results.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <span>

#include "orvanta/client.h"
#include "orvanta/errors.h"
#include "orvanta/monitor.h"
#include "orvanta/storage_broker.h"
#include "orvanta/util/base32.h"
#include "orvanta/web/directory.h"
#include "orvanta/web/root.h"
#include "platform/web/embedded.h"
#include "platform/web/html.h"
#include "platform/web/url.h"

// GCC 12 takes the frames of coroutines for mismatched new/delete pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace embedded {
std::span<const platform::web::EmbeddedFile> web_check_templates();
}

namespace orvanta::web {

namespace asio = boost::asio;
namespace html = platform::web::html;

namespace {

// A share identifier is either a number or free text; the number is tried first, and std::get
// would throw if the variant held neither.
std::string share_id_text(const ShareId& id) {
  if (const auto* n = std::get_if<ShareNum>(&id)) return to_string(*n);
  return std::get<std::string>(id);
}

// Share identifiers in share order: numbers by value, before any text.
bool share_id_less(const ShareId& a, const ShareId& b) { return a < b; }

// Sorting makes the JSON independent of the order in which the servers were found.
std::vector<std::string> sorted_longnames(const std::vector<DisplayableServerPtr>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s->get_longname());
  std::sort(out.begin(), out.end());
  return out;
}

// Each entry is a triple of server long name, base32 storage index and share number. A share
// without a known server keeps its place in the triple with an empty name, so readers can rely on
// the positions.
JsonValue corrupt_shares_json(const std::vector<ShareLocator>& shares) {
  JsonValue out = JsonValue::array();
  for (const auto& loc : shares)
    out.push_back(
        JsonValue::array({loc.server ? loc.server->get_longname() : std::string(),
                          to_text(util::b2a(loc.storage_index.view())), loc.shnum.value()}));
  return out;
}

// The server's nickname above its name.
html::Node server_cell(const IDisplayableServer& server) {
  html::Node td("td");
  html::Node nick("div");
  nick.attr("class", "nickname").text(server.get_nickname());
  html::Node name("div");
  name.attr("class", "nodeid").text(server.get_name());
  td.add(nick).add(name);
  return td;
}

html::Node heads(std::initializer_list<std::string_view> names) {
  html::Node tr("tr");
  for (std::string_view n : names) {
    html::Node th("th");
    // This one column gets a two-line heading, because server_cell stacks nickname and node name
    // in the cells below it.
    if (n == "Nickname") {
      th.add(html::Node("div").text("Nickname")).add(html::Node("div").text("Node ID"));
    } else {
      th.text(n);
    }
    tr.add(th);
  }
  return tr;
}

html::Node item(std::string_view label, const html::Markup& value) {
  html::Node li("li");
  li.text(std::string(label) + ": ").add(value);
  return li;
}

html::Node item(std::string_view label, std::string_view value) {
  return item(label, html::text(value));
}

std::string summary_line(const ICheckResults& r) {
  // Order matters: health is asked first, so "Not Healthy!" means damaged but still recoverable,
  // and "Not Recoverable!" is left for what fails both.
  std::string head = r.is_healthy()       ? "Healthy"
                     : r.is_recoverable() ? "Not Healthy!"
                                          : "Not Recoverable!";
  return head + " : " + r.get_summary();
}

// Whether `to` is a relative reference or an http(s) URL. Any other scheme
// (say "javascript:") would act inside the gateway's origin when followed.
bool linkable(std::string_view to) {
  size_t colon = to.find(':');
  // A colon after the first "/", "?" or "#" belongs to a path, query or fragment and not to a
  // scheme: in "a/b:c" the slash is at 1 and the colon at 3, so it is relative. When none of the
  // three occurs, find_first_of gives npos, which is not below the colon, and the scheme is
  // examined.
  if (colon == std::string_view::npos || to.find_first_of("/?#") < colon) return true;
  std::string scheme;
  // Schemes ignore letter case, so "HTTP:" must pass and "JavaScript:" must not. The cast to
  // unsigned char is needed because tolower is undefined for negative values.
  for (char c : to.substr(0, colon))
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

html::Markup return_to_link(const QuarnVeskRequest& req, std::string_view text) {
  std::optional<std::string> to = get_arg(req, "return_to");
  // The target comes from the request, so it is tested before it becomes a link. A missing or
  // refused one gives empty markup, and the page simply has no link.
  if (!to || !linkable(*to)) return {};
  html::Node a("a");
  a.attr("href", *to).text(text);
  return a.markup();
}

// The servers of the storage index in permuted order, each with the share
// identifiers it holds, up to the server holding the last share of `sharemap`.
html::Node share_balancing(const Client& client, const ICheckResults& r,
                           const std::map<ShareId, std::vector<DisplayableServerPtr>>& sharemap) {
  // Turns the map from share to servers around into one from server to shares, so that the walk
  // below can look up each server once.
  std::map<std::string, std::vector<ShareId>> held;
  for (const auto& [id, servers] : sharemap)
    for (const auto& s : servers) held[s->get_longname()].push_back(id);
  html::Node table("table");
  table.attr("class", "share-balancing").add(heads({"Nickname", "Share IDs"}));
  // Counts the distinct shares not yet met in the walk. With share 0 on A and B and share 1 on C,
  // it goes from 2 to 1 at A, stays at 1 at B, and reaches 0 at C, so the table ends with C.
  size_t remaining = sharemap.size();
  std::set<std::string> seen;
  const auto& broker = client.get_storage_broker();
  std::vector<ServerPtr> permuted;
  // Without a broker the list stays empty and the table has its heading row alone.
  if (broker) permuted = broker->get_servers_for_psi(r.get_storage_index());
  for (const auto& server : permuted) {
    if (remaining == 0) break;
    // A server holding nothing gets an empty list here and still has a row, which shows the gaps
    // in the permuted order.
    std::vector<ShareId> ids = held[server->get_longname()];
    std::sort(ids.begin(), ids.end(), share_id_less);
    std::string text;
    for (const auto& id : ids) {
      text += share_id_text(id) + " ";
      // insert() reports whether the share is new, so a second copy does not lower the count. A
      // share on a server outside the permuted list keeps the count above zero, and then the whole
      // list is shown.
      if (seen.insert(share_id_text(id)).second) --remaining;
    }
    html::Node tr("tr");
    tr.add(server_cell(*server)).add(cell(text));
    table.add(tr);
  }
  return table;
}

html::Markup results_list(const Client& client, const ICheckResults& r) {
  html::Node ul("ul");
  html::Node pre("pre");
  std::string report;
  // The lines are joined with breaks between them, which the surrounding pre element keeps
  // visible.
  for (const auto& line : r.get_report()) report += (report.empty() ? "" : "\n") + line;
  pre.text(report);
  ul.add(item("Report", pre.markup()));
  // Reads like "need 3-of-10, have 9": shares needed, shares expected, then good shares counted.
  ul.add(item("Share Counts", "need " + std::to_string(r.get_encoding_needed()) + "-of-" +
                                  std::to_string(r.get_encoding_expected()) + ", have " +
                                  std::to_string(r.get_share_counter_good())));
  ul.add(item("Happiness Level", std::to_string(r.get_happiness())));
  ul.add(item("Hosts with good shares", std::to_string(r.get_host_counter_good_shares())));

  std::vector<ShareLocator> corrupt = r.get_corrupt_shares();
  if (corrupt.empty()) {
    ul.add(item("Corrupt shares", "none"));
  } else {
    html::Node table("table");
    table.attr("class", "corrupt-shares").add(heads({"Share ID", "Nickname"}));
    for (const auto& loc : corrupt) {
      html::Node tr("tr");
      tr.add(cell("sh#" + to_string(loc.shnum)));
      // The row keeps its second cell even when the server is unknown, so the columns stay
      // aligned.
      if (loc.server)
        tr.add(server_cell(*loc.server));
      else
        tr.add(cell(""));
      table.add(tr);
    }
    ul.add(item("Corrupt shares", table.markup()));
  }
  ul.add(item("Wrong Shares", std::to_string(r.get_share_counter_wrong())));

  // A local copy that is not const, as operator[] is used on it below; the identifiers come from
  // its own keys, so those lookups add nothing.
  auto sharemap = r.get_sharemap();
  std::vector<ShareId> ids;
  for (const auto& [id, _] : sharemap) ids.push_back(id);
  std::sort(ids.begin(), ids.end(), share_id_less);
  html::Node good("table");
  good.attr("class", "good-shares").add(heads({"Share ID", "Nickname"}));
  for (const auto& id : ids) {
    std::vector<DisplayableServerPtr> servers = sharemap[id];
    std::sort(servers.begin(), servers.end(),
              [](const auto& a, const auto& b) { return a->get_longname() < b->get_longname(); });
    // The identifier is shown once per group: share 3 on two servers gives one row with "3" and a
    // second with an empty first cell.
    bool first = true;
    for (const auto& s : servers) {
      html::Node tr("tr");
      tr.add(cell(first ? share_id_text(id) : std::string())).add(server_cell(*s));
      good.add(tr);
      first = false;
    }
  }
  ul.add(item("Good Shares (sorted in share order)", good.markup()));
  ul.add(item("Recoverable Versions", std::to_string(r.get_version_counter_recoverable())));
  ul.add(item("Unrecoverable Versions", std::to_string(r.get_version_counter_unrecoverable())));
  ul.add(item("Share Balancing (servers in permuted order)",
              share_balancing(client, r, sharemap).markup()));
  return ul.markup();
}

std::shared_ptr<MultiFormatResource> by_output() {
  return std::make_shared<MultiFormatResource>("output", std::nullopt);
}

// Takes the document by value so that the coroutine's own frame holds it; callers pass temporaries
// that would be gone by the time it runs. req is a reference and must outlive the coroutine.
asio::awaitable<RenderResult> json_answer(QuarnVeskRequest& req, JsonValue doc) {
  co_return text_plain(json_text(doc), req);
}

// The shared pointers are taken by value for the same reason: the frame keeps client and results
// alive until the page is rendered.
asio::awaitable<RenderResult> check_page(QuarnVeskRequest& req, ClientPtr client,
                                         std::shared_ptr<ICheckResults> results) {
  html::Slots s;
  s.set("storage_index", results->get_storage_index_string());
  s.set("return_to", return_to_link(req, "Return to file/directory."));
  s.set("summary", summary_line(*results));
  // A plain check has no repair to report, so the slot is filled with nothing.
  s.set("repair", "");
  s.set("results", results_list(*client, *results));
  co_return html_answer(req, check_page_template("check-results.xhtml").render(s));
}

// "Pre-Repair Checker Results:" and the like, followed by the result list.
html::Markup titled_results(std::string_view title, const Client& client, const ICheckResults& r) {
  html::Markup m = html::Node("div").text(title).markup();
  m += results_list(client, r);
  return m;
}

asio::awaitable<RenderResult> check_and_repair_page(
    QuarnVeskRequest& req, ClientPtr client, std::shared_ptr<ICheckAndRepairResults> results) {
  html::Slots s;
  s.set("return_to", return_to_link(req, "Return to file/directory."));
  // Null results are accepted: the page then has an empty index and "No repair necessary", with
  // neither a summary nor result lists.
  s.set("storage_index", results ? results->get_storage_index_string() : std::string());
  const bool attempted = results && results->get_repair_attempted();
  // The test of attempted must come first. It is true only for results that exist, which is what
  // allows the later branch to dereference them.
  s.set("repair_results", !attempted                         ? "No repair necessary"
                          : results->get_repair_successful() ? "Repair successful"
                                                             : "Repair unsuccessful");
  if (results) {
    // The post-repair list and the summary appear whenever such results exist, while the
    // pre-repair list below also needs an attempted repair.
    if (auto post = results->get_post_repair_results()) {
      s.set("summary", summary_line(*post));
      s.set("post_repair_results", titled_results("Post-Repair Checker Results:", *client, *post));
    }
    auto pre = results->get_pre_repair_results();
    if (attempted && pre)
      s.set("maybe_pre_repair_results",
            titled_results("Pre-Repair Checker Results:", *client, *pre));
  }
  co_return html_answer(req, check_page_template("check-and-repair-results.xhtml").render(s));
}

}  // namespace

const html::Template& check_page_template(std::string_view name) {
  // Built on the first call and not changed afterwards, so the returned references stay valid
  // while the program runs. std::less<> lets find() take a string_view without making a string.
  static const auto templates = [] {
    std::map<std::string, std::unique_ptr<html::Template>, std::less<>> out;
    for (const auto& f : embedded::web_check_templates())
      out.emplace(std::string(f.name), std::make_unique<html::Template>(f.data));
    return out;
  }();
  auto it = templates.find(name);
  // Names come from literals in this code, so an unknown one is a programming mistake and not a
  // matter of user input.
  if (it == templates.end()) throw AssertionError("no page template " + std::string(name));
  return *it->second;
}

JsonValue json_check_results(const ICheckResults* r) {
  JsonValue doc = JsonValue::object();
  // Null stands for a literal file, which has no shares to count. The answer says just that it is
  // healthy, without the counts, summary or sharemap that other results carry, so readers must not
  // expect those keys.
  if (!r) {
    doc["storage-index"] = "";
    doc["results"] = JsonValue::object({{"healthy", true}});
    return doc;
  }
  doc["storage-index"] = r->get_storage_index_string();
  doc["summary"] = r->get_summary();
  JsonValue d = JsonValue::object();
  d["count-happiness"] = r->get_happiness();
  d["count-shares-good"] = r->get_share_counter_good();
  d["count-shares-needed"] = r->get_encoding_needed();
  d["count-shares-expected"] = r->get_encoding_expected();
  d["count-good-share-hosts"] = r->get_host_counter_good_shares();
  std::vector<ShareLocator> corrupt = r->get_corrupt_shares();
  // Taken from the same vector as the list on the next line, so count and list agree.
  d["count-corrupt-shares"] = corrupt.size();
  d["list-corrupt-shares"] = corrupt_shares_json(corrupt);
  JsonValue responding = JsonValue::array();
  for (const auto& s : r->get_servers_responding()) responding.push_back(s->get_longname());
  d["servers-responding"] = responding;
  auto sharemap = r->get_sharemap();
  std::vector<ShareId> ids;
  for (const auto& [id, _] : sharemap) ids.push_back(id);
  std::sort(ids.begin(), ids.end(), share_id_less);
  JsonValue sm = JsonValue::object();
  // JSON keys are text, so share 3 becomes the key "3", with the long names of its servers sorted
  // beneath it.
  for (const auto& id : ids) sm[share_id_text(id)] = sorted_longnames(sharemap[id]);
  d["sharemap"] = sm;
  d["count-wrong-shares"] = r->get_share_counter_wrong();
  d["count-recoverable-versions"] = r->get_version_counter_recoverable();
  d["count-unrecoverable-versions"] = r->get_version_counter_unrecoverable();
  d["healthy"] = r->is_healthy();
  d["recoverable"] = r->is_recoverable();
  doc["results"] = d;
  return doc;
}

JsonValue json_check_and_repair_results(const ICheckAndRepairResults* r) {
  JsonValue doc = JsonValue::object();
  // Without results there is nothing to say beyond an unattempted repair; the success flag and
  // both result objects are left out.
  if (!r) {
    doc["storage-index"] = "";
    doc["repair-attempted"] = false;
    return doc;
  }
  doc["storage-index"] = r->get_storage_index_string();
  doc["repair-attempted"] = r->get_repair_attempted();
  doc["repair-successful"] = r->get_repair_successful();
  // The temporary shared pointer lives until the end of the statement, long enough for the raw
  // pointer to be read. A null one takes the null form of json_check_results and so reads as
  // healthy with an empty index.
  doc["pre-repair-results"] = json_check_results(r->get_pre_repair_results().get());
  doc["post-repair-results"] = json_check_results(r->get_post_repair_results().get());
  return doc;
}

// The client is not used, as a literal file has no servers to show. It is accepted so that the
// signature resembles the other two factories.
std::shared_ptr<Resource> make_literal_check_results_renderer(ClientPtr) {
  auto res = by_output();
  // This lambda is itself a coroutine, which is fine because it captures nothing: captures would
  // live in the lambda object and not in the coroutine's frame.
  res->add_format("HTML", [](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
    html::Slots s;
    s.set("return_to", return_to_link(req, "Return to file."));
    co_return html_answer(req, check_page_template("literal-check-results.xhtml").render(s));
  });
  res->add_format(
      "JSON", [](QuarnVeskRequest& req) { return json_answer(req, json_check_results(nullptr)); });
  return res;
}

std::shared_ptr<Resource> make_check_results_renderer(ClientPtr client,
                                                      std::shared_ptr<ICheckResults> results) {
  auto res = by_output();
  // An ordinary lambda that hands copies of its captures to the coroutine check_page. Writing the
  // body here as a coroutine would tie it to the lifetime of the lambda.
  res->add_format("HTML", [client, results](QuarnVeskRequest& req) {
    return check_page(req, client, results);
  });
  // The document is built right away, before the coroutine it is passed to starts.
  res->add_format("JSON", [results](QuarnVeskRequest& req) {
    return json_answer(req, json_check_results(results.get()));
  });
  return res;
}

std::shared_ptr<Resource> make_check_and_repair_results_renderer(
    ClientPtr client, std::shared_ptr<ICheckAndRepairResults> results) {
  auto res = by_output();
  // Passes copies on, as in make_check_results_renderer. Null results need no special renderer
  // here, since both the page and the JSON handle them.
  res->add_format("HTML", [client, results](QuarnVeskRequest& req) {
    return check_and_repair_page(req, client, results);
  });
  res->add_format("JSON", [results](QuarnVeskRequest& req) {
    return json_answer(req, json_check_and_repair_results(results.get()));
  });
  return res;
}

namespace {

JsonValue counters_json(const std::map<std::string, int64_t>& counters,
                        std::initializer_list<const char*> names, JsonValue doc) {
  // Adds the named counters to the document it was given and returns it. A name the walk has not
  // counted yet is written as 0, so the keys are present from the start.
  for (const char* n : names) {
    auto it = counters.find(n);
    doc[n] = it == counters.end() ? 0 : it->second;
  }
  return doc;
}

// Names stay separate elements, so a name that itself contains "/" is not confused with two steps
// of a path. The root is an empty array.
JsonValue path_json(const TraversalPath& path) {
  JsonValue out = JsonValue::array();
  for (const auto& name : path) out.push_back(name);
  return out;
}

// The part both deep documents begin with. It is also the whole answer while the monitor has no
// results yet, with an empty root index.
JsonValue deep_head(std::string root_si, bool finished) {
  JsonValue doc = JsonValue::object();
  doc["finished"] = finished;
  doc["root-storage-index"] = std::move(root_si);
  return doc;
}

// The deep results the monitor holds now: null before the walk has any;
// the walk's failure is thrown.
template <class Results>
std::shared_ptr<Results> deep_status(const IMonitor& monitor) {
  std::any status = monitor.get_status();
  // The status may hold a failure, results or something else, and any_cast matches the exact type.
  // The failure is tested first and thrown on to the request that asked; a results pointer of any
  // other type than Results counts as having none.
  if (auto* failure = std::any_cast<std::exception_ptr>(&status)) std::rethrow_exception(*failure);
  if (auto* r = std::any_cast<std::shared_ptr<Results>>(&status)) return *r;
  return nullptr;
}

// The storage index a results page is named by; KeyError, as for an index
// without results, when the name decodes to another length.
StorageIndex results_index(const Bytes& si) {
  // Thrown before StorageIndex is built, and as KeyError so that get_child turns a name of the
  // wrong length into the same 404 as an unknown index.
  if (si.size() != STORAGE_INDEX_SIZE) throw KeyError(repr(si));
  return StorageIndex(si);
}

std::string path_text(const TraversalPath& path) {
  // An empty path would otherwise show as blank text. A path of "a" and "b" becomes "a/b".
  if (path.empty()) return "<root>";
  std::string out;
  for (const auto& name : path) out += (out.empty() ? "" : "/") + name;
  return out;
}

std::string yes_no(bool healthy, std::string_view what) {
  return healthy ? std::string(what) : "Not " + std::string(what);
}

// "path: summary [SI: ...]", one line of a page's problem lists.
html::Slots problem(const TraversalPath& path, const ICheckResults& r) {
  std::string text = path_text(path);
  // Without a summary the colon goes too, leaving the path followed by the index.
  if (!r.get_summary().empty()) text += ": " + r.get_summary();
  text += " [SI: " + r.get_storage_index_string() + "]";
  return html::Slots().set("problem", text);
}

// The servers holding corrupt shares, by long name, one row per share.
std::vector<html::Slots> corrupt_servers(std::vector<ShareLocator> shares) {
  // Works on its own copy, so the caller's order is kept. Shares without a server compare as empty
  // names and come first, and the loop below leaves them out.
  std::sort(shares.begin(), shares.end(), [](const ShareLocator& a, const ShareLocator& b) {
    return (a.server ? a.server->get_longname() : "") < (b.server ? b.server->get_longname() : "");
  });
  std::vector<html::Slots> out;
  for (const auto& loc : shares) {
    if (!loc.server) continue;
    std::string text = loc.server->get_name();
    if (!loc.server->get_nickname().empty()) text += " (" + loc.server->get_nickname() + ")";
    out.push_back(html::Slots().set("problem", text));
  }
  return out;
}

// The meta refresh and the reload and cancel controls of a running
// operation, relative to its handle's URL; nothing once it has finished.
void reload_controls(html::Slots& s, bool finished, const std::string& handle) {
  // Both slots are set even when finished, so that the page stops refreshing and loses its
  // buttons.
  if (finished) {
    s.set("refresh", "").set("reload", "");
    return;
  }
  // Makes the browser load the page again after 60 seconds.
  s.set("refresh", html::Node("meta").attr("http-equiv", "refresh").attr("content", "60").markup());
  // The handle becomes part of a link and of the form's target, so it is quoted once here and used
  // in both.
  const std::string self = platform::web::quote(handle);
  html::Node h2("h2");
  h2.text("Operation still running: ")
      .add(html::Node("a").attr("href", self + "?output=html").text("Reload"));
  html::Node form("form");
  form.attr("action", self + "?t=cancel")
      .attr("method", "post")
      .attr("enctype", "multipart/form-data")
      .add(html::Node("input").attr("type", "submit").attr("value", "Cancel"));
  html::Markup m = h2.markup();
  m += form.markup();
  s.set("reload", m);
}

// The resource behind the handle of a deep check. repair_ chooses which result type is looked for
// in the monitor and must match the kind of walk that fills it: with the wrong value deep_status
// finds nothing, and the pages look as if the walk had no results yet.
class DeepCheckResultsRenderer : public MultiFormatResource {
 public:
  DeepCheckResultsRenderer(std::weak_ptr<Client> client, MonitorPtr monitor, bool repair,
                           std::string handle)
      : MultiFormatResource("output", std::nullopt),
        client_(std::move(client)),
        monitor_(std::move(monitor)),
        repair_(repair),
        handle_(std::move(handle)) {
    // The handlers capture the bare this pointer. A shared pointer stored inside the object's own
    // handlers would keep it alive for good, so the coroutines take one for themselves when they
    // run.
    add_format("HTML", [this](QuarnVeskRequest& req) { return page(req); });
    add_format("JSON", [this](QuarnVeskRequest& req) { return json(req); });
  }

  asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                       QuarnVeskRequest&) override {
    // Keeps the resource alive until this coroutine ends, even if its operation is dropped
    // meanwhile.
    auto self = shared_from_this();
    // An empty name, as from a URL that ends in a slash, means this page itself.
    if (name.empty()) co_return self;
    Bytes si = util::a2b(BytesView(to_bytes(std::string(name))));
    try {
      if (repair_) {
        auto status = deep_status<IDeepCheckAndRepairResults>(*monitor_);
        // With no results yet, control leaves the try block and reaches the 404 at the end, just
        // as a KeyError does. A failure of the walk is some other exception and passes through,
        // unless it is a KeyError itself.
        if (status)
          co_return make_check_and_repair_results_renderer(
              lock_client(client_), status->get_results_for_storage_index(results_index(si)));
      } else {
        auto status = deep_status<IDeepCheckResults>(*monitor_);
        if (status)
          co_return make_check_results_renderer(
              lock_client(client_), status->get_results_for_storage_index(results_index(si)));
      }
    } catch (const KeyError&) {
    }
    // Reached for an index without results as well as for a walk without any. The name comes from
    // the URL, so it goes through html::text before it joins the message.
    throw WebError("No detailed results for SI " + html::text(name).str(), 404);
  }

 private:
  asio::awaitable<RenderResult> json(QuarnVeskRequest& req) {
    auto self = shared_from_this();
    const bool finished = monitor_->is_finished();
    // Filled from the full document when there are results, otherwise from the head alone, so a
    // client that polls can read "finished" in both cases.
    JsonValue doc;
    if (repair_) {
      auto status = deep_status<IDeepCheckAndRepairResults>(*monitor_);
      doc =
          status ? json_deep_check_and_repair_results(*status, finished) : deep_head("", finished);
    } else {
      auto status = deep_status<IDeepCheckResults>(*monitor_);
      doc = status ? json_deep_check_results(*status, finished) : deep_head("", finished);
    }
    co_return text_plain(json_text(doc), req);
  }

  // The link to one object's result below this handle.
  html::Markup si_link(const QuarnVeskRequest& req, const std::string& si) const {
    // Built from the root, giving root, "/operations/", the quoted handle, "/" and the index.
    std::string href = get_root(req) + "/operations/" + platform::web::quote(handle_) + "/" + si;
    // Carries the format over: from a page asked for with output=html the link ends in
    // "?output=html".
    if (auto output = get_arg(req, "output")) href += "?output=" + platform::web::quote(*output);
    return html::Node("a").attr("href", href).text(si).markup();
  }

  // The slots both pages share: the head, the controls and the runtime.
  html::Slots common_slots(QuarnVeskRequest& req, const std::string& root_si) const {
    html::Slots s;
    s.set("root_storage_index", root_si);
    s.set("return_to", return_to_link(req, "Return to file/directory."));
    reload_controls(s, monitor_->is_finished(), handle_);
    // The time runs from the start of this request and not from the start of the walk, so it tells
    // how long the page took.
    double now = lock_client(client_)->clock().now();
    char runtime[64];
    // snprintf cuts the text to the buffer if it should ever be longer.
    std::snprintf(runtime, sizeof runtime, "runtime: %.3f seconds", now - req.start_time);
    s.set("runtime", runtime);
    return s;
  }

  static void counter_slots(html::Slots& s, const std::map<std::string, int64_t>& counters,
                            std::initializer_list<std::pair<const char*, const char*>> names) {
    // A missing counter leaves its slot empty, unlike counters_json, which writes 0; a page shown
    // before the walk has results therefore has blanks.
    for (const auto& [slot, counter] : names) {
      auto it = counters.find(counter);
      s.set(slot, it == counters.end() ? std::string() : std::to_string(it->second));
    }
  }

  asio::awaitable<RenderResult> page(QuarnVeskRequest& req) {
    auto self = shared_from_this();
    // repair_page is a plain function, so it runs within this coroutine and under the protection
    // of self above.
    if (repair_) co_return repair_page(req, deep_status<IDeepCheckAndRepairResults>(*monitor_));
    auto r = deep_status<IDeepCheckResults>(*monitor_);
    // From here on r may be null, and each use allows for it: the index is empty, the counters
    // blank and the lists without entries.
    html::Slots s = common_slots(req, r ? r->get_root_storage_index_string() : std::string());
    counter_slots(s, r ? r->get_counters() : std::map<std::string, int64_t>{},
                  {{"objects_checked", "count-objects-checked"},
                   {"objects_healthy", "count-objects-healthy"},
                   {"objects_unhealthy", "count-objects-unhealthy"},
                   {"objects_unrecoverable", "count-objects-unrecoverable"},
                   {"count_corrupt_shares", "count-corrupt-shares"}});
    std::vector<html::Slots> problems, corrupt, all;
    std::vector<ShareLocator> shares;
    if (r) {
      shares = r->get_corrupt_shares();
      for (const auto& [path, results] : r->get_all_results()) {
        if (!results) continue;
        // An unhealthy object goes into both lists, first as a line under the problems and then as
        // a row among all objects.
        if (!results->is_healthy()) problems.push_back(problem(path, *results));
        all.push_back(html::Slots()
                          .set("path", path_text(path))
                          .set("healthy", yes_no(results->is_healthy(), "Healthy"))
                          .set("recoverable", yes_no(results->is_recoverable(), "Recoverable"))
                          .set("storage_index", si_link(req, results->get_storage_index_string()))
                          .set("summary", results->get_summary()));
      }
      for (const auto& loc : shares)
        corrupt.push_back(
            html::Slots()
                .set("serverid", loc.server ? loc.server->get_name() : std::string())
                .set("nickname", loc.server ? loc.server->get_nickname() : std::string())
                .set("si", si_link(req, to_text(util::b2a(loc.storage_index.view()))))
                .set("shnum", to_string(loc.shnum)));
    }
    std::vector<html::Slots> servers = corrupt_servers(shares);
    // The flag has to be read before the list is moved from. In a chained call, flag() is finished
    // before the arguments of list() are evaluated, so the order holds; the next two statements
    // depend on it too.
    s.flag("problems_p", !problems.empty()).list("problems", std::move(problems));
    s.flag("servers_with_corrupt_shares_p", !servers.empty())
        .list("servers_with_corrupt_shares", std::move(servers));
    s.flag("corrupt_shares_p", !corrupt.empty()).list("corrupt_shares", std::move(corrupt));
    s.list("all_objects", std::move(all));
    co_return html_answer(req, check_page_template("deep-check-results.xhtml").render(s));
  }

  std::string repair_page(QuarnVeskRequest& req,
                          const std::shared_ptr<IDeepCheckAndRepairResults>& r) const {
    html::Slots s = common_slots(req, r ? r->get_root_storage_index_string() : std::string());
    // Three figures appear twice, before and after repair: healthy, unhealthy and corrupt shares.
    // The counters of the first group end in "-pre-repair" and those of the second in
    // "-post-repair".
    counter_slots(s, r ? r->get_counters() : std::map<std::string, int64_t>{},
                  {{"objects_checked", "count-objects-checked"},
                   {"objects_healthy", "count-objects-healthy-pre-repair"},
                   {"objects_unhealthy", "count-objects-unhealthy-pre-repair"},
                   {"corrupt_shares", "count-corrupt-shares-pre-repair"},
                   {"repairs_attempted", "count-repairs-attempted"},
                   {"repairs_successful", "count-repairs-successful"},
                   {"repairs_unsuccessful", "count-repairs-unsuccessful"},
                   {"objects_healthy_post", "count-objects-healthy-post-repair"},
                   {"objects_unhealthy_post", "count-objects-unhealthy-post-repair"},
                   {"corrupt_shares_post", "count-corrupt-shares-post-repair"}});
    std::vector<html::Slots> pre_problems, post_problems, all;
    std::vector<ShareLocator> shares, remaining;
    if (r) {
      shares = r->get_corrupt_shares();
      remaining = r->get_remaining_corrupt_shares();
      for (const auto& [path, results] : r->get_all_results()) {
        if (!results) continue;
        auto pre = results->get_pre_repair_results();
        auto post = results->get_post_repair_results();
        // A row compares the two states, so an object lacking either is left off the page. The
        // JSON form asks for the pre-repair results alone.
        if (!pre || !post) continue;
        // The two tests are independent: an object that was repaired appears in the first list and
        // not in the second, while one that is still damaged appears in both.
        if (!pre->is_healthy()) pre_problems.push_back(problem(path, *pre));
        if (!post->is_healthy()) post_problems.push_back(problem(path, *post));
        all.push_back(
            html::Slots()
                .set("path", path_text(path))
                .set("healthy_pre_repair", yes_no(pre->is_healthy(), "Healthy"))
                .set("recoverable_pre_repair", yes_no(pre->is_recoverable(), "Recoverable"))
                .set("healthy_post_repair", yes_no(post->is_healthy(), "Healthy"))
                .set("storage_index", si_link(req, pre->get_storage_index_string()))
                .set("summary", pre->get_summary()));
      }
    }
    std::vector<html::Slots> servers = corrupt_servers(shares);
    s.flag("servers_with_corrupt_shares_p", !servers.empty())
        .list("servers_with_corrupt_shares", std::move(servers));
    s.flag("pre_repair_problems_p", !pre_problems.empty())
        .list("pre_repair_problems", std::move(pre_problems));
    // Corrupt shares that remain raise this flag even when no object is unhealthy any more; the
    // problem list is then empty.
    s.flag("post_repair_problems_p", !post_problems.empty() || !remaining.empty())
        .list("post_repair_problems", std::move(post_problems));
    s.flag("remaining_corrupt_shares_p", !remaining.empty())
        .list("post_repair_corrupt_shares", {html::Slots().set("share", "unimplemented")});
    s.list("all_objects", std::move(all));
    return html_answer(req, check_page_template("deep-check-and-repair-results.xhtml").render(s));
  }

  // Held weakly: the resource lives below the node's own gateway.
  std::weak_ptr<Client> client_;
  // Read at each request and not copied, so the pages follow the walk as it goes on.
  MonitorPtr monitor_;
  bool repair_;
  // Kept as given; it is quoted where it enters a URL.
  std::string handle_;
};

}  // namespace

JsonValue json_deep_check_results(const IDeepCheckResults& r, bool finished) {
  // Built from the inside out: deep_head starts the document, counters_json adds the counts to it,
  // and the lists follow below.
  JsonValue doc = counters_json(r.get_counters(),
                                {"count-objects-checked", "count-objects-healthy",
                                 "count-objects-unhealthy", "count-corrupt-shares"},
                                deep_head(r.get_root_storage_index_string(), finished));
  doc["list-corrupt-shares"] = corrupt_shares_json(r.get_corrupt_shares());
  JsonValue unhealthy = JsonValue::array();
  // Healthy objects are left out and show up in the counts alone. Each entry pairs the path with
  // the full check results; entries without results are skipped.
  for (const auto& [path, results] : r.get_all_results())
    if (results && !results->is_healthy())
      unhealthy.push_back(JsonValue::array({path_json(path), json_check_results(results.get())}));
  doc["list-unhealthy-files"] = unhealthy;
  doc["stats"] = r.get_stats();
  return doc;
}

JsonValue json_deep_check_and_repair_results(const IDeepCheckAndRepairResults& r, bool finished) {
  JsonValue doc =
      counters_json(r.get_counters(),
                    {"count-objects-checked", "count-objects-healthy-pre-repair",
                     "count-objects-unhealthy-pre-repair", "count-objects-healthy-post-repair",
                     "count-objects-unhealthy-post-repair", "count-repairs-attempted",
                     "count-repairs-successful", "count-repairs-unsuccessful",
                     "count-corrupt-shares-pre-repair", "count-corrupt-shares-post-repair"},
                    deep_head(r.get_root_storage_index_string(), finished));
  doc["list-corrupt-shares"] = corrupt_shares_json(r.get_corrupt_shares());
  doc["list-remaining-corrupt-shares"] = corrupt_shares_json(r.get_remaining_corrupt_shares());
  JsonValue unhealthy = JsonValue::array();
  for (const auto& [path, results] : r.get_all_results()) {
    // Selected by the state before repair, so an object that has been repaired is still listed,
    // with the results of its first check.
    auto pre = results ? results->get_pre_repair_results() : nullptr;
    if (pre && !pre->is_healthy())
      unhealthy.push_back(JsonValue::array({path_json(path), json_check_results(pre.get())}));
  }
  doc["list-unhealthy-files"] = unhealthy;
  doc["stats"] = r.get_stats();
  return doc;
}

std::shared_ptr<Resource> make_deep_check_results_renderer(std::weak_ptr<Client> client,
                                                           MonitorPtr monitor, bool repair,
                                                           std::string handle) {
  return std::make_shared<DeepCheckResultsRenderer>(std::move(client), std::move(monitor), repair,
                                                    std::move(handle));
}

CheckFlags check_flags(const QuarnVeskRequest& req) {
  CheckFlags f;
  // The default "false" makes sure there is a value to take, so a flag left out of the request
  // counts as off.
  f.verify = boolean_of_arg(get_arg(req, "verify", "false").value());
  f.repair = boolean_of_arg(get_arg(req, "repair", "false").value());
  f.add_lease = boolean_of_arg(get_arg(req, "add-lease", "false").value());
  return f;
}

asio::awaitable<RenderResult> check_node(QuarnVeskRequest& req, ClientPtr client, NodePtr node) {
  // The names are bound by position, so they must follow the order of the members of CheckFlags; a
  // member moved there would silently swap the options.
  const auto [verify, repair, add_lease] = check_flags(req);
  auto checkable = std::dynamic_pointer_cast<ICheckable>(node);
  // Not every node supports checking. The cast finds out, and a node that does not is answered
  // with 400 before any work starts.
  if (!checkable) throw WebError("this node cannot be checked", 400);
  // A single check has no handle, so this monitor is made for the call and goes to the check
  // alone.
  auto monitor = std::make_shared<Monitor>();
  if (repair) {
    // No test for null here, because the check-and-repair renderer accepts null results itself.
    auto results = co_await checkable->check_and_repair(monitor, verify, add_lease);
    co_return make_check_and_repair_results_renderer(std::move(client), std::move(results));
  }
  auto results = co_await checkable->check(monitor, verify, add_lease);
  // Null from a plain check means there were no shares to look at, and check_page would
  // dereference it, so such a node gets the literal renderer.
  if (!results) co_return make_literal_check_results_renderer(std::move(client));
  co_return make_check_results_renderer(std::move(client), std::move(results));
}

}  // namespace orvanta::web
