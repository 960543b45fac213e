// Agreement with Debian's python3-cbor2 on a shared corpus: our encoding must
// equal cbor2's (its default encoding, or its canonical one where the default
// writes floats in double precision or sets in hash order), cbor2 must read
// our encoding back as the same Python value, and we must read cbor2's
// encodings back as the same Value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/cbor/codec.h"
#include "platform/testing/hex.h"
#include "platform/testing/temp_dir.h"

namespace platform::cbor {
namespace {

using platform::testing::hex;
using platform::testing::unhex;

using namespace platform::literals;

constexpr const char* kPython = "/usr/bin/python3";

// Takes a file of lines holding a Python expression, a tab and our encoding in hex, and prints one
// line for each: cbor2's default encoding, the Python encoder's canonical one, the canonical one
// from cbor2.dumps, and a verdict on reading ours back. same() tells apart values that Python's ==
// merges, such as 1 and True or 0.0 and -0.0, and walks dicts in order, so a changed entry order
// is a mismatch. A failed read becomes the verdict, not an exception, so the later cases still
// run.
constexpr const char* kScript = R"(
import io, math, sys
import cbor2
import cbor2.encoder
import cbor2.types
from cbor2 import CBORTag

# The canonical form comes from cbor2's Python encoder: its C accelerator
# writes floats of 32768 to 65504 in single precision, which is not their
# shortest form. What the accelerator writes must still read back equal.
def canonical(expr):
    out = io.BytesIO()
    value = eval(expr, {'CBORTag': cbor2.types.CBORTag})
    cbor2.encoder.CBOREncoder(out, canonical=True).encode(value)
    return out.getvalue().hex()

def same(a, b):
    if isinstance(a, CBORTag) and a.tag == 258 and isinstance(b, (set, frozenset)):
        return frozenset(a.value) == frozenset(b)
    if isinstance(a, (set, frozenset)) and isinstance(b, (set, frozenset)):
        return frozenset(a) == frozenset(b)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a):
            return math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, dict):
        return len(a) == len(b) and all(
            same(ka, kb) and same(va, vb) for (ka, va), (kb, vb) in zip(a.items(), b.items()))
    if isinstance(a, CBORTag):
        return a.tag == b.tag and same(a.value, b.value)
    return a == b

for line in open(sys.argv[1], encoding='utf-8'):
    expr, ours = line.rstrip('\n').split('\t')
    value = eval(expr, {'CBORTag': CBORTag})
    try:
        back = cbor2.loads(bytes.fromhex(ours))
        verdict = 'ok' if same(value, back) else 'read back as ' + repr(back)[:200]
    except Exception as e:
        verdict = 'refused: ' + repr(e)
    print(cbor2.dumps(value).hex(), canonical(expr), cbor2.dumps(value, canonical=True).hex(),
          verdict, sep='\t')
)";

// Picks the column of the script's output that our encoding must equal byte for byte: the first
// for kDefault, the second for the other two. It also decides whether the remaining columns are
// compared after decoding or only have to decode.
enum class Form {
  kDefault,    // cbor2.dumps(value)
  kCanonical,  // cbor2's canonical form; its other forms read back equal
  kSet,        // canonical; the other forms may hold the set in another order
};

// The script evaluates the Python expression and the test encodes the Value, so the two must
// denote the same thing. The expression may hold no tab or newline, since the case file puts one
// case on a line and splits it at the tab.
struct Case {
  std::string python;
  Value value;
  Form form = Form::kDefault;
};

// Gives the same bytes as Python's bytes(range(n)) for n up to 256; beyond that the cast would
// wrap to 0 where Python refuses.
Bytes counting(size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// Integers sit on both sides of the points where the head grows: 23 and 24, 255 and 256, 65535 and
// 65536, 2**32-1 and 2**32. Negative ones carry -1 - n, so -24 still fits in one byte (23) and -25
// does not (24). Floats do the same for width: 65504.0 is the largest half, 65505.0 needs single
// precision, and 1.1 or 1e-40 needs double.
std::vector<Case> corpus() {
  Array thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back(i);
  // Nine big-endian bytes for 2**64, the first integer past the 64-bit head argument. Under tag 2
  // it reads as n, under tag 3 as -1 - n, hence -2**64-1 on the Python side.
  Bytes big_minus(unhex("010000000000000000"));
  return {
      {"0", 0},
      {"23", 23},
      {"24", 24},
      {"255", 255},
      {"256", 256},
      {"65535", 65535},
      {"65536", 65536},
      {"2**32-1", uint64_t{0xffffffff}},
      {"2**32", uint64_t{0x100000000}},
      {"2**63", uint64_t{1} << 63},
      {"2**64-1", std::numeric_limits<uint64_t>::max()},
      {"-1", -1},
      {"-24", -24},
      {"-25", -25},
      {"-256", -256},
      {"-257", -257},
      {"-2**32-1", int64_t{-0x100000001}},
      {"-2**63", std::numeric_limits<int64_t>::min()},
      {"-2**64", Value::negative(std::numeric_limits<uint64_t>::max())},
      {"2**64", Value::tag(2, big_minus)},
      {"-2**64-1", Value::tag(3, big_minus)},
      {"b''", Bytes()},
      {"bytes(range(24))", counting(24)},
      {"bytes(range(256))", counting(256)},
      {"bytes(70000)", Bytes(70000, 0)},
      {"''", ""},
      {"'a'", "a"},
      {"'\\u00fc\\u6c34\\U00010151'", "\xc3\xbc\xe6\xb0\xb4\xf0\x90\x85\x91"},
      {"'x' * 65536", std::string(65536, 'x')},
      {"[]", Value::array()},
      {"[1, [2, 3], [[[[]]]]]",
       Value::array({1, Value::array({2, 3}),
                     Value::array({Value::array({Value::array({Value::array()})})})})},
      {"list(range(1000))", Value::array(thousand)},
      {"[None, True, False]", Value::array({nullptr, true, false})},
      {"['call', 1, 0, 'resolve', [b'swiss']]",
       Value::array({"call", 1, 0, "resolve", Value::array({"swiss"_b})})},
      {"{}", Value::map()},
      {"{'z': 1, 'a': 2, 'm': 3}", Value::map({{"z", 1}, {"a", 2}, {"m", 3}})},
      {"{1: 'a', -2: b'b', b'\\x00': [1], 'k': None}",
       Value::map({{1, "a"}, {-2, "b"_b}, {"\0"_b, Value::array({1})}, {"k", nullptr}})},
      {"{2**64-1: 0, -2**64: 1, True: 2}",
       Value::map({{std::numeric_limits<uint64_t>::max(), 0},
                   {Value::negative(std::numeric_limits<uint64_t>::max()), 1},
                   {true, 2}})},
      {"{0: {'test': [], 'write': [{'offset': 0, 'data': b'abc'}], 'new-length': None}}",
       Value::map({{0, Value::map({{"test", Value::array()},
                                   {"write",
                                    Value::array({Value::map({{"offset", 0}, {"data", "abc"_b}})})},
                                   {"new-length", nullptr}})}})},
      {"{b'http://example.org/storage/v1': {b'maximum-immutable-share-size': 2**40, "
       "b'available-space': 2**64}, b'application-version': b'quarn/1.0'}",
       Value::map({{"http://example.org/storage/v1"_b,
                    Value::map({{"maximum-immutable-share-size"_b, uint64_t{1} << 40},
                                {"available-space"_b, Value::tag(2, big_minus)}})},
                   {"application-version"_b, "quarn/1.0"_b}})},
      {"{'share-numbers': CBORTag(258, [0, 1, 2]), 'allocated-size': 1000}",
       Value::map({{"share-numbers", Value::set({0, 1, 2})}, {"allocated-size", 1000}})},
      {"frozenset()", Value::set({}), Form::kSet},
      {"frozenset({300, 1, 24})", Value::set({1, 24, 300}), Form::kSet},
      {"frozenset({b'bb', b'a'})", Value::set({"a"_b, "bb"_b}), Form::kSet},
      {"CBORTag(40100, ['RIStorageServer.example.org', 3])",
       Value::tag(40100, Value::array({"RIStorageServer.example.org", 3}))},
      {"CBORTag(40101, [5])", Value::tag(40101, Value::array({5}))},
      {"CBORTag(40102, ['ShareStat', {'size': 10, 'lease_expiration': 1700000000}])",
       Value::tag(40102,
                  Value::array({"ShareStat",
                                Value::map({{"size", 10}, {"lease_expiration", 1700000000}})}))},
      {"0.0", 0.0, Form::kCanonical},
      {"-0.0", -0.0, Form::kCanonical},
      {"1.5", 1.5, Form::kCanonical},
      {"1.1", 1.1, Form::kCanonical},
      {"65504.0", 65504.0, Form::kCanonical},
      {"65505.0", 65505.0, Form::kCanonical},
      {"100000.0", 100000.0, Form::kCanonical},
      {"3.4028234663852886e+38", 3.4028234663852886e+38, Form::kCanonical},
      {"1e300", 1e300, Form::kCanonical},
      {"2.0**-24", 5.960464477539063e-8, Form::kCanonical},
      {"2.0**-20", 9.5367431640625e-07, Form::kCanonical},
      {"2.0**-149", 1.401298464324817e-45, Form::kCanonical},
      {"1e-40", 1e-40, Form::kCanonical},
      {"float('inf')", std::numeric_limits<double>::infinity(), Form::kCanonical},
      {"float('-inf')", -std::numeric_limits<double>::infinity(), Form::kCanonical},
      {"float('nan')", std::numeric_limits<double>::quiet_NaN(), Form::kCanonical},
      {"[1.5, {'f': -4.1}]", Value::array({1.5, Value::map({{"f", -4.1}})}), Form::kCanonical},
  };
}

bool oracle_available() {
  // A missing interpreter and a missing module both give a non-zero status, so one call covers
  // both.
  std::string cmd = std::string(kPython) + " -c 'import cbor2' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(CborOracle, AgreesWithCbor2) {
  if (!oracle_available()) {
    // With CI set in the environment, to whatever value, a missing oracle fails the test, so the
    // comparison can't drop out there unnoticed; elsewhere the test is skipped.
    if (std::getenv("CI")) FAIL() << "the CBOR oracle (" << kPython << " with cbor2) is missing";
    GTEST_SKIP() << "python3-cbor2 is not installed";
  }
  std::vector<Case> cases = corpus();
  platform::testing::TempDir dir;
  {
    // The inner scope closes both streams, which flushes them, before Python opens the files.
    std::ofstream script(dir / "oracle.py");
    script << kScript;
    std::ofstream in(dir / "cases.txt");
    // Output lines are matched to cases by position alone, so the order written here must be the
    // order the script prints.
    for (const Case& c : cases) in << c.python << '\t' << hex(encode(c.value)) << '\n';
  }
  std::string cmd = std::string(kPython) + " " + (dir / "oracle.py").string() + " " +
                    (dir / "cases.txt").string() + " > " + (dir / "out.txt").string();
  // An expression that can't be evaluated or dumped ends the script with an error; the output is
  // then incomplete, so the test stops here.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::istringstream out(platform::testing::read_file(dir / "out.txt"));
  std::string line;
  size_t i = 0;
  for (; std::getline(out, line) && i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.python);
    std::istringstream fields(line);
    std::string default_hex, canonical_hex, accelerated_hex, verdict;
    std::getline(fields, default_hex, '\t');
    std::getline(fields, canonical_hex, '\t');
    std::getline(fields, accelerated_hex, '\t');
    std::getline(fields, verdict);

    const std::string& theirs = c.form == Form::kDefault ? default_hex : canonical_hex;
    EXPECT_EQ(hex(encode(c.value)), theirs);
    EXPECT_EQ(verdict, "ok");
    // The nan case holds only if Value's == takes two NaNs as equal, which plain doubles do not.
    EXPECT_EQ(decode(unhex(theirs)), c.value);
    // cbor2's other forms of the same value must read back too.
    Value from_default = decode(unhex(default_hex));
    // Decoded for kDefault and kSet as well, where the result is not compared: a throw from decode
    // still fails the test.
    Value from_accelerated = decode(unhex(accelerated_hex));
    if (c.form == Form::kCanonical) {
      EXPECT_EQ(from_default, c.value);
      EXPECT_EQ(from_accelerated, c.value);
    }
  }
  // The loop ends quietly when the output runs short, so this catches cases that were never
  // compared.
  EXPECT_EQ(i, cases.size());
}

}  // namespace
}  // namespace platform::cbor
