/*
 * Routes the first path segments of a request to informational pages or to the nodes that
 * capabilities name. Root has a set of children made once in create() and builds the helper and
 * storage pages anew in get_child(). URIHandler and FileHandler take the next segment as a
 * capability, have the client make a node from it and return a handler for that node. They hold
 * the client weakly and lock it when a request needs it. Bad input is thrown as WebError inside a
 * wrapper such as exception_to_child.
 */
#include "orvanta/web/root.h"

#include "orvanta/client.h"
#include "orvanta/util/log.h"
#include "orvanta/web/filenode.h"
#include "orvanta/web/unlinked.h"
#include "platform/web/url.h"

namespace orvanta::web {

namespace asio = boost::asio;
namespace pweb = platform::web;

// Throws instead of giving null, so callers use the result unchecked. The pointer returned keeps
// the client alive for as long as the caller holds it, also across a co_await.
ClientPtr lock_client(const std::weak_ptr<Client>& client) {
  ClientPtr c = client.lock();
  if (!c) throw RuntimeError("the client node is gone");
  return c;
}

namespace {

// A resource that answers every method with one redirect.
class RedirectResource : public Resource {
 public:
  explicit RedirectResource(std::string url) : url_(std::move(url)) {}
  asio::awaitable<RenderResult> render(QuarnVeskRequest&) override {
    co_return pweb::Redirect{url_};
  }
  // A leaf, so path segments that remain are not looked up below it.
  bool is_leaf() const override { return true; }

 private:
  std::string url_;
};

// The target's path without empty segments, the query kept.
std::string without_empty_segments(const QuarnVeskRequest& req) {
  // For example "/uri//abc/" with the query "t=json" gives "/uri/abc?t=json": the empty pieces
  // between and after the slashes are skipped, and the query is added unchanged.
  std::string_view path = req.http.path();
  std::string out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    // The end of the path counts as a slash. This closes the last segment and moves `pos` past the
    // size, which ends the loop.
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out += "/" + std::string(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  // A path of slashes alone leaves nothing, and a redirect needs a path.
  if (out.empty()) out = "/";
  std::string_view query = req.http.query();
  if (!query.empty()) out += "?" + std::string(query);
  return out;
}

// Making a node from a string fails only through a fault of the node maker.
bool is_parse_fault(std::exception_ptr failure) {
  // Rethrowing is the way to tell the type behind an exception_ptr. The exception does not leave
  // this function, so it can be called inside a catch block.
  try {
    std::rethrow_exception(failure);
  } catch (const TypeError&) {
    return true;
  } catch (const AssertionError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Logs the result of failure_type and not the message of the failure, which might quote the
// capability.
void log_parse_fault(std::exception_ptr failure) {
  log::msg(log::Format{"Failed to parse cap, perhaps due to bug: %(e)s"},
           {{"e", failure_type(failure)}, {"level", log::WEIRD}, {"facility", "quarn.webish"}});
}

}  // namespace

// --- Root -----------------------------------------------------------------------------------

std::shared_ptr<Root> Root::create(std::weak_ptr<Client> client, NowFn now) {
  std::shared_ptr<Root> root(new Root(client, now));
  root->put_child("uri", std::make_shared<URIHandler>(client));
  // Behaves as "uri" does. As URIHandler builds its redirects from the requested path, a client
  // that starts at /cap stays there.
  root->put_child("cap", std::make_shared<URIHandler>(client));
  root->put_child("file", std::make_shared<FileHandler>(client));
  root->put_child("named", std::make_shared<FileHandler>(client));
  // In pages.cpp this and the next resource lock the client at once, so it should be alive when
  // create() runs.
  root->put_child("status", make_status_resource(client, now));
  root->put_child("statistics", make_statistics_resource(client, now));
  root->put_child("report_incident", std::make_shared<IncidentReporter>());
  add_static_children(*root);
  return root;
}

Root::Root(std::weak_ptr<Client> client, NowFn now)
    : client_(std::move(client)), now_(std::move(now)) {
  // The parameters were moved into the members above, so the members must be passed on here.
  add_format("HTML", welcome_html_renderer(client_, now_));
  add_format("JSON", welcome_json_renderer(client_, now_));
}

asio::awaitable<std::shared_ptr<Resource>> Root::get_child(std::string_view name,
                                                           QuarnVeskRequest&) {
  // An empty name is the site's own address, answered by the root itself. shared_from_this() needs
  // an object owned by a shared_ptr, which create() provides.
  if (name.empty()) co_return shared_from_this();
  // Made per request, so the page sees the client as it is now; a client that is gone throws here.
  if (name == "helper_status") co_return make_helper_status_resource(lock_client(client_), now_);
  if (name == "storage") co_return make_storage_status_resource(lock_client(client_), now_);
  co_return nullptr;
}

// --- URIHandler -----------------------------------------------------------------------------

URIHandler::URIHandler(std::weak_ptr<Client> client) : client_(std::move(client)) {
  handle_renders(*this, "URIHandler",
                 {{"GET", &URIHandler::render_GET},
                  {"PUT", &URIHandler::render_PUT},
                  {"POST", &URIHandler::render_POST}});
}

asio::awaitable<RenderResult> URIHandler::render_GET(QuarnVeskRequest& req) {
  const std::string* uri = req.args.get("uri");
  if (!uri) throw WebError("GET /uri requires uri=");
  // A string that parses only as an unknown kind is refused here, before any redirect to it is
  // built.
  if (std::dynamic_pointer_cast<const UnknownURI>(from_string(*uri)))
    throw WebError("Invalid capability");
  // GET /uri?uri=X&t=json is redirected to /uri/X?t=json: the capability moves into the path and
  // the other arguments follow in their order. Names and values are quoted again, so an "&" inside
  // a value does not split it.
  std::string there = std::string(req.http.path());
  if (!there.ends_with('/')) there += '/';
  there += pweb::quote(*uri, "/");
  std::string query;
  for (const auto& [name, value] : req.args.items) {
    if (name == "uri") continue;
    query += query.empty() ? "?" : "&";
    query += pweb::quote(name) + "=" + pweb::quote(value);
  }
  co_return pweb::Redirect{there + query};
}

asio::awaitable<RenderResult> URIHandler::render_PUT(QuarnVeskRequest& req) {
  // This strong pointer stays in the coroutine's frame, so the reference given to the upload
  // functions remains valid while they are awaited.
  ClientPtr client = lock_client(client_);
  // A missing "t" and one of blanks alone both count as empty, which means a plain upload.
  std::string t(pweb::trim_blanks(get_arg(req, "t").value_or("")));
  if (t.empty()) {
    // Without a format the upload is immutable, "CHK"; other formats are turned into a mutable
    // type.
    std::string format = get_format(req, "CHK");
    if (format == "CHK") co_return co_await PUTUnlinkedCHK(req, *client);
    co_return co_await PUTUnlinkedSSK(req, *client, *get_mutable_type(format));
  }
  if (t == "mkdir") co_return co_await PUTUnlinkedCreateDirectory(req, *client);
  throw WebError("/uri accepts only PUT, PUT?t=mkdir, POST?t=upload, and POST?t=mkdir");
}

asio::awaitable<RenderResult> URIHandler::render_POST(QuarnVeskRequest& req) {
  ClientPtr client = lock_client(client_);
  std::string t(pweb::trim_blanks(get_arg(req, "t").value_or("")));
  // POST takes "upload" as another word for an empty "t"; render_PUT does not and would refuse it.
  if (t.empty() || t == "upload") {
    std::string format = get_format(req, "CHK");
    if (format == "CHK") co_return co_await POSTUnlinkedCHK(req, *client);
    co_return co_await POSTUnlinkedSSK(req, *client, *get_mutable_type(format));
  }
  if (t == "mkdir") co_return co_await POSTUnlinkedCreateDirectory(req, *client);
  if (t == "mkdir-with-children")
    co_return co_await POSTUnlinkedCreateDirectoryWithChildren(req, *client);
  if (t == "mkdir-immutable") co_return co_await POSTUnlinkedCreateImmutableDirectory(req, *client);
  throw WebError("/uri accepts only PUT, PUT?t=mkdir, POST?t=upload, and POST?t=mkdir");
}

asio::awaitable<std::shared_ptr<Resource>> URIHandler::get_child(std::string_view name,
                                                                 QuarnVeskRequest& req) {
  // `name` is only a view, so the lookup coroutine captures a copy of its own.
  std::string segment(name);
  ChildLookup lookup = [this, segment, &req]() -> asio::awaitable<std::shared_ptr<Resource>> {
    // A doubled or trailing slash gives an empty segment. So /uri/?uri=X is first sent to
    // /uri?uri=X, and render_GET then redirects that to /uri/X.
    if (segment.empty()) co_return std::make_shared<RedirectResource>(without_empty_segments(req));
    ClientPtr client = lock_client(client_);
    NodePtr node;
    try {
      node = client->create_node_from_uri(to_bytes(segment));
    } catch (...) {
      std::exception_ptr failure = std::current_exception();
      // Failures of other types pass on unchanged. The bare throw works because this is still the
      // catch block that handles them.
      if (!is_parse_fault(failure)) throw;
      log_parse_fault(failure);
      throw WebError("'" + segment + "' is not a valid file- or directory- cap");
    }
    co_return make_handler_for(std::move(node), std::move(client));
  };
  // Awaited here and not handed back, so `segment` and this frame last until the lookup, which
  // refers to `req`, has finished.
  co_return co_await exception_to_child(req, segment, "URIHandler.getChild", std::move(lookup));
}

// --- FileHandler ----------------------------------------------------------------------------

FileHandler::FileHandler(std::weak_ptr<Client> client) : client_(std::move(client)) {
  // Answers /file itself, with no capability after it. The co_return behind the throw only makes
  // the lambda a coroutine.
  handle("GET", render_exception("FileHandler.render_GET",
                                 [](QuarnVeskRequest&) -> asio::awaitable<RenderResult> {
                                   throw WebError("/file must be followed by a file-cap and a name",
                                                  404);
                                   co_return std::monostate{};
                                 }));
}

asio::awaitable<std::shared_ptr<Resource>> FileHandler::get_child(std::string_view name,
                                                                  QuarnVeskRequest& req) {
  std::string segment(name);
  ChildLookup lookup = [this, segment, &req]() -> asio::awaitable<std::shared_ptr<Resource>> {
    // Checked before the capability is parsed, so another method is refused whatever the segment
    // holds.
    if (req.method() != "GET" && req.method() != "HEAD")
      throw WebError("/file can only be used with GET or HEAD");
    ClientPtr client = lock_client(client_);
    NodePtr node;
    try {
      node = client->create_node_from_uri(to_bytes(segment));
    } catch (...) {
      // Sorts failures as URIHandler does, but writes no log entry for a parse fault.
      if (!is_parse_fault(std::current_exception())) throw;
      throw WebError(repr(to_bytes(segment)) + " is not a valid file- or directory- cap");
    }
    // A capability can be well formed and still name a directory; the cast then gives null and the
    // request is refused.
    auto file = std::dynamic_pointer_cast<IFileNode>(node);
    if (!file) throw WebError(repr(to_bytes(segment)) + " is not a file-cap");
    co_return std::make_shared<FileNodeDownloadHandler>(std::move(client), std::move(file));
  };
  co_return co_await exception_to_child(req, segment, "FileHandler.getChild", std::move(lookup));
}

// --- IncidentReporter -----------------------------------------------------------------------

asio::awaitable<RenderResult> IncidentReporter::render(QuarnVeskRequest& req) {
  // Both renderers are built at the first call and shared by all later ones. They capture nothing,
  // so the request reaches them as an argument.
  static const RenderFn post = render_exception(
      "IncidentReporter.render_POST", [](QuarnVeskRequest& r) -> asio::awaitable<RenderResult> {
        // A report without details is still logged, with an empty text.
        std::string details = get_arg(r, "details").value_or("");
        log::msg(log::Format{"User reports incident through web page: %(details)s"},
                 {{"details", details}, {"level", log::WEIRD}, {"facility", "quarn.webish"}});
        r.set_header("Content-Type", "text/plain; charset=UTF-8");
        co_return std::string(
            "An incident report has been saved to logs/incidents/ in the node directory.");
      });
  static const RenderFn refuse = render_exception(
      "IncidentReporter.render", [](QuarnVeskRequest&) -> asio::awaitable<RenderResult> {
        throw WebError("/report_incident can only be used with POST");
        co_return std::monostate{};
      });
  // Every method but POST, GET and HEAD included, gets the refusal.
  co_return co_await (req.method() == "POST" ? post : refuse)(req);
}

}  // namespace orvanta::web
