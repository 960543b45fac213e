#include "orvanta/storage/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "orvanta/errors.h"
#include "orvanta/util/base32.h"

namespace orvanta::storage {

namespace {

[[noreturn]] void throw_os(const std::string& path) { throw OSError(errno, path); }

}  // namespace

void check_non_negative(int64_t value, std::string_view what) {
  if (value < 0)
    throw ValueError(std::string(what) + " must not be negative, not " + std::to_string(value));
}

log::MessageId log_storage(std::string_view text, int level) {
  return log::msg(text, {{"facility", "quarn.storage"}, {"level", level}});
}

std::string share_text(const StorageIndex& storage_index, ShareNum sharenum) {
  return "share " + to_text(util::si_b2a(storage_index.view())) + "/" + to_string(sharenum);
}

std::string index_text(const StorageIndex& storage_index) {
  return "storage index " + to_text(util::si_b2a(storage_index.view()));
}

void rethrow_for_callers(const std::string& what) {
  auto logged = [&](const std::exception& e) {
    log::msg(log::Format{"storage: %(what)s: %(error)s"}, {{"what", what},
                                                           {"error", e.what()},
                                                           {"facility", "quarn.storage"},
                                                           {"level", log::UNUSUAL}});
  };
  try {
    throw;
  } catch (const RedactedFailure&) {
    throw;
  } catch (const UnknownMutableContainerVersionError& e) {
    logged(e);
    throw Redacted<UnknownMutableContainerVersionError>(
        what + ": not a mutable container of a known version, or damaged");
  } catch (const UnknownImmutableContainerVersionError& e) {
    logged(e);
    throw Redacted<UnknownImmutableContainerVersionError>(
        what + ": not an immutable container of a known version, or damaged");
  } catch (const UnknownContainerVersionError& e) {
    logged(e);
    throw Redacted<UnknownContainerVersionError>(what + ": not a container of a known version");
  } catch (const OSError& e) {
    logged(e);
    throw OSError(e.error_number(), std::strerror(e.error_number()), what);
  } catch (const std::filesystem::filesystem_error& e) {
    logged(e);
    throw OSError(e.code().value(), e.code().message(), what);
  }
}

std::vector<std::string> sorted_listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool all_digits(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string si_share_path(const std::string& dir, ShareNum sharenum) {
  return dir + "/" + to_string(sharenum);
}

uint32_t get_u32(BytesView b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | b[at + i];
  return v;
}

uint64_t get_u64(BytesView b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

void put_u32(Bytes& b, uint32_t v) {
  char c[4];
  for (int i = 3; i >= 0; --i, v >>= 8) c[i] = static_cast<char>(v & 0xff);
  b.append(c, 4);
}

void put_u64(Bytes& b, uint64_t v) {
  char c[8];
  for (int i = 7; i >= 0; --i, v >>= 8) c[i] = static_cast<char>(v & 0xff);
  b.append(c, 8);
}

Bytes u32_bytes(uint32_t v) {
  Bytes b;
  put_u32(b, v);
  return b;
}

Bytes u64_bytes(uint64_t v) {
  Bytes b;
  put_u64(b, v);
  return b;
}

ShareFd::ShareFd(const std::string& path, Mode mode) : path_(path) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::read:
      flags |= O_RDONLY;
      break;
    case Mode::write:
      flags |= O_RDWR;
      break;
    case Mode::create:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
  }
  do {
    fd_ = ::open(path.c_str(), flags, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw_os(path_);
  if (mode != Mode::create) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      errno = EISDIR;
      throw_os(path_);
    }
  }
}

ShareFd::~ShareFd() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t ShareFd::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw_os(path_);
  return static_cast<uint64_t>(st.st_size);
}

Bytes ShareFd::pread(uint64_t offset, uint64_t length) const {
  // Never allocate more than the file can give.
  uint64_t fsize = size();
  if (offset >= fsize) return Bytes();
  length = std::min(length, fsize - offset);
  Bytes out(static_cast<size_t>(length), 0);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(path_);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

void ShareFd::pwrite(uint64_t offset, BytesView data) const {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(path_);
    }
    done += static_cast<size_t>(n);
  }
}

void ShareFd::zero(uint64_t offset, uint64_t length) const {
  constexpr uint64_t kChunk = 64 * 1024;
  Bytes zeros(static_cast<size_t>(std::min(length, kChunk)), 0);
  while (length > 0) {
    uint64_t n = std::min(length, kChunk);
    pwrite(offset, zeros.view().substr(0, static_cast<size_t>(n)));
    offset += n;
    length -= n;
  }
}

void ShareFd::truncate(uint64_t length) const {
  int r;
  do {
    r = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (r != 0 && errno == EINTR);
  if (r != 0) throw_os(path_);
}

}  // namespace orvanta::storage
