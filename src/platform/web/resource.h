// The resource tree a Site serves, and the request its resources see.
//
//   auto root = std::make_shared<Resource>();
//   auto hello = std::make_shared<Resource>();
//   hello->handle("GET", [](SiteRequest& req) -> asio::awaitable<RenderResult> {
//     req.set_header("Content-Type", "text/plain");
//     co_return std::string("hello");
//   });
//   root->put_child("hello", hello);
//
// The site walks the request's path from the root one segment at a time:
// each segment moves from `postpath` to `prepath`, and the child of that
// name is the one put with put_child, else the one get_child finds (which
// may wait, fail, or find none: 404). The walk stops at a leaf or when the
// path is used up; that resource renders the request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/web/form.h"
#include "platform/web/http.h"

namespace platform::web {

class BodyFile;
class BodyWatcher;
class Resource;

// A redirect (302 unless the request's status was set to another 3xx).
struct Redirect {
  std::string url;
};

// What a render gives:
// - nothing (std::monostate): an empty body;
// - text (std::string, sent as UTF-8) or bytes;
// - a redirect;
// - another resource, which renders the request in turn;
// - a whole answer (Response) the resource made itself, such as one whose
//   body is pulled piece by piece and so finishes later;
// - a failure, as if the render had thrown it.
using RenderResult = std::variant<std::monostate, std::string, Bytes, Redirect,
                                  std::shared_ptr<Resource>, Response, std::exception_ptr>;

class SiteRequest {
 public:
  SiteRequest(Request& http, std::shared_ptr<BodyFile> body, double start_time);

  // The request as received: method, target, headers, peer, local port, scheme.
  Request& http;
  const std::string& method() const { return http.method; }
  // The target before the first '?', as sent (not decoded).
  std::string path;
  // The query arguments.
  Args args;
  // The form of a POST with a form content type; none otherwise.
  std::optional<Form> fields;
  // Path segments, percent-decoded once: those walked so far, and the rest.
  std::vector<std::string> prepath;
  std::vector<std::string> postpath;
  // Flags that handlers leave for one another.
  std::set<std::string, std::less<>> marks;
  double start_time;

  // The whole body, from its start; forms were parsed from the same reader.
  BodyFile& body() { return *body_; }
  std::shared_ptr<BodyFile> body_ptr() const { return body_; }
  // What watched the body as it was read (see SiteOptions::watch_body).
  std::shared_ptr<BodyWatcher> body_watcher;

  // The answer's status and headers, which the site applies to whatever the
  // render gives. ValueError for a value holding CR, LF or NUL.
  int status = 200;
  Headers response_headers;
  void set_status(int s) { status = s; }
  void set_header(std::string name, std::string value) {
    response_headers.set(std::move(name), std::move(value));
  }

 private:
  std::shared_ptr<BodyFile> body_;
};

using RenderFn = std::function<boost::asio::awaitable<RenderResult>(SiteRequest&)>;

class Resource : public std::enable_shared_from_this<Resource> {
 public:
  virtual ~Resource() = default;

  void put_child(std::string name, std::shared_ptr<Resource> child);
  // The child put under `name`, or null.
  std::shared_ptr<Resource> static_child(std::string_view name) const;

  // A child not put with put_child; null for none (404). May wait, and a
  // failure goes to the site's error handler. None by default.
  virtual boost::asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                                      SiteRequest& req);
  // A leaf renders every path below it itself (the rest is in postpath).
  virtual bool is_leaf() const { return false; }

  // Renders with the function for the request's method; HEAD falls back to
  // GET; a method with no function is answered 405 with Allow.
  virtual boost::asio::awaitable<RenderResult> render(SiteRequest& req);

  // Sets the function for `method`.
  void handle(std::string method, RenderFn fn);
  // The methods this resource answers, HEAD included when GET is.
  std::vector<std::string> allowed_methods() const;

 private:
  std::map<std::string, std::shared_ptr<Resource>, std::less<>> children_;
  std::vector<std::pair<std::string, RenderFn>> methods_;
};

// A resource whose every render gives one fixed answer (the 404 page, for
// instance).
class FixedResource : public Resource {
 public:
  FixedResource(int status, std::string content_type, std::string body);
  boost::asio::awaitable<RenderResult> render(SiteRequest& req) override;
  bool is_leaf() const override { return true; }

 private:
  int status_;
  std::string content_type_;
  std::string body_;
};

// The error page: an HTML document titled "<status> - <brief>" with the
// brief text as heading and `detail` as paragraph, all escaped.
std::string error_page(int status, std::string_view brief, std::string_view detail);
// `s` with &, <, >, " and ' escaped for HTML text and attributes.
std::string html_escape(std::string_view s);

// The answer to a path that leads nowhere.
std::shared_ptr<Resource> not_found_resource();

}  // namespace platform::web
