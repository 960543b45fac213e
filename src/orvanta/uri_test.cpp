/*
 * Tests capability strings from both ends: values built from fixed keys are printed, parsed back
 * with from_string() and reduced to read-only and verify forms, and hand-written strings are
 * parsed to see which are accepted. Most tests loop over a table of expected results, using the
 * small factories and byte constants at the top as inputs. Text that cannot be accepted comes back
 * as an UnknownURI that keeps the input and may carry an error, whereas constructors and
 * init_from_string() throw. The last group covers the extension block, a separate key and value
 * format with its own pack and unpack functions.
 */
#include "orvanta/uri.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>
#include <type_traits>
#include <vector>

#include "orvanta/util/base32.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/netstring.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using util::b2a;

// Fixed keys with distinct bytes, so a swapped field shows in the output.
Bytes bytes_of(size_t n, uint8_t start) {
  // The step of 7 shares no factor with 256, so values stay distinct for up to 256 bytes even when
  // the cast wraps. HASH starts at 100 and its last byte is 100 + 7 * 31 = 317, stored as 61.
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(start + 7 * i));
  return b;
}
// KEY must stay above the typed constants built from it, because globals in one source file are
// initialised in the order they are defined. The read key, write key and storage index share these
// 16 bytes, so their printed first fields look alike and only the type and prefix tell them apart.
const Bytes KEY = bytes_of(16, 1);
const Bytes HASH = bytes_of(32, 100);
const ReadKey READKEY(KEY);
const WriteKey WRITEKEY(KEY);
const StorageIndex SI(KEY);
const Fingerprint FP(HASH);
const Bytes DATA = Bytes("some literal file contents");

std::string s(const Bytes& b) { return to_text(b); }
// Gives an absent index a visible text, so two absent indexes compare equal and a failed
// comparison shows which side had none.
std::string s(const std::optional<StorageIndex>& si) {
  return si ? to_text(si->bytes()) : "<none>";
}
std::string k32(const Bytes& b) { return to_text(b2a(b)); }

// Each factory call builds a new object, so tests that compare two calls are comparing values and
// not addresses.
URIPtr chk() { return std::make_shared<CHKFileURI>(READKEY, HASH, 3, 10, 123456); }
// This is not the verify capability of chk(). It takes KEY directly as its storage index, while
// chk() derives its index by hashing KEY. The SSK and MDMF verifiers below follow the same
// pattern.
URIPtr chk_verifier() { return std::make_shared<CHKFileVerifierURI>(SI, HASH, 3, 10, 123456); }
URIPtr literal() { return std::make_shared<LiteralFileURI>(DATA); }
URIPtr ssk() { return std::make_shared<WriteableSSKFileURI>(WRITEKEY, FP); }
// Holds KEY itself as the read key, so it is not what ssk()->get_readonly() returns: that read key
// is a hash of the write key.
URIPtr ssk_ro() { return std::make_shared<ReadonlySSKFileURI>(READKEY, FP); }
URIPtr ssk_verifier() { return std::make_shared<SSKVerifierURI>(SI, FP); }
URIPtr mdmf() { return std::make_shared<WriteableMDMFFileURI>(WRITEKEY, FP); }
URIPtr mdmf_ro() { return std::make_shared<ReadonlyMDMFFileURI>(READKEY, FP); }
URIPtr mdmf_verifier() { return std::make_shared<MDMFVerifierURI>(SI, FP); }

// One bit per interface, so a set of interfaces fits in one number. A new entry needs the next
// free power of two.
enum Marker : unsigned {
  VERIFIER = 1,
  DIRNODE = 2,
  FILE = 4,
  IMMUTABLE_FILE = 8,
  MUTABLE_FILE = 16,
  DIRECTORY = 32,
  RO_DIRECTORY = 64,
};

// Asks the object at run time which interfaces it implements. Comparing the whole mask with the
// expected one catches an interface too many as well as one missing.
unsigned markers(const URIPtr& u) {
  unsigned m = 0;
  if (std::dynamic_pointer_cast<const IVerifierURI>(u)) m |= VERIFIER;
  if (std::dynamic_pointer_cast<const IDirnodeURI>(u)) m |= DIRNODE;
  if (std::dynamic_pointer_cast<const IFileURI>(u)) m |= FILE;
  if (std::dynamic_pointer_cast<const IImmutableFileURI>(u)) m |= IMMUTABLE_FILE;
  if (std::dynamic_pointer_cast<const IMutableFileURI>(u)) m |= MUTABLE_FILE;
  if (std::dynamic_pointer_cast<const IDirectoryURI>(u)) m |= DIRECTORY;
  if (std::dynamic_pointer_cast<const IReadonlyDirectoryURI>(u)) m |= RO_DIRECTORY;
  return m;
}

// One row of the table that drives the main test. Values and expected results are held as
// callables, so nothing is built or hashed until the test reaches the row.
struct KindCase {
  const char* cls;
  std::function<URIPtr()> make;
  // The printed form, written out by hand from the fields.
  std::function<std::string()> printed;
  // Independent of the next flag: a ReadonlySSKFileURI is both read-only and mutable, since its
  // holder cannot write but the contents may still change.
  bool readonly;
  bool mutable_;
  const char* readonly_cls;  // class of get_readonly()
  const char* verify_cls;    // class of get_verify_cap(), "" for none
  // The expected storage index, empty for none.
  std::function<Bytes()> storage_index;
  unsigned markers;
};

Bytes chk_si() { return util::storage_index_hash(KEY); }
// A write key reaches the storage index in two steps, first to the read key and then to the index.
// That lets holders of the write and read forms arrive at the same index.
Bytes ssk_si_from_writekey() { return util::ssk_storage_index_hash(util::ssk_readkey_hash(KEY)); }
// Here KEY already is the read key, so one hash is enough, and the result differs from the index
// of a value that has KEY as its write key.
Bytes ssk_si_from_readkey() { return util::ssk_storage_index_hash(KEY); }
// The three numbers must match those passed in chk() and chk_verifier(), as this is the expected
// text for both.
std::string chk_fields(const Bytes& first) { return k32(first) + ":" + k32(HASH) + ":3:10:123456"; }
std::string mutable_fields(const Bytes& first) { return k32(first) + ":" + k32(HASH); }

const std::vector<KindCase>& kind_cases() {
  // Built on the first call and shared afterwards. The marker sets are easy to misread: mutable
  // files carry MUTABLE_FILE without FILE, writeable directories carry DIRECTORY, their read-only
  // forms carry RO_DIRECTORY, and immutable or literal directories carry DIRNODE alone. A new kind
  // needs its own row here to be covered by the main test.
  static const std::vector<KindCase> cases = {
      {"CHKFileURI", chk, [] { return "URI:CHK:" + chk_fields(KEY); }, true, false, "CHKFileURI",
       "CHKFileVerifierURI", chk_si, FILE | IMMUTABLE_FILE},
      {"CHKFileVerifierURI", chk_verifier, [] { return "URI:CHK-Verifier:" + chk_fields(KEY); },
       true, false, "CHKFileVerifierURI", "CHKFileVerifierURI", [] { return KEY; }, VERIFIER},
      {"LiteralFileURI", literal, [] { return "URI:LIT:" + k32(DATA); }, true, false,
       "LiteralFileURI", "", [] { return Bytes(); }, FILE | IMMUTABLE_FILE},
      {"WriteableSSKFileURI", ssk, [] { return "URI:SSK:" + mutable_fields(KEY); }, false, true,
       "ReadonlySSKFileURI", "SSKVerifierURI", ssk_si_from_writekey, MUTABLE_FILE},
      {"ReadonlySSKFileURI", ssk_ro, [] { return "URI:SSK-RO:" + mutable_fields(KEY); }, true, true,
       "ReadonlySSKFileURI", "SSKVerifierURI", ssk_si_from_readkey, MUTABLE_FILE},
      {"SSKVerifierURI", ssk_verifier, [] { return "URI:SSK-Verifier:" + mutable_fields(KEY); },
       true, false, "SSKVerifierURI", "SSKVerifierURI", [] { return KEY; }, VERIFIER},
      {"WriteableMDMFFileURI", mdmf, [] { return "URI:MDMF:" + mutable_fields(KEY); }, false, true,
       "ReadonlyMDMFFileURI", "MDMFVerifierURI", ssk_si_from_writekey, MUTABLE_FILE},
      {"ReadonlyMDMFFileURI", mdmf_ro, [] { return "URI:MDMF-RO:" + mutable_fields(KEY); }, true,
       true, "ReadonlyMDMFFileURI", "MDMFVerifierURI", ssk_si_from_readkey, MUTABLE_FILE},
      {"MDMFVerifierURI", mdmf_verifier, [] { return "URI:MDMF-Verifier:" + mutable_fields(KEY); },
       true, false, "MDMFVerifierURI", "MDMFVerifierURI", [] { return KEY; }, VERIFIER},
      {"DirectoryURI", [] { return URIPtr(std::make_shared<DirectoryURI>(ssk())); },
       [] { return "URI:DIR2:" + mutable_fields(KEY); }, false, true, "ReadonlyDirectoryURI",
       "DirectoryURIVerifier", ssk_si_from_writekey, DIRNODE | DIRECTORY},
      {"ReadonlyDirectoryURI",
       [] { return URIPtr(std::make_shared<ReadonlyDirectoryURI>(ssk_ro())); },
       [] { return "URI:DIR2-RO:" + mutable_fields(KEY); }, true, true, "ReadonlyDirectoryURI",
       "DirectoryURIVerifier", ssk_si_from_readkey, DIRNODE | RO_DIRECTORY},
      {"DirectoryURIVerifier",
       [] { return URIPtr(std::make_shared<DirectoryURIVerifier>(ssk_verifier())); },
       [] { return "URI:DIR2-Verifier:" + mutable_fields(KEY); }, true, false,
       "DirectoryURIVerifier", "DirectoryURIVerifier", [] { return KEY; }, DIRNODE | VERIFIER},
      {"ImmutableDirectoryURI",
       [] { return URIPtr(std::make_shared<ImmutableDirectoryURI>(chk())); },
       [] { return "URI:DIR2-CHK:" + chk_fields(KEY); }, true, false, "ImmutableDirectoryURI",
       "ImmutableDirectoryURIVerifier", chk_si, DIRNODE},
      {"ImmutableDirectoryURIVerifier",
       [] { return URIPtr(std::make_shared<ImmutableDirectoryURIVerifier>(chk_verifier())); },
       [] { return "URI:DIR2-CHK-Verifier:" + chk_fields(KEY); }, true, false,
       "ImmutableDirectoryURIVerifier", "ImmutableDirectoryURIVerifier", [] { return KEY; },
       DIRNODE | VERIFIER},
      {"LiteralDirectoryURI",
       [] { return URIPtr(std::make_shared<LiteralDirectoryURI>(literal())); },
       [] { return "URI:DIR2-LIT:" + k32(DATA); }, true, false, "LiteralDirectoryURI", "",
       [] { return Bytes(); }, DIRNODE},
      {"MDMFDirectoryURI", [] { return URIPtr(std::make_shared<MDMFDirectoryURI>(mdmf())); },
       [] { return "URI:DIR2-MDMF:" + mutable_fields(KEY); }, false, true,
       "ReadonlyMDMFDirectoryURI", "MDMFDirectoryURIVerifier", ssk_si_from_writekey,
       DIRNODE | DIRECTORY},
      {"ReadonlyMDMFDirectoryURI",
       [] { return URIPtr(std::make_shared<ReadonlyMDMFDirectoryURI>(mdmf_ro())); },
       [] { return "URI:DIR2-MDMF-RO:" + mutable_fields(KEY); }, true, true,
       "ReadonlyMDMFDirectoryURI", "MDMFDirectoryURIVerifier", ssk_si_from_readkey,
       DIRNODE | RO_DIRECTORY},
      {"MDMFDirectoryURIVerifier",
       [] { return URIPtr(std::make_shared<MDMFDirectoryURIVerifier>(mdmf_verifier())); },
       [] { return "URI:DIR2-MDMF-Verifier:" + mutable_fields(KEY); }, true, false,
       "MDMFDirectoryURIVerifier", "MDMFDirectoryURIVerifier", [] { return KEY; },
       DIRNODE | VERIFIER},
  };
  return cases;
}

// For the ssk row this goes from WriteableSSKFileURI to ReadonlySSKFileURI and SSKVerifierURI, and
// expects one storage index throughout.
TEST(URIKinds, EveryKindPrintsParsesAndDerives) {
  for (const KindCase& c : kind_cases()) {
    SCOPED_TRACE(c.cls);
    URIPtr u = c.make();
    EXPECT_EQ(u->class_name(), c.cls);
    EXPECT_EQ(s(u->to_string()), c.printed());

    // Parsing the printed text must give the same class and an equal value. The hashes must agree
    // too, or equal capabilities would land in different buckets of a hashed container.
    URIPtr parsed = from_string(u->to_string());
    EXPECT_EQ(parsed->class_name(), c.cls);
    EXPECT_TRUE(*parsed == *u);
    EXPECT_EQ(URIHash()(parsed), URIHash()(u));

    EXPECT_EQ(u->is_readonly(), c.readonly);
    EXPECT_EQ(u->is_mutable(), c.mutable_);
    EXPECT_EQ(markers(u), c.markers);

    URIPtr ro = u->get_readonly();
    ASSERT_TRUE(ro);
    EXPECT_EQ(ro->class_name(), c.readonly_cls);
    EXPECT_TRUE(ro->is_readonly());
    // Reducing to read-only takes away the right to write but does not make the contents
    // immutable, so the mutable flag must match the original.
    EXPECT_EQ(ro->is_mutable(), c.mutable_);
    // A value that is already read-only has nothing to give up, so it must come back equal to
    // itself.
    if (c.readonly) {
      EXPECT_TRUE(*ro == *u);
    }
    EXPECT_EQ(s(ro->get_storage_index()), s(u->get_storage_index()));

    URIPtr v = u->get_verify_cap();
    // Literal kinds carry their contents in the capability itself, so they have no verify form and
    // the result must be null.
    if (*c.verify_cls == 0) {
      EXPECT_FALSE(v);
    } else {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->class_name(), c.verify_cls);
      EXPECT_TRUE(v->is_readonly());
      EXPECT_FALSE(v->is_mutable());
      EXPECT_EQ(s(v->get_storage_index()), s(u->get_storage_index()));
      EXPECT_TRUE(*from_string(v->to_string()) == *v);
      // Both routes to the verify form must meet: directly from the original, or by way of its
      // read-only form. For a write key this confirms that the read key derived on the way leads
      // to the same index.
      EXPECT_TRUE(*ro->get_verify_cap() == *v);
    }

    Bytes si = c.storage_index();
    // An empty expected value means the kind has no storage index, which must show as an empty
    // optional and not as an index of zero bytes.
    if (si.empty())
      EXPECT_FALSE(u->get_storage_index());
    else
      EXPECT_EQ(s(u->get_storage_index()), s(si));

    // The printed forms of the derived values are themselves parseable.
    EXPECT_TRUE(*from_string(ro->to_string()) == *ro);
  }
}

TEST(URIKinds, DirectoryKeepsItsInnerFileCapability) {
  // Goes through text on purpose, so the inner file capability has to be rebuilt from the
  // directory's string and is not the object handed to the constructor.
  auto dir = from_string_dirnode(std::make_shared<DirectoryURI>(ssk())->to_string());
  URIPtr inner = dir->get_filenode_cap();
  EXPECT_EQ(inner->class_name(), "WriteableSSKFileURI");
  EXPECT_TRUE(*inner == *ssk());
  EXPECT_EQ(s(dir->get_storage_index()), s(inner->get_storage_index()));
}

TEST(URIKinds, SizesOfFileKinds) {
  // The size is the last number in the capability, so it is known without fetching the file.
  EXPECT_EQ(std::dynamic_pointer_cast<const IFileURI>(chk())->get_size(), 123456u);
  // A literal states no size in its text; it follows from the decoded contents, 26 bytes here.
  EXPECT_EQ(std::dynamic_pointer_cast<const IFileURI>(literal())->get_size(), DATA.size());
  // A literal with nothing after the prefix is a valid empty file, not a malformed string, and
  // must print back the same.
  auto empty = from_string("URI:LIT:");
  ASSERT_EQ(empty->class_name(), "LiteralFileURI");
  EXPECT_EQ(std::dynamic_pointer_cast<const IFileURI>(empty)->get_size(), 0u);
  EXPECT_FALSE(empty->get_storage_index());
  EXPECT_FALSE(empty->get_verify_cap());
  EXPECT_EQ(s(empty->to_string()), "URI:LIT:");
}

TEST(URIKinds, Abbreviations) {
  auto w = std::dynamic_pointer_cast<const WriteableSSKFileURI>(ssk());
  // File kinds shorten the key before encoding: 5 bytes are 40 bits, which make exactly 8 base32
  // characters with no bits left over.
  EXPECT_EQ(w->abbrev(), to_text(b2a(KEY.substr(0, 5))));
  EXPECT_EQ(w->abbrev().size(), 8u);
  EXPECT_EQ(w->abbrev_si(), to_text(b2a(w->storage_index().view())).substr(0, 5));
  EXPECT_EQ(w->log_repr(), "<WriteableSSKFileURI " + w->abbrev() + ">");

  DirectoryURI dir(ssk());
  // Directories shorten after encoding, so they show 5 characters where the file kind shows 8. The
  // two abbreviations of one key therefore differ in length.
  EXPECT_EQ(dir.abbrev(), k32(KEY).substr(0, 5));
  EXPECT_EQ(dir.abbrev_si(), w->abbrev_si());
  LiteralDirectoryURI litdir(literal());
  // With no storage index to shorten, a fixed marker takes its place.
  EXPECT_EQ(litdir.abbrev_si(), "<LIT>");
  EXPECT_EQ(litdir.abbrev(), k32(DATA).substr(0, 5));
}

TEST(URIKinds, ValueMadeWithoutSharedPointerStillGivesItself) {
  // An object on the stack has no shared owner, so get_readonly() cannot share ownership of it,
  // yet the result must still be non-null and equal.
  ReadonlySSKFileURI ro(READKEY, FP);
  URIPtr self = ro.get_readonly();
  ASSERT_TRUE(self);
  EXPECT_TRUE(*self == ro);
}

// The kinds whose storage index is derived from their key: a value made
// from a key, the index that key derives, and the value's own accessor.
struct DerivingCase {
  const char* cls;
  std::function<URIPtr(const Bytes& key)> make;
  // Computes the expected index straight from the hash functions, independently of the value under
  // test.
  std::function<Bytes(const Bytes& key)> storage_index;
  // Returns a reference and not a copy, because the threaded test compares the addresses of the
  // indexes.
  const StorageIndex& (*index_of)(const IURI&);
};

template <class T>
const StorageIndex& index_of(const IURI& u) {
  // The reference form of dynamic_cast throws std::bad_cast if a row pairs a value with the wrong
  // class.
  return dynamic_cast<const T&>(u).storage_index();
}

const std::vector<DerivingCase>& deriving_cases() {
  // Covers the three ways an index is derived: from a CHK read key, from a mutable file's read
  // key, and from a write key by way of its read key.
  static const std::vector<DerivingCase> cases = {
      {"CHKFileURI",
       [](const Bytes& k) { return std::make_shared<CHKFileURI>(ReadKey(k), HASH, 3, 10, 1); },
       [](const Bytes& k) { return util::storage_index_hash(k); }, index_of<CHKFileURI>},
      {"ReadonlySSKFileURI",
       [](const Bytes& k) { return std::make_shared<ReadonlySSKFileURI>(ReadKey(k), FP); },
       [](const Bytes& k) { return util::ssk_storage_index_hash(k); },
       index_of<ReadonlySSKFileURI>},
      {"WriteableMDMFFileURI",
       [](const Bytes& k) { return std::make_shared<WriteableMDMFFileURI>(WriteKey(k), FP); },
       [](const Bytes& k) { return util::ssk_storage_index_hash(util::ssk_readkey_hash(k)); },
       index_of<WriteableMDMFFileURI>},
  };
  return cases;
}

// Values are shared between threads that may all ask for the storage index
// first: every thread must get the one index published, never a second one
// nor one freed by the thread that lost the race.
TEST(URIKinds, StorageIndexIsDerivedOnceWhenThreadsAskFirstTogether) {
  constexpr size_t kThreads = 8;
  // Each value offers only one chance of a first request, so many are needed for threads to
  // collide on some of them.
  constexpr size_t kValues = 300;
  for (const DerivingCase& c : deriving_cases()) {
    SCOPED_TRACE(c.cls);
    std::vector<Bytes> keys;
    std::vector<URIPtr> values;
    for (size_t i = 0; i < kValues; ++i) {
      // The cast wraps at 256, so value 256 has the same key as value 0. They are still separate
      // objects, each with its own first request.
      keys.push_back(bytes_of(16, static_cast<uint8_t>(i)));
      // Parsed, as a directory's children are: nothing has asked yet.
      values.push_back(from_string(c.make(keys.back())->to_string()));
      ASSERT_EQ(values.back()->class_name(), c.cls);
    }
    // seen[t][i]: where thread t found value i's index, and what it held.
    std::vector<std::vector<std::pair<const void*, Bytes>>> seen(kThreads);
    // Holds the threads until the eighth arrives, so they start on the first value as close
    // together as possible. Without it the early threads could finish before the later ones exist.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop variable changes while threads
      // run. Each thread appends only to its own row, and the outer vector already has its full
      // size, so the results need no lock.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (const URIPtr& v : values) {
          const StorageIndex& si = c.index_of(*v);
          // Copies the bytes at the moment of reading and keeps the address beside them, so both
          // can be compared once the threads are done.
          seen[t].emplace_back(&si, si.bytes());
        }
      });
    }
    // The rows may be read only after the joins, which make the writes of the threads visible
    // here.
    for (std::thread& th : threads) th.join();
    for (size_t i = 0; i < kValues; ++i) {
      const Bytes expected = c.storage_index(keys[i]);
      for (size_t t = 0; t < kThreads; ++t) {
        // Comparing addresses with thread 0 shows whether one object was published. Comparing
        // contents alone would miss a second index holding the same bytes.
        EXPECT_EQ(seen[t][i].first, seen[0][i].first) << "value " << i << ", thread " << t;
        EXPECT_EQ(seen[t][i].second, expected) << "value " << i << ", thread " << t;
      }
      EXPECT_EQ(s(values[i]->get_storage_index()), s(expected));
    }
  }
}

// A copy made before the index is derived derives its own; one made after
// holds its own copy of it (each frees only its own).
TEST(URIKinds, CopiesKeepOrDeriveTheStorageIndex) {
  for (bool asked_first : {false, true}) {
    SCOPED_TRACE(asked_first ? "asked before the copy" : "not asked before the copy");
    URIPtr copy;
    {
      CHKFileURI chk(READKEY, HASH, 3, 10, 123456);
      if (asked_first) {
        EXPECT_EQ(s(chk.get_storage_index()), s(chk_si()));
      }
      copy = chk.get_readonly();  // not owned by a shared pointer: a copy
      // Confirms that a separate object came back; otherwise the checks after the scope would use
      // a destroyed value.
      ASSERT_NE(copy.get(), &chk);
    }
    EXPECT_EQ(s(copy->get_storage_index()), s(chk_si()));
    EXPECT_EQ(s(copy->get_verify_cap()->get_storage_index()), s(chk_si()));
  }
}

TEST(URIKinds, ConstructorsCheckTheirInvariants) {
  // The braces matter. Written with parentheses, this statement would declare a function named
  // ssk_ro and construct nothing, so no exception could be thrown.
  EXPECT_THROW(DirectoryURI{ssk_ro()}, AssertionError);
  EXPECT_THROW(ReadonlyDirectoryURI{ssk()}, AssertionError);
  EXPECT_THROW(ImmutableDirectoryURI{literal()}, AssertionError);
  EXPECT_THROW(ImmutableDirectoryURI{ssk()}, AssertionError);
  EXPECT_THROW(DirectoryURIVerifier{ssk_ro()}, AssertionError);
  // Having write access is not enough: the inner file must also be of the matching MDMF format.
  EXPECT_THROW(MDMFDirectoryURI{ssk()}, AssertionError);
  // 31 and 33 bytes lie on either side of the 32 in HASH. The outer parentheses keep the commas
  // inside the braces from splitting the macro's arguments.
  EXPECT_THROW((CHKFileURI{READKEY, Bytes(31, 0), 1, 1, 1}), AssertionError);
  EXPECT_THROW((CHKFileVerifierURI{SI, Bytes(33, 0), 1, 1, 1}), AssertionError);
}

// Keys, storage indexes and fingerprints arrive typed (their sizes checked
// by their types), and one kind of key never stands in for another.
static_assert(!std::is_constructible_v<SSKVerifierURI, Bytes, Bytes>);
// Plain bytes must not turn into a key silently; a caller has to name the key type. These checks
// run at compile time, so loosening a constructor breaks the build.
static_assert(!std::is_constructible_v<CHKFileURI, Bytes, Bytes, int, int, int>);
// A read key and a write key can hold the same bytes, so only their types stop a read key from
// being presented as write access.
static_assert(!std::is_constructible_v<WriteableSSKFileURI, ReadKey, Fingerprint>);
static_assert(!std::is_constructible_v<ReadonlyMDMFFileURI, WriteKey, Fingerprint>);
static_assert(!std::is_constructible_v<MDMFVerifierURI, ReadKey, Fingerprint>);

TEST(URIKinds, InitFromStringParsesOnlyItsOwnKind) {
  Bytes ssk_text = ssk()->to_string();
  // Unlike from_string(), this form is tied to one class and throws on other kinds instead of
  // returning an UnknownURI.
  EXPECT_EQ(WriteableSSKFileURI::init_from_string(ssk_text)->to_string(), ssk_text);
  try {
    CHKFileURI::init_from_string(ssk_text);
    FAIL() << "parsed as the wrong kind";
  } catch (const BadURIError& e) {
    EXPECT_THAT(e.message(), HasSubstr("CHKFileURI"));
    // Capability strings are secrets: never part of the message.
    EXPECT_THAT(e.message(), Not(HasSubstr(k32(KEY))));
  }
  // The text of a writeable directory is refused here and not weakened to read-only; that takes a
  // separate call to get_readonly().
  EXPECT_THROW(
      ReadonlyDirectoryURI::init_from_string(std::make_shared<DirectoryURI>(ssk())->to_string()),
      BadURIError);
}

TEST(URIEquality, UnknownIsEqualOnlyToItself) {
  auto a = from_string("URI:NEW:abc");
  auto b = from_string("URI:NEW:abc");
  // The two strings are identical but parsed separately. What they grant is not known, so only the
  // very same object counts as equal.
  EXPECT_TRUE(*a == *a);
  EXPECT_FALSE(*a == *b);
  // Both hold the same bytes and numbers in their fields, so only the difference in kind makes
  // them unequal.
  EXPECT_FALSE(*chk() == *chk_verifier());
  EXPECT_FALSE(*from_string(chk()->to_string()) == *a);
}

// --- contexts -----------------------------------------------------------------------------

struct ContextCase {
  std::string input;
  bool deep_immutable;
  const char* cls;         // of the result
  const char* error_type;  // qualified name, "" for none
  const char* message;     // of the error
};

TEST(URIContexts, PrefixesAndFlags) {
  std::string ssk_s = s(ssk()->to_string());
  std::string ssk_ro_s = s(ssk_ro()->to_string());
  std::string dir_ro_s = s(ReadonlyDirectoryURI(ssk_ro()).to_string());
  std::string dir_chk_s = s(ImmutableDirectoryURI(chk()).to_string());
  std::string mdmf_s = s(mdmf()->to_string());
  std::string dir_s = s(DirectoryURI(ssk()).to_string());
  std::string dir_mdmf_ro_s = s(ReadonlyMDMFDirectoryURI(mdmf_ro()).to_string());
  // Named strings are needed because the table keeps pointers from c_str(), which must stay valid
  // until the loop below has finished.
  const std::string ro_err = "orvanta.interfaces.MustBeReadonlyError";
  const std::string imm_err = "orvanta.interfaces.MustBeDeepImmutableError";

  // The "ro." prefix refuses write capabilities, while "imm." or the deep-immutable flag refuses
  // capabilities for mutable contents. When both apply, the immutable error is the one reported:
  // "ro." with a URI:SSK-RO passes the read-only test but fails under the flag. A verifier is
  // accepted after "imm." even when it belongs to a mutable file.
  const std::vector<ContextCase> cases = {
      {"ro." + ssk_ro_s, false, "ReadonlySSKFileURI", "", ""},
      {"ro." + ssk_s, false, "UnknownURI", ro_err.c_str(),
       "URI:SSK file writecap used in a read-only context"},
      {"ro." + mdmf_s, false, "UnknownURI", ro_err.c_str(),
       "URI:MDMF file writecap used in a read-only context"},
      {"ro." + dir_s, false, "UnknownURI", ro_err.c_str(),
       "URI:DIR2 directory writecap used in a read-only context"},
      {"imm." + dir_ro_s, false, "UnknownURI", imm_err.c_str(),
       "URI:DIR2-RO readcap to a mutable directory used in an immutable context"},
      {dir_ro_s, true, "UnknownURI", imm_err.c_str(),
       "URI:DIR2-RO readcap to a mutable directory used in an immutable context"},
      {dir_mdmf_ro_s, true, "UnknownURI", imm_err.c_str(),
       "URI:DIR2-MDMF-RO readcap to a mutable directory used in an immutable context"},
      {ssk_s, true, "UnknownURI", imm_err.c_str(),
       "URI:SSK file writecap used in an immutable context"},
      {"imm." + ssk_s, false, "UnknownURI", imm_err.c_str(),
       "URI:SSK file writecap used in an immutable context"},
      {"ro." + ssk_ro_s, true, "UnknownURI", imm_err.c_str(),
       "URI:SSK-RO readcap to a mutable file used in an immutable context"},
      {dir_chk_s, false, "ImmutableDirectoryURI", "", ""},
      {dir_chk_s, true, "ImmutableDirectoryURI", "", ""},
      {"imm." + dir_chk_s, false, "ImmutableDirectoryURI", "", ""},
      {"ro." + dir_chk_s, true, "ImmutableDirectoryURI", "", ""},
      {"imm." + s(ssk_verifier()->to_string()), false, "SSKVerifierURI", "", ""},
      // Only one prefix is stripped.
      {"ro.imm." + dir_chk_s, false, "UnknownURI", "", ""},
      {"imm.ro." + dir_chk_s, false, "UnknownURI", "", ""},
      // Kinds of the future: refused by the context they break, else unknown.
      {"ro.x-quarn-future-test-writeable:stuff", false, "UnknownURI", ro_err.c_str(),
       "x-quarn-future-test-writeable: testing cap used in a read-only context"},
      {"x-quarn-future-test-writeable:stuff", true, "UnknownURI", imm_err.c_str(),
       "x-quarn-future-test-writeable: testing cap used in an immutable context"},
      {"x-quarn-future-test-writeable:stuff", false, "UnknownURI", "", ""},
      {"imm.x-quarn-future-test-mutable:stuff", false, "UnknownURI", imm_err.c_str(),
       "x-quarn-future-test-mutable: testing cap used in an immutable context"},
      {"ro.x-quarn-future-test-mutable:stuff", false, "UnknownURI", "", ""},
  };
  for (const ContextCase& c : cases) {
    SCOPED_TRACE(c.input + (c.deep_immutable ? " (deep-immutable)" : ""));
    // The last argument names the child for the error object. It does not appear in the message,
    // which is compared in full below.
    URIPtr u = from_string(c.input, c.deep_immutable, "child");
    ASSERT_EQ(u->class_name(), c.cls);
    auto unknown = std::dynamic_pointer_cast<const UnknownURI>(u);
    // Accepted capabilities are checked by class only; the remaining checks concern what an
    // UnknownURI keeps.
    if (!unknown) continue;
    // The kept string is the given one, prefix included.
    EXPECT_EQ(s(u->to_string()), c.input);
    // No error here means the kind was merely not recognised, as opposed to recognised and refused
    // by its context.
    if (*c.error_type == 0) {
      EXPECT_FALSE(unknown->get_error());
      continue;
    }
    ASSERT_TRUE(unknown->error());
    EXPECT_EQ(unknown->error()->type_name(), c.error_type);
    EXPECT_EQ(unknown->error()->message(), c.message);
    // Both constraint errors must be catchable by their shared base type. get_error() gives an
    // exception to rethrow, while error() lets the same failure be inspected without throwing.
    EXPECT_THROW(std::rethrow_exception(unknown->get_error()), CapConstraintError);
  }
}

TEST(URIContexts, ErrorsCarryTheChildName) {
  auto u = std::dynamic_pointer_cast<const UnknownURI>(
      from_string("ro." + s(ssk()->to_string()), false, "photo.jpg"));
  ASSERT_TRUE(u);
  try {
    // Only the expected type is caught, so a different exception leaves the test body and fails
    // the test.
    std::rethrow_exception(u->get_error());
  } catch (const MustBeReadonlyError& e) {
    EXPECT_EQ(e.name(), "photo.jpg");
  }
}

TEST(URIContexts, ReadOnlyPrefixIsNotPrinted) {
  // An accepted capability drops the prefix, since the parsed kind already says what it allows. An
  // UnknownURI keeps it, as its text is the only record of the restriction.
  URIPtr u = from_string("ro." + s(ssk_ro()->to_string()));
  EXPECT_EQ(s(u->to_string()), s(ssk_ro()->to_string()));
}

TEST(URIContexts, HasUriPrefix) {
  // Only the start of the text is examined, so whatever follows "URI:" need not be a capability
  // that parses.
  EXPECT_TRUE(has_uri_prefix("URI:anything"));
  EXPECT_TRUE(has_uri_prefix("ro.URI:x"));
  EXPECT_TRUE(has_uri_prefix("imm.URI:x"));
  EXPECT_TRUE(has_uri_prefix(BytesView(std::string_view("URI:"))));
  // At most one context prefix is skipped, in line with from_string(), and "URI:" must follow
  // directly and in capitals.
  EXPECT_FALSE(has_uri_prefix("ro.imm.URI:x"));
  EXPECT_FALSE(has_uri_prefix("alias:URI:x"));
  EXPECT_FALSE(has_uri_prefix("uri:x"));
  EXPECT_FALSE(has_uri_prefix(""));
}

TEST(URIContexts, FromStringDirnodeRefusesOtherKinds) {
  EXPECT_EQ(from_string_dirnode(LiteralDirectoryURI(literal()).to_string())->class_name(),
            "LiteralDirectoryURI");
  EXPECT_THROW(from_string_dirnode(ssk()->to_string()), AssertionError);
  EXPECT_THROW(from_string_dirnode("URI:NEW:x"), AssertionError);
  // The "ro." prefix turns the writeable directory into an UnknownURI, which is not a directory
  // node, so the call throws even though the string names a directory.
  EXPECT_THROW(from_string_dirnode("ro." + s(DirectoryURI(ssk()).to_string())), AssertionError);
}

TEST(URIContexts, WrapDirnodeCap) {
  // The kind of the file decides the kind of the directory, so access is neither gained nor lost
  // by wrapping.
  const std::vector<std::pair<URIPtr, const char*>> cases = {
      {ssk(), "DirectoryURI"},          {ssk_ro(), "ReadonlyDirectoryURI"},
      {chk(), "ImmutableDirectoryURI"}, {literal(), "LiteralDirectoryURI"},
      {mdmf(), "MDMFDirectoryURI"},     {mdmf_ro(), "ReadonlyMDMFDirectoryURI"},
  };
  for (const auto& [file, dir_cls] : cases) {
    auto dir = wrap_dirnode_cap(file);
    EXPECT_EQ(dir->class_name(), dir_cls);
    // Wrapping must leave the file capability unchanged, so that unwrapping gives back an equal
    // one.
    EXPECT_TRUE(*dir->get_filenode_cap() == *file);
  }
  try {
    wrap_dirnode_cap(ssk_verifier());
    FAIL();
  } catch (const AssertionError& e) {
    // The message names the class and leaves out the capability text.
    EXPECT_EQ(e.message(), "cannot interpret as a directory cap: SSKVerifierURI");
  }
  EXPECT_THROW(wrap_dirnode_cap(from_string("URI:NEW:x")), AssertionError);
}

// --- malformed strings ----------------------------------------------------------------------

TEST(URIMalformed, BecomeUnknownNeverThrow) {
  const std::string key = k32(KEY);
  const std::string hash = k32(HASH);
  const std::string chk_s = "URI:CHK:" + key + ":" + hash + ":3:10:123456";
  const std::string ssk_s = "URI:SSK:" + key + ":" + hash;
  std::string spare_bit_key = key;
  // 26 base32 characters hold 130 bits and the key needs 128, so the last character has two spare
  // bits. Accepting a set one would give a single key several spellings.
  spare_bit_key.back() = 'b';  // 26 characters with a spare bit set
  std::string upper_key = key;
  // The first byte of KEY is 1, so its top five bits are zero and the first character is already
  // 'a'. Only the case changes here, which shows that capitals are refused.
  upper_key[0] = 'A';
  // BAD marks a known prefix with a body that does not parse, which leaves a BadURIError. NONE
  // marks text whose kind is not known at all, which leaves no error.
  const bool BAD = true, NONE = false;

  // Most rows change one thing in a valid string: a key of 25 or 27 characters, a sign, a blank, a
  // missing number, or a size one above the largest 64-bit value. Trailing text is refused for
  // URI:CHK and URI:SSK, though some other kinds accept it, as the next test shows.
  const std::vector<std::pair<std::string, bool>> cases = {
      {chk_s + ":extra", BAD},
      {chk_s + "x", BAD},
      {"URI:CHK:" + spare_bit_key + ":" + hash + ":3:10:123456", BAD},
      {"URI:CHK:" + upper_key + ":" + hash + ":3:10:123456", BAD},
      {"URI:CHK:" + key.substr(1) + ":" + hash + ":3:10:123456", BAD},
      {"URI:CHK:" + key + "a:" + hash + ":3:10:123456", BAD},
      {"URI:CHK:" + key + ":" + hash + ":+3:10:123456", BAD},
      {"URI:CHK:" + key + ":" + hash + ":3:-10:123456", BAD},
      {"URI:CHK:" + key + ":" + hash + ":3::123456", BAD},
      {"URI:CHK:" + key + ":" + hash + ":3:10:", BAD},
      {"URI:CHK:" + key + ":" + hash + ":3:10: 1", BAD},
      {"URI:CHK:" + key + ":" + hash + ":3:10:18446744073709551616", BAD},  // 2^64
      {"URI:CHK:" + key + ":" + hash + ":3:10", BAD},
      {"URI:CHK:", BAD},
      {"URI:CHK-Verifier:" + key + ":" + hash + ":3:10", BAD},
      {"URI:LIT:a", BAD},
      {"URI:LIT:ab", BAD},  // spare bits set
      {"URI:LIT:MZXW6", BAD},
      {ssk_s + ":", BAD},
      {ssk_s + ":extra", BAD},
      {ssk_s.substr(0, ssk_s.size() - 1), BAD},
      {"URI:SSK:" + key + hash, BAD},
      {"URI:MDMF:" + key + ":" + hash + "x", BAD},
      {"URI:DIR2:" + key + ":" + hash + ":", BAD},
      {"URI:DIR2-CHK:" + key + ":" + hash + ":3:10:123456:x", BAD},
      {"URI:DIR2-LIT:1", BAD},
      {std::string("URI:CHK:") + '\0' + key, BAD},
      {"URI:NEW:" + key, NONE},
      {"URI:", NONE},
      {"URI", NONE},
      {"", NONE},
      {"uri:chk:" + key, NONE},
      {"ro.", NONE},
      {"imm.", NONE},
      {"\xff\xfe garbage", NONE},
  };
  for (const auto& [input, bad] : cases) {
    SCOPED_TRACE(input);
    for (bool deep : {false, true}) {
      URIPtr u;
      ASSERT_NO_THROW(u = from_string(input, deep));
      auto unknown = std::dynamic_pointer_cast<const UnknownURI>(u);
      ASSERT_TRUE(unknown) << u->class_name();
      // The input must survive exactly, even with a zero byte or invalid UTF-8 in it, so that a
      // capability this code cannot read can still be passed on.
      EXPECT_EQ(s(u->to_string()), input);
      // Nothing can be derived from text that was not understood, so each of these gives null or
      // an empty optional and does not throw.
      EXPECT_FALSE(u->get_readonly());
      EXPECT_FALSE(u->get_verify_cap());
      EXPECT_FALSE(u->get_storage_index());
      // A deep-immutable context refuses write kinds before looking at them.
      if (deep) continue;
      if (bad) {
        ASSERT_TRUE(unknown->error());
        EXPECT_EQ(unknown->error()->type_name(), "orvanta.uri.BadURIError");
        EXPECT_THAT(unknown->error()->message(), Not(HasSubstr(key)));
      } else {
        EXPECT_FALSE(unknown->get_error());
      }
    }
  }
}

TEST(URIMalformed, AcceptedTrailersAreNotPrinted) {
  const std::string key = k32(KEY);
  const std::string hash = k32(HASH);
  const std::string mutable_tail = key + ":" + hash;
  const std::string chk_tail = key + ":" + hash + ":3:10:123456";
  // The kinds differ in what they tolerate. MDMF forms take extra text only after a colon, so ":x"
  // passes while a bare "x" is refused in the test above. CHK verifiers accept whatever follows
  // the last number, with or without a colon.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"URI:MDMF:" + mutable_tail + ":3:131073", "URI:MDMF:" + mutable_tail},
      {"URI:MDMF:" + mutable_tail + ":", "URI:MDMF:" + mutable_tail},
      {"URI:MDMF-RO:" + mutable_tail + ":x:y", "URI:MDMF-RO:" + mutable_tail},
      {"URI:MDMF-Verifier:" + mutable_tail + ":x", "URI:MDMF-Verifier:" + mutable_tail},
      {"URI:DIR2-MDMF:" + mutable_tail + ":1:2", "URI:DIR2-MDMF:" + mutable_tail},
      {"URI:CHK-Verifier:" + chk_tail + "garbage", "URI:CHK-Verifier:" + chk_tail},
      {"URI:CHK-Verifier:" + chk_tail + ":more", "URI:CHK-Verifier:" + chk_tail},
      {"URI:DIR2-CHK-Verifier:" + chk_tail + "!", "URI:DIR2-CHK-Verifier:" + chk_tail},
      // Leading zeros parse; the printed form has none.
      {"URI:CHK:" + key + ":" + hash + ":03:010:0123456", "URI:CHK:" + chk_tail},
  };
  for (const auto& [input, printed] : cases) {
    SCOPED_TRACE(input);
    URIPtr u = from_string(input);
    ASSERT_NE(u->class_name(), "UnknownURI");
    // Dropping the trailer means that several accepted inputs share one printed form, so the
    // output may be shorter than the input.
    EXPECT_EQ(s(u->to_string()), printed);
  }
}

// --- extension block -----------------------------------------------------------------------

TEST(URIExtension, PackSortsKeysAndFramesValues) {
  ExtensionMap m = {{"b", Bytes("2")}, {"a", Bytes("one")}, {"c", uint64_t(5)}};
  // Each entry is the key, a colon, the value's length in decimal, a colon, the value and a comma.
  // The number 5 is written as text first, so its length is 1.
  EXPECT_EQ(s(pack_extension(m)), "a:3:one,b:1:2,c:1:5,");
  EXPECT_EQ(s(pack_extension({{"codec_name", Bytes("crs")}})), "codec_name:3:crs,");
  EXPECT_EQ(s(pack_extension({})), "");
  // Letters, hyphens and underscores are allowed in a key, and an empty value is still framed,
  // with length 0.
  EXPECT_EQ(s(pack_extension({{"Odd-key_", Bytes()}})), "Odd-key_:0:,");
}

TEST(URIExtension, PackRefusesBadKeys) {
  // A colon must be refused because the reader ends a key at the first one, so "k:" would come
  // back as "k" followed by a broken length. Digits, blanks, an empty key and non-ASCII letters
  // are refused as well.
  for (const char* key : {"key1", "a key", "", "k:", "caf\xc3\xa9"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(pack_extension({{key, Bytes("x")}}), AssertionError);
  }
}

TEST(URIExtension, RoundTripConvertsOnlyTheNumberFields) {
  // The packed form does not record whether a value was a number, so the reader decides by the
  // key's name. The blob holds a colon, a comma and a zero byte to show that the length alone
  // marks where a value ends.
  ExtensionMap m = {
      {"size", uint64_t(1234567890123)},
      {"segment_size", uint64_t(131072)},
      {"num_segments", uint64_t(0)},
      {"needed_shares", uint64_t(3)},
      {"total_shares", uint64_t(10)},
      {"codec_name", Bytes("crs")},
      {"tail_codec_params", Bytes("12-3-10")},
      {"crypttext_hash", HASH},
      {"blob", Bytes(std::string("a:b,\0c", 6))},
  };
  Bytes packed = pack_extension(m);
  // The comparison covers the type held as well as the value, so a size that came back as bytes
  // would fail here.
  EXPECT_EQ(unpack_extension(packed), m);
  // A number-like value under another key stays bytes.
  ExtensionMap other = unpack_extension(Bytes("count:2:42,"));
  EXPECT_EQ(other.at("count"), ExtensionValue(Bytes("42")));
  // A block of no bytes is a valid map with no entries, matching what packing an empty map
  // produces.
  EXPECT_TRUE(unpack_extension(Bytes()).empty());
}

TEST(URIExtension, LaterDuplicateWinsAndOrderIsNotChecked) {
  // Entries are stored as they are read, so "z" is first "a" and is then overwritten with "c".
  // Packing writes sorted keys, but the reader does not rely on that.
  ExtensionMap m = unpack_extension(Bytes("z:1:a,a:1:b,z:1:c,"));
  EXPECT_EQ(m.at("z"), ExtensionValue(Bytes("c")));
  EXPECT_EQ(m.at("a"), ExtensionValue(Bytes("b")));
  EXPECT_EQ(m.size(), 2u);
}

TEST(URIExtension, FramingFaults) {
  // VALUE stands for text that cannot be understood, such as a missing colon or a length that is
  // not decimal, and gives a ValueError. ASSERTION stands for a readable length that the data does
  // not match, and gives an AssertionError.
  enum Kind { VALUE, ASSERTION };
  // In "key:5:abc," only 4 bytes follow the length, which is too few for 5. The 23-digit length is
  // a proper number, so it counts as too long for the data and not as unreadable, while 2^64 as
  // the value of a number field is a ValueError.
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"size", VALUE},                                // no colon after the key
      {"key:", VALUE},                                // no length
      {"key:3", VALUE},                               // no colon after the length
      {"key:x:abc,", VALUE},                          // length not a number
      {"key:-3:abc,", VALUE},                         // signed length
      {"key: 3:abc,", VALUE},                         // blank in the length
      {"key:99999999999999999999999:a,", ASSERTION},  // a length no data can meet
      {"key:5:abc,", ASSERTION},                      // value shorter than its length
      {"key:3:abcd", ASSERTION},                      // no comma after the value
      {"key:3:abc", ASSERTION},                       // ends before the comma
      {"a:1:x,key:3:ab", ASSERTION},                  // a later entry is short
      {"size:2:1x,", VALUE},                          // a number field that is not decimal
      {"size:0:,", VALUE},
      {"needed_shares:2:+3,", VALUE},
      {"size:20:18446744073709551616,", VALUE},  // 2^64
      {"\xff:1:a,", VALUE},                      // key is not UTF-8
  };
  for (const auto& [input, kind] : cases) {
    // Some inputs hold bytes that are not valid text, so the trace shows an escaped form.
    SCOPED_TRACE(repr(input));
    Bytes block(input);
    if (kind == VALUE)
      EXPECT_THROW(unpack_extension(block), ValueError);
    else
      EXPECT_THROW(unpack_extension(block), AssertionError);
  }
}

TEST(URIExtension, ReadableFormAddsTheBlockHash) {
  Bytes packed = pack_extension(
      {{"size", uint64_t(7)}, {"codec_name", Bytes("crs")}, {"crypttext_root_hash", HASH}});
  auto r = unpack_extension_readable(packed);
  // The hash is taken over the whole packed block, so it depends on the exact bytes and cannot be
  // computed from a single field.
  EXPECT_EQ(std::get<std::string>(r.at("UEB_hash")), k32(util::uri_extension_hash(packed)));
  // Hash fields come back as base32 text, while codec_name stays bytes and size stays a number.
  // std::get throws if the value holds another type, so these lines check the type too.
  EXPECT_EQ(std::get<std::string>(r.at("crypttext_root_hash")), k32(HASH));
  EXPECT_EQ(std::get<Bytes>(r.at("codec_name")), Bytes("crs"));
  EXPECT_EQ(std::get<uint64_t>(r.at("size")), 7u);
  // Three packed fields plus the added hash entry.
  EXPECT_EQ(r.size(), 4u);
}

}  // namespace
}  // namespace orvanta
