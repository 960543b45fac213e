/*
 * Reads YAML text into ordered JSON values and writes such values back as YAML. On loading, the
 * parser sends events to a Builder, which types each scalar through the resolve functions, keeps
 * open containers on a stack and attaches each one to its parent when it closes. On writing, emit
 * walks the value recursively and quotes text so that it reads back as text. Both directions limit
 * the nesting depth, and loading also limits the total size that aliases can produce.
 */
#include "orvanta/util/yamlutil.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

#include "orvanta/util/configutil.h"
#include "orvanta/util/float_repr.h"
#include "orvanta/util/unicode_text.h"

namespace orvanta::util {

namespace {

using Json = nlohmann::ordered_json;

// Shared by loading and writing; it also bounds the recursion of node_count and value_literal over
// loaded data.
constexpr size_t kMaxDepth = 500;
// The parser expands the short form "!!int" to this prefix followed by "int".
constexpr std::string_view kStdTag = "tag:yaml.org,2002:";

// A decimal number without regard to the locale.
double to_double(const std::string& text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

bool all_of(std::string_view s, std::string_view allowed) {
  // Empty text is refused, so a bare "0x" or "0b" does not pass as a number.
  if (s.empty()) return false;
  for (char c : s) {
    if (allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<Json> resolve_null(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
  return std::nullopt;
}

// Just these spellings count; "yEs" or "y" stays text.
std::optional<Json> resolve_bool(std::string_view s) {
  for (auto t : {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (s == t) return Json(true);
  }
  for (auto f : {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    if (s == f) return Json(false);
  }
  return std::nullopt;
}

// The prefix selects the base: "0b" is binary, "0x" hexadecimal, another leading zero octal. So
// "010" is 8, while "08" matches no branch and is left to the other resolvers. Text that is not an
// integer gives nullopt, but an integer that is too large throws.
std::optional<Json> resolve_int(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 0;
  std::string digits;
  if (body.starts_with("0b") && all_of(body.substr(2), "01_")) {
    base = 2;
    digits = without_underscores(body.substr(2));
  } else if (body.starts_with("0x") && all_of(body.substr(2), "0123456789abcdefABCDEF_")) {
    base = 16;
    digits = without_underscores(body.substr(2));
  } else if (body == "0") {
    base = 10;
    digits = "0";
  } else if (body.size() > 1 && body[0] == '0' && all_of(body.substr(1), "01234567_")) {
    base = 8;
    digits = without_underscores(body.substr(1));
  } else if (!body.empty() && body[0] >= '1' && body[0] <= '9' && all_of(body, "0123456789_")) {
    base = 10;
    digits = without_underscores(body);
  }
  if (base == 0) return std::nullopt;
  // Digits made of underscores only, as in "0x_", count as zero.
  if (digits.empty()) digits = "0";
  uint64_t v = 0;
  for (char c : digits) {
    // The bit 0x20 turns capitals into small letters, so 'F' and 'f' both give 15. "0x1F" becomes
    // 1 and then 1 * 16 + 15 = 31.
    uint64_t d =
        c <= '9' ? static_cast<uint64_t>(c - '0') : static_cast<uint64_t>((c | 0x20) - 'a' + 10);
    if (__builtin_mul_overflow(v, static_cast<uint64_t>(base), &v) ||
        __builtin_add_overflow(v, d, &v)) {
      throw YAMLError("integer out of range: " + std::string(s));
    }
  }
  if (!negative) {
    // Signed whenever the value fits; only values from 2^63 up to 2^64 - 1 are kept as unsigned.
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Json(static_cast<int64_t>(v));
    }
    return Json(v);
  }
  // A negative number may reach 2^63, one more than a positive int64_t can hold.
  if (v > uint64_t{1} << 63) throw YAMLError("integer out of range: " + std::string(s));
  // Negating as unsigned wraps modulo 2^64, so even 2^63 turns into the smallest int64_t without a
  // signed overflow.
  return Json(static_cast<int64_t>(0 - v));
}

std::optional<Json> resolve_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Json(negative ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity());
  }
  // Compared with the sign still on, so "-.nan" is text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Json(std::nan(""));
  // [0-9][0-9_]* "." [0-9_]* ([eE][-+][0-9]+)?   or   "." [0-9][0-9_]* (exp)?
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && ((body[i] >= '0' && body[i] <= '9') || body[i] == '_')) {
    if (i == 0 && body[i] == '_') return std::nullopt;
    ++i;
    ++int_digits;
  }
  // The point is required: "1e5" is not a real number here.
  if (i >= body.size() || body[i] != '.') return std::nullopt;
  // Without digits before the point no sign is allowed, so ".5" is a number and "-.5" is text.
  if (int_digits == 0 && (negative || s.starts_with('+'))) return std::nullopt;
  ++i;
  size_t frac_start = i;
  while (i < body.size() && ((body[i] >= '0' && body[i] <= '9') || body[i] == '_')) ++i;
  // A number that starts with the point needs a digit right after it, while "1." is complete.
  if (int_digits == 0 && (i == frac_start || body[frac_start] == '_')) return std::nullopt;
  if (i < body.size()) {
    // An exponent needs its sign and at least one digit: "1.5e+3" passes, "1.5e3" stays text.
    if ((body[i] != 'e' && body[i] != 'E') || i + 2 >= body.size() + 0 ||
        (body[i + 1] != '+' && body[i + 1] != '-')) {
      return std::nullopt;
    }
    size_t exp_start = i + 2;
    if (exp_start >= body.size() || !all_of(body.substr(exp_start), "0123456789")) {
      return std::nullopt;
    }
  }
  std::string text = without_underscores(s);
  // std::from_chars takes no leading plus sign.
  if (text.starts_with('+')) text.erase(0, 1);
  if (text.starts_with('.') || text.starts_with("-.")) text.insert(text.find('.'), "0");
  return Json(to_double(text));
}

// Base 60: "1:20" (an integer, first part without leading zero) or
// "1:20.5" (a real number), each later part 0 to 59.
std::optional<Json> resolve_sexagesimal(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  size_t colon = body.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view first = body.substr(0, colon);
  if (first[0] < '0' || first[0] > '9' || !all_of(first, "0123456789_")) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = body.substr(colon + 1);
  std::string_view fraction;
  for (;;) {
    size_t next = rest.find(':');
    std::string_view part = rest.substr(0, next);
    // Only the last part may carry a fraction; a point in an earlier part fails the digit check
    // below.
    if (next == std::string_view::npos) {
      if (size_t dot = part.find('.'); dot != std::string_view::npos) {
        fraction = part.substr(dot);
        part = part.substr(0, dot);
        if (fraction.size() > 1 && !all_of(fraction.substr(1), "0123456789_")) return std::nullopt;
      }
    }
    // One or two digits, and a first digit of at most 5 when there are two, so "1:60" stays text.
    if (part.empty() || part.size() > 2 || !all_of(part, "0123456789") ||
        (part.size() == 2 && part[0] > '5')) {
      return std::nullopt;
    }
    parts.push_back(part);
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  bool real = !fraction.empty();
  // A clock time such as "08:30" is therefore text, while "08:30.5" is a number.
  if (!real && first[0] == '0') return std::nullopt;
  std::string head = without_underscores(first);
  // Up to 15 digits are exact in a double.
  if (head.size() > 15) throw YAMLError("number out of range: " + std::string(s));
  double value = to_double(head);
  // "1:20:30" goes from 1 to 1 * 60 + 20 = 80 and then to 80 * 60 + 30 = 4830.
  for (auto p : parts) value = value * 60 + to_double(std::string(p));
  if (real) {
    std::string f = "0" + without_underscores(fraction);
    value += to_double(f);
    return Json(negative ? -value : value);
  }
  // 9e15 lies just below 2^53, up to which a double holds every integer exactly, so the conversion
  // that follows loses nothing.
  if (value > 9e15) throw YAMLError("number out of range: " + std::string(s));
  auto v = static_cast<int64_t>(value);
  return Json(negative ? -v : v);
}

// Types untagged plain text. The first resolver that matches wins, and text that none of them
// knows stays a string; empty text is null.
Json plain_scalar(const std::string& s) {
  if (auto v = resolve_null(s)) return *v;
  if (auto v = resolve_bool(s)) return *v;
  if (auto v = resolve_int(s)) return *v;
  if (auto v = resolve_float(s)) return *v;
  if (auto v = resolve_sexagesimal(s)) return *v;
  return Json(s);
}

// For maps and sequences: no tag, or one of the parser's two placeholder tags, is accepted, and
// otherwise only the standard tags in `allowed`.
void check_tag(const std::string& tag, std::initializer_list<std::string_view> allowed) {
  if (tag.empty() || tag == "?" || tag == "!") return;
  for (auto a : allowed) {
    if (tag == std::string(kStdTag) + std::string(a)) return;
  }
  throw YAMLError("could not determine a constructor for the tag " + tag);
}

Json typed_scalar(const std::string& tag, const std::string& s) {
  if (tag == "!") return Json(s);  // quoted or block text
  // The parser reports "?" for a plain scalar without a tag, and only such scalars are typed by
  // their looks.
  if (tag.empty() || tag == "?") return plain_scalar(s);
  // Stays empty for a tag outside the standard prefix, which then falls through to the last throw.
  std::string kind = tag.starts_with(kStdTag) ? tag.substr(kStdTag.size()) : "";
  std::optional<Json> v;
  if (kind == "str") return Json(s);
  if (kind == "null") v = resolve_null(s);
  if (kind == "bool") v = resolve_bool(s);
  if (kind == "int") v = resolve_int(s);
  if (kind == "float") {
    v = resolve_float(s);
    if (!v) {
      // "!!float 3" is accepted and gives 3.0.
      if (auto i = resolve_int(s)) v = Json(i->get<double>());
    }
  }
  if (v) return *v;
  // A known kind with unsuitable text gets its own message, apart from unknown tags.
  if (kind == "null" || kind == "bool" || kind == "int" || kind == "float") {
    throw YAMLError("invalid " + kind + " value: " + s);
  }
  throw YAMLError("could not determine a constructor for the tag " + tag);
}

// Counts the value itself and everything below it, but not map keys: {"a": [1, 2]} gives 4.
size_t node_count(const Json& v) {
  size_t n = 1;
  if (v.is_structured()) {
    for (const auto& x : v) n += node_count(x);
  }
  return n;
}

// Builds plain data from the parser's events. Every event and every node an
// alias repeats is charged against a budget proportional to the text, which
// bounds both alias bombs and a parser that keeps producing events.
class Builder : public YAML::EventHandler {
 public:
  Builder(size_t budget, std::vector<NonTextKey>& non_text_keys)
      : budget_(budget), non_text_keys_(non_text_keys) {}

  // Moves the result out, so call it once, after parsing. It is empty when the text held no
  // document.
  std::optional<Json> take() { return std::move(root_); }
  int documents() const { return documents_; }

  void OnDocumentStart(const YAML::Mark&) override {
    charge(1);
    if (++documents_ > 1) throw YAMLError("expected a single document in the stream");
  }
  void OnDocumentEnd() override { charge(1); }

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    charge(1);
    if (expecting_key()) {
      // JSON keys are text, so a null key is stored as "null" and its real type goes into the list
      // of non-text keys.
      note_key(Json(nullptr));
      return set_key("null");
    }
    add(Json(nullptr), anchor);
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw YAMLError("unknown alias");
    // The whole repeated tree is charged before it is copied, so aliases to values that hold
    // aliases themselves use up the budget quickly.
    charge(node_count(it->second));
    if (expecting_key()) {
      if (!it->second.is_string()) throw YAMLError("YAML map keys must be scalars");
      return set_key(it->second.get<std::string>());
    }
    // Anchor 0 means none.
    add(it->second, 0);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    charge(1);
    if (expecting_key()) {
      // Kept as text, because OnAlias accepts nothing but a string where a key is due.
      if (anchor) anchors_[anchor] = Json(value);
      note_key(typed_scalar(tag, value));
      // The key keeps its spelling: `0x10: a` is stored under "0x10", while the noted literal is
      // 16.
      return set_key(value);
    }
    add(typed_scalar(tag, value), anchor);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    charge(1);
    check_tag(tag, {"seq"});
    open(Json::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    charge(1);
    check_tag(tag, {"map"});
    open(Json::object(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  // A container still being filled. In a map, `key` is set from the key's event until its value is
  // added; in a sequence it stays empty.
  struct Frame {
    Json value;
    YAML::anchor_t anchor;
    std::optional<std::string> key;
  };

  void charge(size_t n) {
    used_ += n;
    if (used_ > budget_) throw YAMLError("YAML data grows beyond the size of its text");
  }

  // True when the innermost container is a map with no key pending, so the next event has to be a
  // key.
  bool expecting_key() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key;
  }

  void set_key(std::string key) { stack_.back().key = std::move(key); }

  // Records a key of the innermost map that is not typed as text.
  void note_key(const Json& typed) {
    if (typed.is_string()) return;
    NonTextKey k;
    // Stops before the innermost map, as the path names where that map will sit. An outer map
    // gives its pending key, a sequence the index the unfinished item will get. For `a: [{}, {1:
    // x}]` the path is "a", "1".
    for (size_t i = 0; i + 1 < stack_.size(); ++i)
      k.path.push_back(stack_[i].key.value_or(std::to_string(stack_[i].value.size())));
    k.literal = value_literal(typed);
    non_text_keys_.push_back(std::move(k));
  }

  void open(Json empty, YAML::anchor_t anchor) {
    // A map or sequence cannot serve as a key.
    if (expecting_key()) throw YAMLError("YAML map keys must be scalars");
    if (stack_.size() >= kMaxDepth) throw YAMLError("YAML data is nested too deeply");
    stack_.push_back(Frame{std::move(empty), anchor, std::nullopt});
  }

  void close() {
    charge(1);
    Frame f = std::move(stack_.back());
    // Popped first, so that add sees the parent on top. The anchor is registered only now, which
    // makes an alias inside its own container unknown.
    stack_.pop_back();
    add(std::move(f.value), f.anchor);
  }

  void add(Json v, YAML::anchor_t anchor) {
    if (anchor) {
      // The copy kept for the anchor costs as much as the value itself.
      charge(node_count(v));
      anchors_[anchor] = v;
    }
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().value.is_object()) {
      Frame& top = stack_.back();
      // A repeated key overwrites the earlier value.
      top.value[*top.key] = std::move(v);
      // Without the reset, the next key would be taken for a value.
      top.key.reset();
    } else {
      stack_.back().value.push_back(std::move(v));
    }
  }

  // Set by safe_load from the text length: 10 bytes allow 16 * 10 + 1024 = 1184 units.
  size_t budget_;
  // Belongs to the caller and has to outlive the builder.
  std::vector<NonTextKey>& non_text_keys_;
  size_t used_ = 0;
  int documents_ = 0;
  std::vector<Frame> stack_;
  std::optional<Json> root_;
  // Holds full copies, since the originals are moved into their parents.
  std::unordered_map<YAML::anchor_t, Json> anchors_;
};

void emit(YAML::Emitter& out, const Json& v, size_t depth) {
  if (depth > kMaxDepth) throw YAMLError("data is nested too deeply for YAML");
  switch (v.type()) {
    case Json::value_t::null:
      out << YAML::Null;
      break;
    case Json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::number_integer:
      out << v.get<int64_t>();
      break;
    case Json::value_t::number_unsigned:
      out << v.get<uint64_t>();
      break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) {
        out << ".nan";
      } else if (std::isinf(d)) {
        out << (d > 0 ? ".inf" : "-.inf");
      } else {
        // A real number keeps a "." so that it reads back as one.
        std::string t = float_repr(d);
        if (t.find('.') == std::string::npos) {
          // "1e+16" becomes "1.0e+16", as resolve_float needs the point. A finite number without a
          // point must have an 'e' here, because inserting at npos throws.
          auto e = t.find('e');
          t.insert(e, ".0");
        }
        out << t;
      }
      break;
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!is_valid_utf8(s)) throw YAMLError("text for YAML is not UTF-8");
      // Quoted in every case, or text such as "yes" or "12" would read back as another type.
      out << YAML::DoubleQuoted << s;
      break;
    }
    case Json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : v) emit(out, item, depth + 1);
      out << YAML::EndSeq;
      break;
    case Json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {
        if (!is_valid_utf8(k)) throw YAMLError("text for YAML is not UTF-8");
        // Keys are quoted too, so a key "1" loads as text and is not noted as a non-text key.
        out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
        emit(out, item, depth + 1);
      }
      out << YAML::EndMap;
      break;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      throw YAMLError("only plain data can be written as YAML");
  }
}

}  // namespace

Json safe_load(std::string_view text) {
  // For callers who do not care about keys that were not text.
  std::vector<NonTextKey> ignored;
  return safe_load(text, ignored);
}

Json safe_load(std::string_view text, std::vector<NonTextKey>& non_text_keys) {
  std::istringstream in{std::string(text)};
  // Every node takes at least a byte of text unless aliases repeat it.
  Builder builder(16 * text.size() + 1024, non_text_keys);
  try {
    YAML::Parser parser(in);
    // Runs until the stream has no further document; a second one makes the builder throw. Parser
    // exceptions become YAMLError below.
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const YAML::Exception& e) {
    throw YAMLError(e.what());
  }
  // Text without a document, such as empty text, loads as null.
  return builder.take().value_or(Json(nullptr));
}

Json safe_load(std::istream& in) {
  std::string text;
  char buf[65536];
  // The last block is usually short, which makes read fail although gcount is above zero; the
  // second test keeps that tail.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Checked after each block, so an endless stream is given up at most one buffer past the
    // limit.
    if (text.size() > kMaxYamlFileSize)
      throw YAMLError(fmt::format("YAML text of more than {} bytes", kMaxYamlFileSize));
  }
  return safe_load(text);
}

Json safe_load_file(const std::string& path) {
  return safe_load(read_config_file(path, kMaxYamlFileSize).as_chars());
}

// Writes a value in Python's literal style: [null, true] gives "[None, True]". note_key uses it to
// describe keys.
std::string value_literal(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "None";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return float_repr(v.get<double>());
    case nlohmann::json::value_t::string:
      return repr(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + value_literal(v[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto& [k, item] : v.items()) {
        out += (first ? "" : ", ") + repr(k) + ": " + value_literal(item);
        first = false;
      }
      return out + "}";
    }
    default:
      return "<value>";
  }
}

std::string safe_dump(const Json& value) {
  YAML::Emitter out;
  // Characters beyond ASCII are written as they are, not as escapes.
  out.SetOutputCharset(YAML::EmitNonAscii);
  emit(out, value, 0);
  // The emitter records an error in its state instead of throwing, so it has to be asked before
  // the text is used.
  if (!out.good()) throw YAMLError(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace orvanta::util
