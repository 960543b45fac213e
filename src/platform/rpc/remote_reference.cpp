/*
 * Forwards calls on one remote object to its connection under the id clid_, and runs callbacks
 * when that connection is lost. dead_ ties the parts together: connection_lost sets it once and
 * posts fire_watchers, notify_on_disconnect posts for itself when it finds it set, and the
 * destructor releases the import only while it is unset.
 */
#include "platform/rpc/remote_reference.h"

#include <boost/asio/post.hpp>

#include "platform/rpc/connection.h"
#include "platform/rpc/schema.h"

namespace platform::rpc {

RemoteReference::RemoteReference(std::shared_ptr<detail::Connection> conn, uint64_t clid,
                                 std::string iface)
    : conn_(std::move(conn)),
      clid_(clid),
      interface_name_(std::move(iface)),
      schema_(find_interface(interface_name_)) {}

RemoteReference::~RemoteReference() {
  if (!dead_) conn_->release_import(clid_, received_);
}

boost::asio::awaitable<Value> RemoteReference::call_remote_args(std::string method,
                                                                std::vector<Value> args) {
  // Stays null when the interface is not registered here or does not declare the method; the call
  // is then made without a result constraint.
  const Constraint* result = nullptr;
  if (schema_)
    if (const Method* m = schema_->find(method)) result = &m->result;
  // Sent now, not when first awaited, so that calls leave in the order made.
  auto promise = conn_->call(clid_, std::move(method), std::move(args), result);
  return detail::wait_for(std::move(promise));
}

RemoteReference::DisconnectMarker RemoteReference::notify_on_disconnect(
    std::function<void()> callback) {
  DisconnectMarker marker = next_marker_++;
  watchers_.emplace(marker, std::move(callback));
  // The post made by connection_lost may already have run, so a late callback needs one of its
  // own. The captured self keeps this object alive until then.
  if (dead_)
    boost::asio::post(conn_->executor(), [self = shared_from_this()] { self->fire_watchers(); });
  return marker;
}

void RemoteReference::dont_notify_on_disconnect(DisconnectMarker marker) {
  watchers_.erase(marker);
}

const std::string& RemoteReference::get_remote_tub_id() const { return conn_->peer_tub_id(); }

PeerAddress RemoteReference::get_peer() const { return conn_->peer(); }

std::optional<double> RemoteReference::get_data_last_received_at() const {
  return conn_->last_received();
}

bool RemoteReference::is_connected() const { return !dead_; }

void RemoteReference::connection_lost() {
  if (dead_) return;
  dead_ = true;
  boost::asio::post(conn_->executor(), [self = shared_from_this()] { self->fire_watchers(); });
}

void RemoteReference::fire_watchers() { detail::run_disconnect_callbacks(watchers_, *conn_); }

}  // namespace platform::rpc
