/*
 * Parses INI text line by line into an ordered in-memory document, answers lookups with fallback
 * to DEFAULT, and writes the document back as text. Values are stored raw: read_string and set
 * fill the sections, and only get, items and get_boolean expand references, through interpolate,
 * so a bad reference in parsed text surfaces when the value is read. Sections, and the keys within
 * each, live in vectors that hold the order, paired with hash maps from name to position; an
 * insertion or removal must update both. Keys are folded before they reach a Section, which
 * compares them exactly.
 */
#include "orvanta/util/ini.h"

#include <fmt/format.h>

#include <limits>

#include "orvanta/util/unicode_text.h"

namespace orvanta::util {

namespace {

// References inside referenced values are followed this many levels deep.
constexpr int kMaxInterpolationDepth = 10;
// An interpolated value may not grow beyond this: references that repeat
// references multiply the text at every level.
constexpr size_t kMaxInterpolatedSize = size_t{1} << 20;

// Stands for DEFAULT where a position in sections_ is expected; that section lives in defaults_
// and has no position.
constexpr size_t kDefaultIndex = std::numeric_limits<size_t>::max();

// The number of code points before the first non-blank one.
size_t indent_of(std::string_view line) {
  size_t n = 0;
  for (size_t i = 0; i < line.size();) {
    auto c = decode_utf8_at(line, i);
    // Columns are code points, not bytes: a tab counts as one, and so does a multi-byte blank.
    if (!is_unicode_space(c.cp)) return n;
    ++n;
    i += c.len;
  }
  return 0;
}

// Turns a byte length into a character position for the error message in set().
size_t count_code_points(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) i += decode_utf8_at(text, i).len;
  return n;
}

// The name of a "%(name)s" reference at the start of `rest` (which begins
// with "%("), and the length of the whole reference; none when it is not one.
std::optional<std::pair<std::string_view, size_t>> match_reference(std::string_view rest) {
  // The first ")" ends the name, so a name cannot contain one. For "%(a)s/y" close is 3, which
  // gives the name "a" and the length 5; "%()s" has close 2 and is refused as nameless.
  size_t close = rest.find(')', 2);
  if (close == std::string_view::npos || close == 2) return std::nullopt;
  if (close + 1 >= rest.size() || rest[close + 1] != 's') return std::nullopt;
  return std::make_pair(rest.substr(2, close - 2), close + 2);
}

}  // namespace

// Storing and looking up must both go through this: a key stored unfolded could not be found by
// get.
std::string IniDocument::fold_key(std::string_view key) { return unicode_lower(key); }

// Expects a folded key. The pointer aims into items, so it holds only until a new key is put or
// one is erased.
const std::string* IniDocument::Section::find(std::string_view key) const {
  auto it = index.find(std::string(key));
  return it == index.end() ? nullptr : &items[it->second].second;
}

void IniDocument::Section::put(std::string key, std::string value) {
  auto it = index.find(key);
  if (it != index.end()) {
    // A key keeps the place of its first appearance.
    items[it->second].second = std::move(value);
    return;
  }
  // The position is the size before the append, and the map must take its copy of the key before
  // the next line moves it away.
  index.emplace(key, items.size());
  items.emplace_back(std::move(key), std::move(value));
}

bool IniDocument::Section::erase(std::string_view key) {
  auto it = index.find(std::string(key));
  if (it == index.end()) return false;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Later items have moved down, so their positions are rebuilt: with a, b, c, erasing b takes c
  // from 2 to 1.
  index.clear();
  for (size_t i = 0; i < items.size(); ++i) index.emplace(items[i].first, i);
  return true;
}

// Works as a state machine over lines: cursect is the section being filled, optname the key whose
// value may still grow, indent_level the indent of the last line that was not blank, a comment or
// a continuation. A bad line is noted and reading goes on, so the good lines are already stored
// when ParsingError is thrown.
void IniDocument::read_string(std::string_view text, std::string_view source) {
  size_t cursect = kDefaultIndex;
  bool in_section = false;
  std::optional<std::string> optname;
  size_t indent_level = 0;
  std::string errors;
  // Values begun by this read: their trailing blank lines are dropped at the end.
  std::vector<std::pair<size_t, std::string>> touched;

  // Resolved anew on each use, because a kept reference into sections_ would dangle once a new
  // section makes the vector grow.
  auto current = [&]() -> Section& {
    return cursect == kDefaultIndex ? defaults_ : sections_[cursect].second;
  };
  auto value_of = [&](const std::string& key) -> std::string& {
    Section& s = current();
    return s.items[s.index.at(key)].second;
  };
  auto add_error = [&](size_t lineno, std::string_view line) {
    if (errors.empty()) errors = fmt::format("Source contains parsing errors: {}", repr(source));
    errors += fmt::format("\n\t[line {:2d}]: {}", lineno, repr(line));
  };

  size_t lineno = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    // Moves on before any "continue" below, so a skipped line is not read again.
    pos = end;
    ++lineno;

    std::string_view value = strip_unicode_space(line);
    bool comment = value.starts_with('#') || value.starts_with(';');
    if (comment || value.empty()) {
      // An empty line inside a value becomes part of it; a comment line is
      // skipped and does not end the value.
      if (!comment && in_section && optname && !optname->empty()) {
        // Whether this line end is inside the value or trailing is not known yet; the loop after
        // the text cuts the trailing ones.
        value_of(*optname).push_back('\n');
      }
      continue;
    }

    size_t cur_indent = indent_of(line);
    // After " k = v" (indent 1) a line at indent 2 continues the value, while one at indent 1
    // starts a new key. An empty key, left by a line such as "= v", takes no continuation.
    if (in_section && optname && !optname->empty() && cur_indent > indent_level) {
      std::string& v = value_of(*optname);
      v.push_back('\n');
      v.append(value);
      continue;
    }
    // Continuation lines do not get here, so the lines of one value may differ in indent as long
    // as each is deeper than the key.
    indent_level = cur_indent;

    // A section header: "[", the name (up to the last "]"), "]".
    if (value.size() >= 3 && value.front() == '[') {
      size_t close = value.rfind(']');
      // At least one character must stand between the brackets: "[] x" has close 1 and falls
      // through to be read as a key line.
      if (close != std::string_view::npos && close >= 2) {
        std::string name(value.substr(1, close - 1));
        if (name == DEFAULT_SECTION) {
          cursect = kDefaultIndex;
        } else {
          auto it = section_index_.find(name);
          if (it == section_index_.end()) {
            it = section_index_.emplace(name, sections_.size()).first;
            sections_.emplace_back(name, Section{});
          }
          cursect = it->second;
        }
        in_section = true;
        // Closes the previous value. Otherwise an indented line after the header would be looked
        // up as a continuation in the new section, where that key may not exist.
        optname.reset();
        continue;
      }
    }

    // Until the first header cursect points at DEFAULT, so without this check the key would land
    // there.
    if (!in_section) {
      throw MissingSectionHeaderError(
          fmt::format("File contains no section headers.\nfile: {}, line: {}\n{}", repr(source),
                      lineno, repr(line)));
    }

    // A key line: everything up to the first "=" or ":" is the key.
    size_t delim = value.find_first_of("=:");
    // optname is left alone, so a deeper line after the bad one still joins the earlier value; the
    // ParsingError comes all the same.
    if (delim == std::string_view::npos) {
      add_error(lineno, line);
      continue;
    }
    // The outer white space is gone already, so only blanks before the delimiter are left to cut.
    // "k = x:y=z" splits at index 2 into "k" and "x:y=z".
    std::string key = fold_key(rstrip_unicode_space(value.substr(0, delim)));
    std::string optval(strip_unicode_space(value.substr(delim + 1)));
    // An empty key is reported but still stored, since the loop over touched expects each listed
    // key to be present.
    if (key.empty()) add_error(lineno, line);
    current().put(key, std::move(optval));
    touched.emplace_back(cursect, key);
    optname = std::move(key);
  }

  // Trimming waits until here because only the end of the text shows that no deeper line follows:
  // "k = v" and two empty lines hold "v\n\n" before and "v" after. A key listed twice is just
  // trimmed twice. It runs before the throw, so values are trimmed even when errors were found.
  for (auto& [index, key] : touched) {
    Section& s = index == kDefaultIndex ? defaults_ : sections_[index].second;
    std::string& v = s.items[s.index.at(key)].second;
    v.resize(rstrip_unicode_space(v).size());
  }
  if (!errors.empty()) throw ParsingError(errors);
}

std::vector<std::string> IniDocument::sections() const {
  std::vector<std::string> out;
  out.reserve(sections_.size());
  for (auto& s : sections_) out.push_back(s.first);
  return out;
}

// DEFAULT is kept out of section_index_, so it is reported as absent even when it has keys.
bool IniDocument::has_section(std::string_view section) const {
  return section_index_.contains(std::string(section));
}

void IniDocument::add_section(const std::string& section) {
  if (section == DEFAULT_SECTION) {
    throw ValueError(fmt::format("Invalid section name: {}", repr(section)));
  }
  if (has_section(section)) {
    throw DuplicateSectionError(fmt::format("Section {} already exists", repr(section)));
  }
  section_index_.emplace(section, sections_.size());
  sections_.emplace_back(section, Section{});
}

// Returns false for an unknown name and for DEFAULT, whose keys stay.
bool IniDocument::remove_section(std::string_view section) {
  auto it = section_index_.find(std::string(section));
  if (it == section_index_.end()) return false;
  sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(it->second));
  section_index_.clear();
  for (size_t i = 0; i < sections_.size(); ++i) section_index_.emplace(sections_[i].first, i);
  return true;
}

const IniDocument::Section* IniDocument::section_for(std::string_view section) const {
  if (section.empty() || section == DEFAULT_SECTION) return &defaults_;
  auto it = section_index_.find(std::string(section));
  return it == section_index_.end() ? nullptr : &sections_[it->second].second;
}

// Shares the const lookup; casting const away is allowed because this overload runs on a non-const
// object.
IniDocument::Section* IniDocument::section_for(std::string_view section) {
  return const_cast<Section*>(std::as_const(*this).section_for(section));
}

std::vector<std::string> IniDocument::options(std::string_view section) const {
  auto it = section_index_.find(std::string(section));
  if (it == section_index_.end()) {
    throw NoSectionError(fmt::format("No section: {}", repr(section)));
  }
  const Section& s = sections_[it->second].second;
  std::vector<std::string> out;
  for (auto& kv : s.items) out.push_back(kv.first);
  for (auto& kv : defaults_.items) {
    // A key held by both is listed once, at the section's own place.
    if (!s.find(kv.first)) out.push_back(kv.first);
  }
  return out;
}

bool IniDocument::has_option(std::string_view section, std::string_view key) const {
  std::string k = fold_key(key);
  if (section.empty() || section == DEFAULT_SECTION) return defaults_.find(k) != nullptr;
  const Section* s = section_for(section);
  // An unknown section has no options, not even those of DEFAULT.
  if (!s) return false;
  return s->find(k) || defaults_.find(k);
}

std::optional<std::string> IniDocument::get_raw(std::string_view section,
                                                std::string_view key) const {
  const Section* s = section_for(section);
  if (!s) return std::nullopt;
  std::string k = fold_key(key);
  if (auto v = s->find(k)) return *v;
  if (auto v = defaults_.find(k)) return *v;
  return std::nullopt;
}

std::optional<std::string> IniDocument::get_own(std::string_view section,
                                                std::string_view key) const {
  const Section* s = section_for(section);
  if (!s) return std::nullopt;
  if (auto v = s->find(fold_key(key))) return *v;
  return std::nullopt;
}

std::string IniDocument::get(std::string_view section, std::string_view key) const {
  if (section != DEFAULT_SECTION && !has_section(section)) {
    throw NoSectionError(fmt::format("No section: {}", repr(section)));
  }
  // Folded up front so that the messages name the key in its stored form.
  std::string k = fold_key(key);
  auto raw = get_raw(section, k);
  if (!raw) {
    throw NoOptionError(fmt::format("No option {} in section: {}", repr(k), repr(section)));
  }
  return interpolate(section, k, *raw);
}

// Expands depth first into one shared output. Names are looked up from the section being read even
// inside a value that came from DEFAULT, so the same DEFAULT value can expand differently in two
// sections.
std::string IniDocument::interpolate(std::string_view section, std::string_view key,
                                     const std::string& value) const {
  const Section* own = section_for(section);
  auto lookup = [&](const std::string& name) -> const std::string* {
    if (own) {
      if (auto v = own->find(name)) return v;
    }
    return defaults_.find(name);
  };
  // Serves the error messages: they show the stored text of the option asked for, even when a
  // nested reference failed.
  auto raw_value = [&](std::string_view fallback) {
    auto raw = get_raw(section, key);
    return raw ? *raw : std::string(fallback);
  };

  std::string out;
  // The lambda receives itself as an argument because it cannot name itself. Depth starts at 1, so
  // level 10 still expands and level 11 throws, which is also what ends a cycle such as "loop =
  // %(loop)s".
  auto some = [&](auto& self, std::string_view rest, int depth) -> void {
    if (depth > kMaxInterpolationDepth) {
      throw InterpolationError(fmt::format(
          "Recursion limit exceeded in value substitution: option {} in section {} contains an "
          "interpolation key which cannot be substituted in {} steps. Raw value: {}",
          repr(key), repr(section), kMaxInterpolationDepth, repr(raw_value(rest))));
    }
    while (!rest.empty()) {
      size_t p = rest.find('%');
      if (p == std::string_view::npos) {
        out.append(rest);
        break;
      }
      out.append(rest.substr(0, p));
      rest.remove_prefix(p);
      // A "%" at the very end gives '\0' and so reaches the error branch.
      char c = rest.size() > 1 ? rest[1] : '\0';
      if (c == '%') {
        // The "%" goes straight to the output and is not scanned again, so "%%(k)s" yields the
        // literal text "%(k)s".
        out.push_back('%');
        rest.remove_prefix(2);
      } else if (c == '(') {
        auto ref = match_reference(rest);
        if (!ref) {
          throw InterpolationError(
              fmt::format("bad interpolation variable reference {}", repr(rest)));
        }
        std::string name = fold_key(ref->first);
        rest.remove_prefix(ref->second);
        const std::string* v = lookup(name);
        if (!v) {
          throw InterpolationError(fmt::format(
              "Bad value substitution: option {} in section {} contains an interpolation key {} "
              "which is not a valid option name. Raw value: {}",
              repr(key), repr(section), repr(name), repr(raw_value(rest))));
        }
        // A value without "%" is appended here rather than by a recursive call, so plain text can
        // still be referenced from level 10.
        if (v->find('%') != std::string::npos) {
          self(self, *v, depth + 1);
        } else {
          out.append(*v);
        }
      } else {
        throw InterpolationError(
            fmt::format("'%' must be followed by '%' or '(', found: {}", repr(rest)));
      }
      // out is shared by all levels, so this measures the whole result so far and stops the
      // expansion midway, before the full text is built.
      if (out.size() > kMaxInterpolatedSize) {
        throw InterpolationError(
            fmt::format("Value substitution of option {} in section {} grows beyond {} bytes",
                        repr(key), repr(section), kMaxInterpolatedSize));
      }
    }
  };
  some(some, value, 1);
  return out;
}

bool IniDocument::get_boolean(std::string_view section, std::string_view key) const {
  std::string v = get(section, key);
  // Nothing is trimmed here: read_string has stripped its values, but set stores them as given, so
  // "true " is refused.
  std::string lower = unicode_lower(v);
  if (lower == "1" || lower == "yes" || lower == "true" || lower == "on") return true;
  if (lower == "0" || lower == "no" || lower == "false" || lower == "off") return false;
  throw ValueError("Not a boolean: " + v);
}

IniDocument::Items IniDocument::items(std::string_view section) const {
  const Section* s = section_for(section);
  if (!s) throw NoSectionError(fmt::format("No section: {}", repr(section)));
  // Starts from a copy of DEFAULT and lays the section over it. An overridden key keeps its
  // DEFAULT place: d, e in DEFAULT and e, x in the section give d, e, x.
  Section merged = defaults_;
  if (s != &defaults_) {
    for (auto& kv : s->items) merged.put(kv.first, kv.second);
  }
  Items out;
  // One value that cannot be expanded makes the whole call throw.
  for (auto& kv : merged.items)
    out.emplace_back(kv.first, interpolate(section, kv.first, kv.second));
  return out;
}

void IniDocument::set(std::string_view section, std::string_view key, std::string value) {
  // Refuse a value that could not be read back: remove the escaped "%%" and
  // the references, and no "%" may remain.
  std::string rest;
  // Pairs are taken from the left, so "%%%" leaves one "%" and is refused below.
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      ++i;
    } else {
      rest.push_back(value[i]);
    }
  }
  std::string tmp;
  for (size_t i = 0; i < rest.size();) {
    if (rest.compare(i, 2, "%(") == 0) {
      // An unfinished reference such as "%(x" is not skipped; its "%" reaches tmp and causes the
      // refusal.
      if (auto ref = match_reference(std::string_view(rest).substr(i))) {
        i += ref->second;
        continue;
      }
    }
    tmp.push_back(rest[i++]);
  }
  // Only the syntax is checked: a reference to a key that does not exist is accepted here and
  // fails when the value is read.
  if (size_t p = tmp.find('%'); p != std::string::npos) {
    throw ValueError(fmt::format("invalid interpolation syntax in {} at position {}", repr(value),
                                 count_code_points(std::string_view(tmp).substr(0, p))));
  }
  Section* s = section_for(section);
  if (!s) throw NoSectionError(fmt::format("No section: {}", repr(section)));
  s->put(fold_key(key), std::move(value));
}

// Removes only the section's own key. One inherited from DEFAULT stays visible, and the result is
// false.
bool IniDocument::remove_option(std::string_view section, std::string_view key) {
  Section* s = section_for(section);
  if (!s) throw NoSectionError(fmt::format("No section: {}", repr(section)));
  return s->erase(fold_key(key));
}

std::string IniDocument::write() const {
  std::string out;
  auto write_section = [&](std::string_view name, const Items& items) {
    out.push_back('[');
    out.append(name);
    out.append("]\n");
    // Raw values go out: expanding them would turn "50%%" into "50%", which get would then refuse
    // after reading back.
    for (auto& [k, v] : items) {
      out.append(k);
      out.append(" = ");
      for (char c : v) {
        out.push_back(c);
        // Keys are written at column 0, so the tab makes the next line deeper and read_string
        // takes it as a continuation.
        if (c == '\n') out.push_back('\t');
      }
      out.push_back('\n');
    }
    out.push_back('\n');
  };
  if (!defaults_.items.empty()) write_section(DEFAULT_SECTION, defaults_.items);
  for (auto& [name, s] : sections_) write_section(name, s.items);
  return out;
}

}  // namespace orvanta::util
