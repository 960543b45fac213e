#include "platform/web/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/base/error.h"

namespace platform::web {

namespace asio = boost::asio;

namespace {

constexpr size_t kFilePiece = 256 * 1024;

// The extension of `name` after its last '.', in lower case ("" for none).
std::string extension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

std::optional<std::string> type_of_extension(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"xhtml", "application/xhtml+xml"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"tar", "application/x-tar"},
      {"wasm", "application/wasm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  for (const auto& [e, t] : kTypes)
    if (e == ext) return std::string(t);
  return std::nullopt;
}

std::optional<std::string> encoding_of_extension(std::string_view ext) {
  if (ext == "gz") return "gzip";
  if (ext == "bz2") return "bzip2";
  if (ext == "xz") return "xz";
  return std::nullopt;
}

bool acceptable_segment(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The real path of `p`, or none when it cannot be resolved.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::filesystem::path out(r);
  std::free(r);
  return out;
}

bool is_within(const std::filesystem::path& p, const std::filesystem::path& top) {
  const std::string& a = p.native();
  const std::string& t = top.native();
  if (t == "/") return true;
  return a == t || (a.size() > t.size() && a.compare(0, t.size(), t) == 0 && a[t.size()] == '/');
}

// The file's bytes, piece by piece; owns the descriptor.
class FileSource final : public BodySource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), left_(size) {}
  ~FileSource() override { ::close(fd_); }
  asio::awaitable<std::optional<Bytes>> next() override {
    if (left_ == 0) co_return std::nullopt;
    Bytes piece(static_cast<size_t>(std::min<uint64_t>(kFilePiece, left_)), 0);
    ssize_t n;
    do {
      n = ::read(fd_, piece.data(), piece.size());
    } while (n < 0 && errno == EINTR);
    throw_errno_if(n < 0, "static file");
    if (n == 0) co_return std::nullopt;  // shrank: the answer breaks off
    piece.resize(static_cast<size_t>(n));
    left_ -= static_cast<uint64_t>(n);
    co_return piece;
  }

 private:
  int fd_;
  uint64_t left_;
};

}  // namespace

MimeType mime_for(std::string_view filename) {
  MimeType m;
  std::string ext = extension(filename);
  if (auto enc = encoding_of_extension(ext)) {
    m.encoding = std::move(enc);
    filename.remove_suffix(ext.size() + 1);
    ext = extension(filename);
  }
  m.type = type_of_extension(ext).value_or("text/plain");
  return m;
}

StaticDirectory::StaticDirectory(std::filesystem::path directory)
    : StaticDirectory(directory, directory) {}

StaticDirectory::StaticDirectory(std::filesystem::path directory, std::filesystem::path top)
    : directory_(std::move(directory)), top_(std::move(top)), resolved_(directory_ != top_) {}

std::optional<std::filesystem::path> StaticDirectory::real_directory(bool afresh) {
  if (resolved_) return directory_;
  struct stat st {};
  if (::stat(directory_.c_str(), &st) != 0) return std::nullopt;
  if (afresh || !real_ || real_dev_ != st.st_dev || real_ino_ != st.st_ino) {
    real_ = real_path(directory_);
    real_dev_ = st.st_dev;
    real_ino_ = st.st_ino;
  }
  return real_;
}

asio::awaitable<std::shared_ptr<Resource>> StaticDirectory::get_child(std::string_view name,
                                                                      SiteRequest&) {
  if (!acceptable_segment(name)) co_return nullptr;
  // The common case costs one lstat: a name that is no symbolic link, in a
  // directory whose real path is known, is its own real path and lies
  // inside. A link is resolved and checked against the top in full.
  std::optional<std::filesystem::path> top, target;
  struct stat st {};
  for (bool afresh : {false, true}) {
    auto real = real_directory(afresh);
    if (!real) co_return nullptr;
    top = resolved_ ? top_ : *real;
    std::filesystem::path candidate = *real / std::string(name);
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (resolved_) co_return nullptr;
      continue;  // the directory may have moved since it was resolved
    }
    if (!S_ISLNK(st.st_mode)) target = std::move(candidate);
    break;
  }
  if (!target) {
    top = real_path(top_);
    target = real_path(directory_ / std::string(name));
    if (!top || !target || !is_within(*target, *top) || ::stat(target->c_str(), &st) != 0)
      co_return nullptr;
  }
  if (S_ISDIR(st.st_mode)) co_return std::make_shared<StaticDirectory>(*target, *top);
  if (S_ISREG(st.st_mode)) co_return std::make_shared<StaticFile>(*target);
  co_return nullptr;
}

asio::awaitable<RenderResult> StaticDirectory::render(SiteRequest& req) {
  co_return co_await not_found_resource()->render(req);
}

StaticFile::StaticFile(std::filesystem::path path) : path_(std::move(path)) {
  handle("GET", [this](SiteRequest&) -> asio::awaitable<RenderResult> {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return std::shared_ptr<Resource>(not_found_resource());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      co_return std::shared_ptr<Resource>(not_found_resource());
    }
    auto source = std::make_shared<FileSource>(fd, static_cast<uint64_t>(st.st_size));
    MimeType type = mime_for(path_.filename().native());
    Response res;
    res.headers.add("Content-Type", type.type);
    if (type.encoding) res.headers.add("Content-Encoding", *type.encoding);
    res.source = std::move(source);
    res.content_length = static_cast<uint64_t>(st.st_size);
    co_return res;
  });
}

asio::awaitable<RenderResult> StaticFile::render(SiteRequest& req) {
  co_return co_await Resource::render(req);
}

}  // namespace platform::web
