/*
 * Speaks the SAM protocol to an I2P router: a command line goes out, and a reply line comes back
 * as a two-word verb with key=value fields. connect() completes the HELLO exchange before it hands
 * out a connection. dest_generate() and session_create() go through exchange(), which turns a
 * wrong verb or a failed RESULT into an exception. stream_connect() and stream_accept() end by
 * releasing the socket, which carries the peer's bytes from then on.
 */
#include "platform/i2p/sam.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <cmath>
#include <limits>

#include "platform/tor/control.h"

namespace platform::i2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// I2P's base64 differs from the usual one in its last two characters. "=" gives -1 as well, so the
// caller has to stop at the padding first.
int i2p_base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '~') return 63;
  return -1;
}

std::string base32_lower(const unsigned char* data, size_t n) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // At most 4 bits are left over from the previous byte, so no more than 12 bits matter here;
    // older ones shift out of the unsigned buffer harmlessly.
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The remaining bits are padded with zeros on the right and no "=" is added. The single byte
  // 0xff gives 31 and then 3 bits shifted to 28, "74"; a 32-byte digest gives 52 characters.
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// A value goes into a SAM command line unquoted: it may hold any character
// but those that end the value or the line (blanks, line ends, NUL) and the
// quote that would start a quoted value. "=" is allowed: only the first "="
// of a pair separates the key, and base64 keys end in "=" padding.
void check_token(std::string_view value, std::string_view what) {
  if (value.empty()) throw ValueError(fmt::format("empty {}", what));
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison with the
    // blank; as unsigned they pass.
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == '"')
      throw ValueError(fmt::format("the {} holds a character SAM cannot carry", what));
  }
}

std::string hello_line() { return "HELLO VERSION MIN=3.1 MAX=3.1\n"; }

}  // namespace

// Hashes the decoded bytes, not the base64 text, with SHA-256 and writes the digest in base32.
// Throws ValueError if the text is malformed or decodes to nothing.
std::string b32_host_of(std::string_view pub) {
  std::string raw;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : pub) {
    if (c == '=') break;
    int v = i2p_base64_value(c);
    if (v < 0) throw ValueError("an I2P destination holds a character outside its base64");
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is complete once 8 bits are there, and fewer left at the end are dropped. "AQ" holds
    // 0 and 16, 12 bits in all: they give the byte 1 and leave 4 bits unused.
    if (bits >= 8) {
      raw.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  // One lone character also ends here, since its 6 bits make no whole byte.
  if (raw.empty()) throw ValueError("an empty I2P destination");
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), digest.data());
  return base32_lower(digest.data(), digest.size()) + ".b32.i2p";
}

std::string Destination::b32_host() const { return b32_host_of(pub); }

// Splits at the second blank: "HELLO REPLY RESULT=OK VERSION=3.1" gives the verb "HELLO REPLY" and
// two fields. A line with fewer than two blanks becomes the verb whole, with no fields.
SamReply parse_sam_reply(std::string_view line) {
  SamReply r;
  size_t first = line.find(' ');
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  r.verb = std::string(line.substr(0, second));
  if (second != std::string_view::npos) r.fields = tor::parse_reply_fields(line.substr(second + 1));
  return r;
}

SamConnection::SamConnection(tor::LineStream stream) : stream_(std::move(stream)) {}

// Callers end the line with its newline themselves. expected_verb is a view kept across the
// awaits, so its text must outlive the exchange; the callers pass literals.
asio::awaitable<SamReply> SamConnection::exchange(std::string line,
                                                  std::string_view expected_verb) {
  co_await stream_.write(std::move(line));
  SamReply reply = parse_sam_reply(co_await stream_.read_line());
  if (reply.verb != expected_verb)
    throw tor::ProtocolError(fmt::format("{} answered '{}' where '{}' was expected", stream_.peer(),
                                         reply.verb, expected_verb));
  auto result = reply.fields.find("RESULT");
  // A reply without a RESULT passes, so a caller that needs certain fields has to check them
  // itself, as dest_generate() does.
  if (result != reply.fields.end() && result->second != "OK") {
    auto message = reply.fields.find("MESSAGE");
    throw SamError(fmt::format("{}: {}{}", stream_.peer(), result->second,
                               message == reply.fields.end() ? "" : " (" + message->second + ")"));
  }
  co_return reply;
}

asio::awaitable<SamConnection> SamConnection::connect(clock::Clock& clock, std::string endpoint,
                                                      double timeout) {
  tor::Endpoint ep = tor::parse_client_endpoint(endpoint);
  SamConnection sam(co_await tor::LineStream::connect(clock, ep, timeout));
  SamReply hello = co_await sam.exchange(hello_line(), "HELLO REPLY");
  sam.version_ = hello.fields["VERSION"];
  co_return sam;
}

asio::awaitable<Destination> SamConnection::dest_generate() {
  SamReply reply = co_await exchange("DEST GENERATE SIGNATURE_TYPE=7\n", "DEST REPLY");
  Destination d{reply.fields["PUB"], reply.fields["PRIV"]};
  // A missing key reads as an empty string, so this covers absent and empty keys alike.
  if (d.pub.empty() || d.priv.empty())
    throw tor::ProtocolError(fmt::format("{} sent a destination without its keys", stream_.peer()));
  b32_host_of(d.pub);  // refuses what is not a destination
  co_return d;
}

asio::awaitable<void> SamConnection::session_create(std::string session_id,
                                                    std::string private_destination) {
  // Both values are checked before anything is written, so a bad one throws with the connection
  // still usable.
  check_token(session_id, "session id");
  check_token(private_destination, "destination");
  co_await exchange(fmt::format("SESSION CREATE STYLE=STREAM ID={} DESTINATION={} "
                                "SIGNATURE_TYPE=7\n",
                                session_id, private_destination),
                    "SESSION STATUS");
}

asio::awaitable<tcp::socket> SamConnection::stream_connect(clock::Clock& clock,
                                                           std::string endpoint,
                                                           std::string session_id,
                                                           std::string destination,
                                                           double timeout) {
  check_token(session_id, "session id");
  check_token(destination, "destination");
  // The stream gets a connection of its own, because its socket is given away at the end.
  SamConnection sam = co_await connect(clock, std::move(endpoint), timeout);
  co_await sam.stream_.write(
      fmt::format("STREAM CONNECT ID={} DESTINATION={} SILENT=false\n", session_id, destination));
  SamReply reply = parse_sam_reply(co_await sam.stream_.read_last_line());
  // Stricter than exchange(): a reply without a RESULT counts as a failure here, and a wrong verb
  // is a SamError too.
  if (reply.verb != "STREAM STATUS" || reply.fields["RESULT"] != "OK")
    throw SamError(fmt::format("{} could not connect to the destination: {}", sam.stream_.peer(),
                               reply.fields["RESULT"]));
  co_return tor::to_tcp_socket(sam.stream_.release());
}

// Uses up this connection: on success its socket goes to the caller, so each further accept needs
// another SamConnection.
asio::awaitable<tcp::socket> SamConnection::stream_accept(std::string session_id) {
  check_token(session_id, "session id");
  co_await stream_.write(fmt::format("STREAM ACCEPT ID={} SILENT=false\n", session_id));
  SamReply reply = parse_sam_reply(co_await stream_.read_last_line());
  if (reply.verb != "STREAM STATUS" || reply.fields["RESULT"] != "OK")
    throw SamError(
        fmt::format("{} refused to accept streams: {}", stream_.peer(), reply.fields["RESULT"]));
  // The peer's destination comes when a peer connects, whenever that is.
  stream_.set_timeout(std::numeric_limits<double>::infinity());
  // The line's content is dropped; its arrival is what tells that a peer has connected.
  co_await stream_.read_last_line();
  co_return tor::to_tcp_socket(stream_.release());
}

}  // namespace platform::i2p
