/*
 * Checks directory nodes at two levels: the packed bytes of their contents, and the reads, links,
 * deletes and moves made on top of them. The expected bytes come from a second packer, a Python
 * script run as a child process, so the C++ packer is not measured against itself. Tests that need
 * a directory build the shared set of child nodes on a fixture, whose store exposes the stored
 * bytes, counts of downloads and publishes, and a hook that imitates a colliding writer. Work on
 * nodes is handed to the fixture to run, while splitting, metadata parsing and merging are called
 * directly.
 */
#include "orvanta/dirnode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "orvanta/dirnode_test_support.h"
#include "orvanta/key_generator.h"
#include "orvanta/nodemaker.h"
#include "orvanta/secret_holder.h"
#include "orvanta/util/jsonutil.h"
#include "orvanta/util/netstring.h"
#include "platform/testing/hex.h"
#include "platform/testing/temp_dir.h"

namespace orvanta {
namespace {

using dirnode_testing::Fixture;
using mutable_::NotWriteableError;

// A packer written from the description of the contents format: netstrings,
// the tagged hashes, AES-CTR, the non-RFC hmac and the JSON text.
constexpr const char* kPacker = R"(
import hashlib, json, sys, unicodedata
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
def ns(b): return str(len(b)).encode() + b':' + b + b','
def sha256d(b): return hashlib.sha256(hashlib.sha256(b).digest()).digest()
def tagged(tag, v, n): return sha256d(ns(tag) + v)[:n]
def tagged_pair(tag, a, b, n): return sha256d(ns(tag) + ns(a) + ns(b))[:n]
def hmac(key, data):
    inner = bytes(k ^ 0x36 for k in key); outer = bytes(k ^ 0x5c for k in key)
    return hashlib.sha256(outer + hashlib.sha256(inner + data).digest()).digest()
def slot(writekey, cap):
    salt = tagged(b'quarn.v1.dirnode_child_salt', cap, 16)
    key = tagged_pair(b'quarn.v1.dirnode_child_writecap', salt, writekey, 16)
    enc = Cipher(algorithms.AES(key), modes.CTR(b'\0' * 16)).encryptor()
    ct = enc.update(cap) + enc.finalize()
    return salt + ct + hmac(key, salt + ct)
req = json.load(open(sys.argv[1]))
writekey = bytes.fromhex(req['writekey']) if req['writekey'] else None
imm = req['immutable']
out = b''
for name, e in sorted((unicodedata.normalize('NFC', e['name']), e) for e in req['children']):
    ro = e['readcap'].encode()
    if ro.startswith(b'ro.'): ro = ro[3:]
    if imm and ro.startswith(b'imm.'): ro = ro[4:]
    rw = b'' if imm else e['writecap'].encode()
    s = slot(writekey, rw) if writekey is not None else b''
    md = json.dumps(json.loads(e['metadata']), separators=(', ', ': '), ensure_ascii=True)
    out += ns(ns(name.encode()) + ns(ro) + ns(s) + ns(md.encode()))
open(sys.argv[2], 'wb').write(out)
)";

// Hands the children to the script as a JSON request and returns the bytes it writes. An absent
// write key travels as an empty string, which the script reads as no key and answers with empty
// write slots; an absent capability likewise becomes empty text. It needs Python at the fixed
// path, with the cryptography package installed.
Bytes python_pack(const Children& children, const std::optional<Bytes>& writekey, bool immutable) {
  platform::testing::TempDir dir;
  nlohmann::json req;
  req["writekey"] = writekey ? platform::testing::hex(*writekey) : "";
  req["immutable"] = immutable;
  req["children"] = nlohmann::json::array();
  for (const auto& [name, child] : children) {
    req["children"].push_back(
        {{"name", name},
         {"readcap", to_text(child.first->get_readonly_uri().value_or(Bytes()))},
         {"writecap", to_text(child.first->get_write_uri().value_or(Bytes()))},
         {"metadata", util::jsonutil::dumps(child.second)}});
  }
  platform::testing::write_file(dir / "packer.py", kPacker);
  platform::testing::write_file(dir / "in.json", req.dump());
  std::string cmd = "/usr/bin/python3 " + (dir / "packer.py").string() + " " +
                    (dir / "in.json").string() + " " + (dir / "out").string();
  // The command is printed on failure. This is an expectation, not an assertion, because ASSERT
  // macros cannot be used in a function that returns a value.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return to_bytes(platform::testing::read_file(dir / "out"));
}

// Children of every kind a directory links.
struct Kinds {
  // The fixture must stay the first member: members are initialised in the order of declaration,
  // and the initialisers below all use it or a node made from it. For the same reason the
  // read-only node has to follow the mutable file whose capability it takes.
  Fixture f;
  NodePtr chk = f.maker.file_node(f.maker.put_immutable(Bytes(2000, 'c')));
  NodePtr lit = f.maker.create_from_cap(LiteralFileURI("tiny"_b).to_string());
  NodePtr ssk = f.maker.new_mutable_file(Bytes());
  NodePtr ssk_ro = f.maker.create_from_cap(std::nullopt, *ssk->get_readonly_uri());
  NodePtr mdmf = f.maker.new_mutable_file(Bytes(), 1);
  NodePtr subdir = f.new_directory();
};

// Accepts any JSON value, not just objects, which lets the refusal tests pass in arrays, numbers
// and strings as metadata.
Metadata md(std::string_view text) { return util::jsonutil::loads(text); }

TEST(DirnodePack, EntriesMatchAnIndependentPacker) {
  Kinds k;
  auto unknown = std::make_shared<UnknownNode>(std::nullopt, "ro.x-new:abc"_b);
  // The name for the accented entry is written as two literals because the "c" that follows would
  // otherwise be taken as another hex digit of \x81. Decomposed, the name sorts between "alpha"
  // and "mdmf"; in NFC it begins with \xc3 and sorts after "zeta". Packing must therefore order by
  // the normalised names and cannot keep the order of this map.
  Children children = {
      {"zeta",
       {k.chk,
        md(R"({"tag": "caf\u00e9 \u2615", "n": 3, "quarn": {"linkcrtime": 1700000000.5}})")}},
      {"e\xcc\x81"
       "clair",
       {k.ssk, md("{}")}},  // decomposed; stored as NFC
      {"alpha", {k.lit, md(R"({"a": [1, 2.25, null]})")}},
      {"ro", {k.ssk_ro, md("{}")}},
      {"mdmf", {k.mdmf, md("{}")}},
      {"sub", {k.subdir, md("{}")}},
      {"unknown", {unknown, md("{}")}},
  };
  const WriteKey writekey(util::tagged_hash("a directory"_b, "key"_b, 16));
  // Comparing whole contents byte for byte works because the salt in a write slot is a hash of the
  // capability, not a random value, so two packers given the same key must agree.
  EXPECT_EQ(pack_children(children, writekey), python_pack(children, writekey.bytes(), false));

  auto imm_unknown = std::make_shared<UnknownNode>(std::nullopt, "imm.x-new:abc"_b, true);
  Children immutable = {{"chk", {k.chk, md(R"({"x": "\u00ff"})")}},
                        {"lit", {k.lit, md("{}")}},
                        {"unknown", {imm_unknown, md("{}")}}};
  // Without a write key the script leaves each write slot empty, and in immutable mode it strips
  // "imm." as well as "ro.", so the unknown child is stored as "x-new:abc".
  EXPECT_EQ(pack_children(immutable, std::nullopt, true),
            python_pack(immutable, std::nullopt, true));
}

TEST(DirnodePack, UnpackGivesBackTheChildren) {
  Kinds k;
  auto dir = k.f.new_directory();
  k.f.run(dir->set_node("file", k.chk, md(R"({"k": "v"})")));
  k.f.run(dir->set_node("writeable", k.ssk));
  // The name goes in decomposed, as three bytes, and comes back in the map under its two-byte NFC
  // form \xc3\xa9. The has_child() call below shows that a lookup normalises its argument too.
  k.f.run(dir->set_node("e\xcc\x81", k.lit));
  Children got = k.f.run(dir->list());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at("file").first->get_uri(), k.chk->get_uri());
  EXPECT_EQ(got.at("file").second["k"], "v");
  EXPECT_EQ(got.at("writeable").first->get_write_uri(), k.ssk->get_write_uri());
  EXPECT_EQ(got.at("\xc3\xa9").first->get_uri(), k.lit->get_uri());
  EXPECT_TRUE(k.f.run(dir->has_child("e\xcc\x81")));

  // Through a read-only view the write capabilities stay hidden.
  auto ro = std::dynamic_pointer_cast<IDirectoryNode>(
      k.f.maker.create_from_cap(std::nullopt, *dir->get_readonly_uri()));
  ASSERT_TRUE(ro);
  // The node was made from the read capability alone, so it has no key for the write slots; the
  // child can still be reached through its own read capability.
  Children seen = k.f.run(ro->list());
  EXPECT_EQ(seen.at("writeable").first->get_write_uri(), std::nullopt);
  EXPECT_EQ(seen.at("writeable").first->get_readonly_uri(), k.ssk->get_readonly_uri());
}

TEST(DirnodePack, UnchangedEntriesKeepTheirBytes) {
  Kinds k;
  // The backing file is made separately so that the test can find its contents in the store by
  // storage index.
  auto file = k.f.maker.new_mutable_file(Bytes());
  auto dir = k.f.maker.directory(file);
  // An entry as another writer might have packed it: blanks after the
  // capability and JSON in a form of its own.
  Bytes odd_payload = util::netstring("odd"_b) +
                      util::netstring(*k.chk->get_readonly_uri() + "  "_b) +
                      util::netstring(Bytes()) + util::netstring(R"({"b":1,"a":2})"_b);
  // A reference into the store, not a copy: it shows the result of each later change, and
  // assigning to it plants contents without going through the node.
  Bytes& stored = k.f.store->contents.at(*file->get_storage_index());
  stored = util::netstring(odd_payload);
  k.f.run(dir->set_uri("new", k.lit->get_uri()));
  k.f.run(dir->set_uri("zzz", k.ssk->get_uri()));
  Bytes after_adds = stored;
  // Packing this entry anew would drop the two trailing blanks and write the JSON with a space
  // after each comma and colon. Finding the netstring whole shows that the payload kept from
  // unpacking was written back.
  EXPECT_NE(after_adds.find(util::netstring(odd_payload)), Bytes::npos);
  k.f.run(dir->delete_("new"));
  EXPECT_NE(stored.find(util::netstring(odd_payload)), Bytes::npos);
  // The untouched write slot of "zzz" is not encrypted afresh either.
  auto zzz_start = after_adds.find("3:zzz"_b);
  ASSERT_NE(zzz_start, Bytes::npos);
  // The names sort as "new", "odd", "zzz", so the tail that starts at "3:zzz" is the rest of the
  // last entry. Removing "new" shifts it but must not alter it.
  EXPECT_TRUE(stored.ends_with(after_adds.substr(zzz_start)));
}

TEST(DirnodeMetadata, MergesAsTheRulesSay) {
  struct Case {
    const char* old_md;  // "" for none
    const char* new_md;  // "" for none
    const char* expected;
  };
  // The time of the change is 50.0. In the second case the caller's own "linkcrtime" of 1 is
  // discarded, since there is no old link to inherit from. In the third, new metadata drops the
  // user key "a", yet "x" survives because it sits among the system times. In the last, "ctime"
  // itself is gone with the old user keys but has still supplied the creation time 5.
  const Case cases[] = {
      {"", "", R"({"quarn": {"linkcrtime": 50.0, "linkmotime": 50.0}})"},
      {"", R"({"a": 1, "quarn": {"linkcrtime": 1}})",
       R"({"a": 1, "quarn": {"linkcrtime": 50.0, "linkmotime": 50.0}})"},
      {R"({"a": 1, "quarn": {"linkcrtime": 10, "linkmotime": 20, "x": true}})", R"({"b": 2})",
       R"({"b": 2, "quarn": {"linkcrtime": 10, "linkmotime": 50.0, "x": true}})"},
      {R"({"a": 1, "quarn": {"linkcrtime": 10, "linkmotime": 20}})", "",
       R"({"a": 1, "quarn": {"linkcrtime": 10, "linkmotime": 50.0}})"},
      {R"({"ctime": 5, "mtime": 6})", "",
       R"({"ctime": 5, "mtime": 6, "quarn": {"linkcrtime": 5, "linkmotime": 50.0}})"},
      {R"({"ctime": 5})", R"({"c": 3})",
       R"({"c": 3, "quarn": {"linkcrtime": 5, "linkmotime": 50.0}})"},
  };
  for (const Case& c : cases) {
    std::optional<Metadata> old_md, new_md;
    // Tests the first character, so an empty string leaves the optional unset. Absent metadata is
    // a different input from an empty object.
    if (*c.old_md) old_md = md(c.old_md);
    if (*c.new_md) new_md = md(c.new_md);
    EXPECT_EQ(update_metadata(old_md, new_md, 50.0), md(c.expected))
        << c.old_md << " + " << c.new_md;
  }
}

TEST(DirnodeAdd, OverwriteModes) {
  Kinds k;
  auto dir = k.f.new_directory();
  k.f.run(dir->set_node("f", k.chk, md(R"({"user": 1})")));
  k.f.run(dir->set_node("d", k.subdir));
  Metadata first = k.f.run(dir->get_metadata_for("f"));

  k.f.loop.clock.advance(100);
  // true: replaced, the link's creation time kept, new user keys.
  k.f.run(dir->set_node("f", k.lit, md(R"({"other": 2})")));
  auto [node, meta] = k.f.run(dir->get_child_and_metadata("f"));
  EXPECT_EQ(node->get_uri(), k.lit->get_uri());
  EXPECT_EQ(meta["quarn"]["linkcrtime"], first["quarn"]["linkcrtime"]);
  // This relies on the fixture's clock starting at 0: after the advance by 100 the replacement is
  // stamped 100.0, while the creation time stays that of the first link.
  EXPECT_EQ(meta["quarn"]["linkmotime"], 100.0);
  EXPECT_FALSE(meta.contains("user"));
  EXPECT_EQ(meta["other"], 2);
  // Without new metadata the user keys stay.
  k.f.run(dir->set_node("f", k.chk));
  EXPECT_EQ(k.f.run(dir->get_metadata_for("f"))["other"], 2);

  // ONLY_FILES: a file is replaced, a directory is not.
  k.f.run(dir->set_node("f", k.lit, std::nullopt, ONLY_FILES));
  EXPECT_EQ(k.f.run(dir->get("f"))->get_uri(), k.lit->get_uri());
  try {
    k.f.run(dir->set_node("d", k.lit, std::nullopt, ONLY_FILES));
    ADD_FAILURE() << "replaced a directory";
  } catch (const ExistingChildError& e) {
    EXPECT_STREQ(e.what(), "child 'd' already exists as a directory");
  }
  // false: nothing is replaced.
  try {
    k.f.run(dir->set_node("f", k.chk, std::nullopt, false));
    ADD_FAILURE() << "replaced a file";
  } catch (const ExistingChildError& e) {
    EXPECT_STREQ(e.what(), "child 'f' already exists");
  }
  // The refused call must leave the link as the ONLY_FILES replacement left it.
  EXPECT_EQ(k.f.run(dir->get("f"))->get_uri(), k.lit->get_uri());
}

TEST(DirnodeAdd, NoWriteLinksTheReadOnlyCapability) {
  Kinds k;
  auto file = k.f.maker.new_mutable_file(Bytes());
  auto dir = k.f.maker.directory(file);
  k.f.run(dir->set_node("m", k.ssk, md(R"({"no-write": true})")));
  NodePtr child = k.f.run(dir->get("m"));
  EXPECT_TRUE(child->is_readonly());
  EXPECT_EQ(child->get_readonly_uri(), k.ssk->get_readonly_uri());
  // No write key is needed to look at the layout; the slot is examined only for its size.
  auto raw = split_entries(k.f.store->contents.at(*file->get_storage_index()), std::nullopt, false);
  ASSERT_EQ(raw.size(), 1u);
  auto fields = util::split_netstring(raw[0].payload, 4).parts;
  // The four fields are name, read capability, write slot and metadata, so index 2 is the slot.
  // With an empty capability it is 16 bytes of salt plus 32 of MAC, 48 in all; a write capability
  // that had slipped in would make it longer.
  EXPECT_EQ(fields[2].size(), 48u);  // salt and MAC around an empty capability

  // Set later through the metadata, it does the same.
  k.f.run(dir->set_node("m2", k.mdmf));
  // "m2" was linked with its write capability just before, so this change of metadata must also
  // take that capability out of the existing entry.
  k.f.run(dir->set_metadata_for("m2", md(R"({"no-write": true})")));
  EXPECT_TRUE(k.f.run(dir->get("m2"))->is_readonly());
}

TEST(DirnodeAdd, RetriedAddWithoutOverwriteFindsItsOwnChange) {
  Kinds k;
  auto dir = k.f.new_directory();
  // Our publish lands but its answer is lost: the retry sees our entry.
  k.f.store->collide = [](Bytes& stored, const Bytes& ours) { stored = ours; };
  k.f.run(dir->set_node("x", k.chk, std::nullopt, false));
  // The second run of the change meets "x" already present, which without overwriting would
  // normally raise ExistingChildError. It must recognise the child as the one it was adding and
  // finish with no further publish counted.
  EXPECT_EQ(k.f.store->publishes, 1);
  EXPECT_EQ(k.f.run(dir->get("x"))->get_uri(), k.chk->get_uri());

  // Another writer linked something else under that name meanwhile.
  k.f.store->collide = [&](Bytes& stored, const Bytes&) {
    Children c = {{"y", {k.lit, md("{}")}}};
    // Replaces the whole contents, packed with this directory's key so that the directory can read
    // them afterwards. The retry then finds the literal file under "y", not the child being added,
    // and has to refuse.
    stored = pack_children(c, dir->writekey());
  };
  EXPECT_THROW(k.f.run(dir->set_node("y", k.chk, std::nullopt, false)), ExistingChildError);
  EXPECT_EQ(k.f.run(dir->get("y"))->get_uri(), k.lit->get_uri());
}

TEST(DirnodeDelete, MissingNamesAndKinds) {
  Kinds k;
  auto dir = k.f.new_directory();
  k.f.run(dir->set_node("f", k.chk));
  k.f.run(dir->set_node("d", k.subdir));
  EXPECT_THROW(k.f.run(dir->delete_("nothing")), NoSuchChildError);
  // With must_exist false a missing name is no error, and the null result is how the caller learns
  // that nothing was removed.
  EXPECT_EQ(k.f.run(dir->delete_("nothing", false)), nullptr);
  try {
    // The flags after the name are must_exist, must_be_directory and must_be_file, in that order.
    k.f.run(dir->delete_("f", true, true));
    ADD_FAILURE();
  } catch (const ChildOfWrongTypeError& e) {
    EXPECT_STREQ(e.what(), "delete required a directory, not a file");
  }
  try {
    k.f.run(dir->delete_("d", true, false, true));
    ADD_FAILURE();
  } catch (const ChildOfWrongTypeError& e) {
    EXPECT_STREQ(e.what(), "delete required a file, not a directory");
  }
  // A delete that landed and is retried: no error, and the child is given.
  k.f.store->collide = [](Bytes& stored, const Bytes& ours) { stored = ours; };
  // must_exist is true here by default. The retry no longer finds "f", so the change has to
  // remember from its first run that the child was there, and return that child.
  NodePtr removed = k.f.run(dir->delete_("f"));
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->get_uri(), k.chk->get_uri());
  EXPECT_FALSE(k.f.run(dir->has_child("f")));
}

TEST(DirnodeRefuses, TheMustRefuseList) {
  Kinds k;
  auto dir = k.f.new_directory();
  auto ro = std::dynamic_pointer_cast<DirectoryNode>(
      k.f.maker.create_from_cap(std::nullopt, *dir->get_readonly_uri()));
  ASSERT_TRUE(ro);
  // Taken before the refused calls and compared after them: each must fail on the missing write
  // access before any contents are fetched. A move has to check both ends, the directory it leaves
  // and the one it enters.
  int downloads = k.f.store->downloads;
  EXPECT_THROW(k.f.run(ro->set_node("a", k.chk)), NotWriteableError);
  EXPECT_THROW(k.f.run(ro->set_uri("a", k.chk->get_uri())), NotWriteableError);
  EXPECT_THROW(k.f.run(ro->delete_("a")), NotWriteableError);
  EXPECT_THROW(k.f.run(ro->set_metadata_for("a", md("{}"))), NotWriteableError);
  EXPECT_THROW(k.f.run(ro->create_subdirectory("a")), NotWriteableError);
  EXPECT_THROW(k.f.run(ro->move_child_to("a", dir)), NotWriteableError);
  EXPECT_THROW(k.f.run(dir->move_child_to("a", ro)), NotWriteableError);
  EXPECT_EQ(k.f.store->downloads, downloads);

  // Immutable directories: no mutable child, no write slot, no change.
  Children mutable_child = {{"m", {k.ssk, md("{}")}}};
  EXPECT_THROW(k.f.run(k.f.maker.create_immutable_directory(mutable_child, std::nullopt)),
               MustBeDeepImmutableError);
  Children fine = {{"f", {k.chk, md("{}")}}};
  DirectoryNodePtr imm = k.f.run(k.f.maker.create_immutable_directory(fine, std::nullopt));
  EXPECT_THROW(k.f.run(imm->set_node("g", k.lit)), NotWriteableError);
  // The same entry with a write slot is refused when read.
  auto imm_dir = std::dynamic_pointer_cast<DirectoryNode>(imm);
  // Packing with a key writes a 48-byte slot even for a child that has no write capability. Which
  // key is used does not matter, because an immutable directory refuses any slot that is not
  // empty.
  Bytes with_slot = pack_children(fine, WriteKey(util::tagged_hash("k"_b, "k"_b, 16)));
  k.f.store->contents.at(*imm->get_storage_index()) = with_slot;
  EXPECT_THROW(k.f.run(imm->list()), ValueError);

  // The arguments ask for an immutable directory and also name a mutable format, a combination
  // that is refused.
  EXPECT_THROW(k.f.run(dir->create_subdirectory("s", {}, true, false, 1)), AssertionError);
  EXPECT_THROW(k.f.run(dir->set_node("a", k.chk, md("[1]"))), AssertionError);
  // Nothing has been linked in this directory, so the metadata has to be checked before "a" is
  // looked up; otherwise the error would be about a missing child.
  EXPECT_THROW(k.f.run(dir->set_metadata_for("a", md("3"))), AssertionError);
  Children bad_md = {{"f", {k.chk, md("\"text\"")}}};
  EXPECT_THROW(pack_children(bad_md, std::nullopt), AssertionError);
}

TEST(DirnodeUnpack, CorruptContentsFailTheRead) {
  const WriteKey key(util::tagged_hash("k"_b, "k"_b, 16));
  // Builds an entry that is well formed apart from the part a case spoils. The read capability is
  // fixed, and 48 zero bytes are the shortest slot with room for salt and MAC, so 47 is just too
  // short.
  auto entry = [](BytesView name, BytesView slot, BytesView metadata) {
    return util::netstring(util::netstring(name) + util::netstring("URI:LIT:mfrgg"_b) +
                           util::netstring(slot) + util::netstring(metadata));
  };
  // A hundred thousand open brackets: a parser that recursed once per level without a limit could
  // run out of stack and take the test process down instead of raising an error.
  std::string deep(100000, '[');
  const std::pair<const char*, Bytes> cases[] = {
      {"length beyond the data", "99:abc,"_b},
      {"no colon", "abc"_b},
      {"missing comma", "3:abc;"_b},
      {"three fields",
       util::netstring(util::netstring("a"_b) + util::netstring("b"_b) + util::netstring("c"_b))},
      {"name not UTF-8", entry("\xff\xfe"_b, Bytes(48, 0), "{}"_b)},
      {"metadata not JSON", entry("a"_b, Bytes(48, 0), "{"_b)},
      {"metadata not an object", entry("a"_b, Bytes(48, 0), "[]"_b)},
      {"metadata nested too deeply", entry("a"_b, Bytes(48, 0), to_bytes(deep))},
      {"write slot too short", entry("a"_b, Bytes(47, 0), "{}"_b)},
  };
  for (const auto& [what, contents] : cases) {
    // Each is refused as bad data, never by any other failure.
    try {
      // Splitting leaves the metadata as raw text, so the cases with bad JSON are refused only
      // once it is parsed. The entries hold views into the contents, which outlive this loop.
      for (const RawDirEntry& e : split_entries(contents, key, false)) parse_metadata(e.metadata);
      ADD_FAILURE() << what << ": accepted";
    } catch (const ValueError&) {
    } catch (const AssertionError&) {
    }
  }
}

// The metadata of an entry reads as the general JSON parser reads it: the
// same values of the same types, and the same refusals.
TEST(DirnodeUnpack, MetadataReadsAsTheGeneralParser) {
  const char* texts[] = {
      R"({"quarn": {"linkcrtime": 1766026373.3571234, "linkmotime": 1766026373.3571234}})",
      R"({"quarn": {"linkcrtime": 1766026373, "linkmotime": 0.1}, "ctime": -12, "mtime": -0})",
      R"({"a": "text", "b": true, "c": false, "d": null, "e": {}, "f": 0.0, "g": -0.0})",
      R"({"no-write": true, "x": {"y": "with NaN and Infinity inside"}})",
      "{}",
      R"({"n": 123456789012345678, "m": 1234567890123456789, "r": 0.1234567890123456789})",
      R"({"e": 1e3, "E": 2.5E-3, "big": 1e400})",
      R"({"a": 1, "a": 2})",
      R"({"esc": "a\"b\\c\u00e9"})",
      "{\"utf8\": \"\xc3\xa9\"}",
      R"({"deep": {"er": {"est": 1}}})",
      R"({"1": 1, "2": 2, "3": 3, "4": 4, "5": 5, "6": 6, "7": 7, "8": 8, "9": 9})",
      R"({"nan": NaN, "inf": -Infinity})",
      R"({ "spaced" :1 ,"x":2 })",
      "{\"tab\":\t1}",
      R"({"lead": 01})",
      R"({"dot": 1.})",
      R"({"plus": +1})",
      R"({"open": {"a": 1})",
      R"({"trail": 1} x)",
      R"({"comma": 1,})",
      R"([1, 2])",
      R"("text")",
      "",
  };
  // Each value with the type of every node, so that 1 and 1.0 differ.
  std::function<std::string(const Metadata&)> typed = [&](const Metadata& m) {
    // The dumped text is what separates whole numbers from floating ones: {"n": 1} becomes
    // "object:n=number:1;" and {"n": 1.0} becomes "object:n=number:1.0;". Comparing the JSON
    // values directly would treat the two as equal.
    std::string out = std::string(m.type_name()) + ":";
    if (m.is_object()) {
      for (const auto& [k, v] : m.items()) out += k + "=" + typed(v) + ";";
    } else {
      out += util::jsonutil::dumps(m);
    }
    return out;
  };
  for (const char* text : texts) {
    std::optional<std::string> general, ours;
    try {
      Metadata m = util::jsonutil::loads(std::string_view(text));
      // The general parser accepts arrays and strings, but an entry's metadata must be an object.
      // Such texts are left unset here, so the comparison expects a refusal from parse_metadata().
      if (m.is_object()) general = typed(m);
    } catch (const ValueError&) {
    }
    try {
      ours = typed(parse_metadata(to_bytes(text)));
    } catch (const ValueError&) {
    }
    // Two unset results count as agreement, so a text that only one of the parsers refuses fails
    // the test.
    EXPECT_EQ(ours, general) << text;
  }
}

// An entry as stored: a name, no read capability, `cap` in the write slot and
// `metadata` (empty by default).
Bytes stored_entry(const DirectoryNode& dir, BytesView name, BytesView cap,
                   BytesView metadata = "{}"_b) {
  // The directory must be writeable, as its write key is dereferenced. The slot is encrypted with
  // that key, so on reading it decrypts to `cap` and the child is known by that string alone.
  return util::netstring(util::netstring(name) + util::netstring(Bytes()) +
                         util::netstring(encrypt_writecap(*dir.writekey(), cap)) +
                         util::netstring(metadata));
}

// A writeable directory holding "good", whose stored contents a test
// extends by hand.
struct HandWritten {
  Kinds k;
  std::shared_ptr<dirnode_testing::FakeMutableFile> file = k.f.maker.new_mutable_file(Bytes());
  std::shared_ptr<DirectoryNode> dir = k.f.maker.directory(file);
  // The comma expression links "good" first and only then binds the reference. Like the members
  // above it, it depends on the order of declaration: `k`, then `file`, then `dir`.
  Bytes& stored =
      (k.f.run(dir->set_node("good", k.chk)), k.f.store->contents.at(*file->get_storage_index()));
};

TEST(DirnodeUnpack, UnusableChildrenAreLeftOut) {
  HandWritten h;
  // An entry whose write slot holds a string of no known kind.
  h.stored += stored_entry(*h.dir, "weird"_b, "x-new:rw"_b);
  // One entry that cannot be turned into a node must not fail the listing or hide its neighbours.
  Children got = h.k.f.run(h.dir->list());
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.count("good"));
}

// Entries whose metadata text repeats the one before them and entries whose
// text differs each read as their own text, listed and unpacked for a change.
TEST(DirnodeUnpack, EachEntryKeepsItsOwnMetadata) {
  HandWritten h;
  // The order of the texts matters. "m2" and "m6" repeat the text before them; "m3" and "m7"
  // differ from theirs by one character at the same length; "m4" returns to an earlier text; "m5"
  // changes only the type of the number. Reusing a parsed result for the next entry is right only
  // if the whole text is equal.
  const std::pair<const char*, const char*> entries[] = {
      {"m1", R"({"n": 1})"},   {"m2", R"({"n": 1})"},   {"m3", R"({"n": 2})"},
      {"m4", R"({"n": 1})"},   {"m5", R"({"n": 1.0})"}, {"m6", R"({"n": 1.0})"},
      {"m7", R"({"m": 1.0})"},
  };
  for (const auto& [name, text] : entries)
    h.stored += stored_entry(*h.dir, to_bytes(name), *h.k.lit->get_uri(), to_bytes(text));
  auto check = [&](const char* when) {
    // The metadata is compared as dumped text, so an integer that came back as 1.0 would be
    // noticed.
    Children got = h.k.f.run(h.dir->list());
    for (const auto& [name, text] : entries)
      EXPECT_EQ(util::jsonutil::dumps(got.at(name).second), text) << when << " " << name;
  };
  check("listed");
  h.k.f.run(h.dir->set_node("c", h.k.chk));  // unpacks them and writes them back
  check("after a change");
}

// Through the client's node maker, a listing's children are made from the
// strings in the contents as they stand: each is the node of its
// capabilities, holding its own strings once the contents are gone, and a
// mutable one is the node maker's own.
TEST(DirnodeUnpack, ChildrenOfTheClientsNodeMaker) {
  Kinds k;
  // The null collaborators suffice because the test only makes nodes from capability strings; the
  // contents are read through the fixture's own file.
  NodeMaker maker(nullptr, std::make_shared<SecretHolder>(Bytes(32, 'l'), Bytes(32, 'c')), nullptr,
                  nullptr, nullptr, ClientEncodingParameters{.k = 3, .n = 10}, SDMF_VERSION,
                  std::make_shared<KeyGenerator>(), k.f.loop.clock);
  auto file = k.f.maker.new_mutable_file(Bytes());
  auto dir = std::make_shared<DirectoryNode>(file, maker, nullptr, k.f.loop.clock);
  const Children children = {
      {"chk", {k.chk, md("{}")}},
      {"lit", {k.lit, md(R"({"n": 1})")}},
      {"ssk", {k.ssk, md("{}")}},
      {"ssk-ro", {k.ssk_ro, md("{}")}},
      {"mdmf", {k.mdmf, md("{}")}},
      {"sub", {k.subdir, md("{}")}},
      {"unknown", {maker.create_from_cap(std::nullopt, "x-new:ro"_b), md("{}")}},
  };
  // Writes the contents straight into the store, so the listing below is the first time this
  // directory's node maker sees the mutable children.
  k.f.store->contents.at(*file->get_storage_index()) =
      pack_children(children, file->get_writekey());
  const Children got = k.f.run(dir->list());
  ASSERT_EQ(got.size(), children.size());
  for (const auto& [name, child] : children) {
    SCOPED_TRACE(name);
    const NodePtr& node = got.at(name).first;
    EXPECT_EQ(node->get_write_uri(), child.first->get_write_uri());
    EXPECT_EQ(node->get_readonly_uri(), child.first->get_readonly_uri());
    EXPECT_EQ(node->is_unknown(), name == "unknown");
    EXPECT_EQ(got.at(name).second, child.second);
  }
  // Compares pointers, not capabilities: asking the node maker for the same write capability must
  // return the very node that the listing holds.
  EXPECT_EQ(maker.create_from_cap(k.ssk->get_write_uri()), got.at("ssk").first);
  EXPECT_TRUE(std::dynamic_pointer_cast<IDirectoryNode>(got.at("sub").first));
}

// A large directory is read in several turns of the loop; every entry is
// still there once, and an unusable one late in it is still left out.
TEST(DirnodeUnpack, LargeDirectoriesReadWhole) {
  HandWritten h;
  const size_t count = 1201;
  for (size_t i = 0; i < count; ++i) {
    std::string name = "n" + std::to_string(i);
    Bytes cap = i == 1100 ? "x-new:rw"_b : *h.k.lit->get_uri();
    // The entries are appended in numeric order, which is not name order ("n10" sorts before
    // "n2"), so reading must not depend on sorted contents.
    h.stored += stored_entry(*h.dir, Bytes(name), cap);
  }
  Children got = h.k.f.run(h.dir->list());
  // "good" plus 1201 appended entries, less the unusable one, is 1201 again.
  EXPECT_EQ(got.size(), count);
  EXPECT_EQ(got.count("n1100"), 0u);
  EXPECT_EQ(got.at("n0").first->get_uri(), h.k.lit->get_uri());
  EXPECT_EQ(got.at("n1200").first->get_uri(), h.k.lit->get_uri());
  EXPECT_TRUE(got.count("good"));
}

TEST(DirnodePaths, WalksDownAndStopsAtFiles) {
  Kinds k;
  auto top = k.f.new_directory();
  DirectoryNodePtr mid = k.f.run(top->create_subdirectory("a"));
  k.f.run(mid->set_node("f", k.chk, md(R"({"here": 1})")));
  EXPECT_EQ(k.f.run(top->get_child_at_path(std::string("a/f")))->get_uri(), k.chk->get_uri());
  auto [node, meta] =
      k.f.run(top->get_child_and_metadata_at_path(std::vector<std::string>{"a", "f"}));
  EXPECT_EQ(meta["here"], 1);
  // An empty path names the directory itself. No link was followed to reach it, so its metadata is
  // empty.
  auto [self, empty] = k.f.run(top->get_child_and_metadata_at_path(std::string()));
  EXPECT_EQ(self->get_uri(), top->get_uri());
  EXPECT_TRUE(empty.empty());
  try {
    k.f.run(top->get_child_at_path(std::string("a/f/g/h")));
    ADD_FAILURE();
  } catch (const NoSuchChildError& e) {
    // "a/f" is a file, so the walk stops at the first name below it: the error carries "g", not
    // the last name "h".
    EXPECT_EQ(e.name(), "g");
  }
  EXPECT_THROW(k.f.run(top->get_child_at_path(std::string("a/missing"))), NoSuchChildError);
}

TEST(DirnodeChanges, FilesSubdirectoriesAndMoves) {
  Kinds k;
  auto top = k.f.new_directory();
  auto data = std::make_shared<immutable::Data>(Bytes(1000, 'x'), "secret"_b);
  NodePtr file = k.f.run(top->add_file("big", data, md(R"({"u": 1})")));
  EXPECT_EQ(k.f.run(top->get("big"))->get_uri(), file->get_uri());
  EXPECT_EQ(k.f.run(file->get_current_size()), 1000u);

  // The final 1 selects the MDMF format, as the prefix of the new capability shows.
  DirectoryNodePtr sub = k.f.run(top->create_subdirectory("sub", {}, true, true, 1));
  EXPECT_TRUE(sub->get_uri()->starts_with("URI:DIR2-MDMF:"_b));
  Children initial = {{"f", {k.chk, md("{}")}}};
  DirectoryNodePtr frozen = k.f.run(top->create_subdirectory("frozen", initial, true, false));
  EXPECT_TRUE(frozen->get_uri()->starts_with("URI:DIR2-CHK:"_b));
  EXPECT_EQ(k.f.run(frozen->list()).size(), 1u);

  int publishes = k.f.store->publishes;
  // Moving a child onto its own name in the same directory changes nothing: the result is null and
  // nothing is published. Adding and then deleting would lose the child.
  EXPECT_EQ(k.f.run(top->move_child_to("big", top)), nullptr);
  EXPECT_EQ(k.f.store->publishes, publishes);

  NodePtr moved = k.f.run(top->move_child_to("big", sub, std::string("renamed")));
  EXPECT_EQ(moved->get_uri(), file->get_uri());
  EXPECT_FALSE(k.f.run(top->has_child("big")));
  // The user metadata travels with the link to the new parent and the new name.
  EXPECT_EQ(k.f.run(sub->get_metadata_for("renamed"))["u"], 1);
}

TEST(DirnodeNode, CapabilitiesWrapTheFile) {
  Kinds k;
  auto dir = std::dynamic_pointer_cast<DirectoryNode>(k.subdir);
  EXPECT_TRUE(dir->get_uri()->starts_with("URI:DIR2:"_b));
  EXPECT_TRUE(dir->get_readonly_uri()->starts_with("URI:DIR2-RO:"_b));
  // A directory's main capability is its write capability when it is writeable; the read-only node
  // below has none and therefore offers nothing to repair with.
  EXPECT_EQ(dir->get_write_uri(), dir->get_uri());
  EXPECT_EQ(dir->get_storage_index(), dir->get_filenode()->get_storage_index());
  EXPECT_FALSE(dir->is_allowed_in_immutable_directory());
  auto ro = k.f.maker.create_from_cap(std::nullopt, *dir->get_readonly_uri());
  EXPECT_EQ(ro->get_write_uri(), std::nullopt);
  EXPECT_EQ(ro->get_repair_cap(), nullptr);
  // Empty contents are a valid directory with no entries, so a literal file of zero bytes can back
  // one.
  auto lit = k.f.maker.directory(
      std::make_shared<immutable::LiteralFileNode>(std::make_shared<LiteralFileURI>(Bytes())));
  EXPECT_TRUE(lit->get_uri()->starts_with("URI:DIR2-LIT:"_b));
  EXPECT_TRUE(lit->is_allowed_in_immutable_directory());
  EXPECT_TRUE(k.f.run(lit->list()).empty());
}

}  // namespace
}  // namespace orvanta
