/*
 * Carries out the admin subcommands: making and deriving signing keys, rewriting old crawler state
 * files as JSON, and adding a grid manager certificate to a node. AdminOptions picks the
 * subcommand's option set, and do_admin() then runs the function that matches its name. For the
 * old files, Unpickler interprets the pickle opcodes on its own stack and builds PValue objects,
 * which to_json() turns into JSON under a Budget before migrate_legacy_file() writes the result
 * and removes the source. The PValue objects belong to the Unpickler, so the conversion has to
 * finish while it exists.
 */
#include "orvanta/scripts/admin.h"

#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <variant>
#include <vector>

#include "orvanta/crypto/ed25519.h"
#include "orvanta/grid_manager.h"
#include "orvanta/node_config.h"
#include "orvanta/scripts/base_options.h"
#include "orvanta/scripts/command.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/fileutil.h"
#include "orvanta/util/jsonutil.h"

namespace orvanta::scripts {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = platform::structlog::Json;

// ---------------------------------------------------------------------------
// Legacy state files

namespace {

// 64 MiB. It bounds the input file and, taken four times, the string bytes that the JSON
// conversion may spend.
constexpr size_t kMaxLegacyFile = 64 << 20;
// Limits the recursion of to_json() and key_text(). It is also what stops a list that contains
// itself.
constexpr size_t kMaxDepth = 64;
// Bounds the memory a crafted file can claim (about 250 MB); real state
// files hold a few thousand values.
constexpr size_t kMaxValues = 2 << 20;
// Applies to names joined from two stack values; a GLOBAL opcode's name is read straight from the
// file and so is bounded by its size.
constexpr size_t kMaxGlobalName = 1024;

// Values are owned by the unpickler that made them and point at each other
// plainly: memo references can make a list contain itself, which owning
// pointers would turn into a leak.
struct PValue;
using PRef = PValue*;
// Which field holds the value depends on kind; the others keep their defaults. Text, bytes and the
// dotted name of a global share s. A mark carries no value: it divides the stack so that
// pop_mark() knows where a group of items starts.
struct PValue {
  enum class Kind {
    none,
    boolean,
    integer,
    real,
    text,
    bytes,
    list,
    tuple,
    set,
    dict,
    mark,
    global
  };
  Kind kind = Kind::none;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<PRef> items;                     // list, tuple, set
  std::vector<std::pair<PRef, PRef>> entries;  // dict
};

[[noreturn]] void bad(const std::string& why) {
  throw ValueError("not a crawler state file of an earlier release: " + why);
}

// What the conversion to JSON may produce. Memo references let a small
// file name one value many times, so the output is bounded, not the input.
struct Budget {
  size_t values = kMaxValues;
  size_t bytes = 4 * kMaxLegacyFile;
  void spend(size_t n) {
    // Both limits are tested before subtracting, so the unsigned counters cannot wrap. Seven
    // lists, the first of ten numbers and each later one naming the one before ten times, would
    // expand to ten million numbers; this stops them after 2,097,152 values.
    if (values == 0 || n > bytes) bad("expands beyond any state file");
    --values;
    bytes -= n;
  }
};

// A stack machine for the pickle format. Opcodes push values, group them down to a mark, or store
// and fetch them through the memo. No name in the data is looked up or called: a global is kept as
// text, and reduce() recognises a short list of names and builds the plain value itself. An opcode
// or call not handled here ends the reading through bad().
class Unpickler {
 public:
  explicit Unpickler(BytesView data) : p_(data.as_chars()) {}

  // The returned value lives as long as this unpickler.
  PRef load() {
    while (true) {
      unsigned char op = byte();
      switch (op) {
        case 0x80:
          byte();
          break;  // PROTO
        case 0x95:
          // A frame's length helps when reading from a stream; the data is already in memory, so
          // it is read past.
          take(8);
          break;   // FRAME
        case '.':  // STOP
          if (stack_.size() != 1) bad("unbalanced stack");
          return stack_.back();
        case '(':
          push(make(PValue::Kind::mark));
          break;
        case '}':
          push(make(PValue::Kind::dict));
          break;
        case ']':
          push(make(PValue::Kind::list));
          break;
        case ')':
          push(make(PValue::Kind::tuple));
          break;
        case 0x8f:
          push(make(PValue::Kind::set));
          break;
        case 'N':
          push(make(PValue::Kind::none));
          break;
        case 0x88:
          push(boolean(true));
          break;
        case 0x89:
          push(boolean(false));
          break;
        case 'J':
          push(integer(le_signed(take(4))));
          break;
        case 'K':
          push(integer(le_unsigned(take(1))));
          break;
        case 'M':
          push(integer(le_unsigned(take(2))));
          break;
        case 0x8a:
          // A length byte followed by that many bytes, lowest first. le_signed() gives 0 for no
          // bytes and refuses more than 8.
          push(integer(le_signed(take(byte()))));
          break;
        case 0x8b:
          push(integer(le_signed(take(length(4)))));
          break;
        case 'I':
          push(text_int(line()));
          break;
        case 'L': {
          std::string l = line();
          // Python 2 wrote long integers with a trailing L, as in 12L, which std::stoll would
          // leave unread.
          if (!l.empty() && l.back() == 'L') l.pop_back();
          push(text_int(l));
          break;
        }
        case 'F':
          push(real(parse_double(line())));
          break;
        case 'G': {
          std::string_view b = take(8);
          uint64_t bits = 0;
          // This double is stored highest byte first, unlike the binary integers. The bytes 3f f0
          // and six zeros give 1.0.
          for (char c : b) bits = bits << 8 | static_cast<unsigned char>(c);
          push(real(std::bit_cast<double>(bits)));
          break;
        }
        case 'X':
          push(str(PValue::Kind::text, take(length(4))));
          break;
        case 0x8c:
          push(str(PValue::Kind::text, take(byte())));
          break;
        case 0x8d:
          push(str(PValue::Kind::text, take(length(8))));
          break;
        case 'T':
          push(str(PValue::Kind::bytes, take(length(4))));
          break;
        case 'U':
          push(str(PValue::Kind::bytes, take(byte())));
          break;
        case 'B':
          push(str(PValue::Kind::bytes, take(length(4))));
          break;
        case 'C':
          push(str(PValue::Kind::bytes, take(byte())));
          break;
        case 0x8e:
          push(str(PValue::Kind::bytes, take(length(8))));
          break;
        case 'V':
          push(str(PValue::Kind::text, line()));
          break;
        case 'S':
          push(str(PValue::Kind::bytes, unquote(line())));
          break;
        case 0x94:
          // The implied index is the memo's current size. The memo holds a pointer, so items added
          // to a container afterwards show through each reference to it.
          memo_.push_back(top());
          break;  // MEMOIZE
        case 'q':
          put(le_unsigned(take(1)));
          break;
        case 'r':
          put(le_unsigned(take(4)));
          break;
        case 'p':
          put(static_cast<uint64_t>(parse_index(line())));
          break;
        case 'h':
          get(le_unsigned(take(1)));
          break;
        case 'j':
          get(le_unsigned(take(4)));
          break;
        case 'g':
          get(static_cast<uint64_t>(parse_index(line())));
          break;
        case '0':
          pop();
          break;
        case '1':
          pop_mark();
          break;
        case '2':
          // push() takes its argument by value, so the pointer is copied before the stack can grow
          // and invalidate the reference from top().
          push(top());
          break;
        case 'a': {
          PRef v = pop();
          append_to(top(), {v});
          break;
        }
        case 'e': {
          std::vector<PRef> items = pop_mark();
          append_to(top(), items);
          break;
        }
        case 0x90: {  // ADDITEMS
          std::vector<PRef> items = pop_mark();
          if (top()->kind != PValue::Kind::set) bad("items added to a non-set");
          for (PRef& i : items) top()->items.push_back(std::move(i));
          break;
        }
        case 0x91: {  // FROZENSET
          PRef s = make(PValue::Kind::set);
          s->items = pop_mark();
          push(s);
          break;
        }
        case 's': {
          PRef v = pop();
          PRef k = pop();
          set_items(top(), {k, v});
          break;
        }
        case 'u': {
          std::vector<PRef> kv = pop_mark();
          if (!top()) bad("empty stack");
          set_items(top(), kv);
          break;
        }
        case 'd': {
          PRef d = make(PValue::Kind::dict);
          set_items(d, pop_mark());
          push(d);
          break;
        }
        case 'l': {
          PRef l = make(PValue::Kind::list);
          l->items = pop_mark();
          push(l);
          break;
        }
        case 't': {
          PRef t = make(PValue::Kind::tuple);
          t->items = pop_mark();
          push(t);
          break;
        }
        case 0x85:
        case 0x86:
        case 0x87: {
          PRef t = make(PValue::Kind::tuple);
          // The opcode carries the size: 0x85, 0x86 and 0x87 give 1, 2 and 3 items.
          size_t n = op - 0x84u;
          if (stack_.size() < n) bad("stack underflow");
          t->items.assign(stack_.end() - static_cast<ptrdiff_t>(n), stack_.end());
          stack_.resize(stack_.size() - n);
          // The items were taken without pop(), so the check for marks has to be made here.
          for (const PRef& item : t->items) no_mark(item);
          push(t);
          break;
        }
        case 'c': {  // GLOBAL: "module\nname\n"
          std::string module = line();
          push(str(PValue::Kind::global, module + "." + line()));
          break;
        }
        case 0x93: {  // STACK_GLOBAL
          PRef name = pop();
          PRef module = pop();
          // Both strings can come from the memo and the result can be fed back in as a name, so
          // without a limit a few opcodes could keep doubling a string.
          if (module->s.size() + name->s.size() > kMaxGlobalName) bad("a global name too long");
          push(str(PValue::Kind::global, module->s + "." + name->s));
          break;
        }
        case 'R': {
          PRef args = pop();
          PRef callable = pop();
          push(reduce(callable, args));
          break;
        }
        default:
          bad(fmt::format("unsupported opcode 0x{:02x}", op));
      }
    }
  }

 private:
  unsigned char byte() { return static_cast<unsigned char>(take(1)[0]); }
  std::string_view take(size_t n) {
    if (n > p_.size()) bad("truncated");
    std::string_view out = p_.substr(0, n);
    p_.remove_prefix(n);
    return out;
  }
  // Reads a length field and compares it with the remaining input before it is narrowed to size_t,
  // so a huge 8-byte length is refused rather than cut down to a small one.
  size_t length(size_t width) {
    uint64_t n = le_unsigned(take(width));
    if (n > p_.size()) bad("truncated");
    return static_cast<size_t>(n);
  }
  std::string line() {
    size_t nl = p_.find('\n');
    if (nl == std::string_view::npos) bad("truncated");
    std::string out(p_.substr(0, nl));
    p_.remove_prefix(nl + 1);
    return out;
  }
  // Starts from the last byte, as it is the highest: 2c 01 gives 1, then 1 * 256 + 44 = 300.
  // Callers pass at most 8 bytes, which is what the result can hold.
  static uint64_t le_unsigned(std::string_view b) {
    uint64_t v = 0;
    for (size_t i = b.size(); i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[i]);
    return v;
  }
  static int64_t le_signed(std::string_view b) {
    if (b.empty()) return 0;
    if (b.size() > 8) bad("integer too large");
    uint64_t v = le_unsigned(b);
    // Extends the sign when the top bit of the last byte is set: the single byte ff becomes all
    // ones, -1, while ff 00 stays 255. With 8 bytes there is nothing to extend, and shifting by 64
    // would be undefined.
    if (b.size() < 8 && (static_cast<unsigned char>(b.back()) & 0x80))
      v |= ~uint64_t{0} << (8 * b.size());
    return static_cast<int64_t>(v);
  }
  // std::stoll reports unreadable and out-of-range text by two exceptions derived from
  // std::logic_error, so one handler covers both. Text after the number, as in 12x, is refused by
  // comparing used with the length.
  static int64_t parse_index(const std::string& s) {
    try {
      size_t used = 0;
      long long v = std::stoll(s, &used);
      if (used != s.size() || v < 0) bad("bad memo index");
      return v;
    } catch (const std::logic_error&) {
      bad("bad memo index");
    }
  }
  PRef text_int(const std::string& s) {
    // Protocol 0 writes booleans as the integers 00 and 01; a plain 0 or 1 stays an integer.
    if (s == "00") return boolean(false);
    if (s == "01") return boolean(true);
    try {
      size_t used = 0;
      long long v = std::stoll(s, &used);
      if (used != s.size()) bad("bad integer");
      return integer(v);
    } catch (const std::logic_error&) {
      bad("bad integer");
    }
  }
  static double parse_double(const std::string& s) {
    try {
      return std::stod(s);
    } catch (const std::logic_error&) {
      bad("bad float");
    }
  }
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // A protocol-0 string: a quoted literal; only the common escapes.
  static std::string unquote(const std::string& s) {
    if (s.size() < 2 || (s.front() != '\'' && s.front() != '"') || s.back() != s.front())
      bad("bad string literal");
    std::string out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      if (s[i] != '\\' || i + 2 >= s.size()) {
        out += s[i];
        continue;
      }
      // A backslash before a character with no case below yields that character, which covers
      // escaped quotes and backslashes.
      char e = s[++i];
      if (e == 'n')
        out += '\n';
      else if (e == 't')
        out += '\t';
      else if (e == 'x' && i + 2 < s.size() - 1 && hex_digit(s[i + 1]) >= 0 &&
               hex_digit(s[i + 2]) >= 0) {
        // For the escape x41 the digits give 4 << 4 | 1 = 0x41, the letter A. Both digits must lie
        // before the closing quote.
        out += static_cast<char>(hex_digit(s[i + 1]) << 4 | hex_digit(s[i + 2]));
        i += 2;
      } else if (e == 'x')
        bad("bad string literal");
      else
        out += e;
    }
    return out;
  }
  // The few calls older files use to rebuild plain values: sets and byte
  // strings (written as text in Latin-1 by the version 2 protocol).
  PRef reduce(const PRef& callable, const PRef& args) {
    if (callable->kind != PValue::Kind::global || args->kind != PValue::Kind::tuple)
      bad("a call of an unusable kind");
    const std::string& f = callable->s;
    if (f == "builtins.set" || f == "__builtin__.set" || f == "builtins.frozenset" ||
        f == "__builtin__.frozenset") {
      PRef s = make(PValue::Kind::set);
      if (args->items.size() == 1) {
        if (args->items[0]->kind != PValue::Kind::list &&
            args->items[0]->kind != PValue::Kind::tuple)
          bad("a set made from an unusable kind");
        s->items = args->items[0]->items;
      } else if (!args->items.empty()) {
        bad("a set made from an unusable kind");
      }
      return s;
    }
    if (f == "_codecs.encode" && args->items.size() == 2 &&
        args->items[0]->kind == PValue::Kind::text && args->items[1]->s == "latin1") {
      std::string out;
      const std::string& t = args->items[0]->s;
      for (size_t i = 0; i < t.size(); ++i) {
        auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x80) {
          out += static_cast<char>(c);
        } else if ((c == 0xc2 || c == 0xc3) && i + 1 < t.size()) {
          // The text is UTF-8, where characters 0x80 to 0xff take two bytes led by c2 or c3. For
          // c3 a9 the lead gives 3 << 6 = 0xc0 and the second byte 0x29, together 0xe9.
          out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(t[++i]) & 0x3f));
        } else {
          bad("a byte string outside Latin-1");
        }
      }
      return str(PValue::Kind::bytes, out);
    }
    if (f == "__builtin__.bytes" || f == "builtins.bytes") {
      if (args->items.empty()) return str(PValue::Kind::bytes, "");
    }
    bad("a call of " + f);
  }
  PRef boolean(bool b) {
    PRef v = make(PValue::Kind::boolean);
    v->b = b;
    return v;
  }
  PRef integer(int64_t i) {
    PRef v = make(PValue::Kind::integer);
    v->i = i;
    return v;
  }
  PRef real(double d) {
    PRef v = make(PValue::Kind::real);
    v->d = d;
    return v;
  }
  PRef str(PValue::Kind k, std::string_view s) {
    PRef v = make(k);
    v->s = std::string(s);
    return v;
  }
  // Marks exist to delimit groups. If one were taken as an operand it could end up inside a
  // container, and the groups on the stack would no longer match.
  static void no_mark(const PRef& v) {
    if (v->kind == PValue::Kind::mark) bad("misplaced mark");
  }
  void push(PRef v) {
    // Opcodes that push an existing pointer, such as the memo fetches, make no new value, so the
    // limit in make() does not hold back the stack.
    if (stack_.size() > 100000) bad("too deep");
    stack_.push_back(std::move(v));
  }
  PRef pop() {
    if (stack_.empty()) bad("stack underflow");
    PRef v = std::move(stack_.back());
    stack_.pop_back();
    no_mark(v);
    return v;
  }
  const PRef& top() {
    if (stack_.empty()) bad("stack underflow");
    no_mark(stack_.back());
    return stack_.back();
  }
  // Finds the nearest mark from the top, returns what lies above it in the order pushed, and
  // removes the mark as well. A stack of x, mark, a, b returns a and b and leaves x. An empty
  // group gives an empty vector.
  std::vector<PRef> pop_mark() {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i]->kind == PValue::Kind::mark) {
        std::vector<PRef> items(stack_.begin() + static_cast<ptrdiff_t>(i) + 1, stack_.end());
        stack_.resize(i);
        return items;
      }
    }
    bad("no mark");
  }
  void put(uint64_t index) {
    // The index can be any 4-byte number or a decimal line, and resize() allocates up to it, so it
    // is limited first. Skipped slots are null, which get() refuses.
    if (index > 1000000) bad("bad memo index");
    if (memo_.size() <= index) memo_.resize(index + 1);
    memo_[index] = top();
  }
  void get(uint64_t index) {
    if (index >= memo_.size() || !memo_[index]) bad("bad memo index");
    push(memo_[index]);
  }
  static void append_to(const PRef& list, const std::vector<PRef>& items) {
    if (list->kind != PValue::Kind::list) bad("append to a non-list");
    list->items.insert(list->items.end(), items.begin(), items.end());
  }
  static void set_items(const PRef& dict, const std::vector<PRef>& kv) {
    if (dict->kind != PValue::Kind::dict || kv.size() % 2 != 0) bad("bad dict items");
    for (size_t i = 0; i < kv.size(); i += 2) {
      bool replaced = false;
      // Keys are compared as pointers. The same memoized key has its value replaced; an equal key
      // made separately becomes a second entry, and to_json() then lets the later one win.
      for (auto& [k, v] : dict->entries) {
        if (k == kv[i]) {
          v = kv[i + 1];
          replaced = true;
        }
      }
      if (!replaced) dict->entries.emplace_back(kv[i], kv[i + 1]);
    }
  }

  PRef make(PValue::Kind k) {
    if (values_.size() >= kMaxValues) bad("too many values");
    // A deque does not move its elements when it grows at the end, so pointers handed out earlier
    // stay valid. Values are freed only with the unpickler, so popped ones still count toward the
    // limit.
    PRef v = &values_.emplace_back();
    v->kind = k;
    return v;
  }

  std::string_view p_;
  std::deque<PValue> values_;
  std::vector<PRef> stack_;
  std::vector<PRef> memo_;
};

// JSON object keys have to be strings, so other plain keys are written as text: the tuple of abc
// and 3 becomes abc,3. Keys of different kinds can thus meet, as the integer 1 and the text 1 do;
// the later entry then wins. None and containers other than tuples are refused.
std::string key_text(const PRef& k, size_t depth, Budget& budget) {
  budget.spend(k->s.size());
  switch (k->kind) {
    case PValue::Kind::text:
    case PValue::Kind::bytes:
      return k->s;
    case PValue::Kind::integer:
      return std::to_string(k->i);
    case PValue::Kind::boolean:
      return k->b ? "true" : "false";
    case PValue::Kind::real:
      return fmt::format("{}", k->d);
    case PValue::Kind::tuple: {
      if (depth > kMaxDepth) bad("nested too deeply");
      std::string out;
      for (const PRef& i : k->items)
        out += (out.empty() ? "" : ",") + key_text(i, depth + 1, budget);
      return out;
    }
    default:
      bad("a dict key of an unusable kind");
  }
}

Json to_json(const PRef& v, size_t depth, Budget& budget) {
  // The start value has depth 0, so a list that contains itself is followed 64 levels down and
  // refused at the next.
  if (depth > kMaxDepth) bad("nested too deeply");
  budget.spend(v->s.size());
  switch (v->kind) {
    case PValue::Kind::none:
      return nullptr;
    case PValue::Kind::boolean:
      return v->b;
    case PValue::Kind::integer:
      return v->i;
    case PValue::Kind::real:
      return v->d;
    case PValue::Kind::text:
    case PValue::Kind::bytes:
      return util::jsonutil::bytes_to_unicode(false, Json(v->s));
    case PValue::Kind::list:
    case PValue::Kind::tuple:
    case PValue::Kind::set: {
      Json a = Json::array();
      // A value named several times is converted and paid for at each place, as JSON has no
      // references.
      for (const PRef& i : v->items) a.push_back(to_json(i, depth + 1, budget));
      return a;
    }
    case PValue::Kind::dict: {
      Json o = Json::object();
      for (const auto& [k, val] : v->entries)
        o[key_text(k, depth + 1, budget)] = to_json(val, depth + 1, budget);
      return o;
    }
    case PValue::Kind::mark:
    case PValue::Kind::global:
      break;
  }
  bad("a value of an unusable kind");
}

}  // namespace

Json legacy_state_to_json(BytesView data) {
  Unpickler u(data);
  Budget budget;
  return to_json(u.load(), 0, budget);
}

void migrate_legacy_file(const std::string& old_path, const std::string& new_path,
                         bool require_version) {
  Bytes data = util::read(old_path);
  if (data.size() > kMaxLegacyFile) bad("too large");
  Json state = legacy_state_to_json(data);
  // The version has to be the number 1. This is asked of the state files alone; the history file
  // is converted without it.
  if (require_version &&
      (!state.is_object() || !state.contains("version") || state["version"] != 1))
    throw ValueError(fmt::format("unknown version of the crawler state in '{}'", old_path));
  // By now the whole file has been converted, so unreadable data leaves the old file untouched.
  // Writing comes before removing, so a failed write does not lose it either.
  util::write_atomically(new_path, util::jsonutil::dumps(state), "t");
  util::remove(old_path);
}

// A slash is outside the accepted characters, so a valid name cannot point into another directory;
// . and .. would do so without one and are refused separately. The ranges are spelled out, so the
// locale has no influence.
bool is_valid_certificate_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Option sets

namespace {

class GenerateKeypairOptions : public BaseOptions {
 public:
  GenerateKeypairOptions() {
    set_synopsis("Usage: quarn [global-options] admin generate-keypair");
    set_unwrapped_description(
        "\nGenerate a public/private keypair, dumped to stdout as two lines of ASCII..\n");
  }
};

class DerivePubkeyOptions : public BaseOptions {
 public:
  DerivePubkeyOptions() {
    set_synopsis("Usage: quarn [global-options] admin derive-pubkey PRIVKEY");
    set_unwrapped_description(
        "\nGiven a private (signing) key that was previously generated with\n"
        "generate-keypair, derive the public key and print it to stdout.\n");
  }
  void parse_args(std::vector<std::string> args) override {
    if (args.size() != 1) throw UsageError("Wrong number of arguments.");
    set_value("privkey", args[0]);
  }
};

class MigrateCrawlerOptions : public BasedirOptions {
 public:
  MigrateCrawlerOptions() {
    set_synopsis("Usage: quarn [global-options] admin migrate-crawler");
    set_description(
        "The crawler data is now stored as JSON to avoid the risks of the older serialised "
        "form, which can run code when it is read. This command upgrades the state files in "
        "the 'storage/' subdirectory of the node directory, if you trust them. The files are "
        "lease_checker.history, lease_checker.state and bucket_counter.state.");
  }
};

class AddGridManagerCertOptions : public BaseOptions {
 public:
  AddGridManagerCertOptions() {
    add_option("filename", 'f', std::nullopt,
               "Filename of the certificate ('-', a dash, for stdin)");
    add_option("name", 'n', std::nullopt, "Name to give this certificate");
    set_synopsis("Usage: quarn [global-options] admin add-grid-manager-cert [options]");
    set_description(
        "Add a Grid Manager-provided certificate to a storage server's config. The "
        "certificate is copied into the node directory and configuration for it is added to "
        "'quarn.cfg', which is rewritten; restart the node for it to take effect. The "
        "operator of a grid manager produces such certificates and should hand them over "
        "securely.");
  }

  // Reads and parses the certificate while the options are still being checked, so a bad one is
  // reported as a usage error before the node's configuration is read. The checks of the options
  // come first, so stdin is not consumed for a command that would fail anyway.
  void post_options() override {
    BaseOptions::post_options();
    std::optional<std::string> name = value("name");
    std::optional<std::string> filename = value("filename");
    if (!name) throw UsageError("Must provide --name option");
    if (!filename) throw UsageError("Must provide --filename option");
    // The name is both a file name in the node directory and a key of
    // quarn.cfg.
    if (!is_valid_certificate_name(*name))
      throw UsageError(
          "--name may hold only letters, digits, '.', '_' and '-', and may not be '.' or '..'");
    std::string text;
    if (*filename == "-") {
      err() << "reading certificate from stdin\n";
      err().flush();
      text.assign(std::istreambuf_iterator<char>(in()), std::istreambuf_iterator<char>());
      if (text.empty()) throw UsageError("Reading certificate from stdin failed");
    } else {
      text = to_text(util::read(util::argv_to_abspath(*filename)));
    }
    try {
      certificate_ = parse_grid_manager_certificate(text);
    } catch (const Error& e) {
      throw UsageError("Error parsing certificate: " + e.message());
    }
  }

  const Json& certificate() const { return certificate_; }

 private:
  Json certificate_;
};

// The names given here must match those compared in do_admin(), which returns 0 without doing
// anything for a name it does not know.
class AdminOptions : public BaseOptions {
 public:
  AdminOptions() {
    add_subcommand(
        "generate-keypair", [] { return std::make_unique<GenerateKeypairOptions>(); },
        "Generate a public/private keypair, write to stdout.");
    add_subcommand(
        "derive-pubkey", [] { return std::make_unique<DerivePubkeyOptions>(); },
        "Derive a public key from a private key.");
    add_subcommand(
        "migrate-crawler", [] { return std::make_unique<MigrateCrawlerOptions>(); },
        "Write the crawler-history data as JSON.");
    add_subcommand(
        "add-grid-manager-cert", [] { return std::make_unique<AddGridManagerCertOptions>(); },
        "Add a Grid Manager-provided certificate to a storage server's config.");
    set_synopsis("Usage: quarn [global-options] admin SUBCOMMAND");
  }
  std::string text_form() const override {
    return BaseOptions::text_form() +
           "\nPlease run e.g. 'quarn admin generate-keypair --help' for more details on\n"
           "each subcommand.\n";
  }
  void post_options() override {
    BaseOptions::post_options();
    // do_admin() dereferences the subcommand, so its absence must be refused here.
    if (!subcommand()) throw UsageError("must specify a subcommand");
  }
};

// Shared by both key commands, so derive-pubkey also prints the private key it was given.
void print_keys(std::ostream& out, const crypto::ed25519::KeyPair& keys) {
  out << "private: " << to_text(crypto::ed25519::string_from_signing_key(keys.first)) << "\n"
      << "public: " << to_text(crypto::ed25519::string_from_verifying_key(keys.second)) << "\n";
  out.flush();
}

// Handles the three files one after another. An exception stops the loop, but files already
// converted stay so, and a later run reports them as converted and goes on.
int migrate_crawler(platform::options::Options& o) {
  fs::path storage = fs::path(*o.value("basedir")) / "storage";
  struct File {
    const char* name;
    // Whether the file must state its version; passed to migrate_legacy_file() as require_version.
    bool state;
  };
  for (File f : {File{"lease_checker.state", true}, File{"bucket_counter.state", true},
                 File{"lease_checker.history", false}}) {
    std::string old_path = (storage / f.name).string();
    std::string new_path = old_path + ".json";
    std::error_code ec;
    // The old file is looked for first, so it is converted again even when a .json file from an
    // interrupted run exists. With ec given, a failed lookup counts as not existing instead of
    // throwing.
    if (fs::exists(old_path, ec)) {
      migrate_legacy_file(old_path, new_path, f.state);
      o.out() << fmt::format("Converted '{}' to '{}'\n", old_path, new_path);
    } else if (fs::exists(new_path, ec)) {
      o.out() << fmt::format("Already converted: '{}'\n", new_path);
    } else {
      o.out() << fmt::format("Not found: '{}'\n", old_path);
    }
  }
  o.out().flush();
  return 0;
}

int add_grid_manager_cert(AddGridManagerCertOptions& o) {
  const platform::options::Options& root = o.root();
  std::optional<std::string> dir =
      root.has("node-directory") ? root.value("node-directory") : std::nullopt;
  std::string basedir = dir ? util::argv_to_abspath(*dir) : get_default_nodedir().value_or("");
  if (basedir.empty())
    throw ValueError("No default basedir available, you must provide one with --node-directory");
  const std::string name = *o.value("name");
  Config config = read_config(basedir, "client.port", {}, client_valid_config());
  // The qualified name selects the function that works on the node's configuration, not this one
  // of the same name.
  AddedCertificate added = orvanta::add_grid_manager_cert(config, name, o.certificate());
  if (!added.added) {
    o.err() << fmt::format("Already have certificate for '{}' (at {})\n", name, added.path);
    o.err().flush();
    return 1;
  }
  o.err() << fmt::format("There are now {} certificates\n", added.count);
  o.err().flush();
  return 0;
}

}  // namespace

asio::awaitable<int> do_admin(platform::options::Options& options) {
  platform::options::Options& sub = *options.subcommand_options();
  sub.set_out(&options.out());
  sub.set_err(&options.err());
  sub.set_in(&options.in());
  const std::string& name = *options.subcommand();
  if (name == "generate-keypair") {
    print_keys(sub.out(), crypto::ed25519::create_signing_keypair());
  } else if (name == "derive-pubkey") {
    print_keys(sub.out(),
               crypto::ed25519::signing_keypair_from_string(to_bytes(*sub.value("privkey"))));
  } else if (name == "migrate-crawler") {
    co_return migrate_crawler(sub);
  } else if (name == "add-grid-manager-cert") {
    // The cast holds because AdminOptions creates this type for this name.
    co_return add_grid_manager_cert(static_cast<AddGridManagerCertOptions&>(sub));
  }
  co_return 0;
}

CommandTable admin_commands() {
  CommandTable table;
  // do_admin() expects the options made by this factory, as it relies on their subcommand having
  // been checked.
  table.push_back(Command{"admin",
                          "admin subcommands: use 'quarn admin' for a list",
                          [] { return std::make_unique<AdminOptions>(); },
                          do_admin,
                          {}});
  return table;
}

}  // namespace orvanta::scripts
