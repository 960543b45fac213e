// What the SFTP server asks of the code behind a login: one user handler
// per logged-in user and one file object per open file handle.
//
// Every call is a coroutine on the loop thread; several may be in flight at
// once (the server answers them in whatever order they finish). A failure
// that the client should see is an SFTPError with its status code and text;
// any other exception is answered FX_FAILURE with its text. Paths and names
// are the client's bytes, undecoded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/base.h"
#include "platform/ssh/sftp_types.h"

namespace orvanta::frontends {

using platform::ssh::sftp::FX_BAD_MESSAGE;
using platform::ssh::sftp::FX_EOF;
using platform::ssh::sftp::FX_FAILURE;
using platform::ssh::sftp::FX_NO_SUCH_FILE;
using platform::ssh::sftp::FX_OK;
using platform::ssh::sftp::FX_OP_UNSUPPORTED;
using platform::ssh::sftp::FX_PERMISSION_DENIED;

using platform::ssh::sftp::FXF_APPEND;
using platform::ssh::sftp::FXF_CREAT;
using platform::ssh::sftp::FXF_EXCL;
using platform::ssh::sftp::FXF_READ;
using platform::ssh::sftp::FXF_TRUNC;
using platform::ssh::sftp::FXF_WRITE;

// The attribute record of a file or directory (sftp_types.h).
using SFTPAttrs = platform::ssh::sftp::Attrs;

// A failure answered to the client as a status reply.
class SFTPError : public Error {
 public:
  SFTPError(uint32_t code, std::string message) : Error(std::move(message)), code_(code) {}
  uint32_t code() const { return code_; }
  std::string type_name() const override { return "orvanta.frontends.sftpd.SFTPError"; }

 private:
  uint32_t code_;
};

// One open file handle.
class ISFTPFile {
 public:
  virtual ~ISFTPFile() = default;
  // Up to `length` bytes from `offset`; FX_EOF at or past the end.
  virtual boost::asio::awaitable<Bytes> readChunk(uint64_t offset, uint32_t length) = 0;
  virtual boost::asio::awaitable<void> writeChunk(uint64_t offset, Bytes data) = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  virtual boost::asio::awaitable<SFTPAttrs> getAttrs() = 0;
  virtual boost::asio::awaitable<void> setAttrs(SFTPAttrs attrs) = 0;
};

// One entry of a directory listing: its name, the "ls -l" style long name
// and its attributes.
using SFTPDirEntry = platform::ssh::sftp::NameEntry;

// One logged-in user.
class ISFTPUserHandler {
 public:
  virtual ~ISFTPUserHandler() = default;

  virtual boost::asio::awaitable<std::shared_ptr<ISFTPFile>> openFile(Bytes path, uint32_t flags,
                                                                      SFTPAttrs attrs) = 0;
  virtual boost::asio::awaitable<void> removeFile(Bytes path) = 0;
  // The plain rename, which never replaces an existing name.
  virtual boost::asio::awaitable<void> renameFile(Bytes from, Bytes to) = 0;
  virtual boost::asio::awaitable<void> makeDirectory(Bytes path, SFTPAttrs attrs) = 0;
  virtual boost::asio::awaitable<void> removeDirectory(Bytes path) = 0;
  // The whole listing; the server hands it out over READDIR calls.
  virtual boost::asio::awaitable<std::vector<SFTPDirEntry>> openDirectory(Bytes path) = 0;
  virtual boost::asio::awaitable<SFTPAttrs> getAttrs(Bytes path, bool followLinks) = 0;
  virtual boost::asio::awaitable<void> setAttrs(Bytes path, SFTPAttrs attrs) = 0;
  virtual boost::asio::awaitable<Bytes> readLink(Bytes path) = 0;
  virtual boost::asio::awaitable<void> makeLink(Bytes linkPath, Bytes targetPath) = 0;
  virtual boost::asio::awaitable<Bytes> realPath(Bytes path) = 0;
  // An EXTENDED request by name, with its data after the name. The server
  // has already checked that the data of the extensions it announces
  // ("posix-rename@openssh.com", "statvfs@openssh.com",
  // "fstatvfs@openssh.com") has exactly their layout. A value is sent as
  // an EXTENDED_REPLY; none is the status FX_OK "request succeeded".
  virtual boost::asio::awaitable<std::optional<Bytes>> extendedRequest(Bytes name, Bytes data) = 0;
  // The session ended; no call follows.
  virtual void logout() = 0;
};

}  // namespace orvanta::frontends
