// Errors shared across subsystems: storage servers, uploads, downloads,
// directory operations and the web gateway agree on these classes and
// their qualified names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "orvanta/base.h"

namespace orvanta {

PLATFORM_ERROR(NoSpace, Error, "orvanta.interfaces.NoSpace");
PLATFORM_ERROR(DataTooLargeError, Error, "orvanta.interfaces.DataTooLargeError");
PLATFORM_ERROR(ConflictingWriteError, Error, "orvanta.interfaces.ConflictingWriteError");

// Base of the capability-context errors and of the capability parser's
// BadURIError: catching it catches them all.
PLATFORM_ERROR(CapConstraintError, Error, "orvanta.interfaces.CapConstraintError");

// A capability that breaks the constraint of its slot; carries the message
// and the name of the child it was found for, if any.
class CapContextError : public CapConstraintError {
 public:
  CapContextError() = default;
  explicit CapContextError(std::string message, std::optional<std::string> name = std::nullopt)
      : CapConstraintError(std::move(message)), name_(std::move(name)) {}
  const std::optional<std::string>& name() const noexcept { return name_; }

 private:
  std::optional<std::string> name_;
};

PLATFORM_ERROR(MustBeDeepImmutableError, CapContextError,
               "orvanta.interfaces.MustBeDeepImmutableError");
PLATFORM_ERROR(MustBeReadonlyError, CapContextError, "orvanta.interfaces.MustBeReadonlyError");
// An unknown capability in a child's write slot; `must_be_immutable` says
// whether the child was for a place where everything must be immutable
// (the web gateway words its answer by it).
class MustNotBeUnknownRWError : public CapContextError {
 public:
  MustNotBeUnknownRWError() = default;
  explicit MustNotBeUnknownRWError(std::string message,
                                   std::optional<std::string> name = std::nullopt,
                                   bool must_be_immutable = false)
      : CapContextError(std::move(message), std::move(name)),
        must_be_immutable_(must_be_immutable) {}
  bool must_be_immutable() const noexcept { return must_be_immutable_; }
  std::string type_name() const override { return "orvanta.interfaces.MustNotBeUnknownRWError"; }

 private:
  bool must_be_immutable_ = false;
};

PLATFORM_ERROR(NotEnoughSharesError, Error, "orvanta.interfaces.NotEnoughSharesError");
PLATFORM_ERROR(NoSharesError, Error, "orvanta.interfaces.NoSharesError");
PLATFORM_ERROR(DownloadStopped, Error, "orvanta.interfaces.DownloadStopped");
PLATFORM_ERROR(UploadUnhappinessError, Error, "orvanta.interfaces.UploadUnhappinessError");
PLATFORM_ERROR(NoServersError, Error, "orvanta.interfaces.NoServersError");
PLATFORM_ERROR(ExistingChildError, Error, "orvanta.interfaces.ExistingChildError");
PLATFORM_ERROR(ChildOfWrongTypeError, Error, "orvanta.interfaces.ChildOfWrongTypeError");
PLATFORM_ERROR(BadWriteEnablerError, Error, "orvanta.interfaces.BadWriteEnablerError");
PLATFORM_ERROR(FileTooLargeError, Error, "orvanta.interfaces.FileTooLargeError");
PLATFORM_ERROR(EmptyPathnameComponentError, Error,
               "orvanta.interfaces.EmptyPathnameComponentError");

// A directory has no child of that name. Text: "NoSuchChildError('name')".
class NoSuchChildError : public Error {
 public:
  NoSuchChildError() : Error("NoSuchChildError()") {}
  explicit NoSuchChildError(std::string name)
      : Error("NoSuchChildError(" + repr(name) + ")"), name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }
  std::string type_name() const override { return "orvanta.interfaces.NoSuchChildError"; }

 private:
  std::string name_;
};

// A peer's protocol version is older than required.
// Text: "InsufficientVersionError(need '<needed>', got <got>)".
class InsufficientVersionError : public Error {
 public:
  InsufficientVersionError(std::string needed, std::string got)
      : Error("InsufficientVersionError(need '" + needed + "', got " + got + ")"),
        needed_(std::move(needed)),
        got_(std::move(got)) {}
  const std::string& needed() const noexcept { return needed_; }
  const std::string& got() const noexcept { return got_; }
  std::string type_name() const override { return "orvanta.interfaces.InsufficientVersionError"; }

 private:
  std::string needed_;
  std::string got_;
};

// A share file whose version field (a number, or a marker of bytes) is not
// one this code reads. Text: "sharefile 'path' had unexpected version 3".
class UnknownContainerVersionError : public Error {
 public:
  using Version = std::variant<int64_t, Bytes>;

  UnknownContainerVersionError() = default;
  UnknownContainerVersionError(std::string filename, Version version)
      : Error("sharefile " + repr(filename) + " had unexpected version " + version_repr(version)),
        filename_(std::move(filename)),
        version_(std::move(version)) {}
  const std::string& filename() const noexcept { return filename_; }
  const Version& version() const noexcept { return version_; }
  std::string type_name() const override {
    return "orvanta.interfaces.UnknownContainerVersionError";
  }

 private:
  static std::string version_repr(const Version& v) {
    if (const auto* n = std::get_if<int64_t>(&v)) return repr(*n);
    return repr(std::get<Bytes>(v));
  }

  std::string filename_;
  Version version_;
};

PLATFORM_ERROR(UnknownMutableContainerVersionError, UnknownContainerVersionError,
               "orvanta.interfaces.UnknownMutableContainerVersionError");
PLATFORM_ERROR(UnknownImmutableContainerVersionError, UnknownContainerVersionError,
               "orvanta.interfaces.UnknownImmutableContainerVersionError");

}  // namespace orvanta
