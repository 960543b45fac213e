/*
 * Produces HTML in three ways that share one escaping routine: Node builds an element and returns
 * it as Markup, Writer appends elements straight to a caller's string, and Template fills slots. A
 * template is parsed once into a tree of Parts, which PartRenderer walks for each render;
 * templates that parse_parts declines are rendered by the mustache library from data made by
 * to_data. Text is escaped when it is put into output or library data, while Markup is copied
 * unchanged, so escaping twice or not at all is avoided by keeping the two types apart.
 */
#include "platform/web/html.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <kainjow/mustache.hpp>

#include "platform/base/byte_words.h"
#include "platform/base/error.h"
#include "platform/base/pieces.h"

namespace platform::web::html {

namespace mustache = kainjow::mustache;

namespace {

// Whether 8 bytes need no escaping, tested at once.
bool plain_word(const char* p) {
  using platform::has_byte;
  const uint64_t w = platform::load_word(p);
  return !has_byte(w, '&') && !has_byte(w, '<') && !has_byte(w, '>') && !has_byte(w, '"') &&
         !has_byte(w, '\'');
}

// Whether `s` needs no entity at all.
bool plain_text(std::string_view s) {
  // Whole words first, then the tail one character at a time: 19 bytes take two words and three
  // single tests.
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8)
    if (!plain_word(s.data() + i)) return false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') return false;
  }
  return true;
}

using platform::Pieces;

void append_escaped(std::string& out, std::string_view s) {
  // Everything before `done` is already in `out`. For "a & b" the loop stops at i = 2, appends "a
  // " and "&amp;", and sets `done` to 3; the final append adds " b".
  size_t done = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Runs that need no escaping are skipped a word at a time.
    while (i + 8 <= s.size() && plain_word(s.data() + i)) i += 8;
    // The word skip can land exactly on the end, where s[i] must not be read.
    if (i == s.size()) break;
    const char* entity;
    switch (s[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&#x27;";
        break;
      default:
        // `done` stays put, so this character joins the run that is copied later.
        continue;
    }
    // What stands for itself goes in as one run.
    out.append(s.data() + done, i - done);
    out += entity;
    done = i + 1;
  }
  out.append(s.data() + done, s.size() - done);
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s);
  return out;
}

// Letters, digits and '-': what tag and attribute names are made of.
constexpr auto kNameChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  return t;
}();

// Names are not escaped but refused, since a blank, '=' or '>' in one would change the structure
// of the tag. Callers check before they write or store the name.
void check_name(std::string_view what, std::string_view name) {
  bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return kNameChars[static_cast<unsigned char>(c)];
  });
  if (!ok) throw ValueError(std::string("not an HTML ") + std::string(what) + " name");
}

// The void elements, by length: a tag is compared only with those of its own.
bool is_void(std::string_view tag) {
  static constexpr std::string_view kVoid[][4] = {{},
                                                  {},
                                                  {"br", "hr"},
                                                  {"col", "img", "wbr"},
                                                  {"area", "base", "link", "meta"},
                                                  {"embed", "input", "param", "track"},
                                                  {"source"}};
  // Longer tags leave here, before the table is indexed. Short rows are padded with empty views,
  // which an empty tag would match, so names must have passed check_name first.
  if (tag.size() >= std::size(kVoid)) return false;
  for (std::string_view v : kVoid[tag.size()])
    if (v == tag) return true;
  return false;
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
      // A list is the only alternative left in the variant. Each element becomes an object of its
      // own through recursion, so nested lists work to any depth.
      mustache::data items{mustache::data::type::list};
      for (const Slots& item : std::get<std::vector<Slots>>(value)) items.push_back(to_data(item));
      d.set(name, items);
    }
  }
  return d;
}

}  // namespace

Markup text(std::string_view s) { return Markup(escape(s)); }

void append_text(std::string& out, std::string_view s) { append_escaped(out, s); }

// The '>' of a start tag is held back so that attributes can still be added; whatever comes next
// has to write it first.
void Writer::finish_start() {
  if (!in_start_) return;
  out_ += '>';
  in_start_ = false;
}

Writer& Writer::start(std::string_view tag) {
  // Both checks come before any output, so a refused start leaves the string and the writer's
  // state as they were.
  check_name("tag", tag);
  if (in_void_) throw ValueError("a void element has no children");
  // The 2 allows for '<' and a possible '>' that closes the parent's start tag. Short tags are
  // gathered and appended once; longer ones go in piece by piece with the same result.
  if (tag.size() + 2 <= Pieces::kRoom) {
    Pieces p;
    if (in_start_) p.add('>');
    p.add('<').add(tag).append_to(out_);
  } else {
    finish_start();
    out_ += '<';
    out_ += tag;
  }
  in_start_ = true;
  // Stays set until end(), so that text, markup or a child element inside a void element is
  // refused.
  in_void_ = is_void(tag);
  return *this;
}

Writer& Writer::attr(std::string_view name, std::string_view value) {
  check_name("attribute", name);
  if (!in_start_) throw ValueError("an attribute after the element's content");
  // The 4 counts the blank, the '=' and two quotes. The value is copied raw here, which is right
  // only because plain_text found nothing to escape in it.
  if (name.size() + value.size() + 4 <= Pieces::kRoom && plain_text(value)) {
    Pieces().add(' ').add(name).add("=\"").add(value).add('"').append_to(out_);
    return *this;
  }
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  append_escaped(out_, value);
  out_ += '"';
  return *this;
}

Writer& Writer::text(std::string_view s) {
  if (in_void_) throw ValueError("a void element has no children");
  finish_start();
  append_escaped(out_, s);
  return *this;
}

Writer& Writer::add(const Markup& m) {
  if (in_void_) throw ValueError("a void element has no children");
  finish_start();
  out_ += m.str();
  return *this;
}

Writer& Writer::end(std::string_view tag) {
  // A void element still has its '>' outstanding, and writing it is all that closing takes:
  // start("br") and end("br") give "<br>". `tag` is not looked at here.
  if (in_void_) {
    finish_start();
    in_void_ = false;
    return *this;
  }
  // The writer keeps no stack of open elements, so the caller must pass the name it opened. The 4
  // counts '<', '/', '>' and a pending '>', which appears when the element is empty, as in
  // "<td></td>".
  if (tag.size() + 4 <= Pieces::kRoom) {
    Pieces p;
    if (in_start_) p.add('>');
    p.add("</").add(tag).add('>').append_to(out_);
    in_start_ = false;
    return *this;
  }
  finish_start();
  out_ += "</";
  out_ += tag;
  out_ += '>';
  return *this;
}

Node::Node(std::string_view tag) : tag_(tag) { check_name("tag", tag); }

Node& Node::attr(std::string_view name, std::string_view value) {
  check_name("attribute", name);
  // A repeated name keeps its first position and takes the new value. The linear search suits the
  // few attributes an element has.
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

// The child is turned into markup now, so later changes to it do not show in this element.
Node& Node::add(const Node& child) { return add(child.markup()); }

Node& Node::add(const Markup& child) {
  if (is_void(tag_)) throw ValueError("a void element has no children");
  children_ += child;
  return *this;
}

Markup Node::markup() const {
  std::string out = "<" + tag_;
  // Attribute values are stored as given and escaped only here, so calling markup() again does not
  // escape them twice.
  for (const auto& [n, v] : attrs_) out += " " + n + "=\"" + escape(v) + "\"";
  out += ">";
  if (is_void(tag_)) return Markup(std::move(out));
  out += children_.str();
  out += "</" + tag_ + ">";
  return Markup(std::move(out));
}

Slots& Slots::set(std::string name, std::string text) {
  // Setting a name again replaces its value, even with one of another kind.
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

namespace {

// The parsed form a template renders from, tokenised as the mustache parser
// does: text, line ends, and tags. Slots are read where they are, with no
// copy into the mustache library's data.
struct Part {
  enum Kind { kText, kNewline, kVariable, kSection, kInverted };
  Kind kind;
  std::string text;  // the text, the line end, or the slot name
  std::vector<Part> children;
};

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The parts of a template the mustache parser accepted; false for what this
// renderer leaves to that library (partials, delimiter changes, dotted
// names).
bool parse_parts(std::string_view in, std::vector<Part>& root) {
  // The innermost open section is last, and new parts go only to its list. The outer lists
  // therefore do not grow while a section inside them is open, which keeps these pointers into
  // their elements valid.
  std::vector<std::vector<Part>*> open{&root};
  auto text = [&](std::string_view t) {
    auto& into = *open.back();
    if (into.empty() || into.back().kind != Part::kText)
      into.push_back(Part{Part::kText, std::string(t), {}});
    else
      into.back().text += t;
  };
  size_t p = 0;
  while (p < in.size()) {
    if (in.compare(p, 2, "{{") != 0) {
      if (in[p] == '\r' || in[p] == '\n') {
        // "\r\n" is one line end; a '\r' or '\n' alone is one too.
        size_t n = in.compare(p, 2, "\r\n") == 0 ? 2 : 1;
        open.back()->push_back(Part{Part::kNewline, std::string(in.substr(p, n)), {}});
        p += n;
      } else {
        // The search starts after p, so a lone '{' is taken as text and the loop always advances.
        // text() joins the pieces that this splits.
        size_t next = in.find_first_of("{\r\n", p + 1);
        if (next == std::string_view::npos) next = in.size();
        text(in.substr(p, next - p));
        p = next;
      }
      continue;
    }
    size_t contents = p + 2;
    // When "{{" are the last two characters there is no third one to read, hence the length test
    // first.
    bool triple = p != in.size() - 2 && in[contents] == '{';
    if (triple) ++contents;
    size_t end = in.find(triple ? "}}}" : "}}", contents);
    if (end == std::string_view::npos) return false;
    std::string tag = trim(in.substr(contents, end - contents));
    p = end + (triple ? 3 : 2);
    // A triple tag has no sigil, so what stands in it is a plain variable name whatever its first
    // character.
    char sigil = triple || tag.empty() ? 0 : tag[0];
    if (sigil == '=' || sigil == '>') return false;
    std::string name =
        (sigil == '#' || sigil == '^' || sigil == '/' || sigil == '&' || sigil == '!')
            ? trim(std::string_view(tag).substr(1))
            : tag;
    // Notes leave no part, and skipping them before the next test lets them contain dots.
    if (sigil == '!') continue;
    if (name.find('.') != std::string::npos) return false;
    if (sigil == '/') {
      if (open.size() == 1) return false;
      open.pop_back();
    } else if (sigil == '#' || sigil == '^') {
      open.back()->push_back(Part{sigil == '#' ? Part::kSection : Part::kInverted, name, {}});
      open.push_back(&open.back()->back().children);
    } else {
      // {{name}}, {{{name}}} and {{&name}} all end up here as the same kind, since the slot's type
      // alone decides about escaping.
      open.back()->push_back(Part{Part::kVariable, name, {}});
    }
  }
  // False if a section is still open. After a false result `root` may be partly filled, and Impl
  // then does not render from it.
  return open.size() == 1;
}

// Renders as the mustache library does, line by line: a line that showed a
// section and holds only blanks is left out with its line end.
class PartRenderer {
 public:
  explicit PartRenderer(const Slots& top) { stack_.push_back(&top); }

  std::string finish(const std::vector<Part>& parts) {
    walk(parts);
    // The last line may have no line end but needs the same blank-line test.
    end_line(nullptr);
    return std::move(out_);
  }

 private:
  const Slots::Value* find(const std::string& name) const {
    // Searches from the innermost item outwards, so a row's own slot hides an outer one of that
    // name, and a name the row lacks is still found further out.
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      auto found = (*it)->values().find(name);
      if (found != (*it)->values().end()) return &found->second;
    }
    return nullptr;
  }

  void end_line(const std::string* line_end) {
    // In "a\n{{#rows}}\n" the line after "a\n" holds only the section tag: nothing was added since
    // `line_start_`, so the second line end is dropped.
    bool blank = std::all_of(out_.begin() + static_cast<std::ptrdiff_t>(line_start_), out_.end(),
                             [](char c) { return c == ' ' || c == '\t'; });
    if (section_on_line_ && blank)
      out_.resize(line_start_);
    else if (line_end)
      out_ += *line_end;
    line_start_ = out_.size();
    section_on_line_ = false;
  }

  void section(const std::vector<Part>& children, const Slots* item) {
    // Set before the children because their first line end finishes the line of the opening tag,
    // and again after them because that line end cleared it and the closing tag's line needs it
    // too. A section that is not shown leaves the flag alone, so its line keeps its line end.
    section_on_line_ = true;
    if (item) stack_.push_back(item);
    walk(children);
    if (item) stack_.pop_back();
    section_on_line_ = true;
  }

  void walk(const std::vector<Part>& parts) {
    for (const Part& part : parts) {
      switch (part.kind) {
        case Part::kText:
          out_ += part.text;
          break;
        case Part::kNewline:
          end_line(&part.text);
          break;
        case Part::kVariable:
          // A missing name, a flag or a list puts out nothing when used as a variable.
          if (const Slots::Value* v = find(part.text)) {
            if (const auto* t = std::get_if<std::string>(v))
              append_escaped(out_, *t);
            else if (const auto* m = std::get_if<Markup>(v))
              out_ += m->str();
          }
          break;
        case Part::kSection:
        case Part::kInverted: {
          const Slots::Value* v = find(part.text);
          const bool* b = v ? std::get_if<bool>(v) : nullptr;
          const auto* list = v ? std::get_if<std::vector<Slots>>(v) : nullptr;
          // Hidden are a missing slot, a false flag and an empty list. An empty text or markup
          // counts as shown.
          bool shown = v && !(b && !*b) && !(list && list->empty());
          if (part.kind == Part::kInverted) {
            if (!shown) section(part.children, nullptr);
          } else if (shown && list) {
            for (const Slots& item : *list) section(part.children, &item);
          } else if (shown) {
            section(part.children, nullptr);
          }
          break;
        }
      }
    }
  }

  std::vector<const Slots*> stack_;
  std::string out_;
  size_t line_start_ = 0;
  bool section_on_line_ = false;
};

}  // namespace

struct Template::Impl {
  // The library parses every template, since its verdict decides validity; the second parse runs
  // only on text it accepted.
  explicit Impl(std::string_view text) : view(std::string(text)) {
    if (view.is_valid()) own_parts = parse_parts(text, parts);
  }
  mutable mustache::mustache view;
  std::vector<Part> parts;
  bool own_parts = false;
};

Template::Template(std::string_view text) : impl_(std::make_unique<Impl>(text)) {
  if (!impl_->view.is_valid()) throw ValueError("bad template: " + impl_->view.error_message());
  // to_data has already escaped the text, and a second pass would turn "&amp;" into "&amp;amp;".
  impl_->view.set_custom_escape([](const std::string& s) { return s; });
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Template::~Template() = default;

Markup Template::render(const Slots& slots) const {
  // Each call gets a new renderer with its own output and stack; the parsed parts are only read.
  if (impl_->own_parts) return Markup(PartRenderer(slots).finish(impl_->parts));
  return Markup(impl_->view.render(to_data(slots)));
}

Markup error_page(int status, std::string_view brief, std::string_view detail) {
  Node head("head");
  head.add(Node("title").text(std::to_string(status) + " - " + std::string(brief)));
  Node body("body");
  body.add(Node("h1").text(brief)).add(Node("p").text(detail));
  // The doctype is no element, so it enters as literal markup; the status, brief and detail all
  // pass through Node::text and are escaped.
  Markup page = Markup("<!DOCTYPE html>\n");
  page += Node("html").add(head).add(body).markup();
  return page;
}

}  // namespace platform::web::html
