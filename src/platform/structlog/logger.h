// The structured log's router: every message goes to every destination,
// except that routine messages (the work a node repeats on its own while
// idle, such as its once-a-second version polls; see Action::start_routine)
// go only to the destinations that take them.
//
// A message is a finished JSON object (see action.h for how they are made).
// Destinations are called on the thread that logs, so a destination must not
// block: file destinations hand the message to a writer thread of their own
// (destination.h); a log socket posts it to its connection. The router is
// thread-safe; adding and removing destinations may happen at any time,
// also from inside a destination's write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/structlog/json.h"

namespace platform::structlog {

// A logged message; shared by all destinations, never changed once logged.
using MessagePtr = std::shared_ptr<const Json>;

class Destination {
 public:
  virtual ~Destination() = default;
  // Takes one message. Called on the logging thread; must not block.
  virtual void write(const MessagePtr& message) = 0;
  // Waits until every message taken so far has been written out.
  virtual void flush() {}
  // Writes what it holds and releases its resources; later writes are dropped.
  virtual void close() {}
  // Whether it is given routine messages; asked once, when it is added.
  virtual bool takes_routine() const { return true; }
};

using DestinationId = uint64_t;

class Logger {
 public:
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process-wide logger that the programs log to.
  static Logger& global();

  DestinationId add_destination(std::shared_ptr<Destination> destination);
  // Removes a destination; an unknown or already removed id is ignored. The
  // destination is not closed (its owner decides).
  void remove_destination(DestinationId id);

  // True while at least one destination is attached: callers may skip
  // building a message's fields otherwise.
  bool enabled() const { return count_.load(std::memory_order_relaxed) > 0; }
  // The same for routine messages.
  bool enabled(bool routine) const {
    return (routine ? routine_count_ : count_).load(std::memory_order_relaxed) > 0;
  }

  // Hands `message` to every destination (a routine one only to those that
  // take routine messages).
  void write(Json message, bool routine = false);
  void write(const MessagePtr& message, bool routine = false);

 private:
  struct Entry {
    DestinationId id;
    std::shared_ptr<Destination> destination;
    bool routine;
  };
  using List = std::vector<Entry>;
  void count(const List& list);

  mutable std::mutex mu_;
  std::shared_ptr<const List> list_;  // replaced whole on every change
  DestinationId next_id_ = 1;
  std::atomic<size_t> count_{0};
  std::atomic<size_t> routine_count_{0};
};

// Keeps every message in memory, for tests and for a raw-append baseline.
class MemoryDestination : public Destination {
 public:
  void write(const MessagePtr& message) override;
  std::vector<MessagePtr> messages() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<MessagePtr> messages_;
};

}  // namespace platform::structlog
