// Listening endpoint descriptions, shared by every server that listens on
// a configured string (the remote-object tub, the web listener, the SSH
// server):
//
//   tcp:PORT[:interface=ADDR][:backlog=N]
//   ssl:PORT:privateKey=FILE:certKey=FILE[:interface=ADDR][:backlog=N]
//
// Fields are separated by ':'; a backslash escapes the next character (so
// "interface=\:\:1" names the IPv6 loopback address). The port may also be
// written "port=N". Parsing only reads the text: files are not opened and
// nothing is bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ListenEndpoint {
  enum class Kind { tcp, ssl };
  Kind kind = Kind::tcp;
  uint16_t port = 0;
  // The address to bind; empty for every IPv4 interface.
  std::string interface;
  std::optional<int> backlog;
  // The PEM files of an ssl endpoint.
  std::string private_key;
  std::string cert_key;

  bool tls() const { return kind == Kind::ssl; }
};

// ValueError "bad listening endpoint '<description>': <why>" for anything
// else than the forms above.
ListenEndpoint parse_listen_endpoint(std::string_view description);

// The ':'-separated fields of a description, backslash escapes resolved.
std::vector<std::string> split_endpoint_fields(std::string_view description);

}  // namespace platform
