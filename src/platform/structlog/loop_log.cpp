/*
 * Hands events to observers on the calling thread and renders an event as text. msg() and
 * failure() each build an event and pass it to emit(), which picks up the current observer list
 * under the mutex and calls the observers after releasing it. Adding and removing replace the
 * list, so an emit() under way finishes with the list it began with.
 */
#include "platform/structlog/loop_log.h"

#include <algorithm>

#include "platform/structlog/action.h"

namespace platform::structlog {

LoopLog::LoopLog() : observers_(std::make_shared<const std::vector<Entry>>()) {}

LoopLog& LoopLog::global() {
  // Never deleted, so it stays usable while other statics are being destroyed.
  static LoopLog* log = new LoopLog();
  return *log;
}

LoopLog::ObserverId LoopLog::add_observer(Observer observer) {
  std::lock_guard lock(mu_);
  auto list = std::make_shared<std::vector<Entry>>(*observers_);
  ObserverId id = next_id_++;
  list->push_back({id, std::move(observer)});
  observers_ = std::move(list);
  return id;
}

void LoopLog::remove_observer(ObserverId id) {
  std::lock_guard lock(mu_);
  auto list = std::make_shared<std::vector<Entry>>(*observers_);
  std::erase_if(*list, [id](const Entry& e) { return e.id == id; });
  observers_ = std::move(list);
}

void LoopLog::emit(Json event) {
  if (!event.is_object()) return;
  if (!event.contains("log_time")) event["log_time"] = now_timestamp();
  std::shared_ptr<const std::vector<Entry>> list;
  {
    std::lock_guard lock(mu_);
    list = observers_;
  }
  // No lock is held here, so an observer may itself add or remove observers, or emit again.
  for (const auto& e : *list) {
    try {
      e.fn(event);
    } catch (...) {
    }
  }
}

void LoopLog::msg(std::string_view text, std::string_view log_namespace) {
  Json e = Json::object();
  e["log_level"] = "info";
  e["log_namespace"] = log_namespace;
  e["log_text"] = text;
  emit(std::move(e));
}

void LoopLog::failure(std::exception_ptr failure, std::string_view why,
                      std::string_view log_namespace) {
  ExceptionInfo info = exception_info(failure);
  Json e = Json::object();
  e["log_level"] = "error";
  e["log_namespace"] = log_namespace;
  e["why"] = why;
  e["log_failure"] = {{"type", info.type}, {"reason", info.reason}};
  emit(std::move(e));
}

// A failure wins over "log_text", and an event with neither is shown as JSON. With an empty "why",
// type "OSError" and reason "gone", the result is "Unhandled failure: OSError: gone".
std::string loop_event_text(const Json& event) {
  if (!event.is_object()) return {};
  if (auto it = event.find("log_failure"); it != event.end() && it->is_object()) {
    std::string why = event.value("why", "");
    std::string text = why.empty() ? "Unhandled failure" : why;
    return text + ": " + it->value("type", "") + ": " + it->value("reason", "");
  }
  if (auto it = event.find("log_text"); it != event.end() && it->is_string())
    return it->get<std::string>();
  return dumps(event, kLenient);
}

}  // namespace platform::structlog
