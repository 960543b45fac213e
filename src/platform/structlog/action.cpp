/*
 * Writes structured log messages that form a tree: an action logs a start and an end, and its
 * messages and child actions are numbered between them. Each task has a uuid, and a message's
 * place is its action's level plus the next number from that action's counter. Numbers are used up
 * even when the logger is disabled, so the places of later messages do not depend on what was
 * written. An action that is not finished explicitly is ended by its destructor, as failed if an
 * exception is unwinding past it. Validators and the message and action types check finished
 * messages separately from writing them.
 */
#include "platform/structlog/action.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <typeinfo>

namespace platform::structlog {
namespace {

// Falls back to the raw name when demangling fails. The buffer comes from malloc, hence free(),
// which accepts the null pointer of a failed call.
std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string r = status == 0 && d ? d : name;
  std::free(d);
  return r;
}

std::string new_task_uuid() {
  // One generator per thread, seeded on first use, so threads need no lock to make ids.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  // The third group is the low 16 bits of `a`, so forcing its top four bits makes it start with 4.
  // The top two bits of `b` become 10, so the fourth group starts with 8, 9, a or b.
  a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 1
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF,
                     b >> 48, b & 0xFFFFFFFFFFFFull);
}

// Covers names that a given message may not hold itself: without it, a plain message could carry
// an "action_status" field and look like part of an action.
bool reserved(const std::string& key) {
  return key == "timestamp" || key == "task_uuid" || key == "task_level" || key == "message_type" ||
         key == "action_type" || key == "action_status";
}

// Adds the caller's fields after the fixed ones; a field that would replace a
// fixed one is left out.
void add_fields(Json& message, const Json& fields) {
  // get_ref throws for a value of another type, so null or a list is taken as no fields.
  if (!fields.is_object()) return;
  for (const auto& kv : fields.get_ref<const Json::object_t&>())
    if (!reserved(kv.first) && !message.contains(kv.first)) message[kv.first] = kv.second;
}

Json header(const std::string& task_uuid, const std::vector<int>& level) {
  Json m = Json::object();
  m["timestamp"] = now_timestamp();
  m["task_uuid"] = task_uuid;
  m["task_level"] = level;
  return m;
}

const char* kind_name(FieldKind k) {
  switch (k) {
    case FieldKind::text:
      return "text";
    case FieldKind::bytes:
      return "bytes";
    case FieldKind::integer:
      return "int";
    case FieldKind::number:
      return "float";
    case FieldKind::boolean:
      return "bool";
    case FieldKind::list:
      return "list";
    case FieldKind::map:
      return "dict";
    case FieldKind::null:
      return "None";
  }
  return "?";
}

// The kinds overlap: integer 3 is both `integer` and `number`, while 3.0 is `number` alone.
// Booleans count as neither.
bool is_kind(const Json& v, FieldKind k) {
  switch (k) {
    case FieldKind::text:
      return v.is_string();
    case FieldKind::bytes:
      return v.is_binary();
    case FieldKind::integer:
      return v.is_number_integer();
    case FieldKind::number:
      return v.is_number();
    case FieldKind::boolean:
      return v.is_boolean();
    case FieldKind::list:
      return v.is_array();
    case FieldKind::map:
      return v.is_object();
    case FieldKind::null:
      return v.is_null();
  }
  return false;
}

std::string show(const Json& v) { return dumps(v, kLenient); }

// Stops at the first failure, in declaration order. Presence is tested before the validator runs,
// so at() always finds its key. Extra keys are ignored, and an empty field list accepts any
// message.
void check_fields(const std::vector<Field>& fields, const Json& message) {
  for (const auto& f : fields) {
    if (!message.is_object() || !message.contains(f.key))
      throw ValidationError(fmt::format("missing field {}", f.key));
    if (f.validate) f.validate(message.at(f.key));
  }
}

}  // namespace

double now_timestamp() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// An Error reports its own type name and message; for others the name comes from typeid, which
// through this reference gives the dynamic type, not std::exception.
ExceptionInfo exception_info(const std::exception& e) {
  if (auto* pe = dynamic_cast<const Error*>(&e)) return {pe->type_name(), pe->message()};
  return {demangle(typeid(e).name()), e.what()};
}

// An exception_ptr can't be inspected directly, so it is rethrown and caught here to reach the
// object. Nothing escapes for a thrown value of a non-exception type; it gets a fixed description.
ExceptionInfo exception_info(std::exception_ptr e) {
  if (!e) return {"None", ""};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return exception_info(x);
  } catch (...) {
    return {"unknown", "a failure that is not an exception"};
  }
}

struct Action::State {
  Logger* logger;
  std::string type;
  std::string task_uuid;
  std::vector<int> level;  // this action's place; its messages go below it
  // Number of the next message or child, from 1. It is mutable and atomic because const calls such
  // as log() and child() take numbers, possibly from several threads; the other fields have no
  // such protection.
  mutable std::atomic<int> next{1};
  bool finished = false;
  bool routine = false;
  Json success_fields = Json::object();
  // A baseline, since an action may be created inside a destructor while another exception is
  // already unwinding. The count is then 1 from the start, and only 2 or more means that this
  // action is being left by an exception.
  int unwinding_at_start = std::uncaught_exceptions();
};

Action::Action(std::unique_ptr<State> s) : s_(std::move(s)) {}
Action::Action(Action&&) noexcept = default;
// The action held so far is finished as succeeded before its state is replaced, since dropping the
// state alone would log no end message. The self-assignment test keeps `a = std::move(a)` from
// ending a live action.
Action& Action::operator=(Action&& o) noexcept {
  if (this != &o) {
    if (s_ && !s_->finished) finish();
    s_ = std::move(o.s_);
  }
  return *this;
}

Action::~Action() {
  // A moved-from action has no state, so the end is logged once, by the object that now owns it.
  if (!s_ || s_->finished) return;
  try {
    if (std::uncaught_exceptions() > s_->unwinding_at_start) {
      Json f = Json::object();
      f["exception"] = "unknown";
      f["reason"] = "left by an exception";
      end("failed", std::move(f));
    } else {
      finish();
    }
  } catch (...) {
    // Logging never raises out of a destructor.
  }
}

// Takes a number for good, so call it once per message. An action at {2} whose counter stands at 3
// gives {2, 3} and moves on to 4; a root action has an empty level, so its first message is {1}.
std::vector<int> Action::next_level() const {
  std::vector<int> l = s_->level;
  l.push_back(s_->next.fetch_add(1));
  return l;
}

Action Action::start(std::string_view action_type, Json fields, const Action* parent,
                     Logger* logger) {
  return begin(action_type, std::move(fields), parent, logger, false);
}

Action Action::start_routine(std::string_view action_type, Json fields, const Action* parent,
                             Logger* logger) {
  return begin(action_type, std::move(fields), parent, logger, true);
}

Action Action::begin(std::string_view action_type, Json fields, const Action* parent,
                     Logger* logger, bool routine) {
  auto s = std::make_unique<State>();
  // An explicit logger wins, then the parent's, then the global one. A moved-from parent counts as
  // no parent, here and below, and the action starts a new task.
  s->logger = logger ? logger : parent && parent->s_ ? parent->s_->logger : &Logger::global();
  s->type = action_type;
  // Routine is inherited: everything below a routine action is routine too, even when begun with
  // start().
  s->routine = routine || (parent && parent->routine());
  if (parent && parent->s_) {
    s->task_uuid = parent->s_->task_uuid;
    // The child's place uses up one of the parent's numbers. A child given {2} logs its start as
    // {2, 1}.
    s->level = parent->next_level();
  } else {
    s->task_uuid = new_task_uuid();
  }
  Action a(std::move(s));
  if (a.s_->logger->enabled(a.s_->routine)) {
    Json m = header(a.s_->task_uuid, a.next_level());
    m["action_type"] = a.s_->type;
    m["action_status"] = "started";
    add_fields(m, fields);
    a.s_->logger->write(std::move(m), a.s_->routine);
  } else {
    // The unwritten start message still takes number 1.
    a.s_->next.fetch_add(1);
  }
  return a;
}

Action Action::child(std::string_view action_type, Json fields) const {
  return start(action_type, std::move(fields), this, s_ ? s_->logger : nullptr);
}

void Action::log(std::string_view message_type, Json fields) const {
  log_message(message_type, std::move(fields), this, s_ ? s_->logger : nullptr);
}

// A later value replaces an earlier one for the same key. The fields wait for a successful end,
// where add_fields drops reserved names; a failed end does not include them.
void Action::add_success_fields(const Json& fields) {
  if (!s_ || !fields.is_object()) return;
  for (const auto& kv : fields.get_ref<const Json::object_t&>())
    s_->success_fields[kv.first] = kv.second;
}

// Callers must have checked that there is a state and that it is not finished. The flag is set
// first, so if writing throws, the destructor does not try a second end message. The level is
// taken before the enabled test to keep the numbering steady.
void Action::end(std::string_view status, Json fields) {
  s_->finished = true;
  std::vector<int> level = next_level();
  if (!s_->logger->enabled(s_->routine)) return;
  Json m = header(s_->task_uuid, level);
  m["action_type"] = s_->type;
  m["action_status"] = status;
  add_fields(m, fields);
  s_->logger->write(std::move(m), s_->routine);
}

void Action::finish() {
  if (!s_ || s_->finished) return;
  // The stored fields can be moved out because a finished action never reads them again.
  end("succeeded", std::move(s_->success_fields));
}

void Action::finish(const std::exception& failure) {
  if (!s_ || s_->finished) return;
  ExceptionInfo info = exception_info(failure);
  Json f = Json::object();
  f["exception"] = info.type;
  f["reason"] = info.reason;
  end("failed", std::move(f));
}

// Also takes a null pointer, which is logged as a failure with exception "None" and an empty
// reason.
void Action::finish(std::exception_ptr failure) {
  if (!s_ || s_->finished) return;
  ExceptionInfo info = exception_info(failure);
  Json f = Json::object();
  f["exception"] = info.type;
  f["reason"] = info.reason;
  end("failed", std::move(f));
}

// A moved-from action counts as finished, which makes the finish calls do nothing on it.
bool Action::finished() const { return !s_ || s_->finished; }
bool Action::routine() const { return s_ && s_->routine; }
// This and the next two accessors need an action that still has its state, so not a moved-from
// one. The references are valid while that state lives.
const std::string& Action::task_uuid() const { return s_->task_uuid; }
const std::vector<int>& Action::task_level() const { return s_->level; }
const std::string& Action::action_type() const { return s_->type; }

void log_message(std::string_view message_type, Json fields, const Action* parent, Logger* logger) {
  bool inside = parent && parent->s_;
  bool routine = inside && parent->s_->routine;
  Logger& l = *(logger ? logger : inside ? parent->s_->logger : &Logger::global());
  if (!l.enabled(routine)) {
    // Skips the number the message would have had, as a disabled start does.
    if (inside) parent->s_->next.fetch_add(1);
    return;
  }
  // Outside an action, the message is a task of its own: a new uuid and level {1}.
  Json m =
      inside ? header(parent->s_->task_uuid, parent->next_level()) : header(new_task_uuid(), {1});
  m["message_type"] = message_type;
  add_fields(m, fields);
  l.write(std::move(m), routine);
}

// The value passes if it matches any of the kinds; an empty list therefore rejects everything. The
// text is built after all have failed: 5 against text gives "5 not an instance of text", and
// against text and null "5 not an instance of (text, None)".
Validator validateInstanceOf(std::vector<FieldKind> kinds) {
  return [kinds = std::move(kinds)](const Json& v) {
    for (FieldKind k : kinds)
      if (is_kind(v, k)) return;
    std::string names;
    if (kinds.size() == 1) {
      names = kind_name(kinds[0]);
    } else {
      names = "(";
      for (size_t i = 0; i < kinds.size(); ++i) {
        if (i) names += ", ";
        names += kind_name(kinds[i]);
      }
      names += ")";
    }
    throw ValidationError(fmt::format("{} not an instance of {}", show(v), names));
  };
}

// Uses Json equality, under which the numbers 1 and 1.0 are equal. With members 1 and 2, the value
// 3 fails with "3 not in {1, 2}".
Validator validateSetMembership(std::vector<Json> members) {
  return [members = std::move(members)](const Json& v) {
    for (const auto& m : members)
      if (m == v) return;
    std::string set = "{";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) set += ", ";
      set += show(members[i]);
    }
    set += "}";
    throw ValidationError(fmt::format("{} not in {}", show(v), set));
  };
}

MessageType::MessageType(std::string message_type, std::vector<Field> fields,
                         std::string description)
    : type_(std::move(message_type)),
      fields_(std::move(fields)),
      description_(std::move(description)) {}

// Logs without checking the fields against the declared ones; validate() does that on a complete
// message.
void MessageType::operator()(Json fields, const Action* parent, Logger* logger) const {
  log_message(type_, std::move(fields), parent, logger);
}

void MessageType::validate(const Json& message) const { check_fields(fields_, message); }

ActionType::ActionType(std::string action_type, std::vector<Field> start_fields,
                       std::vector<Field> success_fields, std::string description)
    : type_(std::move(action_type)),
      start_fields_(std::move(start_fields)),
      success_fields_(std::move(success_fields)),
      description_(std::move(description)) {}

// Goes through start(), so the action is routine only if its parent is.
Action ActionType::operator()(Json fields, const Action* parent, Logger* logger) const {
  return Action::start(type_, std::move(fields), parent, logger);
}

// The status picks the field list. A failed end, or a message without a status, is accepted
// unchecked, because its fields are not declared here. value() itself throws if the message is not
// an object.
void ActionType::validate(const Json& message) const {
  std::string status = message.value("action_status", "");
  if (status == "started")
    check_fields(start_fields_, message);
  else if (status == "succeeded")
    check_fields(success_fields_, message);
}

}  // namespace platform::structlog
