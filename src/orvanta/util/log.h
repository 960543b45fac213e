// The node's event log.
//
// A message is plain text, or a format string ("%(name)s" placeholders) with
// named fields. Optional fields: "level" (below), "facility" (a dotted name
// such as "quarn.storage"), "parent" (the id an earlier message returned) and
// "umid" (six letters and digits unique to the call site); a failure may be
// attached. Every call returns the new message's id (ids count up from 1; 0
// means "none").
//
//   log::msg("Node constructed. " + version, {{"umid", "Kp2dQx"}});
//   log::msg(log::Format{"lost %(count)d shares on %(server)s"},
//            {{"count", n}, {"server", name}, {"level", log::UNUSUAL}});
//
// Byte-string field values and keys are decoded to text (undecodable bytes
// become "\xNN") before the message is kept.
//
// A message at WEIRD or above saves an incident report: a file
// "incident-<UTC time>-<id>.json" in the incident directory (set by the node:
// logs/incidents/), holding one JSON object per line: a header
// {"header": {"type": "incident", "trigger": <event>, "suppressed": n}}, then
// the recent history, oldest first, ending with the trigger. Peers can cause
// such messages, so reports are throttled (at most one per interval; the
// others are counted in the next header) and only the newest
// kMaxIncidentFiles are kept.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/base.h"
#include "platform/structlog/json.h"

namespace orvanta::log {

using Json = platform::structlog::Json;

// Levels in rising severity.
enum Level : int {
  NOISY = 10,
  OPERATIONAL = 20,
  UNUSUAL = 23,
  INFREQUENT = 25,
  CURIOUS = 28,
  WEIRD = 30,
  SCARY = 35,
  BAD = 40,
};
// "NOISY", ..., "BAD"; other values as "LEVEL<n>".
std::string level_name(int level);

using MessageId = uint64_t;

// Marks a message text as a format string over the fields.
struct Format {
  std::string_view text;
};

// An attached failure.
struct Failure {
  std::string type;    // qualified type name
  std::string reason;  // its text
};

struct Event {
  MessageId num = 0;
  double time = 0;  // seconds since the epoch
  int level = OPERATIONAL;
  std::string facility;
  MessageId parent = 0;
  std::string umid;
  std::string message;                // plain text, when there is no format
  std::optional<std::string> format;  // "%(name)s" placeholders over `fields`
  Json fields = Json::object();       // the other named fields, as text
  std::optional<Failure> failure;

  // The message text: `message`, or `format` applied to `fields` (a format
  // that does not fit its fields is shown as it is, with the reason).
  std::string text() const;
  Json to_json() const;
};

// Applies a "%(name)s"-style format to named fields (conversions s, r, d, i,
// u, x, X, o, e, E, f, F, g, G, c and "%%", with flags, width and precision).
// Raises KeyError for a missing field, ValueError for a bad format or a value
// of the wrong kind.
std::string format_fields(std::string_view format, const Json& fields);

class EventLog {
 public:
  using Observer = std::function<void(const Event&)>;
  using ObserverId = uint64_t;

  static constexpr size_t kHistory = 1000;  // kept per class: below UNUSUAL, and the rest
  static constexpr size_t kMaxIncidentFiles = 100;
  static constexpr double kDefaultIncidentInterval = 60;

  EventLog();
  static EventLog& global();

  // Records an event: gives it the next id and, when unset, the time; keeps
  // it in the history, tells every observer, and saves an incident report
  // when its level is WEIRD or above.
  MessageId add(Event event);

  // Records a plain message at `level` under `facility` whose text `write`
  // appends to an empty string: the same as add() of such an event, but the
  // text is written straight into the history entry the event takes, which
  // keeps the room of the entry it replaces, so that a steady stream of
  // messages costs no allocation. `write` runs under the log's lock: it
  // must not log.
  template <typename Write>
  MessageId add_message(int level, std::string_view facility, const Write& write) {
    return add_written(
        level, facility,
        [](const void* w, std::string& out) { (*static_cast<const Write*>(w))(out); }, &write);
  }

  ObserverId subscribe(Observer observer);
  void unsubscribe(ObserverId id);  // an unknown id is ignored

  // The kept history, oldest first.
  std::vector<Event> recent() const;

  // Where incident reports go; empty (the default) writes none. Throttling
  // starts afresh.
  void set_incident_dir(std::filesystem::path dir);
  // The least time between two incident reports.
  void set_incident_interval(double seconds);
  // The time source, for tests; an empty function is the system clock.
  void set_clock(std::function<double()> now);
  // Incident files written, in order.
  std::vector<std::filesystem::path> incidents_written() const;

 private:
  // The newest kHistory events of a class, oldest first: once full, each
  // new event takes the entry of the oldest.
  class History {
   public:
    // The entry of the next event: a new one, or the oldest one's.
    Event& next_entry();
    size_t size() const { return entries_.size(); }
    // The i-th oldest.
    const Event& operator[](size_t i) const { return entries_[(start_ + i) % entries_.size()]; }

   private:
    std::vector<Event> entries_;
    size_t start_ = 0;  // the oldest, once full
  };

  MessageId add_written(int level, std::string_view facility,
                        void (*write)(const void* context, std::string& out), const void* context);
  // After an event has taken `entry` (under the lock, held by `lock`): tells
  // the observers and saves the incident report, outside it.
  MessageId publish(const Event& entry, std::unique_lock<std::mutex>& lock);
  double now() const;
  void maybe_write_incident(const Event& trigger);

  mutable std::mutex mu_;
  MessageId next_ = 1;
  History low_, high_;  // below UNUSUAL, and the rest
  std::vector<std::pair<ObserverId, Observer>> observers_;
  ObserverId next_observer_ = 1;
  std::function<double()> now_;  // empty: the system clock

  mutable std::mutex incident_mu_;
  std::filesystem::path incident_dir_;
  double incident_interval_ = kDefaultIncidentInterval;
  std::optional<double> last_incident_;
  uint64_t suppressed_ = 0;
  std::vector<std::filesystem::path> written_;
};

// Records a plain message in the global event log; returns its id.
MessageId msg(std::string_view message, Json fields = Json::object(),
              std::exception_ptr failure = nullptr);
// Records a format-string message.
MessageId msg(Format format, Json fields = Json::object(), std::exception_ptr failure = nullptr);

// Records a failure in the event loop's own log and then in the event log,
// at UNUSUAL unless `fields` give a level; returns the event-log id.
MessageId err(std::exception_ptr failure, std::string_view why = {}, Json fields = Json::object());

// An object that logs with its own facility and parent: the facility
// defaults to the object's; the parent to the id of the object's first
// message, else to the grandparent given at construction.
class LogMixin {
 public:
  explicit LogMixin(std::string facility = {}, MessageId grandparent = 0);
  virtual ~LogMixin() = default;

  MessageId log(std::string_view message, Json fields = Json::object(),
                std::exception_ptr failure = nullptr);
  MessageId log(Format format, Json fields = Json::object(), std::exception_ptr failure = nullptr);

  const std::string& log_facility() const { return facility_; }
  MessageId log_grandparent() const { return grandparent_; }
  // The id of the object's first message, or 0.
  MessageId log_first_id() const { return first_id_; }

 protected:
  // Text put before every message; none here.
  virtual std::string log_prefix() { return {}; }

 private:
  MessageId record(std::string text, bool is_format, Json fields, std::exception_ptr failure);

  std::string facility_;
  MessageId grandparent_;
  MessageId first_id_ = 0;
};

// A LogMixin whose messages begin with the object's text form and, when
// given, the prefix in parentheses, then ": " ("<Checker #3>(si): text").
class PrefixingLogMixin : public LogMixin {
 public:
  explicit PrefixingLogMixin(std::string facility = {}, MessageId grandparent = 0,
                             std::string prefix = {});
  // A byte-string prefix, decoded as UTF-8 with undecodable bytes replaced.
  PrefixingLogMixin(std::string facility, MessageId grandparent, BytesView prefix);

 protected:
  // The object's text form: "<ClassName #n>", n counting the instances of
  // the class that logged, from 1. Classes that print themselves override it.
  virtual std::string log_text_form();
  std::string log_prefix() override;

 private:
  std::string prefix_;
  std::string default_form_;
};

}  // namespace orvanta::log
