/*
 * Turns names, arguments and paths into UTF-8 text on the way in and into printable quoted text on
 * the way out. The quoting entry points resolve an encoding name, then choose between plain,
 * single-quoted, double-quoted and b"..." forms by scanning the content. Argument decoding rejects
 * bad input with a usage error that itself quotes the argument. Directory listing checks each name
 * against the file-system encoding, which is worked out once from the locale and kept for the life
 * of the process.
 */
#include "orvanta/util/encodingutil.h"

#include <dirent.h>
#include <fmt/format.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "orvanta/util/fileutil.h"
#include "orvanta/util/log.h"
#include "orvanta/util/unicode_text.h"
#include "platform/options/options.h"

namespace orvanta::util {

namespace {

enum class Encoding { utf8, latin1, ascii };

// Folds case and turns "_" into "-" before comparing, so "US_ASCII" is matched as "us-ascii". No
// name means UTF-8, and an unlisted one throws before any text is quoted.
Encoding output_encoding(const std::optional<std::string>& name) {
  if (!name) return Encoding::utf8;
  std::string n = unicode_lower(*name);
  for (char& c : n) {
    if (c == '_') c = '-';
  }
  if (n == "utf-8" || n == "utf8" || n == "cp65001") return Encoding::utf8;
  if (n == "ascii" || n == "us-ascii" || n == "646" || n == "ansi-x3.4-1968") {
    return Encoding::ascii;
  }
  if (n == "latin-1" || n == "latin1" || n == "iso-8859-1" || n == "iso8859-1") {
    return Encoding::latin1;
  }
  throw ValueError("unknown encoding: " + *name);
}

// Expects a decoded code point of zero or more; a negative one would pass every limit here, so
// callers test for that first.
bool encodable(int32_t cp, Encoding enc) {
  switch (enc) {
    case Encoding::utf8:
      return true;
    case Encoding::latin1:
      return cp <= 0xFF;
    case Encoding::ascii:
      return cp <= 0x7F;
  }
  return false;
}

// Characters shown as they are inside double quotes.
bool escapable_safe(int32_t cp) {
  // The gaps in the ASCII part are 0x22, 0x24, 0x5C and 0x60, exactly the characters
  // is_shell_special() gives a backslash. The single quote, 0x27, is inside the first range and
  // needs no escape here.
  return cp == ' ' || cp == '!' || cp == '#' || (cp >= 0x25 && cp <= 0x5B) ||
         (cp >= 0x5D && cp <= 0x5F) || (cp >= 0x61 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFDCF) || (cp >= 0xFDF0 && cp <= 0xFFFC);
}

// Characters that let a text be shown without double quotes.
bool plain_safe(int32_t cp, bool quote_newlines) {
  if (cp == '\n') return !quote_newlines;
  // Leaves out 0x27, the single quote, so a text containing one cannot end up in the single-quoted
  // form, which has no way to escape it.
  return (cp >= 0x20 && cp <= 0x26) || (cp >= 0x28 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFDCF) || (cp >= 0xFDF0 && cp <= 0xFFFC);
}

void append_escape(std::string& out, uint32_t cp) {
  if (cp > 0xFFFF) {
    out += fmt::format("\\U{:08x}", cp);
  } else if (cp > 0xFF) {
    out += fmt::format("\\u{:04x}", cp);
  } else {
    out += fmt::format("\\x{:02x}", cp);
  }
}

bool is_shell_special(uint32_t c) { return c == '"' || c == '$' || c == '`' || c == '\\'; }

std::string quote_text(std::string_view s, bool quotemarks, bool quote_newlines, Encoding enc) {
  // The first pass only decides whether the text can be shown unchanged, and stops at the first
  // character that rules it out. Empty text counts as plain.
  bool plain = true;
  for (size_t i = 0; i < s.size() && plain;) {
    auto c = decode_utf8_at(s, i);
    plain = c.cp >= 0 && plain_safe(c.cp, quote_newlines) && encodable(c.cp, enc);
    i += c.len;
  }
  if (plain) {
    // A leading double quote forces the single quotes even when none were asked for; otherwise the
    // result could be mistaken for the double-quoted form.
    if (quotemarks || s.starts_with('"')) {
      std::string out;
      out.reserve(s.size() + 2);
      out.push_back('\'');
      out.append(s);
      out.push_back('\'');
      return out;
    }
    return std::string(s);
  }

  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = decode_utf8_at(s, i);
    if (c.cp < 0) {
      // A byte that is not UTF-8 inside text: shown by its value.
      append_escape(out, static_cast<unsigned char>(s[i]));
    } else if (is_shell_special(static_cast<uint32_t>(c.cp))) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c.cp));
    } else if (c.cp == '\n' && !quote_newlines) {
      out.push_back('\n');
    } else if (escapable_safe(c.cp) && encodable(c.cp, enc)) {
      out.append(s.substr(i, c.len));
    } else {
      append_escape(out, static_cast<uint32_t>(c.cp));
    }
    i += c.len;
  }
  out.push_back('"');
  return out;
}

std::string quote_bytes(BytesView s, bool quotemarks, bool quote_newlines, Encoding enc) {
  // The b"..." form is kept for bytes that are not UTF-8, so its prefix tells the reader that the
  // content could not be shown as text.
  if (is_valid_utf8(s.as_chars())) return quote_text(s.as_chars(), quotemarks, quote_newlines, enc);
  std::string out = "b\"";
  // Works byte by byte, so a valid sequence inside invalid data is escaped too: C3 A9 FF gives
  // b"\xc3\xa9\xff".
  for (uint8_t b : s.as_chars()) {
    bool safe = b == ' ' || b == '!' || b == '#' || (b >= 0x25 && b <= 0x5B) ||
                (b >= 0x5D && b <= 0x5F) || (b >= 0x61 && b <= 0x7E);
    if (safe) {
      out.push_back(static_cast<char>(b));
    } else if (is_shell_special(b)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b == '\n' && !quote_newlines) {
      out.push_back('\n');
    } else {
      out += fmt::format("\\x{:02x}", b);
    }
  }
  out.push_back('"');
  return out;
}

// The character set of the environment's locale; none when the locale
// cannot be set up. The C locale's "ANSI_X3.4-1968" stands for file names
// that are bytes, which the system treats as UTF-8.
std::optional<std::string> platform_filesystem_encoding() {
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return std::nullopt;
  // Copied into a string at once, because the returned pointer need not outlive the locale object
  // freed below.
  std::string codeset = ::nl_langinfo_l(CODESET, loc);
  locale_t c_loc = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  std::string c_codeset = c_loc ? ::nl_langinfo_l(CODESET, c_loc) : "";
  if (c_loc) ::freelocale(c_loc);
  ::freelocale(loc);
  if (codeset.empty()) return std::nullopt;
  if (codeset == c_codeset) return std::string("utf-8");
  return codeset;
}

void check_name(std::string_view name, const std::string& fs_encoding) {
  bool ok = is_valid_utf8(name);
  // Only "ascii" adds a test of its own; under any other encoding the name just has to be valid
  // UTF-8.
  if (ok && fs_encoding == "ascii") {
    for (unsigned char c : name) ok = ok && c < 0x80;
  }
  if (!ok) throw FilenameEncodingError(quote_output(BytesView(name)));
}

}  // namespace

std::string get_io_encoding() { return "utf-8"; }

std::string normalize_encoding_name(const std::optional<std::string>& name) {
  if (!name) {
    log::msg("Warning: falling back to UTF-8 encoding.", {{"level", log::WEIRD}});
    return "utf-8";
  }
  // Underscores are kept here, unlike in output_encoding(), so the long ASCII alias is compared
  // with its underscore.
  std::string n = unicode_lower(*name);
  if (n == "cp65001") n = "utf-8";
  if (n == "us-ascii" || n == "646" || n == "ansi_x3.4-1968") n = "ascii";
  // The converter is opened only to learn whether the system knows the encoding, and is closed
  // again without converting anything.
  iconv_t cd = ::iconv_open(n.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw AssertionError(
        fmt::format("The character encoding '{}' is not supported for conversion.", n));
  }
  ::iconv_close(cd);
  return n;
}

std::string get_filesystem_encoding() {
  // Computed on the first call and shared by later ones, so a later change of locale has no
  // effect. If the computation throws, nothing is stored and the next call tries again.
  static const std::string encoding = normalize_encoding_name(platform_filesystem_encoding());
  return encoding;
}

std::string argv_to_unicode(std::string_view arg) { return argv_to_unicode(BytesView(arg)); }

std::string argv_to_unicode(BytesView arg) {
  if (!is_valid_utf8(arg.as_chars())) {
    throw platform::options::UsageError(
        fmt::format("Argument {} cannot be decoded as {}.", quote_output(arg), get_io_encoding()));
  }
  return std::string(arg.as_chars());
}

std::string argv_to_abspath(std::string_view arg, std::optional<std::string_view> base,
                            bool long_path) {
  return argv_to_abspath(BytesView(arg), base, long_path);
}

std::string argv_to_abspath(BytesView arg, std::optional<std::string_view> base, bool long_path) {
  std::string decoded = argv_to_unicode(arg);
  // Tested on the text as given, before "~" or the base is applied, since the joined path would no
  // longer begin with the dash.
  if (decoded.starts_with('-')) {
    throw platform::options::UsageError(fmt::format(
        "Path argument {} cannot start with '-'.\nUse {} if you intended to refer to a file.",
        quote_output(arg), quote_output("./"_b + arg)));
  }
  return abspath_expanduser_unicode(decoded, base, long_path);
}

bool is_printable_ascii(BytesView s) {
  for (uint8_t b : s.as_chars()) {
    if (b != '\n' && b != '\r' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::string normalize(std::string_view name) {
  // ASCII text is its own NFC form.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; }))
    return std::string(name);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                        static_cast<utf8proc_ssize_t>(name.size()), &out,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // A negative result is an error code, not a length.
  if (n < 0) throw ValueError("cannot normalize " + quote_output(BytesView(name)) + ": not UTF-8");
  // The library allocates the result with malloc; the holder frees it even if building the string
  // throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> hold(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

std::vector<std::string> listdir_unicode(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) throw OSError(errno, path);
  std::string fs = get_filesystem_encoding();
  std::vector<std::string> out;
  // readdir() returns null both at the end and on failure, so errno has to be zero beforehand for
  // the test after the loop to tell them apart.
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // One name that fails the check ends the whole listing; the names gathered so far are dropped.
    check_name(e->d_name, fs);
    out.emplace_back(e->d_name);
  }
  if (errno != 0) throw OSError(errno, path);
  return out;
}

std::string quote_output(std::string_view s, bool quotemarks, std::optional<bool> quote_newlines,
                         std::optional<std::string> encoding) {
  // Unless told otherwise, newlines are escaped when quote marks are on and left alone when they
  // are off.
  return quote_text(s, quotemarks, quote_newlines.value_or(quotemarks), output_encoding(encoding));
}

std::string quote_output(BytesView s, bool quotemarks, std::optional<bool> quote_newlines,
                         std::optional<std::string> encoding) {
  return quote_bytes(s, quotemarks, quote_newlines.value_or(quotemarks), output_encoding(encoding));
}

std::string quote_path(const std::vector<std::string>& segments, bool quotemarks) {
  std::string joined;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) joined.push_back('/');
    joined += segments[i];
  }
  // The path is joined first and quoted as a whole, so a single segment that is not UTF-8 puts the
  // entire path into the b"..." form.
  return quote_output(BytesView(joined), quotemarks, true);
}

std::string quote_path(const std::vector<Bytes>& segments, bool quotemarks) {
  Bytes joined;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) joined.push_back('/');
    joined += segments[i];
  }
  return quote_output(joined.view(), quotemarks, true);
}

std::string quote_local_unicode_path(std::string_view path, bool quotemarks) {
  return quote_output(path, quotemarks, true);
}

}  // namespace orvanta::util
