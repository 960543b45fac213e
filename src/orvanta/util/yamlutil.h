// Plain YAML data: maps, lists, text, numbers, booleans and null, nothing
// else.
#pragma once

#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "orvanta/base.h"

namespace orvanta::util {

// The text is not YAML, or holds something other than plain data.
PLATFORM_ERROR(YAMLError, ValueError, "orvanta.util.yamlutil.YAMLError");

// Reads one document (an empty text is null). Quoted scalars are text;
// plain scalars are typed as null ("~", "null", empty), booleans ("yes",
// "no", "true", "false", "on", "off" in the usual letter cases), integers
// (decimal, "0x" hexadecimal, "0b" binary, "0" octal, "1:20" base 60,
// with "_" allowed), reals ("1.5", "1.0e+3", ".inf", ".nan", "1:20.5") or
// text; dates stay text. Map keys are text.
// Tags other than the standard ones, nesting too deep and aliases that
// expand out of proportion to the text are refused with YAMLError.
nlohmann::ordered_json safe_load(std::string_view text);
nlohmann::ordered_json safe_load(std::istream& in);

// The value as a YAML document in block style with every text double-quoted,
// so that safe_load gives it back.
std::string safe_dump(const nlohmann::ordered_json& value);

}  // namespace orvanta::util
