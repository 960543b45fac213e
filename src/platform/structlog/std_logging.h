// The platform's standard logging facility: records with a numeric level, a
// logger name, a message and perhaps a failure, handed to every handler on
// the logging thread. The structured-log service relays them.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::structlog {

enum StdLevel : int { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40, kCritical = 50 };
// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", else "Level N".
std::string std_level_name(int level);

struct StdLogRecord {
  int level = kInfo;
  std::string logger;
  std::string message;
  std::exception_ptr exception;
};

class StdLogging {
 public:
  using Handler = std::function<void(const StdLogRecord&)>;
  using HandlerId = uint64_t;

  StdLogging();
  static StdLogging& global();

  HandlerId add_handler(Handler handler);
  // An unknown id is ignored.
  void remove_handler(HandlerId id);
  // Hands a record to every handler; a handler that throws is skipped.
  void log(int level, std::string_view logger, std::string_view message,
           std::exception_ptr exception = nullptr);

 private:
  struct Entry {
    HandlerId id;
    Handler fn;
  };
  std::mutex mu_;
  std::shared_ptr<const std::vector<Entry>> handlers_;
  HandlerId next_id_ = 1;
};

}  // namespace platform::structlog
