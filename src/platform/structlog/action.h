// Structured-log actions and messages.
//
// Every message belongs to a task (a random "task_uuid") and has a place in
// it ("task_level", a list of positive integers). A message logged outside any
// action starts a task of its own at level [1]. An action writes a "started"
// message when it begins and a "succeeded" or "failed" one when it ends;
// messages and child actions logged inside it take the next places below it:
//
//   {"timestamp": 1700000000.25, "task_uuid": "...", "task_level": [1],
//    "action_type": "upload", "action_status": "started", "size": 10}
//   {"timestamp": ..., "task_uuid": "...", "task_level": [2],
//    "message_type": "upload:progress", "done": 5}
//   {"timestamp": ..., "task_uuid": "...", "task_level": [3],
//    "action_type": "upload", "action_status": "succeeded"}
//
// The parent action is always passed explicitly: coroutines interleave on the
// loop thread, so there is no "current action" to inherit.
//
// A routine action is work that repeats on its own while nothing happens
// (such as the once-a-second version polls of every storage server): its
// messages, and those of its child actions and messages, are the same as any
// action's but reach only the destinations that take routine messages (see
// logger.h), so that an idle node's log files do not fill with them.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/structlog/json.h"
#include "platform/structlog/logger.h"

namespace platform::structlog {

// The qualified type name and text of a failure.
struct ExceptionInfo {
  std::string type;
  std::string reason;
};
ExceptionInfo exception_info(std::exception_ptr e);
ExceptionInfo exception_info(const std::exception& e);

class Action;

// Logs one message of `message_type` with `fields` (a JSON object), inside
// `parent` when given, else as a task of its own.
void log_message(std::string_view message_type, Json fields = Json::object(),
                 const Action* parent = nullptr, Logger* logger = nullptr);

class Action {
 public:
  // Starts an action (writes its "started" message with `fields`) as a new
  // task, or inside `parent`.
  static Action start(std::string_view action_type, Json fields = Json::object(),
                      const Action* parent = nullptr, Logger* logger = nullptr);
  // Starts a routine action (see above); inside a routine parent, start()
  // makes routine actions too.
  static Action start_routine(std::string_view action_type, Json fields = Json::object(),
                              const Action* parent = nullptr, Logger* logger = nullptr);

  Action(Action&&) noexcept;
  Action& operator=(Action&&) noexcept;
  // An action left unfinished ends here: as failed while an exception unwinds
  // past it, else as succeeded.
  ~Action();

  // Starts a child action.
  Action child(std::string_view action_type, Json fields = Json::object()) const;
  // Logs a message inside this action.
  void log(std::string_view message_type, Json fields = Json::object()) const;

  // Fields for the "succeeded" message.
  void add_success_fields(const Json& fields);
  // Ends the action as succeeded.
  void finish();
  // Ends the action as failed with the failure's type ("exception") and text
  // ("reason").
  void finish(std::exception_ptr failure);
  void finish(const std::exception& failure);

  bool finished() const;
  bool routine() const;
  const std::string& task_uuid() const;
  const std::vector<int>& task_level() const;
  const std::string& action_type() const;

 private:
  struct State;
  explicit Action(std::unique_ptr<State> s);
  static Action begin(std::string_view action_type, Json fields, const Action* parent,
                      Logger* logger, bool routine);
  void end(std::string_view status, Json fields);

  friend void log_message(std::string_view, Json, const Action*, Logger*);
  // The next place below this action.
  std::vector<int> next_level() const;

  std::unique_ptr<State> s_;
};

// Field validators: each raises ValidationError for a value it refuses.
PLATFORM_ERROR(ValidationError, ValueError, "ValidationError");
using Validator = std::function<void(const Json&)>;

// The kinds of JSON value a field may hold.
enum class FieldKind { text, bytes, integer, number, boolean, list, map, null };

// "{value} not an instance of {kind}" unless the value is of one of `kinds`.
// `number` also accepts integers.
Validator validateInstanceOf(std::vector<FieldKind> kinds);
// "{value} not in {set}" unless the value equals one of `members`.
Validator validateSetMembership(std::vector<Json> members);

// One declared field of a message or action type.
struct Field {
  std::string key;
  Validator validate;  // may be empty: any value
  std::string description;
};

// A declared message type: its name and fields.
class MessageType {
 public:
  MessageType(std::string message_type, std::vector<Field> fields, std::string description = {});

  void operator()(Json fields = Json::object(), const Action* parent = nullptr,
                  Logger* logger = nullptr) const;
  // Checks a logged message of this type: each declared field is present and
  // valid.
  void validate(const Json& message) const;
  const std::string& message_type() const { return type_; }

 private:
  std::string type_;
  std::vector<Field> fields_;
  std::string description_;
};

// A declared action type with the fields of its start and success messages.
class ActionType {
 public:
  ActionType(std::string action_type, std::vector<Field> start_fields,
             std::vector<Field> success_fields, std::string description = {});

  Action operator()(Json fields = Json::object(), const Action* parent = nullptr,
                    Logger* logger = nullptr) const;
  // Checks a logged message of this action: its start or success fields.
  void validate(const Json& message) const;
  const std::string& action_type() const { return type_; }

 private:
  std::string type_;
  std::vector<Field> start_fields_;
  std::vector<Field> success_fields_;
  std::string description_;
};

// Seconds since the epoch, as messages carry them.
double now_timestamp();

}  // namespace platform::structlog
