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
  list->push_back({id, std::move(destination)});
  count_.store(list->size(), std::memory_order_relaxed);
  list_ = std::move(list);
  return id;
}

void Logger::remove_destination(DestinationId id) {
  std::lock_guard lock(mu_);
  auto list = std::make_shared<List>(*list_);
  auto it = std::find_if(list->begin(), list->end(), [id](const Entry& e) { return e.id == id; });
  if (it == list->end()) return;
  list->erase(it);
  count_.store(list->size(), std::memory_order_relaxed);
  list_ = std::move(list);
}

void Logger::write(Json message) {
  if (!enabled()) return;
  write(std::make_shared<const Json>(std::move(message)));
}

void Logger::write(const MessagePtr& message) {
  std::shared_ptr<const List> list;
  {
    std::lock_guard lock(mu_);
    list = list_;
  }
  // Called without the lock, so a destination may add or remove destinations.
  for (const auto& e : *list) e.destination->write(message);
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
