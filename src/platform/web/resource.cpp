/*
 * Keeps a resource's children and its functions by method, and picks the function that renders a
 * request. Children put in place are looked up by static_child(), while get_child() is the hook
 * for subclasses that find them on demand. A method without a function gets a 405 page built from
 * allowed_methods(); fixed pages such as the 404 bypass that choice by overriding render().
 */
#include "platform/web/resource.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/web/html.h"
#include "platform/web/spool.h"

namespace platform::web {

namespace asio = boost::asio;

SiteRequest::SiteRequest(Request& http_request, std::shared_ptr<BodyFile> body, double start)
    : http(http_request), start_time(start), body_(std::move(body)) {}

void Resource::put_child(std::string name, std::shared_ptr<Resource> child) {
  children_[std::move(name)] = std::move(child);
}

std::shared_ptr<Resource> Resource::static_child(std::string_view name) const {
  auto it = children_.find(name);
  return it == children_.end() ? nullptr : it->second;
}

asio::awaitable<std::shared_ptr<Resource>> Resource::get_child(std::string_view, SiteRequest&) {
  co_return nullptr;
}

void Resource::handle(std::string method, RenderFn fn) {
  // An existing entry is replaced in place, so each method appears once and keeps its position in
  // the Allow list.
  for (auto& [m, f] : methods_) {
    if (m == method) {
      f = std::move(fn);
      return;
    }
  }
  methods_.emplace_back(std::move(method), std::move(fn));
}

std::vector<std::string> Resource::allowed_methods() const {
  std::vector<std::string> out;
  bool get = false, head = false;
  for (const auto& [m, f] : methods_) {
    out.push_back(m);
    get = get || m == "GET";
    head = head || m == "HEAD";
  }
  // GET and POST alone give "GET, POST, HEAD", matching the fallback in render().
  if (get && !head) out.push_back("HEAD");
  return out;
}

asio::awaitable<RenderResult> Resource::render(SiteRequest& req) {
  const RenderFn* fn = nullptr;
  for (const auto& [m, f] : methods_)
    if (m == req.method()) fn = &f;
  // Reached only when HEAD has no function of its own; the GET result is returned with its body
  // still in it.
  if (!fn && req.method() == "HEAD") {
    for (const auto& [m, f] : methods_)
      if (m == "GET") fn = &f;
  }
  // fn points into methods_, so handle() must not be called on this resource while a render is
  // suspended here.
  if (fn) co_return co_await (*fn)(req);
  std::vector<std::string> allowed = allowed_methods();
  std::string allow = fmt::format("{}", fmt::join(allowed, ", "));
  Response res = Response::with_body(
      405, "text/html; charset=utf-8",
      Bytes(error_page(405, "Method Not Allowed",
                       allowed.empty() ? "This resource answers no method."
                                       : "This resource answers only " + allow + ".")));
  res.headers.add("Allow", allow);
  co_return res;
}

FixedResource::FixedResource(int status, std::string content_type, std::string body)
    : status_(status), content_type_(std::move(content_type)), body_(std::move(body)) {}

asio::awaitable<RenderResult> FixedResource::render(SiteRequest&) {
  co_return Response::with_body(status_, content_type_, Bytes(body_));
}

std::string html_escape(std::string_view s) { return html::text(s).str(); }

std::string error_page(int status, std::string_view brief, std::string_view detail) {
  return html::error_page(status, brief, detail).str();
}

std::shared_ptr<Resource> not_found_resource() {
  // Built on the first call and shared by all callers, so a change to it would show wherever it is
  // used.
  static const auto page = std::make_shared<FixedResource>(
      404, "text/html; charset=utf-8",
      error_page(404, "Not Found", "Nothing is here at this path."));
  return page;
}

}  // namespace platform::web
