#include "platform/base/error.h"

#include <cerrno>
#include <cstring>

#include "platform/base/repr.h"

namespace platform {

std::string Error::class_name() const {
  std::string n = type_name();
  auto dot = n.rfind('.');
  return dot == std::string::npos ? n : n.substr(dot + 1);
}

OSError::OSError(int err, std::string filename)
    : OSError(err, std::strerror(err), std::move(filename)) {}

OSError::OSError(int err, std::string description, std::string filename)
    : Error("[Errno " + std::to_string(err) + "] " + description +
            (filename.empty() ? std::string() : ": " + repr(filename))),
      errno_(err),
      filename_(std::move(filename)) {}

void throw_errno_if(bool failed, const std::string& filename) {
  if (failed) throw OSError(errno, filename);
}

}  // namespace platform
