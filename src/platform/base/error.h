// The root of every failure this tree raises, and the generic kinds.
//
// Each error class has a qualified type name (what the web gateway prints
// in a 500 body, e.g. "orvanta.interfaces.NoSpace") and a message (its
// text, what()). Declare a class with PLATFORM_ERROR so that the name and
// the class cannot drift apart:
//
//   PLATFORM_ERROR(NoSpace, Error, "orvanta.interfaces.NoSpace");
//
// Constructors take the message; classes with structured arguments add
// their own constructor and compose the message there.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace platform {

class Error : public std::exception {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The qualified name of the most derived class.
  virtual std::string type_name() const { return "Error"; }
  // The class name alone (the last component of type_name()).
  std::string class_name() const;

 protected:
  void set_message(std::string m) { message_ = std::move(m); }

 private:
  std::string message_;
};

#define PLATFORM_ERROR(Name, Base, Qualified)                    \
  class Name : public Base {                                     \
   public:                                                       \
    using Base::Base;                                            \
    Name() = default;                                            \
    std::string type_name() const override { return Qualified; } \
  }

// The generic kinds. An assertion error is an ordinary failure: outside
// input reaches many checks, and none of them may end the process.
PLATFORM_ERROR(AssertionError, Error, "AssertionError");
PLATFORM_ERROR(ValueError, Error, "ValueError");
PLATFORM_ERROR(TypeError, Error, "TypeError");
PLATFORM_ERROR(KeyError, Error, "KeyError");
PLATFORM_ERROR(IndexError, Error, "IndexError");
PLATFORM_ERROR(NotImplementedError, Error, "NotImplementedError");
PLATFORM_ERROR(RuntimeError, Error, "RuntimeError");

// An operating-system failure: errno, its description and the file name, if
// any. Its text is "[Errno 2] No such file or directory: 'path'".
class OSError : public Error {
 public:
  OSError(int err, std::string filename = {});
  OSError(int err, std::string description, std::string filename);
  int error_number() const noexcept { return errno_; }
  const std::string& filename() const noexcept { return filename_; }
  std::string type_name() const override { return "OSError"; }

 private:
  int errno_ = 0;
  std::string filename_;
};

// Throws OSError(errno, filename) when `ok` is false.
void throw_errno_if(bool failed, const std::string& filename = {});

// The one-line text of a failure: "<qualified type name>: <message>" for
// an Error, "<demangled class name>: <what()>" for another exception.
std::string describe_failure(std::exception_ptr failure);
// The failure's message without its type name, as log lines and error texts
// quote it: what() of an exception, "unknown failure" for anything else.
std::string failure_text(std::exception_ptr failure);

}  // namespace platform
