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

  // Passes run so far (tests see the sharing).
  uint64_t passes() const;

  struct State;

 private:
  boost::asio::awaitable<void> join(std::vector<std::string> files, std::vector<std::string> dirs);

  // Shared with a running pass, which may outlive the batcher.
  std::shared_ptr<State> state_;
};

}  // namespace orvanta::storage
