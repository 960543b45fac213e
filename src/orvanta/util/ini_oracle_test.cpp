// Agreement with Python's configparser (ConfigParser(strict=False), the
// reference for this dialect) on generated texts: the same sections, the
// same keys in the same order, the same values after interpolation, and the
// same texts refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "orvanta/util/ini.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::util {
namespace ini_oracle_test {

using Json = nlohmann::json;

// Where this cannot be opened the test is skipped, not failed.
constexpr const char* kPython = "/usr/bin/python3";

// Takes an input path with one JSON string per line and an output path for one array of results in
// the same order. MissingSectionHeaderError is caught first because it derives from ParsingError,
// and a value that cannot be interpolated becomes null, as in ours().
constexpr const char* kScript = R"(
import configparser, json, sys
out = []
for line in open(sys.argv[1], encoding='utf-8'):
    text = json.loads(line)
    p = configparser.ConfigParser(strict=False)
    try:
        p.read_string(text)
    except configparser.MissingSectionHeaderError:
        out.append({'error': 'header'}); continue
    except configparser.ParsingError:
        out.append({'error': 'parse'}); continue
    sections = []
    for s in p.sections():
        keys = []
        for k in p.options(s):
            try:
                keys.append([k, p.get(s, k)])
            except configparser.InterpolationError:
                keys.append([k, None])
        sections.append([s, keys])
    out.append({'sections': sections})
with open(sys.argv[2], 'w', encoding='utf-8') as f:
    json.dump(out, f)
)";

// Each entry is one line. Few section and key names are shared by many entries, so random
// sequences produce overrides, continuations, references and reopened sections.
const char* const kPieces[] = {
    "[s1]",
    "[s2]",
    "[DEFAULT]",
    "[S1]",
    "  [s1]",
    "[s1] tail",
    "[]",
    "[a]b]",
    "[s 3]",
    "k = v",
    "K : v",
    "k=v#c",
    "k2 = %(k)s",
    "k3 = 50%%",
    "k4 = 5%",
    "k5 = %(missing)s",
    "k6 = %(k6)s",
    "  cont",
    "\tcont two",
    "    deeper",
    "",
    "   ",
    "# c",
    "; c",
    "  # c",
    "junk",
    "= v",
    "k\xc2\xa0= v",
    "k = v\r",
    "k\xc3\xa4 = \xc3\x9c",
    "k7 = %(K2)s",
    "d = %(k)s!",
    "k8 = %(k",
    "k9 = a:b=c",
    " k10 = indented",
    "k11 =",
    "K12 = x\xe3\x80\x80",
    "\xc2\xa0k13 = nbsp-indented",
    "k14 = %%(k)s",
};

// Joins 1 to 12 pieces. About 85% of the texts start with a header, and about 3 in 10 end without
// a line end.
std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> lines(1, 12);
  std::bernoulli_distribution header_first(0.85), trailing(0.7);
  std::string text = header_first(rng) ? "[s1]\n" : "";
  int n = lines(rng);
  for (int i = 0; i < n; ++i) {
    text += kPieces[piece(rng)];
    if (i + 1 < n || trailing(rng)) text += "\n";
  }
  return text;
}

// Must build the same JSON shape as the script, since the results are compared whole.
Json ours(const std::string& text) {
  IniDocument d;
  try {
    d.read_string(text);
  } catch (const MissingSectionHeaderError&) {
    return {{"error", "header"}};
  } catch (const ParsingError&) {
    return {{"error", "parse"}};
  }
  // An explicit array, because a default Json is null and would differ from the script's [] for a
  // text without sections.
  Json sections = Json::array();
  for (auto& s : d.sections()) {
    Json keys = Json::array();
    for (auto& k : d.options(s)) {
      try {
        keys.push_back({k, d.get(s, k)});
      } catch (const InterpolationError&) {
        keys.push_back({k, nullptr});
      }
    }
    sections.push_back({s, keys});
  }
  return {{"sections", sections}};
}

TEST(IniOracle, AgreesWithConfigparserOnGeneratedTexts) {
  if (std::FILE* f = std::fopen(kPython, "r")) {
    std::fclose(f);
  } else {
    GTEST_SKIP() << "no " << kPython;
  }
  platform::testing::TempDir dir;
  // A fixed seed, so that a failure can be repeated.
  std::mt19937 rng(20240611);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back(random_text(rng));
  {
    // The enclosing block closes both streams, and so flushes them, before Python opens the files.
    std::ofstream in(dir / "in.jsonl");
    // dump() escapes line ends inside a text, which keeps one text per line.
    for (auto& t : texts) in << Json(t).dump() << "\n";
    std::ofstream script(dir / "oracle.py");
    script << kScript;
  }
  std::string cmd = std::string(kPython) + " " + (dir / "oracle.py").string() + " " +
                    (dir / "in.jsonl").string() + " " + (dir / "out.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(dir / "out.json");
  Json want = Json::parse(out);
  // The loop below pairs results by position, so the counts must agree first.
  ASSERT_EQ(want.size(), texts.size());
  int shown = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    Json got = ours(texts[i]);
    // shown goes up at each mismatch but only the first five are printed; the final check
    // therefore sees the full count.
    if (got != want[i] && shown++ < 5) {
      ADD_FAILURE() << "text " << Json(texts[i]).dump() << "\n ours:   " << got.dump()
                    << "\n python: " << want[i].dump();
    }
  }
  EXPECT_EQ(shown, 0);
}

}  // namespace ini_oracle_test
}  // namespace orvanta::util
