// HTML made safely: a builder whose text and attribute values are always
// escaped, the markup it gives (the only HTML that may go into a page as
// it is), and page templates filled with slots.
//
//   html::Node link("a");
//   link.attr("href", url).text(name);          // both escaped
//   html::Slots slots;
//   slots.set("title", title)                    // text: escaped
//        .set("link", link.markup())             // builder output: as it is
//        .list("rows", rows);                    // one html::Slots per row
//   html::Template page(embedded_text);          // ValueError if it does not parse
//   std::string out = page.render(slots).str();
//
// Templates use mustache syntax. A text slot is escaped wherever it goes,
// in {{name}} and {{{name}}} alike; a markup slot goes in as it is. A slot
// list renders like a tag with three renderers: what stands outside the
// section is its header, {{#rows}}...{{/rows}} is the item, copied once
// per element with that element's slots, and {{^rows}}...{{/rows}} is
// shown only when the list is empty.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::web::html {

// HTML produced by this builder.
class Markup {
 public:
  Markup() = default;
  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }
  Markup& operator+=(const Markup& more) {
    text_ += more.text_;
    return *this;
  }

 private:
  explicit Markup(std::string text) : text_(std::move(text)) {}
  std::string text_;
  friend class Node;
  friend class Template;
  friend Markup text(std::string_view s);
  friend Markup error_page(int status, std::string_view brief, std::string_view detail);
};

Markup error_page(int status, std::string_view brief, std::string_view detail);

// `s` escaped (&, <, >, ", ') as markup.
Markup text(std::string_view s);

// One element. Tag and attribute names are letters, digits and '-' (a
// ValueError otherwise); void elements (br, img, input, ...) get no end tag
// and no children.
class Node {
 public:
  explicit Node(std::string_view tag);
  // Sets an attribute; a repeated name replaces the earlier value.
  Node& attr(std::string_view name, std::string_view value);
  Node& text(std::string_view s);
  Node& add(const Node& child);
  Node& add(const Markup& child);
  Markup markup() const;
  std::string str() const { return markup().str(); }

 private:
  std::string tag_;
  std::vector<std::pair<std::string, std::string>> attrs_;
  Markup children_;
};

// Appends `s` escaped (&, <, >, ", ') to `out`.
void append_text(std::string& out, std::string_view s);

// Writes elements straight into a string, as Node would make them (names
// checked, text and attribute values escaped), without building each one
// first: for pages of many rows.
//
//   html::Writer w(out);
//   w.start("a").attr("href", url).text(name).end("a");   // <a href="...">name</a>
//   w.start("br").end("br");                               // <br>
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // Opens an element; attributes (each name once) may follow until its
  // first content.
  Writer& start(std::string_view tag);
  Writer& attr(std::string_view name, std::string_view value);
  Writer& text(std::string_view s);
  Writer& add(const Markup& m);
  // Closes the element `tag` (a void element has only its start tag).
  Writer& end(std::string_view tag);

 private:
  void finish_start();
  std::string& out_;
  bool in_start_ = false;
  bool in_void_ = false;
};

// The values a template is filled with.
class Slots {
 public:
  Slots& set(std::string name, std::string text);
  Slots& set(std::string name, const char* text) { return set(std::move(name), std::string(text)); }
  Slots& set(std::string name, Markup markup);
  // For {{#name}}...{{/name}} shown or not.
  Slots& flag(std::string name, bool on);
  Slots& list(std::string name, std::vector<Slots> items);

  using Value = std::variant<std::string, Markup, bool, std::vector<Slots>>;
  const std::map<std::string, Value, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, Value, std::less<>> values_;
};

class Template {
 public:
  explicit Template(std::string_view text);
  ~Template();
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;
  Markup render(const Slots& slots) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard error page: titled "<status> - <brief>", the brief text as
// heading and the detail as paragraph.
Markup error_page(int status, std::string_view brief, std::string_view detail);

}  // namespace platform::web::html
