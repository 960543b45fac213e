// The machine's IP addresses and free TCP ports, for the advertised location
// of a node's main endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::util {

// The IPv4 addresses of all local network interfaces that are up, in the
// order the platform enumerates them (loopback included), each once.
std::vector<std::string> get_local_addresses_sync();

// A TCP port number that is currently unused.
uint16_t allocate_tcp_port();

}  // namespace orvanta::util
