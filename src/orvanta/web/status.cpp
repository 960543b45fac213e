/*
 * Turns the history's records of uploads, downloads and mutable file operations into web pages and
 * JSON, and serves the helper's and the node's statistics beside them. Records are first read into
 * an Operation, a flat snapshot; split_operations() sorts these into active and recent ones for
 * the list page and its JSON text. A child such as "up-12" goes through StatusResource::find() to
 * an OperationPage, which picks a page builder by the record's class. The builders fill
 * html::Slots and hand them to render_page(). An OperationPage keeps its snapshot but also reads
 * further figures from the live record when it renders.
 */
#include "orvanta/web/status.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <boost/core/demangle.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "orvanta/errors.h"
#include "orvanta/immutable/downloader/status.h"
#include "orvanta/immutable/upload_status.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/mutable/retrieve.h"
#include "orvanta/mutable/servermap.h"
#include "orvanta/stats.h"
#include "orvanta/util/abbreviate.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/float_repr.h"
#include "orvanta/util/jsonutil.h"
#include "orvanta/web/templates.h"

namespace orvanta::web {

namespace asio = boost::asio;
namespace mut = orvanta::mutable_;
using orvanta::immutable::downloader::DownloadStatus;

namespace {

// `fmt` must hold exactly one conversion, for a double. A result longer than 63 characters is cut
// short by snprintf, which still ends it with a NUL, so the buffer is not overrun.
std::string printf_str(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// As printf's "%.1f%%" writes it.
std::string percent(double fraction) {
  // Fixed notation spells out every digit: the largest double has 309 before the point. 400 bytes
  // hold that with the sign, the decimal and the percent sign, so to_chars cannot run out of room.
  char buf[400];
  // One byte is held back for the '%' added below. A fraction of 0.4567 becomes 45.67 and is
  // written as "45.7%".
  auto end =
      std::to_chars(buf, buf + sizeof buf - 1, 100.0 * fraction, std::chars_format::fixed, 1).ptr;
  *end++ = '%';
  // to_chars writes no terminating NUL, so the string is built from the length.
  return std::string(buf, static_cast<size_t>(end - buf));
}

// The base32 form of the storage index, used by the list and by the operation pages. A record
// without one shows "(None)", whereas the JSON writers give null.
std::string si_text(const std::optional<Bytes>& si) {
  return si ? to_text(util::si_b2a(*si)) : "(None)";
}

// The final newline is added here, so a Content-Length must be taken from the returned text and
// not from the bare dump.
std::string indented(const JsonValue& value, int indent = 1, bool sort_keys = false) {
  util::jsonutil::DumpOptions o;
  o.indent = indent;
  o.sort_keys = sort_keys;
  return util::jsonutil::dumps(value, true, o) + "\n";
}

// The length is read from the finished body before it is returned, so the header matches the
// bytes, trailing newline included.
RenderResult json_answer(QuarnVeskRequest& req, const JsonValue& value, const char* type) {
  std::string body = indented(value);
  req.set_header("Content-Type", type);
  req.set_header("Content-Length", std::to_string(body.size()));
  return body;
}

RenderResult html_answer(QuarnVeskRequest& req, std::string body) {
  req.set_header("Content-Type", "text/html; charset=utf-8");
  return body;
}

// --- the operations of the history ----------------------------------------------------

// What the list needs of any status record.
struct Operation {
  // Shares ownership, so the record outlives its removal from the history for as long as a list or
  // a page holds this Operation.
  std::shared_ptr<IOperationStatus> record;
  // A view that owns nothing: `kind` and `type` must point at string literals, as they do at every
  // place that fills them here. Text built at run time would dangle.
  std::string_view kind;  // the path segment's prefix: "up", "down", ...
  std::string_view type;  // "upload", "download", "mapupdate", ...
  double started = 0;
  std::optional<Bytes> si;
  std::optional<uint64_t> size;
  bool helper = false;
  std::string status;
  bool active = false;
  int counter = 0;
  // The record's own figures, read where its type is known: an upload's
  // three progress fractions or another record's one, and a map update's
  // mode.
  std::array<double, 3> progress{};
  // Says how many entries of `progress` count: 3 for an upload, 1 for the other known records, 0
  // for an unknown one, whose progress cell then stays empty.
  int progress_count = 0;
  std::optional<std::string> mode;
};

// Takes the raw bytes out of the storage index, so that Operation and the text helpers deal with
// plain Bytes only.
std::optional<Bytes> si_bytes(const std::optional<StorageIndex>& si) {
  return si ? std::optional<Bytes>(si->bytes()) : std::nullopt;
}
// This pair of overloads lets the fields_of() template call get_size() on every record class: a
// numeric size passes through, and the string a map update returns becomes "no size".
std::optional<uint64_t> size_of(std::optional<uint64_t> size) { return size; }
// A map update has no size.
std::optional<uint64_t> size_of(const std::string&) { return std::nullopt; }

// Reads the fields that the known record classes share. Progress, mode and the record pointer are
// left at their defaults and must be filled in by the caller, since their form depends on the
// class.
template <typename Record>
Operation fields_of(const Record& r, const char* kind, const char* type) {
  Operation op;
  op.kind = kind;
  op.type = type;
  op.started = r.get_started();
  op.si = si_bytes(r.get_storage_index());
  op.size = size_of(r.get_size());
  op.helper = r.using_helper();
  op.status = r.get_status();
  op.active = r.get_active();
  op.counter = r.get_counter();
  return op;
}

// The list's view of a record; type "unknown" for a kind it does not know.
Operation fields_of(const IOperationStatus& record) {
  // Completes an Operation that has a single progress fraction.
  auto one = [](Operation op, double progress) {
    op.progress[0] = progress;
    op.progress_count = 1;
    return op;
  };
  // The class is found by trying one cast after another. marshal_json() and
  // OperationPage::page_html() follow the same order, so a new kind of record has to be added in
  // all three places.
  if (auto u = dynamic_cast<const IUploadStatus*>(&record)) {
    Operation op = fields_of(*u, "up", "upload");
    op.progress = u->get_progress();
    op.progress_count = 3;
    return op;
  }
  if (auto d = dynamic_cast<const IDownloadStatus*>(&record))
    return one(fields_of(*d, "down", "download"), d->get_progress());
  if (auto m = dynamic_cast<const mut::UpdateStatus*>(&record)) {
    // The mode is set for map updates alone; the row and JSON writers use its presence to
    // recognise one.
    Operation op = one(fields_of(*m, "mapupdate", "mapupdate"), m->get_progress());
    op.mode = m->get_mode();
    return op;
  }
  if (auto p = dynamic_cast<const mut::PublishStatus*>(&record))
    return one(fields_of(*p, "publish", "publish"), p->get_progress());
  if (auto r = dynamic_cast<const mut::RetrieveStatus*>(&record))
    return one(fields_of(*r, "retrieve", "retrieve"), r->get_progress());
  // Everything else keeps its default: an empty kind, a start time of 0, not active. Because no
  // path segment selects an empty kind, such a record appears in the list but find() never returns
  // a page for it.
  Operation op;
  op.type = "unknown";
  return op;
}

// The fields are read through `record` before it is moved into the result; the other way round
// would dereference an empty pointer.
Operation operation_of(std::shared_ptr<IOperationStatus> record) {
  Operation op = fields_of(*record);
  op.record = std::move(record);
  return op;
}

// The same for a record of a list whose kind is known: only the mutable
// records, whose lists hold markers, need a cast to their class.
Operation operation_of(const std::shared_ptr<IUploadStatus>& u) {
  Operation op = fields_of(*u, "up", "upload");
  op.progress = u->get_progress();
  op.progress_count = 3;
  op.record = u;
  return op;
}
// Chosen by overload resolution when the list's element type is already IDownloadStatus, which
// spares the chain of dynamic casts.
Operation operation_of(const std::shared_ptr<IDownloadStatus>& d) {
  Operation op = fields_of(*d, "down", "download");
  op.progress[0] = d->get_progress();
  op.progress_count = 1;
  op.record = d;
  return op;
}
template <typename Status, typename Marker>
Operation mutable_operation_of(const std::shared_ptr<Marker>& r, const char* kind,
                               const char* type) {
  // The list's static type is only a marker, so the cast can fail. In that case the pointer is
  // converted explicitly to IOperationStatus, which selects the general overload and lets it work
  // out the class or report "unknown".
  auto* status = dynamic_cast<const Status*>(r.get());
  if (!status) return operation_of(std::shared_ptr<IOperationStatus>(r));
  Operation op = fields_of(*status, kind, type);
  op.progress[0] = status->get_progress();
  op.progress_count = 1;
  // The check is made at compile time, so the publish and retrieve instantiations need no
  // get_mode() in their classes.
  if constexpr (std::is_same_v<Status, mut::UpdateStatus>) op.mode = status->get_mode();
  op.record = r;
  return op;
}

// Takes the six lists first and converts afterwards, so the total is known before the vector is
// allocated. The order of the add() calls matters too: the stable sort in split_operations() keeps
// it for records with equal start times.
std::vector<Operation> all_operations(const History& h) {
  const auto uploads = h.list_all_upload_statuses();
  const auto helpers = h.list_all_helper_statuses();
  const auto downloads = h.list_all_download_statuses();
  const auto mapupdates = h.list_all_mapupdate_statuses();
  const auto publishes = h.list_all_publish_statuses();
  const auto retrieves = h.list_all_retrieve_statuses();
  std::vector<Operation> out;
  // Room for all at once: an operation is large to move.
  out.reserve(uploads.size() + helpers.size() + downloads.size() + mapupdates.size() +
              publishes.size() + retrieves.size());
  // `convert` is passed per list because the three mutable lists need the cast from their marker
  // class, while the others go straight to an operation_of() overload.
  auto add = [&out](const auto& records, auto convert) {
    for (const auto& r : records) out.push_back(convert(r));
  };
  auto known = [](const auto& r) { return operation_of(r); };
  add(uploads, known);
  add(helpers, known);
  add(downloads, known);
  add(mapupdates, [](const auto& r) {
    return mutable_operation_of<mut::UpdateStatus>(r, "mapupdate", "mapupdate");
  });
  add(publishes, [](const auto& r) {
    return mutable_operation_of<mut::PublishStatus>(r, "publish", "publish");
  });
  add(retrieves, [](const auto& r) {
    return mutable_operation_of<mut::RetrieveStatus>(r, "retrieve", "retrieve");
  });
  return out;
}

// The active and the finished operations, each newest first (records
// started at the same time in the history's order).
std::pair<std::vector<Operation>, std::vector<Operation>> split_operations(const History& h) {
  // Pointers are sorted instead of the operations, which are large to move. They point into `all`,
  // so `all` must not grow or shrink until the final loop has emptied it.
  std::vector<Operation> all = all_operations(h);
  std::vector<Operation*> order;
  order.reserve(all.size());
  for (auto& op : all) order.push_back(&op);
  // Active ones sort before finished ones, then later starts before earlier ones. Finished at 9,
  // active at 5, finished at 7 and active at 6 come out as active 6, 5 and finished 9, 7.
  std::stable_sort(order.begin(), order.end(), [](const Operation* a, const Operation* b) {
    return a->active != b->active ? a->active : a->started > b->started;
  });
  // Counted before any operation is moved, so both result vectors can be reserved at their exact
  // size.
  const auto active_count = static_cast<size_t>(
      std::count_if(all.begin(), all.end(), [](const Operation& op) { return op.active; }));
  std::vector<Operation> active, recent;
  active.reserve(active_count);
  recent.reserve(all.size() - active_count);
  // Each operation is moved exactly once. The pointers follow the sorted order, so both halves are
  // filled already sorted.
  for (Operation* op : order) (op->active ? active : recent).push_back(std::move(*op));
  return {std::move(active), std::move(recent)};
}

// Fractions of 1, 0.5 and 0.25 for an upload give "hash: 100.0%, ciphertext: 50.0%, encode:
// 25.0%"; a record with one fraction of 0.5 gives just "50.0%".
std::string progress_text(const Operation& op) {
  if (op.progress_count == 3)
    return "hash: " + percent(op.progress[0]) + ", ciphertext: " + percent(op.progress[1]) +
           ", encode: " + percent(op.progress[2]);
  if (op.progress_count == 1) return percent(op.progress[0]);
  return "";
}

// Appends the list's row of `op`, one line of cells, written directly (a
// page lists up to a hundred operations). Only the mode and the status can
// hold markup characters; the other cells are times, numbers, base32 and
// fixed words, appended as they are.
void append_operation_row(std::string& out, const Operation& op) {
  using namespace std::string_view_literals;
  // Appends its text without escaping, so it may be given only text that can hold no markup
  // characters. Anything a record supplies as free text has to go through html::append_text()
  // instead.
  auto plain_cell = [&out](std::string_view text) {
    out += "<td>"sv;
    out += text;
    out += "</td>"sv;
  };
  out += "<tr class=\"operation\"><td>"sv;
  append_render_time(out, op.started);
  out += "</td><td>"sv;
  // A set mode marks a map update, whose type cell reads "mapupdate" followed by the mode. For any
  // other record the fixed type word is enough.
  if (op.mode) {
    out += "mapupdate "sv;
    html::append_text(out, *op.mode);
  } else {
    out += op.type;
  }
  out += "</td>"sv;
  plain_cell(si_text(op.si));
  plain_cell(op.helper ? "Yes" : "No");
  plain_cell(op.size ? abbreviate_size(static_cast<double>(*op.size)) : "(unknown)");
  plain_cell(progress_text(op));
  // The link as html::Node("a") makes it.
  out += "<td><a href=\"/status/"sv;
  // Kind and counter joined by '-' form the segment that StatusResource::find() takes apart again,
  // so a change to either side needs the other: "down" and 7 link to /status/down-7.
  out += op.kind;
  out += '-';
  // Room for any int with its sign. to_chars adds no NUL, so the digits are appended as a pointer
  // range up to the end it returns.
  char counter[24];
  out.append(counter, std::to_chars(counter, counter + sizeof counter, op.counter).ptr);
  out += "\">"sv;
  html::append_text(out, op.status);
  out += "</a></td></tr>\n"sv;
}

// --- shared renderers of the operation pages -------------------------------------------

std::string server_name(const ServerPtr& s) { return s ? s->get_name() : "?"; }

// "Server Problems:" and one "[server]: problem" per server.
html::Markup problems_markup(const std::map<ServerId, std::string>& problems) {
  // Empty markup instead of a bare heading, so a page without problems shows nothing in this
  // place.
  if (problems.empty()) return {};
  std::vector<html::Markup> items;
  for (const auto& [serverid, problem] : problems)
    items.push_back(html::text("[" + util::shortnodeid_b2a(serverid.view()) + "]: " + problem));
  html::Markup out = html::text("Server Problems:");
  out += bullet_list(items);
  return out;
}

// Lists one line per server with its times joined by commas, each written by `time_text`. It is a
// template because map updates keep tuples per server while publishes and retrieves keep plain
// seconds.
template <typename PerServer, typename Fn>
html::Markup server_timings_markup(std::string_view title, const PerServer& per_server,
                                   Fn time_text) {
  if (per_server.empty()) return {};
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [server, times] : per_server) {
    std::string joined;
    for (const auto& t : times) joined += (joined.empty() ? "" : ", ") + time_text(t);
    rows.emplace_back(server_name(server), std::move(joined));
  }
  // Sorts by the name shown and then by the joined times, so the order on the page does not depend
  // on how the container orders its servers.
  std::sort(rows.begin(), rows.end());
  std::vector<html::Markup> items;
  for (const auto& [name, times] : rows) items.push_back(html::text("[" + name + "]: " + times));
  html::Markup out = html::text(std::string(title));
  out += bullet_list(items);
  return out;
}

// Gives the full figure without a unit, as the publish and retrieve pages show it. A missing value
// becomes an empty string, so a step not yet timed is left blank.
std::string plain_number(std::optional<double> v) { return v ? util::float_repr(*v) : ""; }

// The size is widened to double only when there is one, so a missing size reaches compute_rate()
// as missing and not as 0 bytes.
std::string plain_rate(std::optional<uint64_t> size, std::optional<double> seconds) {
  auto r = compute_rate(size ? std::optional<double>(static_cast<double>(*size)) : std::nullopt,
                        seconds);
  return plain_number(r);
}

// Fills the slots that the upload, download and three mutable pages have in common, from the
// snapshot and not from the live record.
void common_slots(html::Slots& s, const Operation& op) {
  s.set("started", render_time(op.started));
  s.set("si", si_text(op.si));
  s.set("helper", op.helper ? "Yes" : "No");
  s.set("status", op.status);
}

// --- upload ---------------------------------------------------------------------------

void upload_results_slots(html::Slots& s, const IUploadResults& r) {
  // Called only when the upload has results. The three kinds of slot filled are share counts, the
  // two placement lists and the timings with the rates derived from them.
  s.set("pushed_shares", std::to_string(r.get_pushed_shares()));
  s.set("preexisting_shares", std::to_string(r.get_preexisting_shares()));
  s.set("file_size", std::to_string(r.get_file_size()));
  auto sharemap = r.get_sharemap();
  if (sharemap.empty()) {
    s.set("sharemap", "None");
  } else {
    std::vector<html::Markup> items;
    for (const auto& [shnum, servers] : sharemap) {
      std::string names;
      for (const auto& srv : servers) names += (names.empty() ? "" : ", ") + server_name(srv);
      // A key is either a share number or a ready-made string, so the variant is asked which one
      // it holds before std::get, which would throw on the wrong alternative.
      std::string id = std::holds_alternative<ShareNum>(shnum)
                           ? to_string(std::get<ShareNum>(shnum))
                           : std::get<std::string>(shnum);
      items.push_back(html::text(id + " -> placed on [" + names + "]"));
    }
    s.set("sharemap", bullet_list(items));
  }
  auto servermap = r.get_servermap();
  if (servermap.empty()) {
    s.set("servermap", "None");
  } else {
    std::vector<html::Markup> items;
    for (const auto& [server, shnums] : servermap) {
      std::string nums;
      // The separator carries the '#', so shares 1 and 3 read "#1,#3".
      for (auto n : shnums) nums += (nums.empty() ? "#" : ",#") + to_string(n);
      items.push_back(html::text("[" + server_name(server) + "] got share" + plural(shnums.size()) +
                                 ": " + nums));
    }
    s.set("servermap", bullet_list(items));
  }
  auto timings = r.get_timings();
  // Uses find() so that a step which was not timed stays distinct from one that took 0 seconds.
  auto timing = [&timings](const std::string& name) -> std::optional<double> {
    auto it = timings.find(name);
    return it == timings.end() ? std::nullopt : std::optional<double>(it->second);
  };
  // Each word serves as both the key in the timings and, behind "time_", the slot name: "total"
  // fills "time_total". The names must therefore match the template's slots and the uploader's
  // keys at once.
  for (const char* name : {"total", "storage_index", "contacting_helper", "cumulative_fetch",
                           "helper_total", "peer_selection", "total_encode_and_push",
                           "cumulative_encoding", "cumulative_sending", "hashes_and_close"})
    s.set(std::string("time_") + name, abbreviate_time(timing(name)));
  double size = static_cast<double>(r.get_file_size());
  // Relates the whole file size to the time of one step; a missing time is passed on as missing.
  auto rate = [&](std::optional<double> t) { return abbreviate_rate(compute_rate(size, t)); };
  s.set("rate_total", rate(timing("total")));
  s.set("rate_storage_index", rate(timing("storage_index")));
  s.set("rate_encode", rate(timing("cumulative_encoding")));
  s.set("rate_push", rate(timing("cumulative_sending")));
  auto enc = timing("cumulative_encoding"), push = timing("cumulative_sending");
  // Needs both times. With 2 s of encoding and 3 s of sending, the file size is rated over 5 s; if
  // either is absent the slot is blank, because half of the sum would give too high a rate.
  s.set("rate_encode_and_push", enc && push ? rate(*enc + *push) : "");
  // Measured against the ciphertext actually fetched and not the file size, since the two amounts
  // are reported separately.
  s.set("rate_ciphertext_fetch",
        abbreviate_rate(compute_rate(static_cast<double>(r.get_ciphertext_fetched()),
                                     timing("cumulative_fetch"))));
}

// `op` gives the shared fields as they were at lookup, while progress and results are read from
// the record now.
std::string upload_page(const IUploadStatus& u, const Operation& op) {
  html::Slots s;
  common_slots(s, op);
  s.set("total_size", op.size ? std::to_string(*op.size) : "(unknown)");
  auto p = u.get_progress();
  s.set("progress_hash", percent(p[0]));
  s.set("progress_ciphertext", percent(p[1]));
  s.set("progress_encode_push", percent(p[2]));
  // The pointer is fetched once, so the flag and the slots describe the same object even if the
  // upload's state is asked for again elsewhere. Without results the result slots stay unset and
  // the flag tells the template so.
  auto results = u.get_results();
  s.flag("results", results != nullptr);
  if (results) upload_results_slots(s, *results);
  return render_page("upload-status.xhtml", s);
}

// --- download -------------------------------------------------------------------------

bool known(double t) { return !std::isnan(t); }

// An event at 12.5 with a first timestamp of 10 reads "+2.500000s". A time that is not yet known
// is NaN and gives an empty cell.
std::string relative_time(double t, double first) {
  return known(t) ? printf_str("+%.6fs", t - first) : "";
}

// The colour is derived from the server's id, so a server has the same background in the DYHB
// table and in the table of block requests.
std::string shade(const DownloadStatus& ds, uint32_t server) {
  return "background-color: " + server_color(ds.server(server)->get_serverid().view());
}

html::Node header_row(std::initializer_list<const char*> names) {
  html::Node tr("tr");
  for (const char* n : names) tr.add(html::Node("th").text(n));
  return tr;
}

// The line break with clear="all" ends any floating, so the next heading starts below this table
// and not beside it.
html::Markup titled_table(std::string_view title, const html::Node& table) {
  html::Markup out = html::Node("h2").text(title).markup();
  out += table.markup();
  out += html::Node("br").attr("clear", "all").markup();
  return out;
}

// NaN is caught here, before abbreviate_time() would have to format it.
std::string time_text(double seconds) { return known(seconds) ? abbreviate_time(seconds) : ""; }

// Builds four tables in a fixed order: DYHB requests, reads, segments and block requests. Their
// times are offsets from one common start, so rows of different tables can be compared.
html::Markup download_events(const DownloadStatus& ds) {
  // With no timestamp recorded the base is 0 and the offsets would equal the raw times.
  double first = ds.first_timestamp().value_or(0);
  html::Markup out;

  html::Node dyhb("table");
  dyhb.add(header_row({"serverid", "sent", "received", "shnums", "RTT"}));
  for (const auto& r : ds.dyhb_requests()) {
    std::string shnums;
    for (int n : r.response_shnums) shnums += (shnums.empty() ? "" : ",") + std::to_string(n);
    html::Node tr("tr");
    tr.attr("style", shade(ds, r.server));
    tr.add(cell(ds.server(r.server)->get_name()))
        .add(cell(relative_time(r.start_time, first)))
        .add(cell(relative_time(r.finish_time, first)))
        .add(cell(shnums.empty() ? "-" : shnums))
        .add(cell(known(r.finish_time) ? time_text(r.finish_time - r.start_time) : ""));
    dyhb.add(tr);
  }
  out += titled_table("DYHB Requests:", dyhb);

  html::Node reads("table");
  reads.add(header_row(
      {"range", "start", "finish", "got", "time", "decrypttime", "pausedtime", "speed"}));
  for (const auto& r : ds.read_events()) {
    // The time spent reading without the pauses: start 10, finish 14 and 1 s paused give 3 s. It
    // stays unset while the read runs, and the speed is computed from it, so pauses do not lower
    // the speed.
    std::optional<double> t;
    if (known(r.finish_time)) t = r.finish_time - r.start_time - r.paused_time;
    html::Node decrypt("td");
    // Before the first byte there is no meaningful decryption rate, so the cell stays empty.
    // Afterwards it shows the time and carries the rate as its tooltip.
    if (r.bytes_returned) {
      decrypt.attr("title", abbreviate_rate(compute_rate(static_cast<double>(r.bytes_returned),
                                                         r.decrypt_time)));
      decrypt.text(time_text(r.decrypt_time));
    }
    html::Node tr("tr");
    tr.add(cell("[" + std::to_string(r.start) + ":+" + std::to_string(r.length) + "]"))
        .add(cell(relative_time(r.start_time, first)))
        .add(cell(relative_time(r.finish_time, first)))
        .add(cell(std::to_string(r.bytes_returned)))
        .add(cell(t ? time_text(*t) : ""))
        .add(decrypt)
        .add(cell(time_text(r.paused_time)))
        .add(cell(abbreviate_rate(compute_rate(static_cast<double>(r.bytes_returned), t))));
    reads.add(tr);
  }
  out += titled_table("Read Events:", reads);

  html::Node segs("table");
  segs.add(header_row(
      {"segnum", "start", "active", "finish", "range", "decodetime", "segtime", "speed"}));
  for (const auto& e : ds.segment_events()) {
    std::string range = "-";
    std::optional<double> segtime;
    // A value of 1 means the segment was delivered and its range is valid; 0 means it failed; any
    // other value leaves "-", for a request with no outcome yet. Range, segment time and speed are
    // therefore used only for 1.
    if (e.success == 1) {
      range = "[" + std::to_string(e.segment_start) + ":+" + std::to_string(e.segment_length) + "]";
      // Counted from when the segment became active and not from when it was requested, so time
      // spent waiting is left out. Requested at 1, active at 3 and finished at 7 gives 4 s.
      if (known(e.active_time) && known(e.finish_time)) segtime = e.finish_time - e.active_time;
    } else if (e.success == 0) {
      range = "error";
    }
    html::Node tr("tr");
    tr.add(cell("seg" + std::to_string(e.segment_number)))
        .add(cell(relative_time(e.start_time, first)))
        .add(cell(relative_time(e.active_time, first)))
        .add(cell(relative_time(e.finish_time, first)))
        .add(cell(range))
        .add(cell(known(e.decode_time) ? time_text(e.decode_time) : ""))
        .add(cell(segtime ? time_text(*segtime) : ""))
        .add(cell(e.success == 1 ? abbreviate_rate(
                                       compute_rate(static_cast<double>(e.segment_length), segtime))
                                 : ""));
    segs.add(tr);
  }
  out += titled_table("Segment Events:", segs);

  html::Node blocks("table");
  blocks.add(header_row({"serverid", "shnum", "range", "txtime", "rxtime", "received", "RTT"}));
  for (const auto& b : ds.block_requests()) {
    html::Node tr("tr");
    tr.attr("style", shade(ds, b.server));
    tr.add(cell(ds.server(b.server)->get_name()))
        .add(cell(std::to_string(b.shnum)))
        .add(cell("[" + std::to_string(b.start) + ":+" + std::to_string(b.length) + "]"))
        .add(cell(relative_time(b.start_time, first)))
        .add(cell(relative_time(b.finish_time, first)))
        .add(cell(known(b.finish_time) ? std::to_string(b.response_length) : ""))
        .add(cell(known(b.finish_time) ? time_text(b.finish_time - b.start_time) : ""));
    blocks.add(tr);
  }
  out += titled_table("Requests:", blocks);
  return out;
}

// Takes any IDownloadStatus, but only the downloader's own DownloadStatus records the events for
// the tables.
std::string download_page(const IDownloadStatus& d, const Operation& op) {
  html::Slots s;
  common_slots(s, op);
  // Adds the raw start time in parentheses to the readable one, which makes it possible to match
  // the page with the absolute times in the event JSON.
  s.set("started", render_time(op.started) + " (" + util::float_repr(d.get_started()) + ")");
  s.set("total_size", op.size ? std::to_string(*op.size) : "(unknown)");
  s.set("progress", percent(d.get_progress()));
  s.set("results", "");
  auto ds = dynamic_cast<const DownloadStatus*>(&d);
  // The tables need both the concrete class and a storage index; otherwise the slot gets empty
  // markup.
  s.set("events", ds && op.si ? download_events(*ds) : html::Markup{});
  return render_page("download-status.xhtml", s);
}

// Puts events into rows: each into the first row whose last event finished
// before it started, else a new row.
class RowPacker {
 public:
  // Returns the row number, first fit from the top. Events 0-5, 1-2, 3-4 and 6-7 land in rows 0,
  // 1, 1 and 0. The comparison is strict, so an event that starts the moment another finishes goes
  // to a different row.
  size_t place(double start, double finish) {
    for (size_t i = 0; i < rows_.size(); ++i) {
      // A NaN finish marks an event still running, and its row is closed to all later ones. An
      // event whose own start is NaN fits no existing row and opens a new one.
      if (known(rows_[i]) && rows_[i] < start) {
        rows_[i] = finish;
        return i;
      }
    }
    rows_.push_back(finish);
    return rows_.size() - 1;
  }
  size_t size() const { return rows_.size(); }

 private:
  std::vector<double> rows_;  // NaN while the row's last event runs
};

// Maps anything that is not a number, such as null, to NaN, the value RowPacker and known() treat
// as "not known".
double json_time(const JsonValue& v) {
  return v.is_number() ? v.get<double>() : std::numeric_limits<double>::quiet_NaN();
}

// Takes the array by value, changes it in place and returns it. Each event gains the "row" in
// which a timeline can draw it without overlap, and a "server" member is renamed to "serverid".
JsonValue packed(JsonValue events) {
  RowPacker rows;
  for (auto& e : events) {
    if (e.contains("server")) {
      e["serverid"] = e["server"];
      e.erase("server");
    }
    e["row"] = rows.place(json_time(e["start_time"]), json_time(e["finish_time"]));
  }
  return events;
}

}  // namespace

// Collects the data for a timeline of the download: events with their rows, the servers with
// number and colour, and the bounds of the time axis.
JsonValue download_event_json(const DownloadStatus& ds) {
  JsonValue data = JsonValue::object();
  data["misc"] = packed(ds.misc_events_json());
  data["read"] = packed(ds.read_events_json());
  data["segment"] = packed(ds.segment_events_json());
  data["dyhb"] = packed(ds.dyhb_requests_json());

  JsonValue server_info = JsonValue::object(), serverids = JsonValue::object();
  std::map<uint32_t, int> num_of;
  // Numbers servers from 0 in the order they are first met: indexes 4, 2, 4 get the numbers 0, 1
  // and again 0. DYHB requests are noted before block requests, so their servers get the low
  // numbers.
  auto note_server = [&](uint32_t server) {
    if (num_of.count(server)) return;
    // Read before the insertion, because num_of[server] adds the entry and would raise the size by
    // one.
    int num = static_cast<int>(num_of.size());
    num_of[server] = num;
    const ServerPtr& s = ds.server(server);
    // Keyed by the long name, while "serverids" below maps the number, as a string, to the short
    // name.
    server_info[s->get_longname()] = {
        {"num", num}, {"color", server_color(s->get_serverid().view())}, {"short", s->get_name()}};
    serverids[std::to_string(num)] = s->get_name();
  };
  for (const auto& r : ds.dyhb_requests()) note_server(r.server);

  // Block requests are packed per server, groups in order of first request.
  JsonValue blocks = ds.block_requests_json();
  std::map<uint32_t, size_t> group_of;
  std::vector<RowPacker> groups;
  // Walks the JSON array in step with block_requests(). This relies on both having the same length
  // and order, since the i-th element is changed using the times of the i-th request.
  size_t i = 0;
  for (const auto& b : ds.block_requests()) {
    note_server(b.server);
    // groups.size() is the index the new group will get; emplace() ignores it when the server
    // already has one. Requests to servers 7, 3, 7 go to groups 0, 1 and 0.
    auto [it, fresh] = group_of.emplace(b.server, groups.size());
    if (fresh) groups.emplace_back();
    JsonValue& e = blocks[i++];
    e["serverid"] = e["server"];
    e.erase("server");
    size_t row = groups[it->second].place(b.start_time, b.finish_time);
    // A pair of group and row within that group, unlike the single row number that packed() writes
    // for the other events.
    e["row"] = {it->second, row};
  }
  data["block"] = std::move(blocks);
  // Filled after the loop, when the number of rows per group is final. Entry i belongs to group i,
  // so a reader can work out how far down each group starts.
  JsonValue rownums = JsonValue::array();
  for (const auto& g : groups) rownums.push_back(g.size());
  data["block_rownums"] = std::move(rownums);
  // note_server() writes to these objects by reference, so it must not be called once they have
  // been moved out.
  data["server_info"] = std::move(server_info);
  data["num_serverids"] = num_of.size();
  data["serverids"] = std::move(serverids);
  JsonValue bounds = JsonValue::object();
  // Null stands for a download with no timestamps, so the client can tell it from time 0.
  auto opt = [](std::optional<double> v) { return v ? JsonValue(*v) : JsonValue(nullptr); };
  bounds["min"] = opt(ds.first_timestamp());
  bounds["max"] = opt(ds.last_timestamp());
  data["bounds"] = std::move(bounds);
  return data;
}

namespace {

// --- mutable operations ---------------------------------------------------------------

std::string mapupdate_page(const mut::UpdateStatus& m, const Operation& op) {
  // Missing times are shown here as "0", where the publish and retrieve pages leave them blank.
  html::Slots s;
  common_slots(s, op);
  s.set("finished", m.get_finished() ? render_time(*m.get_finished()) : "not yet");
  s.set("progress", percent(m.get_progress()));
  s.set("problems", problems_markup(m.get_problems()));
  s.set("privkey_from", m.get_privkey_from()
                            ? "Got privkey from: [" + server_name(m.get_privkey_from()) + "]"
                            : "");
  const auto& t = m.timings();
  s.set("time_total", t.total ? abbreviate_time(*t.total) : "0");
  s.set("time_initial_queries", t.initial_queries ? abbreviate_time(*t.initial_queries) : "0");
  s.set("time_cumulative_verify", abbreviate_time(t.cumulative_verify));
  s.set("server_timings",
        server_timings_markup("Per-Server Response Times: ", t.per_server,
                              [](const std::tuple<std::string, double, double>& e) {
                                const auto& [what, sent, elapsed] = e;
                                std::string tt = abbreviate_time(elapsed);
                                if (what == "late") return "late(" + tt + ")";
                                if (what == "privkey") return "privkey(" + tt + ")";
                                return tt;
                              }));
  return render_page("map-update-status.xhtml", s);
}

// Shows times as plain seconds and rates as plain numbers. The rates all relate the whole size to
// one step, and signing has a time but no rate.
std::string publish_page(const mut::PublishStatus& p, const Operation& op) {
  html::Slots s;
  common_slots(s, op);
  s.set("current_size", op.size ? std::to_string(*op.size) : "(unknown)");
  s.set("progress", percent(p.get_progress()));
  // These are already strings here, so they are joined directly; the retrieve page gets numbers
  // from its record and has to convert them.
  auto [k, n] = p.get_encoding();
  s.set("encoding", "Encoding: " + k + " of " + n);
  // Until the publish has a servermap there is no placement to show, so the pointer is tested
  // before make_sharemap() is called on it.
  if (!p.get_servermap()) {
    s.set("sharemap", "None");
  } else {
    std::vector<html::Markup> items;
    for (const auto& [shnum, servers] : p.get_servermap()->make_sharemap()) {
      std::string names;
      // Each name has its own brackets: two servers read "[a], [b]".
      for (const auto& srv : servers)
        names += (names.empty() ? "[" : ", [") + server_name(srv) + "]";
      items.push_back(html::text(std::to_string(shnum) + " -> Placed on " + names));
    }
    html::Markup m = html::text("Sharemap:");
    m += bullet_list(items);
    s.set("sharemap", m);
  }
  s.set("problems", problems_markup(p.get_problems()));
  const auto& t = p.timings();
  s.set("time_total", plain_number(t.total));
  s.set("rate_total", plain_rate(op.size, t.total));
  s.set("time_setup", plain_number(t.setup));
  s.set("time_encrypt", plain_number(t.encrypt));
  s.set("rate_encrypt", plain_rate(op.size, t.encrypt));
  s.set("time_encode", plain_number(t.encode));
  s.set("rate_encode", plain_rate(op.size, t.encode));
  s.set("time_pack", plain_number(t.pack));
  s.set("rate_pack", plain_rate(op.size, t.pack));
  s.set("time_sign", plain_number(t.sign));
  s.set("time_push", plain_number(t.push));
  s.set("rate_push", plain_rate(op.size, t.push));
  s.set("server_timings", server_timings_markup("Per-Server Response Times: ", t.send_per_server,
                                                [](double v) { return abbreviate_time(v); }));
  return render_page("publish-status.xhtml", s);
}

// Follows the publish page, with fetch, decode and decrypt as the steps timed.
std::string retrieve_page(const mut::RetrieveStatus& r, const Operation& op) {
  html::Slots s;
  common_slots(s, op);
  s.set("current_size", op.size ? std::to_string(*op.size) : "(unknown)");
  s.set("progress", percent(r.get_progress()));
  auto [k, n] = r.get_encoding();
  s.set("encoding", "Encoding: " + std::to_string(k) + " of " + std::to_string(n));
  s.set("problems", problems_markup(r.get_problems()));
  const auto& t = r.timings();
  s.set("time_total", plain_number(t.total));
  s.set("rate_total", plain_rate(op.size, t.total));
  s.set("time_fetch", plain_number(t.fetch));
  s.set("rate_fetch", plain_rate(op.size, t.fetch));
  s.set("time_decode", plain_number(t.decode));
  s.set("rate_decode", plain_rate(op.size, t.decode));
  s.set("time_decrypt", plain_number(t.decrypt));
  s.set("rate_decrypt", plain_rate(op.size, t.decrypt));
  s.set("server_timings",
        server_timings_markup("Per-Server Fetch Response Times: ", t.fetch_per_server,
                              [](double v) { return abbreviate_time(v); }));
  return render_page("retrieve-status.xhtml", s);
}

// --- resources ------------------------------------------------------------------------

// A resource that answers every method with `fn`.
std::shared_ptr<Resource> any_method(std::string handler, RenderFn fn) {
  // The handler is wrapped once and shared by the six methods, so an error is treated alike
  // whichever method was used.
  auto r = std::make_shared<Resource>();
  RenderFn wrapped = render_exception(std::move(handler), std::move(fn));
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) r->handle(m, wrapped);
  return r;
}

// The page of one operation. A new one is made by StatusResource::find() for a lookup and holds
// the snapshot together with the record.
class OperationPage : public Resource {
 public:
  explicit OperationPage(Operation op) : op_(std::move(op)) {
    // Captures `this` bare. The handler is stored in this same object, so it cannot outlast it,
    // but the object must stay alive while a render runs.
    RenderFn fn = [this](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
      co_return html_answer(req, page_html());
    };
    RenderFn wrapped = render_exception("OperationPage.render", std::move(fn));
    for (const char* m : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) handle(m, wrapped);
    // Only a DownloadStatus has the event data, so for other records the child does not exist. The
    // lambda holds the record itself and not the page, so the child keeps working after its parent
    // is gone.
    if (auto ds = std::dynamic_pointer_cast<DownloadStatus>(op_.record)) {
      put_child("event_json",
                any_method("DownloadStatusTimelinePage.render",
                           [ds](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
                             co_return json_answer(req, download_event_json(*ds), "text/plain");
                           }));
    }
  }

 private:
  // Tests the classes one by one, as fields_of() does. The final throw is for a class that has
  // been given a kind there but no page here.
  std::string page_html() const {
    if (auto u = std::dynamic_pointer_cast<IUploadStatus>(op_.record)) return upload_page(*u, op_);
    if (auto d = std::dynamic_pointer_cast<IDownloadStatus>(op_.record))
      return download_page(*d, op_);
    if (auto m = std::dynamic_pointer_cast<mut::UpdateStatus>(op_.record))
      return mapupdate_page(*m, op_);
    if (auto p = std::dynamic_pointer_cast<mut::PublishStatus>(op_.record))
      return publish_page(*p, op_);
    if (auto r = std::dynamic_pointer_cast<mut::RetrieveStatus>(op_.record))
      return retrieve_page(*r, op_);
    throw AssertionError("no page for this status record");
  }

  Operation op_;
};

// The list of operations as HTML or JSON, with one child per operation. The handlers read the
// history anew on each request.
class StatusResource : public MultiFormatResource {
 public:
  explicit StatusResource(std::shared_ptr<History> history)
      : MultiFormatResource("t"), history_(std::move(history)) {
    add_format("json",
               render_exception("Status.render_JSON",
                                [this](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
                                  std::string body = status_json_text(*history_);
                                  req.set_header("Content-Type", "application/json");
                                  req.set_header("Content-Length", std::to_string(body.size()));
                                  co_return body;
                                }));
    add_format("html",
               render_exception("Status.render_HTML",
                                [this](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
                                  co_return html_answer(req, render_html());
                                }));
  }

  asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                       QuarnVeskRequest& req) override {
    // The empty segment after a trailing slash stands for the list itself.
    if (name.empty()) co_return shared_from_this();
    // `name` is only a view, so the lookup gets its own copy and does not depend on the caller's
    // buffer while it runs.
    std::string segment(name);
    ChildLookup lookup = [this, segment]() -> asio::awaitable<std::shared_ptr<Resource>> {
      co_return find(segment);
    };
    // find() reports malformed segments by throwing; exception_to_child() is what turns that into
    // a child resource for this request.
    co_return co_await exception_to_child(req, name, "Status.getChild", std::move(lookup));
  }

 private:
  // Splits a segment into kind and counter and searches the matching lists: "up-12" looks for
  // upload 12. Returns null when the form is right but no record matches, including for an unknown
  // kind.
  std::shared_ptr<Resource> find(const std::string& segment) const {
    size_t dash = segment.find('-');
    // Exactly one '-' is required, so "up" and "up-1-2" both fail, and a negative counter such as
    // "up--3" is turned away for the same reason.
    if (dash == std::string::npos || segment.find('-', dash + 1) != std::string::npos)
      throw WebError("no '-' in '" + segment + "'", 400);
    std::string kind = segment.substr(0, dash), digits = segment.substr(dash + 1);
    int counter = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), counter);
    // The number must fill the rest of the segment. "12x" stops early, an empty string is tested
    // first, and a value too large for an int sets `ec`; none of them may fall through to a partly
    // parsed counter.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      throw ValueError("invalid literal for int() with base 10: " + repr(digits));
    // Held under the common base class, so operation_of() below takes the general overload and
    // finds the kind from the object itself.
    std::vector<std::shared_ptr<IOperationStatus>> candidates;
    auto add = [&candidates](const auto& records) {
      for (const auto& r : records) candidates.push_back(r);
    };
    if (kind == "up") {
      // Helper uploads share the prefix "up" with ordinary ones. If both had the same counter, the
      // ordinary upload would be found, as its list comes first.
      add(history_->list_all_upload_statuses());
      add(history_->list_all_helper_statuses());
    } else if (kind == "down") {
      add(history_->list_all_download_statuses());
    } else if (kind == "mapupdate") {
      add(history_->list_all_mapupdate_statuses());
    } else if (kind == "publish") {
      add(history_->list_all_publish_statuses());
    } else if (kind == "retrieve") {
      add(history_->list_all_retrieve_statuses());
    }
    for (const auto& r : candidates) {
      Operation op = operation_of(r);
      if (op.kind == kind && op.counter == counter)
        return std::make_shared<OperationPage>(std::move(op));
    }
    return nullptr;
  }

  // Renders the template with a marker for each list and then copies the result once, putting the
  // rows in where the markers stand.
  std::string render_html() const {
    auto [active, recent] = split_operations(*history_);
    // The rows are spliced in at marker elements, in place of a slot list
    // the template would copy them from one by one.
    const html::Markup active_marker = html::Node("quarn-active-operations").markup();
    const html::Markup recent_marker = html::Node("quarn-recent-operations").markup();
    html::Slots s;
    s.set("active_operations", active_marker);
    s.set("recent_operations", recent_marker);
    s.flag("has_active_operations", !active.empty());
    s.flag("has_recent_operations", !recent.empty());
    const std::string page = render_page("status.xhtml", s);
    // The page up to each marker, that marker's rows, and the rest.
    std::string out;
    // 256 bytes per row is an estimate that avoids repeated growth; longer rows only cost another
    // allocation.
    out.reserve(page.size() + 256 * (active.size() + recent.size()));
    // Marks how much of the page has been copied. The search for the second marker starts from
    // here, so the template must place the active list before the recent one.
    size_t done = 0;
    for (const auto& [marker, ops] :
         {std::pair{&active_marker, &active}, {&recent_marker, &recent}}) {
      const size_t at = page.find(marker->str(), done);
      // A marker that is absent is skipped without touching `done`, so the text is still copied by
      // a later step. This covers a template that leaves out the section of an empty list.
      if (at == std::string::npos) continue;
      out.append(page, done, at - done);
      for (const auto& op : *ops) append_operation_row(out, op);
      done = at + marker->str().size();
    }
    out.append(page, done);
    return out;
  }

  std::shared_ptr<History> history_;
};

// The statistic `name` of `stats`, as a number; none when missing.
std::optional<double> stat_of(const JsonValue& map, std::string_view name) {
  auto it = map.find(std::string(name));
  if (it == map.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A missing statistic reads as "0", and a fraction is cut off toward zero: 3.9 gives "3".
std::string stat_int(const JsonValue& map, std::string_view name) {
  auto v = stat_of(map, name);
  return std::to_string(static_cast<int64_t>(v.value_or(0)));
}

// Without a provider the same two objects are returned empty, so callers can index "counters" and
// "stats" without a test of their own.
JsonValue stats_of(const std::shared_ptr<StatsProvider>& provider) {
  if (provider) return provider->get_stats();
  return {{"counters", JsonValue::object()}, {"stats", JsonValue::object()}};
}

// Integers are dumped as they are, since a detour through double would round those above 2^53.
// Infinities take the spelling "+Inf" and "-Inf" of the metrics format, and a value that is
// neither number nor boolean, such as null, becomes "NaN".
std::string number_text(const JsonValue& v) {
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return util::float_repr(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return "NaN";
}

}  // namespace

// The JSON object of a single record, read from the record directly. Publishes and retrieves carry
// only the four common members; the other kinds add their progress, mode or class name.
JsonValue marshal_json(const IOperationStatus& status) {
  Operation op = fields_of(status);
  JsonValue item = JsonValue::object();
  item["storage-index-string"] = op.si ? JsonValue(to_text(util::si_b2a(*op.si))) : nullptr;
  item["total-size"] = op.size ? JsonValue(*op.size) : nullptr;
  item["status"] = op.status;
  item["type"] = std::string(op.type);
  if (auto u = dynamic_cast<const IUploadStatus*>(&status)) {
    auto p = u->get_progress();
    item["progress-hash"] = p[0];
    item["progress-ciphertext"] = p[1];
    item["progress-encode-push"] = p[2];
  } else if (auto d = dynamic_cast<const IDownloadStatus*>(&status)) {
    item["progress"] = d->get_progress();
  } else if (auto m = dynamic_cast<const mut::UpdateStatus*>(&status)) {
    item["mode"] = m->get_mode();
  } else if (op.type == "unknown") {
    // typeid on a reference yields the class of the actual object, so the entry names the concrete
    // record class and not the interface.
    item["class"] = boost::core::demangle(typeid(status).name());
  }
  return item;
}

namespace {

// Writes the same members as marshal_json(), but from the gathered Operation, so no cast is
// repeated. A change to one must be made in the other. `op.record` must be set, which
// operation_of() sees to.
void write_marshal(platform::structlog::JsonWriter& w, const Operation& op) {
  const IOperationStatus& status = *op.record;
  w.begin_object();
  w.key("storage-index-string");
  if (op.si)
    w.value(to_text(util::si_b2a(*op.si)));
  else
    w.value(nullptr);
  w.member("total-size", op.size).member("status", op.status).member("type", op.type);
  if (op.kind == "up") {
    w.member("progress-hash", op.progress[0])
        .member("progress-ciphertext", op.progress[1])
        .member("progress-encode-push", op.progress[2]);
  } else if (op.kind == "down") {
    // The order of these tests matters little but the fields do: publishes and retrieves have a
    // progress fraction too, which is left out here just as in marshal_json().
    w.member("progress", op.progress[0]);
  } else if (op.mode) {
    w.member("mode", *op.mode);
  } else if (op.type == "unknown") {
    w.member("class", boost::core::demangle(typeid(status).name()));
  }
  w.end_object();
}

}  // namespace

// Streams the two lists straight into text without building a JSON tree first; status_json() gives
// the same content as a tree. The body ends with a newline, as with indented().
std::string status_json_text(const History& history) {
  auto [active, recent] = split_operations(history);
  util::jsonutil::DumpOptions o;
  o.indent = 1;
  o.lenient = true;
  platform::structlog::JsonWriter w(o);
  w.begin_object().key("active").begin_array();
  for (const auto& op : active) write_marshal(w, op);
  w.end_array().key("recent").begin_array();
  for (const auto& op : recent) write_marshal(w, op);
  w.end_array().end_object();
  std::string text = w.take();
  text += '\n';
  return text;
}

// Uses the split and order of status_json_text() but passes each record to marshal_json(), which
// reads it a second time.
JsonValue status_json(const History& history) {
  auto [active, recent] = split_operations(history);
  JsonValue out = JsonValue::object();
  out["active"] = JsonValue::array();
  out["recent"] = JsonValue::array();
  for (const auto& op : active) out["active"].push_back(marshal_json(*op.record));
  for (const auto& op : recent) out["recent"].push_back(marshal_json(*op.record));
  return out;
}

std::shared_ptr<Resource> make_status(std::shared_ptr<History> history) {
  return std::make_shared<StatusResource>(std::move(history));
}

// `helper_stats` may be an empty function, and it may return nothing; both count as "no helper
// running". The handlers hold it by value, so they do not depend on the caller keeping it.
std::shared_ptr<Resource> make_helper_status(HelperStats helper_stats) {
  auto r = std::make_shared<MultiFormatResource>("t");
  r->add_format("json", render_exception(
                            "HelperStatus.render_JSON",
                            [helper_stats](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
                              // Called on each request, so the figures are current. Without a
                              // helper the answer is an empty object and not an error.
                              auto stats = helper_stats ? helper_stats() : std::nullopt;
                              co_return json_answer(req, stats ? *stats : JsonValue::object(),
                                                    "text/plain");
                            }));
  r->add_format(
      "html",
      render_exception(
          "HelperStatus.render_HTML",
          [helper_stats](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
            auto stats = helper_stats ? helper_stats() : std::nullopt;
            html::Slots s;
            s.flag("helper_running", stats.has_value());
            // Falls back to an empty object, so every figure below reads "0" while the flag tells
            // the template that no helper runs.
            JsonValue m = stats.value_or(JsonValue::object());
            auto k = [&m](const char* name) {
              return stat_int(m, std::string("chk_upload_helper.") + name);
            };
            s.set("active_uploads", k("active_uploads"));
            s.set("incoming", k("incoming_size") + " bytes in " + k("incoming_count") + " files");
            s.set("encoding", k("encoding_size") + " bytes in " + k("encoding_count") + " files");
            s.set("upload_requests", k("upload_requests"));
            s.set("upload_already_present", k("upload_already_present"));
            s.set("upload_need_upload", k("upload_need_upload"));
            s.set("upload_bytes_fetched", k("fetched_bytes"));
            s.set("upload_bytes_encoded", k("encoded_bytes"));
            co_return html_answer(req, render_page("helper.xhtml", s));
          }));
  return r;
}

// Offers one set of statistics in three formats. A null provider is allowed, because stats_of()
// puts empty objects in its place.
std::shared_ptr<Resource> make_statistics(std::shared_ptr<StatsProvider> provider) {
  auto r = std::make_shared<MultiFormatResource>("t");
  r->add_format(
      "json", render_exception("Statistics.render_JSON",
                               [provider](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
                                 co_return json_answer(req, stats_of(provider), "text/plain");
                               }));
  r->add_format(
      "openmetrics",
      render_exception("Statistics.render_OPENMETRICS",
                       [provider](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
                         std::string body = openmetrics_text(stats_of(provider));
                         req.set_header("Content-Type",
                                        "application/openmetrics-text; "
                                        "version=1.0.0; charset=utf-8");
                         co_return body;
                       }));
  r->add_format(
      "html", render_exception(
                  "Statistics.render_HTML",
                  [provider](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
                    JsonValue all = stats_of(provider);
                    // A reference into `all`, which therefore has to stay in scope and unchanged
                    // until the page is rendered.
                    const JsonValue& c = all["counters"];
                    html::Slots s;
                    // Pairs a count with its byte total, as in "3 files / 2048 bytes (...)", where
                    // the parentheses repeat the total in abbreviated form.
                    auto files = [&c](const char* count, const char* bytes) {
                      auto b = stat_of(c, bytes).value_or(0);
                      return stat_int(c, count) + " files / " + stat_int(c, bytes) + " bytes (" +
                             abbreviate_size(b) + ")";
                    };
                    s.set("uploads", files("uploader.files_uploaded", "uploader.bytes_uploaded"));
                    s.set("downloads",
                          files("downloader.files_downloaded", "downloader.bytes_downloaded"));
                    s.set("publishes", files("mutable.files_published", "mutable.bytes_published"));
                    s.set("retrieves", files("mutable.files_retrieved", "mutable.bytes_retrieved"));
                    // The complete statistics with sorted keys, so that two views of the page can
                    // be compared line by line.
                    s.set("raw", indented(all, 4, true));
                    co_return html_answer(req, render_page("statistics.xhtml", s));
                  }));
  return r;
}

// Makes a statistic's name fit for a metric and turns a percentile ending into a label:
// "a.get.99_9_percentile" becomes a_get{quantile="0.999"}, and "a.get.50_0_percentile" becomes
// a_get{quantile="0.500"}.
std::string mangle_metric_name(std::string_view name) {
  std::string s(name);
  // Has to come before the scan, which expects an underscore ahead of the digits where the
  // original name may have a dot.
  std::replace(s.begin(), s.end(), '.', '_');
  // "_DD_D_percentile" becomes {quantile="0.DDD"}.
  static constexpr std::string_view suffix = "_percentile";
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // The pattern is 5 characters, "_DD_D", plus the suffix. The length is tested first, which
    // keeps the indexes up to i + 4 inside the string.
    if (i + 5 + suffix.size() <= s.size() && s[i] == '_' && digit(s[i + 1]) && digit(s[i + 2]) &&
        s[i + 3] == '_' && digit(s[i + 4]) &&
        std::string_view(s).substr(i + 5, suffix.size()) == suffix) {
      out += "{quantile=\"0.";
      out += s.substr(i + 1, 2);
      out += s[i + 4];
      out += "\"}";
      // Skips the whole match, so its characters are not copied as well; text after it would still
      // be scanned.
      i += 5 + suffix.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Writes one line per statistic, counters before stats: a counter "a.b" of 3 becomes
// "quarn_counters_a_b 3". A section that is missing or not an object is left out.
std::string openmetrics_text(const JsonValue& stats) {
  std::string out;
  auto section = [&out, &stats](const char* key, const char* prefix) {
    auto it = stats.find(key);
    if (it == stats.end() || !it->is_object()) return;
    // Each name beside its value, sorted: looking a name up again in the
    // object would search it from the start every time.
    std::vector<std::pair<std::string_view, const JsonValue*>> members;
    members.reserve(it->size());
    // Stores views and pointers into `stats`, which must not change until the lines are written.
    for (const auto& [name, value] : it->items()) members.emplace_back(name, &value);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : members) {
      out += prefix;
      out += mangle_metric_name(name);
      out += ' ';
      out += number_text(*value);
      out += '\n';
    }
  };
  section("counters", "quarn_counters_");
  section("stats", "quarn_stats_");
  // The OpenMetrics format requires this closing line; a reader takes a text without it as
  // incomplete.
  return out + "# EOF\n";
}

// Derives a colour from a hash of the id, so a server keeps its colour across tables, pages and
// restarts without anything being stored.
std::string server_color(BytesView serverid) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(serverid.data()), serverid.size(), digest);
  char buf[8];
  // Halving and adding 128 moves each byte into 128..255, so the backgrounds stay light enough for
  // dark text. Digest bytes 0, 16 and 255 give 128, 136 and 255, that is "#8088ff".
  auto c = [&digest](int i) { return std::min(digest[i] / 2 + 128, 255); };
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c(0), c(1), c(2));
  return buf;
}

}  // namespace orvanta::web
