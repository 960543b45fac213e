/*
 * Gathers body bytes in memory until the held and incoming bytes together reach the threshold,
 * then writes them to a nameless file and goes on there. contents() turns that file into a
 * read-only map and gives up the descriptor, after which append() throws. BodyFile serves a
 * finished body by offset, from memory when fd_ is negative and with pread otherwise.
 */
#include "platform/web/spool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/base/error.h"

namespace platform::web {
namespace {

// A read-only map of a whole file.
struct Mapping {
  void* base = nullptr;
  size_t length = 0;
  ~Mapping() {
    if (base) ::munmap(base, length);
  }
};

int open_nameless_file(const std::filesystem::path& dir) {
#ifdef O_TMPFILE
  // Some file systems do not support O_TMPFILE, so a failure here is not reported but leads to the
  // mkostemp way below.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string pattern = (dir / "spool-XXXXXX").string();
  int fd2 = ::mkostemp(pattern.data(), O_CLOEXEC);
  throw_errno_if(fd2 < 0, dir.string());
  ::unlink(pattern.c_str());
  return fd2;
}

}  // namespace

TempFileMaker anonymous_temp_file_maker(std::filesystem::path dir) {
  if (dir.empty()) dir = std::filesystem::temp_directory_path();
  return [dir = std::move(dir)] { return open_nameless_file(dir); };
}

BodyFile::BodyFile(Bytes memory) : memory_(std::move(memory)), size_(memory_.size()) {}

BodyFile::BodyFile(int fd, uint64_t size) : fd_(fd), size_(size) {}

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
}

Bytes BodyFile::read_at(uint64_t offset, size_t max) const {
  if (offset >= size_) return Bytes();
  // The check above keeps size_ - offset from wrapping. With size_ 10, offset 8 and max 5, n is 2.
  size_t n = static_cast<size_t>(std::min<uint64_t>(max, size_ - offset));
  if (fd_ < 0) return Bytes(memory_.view().substr(static_cast<size_t>(offset), n));
  Bytes out(n, 0);
  out.resize(read_into(offset, std::span<char>(out.data(), n)));
  return out;
}

size_t BodyFile::read_into(uint64_t offset, std::span<char> out) const {
  if (offset >= size_) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
  if (fd_ < 0) {
    std::memcpy(out.data(), memory_.data() + offset, n);
    return n;
  }
  size_t got = 0;
  while (got < n) {
    // pread may return less than asked, so each round goes on from `got`. A file shorter than
    // size_ ends the loop early, and the count returned shows it.
    ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    throw_errno_if(r < 0, "request body");
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Bytes BodyFile::read(size_t max) {
  Bytes out = read_at(position_, max);
  position_ += out.size();
  return out;
}

SpooledBody::SpooledBody(uint64_t threshold, std::filesystem::path spool_dir)
    : threshold_(threshold), dir_(std::move(spool_dir)), memory_(std::make_shared<Bytes>()) {
  if (dir_.empty()) dir_ = std::filesystem::temp_directory_path();
}

SpooledBody::~SpooledBody() {
  if (fd_ >= 0) ::close(fd_);
}

void SpooledBody::append(BytesView piece) {
  if (mapped_) throw AssertionError("a spooled body is appended to after it was read");
  if (fd_ < 0 && size_ + piece.size() >= threshold_) {
    fd_ = open_nameless_file(dir_);
    // fd_ is already set, so the nested append() writes to the file instead of coming back here.
    // size_ restarts at 0 because that call counts the held bytes again.
    std::shared_ptr<Bytes> held = std::exchange(memory_, std::make_shared<Bytes>());
    size_ = 0;
    append(held->view());  // moves what was held into the file first
  }
  if (fd_ < 0) {
    memory_->append(piece);
    size_ += piece.size();
    return;
  }
  const char* p = piece.data();
  size_t left = piece.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    throw_errno_if(n < 0, dir_.string());
    p += n;
    left -= static_cast<size_t>(n);
  }
  size_ += piece.size();
}

std::pair<std::shared_ptr<const void>, BytesView> SpooledBody::contents() {
  if (mapped_) return {mapped_, mapped_view_};
  if (fd_ < 0) return {memory_, memory_->view()};
  auto m = std::make_shared<Mapping>();
  // mmap refuses a length of 0, which a threshold of 0 and an empty piece can lead to. The view is
  // then empty, but mapped_ is still set.
  if (size_ > 0) {
    void* base = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    throw_errno_if(base == MAP_FAILED, dir_.string());
    m->base = base;
    m->length = size_;
  }
  ::close(fd_);
  // The map outlives the descriptor; -1 keeps the destructor from closing it again.
  fd_ = -1;
  mapped_ = m;
  mapped_view_ = BytesView(static_cast<const char*>(m->base), size_);
  return {mapped_, mapped_view_};
}

}  // namespace platform::web
