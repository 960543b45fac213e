// Invitation codes: a numeric nameplate (allocated by the relay), a dash and
// random words joined by dashes, such as "7-walrus-lagoon". The whole code is
// the PAKE password; the nameplate alone tells the relay which mailbox the
// two sides share.
#pragma once

#include <string>
#include <string_view>

namespace platform::wormhole {

// The number of words in the code list (one byte of entropy per word).
inline constexpr size_t kWordCount = 256;

// A fresh code for `nameplate` with `words` random words.
std::string make_code(std::string_view nameplate, int words);

// Whether `nameplate` is one to use: 1 to 20 decimal digits.
bool is_valid_nameplate(std::string_view nameplate);

// The nameplate of a code. Throws KeyFormatError when the code holds a
// blank or control character, or does not begin with a valid nameplate
// followed by a dash and at least one more character.
std::string code_nameplate(std::string_view code);

}  // namespace platform::wormhole
