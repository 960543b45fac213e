// Failures of a rendezvous-relay session.
#pragma once

#include "platform/base/error.h"

namespace platform::wormhole {

// The base of every failure below.
PLATFORM_ERROR(WormholeError, Error, "wormhole.WormholeError");
// The relay could not be reached, or the connection to it was lost.
PLATFORM_ERROR(ServerConnectionError, WormholeError, "wormhole.ServerConnectionError");
// The relay answered one of our requests with an error.
PLATFORM_ERROR(ServerError, WormholeError, "wormhole.ServerError");
// The relay's welcome told every client to fail.
PLATFORM_ERROR(WelcomeError, WormholeError, "wormhole.WelcomeError");
// Key confirmation failed: the peer used another code (or is not who it
// claims to be), so its messages do not decrypt.
PLATFORM_ERROR(WrongPasswordError, WormholeError, "wormhole.WrongPasswordError");
// A code that cannot be used: spaces, or no numeric nameplate before a dash.
PLATFORM_ERROR(KeyFormatError, WormholeError, "wormhole.KeyFormatError");
// The relay or the peer sent something malformed or out of order.
PLATFORM_ERROR(ProtocolError, WormholeError, "wormhole.ProtocolError");
// The session was closed before the operation could complete.
PLATFORM_ERROR(WormholeClosed, WormholeError, "wormhole.WormholeClosed");

}  // namespace platform::wormhole
