/*
 * Runs the browser command as a child process without a shell, waits for it to end and turns each
 * kind of failure into a sentence.
 */
#include "platform/sys/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace platform::sys {

std::optional<std::string> open_in_browser(const std::string& url) {
  const char* b = std::getenv("BROWSER");
  std::string program = b != nullptr && *b != '\0' ? b : "xdg-open";
  // The whole of BROWSER is taken as the program name, so it is not split at spaces. The array
  // must end with a null pointer.
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (err != 0) return "could not start the web browser " + program + ": " + std::strerror(err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "lost the web browser " + program + ": " + std::strerror(errno);
  }
  // A spawn may report a failed exec only through exit status 127, so this is tested before the
  // general nonzero case.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    return "could not start the web browser " + program;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "the web browser " + program + " exited with status " +
           std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "the web browser " + program + " was ended by signal " +
           std::to_string(WTERMSIG(status));
  return std::nullopt;
}

}  // namespace platform::sys
