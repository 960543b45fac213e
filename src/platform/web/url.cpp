#include "platform/web/url.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include "platform/web/http.h"

namespace platform::web {

namespace urls = boost::urls;

std::string quote(std::string_view s, std::string_view safe) {
  urls::grammar::lut_chars chars = urls::unreserved_chars;
  for (char c : safe) chars = chars + urls::grammar::lut_chars(c);
  urls::encoding_opts opts;
  return urls::encode(urls::string_view(s.data(), s.size()), chars, opts);
}

std::string absolute_url(const Request& req, std::string_view url) {
  auto ref = urls::parse_uri_reference(urls::string_view(url.data(), url.size()));
  if (!ref || ref->has_authority()) return std::string(url);
  urls::url out(*ref);
  out.set_scheme(req.scheme);
  std::string_view host = req.headers.get("Host").value_or("");
  // The host name without its port: after an IPv6 literal's ']', or before
  // the last ':'.
  size_t close = host.rfind(']');
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close))
    host = host.substr(0, colon);
  out.set_host(urls::string_view(host.data(), host.size()));
  bool default_port = (req.scheme == "http" && req.local_port == 80) ||
                      (req.scheme == "https" && req.local_port == 443);
  if (!default_port) out.set_port_number(req.local_port);
  if (out.encoded_path().empty() || out.encoded_path().front() != '/')
    out.set_encoded_path("/" + std::string(out.encoded_path()));
  return std::string(out.buffer());
}

}  // namespace platform::web
