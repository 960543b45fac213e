// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace platform::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating or replacing it.
void write_file(const std::filesystem::path& path, const std::string& content);
// The whole content of `path`.
std::string read_file(const std::filesystem::path& path);

// The root of the source tree (tests run with it as working directory).
std::filesystem::path source_dir();
// The build tree the tests come from (for finding built programs).
std::filesystem::path binary_dir();

}  // namespace platform::testing
