/*
 * Builds the TypeError for a value that lacks a contract, turning the type_info objects it is
 * given into readable names for the message.
 */
#include "orvanta/util/provides.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "fmt/format.h"

namespace orvanta::util::detail {

std::string type_display_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the owner must release it with std::free,
  // not delete. On failure the raw type name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void throw_not_provided(std::string_view field, const std::type_info& contract,
                        const std::type_info* value_type) {
  std::string value =
      value_type ? "<" + type_display_name(*value_type) + " object>" : std::string("None");
  throw TypeError(fmt::format("'{}' must provide <interface {}> which {} doesn't.", field,
                              type_display_name(contract), value));
}

}  // namespace orvanta::util::detail
