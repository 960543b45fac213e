/*
 * Connects opened outputs to the logger for one run. The constructor takes the outputs, start()
 * moves each into a writer registered with the logger and then hooks up the two relays, and stop()
 * takes this down in the opposite order. Both relays feed the same logger, so their messages reach
 * the same writers as direct ones.
 */
#include "platform/structlog/service.h"

#include "platform/structlog/action.h"

namespace platform::structlog {
namespace {

// Keeps the order of the descriptions. If opening one throws, the outputs already opened are
// released with the vector.
std::vector<std::unique_ptr<Output>> open_all(const std::vector<DestinationDescription>& ds) {
  std::vector<std::unique_ptr<Output>> outputs;
  for (const auto& d : ds) outputs.push_back(open_output(d));
  return outputs;
}

}  // namespace

LoggingService::LoggingService(const std::vector<DestinationDescription>& destinations,
                               Logger& logger, LoopLog& loop_log, StdLogging& std_logging)
    : LoggingService(open_all(destinations), logger, loop_log, std_logging) {
  // The delegated constructor has set every flag to true; output i came from description i, so the
  // flags line up by index.
  for (size_t i = 0; i < destinations.size(); ++i) routine_[i] = destinations[i].routine;
}

LoggingService::LoggingService(std::vector<std::unique_ptr<Output>> outputs, Logger& logger,
                               LoopLog& loop_log, StdLogging& std_logging)
    : logger_(logger),
      loop_log_(loop_log),
      std_logging_(std_logging),
      outputs_(std::move(outputs)),
      routine_(outputs_.size(), true) {}

LoggingService::~LoggingService() { stop(); }

void LoggingService::start() {
  if (running_) return;
  running_ = true;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    auto w = std::make_shared<ThreadedDestination>(std::move(outputs_[i]), routine_[i]);
    ids_.push_back(logger_.add_destination(w));
    writers_.push_back(std::move(w));
  }
  outputs_.clear();

  // The relays capture the logger, not the service, so a call still under way on another thread
  // during stop() does not touch this object. The logger must outlive them.
  Logger* logger = &logger_;
  loop_observer_ = loop_log_.add_observer([logger](const Json& event) {
    Json fields = Json::object();
    // Needs an object, which emit() ensures by dropping anything else.
    for (const auto& kv : event.get_ref<const Json::object_t&>())
      if (kv.first != "log_time" && kv.first != "log_logger") fields[kv.first] = kv.second;
    log_message(kLoopLogMessageType, std::move(fields), nullptr, logger);
  });
  std_handler_ = std_logging_.add_handler([logger](const StdLogRecord& r) {
    if (r.level < kInfo) return;
    log_message(
        kStdLogMessageType,
        {{"log_level", std_level_name(r.level)}, {"logger", r.logger}, {"message", r.message}},
        nullptr, logger);
    // The traceback text is only type and reason: "E" and "why" give "E: why".
    if (r.exception) {
      ExceptionInfo info = exception_info(r.exception);
      log_message(kTracebackMessageType,
                  {{"exception", info.type},
                   {"reason", info.reason},
                   {"traceback", info.type + ": " + info.reason}},
                  nullptr, logger);
    }
  });
}

void LoggingService::stop() {
  if (!running_) return;
  running_ = false;
  // The sources go first, then the destinations, so that little can still arrive when the writers
  // are closed.
  loop_log_.remove_observer(loop_observer_);
  std_logging_.remove_handler(std_handler_);
  for (DestinationId id : ids_) logger_.remove_destination(id);
  ids_.clear();
  for (auto& w : writers_) w->close();
  writers_.clear();
}

std::unique_ptr<LoggingService> eliot_logging_service(
    const std::vector<DestinationDescription>& destinations) {
  return std::make_unique<LoggingService>(destinations);
}

}  // namespace platform::structlog
