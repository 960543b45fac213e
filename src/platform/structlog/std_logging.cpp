/*
 * Delivers log records to handlers on the calling thread. log() takes the current handler list
 * under the mutex and calls the handlers without it, while adding and removing swap in a changed
 * copy, so a handler may do either during a call.
 */
#include "platform/structlog/std_logging.h"

namespace platform::structlog {

std::string std_level_name(int level) {
  switch (level) {
    case kDebug:
      return "DEBUG";
    case kInfo:
      return "INFO";
    case kWarning:
      return "WARNING";
    case kError:
      return "ERROR";
    case kCritical:
      return "CRITICAL";
    default:
      // A level between the named ones is not rounded: 25 gives "Level 25".
      return "Level " + std::to_string(level);
  }
}

StdLogging::StdLogging() : handlers_(std::make_shared<const std::vector<Entry>>()) {}

StdLogging& StdLogging::global() {
  static StdLogging* logging = new StdLogging();
  return *logging;
}

StdLogging::HandlerId StdLogging::add_handler(Handler handler) {
  std::lock_guard lock(mu_);
  auto list = std::make_shared<std::vector<Entry>>(*handlers_);
  HandlerId id = next_id_++;
  list->push_back({id, std::move(handler)});
  handlers_ = std::move(list);
  return id;
}

void StdLogging::remove_handler(HandlerId id) {
  std::lock_guard lock(mu_);
  auto list = std::make_shared<std::vector<Entry>>(*handlers_);
  std::erase_if(*list, [id](const Entry& e) { return e.id == id; });
  handlers_ = std::move(list);
}

void StdLogging::log(int level, std::string_view logger, std::string_view message,
                     std::exception_ptr exception) {
  std::shared_ptr<const std::vector<Entry>> list;
  {
    std::lock_guard lock(mu_);
    list = handlers_;
  }
  // Leaves before the strings are copied when nobody listens.
  if (list->empty()) return;
  // The record owns its text, and all handlers see this one record.
  StdLogRecord r{level, std::string(logger), std::string(message), exception};
  for (const auto& e : *list) {
    try {
      e.fn(r);
    } catch (...) {
    }
  }
}

}  // namespace platform::structlog
