// nginx as the peer of the web benchmarks: started from a prefix directory
// of its own with one worker and no master, on a port of 127.0.0.1.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_util.h"

namespace bench {

// A TCP port of 127.0.0.1 that the kernel just handed out.
inline uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

struct NginxOptions {
  // Requests are logged to <prefix>/logs/access.log when set.
  bool access_log = false;
  int worker_connections = 64;
  // The CPU its one process runs on; any when negative.
  int cpu = -1;
};

// nginx serving `root` on `port`, returned once it answers; its pid, or -1.
inline pid_t start_nginx(const std::filesystem::path& prefix, const std::filesystem::path& root,
                         uint16_t port, NginxOptions options = {}) {
  std::filesystem::create_directories(prefix / "logs");
  std::string access_log = options.access_log ? (prefix / "logs/access.log").string() : "off";
  std::ofstream(prefix / "nginx.conf")
      << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (prefix / "nginx.pid")
      << ";\nerror_log " << (prefix / "logs/error.log") << ";\n"
      << "events { worker_connections " << options.worker_connections << "; }\n"
      << "http {\n  access_log " << access_log << ";\n  sendfile on;\n  client_body_temp_path "
      << prefix << ";\n  proxy_temp_path " << prefix << ";\n  fastcgi_temp_path " << prefix
      << ";\n  uwsgi_temp_path " << prefix << ";\n  scgi_temp_path " << prefix << ";\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root << ";\n  }\n}\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (options.cpu >= 0) pin_to_cpu(0, options.cpu);
    std::string conf = (prefix / "nginx.conf").string();
    std::string p = prefix.string() + "/";
    ::execl("/usr/sbin/nginx", "nginx", "-p", p.c_str(), "-c", conf.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    std::string probe = "curl -s -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/";
    if (std::system(probe.c_str()) == 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid;
}

}  // namespace bench
