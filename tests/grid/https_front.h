// A /usr/bin/python3 HTTPS front for one storage node of a process grid
// (https_front.py beside this file). It holds the node's own certificate
// and key, so a client that pins the node's key takes it for the node, and
// passes every request on to the node until it is told to answer 500 to
// mutable-share calls.
//
//   HttpsFront front(grid.storage(0));          // the node must be running
//   std::string nurl = front.through(node_nurl); // the node's address, via the front
//   front.fail_mutable(true);                   // returns once it is in force
//   // ~HttpsFront ends the front
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "grid/grid.h"

namespace orvanta::testing {

class HttpsFront {
 public:
  // std::runtime_error when the front does not start.
  explicit HttpsFront(const GridNode& node);
  ~HttpsFront();
  HttpsFront(const HttpsFront&) = delete;
  HttpsFront& operator=(const HttpsFront&) = delete;

  int port() const { return port_; }
  // A storage address (NURL) of the node with the front's port in place of
  // the node's.
  std::string through(const std::string& nurl) const;
  // Whether mutable-share calls answer 500; returns once the front has
  // taken the change.
  void fail_mutable(bool fail);

 private:
  pid_t pid_ = -1;
  int to_front_ = -1;
  std::FILE* from_front_ = nullptr;
  int node_port_ = 0;
  int port_ = 0;
};

}  // namespace orvanta::testing
