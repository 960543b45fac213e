// Text at the command line's edge: decoding arguments, turning path
// arguments into absolute paths, and quoting text for output.
#pragma once

#include <string>
#include <string_view>

namespace orvanta::scripts {

// The argument as UTF-8 text; bytes that are not valid UTF-8 are the usage
// error "Argument %s cannot be decoded as %s.".
std::string argv_to_unicode(const std::string& arg);

// The absolute form of a path argument ("~" expanded); an argument that
// begins with "-" is a usage error.
std::string argv_to_abspath(const std::string& arg);

// The absolute, normalised form of a path: a leading "~" or "~user" is
// expanded, a relative path is joined to the current directory, and ".",
// ".." and repeated separators are collapsed (lexically).
std::string abspath_expanduser(std::string_view path);

// Text or bytes made safe to print: plain text in single quotes; text with
// characters outside the safe set in double quotes with backslash escapes;
// invalid UTF-8 as b"..." with \xNN escapes. Newlines are quoted.
std::string quote_output(std::string_view text);

// A local path quoted for a message.
std::string quote_local_unicode_path(std::string_view path);

}  // namespace orvanta::scripts
