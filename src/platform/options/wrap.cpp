/*
 * Lays out usage text: strips the common indentation, splits at blank lines and fills each
 * paragraph to a given width. Control runs from rewrap through dedent and split_lines to one fill
 * per paragraph. Widths count UTF-8 code points while slices use byte offsets, so text_length and
 * offset_of must agree on what continues a character. The views passed between helpers borrow from
 * the caller's text or a local string, which has to outlive them.
 */
#include "platform/options/wrap.h"

#include <climits>
#include <cstdlib>
#include <vector>

namespace platform::options {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Such bytes have the form 10xxxxxx; a byte of another form counts as the start of a character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset of the character after the first `n` characters of `text`.
size_t offset_of(std::string_view text, size_t n) {
  // For three two-byte characters and n = 2 the result is 4. Text with fewer than n characters
  // gives text.size().
  size_t i = 0;
  while (i < text.size() && n > 0) {
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
    --n;
  }
  return i;
}

// Gives one line more than there are '\n': "a\n" yields "a" and "", so joining with '\n' restores
// the text.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool is_blank(std::string_view line) {
  for (char c : line)
    if (!is_space(c)) return false;
  return true;
}

}  // namespace

int width_from_columns(const char* columns) {
  constexpr int kDefault = 80;
  if (columns == nullptr) return kDefault;
  std::string_view s(columns);
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  if (s.empty()) return kDefault;
  long long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    value = value * 10 + (c - '0');
    // Tested after each digit, so the next multiplication by ten cannot overflow a long long.
    if (value > INT_MAX) return kDefault;
  }
  return value > 0 ? static_cast<int>(value) : kDefault;
}

int terminal_width() { return width_from_columns(std::getenv("COLUMNS")); }

size_t text_length(std::string_view text) {
  size_t n = 0;
  for (char c : text)
    if (!is_continuation(c)) ++n;
  return n;
}

std::string dedent(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  std::string_view margin;
  bool have_margin = false;
  for (std::string_view line : lines) {
    if (is_blank(line)) continue;
    size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    std::string_view indent = line.substr(0, n);
    if (!have_margin) {
      margin = indent;
      have_margin = true;
    } else {
      size_t common = 0;
      while (common < margin.size() && common < indent.size() && margin[common] == indent[common])
        ++common;
      // The margin only shrinks: four blanks, then two, leave two; a tab against a blank leaves
      // none.
      margin = margin.substr(0, common);
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    // A non-blank line begins with the margin, so substr() stays in range.
    if (!is_blank(lines[i])) out += lines[i].substr(margin.size());
  }
  return out;
}

std::string fill(std::string_view paragraph, int width) {
  const size_t w = width < 1 ? 1 : static_cast<size_t>(width);
  std::vector<std::string> lines;
  std::string line;
  size_t line_len = 0;
  size_t i = 0;
  while (i < paragraph.size()) {
    while (i < paragraph.size() && is_space(paragraph[i])) ++i;
    size_t start = i;
    while (i < paragraph.size() && !is_space(paragraph[i])) ++i;
    if (start == i) break;
    std::string_view word = paragraph.substr(start, i - start);
    size_t len = text_length(word);
    // The 1 is the joining blank: "aaa" and "bbb" make 3 + 1 + 3 = 7, which fits width 7 but not
    // 6.
    if (line_len > 0 && line_len + 1 + len <= w) {
      line += ' ';
      line += word;
      line_len += 1 + len;
      continue;
    }
    if (line_len > 0) lines.push_back(std::move(line));
    line.clear();
    line_len = 0;
    // A word wider than the line is cut into full-width pieces; the last
    // piece starts the next line.
    while (len > w) {
      // At width 4, "abcdefghij" gives "abcd" and "efgh"; "ij" stays open for the next word.
      size_t cut = offset_of(word, w);
      lines.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
      len -= w;
    }
    line = std::string(word);
    line_len = len;
  }
  if (line_len > 0) lines.push_back(std::move(line));
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += '\n';
    out += lines[k];
  }
  return out;
}

std::string rewrap(std::string_view text, int width) {
  std::string d = dedent(text);
  std::string_view body(d);
  if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  std::vector<std::string> paragraphs;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) paragraphs.push_back(fill(current, width));
    current.clear();
  };
  for (std::string_view line : split_lines(body)) {
    if (is_blank(line)) {
      flush();
    } else {
      if (!current.empty()) current += ' ';
      current += line;
    }
  }
  // The last paragraph need not be followed by a blank line.
  flush();
  std::string out;
  for (size_t k = 0; k < paragraphs.size(); ++k) {
    if (k > 0) out += "\n\n";
    out += paragraphs[k];
  }
  return out;
}

}  // namespace platform::options
