/*
 * Implements a tree of services in which a parent starts its children in order and stops them in
 * reverse. Children are held by shared_ptr while parent_ is a plain back pointer; add_service and
 * remove_service change both sides together. Starting and stopping walk a copy of the child list,
 * because a child's own code may alter the list meanwhile.
 */
#include "platform/service/service.h"

#include <algorithm>
#include <exception>

#include "platform/base/error.h"
#include "platform/base/repr.h"

namespace platform::service {

namespace asio = boost::asio;

void Service::start_service() { running_ = true; }

asio::awaitable<void> Service::stop_service() {
  running_ = false;
  co_return;
}

void Service::set_name(std::string name) {
  if (parent_ != nullptr) {
    throw RuntimeError("cannot change the name of a service that has a parent");
  }
  name_ = std::move(name);
}

void Service::set_service_parent(MultiService& parent) { parent.add_service(shared_from_this()); }

asio::awaitable<void> Service::disown_service_parent() {
  if (parent_ == nullptr) co_return;
  co_await parent_->remove_service(shared_from_this());
}

void MultiService::start_service() {
  Service::start_service();
  // A child's start may add siblings, which start on their own; a copy keeps
  // the walk valid.
  auto children = children_;
  for (const auto& c : children) {
    // Passes over a child detached during the walk, and a sibling added during it, which
    // add_service has already started because the parent's flag is set.
    if (c->parent_ == this && !c->running()) c->start_service();
  }
}

asio::awaitable<void> MultiService::stop_service() {
  // Clearing the flag first means that a child added during the shutdown is attached but not
  // started.
  co_await Service::stop_service();
  auto children = children_;
  std::exception_ptr first;
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    // After a failed start, the children that were never reached have nothing to stop.
    if (!(*it)->running()) continue;
    try {
      co_await (*it)->stop_service();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void MultiService::add_service(std::shared_ptr<Service> child) {
  if (!child) throw ValueError("add_service of a null service");
  if (child->parent_ != nullptr) throw RuntimeError("service already has a parent");
  if (!child->name().empty()) {
    for (const auto& c : children_) {
      if (c->name() == child->name()) {
        throw RuntimeError("cannot have two services named " + repr(child->name()));
      }
    }
  }
  child->parent_ = this;
  children_.push_back(child);
  // Runs with the child already linked, so its start can use parent(); if the start throws, the
  // child stays attached.
  if (running()) child->start_service();
}

asio::awaitable<void> MultiService::remove_service(std::shared_ptr<Service> child) {
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end()) throw KeyError("not a child of this service");
  children_.erase(it);
  child->parent_ = nullptr;
  // The child is detached before the wait, so its name is free at once; the by-value pointer keeps
  // it alive until its stop ends.
  if (child->running()) co_await child->stop_service();
}

std::shared_ptr<Service> MultiService::get_service_named(std::string_view name) const {
  for (const auto& c : children_) {
    // Unnamed children are passed over, so looking up "" throws KeyError.
    if (!c->name().empty() && c->name() == name) return c;
  }
  throw KeyError(repr(name));
}

}  // namespace platform::service
