// Service trees: the long-lived parts of a program (listeners, crawlers,
// pollers, clients) are services that start and stop with their parent.
//
// A Service has a running flag, an optional name and at most one parent. A
// MultiService owns its children, starts them in the order they were added
// and stops them in reverse order, each stop finished before the next one
// begins. Starting is synchronous; stopping returns an awaitable so that a
// service can wait for its connections, timers or spawned work to end.
//
//   auto node = std::make_shared<MultiService>();
//   listener->set_name("listener");
//   listener->set_service_parent(*node);  // or node->add_service(listener)
//   node->start_service();
//   ...
//   co_await node->stop_service();
//
// Subclasses override start_service()/stop_service() and call the base
// version (start first thing, stop at any point). Services are owned through
// shared_ptr; a coroutine that runs on behalf of a service holds
// shared_from_this() for as long as it runs. Everything runs on the loop
// thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::service {

class MultiService;

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  virtual ~Service() = default;

  // Sets the running flag.
  virtual void start_service();
  // Clears the running flag; overrides await their own shutdown work.
  virtual boost::asio::awaitable<void> stop_service();
  bool running() const { return running_; }

  // The name under which the parent finds this service ("" for none). Set it
  // before the service gets a parent.
  const std::string& name() const { return name_; }
  void set_name(std::string name);

  MultiService* parent() const { return parent_; }
  // parent.add_service(this service); the service must be owned by a
  // shared_ptr.
  void set_service_parent(MultiService& parent);
  // Detaches from the parent, stopping the service if it runs. Does nothing
  // without a parent.
  boost::asio::awaitable<void> disown_service_parent();

 private:
  friend class MultiService;
  bool running_ = false;
  std::string name_;
  MultiService* parent_ = nullptr;
};

class MultiService : public Service {
 public:
  // Starts itself, then every child in the order added. A child whose start
  // throws ends the start with that exception; the children after it stay
  // stopped.
  void start_service() override;
  // Stops itself, then every child in reverse order, awaiting each. A
  // failing stop does not prevent the others; the first failure is rethrown
  // once all have stopped.
  boost::asio::awaitable<void> stop_service() override;

  // Adopts `child`, which must have no parent; a name already used by a
  // sibling is a RuntimeError. A child added to a running parent starts at
  // once.
  void add_service(std::shared_ptr<Service> child);
  // Detaches `child` (a KeyError if it is not a child) and stops it if it
  // runs.
  boost::asio::awaitable<void> remove_service(std::shared_ptr<Service> child);
  // The child with this name; a KeyError if there is none.
  std::shared_ptr<Service> get_service_named(std::string_view name) const;
  // The children in the order they were added.
  const std::vector<std::shared_ptr<Service>>& children() const { return children_; }

 private:
  std::vector<std::shared_ptr<Service>> children_;
};

}  // namespace platform::service
