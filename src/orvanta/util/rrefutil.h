// Helpers for references to remote objects.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/rpc/remote_reference.h"
#include "platform/rpc/value.h"

namespace orvanta::util {

// Asks the remote object for its version map ("get_version"), stores the
// answer on the reference and delivers the reference. When the remote side
// refuses the call (a schema violation, here or there, or a remote
// exception) `default_version` is stored instead; any other failure (a lost
// connection) is thrown as it is.
boost::asio::awaitable<platform::rpc::RemoteReferencePtr> add_version_to_remote_reference(
    platform::rpc::RemoteReferencePtr ref, platform::rpc::Value default_version);

// A Python-style rendering of a version map, for the error that refuses it:
// {b'key': {}, b'application-version': b'1.0'}.
std::string version_repr(const platform::rpc::Value& v);

}  // namespace orvanta::util
