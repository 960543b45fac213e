// What every resource of the web gateway shares: the gateway's own error,
// the argument and display helpers, the censoring of request targets, the
// table that maps grid errors to HTTP statuses and texts, the error
// responses, the wrappers around renders and child lookups, the dispatch by
// format argument and the redirect after success.
//
//   auto r = std::make_shared<platform::web::Resource>();
//   r->handle("POST", render_exception("Thing.render_POST", [](Request& req) -> ... {
//     bool replace = boolean_of_arg(get_arg(req, "replace").value_or("true"));
//     co_return handle_when_done(req, std::string("done"));
//   }));
//
// A failure inside a wrapped render becomes the answer that the mapping
// table gives it (text/plain with the mapped status), or a 500 naming the
// failure's qualified type for one the table does not know.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvanta/base.h"
#include "orvanta/crypto/rsa.h"
#include "orvanta/interfaces_nodes.h"
#include "platform/web/html.h"
#include "platform/web/resource.h"

namespace orvanta::web {

using platform::web::RenderFn;
using platform::web::RenderResult;
using platform::web::Resource;
using platform::web::Response;
// One HTTP request as the gateway's resources see it: `path`, `args`,
// `fields`, the body file and the answer's status and headers.
using QuarnVeskRequest = platform::web::SiteRequest;

// The gateway's own error: a text and an HTTP status.
class WebError : public Error {
 public:
  explicit WebError(std::string text, int code = 400) : Error(std::move(text)), code_(code) {}
  int code() const noexcept { return code_; }
  std::string type_name() const override { return "orvanta.web.common.WebError"; }

 private:
  int code_ = 400;
};

// A slow operation was asked for without `ophandle=`.
class NeedOperationHandleError : public WebError {
 public:
  using WebError::WebError;
  std::string type_name() const override { return "orvanta.web.common.NeedOperationHandleError"; }
};

// --- arguments ----------------------------------------------------------------------

// The first query value of `name`, else the form field's value, else
// `dflt`. A form field held in the body is read from it; one longer than
// Form::kMaxTextField is refused (413) rather than loaded.
std::optional<std::string> get_arg(const QuarnVeskRequest& req, std::string_view name,
                                   std::optional<std::string> dflt = std::nullopt);
// Every query value of `name`, then the form field's value.
std::vector<std::string> get_args(const QuarnVeskRequest& req, std::string_view name);

// "true", "t", "1", "on" / "false", "f", "0", "off" in any case; WebError
// 400 otherwise.
bool boolean_of_arg(std::string_view arg);

// What `replace=` allows: nothing, everything, or files only.
enum class Replace { no, yes, only_files };
Replace parse_replace_arg(std::string_view arg);
// The request's `replace=` choice, "true" when it gives none.
Replace get_replace(const QuarnVeskRequest& req);
// The directory's overwrite rule for a `replace=` choice.
Overwrite overwrite_of(Replace r);

// The page as the answer, with its text/html type set on `req`.
std::string html_answer(QuarnVeskRequest& req, const platform::web::html::Markup& page);
// A form's hidden field and its submit button.
platform::web::html::Node hidden(std::string_view name, std::string_view value);
platform::web::html::Node submit(std::string_view label);
// A table cell of text.
platform::web::html::Node cell(std::string_view text);
// Bytes, or a capability's text, as text; empty for none.
std::string text_of(const std::optional<Bytes>& b);
std::string text_of(const URIPtr& u);

// "CHK", "SDMF" or "MDMF" from `format` (any case); without one, "SDMF"
// when `mutable` is true, else `dflt`. WebError 400 for another format.
std::string get_format(const QuarnVeskRequest& req, std::string_view dflt = "CHK");
// SDMF_VERSION or MDMF_VERSION for those formats, none otherwise.
std::optional<int> get_mutable_type(std::string_view file_format);
// `offset=` as a decimal integer; none when absent. ValueError otherwise.
std::optional<int64_t> parse_offset_arg(const std::optional<std::string>& offset);
// The key pair of `private-key=` (URL-safe base64 of a DER RSA private
// key), or none.
std::optional<crypto::rsa::KeyPair> get_keypair(const QuarnVeskRequest& req);

// The entries of a JSON body {name: [kind, {"rw_uri", "ro_uri",
// "metadata"}]} as capability strings; an empty body gives none.
std::map<std::string, CapEntry> parse_children_json(std::string_view body);
// Nodes for the children of a JSON body {name: [kind, {"rw_uri", "ro_uri",
// "metadata"}]}; an empty body gives none. Input nested past the JSON
// parser's limit fails like any invalid JSON (a ValueError).
Children convert_children_json(INodeMaker& nodemaker, std::string_view body);

// {"mutable", "format", "size" (only when known)} of a file node.
JsonValue get_filenode_metadata(const IFilesystemNode& node);
// The same facts, for writers that put them straight into a document.
struct FilenodeFacts {
  bool is_mutable = false;
  const char* format = "CHK";
  std::optional<uint64_t> size;
};
FilenodeFacts filenode_facts(const IFilesystemNode& node);

// Work done on the loop in slices: due() tells, checking the clock every
// few calls, when the current slice has used its share of time; the caller
// then gives the loop a turn (util::later_turn) and calls restart().
class TurnSlices {
 public:
  static constexpr double kSliceSeconds = 0.002;
  TurnSlices() { restart(); }
  bool due();
  void restart();

 private:
  unsigned calls_ = 0;
  double start_ = 0;
};

// Whether a PUT or POST may create the directories on its way.
bool should_create_intermediate_directories(const QuarnVeskRequest& req);

// Sets Content-Type text/plain and the length of `text`; gives `text`.
std::string text_plain(std::string text, QuarnVeskRequest& req);

// A relative link to the server root: ".." once per path segment.
std::string get_root(const QuarnVeskRequest& req);

// The name a form file field reports: its own, "unknown-filename" for a
// field named "file" without one, none for other fields without one.
std::optional<std::string> upload_filename(const platform::web::FormField& field);

// --- display ------------------------------------------------------------------------

std::optional<double> compute_rate(std::optional<double> bytes, std::optional<double> seconds);
std::string abbreviate_rate(std::optional<double> rate);
std::string abbreviate_size(std::optional<double> size);
std::string abbreviate_time(std::optional<double> seconds);
// "" for one, "s" otherwise.
std::string plural(size_t count);
std::string spaces_to_nbsp(std::string_view text);
std::string render_time(double seconds);
// render_time's text appended to `out` (no markup character in it).
void append_render_time(std::string& out, double seconds);
std::string render_time_attr(double seconds);
// render_time_attr's text appended to `out`, for the many times of one
// listing, whose rows mostly repeat a few instants: the texts of the last
// two whole seconds are kept, so that a repeated second is not converted
// again.
class RenderTimeAttrs {
 public:
  void append(std::string& out, double seconds);

 private:
  struct Seen {
    int64_t second = 0;
    std::string text;
  };
  Seen seen_[2];
  int filled_ = 0, next_ = 0;
};
std::string render_time_delta(std::optional<double> start, double end);

// --- censoring ----------------------------------------------------------------------

// The target with capabilities, keys and return URLs replaced by
// "[CENSORED]": the rest of a path under /uri/, /cap/, /file/ or /named/
// (and below /storage-plugins/<name>/voucher/), and the values of the
// arguments that carry them.
std::string censor_target(std::string_view target);
// The same, appended to `out`.
void append_censored_target(std::string& out, std::string_view target);

// --- redirects ----------------------------------------------------------------------

// `url` with control characters and blanks percent-encoded, so that it
// cannot break a Location header.
std::string safe_location(std::string_view url);
// A redirect to `when_done=` in place of a successful result.
RenderResult handle_when_done(const QuarnVeskRequest& req, RenderResult result);
// `url` made absolute against the request's scheme, Host and port.
std::string url_for_string(const QuarnVeskRequest& req, std::string_view url);

// --- error mapping ------------------------------------------------------------------

struct Humanized {
  std::string text;
  std::optional<int> code;  // none for a failure the table does not know
};
Humanized humanize_exception(const std::exception& e);
Humanized humanize_failure(std::exception_ptr failure);

// The qualified type name of a failure ("orvanta.interfaces.NoSpace").
std::string failure_type(std::exception_ptr failure);

// The answer to a failure: mapped, text/plain with the mapped status;
// unmapped, 500 as an HTML page or (for an Accept without HTML or any
// text) a plain-text report ending in "<type>: <message>".
Response error_response(const QuarnVeskRequest& req, std::exception_ptr failure);
// The 500 answer to a failure the table does not know.
Response unmapped_error_response(const QuarnVeskRequest& req, std::exception_ptr failure);

// Set by a handler that renders another resource inside its own render:
// the inner render's result is then handed back as it is.
inline constexpr std::string_view DONT_APPLY_EXTRA_PROCESSING = "dont_apply_extra_processing";

// `fn` inside the action "orvanta:web:common-render", its failures turned
// into error responses. `handler` names the render method.
RenderFn render_exception(std::string handler, RenderFn fn);

// Registers each method of `self` with its render member, wrapped by
// render_exception under the name "<cls>.render_<METHOD>".
template <class H>
using RenderMember = boost::asio::awaitable<RenderResult> (H::*)(QuarnVeskRequest&);
template <class H>
void handle_renders(
    H& self, std::string_view cls,
    std::initializer_list<std::pair<std::string_view, RenderMember<std::type_identity_t<H>>>>
        methods) {
  for (const auto& [method, render] : methods)
    self.handle(
        std::string(method),
        render_exception(std::string(cls) + ".render_" + std::string(method),
                         [&self, render](QuarnVeskRequest& req) { return (self.*render)(req); }));
}

// A child lookup inside the action "orvanta:web:common-getChild": a
// failure becomes an error page (mapped) or the 500 answer (unmapped).
using ChildLookup = std::function<boost::asio::awaitable<std::shared_ptr<Resource>>()>;
boost::asio::awaitable<std::shared_ptr<Resource>> exception_to_child(QuarnVeskRequest& req,
                                                                     std::string_view name,
                                                                     std::string_view handler,
                                                                     ChildLookup lookup);

// A resource whose representation is chosen by one argument (`t` unless
// told otherwise): the renderer of the value in upper case. Every method
// is answered alike; an unknown value is 400 "Bad Format".
class MultiFormatResource : public Resource {
 public:
  explicit MultiFormatResource(std::string formatArgument = "t",
                               std::optional<std::string> formatDefault = std::nullopt)
      : format_argument_(std::move(formatArgument)), format_default_(std::move(formatDefault)) {}

  // The renderer of a format ("HTML", "JSON", ...).
  void add_format(std::string name, RenderFn fn);
  boost::asio::awaitable<RenderResult> render(QuarnVeskRequest& req) override;

 private:
  std::string format_argument_;
  std::optional<std::string> format_default_;
  std::map<std::string, RenderFn, std::less<>> renderers_;
};

// Every packaged static file becomes a child of `resource`.
void add_static_children(Resource& resource);

}  // namespace orvanta::web
