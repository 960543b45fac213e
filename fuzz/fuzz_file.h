// For fuzz targets whose code under test reads a file: one scratch file per
// process, rewritten with each input.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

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
