/*
 * Builds the information page of a node and the HTML forms on it. The page is rendered anew per
 * request: the node's interfaces decide its type, capabilities and links, and these go into named
 * slots of a template together with flags that tell which forms apply. Small helpers build the
 * forms as markup, and each long-running operation gets a random handle of its own. Fetching the
 * size is the one step that awaits the node.
 */
#include "orvanta/web/info.h"

#include <openssl/rand.h>

#include "orvanta/errors.h"
#include "orvanta/uri.h"
#include "orvanta/util/base32.h"
#include "orvanta/web/check_results.h"
#include "platform/web/html.h"
#include "platform/web/url.h"

// GCC 12 takes the frames of coroutines for mismatched new/delete pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::web {

namespace asio = boost::asio;
namespace html = platform::web::html;
using platform::web::quote;

namespace {

// The capability of the file that holds a directory, from one of the
// directory's capabilities.
URIPtr filenode_cap(const URIPtr& dircap) {
  // A null capability and one that is not a directory's both fail the cast and give null, so
  // callers need no test of their own.
  auto d = std::dynamic_pointer_cast<const IDirnodeURI>(dircap);
  return d ? d->get_filenode_cap() : nullptr;
}

// Returns 16 random bytes (128 bits) in base32. It throws when the generator fails, so a form
// never carries a handle made from an unfilled buffer.
std::string fresh_handle() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw RuntimeError("no random bytes");
  return to_text(util::b2a(Bytes(std::string(reinterpret_cast<const char*>(raw), sizeof raw))));
}

// Names the kind of a node, with the order of the tests deciding. A file without a storage index
// is reported as LIT before mutability is looked at, and a node that is neither directory nor file
// ends as "unknown". The casts work on pointers, so a mismatch gives null instead of throwing.
std::string node_type(const IFilesystemNode& node) {
  if (dynamic_cast<const IDirectoryNode*>(&node))
    return node.is_mutable() ? "directory" : "immutable directory";
  if (dynamic_cast<const IFileNode*>(&node)) {
    if (!node.get_storage_index()) return "immutable LIT file";
    if (const auto* m = dynamic_cast<const IMutableFileNode*>(&node))
      return std::string("mutable file") +
             (m->get_version() == MDMF_VERSION ? " (mdmf)" : " (sdmf)");
    return "immutable file";
  }
  return "unknown";
}

html::Node checkbox(std::string_view label, std::string_view name,
                    std::string_view value = "true") {
  html::Node l("label");
  html::Node box("input");
  box.attr("type", "checkbox").attr("name", name).attr("value", value);
  l.text(label).add(box);
  return l;
}

html::Node form(std::string_view action) {
  html::Node f("form");
  f.attr("action", action).attr("method", "post");
  f.attr("enctype", "multipart/form-data");
  return f;
}

// Completes a form begun by form(): the legend comes first, then the fields in the order given,
// each followed by a line break, hidden ones included. The fieldset is added last because it has
// to be filled before it goes into the form.
html::Markup fieldset(html::Node f, std::string_view legend, std::vector<html::Node> fields) {
  html::Node fs("fieldset");
  fs.add(html::Node("legend").text(legend));
  for (auto& n : fields) fs.add(n).add(html::Node("br"));
  f.add(fs);
  return f.markup();
}

// The form of a deep operation that needs no options: `t` selects the operation and a fresh handle
// identifies this run.
html::Markup deep_form(std::string_view here, std::string_view t, std::string_view legend,
                       std::string_view button) {
  return fieldset(form(here), legend,
                  {hidden("t", t), hidden("ophandle", fresh_handle()), submit(button)});
}

html::Markup manifest_form(std::string_view here) {
  html::Node choice("select");
  choice.attr("name", "output");
  for (auto [value, label] : {std::pair{"html", "HTML"}, {"text", "text"}, {"json", "JSON"}}) {
    html::Node opt("option");
    opt.attr("value", value).text(label);
    // `value` is a plain character pointer here; wrapping it in a string_view compares the text,
    // not the addresses.
    if (std::string_view(value) == "html") opt.attr("selected", "selected");
    choice.add(opt);
  }
  html::Node label("label");
  label.text("Output Format: ").add(choice);
  return fieldset(form(here), "Run a manifest operation (EXPENSIVE)",
                  {hidden("t", "start-manifest"), hidden("ophandle", fresh_handle()), label,
                   submit("Manifest")});
}

// The coroutine holds its own reference to the node, so `n` stays valid across the await below.
// `req` is only borrowed and must outlive the rendering.
asio::awaitable<RenderResult> render_info(QuarnVeskRequest& req, NodePtr node) {
  const IFilesystemNode& n = *node;
  const bool is_dir = dynamic_cast<const IDirectoryNode*>(&n) != nullptr;
  const bool is_file = dynamic_cast<const IFileNode*>(&n) != nullptr;
  const std::string type = node_type(n);
  const std::optional<StorageIndex> si = n.get_storage_index();

  // The page answers one level below the node's own URL, so its links
  // climb one ".." fewer than the request's depth.
  std::string root = get_root(req);
  // Dropping three characters removes one leading "../": "../.." becomes "..", and `up` is then
  // "../". A lone ".." or an empty root leaves `up` empty, so links start directly at "uri/" or
  // "file/".
  root = root.size() > 2 ? root.substr(3) : std::string();
  const std::string up = root.empty() ? "" : root + "/";

  html::Slots s;
  std::string title = "More Info for " + type;
  // The title shows only the first six characters of the base32 index; the `si` slot carries all
  // of it.
  if (si) title += " (SI=" + to_text(util::b2a(si->view())).substr(0, 6) + ")";
  s.set("title", title).set("header", title).set("type", type);
  s.set("si", si ? to_text(util::b2a(si->view())) : std::string("None"));

  std::optional<uint64_t> size;
  if (is_file || is_dir) {
    // Only Error is turned into an unknown size, shown as "?"; other exceptions leave the page
    // unrendered. Nodes of unknown kind are not asked and show "?" too.
    try {
      size = co_await node->get_current_size();
    } catch (const Error&) {
      size.reset();  // an unrecoverable file has no size to show
    }
  }
  s.set("size", size ? std::to_string(*size) : std::string("?"));

  // For a directory these are the capabilities of the file that stores it, for a file its own. The
  // write capability stays null on a read-only node, and all three stay null for an unknown node.
  URIPtr filecap, file_readcap, file_verifycap;
  if (is_dir) {
    if (!n.is_readonly()) s.set("directory_writecap", text_of(n.get_write_uri()));
    s.set("directory_readcap", text_of(n.get_readonly_uri()));
    s.set("directory_verifycap", text_of(n.get_verify_cap()));
    if (!n.is_readonly()) filecap = filenode_cap(n.get_cap());
    file_readcap = filenode_cap(n.get_readcap());
    file_verifycap = filenode_cap(n.get_verify_cap());
  } else if (is_file) {
    if (!n.is_readonly()) filecap = n.get_cap();
    file_readcap = n.get_readcap();
    file_verifycap = n.get_verify_cap();
  }
  s.set("file_writecap", text_of(filecap));
  s.set("file_readcap", text_of(file_readcap));
  s.set("file_verifycap", text_of(file_verifycap));

  if (is_file || is_dir) {
    // Takes the write capability if there is one, else the read capability. The capability is
    // quoted by itself so that the slashes of the suffix remain path separators; the last segment,
    // raw.txt, is the name the download is served under, and its extension gives the type.
    URIPtr raw = filecap ? filecap : file_readcap;
    html::Markup m = html::text("Raw data as ");
    html::Node a("a");
    a.attr("href", up + "file/" + quote(text_of(raw)) + "/@@named=/raw.txt").text("text/plain");
    m += a.markup();
    s.set("raw_link", m);
  }

  const std::string cap = text_of(n.get_uri());
  const std::string own = up + "uri/" + quote(cap);
  s.flag("is_checkable", si.has_value());
  // Without a storage index, as with a LIT file, the flag is false and no check form is built.
  if (si) {
    s.set("check_form", fieldset(form(own + (is_dir ? "/" : "")), "Check on this object",
                                 {hidden("t", "check"), hidden("return_to", "."),
                                  checkbox("Verify every bit? (EXPENSIVE):", "verify"),
                                  checkbox("Repair any problems?: ", "repair"),
                                  checkbox("Add/renew lease on all shares?: ", "add-lease"),
                                  checkbox("Emit results in JSON format?: ", "output", "JSON"),
                                  submit("Check")}));
  }
  const bool mutable_file = dynamic_cast<const IMutableFileNode*>(&n) && !n.is_readonly();
  s.flag("is_mutable_file", mutable_file);
  if (mutable_file) {
    html::Node file("input");
    file.attr("type", "file").attr("name", "file");
    html::Node l("label");
    l.text("Upload new contents: ").add(file);
    // The upload goes to the file's own capability URL, and `when_done` names the information page
    // of that same file.
    s.set("overwrite_form", fieldset(form(own), "Overwrite",
                                     {hidden("t", "upload"), hidden("when_done", own + "?t=info"),
                                      l, submit("Replace Contents")}));
  }
  s.flag("is_directory", is_dir);
  if (is_dir) {
    // The deep operations post to the path this request came in on, unlike the check form, which
    // posts to a URL built from the capability.
    const std::string here = req.path;
    s.set("deep_check_form",
          fieldset(form(here), "Run a deep-check operation (EXPENSIVE)",
                   {hidden("t", "start-deep-check"), hidden("return_to", "."),
                    hidden("ophandle", fresh_handle()),
                    checkbox("Verify every bit? (EVEN MORE EXPENSIVE):", "verify"),
                    checkbox("Repair any problems?: ", "repair"),
                    checkbox("Add/renew lease on all shares?: ", "add-lease"),
                    checkbox("Emit results in JSON format?: ", "output", "JSON"),
                    submit("Deep-Check")}));
    s.set("deep_size_form",
          deep_form(here, "start-deep-size", "Run a deep-size operation (EXPENSIVE)", "Deep-Size"));
    s.set("deep_stats_form", deep_form(here, "start-deep-stats",
                                       "Run a deep-stats operation (EXPENSIVE)", "Deep-Stats"));
    s.set("manifest_form", manifest_form(here));
  }
  req.set_header("Content-Type", "text/html; charset=utf-8");
  co_return check_page_template("info.xhtml").render(s).str();
}

}  // namespace

std::shared_ptr<Resource> make_more_info(NodePtr node, ClientPtr) {
  auto res = std::make_shared<MultiFormatResource>("t");
  // The closure shares ownership of the node, which keeps it alive as long as the resource can be
  // asked to render. Both formats use the same renderer.
  RenderFn page = [node](QuarnVeskRequest& req) { return render_info(req, node); };
  res->add_format("HTML", page);
  res->add_format("INFO", page);
  return res;
}

}  // namespace orvanta::web
