/*
 * Gives tests a private directory that is deleted with the object, whole-file reading and writing
 * that throw when a file cannot be opened, and the source and build directories, taken from the
 * environment or else from the working directory.
 */
#include "platform/testing/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace platform::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
  // real name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvanta-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overloads keep file errors from throwing out of the destructor.
  std::error_code ec;
  // Tests may leave read-only files or directories behind; make them
  // removable without following links.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Permissions are widened before the iterator steps into a directory, so a closed one can
    // still be listed.
    if (!it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  f << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::filesystem::path source_dir() {
  const char* d = std::getenv("ORVANTA_SOURCE_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::current_path();
}

std::filesystem::path binary_dir() {
  const char* d = std::getenv("ORVANTA_BINARY_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::current_path() / "build/test";
}

}  // namespace platform::testing
