// A reference to an object in another tub, over one connection.
//
// The same remote object gives the same RemoteReference object for as long
// as a holder keeps it and the connection lives. When the last holder drops
// it, the exporting side is told (decref) and may free the object.
//
//   Value v = co_await ref->call_remote("allocate_buckets", si, rs, cs, sharenums, size, canary);
//   auto m = ref->notify_on_disconnect([w] { w->abort(); });
//   ref->dont_notify_on_disconnect(m);
//
// Calls are eventual: the call frame is queued at once (so calls go out in
// the order made, awaited or not), and the outcome is always delivered on a
// later turn of the event loop. Remote failures arrive as RemoteException;
// a lost connection fails every pending and later call with
// DeadReferenceError.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rpc/value.h"

namespace platform::rpc {

namespace detail {
class Connection;
class TubImpl;
}  // namespace detail
class RemoteInterface;

// The address of the peer of a connection (for a connection made through a
// proxy, the proxy's).
struct PeerAddress {
  std::string host;
  uint16_t port = 0;
  bool is_ipv4 = false;
};

class RemoteReference : public std::enable_shared_from_this<RemoteReference> {
 public:
  using DisconnectMarker = uint64_t;

  RemoteReference(const RemoteReference&) = delete;
  RemoteReference& operator=(const RemoteReference&) = delete;
  ~RemoteReference();

  // Calls `method` with positional arguments (each converted to a Value).
  template <typename... A>
  boost::asio::awaitable<Value> call_remote(std::string_view method, A&&... args) {
    std::vector<Value> values;
    values.reserve(sizeof...(A));
    (values.emplace_back(std::forward<A>(args)), ...);
    return call_remote_args(std::string(method), std::move(values));
  }
  boost::asio::awaitable<Value> call_remote_args(std::string method, std::vector<Value> args);

  // Runs `callback` once, on a later turn, when the connection is lost (at
  // once-later if it already is). A callback removed before it runs does not
  // run.
  DisconnectMarker notify_on_disconnect(std::function<void()> callback);
  // Removes a callback; an unknown or spent marker is ignored.
  void dont_notify_on_disconnect(DisconnectMarker marker);

  // The interface's wire name, exactly as the exporting side declared it
  // ("" for an object without methods).
  const std::string& get_remote_interface_name() const { return interface_name_; }
  // The peer's tub id (base32 text).
  const std::string& get_remote_tub_id() const;
  PeerAddress get_peer() const;
  // The reference URL this reference was reached through ("" for one
  // received in a call). Secret: never log it.
  const std::string& furl() const { return furl_; }
  // When data last arrived on the connection (the tub clock's time).
  std::optional<double> get_data_last_received_at() const;
  bool is_connected() const;

  // The peer's version map, once someone has asked for it and stored it
  // here (see the node's add_version_to_remote_reference); none before.
  const std::optional<Value>& version() const { return version_; }
  void set_version(Value version) { version_ = std::move(version); }

 private:
  friend class detail::Connection;
  friend class detail::TubImpl;
  RemoteReference(std::shared_ptr<detail::Connection> conn, uint64_t clid, std::string iface);
  void connection_lost();
  void fire_watchers();

  std::shared_ptr<detail::Connection> conn_;
  uint64_t clid_;
  // How many times the peer has sent this reference; returned with decref.
  uint64_t received_ = 1;
  std::string interface_name_;
  // The locally registered description of the interface, if any.
  const RemoteInterface* schema_ = nullptr;
  std::string furl_;
  bool dead_ = false;
  std::optional<Value> version_;
  std::map<DisconnectMarker, std::function<void()>> watchers_;
  DisconnectMarker next_marker_ = 1;
};

using RemoteReferencePtr = std::shared_ptr<RemoteReference>;

}  // namespace platform::rpc
