// Tells cheaply whether a file may have changed, so that a reader can keep
// what it made of the file instead of examining the file before every use.
//
//   FileWatch watch("/node/access.blacklist");
//   if (watch.changed()) reload();
//
// Changes are learnt by change notification (inotify) on the file's
// directory, for the name (created, written in place, replaced by rename,
// deleted), and on the file itself, for writes through any other name. A
// change is seen by the first changed() after the call that made it has
// returned: one made by this thread, or by another process that then says
// so (over a socket, a pipe, by a signal) and is heard. The notification
// descriptor is itself watched through an io_uring completion ring, which
// the kernel fills before this thread next leaves a system call, so a
// changed() that finds nothing costs one load from memory; without io_uring
// it costs a poll() of the descriptor.
//
// inotify is Linux only, and it does not see changes made on another machine.
// Where no watch can be made (another system, inotify refused or out of
// watches, a network file system, the path a symbolic link, its directory
// moved or deleted), changed() answers true every time, so the caller
// examines the file itself as it would without a watch.
//
// One thread at a time; on a new thread the watch is remade there.
#pragma once

#include <filesystem>
#include <memory>

namespace platform::sys {

class FileWatch {
 public:
  // The file need not exist yet; its directory must.
  explicit FileWatch(std::filesystem::path path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Whether changes are being watched (see above when not).
  bool watching() const;
  // Whether the file may have changed since the last call; true at the
  // first call and every time while not watching. Takes in the waiting
  // notifications, so the same change is not reported twice.
  bool changed();
  // A descriptor that turns readable when a notification arrives, for an
  // event loop to wait on (then call changed()); -1 when not watching.
  int descriptor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::sys
