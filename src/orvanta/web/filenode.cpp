/*
 * Serves a file node over HTTP, and accepts uploads to a file or to a name that does not exist
 * yet. Each handler registers its verbs in its constructor, and the verb method then branches on
 * the trimmed t= argument. Reads end in FileDownloader, which settles status and headers and
 * leaves a detached coroutine to copy the bytes into the response stream. Writes either change a
 * mutable file in place or go through the parent directory, which links a new node under the name.
 * The verb methods hold a shared pointer to their own handler, so it survives every suspension.
 */
#include "orvanta/web/filenode.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "orvanta/blacklist.h"
#include "orvanta/client.h"
#include "orvanta/errors.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/log.h"
#include "orvanta/web/body_stream.h"
#include "orvanta/web/check_results.h"
#include "orvanta/web/info.h"
#include "orvanta/web/unlinked.h"
#include "platform/web/static.h"
#include "platform/web/stream.h"

namespace orvanta::web {

namespace asio = boost::asio;
namespace pweb = platform::web;

namespace {

// Capabilities and other small bodies are read whole, up to this size.
constexpr size_t kMaxSmallBody = 1 << 16;

// A missing t= and one of blanks alone both come out as the empty string, which the callers treat
// as the plain upload or download.
std::string get_t(const QuarnVeskRequest& req) {
  return std::string(pweb::trim_blanks(get_arg(req, "t").value_or("")));
}

std::string small_body(QuarnVeskRequest& req) {
  // The size is checked before anything is read, so an oversized body is never copied into memory.
  // The limit is inclusive: 65536 bytes pass, 65537 are answered with 413.
  if (req.body().size() > kMaxSmallBody) throw WebError("The request body is too large", 413);
  return to_text(req.body().read_at(0, static_cast<size_t>(req.body().size())));
}

std::string uri_text(const IFilesystemNode& node) {
  // A node without a capability gives an empty string, not an error.
  return to_text(node.get_uri().value_or(Bytes()));
}

// Hands the error back as a resource instead of throwing. get_child relies on the result holding a
// shared_ptr<Resource>, because it takes that alternative out with std::get, which throws for any
// other.
RenderResult error_page_resource(int status, const std::string& brief) {
  return std::make_shared<pweb::FixedResource>(status, "text/html; charset=utf-8",
                                               pweb::error_page(status, brief, "no details"));
}

// Creates the child `name` of `parent` from `contents` (the body or a form
// field, with the key hashed as the body arrived): an immutable upload for
// CHK, else a new mutable file linked in. Answers 201 for a new name, 200
// when a child was replaced.
asio::awaitable<RenderResult> replace_me_with_a_child(QuarnVeskRequest& req, Client& client,
                                                      DirectoryNodePtr parent, std::string name,
                                                      Overwrite overwrite,
                                                      std::shared_ptr<std::istream> contents,
                                                      std::optional<immutable::PrecomputedKey> key,
                                                      bool created_status) {
  std::string format = get_format(req, "CHK");
  // Asked before the child is written, because afterwards the name would exist in both cases and
  // 200 could not be told from 201.
  bool existed = co_await parent->has_child(name);
  NodePtr node;
  if (format == "CHK") {
    auto uploadable =
        std::make_shared<immutable::FileHandle>(std::move(contents), client.convergence());
    // Only the CHK branch uses the key; for mutable formats it is dropped. Form uploads pass none.
    if (key) uploadable->set_precomputed_key(std::move(*key));
    node = co_await parent->add_file(name, std::move(uploadable), std::nullopt, overwrite);
  } else {
    // Two steps are needed here: the mutable file is created first, as set_node links a node that
    // already exists.
    auto data = std::make_shared<mutable_::MutableFileHandle>(std::move(contents));
    MutableFileNodePtr file =
        co_await client.create_mutable_file(data, get_mutable_type(format), get_keypair(req));
    node = co_await parent->set_node(name, file, std::nullopt, overwrite);
  }
  log::msg("webish upload complete", {{"facility", "quarn.webish"}, {"level", log::NOISY}});
  // PUT asks for this status; form uploads pass false and leave the request's status as it is. A
  // failed upload leaves by exception and does not reach this line.
  if (created_status) req.set_status(existed ? 200 : 201);
  co_return text_plain(uri_text(*node), req);
}

asio::awaitable<RenderResult> link_uri(QuarnVeskRequest& req, DirectoryNodePtr parent,
                                       std::string name, Overwrite overwrite) {
  std::string cap = small_body(req);
  // The same text goes into both capability arguments. The answer below is the body as it was
  // sent, not a capability read back from the parent.
  co_await parent->set_uri(std::move(name), to_bytes(cap), to_bytes(cap), std::nullopt, overwrite);
  co_return text_plain(cap, req);
}

// --- streaming the download ----------------------------------------------------------------

class ProducerLink final : public pweb::Producer {
 public:
  // Adapts the producer of a read to the producer interface of the web stream. It shares
  // ownership, so the producer lives as long as the stream holds this link.
  explicit ProducerLink(std::shared_ptr<IProducer> p) : p_(std::move(p)) {}
  void pauseProducing() override { p_->pauseProducing(); }
  void resumeProducing() override { p_->resumeProducing(); }
  void stopProducing() override { p_->stopProducing(); }

 private:
  std::shared_ptr<IProducer> p_;
};

// What a read writes into: the answer's stream.
class StreamConsumer final : public IConsumer {
 public:
  explicit StreamConsumer(std::shared_ptr<pweb::ResponseStream> stream)
      : stream_(std::move(stream)) {}
  void registerProducer(std::shared_ptr<IProducer> producer, bool streaming) override {
    stream_->registerProducer(std::make_shared<ProducerLink>(std::move(producer)), streaming);
  }
  void write(BytesView data) override {
    // Throwing is how a running read learns that nobody is listening: the exception goes to
    // whoever called write, and once it leaves read() pump hands it to the stream. Without the
    // check a long file would be read on to its end for no one.
    if (stream_->stopped()) throw DownloadStopped("the client went away");
    stream_->write(data);
  }
  void unregisterProducer() override { stream_->unregisterProducer(); }

 private:
  std::shared_ptr<pweb::ResponseStream> stream_;
};

// A download name for a quoted header parameter: '"' and '\' escaped,
// control characters replaced.
std::string disposition_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, count as below
    // 0x20 and turn every UTF-8 name into underscores. As it is they pass unchanged. A line break
    // becomes '_', so a name cannot end the header line early, and a"b comes out as a\"b.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += '_';
    } else {
      out += c;
    }
  }
  return out;
}

// Numbers past this are taken as this: far beyond any file, so a range
// with them still clips as it should without overflowing.
constexpr int64_t kHuge = int64_t{1} << 62;

// Accepts decimal digits only: no sign, no blanks, and an empty string is no number. That is why a
// lone "-" as a range makes parse_range give up.
std::optional<int64_t> range_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The comparison comes before the multiplication, so v * 10 is computed only while it fits.
    // Twenty nines reach kHuge and stay there, whatever digits follow.
    v = v >= kHuge / 10 ? kHuge : std::min(kHuge, v * 10 + (c - '0'));
  }
  return v;
}

// Both ends are inclusive, so the length is last - first + 1. Straight from parse_range, first may
// be negative and last may lie past the end of the file; FileDownloader::render clips them.
struct ByteRange {
  int64_t first, last;
};

// The first range of a Range header; none when the header is to be
// ignored.
std::optional<ByteRange> parse_range(std::string_view header, int64_t size) {
  size_t eq = header.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  if (pweb::trim_blanks(header.substr(0, eq)) != "bytes") return std::nullopt;
  std::string_view rest = header.substr(eq + 1);
  std::optional<ByteRange> first_range;
  // Every range in the list is parsed even though only the first is returned, because one
  // malformed item voids the whole header: "bytes=0-9,20-29" gives 0 to 9, while "bytes=0-9,x"
  // gives none and the complete file is sent.
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = pweb::trim_blanks(rest.substr(0, comma));
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    ByteRange r{};
    // A leading dash asks for the last bytes of the file. With size 1000, "-200" gives 800 to 999,
    // and "-1500" gives -500 to 999, which is clipped later. "-0" gives 1000 to 999 and is dropped
    // by the order check below.
    if (dash == 0) {
      auto count = range_number(item.substr(1));
      if (!count) return std::nullopt;
      r = {size - *count, size - 1};
    } else {
      auto a = range_number(item.substr(0, dash));
      std::string_view b_text = item.substr(dash + 1);
      // An open end means up to the last byte: with size 1000, "900-" gives 900 to 999.
      auto b = b_text.empty() ? std::optional<int64_t>(size - 1) : range_number(b_text);
      if (!a || !b) return std::nullopt;
      r = {*a, *b};
    }
    if (r.last < r.first) return std::nullopt;
    if (!first_range) first_range = r;
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return first_range;
}

// Reads the range into the stream and ends the stream with the read's
// outcome.
asio::awaitable<void> pump(ReadablePtr version, ConsumerPtr consumer,
                           std::shared_ptr<pweb::ResponseStream> stream, uint64_t offset,
                           uint64_t size) {
  // This coroutine runs detached, where an escaping exception would be discarded and the stream
  // would never be ended. The failure is therefore kept and passed on, so that one of fail or
  // finish is called once read() is over. The parameters are taken by value, so version and stream
  // stay alive after render has returned.
  std::exception_ptr failure;
  try {
    co_await version->read(std::move(consumer), offset, size);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    stream->fail(failure);
  else
    stream->finish();
}

}  // namespace

// --- FileNodeHandler ------------------------------------------------------------------------

FileNodeHandler::FileNodeHandler(ClientPtr client, std::shared_ptr<IFileNode> node,
                                 DirectoryNodePtr parentnode, std::optional<std::string> name)
    : client_(std::move(client)),
      node_(std::move(node)),
      parentnode_(std::move(parentnode)),
      name_(std::move(name)) {
  // Binds the verbs to the methods. FileNodeDownloadHandler runs this constructor too and so
  // answers the same verbs.
  handle_renders(*this, "FileNodeHandler",
                 {{"GET", &FileNodeHandler::render_GET},
                  {"HEAD", &FileNodeHandler::render_HEAD},
                  {"PUT", &FileNodeHandler::render_PUT},
                  {"POST", &FileNodeHandler::render_POST},
                  {"DELETE", &FileNodeHandler::render_DELETE}});
}

asio::awaitable<std::shared_ptr<Resource>> FileNodeHandler::get_child(std::string_view name,
                                                                      QuarnVeskRequest& req) {
  // The name is copied because it is a view and the lookup may suspend. The lookup never yields a
  // real child, since a file has none; it only picks the fitting error.
  std::string child(name);
  auto self = shared_from_this();
  ChildLookup lookup = [this, child, &req]() -> asio::awaitable<std::shared_ptr<Resource>> {
    // A prohibited file reports its reason ahead of the errors about children, and does so by
    // throwing through exception_to_child.
    if (auto prohibited = std::dynamic_pointer_cast<ProhibitedNode>(node_))
      throw FileProhibited(prohibited->reason());
    std::string quoted = util::quote_output(child);
    // A request that would create directories on its way meets a conflict with this file, hence
    // 409; any other request just names something that cannot exist, hence 400.
    if (should_create_intermediate_directories(req))
      co_return std::get<std::shared_ptr<Resource>>(error_page_resource(
          409,
          "Cannot create directory " + quoted + ", because its parent is a file, not a directory"));
    co_return std::get<std::shared_ptr<Resource>>(
        error_page_resource(400, "Files have no children named " + quoted));
  };
  co_return co_await exception_to_child(req, child, "FileNodeHandler.getChild", std::move(lookup));
}

std::optional<std::string> FileNodeHandler::etag(std::string_view t) const {
  // The contents of a mutable file can change under the same storage index, so a tag built from
  // the index would wrongly confirm a stale copy.
  if (node_->is_mutable()) return std::nullopt;
  if (t != "" && t != "json" && t != "uri" && t != "readonly-uri") return std::nullopt;
  std::optional<StorageIndex> si = node_->get_storage_index();
  if (!si) return std::nullopt;
  // The tag carries t because each form is a different text for the same file. An index written
  // "abc" gives "abc-json" for t=json and "abc-" for the plain download.
  return to_text(util::b2a(si->view())) + "-" + std::string(t);
}

// True when the request's If-None-Match names `tag` (or "*").
static bool not_modified(const QuarnVeskRequest& req, const std::string& tag) {
  auto header = req.http.headers.get("If-None-Match");
  if (!header) return false;
  std::string_view rest = *header;
  // Words are split at single blanks and compared whole. Two blanks in a row give an empty word,
  // which matches nothing because a tag always contains at least the dash.
  while (!rest.empty()) {
    size_t blank = rest.find(' ');
    std::string_view word = rest.substr(0, blank);
    if (word == tag || word == "*") return true;
    if (blank == std::string_view::npos) break;
    rest = rest.substr(blank + 1);
  }
  return false;
}

asio::awaitable<RenderResult> FileNodeHandler::render_GET(QuarnVeskRequest& req) {
  auto self = shared_from_this();
  std::string t = get_t(req);
  // The header is set before the comparison, so a 304 carries the tag as well. An unknown t has no
  // tag and falls through to the error at the end.
  if (auto tag = etag(t)) {
    req.set_header("ETag", *tag);
    if (not_modified(req, *tag)) {
      req.set_status(304);
      co_return std::monostate{};
    }
  }
  if (t.empty()) co_return co_await download(req);
  if (t == "json") co_return co_await json(req);
  if (t == "info") co_return make_more_info(node_, client_);
  if (t == "uri") co_return text_plain(uri_text(*node_), req);
  if (t == "readonly-uri")
    co_return text_plain(to_text(node_->get_readonly_uri().value_or(Bytes())), req);
  throw WebError("GET file: bad t=" + t);
}

asio::awaitable<RenderResult> FileNodeHandler::render_HEAD(QuarnVeskRequest& req) {
  auto self = shared_from_this();
  std::string t = get_t(req);
  // HEAD exists only for the plain download. It takes the same path as GET, and FileDownloader
  // leaves out the body when it sees the method.
  if (!t.empty()) throw WebError("HEAD file: bad t=" + t);
  if (auto tag = etag(t)) {
    req.set_header("ETag", *tag);
    if (not_modified(req, *tag)) {
      req.set_status(304);
      co_return std::monostate{};
    }
  }
  co_return co_await download(req);
}

asio::awaitable<RenderResult> FileNodeHandler::download(QuarnVeskRequest& req) {
  // The filename= argument wins over the name in the parent directory, then comes "unknown". The
  // choice also decides the content type, which FileDownloader derives from this name.
  std::string filename = get_arg(req, "filename").value_or(name_.value_or("unknown"));
  ReadablePtr version = co_await node_->get_best_readable_version();
  co_return std::make_shared<FileDownloader>(std::move(version), std::move(filename));
}

asio::awaitable<RenderResult> FileNodeHandler::json(QuarnVeskRequest& req) {
  // get_filenode_metadata below is not awaited, so whatever has to be fetched for a mutable file
  // is fetched here first. The size is asked for only if the servermap update did not already
  // bring it.
  if (auto m = std::dynamic_pointer_cast<IMutableFileNode>(node_)) {
    co_await m->get_servermap("MODE_READ");
    if (!m->get_size()) co_await m->get_current_size();
  }
  JsonValue data = get_filenode_metadata(*node_);
  if (auto ro = node_->get_readonly_uri()) data["ro_uri"] = to_text(*ro);
  if (auto rw = node_->get_write_uri()) data["rw_uri"] = to_text(*rw);
  if (auto verify = node_->get_verify_cap()) data["verify_uri"] = to_text(verify->to_string());
  // Metadata belongs to the link in the directory and not to the file, so it appears only when the
  // file was reached through a parent.
  if (parentnode_ && name_) data["metadata"] = co_await parentnode_->get_metadata_for(*name_);
  JsonValue doc = JsonValue::array({"filenode", data});
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
  // default handler would throw and fail the whole answer.
  co_return text_plain(doc.dump(1, ' ', false, JsonValue::error_handler_t::replace) + "\n", req);
}

// Checks the parent and the name together, so callers may dereference name_ once this has
// returned. A file reached directly by its capability has no parent and ends here.
DirectoryNodePtr FileNodeHandler::required_parent() const {
  if (!parentnode_ || !name_)
    throw AssertionError("this operation needs the file's parent directory");
  return parentnode_;
}

asio::awaitable<RenderResult> FileNodeHandler::render_PUT(QuarnVeskRequest& req) {
  auto self = shared_from_this();
  std::string t = get_t(req);
  Replace replace = get_replace(req);
  if (t.empty()) co_return co_await replace_or_update(req);
  if (t == "uri") {
    // Replace::no can only fail, since this handler stands for a child that exists. All other
    // values go on as plain true.
    if (replace == Replace::no) throw ExistingChildError("there is already a child by that name");
    DirectoryNodePtr parent = required_parent();
    co_return co_await link_uri(req, parent, *name_, true);
  }
  throw WebError("PUT to a file: bad t=" + t);
}

// A mutable file is changed in place and keeps its capability; an immutable one cannot change, so
// the parent gets a new child under the same name.
asio::awaitable<RenderResult> FileNodeHandler::replace_or_update(QuarnVeskRequest& req) {
  Replace replace = get_replace(req);
  std::optional<int64_t> offset = parse_offset_arg(get_arg(req, "offset"));
  if (replace == Replace::no) throw ExistingChildError("there is already a child by that name");
  if (auto m = std::dynamic_pointer_cast<IMutableFileNode>(node_)) {
    if (m->is_readonly())
      throw WebError("PUT to a mutable file: replace or update requested with read-only cap");
    auto data = std::make_shared<mutable_::MutableFileHandle>(body_stream(req.body_ptr()));
    // No offset and offset=0 differ: without one the body becomes the whole contents, with 0 it is
    // passed to update() as a write starting at the first byte.
    if (!offset) {
      co_await m->overwrite(data);
    } else {
      // Must come before the cast below, which would turn -1 into the largest 64-bit offset.
      if (*offset < 0) throw WebError("PUT to a mutable file: Invalid offset");
      MutableFileVersionPtr version = co_await m->get_best_mutable_version();
      auto writeable = std::dynamic_pointer_cast<IWriteable>(version);
      if (!writeable) throw AssertionError("the best version of a mutable file is not writeable");
      co_await writeable->update(data, static_cast<uint64_t>(*offset));
    }
    co_return text_plain(uri_text(*m), req);
  }
  // Without this check the body, meant as a part of the file, would replace all of it.
  if (offset) throw WebError("PUT to a file: append operation invoked on an immutable cap");
  DirectoryNodePtr parent = required_parent();
  co_return co_await replace_me_with_a_child(req, *client_, parent, *name_, overwrite_of(replace),
                                             body_stream(req.body_ptr()), body_key(req), true);
}

asio::awaitable<RenderResult> FileNodeHandler::render_POST(QuarnVeskRequest& req) {
  auto self = shared_from_this();
  std::string t = get_t(req);
  RenderResult result;
  if (t == "check") {
    result = co_await check(req);
  } else if (t == "upload") {
    result = co_await upload_form(req);
  } else {
    throw WebError("POST to file: bad t=" + t);
  }
  // Reached only after the operation has succeeded, because failures leave by exception. They
  // therefore never get to handle_when_done.
  co_return handle_when_done(req, std::move(result));
}

asio::awaitable<RenderResult> FileNodeHandler::upload_form(QuarnVeskRequest& req) {
  // A mutable file takes the form's file field in place, needs no parent and answers with its
  // unchanged capability. For an immutable file the upload becomes a new child in the parent.
  if (auto m = std::dynamic_pointer_cast<IMutableFileNode>(node_)) {
    co_await m->overwrite(std::make_shared<mutable_::MutableFileHandle>(file_field_stream(req)));
    co_return text_plain(uri_text(*m), req);
  }
  Replace replace = get_replace(req);
  if (replace == Replace::no) throw ExistingChildError("there is already a child by that name");
  DirectoryNodePtr parent = required_parent();
  co_return co_await replace_me_with_a_child(req, *client_, parent, *name_, overwrite_of(replace),
                                             file_field_stream(req), std::nullopt, false);
}

asio::awaitable<RenderResult> FileNodeHandler::check(QuarnVeskRequest& req) {
  co_return co_await check_node(req, client_, node_);
}

asio::awaitable<RenderResult> FileNodeHandler::render_DELETE(QuarnVeskRequest& req) {
  auto self = shared_from_this();
  DirectoryNodePtr parent = required_parent();
  NodePtr removed = co_await parent->delete_(*name_);
  // delete_ may return no node; the answer is then an empty body.
  co_return text_plain(removed ? uri_text(*removed) : std::string(), req);
}

// --- FileNodeDownloadHandler ----------------------------------------------------------------

FileNodeDownloadHandler::FileNodeDownloadHandler(ClientPtr client, std::shared_ptr<IFileNode> node,
                                                 std::optional<std::string> name)
    : FileNodeHandler(std::move(client), std::move(node), nullptr, std::move(name)) {}

asio::awaitable<std::shared_ptr<Resource>> FileNodeDownloadHandler::get_child(std::string_view name,
                                                                              QuarnVeskRequest&) {
  // Each further path segment gives a new handler for the same node with that segment as its name,
  // so after "a/b.txt" the file is served as b.txt. The parent stays null, and operations that go
  // through required_parent fail.
  co_return std::make_shared<FileNodeDownloadHandler>(client_, node_, std::string(name));
}

// --- PlaceHolderNodeHandler -----------------------------------------------------------------

PlaceHolderNodeHandler::PlaceHolderNodeHandler(ClientPtr client, DirectoryNodePtr parentnode,
                                               std::string name)
    : client_(std::move(client)), parentnode_(std::move(parentnode)), name_(std::move(name)) {
  // Checked once here, so the methods below use parentnode_ without asking again.
  if (!parentnode_) throw AssertionError("a missing child needs its parent directory");
  handle_renders(*this, "PlaceHolderNodeHandler",
                 {{"PUT", &PlaceHolderNodeHandler::render_PUT},
                  {"POST", &PlaceHolderNodeHandler::render_POST}});
}

asio::awaitable<RenderResult> PlaceHolderNodeHandler::render_PUT(QuarnVeskRequest& req) {
  auto self = shared_from_this();
  // Refused before anything is written; otherwise a partial body would be stored as the complete
  // file.
  if (req.http.headers.contains("Content-Range"))
    throw WebError("Content-Range in PUT not yet supported", 501);
  std::string t = get_t(req);
  // The name was missing when the path was resolved, but it may have been created since. The
  // overwrite mode is therefore still passed on, and the parent applies it at the time of linking.
  Overwrite overwrite = overwrite_of(get_replace(req));
  if (t.empty())
    co_return co_await replace_me_with_a_child(req, *client_, parentnode_, name_, overwrite,
                                               body_stream(req.body_ptr()), body_key(req), true);
  if (t == "uri") co_return co_await link_uri(req, parentnode_, name_, overwrite);
  throw WebError("PUT to a file: bad t=" + t);
}

asio::awaitable<RenderResult> PlaceHolderNodeHandler::render_POST(QuarnVeskRequest& req) {
  auto self = shared_from_this();
  std::string t = get_t(req);
  if (t != "upload") throw WebError("POST to a file: bad t=" + t);
  // Here replace= is a plain yes or no, with yes as the default, unlike in the PUT above, which
  // goes through get_replace.
  bool replace = boolean_of_arg(get_arg(req, "replace").value_or("true"));
  RenderResult result = co_await replace_me_with_a_child(
      req, *client_, parentnode_, name_, replace, file_field_stream(req), std::nullopt, false);
  co_return handle_when_done(req, std::move(result));
}

// --- FileDownloader -------------------------------------------------------------------------

FileDownloader::FileDownloader(ReadablePtr filenode, std::string filename)
    : filenode_(std::move(filenode)), filename_(std::move(filename)) {}

asio::awaitable<RenderResult> FileDownloader::render(QuarnVeskRequest& req) {
  std::optional<uint64_t> known = filenode_->get_size();
  if (!known) throw AssertionError("a readable version without a size");
  // Signed, because a suffix range longer than the file gives a negative start before clipping.
  int64_t size = static_cast<int64_t>(*known);

  pweb::MimeType type = pweb::mime_for(filename_);
  pweb::Response res;
  res.headers.set("Content-Type", type.type);
  if (type.encoding) res.headers.set("Content-Encoding", *type.encoding);
  if (boolean_of_arg(get_arg(req, "save").value_or("false")))
    res.headers.set("Content-Disposition",
                    "attachment; filename=\"" + disposition_name(filename_) + "\"");
  res.headers.set("Accept-Ranges", "bytes");

  // These values stand for the whole file and remain in force when there is no Range header or
  // when parse_range rejects it.
  int64_t first = 0, length = size;
  if (auto header = req.http.headers.get("Range")) {
    if (auto range = parse_range(*header, size)) {
      // For a parsed range that starts at or past the end, such as "bytes=1200-1300" with size
      // 1000. The body is now a short message, so the type is reset and the file's content
      // encoding removed.
      if (range->first >= size) {
        res.status = 416;
        res.headers.set("Content-Type", "text/plain");
        res.headers.remove("Content-Encoding");
        res.body = Bytes("First beyond end of file");
        co_return res;
      }
      // Clips the range to the file. With size 1000, "bytes=900-2000" becomes "bytes 900-999/1000"
      // with length 100, and "bytes=-1500" becomes "bytes 0-999/1000" with length 1000.
      first = std::max<int64_t>(0, range->first);
      int64_t last = std::min(range->last, size - 1);
      res.status = 206;
      res.headers.set("Content-Range", "bytes " + std::to_string(first) + "-" +
                                           std::to_string(last) + "/" + std::to_string(size));
      length = last - first + 1;
    }
  }
  // No read is started when there are no bytes to send. Content-Length is then written by hand, as
  // no source goes with the response; for a HEAD with a range it is the length of the range.
  if (req.method() == "HEAD" || length == 0) {
    res.headers.set("Content-Length", std::to_string(length));
    co_return res;
  }

  // The read writes into the consumer, the consumer into this stream, and the response takes its
  // body from the same stream.
  auto stream = std::make_shared<pweb::ResponseStream>();
  auto consumer = std::make_shared<StreamConsumer>(stream);
  res.source = stream;
  res.content_length = static_cast<uint64_t>(length);
  // Spawned and not awaited, since awaiting would hold back the response until the whole range had
  // been read. Status and headers are settled by then, so a later read failure can reach the
  // answer only through the stream.
  asio::co_spawn(co_await asio::this_coro::executor,
                 pump(filenode_, consumer, stream, static_cast<uint64_t>(first),
                      static_cast<uint64_t>(length)),
                 asio::detached);
  co_return res;
}

}  // namespace orvanta::web
