/*
 * Percent-encodes text for URLs and turns a reference into an absolute URL for the request being
 * answered. quote works on single bytes, so a multi-byte UTF-8 character becomes one escape per
 * byte. absolute_url takes the scheme and port from the request itself and only the host name from
 * the client's Host header.
 */
#include "platform/web/url.h"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/web/http.h"

namespace platform::web {

namespace urls = boost::urls;

namespace {

// The unreserved characters of a URL: letters, digits and "-._~".
constexpr auto kUnreserved = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  return t;
}();

}  // namespace

// One pass with a table, as pages quote every child's capability and name.
std::string quote(std::string_view s, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::array<bool, 256> keep = kUnreserved;
  for (char c : safe) keep[static_cast<unsigned char>(c)] = true;
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  // Everything before `done` is already in `out`. Kept bytes are copied as whole runs: "a/b"
  // appends "a", then "%2F" (0x2F gives the digits 2 and 15), and the "b" follows after the loop.
  size_t done = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (keep[c]) continue;
    out.append(s.data() + done, i - done);
    const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(escape, 3);
    done = i + 1;
  }
  out.append(s.data() + done, s.size() - done);
  return out;
}

std::string absolute_url(const Request& req, std::string_view url) {
  auto ref = urls::parse_uri_reference(urls::string_view(url.data(), url.size()));
  // A reference that does not parse is returned unchanged too, not reported. "//host/x" has an
  // authority and so also stays as it is.
  if (!ref || ref->has_authority()) return std::string(url);
  urls::url out(*ref);
  out.set_scheme(req.scheme);
  std::string_view host = req.headers.get("Host").value_or("");
  // The host name without its port: after an IPv6 literal's ']', or before
  // the last ':'.
  size_t close = host.rfind(']');
  size_t colon = host.rfind(':');
  // "[::1]:8080" has its last ':' after the ']' and is cut to "[::1]"; in a bare "[::1]" the last
  // ':' lies inside the brackets, so nothing is cut.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close))
    host = host.substr(0, colon);
  out.set_host(urls::string_view(host.data(), host.size()));
  bool default_port = (req.scheme == "http" && req.local_port == 80) ||
                      (req.scheme == "https" && req.local_port == 443);
  if (!default_port) out.set_port_number(req.local_port);
  // A relative path is put under the root, not resolved against the request's path: "a/b" becomes
  // "/a/b", and an empty path becomes "/".
  if (out.encoded_path().empty() || out.encoded_path().front() != '/')
    out.set_encoded_path("/" + std::string(out.encoded_path()));
  return std::string(out.buffer());
}

}  // namespace platform::web
