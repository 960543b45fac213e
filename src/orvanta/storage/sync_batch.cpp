/*
 * Gathers sync requests into shared passes, so that a burst of closes costs one round of disk
 * work. sync_file and sync_dirs both go through join, which adds to the pass being collected,
 * starts drain if none is running and waits for that pass to fire. drain takes the collected pass,
 * syncs its files and then its directories, and wakes the waiters with success or the failure. The
 * coroutines hold the state by shared pointer.
 */
#include "orvanta/storage/sync_batch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/deferredutil.h"
#include "platform/base/loop_thread.h"

namespace orvanta::storage {

namespace asio = boost::asio;
using platform::sys::FileSystem;

namespace {

struct Pass {
  std::vector<std::string> files;
  std::set<std::string> dirs;
  util::OneShot<void> done;
};

}  // namespace

struct SyncBatcher::State {
  platform::sys::FileSystemPtr fs;
  bool off_loop = false;
  std::shared_ptr<Pass> next;  // collecting requests while a pass runs
  bool running = false;
  bool ahead_running = false;  // a sync_file_ahead job
  uint64_t passes = 0;
  platform::LoopThreadCheck loop_check;
};

namespace {

// Runs passes until no request waits for one. The first waits a turn, so
// that the requests of one burst share it.
asio::awaitable<void> drain(std::shared_ptr<SyncBatcher::State> s) {
  co_await util::later_turn();
  // Requests that arrive during the wait below make a new next: with A in the running pass, B and
  // C share a second one.
  while (s->next) {
    std::shared_ptr<Pass> pass = std::move(s->next);
    s->next.reset();
    ++s->passes;
    // The job owns copies, so it touches no shared state on its thread. A throw at one path skips
    // the paths after it.
    auto job = [fs = s->fs, files = pass->files, dirs = pass->dirs] {
      for (const auto& path : files) fs->open(path, FileSystem::Mode::write)->sync();
      for (const auto& dir : dirs) fs->sync_dir(dir);
    };
    std::exception_ptr failure;
    try {
      if (s->off_loop) {
        co_await util::defer_to_thread(std::move(job));
      } else {
        job();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      pass->done.fire_error(failure);
    else
      pass->done.fire();
  }
  // Nothing suspends between the last test of next and this line, so join cannot add a pass that
  // no drain would run.
  s->running = false;
}

}  // namespace

SyncBatcher::SyncBatcher(platform::sys::FileSystemPtr fs) : state_(std::make_shared<State>()) {
  // Compared before the move below empties fs.
  state_->off_loop = fs == platform::sys::posix_filesystem();
  state_->fs = std::move(fs);
}

SyncBatcher::~SyncBatcher() = default;

uint64_t SyncBatcher::passes() const { return state_->passes; }

asio::awaitable<void> SyncBatcher::sync_file(std::string path) {
  return join({std::move(path)}, {});
}

asio::awaitable<void> SyncBatcher::sync_dirs(std::vector<std::string> dirs) {
  return join({}, std::move(dirs));
}

bool SyncBatcher::sync_file_ahead(const asio::any_io_executor& ex, std::string path) {
  std::shared_ptr<State> s = state_;
  PLATFORM_ASSERT_LOOP_THREAD(s->loop_check);
  if (!s->off_loop || s->ahead_running) return false;
  s->ahead_running = true;
  // State and path are parameters, not captures: the coroutine's frame keeps parameters, while
  // captures would die with the lambda object.
  auto run = [](std::shared_ptr<State> s, std::string path) -> asio::awaitable<void> {
    auto job = [fs = s->fs, path = std::move(path)] {
      try {
        fs->open(path, FileSystem::Mode::write)->sync();
      } catch (const std::exception&) {
        // Moved into place or removed meanwhile: its close syncs it anyway.
      }
    };
    try {
      co_await util::defer_to_thread(std::move(job));
    } catch (const std::exception&) {
      // A hint that could not be run: nothing to report.
    }
    s->ahead_running = false;
  };
  asio::co_spawn(ex, run(s, std::move(path)), util::log_unhandled);
  return true;
}

asio::awaitable<void> SyncBatcher::join(std::vector<std::string> files,
                                        std::vector<std::string> dirs) {
  std::shared_ptr<State> s = state_;
  PLATFORM_ASSERT_LOOP_THREAD(s->loop_check);
  if (!s->next) s->next = std::make_shared<Pass>();
  // Kept locally, since drain moves next away before this pass fires.
  std::shared_ptr<Pass> pass = s->next;
  for (auto& f : files) pass->files.push_back(std::move(f));
  for (auto& d : dirs) pass->dirs.insert(d.empty() ? "." : std::move(d));
  if (!s->running) {
    s->running = true;
    asio::co_spawn(co_await asio::this_coro::executor, drain(s), util::log_unhandled);
  }
  co_await pass->done.when_fired();
}

}  // namespace orvanta::storage
