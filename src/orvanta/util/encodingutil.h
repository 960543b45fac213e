// Text at the node's edges: encodings, command-line arguments, quoting for
// output, and Unicode normalisation of names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/base.h"

namespace orvanta::util {

// A file name that cannot be represented in the file-system encoding.
PLATFORM_ERROR(FilenameEncodingError, Error, "orvanta.util.encodingutil.FilenameEncodingError");

// The terminal and argument encoding: always "utf-8".
std::string get_io_encoding();

// The platform's file-system encoding, normalised (see
// normalize_encoding_name). File names are handled as UTF-8 text; the
// locale's character set is what the platform reports.
std::string get_filesystem_encoding();

// The canonical name of an encoding: lower case; none is "utf-8" (with the
// log line "Warning: falling back to UTF-8 encoding."); "cp65001" is
// "utf-8"; "us-ascii", "646" and "ansi_x3.4-1968" are "ascii". An encoding
// that cannot be converted to is refused with AssertionError "The character
// encoding '%s' is not supported for conversion.".
std::string normalize_encoding_name(const std::optional<std::string>& name);

// An argument as text: text as it is; bytes decoded as UTF-8, else
// platform::options::UsageError "Argument %s cannot be decoded as utf-8."
// (the argument quoted).
std::string argv_to_unicode(std::string_view arg);
std::string argv_to_unicode(BytesView arg);

// An argument naming a local path, as an absolute path (see
// abspath_expanduser_unicode). One that begins with "-" is a UsageError
// "Path argument %s cannot start with '-'.\nUse %s if you intended to refer
// to a file." (the argument quoted, then "./" and the argument quoted).
std::string argv_to_abspath(std::string_view arg,
                            std::optional<std::string_view> base = std::nullopt,
                            bool long_path = true);
std::string argv_to_abspath(BytesView arg, std::optional<std::string_view> base = std::nullopt,
                            bool long_path = true);

// Text as UTF-8 bytes; bytes unchanged (a missing value stays missing at
// the caller: std::optional needs no conversion).
using platform::to_bytes;
inline Bytes to_bytes(BytesView b) { return Bytes(b); }
inline Bytes unicode_to_url(std::string_view s) { return to_bytes(s); }
inline Bytes unicode_to_url(BytesView b) { return Bytes(b); }

// Text for an output stream, unchanged (the stream encodes it).
inline std::string unicode_to_output(std::string_view s) { return std::string(s); }

// Whether every byte is a newline, a carriage return or in 0x20 to 0x7E.
bool is_printable_ascii(BytesView s);

// The Unicode NFC form of the text; ValueError when it is not UTF-8.
std::string normalize(std::string_view name);

// The entry names of a directory (without "." and ".."), in the order the
// system gives them. A name that is not valid in the file-system encoding
// throws FilenameEncodingError; failures to read throw OSError.
std::vector<std::string> listdir_unicode(const std::string& path);

// A text safe to print that shows the string unambiguously and passes no
// control character to a terminal:
// - bytes that are not UTF-8: b"..." with every byte outside the blank, "!",
//   "#", 0x25-0x5B, 0x5D-0x5F and 0x61-0x7E escaped (\" \$ \` \\, \xNN; a
//   newline stays when newlines are not quoted);
// - text of safe characters only that the encoding can represent: as it is,
//   in single quotes when `quotemarks` is set or it begins with a double
//   quote;
// - any other text: in double quotes, with \" \$ \` \\ and \xNN, \uNNNN or
//   \UNNNNNNNN for every character outside the safe set or the encoding.
// `quote_newlines` defaults to `quotemarks`; `encoding` to the output's,
// "utf-8" ("ascii" and "latin-1" are the others understood).
std::string quote_output(std::string_view s, bool quotemarks = true,
                         std::optional<bool> quote_newlines = std::nullopt,
                         std::optional<std::string> encoding = std::nullopt);
std::string quote_output(BytesView s, bool quotemarks = true,
                         std::optional<bool> quote_newlines = std::nullopt,
                         std::optional<std::string> encoding = std::nullopt);
// The same (the result is text either way).
template <typename S>
std::string quote_output_u(const S& s, bool quotemarks = true,
                           std::optional<bool> quote_newlines = std::nullopt,
                           std::optional<std::string> encoding = std::nullopt) {
  return quote_output(s, quotemarks, quote_newlines, std::move(encoding));
}

// The segments joined with "/" and quoted, newlines included.
std::string quote_path(const std::vector<std::string>& segments, bool quotemarks = true);
std::string quote_path(const std::vector<Bytes>& segments, bool quotemarks = true);

// A local path quoted for a message, newlines included.
std::string quote_local_unicode_path(std::string_view path, bool quotemarks = true);

}  // namespace orvanta::util
