// The blocking HTTP client of the file-store commands, and the texts they
// print about its answers.
//
// Every request opens a new connection (plain or TLS with the platform's
// certificate and host-name checks), sends a fixed set of headers and
// returns the answer with its body still on the wire: the caller reads it
// in pieces. Redirects are not followed and bodies are not decoded. An
// unreachable node is an answer with status -1 whose reason names only
// scheme://host:port, since the rest of a URL may hold a capability.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/base.h"

namespace orvanta::scripts {

// A message for the user; `display` prints it with a line end.
class QuarnError : public platform::Error {
 public:
  using platform::Error::Error;
  std::string type_name() const override { return "orvanta.scripts.common.QuarnError"; }
  void display(std::ostream& out) const;
};

// The body of an answer ended before (or ran past) its Content-Length, or a
// socket failed while it was read.
class HttpBodyError : public QuarnError {
 public:
  using QuarnError::QuarnError;
  std::string type_name() const override { return "orvanta.scripts.common_http.HttpBodyError"; }
};

class HttpResponse;

// A failed request: the message, the answer's status and its body, as
// format_http_error writes them.
class HTTPError : public QuarnError {
 public:
  HTTPError(std::string_view message, HttpResponse& resp);
  std::string type_name() const override { return "orvanta.scripts.common_http.HTTPError"; }
};

// A request body: bytes, or a seekable stream sent from its current position
// to its end.
using RequestBody = std::variant<Bytes, std::istream*>;

class HttpResponse {
 public:
  struct Impl;
  // The connection-failure answer: status -1, the reason, an empty body.
  HttpResponse(int status, std::string reason);
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The value of the first header of that name (any letter case), if any.
  std::optional<std::string> header(std::string_view name) const;

  // Up to `max` bytes of the body (all the rest without a limit); empty at
  // its end. HttpBodyError when the body is cut short or longer than its
  // Content-Length, or the connection fails.
  Bytes read(std::optional<size_t> max = std::nullopt);
  // The next body bytes, up to `size`, into `data`: how many, 0 at its end.
  // Waits only while none has arrived, so it may give fewer than `size`
  // before the end. Fails as `read` does.
  size_t read_into(char* data, size_t size);

 private:
  int status_;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::unique_ptr<Impl> impl_;
};

// The time-out of connecting and of every socket operation: the decimal
// number of seconds in __QUARN_CLI_HTTP_TIMEOUT, none when unset or unusable.
std::optional<double> cli_http_timeout();

// Sends one request. ValueError for a URL that does not parse or a scheme
// other than http and https. A failure to connect or to send the headers is
// the status -1 answer; a failure while sending the body is an HttpBodyError.
HttpResponse do_http(std::string_view method, std::string_view url, RequestBody body = Bytes());

// The UTF-8 path split at "/", each segment percent-encoded (letters, digits
// and "-._~" kept), joined with "/".
std::string escape_path(std::string_view path);
// The whole text percent-encoded, "/" included.
std::string url_quote(std::string_view text);

// "200 OK": status and reason, quoted for output without quote marks.
std::string format_http_success(const HttpResponse& resp);
// "{message}: {status} {reason}\n{body}", the body's printable form, all
// quoted for output without quote marks. Reads up to a MiB of the body.
std::string format_http_error(std::string_view message, HttpResponse& resp);
// `s` without the characters of `chars` at its ends.
std::string_view strip(std::string_view s, std::string_view chars = " \t\n\r\f\v");
// 0 for a status from 200 to 299; otherwise prints format_http_error with
// "Error during HTTP request" and a line end to `err` and returns 1.
int check_http_error(HttpResponse& resp, std::ostream& err);

// A byte string as Python prints it: b'...' with \t \n \r \\ \' and \xNN.
std::string bytes_repr(BytesView b);

}  // namespace orvanta::scripts
