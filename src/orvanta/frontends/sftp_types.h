// What the SFTP frontend shares with its protocol layer: the status codes
// and open flags of SFTP version 3, the status error every answer turns
// into, and the attribute record of a file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "orvanta/base.h"

namespace orvanta::frontends {

// Status codes.
inline constexpr uint32_t FX_OK = 0;
inline constexpr uint32_t FX_EOF = 1;
inline constexpr uint32_t FX_NO_SUCH_FILE = 2;
inline constexpr uint32_t FX_PERMISSION_DENIED = 3;
inline constexpr uint32_t FX_FAILURE = 4;
inline constexpr uint32_t FX_BAD_MESSAGE = 5;
inline constexpr uint32_t FX_OP_UNSUPPORTED = 8;

// Open flags (the pflags of an open request).
inline constexpr uint32_t FXF_READ = 0x01;
inline constexpr uint32_t FXF_WRITE = 0x02;
inline constexpr uint32_t FXF_APPEND = 0x04;
inline constexpr uint32_t FXF_CREAT = 0x08;
inline constexpr uint32_t FXF_TRUNC = 0x10;
inline constexpr uint32_t FXF_EXCL = 0x20;

// An answer with a status code and its text, as it goes to the client.
class SFTPError : public Error {
 public:
  SFTPError(uint32_t code, std::string message) : Error(std::move(message)), code_(code) {}
  uint32_t code() const noexcept { return code_; }
  std::string type_name() const override { return "orvanta.frontends.sftp.SFTPError"; }

 private:
  uint32_t code_;
};

// The end of a file was reached; answered as FX_EOF.
PLATFORM_ERROR(EOFError, Error, "EOFError");

// The attributes of a file. Each field is present only when set; times are
// whole seconds reduced to 32 bits. `extended` holds the extended
// attributes by their names; in metadata they become "ext_<name>".
struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> atime;
  std::optional<uint32_t> mtime;
  std::optional<uint32_t> ctime;
  std::optional<uint32_t> createtime;
  std::map<std::string, std::string> extended;

  friend bool operator==(const Attrs&, const Attrs&) = default;
};

// "{'size': 10, 'permissions': 33206, ...}": the set fields, for log lines.
std::string to_string(const Attrs& attrs);

}  // namespace orvanta::frontends
