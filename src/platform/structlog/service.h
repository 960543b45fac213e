// The structured-log service: while running, every structured-log message
// goes to each configured destination through that destination's writer
// thread, and the event loop's log and the standard logging facility are
// relayed into the structured log.
//
// Created with its destinations (each file's parent directories are made and
// the file opened then); start() starts one writer per destination and the
// two relays; stop() removes the relays and the destinations, and each writer
// finishes the messages it holds before its thread ends. The programs stop it
// after the event loop has ended.
#pragma once

#include <memory>
#include <vector>

#include "platform/structlog/destination.h"
#include "platform/structlog/logger.h"
#include "platform/structlog/loop_log.h"
#include "platform/structlog/std_logging.h"

namespace platform::structlog {

// Message types of the relays. An event-loop event keeps its fields, less
// "log_time" and "log_logger"; a standard record has "log_level", "logger"
// and "message", and a record with a failure is followed by a traceback
// message ("exception", "reason", "traceback").
inline constexpr const char* kLoopLogMessageType = "structlog:event-loop-log";
inline constexpr const char* kStdLogMessageType = "structlog:standard-log";
inline constexpr const char* kTracebackMessageType = "structlog:traceback";

class LoggingService {
 public:
  // Opens every destination's output now; raises OSError when one cannot be.
  explicit LoggingService(const std::vector<DestinationDescription>& destinations,
                          Logger& logger = Logger::global(), LoopLog& loop_log = LoopLog::global(),
                          StdLogging& std_logging = StdLogging::global());
  // Outputs given directly (tests, other kinds of output); they take routine
  // messages too.
  LoggingService(std::vector<std::unique_ptr<Output>> outputs, Logger& logger, LoopLog& loop_log,
                 StdLogging& std_logging);
  ~LoggingService();
  LoggingService(const LoggingService&) = delete;
  LoggingService& operator=(const LoggingService&) = delete;

  void start();
  void stop();
  bool running() const { return running_; }

 private:
  Logger& logger_;
  LoopLog& loop_log_;
  StdLogging& std_logging_;
  std::vector<std::unique_ptr<Output>> outputs_;  // until start() hands them over
  std::vector<bool> routine_;                     // whether each output takes routine messages
  std::vector<std::shared_ptr<ThreadedDestination>> writers_;
  std::vector<DestinationId> ids_;
  LoopLog::ObserverId loop_observer_ = 0;
  StdLogging::HandlerId std_handler_ = 0;
  bool running_ = false;
};

// The service for the destinations given on the command line.
std::unique_ptr<LoggingService> eliot_logging_service(
    const std::vector<DestinationDescription>& destinations);

}  // namespace platform::structlog
