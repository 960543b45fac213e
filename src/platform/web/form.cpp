/*
 * Turns query strings and request bodies into ordered lists of names and values. parse_form_body
 * picks the parser by content type: an urlencoded body is read whole and goes through parse_query,
 * while a multipart body is walked from boundary to boundary, with find_in_body locating the end
 * of each part. header_parameter supplies both the boundary and the names of the parts. Multipart
 * fields record offsets into the body, so they have meaning only together with that same body.
 */
#include "platform/web/form.h"

#include <string.h>

#include <algorithm>

#include "platform/web/http.h"
#include "platform/web/spool.h"

namespace platform::web {
namespace {

constexpr size_t kScanWindow = 256 * 1024;
constexpr size_t kMaxPartHeader = 16 * 1024;
constexpr size_t kMaxBoundary = 200;
constexpr uint64_t kMaxUrlencoded = 16 << 20;
constexpr size_t kMaxParts = 100000;

// The main value of a header, before any ';', trimmed and in lower case.
std::string main_value(std::string_view header) {
  return ascii_lower(trim_blanks(header.substr(0, header.find(';'))));
}

// Finds `pattern` in the body from `from`, reading windows that overlap by
// the pattern's length less one.
std::optional<uint64_t> find_in_body(const BodyFile& body, std::string_view pattern,
                                     uint64_t from) {
  // A window of at least twice the pattern is longer than the overlap, so `from` moves forward on
  // every round and the loop ends.
  size_t window = std::max(kScanWindow, 2 * pattern.size());
  while (from < body.size()) {
    Bytes piece = body.read_at(from, window);
    if (piece.size() < pattern.size()) return std::nullopt;
    const void* hit = ::memmem(piece.data(), piece.size(), pattern.data(), pattern.size());
    if (hit) return from + static_cast<uint64_t>(static_cast<const char*>(hit) - piece.data());
    if (piece.size() < window) return std::nullopt;  // that was the end
    // With a 7-byte pattern the next window starts 262144 - 6 = 262138 bytes on. A match cut by
    // the edge is then whole in the next window, while 6 bytes are too few to hide one already
    // searched.
    from += piece.size() - (pattern.size() - 1);
  }
  return std::nullopt;
}

// Takes the header lines without the blank line that ends them, so every line must hold a colon.
// Headers other than the two handled here are ignored, and a repeated one overwrites what the
// earlier one set.
void parse_part_header(std::string_view block, FormField& field) {
  bool named = false;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw FormError("a multipart part header is malformed");
    std::string_view name = trim_blanks(line.substr(0, colon));
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (iequals(name, "Content-Disposition")) {
      if (main_value(value) != "form-data") throw FormError("a multipart part is not form-data");
      auto n = header_parameter(value, "name");
      if (!n) throw FormError("a multipart part has no name");
      field.name = std::move(*n);
      field.filename = header_parameter(value, "filename");
      named = true;
    } else if (iequals(name, "Content-Type")) {
      field.content_type = std::string(value);
    }
  }
  if (!named) throw FormError("a multipart part has no Content-Disposition");
}

Form parse_multipart(const BodyFile& body, std::string_view content_type) {
  auto boundary = header_parameter(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary)
    throw FormError("a multipart body without a usable boundary");
  const std::string dash = "--" + *boundary;
  // The line end before a boundary belongs to the delimiter, not to the content. Searching with it
  // keeps those two bytes out of the field's length.
  const std::string delimiter = "\r\n" + dash;

  // The first boundary: at the very start, or after a preamble.
  uint64_t at;
  if (body.read_at(0, dash.size()).as_chars() == dash) {
    at = 0;
  } else {
    auto found = find_in_body(body, delimiter, 0);
    if (!found) throw FormError("a multipart body without its boundary");
    // Steps over the CR and LF of the delimiter, so that `at` points to the dashes as it does when
    // the body starts with them. The end of the loop does the same.
    at = *found + 2;
  }
  Form form;
  for (;;) {
    // `at` is the start of a "--boundary" line.
    uint64_t p = at + dash.size();
    Bytes after = body.read_at(p, 2);
    if (after.as_chars() == "--") return form;
    // Transport padding, then the line end.
    Bytes rest = body.read_at(p, 256);
    // Only the 256 bytes read are looked at, and the line end must be among them, so at most 254
    // blanks may follow the boundary.
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (rest.as_chars().substr(i, 2) != "\r\n") throw FormError("a multipart boundary line is cut");
    uint64_t head = p + i + 2;

    if (form.fields.size() >= kMaxParts) throw FormError("a multipart body has too many parts");
    FormField field;
    uint64_t content;
    // The four extra bytes leave room for the closing blank line after a header of the full 16384
    // bytes. Getting fewer bytes than asked means that the body ended, which tells a cut part from
    // a header that is too long.
    Bytes start = body.read_at(head, kMaxPartHeader + 4);
    // A line end right after the boundary line means that the part has no headers. The search
    // below needs two line ends in a row and would run on into the content.
    if (start.as_chars().starts_with("\r\n")) {
      content = head + 2;
    } else {
      size_t end = start.as_chars().find("\r\n\r\n");
      if (end == std::string_view::npos)
        throw FormError(start.size() < kMaxPartHeader + 4 ? "a multipart part is cut"
                                                          : "a multipart part header is too long");
      parse_part_header(start.as_chars().substr(0, end), field);
      content = head + end + 4;
    }
    // The content ends where the next delimiter begins.
    auto next = find_in_body(body, delimiter, content);
    if (!next) throw FormError("a multipart part is cut");
    field.offset = content;
    field.length = *next - content;
    // For files and for text over the limit `value` stays unset, and the caller has to read the
    // range from the body. A short empty field gets "" instead, so unset and empty differ.
    if (!field.is_file() && field.length <= Form::kMaxTextField)
      field.value = body.read_at(content, static_cast<size_t>(field.length)).release();
    // A part with neither a name nor a file name is dropped without an error, but the scan still
    // moves past it.
    if (!field.name.empty() || field.is_file()) form.fields.push_back(std::move(field));
    at = *next + 2;
  }
}

}  // namespace

const std::string* Args::get(std::string_view name) const {
  for (const auto& [n, v] : items)
    if (n == name) return &v;
  return nullptr;
}

std::vector<std::string> Args::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : items)
    if (n == name) out.push_back(v);
  return out;
}

std::string percent_decode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie within the string: "%41" becomes "A", while a trailing "%4" is copied
    // as it stands. A decoded byte is not looked at again, so "%2B" gives '+' and never a blank.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_blank && c == '+' ? ' ' : c;
  }
  return out;
}

Args parse_query(std::string_view query) {
  Args args;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // The pair is split before decoding, and at the first '=' only: "n%3D1=v=w" gives the name
    // "n=1" and the value "v=w". Decoding first would split inside the name.
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    args.items.emplace_back(percent_decode(name, true), percent_decode(value, true));
  }
  return args;
}

const FormField* Form::get(std::string_view name) const {
  for (const FormField& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

bool is_form_content_type(std::string_view content_type) {
  std::string type = main_value(content_type);
  return type == "multipart/form-data" || type == "application/x-www-form-urlencoded";
}

Form parse_form_body(const BodyFile& body, std::string_view content_type) {
  std::string type = main_value(content_type);
  if (type == "multipart/form-data") return parse_multipart(body, content_type);
  if (type != "application/x-www-form-urlencoded")
    throw FormError("not a form content type: " + type);
  if (body.size() > kMaxUrlencoded) throw FormError("an urlencoded form body is too long");
  Bytes text = body.read_at(0, static_cast<size_t>(body.size()));
  Form form;
  // Binding the loop to `items` keeps the whole temporary Args alive until the loop ends, so its
  // strings can be moved out.
  for (auto& [name, value] : parse_query(text.as_chars()).items) {
    FormField f;
    f.name = std::move(name);
    // Counts decoded bytes and must be taken before the value is moved away. With `offset` left at
    // 0 it does not describe a range of the body.
    f.length = value.size();
    f.value = std::move(value);
    form.fields.push_back(std::move(f));
  }
  return form;
}

// Walks the header once and returns the first parameter that matches. A parameter without '='
// yields "", and a quoted value that is never closed runs to the end of the header.
std::optional<std::string> header_parameter(std::string_view header, std::string_view name) {
  size_t i = 0;
  // Skips a quoted string starting at i (at its opening quote).
  auto skip_quoted = [&] {
    for (++i; i < header.size() && header[i] != '"'; ++i)
      if (header[i] == '\\') ++i;
    if (i < header.size()) ++i;
  };
  // The main value, up to the first ';' outside quotes.
  while (i < header.size() && header[i] != ';') {
    if (header[i] == '"')
      skip_quoted();
    else
      ++i;
  }
  while (i < header.size()) {
    ++i;  // the ';'
    size_t name_start = i;
    while (i < header.size() && header[i] != '=' && header[i] != ';') ++i;
    std::string_view pname = trim_blanks(header.substr(name_start, i - name_start));
    std::string value;
    if (i < header.size() && header[i] == '=') {
      ++i;
      while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
      if (i < header.size() && header[i] == '"') {
        for (++i; i < header.size() && header[i] != '"'; ++i) {
          // A backslash is dropped and the character after it is taken literally, so an escaped
          // quote does not end the value. A backslash at the very end is kept.
          if (header[i] == '\\' && i + 1 < header.size()) ++i;
          value += header[i];
        }
        if (i < header.size()) ++i;
        while (i < header.size() && header[i] != ';') ++i;
      } else {
        size_t v = i;
        while (i < header.size() && header[i] != ';') ++i;
        value = std::string(trim_blanks(header.substr(v, i - v)));
      }
    }
    if (iequals(pname, name)) return value;
  }
  return std::nullopt;
}

}  // namespace platform::web
