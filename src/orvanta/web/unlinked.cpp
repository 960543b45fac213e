/*
 * Stores files and makes directories that are not attached to any parent, so the answer is the
 * caller's way to learn the new capability. A handler takes its content from the raw body or from
 * the form's "file" field, passes it to the client and waits for the result. The answer is the
 * capability as plain text, a redirect, or, for an immutable upload by form, a results page. That
 * page is filled from the upload's counts and timings, with blanks for timings that were not
 * recorded.
 */
#include "orvanta/web/unlinked.h"

#include <span>

#include "orvanta/client.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/web/body_stream.h"
#include "platform/web/embedded.h"
#include "platform/web/url.h"

namespace embedded {
std::span<const platform::web::EmbeddedFile> web_upload_templates();
}

namespace orvanta::web {

namespace asio = boost::asio;
namespace html = platform::web::html;
namespace pweb = platform::web;

namespace {

// A children document larger than this is refused rather than loaded.
constexpr uint64_t kMaxChildrenBody = 16 << 20;

// The view points into the embedded data, so nothing is copied. An unknown name throws rather than
// giving an empty page.
std::string_view template_text(std::string_view name) {
  for (const auto& f : embedded::web_upload_templates())
    if (f.name == name) return f.data;
  throw AssertionError("no template " + std::string(name));
}

// A precomputed key has to be set before the uploadable is handed to the client, so it is done
// here; without one the handle keeps just the client's convergence setting.
std::shared_ptr<IUploadable> chk_uploadable(std::shared_ptr<std::istream> in, Client& client,
                                            std::optional<immutable::PrecomputedKey> key = {}) {
  auto uploadable = std::make_shared<immutable::FileHandle>(std::move(in), client.convergence());
  if (key) uploadable->set_precomputed_key(std::move(*key));
  return uploadable;
}

// The size is checked before the read, so an oversized body gets a 413 without being loaded. A
// body of exactly 16 MiB still passes.
std::string body_text(QuarnVeskRequest& req) {
  pweb::BodyFile& body = req.body();
  if (body.size() > kMaxChildrenBody) throw WebError("The children document is too large", 413);
  Bytes all = body.read_at(0, static_cast<size_t>(body.size()));
  return std::string(to_text(all));
}

// The directory's capability, or with redirect_to_result=true a 303 to it.
RenderResult directory_answer(QuarnVeskRequest& req, const DirectoryNodePtr& dir) {
  std::string cap = to_text(*dir->get_uri());
  if (boolean_of_arg(get_arg(req, "redirect_to_result").value_or("false"))) {
    // A 303 makes the browser fetch the target with GET after its POST. The location is relative:
    // from /uri it leads to /uri/ plus the quoted capability.
    pweb::Response res = pweb::Response::empty(303);
    res.headers.set("Location", "uri/" + pweb::quote(cap));
    return res;
  }
  return text_plain(cap, req);
}

// Called before the directory is created, so a refused format leaves nothing behind. The refusal
// text is a parameter because PUT and POST word it differently.
std::optional<int> mkdir_version(QuarnVeskRequest& req, const char* chk_refusal) {
  std::string format = get_format(req, "");
  if (format == "CHK") throw WebError(chk_refusal);
  return get_mutable_type(format);
}

}  // namespace

// A missing field is a KeyError. A plain field with a value but no recorded length is served from
// a copy of that value; anything else is read as the given range of the request's stored body.
std::shared_ptr<std::istream> file_field_stream(const QuarnVeskRequest& req) {
  const pweb::FormField* field = req.fields ? req.fields->get("file") : nullptr;
  if (!field) throw KeyError("file");
  if (!field->is_file() && field->length == 0 && field->value)
    return std::make_shared<std::istringstream>(*field->value);
  return body_stream(req.body_ptr(), field->offset, field->length);
}

asio::awaitable<RenderResult> PUTUnlinkedCHK(QuarnVeskRequest& req, Client& client) {
  auto results =
      co_await client.upload(chk_uploadable(body_stream(req.body_ptr()), client, body_key(req)));
  co_return text_plain(to_text(results->get_uri()), req);
}

// The caller has already chosen the version. Unlike the POST form, this one also passes on a key
// pair taken from the request.
asio::awaitable<RenderResult> PUTUnlinkedSSK(QuarnVeskRequest& req, Client& client, int version) {
  auto contents = std::make_shared<mutable_::MutableFileHandle>(body_stream(req.body_ptr()));
  auto node = co_await client.create_mutable_file(contents, version, get_keypair(req));
  co_return text_plain(to_text(*node->get_uri()), req);
}

asio::awaitable<RenderResult> PUTUnlinkedCreateDirectory(QuarnVeskRequest& req, Client& client) {
  std::optional<int> version = mkdir_version(req, "format=CHK not accepted for PUT /uri?t=mkdir");
  DirectoryNodePtr dir = co_await client.create_dirnode({}, version);
  co_return text_plain(to_text(*dir->get_uri()), req);
}

// With when_done the browser is redirected there; otherwise the results page is returned, sharing
// ownership of the results so they last until it is rendered.
asio::awaitable<RenderResult> POSTUnlinkedCHK(QuarnVeskRequest& req, Client& client) {
  auto results = co_await client.upload(chk_uploadable(file_field_stream(req), client));
  if (auto when_done = get_arg(req, "when_done")) {
    std::string url = *when_done;
    std::string cap = pweb::quote(to_text(results->get_uri()));
    // Replaces each 7-character "%(uri)s" and resumes the search after the inserted text, so that
    // text is not scanned again. In "/done?u=%(uri)s" the mark is found at 8, and the next search
    // starts at 8 plus the capability's length.
    for (size_t at = url.find("%(uri)s"); at != std::string::npos;
         at = url.find("%(uri)s", at + cap.size()))
      url.replace(at, 7, cap);
    co_return pweb::Redirect{url_for_string(req, url)};
  }
  co_return std::make_shared<UploadResultsPage>(results);
}

asio::awaitable<RenderResult> POSTUnlinkedSSK(QuarnVeskRequest& req, Client& client, int version) {
  auto contents = std::make_shared<mutable_::MutableFileHandle>(file_field_stream(req));
  auto node = co_await client.create_mutable_file(contents, version);
  co_return text_plain(to_text(*node->get_uri()), req);
}

asio::awaitable<RenderResult> POSTUnlinkedCreateDirectory(QuarnVeskRequest& req, Client& client) {
  // A body that isn't a form would be ignored here, so it is refused with a pointer to the call
  // that reads children. Form posts always have a body and must pass.
  std::string_view content_type = req.http.headers.get("Content-Type").value_or("");
  if (!content_type.starts_with("multipart/form-data") && req.body().size() > 0)
    throw WebError("t=mkdir does not accept children=, try t=mkdir-with-children instead");
  std::optional<int> version =
      mkdir_version(req, "format=CHK not currently accepted for POST /uri?t=mkdir");
  DirectoryNodePtr dir = co_await client.create_dirnode({}, version);
  co_return directory_answer(req, dir);
}

// The body is the children document itself, read and converted before the directory is created. No
// version is passed, so a format argument is not looked at here.
asio::awaitable<RenderResult> POSTUnlinkedCreateDirectoryWithChildren(QuarnVeskRequest& req,
                                                                      Client& client) {
  Children children = convert_children_json(*client.nodemaker(), body_text(req));
  DirectoryNodePtr dir = co_await client.create_dirnode(std::move(children));
  co_return directory_answer(req, dir);
}

asio::awaitable<RenderResult> POSTUnlinkedCreateImmutableDirectory(QuarnVeskRequest& req,
                                                                   Client& client) {
  Children children = convert_children_json(*client.nodemaker(), body_text(req));
  DirectoryNodePtr dir = co_await client.create_immutable_dirnode(std::move(children));
  co_return directory_answer(req, dir);
}

// --- the results page -----------------------------------------------------------------------

html::Slots upload_results_slots(const IUploadResults& results) {
  // Slots carry finished text. A timing that was not recorded leaves its "time_" slot as an empty
  // string, so the template needs no test for it.
  html::Slots s;
  s.set("pushed_shares", std::to_string(results.get_pushed_shares()));
  s.set("preexisting_shares", std::to_string(results.get_preexisting_shares()));
  s.set("file_size", std::to_string(results.get_file_size()));

  std::vector<html::Slots> sharemap;
  for (const auto& [shareid, servers] : results.get_sharemap()) {
    // A share id is either a number or already text, and the text is used as it stands.
    std::string shnum = std::holds_alternative<ShareNum>(shareid)
                            ? to_string(std::get<ShareNum>(shareid))
                            : std::get<std::string>(shareid);
    std::string names;
    for (const auto& server : servers) names += (names.empty() ? "" : ", ") + server->get_name();
    sharemap.push_back(html::Slots().set("entry", shnum + " -> placed on [" + names + "]"));
  }
  s.list("sharemap", std::move(sharemap));

  std::vector<html::Slots> servermap;
  for (const auto& [server, shares] : results.get_servermap()) {
    // Only the first number goes without a comma: shares 1 and 4 give "#1,#4".
    std::string nums;
    for (ShareNum n : shares) nums += (nums.empty() ? "#" : ",#") + to_string(n);
    servermap.push_back(html::Slots().set(
        "entry", "[" + server->get_name() + "] got share" + plural(shares.size()) + ": " + nums));
  }
  s.list("servermap", std::move(servermap));

  std::map<std::string, double> timings = results.get_timings();
  // Nullopt keeps a step that was not timed apart from one that took zero seconds.
  auto timing = [&](const std::string& name) -> std::optional<double> {
    auto it = timings.find(name);
    return it == timings.end() ? std::nullopt : std::optional<double>(it->second);
  };
  for (const char* name : {"total", "storage_index", "contacting_helper", "cumulative_fetch",
                           "helper_total", "peer_selection", "total_encode_and_push",
                           "cumulative_encoding", "cumulative_sending", "hashes_and_close"}) {
    std::optional<double> t = timing(name);
    s.set(std::string("time_") + name, t ? abbreviate_time(t) : std::string());
  }
  double size = static_cast<double>(results.get_file_size());
  auto rate = [&](std::optional<double> seconds) {
    return abbreviate_rate(compute_rate(size, seconds));
  };
  s.set("rate_total", rate(timing("total")));
  s.set("rate_storage_index", rate(timing("storage_index")));
  s.set("rate_encode", rate(timing("cumulative_encoding")));
  s.set("rate_push", rate(timing("cumulative_sending")));
  std::optional<double> encode = timing("cumulative_encoding"), push = timing("cumulative_sending");
  // Both times are required, as a sum with one missing would overstate the speed. With 2 seconds
  // of encoding and 3 of sending, the file size is divided by 5.
  s.set("rate_encode_and_push", encode && push ? rate(*encode + *push) : std::string());
  // This rate is over the ciphertext bytes fetched, which can differ from the file size used for
  // the other rates.
  s.set("rate_ciphertext_fetch",
        abbreviate_rate(compute_rate(static_cast<double>(results.get_ciphertext_fetched()),
                                     timing("cumulative_fetch"))));
  return s;
}

UploadResultsPage::UploadResultsPage(std::shared_ptr<IUploadResults> results)
    : results_(std::move(results)) {}

html::Slots UploadResultsPage::slots() const {
  html::Slots s = upload_results_slots(*results_);
  std::string cap = to_text(results_->get_uri());
  s.set("done", "done!");
  s.set("uri", cap);
  // The link target carries the quoted capability, the visible text the plain one.
  s.set("download_link",
        html::Node("a").attr("href", "/uri/" + pweb::quote(cap)).text("/uri/" + cap).markup());
  return s;
}

asio::awaitable<RenderResult> UploadResultsPage::render(QuarnVeskRequest& req) {
  // Parsed at the first render and kept for later ones. If the lookup or the parsing throws, the
  // static stays uninitialised and the next render tries again.
  static const html::Template page(template_text("upload-results.xhtml"));
  req.set_header("Content-Type", "text/html; charset=utf-8");
  co_return page.render(slots()).str();
}

}  // namespace orvanta::web
