/*
 * Loads, checks, edits and saves INI configuration. A read goes from a size-limited byte read
 * through byte-order mark removal, a UTF-8 check and line-end conversion to the parser. A save
 * serializes the document into a new file beside the target, which then takes the target's place.
 * set_config changes only the document in memory, so its caller must pass that document to
 * write_config to keep the change. ValidConfiguration combines a fixed table with optional rules,
 * and validate_config asks it about a section before the options in it.
 */
#include "orvanta/util/configutil.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "orvanta/util/fileutil.h"
#include "orvanta/util/unicode_text.h"

namespace orvanta::util {

namespace {

// Line ends in any convention ("\r\n", "\r") become "\n".
std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the second half of a pair, so "a\r\nb" gives one line end while "a\r\rb" keeps two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A new file beside `path` with a random name, open for writing.
std::pair<std::string, int> create_temporary_sibling(const std::string& path) {
  std::filesystem::path p(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[16];
    if (RAND_bytes(rnd, sizeof rnd) != 1) throw RuntimeError("no random bytes");
    std::string name;
    for (unsigned char c : rnd) {
      // High half first: the byte 0xA7 becomes "a7", and 16 bytes make a 32-digit name.
      name.push_back("0123456789abcdef"[c >> 4]);
      name.push_back("0123456789abcdef"[c & 15]);
    }
    std::string tmp = (p.parent_path() / (name + ".tmp")).string();
    // O_EXCL makes the open fail on a name already in use, so no existing file is ever opened and
    // overwritten here. The process umask narrows the 0666 mode.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {tmp, fd};
    // Only a name clash is worth another attempt; a missing or unwritable directory would fail the
    // same way with a new name.
    if (errno != EEXIST) throw OSError(errno, tmp);
  }
  throw OSError(EEXIST, path);
}

}  // namespace

Bytes read_config_file(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OSError(errno, path);
  // Closes the descriptor on each way out of the loop, the throws included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Bytes out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OSError(errno, path);
    if (n == 0) return out;
    // Tested before the append, so `out` never grows past the limit. With a limit of 10, a file of
    // 10 bytes passes and one of 11 throws.
    if (out.size() + static_cast<size_t>(n) > limit)
      throw ConfigFileTooLargeError(
          fmt::format("{} is larger than the {} bytes it may hold", repr(path), limit));
    out.append(buf, static_cast<size_t>(n));
  }
}

IniDocument get_config_from_string(std::string_view text) {
  IniDocument doc;
  doc.read_string(text);
  return doc;
}

IniDocument get_config(const std::string& path) {
  Bytes raw;
  try {
    raw = read_config_file(path);
  } catch (const OSError& e) {
    // Only absence counts as empty. A permission error, say, goes on to the caller, who would
    // otherwise take an unreadable configuration for a blank one.
    if (e.error_number() == ENOENT) return IniDocument{};
    throw;
  }
  std::string_view text = raw.as_chars();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!is_valid_utf8(text)) throw ValueError(repr(path) + " is not valid UTF-8 text");
  IniDocument doc;
  doc.read_string(universal_newlines(text), path);
  return doc;
}

void set_config(IniDocument& config, const std::string& section, const std::string& key,
                const std::string& value) {
  bool added = false;
  if (!config.has_section(section) && section != IniDocument::DEFAULT_SECTION) {
    config.add_section(section);
    added = true;
  }
  std::string folded = IniDocument::fold_key(key);
  // The section's own value, not one it sees through DEFAULT.
  std::optional<std::string> before = config.get_own(section, folded);
  // Undoes the edit in one of three ways: a section added here goes away whole, an earlier own
  // value is put back, and a key the section did not have is removed, which lets a DEFAULT value
  // show through again.
  auto restore = [&] {
    if (added) {
      config.remove_section(section);
    } else if (before) {
      config.set(section, folded, *before);
    } else {
      config.remove_option(section, folded);
    }
  };
  std::string read_back;
  try {
    config.set(section, folded, value);
    read_back = config.get(section, folded);
  } catch (const Error& e) {
    restore();
    throw AssertionError(
        fmt::format("cannot set [{}] {} to {}: {}", section, folded, repr(value), e.message()));
  }
  // A value may be stored without an error and still read differently: "50%%" comes back as "50%".
  if (read_back != value) {
    restore();
    throw AssertionError(fmt::format("[{}] {} set to {} reads back as {}", section, folded,
                                     repr(value), repr(read_back)));
  }
}

void write_config(const std::string& path, const IniDocument& config) {
  // A bare name such as "quarn.cfg" has an empty parent, and then there is no directory to create.
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) make_dirs(parent.string());
  auto [tmp, fd] = create_temporary_sibling(path);
  try {
    // Serializing inside the try means that an exception here also removes the temporary file.
    std::string text = config.write();
    const char* p = text.data();
    size_t left = text.size();
    // One write may take fewer bytes than asked, so the pointer and the count advance by what was
    // accepted.
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw OSError(errno, tmp);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    int rc = ::close(fd);
    // Cleared before the result is checked, so that the handler below does not close the number
    // again after another thread may have been given it.
    fd = -1;
    if (rc != 0 && errno != EINTR) throw OSError(errno, tmp);
    move_into_place(tmp, path);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
}

ValidConfiguration::ValidConfiguration(StaticSections sections, SectionRule is_valid_section,
                                       ItemRule is_valid_item)
    : sections_(std::move(sections)),
      section_rule_(std::move(is_valid_section)),
      item_rule_(std::move(is_valid_item)) {}

ValidConfiguration ValidConfiguration::everything() {
  return ValidConfiguration(
      {}, [](std::string_view) { return true; },
      [](std::string_view, std::string_view) { return true; });
}

ValidConfiguration ValidConfiguration::nothing() { return ValidConfiguration({}); }

bool ValidConfiguration::is_valid_section(std::string_view section) const {
  // The rule is tested first because calling an empty std::function throws std::bad_function_call.
  return sections_.contains(section) || (section_rule_ && section_rule_(section));
}

bool ValidConfiguration::is_valid_item(std::string_view section, std::string_view key) const {
  if (auto it = sections_.find(section); it != sections_.end()) {
    for (auto& k : it->second) {
      if (k == key) return true;
    }
  }
  // Reached also when the table has the section but not the key, so a rule can allow more keys in
  // a listed section.
  return item_rule_ && item_rule_(section, key);
}

ValidConfiguration ValidConfiguration::update(const ValidConfiguration& other) const {
  StaticSections merged = sections_;
  for (auto& [name, keys] : other.sections_) merged[name] = keys;
  // The new rules capture copies, so the result stays usable after both operands are gone.
  SectionRule a = section_rule_, b = other.section_rule_;
  ItemRule c = item_rule_, d = other.item_rule_;
  return ValidConfiguration(
      std::move(merged), [a, b](std::string_view s) { return (a && a(s)) || (b && b(s)); },
      [c, d](std::string_view s, std::string_view k) { return (c && c(s, k)) || (d && d(s, k)); });
}

void validate_config(std::string_view fname, const IniDocument& config,
                     const ValidConfiguration& valid) {
  for (auto& section : config.sections()) {
    if (!valid.is_valid_section(section)) {
      throw UnknownConfigError(fmt::format("'{}' contains unknown section [{}]", fname, section));
    }
    for (auto& option : config.options(section)) {
      if (!valid.is_valid_item(section, option)) {
        throw UnknownConfigError(
            fmt::format("'{}' section [{}] contains unknown option '{}'", fname, section, option));
      }
    }
  }
}

IniDocument copy_config(const IniDocument& config) {
  IniDocument out;
  for (auto& section : config.sections()) {
    out.add_section(section);
    for (auto& key : config.options(section)) {
      std::string v = config.get(section, key);
      std::string doubled;
      doubled.reserve(v.size());
      // A stored "50%%" is read as "50%" and doubled to "50%%" again. With root = /r, "%(root)s/x"
      // is read as "/r/x" and stored as that plain text.
      for (char c : v) {
        doubled.push_back(c);
        if (c == '%') doubled.push_back('%');
      }
      out.set(section, key, std::move(doubled));
    }
  }
  return out;
}

}  // namespace orvanta::util
