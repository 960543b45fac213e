/*
 * Gives errors their texts: the short class name, the message of an operating-system failure, and
 * one-line forms of a caught exception. Both one-line functions rethrow the stored exception to
 * learn its type, and return a fixed text for a null pointer.
 */
#include "platform/base/error.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "platform/base/repr.h"

namespace platform {

// "orvanta.interfaces.NoSpace" gives "NoSpace"; a name without a dot is returned whole.
std::string Error::class_name() const {
  std::string n = type_name();
  auto dot = n.rfind('.');
  return dot == std::string::npos ? n : n.substr(dot + 1);
}

OSError::OSError(int err, std::string filename)
    : OSError(err, std::strerror(err), std::move(filename)) {}

OSError::OSError(int err, std::string description, std::string filename)
    : Error("[Errno " + std::to_string(err) + "] " + description +
            (filename.empty() ? std::string() : ": " + repr(filename))),
      errno_(err),
      filename_(std::move(filename)) {}

// Call it straight after the operation it checks, since another library call in between may
// overwrite errno.
void throw_errno_if(bool failed, const std::string& filename) {
  if (failed) throw OSError(errno, filename);
}

namespace {
// Falls back to the raw type name when demangling fails. The demangler allocates its result with
// malloc, hence the free().
std::string demangled(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : t.name();
  std::free(name);
  return out;
}
}  // namespace

// Error is caught before std::exception, its base; in the other order its qualified name would be
// lost.
std::string describe_failure(std::exception_ptr failure) {
  if (!failure) return "no failure";
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.type_name() + ": " + e.message();
  } catch (const std::exception& e) {
    return demangled(typeid(e)) + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string failure_text(std::exception_ptr failure) {
  if (!failure) return "no failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace platform
