// For fuzz targets whose code under test reads a file: one scratch file per
// process, rewritten with each input; in memory where the code goes through
// a FileSystem, else on the disk.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/sys/filesystem.h"

namespace fuzz {

// The process's file system in memory, with the input at "/input".
struct MemoryFile {
  std::shared_ptr<platform::sys::MemoryFileSystem> fs =
      std::make_shared<platform::sys::MemoryFileSystem>();
  const std::string path = "/input";

  // Replaces the file's content with the input.
  void store(const uint8_t* data, size_t size) {
    platform::sys::write_whole_file(*fs, path, platform::BytesView(data, size));
  }
};

// The process's scratch file, made on first use under /tmp with `stem`.
inline const std::string& scratch_path(const char* stem) {
  static const std::string p = [stem] {
    std::string tmpl = std::string("/tmp/") + stem + ".XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) ::close(fd);
    return tmpl;
  }();
  return p;
}

// Replaces the file's content with the input.
inline void store(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace fuzz
