// The exceptions shared by the mutable-file code and the server-map update
// modes. A BadShareError (and its subclasses) is a fault of one share that
// another share can make good; callers drop that share and go on.
//
// No text built here carries a key, a write enabler or a lease secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvanta/base.h"
#include "orvanta/errors.h"

namespace orvanta::mutable_ {

inline constexpr std::string_view MODE_CHECK = "MODE_CHECK";
inline constexpr std::string_view MODE_ANYTHING = "MODE_ANYTHING";
inline constexpr std::string_view MODE_WRITE = "MODE_WRITE";
inline constexpr std::string_view MODE_READ = "MODE_READ";
inline constexpr std::string_view MODE_REPAIR = "MODE_REPAIR";

// Seconds on the steady clock: the timings of an operation's status.
inline double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A write asked of a read-only file or directory.
PLATFORM_ERROR(NotWriteableError, Error, "orvanta.mutable.common.NotWriteableError");
PLATFORM_ERROR(BadShareError, Error, "orvanta.mutable.common.BadShareError");
// A share of a format this program cannot read.
PLATFORM_ERROR(UnknownVersionError, BadShareError, "orvanta.mutable.common.UnknownVersionError");
// A layout rule broken, by a writer's caller or by a share read.
PLATFORM_ERROR(LayoutInvalid, BadShareError, "orvanta.mutable.common.LayoutInvalid");
// No version of the file can be recovered.
PLATFORM_ERROR(UnrecoverableFileError, Error, "orvanta.mutable.common.UnrecoverableFileError");

// A share shorter than its EOF offset: the caller reads `needed_bytes` and
// parses again (the encrypted private key, last in the share, is the part
// usually missing).
class NeedMoreDataError : public BadShareError {
 public:
  NeedMoreDataError(uint64_t needed_bytes, uint64_t encprivkey_offset, uint64_t encprivkey_length)
      : BadShareError("<NeedMoreDataError (" + std::to_string(needed_bytes) + " bytes)>"),
        needed_bytes_(needed_bytes),
        encprivkey_offset_(encprivkey_offset),
        encprivkey_length_(encprivkey_length) {}
  uint64_t needed_bytes() const noexcept { return needed_bytes_; }
  uint64_t encprivkey_offset() const noexcept { return encprivkey_offset_; }
  uint64_t encprivkey_length() const noexcept { return encprivkey_length_; }
  std::string type_name() const override { return "orvanta.mutable.common.NeedMoreDataError"; }

 private:
  uint64_t needed_bytes_;
  uint64_t encprivkey_offset_;
  uint64_t encprivkey_length_;
};

// Another writer changed the file between our read and our write.
class UncoordinatedWriteError : public Error {
 public:
  UncoordinatedWriteError()
      : Error(
            "<UncoordinatedWriteError -- You, oh user, tried to change a file or directory at the "
            "same time as another process was trying to change it.  To avoid data loss, don't do "
            "this.  Please see docs/write_coordination.rst for details.>") {}
  std::string type_name() const override {
    return "orvanta.mutable.common.UncoordinatedWriteError";
  }
};

// A read ran out of shares of its version after finding some of them
// replaced by another writer: a read over a new map finds the newer
// version, and a modify takes it for a collision.
PLATFORM_ERROR(VersionReplacedError, NotEnoughSharesError,
               "orvanta.mutable.common.VersionReplacedError");

// Too few servers answered; `first_error` is the first failure seen, if any.
class NotEnoughServersError : public Error {
 public:
  NotEnoughServersError() = default;
  explicit NotEnoughServersError(std::string why, std::exception_ptr first_error = nullptr)
      : Error(std::move(why)), first_error_(std::move(first_error)) {}
  const std::exception_ptr& first_error() const noexcept { return first_error_; }
  std::string type_name() const override { return "orvanta.mutable.common.NotEnoughServersError"; }

 private:
  std::exception_ptr first_error_;
};

// A share that failed a check, named by its server and number. The text has
// no closing bracket.
class CorruptShareError : public BadShareError {
 public:
  CorruptShareError(std::string server, int shnum, std::string reason)
      : BadShareError("<CorruptShareError server=" + repr(server) + " shnum[" +
                      std::to_string(shnum) + "]: " + reason),
        server_(std::move(server)),
        shnum_(shnum),
        reason_(std::move(reason)) {}
  const std::string& server() const noexcept { return server_; }
  int shnum() const noexcept { return shnum_; }
  const std::string& reason() const noexcept { return reason_; }
  std::string type_name() const override { return "orvanta.mutable.common.CorruptShareError"; }

 private:
  std::string server_;
  int shnum_;
  std::string reason_;
};

}  // namespace orvanta::mutable_
