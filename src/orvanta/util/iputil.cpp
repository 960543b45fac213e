/*
 * Lists the machine's IPv4 addresses by walking the interface list from getifaddrs, and passes
 * port allocation on to the rpc Tub class.
 */
#include "orvanta/util/iputil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

#include "orvanta/base.h"
#include "platform/rpc/tub.h"

namespace orvanta::util {

std::vector<std::string> get_local_addresses_sync() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw OSError(errno, "getifaddrs");
  std::vector<std::string> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can have no address at all, so the null test must come before the family is
    // read. The cast to sockaddr_in below holds only for AF_INET entries.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

uint16_t allocate_tcp_port() { return platform::rpc::Tub::allocate_tcp_port(); }

}  // namespace orvanta::util
