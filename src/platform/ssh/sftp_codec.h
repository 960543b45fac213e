// The SFTP version 3 wire format: packet framing, requests as the server
// reads them and replies as it writes them.
//
// Every packet is a 4-byte big-endian length followed by that many bytes:
// the type, then (for every type but INIT and VERSION) a 4-byte request id.
// The framer refuses a length over kMaxPacketLength before it buffers the
// packet, so a peer cannot make the server hold more than one packet of
// that size per channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/ssh/sftp_types.h"

namespace platform::ssh::sftp {

// Packet types.
inline constexpr uint8_t FXP_INIT = 1;
inline constexpr uint8_t FXP_VERSION = 2;
inline constexpr uint8_t FXP_OPEN = 3;
inline constexpr uint8_t FXP_CLOSE = 4;
inline constexpr uint8_t FXP_READ = 5;
inline constexpr uint8_t FXP_WRITE = 6;
inline constexpr uint8_t FXP_LSTAT = 7;
inline constexpr uint8_t FXP_FSTAT = 8;
inline constexpr uint8_t FXP_SETSTAT = 9;
inline constexpr uint8_t FXP_FSETSTAT = 10;
inline constexpr uint8_t FXP_OPENDIR = 11;
inline constexpr uint8_t FXP_READDIR = 12;
inline constexpr uint8_t FXP_REMOVE = 13;
inline constexpr uint8_t FXP_MKDIR = 14;
inline constexpr uint8_t FXP_RMDIR = 15;
inline constexpr uint8_t FXP_REALPATH = 16;
inline constexpr uint8_t FXP_STAT = 17;
inline constexpr uint8_t FXP_RENAME = 18;
inline constexpr uint8_t FXP_READLINK = 19;
inline constexpr uint8_t FXP_SYMLINK = 20;
inline constexpr uint8_t FXP_STATUS = 101;
inline constexpr uint8_t FXP_HANDLE = 102;
inline constexpr uint8_t FXP_DATA = 103;
inline constexpr uint8_t FXP_NAME = 104;
inline constexpr uint8_t FXP_ATTRS = 105;
inline constexpr uint8_t FXP_EXTENDED = 200;
inline constexpr uint8_t FXP_EXTENDED_REPLY = 201;

// Attribute flags.
inline constexpr uint32_t ATTR_SIZE = 0x00000001;
inline constexpr uint32_t ATTR_UIDGID = 0x00000002;
inline constexpr uint32_t ATTR_PERMISSIONS = 0x00000004;
inline constexpr uint32_t ATTR_ACMODTIME = 0x00000008;
inline constexpr uint32_t ATTR_EXTENDED = 0x80000000;

// The extensions the server announces, with their versions.
inline constexpr std::string_view EXT_POSIX_RENAME = "posix-rename@openssh.com";
inline constexpr std::string_view EXT_STATVFS = "statvfs@openssh.com";
inline constexpr std::string_view EXT_FSTATVFS = "fstatvfs@openssh.com";

// The largest packet accepted (length field value): a 256 KiB WRITE with
// its header.
inline constexpr uint32_t kMaxPacketLength = 256 * 1024 + 1024;

// A packet whose length field exceeds kMaxPacketLength.
class PacketTooLong : public Error {
 public:
  using Error::Error;
  std::string type_name() const override { return "PacketTooLong"; }
};

// Splits a byte stream into packets.
class Framer {
 public:
  void feed(BytesView data) { buffer_.append(data); }
  // The next whole packet (type byte and body, without the length), or none
  // until more bytes arrive. PacketTooLong for an oversized length.
  std::optional<Bytes> next();
  // Bytes buffered and not yet taken as packets.
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  Bytes buffer_;
  size_t start_ = 0;
};

// A request as read from one packet. Which fields are meaningful depends on
// the type:
//   INIT: version. OPEN: path, pflags, attrs. CLOSE, READDIR, FSTAT: handle.
//   READ: handle, offset, length. WRITE: handle, offset, data.
//   LSTAT, STAT, OPENDIR, REMOVE, RMDIR, REALPATH, READLINK: path.
//   SETSTAT, MKDIR: path, attrs. FSETSTAT: handle, attrs.
//   RENAME: path (old), path2 (new). SYMLINK: path (link), path2 (target).
//   EXTENDED: name, data (the bytes after the name).
struct Request {
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t version = 0;
  Bytes path;
  Bytes path2;
  Bytes handle;
  uint32_t pflags = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  Bytes data;
  Bytes name;
  Attrs attrs;
};

enum class ParseResult {
  ok,
  // The packet is too short for its type, has bytes left over, or an
  // attribute block that does not fit: answer FX_BAD_MESSAGE.
  bad_message,
  // A type the server does not serve: answer FX_OP_UNSUPPORTED.
  unsupported,
};

// Reads one packet (as Framer::next returns it) into `out`. `out.type` and
// `out.id` are set whenever the packet holds them, so that an error can be
// answered under the request's id (0 when it has none).
ParseResult parse_request(BytesView packet, Request& out);

// Whether the data of an announced extension has exactly its layout:
// posix-rename two strings, statvfs and fstatvfs one string, nothing after.
// Other names are not checked (true).
bool extension_data_valid(BytesView name, BytesView data);

// The two strings of a posix-rename request's data, or none.
std::optional<std::pair<Bytes, Bytes>> parse_posix_rename(BytesView data);

// Replies, each a whole packet with its length field.
Bytes encode_version(uint32_t version);
Bytes encode_status(uint32_t id, uint32_t code, std::string_view message);
Bytes encode_handle(uint32_t id, BytesView handle);
Bytes encode_data(uint32_t id, BytesView data);
// The DATA reply up to its data: followed by `data_size` bytes of data it
// is the packet encode_data gives, so that the data can be sent as it is.
Bytes encode_data_header(uint32_t id, size_t data_size);
Bytes encode_name(uint32_t id, const std::vector<NameEntry>& entries);
Bytes encode_attrs_reply(uint32_t id, const Attrs& attrs);
Bytes encode_extended_reply(uint32_t id, BytesView data);

// The attribute block alone (flags and fields), as inside a packet.
void append_attrs(Bytes& out, const Attrs& attrs);

// Big-endian building blocks, also for tests and clients.
void append_u32(Bytes& out, uint32_t v);
void append_u64(Bytes& out, uint64_t v);
void append_string(Bytes& out, BytesView s);
// Prepends the length field to a packet body (type byte first).
Bytes frame(BytesView body);

}  // namespace platform::ssh::sftp
