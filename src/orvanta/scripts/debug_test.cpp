/*
 * Tests the debug commands by calling their functions directly and, where options, exit status or
 * error text matter, by running them through `quarn`. Stored share files are the input: dumps are
 * compared with golden text, while damaged or corrupted cases work on copies in a temporary
 * directory, so the fixtures stay unchanged. Capability dumps use fixed keys and are also checked
 * against a separate Python computation. Fixture and golden paths are relative, so the tests must
 * run from the source root. Many expected numbers follow from the fixtures' sizes and lease times
 * and change with them.
 */
#include "orvanta/scripts/debug.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

#include "orvanta/scripts/run_test_support.h"
#include "orvanta/storage/common.h"
#include "orvanta/uri.h"
#include "orvanta/util/base32.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::scripts {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::write_file;
using testing::Ran;
// Unqualified `testing` means the project's own namespace here, which is why the gmock matcher
// below is named with a leading `::`.
const auto quarn = testing::run_quarn;
using ::testing::HasSubstr;

// Share files made by debug_fixtures_test.cpp, under directories named by
// their storage indexes.
const fs::path kData = "src/orvanta/scripts/testdata/debug";
// Files 0 and 1 hold the same share content under the 32-bit and the 64-bit layout header, so a
// difference between their results comes from the layout.
const fs::path kImmutableV1 = kData / "acxmf47jdusgyt75lu6irtigfi/0";
const fs::path kImmutableV2 = kData / "acxmf47jdusgyt75lu6irtigfi/1";
const fs::path kSDMF = kData / "onzxg43tonzxg43tonzxg43tom/2";
const fs::path kMDMF = kData / "nvww23lnnvww23lnnvww23lnnu/2";
// Three days after the fixtures' leases were granted.
constexpr double kNow = 1700000000 + 3 * 86400;

// Compares with a golden file; QUARN_WRITE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& got, const std::string& name) {
  const fs::path golden = kData / "golden" / name;
  // Only the variable's presence is tested, so setting it to 0 also rewrites. In that mode nothing
  // is compared and the test passes with whatever text it got.
  if (std::getenv("QUARN_WRITE_GOLDEN")) {
    fs::create_directories(golden.parent_path());
    write_file(golden, got);
    return;
  }
  EXPECT_EQ(got, read_file(golden)) << name;
}

// The unit limits are exclusive: 3600 s gets no suffix and 86400 s still reads as 24 hours, while
// one second more reaches the next form. Fractions are cut towards zero, so -5.5 gives "-5s" and
// 31 days less one second gives 30 days.
TEST(ExpirationText, WholeSecondsThenDaysOrHours) {
  struct Case {
    double left;
    const char* text;
  };
  const Case cases[] = {{0, "0s"},
                        {59.9, "59s"},
                        {3600, "3600s"},
                        {3601, "3601s (1 hours)"},
                        {86400, "86400s (24 hours)"},
                        {86401, "86401s (1 days)"},
                        {31 * 86400 - 1, "2678399s (30 days)"},
                        {-5.5, "-5s"}};
  for (const Case& c : cases) EXPECT_EQ(format_expiration_time(1000 + c.left, 1000), c.text);
}

// The expected index starts with a zero byte, so its length of 16 is passed explicitly; a C string
// would end there. "tmp" consists of base32 letters, but no whole number of bytes encodes to three
// characters. The upper-case name shows that letter case matters.
TEST(StorageIndexGuess, OnlyAParentDirectoryOfBase32) {
  EXPECT_EQ(
      storage_index_guess(kImmutableV1.string()),
      StorageIndex(Bytes("\x00\xae\xc2\xf3\xe9\x1d\x24\x6c\x4f\xfd\x5d\x3c\x88\xcd\x06\x2a", 16)));
  EXPECT_EQ(storage_index_guess("0"), std::nullopt);
  EXPECT_EQ(storage_index_guess("/tmp/0"), std::nullopt);
  EXPECT_EQ(storage_index_guess("/x/ACXMF47JDUSGYT75LU6IRTIGFI/0"), std::nullopt);
}

struct DumpCase {
  const char* golden;
  fs::path file;
  DumpShareOptions options;
};

TEST(DumpShare, EveryContainerKindAsItsGoldenDump) {
  // The two flags are given in the order offsets, leases_only.
  const DumpCase cases[] = {
      {"immutable_v1_offsets.txt", kImmutableV1, {true, false}},
      {"immutable_v2.txt", kImmutableV2, {false, false}},
      {"immutable_v2_offsets.txt", kImmutableV2, {true, false}},
      {"immutable_leases_only.txt", kImmutableV1, {false, true}},
      {"sdmf_offsets.txt", kSDMF, {true, false}},
      {"mdmf_offsets.txt", kMDMF, {true, false}},
  };
  for (const DumpCase& c : cases) {
    std::ostringstream out;
    dump_share(c.file.string(), c.options, kNow, out);
    expect_golden(out.str(), c.golden);
  }
}

// A copy of a fixture, changed by `damage`.
fs::path damaged(const platform::testing::TempDir& dir, const fs::path& from,
                 const std::function<void(std::string&)>& damage) {
  std::string bytes = read_file(from);
  damage(bytes);
  // The parent directory is the immutable fixture's storage index even for copies of mutable
  // shares, so the path has a name that decodes. Each call reuses the same path, so a copy lasts
  // only until the next one.
  fs::path to = dir.path() / "acxmf47jdusgyt75lu6irtigfi" / "9";
  fs::create_directories(to.parent_path());
  write_file(to, bytes);
  return to;
}

// Overwrites `width` bytes in place with the low bytes of `v`, highest first: 5000 in 4 bytes
// becomes 00 00 13 88. The string isn't grown, so `at + width` must lie within it.
void put_be(std::string& s, size_t at, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v >>= 8)
    s[at + static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
}

// The offsets are positions in the container file. In the version-1 fixture the extension length
// is at 12 + 36 + 1250 + 3 * 224 + 102 = 2072: container header, layout header, block data, three
// hash trees and share hashes. The version-2 header is 32 bytes longer, which gives 2104. A length
// of 2^63 also covers values that turn negative in a signed 64-bit integer. In the mutable
// fixtures the data length is at 84 and the data area starts at 468.
TEST(DumpShare, DamagedFilesFailWithAnError) {
  struct Case {
    const char* what;
    fs::path file;
    std::function<void(std::string&)> damage;
  };
  // Immutable: container header 12 bytes, then the layout header.
  const Case cases[] = {
      {"immutable cut inside its layout header", kImmutableV1,
       [](std::string& s) {
         // The layout header ends at 12 + 36 = 48, so 30 bytes cut it in the middle. The lease
         // count at offset 8 is then zeroed, so that missing leases aren't what fails.
         s.resize(30);
         put_be(s, 8, 0, 4);
       }},
      {"immutable cut inside its extension block", kImmutableV1,
       [](std::string& s) {
         // The extension's bytes begin at 2076, after its 4-byte length, so 24 of them remain.
         s.resize(2100);
         put_be(s, 8, 0, 4);
       }},
      {"extension offset past the end", kImmutableV1,
       [](std::string& s) { put_be(s, 12 + 32, 0xfffffff0, 4); }},
      {"extension length past the end", kImmutableV1,
       [](std::string& s) { put_be(s, 2072, 0x7fffffff, 4); }},
      {"version-2 extension length of 2^63", kImmutableV2,
       [](std::string& s) { put_be(s, 2104, uint64_t{1} << 63, 8); }},
      {"offsets out of order", kImmutableV1, [](std::string& s) { put_be(s, 12 + 16, 5000, 4); }},
      {"lease count past the end", kImmutableV1, [](std::string& s) { put_be(s, 8, 1000000, 4); }},
      {"mutable data length past the end", kSDMF,
       [](std::string& s) { put_be(s, 84, uint64_t{1} << 40, 8); }},
      {"SDMF region past the end", kSDMF,
       [](std::string& s) { put_be(s, 468 + 99, uint64_t{1} << 40, 8); }},
      {"SDMF cut short", kSDMF, [](std::string& s) { put_be(s, 84, 500, 8); }},
      {"MDMF offset past the end", kMDMF,
       [](std::string& s) { put_be(s, 468 + 107, uint64_t{1} << 50, 8); }},
      {"MDMF cut short", kMDMF, [](std::string& s) { put_be(s, 84, 2400, 8); }},
  };
  platform::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path f = damaged(dir, c.file, c.damage);
    std::ostringstream out;
    // Only the error type is checked; text printed before the failure is left in `out` and doesn't
    // count.
    EXPECT_THROW(dump_share(f.string(), {true, false}, kNow, out), platform::Error);
  }
}

// --- dump-cap ---------------------------------------------------------------

const WriteKey kWritekey(Bytes(16, 'w'));
const Fingerprint kFingerprint(Bytes(32, 'f'));
// Constant keys and secrets make every derived value repeatable, which the golden text depends on.
const ReadKey kChkKey(Bytes(16, 'k'));
const Bytes kUebHash(32, 'u');
const Bytes kClientSecret("client secret of the test");
const Bytes kNodeid(20, 'n');

std::string cap_of(const IURI& u) { return to_text(u.to_string()); }

std::string dumped(const std::string& cap, const CapSecrets& secrets) {
  std::ostringstream out;
  dump_cap(cap, secrets, out);
  return out.str();
}

TEST(DumpCap, EveryKindAsItsGoldenText) {
  auto ssk = std::make_shared<WriteableSSKFileURI>(kWritekey, kFingerprint);
  auto mdmf = std::make_shared<WriteableMDMFFileURI>(kWritekey, kFingerprint);
  auto chk = std::make_shared<CHKFileURI>(kChkKey, kUebHash, 3, 10, 123456);
  // The embedded newline makes the golden text show how literal data that spans lines is printed.
  auto lit = std::make_shared<LiteralFileURI>(Bytes("two\nlines"));
  const std::vector<std::string> caps = {
      cap_of(*chk),
      cap_of(*chk->get_verify_cap()),
      cap_of(*lit),
      cap_of(*ssk),
      cap_of(*ssk->get_readonly()),
      cap_of(*ssk->get_verify_cap()),
      cap_of(*mdmf),
      cap_of(*mdmf->get_readonly()),
      cap_of(*mdmf->get_verify_cap()),
      cap_of(DirectoryURI(ssk)),
      cap_of(*DirectoryURI(ssk).get_readonly()),
      cap_of(*DirectoryURI(ssk).get_verify_cap()),
      cap_of(MDMFDirectoryURI(mdmf)),
      cap_of(ImmutableDirectoryURI(chk)),
      cap_of(*ImmutableDirectoryURI(chk).get_verify_cap()),
      cap_of(LiteralDirectoryURI(lit)),
      "URI:NOT-A-KIND:abc",
  };
  // Both members have the same type, so swapping them would still compile: the node id comes
  // first, then the client secret.
  const CapSecrets both{kNodeid, kClientSecret};
  std::string all;
  // The heading before each dump shows in a golden mismatch which capability it belongs to. The
  // last one has an unknown kind and must still produce a dump, not an exception.
  for (const std::string& cap : caps) all += "== " + cap + "\n" + dumped(cap, both);
  // Without secrets the keys stay and the secrets go.
  all += "== without secrets\n" + dumped(cap_of(*ssk), {}) + dumped(cap_of(*chk), {});
  // With the node id missing, this pins down which secrets can be printed from the client secret
  // alone.
  all += "== client secret only\n" + dumped(cap_of(*ssk), {std::nullopt, kClientSecret});
  expect_golden(all, "dump_cap.txt");
}

TEST(DumpCap, WebUrlsCarryTheCapabilityInTheirPath) {
  const std::string cap = cap_of(WriteableSSKFileURI(kWritekey, kFingerprint));
  std::string escaped;
  // Only the colons are escaped, and the result must decode back to the plain capability.
  for (char c : cap) escaped += c == ':' ? std::string("%3A") : std::string(1, c);
  const std::string want = dumped(cap, {});
  EXPECT_EQ(dumped("http://127.0.0.1:3456/uri/" + escaped, {}), want);
  // An unescaped capability is accepted as well, and the query after it must not become part of
  // it.
  EXPECT_EQ(dumped("https://gw.example/uri/" + cap + "?t=json", {}), want);
  // The same capability under "/file/" is refused, so the path prefix decides and not the text
  // after it.
  EXPECT_THROW(dumped("http://127.0.0.1:3456/file/" + escaped, {}), ValueError);
}

TEST(DumpCap, SecretsFromTheCommandLineOrTheClientDirectory) {
  const std::string cap = cap_of(WriteableSSKFileURI(kWritekey, kFingerprint));
  const std::string want = dumped(cap, {kNodeid, kClientSecret});
  std::string nodeid = to_text(util::b2a(kNodeid));
  // The option has to accept a node id in upper case, although b2a writes lower case. The cast to
  // unsigned char is needed because toupper is undefined for negative values other than EOF.
  for (char& c : nodeid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string secret = to_text(util::b2a(kClientSecret));

  Ran r = quarn({"debug", "dump-cap", "-n", nodeid, "-c", secret, cap});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);

  platform::testing::TempDir dir;
  fs::create_directories(dir.path() / "private");
  // The secret is stored with a trailing newline, which must not become part of the decoded value.
  write_file(dir.path() / "private" / "secret", secret + "\n");
  r = quarn({"debug", "dump-cap", "--nodeid", nodeid, "--client-dir", dir.path().string(), cap});
  EXPECT_EQ(r.out, want);
  // A client directory without a secret: no secrets, no failure.
  r = quarn({"debug", "dump-cap", "--client-dir", (dir.path() / "none").string(), cap});
  EXPECT_EQ(r.status, 0) << r.err;
  // The output must equal a dump made with no secrets at all.
  EXPECT_EQ(r.out, dumped(cap, {}));
}

std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    out += digits[b.view()[i] >> 4];
    out += digits[b.view()[i] & 15];
  }
  return out;
}

// The lines of `text` that begin with one of the derived names.
std::string derived_lines(const std::string& text) {
  std::istringstream in(text);
  std::string out, line;
  // Keeps the matching lines in their original order. The prefixes include the leading space of
  // the dump's indentation, so a change of indentation would drop lines from the comparison.
  while (std::getline(in, line))
    for (const char* keep :
         {" readkey:", " storage index:", " write_enabler:", " client ", " file ", " lease "})
      if (line.starts_with(keep)) {
        out += line + "\n";
        // Stops after the first matching prefix, so a line can't be added twice.
        break;
      }
  return out;
}

TEST(DumpCap, DerivedSecretsMatchAnIndependentComputation) {
  const CapSecrets both{kNodeid, kClientSecret};
  // The mutable capability is dumped before the immutable one, and the script has to print its
  // lines in that order because the texts are compared whole.
  const std::string ours =
      derived_lines(dumped(cap_of(WriteableSSKFileURI(kWritekey, kFingerprint)), both) +
                    dumped(cap_of(CHKFileURI(kChkKey, kUebHash, 3, 10, 123456)), both));
  // The arguments are hex digits, so they need no shell quoting. Fingerprint, extension hash and
  // file size aren't passed, so the compared lines can't depend on them. With stderr merged in, a
  // Python traceback appears in the failure message.
  const std::string command = "/usr/bin/python3 " + (kData / "cap_secrets.py").string() + " " +
                              hex(kWritekey.bytes()) + " " + hex(kChkKey.bytes()) + " " +
                              hex(kClientSecret) + " " + hex(kNodeid) + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string theirs;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) theirs.append(buf, n);
  // The pipe is read to its end before pclose waits for the child, which could otherwise block on
  // a full pipe. Zero means that the script exited normally with status 0.
  ASSERT_EQ(::pclose(p), 0) << theirs;
  EXPECT_EQ(ours, theirs);
}

// --- find-shares, catalog-shares ---------------------------------------------

const std::string kImmutableSI = "acxmf47jdusgyt75lu6irtigfi";

// Copies a fixture into a node directory's share tree as share `name`.
fs::path place(const fs::path& nodedir, const fs::path& fixture, const std::string& name,
               const std::string& si) {
  // Shares are grouped by the first two characters of the storage index, for example
  // storage/shares/ac/acxmf47jdusgyt75lu6irtigfi/0.
  fs::path to = nodedir / "storage" / "shares" / si.substr(0, 2) / si / name;
  fs::create_directories(to.parent_path());
  fs::copy_file(fixture, to, fs::copy_options::overwrite_existing);
  return to;
}

TEST(FindShares, ListsTheSharesOfOneStorageIndexUnderEachNode) {
  platform::testing::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  const fs::path a0 = place(a, kImmutableV1, "0", kImmutableSI);
  const fs::path b1 = place(b, kImmutableV2, "1", kImmutableSI);
  place(b, kSDMF, "2", "onzxg43tonzxg43tonzxg43tom");
  std::ostringstream out;
  // The missing directory in the middle adds no line and doesn't stop the search. Output follows
  // the order of the arguments, and the SDMF share under `b` is left out because its index
  // differs.
  find_shares(kImmutableSI, {a.string(), (dir.path() / "none").string(), b.string()}, out);
  EXPECT_EQ(out.str(), a0.string() + "\n" + b1.string() + "\n");

  std::ostringstream nothing;
  // A well-formed index that no node holds gives empty output, not an error.
  find_shares("aaaaaaaaaaaaaaaaaaaaaaaaaa", {a.string(), b.string()}, nothing);
  EXPECT_EQ(nothing.str(), "");
}

TEST(FindShares, RefusesAnythingButACanonicalStorageIndex) {
  // Besides wrong lengths, upper case and characters outside the alphabet, this covers spare bits:
  // 26 characters carry 130 bits for a 128-bit index, so the last two must be zero. "i" is 8
  // (01000) and passes; "j" is 9 (01001) and doesn't.
  for (const char* bad : {"", "acxmf47jdusgyt75lu6irtigf", "acxmf47jdusgyt75lu6irtigfii",
                          "ACXMF47JDUSGYT75LU6IRTIGFI", "acxmf47jdusgyt75lu6irtigf1",
                          "aczxl75vhpmdsy83oq7hunspfc", "../../../../../../etc/passw"}) {
    std::ostringstream out;
    EXPECT_THROW(find_shares(bad, {"/"}, out), ValueError) << bad;
    EXPECT_EQ(out.str(), "");
  }
  // Through the command line the same refusal becomes exit status 1 with nothing on standard
  // output.
  Ran r = quarn({"debug", "find-shares", "../../etc", "/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST(CatalogShares, OneLinePerShareInOrderAndFailuresReportedOnTheWay) {
  platform::testing::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  const fs::path v1 = place(a, kImmutableV1, "2", kImmutableSI);
  // Share 10 is expected after share 2, so shares are ordered by number; as text "10" would come
  // first.
  const fs::path v2 = place(a, kImmutableV2, "10", kImmutableSI);
  const fs::path broken = place(a, kImmutableV1, "3", kImmutableSI);
  // 100 bytes keep both headers whole, but the offsets in the layout header now point past the
  // end.
  fs::resize_file(broken, 100);
  fs::create_directories(broken.parent_path() / "4");  // not a regular file
  // Uploads in progress sit under "incoming", laid out like finished shares.
  const fs::path incoming = a / "storage/shares/incoming/ac" / kImmutableSI / "0";
  fs::create_directories(incoming.parent_path());
  fs::copy_file(kImmutableV1, incoming);
  const fs::path sdmf = place(b, kSDMF, "2", "onzxg43tonzxg43tonzxg43tom");
  const fs::path mdmf = place(b, kMDMF, "2", "nvww23lnnvww23lnnvww23lnnu");
  // A file that is no share container at all gets an UNKNOWN line on `out`, unlike the broken
  // share, which is reported on `err`.
  const fs::path junk = place(b, kData / "immutable.cap", "5", "nvww23lnnvww23lnnvww23lnnu");

  std::ostringstream out, err;
  catalog_shares({a.string(), (dir.path() / "none").string(), b.string()}, kNow, out, err);
  auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  // Both layouts hold the same share, so their lines differ only in the path. The last number is
  // the lease time left: 31 days less the 3 days in kNow is 28 * 86400 = 2419200 seconds.
  const std::string chk = "CHK " + kImmutableSI +
                          " 2/3 2500 tvflje24p6erdp7s7bpb4glgrvjiyzpsj5wybwhvymunukjhlgeq 2419200 ";
  // The shares of `b` come out by directory name, "nv" before "on", and not in the order they were
  // placed. The share under "incoming" has no line here.
  EXPECT_EQ(out.str(), chk + q(v1) + "\n" + chk + q(v2) + "\n" +
                           "MDMF nvww23lnnvww23lnnvww23lnnu 3/10 2500 "
                           "#2:nvwz4ba77xhxt7ufmvjzlmgllvjg5skbmbpim4tc4a5xkzntqr7a 2419200 " +
                           q(mdmf) + "\nUNKNOWN really-unknown " + q(junk) + "\n" +
                           "SDMF onzxg43tonzxg43tonzxg43tom 3/10 1001 "
                           "#4:y6ftb7a3b3zxybggrjemqre5idu2yiwv5qzdjdwxihebsaf32bkq 2419200 " +
                           q(sdmf) + "\n");
  // The lines expected after these items show that neither failure ended the walk.
  EXPECT_THAT(err.str(), HasSubstr("Error processing " + q(broken) + "\n"));
  EXPECT_THAT(err.str(), HasSubstr("Error processing " + q(broken.parent_path() / "4") + "\n"));
  EXPECT_THAT(quarn({"debug", "catalog-shares"}).out,
              HasSubstr("must specify at least one node directory"));
}

// --- corrupt-share -----------------------------------------------------------

struct Flip {
  uint64_t start, end, offset;
  int bit;
};

Flip parse_flip(const std::string& line) {
  Flip f{};
  int bit = 0;
  // sscanf needs the exact type that %llu names, and uint64_t may be a different one, so the
  // values are read into these and then copied.
  unsigned long long s = 0, e = 0, o = 0;
  EXPECT_EQ(std::sscanf(line.c_str(), "[%llu..%llu):  %llu.b%d", &s, &e, &o, &bit), 4) << line;
  f.start = s;
  f.end = e;
  f.offset = o;
  f.bit = bit;
  return f;
}

// The immutable ranges begin after the container and layout headers, at 12 + 36 = 48 and 12 + 68 =
// 80, and span 1250 bytes, half of the 2500-byte file since k is 2. The SDMF range spans 1002 / 3
// = 334 bytes.
TEST(CorruptShare, FlipsExactlyThePrintedBitInsideTheBlockData) {
  struct Case {
    fs::path fixture;
    uint64_t start, end;  // the block data in the file
  };
  // Immutable: the 12-byte container header, then the block data from the
  // share's "data" offset to its plaintext hash tree; SDMF: the data area
  // at 468, then the "share_data" to "enc_privkey" offsets.
  const Case cases[] = {{kImmutableV1, 48, 1298}, {kImmutableV2, 80, 1330}, {kSDMF, 1293, 1627}};
  platform::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture.string());
    const fs::path f = dir.path() / "share";
    fs::copy_file(c.fixture, f, fs::copy_options::overwrite_existing);
    for (uint64_t seed = 0; seed < 20; ++seed) {
      // Flips from earlier seeds stay in the file, so the comparison is with its content just
      // before this call and not with the fixture.
      const std::string before = read_file(f);
      std::mt19937_64 rng(seed);
      std::ostringstream out;
      corrupt_share(f.string(), rng, out);
      const Flip flip = parse_flip(out.str());
      EXPECT_EQ(flip.start, c.start);
      EXPECT_EQ(flip.end, c.end);
      ASSERT_GE(flip.offset, c.start);
      ASSERT_LT(flip.offset, c.end);
      const std::string after = read_file(f);
      // Fatal on purpose: the loop below indexes both strings by the length of `before`.
      ASSERT_EQ(after.size(), before.size());
      for (size_t i = 0; i < before.size(); ++i) {
        // XOR leaves just the changed bits. The cast keeps the result in 0..255; with a signed
        // char, a flip of bit 7 would give -128 where 1 << 7 = 128 is expected.
        const int diff = static_cast<unsigned char>(before[i] ^ after[i]);
        EXPECT_EQ(diff, i == flip.offset ? 1 << flip.bit : 0) << "byte " << i;
      }
    }
  }
}

TEST(CorruptShare, RefusesWhatItCannotCorrupt) {
  platform::testing::TempDir dir;
  const fs::path mdmf = dir.path() / "mdmf";
  fs::copy_file(kMDMF, mdmf);
  std::mt19937_64 rng(1);
  std::ostringstream out;
  // A plain try block is used because the message is checked as well as the type; ADD_FAILURE
  // catches the case where nothing is thrown.
  try {
    corrupt_share(mdmf.string(), rng, out);
    ADD_FAILURE();
  } catch (const AssertionError& e) {
    EXPECT_EQ(e.message(), "non-SDMF mutable shares not supported");
  }
  // The refusal has to come before any write, so the copy must still equal the fixture.
  EXPECT_EQ(read_file(mdmf), read_file(kMDMF));
  // The error names the offset although the file is the same unsupported MDMF share, so the option
  // is reported ahead of the container kind.
  Ran r = quarn({"debug", "corrupt-share", "--offset", "0", mdmf.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("other offsets not implemented"));
}

TEST(ObsoleteCommands, SayTheyAreObsoleteAndFail) {
  // Both names are still recognised, so the user gets a specific message on stderr together with a
  // failing status.
  for (const char* name : {"repl", "trial"}) {
    Ran r = quarn({"debug", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(std::string("'quarn debug ") + name + "' is obsolete."));
  }
}

}  // namespace
}  // namespace orvanta::scripts
