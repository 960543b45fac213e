#include "orvanta/scripts/run_command.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/core/demangle.hpp>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <ostream>
#include <typeinfo>

#include "orvanta/client.h"
#include "orvanta/introducer/introducer_node.h"
#include "orvanta/listeners.h"
#include "orvanta/node.h"
#include "orvanta/node_config.h"
#include "orvanta/scripts/run_options.h"
#include "orvanta/storage/crawler.h"
#include "orvanta/storage_broker.h"
#include "orvanta/util/configutil.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/pid.h"
#include "platform/clock/clock.h"
#include "platform/service/application_runner.h"
#include "platform/structlog/loop_log.h"

namespace orvanta::scripts {

namespace asio = boost::asio;
using platform::options::ExitRequest;
using platform::service::ApplicationRunner;
using platform::service::Service;

namespace {

constexpr const char* kServiceName = "DaemonizeQuarnNode";

// The application runner's command line.
class RunnerOptions : public platform::options::Options {
 public:
  RunnerOptions() {
    add_flag("nodaemon", 'n', "Run in the foreground (the only way this runner runs).");
    add_option("rundir", 'd', ".", "Change to this directory before running.");
    add_option("pidfile", 0, "",
               "Keep this process's id in this file while running (empty: no such file).");
    add_subcommand(
        kServiceName, [] { return std::make_unique<platform::options::Options>(); }, "node");
  }
  std::string synopsis() const override {
    return "Usage: " + runner_name() + " [options] " + kServiceName;
  }
  void post_options() override {
    if (!subcommand()) throw platform::options::UsageError("no service name given");
  }
};

// ---------------------------------------------------------------------------
// Making the node

using NodePtr = std::shared_ptr<Service>;
// Makes a node from its directory; `stop` ends the run (the exit trigger
// of a client calls it).
using NodeMaker = std::function<asio::awaitable<NodePtr>(
    std::string basedir, platform::clock::Clock& clock, std::function<void()> stop)>;

asio::awaitable<NodePtr> make_client(std::string basedir, platform::clock::Clock& clock,
                                     std::function<void()> stop) {
  std::shared_ptr<Client> client =
      co_await orvanta::create_client(std::move(basedir), clock, std::move(stop));
  co_return client;
}

asio::awaitable<NodePtr> make_introducer(std::string basedir, platform::clock::Clock& clock,
                                         std::function<void()>) {
  std::shared_ptr<introducer::IntroducerNode> node =
      co_await introducer::create_introducer(std::move(basedir), clock);
  co_return node;
}

// The node factories by node type.
const std::map<std::string, NodeMaker>& node_makers() {
  static const std::map<std::string, NodeMaker> makers = {
      {"client", make_client},
      {"introducer", make_introducer},
  };
  return makers;
}

}  // namespace

std::string failure_report(std::exception_ptr failure, const std::string& basedir) {
  std::string traceback;
  try {
    std::rethrow_exception(failure);
  } catch (const util::UnknownConfigError& e) {
    return "\nConfiguration error:\n" + e.message() + "\n\n";
  } catch (const PortAssignmentRequired&) {
    return "\ntub.port cannot be 0: you must choose.\n\n";
  } catch (const PrivacyError& e) {
    return "\n" + e.message() + "\n\n";
  } catch (const storage::MigratePickleFileError& e) {
    return "Error\nAt least one 'pickle' format file exists.\nThe file is " + e.path() +
           "\nYou must either delete the pickle-format files or migrate them using the "
           "command:\n    quarn admin migrate-crawler --basedir " +
           basedir + "\n\n";
  } catch (const MissingPlugin& e) {
    return "Missing Plugin\nThe configuration requests a plugin:\n\n    " + e.name() +
           "\n\n...which cannot be found.\nThis typically means that some software hasn't been "
           "installed or the plugin couldn't be instantiated.\n\n";
  } catch (const platform::Error& e) {
    traceback = e.type_name() + ": " + e.message() + "\n";
  } catch (const std::exception& e) {
    traceback = boost::core::demangle(typeid(e).name()) + ": " + e.what() + "\n";
  } catch (...) {
    traceback = "an exception of unknown type\n";
  }
  return "\nUnknown error, here's the traceback:\n" + traceback;
}

namespace {

// The runner's top service: once the loop runs, makes the node of its type
// and attaches it to the application, then stops the application when
// standard input closes (unless allowed) or when the node fails.
class DaemonizeTheRealService : public Service {
 public:
  DaemonizeTheRealService(std::string nodetype, std::string basedir, bool allow_stdin_close,
                          ApplicationRunner& runner, platform::clock::Clock& clock,
                          std::ostream& err, int stdin_fd)
      : clock_(clock),
        nodetype_(std::move(nodetype)),
        basedir_(std::move(basedir)),
        allow_stdin_close_(allow_stdin_close),
        runner_(&runner),
        err_(&err),
        stdin_fd_(stdin_fd) {}

  void start_service() override {
    Service::start_service();
    auto self = std::static_pointer_cast<DaemonizeTheRealService>(shared_from_this());
    asio::co_spawn(runner_->get_executor(), start_node(self), util::log_unhandled);
  }

  asio::awaitable<void> stop_service() override {
    if (watch_) watch_->cancel();
    // A node still being made when the runner goes is dropped unattached.
    runner_ = nullptr;
    co_await Service::stop_service();
  }

  bool failed() const { return failed_; }

 private:
  static asio::awaitable<void> start_node(std::shared_ptr<DaemonizeTheRealService> self) {
    try {
      auto maker = node_makers().find(self->nodetype_);
      if (maker == node_makers().end()) throw ValueError("unknown nodetype " + self->nodetype_);
      std::function<void()> stop = [self] {
        if (self->runner_) self->runner_->stop();
      };
      // Named before co_await: this compiler may destroy temporaries of a
      // co_await expression twice.
      asio::awaitable<NodePtr> making =
          maker->second(self->basedir_, self->clock_, std::move(stop));
      NodePtr node = co_await std::move(making);
      if (!self->runner_ || self->runner_->stopping()) co_return;
      node->set_service_parent(self->runner_->application());
      if (!self->allow_stdin_close_) {
        ApplicationRunner* runner = self->runner_;
        std::function<void()> stop = [runner] { runner->stop(); };
        self->watch_ = on_stdin_close(runner->get_executor(), std::move(stop), self->stdin_fd_);
      }
    } catch (...) {
      if (!self->runner_) co_return;
      self->failed_ = true;
      *self->err_ << failure_report(std::current_exception(), self->basedir_);
      self->err_->flush();
      self->runner_->stop();
    }
  }

  platform::clock::Clock& clock_;
  std::string nodetype_;
  std::string basedir_;
  bool allow_stdin_close_;
  ApplicationRunner* runner_;
  std::ostream* err_;
  int stdin_fd_;
  std::shared_ptr<StdinWatch> watch_;
  bool failed_ = false;
};

// The service maker handed to the runner under the service name.
struct DaemonizeQuarnNodePlugin {
  std::string nodetype;
  std::string basedir;
  bool allow_stdin_close;

  std::shared_ptr<DaemonizeTheRealService> make_service(platform::options::Options& so,
                                                        ApplicationRunner& runner,
                                                        platform::clock::Clock& clock,
                                                        std::ostream& err, int stdin_fd) const {
    so.set_flag("allow-stdin-close", allow_stdin_close);
    return std::make_shared<DaemonizeTheRealService>(nodetype, basedir, allow_stdin_close, runner,
                                                     clock, err, stdin_fd);
  }
};

// ---------------------------------------------------------------------------
// Watching standard input

class StdinWatchImpl : public StdinWatch, public std::enable_shared_from_this<StdinWatchImpl> {
 public:
  StdinWatchImpl(asio::any_io_executor ex, std::function<void()> fn)
      : ex_(ex), stream_(ex), fn_(std::move(fn)) {}
  ~StdinWatchImpl() override { release(); }

  void start(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    boost::system::error_code ec;
    if (copy >= 0) {
      saved_flags_ = ::fcntl(copy, F_GETFL);
      stream_.assign(copy, ec);
      if (ec) ::close(copy);
    }
    if (copy < 0 || ec) {
      // Nothing to read from: closed already.
      asio::post(ex_, [self = shared_from_this()] { self->closed(); });
      return;
    }
    read_more();
  }

  void cancel() override {
    done_ = true;
    fn_ = nullptr;
    release();
  }

 private:
  void read_more() {
    stream_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](
                                                    const boost::system::error_code& ec, size_t) {
      if (self->done_) return;
      if (ec) {
        self->closed();
      } else {
        self->read_more();
      }
    });
  }

  void closed() {
    if (done_) return;
    done_ = true;
    release();
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

  // Gives the shared open file its flags back (the watch made it
  // non-blocking) and closes this watch's descriptor.
  void release() {
    if (!stream_.is_open()) return;
    if (saved_flags_ >= 0) ::fcntl(stream_.native_handle(), F_SETFL, saved_flags_);
    boost::system::error_code ignored;
    stream_.close(ignored);
  }

  asio::any_io_executor ex_;
  asio::posix::stream_descriptor stream_;
  std::function<void()> fn_;
  int saved_flags_ = -1;
  bool done_ = false;
  std::array<char, 4096> buf_;
};

// Asks the runner to stop on SIGINT or SIGTERM, until destroyed. A signal
// caught just before the destruction has its handler queued already, and
// the runner may be gone when it runs: the handler checks that this watch
// is still there.
class StopOnSignal {
 public:
  explicit StopOnSignal(ApplicationRunner& runner)
      : signals_(std::make_unique<asio::signal_set>(runner.get_executor(), SIGINT, SIGTERM)) {
    signals_->async_wait(
        [&runner, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& ec, int) {
          if (!ec && alive.lock()) runner.stop();
        });
  }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<asio::signal_set> signals_;
};

// Keeps objects until the event loop itself goes: work that a finished run
// leaves on the loop (a provider still talking to Tor or I2P when the node
// stopped, say) runs to its end and may still use them.
class KeptUntilLoopEnds : public asio::execution_context::service {
 public:
  using key_type = KeptUntilLoopEnds;
  static inline asio::execution_context::id id;
  explicit KeptUntilLoopEnds(asio::execution_context& context) : service(context) {}
  void keep(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }

 private:
  void shutdown() override {}
  std::vector<std::shared_ptr<void>> kept_;
};

// The clock and runner of one run, kept off the coroutine frame (this
// compiler misjudges the allocation of large coroutine frames). The clock
// comes first so that it outlives the runner, whose application owns the
// node; the loop keeps it beyond the run.
struct Run {
  Run(asio::any_io_executor ex, platform::service::RunnerConfig config)
      : clock(std::make_shared<platform::clock::RealClock>(ex)), runner(ex, std::move(config)) {}
  std::shared_ptr<platform::clock::RealClock> clock;
  ApplicationRunner runner;
};

// The runner's text log: every event of the event loop's own log, as a
// line on the run's standard output while the runner runs.
class TextLog {
 public:
  explicit TextLog(std::ostream& out) : out_(out) {
    id_ = platform::structlog::LoopLog::global().add_observer(
        [this](const platform::structlog::Json& event) { write(event); });
  }
  ~TextLog() { platform::structlog::LoopLog::global().remove_observer(id_); }
  TextLog(const TextLog&) = delete;
  TextLog& operator=(const TextLog&) = delete;

 private:
  void write(const platform::structlog::Json& event) {
    double when = event.value("log_time", 0.0);
    std::string line = format_time_quarn_style(when) + " [" +
                       event.value("log_namespace", std::string("-")) + "] " +
                       platform::structlog::loop_event_text(event) + "\n";
    // Events may come from any thread.
    std::lock_guard<std::mutex> lock(mu_);
    out_ << line;
    out_.flush();
  }

  std::ostream& out_;
  std::mutex mu_;
  platform::structlog::LoopLog::ObserverId id_ = 0;
};

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string runner_name() { return "runner"; }

std::string runner_options_listing() { return RunnerOptions().listing(); }

std::optional<std::string> identify_node_type(const std::string& basedir) {
  // Names are compared as bytes: a name that is not UTF-8 elsewhere in the
  // directory must not hide the marker.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(basedir.c_str()), &::closedir);
  if (!dir) return std::nullopt;
  std::string tac;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name.ends_with(".tac")) {
      tac = name;
      break;
    }
  }
  for (const char* t : {"client", "introducer"})
    if (tac.find(t) != std::string::npos) return std::string(t);
  return std::nullopt;
}

std::string get_pidfile(const std::string& basedir) { return basedir + "/running.process"; }

std::shared_ptr<StdinWatch> on_stdin_close(asio::any_io_executor ex, std::function<void()> fn,
                                           int fd) {
  auto watch = std::make_shared<StdinWatchImpl>(ex, std::move(fn));
  watch->start(fd);
  return watch;
}

asio::awaitable<int> run_command(RunOptions& options) {
  co_return co_await run_command(options, 0);
}

asio::awaitable<int> run_command(RunOptions& options, int stdin_fd) {
  std::ostream& out = options.out();
  std::ostream& err = options.err();
  const std::string basedir = options.value("basedir").value_or("");
  const std::string quoted = util::quote_local_unicode_path(basedir);

  out << "'quarn " << options.name() << "' in " << quoted << "\n";
  out.flush();
  if (!is_directory(basedir)) {
    err << quoted << " does not look like a directory at all\n";
    co_return 1;
  }
  std::optional<std::string> nodetype = identify_node_type(basedir);
  if (!nodetype) {
    err << quoted << " is not a recognizable node directory\n";
    co_return 1;
  }

  // Foreground, in the node directory, without a pid file of the runner's
  // own: the node's pid file below is the one that guards the directory.
  std::vector<std::string> args = {"--nodaemon", "--rundir", basedir, "--pidfile="};
  for (const std::string& a : options.runner_args()) args.push_back(a);
  args.push_back(kServiceName);
  RunnerOptions runner_options;
  runner_options.set_out(&out);
  runner_options.set_err(&err);
  try {
    runner_options.parse(args);
  } catch (const platform::options::UsageError& e) {
    err << options.text_form() << "\n"
        << "quarn " << options.name() << ": usage error from " << runner_name() << ": "
        << e.message() << "\n\n";
    co_return 1;
  } catch (const ExitRequest& e) {
    co_return e.status();
  }

  // Kept out of expressions with co_await: this compiler may destroy their
  // temporaries twice.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  platform::service::RunnerConfig runner_config{.rundir = *runner_options.value("rundir"),
                                                .pidfile = *runner_options.value("pidfile")};
  auto run = std::make_unique<Run>(ex, std::move(runner_config));
  ApplicationRunner& runner = run->runner;
  DaemonizeQuarnNodePlugin plugin{*nodetype, basedir, options.flag("allow-stdin-close")};
  asio::use_service<KeptUntilLoopEnds>(asio::query(ex, asio::execution::context)).keep(run->clock);
  auto service = plugin.make_service(runner_options, runner, *run->clock, err, stdin_fd);

  // Signals are caught before the pid file exists: one that arrives before
  // the runner watches for them itself stops the run the ordinary way, and
  // the pid file is removed.
  StopOnSignal early_signals(runner);

  const std::string pidfile = get_pidfile(basedir);
  try {
    util::check_pid_process(pidfile);
  } catch (const util::ProcessInTheWay& e) {
    err << "ERROR: " << e.message() << "\n";
    co_return 1;
  } catch (const util::InvalidPidFile& e) {
    err << "ERROR: " << e.message() << "\n";
    co_return 1;
  }

  out << "running node in " << quoted << "\n";
  out.flush();
  auto text_log = std::make_unique<TextLog>(out);
  std::exception_ptr failure;
  try {
    co_await runner.run(service);
  } catch (...) {
    failure = std::current_exception();
  }
  text_log.reset();
  try {
    util::cleanup_pidfile(pidfile);
  } catch (const util::CannotRemovePidFile& e) {
    err << e.message() << "\n";
  }
  if (failure) std::rethrow_exception(failure);
  // A node that could not be made or started is a failed run.
  co_return service->failed() ? 1 : 0;
}

}  // namespace orvanta::scripts
