// A listening socket whose connections a Site serves, made from an
// endpoint description (platform/base/endpoint.h):
//
//   auto l = Listener::listen(ex, "tcp:0:interface=127.0.0.1", site);
//   l->scheme();   // "http" ("https" for ssl:)
//   l->port();     // the bound port
//
// The socket is bound and listening when listen() returns: a bad
// description is a ValueError naming it, a port that cannot be bound an
// OSError, unreadable or unusable key files an OSError or ValueError.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::web {

class Site;

class Listener {
 public:
  static std::shared_ptr<Listener> listen(boost::asio::any_io_executor ex,
                                          std::string_view endpoint, std::shared_ptr<Site> site);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& scheme() const;
  uint16_t port() const;
  // Stops accepting; connections already open go on until the site's
  // server closes them.
  void close();

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::web
