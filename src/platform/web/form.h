// Query strings and form bodies.
//
//   Args args = parse_query("t=json&x=&x=2");    // in order, blank values kept
//   Form f = parse_form_body(body, content_type);  // FormError when malformed
//   if (const FormField* file = f.get("file")) file->offset ...
//
// A multipart part with a file name stays in the body: its field gives the
// byte range, never a copy. Other parts carry their text as well, when it
// is short enough to hold. The multipart scanner reads the body in bounded
// pieces, so a large body in a file is never loaded whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::web {

class BodyFile;

// A form body that cannot be parsed (answered 400).
PLATFORM_ERROR(FormError, ValueError, "platform.web.FormError");

// Names and values percent-decoded ('+' as a blank) to their bytes; an
// escape that is not two hex digits stays as written.
class Args {
 public:
  std::vector<std::pair<std::string, std::string>> items;

  // The first value of `name`, if any.
  const std::string* get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
};

Args parse_query(std::string_view query);

// Decodes %XX escapes (and '+' when `plus_is_blank`); a broken escape stays
// as written.
std::string percent_decode(std::string_view s, bool plus_is_blank = false);

struct FormField {
  std::string name;
  // The part's file name (multipart, when its header gives one).
  std::optional<std::string> filename;
  std::string content_type;  // "" when not given
  // The part's content within the body (for urlencoded fields: none).
  uint64_t offset = 0;
  uint64_t length = 0;
  // The text of a field without a file name, when at most kMaxTextField
  // bytes long.
  std::optional<std::string> value;

  bool is_file() const { return filename.has_value(); }
};

class Form {
 public:
  static constexpr uint64_t kMaxTextField = 1 << 20;
  std::vector<FormField> fields;

  // The first field of that name.
  const FormField* get(std::string_view name) const;
};

// True for the content types parse_form_body reads (up to any ';'):
// multipart/form-data and application/x-www-form-urlencoded.
bool is_form_content_type(std::string_view content_type);

// Parses `body` by its content type. FormError for a multipart type
// without a boundary, a body that does not begin with it, a cut part or
// a part header over 16 KiB, and for an urlencoded body over 16 MiB.
Form parse_form_body(const BodyFile& body, std::string_view content_type);

// The value of a parameter of a header such as Content-Type or
// Content-Disposition ("form-data; name=\"a\""), unquoted; nullopt when
// absent. Parameter names compare without regard to case.
std::optional<std::string> header_parameter(std::string_view header, std::string_view name);

}  // namespace platform::web
