// Files served from a directory, and the MIME table they are typed by.
//
//   root->put_child("static", std::make_shared<StaticDirectory>(node_dir / "public_html"));
//
// A StaticDirectory answers a file below it by its name's type; it lists
// no directory (404). A segment that is empty, "." or "..", or that holds
// a NUL or a '/' (an encoded "%2F"), is 404, and so is every path whose
// real location (symbolic links resolved) lies outside the directory. A
// directory that does not exist simply answers 404 below it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/resource.h"

namespace platform::web {

struct MimeType {
  std::string type;
  // The Content-Encoding of a compressed file ("gzip", "bzip2", "xz"), whose
  // type is then that of the name without its last extension.
  std::optional<std::string> encoding;
};

// By the file name's extension, without regard to case; "text/plain" for
// an unknown one.
MimeType mime_for(std::string_view filename);

class StaticDirectory : public Resource {
 public:
  explicit StaticDirectory(std::filesystem::path directory);
  // A subdirectory, confined to the same top.
  StaticDirectory(std::filesystem::path directory, std::filesystem::path top);
  ~StaticDirectory() override;
  StaticDirectory(const StaticDirectory&) = delete;
  StaticDirectory& operator=(const StaticDirectory&) = delete;

  boost::asio::awaitable<std::shared_ptr<Resource>> get_child(std::string_view name,
                                                              SiteRequest& req) override;
  boost::asio::awaitable<RenderResult> render(SiteRequest& req) override;

 private:
  // The real path of the directory (and so of its top): the one last
  // resolved while the configured path still leads to the same directory.
  std::optional<std::filesystem::path> real_directory(bool afresh);

  std::filesystem::path directory_;
  std::filesystem::path top_;
  // Set for a subdirectory, whose paths were resolved when it was made.
  bool resolved_ = false;
  std::optional<std::filesystem::path> real_;
  uint64_t real_dev_ = 0, real_ino_ = 0;
  // The directory real_ named when it was resolved, held open: a file
  // right in it is looked up by its name alone.
  int real_fd_ = -1;
};

// One file, read in bounded pieces as the answer is sent.
class StaticFile : public Resource {
 public:
  explicit StaticFile(std::filesystem::path path);
  // A file already open (owned from now on), of the given name.
  StaticFile(int fd, std::string name);
  ~StaticFile() override;
  StaticFile(const StaticFile&) = delete;
  StaticFile& operator=(const StaticFile&) = delete;

 private:
  std::filesystem::path path_;
  std::string name_;
  int fd_ = -1;
};

}  // namespace platform::web
