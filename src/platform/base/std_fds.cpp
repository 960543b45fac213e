#include "platform/base/std_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

void reopen_closed_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // The lower descriptors are open, so this is normally `fd` itself.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace platform
