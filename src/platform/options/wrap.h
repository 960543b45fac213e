// Text layout for usage texts: the terminal width and paragraph filling.
#pragma once

#include <string>
#include <string_view>

namespace platform::options {

// The width usage texts are filled to: COLUMNS when it holds a positive
// decimal integer, else 80 (unset, empty, non-numeric or <= 0).
int terminal_width();
// The same rule applied to a given value of COLUMNS (null: unset).
int width_from_columns(const char* columns);

// Removes the longest common leading blanks and tabs of the non-blank lines;
// lines holding only white space become empty.
std::string dedent(std::string_view text);

// One paragraph filled greedily: runs of white space become one blank, no
// line is longer than `width` characters, and a word longer than `width` is
// cut into pieces of `width` characters. Lines are joined by "\n", with no
// final line end. Widths below 1 count as 1.
std::string fill(std::string_view paragraph, int width);

// Dedents, removes one leading line end, splits into paragraphs at blank
// lines, fills each to `width` and joins them with one blank line.
std::string rewrap(std::string_view text, int width);

// Number of characters (code points) of UTF-8 text.
size_t text_length(std::string_view text);

}  // namespace platform::options
