// Local files as the file-store commands write and read them: a file that
// replaces its target only once it is complete, and a body spooled to an
// unnamed temporary file once it outgrows memory.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "orvanta/base.h"
#include "orvanta/scripts/cli_http.h"

namespace orvanta::scripts {

// Where a downloaded file goes: a new file beside the target that replaces
// it only once the whole body is in it (keeping an existing file's mode), or
// for links and devices the target itself. Dropped without commit(), it
// leaves the target as it was.
class LocalTarget {
 public:
  explicit LocalTarget(const std::string& path);
  ~LocalTarget();
  LocalTarget(const LocalTarget&) = delete;
  LocalTarget& operator=(const LocalTarget&) = delete;

  void write(BytesView data);
  void commit();

 private:
  std::string path_, dir_, named_;
  int fd_ = -1;
  mode_t mode_ = 0;
  bool unnamed_ = false, replace_ = false;
};

// A body read to its end: in memory, or past kSpoolInMemory bytes in an
// unnamed temporary file, so that it can be sent with its length.
class SpooledInput {
 public:
  static constexpr size_t kSpoolInMemory = 1 << 20;

  // `next` returns the next block, empty at the end.
  explicit SpooledInput(const std::function<Bytes()>& next);
  explicit SpooledInput(std::istream& in);
  ~SpooledInput();

  // The body from its start (valid while this object lives).
  RequestBody body();

 private:
  void write(const char* p, size_t n);

  std::string memory_;
  std::unique_ptr<FILE, int (*)(FILE*)> file_{nullptr, std::fclose};
  std::unique_ptr<std::streambuf> buf_;
  std::unique_ptr<std::istream> stream_;
};

}  // namespace orvanta::scripts
