// Agreement with PyYAML (Debian's python3-yaml, whose safe loader and
// dumper are the reference for plain YAML data): both read the same texts
// as the same values, and each reads what the other writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "orvanta/util/yamlutil.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::util {
namespace yamlutil_oracle_test {

using Json = nlohmann::ordered_json;

// have_python() opens this path first, and both tests skip when that fails. An interpreter without
// the yaml module does not skip: the script ends with an error and the status check fails the
// test.
constexpr const char* kPython = "/usr/bin/python3";

// Reads each YAML text (and each JSON value dumped by PyYAML) and prints the
// values as JSON; non-finite reals and dates become marked text.
constexpr const char* kScript = R"(
import datetime, json, math, sys, yaml
def plain(v):
    if isinstance(v, float) and math.isnan(v): return '<nan>'
    if isinstance(v, float) and math.isinf(v): return '<inf>' if v > 0 else '<-inf>'
    if isinstance(v, (datetime.date, datetime.datetime)): return str(v)
    if isinstance(v, dict): return {str(k) if not isinstance(k, bool) and k is not None
                                    else json.dumps(k): plain(x) for k, x in v.items()}
    if isinstance(v, list): return [plain(x) for x in v]
    return v
out = {'loaded': [], 'dumped': []}
for line in open(sys.argv[1], encoding='utf-8'):
    out['loaded'].append(plain(yaml.safe_load(json.loads(line))))
for line in open(sys.argv[2], encoding='utf-8'):
    out['dumped'].append(yaml.safe_dump(json.loads(line), allow_unicode=True))
with open(sys.argv[3], 'w', encoding='utf-8') as f:
    json.dump(out, f)
)";

// Each entry becomes the value of a one-key map, so "" tests a key with nothing after it. Many
// spellings stand beside a near miss, such as "0x1F" and "0x", or "1e3" and "1.0e+3", to test both
// sides of a rule.
const char* const kScalars[] = {
    "yes",
    "Yes",
    "YES",
    "yEs",
    "no",
    "on",
    "Off",
    "true",
    "False",
    "y",
    "n",
    "~",
    "null",
    "Null",
    "nUll",
    "",
    "12",
    "-12",
    "+12",
    "0x1F",
    "0x",
    "0o17",
    "017",
    "08",
    "0b101",
    "0b",
    "1_000",
    "1__0",
    "_1",
    "0_",
    "-0",
    "00",
    "1.5",
    "-1.5",
    "+1.5",
    ".5",
    "-.5",
    "1.",
    "1e3",
    "1.0e+3",
    "1.0E-3",
    "1.0e3",
    "1_0.5",
    ".inf",
    "-.Inf",
    "+.INF",
    ".NaN",
    ".nan",
    "1:20",
    "-1:20",
    "190:20:30",
    "1:70",
    "01:20",
    "1:20.5",
    "0:30.5",
    "2001-12-14",
    "12abc",
    "0.0",
    "pb://tubid@tcp:host:1234/swiss",
    "v0-abc",
    "caf\xc3\xa9",
    "'quoted'",
    "\"dq\\n\"",
    "9223372036854775807",
    "-9223372036854775808",
    "18446744073709551615",
};

bool have_python() {
  if (std::FILE* f = std::fopen(kPython, "r")) {
    std::fclose(f);
    return true;
  }
  return false;
}

// Our value in the script's marked form.
Json marked(const Json& v) {
  // JSON has no form for NaN or an infinity, and NaN does not equal itself, so both sides carry
  // them as the same marked text before same() compares them.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return "<nan>";
    if (std::isinf(d)) return d > 0 ? "<inf>" : "<-inf>";
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto& [k, x] : v.items()) out[k] = marked(x);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (auto& x : v) out.push_back(marked(x));
    return out;
  }
  return v;
}

// JSON numbers compare by value across integer and real kinds; these must
// agree in kind too. Map keys may come in any order (PyYAML writes them
// sorted).
bool same(const Json& a, const Json& b) {
  // Stands before the type check because whole numbers come in signed and unsigned kinds: a parsed
  // 12 is unsigned while one built from an int is signed, yet they must match. 2 and 2.0 are equal
  // by value but differ in is_number_float(), so they do not match.
  if (a.is_number() && b.is_number()) {
    return a.is_number_float() == b.is_number_float() && a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b proves the key sets equal; without the size
    // test, extra keys in b would go unnoticed.
    if (a.size() != b.size()) return false;
    for (auto& [k, x] : a.items()) {
      if (!b.contains(k) || !same(x, b.at(k))) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

TEST(YamlOracle, AgreesWithPyYaml) {
  if (!have_python()) GTEST_SKIP() << "no " << kPython;
  std::vector<std::string> texts;
  for (const char* s : kScalars) texts.push_back(std::string("v: ") + s + "\n");
  texts.push_back("a: [1, 'two', {b: c}]\nd:\n  - x\n  - 1.5\n");
  // The keys 1, 2.5 and ~ test how a key becomes text: the script turns them to "1", "2.5" and
  // "null", and ours must come out the same.
  texts.push_back("1: one\n2.5: t\n~: n\n");
  texts.push_back("text: |\n  line one\n  line two\nfolded: >\n  a\n  b\n");

  // Texts such as "yes", "12" and "1:20" would change type if written plain, and 2.0 would turn
  // into an integer if its fraction were dropped, so these values show whether a dump keeps types.
  std::vector<Json> values = {
      Json{{"storage",
            {{"v0-abc",
              {{"ann",
                {{"nickname", "yes"},
                 {"anonymous-storage-FURL", "pb://x@tcp:h:1/y"},
                 {"n", "12"},
                 {"t", "1:20"},
                 {"note", "caf\xc3\xa9 \"q\" 'a'\nsecond line"},
                 {"empty", ""}}}}}}}},
      Json{{"numbers", {1, -2, 1.5, 2.0, 1e300, 1e-7}}, {"flags", {true, false, nullptr}}},
      Json::array({Json::array(), Json::object(), "~", "null", "0x10"}),
  };

  platform::testing::TempDir dir;
  {
    // One JSON string per line, so that a text with line breaks still takes one line of the file.
    // The enclosing block closes the three streams, which writes out their buffers before the
    // script reads the files.
    std::ofstream in(dir / "texts.jsonl");
    for (auto& t : texts) in << Json(t).dump() << "\n";
    std::ofstream vals(dir / "values.jsonl");
    for (auto& v : values) vals << v.dump() << "\n";
    std::ofstream script(dir / "oracle.py");
    script << kScript;
  }
  std::string cmd = std::string(kPython) + " " + (dir / "oracle.py").string() + " " +
                    (dir / "texts.jsonl").string() + " " + (dir / "values.jsonl").string() + " " +
                    (dir / "out.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(dir / "out.json");
  Json want = Json::parse(out);

  for (size_t i = 0; i < texts.size(); ++i) {
    // Our side alone passes through marked() here, as the script has marked its values already.
    Json got = marked(safe_load(texts[i]));
    EXPECT_TRUE(same(got, want["loaded"][i]))
        << texts[i] << "ours: " << got.dump() << "\npyyaml: " << want["loaded"][i].dump();
  }
  // Covers PyYAML's dumps read by safe_load; the next test takes the other direction. No value
  // here is NaN or infinite, so marked() is not needed.
  for (size_t i = 0; i < values.size(); ++i) {
    // We read what PyYAML writes, and PyYAML reads what we write.
    std::string theirs = want["dumped"][i].get<std::string>();
    EXPECT_TRUE(same(safe_load(theirs), values[i]))
        << theirs << "ours: " << safe_load(theirs).dump();
  }
}

TEST(YamlOracle, PyYamlReadsWhatWeWrite) {
  if (!have_python()) GTEST_SKIP() << "no " << kPython;
  // Several texts here would read as something else if left plain: "on" as true, "007" as 7,
  // "1:20" as 80. PyYAML would make a date object of "2001-12-14", which json.dump cannot write,
  // so the command itself would fail.
  Json value = {{"nickname", "on"},
                {"count", "007"},
                {"when", "2001-12-14"},
                {"sexagesimal", "1:20"},
                {"real", 0.1},
                {"big", 12345678901234},
                {"list", {"a", 1, nullptr}},
                {"text", "tab\there\u0001"}};
  platform::testing::TempDir dir;
  {
    std::ofstream f(dir / "ours.yaml");
    f << safe_dump(value);
  }
  std::string cmd = std::string(kPython) +
                    " -c \"import json,sys,yaml; json.dump(yaml.safe_load(open(sys.argv[1], "
                    "encoding='utf-8')), open(sys.argv[2], 'w'))\" " +
                    (dir / "ours.yaml").string() + " " + (dir / "back.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream back(dir / "back.json");
  Json got = Json::parse(back);
  EXPECT_TRUE(same(got, value)) << got.dump();
}

}  // namespace yamlutil_oracle_test
}  // namespace orvanta::util
