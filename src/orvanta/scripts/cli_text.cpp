/*
 * Turns command-line bytes into checked UTF-8, path arguments into absolute paths, and text into a
 * printable quoted form. One strict decoder serves both the validity check and the quoting, which
 * looks at code points to decide what stands as it is. Path arguments are decoded first, then
 * refused if they begin with a dash, then expanded and normalised as text, without asking the file
 * system whether they exist.
 */
#include "orvanta/scripts/cli_text.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/base/error.h"
#include "platform/options/options.h"

namespace orvanta::scripts {
namespace {

// Decodes the code point at `pos`; -1 (length 1) for a byte that does not
// begin a well-formed sequence (overlong forms and surrogates included).
int32_t decode_at(std::string_view s, size_t pos, size_t& len) {
  // Plain char may be signed, so bytes are widened as unsigned before they are compared or
  // shifted.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  len = 1;
  if (c < 0x80) return c;
  size_t n;
  int32_t cp;
  // The smallest code point that needs this length; anything lower is an overlong form.
  int32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // is not read past it.
  if (pos + n > s.size()) return -1;
  for (size_t i = 1; i < n; ++i) {
    if ((b(pos + i) & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b(pos + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = n;
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0, len = 0; i < s.size(); i += len)
    if (decode_at(s, i, len) < 0) return false;
  return true;
}

bool in_wide_safe_range(int32_t cp) {
  return (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFDCF) ||
         (cp >= 0xFDF0 && cp <= 0xFFFC);
}

// Printable without quoting: blank to "&", "(" to "~", and the wide ranges.
bool plain_safe(int32_t cp) {
  return (cp >= 0x20 && cp <= 0x26) || (cp >= 0x28 && cp <= 0x7E) || in_wide_safe_range(cp);
}

// Kept as it is inside double quotes.
bool escaped_safe(int32_t cp) {
  // The gaps between the ranges are the characters needs_backslash picks, so each of those gets a
  // backslash.
  return cp == ' ' || cp == '!' || cp == '#' || (cp >= 0x25 && cp <= 0x5B) ||
         (cp >= 0x5D && cp <= 0x5F) || (cp >= 0x61 && cp <= 0x7E);
}

bool needs_backslash(int32_t cp) { return cp == '"' || cp == '$' || cp == '`' || cp == '\\'; }

std::string hex_escape(int32_t cp) {
  char buf[16];
  if (cp <= 0xFF)
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  else if (cp <= 0xFFFF)
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  else
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  return buf;
}

// Works on the text alone, so symbolic links are not resolved: "/a/./b//../c" becomes "/a/c". A
// ".." at the root is dropped, and an empty result becomes "/".
std::string normalise(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// For the current user a non-empty HOME wins over the password database. An empty result means
// that no home was found.
std::string home_of(const std::string& user) {
  if (user.empty()) {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr) return pw->pw_dir;
    return {};
  }
  if (const passwd* pw = ::getpwnam(user.c_str()); pw != nullptr) return pw->pw_dir;
  return {};
}

}  // namespace

std::string quote_output(std::string_view text) {
  if (!valid_utf8(text)) {
    // Without valid UTF-8 there are no code points to judge, so each byte is escaped by itself.
    std::string out = "b\"";
    for (char ch : text) {
      auto c = static_cast<unsigned char>(ch);
      if (needs_backslash(c)) {
        out += '\\';
        out += ch;
      } else if (escaped_safe(c)) {
        out += ch;
      } else {
        out += hex_escape(c);
      }
    }
    return out + "\"";
  }
  bool plain = true;
  // One character outside the plain set, such as an apostrophe or a newline, moves the whole text
  // to the double-quoted form.
  for (size_t i = 0, len = 0; i < text.size(); i += len)
    if (!plain_safe(decode_at(text, i, len))) plain = false;
  if (plain) {
    std::string out = "'";
    out += text;
    out += '\'';
    return out;
  }
  std::string out = "\"";
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    int32_t cp = decode_at(text, i, len);
    if (needs_backslash(cp)) {
      out += '\\';
      out += text[i];
    } else if (escaped_safe(cp) || in_wide_safe_range(cp)) {
      // Appends all bytes of the character, since a wide one takes more than one.
      out += text.substr(i, len);
    } else {
      out += hex_escape(cp);
    }
  }
  return out + "\"";
}

std::string quote_local_unicode_path(std::string_view path) { return quote_output(path); }

std::string argv_to_unicode(const std::string& arg) {
  if (!valid_utf8(arg))
    throw platform::options::UsageError("Argument " + quote_output(arg) +
                                        " cannot be decoded as utf-8.");
  return arg;
}

std::string abspath_expanduser(std::string_view path_in) {
  std::string path(path_in);
  if (!path.empty() && path[0] == '~') {
    size_t slash = path.find('/');
    // For "~ann/x" the slash is at 4, so the 3 characters after the tilde are the user name; a
    // bare "~" gives an empty one.
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home = home_of(user);
    // When no home is found the tilde stays, and the path is then joined to the current directory
    // as an ordinary name.
    if (!home.empty())
      path = home + (slash == std::string::npos ? std::string() : path.substr(slash));
  }
  if (path.empty() || path[0] != '/') {
    std::vector<char> buf(4096);
    // ERANGE means the buffer is too small, so it is doubled and the call repeated; other errors
    // are thrown.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) throw platform::OSError(errno, "getcwd");
      buf.resize(buf.size() * 2);
    }
    path = std::string(buf.data()) + "/" + path;
  }
  return normalise(path);
}

std::string argv_to_abspath(const std::string& arg) {
  std::string text = argv_to_unicode(arg);
  // A leading dash suggests a mistyped option, so the message offers the "./" form, which passes
  // this check.
  if (!text.empty() && text[0] == '-')
    throw platform::options::UsageError(
        "Path argument " + quote_output(text) + " cannot start with '-'.\nUse " +
        quote_output("./" + text) + " if you intended to refer to a file.");
  return abspath_expanduser(text);
}

}  // namespace orvanta::scripts
