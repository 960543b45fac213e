// SFTP version 3 numbers and the file attribute record, shared by the
// packet codec and the code that answers requests.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/bytes.h"

namespace platform::ssh::sftp {

// Status codes.
inline constexpr uint32_t FX_OK = 0;
inline constexpr uint32_t FX_EOF = 1;
inline constexpr uint32_t FX_NO_SUCH_FILE = 2;
inline constexpr uint32_t FX_PERMISSION_DENIED = 3;
inline constexpr uint32_t FX_FAILURE = 4;
inline constexpr uint32_t FX_BAD_MESSAGE = 5;
inline constexpr uint32_t FX_NO_CONNECTION = 6;
inline constexpr uint32_t FX_CONNECTION_LOST = 7;
inline constexpr uint32_t FX_OP_UNSUPPORTED = 8;

// Open flags (pflags of an OPEN request).
inline constexpr uint32_t FXF_READ = 0x01;
inline constexpr uint32_t FXF_WRITE = 0x02;
inline constexpr uint32_t FXF_APPEND = 0x04;
inline constexpr uint32_t FXF_CREAT = 0x08;
inline constexpr uint32_t FXF_TRUNC = 0x10;
inline constexpr uint32_t FXF_EXCL = 0x20;

// File type bits of `permissions`.
inline constexpr uint32_t S_IFMT_BITS = 0170000;
inline constexpr uint32_t S_IFDIR_BITS = 0040000;
inline constexpr uint32_t S_IFREG_BITS = 0100000;

// A file's attributes; an absent field is not sent. On the wire version 3
// carries size, uid and gid, permissions, atime with mtime, and extended
// pairs; `ctime` and `createtime` are kept for the metadata they come from
// and never sent. When only one of atime and mtime is set, both are sent
// with that value.
struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> atime;
  std::optional<uint32_t> mtime;
  std::optional<uint32_t> ctime;
  std::optional<uint32_t> createtime;
  // Extended (type, data) pairs in the order sent.
  std::vector<std::pair<Bytes, Bytes>> extended;

  friend bool operator==(const Attrs&, const Attrs&) = default;
};

// One entry of a NAME reply: a directory listing's entry, or the one answer
// of REALPATH and READLINK.
struct NameEntry {
  Bytes name;
  Bytes longname;
  Attrs attrs;
};

}  // namespace platform::ssh::sftp
