// Objects that remote peers can call.
//
// An object serves one RemoteInterface and registers a handler per method;
// the tub calls a handler only with arguments that passed the method's
// schema (defaults filled in), on a later turn of the event loop than the
// frame's arrival. What a handler throws goes back to the caller as a
// RemoteException with the failure's type name and text.
//
//   class BucketReader : public Referenceable {
//    public:
//     BucketReader() : Referenceable(RIBucketReader()) {
//       on_sync("read", [this](const CallArgs& a) {
//         return Value(read(a["offset"].as_uint(), a["length"].as_uint()));
//       });
//     }
//   };
//
// An object without an interface (a canary) has no methods; passing it lets
// the peer watch the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rpc/schema.h"
#include "platform/rpc/value.h"

namespace platform::rpc {

// The connection a call came in on, as a callee may use it: to be told when
// it is lost (the way to watch a caller whatever it passed).
class CallerConnection {
 public:
  using Marker = uint64_t;
  virtual ~CallerConnection() = default;
  // Runs `callback` once, on a later turn, when the connection is lost (soon
  // after, if it already is). A callback removed before it runs does not run.
  virtual Marker notify_on_disconnect(std::function<void()> callback) = 0;
  // Removes a callback; an unknown or spent marker is ignored.
  virtual void dont_notify_on_disconnect(Marker marker) = 0;
};

// The checked arguments of one call, by position or by name.
class CallArgs {
 public:
  CallArgs(const Method& method, std::vector<Value> values,
           std::shared_ptr<CallerConnection> caller = nullptr)
      : method_(&method), values_(std::move(values)), caller_(std::move(caller)) {}
  const Value& operator[](size_t i) const;
  // The argument with this name; platform::KeyError for a name the method
  // does not declare.
  const Value& operator[](std::string_view name) const;
  const Value& operator[](const char* name) const { return (*this)[std::string_view(name)]; }
  size_t size() const { return values_.size(); }
  const std::vector<Value>& values() const { return values_; }
  const Method& method() const { return *method_; }
  // The connection the call came in on; null for a call made in-process.
  const std::shared_ptr<CallerConnection>& caller() const { return caller_; }

 private:
  const Method* method_;
  std::vector<Value> values_;
  std::shared_ptr<CallerConnection> caller_;
};

class Referenceable : public std::enable_shared_from_this<Referenceable> {
 public:
  using Handler = std::function<boost::asio::awaitable<Value>(CallArgs)>;
  using SyncHandler = std::function<Value(const CallArgs&)>;

  // An object without methods.
  Referenceable() = default;
  explicit Referenceable(const RemoteInterface& iface) : iface_(&iface) {}
  Referenceable(const Referenceable&) = delete;
  Referenceable& operator=(const Referenceable&) = delete;
  virtual ~Referenceable() = default;

  // The interface served, or nullptr for an object without methods.
  const RemoteInterface* remote_interface() const { return iface_; }

  // Runs `method` (one of the interface's) with checked arguments. The
  // default runs the handler registered for it; a method without one fails
  // with NotImplementedError.
  virtual boost::asio::awaitable<Value> remote_call(const Method& method, CallArgs args);

 protected:
  // Registers the handler of a method of the interface (a KeyError for any
  // other name). Handlers live as long as the object.
  void on(std::string method, Handler handler);
  void on_sync(std::string method, SyncHandler handler);

 private:
  const RemoteInterface* iface_ = nullptr;
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace platform::rpc
