/*
 * Serves a directory of the store over HTTP: it walks URL segments to child nodes, changes the
 * directory, and writes its listing as HTML or JSON. A request first passes through get_child and
 * lookup, which find a child, create a missing directory or hand out a placeholder; the handler
 * reached at the end picks its action from the HTTP method and the `t` argument. POST actions
 * return to one dispatcher, which then applies when_done. Both listings consume their own set of
 * children and yield to the event loop between slices of time. Names taken from a request are
 * normalized before they are looked up or stored.
 */
#include "orvanta/web/directory.h"

#include <algorithm>
#include <span>
#include <typeinfo>
#include <vector>

#include "orvanta/blacklist.h"
#include "orvanta/client.h"
#include "orvanta/errors.h"
#include "orvanta/unknown.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/web/check_results.h"
#include "orvanta/web/filenode.h"
#include "orvanta/web/info.h"
#include "orvanta/web/operations.h"
#include "platform/structlog/json.h"
#include "platform/web/embedded.h"
#include "platform/web/html.h"
#include "platform/web/http.h"
#include "platform/web/spool.h"
#include "platform/web/url.h"

// GCC 12 takes the frames of coroutines for mismatched new/delete pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace embedded {
std::span<const platform::web::EmbeddedFile> web_directory_templates();
}

namespace orvanta::web {

namespace asio = boost::asio;
namespace html = platform::web::html;
namespace slog = platform::structlog;
using platform::web::quote;
using platform::web::trim_blanks;
using namespace std::string_view_literals;

namespace {

// Children documents larger than this are refused rather than read whole.
constexpr uint64_t kMaxChildrenDocument = 64ull << 20;
// How much of a broken children document its parse error quotes.
constexpr size_t kQuotedBodyLimit = 1024;

// The templates are built on the first call and kept in a static map, so the returned reference
// stays valid for the life of the process. The name must be that of an embedded template, because
// the result of find is dereferenced without a check. std::less<> lets the map be searched by
// string_view without building a string.
const html::Template& directory_template(std::string_view name) {
  static const auto templates = [] {
    std::map<std::string, std::unique_ptr<html::Template>, std::less<>> out;
    for (const auto& f : embedded::web_directory_templates())
      out.emplace(std::string(f.name), std::make_unique<html::Template>(f.data));
    return out;
  }();
  return *templates.find(name)->second;
}

// A missing `t` and an empty one come out the same, as "", which the dispatchers use for the
// default action. Blanks around the value are dropped before it is compared.
std::string t_arg(const QuarnVeskRequest& req) {
  return std::string(trim_blanks(get_arg(req, "t", "").value()));
}

Overwrite replace_arg(const QuarnVeskRequest& req) { return overwrite_of(get_replace(req)); }

// Latin-1 text as UTF-8.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up compare as large numbers; as a signed
  // char they would be negative and pass for ASCII.
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 code points go up to 0xFF, so two bytes are enough: 0xE9 gives 0xC0 | 3 = 0xC3 and
      // then 0x80 | 0x29 = 0xA9, which is "é" in UTF-8.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A name argument decoded by `_charset` (UTF-8 unless told otherwise).
std::optional<std::string> name_arg(const QuarnVeskRequest& req, std::string_view arg,
                                    bool trim = false) {
  // An absent argument gives nullopt and a present but empty one gives "", a difference callers
  // rely on: post_uri refuses the first, while post_mkdir treats both as unnamed.
  std::optional<std::string> v = get_arg(req, arg);
  if (!v) return std::nullopt;
  std::string raw = trim ? std::string(trim_blanks(*v)) : *v;
  std::string charset = platform::web::ascii_lower(get_arg(req, "_charset", "utf-8").value());
  if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1")
    raw = latin1_to_utf8(raw);
  else if (charset != "utf-8" && charset != "utf8" && charset != "us-ascii" && charset != "ascii")
    throw WebError("unknown _charset=" + charset, 400);
  // Conversion from Latin-1 has to come first, since normalize_name expects UTF-8 and answers 400
  // for bytes that are not.
  return normalize_name(raw);
}

// Slashes separate the segments of a path, here and in relink_target, so a child whose name held
// one could not be addressed as a single segment.
void refuse_slash(std::string_view name, std::string_view what) {
  if (name.find('/') != std::string_view::npos)
    throw WebError(std::string(what) + " may not contain a slash", 400);
}

Bytes read_body(QuarnVeskRequest& req) {
  auto& body = req.body();
  // The size is tested before the read, so an oversized body is never pulled into memory; exactly
  // 64 MiB is still accepted.
  if (body.size() > kMaxChildrenDocument) throw WebError("request body too large", 413);
  return body.read_at(0, static_cast<size_t>(body.size()));
}

// `parse` of a children document in the request body, each name in NFC
// and without "/"; a body that is not JSON fails with the parse error and
// (the start of) the body.
template <typename Map, typename Parse>
Map children_document(QuarnVeskRequest& req, Parse parse) {
  Bytes body = read_body(req);
  // A view into `body`, which therefore has to stay alive until parsing and the error message
  // below are done.
  std::string_view text = body.as_chars();
  Map raw;
  // Just the JSON syntax error is rewritten here. Other errors from `parse`, such as those for a
  // well-formed document with unsuitable content, pass through unchanged.
  try {
    raw = parse(text);
  } catch (const slog::JSONDecodeError& e) {
    throw ValueError(std::string(e.what()) + ": " + std::string(text.substr(0, kQuotedBodyLimit)));
  }
  Map out;
  // Names are rebuilt into a second map because map keys cannot be changed in place; the children
  // themselves are moved. One bad name throws and discards the whole document before the caller
  // has changed anything.
  for (auto& [name, child] : raw) {
    std::string n = normalize_name(name);
    refuse_slash(n, "child name");
    // Two names that differ in the document can become equal once normalized. With a std::map,
    // emplace then keeps the entry inserted first and drops the later one.
    out.emplace(std::move(n), std::move(child));
  }
  return out;
}

Children children_of_body(INodeMaker& nodemaker, QuarnVeskRequest& req) {
  return children_document<Children>(
      req, [&](std::string_view text) { return convert_children_json(nodemaker, text); });
}

// A null pointer gives false, because dynamic_cast of null is null.
bool is_directory(const NodePtr& n) { return dynamic_cast<const IDirectoryNode*>(n.get()); }

// Which node interfaces a child has, found by casts once per dynamic type:
// the children of a listing are of a few types, and a failed cast across
// the node interfaces costs about as much as writing the child out.
struct NodeKind {
  // The flags are independent, not exclusive, so the order in which a reader tests them matters:
  // write_child_json asks for directory before file, append_child_row for prohibited, then file,
  // then directory.
  bool directory = false, file = false, prohibited = false;
};

class NodeKinds {
 public:
  NodeKind of(const IFilesystemNode& node) {
    const std::type_info& type = typeid(node);
    // A linear search suits the handful of types expected. The type_info objects are compared by
    // value, as one type may have more than one such object in a process; keeping pointers to them
    // is fine because they live until the program ends.
    for (const auto& [seen, kind] : seen_)
      if (*seen == type) return kind;
    NodeKind k{.directory = dynamic_cast<const IDirectoryNode*>(&node) != nullptr,
               .file = dynamic_cast<const IFileNode*>(&node) != nullptr,
               .prohibited = dynamic_cast<const ProhibitedNode*>(&node) != nullptr};
    seen_.emplace_back(&type, k);
    return k;
  }

 private:
  std::vector<std::pair<const std::type_info*, NodeKind>> seen_;
};

// [kind, props], the properties moved in rather than copied.
JsonValue kind_and(const char* kind, JsonValue props) {
  JsonValue out = JsonValue::array();
  out.push_back(kind);
  out.push_back(std::move(props));
  return out;
}

// The keys of a child's properties, made ready once per listing.
struct ChildKeys {
  explicit ChildKeys(const slog::JsonWriter& w)
      : is_mutable(w.make_key("mutable")),
        format(w.make_key("format")),
        size(w.make_key("size")),
        metadata(w.make_key("metadata")),
        rw_uri(w.make_key("rw_uri")),
        ro_uri(w.make_key("ro_uri")),
        verify_uri(w.make_key("verify_uri")) {}
  // The member is called is_mutable because `mutable` is a C++ keyword; the key written is still
  // "mutable".
  slog::JsonWriter::Key is_mutable, format, size, metadata, rw_uri, ro_uri, verify_uri;
};

// The metadata written last and its text: children linked together share
// their metadata, which is then written out once.
struct LastMetadata {
  // Whenever `set` is true, `text` is the written form of `value`. The flag is needed because a
  // default `value` could equal a real child's metadata before any text exists.
  Metadata value;
  std::string text;
  bool set = false;
};

// The JSON of one child, ["<kind>", {properties}], written in place. The
// child's metadata is taken (into `last`) when it differs from the last.
void write_child_json(slog::JsonWriter& w, const ChildKeys& k, const IFilesystemNode& node,
                      NodeKind kind, Metadata& metadata, LastMetadata& last) {
  // Begins an array that the last line closes, with the properties object inside it. A reference
  // to the metadata is taken so that it can be moved out, so the caller must not use a child's
  // metadata after this call.
  w.begin_array();
  if (kind.directory) {
    w.value("dirnode").begin_object().member(k.is_mutable, node.is_mutable());
  } else if (kind.file) {
    // get_filenode_metadata's members, in its order.
    const FilenodeFacts f = filenode_facts(node);
    w.value("filenode")
        .begin_object()
        .member(k.is_mutable, f.is_mutable)
        .member(k.format, f.format);
    // A size that is not known leaves the key out instead of writing null.
    if (f.size) w.member(k.size, *f.size);
  } else {
    w.value("unknown").begin_object();
  }
  w.key(k.metadata);
  // Runs of children with equal metadata reuse `last.text`. That works because the children of a
  // listing stand at the same depth, so the indentation inside the text is right for each of them.
  if (!last.set || !slog::same_text(last.value, metadata)) {
    // The text must be made before the move on the next line, which leaves `metadata` without a
    // dependable value.
    w.text_here(metadata, last.text);
    last.value = std::move(metadata);
    last.set = true;
  }
  w.value_text(last.text);
  // A capability the node does not have adds no key, so a reader can tell a read-only child by the
  // missing "rw_uri".
  if (auto rw = node.get_write_uri()) w.member(k.rw_uri, rw->as_chars());
  if (auto ro = node.get_readonly_uri()) w.member(k.ro_uri, ro->as_chars());
  if (URIPtr v = node.get_verify_cap()) w.member(k.verify_uri, v->to_string().as_chars());
  w.end_object().end_array();
}

// False for nodes that are not an UnknownNode, since such nodes make no mere allegation.
bool alleges_immutable(const IFilesystemNode& node) {
  auto* u = dynamic_cast<const UnknownNode*>(&node);
  return u && u->is_alleged_immutable();
}

// --- the page --------------------------------------------------------------

// The most of a page copied in one turn of the loop.
constexpr size_t kPagePiece = 1 << 20;

// Five base32 characters carry 25 bits, enough for a person to recognize a directory but not a
// unique identifier. Nodes without a storage index show "<LIT>", which needs escaping when it goes
// into HTML.
std::string abbreviated_si(const IFilesystemNode& node) {
  std::optional<StorageIndex> si = node.get_storage_index();
  if (!si) return "<LIT>";
  return to_text(util::si_b2a(si->view())).substr(0, 5);
}

// " (unknown)", " (immutable)", " (read-only)", or `modifiable` for a
// writeable directory.
std::string kind_suffix(const IFilesystemNode& node, std::string_view modifiable) {
  // Unknown nodes are settled first, so the later questions are put just to nodes whose kind is
  // known. A mutable node held through a read-only capability gets past the second test and ends
  // as " (read-only)".
  if (node.is_unknown()) return " (unknown)";
  if (!node.is_mutable()) return " (immutable)";
  if (node.is_readonly()) return " (read-only)";
  return std::string(modifiable);
}

// An unknown node counts as not writeable, whatever is_readonly says of it. This one answer
// decides the forms, the unlink and rename cells and the read-only link of the page.
bool writeable(const IFilesystemNode& node) { return !node.is_unknown() && !node.is_readonly(); }

html::Node link(std::string_view href, std::string_view text) {
  html::Node a("a");
  a.attr("href", href).text(text);
  return a;
}

// The radio buttons of a `format` choice; the first is preselected.
html::Markup format_choice(std::initializer_list<std::pair<const char*, const char*>> choices) {
  html::Markup out;
  bool first = true;
  for (const auto& [value, label] : choices) {
    html::Node input("input");
    input.attr("type", "radio").attr("name", "format").attr("value", value);
    // The id is derived from the value so that the label's `for` below can name it; the two
    // expressions have to stay equal for a click on the label to select its button.
    input.attr("id", std::string("format-") + value);
    if (first) input.attr("checked", "checked");
    html::Node l("label");
    l.attr("for", std::string("format-") + value).text(label);
    out += input.markup();
    out += l.markup();
    first = false;
  }
  return out;
}

// The link's creation and change times (or the file's own), appended to
// `out`: digits and separators only, so nothing to escape.
void append_times(std::string& out, const Metadata& md, RenderTimeAttrs& times) {
  // A missing key, a value that is not a number and a holder that is not an object are treated
  // alike, as no time, so odd metadata costs a row its time but does not fail the page.
  auto number = [](const JsonValue& obj, const char* key) -> std::optional<double> {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  static const JsonValue kNone = JsonValue::object();
  // Points at an empty object until a "quarn" entry is found, so the lookups below need no null
  // check. Otherwise it points into `md`, which outlives this call.
  const JsonValue* sys = &kNone;
  if (md.is_object()) {
    auto it = md.find("quarn");
    if (it != md.end()) sys = &*it;
  }
  // True once a creation time has been written, which is what decides on the line break further
  // down.
  bool first = false;
  // The link's own times win over the plain ones, and creation and change are chosen separately.
  // Metadata {"ctime": 10, "quarn": {"linkmotime": 20}} thus gives "c: " with time 10, "<br>",
  // then "lmo: " with time 20.
  if (auto t = number(*sys, "linkcrtime")) {
    out += "lcr: ";
    times.append(out, *t);
    first = true;
  } else if (auto c = number(md, "ctime")) {
    out += "c: ";
    times.append(out, *c);
    first = true;
  }
  std::optional<double> second;
  const char* label = nullptr;
  // The assignment is the condition, and it tests whether a number was found, not whether it is
  // nonzero, so a time of 0 is shown too.
  if ((second = number(*sys, "linkmotime")))
    label = "lmo: ";
  else if ((second = number(md, "mtime")))
    label = "m: ";
  if (second) {
    if (first) out += "<br>";
    out += label;
    times.append(out, *second);
  }
}

// The unlink and rename cells of a child of a writeable directory.
void write_form_cells(html::Writer& w, std::string_view here, std::string_view name) {
  // Values go through attr(), so `n` and `v` are passed in unescaped; a caller that escaped the
  // child's name beforehand would get it escaped twice.
  auto hidden_input = [&w](std::string_view n, std::string_view v) {
    w.start("input").attr("type", "hidden").attr("name", n).attr("value", v).end("input");
  };
  auto submit_input = [&w](std::string_view label) {
    w.start("input").attr("type", "submit").attr("value", label).end("input");
  };
  w.start("td").attr("class", "unlink").start("form");
  // This form comes back to render_POST as t=unlink, while the rename form below is a GET that
  // leads to render_rename_form, where the user enters the new name.
  w.attr("action", here).attr("method", "post").attr("enctype", "multipart/form-data");
  hidden_input("t", "unlink");
  hidden_input("name", name);
  hidden_input("when_done", ".");
  submit_input("unlink");
  w.end("form").end("td");
  w.start("td").attr("class", "rename").start("form").attr("action", here).attr("method", "get");
  hidden_input("t", "rename-form");
  hidden_input("name", name);
  hidden_input("when_done", ".");
  submit_input("rename/relink");
  w.end("form").end("td");
}

// Those cells written once per page, in the three pieces around the two
// places of the child's name: a row then takes five appends instead of
// some thirty element and attribute writes.
struct FormCells {
  std::string before, between, after;
};

std::optional<FormCells> form_cells(std::string_view here) {
  // A mark that escapes to itself and that a quoted capability never holds.
  constexpr std::string_view kMark = "\x01";
  std::string out;
  html::Writer w(out);
  // The cells are produced by the same function that would write them for a real name, so the
  // pieces cannot drift from the fallback in append_child_row.
  write_form_cells(w, here, kMark);
  const size_t first = out.find(kMark);
  // Exactly two marks must be found. When the first is missing, npos is passed on, since npos + 1
  // would wrap to 0 and search from the start. Any other number gives nullopt, and the rows then
  // write their cells one by one.
  const size_t second = first == std::string::npos ? first : out.find(kMark, first + 1);
  if (second == std::string::npos || out.find(kMark, second + 1) != std::string::npos)
    return std::nullopt;
  // With the mark one character long, "ab", mark, "cd", mark, "ef" has first = 2 and second = 5.
  // `between` starts at 3 and is 5 - 2 - 1 = 2 long, "cd", and `after` starts at 6, "ef".
  return FormCells{out.substr(0, first),
                   out.substr(first + kMark.size(), second - first - kMark.size()),
                   out.substr(second + kMark.size())};
}

// What every row of one page shares: the start of its links (escaped), the
// form cells of a writeable directory when made in advance, the times
// already written, and room for the escaped name of the row at hand.
struct RowContext {
  // A reference, so the directory must outlive the context, including the times the page coroutine
  // is suspended.
  const IDirectoryNode& dir;
  bool writeable;
  // Kept unescaped, unlike the two link starts below it, because it is handed to html::Writer,
  // which escapes it.
  std::string here;
  std::string file_link;  // <a href="<root>/file/
  std::string uri_link;   // <a href="<root>/uri/
  std::optional<FormCells> forms;
  RenderTimeAttrs times;
  // Cleared and refilled for each row, so its storage is reused instead of being allocated again.
  std::string name;
};

RowContext row_context(const IDirectoryNode& dir, const std::string& root, std::string here) {
  // The href attribute is left open on purpose: append_child_row adds the capability and closes
  // the quote and the tag. The root is escaped here once, so rows can copy the result as it is.
  auto link_start = [&root](std::string_view path) {
    std::string out = "<a href=\"";
    html::append_text(out, root);
    out += path;
    return out;
  };
  const bool w = writeable(dir);
  // Must run before `here` is moved into the context below. A directory that cannot be written
  // needs no cells and skips the work.
  std::optional<FormCells> forms = w ? form_cells(here) : std::nullopt;
  return RowContext{.dir = dir,
                    .writeable = w,
                    .here = std::move(here),
                    .file_link = link_start("/file/"),
                    .uri_link = link_start("/uri/"),
                    .forms = std::move(forms),
                    .times = {},
                    .name = {}};
}

// The pieces are views, so temporaries such as quote(name) may be passed directly: they live until
// the end of the calling expression, by which time their text has been copied.
void append_all(std::string& out, std::initializer_list<std::string_view> pieces) {
  for (std::string_view p : pieces) out.append(p.data(), p.size());
}

// The listing's row of a child, written straight into `out` as html::Writer
// would write it (one cell per column, classed by the column's name): the
// markup around the child's own texts is fixed, so it goes in as constant
// pieces, and the name is escaped once for its three places. Quoted text
// is put in as it is: quote() leaves only unreserved characters, "/" where
// asked, and "%XX", none of which HTML escapes.
void append_child_row(std::string& out, RowContext& row, const std::string& name,
                      const NodePtr& child, NodeKind kind, const Metadata& md) {
  const IDirectoryNode& dir = row.dir;
  // The optional owns the bytes that `cap` views, so it has to stay in scope for the whole row. A
  // child without a capability gives an empty `cap`.
  const std::optional<Bytes> uri = child->get_uri();
  const std::string_view cap = uri ? uri->as_chars() : std::string_view();
  const auto* prohibited =
      kind.prohibited ? dynamic_cast<const ProhibitedNode*>(child.get()) : nullptr;
  // From here on at most one of prohibited, file and directory holds, and none of them means an
  // unknown child. Prohibited comes first so that a blacklisted node gets no link to its content.
  const bool file = !prohibited && kind.file;
  const bool directory = !prohibited && !file && kind.directory;
  row.name.clear();
  html::append_text(row.name, name);
  const std::string_view text = row.name;

  // A mutable directory held read-only is "DIR-RO", a mutable file "SSK". An unknown child with a
  // write capability is "?"; without one it is "?-IMM" if this directory is immutable or the child
  // alleges to be, and "?-RO" otherwise.
  std::string_view type;
  if (prohibited)
    type = is_directory(prohibited->wrapped_node()) ? "DIR-BLACKLISTED" : "BLACKLISTED";
  else if (file)
    type = !child->is_mutable() ? "FILE" : "SSK";
  else if (directory)
    type = !child->is_mutable() ? "DIR-IMM" : child->is_readonly() ? "DIR-RO" : "DIR";
  else
    type = child->get_write_uri()                           ? "?"
           : !dir.is_mutable() || alleges_immutable(*child) ? "?-IMM"
                                                            : "?-RO";
  append_all(out, {"<tr class=\"directory-child\"><td class=\"type\">", type,
                   "</td><td class=\"filename\">"});

  // Made once for files because it is used twice, in the file link and in the info link. With no
  // second argument, quote() encodes slashes as well, so the capability stays a single path
  // segment.
  const std::string quoted_cap = file ? quote(cap) : std::string();
  if (prohibited) {
    append_all(out, {"<del>", text, "</del>"});
  } else if (file) {
    // The child's name closes the URL, after the capability that selects the file. It is
    // percent-quoted there, while the visible text is the HTML-escaped form; the two must not be
    // swapped.
    append_all(out, {row.file_link, quoted_cap, "/@@named=/", quote(name), "\" rel=\"noreferrer\">",
                     text, "</a>"});
  } else if (directory) {
    append_all(out, {row.uri_link, quote(cap, "/"), "/\">", text, "</a>"});
  } else {
    out += text;
  }

  out += "</td><td class=\"size\">"sv;
  // Sizes are shown for immutable files. A mutable file gets "?", as does an immutable one that
  // reports no size, and whatever is not a file gets "-".
  if (file && !child->is_mutable()) {
    std::optional<uint64_t> size = child->get_size();
    out += size ? std::to_string(*size) : "?";
  } else {
    out += file ? "?"sv : "-"sv;
  }

  out += "</td><td class=\"times\">"sv;
  append_times(out, md, row.times);

  out += "</td><td class=\"info\">"sv;
  if (prohibited) {
    out += "Access Prohibited:<br>"sv;
    // The reason is free text, so unlike the constant pieces it has to be escaped.
    html::append_text(out, to_text(prohibited->reason()));
  } else if (file) {
    append_all(out, {row.uri_link, quoted_cap, "?t=info\">More Info</a>"});
  } else if (directory) {
    append_all(out, {row.uri_link, quote(cap), "/?t=info\">More Info</a>"});
  } else {
    // An unknown child is linked by name, relative to this page, so the request goes back through
    // this directory's lookup instead of naming a capability.
    append_all(out, {"<a href=\"", quote(name), "?t=info\">More Info</a>"});
  }
  out += "</td>"sv;

  // The prepared pieces take `text`, the escaped name, while the writer in the other branch takes
  // the plain `name` and escapes it itself.
  if (row.writeable && row.forms) {
    append_all(out, {row.forms->before, text, row.forms->between, text, row.forms->after});
  } else if (row.writeable) {
    html::Writer w(out);
    write_form_cells(w, row.here, name);
  } else {
    // Placeholders keep seven cells in the row of a directory that cannot be written, so the
    // columns stay aligned.
    out += "<td class=\"unlink\">-</td><td class=\"rename\">-</td>"sv;
  }
  out += "</tr>"sv;
}

// Three forms that come back to render_POST as t=mkdir, t=upload and t=uri; the hidden `t` values
// have to match the strings tested there. `here` is the directory's address by capability,
// `target` the path this page was requested under.
html::Markup upload_forms(const std::string& here, const std::string& target) {
  html::Node mkdir("form");
  mkdir.attr("action", here).attr("method", "post").attr("enctype", "multipart/form-data");
  {
    html::Node fs("fieldset");
    fs.add(html::Node("legend").text("Create a new directory in this directory"));
    fs.add(hidden("t", "mkdir")).add(hidden("when_done", "."));
    fs.add(html::Node("label").attr("for", "mkdir-name").text("New directory name:"));
    fs.add(html::Node("input").attr("type", "text").attr("name", "name").attr("id", "mkdir-name"));
    fs.add(format_choice({{"sdmf", "SDMF"}, {"mdmf", "MDMF (experimental)"}}));
    fs.add(submit("Create"));
    mkdir.add(fs);
  }
  html::Node upload("form");
  // Uploading posts to the requested path and returns there through when_done, while the other two
  // forms post to the capability's address and return to ".". The multipart encoding is what lets
  // the file's content be sent.
  upload.attr("action", target).attr("method", "post").attr("enctype", "multipart/form-data");
  {
    html::Node fs("fieldset");
    fs.add(html::Node("legend").text("Upload a file to this directory"));
    fs.add(hidden("t", "upload")).add(hidden("when_done", target));
    fs.add(html::Node("label").attr("for", "upload-file").text("Choose a file to upload:"));
    fs.add(html::Node("input").attr("type", "file").attr("name", "file").attr("id", "upload-file"));
    fs.add(
        format_choice({{"chk", "Immutable"}, {"sdmf", "SDMF"}, {"mdmf", "MDMF (experimental)"}}));
    fs.add(submit("Upload"));
    upload.add(fs);
  }
  html::Node attach("form");
  attach.attr("action", here).attr("method", "post").attr("enctype", "multipart/form-data");
  {
    html::Node fs("fieldset");
    fs.add(html::Node("legend").text(
        "Add a link to a file or directory which is already in Quarn-Vesk."));
    fs.add(hidden("t", "uri")).add(hidden("when_done", "."));
    fs.add(html::Node("label").attr("for", "attach-name").text("New child name:"));
    fs.add(html::Node("input").attr("type", "text").attr("name", "name").attr("id", "attach-name"));
    fs.add(html::Node("label").attr("for", "attach-uri").text("URI of new child:"));
    fs.add(html::Node("input").attr("type", "text").attr("name", "uri").attr("id", "attach-uri"));
    fs.add(submit("Attach"));
    attach.add(fs);
  }
  html::Markup out = mkdir.markup();
  out += upload.markup();
  out += attach.markup();
  return out;
}

}  // namespace

// --- shared ------------------------------------------------------------------

std::string normalize_name(std::string_view name) {
  // Turns the library's ValueError into a 400, so that a malformed name counts as the client's
  // mistake wherever it came from: a URL segment, an argument or a children document.
  try {
    return util::normalize(name);
  } catch (const ValueError&) {
    throw WebError("name is not valid UTF-8", 400);
  }
}

std::string json_text(const JsonValue& doc) {
  slog::DumpOptions o;
  // The same indent and closing newline as directory_json_text uses, so that documents built as a
  // value and those written piecemeal are laid out alike.
  o.indent = 1;
  return slog::dumps(doc, o) + "\n";
}

// The children are taken by value because the loop destroys them as it goes. `dir` is a reference
// and must outlive the coroutine, which may be suspended many times; render_json passes the node
// its handler owns.
asio::awaitable<std::string> directory_json_text(const IDirectoryNode& dir, Children children) {
  // Written as it goes, a child at a time, giving the loop a turn whenever
  // a slice of time is used up; each child is let go once written, so that
  // freeing them is spread out too. "children" is the first key.
  slog::DumpOptions o;
  o.indent = 1;
  slog::JsonWriter w(o);
  w.begin_array().value("dirnode").begin_object().key("children").begin_object();
  TurnSlices slices;
  NodeKinds kinds;
  const ChildKeys keys(w);
  LastMetadata last;
  // The document's room is guessed from its first child, with a quarter to
  // spare (and a line end), so that a large listing is not copied whole
  // each time it doubles. An untypical first child must not claim much:
  // past kGuessMost, the text grows as it would.
  constexpr size_t kGuessMost = 64 << 20;
  // Taken before the loop, which shrinks the map with each step.
  const size_t count = children.size();
  bool reserved = false;
  // erase returns the iterator to the next child, so the key and the node may be used up to the
  // end of the body but not after it.
  for (auto it = children.begin(); it != children.end(); it = children.erase(it)) {
    const size_t before = w.text().size();
    w.key(it->first);
    const IFilesystemNode& child = *it->second.first;
    write_child_json(w, keys, child, kinds.of(child), it->second.second, last);
    if (!reserved) {
      reserved = true;
      const size_t per_child = w.text().size() - before;
      // If the first child takes 400 bytes of a listing of 1000 and 40 bytes precede it, the room
      // is 40 + 400000 + 100000 + 1024 = 501064 bytes. Too low a guess costs copying, not
      // correctness.
      w.reserve(std::min(kGuessMost, before + per_child * count + per_child * count / 4 + 1024));
    }
    if (slices.due()) {
      co_await util::later_turn();
      slices.restart();
    }
  }
  // Closes "children"; the members that follow belong to the directory itself, and the two calls
  // that end the chain close its properties and the outer array.
  w.end_object();
  if (auto ro = dir.get_readonly_uri()) w.member("ro_uri", ro->as_chars());
  if (auto rw = dir.get_write_uri()) w.member("rw_uri", rw->as_chars());
  if (URIPtr v = dir.get_verify_cap()) w.member("verify_uri", v->to_string().as_chars());
  w.member("mutable", dir.is_mutable()).end_object().end_array();
  std::string doc = w.take();
  doc += '\n';
  co_return doc;
}

JsonValue unknown_node_json(const IFilesystemNode& node, bool parent_is_immutable,
                            const std::optional<Metadata>& metadata) {
  JsonValue props = JsonValue::object();
  if (auto ro = node.get_readonly_uri()) props["ro_uri"] = to_text(*ro);
  if (auto rw = node.get_write_uri()) props["rw_uri"] = to_text(*rw);
  // Three outcomes: a write capability proves the node mutable, an immutable parent or the node's
  // own allegation makes it immutable, and otherwise the key is left out because nothing is known.
  if (node.get_write_uri())
    props["mutable"] = true;
  else if (parent_is_immutable || alleges_immutable(node))
    props["mutable"] = false;
  if (metadata) props["metadata"] = *metadata;
  return kind_and("unknown", std::move(props));
}

// --- DirectoryNodeHandler -----------------------------------------------------

DirectoryNodeHandler::DirectoryNodeHandler(ClientPtr client, DirectoryNodePtr node,
                                           DirectoryNodePtr parent, std::optional<std::string> name)
    : client_(std::move(client)),
      node_(std::move(node)),
      parent_(std::move(parent)),
      name_(std::move(name)) {
  // The parent and name may be absent, as when the directory was opened by its capability
  // directly. DELETE and PUT with t=uri act on the parent's entry and so check for both through
  // require_parent.
  handle_renders(*this, "DirectoryNodeHandler",
                 {{"GET", &DirectoryNodeHandler::render_GET},
                  {"PUT", &DirectoryNodeHandler::render_PUT},
                  {"POST", &DirectoryNodeHandler::render_POST},
                  {"DELETE", &DirectoryNodeHandler::render_DELETE}});
}

asio::awaitable<std::shared_ptr<Resource>> DirectoryNodeHandler::get_child(std::string_view name,
                                                                           QuarnVeskRequest& req) {
  // Copied because `name` is a view and the lookup may suspend; the copy is then owned by the
  // function object.
  std::string n(name);
  // A named function object: a temporary inside the co_await would be
  // destroyed twice by the compiler.
  ChildLookup find = [this, n, &req]() -> asio::awaitable<std::shared_ptr<Resource>> {
    // lookup takes the segment by value, so its own frame holds the text however long it waits.
    // The request is held by reference and has to outlive the lookup.
    co_return co_await lookup(n, req);
  };
  co_return co_await exception_to_child(req, name, "DirectoryNodeHandler.getChild",
                                        std::move(find));
}

asio::awaitable<std::shared_ptr<Resource>> DirectoryNodeHandler::lookup(std::string segment,
                                                                        QuarnVeskRequest& req) {
  // postpath holds the segments still to come, so an empty one means this segment is the last.
  const bool terminal = req.postpath.empty();
  if (segment.empty()) {
    // A trailing slash yields an empty last segment, which stands for this directory itself. An
    // empty segment in the middle, as in "a//b", is refused instead.
    if (terminal) co_return shared_from_this();
    throw EmptyPathnameComponentError("empty pathname component");
  }
  std::string name = normalize_name(segment);
  const bool create_dirs = should_create_intermediate_directories(req);
  NodePtr child;
  // A missing child is not yet an error, since it may be created below. The handler just leaves
  // `child` null, because co_await is not allowed inside a catch block.
  try {
    child = co_await node_->get(name);
  } catch (const NoSuchChildError&) {
  }
  if (child) {
    // Reached when more segments follow a child that is not a directory and the request asked for
    // missing directories to be made; the existing entry is kept and the answer is a 409 page.
    if (!terminal && create_dirs && !is_directory(child)) {
      std::string brief = "Unable to create directory " +
                          util::quote_output(name, true, std::nullopt, "utf-8") +
                          ": a file was in the way";
      co_return std::make_shared<platform::web::FixedResource>(
          409, "text/html; charset=utf-8", platform::web::error_page(409, brief, "no details"));
    }
    co_return make_handler_for(child, client_, node_, name);
  }

  // Makes the missing directory and returns its handler, which then looks up the next segment, so
  // a path of several missing names is built one level at a time.
  if (!terminal && create_dirs) {
    refuse_slash(name, "name");
    DirectoryNodePtr made = co_await node_->create_subdirectory(name);
    co_return std::make_shared<DirectoryNodeHandler>(client_, made, node_, name);
  }
  if (terminal) {
    const std::string t = t_arg(req);
    const std::string& method = req.method();
    const bool mkdir = t == "mkdir" && (method == "POST" || method == "PUT");
    const bool with_children =
        method == "POST" && (t == "mkdir-with-children" || t == "mkdir-immutable");
    // The directory is created here, during the walk, before a render method runs. The new handler
    // then gets the same request, and render_PUT, or post_mkdir when no name is given, simply
    // answers with its capability.
    if (mkdir || with_children) {
      refuse_slash(name, "name");
      Children kids;
      // The body is parsed before the directory is created, so a malformed document leaves nothing
      // behind.
      if (with_children) kids = children_of_body(*client_->nodemaker(), req);
      std::optional<int> version = get_mutable_type(get_format(req, ""));
      DirectoryNodePtr made = co_await node_->create_subdirectory(name, std::move(kids), true,
                                                                  t != "mkdir-immutable", version);
      co_return std::make_shared<DirectoryNodeHandler>(client_, made, node_, name);
    }
    // A PUT may name a child that does not exist yet, so a placeholder that knows the parent and
    // the name stands in for it. Other requests for a missing child fall through to the error.
    if (method == "PUT" && (t.empty() || t == "uri")) {
      refuse_slash(name, "name");
      co_return std::make_shared<PlaceHolderNodeHandler>(client_, node_, name);
    }
  }
  throw NoSuchChildError(name);
}

std::string DirectoryNodeHandler::own_cap(QuarnVeskRequest& req) const {
  return text_plain(text_of(node_->get_uri()), req);
}

// Guards the operations that change the entry in the parent, which could not be found without both
// values; it must be called before parent_ or name_ is dereferenced.
void DirectoryNodeHandler::require_parent() const {
  if (!parent_ || !name_) throw AssertionError("this directory was not reached through a parent");
}

asio::awaitable<RenderResult> DirectoryNodeHandler::render_GET(QuarnVeskRequest& req) {
  const std::string t = t_arg(req);
  if (t.empty()) co_return co_await render_page(req);
  if (t == "json") co_return co_await render_json(req);
  if (t == "uri") co_return own_cap(req);
  if (t == "readonly-uri") co_return text_plain(text_of(node_->get_readonly_uri()), req);
  if (t == "rename-form") co_return render_rename_form(req);
  if (t == "info") co_return make_more_info(node_, client_);
  throw WebError("GET directory: bad t=" + t, 400);
}

asio::awaitable<RenderResult> DirectoryNodeHandler::render_PUT(QuarnVeskRequest& req) {
  const std::string t = t_arg(req);
  // lookup has already found or created the directory, so nothing is left to do, and repeating the
  // request gives the same answer.
  if (t == "mkdir") co_return own_cap(req);
  if (t == "uri") co_return co_await replace_me_with_a_childcap(req);
  throw WebError("PUT to a directory", 400);
}

asio::awaitable<RenderResult> DirectoryNodeHandler::render_POST(QuarnVeskRequest& req) {
  const std::string t = t_arg(req);
  // Each action fills `r` and the function ends in handle_when_done. A failing action throws past
  // that call, so an error is not hidden behind a when_done redirect.
  RenderResult r;
  if (t == "mkdir" || t == "mkdir-with-children" || t == "mkdir-immutable")
    r = co_await post_mkdir(req, t);
  else if (t == "upload")
    r = co_await post_upload(req);
  else if (t == "uri")
    r = co_await post_uri(req);
  else if (t == "unlink" || t == "delete")
    r = co_await post_unlink(req);
  else if (t == "rename")
    r = co_await post_rename(req);
  else if (t == "relink")
    r = co_await post_relink(req);
  else if (t == "set_children" || t == "set-children")
    r = co_await post_set_children(req);
  else if (t == "check")
    r = co_await check_node(req, client_, node_);
  else if (t == "start-manifest" || t == "start-deep-size" || t == "start-deep-stats" ||
           t == "start-deep-check")
    r = start_operation(req, t);
  else if (t == "stream-manifest")
    r = stream_manifest(node_, co_await asio::this_coro::executor);
  else if (t == "stream-deep-check")
    r = stream_deep_check(node_, check_flags(req), co_await asio::this_coro::executor);
  else
    throw WebError("POST to a directory with bad t=" + t, 400);
  co_return handle_when_done(req, std::move(r));
}

RenderResult DirectoryNodeHandler::start_operation(QuarnVeskRequest& req, std::string_view t) {
  // The handle is demanded before any work starts, because the answer is a redirect and the
  // results are reached later through that handle.
  if (!get_arg(req, "ophandle"))
    throw NeedOperationHandleError("slow operation requires ophandle=");
  std::shared_ptr<OphandleTable> table = ophandle_table(*client_);
  std::shared_ptr<Monitor> monitor;
  std::shared_ptr<Resource> results;
  if (t == "start-manifest") {
    monitor = node_->build_manifest();
    results = std::make_shared<ManifestResults>(monitor);
  } else if (t == "start-deep-check") {
    const auto [verify, repair, add_lease] = check_flags(req);
    // Deep checking is a separate interface that the node may lack, so it is asked for at run time
    // and its absence is answered with 400.
    auto checkable = std::dynamic_pointer_cast<IDeepCheckable>(node_);
    if (!checkable) throw WebError("this directory cannot be deep-checked", 400);
    monitor = repair ? checkable->start_deep_check_and_repair(verify, add_lease)
                     : checkable->start_deep_check(verify, add_lease);
    // The argument has a value here, as its absence was refused at the top of the function.
    results = make_deep_check_results_renderer(client_, monitor, repair, *get_arg(req, "ophandle"));
  } else if (t == "start-deep-size") {
    // Size and statistics start the same traversal; they differ just in the resource that presents
    // what the monitor gathered.
    monitor = node_->start_deep_stats();
    results = std::make_shared<DeepSizeResults>(monitor);
  } else {
    monitor = node_->start_deep_stats();
    results = std::make_shared<DeepStatsResults>(monitor);
  }
  table->add_monitor(req, monitor, std::move(results));
  return platform::web::Redirect{table->redirect_to(req)};
}

asio::awaitable<RenderResult> DirectoryNodeHandler::render_DELETE(QuarnVeskRequest& req) {
  require_parent();
  // Removes the parent's entry for this directory. The handler still owns the node, so its
  // capability can be returned afterwards.
  co_await parent_->delete_(*name_);
  co_return own_cap(req);
}

asio::awaitable<RenderResult> DirectoryNodeHandler::replace_me_with_a_childcap(
    QuarnVeskRequest& req) {
  // The entry being replaced is this directory, so "only-files" refuses
  // as false does.
  if (get_replace(req) != Replace::yes) throw ExistingChildError();
  require_parent();
  Bytes body = read_body(req);
  Bytes cap = to_bytes(trim_blanks(body.as_chars()));
  // The request carries one capability, which fills both of the cap arguments. Overwriting is
  // passed as true because the test at the top has already insisted on Replace::yes.
  co_await parent_->set_uri(*name_, cap, cap, std::nullopt, true);
  co_return text_plain(to_text(cap), req);
}

asio::awaitable<RenderResult> DirectoryNodeHandler::post_mkdir(QuarnVeskRequest& req,
                                                               std::string_view t) {
  std::optional<std::string> name = name_arg(req, "name");
  // Without a name there is no child to make, and the answer is this directory's own capability.
  // This also completes a mkdir on a path, where lookup has already created the directory.
  if (!name || name->empty()) co_return own_cap(req);
  refuse_slash(*name, "name=");
  DirectoryNodePtr made;
  if (t == "mkdir") {
    // A plain mkdir overwrites an existing entry unless replace= says otherwise, whereas the forms
    // with a children document below pass false.
    Overwrite replace = boolean_of_arg(get_arg(req, "replace", "true").value());
    std::optional<int> version = get_mutable_type(get_format(req, ""));
    Children none;
    made = co_await node_->create_subdirectory(*name, std::move(none), replace, true, version);
  } else {
    Children kids = children_of_body(*client_->nodemaker(), req);
    const bool immutable = t == "mkdir-immutable";
    // For an immutable directory the format argument is not even read, since the version chosen
    // from it applies to mutable ones.
    std::optional<int> version = immutable ? std::nullopt : get_mutable_type(get_format(req, ""));
    made = co_await node_->create_subdirectory(*name, std::move(kids), false, !immutable, version);
  }
  co_return text_plain(text_of(made->get_uri()), req);
}

asio::awaitable<RenderResult> DirectoryNodeHandler::post_upload(QuarnVeskRequest& req) {
  std::optional<std::string> name = name_arg(req, "name", true);
  // The uploaded file's own name is used when the name argument is absent. An argument that is
  // present but blank does not fall back and is refused below.
  if (!name && req.fields) {
    if (const platform::web::FormField* f = req.fields->get("file"))
      if (auto fn = upload_filename(*f)) name = normalize_name(trim_blanks(*fn));
  }
  if (!name || name->empty()) throw WebError("upload requires a name", 400);
  refuse_slash(*name, "name=");
  NodePtr child;
  try {
    child = co_await node_->get(*name);
  } catch (const NoSuchChildError&) {
  }
  // An existing child handles the upload itself, and a new name goes to a placeholder that can
  // create it. The shared_ptr keeps that handler alive until the awaited render is done.
  std::shared_ptr<Resource> target =
      child ? make_handler_for(child, client_, node_, *name)
            : std::make_shared<PlaceHolderNodeHandler>(client_, node_, *name);
  // Set before the target renders, because the mark travels in the request that both handlers
  // share. The target's result returns to render_POST, which applies when_done.
  req.marks.insert(std::string(DONT_APPLY_EXTRA_PROCESSING));
  co_return co_await target->render(req);
}

asio::awaitable<RenderResult> DirectoryNodeHandler::post_uri(QuarnVeskRequest& req) {
  std::optional<std::string> cap = get_arg(req, "uri");
  if (!cap) throw WebError("set-uri requires a uri", 400);
  std::optional<std::string> name = name_arg(req, "name");
  if (!name) throw WebError("set-uri requires a name", 400);
  refuse_slash(*name, "name=");
  Overwrite replace = replace_arg(req);
  // Blanks around the capability are dropped, and the trimmed form is both stored and echoed in
  // the answer.
  Bytes c = to_bytes(trim_blanks(*cap));
  co_await node_->set_uri(*name, c, c, std::nullopt, replace);
  co_return text_plain(to_text(c), req);
}

asio::awaitable<RenderResult> DirectoryNodeHandler::post_unlink(QuarnVeskRequest& req) {
  std::string name = name_arg(req, "name").value_or("");
  co_await node_->delete_(name);
  co_return text_plain("thing unlinked", req);
}

asio::awaitable<RenderResult> DirectoryNodeHandler::post_rename(QuarnVeskRequest& req) {
  // Rename is relink confined to one directory: to_dir is refused and to_name is required, then
  // post_relink does the work.
  if (get_arg(req, "to_dir")) throw WebError("to_dir= is not valid for rename", 400);
  if (!get_arg(req, "to_name")) throw WebError("to_name= is required for rename", 400);
  co_return co_await post_relink(req);
}

asio::awaitable<RenderResult> DirectoryNodeHandler::post_relink(QuarnVeskRequest& req) {
  Overwrite replace = replace_arg(req);
  std::optional<std::string> from = name_arg(req, "from_name", true);
  if (!from) throw WebError("from_name= is required", 400);
  // A relink with just to_dir keeps the child's name: from_name=a with no to_name moves "a" to "a"
  // in the other directory.
  std::string to = name_arg(req, "to_name", true).value_or(*from);
  refuse_slash(*from, "from_name=");
  refuse_slash(to, "to_name=");
  // The target is resolved before the move, so a bad to_dir ends the request with both directories
  // untouched.
  DirectoryNodePtr target = co_await relink_target(req);
  co_await node_->move_child_to(*from, target, to, replace);
  co_return text_plain("thing moved", req);
}

asio::awaitable<DirectoryNodePtr> DirectoryNodeHandler::relink_target(const QuarnVeskRequest& req) {
  std::optional<std::string> to_dir = get_arg(req, "to_dir");
  std::optional<Bytes> own = node_->get_write_uri();
  // No to_dir, or one that equals this directory's write capability, gives the handler's own node
  // object instead of a second one built from the same capability.
  if (!to_dir || (own && to_text(*own) == *to_dir)) co_return node_;
  std::string to_dir_path(trim_blanks(*to_dir));
  // Splits the capability from the path below it: for "CAP/a/b" the slash is at 3, `first` is
  // "CAP" and the loop collects {"a", "b"}. Without a slash, substr(0, npos) takes the whole text
  // and the walk is skipped.
  size_t slash = to_dir_path.find('/');
  std::string first = to_dir_path.substr(0, slash);
  NodePtr start = client_->nodemaker()->create_from_cap(to_bytes(first));
  auto dir = std::dynamic_pointer_cast<IDirectoryNode>(start);
  if (!dir) throw WebError("to_dir is not a directory", 400);
  if (slash != std::string::npos) {
    std::vector<std::string> path;
    std::string_view rest = std::string_view(to_dir_path).substr(slash + 1);
    while (true) {
      size_t next = rest.find('/');
      path.push_back(normalize_name(rest.substr(0, next)));
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
    NodePtr at = co_await dir->get_child_at_path(path);
    // The node found at the end of the path may be a file, so it is tested again as the first one
    // was.
    dir = std::dynamic_pointer_cast<IDirectoryNode>(at);
    if (!dir) throw WebError("to_dir is not a directory", 400);
  }
  co_return dir;
}

asio::awaitable<RenderResult> DirectoryNodeHandler::post_set_children(QuarnVeskRequest& req) {
  Overwrite replace = replace_arg(req);
  // This parser yields plain entries of capabilities, not nodes, yet the names go through the same
  // normalizing and slash test. The entries are handed over in one call, after the whole document
  // has been accepted.
  auto entries = children_document<std::map<std::string, CapEntry>>(req, parse_children_json);
  co_await node_->set_children(std::move(entries), replace);
  co_return text_plain("Okay so I did it.", req);
}

asio::awaitable<RenderResult> DirectoryNodeHandler::render_json(QuarnVeskRequest& req) {
  std::exception_ptr failure;
  try {
    Children children = co_await node_->list();
    std::string doc = co_await directory_json_text(*node_, std::move(children));
    co_return text_plain(std::move(doc), req);
  } catch (...) {
    failure = std::current_exception();
  }
  // The document is built whole before anything is answered, so a failure halfway through still
  // gives a proper status and a JSON object with "error". The status is 500 when the failure has
  // no code of its own.
  Humanized h = humanize_failure(failure);
  req.set_status(h.code.value_or(500));
  JsonValue err = JsonValue::object();
  err["error"] = h.text;
  co_return text_plain(json_text(err), req);
}

asio::awaitable<RenderResult> DirectoryNodeHandler::render_page(QuarnVeskRequest& req) {
  // Stays empty when listing fails. The page is then still made, with the error text and a note in
  // place of the forms, so an unreadable directory can be looked at.
  std::optional<Children> children;
  std::string error;
  try {
    children = co_await node_->list();
  } catch (...) {
    error = humanize_failure(std::current_exception()).text;
  }
  const IDirectoryNode& dir = *node_;
  const std::string root = get_root(req);
  const std::string cap = text_of(dir.get_uri());
  // The closing slash matters: the page's relative references, such as when_done ".", resolve
  // inside the directory because of it.
  const std::string here = root + "/uri/" + quote(cap) + "/";
  const std::string si = abbreviated_si(dir);

  html::Slots s;
  s.set("title", "Quarn-Vesk - Directory SI=" + si + kind_suffix(dir, " (modifiable)"));
  html::Markup header = html::text("Quarn-Vesk Directory SI=");
  header += html::Node("span").attr("class", "data-chars").text(si).markup();
  header += html::text(kind_suffix(dir, ""));
  s.set("header", header);
  s.set("welcome", link(root.empty() ? "/" : root + "/", "Return to Welcome page").markup());
  if (writeable(dir))
    s.set("show_readonly",
          link(root + "/uri/" + quote(text_of(dir.get_readonly_uri())) + "/", "Read-Only Version")
              .markup());
  else
    s.set("show_readonly", "");
  s.flag("try_children", children.has_value());
  s.set("error", error);
  // The rows (builder output only) go into the rendered page where a marker
  // element stands, rather than through the template, which would copy the
  // whole listing several times over. They are written one at a time,
  // giving the loop a turn whenever a slice of time is used up, so that a
  // large directory holds up no other request while its page is made; each
  // child is let go once written.
  const html::Markup marker = html::Node("quarn-directory-rows").markup();
  s.set("children", marker);
  s.flag("has_children", children && !children->empty());
  if (!children)
    s.set("forms", "No upload forms: directory is unreadable");
  else if (!writeable(dir))
    s.set("forms", "No upload forms: directory is read-only");
  else
    s.set("forms", upload_forms(here, req.path));
  s.set("results", get_arg(req, "results", "").value());
  std::string page = directory_template("directory.xhtml").render(s).str();
  req.set_header("Content-Type", "text/html; charset=utf-8");
  // The page up to the marker, the rows, then the rest, in one string.
  const size_t at = page.find(marker.str());
  // Without the marker there is no place for rows, and the page is complete as it stands.
  if (at == std::string::npos) co_return page;
  // A view into `page`, which is why `page` is left unchanged until the tail has been appended.
  const std::string_view tail = std::string_view(page).substr(at + marker.str().size());
  TurnSlices slices;
  NodeKinds kinds;
  RowContext row = row_context(dir, root, here);
  // The string is reserved ahead for the rows still to come, from the
  // longest row so far: grown by copying, a page of megabytes would be
  // copied whole in one go, holding up the loop. Rows that outgrow the
  // guess go into a further string, and the strings are joined a slice at
  // a time.
  std::vector<std::string> pieces;
  std::string out = page.substr(0, at);
  size_t longest = 0;
  if (children) {
    // Counts the rows still to write, including the one at hand, as it is lowered after each
    // erase.
    size_t left = children->size();
    for (auto it = children->begin(); it != children->end(); it = children->erase(it), --left) {
      // Checks that another row as long as the longest so far, and the tail, would fit without
      // growing.
      if (out.capacity() - out.size() < longest + tail.size()) {
        // With a longest row of 400 bytes, 1000 rows left and a tail of 200, the room is (400 +
        // 200) * 1000 + 200 = 600200 bytes. Before the first row `longest` is 0, so the real
        // estimate follows from the second row on.
        const size_t room = (longest + longest / 2) * left + tail.size();
        // A string beyond 1 MiB is set aside instead of enlarged, so the reserve below copies at
        // most that much in one go.
        if (out.size() > kPagePiece) {
          pieces.push_back(std::move(out));
          // A moved-from string has no specified content, so it is replaced by an empty one.
          out = std::string();
        }
        out.reserve(out.size() + room);
      }
      const size_t before = out.size();
      const NodePtr& child = it->second.first;
      // Name, node and metadata are still in the map here; the erase in the loop's step frees them
      // afterwards.
      append_child_row(out, row, it->first, child, kinds.of(*child), it->second.second);
      longest = std::max(longest, out.size() - before);
      if (slices.due()) {
        co_await util::later_turn();
        slices.restart();
      }
    }
  }
  out.append(tail);
  // The usual case: one string held the whole page, and nothing needs joining.
  if (pieces.empty()) co_return out;
  pieces.push_back(std::move(out));
  size_t total = 0;
  for (const std::string& piece : pieces) total += piece.size();
  std::string joined;
  // Reserving the full size first keeps the appends below from reallocating and copying the text
  // already joined.
  joined.reserve(total);
  for (std::string& piece : pieces) {
    // append stops at the end of the piece, so 2.5 MiB is copied as 1, 1 and 0.5 MiB, with a turn
    // of the loop after each.
    for (size_t done = 0; done < piece.size(); done += kPagePiece) {
      joined.append(piece, done, kPagePiece);
      co_await util::later_turn();
    }
    // Swapping with a temporary frees the piece at once, where clear() would keep its storage;
    // this limits how long the page is held twice.
    std::string().swap(piece);
  }
  co_return joined;
}

RenderResult DirectoryNodeHandler::render_rename_form(QuarnVeskRequest& req) {
  const std::string si = abbreviated_si(*node_);
  html::Slots s;
  s.set("title", "Directory SI=" + si);
  s.set("header",
        "Rename in directory SI=" + si + (node_->is_readonly() ? " (readonly!)" : "") + ":");
  s.set("when_done", hidden("when_done", ".").markup());
  html::Node name("input");
  // The old name is shown but cannot be edited. It arrives as `name` from the rename cell of the
  // listing and leaves as `from_name`, the argument post_relink reads.
  name.attr("type", "text").attr("name", "from_name").attr("readonly", "readonly");
  name.attr("value", get_arg(req, "name", "").value());
  s.set("get_name", name.markup());
  return html_answer(req, directory_template("rename-form.xhtml").render(s));
}

// --- UnknownNodeHandler ----------------------------------------------------------

UnknownNodeHandler::UnknownNodeHandler(ClientPtr client, NodePtr node, DirectoryNodePtr parent,
                                       std::optional<std::string> name)
    : client_(std::move(client)),
      node_(std::move(node)),
      parent_(std::move(parent)),
      name_(std::move(name)) {
  // Unlike a directory, an unknown node registers no PUT or DELETE, as its content cannot be
  // interpreted here.
  handle_renders(
      *this, "UnknownNodeHandler",
      {{"GET", &UnknownNodeHandler::render_GET}, {"POST", &UnknownNodeHandler::render_POST}});
}

asio::awaitable<RenderResult> UnknownNodeHandler::render_POST(QuarnVeskRequest& req) {
  const std::string t = t_arg(req);
  if (t != "check") throw WebError("POST to an unknown node: bad t=" + t, 400);
  co_return handle_when_done(req, co_await check_node(req, client_, node_));
}

asio::awaitable<RenderResult> UnknownNodeHandler::render_GET(QuarnVeskRequest& req) {
  const std::string t = t_arg(req);
  if (t == "info") co_return make_more_info(node_, client_);
  if (t == "json") {
    std::optional<Metadata> md;
    // Metadata belongs to the link in the parent, not to the node, so a node opened directly by
    // its capability has none to show.
    if (parent_ && name_) md = co_await parent_->get_metadata_for(*name_);
    // With no parent this is false, and unknown_node_json then decides "mutable" from the node
    // alone.
    bool parent_immutable = parent_ && !parent_->is_mutable();
    co_return text_plain(json_text(unknown_node_json(*node_, parent_immutable, md)), req);
  }
  throw WebError("GET unknown URI type: can only do t=info and t=json, not t=" + t +
                     ".\nUsing a webapi server that supports a later version of Quarn may help.",
                 400);
}

// --- the node resources ----------------------------------------------------------

std::shared_ptr<Resource> make_directory_handler(DirectoryNodePtr node, ClientPtr client,
                                                 DirectoryNodePtr parent,
                                                 std::optional<std::string> name) {
  // The factory takes the node first and the constructor takes the client first. Callers get a
  // plain Resource and do not depend on the handler class.
  return std::make_shared<DirectoryNodeHandler>(std::move(client), std::move(node),
                                                std::move(parent), std::move(name));
}

std::shared_ptr<Resource> make_unknown_handler(NodePtr node, ClientPtr client,
                                               DirectoryNodePtr parent,
                                               std::optional<std::string> name) {
  return std::make_shared<UnknownNodeHandler>(std::move(client), std::move(node), std::move(parent),
                                              std::move(name));
}

}  // namespace orvanta::web
