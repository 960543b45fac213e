// The informational pages of the gateway against the same gateway serving
// the same bytes as a static file, in one run on loopback, driven by wrk:
// - the welcome JSON with 100 known servers;
// - /status?t=json and the /status page with a full history;
// - an OpenMetrics scrape of /statistics.
// Reports requests per second and the ratio to the static file (goal: at
// least 0.5x), the longest stall of the event loop while the pages were
// asked for (goal: none over 20 ms), and the growth of the process's
// resident memory over the run (goal: under 16 MiB).
//
// The server's loop runs on a thread of its own pinned to the idlest CPU;
// wrk runs as a child on the next idlest.
// Usage: web_pages_bench [rounds] (3 by default; each one's best counts).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_loop.h"
#include "bench_util.h"
#include "orvanta/connection_status.h"
#include "orvanta/history.h"
#include "orvanta/immutable/downloader/status.h"
#include "orvanta/immutable/upload_status.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/mutable/retrieve.h"
#include "orvanta/mutable/servermap.h"
#include "orvanta/stats.h"
#include "orvanta/testing/grid.h"
#include "orvanta/util/base32.h"
#include "orvanta/web/status.h"
#include "orvanta/web/webish.h"
#include "orvanta/web/welcome.h"
#include "platform/base/allocator.h"
#include "platform/clock/clock.h"
#include "platform/web/site.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace orvanta;

// Must be at least 8, because fill_history indexes servers[0] to servers[7], and at most 256,
// because BenchServer builds its id from the number cast to one char.
constexpr int kServers = 100;

class BenchServer : public orvanta::testing::ConnectedServer {
 public:
  explicit BenchServer(int i)
      : id_("v0-" + to_text(util::b2a(Bytes(std::string(31, static_cast<char>(i)) + "x")))),
        status_(std::make_shared<ConnectionStatus>(
            true, "Connected to tcp:127.0.0.1:" + std::to_string(10000 + i) + " via tcp",
            std::map<std::string, std::string>{}, 1700000000.0, 1700000001.0)),
        version_(orvanta::testing::with_protocol_field(
            platform::cbor::Value::map(), "available-space"_b, platform::cbor::Value(1000000000))),
        server_version_(ServerVersion::from(version_)) {}
  // Offset 3 skips the "v0-" prefix, so the short names come from the encoded part, which differs
  // between servers.
  std::string get_nickname() const override { return "storage <" + id_.substr(3, 4) + ">"; }
  std::string get_name() const override { return id_.substr(3, 8); }
  std::string get_longname() const override { return id_; }
  // These records have no storage behind them, so they suit only code that describes servers and
  // does not dereference this result.
  StorageServerPtr get_storage_server() const override { return nullptr; }
  ServerId get_serverid() const override { return ServerId(Bytes(id_)); }
  Bytes get_permutation_seed() const override { return Bytes(id_); }
  Bytes get_lease_seed() const override { return Bytes(id_); }
  Bytes get_foolscap_write_enabler_seed() const override { return Bytes(id_); }
  Bytes get_tubid() const override { return Bytes(id_); }
  std::optional<VersionMessage> get_version() const override { return version_; }
  // Decoded once, as the broker's records do when a version arrives.
  ServerVersion get_server_version() const override { return server_version_; }
  ConnectionStatusPtr get_connection_status() const override { return status_; }

 private:
  std::string id_;
  ConnectionStatusPtr status_;
  // Must stay declared before server_version_: members are initialised in declaration order, and
  // the constructor derives server_version_ from this one.
  VersionMessage version_;
  ServerVersion server_version_;
};

class BenchBroker : public IStorageBroker {
 public:
  // Ignores the storage index and the flag: every lookup gives the whole list in insertion order,
  // without permuting it.
  std::vector<ServerPtr> get_servers_for_psi(const StorageIndex&, bool) const override {
    return servers;
  }
  std::vector<ServerPtr> get_connected_servers() const override { return servers; }
  std::vector<ServerPtr> get_known_servers() const override { return servers; }
  std::set<ServerId> get_all_serverids() const override {
    std::set<ServerId> ids;
    for (const auto& s : servers) ids.insert(s->get_serverid());
    return ids;
  }
  std::optional<std::string> get_nickname_for_serverid(const ServerId&) const override {
    return std::nullopt;
  }
  // Filled by main before the loop's thread starts. No lock guards it, so it must not change once
  // pages are being served.
  std::vector<ServerPtr> servers;
};

// A history with every list at its bound.
void fill_history(History& h, const std::vector<ServerPtr>& servers) {
  const StorageIndex si(Bytes(16, 's'));
  for (size_t i = 0; i < History::MAX_UPLOAD_STATUSES; ++i) {
    auto u = std::make_shared<immutable::UploadStatus>(1700000000.0 + i);
    u->set_storage_index(si);
    u->set_size(1000000);
    // Even entries stay active and odd ones do not, so the status pages meet both states.
    u->set_active(i % 2 == 0);
    h.add_upload(u);
  }
  for (size_t i = 0; i < History::MAX_DOWNLOAD_STATUSES; ++i) {
    auto d = immutable::downloader::DownloadStatus::create(si, 1000000);
    auto r = d->add_read_event(0, 1000000, 1700000000.0 + i);
    // Eight blocks of 131072 bytes make 1048576, enough to cover the 1000000-byte read. Each goes
    // to a different server and finishes half a second after it was sent, before the read itself
    // ends at one second.
    for (int s = 0; s < 8; ++s)
      d->add_block_request(servers[s], ShareNum(s), 0, 131072, 1700000000.0 + i)
          .finished(131072, 1700000000.5 + i);
    r.update(1000000, 0.01, 0);
    r.finished(1700000001.0 + i);
    h.add_download(d);
  }
  for (size_t i = 0; i < History::MAX_MAPUPDATE_STATUSES; ++i) {
    auto m = std::make_shared<mutable_::UpdateStatus>(1700000000.0 + i);
    m->set_mode("MODE_READ");
    m->set_active(false);
    h.notify_mapupdate(m);
  }
  for (size_t i = 0; i < History::MAX_PUBLISH_STATUSES; ++i) {
    auto p = std::make_shared<mutable_::PublishStatus>(1700000000.0 + i);
    p->set_size(1000);
    p->set_active(false);
    h.notify_publish(p, 1000);
  }
  for (size_t i = 0; i < History::MAX_RETRIEVE_STATUSES; ++i) {
    auto r = std::make_shared<mutable_::RetrieveStatus>(1700000000.0 + i);
    r->set_active(false);
    h.notify_retrieve(r);
  }
}

// The body of a GET, through curl.
std::string fetch(const std::string& url) {
  // The single quotes keep the shell from treating the ? in a page's query as a pattern, so the
  // url itself must not contain a single quote.
  std::string command = "curl -s '" + url + "'";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  // A curl that cannot be started gives an empty string, which the caller cannot tell from an
  // empty body.
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The longest lateness of a 1 ms timer on the loop while it runs.
asio::awaitable<void> watch_stalls(std::atomic<bool>& stop, std::atomic<long>& worst_us) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop) {
    // Each deadline is taken afresh from the current time, so one long stall is not carried over
    // into the lateness of later rounds.
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    long late = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - due)
                                      .count());
    // The comparison and the store are separate steps, which is enough because this coroutine is
    // the only writer and main only reads.
    if (late > worst_us) worst_us = late;
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::tune_allocator();  // as the node does
  // atoi gives 0 for text that is not a number, and max raises that and negative values to one
  // round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  fs::path dir = fs::temp_directory_path() / ("web_pages_bench." + std::to_string(::getpid()));
  fs::create_directories(dir / "public_html");

  asio::io_context io;
  // Keeps io.run() from returning when the loop has nothing queued, as may be the case just after
  // its thread starts.
  auto work = asio::make_work_guard(io);
  platform::clock::RealClock clock(io.get_executor());
  web::WebishOptions options;
  // Port 0 lets the system pick a free port, so the URL can be read only after the service has
  // started.
  options.webport = "tcp:0:interface=127.0.0.1";
  options.staticdir = dir / "public_html";
  auto ws = web::WebishServer::create(clock, {}, options);

  auto broker = std::make_shared<BenchBroker>();
  for (int i = 0; i < kServers; ++i) broker->servers.push_back(std::make_shared<BenchServer>(i));
  auto history = std::make_shared<History>();
  fill_history(*history, broker->servers);
  auto stats = std::make_shared<StatsProvider>(clock);
  for (int i = 0; i < 50; ++i)
    stats->count("counter.n" + std::to_string(i) + ".99_9_percentile", i);
  web::WelcomeSource source;
  source.nickname = "bench";
  source.storage_broker = broker;
  source.stats_provider = stats;
  auto welcome = std::make_shared<web::MultiFormatResource>("t");
  // The lambda refers to main's source and returns a copy at each call, so source must live until
  // the loop's thread is joined. The resource's "t" is the query argument that picks the format,
  // as in welcome?t=json.
  welcome->add_format("json", web::render_welcome_json([&source] { return source; }));
  ws->root()->put_child("welcome", welcome);
  ws->root()->put_child("status", web::make_status(history));
  ws->root()->put_child("statistics", web::make_statistics(stats));

  const auto [server_cpu, client_cpu] = bench::server_and_client_cpus();
  std::thread loop = bench::pinned_thread(server_cpu, [&] { io.run(); });
  bench::on_loop(io, [&] {
    ws->start_service();
    return 0;
  });
  // Paths such as status and static/page0 are appended directly, so this relies on the URL ending
  // in a slash.
  const std::string base = ws->getURL();

  struct Page {
    const char* name;
    std::string path;
  };
  // The position in this list names the static twin: the body of pages[2] is saved as page2 and
  // later requested as static/page2.
  const std::vector<Page> pages = {
      {"welcome JSON, 100 servers", "welcome?t=json"},
      {"status JSON, full history", "status?t=json"},
      {"status page, full history", "status"},
      {"OpenMetrics scrape", "statistics?t=openmetrics"},
  };
  // The same bytes as static files.
  for (size_t i = 0; i < pages.size(); ++i)
    std::ofstream(dir / "public_html" / ("page" + std::to_string(i)))
        << fetch(base + pages[i].path);

  // Taken after each page has been fetched once, so memory allocated by those first renderings
  // belongs to the baseline and not to the growth.
  const long rss_before = bench::status_kb("VmRSS");
  std::atomic<bool> stop{false};
  std::atomic<long> worst_us{0};
  // Started after the snapshots are taken, so those fetches do not count. It keeps running while
  // wrk reads the static files, so a stall there counts as well.
  asio::co_spawn(io, watch_stalls(stop, worst_us), asio::detached);
  std::printf("load average before: %s; server on CPU %d, wrk on CPU %d\n",
              bench::load_average().c_str(), server_cpu, client_cpu);
  // With the default 3 rounds, four pages, two sides and two seconds each come to about 48 seconds
  // of load.
  for (size_t i = 0; i < pages.size(); ++i) {
    // 16 connections for two seconds each, page and file in turn.
    bench::WrkPair p = bench::wrk_pair(
        base + pages[i].path, base + "static/page" + std::to_string(i), 16, 2, rounds, client_cpu);
    std::printf(
        "%s, best of %d: %.0f req/s, as a static file %.0f req/s, ratio %.2fx (rounds %.2f to "
        "%.2f) (goal >= 0.50x): %s\n",
        pages[i].name, rounds, p.ours.requests_per_second, p.theirs.requests_per_second, p.ratio(),
        p.worst_ratio, p.best_ratio, bench::verdict(p.ratio(), 0.5, true));
  }
  std::printf("load average after: %s\n", bench::load_average().c_str());
  // The watcher sees this at its next wake-up, normally about a millisecond later.
  stop = true;
  // A single sample at the end: memory taken and given back during the run does not show.
  const long rss_after = bench::status_kb("VmRSS");
  const double stall_ms = static_cast<double>(worst_us.load()) / 1000;
  const double growth_mib = static_cast<double>(rss_after - rss_before) / 1024;
  std::printf("longest event-loop stall: %.1f ms (goal <= 20 ms): %s\n", stall_ms,
              bench::verdict(stall_ms, 20));
  std::printf("RSS growth: %.1f MiB (goal < 16 MiB): %s\n", growth_mib,
              bench::verdict(growth_mib, 16));

  // The stop is a coroutine that has to run on the loop, so this only launches it and does not
  // wait for it to finish.
  bench::on_loop(io, [&] {
    asio::co_spawn(io, ws->stop_service(), asio::detached);
    return 0;
  });
  // Leaves the detached stop time to run while the loop is still turning.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  work.reset();
  // Dropping the guard alone would let run() return only once no work is left; stop() ends it even
  // with operations pending, so the join cannot hang on them.
  io.stop();
  loop.join();
  // Comes after the join, so the server is no longer running when its static directory disappears.
  fs::remove_all(dir);
  return 0;
}
