// Plain YAML data: maps, lists, text, numbers, booleans and null, nothing
// else.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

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
// A stream of more than kMaxYamlFileSize bytes is refused with YAMLError.
nlohmann::ordered_json safe_load(std::istream& in);

// The most a YAML file may hold (announcement caches of large grids take a
// few MiB).
inline constexpr size_t kMaxYamlFileSize = size_t{16} << 20;

// Reads and loads a YAML file; OSError as read(), and a file over
// kMaxYamlFileSize throws ConfigFileTooLargeError naming it.
nlohmann::ordered_json safe_load_file(const std::string& path);

// A map key that YAML types as something other than text (a plain 1, true
// or ~): the keys of the maps that lead to its map from the root, and the
// key's literal form.
struct NonTextKey {
  std::vector<std::string> path;
  std::string literal;
};
// safe_load, also listing every such key in document order (safe_load
// itself keys every map by text).
nlohmann::ordered_json safe_load(std::string_view text, std::vector<NonTextKey>& non_text_keys);

// The literal form of a plain value, for messages: None, True, 3, 1.5,
// 'text', [..] and {..}.
std::string value_literal(const nlohmann::ordered_json& value);

// The value as a YAML document in block style with every text double-quoted,
// so that safe_load gives it back.
std::string safe_dump(const nlohmann::ordered_json& value);

}  // namespace orvanta::util
