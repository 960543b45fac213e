// A validator for record fields that must provide a contract.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "orvanta/base.h"

namespace orvanta::util {

namespace detail {
// The readable name of a type ("orvanta::IURI").
std::string type_display_name(const std::type_info& type);
[[noreturn]] void throw_not_provided(std::string_view field, const std::type_info& contract,
                                     const std::type_info* value_type);
}  // namespace detail

// `value` as `Contract`. A value that does not provide the contract (null
// included) fails with TypeError
// "'<field>' must provide <interface Contract> which <value> doesn't.",
// the value shown as "None" or "<its class object>".
template <typename Contract, typename T>
std::shared_ptr<Contract> provides(std::string_view field, const std::shared_ptr<T>& value) {
  if (auto as_contract = std::dynamic_pointer_cast<Contract>(value)) return as_contract;
  detail::throw_not_provided(field, typeid(Contract), value ? &typeid(*value) : nullptr);
}

}  // namespace orvanta::util
