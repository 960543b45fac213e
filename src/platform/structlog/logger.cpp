/*
 * Routes messages over a list that is copied, changed and swapped in under the mutex, so a list
 * that write() has picked up never changes under it. Two atomic counters follow each swap, which
 * lets callers ask whether anyone listens without taking the lock.
 */
#include "platform/structlog/logger.h"

#include <algorithm>

namespace platform::structlog {

Logger::Logger() : list_(std::make_shared<const List>()) {}

Logger& Logger::global() {
  static Logger* logger = new Logger();  // never destroyed: writer threads may outlive statics
  return *logger;
}

DestinationId Logger::add_destination(std::shared_ptr<Destination> destination) {
  std::lock_guard lock(mu_);
  auto list = std::make_shared<List>(*list_);
  DestinationId id = next_id_++;
  // Asked before the pointer is moved into the entry on the next line.
  bool routine = destination->takes_routine();
  list->push_back({id, std::move(destination), routine});
  count(*list);
  list_ = std::move(list);
  return id;
}

void Logger::remove_destination(DestinationId id) {
  std::lock_guard lock(mu_);
  auto list = std::make_shared<List>(*list_);
  auto it = std::find_if(list->begin(), list->end(), [id](const Entry& e) { return e.id == id; });
  if (it == list->end()) return;
  list->erase(it);
  count(*list);
  list_ = std::move(list);
}

// Both callers hold mu_. The two stores are separate and relaxed, so a concurrent reader may see a
// count slightly out of date; the list alone decides who gets a message.
void Logger::count(const List& list) {
  count_.store(list.size(), std::memory_order_relaxed);
  routine_count_.store(static_cast<size_t>(std::count_if(list.begin(), list.end(),
                                                         [](const Entry& e) { return e.routine; })),
                       std::memory_order_relaxed);
}

void Logger::write(Json message, bool routine) {
  if (!enabled(routine)) return;
  write(std::make_shared<const Json>(std::move(message)), routine);
}

// The snapshot keeps its destinations alive, so one that is removed during a write may still be
// handed that message.
void Logger::write(const MessagePtr& message, bool routine) {
  std::shared_ptr<const List> list;
  {
    std::lock_guard lock(mu_);
    list = list_;
  }
  // Called without the lock, so a destination may add or remove destinations.
  for (const auto& e : *list)
    if (e.routine || !routine) e.destination->write(message);
}

void MemoryDestination::write(const MessagePtr& message) {
  std::lock_guard lock(mu_);
  messages_.push_back(message);
}

std::vector<MessagePtr> MemoryDestination::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

void MemoryDestination::clear() {
  std::lock_guard lock(mu_);
  messages_.clear();
}

}  // namespace platform::structlog
