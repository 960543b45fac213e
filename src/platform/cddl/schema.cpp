/*
 * Compiles CDDL text into a graph of nodes and tests CBOR values against it. Schema::parse runs a
 * lexer and a recursive-descent parser over the given text and then over a small prelude, both
 * adding to one node vector. Next, resolve() points type names at their nodes and check_cycles()
 * refuses graphs that would recurse without end; both must finish before a value is checked. Nodes
 * refer to each other by index, so the vector can grow while they are linked. Checking walks graph
 * and value together and describes a failure only when the caller asks for it.
 */
#include "platform/cddl/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "platform/base/repr.h"

namespace platform::cddl {

namespace {

using cbor::Type;
using cbor::Value;
using Int = __int128;

// Serves both as the missing upper limit of an occurrence and as the largest argument a CBOR
// integer or tag can hold.
constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

// Rules every schema may use besides the primitive types.
constexpr std::string_view kPrelude = R"(
biguint = #6.2(bstr)
bignint = #6.3(bstr)
bigint = biguint / bignint
integer = int / bigint
unsigned = uint / biguint
)";

// Digits come out lowest first, hence the final reverse. A negative v is not negated as a whole,
// since % then yields negative digits: -42 gives 2, then 4, then the sign, which reversed is
// "-42".
std::string int_text(Int v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  std::string digits;
  while (v != 0) {
    int d = static_cast<int>(v % 10);
    digits += static_cast<char>('0' + (neg ? -d : d));
    v /= 10;
  }
  if (neg) digits += '-';
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The caller must have checked is_int(). The result needs more than 64 bits: a Negative item
// holding 2^64-1 becomes -2^64.
Int int_of(const Value& v) {
  if (v.is_uint()) return static_cast<Int>(v.as_uint());
  return -static_cast<Int>(v.negative_arg()) - 1;
}

// A value as messages show it: text and bytes in quotes, numbers as they are.
std::string show(const Value& v) {
  std::string s;
  switch (v.type()) {
    case Type::Text:
      s = repr(v.as_text());
      break;
    case Type::Bytes:
      s = repr(v.as_bytes());
      break;
    default:
      s = cbor::diagnostic(v);
      break;
  }
  // 57 bytes and three dots make 60, the longest form a message gets.
  if (s.size() > 60) s = s.substr(0, 57) + "...";
  return s;
}

// The parser turns every type name into a Ref, even uint or any; resolve() links it to a node of
// the right kind later.
enum class Kind : uint8_t {
  Any,
  Uint,
  Nint,
  Int,
  Bytes,
  Text,
  Bool,
  Float,
  Null,
  Literal,
  Range,
  Size,
  Array,
  Map,
  Tag,
  Choice,
  Ref,
};

// Both bounds are inclusive. The default, exactly once, applies to an entry without an occurrence
// mark.
struct Occur {
  uint64_t min = 1;
  uint64_t max = 1;
};

// Both ints are node indexes. In a map the parser insists on a key; in an array the key stays -1.
struct Entry {
  Occur occur;
  int key = -1;  // for maps: the node that keys must match
  int type = -1;
};

// One struct serves all kinds, and the kind decides which fields mean something. Links are indexes
// into Schema::Impl::nodes, because pointers would break when the vector reallocates.
struct Node {
  Kind kind = Kind::Any;
  Value literal;               // Literal
  Int lo = 0, hi = 0;          // Range, Size: inclusive bounds
  int base = -1;               // Size: the checked type; Tag: content; Ref: target
  uint64_t tag = 0;            // Tag
  std::vector<int> alts;       // Choice
  std::vector<Entry> entries;  // Array, Map
  std::string name;            // Ref: the rule's name
  size_t line = 0, column = 0;
};

}  // namespace

// Filled by Schema::parse and only read afterwards, so Schema::rule() can hand the same graph to a
// Schema with another root.
struct Schema::Impl {
  std::vector<Node> nodes;
  // The transparent comparator allows lookup by string_view. Prelude rules are kept in a separate
  // map, so they cannot be picked with Schema::rule().
  std::map<std::string, int, std::less<>> rules;
  // Node of the first rule in the text, which is the root of a parsed schema; -1 until one has
  // been read.
  int first_rule = -1;
};

namespace {

// ---------------------------------------------------------------------------
// Reading schema texts.

enum class Tok : uint8_t { End, Id, Number, Text, Bytes, Punct, Control, TagHead };

struct Token {
  Tok kind;
  std::string text;           // Id, Punct, Control name, Text and Bytes contents
  Int number = 0;             // Number; TagHead: the tag
  // The parser compares these offsets to tell 2*3 from 2 * 3.
  size_t begin = 0, end = 0;  // offsets in the source
  size_t line = 0, column = 0;
};

// The characters a name may start with; digits, '-' and '.' can only come later in it.
bool is_ealpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '@' || c == '_' || c == '$';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Turns the text into tokens in one pass. Columns are the distance in bytes from line_start_,
// counted from 1, so whatever steps over a newline must update line_ and line_start_ too.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // The list ends with an End token, on which the parser relies: it reads the current token
  // without a bounds check.
  std::vector<Token> run() {
    std::vector<Token> out;
    for (;;) {
      skip_space();
      Token t;
      t.begin = pos_;
      t.line = line_;
      t.column = pos_ - line_start_ + 1;
      if (pos_ >= src_.size()) {
        t.kind = Tok::End;
        t.end = pos_;
        out.push_back(std::move(t));
        return out;
      }
      lex(t);
      t.end = pos_;
      out.push_back(std::move(t));
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw SchemaError(fmt::format("{} at line {}, column {}", what, line_, pos_ - line_start_ + 1));
  }

  // Yields '\0' past the end, so looking ahead needs no length test.
  char peek(size_t ahead = 0) const {
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
  }

  // A comment runs from ';' to the end of the line. Its newline is left for the next turn of the
  // loop, which counts it.
  void skip_space() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == ';') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Accepts up to 2^64, one more than uint64_t holds, because -2^64 is a valid CBOR integer. For a
  // plain number lex() lowers the limit to 2^64-1, and for a tag the parser does.
  Int digits(int base) {
    Int v = 0;
    size_t start = pos_;
    for (;;) {
      char c = peek();
      int d;
      if (is_digit(c))
        d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        break;
      if (d >= base) break;
      v = v * base + d;
      // Tested at each digit, so v never grows far beyond 2^64 and the 128-bit product cannot
      // overflow, however long the number is.
      if (v > static_cast<Int>(kUnbounded) + 1) fail("number out of range");
      ++pos_;
    }
    if (pos_ == start) fail("expected digits");
    return v;
  }

  // Reads one token at pos_, which run() has placed on something other than space. Each path moves
  // pos_ forward or throws, so run() comes to an end.
  void lex(Token& t) {
    char c = peek();
    if (is_ealpha(c)) {
      size_t start = pos_;
      ++pos_;
      for (;;) {
        char d = peek();
        if (is_ealpha(d) || is_digit(d)) {
          ++pos_;
          continue;
        }
        // "-" and "." may stand inside a name, followed by a letter or digit.
        size_t run = 0;
        while (peek(run) == '-' || peek(run) == '.') ++run;
        // Punctuation belongs to the name only if a letter or digit follows it. So float16-32 is
        // one name, and so is bstr.size: a control needs a space before it.
        if (run > 0 && (is_ealpha(peek(run)) || is_digit(peek(run)))) {
          pos_ += run;
          continue;
        }
        break;
      }
      std::string name(src_.substr(start, pos_ - start));
      // Only an h that touches the quote opens a hex literal; elsewhere h is an ordinary name.
      if (name == "h" && peek() == '\'') {
        t.kind = Tok::Bytes;
        t.text = hex_bytes();
        return;
      }
      if (peek() == '\'') fail("unsupported byte string prefix " + name);
      t.kind = Tok::Id;
      t.text = std::move(name);
      return;
    }
    if (is_digit(c) || (c == '-' && is_digit(peek(1)))) {
      bool neg = c == '-';
      if (neg) ++pos_;
      Int v;
      if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
        pos_ += 2;
        v = digits(16);
      } else {
        v = digits(10);
      }
      // The digit test lets the range 1..5 through, where a second '.' follows the first.
      if (peek() == '.' && is_digit(peek(1))) fail("floating-point literals are not supported");
      if (!neg && v > static_cast<Int>(kUnbounded)) fail("number out of range");
      t.kind = Tok::Number;
      t.number = neg ? -v : v;
      return;
    }
    if (c == '"') {
      ++pos_;
      t.kind = Tok::Text;
      t.text = quoted('"');
      // Tested here so that bad text gives a SchemaError with a position; the Value constructor
      // would throw a plain ValueError later.
      if (!cbor::is_valid_utf8(t.text)) fail("text literal is not valid UTF-8");
      return;
    }
    if (c == '\'') {
      ++pos_;
      t.kind = Tok::Bytes;
      t.text = quoted('\'');
      return;
    }
    if (c == '#') {
      ++pos_;
      // A '#' without a number stands for any value; type2() makes it Kind::Any.
      if (!is_digit(peek())) {
        t.kind = Tok::Punct;
        t.text = "#";
        return;
      }
      Int major = digits(10);
      if (major != 6) fail("only major type 6 (tags) is supported after #");
      if (peek() != '.') fail("expected . and a tag number after #6");
      ++pos_;
      t.kind = Tok::TagHead;
      t.number = digits(10);
      return;
    }
    if (c == '.') {
      if (peek(1) == '.') {
        t.kind = Tok::Punct;
        // Three dots are tried before two, or 0...9 would be read as ".." and a stray '.'.
        t.text = peek(2) == '.' ? "..." : "..";
        pos_ += t.text.size();
        return;
      }
      if (is_ealpha(peek(1))) {
        ++pos_;
        size_t start = pos_;
        while (is_ealpha(peek()) || is_digit(peek()) || peek() == '-') ++pos_;
        t.kind = Tok::Control;
        t.text = std::string(src_.substr(start, pos_ - start));
        return;
      }
      fail("unexpected '.'");
    }
    // Longer operators come first: otherwise "//=" would be read as "//" and "=".
    for (std::string_view p : {"//=", "//", "=>", "/="}) {
      if (src_.substr(pos_, p.size()) == p) {
        t.kind = Tok::Punct;
        t.text = std::string(p);
        pos_ += p.size();
        return;
      }
    }
    if (std::strchr("=/(){}[],:*+?^~&<>", c) != nullptr) {
      t.kind = Tok::Punct;
      t.text = std::string(1, c);
      ++pos_;
      return;
    }
    fail(fmt::format("unexpected character {}", repr(std::string(1, c))));
  }

  // The opening quote is already consumed. A raw newline is an error, so the line count needs no
  // update here.
  std::string quoted(char quote) {
    std::string out;
    for (;;) {
      if (pos_ >= src_.size() || src_[pos_] == '\n') fail("unterminated literal");
      char c = src_[pos_++];
      if (c == quote) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= src_.size()) fail("unterminated literal");
      char e = src_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '\\':
        case '"':
        case '\'':
        case '/':
          out += e;
          break;
        default:
          fail(fmt::format("unsupported escape \\{}", e));
      }
    }
  }

  // Two digits make one byte and white space is skipped, even between the two: h'01 f f' gives the
  // bytes 01 and ff.
  std::string hex_bytes() {
    ++pos_;  // the quote
    std::string out;
    // The high half of a byte that waits for its low half, or -1 when there is none.
    int pending = -1;
    for (;;) {
      if (pos_ >= src_.size()) fail("unterminated literal");
      char c = src_[pos_++];
      if (c == '\'') break;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (c == '\n') {
          // Newlines inside the literal count too, or later error positions would be wrong.
          ++line_;
          line_start_ = pos_;
        }
        continue;
      }
      int d;
      if (is_digit(c))
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        fail("bad hex digit in h'...'");
      if (pending < 0) {
        pending = d;
      } else {
        out += static_cast<char>(pending * 16 + d);
        pending = -1;
      }
    }
    if (pending >= 0) fail("odd number of hex digits in h'...'");
    return out;
  }

  std::string_view src_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
};

// Recursive descent with one method per level: type() reads choices, type1() ranges and controls,
// type2() single operands, which lead back to type() inside brackets. These methods return the
// index of the node they made. The first error throws, and i_ never moves past the End token.
class Parser {
 public:
  // The whole text is split into tokens first, so a bad character on the last line is reported
  // before a syntax error on the first.
  Parser(Schema::Impl& impl, std::string_view src) : impl_(impl), toks_(Lexer(src).run()) {}

  // Reads every rule into `rules`.
  void run(std::map<std::string, int, std::less<>>& rules, int* first) {
    while (cur().kind != Tok::End) {
      const Token& name = cur();
      if (name.kind != Tok::Id) fail("expected a rule name");
      std::string rule = name.text;
      ++i_;
      if (is_punct("/=") || is_punct("//=")) fail("rule extensions (/= and //=) are not supported");
      if (is_punct("<")) fail("generic rules are not supported");
      expect("=");
      // Looks only in the map being filled, so a schema may define a name that the prelude has as
      // well.
      if (rules.count(rule)) fail(fmt::format("rule '{}' defined twice", rule));
      // Rules need no separator, because a type ends at the first token that cannot continue it:
      // in "a = int b = text" that is the name b.
      int node = type();
      rules.emplace(rule, node);
      // The prelude is read with a null first, so none of its rules can become the root.
      if (first && *first < 0) *first = node;
    }
  }

 private:
  const Token& cur() const { return toks_[i_]; }
  // Stays on the End token when there is nothing after the current one.
  const Token& next() const { return toks_[std::min(i_ + 1, toks_.size() - 1)]; }
  bool is_punct(std::string_view p) const { return cur().kind == Tok::Punct && cur().text == p; }

  [[noreturn]] void fail(const std::string& what) const {
    const Token& t = cur();
    std::string near = t.kind == Tok::End ? std::string("the end") : fmt::format("'{}'", t.text);
    // Number and TagHead tokens leave text empty and are printed from their number instead.
    if (t.kind == Tok::Number) near = int_text(t.number);
    if (t.kind == Tok::TagHead) near = fmt::format("#6.{}", int_text(t.number));
    throw SchemaError(
        fmt::format("{} at line {}, column {} (near {})", what, t.line, t.column, near));
  }

  void expect(std::string_view p) {
    if (!is_punct(p)) fail(fmt::format("expected '{}'", p));
    ++i_;
  }

  // The node's position is that of the current token, so a caller that wants the place of the
  // node's own token must add it before advancing.
  int add(Node n) {
    const Token& t = cur();
    n.line = t.line;
    n.column = t.column;
    impl_.nodes.push_back(std::move(n));
    return static_cast<int>(impl_.nodes.size() - 1);
  }

  // The reference holds only until the next add(), which may move all nodes.
  Node& node(int i) { return impl_.nodes[static_cast<size_t>(i)]; }

  int type() { return choices(type1()); }

  // Continues a choice whose first alternative is `first`.
  int choices(int first) {
    // A single alternative is returned as it is, without a Choice node around it.
    if (!is_punct("/")) return first;
    Node c;
    c.kind = Kind::Choice;
    c.alts.push_back(first);
    while (is_punct("/")) {
      ++i_;
      c.alts.push_back(type1());
    }
    return add(std::move(c));
  }

  // Sees only literals written in place. A name gives nullopt even if its rule is a number,
  // because names are not resolved until parsing is over.
  std::optional<Int> int_literal(int n) {
    const Node& x = node(n);
    if (x.kind == Kind::Literal && x.literal.is_int()) return int_of(x.literal);
    return std::nullopt;
  }

  int type1() {
    int t = type2();
    if (is_punct("..") || is_punct("...")) {
      bool inclusive = cur().text == "..";
      ++i_;
      int u = type2();
      auto lo = int_literal(t), hi = int_literal(u);
      if (!lo || !hi) fail("range bounds must be integer literals");
      Node r;
      r.kind = Kind::Range;
      r.lo = *lo;
      // An exclusive end is stored as an inclusive one: 0...10 becomes 0..9, while 5...5 becomes
      // 5..4 and is refused as empty.
      r.hi = inclusive ? *hi : *hi - 1;
      if (r.lo > r.hi) fail("empty range");
      return add(std::move(r));
    }
    if (cur().kind == Tok::Control) {
      std::string op = cur().text;
      if (op != "size") fail(fmt::format("unsupported control .{}", op));
      ++i_;
      int arg = type2();
      Node s;
      s.kind = Kind::Size;
      s.base = t;
      const Node& a = node(arg);
      if (auto n = int_literal(arg)) {
        // A single number is a range with equal ends, so .size 4 is kept as 4..4.
        s.lo = s.hi = *n;
      } else if (a.kind == Kind::Range) {
        // A range gets here only in parentheses, as in .size (1..8), because type2() reads no more
        // than one operand.
        s.lo = a.lo;
        s.hi = a.hi;
      } else {
        fail(".size takes an unsigned integer or a range");
      }
      if (s.lo < 0) fail(".size bounds must not be negative");
      return add(std::move(s));
    }
    return t;
  }

  // Reads one operand. A node with parts is built in a local variable and added last, since the
  // nested calls add nodes of their own and may move the vector.
  int type2() {
    const Token& t = cur();
    switch (t.kind) {
      case Tok::Number: {
        Node n;
        n.kind = Kind::Literal;
        // A negative literal is turned into CBOR's argument: -5 gives -(-5 + 1) = 4, and -2^64
        // gives 2^64-1, which still fits.
        n.literal = t.number >= 0 ? Value(static_cast<uint64_t>(t.number))
                                  : Value::negative(static_cast<uint64_t>(-(t.number + 1)));
        ++i_;
        return add(std::move(n));
      }
      case Tok::Text: {
        Node n;
        n.kind = Kind::Literal;
        n.literal = Value(std::string_view(t.text));
        ++i_;
        return add(std::move(n));
      }
      case Tok::Bytes: {
        Node n;
        n.kind = Kind::Literal;
        n.literal = Value(Bytes(t.text));
        ++i_;
        return add(std::move(n));
      }
      case Tok::Id: {
        Node n;
        n.kind = Kind::Ref;
        n.name = t.text;
        // Added before advancing, so that the node carries the position of the name itself, which
        // resolve() reports when the name is unknown.
        int id = add(std::move(n));
        ++i_;
        if (is_punct("<")) fail("generic rules are not supported");
        return id;
      }
      case Tok::TagHead: {
        uint64_t number = static_cast<uint64_t>(t.number);
        if (t.number > static_cast<Int>(kUnbounded)) fail("tag number out of range");
        ++i_;
        expect("(");
        Node n;
        n.kind = Kind::Tag;
        n.tag = number;
        n.base = type();
        expect(")");
        return add(std::move(n));
      }
      case Tok::Punct:
        if (t.text == "(") {
          ++i_;
          int inner = type();
          expect(")");
          // Parentheses only group, so the inner node is passed on unwrapped.
          return inner;
        }
        if (t.text == "{" || t.text == "[") {
          bool is_map = t.text == "{";
          ++i_;
          Node n;
          n.kind = is_map ? Kind::Map : Kind::Array;
          n.entries = group(is_map ? "}" : "]", is_map);
          return add(std::move(n));
        }
        if (t.text == "#") {
          ++i_;
          Node n;
          n.kind = Kind::Any;
          return add(std::move(n));
        }
        if (t.text == "~" || t.text == "&")
          fail("group unwrapping and enumerations are not supported");
        break;
      default:
        break;
    }
    fail("expected a type");
  }

  // The opening bracket is already consumed. Commas between entries are optional, and an empty
  // group gives no entries.
  std::vector<Entry> group(std::string_view close, bool is_map) {
    std::vector<Entry> entries;
    while (!is_punct(close)) {
      if (cur().kind == Tok::End) fail(fmt::format("expected '{}'", close));
      if (is_punct("//")) fail("group choices (//) are not supported");
      entries.push_back(entry(is_map));
      if (is_punct(",")) ++i_;
    }
    ++i_;
    return entries;
  }

  bool adjacent(const Token& a, const Token& b) const { return a.end == b.begin; }

  // Reads an optional mark: "?" is 0 to 1, "+" at least 1, "*" any number, "2*" at least 2, "*3"
  // at most 3 and "2*3" from 2 to 3. Without a mark the entry must occur exactly once.
  Occur occurrence() {
    Occur o;
    if (is_punct("?")) {
      ++i_;
      return {0, 1};
    }
    if (is_punct("+")) {
      ++i_;
      return {1, kUnbounded};
    }
    bool has_min = false;
    // A number is a minimum only if it touches the star. In [2 * int] the 2 is an entry of its
    // own, followed by any number of ints.
    if (cur().kind == Tok::Number && next().kind == Tok::Punct && next().text == "*" &&
        adjacent(cur(), next())) {
      if (cur().number < 0) fail("occurrence bounds must not be negative");
      o.min = static_cast<uint64_t>(cur().number);
      has_min = true;
      ++i_;
    }
    if (!is_punct("*")) return o;
    if (!has_min) o.min = 0;
    const Token& star = cur();
    ++i_;
    o.max = kUnbounded;
    // Likewise behind the star: "*3 int" allows up to three ints, but "* 3" means any number of
    // the literal 3.
    if (cur().kind == Tok::Number && adjacent(star, cur())) {
      if (cur().number < 0) fail("occurrence bounds must not be negative");
      o.max = static_cast<uint64_t>(cur().number);
      ++i_;
      if (o.max < o.min) fail("occurrence maximum below its minimum");
    }
    return o;
  }

  Entry entry(bool is_map) {
    Entry e;
    e.occur = occurrence();
    // Two tokens are needed to decide, since the same word without the ':' would be a reference to
    // a rule.
    if (cur().kind == Tok::Id && next().kind == Tok::Punct && next().text == ":") {
      // A bare word before ':' is a text key (a label in arrays).
      Node k;
      k.kind = Kind::Literal;
      k.literal = Value(std::string_view(cur().text));
      e.key = add(std::move(k));
      i_ += 2;
      e.type = type();
    } else {
      // A key and a plain type start alike, so one type1() is read before the next token tells
      // which it was. If it was a type, choices() picks up its remaining alternatives.
      int t = type1();
      // The mark is accepted but changes nothing, because Checker::map() commits to the first
      // entry whose key matches in either case.
      if (is_punct("^")) {
        ++i_;
        if (!is_punct("=>")) fail("expected '=>' after '^'");
      }
      if (is_punct("=>")) {
        ++i_;
        e.key = t;
        e.type = type();
      } else if (is_punct(":")) {
        if (node(t).kind != Kind::Literal) fail("a key before ':' must be a literal");
        ++i_;
        e.key = t;
        e.type = type();
      } else {
        e.type = choices(t);
      }
    }
    if (is_map && e.key < 0) fail("map entries need a key (group references are not supported)");
    // Array items are matched by position, so a label has no effect and is dropped.
    if (!is_map) e.key = -1;
    return e;
  }

  Schema::Impl& impl_;
  std::vector<Token> toks_;
  size_t i_ = 0;
};

struct Builtin {
  std::string_view name;
  Kind kind;
};

// Several names may share a kind. All float widths do, because a Value keeps a double and not the
// width it was encoded with.
constexpr Builtin kBuiltins[] = {
    {"any", Kind::Any},       {"uint", Kind::Uint},        {"nint", Kind::Nint},
    {"int", Kind::Int},       {"bstr", Kind::Bytes},       {"bytes", Kind::Bytes},
    {"tstr", Kind::Text},     {"text", Kind::Text},        {"bool", Kind::Bool},
    {"float", Kind::Float},   {"float16", Kind::Float},    {"float32", Kind::Float},
    {"float64", Kind::Float}, {"float16-32", Kind::Float}, {"float32-64", Kind::Float},
    {"null", Kind::Null},     {"nil", Kind::Null},
};

// Links each Ref to its target. The schema's own rules are searched first, then the prelude, then
// true and false, then the built-in types, so a schema can redefine any of these names.
void resolve(Schema::Impl& impl, const std::map<std::string, int, std::less<>>& prelude) {
  std::map<std::string_view, int> builtin_nodes;
  // The nodes appended in the loop are literals and plain types, never Refs, so they need no
  // visit.
  size_t count = impl.nodes.size();
  for (size_t i = 0; i < count; ++i) {
    if (impl.nodes[i].kind != Kind::Ref) continue;
    // Copied, because adding a node may move the one that owns the name; the node is looked up
    // again below for the same reason.
    std::string name = impl.nodes[i].name;
    int target = -1;
    if (auto it = impl.rules.find(name); it != impl.rules.end()) {
      target = it->second;
    } else if (auto p = prelude.find(name); p != prelude.end()) {
      target = p->second;
    } else if (name == "true" || name == "false") {
      Node n;
      n.kind = Kind::Literal;
      n.literal = Value(name == "true");
      impl.nodes.push_back(std::move(n));
      target = static_cast<int>(impl.nodes.size() - 1);
    } else {
      for (const Builtin& b : kBuiltins) {
        if (b.name != name) continue;
        Node n;
        n.kind = b.kind;
        impl.nodes.push_back(std::move(n));
        target = static_cast<int>(impl.nodes.size() - 1);
      }
    }
    Node& ref = impl.nodes[i];
    if (target < 0)
      throw SchemaError(
          fmt::format("unknown rule '{}' at line {}, column {}", name, ref.line, ref.column));
    ref.base = target;
  }
}

// Refuses rules that reach themselves without entering an array, map or tag:
// checking them would never end.
void check_cycles(const Schema::Impl& impl) {
  enum : uint8_t { kWhite, kGrey, kBlack };
  std::vector<uint8_t> colour(impl.nodes.size(), kWhite);
  auto visit = [&](auto&& self, int n) -> void {
    auto i = static_cast<size_t>(n);
    if (colour[i] == kBlack) return;
    const Node& x = impl.nodes[i];
    if (colour[i] == kGrey)
      throw SchemaError(
          fmt::format("rule refers to itself outside any container at line {}, "
                      "column {}",
                      x.line, x.column));
    // Grey marks the nodes on the current path, so meeting one again means a loop. Black nodes are
    // finished and skipped, so no node is expanded twice.
    colour[i] = kGrey;
    // Only kinds that look at the same value again are followed. Entering a container uses up part
    // of a finite value, so t = [* t] is accepted while t = int / t is refused.
    if (x.kind == Kind::Ref || x.kind == Kind::Size) self(self, x.base);
    if (x.kind == Kind::Choice)
      for (int a : x.alts) self(self, a);
    colour[i] = kBlack;
  };
  // Starts from every node, since a rule that the root does not reach can still be chosen with
  // Schema::rule().
  for (size_t i = 0; i < impl.nodes.size(); ++i) visit(visit, static_cast<int>(i));
}

// ---------------------------------------------------------------------------
// Checking values.

struct Failure {
  // The number of path steps down to the refused item, by which choice() ranks failures.
  size_t depth = 0;
  std::string path;
  std::string reason;
  // For a plain mismatch of the value itself: what was expected and what came.
  std::vector<std::string> expected;
  std::string got;
  bool got_value = false;  // `got` shows the value, not only its type
};

// The key points into the value being checked, so a Step must not outlive that check.
struct Step {
  const Value* key;  // a map key, or nullptr for an array index
  size_t index;
};

// A key with a dot or a space does not qualify, and neither does an empty one; path_text() puts
// these in brackets, so that ".a.b" always means two steps.
bool plain_key(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(is_ealpha(c) || is_digit(c) || c == '-')) return false;
  return true;
}

// Walks a node and a value side by side. path_ leads from the top to the item being matched:
// array() and map() push a step before they descend and pop it right after, whatever the result,
// so it is balanced again when match() returns.
class Checker {
 public:
  explicit Checker(const Schema::Impl& impl) : impl_(impl) {}

  // A null f means that only the answer is wanted. Otherwise f is written only when the result is
  // false, so callers need not clear it after a success.
  bool match(int n, const Value& v, Failure* f) {
    const Node& x = impl_.nodes[static_cast<size_t>(n)];
    switch (x.kind) {
      case Kind::Any:
        return true;
      case Kind::Uint:
        return v.is_uint() || mismatch(f, "uint", v);
      case Kind::Nint:
        return v.type() == Type::Negative || mismatch(f, "nint", v);
      case Kind::Int:
        return v.is_int() || mismatch(f, "int", v);
      case Kind::Bytes:
        return v.is_bytes() || mismatch(f, "bytes", v);
      case Kind::Text:
        return v.is_text() || mismatch(f, "text", v);
      case Kind::Bool:
        return v.is_bool() || mismatch(f, "bool", v);
      case Kind::Float:
        return v.is_float() || mismatch(f, "float", v);
      case Kind::Null:
        return v.is_null() || mismatch(f, "null", v);
      case Kind::Literal:
        // The value itself is shown only if its type is right: against the literal 1, a 2 gives
        // "expected 1, got 2", but a string gives "expected 1, got text".
        return v == x.literal || mismatch(f, show(x.literal), v, v.type() == x.literal.type());
      case Kind::Range:
        if (v.is_int() && int_of(v) >= x.lo && int_of(v) <= x.hi) return true;
        return mismatch(f, fmt::format("{}..{}", int_text(x.lo), int_text(x.hi)), v, v.is_int());
      case Kind::Size:
        // The base type is tested first, so a value of the wrong type is reported as that and not
        // as a wrong size.
        return match(x.base, v, f) && size_ok(x, v, f);
      case Kind::Tag:
        if (!v.is_tag(x.tag)) return mismatch(f, fmt::format("tag {}", x.tag), v);
        return match(x.base, v.tag_content(), f);
      case Kind::Choice:
        return choice(x, v, f);
      case Kind::Array:
        return array(x, v, f);
      case Kind::Map:
        return map(x, v, f);
      case Kind::Ref:
        return match(x.base, v, f);
    }
    return false;
  }

  // Names a type for messages, without the contents of containers. It follows Refs, Sizes and
  // Choices, and ends because check_cycles() has refused loops among them.
  std::string describe(int n) const {
    const Node& x = impl_.nodes[static_cast<size_t>(n)];
    switch (x.kind) {
      case Kind::Any:
        return "any";
      case Kind::Uint:
        return "uint";
      case Kind::Nint:
        return "nint";
      case Kind::Int:
        return "int";
      case Kind::Bytes:
        return "bytes";
      case Kind::Text:
        return "text";
      case Kind::Bool:
        return "bool";
      case Kind::Float:
        return "float";
      case Kind::Null:
        return "null";
      case Kind::Literal:
        return show(x.literal);
      case Kind::Range:
        return fmt::format("{}..{}", int_text(x.lo), int_text(x.hi));
      case Kind::Size:
        return describe(x.base);
      case Kind::Tag:
        return fmt::format("tag {}", x.tag);
      case Kind::Choice: {
        std::string s;
        for (int a : x.alts) s += (s.empty() ? "" : " or ") + describe(a);
        return s;
      }
      case Kind::Array:
        return "array";
      case Kind::Map:
        return "map";
      case Kind::Ref:
        return describe(x.base);
    }
    return "?";
  }

  // The third item under the key "list" is shown as .list[2], and an item under the integer key -7
  // as [-7].
  std::string path_text() const {
    if (path_.empty()) return "top level";
    std::string s;
    for (const Step& step : path_) {
      if (!step.key) {
        s += fmt::format("[{}]", step.index);
      } else if (step.key->is_text() && plain_key(step.key->as_text())) {
        s += ".";
        s += step.key->as_text();
      } else {
        s += fmt::format("[{}]", show(*step.key));
      }
    }
    return s;
  }

 private:
  // Returns false so that callers can return its result directly. Clearing expected tells choice()
  // that this is no plain mismatch and cannot be merged into a list of expected types.
  bool fail(Failure* f, std::string reason) {
    if (f) {
      f->depth = path_.size();
      f->path = path_text();
      f->reason = std::move(reason);
      f->expected.clear();
      f->got_value = false;
      f->got.clear();
    }
    return false;
  }

  static std::string got_text(const Value& v, bool with_value) {
    if (with_value) return show(v);
    if (v.is_tag()) return fmt::format("tag {}", v.tag_number());
    return std::string(cbor::type_name(v.type()));
  }

  // Besides the finished sentence it keeps expected and got apart, from which choice() builds one
  // message for several alternatives.
  bool mismatch(Failure* f, std::string expected, const Value& v, bool with_value = false) {
    if (f) {
      f->depth = path_.size();
      f->path = path_text();
      f->got = got_text(v, with_value);
      f->got_value = with_value;
      f->reason = fmt::format("expected {}, got {}", expected, f->got);
      f->expected = {std::move(expected)};
    }
    return false;
  }

  bool size_ok(const Node& x, const Value& v, Failure* f) {
    if (v.is_bytes() || v.is_text()) {
      // Text is measured in bytes too, not in characters.
      auto n = static_cast<Int>(v.size());
      if (n >= x.lo && n <= x.hi) return true;
      if (x.lo == x.hi)
        return fail(f, fmt::format("size {} bytes, expected {}", v.size(), int_text(x.lo)));
      return fail(f, fmt::format("size {} bytes, expected {}..{}", v.size(), int_text(x.lo),
                                 int_text(x.hi)));
    }
    // A size of 1 admits values up to 255 and a size of 2 up to 65535. From 8 on any uint fits,
    // and the test for that comes first because shifting by 64 bits would be undefined.
    if (v.is_uint()) {
      // The value must fit in hi bytes.
      if (x.hi >= 8 || v.as_uint() < (uint64_t{1} << (8 * static_cast<int>(x.hi)))) return true;
      return fail(f, fmt::format("{} does not fit in {} bytes", v.as_uint(), int_text(x.hi)));
    }
    return fail(f, fmt::format(".size does not apply to {}", cbor::type_name(v.type())));
  }

  bool choice(const Node& x, const Value& v, Failure* f) {
    // Without a report to write, the first match decides and no failures are collected.
    if (!f) {
      for (int a : x.alts)
        if (match(a, v, nullptr)) return true;
      return false;
    }
    std::vector<Failure> fails;
    for (int a : x.alts) {
      Failure af;
      if (match(a, v, &af)) return true;
      fails.push_back(std::move(af));
    }
    // When every alternative refused the same item for what it is, say what
    // each wanted; otherwise report the one that got furthest into the value.
    bool flat = std::all_of(fails.begin(), fails.end(), [&](const Failure& g) {
      return g.depth == fails[0].depth && g.path == fails[0].path && !g.expected.empty();
    });
    // For example, 5 checked against 1 / tstr gives "expected 1 or text, got 5".
    if (flat) {
      std::vector<std::string> expected;
      std::string got = fails[0].got;
      bool got_value = fails[0].got_value;
      for (Failure& g : fails) {
        // Nested choices bring whole lists along, so a type that is already listed is left out.
        for (std::string& e : g.expected)
          if (std::find(expected.begin(), expected.end(), e) == expected.end())
            expected.push_back(std::move(e));
        // A value says more than the name of its type, so the first alternative that shows one
        // replaces the type name.
        if (g.got_value && !got_value) {
          got = g.got;
          got_value = true;
        }
      }
      std::string list;
      for (size_t i = 0; i < expected.size(); ++i)
        list += (i == 0 ? "" : (i + 1 == expected.size() ? " or " : ", ")) + expected[i];
      f->depth = fails[0].depth;
      f->path = fails[0].path;
      f->reason = fmt::format("expected {}, got {}", list, got);
      f->expected = std::move(expected);
      f->got = std::move(got);
      f->got_value = got_value;
      return false;
    }
    // At equal depth the earlier alternative is kept.
    size_t best = 0;
    for (size_t i = 1; i < fails.size(); ++i)
      if (fails[i].depth > fails[best].depth) best = i;
    *f = std::move(fails[best]);
    return false;
  }

  // Adds occurrence bounds without wrapping, as they may be kUnbounded: kUnbounded plus 1 stays
  // kUnbounded.
  static uint64_t add_sat(uint64_t a, uint64_t b) {
    return a > kUnbounded - b ? kUnbounded : a + b;
  }

  // Matches greedily: an entry takes items until it reaches its maximum or refuses one, and never
  // gives any back. Entry order therefore matters: [* int, int] matches no array, since the first
  // entry leaves no int for the second.
  bool array(const Node& x, const Value& v, Failure* f) {
    if (!v.is_array()) return mismatch(f, "array", v);
    const cbor::Array& items = v.as_array();
    size_t i = 0;
    size_t stopped_at = SIZE_MAX;  // the item that the last stopped entry refused
    Failure stopped;
    for (const Entry& e : x.entries) {
      uint64_t n = 0;
      while (n < e.occur.max && i < items.size()) {
        path_.push_back({nullptr, i});
        // The failure goes to stopped and not to f, because a refusal may simply end an optional
        // or repeated entry.
        bool ok = match(e.type, items[i], f ? &stopped : nullptr);
        path_.pop_back();
        if (!ok) {
          stopped_at = i;
          break;
        }
        ++n;
        ++i;
      }
      if (n < e.occur.min) {
        // With items left and the entry still below its minimum, the loop can only have ended on a
        // refusal, so stopped holds the reason.
        if (i < items.size()) {
          if (f) *f = std::move(stopped);
          return false;
        }
        uint64_t least = 0;
        for (const Entry& g : x.entries) least = add_sat(least, g.occur.min);
        return fail(f,
                    fmt::format("array has {} items, expected at least {}", items.size(), least));
      }
    }
    if (i < items.size()) {
      // No entry took the item after it was last refused, so that reason is reported: for [int, ?
      // text] and [1, 2] it says that item 1 should be text. Otherwise the entries were simply
      // full.
      if (stopped_at == i) {
        if (f) *f = std::move(stopped);
        return false;
      }
      uint64_t most = 0;
      for (const Entry& g : x.entries) most = add_sat(most, g.occur.max);
      return fail(f, fmt::format("array has {} items, expected at most {}", items.size(), most));
    }
    return true;
  }

  // Assigns each entry of the value to a schema entry by its key, checks the value against that
  // entry's type, and compares the counts with the minimums at the end, when all are known.
  bool map(const Node& x, const Value& v, Failure* f) {
    if (!v.is_map()) return mismatch(f, "map", v);
    std::vector<uint64_t> counts(x.entries.size(), 0);
    for (const auto& [key, val] : v.as_map()) {
      size_t found = x.entries.size();
      for (size_t j = 0; j < x.entries.size(); ++j) {
        // The first matching key in schema order wins, even if the value then fails, so specific
        // keys must stand before a general one such as tstr. A mismatch is normal here and is not
        // recorded.
        if (match(x.entries[j].key, key, nullptr)) {
          found = j;
          break;
        }
      }
      if (found == x.entries.size()) return fail(f, fmt::format("unexpected key {}", show(key)));
      const Entry& e = x.entries[found];
      // Duplicate keys in the value are counted as well, so a second "a" is refused where the
      // schema allows one.
      if (++counts[found] > e.occur.max)
        return fail(f,
                    fmt::format("more than {} entries with {} keys", e.occur.max, describe(e.key)));
      path_.push_back({&key, 0});
      bool ok = match(e.type, val, f);
      path_.pop_back();
      if (!ok) return false;
    }
    for (size_t j = 0; j < x.entries.size(); ++j) {
      const Entry& e = x.entries[j];
      if (counts[j] >= e.occur.min) continue;
      const Node& k = impl_.nodes[static_cast<size_t>(e.key)];
      if (k.kind == Kind::Literal) return fail(f, fmt::format("missing key {}", show(k.literal)));
      return fail(f, fmt::format("{} entries with {} keys, expected at least {}", counts[j],
                                 describe(e.key), e.occur.min));
    }
    return true;
  }

  const Schema::Impl& impl_;
  std::vector<Step> path_;
};

}  // namespace

// The base class is initialised first, so the message is formatted before path and reason are
// moved into the members.
ValidationError::ValidationError(std::string path, std::string reason)
    : ValueError(fmt::format("at {}: {}", path, reason)),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

Schema Schema::parse(std::string_view text) {
  auto impl = std::make_shared<Impl>();
  Parser(*impl, text).run(impl->rules, &impl->first_rule);
  // Reached for a text that is empty or holds only comments and white space.
  if (impl->first_rule < 0) throw SchemaError("the schema has no rules");
  std::map<std::string, int, std::less<>> prelude;
  // Adds to the same nodes as the schema, so that names can link to them, but collects its names
  // in a map that is dropped after resolve().
  Parser(*impl, kPrelude).run(prelude, nullptr);
  resolve(*impl, prelude);
  // Must come after resolve(), because it follows the base of each Ref, which is -1 until then.
  check_cycles(*impl);
  // Copied out beforehand, because impl is moved from in the call that takes root.
  int root = impl->first_rule;
  return Schema(std::move(impl), root);
}

// Shares the compiled graph and changes only the root, so nothing is parsed again.
Schema Schema::rule(std::string_view name) const {
  auto it = impl_->rules.find(name);
  if (it == impl_->rules.end()) throw SchemaError(fmt::format("no rule '{}'", name));
  return Schema(impl_, it->second);
}

// Each call has its own Checker and therefore its own path. The value is matched once, with a
// Failure at hand to explain a refusal.
void Schema::check(const cbor::Value& value) const {
  Checker checker(*impl_);
  Failure f;
  if (!checker.match(root_, value, &f)) throw ValidationError(f.path, f.reason);
}

// Passing no Failure spares the building of paths and messages, and lets choices stop without
// comparing their failures.
bool Schema::matches(const cbor::Value& value) const {
  Checker checker(*impl_);
  return checker.match(root_, value, nullptr);
}

}  // namespace platform::cddl
