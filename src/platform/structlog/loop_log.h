// The event loop's own log: free-form events (JSON objects) that the
// programs' text logs observe and that the structured-log service relays.
//
// An event carries "log_time" (seconds since the epoch), "log_level"
// ("info" or "error"), "log_namespace" (who logged it) and either
// "log_text" or, for a failure, "log_failure" ({"type", "reason"}) with
// "why". Observers are called on the emitting thread, in the order added.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/structlog/json.h"

namespace platform::structlog {

class LoopLog {
 public:
  using Observer = std::function<void(const Json& event)>;
  using ObserverId = uint64_t;

  LoopLog();
  static LoopLog& global();

  ObserverId add_observer(Observer observer);
  // An unknown id is ignored.
  void remove_observer(ObserverId id);

  // Adds "log_time" when missing and hands the event to every observer. An
  // observer that throws is skipped.
  void emit(Json event);
  void msg(std::string_view text, std::string_view log_namespace = "-");
  void failure(std::exception_ptr failure, std::string_view why,
               std::string_view log_namespace = "-");

 private:
  struct Entry {
    ObserverId id;
    Observer fn;
  };
  std::mutex mu_;
  std::shared_ptr<const std::vector<Entry>> observers_;
  ObserverId next_id_ = 1;
};

// One line of text for an event (without time stamp or newline): its text,
// or "why" followed by the failure's type and reason.
std::string loop_event_text(const Json& event);

}  // namespace platform::structlog
