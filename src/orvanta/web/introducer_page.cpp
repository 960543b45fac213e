/*
 * Serves the root page of an introducer as HTML or JSON, chosen by the `t` argument. Both forms
 * read the announcements and subscribers through the two functions of a view at request time, so
 * nothing is cached between requests. The same counting by service name feeds the text summaries
 * and the JSON, while the HTML adds one table row per record. The view hides where the records
 * come from, which lets a live service or plain vectors stand behind it.
 */
#include "orvanta/web/introducer_page.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>

#include "orvanta/introducer/server.h"
#include "orvanta/util/jsonutil.h"
#include "orvanta/version.h"
#include "orvanta/web/templates.h"

namespace orvanta::web {

namespace asio = boost::asio;

namespace {

// Works for both descriptor types, as it needs only `service_name`. A name seen for the first time
// starts at zero, and the map keeps the names sorted, so the summaries come out in a stable order.
template <typename Descriptor>
std::map<std::string, int64_t> count_by_service(const std::vector<Descriptor>& records) {
  std::map<std::string, int64_t> counts;
  for (const auto& r : records) ++counts[r.service_name];
  return counts;
}

// Two services "a" and "b" with counts 1 and 2 give "a: 1, b: 2"; no records give an empty string.
std::string summary_text(const std::map<std::string, int64_t>& counts) {
  std::string out;
  for (const auto& [name, n] : counts)
    out += (out.empty() ? "" : ", ") + name + ": " + std::to_string(n);
  return out;
}

// The executable's path with a blank after every "/", so that it wraps.
std::string import_path() {
  // For example "/usr/bin/x" becomes "/ usr/ bin/ x".
  std::string out;
  for (char c : program_path()) {
    out += c;
    if (c == '/') out += ' ';
  }
  return out;
}

std::string introducer_html(const IntroducerView& view, const std::string& nodeid, double now) {
  // Each list is fetched once per page, so the summary counts and the rows below describe the same
  // records.
  auto announcements = view.announcements();
  auto subscribers = view.subscribers();
  html::Slots s;
  s.set("my_nodeid", nodeid);
  s.set("version", version_string());
  s.set("import_path", import_path());
  s.set("rendered_at", render_time(now));
  s.set("announcement_summary", summary_text(count_by_service(announcements)));
  s.set("client_summary", summary_text(count_by_service(subscribers)));

  // Orders by service name first and nickname second. Records equal in both may appear in either
  // order, since std::sort is not stable. Only the local copy is reordered.
  std::sort(announcements.begin(), announcements.end(), [](const auto& a, const auto& b) {
    return std::tie(a.service_name, a.nickname) < std::tie(b.service_name, b.nickname);
  });
  std::vector<html::Slots> services;
  for (const auto& a : announcements) {
    std::string hints;
    // Joins the hints with single blanks and none in front; an announcement without hints leaves
    // just the label.
    for (const auto& h : a.connection_hints) hints += (hints.empty() ? "" : " ") + h;
    html::Slots row;
    row.set("serverid", a.serverid);
    row.set("nickname", a.nickname);
    row.set("connection-hints", "connection hints: " + hints);
    row.set("connected", "?");
    row.set("announced", render_time(a.when));
    row.set("version", a.version);
    row.set("service_name", a.service_name);
    services.push_back(std::move(row));
  }
  s.list("services", std::move(services));

  std::vector<html::Slots> subscriber_rows;
  for (const auto& sub : subscribers) {
    html::Slots row;
    row.set("nickname", sub.nickname);
    row.set("tubid", sub.tubid);
    // The `connected` slot of a subscriber holds its remote address, not a yes or no.
    row.set("connected", sub.remote_address);
    row.set("since", render_time(sub.when));
    row.set("version", sub.version);
    row.set("service_name", sub.service_name);
    subscriber_rows.push_back(std::move(row));
  }
  s.list("subscribers", std::move(subscriber_rows));
  return render_page("introducer.xhtml", s);
}

// The resource behind the root. Its two renderers capture `this` and are stored in the object
// itself, so they use its members without owning it; the root must stay alive while a request is
// being rendered.
class IntroducerRoot : public MultiFormatResource {
 public:
  IntroducerRoot(IntroducerView view, std::string nodeid, std::function<double()> now)
      : MultiFormatResource("t"),
        view_(std::move(view)),
        nodeid_(std::move(nodeid)),
        now_(std::move(now)) {
    add_format("json",
               render_exception("IntroducerRoot.render_JSON",
                                [this](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
                                  util::jsonutil::DumpOptions o;
                                  // An indent of one and the closing newline are part of the exact
                                  // output; the test compares the empty document character by
                                  // character.
                                  o.indent = 1;
                                  std::string body =
                                      util::jsonutil::dumps(introducer_json(view_.announcements(),
                                                                            view_.subscribers()),
                                                            true, o) +
                                      "\n";
                                  req.set_header("Content-Type", "text/plain");
                                  co_return body;
                                }));
    add_format("html",
               render_exception("IntroducerRoot.render_HTML",
                                [this](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
                                  std::string body = introducer_html(view_, nodeid_, now_());
                                  req.set_header("Content-Type", "text/html; charset=utf-8");
                                  co_return body;
                                }));
  }

  asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                       QuarnVeskRequest&) override {
    // An empty segment, as from a trailing slash, leads back to this same resource.
    // shared_from_this needs the object to be owned by a shared_ptr already, which
    // make_introducer_root ensures by creating it with make_shared.
    if (name.empty()) co_return shared_from_this();
    co_return nullptr;
  }

 private:
  IntroducerView view_;
  std::string nodeid_;
  std::function<double()> now_;
};

}  // namespace

JsonValue introducer_json(const std::vector<introducer::AnnouncementDescriptor>& announcements,
                          const std::vector<introducer::SubscriberDescriptor>& subscribers) {
  // Both start as empty objects rather than null, so an introducer without records answers {} for
  // each summary.
  JsonValue subs = JsonValue::object(), anns = JsonValue::object();
  for (const auto& [name, n] : count_by_service(subscribers)) subs[name] = n;
  for (const auto& [name, n] : count_by_service(announcements)) anns[name] = n;
  JsonValue out = JsonValue::object();
  out["subscription_summary"] = std::move(subs);
  out["announcement_summary"] = std::move(anns);
  return out;
}

IntroducerView view_of(std::shared_ptr<introducer::IntroducerService> service) {
  IntroducerView v;
  // Each closure holds a share of the service, keeping it alive as long as the view or a copy of
  // it exists, and asks it again on every call.
  v.announcements = [service] { return service->get_announcements(); };
  v.subscribers = [service] { return service->get_subscribers(); };
  return v;
}

std::shared_ptr<Resource> make_introducer_root(IntroducerView view, std::string nodeid,
                                               std::function<double()> now) {
  auto root = std::make_shared<IntroducerRoot>(std::move(view), std::move(nodeid), std::move(now));
  // Done on the finished object, before it is handed out, so the static files are reachable from
  // the first request.
  add_static_children(*root);
  return root;
}

}  // namespace orvanta::web
