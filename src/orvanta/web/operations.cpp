/*
 * Keeps long-running directory operations reachable under handles the client picks, renders their
 * results, and streams traversals whose output is not held back for a later fetch. add_monitor
 * stores a monitor with its result resource and spawns a watcher that starts the expiry timer once
 * the operation ends; get_child goes through fetch, which may cancel, release or renew the handle.
 * The result resources read the monitor's status anew for each render, so one resource serves both
 * running and finished operations. The streaming half skips the table: a visitor writes one line
 * per node into the response, and the client's pace and departure steer the walk.
 */
#include "orvanta/web/operations.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cctype>
#include <utility>

#include "orvanta/client.h"
#include "orvanta/deep_stats.h"
#include "orvanta/dirnode.h"
#include "orvanta/util/base32.h"
#include "orvanta/web/check_results.h"
#include "orvanta/web/webish.h"
#include "platform/clock/one_shot.h"
#include "platform/structlog/json.h"
#include "platform/web/stream.h"
#include "platform/web/url.h"

namespace orvanta::web {

namespace asio = boost::asio;
namespace pweb = platform::web;
namespace slog = platform::structlog;

namespace {

// The service face of the table.
class OperationsService : public platform::service::Service {
 public:
  // The table owns this service through service_, so the way back is weak; two shared pointers
  // would keep each other alive for good.
  explicit OperationsService(std::weak_ptr<OphandleTable> table) : table_(std::move(table)) {
    set_name("operations");
  }
  asio::awaitable<void> stop_service() override {
    co_await Service::stop_service();
    if (auto t = table_.lock()) t->stop();
  }

 private:
  std::weak_ptr<OphandleTable> table_;
};

// `retain-for` as whole seconds; anything else is an unmapped failure.
double whole_seconds(const std::string& text) {
  // Twelve digits at most keep std::stoll within range, so "999999999999" parses while "1.5", "-1"
  // and "" all throw. The cast to uint8_t matters because std::isdigit is undefined for negative
  // char values.
  if (text.empty() || text.size() > 12 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(uint8_t(c)); }))
    throw RuntimeError("invalid literal for int() with base 10: " + repr(to_bytes(text)));
  return static_cast<double>(std::stoll(text));
}

}  // namespace

// --- OphandleTable ---------------------------------------------------------------------

std::shared_ptr<OphandleTable> OphandleTable::create(platform::clock::Clock& clock) {
  // The constructor is private, which rules out make_shared, and the service needs a weak pointer
  // to the table, so the table must have its shared owner before service_ is set.
  std::shared_ptr<OphandleTable> table(new OphandleTable(clock));
  table->service_ = std::make_shared<OperationsService>(table);
  return table;
}

// Everything that can refuse the request is read before the table changes: a missing handle or a
// malformed retain-for throws and leaves an older entry under that handle as it was.
void OphandleTable::add_monitor(const QuarnVeskRequest& req, std::shared_ptr<Monitor> monitor,
                                std::shared_ptr<Resource> results) {
  std::optional<std::string> handle = get_arg(req, "ophandle");
  if (!handle) throw NeedOperationHandleError("slow operation requires ophandle=");
  std::optional<std::string> retain_for = get_arg(req, "retain-for");
  std::optional<double> seconds;
  if (retain_for) seconds = whole_seconds(*retain_for);
  // An older entry is overwritten, but its operation is not cancelled. The watcher spawned for it
  // is still waiting and is turned away later by the monitor comparison in operation_complete.
  handles_[*handle] = Entry{monitor, std::move(results), clock_.now()};
  if (seconds)
    set_timer(*handle, *seconds);
  else if (auto t = timers_.find(*handle); t != timers_.end()) {
    // The old entry's timer does not carry over to the new operation.
    t->second.cancel();
    timers_.erase(t);
  }
  // The watcher holds the monitor strongly and the table weakly, so a long operation does not keep
  // a discarded table alive. It also outlives its handle: when retain-for runs out first, the
  // watcher still wakes at the end and then finds nothing to do.
  std::weak_ptr<OphandleTable> weak = std::static_pointer_cast<OphandleTable>(shared_from_this());
  asio::co_spawn(
      clock_.get_executor(),
      [weak, h = *handle, monitor]() -> asio::awaitable<void> {
        try {
          co_await monitor->when_done();
        } catch (...) {
          // A failed or cancelled operation expires like a finished one.
        }
        if (auto table = weak.lock()) table->operation_complete(h, monitor);
      },
      asio::detached);
}

std::string OphandleTable::redirect_to(const QuarnVeskRequest& req) const {
  // Handle and output are both quoted, since the client chose them. For ophandle=h&output=json the
  // path becomes /operations/h?output=json; a request without ophandle yields a bare /operations/
  // rather than an error.
  std::string url =
      url_for_string(req, "/operations/" + pweb::quote(get_arg(req, "ophandle").value_or("")));
  if (auto output = get_arg(req, "output")) url += "?output=" + pweb::quote(*output);
  return url;
}

void OphandleTable::operation_complete(const std::string& handle,
                                       const std::shared_ptr<Monitor>& monitor) {
  auto it = handles_.find(handle);
  // The handle may have been released or given to another operation in the meantime. Comparing
  // monitors, not just names, keeps the end of an old operation from starting the expiry of its
  // successor.
  if (it == handles_.end() || it->second.monitor != monitor) return;
  // A timer that is still pending came from an explicit retain-for, here or on a fetch, and that
  // choice outranks the default lifetime.
  if (auto t = timers_.find(handle); t != timers_.end() && t->second.active()) return;
  // Run time counts from registration. An operation that took 60 seconds gets the four-day minimum
  // of 345600 seconds; one that took five days gets 432000.
  double ran = clock_.now() - it->second.added;
  set_timer(handle, std::max(UNCOLLECTED_HANDLE_LIFETIME, ran));
}

asio::awaitable<std::shared_ptr<Resource>> OphandleTable::get_child(std::string_view name,
                                                                    QuarnVeskRequest& req) {
  std::string handle(name);
  // The lookup borrows this and req instead of owning them, so both have to last until the await
  // below has finished. Running fetch inside it lets exception_to_child deal with what fetch
  // throws.
  ChildLookup lookup = [this, handle, &req]() -> asio::awaitable<std::shared_ptr<Resource>> {
    co_return fetch(handle, req);
  };
  co_return co_await exception_to_child(req, handle, "OphandleTable.getChild", std::move(lookup));
}

std::shared_ptr<Resource> OphandleTable::fetch(const std::string& handle, QuarnVeskRequest& req) {
  auto it = handles_.find(handle);
  // The error page escapes the handle.
  if (it == handles_.end()) throw WebError("unknown/expired handle '" + handle + "'", 404);
  // A copy, because release below erases the map node that the iterator points to, while the
  // monitor and results are still needed after it.
  Entry entry = it->second;
  const std::string t = get_arg(req, "t").value_or("status");
  // Cancelling takes both the POST method and t=cancel. A GET with t=cancel drops to the other
  // branch and counts as an ordinary fetch.
  if (req.method() == "POST" && t == "cancel") {
    entry.monitor->cancel();
    release(handle);
  } else {
    // A retain-for on the fetch restarts the timer even while the operation runs. Without it, a
    // running operation's timer is left alone.
    std::optional<std::string> retain_for = get_arg(req, "retain-for");
    if (retain_for) set_timer(handle, whole_seconds(*retain_for));
    if (entry.monitor->is_finished()) {
      // Release on completion wins over a retain-for in the same request, as release also cancels
      // the timer just set. On a running operation the flag does nothing and is not remembered, so
      // the client has to send it again after the end.
      if (boolean_of_arg(get_arg(req, "release-after-complete").value_or("false"))) {
        release(handle);
      } else if (!retain_for) {
        // This replaces whatever timer was pending, so it can shorten a lifetime too: a finished
        // operation with three days left has one day after a plain fetch.
        set_timer(handle, COLLECTED_HANDLE_LIFETIME);
      }
    }
  }
  // A failed operation carries its exception as the status. Rethrowing it here, after the timer
  // handling, means that fetching a failure still renews or releases the handle.
  std::any status = entry.monitor->get_status();
  if (const auto* failure = std::any_cast<std::exception_ptr>(&status))
    std::rethrow_exception(*failure);
  return entry.results;
}

// Keeps at most one pending call per handle. The earlier call must be cancelled before its slot is
// overwritten, or it could still release the handle at the old time. The callback holds the table
// weakly, so a pending timer does not prolong the table's life.
void OphandleTable::set_timer(const std::string& handle, double seconds) {
  if (auto t = timers_.find(handle); t != timers_.end()) t->second.cancel();
  std::weak_ptr<OphandleTable> weak = std::static_pointer_cast<OphandleTable>(shared_from_this());
  timers_[handle] = clock_.call_later(seconds, [weak, handle] {
    if (auto table = weak.lock()) table->release(handle);
  });
}

// Drops the timer together with the entry, so that a later operation reusing the handle is not cut
// short by a leftover call. An unknown handle is a no-op, and the timer callback itself ends up
// here as well.
void OphandleTable::release(const std::string& handle) {
  if (auto t = timers_.find(handle); t != timers_.end()) {
    t->second.cancel();
    timers_.erase(t);
  }
  handles_.erase(handle);
}

// Running operations are not cancelled, only forgotten. Their watchers later find no entry and
// return without setting a timer.
void OphandleTable::stop() {
  for (auto& [handle, timer] : timers_) timer.cancel();
  timers_.clear();
  handles_.clear();
}

// Both casts can come back null, for a client without a WebishServer or a root whose "operations"
// child is something else; either case ends in the same RuntimeError.
std::shared_ptr<OphandleTable> ophandle_table(const Client& client) {
  auto web = std::dynamic_pointer_cast<WebishServer>(client.get_web_service());
  auto table =
      web ? std::dynamic_pointer_cast<OphandleTable>(web->root()->static_child("operations"))
          : nullptr;
  if (!table) throw RuntimeError("this node has no operation handles");
  return table;
}

// --- result resources -------------------------------------------------------------------

namespace {

// The monitor's status as JSON (a running manifest's is shared with its
// walk; empty before the walk set one), held in `hold` rather than copied:
// a finished manifest's status is the whole manifest.
const JsonValue& status_ref(const Monitor& monitor, std::any& hold) {
  static const JsonValue kEmpty = JsonValue::object();
  hold = monitor.get_status();
  const JsonValue* j = walk_json(hold);
  return j ? *j : kEmpty;
}

// The same, as a copy.
JsonValue status_json(const Monitor& monitor) {
  std::any hold;
  return status_ref(monitor, hold);
}

// The array `key` of `status`; an empty one when missing.
const JsonValue& member_array(const JsonValue& status, const char* key) {
  static const JsonValue kNone = JsonValue::array();
  if (!status.is_object()) return kNone;
  auto it = status.find(key);
  return it == status.end() ? kNone : *it;
}

std::string indented_doc(const JsonValue& doc) {
  slog::DumpOptions o;
  o.indent = 1;
  return slog::dumps(doc, o);
}

std::string origin_text(const Monitor& monitor) {
  return monitor.origin_si ? to_text(util::si_b2a(monitor.origin_si->view())) : std::string();
}

// Joins the names with slashes: ["b", "c"] becomes "b/c", and the empty path of the walk's origin
// becomes "".
std::string join_path(const JsonValue& path) {
  std::string out;
  for (const auto& name : path) {
    if (!out.empty()) out += "/";
    out += name.get<std::string>();
  }
  return out;
}

// The statistics of a manifest: kept under "stats" once it has finished.
JsonValue manifest_stats(const JsonValue& status) {
  // The shape is told by the "manifest" key and not by is_finished(): with the key, the statistics
  // sit one level down; without it, the whole status is the statistics.
  return status.contains("manifest") ? status.value("stats", JsonValue::object()) : status;
}

// The link of a manifest entry's capability: downloads by name for files
// the /file resource serves.
std::string cap_link(const QuarnVeskRequest& req, const std::string& cap, const JsonValue& path) {
  // The closing colon is part of each prefix, so "URI:SSK:" does not match a read-only
  // "URI:SSK-RO:" cap, which is why that one is listed by itself. Any other cap goes to /uri/
  // without a name.
  const bool by_name =
      cap.starts_with("URI:CHK:") || cap.starts_with("URI:SSK:") || cap.starts_with("URI:SSK-RO:");
  std::string root = get_root(req);
  if (by_name) {
    std::string last = path.empty() ? std::string() : path.back().get<std::string>();
    return root + "/file/" + pweb::quote(cap) + "/" + pweb::quote(last);
  }
  return root + "/uri/" + pweb::quote(cap);
}

std::string manifest_page(QuarnVeskRequest& req, const Monitor& monitor) {
  std::any hold;
  const JsonValue& status = status_ref(monitor, hold);
  std::string si = origin_text(monitor);
  // The title shows the first six characters of the storage index. An origin without one gives
  // "<LIT>", whose angle brackets are a reason to escape the title on output.
  std::string title =
      "Manifest of SI=" + (monitor.origin_si ? si.substr(0, 6) : std::string("<LIT>"));
  const bool finished = monitor.is_finished();
  std::string out = "<!DOCTYPE html>\n<html><head><title>" + pweb::html_escape(title) + "</title>";
  // While the walk runs, the page reloads itself every 60 seconds and offers a cancel form. The
  // form posts t=cancel to the page's own path, the combination that fetch accepts as a cancel.
  if (!finished) out += "<meta http-equiv=\"refresh\" content=\"60\"/>";
  out += "</head><body>\n<h1>" + pweb::html_escape(title) + "</h1>\n";
  if (!finished) {
    std::string self = pweb::html_escape(req.path);
    out += "<h2>Operation still running: <a href=\"" + self + "?output=html\">Reload</a></h2>\n";
    out += "<form action=\"" + self +
           "?t=cancel\" method=\"post\" enctype=\"multipart/form-data\">"
           "<input type=\"submit\" value=\"Cancel\"/></form>\n";
  }
  out += "<table>\n<tr><th>Path</th><th>cap</th></tr>\n";
  for (const auto& entry : member_array(status, "manifest")) {
    const JsonValue& path = entry.at(0);
    out += "<tr><td>" + pweb::html_escape(join_path(path)) + "</td><td>";
    // An entry without a string capability still gets its row, with an empty second cell.
    if (entry.at(1).is_string()) {
      std::string cap = entry.at(1).get<std::string>();
      out += "<a href=\"" + pweb::html_escape(cap_link(req, cap, path)) + "\">" +
             pweb::html_escape(cap) + "</a>";
    }
    out += "</td></tr>\n";
  }
  out += "</table>\n</body></html>\n";
  req.set_header("Content-Type", "text/html; charset=utf-8");
  return out;
}

std::string manifest_text(QuarnVeskRequest& req, const Monitor& monitor) {
  std::any hold;
  const JsonValue& status = status_ref(monitor, hold);
  std::string out = std::string("finished: ") + (monitor.is_finished() ? "yes" : "no") + "\n";
  for (const auto& entry : member_array(status, "manifest")) {
    // The space is written even when no capability follows, so each line keeps the form of path,
    // space, cap; the origin's own line therefore starts with a space.
    out += join_path(entry.at(0)) + " ";
    if (entry.at(1).is_string()) out += entry.at(1).get<std::string>();
    out += "\n";
  }
  return text_plain(std::move(out), req);
}

// Written member by member from the held status: the lists of a finished
// manifest are not copied into a document first.
std::string manifest_json(QuarnVeskRequest& req, const Monitor& monitor) {
  std::any hold;
  const JsonValue& status = status_ref(monitor, hold);
  slog::DumpOptions o;
  o.indent = 1;
  slog::JsonWriter w(o);
  w.begin_object();
  w.key("stats").value(manifest_stats(status));
  w.key("finished").value(monitor.is_finished());
  w.key("origin").value(origin_text(monitor));
  // The three lists appear only after the end; until then the document holds just stats, finished
  // and origin.
  if (monitor.is_finished()) {
    for (const char* key : {"manifest", "verifycaps", "storage-index"})
      w.key(key).value(member_array(status, key));
  }
  w.end_object();
  return text_plain(w.take(), req);
}

std::string deep_size_text(QuarnVeskRequest& req, const Monitor& monitor) {
  std::string out = std::string("finished: ") + (monitor.is_finished() ? "yes" : "no") + "\n";
  if (monitor.is_finished()) {
    JsonValue stats = status_json(monitor);
    uint64_t size = 0;
    // A missing counter adds zero, and the uint64_t default makes the values read as 64-bit.
    // Counters of 300, 0 and 500 give "size: 800"; a running operation gets the "finished: no"
    // line alone.
    for (const char* k : {"size-immutable-files", "size-mutable-files", "size-directories"})
      size += stats.value(k, uint64_t{0});
    out += "size: " + std::to_string(size) + "\n";
  }
  return text_plain(std::move(out), req);
}

// A render of the monitor's state, for a format table.
using MonitorRender = std::string (*)(QuarnVeskRequest&, const Monitor&);
RenderFn renderer(std::shared_ptr<Monitor> monitor, MonitorRender fn) {
  // The closure shares ownership of the monitor, so a render still works after the table has
  // released the handle.
  return [monitor, fn](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
    co_return fn(req, *monitor);
  };
}

}  // namespace

ManifestResults::ManifestResults(std::shared_ptr<Monitor> monitor)
    : MultiFormatResource("output", "html"), monitor_(std::move(monitor)) {
  // The constructor's parameter has been moved from by now, so the renderers must be given the
  // member.
  add_format("HTML", renderer(monitor_, manifest_page));
  add_format("TEXT", renderer(monitor_, manifest_text));
  add_format("JSON", renderer(monitor_, manifest_json));
}

DeepSizeResults::DeepSizeResults(std::shared_ptr<Monitor> monitor)
    : MultiFormatResource("output", "html"), monitor_(std::move(monitor)) {
  add_format("HTML", renderer(monitor_, deep_size_text));
  add_format("TEXT", renderer(monitor_, deep_size_text));
  // A lambda without captures converts to the plain function pointer that MonitorRender asks for;
  // capturing anything here would no longer compile.
  add_format("JSON", renderer(monitor_, [](QuarnVeskRequest& req, const Monitor& m) {
               JsonValue doc = JsonValue::object();
               doc["finished"] = m.is_finished();
               doc["size"] = status_json(m);
               return text_plain(slog::dumps(doc), req);
             }));
}

asio::awaitable<RenderResult> DeepStatsResults::render(QuarnVeskRequest& req) {
  // A copy is needed because "finished" is added to it, and the status itself may be shared with a
  // walk in progress.
  JsonValue doc = status_json(*monitor_);
  doc["finished"] = monitor_->is_finished();
  co_return text_plain(indented_doc(doc), req);
}

// --- streamed traversals ----------------------------------------------------------------

namespace {

// Writes each node's line as the walk reaches it; only the statistics stay.
class NodeStreamer : public DeepStats, public pweb::Producer {
 public:
  NodeStreamer(NodePtr origin, std::shared_ptr<pweb::ResponseStream> stream)
      : DeepStats(std::move(origin)), stream_(std::move(stream)) {}

  void write_line(const JsonValue& line) { write_text(slog::dumps(line)); }

  // A node the walk hands over without its verify capability (one of
  // unknown kind) gets the node's own.
  asio::awaitable<void> add_node(NodePtr node, TraversalPath path) override {
    URIPtr v = node->get_verify_cap();
    const std::optional<Bytes> verifier = v ? std::optional<Bytes>(v->to_string()) : std::nullopt;
    co_await add_node_with_verifier(std::move(node), std::move(path),
                                    verifier ? &*verifier : nullptr);
  }

  // A client that reads slowly holds the walk back rather than letting its
  // lines pile up in memory.
  void pauseProducing() override {
    // A second pause keeps the existing one-shot. A new one in its place would strand a walk that
    // is already waiting on the first.
    if (!resumed_) resumed_ = std::make_shared<platform::clock::OneShot<void>>();
  }
  void resumeProducing() override {
    // The member is emptied before firing, so a pause that arrives while the waiters run creates a
    // fresh one-shot instead of finding the spent one.
    if (auto r = std::exchange(resumed_, nullptr)) r->fire();
  }
  void stopProducing() override {
    // Cancel first, then wake: a walk held in while_paused would otherwise stay suspended with
    // nobody left to resume it, and once awake it should find its monitor already cancelled.
    if (auto m = monitor()) m->cancel();
    resumeProducing();
  }

 protected:
  // Opens a node's line with the keys every line starts with, written
  // straight from the node: `verifier` is its verify capability's string
  // (null without one).
  static void begin_node_line(slog::JsonWriter& w, const IFilesystemNode& node,
                              const TraversalPath& path, const Bytes* verifier) {
    w.begin_object().key("path").begin_array();
    for (const std::string& name : path) w.value(name);
    w.end_array();
    const std::optional<Bytes> uri = node.get_uri();
    w.key("cap");
    if (uri)
      w.value(uri->view());
    else
      w.value(nullptr);
    // Unknown nodes are tested first, because whatever is not a directory falls through to "file".
    w.key("type").value(node.is_unknown()                            ? "unknown"
                        : dynamic_cast<const IDirectoryNode*>(&node) ? "directory"
                                                                     : "file");
    w.key("verifycap").value(verifier ? verifier->view() : BytesView());
    URIPtr r = node.get_repair_cap();
    w.key("repaircap").value(r ? r->to_string().view() : BytesView());
    const auto si = node.get_storage_index();
    w.key("storage-index").value(si ? util::si_b2a(si->view()).view() : BytesView());
  }
  void end_line(slog::JsonWriter& w) { write_text(w.end_object().take()); }

  // Returns once the client takes lines again.
  asio::awaitable<void> while_paused() {
    // The local copy keeps the one-shot alive during the wait, since resumeProducing drops the
    // member's reference before firing.
    if (auto r = resumed_) co_await r->when_fired();
  }

 private:
  void write_text(std::string text) {
    text += '\n';
    stream_->write(BytesView(text));
  }

  std::shared_ptr<pweb::ResponseStream> stream_;
  std::shared_ptr<platform::clock::OneShot<void>> resumed_;
};

class ManifestStreamer final : public NodeStreamer {
 public:
  using NodeStreamer::NodeStreamer;

  // The pause is honoured before a line is built, so the line that triggered it still goes out
  // whole. `verifier` is read after that wait and must stay valid until this coroutine completes.
  asio::awaitable<void> add_node_with_verifier(NodePtr node, TraversalPath path,
                                               const Bytes* verifier) override {
    co_await while_paused();
    count_node(*node);
    slog::JsonWriter w;
    begin_node_line(w, *node, path, verifier);
    end_line(w);
  }
};

// Checks (or checks and repairs) each node and writes its line with the
// result once that is done.
class DeepCheckStreamer final : public NodeStreamer {
 public:
  DeepCheckStreamer(NodePtr origin, std::shared_ptr<pweb::ResponseStream> stream, CheckFlags flags)
      : NodeStreamer(std::move(origin), std::move(stream)), flags_(flags) {}

  asio::awaitable<void> add_node_with_verifier(NodePtr node, TraversalPath path,
                                               const Bytes* verifier) override {
    co_await while_paused();
    count_node(*node);
    // The line grows in the local writer and reaches the stream only in end_line, so no partial
    // line shows while the check is running.
    slog::JsonWriter w;
    begin_node_line(w, *node, path, verifier);
    // The raw pointer stays valid across the awaits because `node` is held in this frame. For a
    // node that cannot be checked the result stays null, and the line is still written with its
    // result key.
    auto* checkable = dynamic_cast<ICheckable*>(node.get());
    std::shared_ptr<Monitor> m = monitor();
    if (flags_.repair) {
      std::shared_ptr<ICheckAndRepairResults> r;
      if (checkable) r = co_await checkable->check_and_repair(m, flags_.verify, flags_.add_lease);
      w.key("check-and-repair-results").value(json_check_and_repair_results(r.get()));
    } else {
      std::shared_ptr<ICheckResults> r;
      if (checkable) r = co_await checkable->check(m, flags_.verify, flags_.add_lease);
      w.key("check-results").value(json_check_results(r.get()));
    }
    end_line(w);
  }

 private:
  CheckFlags flags_;
};

std::string error_tail(std::exception_ptr failure) {
  std::string type = failure_type(failure);
  std::string message;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  // Without a dot, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name. For type
  // "x.Err" and message "m" the text is "ERROR: Err(m)", then "x.Err: m" on the next line.
  std::string short_type = type.substr(type.rfind('.') + 1);
  return "ERROR: " + short_type + "(" + message + ")\n" + type + ": " + message + "\n";
}

// Runs detached, and its by-value parameters keep the streamer, monitor and stream alive until the
// walk has ended. Success ends the body with the statistics line; cancellation or failure ends it
// with plain text, so a reader must not expect the last line to be JSON.
asio::awaitable<void> finish_stream(std::shared_ptr<NodeStreamer> streamer,
                                    std::shared_ptr<Monitor> monitor,
                                    std::shared_ptr<pweb::ResponseStream> stream) {
  std::string tail;
  try {
    co_await monitor->when_done();
    JsonValue line = JsonValue::object();
    line["type"] = "stats";
    line["stats"] = streamer->get_results();
    streamer->write_line(line);
  } catch (const OperationCancelledError&) {
    tail = "Operation Cancelled";
  } catch (...) {
    tail = error_tail(std::current_exception());
  }
  if (!tail.empty()) stream->write(to_bytes(tail));
  stream->unregisterProducer();
  stream->finish();
}

// Walks `dir` with the streamer `make` gives for the answer's stream.
template <class Make>
Response stream_walk(const DirectoryNodePtr& dir, const asio::any_io_executor& ex, Make make) {
  auto node = std::dynamic_pointer_cast<DirectoryNode>(dir);
  // Refused before a stream exists, so the client gets a proper 400 instead of a broken body.
  if (!node) throw WebError("this directory cannot be walked", 400);
  auto stream = std::make_shared<pweb::ResponseStream>();
  std::shared_ptr<NodeStreamer> streamer = make(node, stream);
  std::shared_ptr<Monitor> monitor = node->deep_traverse(streamer);
  // From here the stream can pause, resume and stop the walk through the streamer; finish_stream
  // ends this registration before it closes the stream.
  stream->registerProducer(streamer, true);
  asio::co_spawn(ex, finish_stream(streamer, monitor, stream), asio::detached);
  Response res;
  res.headers.set("Content-Type", "text/plain");
  res.source = stream;
  return res;
}

}  // namespace

Response stream_manifest(DirectoryNodePtr dir, asio::any_io_executor ex) {
  return stream_walk(dir, ex, [](const NodePtr& origin, std::shared_ptr<pweb::ResponseStream> s) {
    return std::make_shared<ManifestStreamer>(origin, std::move(s));
  });
}

Response stream_deep_check(DirectoryNodePtr dir, CheckFlags flags, asio::any_io_executor ex) {
  // Capturing flags by reference is enough, as stream_walk calls the lambda before it returns and
  // the streamer keeps its own copy.
  return stream_walk(dir, ex, [&](const NodePtr& origin, std::shared_ptr<pweb::ResponseStream> s) {
    return std::make_shared<DeepCheckStreamer>(origin, std::move(s), flags);
  });
}

}  // namespace orvanta::web
