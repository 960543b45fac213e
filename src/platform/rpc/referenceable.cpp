/*
 * Dispatches a remote call to the handler stored under the method's name, and gives handlers their
 * arguments by position or by name. A subclass fills the handler map through on or on_sync, which
 * refuse names the interface does not declare, and remote_call later looks the handler up and
 * awaits it.
 */
#include "platform/rpc/referenceable.h"

#include <fmt/format.h>

namespace platform::rpc {

const Value& CallArgs::operator[](size_t i) const {
  if (i >= values_.size())
    throw IndexError(fmt::format("{}() has no argument {}", method_->name, i));
  return values_[i];
}

const Value& CallArgs::operator[](std::string_view name) const {
  auto i = method_->index_of(name);
  if (!i) throw KeyError(fmt::format("{}() has no argument '{}'", method_->name, name));
  return values_[*i];
}

boost::asio::awaitable<Value> Referenceable::remote_call(const Method& method, CallArgs args) {
  auto it = handlers_.find(method.name);
  if (it == handlers_.end())
    throw NotImplementedError(
        fmt::format("{} has no handler for {}()", iface_ ? iface_->name() : "object", method.name));
  // Copy the handler: the call may outlive a later re-registration.
  Handler handler = it->second;
  // A lambda made by on_sync reads its captured h through the closure, so the handler copy must
  // stay in this frame until running has finished.
  boost::asio::awaitable<Value> running = handler(std::move(args));
  co_return co_await std::move(running);
}

void Referenceable::on(std::string method, Handler handler) {
  if (!iface_ || !iface_->find(method))
    throw KeyError(fmt::format("{} declares no method {}()",
                               iface_ ? iface_->name() : "an object without interface", method));
  // A second registration for the same name replaces the first.
  handlers_[std::move(method)] = std::move(handler);
}

void Referenceable::on_sync(std::string method, SyncHandler handler) {
  on(std::move(method), [h = std::move(handler)](CallArgs args) -> boost::asio::awaitable<Value> {
    co_return h(args);
  });
}

}  // namespace platform::rpc
