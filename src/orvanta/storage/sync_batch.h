// Makes share files and directories durable for a storage server's closes.
//
//   co_await syncs.sync_file(path);        // before the move into place
//   co_await syncs.sync_dirs({dir, ...});  // after it
//
// Requests that come while a pass runs share the next pass, and a directory
// named by several of them is synced once. On the operating system's file
// system a pass is a job on the CPU pool, so the loop goes on serving while
// the disk works; on any other (one thread at a time) it runs on the loop.
// Loop thread only; a failure fails every request of its pass.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvanta/base.h"
#include "platform/sys/filesystem.h"

namespace orvanta::storage {

class SyncBatcher {
 public:
  explicit SyncBatcher(platform::sys::FileSystemPtr fs);
  ~SyncBatcher();
  SyncBatcher(const SyncBatcher&) = delete;
  SyncBatcher& operator=(const SyncBatcher&) = delete;

  // Completes once the file's contents are durable.
  boost::asio::awaitable<void> sync_file(std::string path);
  // Completes once the directories' entries are durable.
  boost::asio::awaitable<void> sync_dirs(std::vector<std::string> dirs);

  // Starts making the file's contents durable with no one waiting for it,
  // so that a later sync_file of it has little left to do: a job on the
  // CPU pool, run on `ex`'s loop. A hint that promises nothing: only on the
  // operating system's file system, one at a time (false when one is
  // still running or the file system is another), and a failure (the file
  // moved or removed meanwhile) is ignored.
  bool sync_file_ahead(const boost::asio::any_io_executor& ex, std::string path);

  // Passes run so far (tests see the sharing).
  uint64_t passes() const;

  struct State;

 private:
  boost::asio::awaitable<void> join(std::vector<std::string> files, std::vector<std::string> dirs);

  // Shared with a running pass, which may outlive the batcher.
  std::shared_ptr<State> state_;
};

}  // namespace orvanta::storage
