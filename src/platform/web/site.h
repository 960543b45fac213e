// A web site: a resource tree served over the HTTP server, with the body
// of each request held whole before its resource runs.
//
//   SiteOptions o;
//   o.headers.add("X-Frame-Options", "DENY");
//   o.temp_file_maker = anonymous_temp_file_maker(node_dir / "tmp");
//   auto site = Site::create(root, clock, std::move(o));
//   auto listener = Listener::listen(ex, "tcp:0:interface=127.0.0.1", site);
//
// A body declared shorter than `memory_body_limit` is held in memory; a
// longer one, or one of unknown length (chunked), goes to a new file from
// the temporary-file maker, written in bounded pieces as it arrives (a
// watcher may see each piece on its way, off the loop while the next
// piece arrives). The
// query becomes `args`; a POST with a form content type is parsed into
// `fields` (a broken form is answered 400). Then the tree is walked and the
// resource renders (see resource.h). Failures of lookups and renders go to
// the error handler.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "platform/web/http.h"
#include "platform/web/resource.h"
#include "platform/web/server.h"
#include "platform/web/spool.h"

namespace platform::clock {
class Clock;
}

namespace platform::web {

struct SiteOptions {
  // Set on every response, the server's own answers included.
  Headers headers;
  // Called once at construction (the file is closed at once), so that a
  // broken directory fails the start rather than the first large upload.
  // The system's temporary directory when not set.
  TempFileMaker temp_file_maker;
  uint64_t memory_body_limit = 1048576;
  // Chooses, for each request before its body is read, what watches that
  // body (null: nothing). The watcher sees every piece in order as it is
  // read, and is kept on the request (SiteRequest::body_watcher) for its
  // resource; a body that is not read to its end fails the request.
  std::function<std::shared_ptr<BodyWatcher>(const Request&)> watch_body;
  // Runs a job off the loop and resumes on it. When set, the watcher of a
  // body spooled to a file sees its pieces on such jobs (one at a time, in
  // order) while the loop writes them and receives the next; when not, it
  // sees them on the loop.
  std::function<boost::asio::awaitable<void>(std::function<void()>)> run_off_loop;
  size_t max_header_bytes = 16384;
  // The answer to a failed lookup or render; the site's 500 page when not
  // set (the failure then goes to on_error).
  std::function<Response(SiteRequest&, std::exception_ptr)> on_failure;
  // After each answer.
  std::function<void(const AccessRecord&)> access_log;
  // Told about failures nobody else sees.
  std::function<void(std::string_view what, std::exception_ptr failure)> on_error;
  double idle_timeout = 60;
  double header_timeout = 30;
  double body_timeout = 60;
};

class Site : public std::enable_shared_from_this<Site> {
 public:
  // OSError when the temporary-file maker fails.
  static std::shared_ptr<Site> create(std::shared_ptr<Resource> root, clock::Clock& clock,
                                      SiteOptions options = {});

  Resource& root() { return *root_; }
  // The HTTP server that hands this site its requests.
  const std::shared_ptr<Server>& server() const { return server_; }
  clock::Clock& clock() { return clock_; }

  // Serves one request (what the server calls).
  boost::asio::awaitable<Response> handle(Request& req);

 private:
  Site(std::shared_ptr<Resource> root, clock::Clock& clock, SiteOptions options);
  boost::asio::awaitable<std::shared_ptr<BodyFile>> read_body(Request& req, BodyWatcher* watcher);
  boost::asio::awaitable<Response> serve(SiteRequest& req);
  Response finish(SiteRequest& req, Response res);
  Response failure_response(SiteRequest& req, std::exception_ptr failure);

  std::shared_ptr<Resource> root_;
  clock::Clock& clock_;
  SiteOptions options_;
  std::shared_ptr<Server> server_;
};

// The target's path split into segments after its leading '/', each
// percent-decoded once (a broken escape stays as written); nullopt when the
// path does not begin with '/'.
std::optional<std::vector<std::string>> path_segments(std::string_view path);

}  // namespace platform::web
