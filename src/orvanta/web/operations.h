// Slow operations under handles the client chooses, and the result
// resources of directory traversals.
//
//   auto table = OphandleTable::create(clock);
//   root->put_child("operations", table);
//   table->service()->set_service_parent(gateway);
//   // POST <dir>?t=start-manifest&ophandle=h
//   table->add_monitor(req, monitor, std::make_shared<ManifestResults>(monitor));
//   co_return Redirect{table->redirect_to(req)};   // then GET /operations/h
//
// A handle lives until its timer fires: `retain-for` seconds when given;
// else, once its operation finishes, the longer of four days and the
// operation's run time; each fetch of a finished operation without
// `retain-for` renews it for one day.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "orvanta/monitor.h"
#include "orvanta/web/check_results.h"
#include "orvanta/web/common.h"
#include "platform/clock/clock.h"
#include "platform/service/service.h"

namespace orvanta {
class Client;
}

namespace orvanta::web {

class OphandleTable : public Resource {
 public:
  static constexpr double UNCOLLECTED_HANDLE_LIFETIME = 4 * 24 * 60 * 60;
  static constexpr double COLLECTED_HANDLE_LIFETIME = 24 * 60 * 60;

  static std::shared_ptr<OphandleTable> create(platform::clock::Clock& clock);

  // The service "operations": stopping it cancels every timer and forgets
  // every handle.
  const std::shared_ptr<platform::service::Service>& service() const { return service_; }

  // Registers `monitor` and `results` under the request's `ophandle`,
  // replacing an older entry of that handle.
  void add_monitor(const QuarnVeskRequest& req, std::shared_ptr<Monitor> monitor,
                   std::shared_ptr<Resource> results);
  // The absolute URL of the request's handle, with its `output` kept.
  std::string redirect_to(const QuarnVeskRequest& req) const;

  boost::asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                              QuarnVeskRequest& req) override;

  bool has_handle(const std::string& handle) const { return handles_.contains(handle); }
  void stop();

 private:
  explicit OphandleTable(platform::clock::Clock& clock) : clock_(clock) {}

  struct Entry {
    std::shared_ptr<Monitor> monitor;
    std::shared_ptr<Resource> results;
    double added = 0;
  };

  std::shared_ptr<Resource> fetch(const std::string& handle, QuarnVeskRequest& req);
  void operation_complete(const std::string& handle, const std::shared_ptr<Monitor>& monitor);
  void set_timer(const std::string& handle, double seconds);
  void release(const std::string& handle);

  platform::clock::Clock& clock_;
  std::shared_ptr<platform::service::Service> service_;
  std::map<std::string, Entry> handles_;
  std::map<std::string, platform::clock::DelayedCall> timers_;
};

// The table the client node's gateway mounts; RuntimeError when it has none.
std::shared_ptr<OphandleTable> ophandle_table(const Client& client);

// The manifest of a running or finished traversal: `output` "html" (the
// default), "text" or "json".
class ManifestResults : public MultiFormatResource {
 public:
  explicit ManifestResults(std::shared_ptr<Monitor> monitor);

 private:
  std::shared_ptr<Monitor> monitor_;
};

// The total size below a directory: `output` "html" or "text" (the same
// text) or "json".
class DeepSizeResults : public MultiFormatResource {
 public:
  explicit DeepSizeResults(std::shared_ptr<Monitor> monitor);

 private:
  std::shared_ptr<Monitor> monitor_;
};

// The deep statistics as JSON, whatever the arguments.
class DeepStatsResults : public Resource {
 public:
  explicit DeepStatsResults(std::shared_ptr<Monitor> monitor) : monitor_(std::move(monitor)) {}
  boost::asio::awaitable<RenderResult> render(QuarnVeskRequest& req) override;

 private:
  std::shared_ptr<Monitor> monitor_;
};

// POST t=stream-manifest on a directory: one JSON line per node as the walk
// reaches it, then the statistics line. A client that goes away cancels the
// walk.
Response stream_manifest(DirectoryNodePtr dir, boost::asio::any_io_executor ex);
// POST t=stream-deep-check: the same lines, each with the node's check (or,
// with `repair`, check-and-repair) result, written once that node is done.
Response stream_deep_check(DirectoryNodePtr dir, CheckFlags flags, boost::asio::any_io_executor ex);

}  // namespace orvanta::web
