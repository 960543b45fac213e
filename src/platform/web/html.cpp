#include "platform/web/html.h"

#include <algorithm>
#include <array>
#include <kainjow/mustache.hpp>

#include "platform/base/error.h"

namespace platform::web::html {

namespace mustache = kainjow::mustache;

namespace {

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void check_name(std::string_view what, std::string_view name) {
  bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!ok) throw ValueError(std::string("not an HTML ") + std::string(what) + " name");
}

bool is_void(std::string_view tag) {
  static constexpr std::array<std::string_view, 14> kVoid = {
      "area",  "base", "br",   "col",   "embed",  "hr",    "img",
      "input", "link", "meta", "param", "source", "track", "wbr"};
  return std::find(kVoid.begin(), kVoid.end(), tag) != kVoid.end();
}

// Text values are escaped here and the template's own escaping is off, so
// that no form of slot puts text in unescaped.
mustache::data to_data(const Slots& slots) {
  mustache::data d{mustache::data::type::object};
  for (const auto& [name, value] : slots.values()) {
    if (const auto* t = std::get_if<std::string>(&value)) {
      d.set(name, escape(*t));
    } else if (const auto* m = std::get_if<Markup>(&value)) {
      d.set(name, m->str());
    } else if (const auto* b = std::get_if<bool>(&value)) {
      d.set(name, *b ? mustache::data::type::bool_true : mustache::data::type::bool_false);
    } else {
      mustache::data items{mustache::data::type::list};
      for (const Slots& item : std::get<std::vector<Slots>>(value)) items.push_back(to_data(item));
      d.set(name, items);
    }
  }
  return d;
}

}  // namespace

Markup text(std::string_view s) { return Markup(escape(s)); }

Node::Node(std::string_view tag) : tag_(tag) { check_name("tag", tag); }

Node& Node::attr(std::string_view name, std::string_view value) {
  check_name("attribute", name);
  for (auto& [n, v] : attrs_) {
    if (n == name) {
      v = std::string(value);
      return *this;
    }
  }
  attrs_.emplace_back(std::string(name), std::string(value));
  return *this;
}

Node& Node::text(std::string_view s) { return add(html::text(s)); }

Node& Node::add(const Node& child) { return add(child.markup()); }

Node& Node::add(const Markup& child) {
  if (is_void(tag_)) throw ValueError("a void element has no children");
  children_ += child;
  return *this;
}

Markup Node::markup() const {
  std::string out = "<" + tag_;
  for (const auto& [n, v] : attrs_) out += " " + n + "=\"" + escape(v) + "\"";
  out += ">";
  if (is_void(tag_)) return Markup(std::move(out));
  out += children_.str();
  out += "</" + tag_ + ">";
  return Markup(std::move(out));
}

Slots& Slots::set(std::string name, std::string text) {
  values_[std::move(name)] = std::move(text);
  return *this;
}

Slots& Slots::set(std::string name, Markup markup) {
  values_[std::move(name)] = std::move(markup);
  return *this;
}

Slots& Slots::flag(std::string name, bool on) {
  values_[std::move(name)] = on;
  return *this;
}

Slots& Slots::list(std::string name, std::vector<Slots> items) {
  values_[std::move(name)] = std::move(items);
  return *this;
}

struct Template::Impl {
  explicit Impl(std::string_view text) : view(std::string(text)) {}
  mutable mustache::mustache view;
};

Template::Template(std::string_view text) : impl_(std::make_unique<Impl>(text)) {
  if (!impl_->view.is_valid()) throw ValueError("bad template: " + impl_->view.error_message());
  impl_->view.set_custom_escape([](const std::string& s) { return s; });
}

Template::~Template() = default;

Markup Template::render(const Slots& slots) const {
  return Markup(impl_->view.render(to_data(slots)));
}

Markup error_page(int status, std::string_view brief, std::string_view detail) {
  Node head("head");
  head.add(Node("title").text(std::to_string(status) + " - " + std::string(brief)));
  Node body("body");
  body.add(Node("h1").text(brief)).add(Node("p").text(detail));
  Markup page = Markup("<!DOCTYPE html>\n");
  page += Node("html").add(head).add(body).markup();
  return page;
}

}  // namespace platform::web::html
