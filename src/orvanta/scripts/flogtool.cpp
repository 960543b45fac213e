/*
 * Turns log events into readable lines, from a saved file or from a running node. `do_flogtool`
 * picks the path: a dump reads JSON lines in a loop, while a tail is a coroutine that subscribes a
 * `LogObserver` through a tub and waits for a signal or a lost connection. Both end in
 * `format_event`, which tells incident headers, numbered events and other objects apart by their
 * keys. The option classes store the file argument under the names that `do_flogtool` reads back.
 */
#include "orvanta/scripts/flogtool.h"

#include <signal.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <fstream>
#include <ostream>

#include "orvanta/base.h"
#include "orvanta/log_publisher.h"
#include "orvanta/scripts/base_options.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/log.h"
#include "orvanta/util/time_format.h"
#include "platform/clock/clock.h"
#include "platform/rpc/tub.h"

namespace orvanta::scripts {

namespace asio = boost::asio;
using Json = platform::structlog::Json;

LogObserver::LogObserver(std::function<void(std::string_view event_json)> on_event)
    : Referenceable(RILogObserver()) {
  // The handler owns the callback, so whatever the callback captured by reference must outlive the
  // observer; the empty value answers the remote call.
  on_sync("msg", [on_event = std::move(on_event)](const platform::rpc::CallArgs& a) {
    on_event(a["event"].as_text());
    return platform::rpc::Value();
  });
}

asio::awaitable<platform::rpc::RemoteReferencePtr> subscribe_to_log(
    platform::rpc::Tub& tub, const std::string& furl, std::shared_ptr<LogObserver> observer,
    bool catch_up) {
  platform::rpc::RemoteReferencePtr publisher = co_await tub.get_reference(furl);
  co_await publisher->call_remote("subscribe_to_all", std::move(observer), catch_up);
  co_return publisher;
}

namespace {

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// "2026-01-02T03:04:05.678Z" of seconds since the epoch.
std::string event_time(double seconds) {
  // Splitting at the floor keeps the fraction non-negative even before the epoch: -0.5 gives
  // second -1 and 500 ms. For 1700000000.25 it gives "22:13:20" and ".250"; the clamp holds the
  // fraction to three digits.
  const double whole = std::floor(seconds);
  std::string t = util::iso_utc(whole, "T");
  const int millis = static_cast<int>((seconds - whole) * 1000);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%03d", std::clamp(millis, 0, 999));
  return t + frac + "Z";
}

// The fields of a non-event object, "key=value" in key order.
std::string fields_of(const Json& object, std::initializer_list<const char*> skip) {
  std::string out;
  for (const auto& [k, v] : object.items()) {
    bool skipped = false;
    for (const char* s : skip) skipped = skipped || k == s;
    if (skipped) continue;
    out += (out.empty() ? "" : " ") + k + "=" + text_of(v);
  }
  return out;
}

}  // namespace

std::string format_event(const Json& event) {
  if (!event.is_object()) return event.dump();
  // Tested before the event keys, so an object with a header object prints as a report heading
  // whatever else it holds.
  if (event.contains("header") && event["header"].is_object()) {
    const Json& h = event["header"];
    std::string line = "incident report (" + text_of(h.value("type", Json("?"))) + ")";
    if (h.contains("trigger") && h["trigger"].is_object())
      line += ", triggered by #" + text_of(h["trigger"].value("num", Json(0)));
    if (h.contains("suppressed")) line += ", " + text_of(h["suppressed"]) + " suppressed before it";
    return line;
  }
  // A number alone is not enough: without a message or a format there is no text to print, so such
  // an object goes to the field listing.
  const bool is_event =
      event.contains("num") && (event.contains("message") || event.contains("format"));
  if (!is_event) {
    // A structured-log message or anything else: its time, kind and fields.
    std::string line;
    if (event.contains("timestamp") && event["timestamp"].is_number())
      line = event_time(event["timestamp"].get<double>()) + " ";
    for (const char* kind : {"message_type", "action_type"})
      if (event.contains(kind)) line += text_of(event[kind]) + " ";
    return line + fields_of(event, {"timestamp", "message_type", "action_type"});
  }
  std::string line;
  if (event.contains("time") && event["time"].is_number())
    line += event_time(event["time"].get<double>()) + " ";
  // An event without a level counts as OPERATIONAL; a level that is not an integer prints as its
  // own text.
  const Json level = event.value("level", Json(log::OPERATIONAL));
  line += (level.is_number_integer() ? log::level_name(level.get<int>()) : text_of(level)) + " ";
  if (event.contains("facility")) line += "[" + text_of(event["facility"]) + "] ";
  line += "#" + text_of(event["num"]);
  if (event.contains("parent")) line += " (in #" + text_of(event["parent"]) + ")";
  line += ": ";
  // A format string wins over a message when both are present, and its placeholders are filled
  // from the event's own keys.
  if (event.contains("format") && event["format"].is_string()) {
    try {
      line += log::format_fields(event["format"].get<std::string>(), event);
    } catch (const Error& e) {
      // The format as it is, with why it did not fit.
      line += event["format"].get<std::string>() + " (" + e.message() + ")";
    }
  } else {
    line += text_of(event["message"]);
  }
  if (event.contains("failure") && event["failure"].is_object()) {
    const Json& f = event["failure"];
    line += " FAILURE: " + text_of(f.value("type", Json(""))) + ": " +
            text_of(f.value("reason", Json("")));
  }
  return line;
}

void dump_log_file(const std::string& path, std::ostream& out) {
  std::ifstream in(path, std::ios::binary);
  platform::throw_errno_if(!in, path);
  std::string line;
  for (size_t n = 1; std::getline(in, line); ++n) {
    // Blank lines are passed over but still counted, so the number in the error matches the line
    // in the file.
    if (line.empty()) continue;
    // Parsing with exceptions off gives a discarded value for bad text, which then fails with the
    // path and line number; lines before it have already been written.
    Json event = Json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object())
      throw ValueError("line " + std::to_string(n) + " of " + path + " is not a JSON object");
    out << format_event(event) << "\n";
  }
  out.flush();
}

asio::awaitable<int> tail_log(std::string furl_file, std::ostream& out, std::ostream& err) {
  // Read outside the try block, so a failure here reaches the caller as an exception rather than
  // as status 1. Trailing white space, such as the final newline, is not part of the reference.
  std::string furl = to_text(util::read(furl_file));
  while (!furl.empty() && std::isspace(static_cast<unsigned char>(furl.back()))) furl.pop_back();
  auto ex = co_await asio::this_coro::executor;
  // Installed before subscribing, so that no signal is missed once events flow.
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  platform::clock::RealClock clock(ex);
  auto tub = std::make_shared<platform::rpc::Tub>(ex, &clock);
  tub->start_service();
  // Text that does not parse is printed as received, so one odd event does not end the tail; the
  // flush shows each event at once.
  auto observer = std::make_shared<LogObserver>([&out](std::string_view text) {
    Json event = Json::parse(text, nullptr, false);
    out << (event.is_discarded() ? std::string(text) : format_event(event)) << "\n";
    out.flush();
  });
  bool lost = false;
  int status = 0;
  try {
    platform::rpc::RemoteReferencePtr publisher =
        co_await subscribe_to_log(*tub, furl, observer, false);
    // Cancelling the signal set wakes the wait below, and `lost` tells that wake-up from a real
    // signal. The status is settled right after the wait, so a disconnection during the later
    // shutdown does not alter it.
    publisher->notify_on_disconnect([&lost, &signals] {
      lost = true;
      signals.cancel();
    });
    // With `as_tuple` a cancelled wait returns its error code instead of throwing, so both endings
    // continue here.
    co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (lost) {
      err << "the connection to the node's log port was lost\n";
      status = 1;
    }
  } catch (const std::exception& e) {
    err << "cannot follow the log at " << util::quote_local_unicode_path(furl_file) << ": "
        << platform::describe_failure(std::current_exception()) << "\n";
    status = 1;
  }
  err.flush();
  // Runs after success and failure alike; it stands outside the handler because `co_await` is not
  // allowed inside a catch block.
  co_await tub->stop_service();
  // The closed connection's reads and writes end on later turns and still
  // use the clock and the tub: let them finish before both go.
  co_await clock.sleep(0.1);
  co_return status;
}

namespace {

class FlogtoolDumpOptions : public BaseOptions {
 public:
  FlogtoolDumpOptions() {
    set_synopsis("Usage: quarn [global-options] debug flogtool dump FILE");
    set_description(
        "Print the events of a log file, one per line: an incident report that a node wrote "
        "under logs/incidents/, or a file of events saved one JSON object per line.");
  }
  void parse_args(std::vector<std::string> args) override {
    if (args.size() != 1) throw UsageError("Wrong number of arguments.");
    set_value("file", args[0]);
  }
};

class FlogtoolTailOptions : public BaseOptions {
 public:
  FlogtoolTailOptions() {
    set_synopsis("Usage: quarn [global-options] debug flogtool tail FURL_FILE");
    set_description(
        "Connect to a running node's log port, named by the file (a node's "
        "private/logport.furl), and print its events as they happen until interrupted.");
  }
  void parse_args(std::vector<std::string> args) override {
    if (args.size() != 1) throw UsageError("Wrong number of arguments.");
    set_value("furl-file", args[0]);
  }
};

class FlogtoolOptions : public BaseOptions {
 public:
  FlogtoolOptions() {
    add_subcommand(
        "dump", [] { return std::make_unique<FlogtoolDumpOptions>(); },
        "Print the events of an incident report or event-log file.");
    add_subcommand(
        "tail", [] { return std::make_unique<FlogtoolTailOptions>(); },
        "Follow the events of a running node.");
    set_synopsis("Usage: quarn [global-options] debug flogtool COMMAND [flogtool-options]");
    set_description("This runs the log tool of this installation of quarn.");
  }
  std::string text_form() const override {
    return BaseOptions::text_form() +
           "\nPlease run 'quarn debug flogtool COMMAND --help' for more details on each\n"
           "subcommand.\n";
  }
  // `do_flogtool` dereferences the subcommand, so parsing has to refuse a command line without
  // one.
  void post_options() override {
    BaseOptions::post_options();
    if (!subcommand()) throw UsageError("must specify a subcommand");
  }
};

}  // namespace

std::unique_ptr<platform::options::Options> make_flogtool_options() {
  return std::make_unique<FlogtoolOptions>();
}

asio::awaitable<int> do_flogtool(platform::options::Options& options) {
  platform::options::Options& sub = *options.subcommand_options();
  // The subcommand's options get the parent's streams, so the output goes wherever the caller
  // directed it.
  sub.set_out(&options.out());
  sub.set_err(&options.err());
  sub.set_in(&options.in());
  if (*options.subcommand() == "dump") {
    dump_log_file(*sub.value("file"), sub.out());
    co_return 0;
  }
  // Two subcommands are registered, so whatever is not a dump is a tail.
  co_return co_await tail_log(*sub.value("furl-file"), sub.out(), sub.err());
}

}  // namespace orvanta::scripts
