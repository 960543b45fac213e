/*
 * Keeps recent log events in memory, tells observers about them and writes a report file when one
 * is severe enough. The front functions and LogMixin turn text and JSON fields into an Event,
 * which EventLog::add numbers and stores in one of two rings by level; publish then calls the
 * observers and may write the report. A format is expanded only when text() is called. One mutex
 * guards the history, observers and clock, another the report state; a thread that needs both
 * takes the report mutex first.
 */
#include "orvanta/util/log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <typeindex>

#include "platform/structlog/action.h"
#include "platform/structlog/loop_log.h"

namespace orvanta::log {
namespace {

namespace sl = platform::structlog;
namespace fs = std::filesystem;

// The Python-style literal form of a value, for "%r" and for containers.
std::string py_repr(const Json& v);

// Top-level strings and byte strings come out bare, as "%s" wants them. Inside an array or object
// they go through py_repr instead, because that function recurses into itself and not into this
// one.
std::string py_str(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      return sl::decode_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                             sl::Utf8Errors::backslashreplace);
    }
    default:
      return py_repr(v);
  }
}

std::string py_repr(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Non-finite reals get fixed words here, so float_repr sees finite values only.
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return sl::float_repr(d);
    }
    case Json::value_t::string:
      return platform::repr(v.get_ref<const std::string&>());
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      return platform::repr(BytesView(b.data(), b.size()));
    }
    case Json::value_t::array: {
      std::string r = "[";
      bool first = true;
      for (const auto& x : v) {
        if (!first) r += ", ";
        first = false;
        r += py_repr(x);
      }
      return r + "]";
    }
    case Json::value_t::object: {
      std::string r = "{";
      bool first = true;
      for (const auto& kv : v.get_ref<const Json::object_t&>()) {
        if (!first) r += ", ";
        first = false;
        r += platform::repr(kv.first) + ": " + py_repr(kv.second);
      }
      return r + "}";
    }
  }
  // Each kind of value has returned by now; this line satisfies the function's return type.
  return {};
}

// Only the type and reason are kept as text, so a stored event does not keep the exception object
// alive.
Failure failure_of(std::exception_ptr e) {
  sl::ExceptionInfo info = sl::exception_info(e);
  return {info.type, info.reason};
}

// For "a::Box<b::C>" the "<" is at 6 and the last "::" before it at 1, so the result is the three
// characters from 3, "Box". The search for "::" starts at the "<" so that the one inside the
// arguments is not found. The demangler allocates its result with malloc, hence the free; if it
// fails, the raw type name is used.
std::string demangled_class_name(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : t.name();
  std::free(d);
  // The class's own name: the last component outside any template arguments.
  size_t end = name.find('<');
  size_t colon = name.rfind("::", end);
  return colon == std::string::npos
             ? name.substr(0, end)
             : name.substr(colon + 2,
                           end == std::string::npos ? std::string::npos : end - colon - 2);
}

// Builds an event from a call's fields: the optional fields move into the
// event, every other field is kept as text.
Event make_event(std::string text, bool is_format, Json fields, std::exception_ptr failure) {
  Event e;
  if (is_format)
    e.format = std::move(text);
  else
    e.message = std::move(text);
  // Fields that are not an object, such as null, count as no fields.
  if (!fields.is_object()) fields = Json::object();
  Json rest = Json::object();
  for (auto& kv : fields.get_ref<Json::object_t&>()) {
    const std::string& k = kv.first;
    Json& v = kv.second;
    // A known name is taken out only when its value has the expected type; otherwise it stays an
    // ordinary field, so nothing the caller passed is lost.
    if (k == "level" && v.is_number_integer()) {
      e.level = v.get<int>();
    } else if (k == "facility" && v.is_string()) {
      e.facility = v.get<std::string>();
    } else if (k == "parent" && v.is_number_unsigned()) {
      // The unsigned test must come first, because is_number_integer is also true for unsigned
      // values and reading a large one as int64 would change it. Negative parents become 0, which
      // means no parent.
      e.parent = v.get<MessageId>();
    } else if (k == "parent" && v.is_number_integer()) {
      e.parent = static_cast<MessageId>(std::max<int64_t>(0, v.get<int64_t>()));
    } else if (k == "umid" && v.is_string()) {
      // A "format" field is used as the template only when the call gave no text of its own; with
      // a message present it is kept as a plain field.
      e.umid = v.get<std::string>();
    } else if (k == "format" && v.is_string() && !is_format && e.message.empty()) {
      e.format = v.get<std::string>();
    } else {
      rest[sl::decode_utf8(k, sl::Utf8Errors::backslashreplace)] = sl::bytes_to_unicode(true, v);
    }
  }
  e.fields = std::move(rest);
  if (failure) e.failure = failure_of(failure);
  return e;
}

// Gives a UTC stamp usable in a file name, with the fraction of a second dropped: 0.5 becomes
// 1970-01-01--00-00-00Z. The fields run from year to second at fixed width, so stamps sort as text
// in time order.
std::string utc_stamp(double t) {
  std::time_t s = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d--%H-%M-%SZ", &tm);
  return buf;
}

// Writes to a sibling file and then renames it over the target, so a reader of the final name does
// not meet a half-written report. The ".tmp" ending also keeps the unfinished file out of the
// count of reports, which looks for names ending in ".json".
void write_file_whole(const fs::path& path, const std::string& data) {
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  platform::throw_errno_if(fd < 0, tmp.string());
  std::string_view rest = data;
  while (!rest.empty()) {
    // One write may take only part of the data, so the loop goes on with what remains; a call
    // interrupted by a signal is simply repeated.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can change errno, so the value is saved before it.
      int e = errno;
      ::close(fd);
      throw OSError(e, tmp.string());
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  fs::rename(tmp, path);
}

}  // namespace

std::string level_name(int level) {
  switch (level) {
    case NOISY:
      return "NOISY";
    case OPERATIONAL:
      return "OPERATIONAL";
    case UNUSUAL:
      return "UNUSUAL";
    case INFREQUENT:
      return "INFREQUENT";
    case CURIOUS:
      return "CURIOUS";
    case WEIRD:
      return "WEIRD";
    case SCARY:
      return "SCARY";
    case BAD:
      return "BAD";
    default:
      return "LEVEL" + std::to_string(level);
  }
}

// --- formatting ------------------------------------------------------------

std::string format_fields(std::string_view f, const Json& fields) {
  std::string out;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (++i >= f.size()) throw ValueError("incomplete format");
    if (f[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (f[i] != '(') throw ValueError("format requires a mapping key");
    // The key ends at the first closing parenthesis, so a field name that contains one cannot be
    // addressed.
    size_t close = f.find(')', i);
    if (close == std::string_view::npos) throw ValueError("incomplete format key");
    std::string key(f.substr(i + 1, close - i - 1));
    i = close + 1;
    bool minus = false, plus = false, space = false, zero = false, alt = false;
    // Flags may come in any order and be repeated. Later "-" wins over "0", and "+" wins over a
    // space.
    for (; i < f.size(); ++i) {
      if (f[i] == '-')
        minus = true;
      else if (f[i] == '+')
        plus = true;
      else if (f[i] == ' ')
        space = true;
      else if (f[i] == '0')
        zero = true;
      else if (f[i] == '#')
        alt = true;
      else
        break;
    }
    std::string width, precision;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') width += f[i++];
    if (i < f.size() && f[i] == '.') {
      ++i;
      precision = ".";
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') precision += f[i++];
      // A dot without digits means precision zero, and fmt needs the digit written out.
      if (precision == ".") precision = ".0";
    }
    while (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'L')) ++i;
    if (i >= f.size()) throw ValueError("incomplete format");
    char conv = f[i++];
    // Both limits allow four digits, since precision also holds its dot. This bounds the padding a
    // format can ask for and keeps the stoul below in range.
    if (width.size() > 4 || precision.size() > 5) throw ValueError("width or precision too large");

    if (!fields.is_object() || !fields.contains(key)) throw KeyError(platform::repr(key));
    const Json& v = fields.at(key);

    // The alignment is always spelled out because fmt would put strings on the left by default,
    // while "%" formatting puts them on the right.
    std::string align = minus ? "<" : ">";
    std::string sign = plus ? "+" : space ? " " : "";
    auto numeric_spec = [&](char type) {
      std::string spec =
          (zero && !minus) ? sign + (alt ? "#" : "") + "0" : align + sign + (alt ? "#" : "");
      return "{:" + spec + width + precision + type + "}";
    };
    switch (conv) {
      case 's':
      case 'r':
      case 'a': {
        std::string s = conv == 's' ? py_str(v) : py_repr(v);
        // For text the precision is a maximum length: ".3" cuts "abcdef" to "abc". It must not
        // reach fmt as well, so only alignment and width go into the specification.
        if (precision.size() > 1) s = s.substr(0, std::stoul(precision.substr(1)));
        out += fmt::format(fmt::runtime("{:" + align + width + "}"), s);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        char type = conv == 'x' || conv == 'X' || conv == 'o' ? conv : 'd';
        // fmt rejects a precision on an integer, so leaving it in would make the call throw.
        if (precision.size() > 1) precision.clear();  // no precision for integers
        std::string spec = numeric_spec(type);
        // Unsigned is tested first because is_number_integer accepts it too, and values above the
        // int64 maximum would otherwise print as negative.
        if (v.is_number_unsigned())
          out += fmt::format(fmt::runtime(spec), v.get<uint64_t>());
        else if (v.is_number_integer())
          out += fmt::format(fmt::runtime(spec), v.get<int64_t>());
        else if (v.is_boolean())
          out += fmt::format(fmt::runtime(spec), v.get<bool>() ? 1 : 0);
        else if (v.is_number_float() && type == 'd' && std::isfinite(v.get<double>()))
          out += fmt::format(fmt::runtime(spec), static_cast<int64_t>(v.get<double>()));
        else
          throw ValueError(
              fmt::format("%{} format: a number is required, not {}", conv, v.type_name()));
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        if (!v.is_number() && !v.is_boolean())
          throw ValueError(fmt::format("must be real number, not {}", v.type_name()));
        double d = v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
        // fmt's own default for some of these types differs from the six digits that "%"
        // formatting uses, so it is set explicitly.
        if (precision.empty()) precision = ".6";
        out += fmt::format(fmt::runtime(numeric_spec(conv)), d);
        break;
      }
      case 'c': {
        std::string s;
        if (v.is_string() && v.get_ref<const std::string&>().size() >= 1)
          s = v.get<std::string>();
        else if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() < 128)
          s = std::string(1, static_cast<char>(v.get<int64_t>()));
        else
          throw ValueError("%c requires an ASCII code or a character");
        out += fmt::format(fmt::runtime("{:" + align + width + "}"), s);
        break;
      }
      default:
        throw ValueError(
            fmt::format("unsupported format character {}", platform::repr(std::string(1, conv))));
    }
  }
  return out;
}

// A format that cannot be expanded, for instance because a field is missing, does not throw here.
// The result then holds the raw format, the reason and all fields, so the event stays readable.
std::string Event::text() const {
  if (!format) return message;
  try {
    return format_fields(*format, fields);
  } catch (const std::exception& e) {
    return fmt::format("{} [unformattable: {}] {}", *format, e.what(), py_repr(fields));
  }
}

Json Event::to_json() const {
  Json j = Json::object();
  j["num"] = num;
  j["time"] = time;
  j["level"] = level;
  if (!facility.empty()) j["facility"] = facility;
  if (parent) j["parent"] = parent;
  if (!umid.empty()) j["umid"] = umid;
  if (format)
    j["format"] = *format;
  else
    j["message"] = message;
  // The event's own entries are already in place, so a field with the same name, such as "num", is
  // left out and does not overwrite them.
  for (const auto& kv : fields.get_ref<const Json::object_t&>())
    if (!j.contains(kv.first)) j[kv.first] = kv.second;
  if (failure) j["failure"] = {{"type", failure->type}, {"reason", failure->reason}};
  return j;
}

// --- the log ---------------------------------------------------------------

EventLog::EventLog() = default;

EventLog& EventLog::global() {
  static EventLog* log = new EventLog();  // never destroyed: used until the very end
  return *log;
}

// Grows the ring until it holds kHistory entries, then hands out the oldest one again. With room
// for three, the fourth call returns entry 0 and moves start_ to 1. A reused entry still has its
// old contents, so the caller must set every member. Call with mu_ held.
Event& EventLog::History::next_entry() {
  if (entries_.size() < kHistory) return entries_.emplace_back();
  Event& oldest = entries_[start_];
  if (++start_ == kHistory) start_ = 0;
  return oldest;
}

// The adding functions call this with mu_ held, so a clock set through set_clock must not log or
// use this log's history; the mutex is not recursive.
double EventLog::now() const { return now_ ? now_() : sl::now_timestamp(); }

// Taking the number under the lock makes the numbers in each ring rise from oldest to newest,
// which recent() relies on. A time of 0 asks for the current time; another value is kept.
MessageId EventLog::add(Event event) {
  std::unique_lock lock(mu_);
  event.num = next_++;
  if (event.time == 0) event.time = now();
  // Separate rings mean that a flood of low-level events cannot push the more important ones out
  // of the history.
  Event& entry = (event.level < UNUSUAL ? low_ : high_).next_entry();
  entry = std::move(event);
  return publish(entry, lock);
}

// A written message keeps the room of the entry it replaces, up to this
// much beyond twice its own length.
constexpr size_t kKeptMessageRoom = 1024;

// Builds the event directly in its ring entry, so the strings already allocated there are reused.
// The callback appends the message while mu_ is held and therefore must not log itself, or it
// would deadlock.
MessageId EventLog::add_written(int level, std::string_view facility,
                                void (*write)(const void* context, std::string& out),
                                const void* context) {
  std::unique_lock lock(mu_);
  Event& e = (level < UNUSUAL ? low_ : high_).next_entry();
  e.num = next_++;
  e.time = now();
  e.level = level;
  // From here on each member left by the replaced event is set or cleared; a new member of Event
  // needs the same treatment, or old data would show up in the new event.
  if (e.facility != facility) e.facility.assign(facility);
  e.parent = 0;
  e.umid.clear();
  e.message.clear();
  e.format.reset();
  if (e.fields.is_object())
    e.fields.clear();
  else
    e.fields = Json::object();
  e.failure.reset();
  write(context, e.message);
  // A buffer of 5000 bytes holding a 100-byte message is shrunk, being over 1024 and over 200. One
  // of 1500 bytes holding 900 stays, since 1500 is below 1800.
  if (e.message.capacity() > kKeptMessageRoom && e.message.capacity() > 2 * e.message.size())
    e.message.shrink_to_fit();
  return publish(e, lock);
}

// Expects the lock to be held and releases it before calling out, so that observers can log,
// subscribe or unsubscribe without a deadlock. On the early return the caller's lock object
// releases it.
MessageId EventLog::publish(const Event& entry, std::unique_lock<std::mutex>& lock) {
  const MessageId num = entry.num;
  const bool incident = entry.level >= WEIRD;
  // With nobody to tell and no report to write, the history is the
  // event's only reader.
  if (observers_.empty() && !incident) return num;
  // Once the lock is released another thread may reuse the ring entry, so the event and the list
  // of observers are copied first.
  const Event event = entry;
  std::vector<Observer> observers;
  observers.reserve(observers_.size());
  for (const auto& o : observers_) observers.push_back(o.second);
  lock.unlock();
  for (const auto& o : observers) {
    try {
      o(event);
    } catch (...) {
      // An observer's failure is not the logger's.
    }
  }
  if (incident) {
    try {
      maybe_write_incident(event);
    } catch (...) {
      // A report that cannot be saved (a full disk) does not stop the caller.
    }
  }
  return num;
}

EventLog::ObserverId EventLog::subscribe(Observer observer) {
  std::lock_guard lock(mu_);
  ObserverId id = next_observer_++;
  observers_.emplace_back(id, std::move(observer));
  return id;
}

// publish works on its own copy of the list, so a call already under way on another thread can
// still reach an observer removed here.
void EventLog::unsubscribe(ObserverId id) {
  std::lock_guard lock(mu_);
  std::erase_if(observers_, [id](const auto& o) { return o.first == id; });
}

// Merges the two rings by number into one list, oldest first: low-level events 1 and 4 with higher
// ones 2 and 3 give 1, 2, 3, 4. When one ring runs out, the rest comes from the other.
std::vector<Event> EventLog::recent() const {
  std::lock_guard lock(mu_);
  std::vector<Event> r;
  r.reserve(low_.size() + high_.size());
  size_t i = 0, j = 0;
  while (i < low_.size() || j < high_.size()) {
    if (j == high_.size() || (i < low_.size() && low_[i].num < high_[j].num))
      r.push_back(low_[i++]);
    else
      r.push_back(high_[j++]);
  }
  return r;
}

// An empty path turns reports off. Setting a directory also forgets the last report, so the next
// incident is written at once whatever the interval.
void EventLog::set_incident_dir(fs::path dir) {
  std::lock_guard lock(incident_mu_);
  incident_dir_ = std::move(dir);
  last_incident_.reset();
  suppressed_ = 0;
}

void EventLog::set_incident_interval(double seconds) {
  std::lock_guard lock(incident_mu_);
  incident_interval_ = seconds;
}

void EventLog::set_clock(std::function<double()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

std::vector<fs::path> EventLog::incidents_written() const {
  std::lock_guard lock(incident_mu_);
  return written_;
}

// Must be called without mu_, because recent() takes it while incident_mu_ is held here. Holding
// incident_mu_ throughout also means that two incidents cannot write or delete reports at the same
// time.
void EventLog::maybe_write_incident(const Event& trigger) {
  std::lock_guard lock(incident_mu_);
  if (incident_dir_.empty()) return;
  // With an interval of 60, an incident at 100 is written, one at 130 is only counted, and one at
  // 170 is written with "suppressed" set to 1.
  if (last_incident_ && trigger.time - *last_incident_ < incident_interval_) {
    ++suppressed_;
    return;
  }
  last_incident_ = trigger.time;
  uint64_t suppressed = suppressed_;
  suppressed_ = 0;

  std::string out;
  Json header = {
      {"header",
       {{"type", "incident"}, {"trigger", trigger.to_json()}, {"suppressed", suppressed}}}};
  out += sl::dumps(header, sl::kLenient) + "\n";
  // Other threads may have added events since the trigger was stored; the number test leaves these
  // out, so the report ends at its trigger.
  for (const auto& e : recent())
    if (e.num <= trigger.num) out += sl::dumps(e.to_json(), sl::kLenient) + "\n";

  fs::create_directories(incident_dir_);
  fs::path path =
      incident_dir_ / fmt::format("incident-{}-{}.json", utc_stamp(trigger.time), trigger.num);
  write_file_whole(path, out);
  written_.push_back(path);

  // Keep only the newest reports; names sort by time.
  std::vector<fs::path> ours;
  // The directory is read afresh, so reports left by earlier runs count towards the limit too.
  for (const auto& entry : fs::directory_iterator(incident_dir_)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("incident-") && name.ends_with(".json")) ours.push_back(entry.path());
  }
  if (ours.size() > kMaxIncidentFiles) {
    std::sort(ours.begin(), ours.end());
    // With a limit of 10 and 12 files, k takes the values 0 and 1, which are the first two names.
    // A file that cannot be removed is passed over and does not stop the rest.
    for (size_t k = 0; k + kMaxIncidentFiles < ours.size(); ++k) {
      std::error_code ec;
      fs::remove(ours[k], ec);
    }
  }
}

// --- front -----------------------------------------------------------------

MessageId msg(std::string_view message, Json fields, std::exception_ptr failure) {
  return EventLog::global().add(
      make_event(std::string(message), false, std::move(fields), failure));
}

MessageId msg(Format format, Json fields, std::exception_ptr failure) {
  return EventLog::global().add(
      make_event(std::string(format.text), true, std::move(fields), failure));
}

// The failure goes to the loop log first and then into the event history. A level given by the
// caller is kept; the default of UNUSUAL puts the event in the ring for higher levels.
MessageId err(std::exception_ptr failure, std::string_view why, Json fields) {
  sl::LoopLog::global().failure(failure, why);
  if (!fields.is_object()) fields = Json::object();
  if (!fields.contains("level")) fields["level"] = UNUSUAL;
  std::string text = why.empty() ? "Unhandled error" : std::string(why);
  return msg(text, std::move(fields), failure);
}

LogMixin::LogMixin(std::string facility, MessageId grandparent)
    : facility_(std::move(facility)), grandparent_(grandparent) {}

MessageId LogMixin::log(std::string_view message, Json fields, std::exception_ptr failure) {
  return record(log_prefix() + std::string(message), false, std::move(fields), failure);
}

MessageId LogMixin::log(Format format, Json fields, std::exception_ptr failure) {
  // The prefix is literal text inside a format.
  std::string prefix;
  // Doubling each percent sign makes format_fields print it as one: a prefix with "50%" becomes
  // "50%%" and comes out as "50%" again.
  for (char c : log_prefix()) {
    prefix += c;
    if (c == '%') prefix += '%';
  }
  return record(prefix + std::string(format.text), true, std::move(fields), failure);
}

// Links an object's messages into a tree. With grandparent 7, the first message gets parent 7; if
// it is numbered 20, later ones get parent 20. A facility or parent passed in the fields takes
// precedence over both.
MessageId LogMixin::record(std::string text, bool is_format, Json fields,
                           std::exception_ptr failure) {
  if (!fields.is_object()) fields = Json::object();
  if (!fields.contains("facility") && !facility_.empty()) fields["facility"] = facility_;
  if (!fields.contains("parent")) {
    MessageId parent = first_id_ ? first_id_ : grandparent_;
    if (parent) fields["parent"] = parent;
  }
  MessageId id =
      EventLog::global().add(make_event(std::move(text), is_format, std::move(fields), failure));
  if (!first_id_) first_id_ = id;
  return id;
}

PrefixingLogMixin::PrefixingLogMixin(std::string facility, MessageId grandparent,
                                     std::string prefix)
    : LogMixin(std::move(facility), grandparent), prefix_(std::move(prefix)) {}

PrefixingLogMixin::PrefixingLogMixin(std::string facility, MessageId grandparent, BytesView prefix)
    : LogMixin(std::move(facility), grandparent),
      prefix_(sl::decode_utf8(prefix, sl::Utf8Errors::replace)) {}

// The name is made on first use and then kept. It cannot be made in the constructor, where typeid
// would still name the base class. Numbers are counted per class, in the order in which objects
// first ask for their form, under a lock shared by all instances.
std::string PrefixingLogMixin::log_text_form() {
  if (default_form_.empty()) {
    static std::mutex mu;
    static std::map<std::type_index, uint64_t> counts;
    uint64_t n;
    {
      std::lock_guard lock(mu);
      n = ++counts[std::type_index(typeid(*this))];
    }
    default_form_ = fmt::format("<{} #{}>", demangled_class_name(typeid(*this)), n);
  }
  return default_form_;
}

// The second object of a class Client with prefix "abc" gets "<Client #2>(abc): "; without a
// prefix the parentheses are left out.
std::string PrefixingLogMixin::log_prefix() {
  std::string p = log_text_form();
  if (!prefix_.empty()) p += "(" + prefix_ + ")";
  return p + ": ";
}

}  // namespace orvanta::log
