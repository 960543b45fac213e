// URL helpers for resources that build links and redirects.
#pragma once

#include <string>
#include <string_view>

namespace platform::web {

class Request;

// `s` percent-encoded for one path segment: unreserved characters and
// those in `safe` stay, everything else (including '/', unless in `safe`)
// becomes %XX.
std::string quote(std::string_view s, std::string_view safe = "");

// `url` as an absolute URL: one with a host is kept as it is; one without
// gets the request's scheme, the host name of its Host header and the port
// it arrived on (left out when it is the scheme's default, 80 or 443).
std::string absolute_url(const Request& req, std::string_view url);

}  // namespace platform::web
