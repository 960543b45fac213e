// The request and answer schemas of the HTTP storage protocol that its
// server and client use, checked on bodies that went through the codec the
// way the server and client see them (decoded as views into the body).
#include "orvanta/storage/http_protocol.h"

#include <gtest/gtest.h>

#include "orvanta/storage/server.h"
#include "platform/cbor/codec.h"

namespace orvanta::storage::http {
namespace {

namespace cbor = platform::cbor;
using cbor::Array;
using cbor::Map;
using cbor::Value;
using platform::cddl::Schema;
using platform::cddl::ValidationError;
using namespace platform::literals;

// One body and the verdict expected for it. The schema is held by reference, which works because
// schemas() returns an object that lives until the program ends.
struct Case {
  const Schema& schema;
  Value body;
  std::string error;  // empty: accepted
};

// Sends each body through encode and decode before checking it, so a case covers what the schema
// sees after the codec and not the Value as built. The expectations are non-fatal, so one failing
// case doesn't hide those after it.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the failing case by its body; the cut at 300 characters keeps bodies with hundreds of
    // shares or vectors from flooding the output.
    SCOPED_TRACE(cbor::diagnostic(c.body).substr(0, 300));
    // The decoded value holds views into this buffer, so the buffer has to stay alive until the
    // check is done.
    auto encoded = std::make_shared<const Bytes>(cbor::encode(c.body));
    Value decoded = cbor::decode(encoded, encoded->view());
    try {
      c.schema.check(decoded);
      // Reached only if check() didn't throw, so a case that expected an error fails here with its
      // message shown against the empty string.
      EXPECT_EQ(c.error, "");
    } catch (const ValidationError& e) {
      // The whole message is compared, path included; a body that should have been accepted fails
      // here too, since its expected text is empty.
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// The plain array 0, 1, ..., n-1 without a tag. Besides feeding share_set it serves as a wrong
// body where a tagged set or an array of maps is due.
Value range(uint64_t n) {
  Array a;
  for (uint64_t i = 0; i < n; ++i) a.push_back(i);
  return Value::array(std::move(a));
}

// Takes a count, not a list of numbers: share_set(3) is tag 258 around [0, 1, 2], and share_set(0)
// is an empty set.
Value share_set(uint64_t n) { return Value::tag(cbor::kSetTag, range(n)); }

// The specimen is a Value rather than Bytes so that a case can pass text and provoke the type
// error.
Value test_vector(Value specimen) {
  return Value::map({{"offset", 0}, {"size", 3}, {"specimen", std::move(specimen)}});
}

Value write_vector(Value data) { return Value::map({{"offset", 10}, {"data", std::move(data)}}); }

// The empty default read vector is valid, as the schema asks for 0 to 30 entries, so cases about
// shares can leave it out.
Value read_test_write(Value shares, Value read_vector = Value::array()) {
  return Value::map({{"test-write-vectors", std::move(shares)}, {"read-vector", read_vector}});
}

// Share 3 of a read-test-write request, with `tests`, `writes` and `new_length`.
Value share_3(Value tests, Value writes, Value new_length = nullptr) {
  // The key is the integer 3, which the schema matches as a share_number; the text "3" is a
  // different key and is refused. The default new_length is CBOR null, a present key with a null
  // value, which is not the same as leaving the key out.
  return Value::map(
      {{3, Value::map({{"test", tests}, {"write", writes}, {"new-length", new_length}})}});
}

// Covers both sides of the limits: 256 shares pass and 257 don't, 255 is a share number and 256
// isn't. The set of 257 also contains the number 256, yet the expected message speaks of the
// count. A negative size has its own CBOR type, hence "got nint" and not a range error.
TEST(StorageSchemas, AllocateBuckets) {
  const Schemas& s = schemas();
  run({
      {s.allocate_buckets, Value::map({{"share-numbers", share_set(3)}, {"allocated-size", 1000}}),
       ""},
      {s.allocate_buckets, Value::map({{"share-numbers", share_set(256)}, {"allocated-size", 0}}),
       ""},
      {s.allocate_buckets, Value::map({{"share-numbers", share_set(257)}, {"allocated-size", 1}}),
       "at .share-numbers: array has 257 items, expected at most 256"},
      {s.allocate_buckets, Value::map({{"share-numbers", range(3)}, {"allocated-size", 1}}),
       "at .share-numbers: expected tag 258, got array"},
      {s.allocate_buckets, Value::map({{"share-numbers", share_set(3)}}),
       "at top level: missing key 'allocated-size'"},
      {s.allocate_buckets, Value::map({{"share-numbers", share_set(1)}, {"allocated-size", -1}}),
       "at .allocated-size: expected uint, got nint"},
      {s.allocate_buckets,
       Value::map({{"share-numbers", Value::set({0, "1"})}, {"allocated-size", 1}}),
       "at .share-numbers[1]: expected 0..255, got text"},
      {s.allocate_buckets,
       Value::map({{"share-numbers", Value::set({255, 256})}, {"allocated-size", 1}}),
       "at .share-numbers[1]: expected 0..255, got 256"},
  });
}

// Tries the two ends of 1..32765 and the first length beyond each, 0 and 32766. The last case has
// a fitting length but the wrong string type.
TEST(StorageSchemas, AdviseCorrupt) {
  const Schemas& s = schemas();
  run({
      {s.advise_corrupt_share, Value::map({{"reason", "bad hash"}}), ""},
      {s.advise_corrupt_share, Value::map({{"reason", std::string(32765, 'x')}}), ""},
      {s.advise_corrupt_share, Value::map({{"reason", std::string(32766, 'x')}}),
       "at .reason: size 32766 bytes, expected 1..32765"},
      {s.advise_corrupt_share, Value::map({{"reason", ""}}),
       "at .reason: size 0 bytes, expected 1..32765"},
      {s.advise_corrupt_share, Value::map({{"reason", "bad"_b}}),
       "at .reason: expected text, got bytes"},
  });
}

TEST(StorageSchemas, ReadTestWrite) {
  const Schemas& s = schemas();
  Array thirty, thirty_one, writes;
  for (int i = 0; i < 30; ++i) thirty.push_back(test_vector("abc"_b));
  // A copy, so the extra vector leaves the accepted list at its limit of 30.
  thirty_one = thirty;
  thirty_one.push_back(test_vector("abc"_b));
  // A hundred writes show that the write list, unlike the test list, isn't capped at 30.
  for (int i = 0; i < 100; ++i) writes.push_back(write_vector(Bytes(100, 'd')));
  Map all_shares;
  for (int i = 0; i < 256; ++i)
    all_shares.emplace_back(
        i, Value::map({{"test", Value::array()}, {"write", Value::array()}, {"new-length", 5}}));
  Map too_many_shares = all_shares;
  // The 257th entry breaks both the count and the key range. share_256 below breaks the range
  // alone, with a single entry, and expects the same message.
  too_many_shares.emplace_back(256, all_shares[0].second);
  Map share_256;
  share_256.emplace_back(256, all_shares[0].second);
  Value read_vector = Value::array({Value::map({{"offset", 0}, {"size", 10}})});

  // Map keys that don't match share_number, be it "3" or 256, are reported as unexpected keys of
  // the enclosing map, while wrong values are reported with their full path, such as
  // [3].write[2].data.
  run({
      {s.mutable_read_test_write,
       read_test_write(share_3(Value::array(thirty), Value::array(writes)), read_vector), ""},
      {s.mutable_read_test_write, read_test_write(Value::map()), ""},
      {s.mutable_read_test_write, read_test_write(Value::map(all_shares)), ""},
      {s.mutable_read_test_write, read_test_write(share_3(Value::array(), Value::array(), 4096)),
       ""},
      {s.mutable_read_test_write,
       read_test_write(share_3(Value::array(thirty_one), Value::array())),
       "at .test-write-vectors[3].test: array has 31 items, expected at most 30"},
      {s.mutable_read_test_write,
       read_test_write(share_3(Value::array({test_vector("abc")}), Value::array())),
       "at .test-write-vectors[3].test[0].specimen: expected bytes, got text"},
      {s.mutable_read_test_write,
       read_test_write(
           share_3(Value::array(),
                   Value::array({write_vector("x"_b), write_vector("x"_b), write_vector("x")}))),
       "at .test-write-vectors[3].write[2].data: expected bytes, got text"},
      {s.mutable_read_test_write, read_test_write(share_3(Value::array(), Value::array(), "0")),
       "at .test-write-vectors[3].new-length: expected uint or null, got text"},
      {s.mutable_read_test_write,
       read_test_write(Value::map({{"3", Value::map({{"test", Value::array()},
                                                     {"write", Value::array()},
                                                     {"new-length", nullptr}})}})),
       "at .test-write-vectors: unexpected key '3'"},
      {s.mutable_read_test_write, read_test_write(Value::map(too_many_shares)),
       "at .test-write-vectors: unexpected key 256"},
      {s.mutable_read_test_write, read_test_write(Value::map(share_256)),
       "at .test-write-vectors: unexpected key 256"},
      {s.mutable_read_test_write,
       read_test_write(
           Value::map({{3, Value::map({{"test", Value::array()}, {"write", Value::array()}})}})),
       "at .test-write-vectors[3]: missing key 'new-length'"},
      {s.mutable_read_test_write, Value::map({{"test-write-vectors", Value::map()}}),
       "at top level: missing key 'read-vector'"},
      {s.mutable_read_test_write,
       read_test_write(Value::map(), Value::array({Value::map({{"offset", 0}})})),
       "at .read-vector[0]: missing key 'size'"},
      {s.mutable_read_test_write, read_test_write(Value::map(), range(2)),
       "at .read-vector[0]: expected map, got uint"},
  });
}

TEST(StorageSchemas, Version) {
  const Schemas& s = schemas();
  // Tag 2 marks a big number in big-endian bytes: 1 followed by eight zero bytes is 256^8 = 2^64,
  // one more than a plain CBOR uint can hold.
  Value two_to_the_64 = Value::tag(2, "\x01\x00\x00\x00\x00\x00\x00\x00\x00"_b);
  const Bytes v1(STORAGE_PROTOCOL_V1);
  // The path prefix shared by errors inside the protocol's map; byte string keys appear in it as
  // b'...' within brackets.
  const std::string at = "at [b'" + std::string(STORAGE_PROTOCOL_V1) + "']";
  // Supplies a valid application-version, so that the cases using it differ only in the inner map.
  auto version = [&](Value protocol) {
    return Value::map({{v1, std::move(protocol)}, {"application-version"_b, "quarn/1.0"_b}});
  };
  // The inner map is closed, so an additional key is an error even when the three required ones
  // are present. Keys of the right spelling but of text type count as unexpected too, because the
  // schema names byte strings.
  run({
      {s.get_version_answer,
       version(Value::map({{"maximum-immutable-share-size"_b, two_to_the_64},
                           {"maximum-mutable-share-size"_b, uint64_t{69105000000000000}},
                           {"available-space"_b, two_to_the_64}})),
       ""},
      {s.get_version_answer,
       version(Value::map({{"maximum-immutable-share-size"_b, 1},
                           {"maximum-mutable-share-size"_b, 2},
                           {"available-space"_b, 3},
                           {"fills-holes-with-zero-bytes"_b, true}})),
       at + ": unexpected key b'fills-holes-with-zero-bytes'"},
      {s.get_version_answer,
       version(Value::map({{"maximum-immutable-share-size", 1},
                           {"maximum-mutable-share-size", 2},
                           {"available-space", 3}})),
       at + ": unexpected key 'maximum-immutable-share-size'"},
      {s.get_version_answer,
       version(Value::map({{"maximum-immutable-share-size"_b, 1},
                           {"maximum-mutable-share-size"_b, 2},
                           {"available-space"_b, -3}})),
       at + "[b'available-space']: expected uint or tag 2, got nint"},
      {s.get_version_answer, Value::map({{"application-version"_b, "quarn/1.0"_b}}),
       "at top level: missing key b'" + std::string(STORAGE_PROTOCOL_V1) + "'"},
  });
}

// Answer schemas take share numbers as plain uint instead of 0..255, so the set of 257 fails for
// its length alone. Empty lists and sets are accepted, also for a single share's data, but success
// has to be a real bool: 1 is refused.
TEST(StorageSchemas, Answers) {
  const Schemas& s = schemas();
  Value required = Value::array({Value::map({{"begin", 0}, {"end", 10}})});
  run({
      {s.allocate_buckets_answer,
       Value::map({{"already-have", share_set(2)}, {"allocated", share_set(0)}}), ""},
      {s.allocate_buckets_answer,
       Value::map({{"already-have", share_set(2)}, {"allocated", range(1)}}),
       "at .allocated: expected tag 258, got array"},
      {s.immutable_write_answer, Value::map({{"required", required}}), ""},
      {s.immutable_write_answer, Value::map({{"required", Value::array()}}), ""},
      {s.immutable_write_answer,
       Value::map({{"required", Value::array({Value::map({{"begin", 0}, {"end", "10"}})})}}),
       "at .required[0].end: expected uint, got text"},
      {s.list_shares_answer, share_set(10), ""},
      {s.list_shares_answer, share_set(257),
       "at top level: array has 257 items, expected at most 256"},
      {s.read_test_write_answer,
       Value::map({{"success", true},
                   {"data", Value::map({{0, Value::array({"abc"_b})}, {7, Value::array()}})}}),
       ""},
      {s.read_test_write_answer, Value::map({{"success", 1}, {"data", Value::map()}}),
       "at .success: expected bool, got uint"},
      {s.read_test_write_answer,
       Value::map({{"success", false}, {"data", Value::map({{0, Value::array({"abc"})}})}}),
       "at .data[0][0]: expected bytes, got text"},
  });
}

}  // namespace
}  // namespace orvanta::storage::http
