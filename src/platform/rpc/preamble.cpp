/*
 * Builds the client's opening request and chooses the server's answer to one. Both work on text
 * alone, leaving reading, sending and closing to the caller. A request must be well formed and ask
 * for the upgrade before its tub id is compared, so a bad request gets 400 whichever tub it names.
 */
#include "platform/rpc/preamble.h"

#include <fmt/format.h>

namespace platform::rpc::detail {

namespace {

constexpr std::string_view kUpgrade = "TLS/1.3, QRPC/1";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string client_preamble(std::string_view tub_id) {
  // The Upgrade value must equal kUpgrade, or answer_preamble would refuse this request.
  return fmt::format(
      "GET /id/{} HTTP/1.1\r\nHost: {}\r\nUpgrade: TLS/1.3, QRPC/1\r\nConnection: Upgrade\r\n\r\n",
      tub_id, tub_id);
}

std::string_view answer_preamble(std::string_view received, std::string_view tub_id) {
  size_t end = received.find("\r\n\r\n");
  // The client waits for the answer before it starts TLS, so nothing may
  // follow the head.
  if (end == std::string_view::npos || end + 4 != received.size()) return kBadRequest;
  std::string_view lines = received.substr(0, end + 2);  // each line ends with "\r\n"
  size_t eol = lines.find("\r\n");
  std::string_view request = lines.substr(0, eol);
  bool upgrade = false;
  // Starts after the request line; with no headers the loop does not run and the request is
  // refused. One matching Upgrade line is enough.
  for (size_t pos = eol + 2; pos < lines.size();) {
    size_t next = lines.find("\r\n", pos);
    std::string_view line = lines.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "upgrade" &&
        trim(line.substr(colon + 1)) == kUpgrade)
      upgrade = true;
    pos = next + 2;
  }
  constexpr std::string_view kPrefix = "GET /id/", kSuffix = " HTTP/1.1";
  if (!upgrade || !request.starts_with(kPrefix) || !request.ends_with(kSuffix) ||
      request.size() <= kPrefix.size() + kSuffix.size())
    return kBadRequest;
  std::string_view tub =
      request.substr(kPrefix.size(), request.size() - kPrefix.size() - kSuffix.size());
  // Tub ids are lower-case base32; any other spelling names no tub here.
  return tub == tub_id ? kSwitching : kNotFound;
}

}  // namespace platform::rpc::detail
