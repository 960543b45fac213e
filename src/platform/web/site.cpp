/*
 * Each request goes through handle(), which first takes in the whole body, then fills a
 * SiteRequest from the path, query and form, and then lets serve() walk the tree and turn the
 * render's result into a Response. Small bodies stay in memory, and others are spooled to a
 * descriptor, either in a plain loop or through two alternating buffers when jobs can run off the
 * loop. A streamed answer has its first piece pulled before it is returned, so that an early
 * failure can still become an error page. The server holds the site only weakly, while the site
 * owns the server.
 */
#include "platform/web/site.h"

#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "platform/base/error.h"
#include "platform/clock/clock.h"
#include "platform/web/file_body.h"
#include "platform/web/form.h"

namespace platform::web {

namespace asio = boost::asio;

namespace {

// The most of a spooled body read and written at once.
constexpr size_t kBodyPiece = 1 << 20;
// How many resources may hand a request on to one another.
constexpr int kMaxRenderHops = 32;

// Closes a descriptor unless handed on.
struct FdGuard {
  // A negative value means that nothing is held, and the destructor then does nothing.
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the destructor cannot close a descriptor that now belongs to someone
  // else.
  int release() { return std::exchange(fd, -1); }
};

// write() may take fewer bytes than offered, so the pointer and the remainder advance by what it
// took. A call interrupted by a signal is repeated, and other failures throw with the errno of
// that call.
void write_all(int fd, BytesView data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    throw_errno_if(n < 0, "request body file");
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Fills `out` from the body; fewer bytes only at the body's end.
asio::awaitable<size_t> fill_from(BodyReader& body, std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
    // One read may return less than was asked, so the next goes in right behind it; only a count
    // of 0 means the end.
    const size_t n = co_await body.read_into(out.subspan(got));
    if (n == 0) break;
    got += n;
  }
  co_return got;
}

// Stands in for the hash when there is no watcher, so that the parallel group has two members
// either way.
asio::awaitable<void> no_job() { co_return; }

// Writes a piece to the file, then fills `next` from the body.
asio::awaitable<size_t> write_then_fill(BodyReader& body, int fd, BytesView piece,
                                        std::span<char> next) {
  // The write comes first and blocks the loop until done. `piece` and `next` must be different
  // buffers, because the watcher may still be reading `piece` while `next` is filled.
  write_all(fd, piece);
  co_return co_await fill_from(body, next);
}

// Spools a body through two buffers in turn: while the watcher hashes one
// on a job off the loop, the loop writes it to the file and fills the other
// from the connection. One job per piece, so that a busy machine delays
// each piece by one hand-over at most. The size.
asio::awaitable<uint64_t> spool_overlapped(
    BodyReader& body, int fd, BodyWatcher* watcher,
    const std::function<asio::awaitable<void>(std::function<void()>)>& run_off_loop) {
  auto ex = co_await asio::this_coro::executor;
  std::array<Bytes, 2> buffers{Bytes(kBodyPiece, 0), Bytes(kBodyPiece, 0)};
  // The first buffer is filled alone, as there is nothing to hash or write yet. An empty body
  // gives 0 and skips the loop.
  size_t n = co_await fill_from(body, std::span<char>(buffers[0].data(), kBodyPiece));
  uint64_t size = 0;
  // The xor flips `cur` between 0 and 1. A body of 2.5 MiB takes three passes: the first writes 1
  // MiB and fills 1 MiB, the second writes that and fills 0.5 MiB, the third writes the 0.5 MiB
  // and fills 0, which ends the loop.
  for (size_t cur = 0; n > 0; cur ^= 1) {
    const BytesView piece = buffers[cur].view().substr(0, n);
    const std::span<char> next(buffers[cur ^ 1].data(), kBodyPiece);
    auto hash = watcher ? run_off_loop([watcher, piece] { watcher->update(piece); }) : no_job();
    // Waiting for both is required even if one fails: the job and the write hold views into
    // `buffers`, which live in this coroutine's frame and would be gone if an exception left
    // early.
    auto [order, hash_failure, loop_failure, filled] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(hash), asio::deferred),
            asio::co_spawn(ex, write_then_fill(body, fd, piece, next), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // When both sides failed, the hash's failure is the one thrown.
    for (const std::exception_ptr& failure : {hash_failure, loop_failure})
      if (failure) std::rethrow_exception(failure);
    // `n` is still the length of the piece just written; it must be counted before the next
    // piece's length replaces it.
    size += n;
    n = filled;
  }
  co_return size;
}

Response page(int status, std::string_view brief, std::string_view detail) {
  return Response::with_body(status, "text/html; charset=utf-8",
                             Bytes(error_page(status, brief, detail)));
}

// A source whose first piece was already taken.
class Prefetched final : public BodySource, public FileBody {
 public:
  // An empty `first` records that the source ended at once.
  Prefetched(std::optional<Bytes> first, std::shared_ptr<BodySource> rest)
      : first_(std::move(first)), rest_(std::move(rest)) {}
  asio::awaitable<std::optional<Bytes>> next() override {
    if (!taken_) {
      taken_ = true;
      co_return std::move(first_);
    }
    // Moving out of the optional above leaves it engaged, so this still tells whether there was a
    // first piece. If there was none, the ended source is not asked again.
    if (!first_) co_return std::nullopt;
    co_return co_await rest_->next();
  }
  void stop() override { rest_->stop(); }
  // The rest of a file once the first piece is out.
  std::optional<Range> file_range() const override {
    // No range is offered until the first piece has been taken, since a caller sending straight
    // from the file would otherwise miss the bytes already read.
    auto* file = dynamic_cast<const FileBody*>(rest_.get());
    if (!taken_ || !first_ || !file) return std::nullopt;
    return file->file_range();
  }
  // Counts only bytes of the remaining file; the first piece is not part of them.
  void skip(uint64_t bytes) override {
    if (auto* file = dynamic_cast<FileBody*>(rest_.get())) file->skip(bytes);
  }

 private:
  bool taken_ = false;
  std::optional<Bytes> first_;
  std::shared_ptr<BodySource> rest_;
};

// A strong pointer in the server's handler would form a cycle with the site's own pointer to the
// server. Once locked, `site` keeps the site alive until the answer is ready.
asio::awaitable<Response> serve_on(std::weak_ptr<Site> weak, Request& req) {
  auto site = weak.lock();
  if (!site) co_return Response::empty(503);
  co_return co_await site->handle(req);
}

}  // namespace

// Splitting comes before decoding, so an escaped slash stays inside its segment: "/a//b%2Fc" gives
// "a", "" and "b/c". A lone "/" gives one empty segment.
std::optional<std::vector<std::string>> path_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(percent_decode(path.substr(0, slash)));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

std::shared_ptr<Site> Site::create(std::shared_ptr<Resource> root, clock::Clock& clock,
                                   SiteOptions options) {
  // The site must be owned by a shared_ptr before the server is made, because the handler needs a
  // weak pointer to it. The constructor is private, which rules out make_shared.
  std::shared_ptr<Site> site(new Site(std::move(root), clock, std::move(options)));
  ServerOptions so;
  so.idle_timeout = site->options_.idle_timeout;
  so.header_timeout = site->options_.header_timeout;
  so.body_timeout = site->options_.body_timeout;
  so.max_header_bytes = site->options_.max_header_bytes;
  so.response_headers = site->options_.headers;
  so.on_access = site->options_.access_log;
  so.on_error = site->options_.on_error;
  std::weak_ptr<Site> weak = site;
  site->server_ =
      Server::create([weak](Request& r) { return serve_on(weak, r); }, clock, std::move(so));
  return site;
}

Site::Site(std::shared_ptr<Resource> root, clock::Clock& clock, SiteOptions options)
    : root_(std::move(root)), clock_(clock), options_(std::move(options)) {
  // The default has to be in place before the trial call that follows.
  if (!options_.temp_file_maker) options_.temp_file_maker = anonymous_temp_file_maker();
  ::close(options_.temp_file_maker());
}

asio::awaitable<std::shared_ptr<BodyFile>> Site::read_body(Request& req, BodyWatcher* watcher) {
  // The comparison is strict, so a body of exactly the limit goes to a file. A missing length
  // cannot be bounded beforehand and goes there too.
  if (req.content_length && *req.content_length < options_.memory_body_limit) {
    Bytes all(static_cast<size_t>(*req.content_length), 0);
    all.resize(co_await fill_from(req.body(), std::span<char>(all.data(), all.size())));
    if (watcher) watcher->update(all.view());
    co_return std::make_shared<BodyFile>(std::move(all));
  }
  // Read into one buffer and written from it: a piece is as large as what
  // has arrived, up to the buffer, so a fast client's body goes to the file
  // in few large writes.
  FdGuard fd{options_.temp_file_maker()};
  if (options_.run_off_loop) {
    const uint64_t size =
        co_await spool_overlapped(req.body(), fd.fd, watcher, options_.run_off_loop);
    co_return std::make_shared<BodyFile>(fd.release(), size);
  }
  Bytes buffer(kBodyPiece, 0);
  uint64_t size = 0;
  for (;;) {
    size_t n = co_await req.body().read_into(std::span<char>(buffer.data(), buffer.size()));
    if (n == 0) break;
    BytesView piece = buffer.view().substr(0, n);
    if (watcher) watcher->update(piece);
    write_all(fd.fd, piece);
    size += n;
  }
  // The guard lets go here, or it would close the descriptor that the BodyFile goes on using.
  co_return std::make_shared<BodyFile>(fd.release(), size);
}

asio::awaitable<Response> Site::handle(Request& http) {
  // Keeps the site alive over the waits below, whoever else drops it.
  auto self = shared_from_this();
  std::shared_ptr<BodyWatcher> watcher = options_.watch_body ? options_.watch_body(http) : nullptr;
  // This is outside the try below: a failure to read or spool the body goes to the caller, not to
  // failure_response().
  std::shared_ptr<BodyFile> body = co_await read_body(http, watcher.get());
  SiteRequest req(http, std::move(body), clock_.now());
  req.body_watcher = std::move(watcher);
  req.path = std::string(http.path());
  auto segments = path_segments(req.path);
  if (!segments) co_return page(400, "Bad Request", "The path does not begin with '/'.");
  req.postpath = std::move(*segments);
  req.args = parse_query(http.query());
  if (http.method == "POST") {
    auto type = http.headers.get("Content-Type");
    if (type && is_form_content_type(*type)) {
      // Only a FormError becomes a 400; another exception from the parser leaves handle().
      try {
        req.fields = parse_form_body(req.body(), *type);
      } catch (const FormError& e) {
        co_return page(400, "Bad Request", e.message());
      }
    }
  }
  try {
    co_return co_await serve(req);
  } catch (...) {
    co_return failure_response(req, std::current_exception());
  }
}

asio::awaitable<Response> Site::serve(SiteRequest& req) {
  std::shared_ptr<Resource> r = root_;
  // A leaf stops the walk and finds the rest of the path in `postpath`. With a leaf at "echo",
  // "/echo/a/b" ends with prepath {echo} and postpath {a, b}.
  while (!req.postpath.empty() && !r->is_leaf()) {
    std::string name = std::move(req.postpath.front());
    req.postpath.erase(req.postpath.begin());
    req.prepath.push_back(name);
    std::shared_ptr<Resource> child = r->static_child(name);
    // Fixed children win over looked-up ones, and get_child() sees the request with this segment
    // already moved to `prepath`.
    if (!child) child = co_await r->get_child(name, req);
    r = child ? child : not_found_resource();
  }
  RenderResult result = co_await r->render(req);
  for (int hop = 0;; ++hop) {
    if (auto* next = std::get_if<std::shared_ptr<Resource>>(&result)) {
      // Hops 0 to 31 render the next resource, and a 33rd hand-over throws. A null resource throws
      // at once.
      if (hop == kMaxRenderHops || !*next)
        throw RuntimeError("a render handed the request on to no resource or too many");
      // `next` points into `result`, which the assignment below overwrites, so a copy keeps the
      // resource alive while it renders.
      std::shared_ptr<Resource> hold = *next;
      result = co_await hold->render(req);
      continue;
    }
    break;
  }
  // Takes the alternatives by reference and moves their contents out, so `result` is spent after
  // the visit.
  struct Visitor {
    SiteRequest& req;
    Response operator()(std::monostate) const { return Response::empty(req.status); }
    Response operator()(std::string& text) const {
      if (!req.response_headers.contains("Content-Type"))
        req.set_header("Content-Type", "text/plain; charset=utf-8");
      return Response::text(req.status, std::move(text));
    }
    Response operator()(Bytes& bytes) const {
      if (!req.response_headers.contains("Content-Type"))
        req.set_header("Content-Type", "application/octet-stream");
      Response r = Response::empty(req.status);
      r.body = std::move(bytes);
      return r;
    }
    Response operator()(Redirect& to) const {
      // A redirect status the render chose, such as 301, is kept; a status of 200 becomes 302.
      int status = req.status >= 300 && req.status < 400 ? req.status : 302;
      req.set_header("Location", to.url);
      std::string link = html_escape(to.url);
      return Response::with_body(status, "text/html; charset=utf-8",
                                 Bytes("<!DOCTYPE html>\n<html><body><a href=\"" + link + "\">" +
                                       link + "</a></body></html>\n"));
    }
    // The loop above leaves no resource in `result`; the overload is there because std::visit
    // needs one for each alternative.
    Response operator()(std::shared_ptr<Resource>&) const { return Response::empty(500); }
    Response operator()(Response& res) const { return std::move(res); }
    // Thrown on, so that a failure returned as a value reaches handle()'s catch like a thrown one.
    Response operator()(std::exception_ptr& failure) const { std::rethrow_exception(failure); }
  };
  // The visit runs before finish(), so headers it sets on the request, such as Location, are
  // merged too.
  Response res = finish(req, std::visit(Visitor{req}, result));
  // These answers carry no body, so their source is never asked for a piece.
  if (res.source && req.method() != "HEAD" && res.status >= 200 && res.status != 204 &&
      res.status != 304) {
    // The header waits for the body's first piece, so that a source that
    // fails before it gives an error answer rather than a cut one.
    std::shared_ptr<BodySource> source = res.source;
    req.http.on_cancel([source] { source->stop(); });
    std::optional<Bytes> first;
    try {
      first = co_await source->next();
    } catch (...) {
      source->stop();
      throw;
    }
    res.source = std::make_shared<Prefetched>(std::move(first), std::move(source));
  }
  co_return res;
}

// Headers already on the response win over those set on the request.
Response Site::finish(SiteRequest& req, Response res) {
  for (const auto& [name, value] : req.response_headers)
    if (!res.headers.contains(name)) res.headers.add(name, value);
  return res;
}

Response Site::failure_response(SiteRequest& req, std::exception_ptr failure) {
  if (options_.on_failure) {
    try {
      return options_.on_failure(req, failure);
    } catch (...) {
      // A handler that throws replaces the failure with its own, which then goes to on_error and
      // the plain 500 page. When the handler returns an answer, on_error is not called.
      failure = std::current_exception();
    }
  }
  if (options_.on_error) options_.on_error("request", failure);
  return page(500, "Internal Server Error", "The server failed to answer this request.");
}

}  // namespace platform::web
