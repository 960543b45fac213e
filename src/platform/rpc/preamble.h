// Internal to the rpc library: the plain-text exchange that opens every
// connection, before TLS.
//
// The client sends
//   "GET /id/<tubid> HTTP/1.1\r\nHost: <tubid>\r\nUpgrade: TLS/1.3, QRPC/1\r\n"
//   "Connection: Upgrade\r\n\r\n"
// and the server answers 101 (its own tub: TLS follows), 404 (another tub)
// or 400 (anything else), then closes unless it switched.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::rpc::detail {

inline constexpr size_t kMaxPreamble = 2048;

inline constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: TLS/1.3, QRPC/1\r\nConnection: Upgrade\r\n\r\n";
inline constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

std::string client_preamble(std::string_view tub_id);

// The answer to what a client sent: everything read up to (and including)
// the blank line that ends its head, and nothing after it. `received` is at
// most kMaxPreamble bytes.
std::string_view answer_preamble(std::string_view received, std::string_view tub_id);

}  // namespace platform::rpc::detail
