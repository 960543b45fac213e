// Query strings and form bodies: parsing fails only with FormError, and
// every field's range lies inside the body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/web/form.h"
#include "platform/web/spool.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::web;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  parse_query(text);
  // The first line is the content type, the rest the body.
  size_t eol = text.find('\n');
  std::string_view type = text.substr(0, eol);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  header_parameter(type, "boundary");
  BodyFile body{platform::Bytes(rest)};
  try {
    Form form = parse_form_body(body, type);
    for (const FormField& f : form.fields) {
      require(f.offset <= body.size() && f.length <= body.size() - f.offset);
      // A multipart field's text is its range (those begin past offset 0).
      if (f.value && f.offset > 0)
        require(body.read_at(f.offset, static_cast<size_t>(f.length)).as_chars() == *f.value);
    }
  } catch (const FormError&) {
  }
  return 0;
}
