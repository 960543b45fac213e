// The failures of the remote-object layer.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace platform::rpc {

PLATFORM_ERROR(RpcError, Error, "platform.rpc.errors.RpcError");

// The connection behind a reference is gone: pending calls fail with it, and
// so does every later call through a reference of that connection.
PLATFORM_ERROR(DeadReferenceError, RpcError, "platform.rpc.errors.DeadReferenceError");

// A value outside its schema (or outside what the wire can carry).
PLATFORM_ERROR(Violation, RpcError, "platform.rpc.errors.Violation");

// No connection could be made to a tub through any of its hints.
PLATFORM_ERROR(ConnectionError, RpcError, "platform.rpc.errors.ConnectionError");

// A reference URL that does not parse.
PLATFORM_ERROR(BadFurlError, ValueError, "platform.rpc.errors.BadFurlError");

// An identity file that exists but cannot be used. It is never replaced:
// the tub id derived from it feeds secrets that clients hold.
PLATFORM_ERROR(CorruptIdentityError, Error, "platform.rpc.errors.CorruptIdentityError");

// A failure raised by the remote object (or a refusal by the remote side),
// delivered without its original type: only the type's name and the text
// cross the wire.
class RemoteException : public RpcError {
 public:
  RemoteException(std::string remote_type, std::string remote_text, bool violation = false)
      : RpcError(remote_type + ": " + remote_text),
        remote_type_(std::move(remote_type)),
        remote_text_(std::move(remote_text)),
        violation_(violation) {}
  std::string type_name() const override { return "platform.rpc.errors.RemoteException"; }
  // The qualified type name of the failure on the remote side.
  const std::string& remote_type() const { return remote_type_; }
  const std::string& remote_text() const { return remote_text_; }
  // True when the remote side refused the call for a schema violation (the
  // object was not called).
  bool is_violation() const { return violation_; }

 private:
  std::string remote_type_;
  std::string remote_text_;
  bool violation_ = false;
};

}  // namespace platform::rpc
