/*
 * Runs a Python script as a child process and talks to it over two pipes, one to its standard
 * input and one from its standard output. The constructor spawns the child and blocks until its
 * first line gives a port, which through() then puts into node addresses. fail_mutable() sends one
 * line and waits for the reply, so commands and answers stay in step. The destructor closes both
 * pipes before it reaps the child.
 */
#include "grid/https_front.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace orvanta::testing {

namespace {

std::string script_path() {
  const char* source = std::getenv("ORVANTA_SOURCE_DIR");
  const std::filesystem::path root = source ? source : ".";
  return (root / "tests" / "grid" / "https_front.py").string();
}

// One line from the front, without its newline; empty at its end.
std::string line_from(std::FILE* f) {
  std::string line;
  for (int c; (c = std::fgetc(f)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  return line;
}

}  // namespace

HttpsFront::HttpsFront(const GridNode& node) : node_port_(node.port) {
  int in[2], out[2];
  // Close-on-exec: no other child may hold the front's input open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so descriptors 0 and 1 survive the exec while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string pem = (node.dir / "private" / "node.pem").string();
  const std::string port = std::to_string(node.port);
  std::vector<std::string> argv = {"/usr/bin/python3", script_path(), pem, port};
  std::vector<char*> args;
  // These pointers refer into argv's strings, so argv must stay unchanged until the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_front_ = in[1];
  from_front_ = ::fdopen(out[0], "r");
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start the HTTPS front: ") + std::strerror(rc));
  }
  const std::string first = line_from(from_front_);
  // atoi gives 0 for text without a leading number, so the check below rejects that as well as an
  // empty line.
  port_ = first.empty() ? 0 : std::atoi(first.c_str());
  if (port_ <= 0) throw std::runtime_error("the HTTPS front did not start: '" + first + "'");
}

HttpsFront::~HttpsFront() {
  if (to_front_ >= 0) ::close(to_front_);
  if (from_front_) std::fclose(from_front_);
  if (pid_ > 0) {
    int status = 0;
    // A signal can interrupt the wait, so retry on EINTR.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// With node port 4001 and front port 5002, ":4001/" becomes ":5002/"; the colon and slash stop a
// match inside a longer number.
std::string HttpsFront::through(const std::string& nurl) const {
  const std::string from = ":" + std::to_string(node_port_) + "/";
  const size_t at = nurl.find(from);
  if (at == std::string::npos) throw std::runtime_error(nurl + " is not an address of the node");
  return nurl.substr(0, at) + ":" + std::to_string(port_) + "/" + nurl.substr(at + from.size());
}

void HttpsFront::fail_mutable(bool fail) {
  const std::string word = fail ? "fail" : "pass";
  const std::string line = word + "\n";
  if (::write(to_front_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("the HTTPS front is gone");
  if (line_from(from_front_) != word) throw std::runtime_error("the HTTPS front did not answer");
}

}  // namespace orvanta::testing
