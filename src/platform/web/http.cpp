/*
 * Holds the header list, target splitting, cancellation hooks and response builders, with the
 * ASCII helpers they and other parsers use. Header writes pass through add(), which checks them,
 * and lookups compare with iequals(), so names keep their given spelling. Cancellation is one-way:
 * on_cancel() queues functions until cancel() runs them, and from then on calls them at once.
 */
#include "platform/web/http.h"

#include <boost/beast/http/status.hpp>

namespace platform::web {

namespace http = boost::beast::http;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

void check_field_text(std::string_view what, std::string_view text) {
  // The length 3 is given because a view made from the bare literal would stop before its NUL and
  // let that byte through.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw ValueError(std::string("a header ") + std::string(what) + " holds CR, LF or NUL");
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  check_field_text("name", name);
  check_field_text("value", value);
  if (name.empty()) throw ValueError("a header name is empty");
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Removal comes first, while name still holds its text; the next call moves it away. The new
  // field goes to the end of the list.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  // The view points into fields_, so it must not be used once the list changes.
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) out.emplace_back(v);
  return out;
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a '?' find() gives npos and the whole target is taken. "/a?b=1?c" gives "/a" here and
  // "b=1?c" from query().
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

void Request::on_cancel(std::function<void()> fn) {
  if (cancelled_)
    fn();
  else
    on_cancel_.push_back(std::move(fn));
}

void Request::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // The flag is set and the list moved out first, so a function that calls on_cancel() has its new
  // one run at once instead of growing the list being walked.
  auto fns = std::move(on_cancel_);
  for (auto& fn : fns) fn();
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string text) {
  Response r;
  r.status = status;
  r.body = Bytes(std::move(text));
  return r;
}

Response Response::with_body(int status, std::string content_type, Bytes body) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

std::string_view reason_phrase(int status) {
  if (status < 100 || status > 999) return {};
  auto s = http::obsolete_reason(static_cast<http::status>(status));
  if (s == "<unknown-status>") return {};
  return std::string_view(s.data(), s.size());
}

}  // namespace platform::web
