#include "platform/web/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/base/error.h"
#include "platform/web/file_body.h"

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

// The file's bytes, piece by piece, or the rest of them straight from the
// file; owns the descriptor.
class FileSource final : public BodySource, public FileBody {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), left_(size) {}
  ~FileSource() override { ::close(fd_); }
  asio::awaitable<std::optional<Bytes>> next() override {
    if (left_ == 0) co_return std::nullopt;
    Bytes piece(static_cast<size_t>(std::min<uint64_t>(kFilePiece, left_)), 0);
    ssize_t n;
    do {
      n = ::pread(fd_, piece.data(), piece.size(), static_cast<off_t>(offset_));
    } while (n < 0 && errno == EINTR);
    throw_errno_if(n < 0, "static file");
    if (n == 0) co_return std::nullopt;  // shrank: the answer breaks off
    piece.resize(static_cast<size_t>(n));
    skip(static_cast<uint64_t>(n));
    co_return piece;
  }
  std::optional<Range> file_range() const override { return Range{fd_, offset_, left_}; }
  void skip(uint64_t bytes) override {
    bytes = std::min(bytes, left_);
    offset_ += bytes;
    left_ -= bytes;
  }

 private:
  int fd_;
  uint64_t offset_ = 0;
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

StaticDirectory::~StaticDirectory() {
  if (real_fd_ >= 0) ::close(real_fd_);
}

std::optional<std::filesystem::path> StaticDirectory::real_directory(bool afresh) {
  if (resolved_) return directory_;
  struct stat st {};
  if (::stat(directory_.c_str(), &st) != 0) return std::nullopt;
  if (afresh || !real_ || real_dev_ != st.st_dev || real_ino_ != st.st_ino) {
    real_ = real_path(directory_);
    real_dev_ = st.st_dev;
    real_ino_ = st.st_ino;
    if (real_fd_ >= 0) ::close(real_fd_);
    real_fd_ = -1;
    struct stat held {};
    if (real_) {
      real_fd_ = ::open(real_->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      // Kept only while it is the directory just seen.
      if (real_fd_ >= 0 &&
          (::fstat(real_fd_, &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino)) {
        ::close(real_fd_);
        real_fd_ = -1;
      }
    }
  }
  return real_;
}

asio::awaitable<std::shared_ptr<Resource>> StaticDirectory::get_child(std::string_view name,
                                                                      SiteRequest&) {
  if (!acceptable_segment(name)) co_return nullptr;
  // The common case, a plain file right in the top directory, costs a
  // lookup of its name alone in the directory held open, and the file is
  // opened there (never through a symbolic link, and without waiting on
  // anything but a file). Anything else takes the way below.
  if (!resolved_ && real_directory(false) && real_fd_ >= 0) {
    const std::string n(name);
    struct stat st {};
    if (::fstatat(real_fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      int fd = ::openat(real_fd_, n.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd >= 0) co_return std::make_shared<StaticFile>(fd, n);
    }
  }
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

StaticFile::StaticFile(std::filesystem::path path) : StaticFile(-1, path.filename().native()) {
  path_ = std::move(path);
}

StaticFile::StaticFile(int fd, std::string name) : name_(std::move(name)), fd_(fd) {
  handle("GET", [this](SiteRequest&) -> asio::awaitable<RenderResult> {
    // A file opened beforehand is answered once; one named is opened now.
    int fd = fd_ >= 0 ? std::exchange(fd_, -1) : ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return std::shared_ptr<Resource>(not_found_resource());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      co_return std::shared_ptr<Resource>(not_found_resource());
    }
    auto source = std::make_shared<FileSource>(fd, static_cast<uint64_t>(st.st_size));
    MimeType type = mime_for(name_);
    Response res;
    res.headers.add("Content-Type", type.type);
    if (type.encoding) res.headers.add("Content-Encoding", *type.encoding);
    res.source = std::move(source);
    res.content_length = static_cast<uint64_t>(st.st_size);
    co_return res;
  });
}

StaticFile::~StaticFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::web
