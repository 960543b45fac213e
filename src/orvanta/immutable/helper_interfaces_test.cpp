/*
 * Checks the wire form of the helper's results record, and the argument check of upload_chk,
 * without any network. One filled record is turned into a Value; the tests read it straight back,
 * or first replace a single field in the copyable's state, so that a refusal can be traced to that
 * field. The last test asks the remote interface itself to judge the arguments.
 */
#include "orvanta/immutable/helper_interfaces.h"

#include <gtest/gtest.h>

#include "platform/rpc/schema.h"

namespace orvanta::immutable {
namespace {

using platform::rpc::Copyable;
using platform::rpc::Value;

// Fills every field except uri, which a helper never sets. The two maps tell the same relation
// from both sides: server-b stands only under share 3, so its own entry holds just 3.
HelperUploadResults full_record() {
  HelperUploadResults r;
  r.timings = {{"cumulative_fetch", 0.25}, {"total", 1.5}};
  r.sharemap = {{ShareNum(0), {Bytes("server-a"_b)}},
                {ShareNum(3), {Bytes("server-a"_b), Bytes("server-b"_b)}}};
  r.servermap = {{Bytes("server-a"_b), {ShareNum(0), ShareNum(3)}},
                 {Bytes("server-b"_b), {ShareNum(3)}}};
  r.file_size = 1000;
  r.ciphertext_fetched = 600;
  r.preexisting_shares = 1;
  r.pushed_shares = 9;
  r.uri_extension_hash = Bytes(std::string(32, 'h'));
  r.uri_extension_data = ExtensionMap{{"size", uint64_t{1000}}, {"codec_name", Bytes("crs"_b)}};
  r.verifycapstr = Bytes("URI:CHK-Verifier:x:y:3:10:1000"_b);
  return r;
}

TEST(HelperUploadResultsTest, TravelsByValueUnchanged) {
  for (const HelperUploadResults& r : {HelperUploadResults{}, full_record()}) {
    Value v = r.to_value();
    ASSERT_TRUE(v.is_copyable());
    EXPECT_EQ(v.as_copyable().type_name, HELPER_UPLOAD_RESULTS_TYPE);
    EXPECT_EQ(HelperUploadResults::from_value(v), r);
  }
  // Unset values are none on the wire, not missing.
  Value empty = HelperUploadResults{}.to_value();
  // Asserted rather than expected, because the next line dereferences the pointer.
  ASSERT_NE(empty.as_copyable().get("uri"), nullptr);
  EXPECT_TRUE(empty.as_copyable().get("uri")->is_none());
}

TEST(HelperUploadResultsTest, OlderHelpersTextSharemapIsTakenAsEmpty) {
  Copyable c = full_record().to_value().as_copyable();
  for (auto& [name, value] : c.state)
    if (name == "sharemap") value = Value::dict({{Value(0), Value("[server-a]")}});
  HelperUploadResults r = HelperUploadResults::from_value(Value(c));
  EXPECT_TRUE(r.sharemap.empty());
  // Only the unreadable sharemap is dropped; the servermap beside it must survive.
  EXPECT_EQ(r.servermap, full_record().servermap);
}

TEST(HelperUploadResultsTest, MalformedRecordsAreRefused) {
  struct Case {
    const char* name;
    const char* field;
    Value value;
  };
  // 256 is one past the largest share number, and 2^40 is a sound wire integer that does not fit
  // the int of pushed_shares.
  const Case cases[] = {
      {"negative file size", "file_size", Value(-1)},
      {"text hash", "uri_extension_hash", Value("abc")},
      {"share number beyond 255", "servermap", Value::dict({{Value("s"_b), Value::set({256})}})},
      {"extension value a list", "uri_extension_data",
       Value::dict({{Value("k"), Value::list({})}})},
      {"pushed shares huge", "pushed_shares", Value(int64_t{1} << 40)},
      {"timings a list", "timings", Value::list({})},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one bad field never carries over into the next.
    Copyable record = full_record().to_value().as_copyable();
    for (auto& [name, value] : record.state)
      if (name == c.field) value = c.value;
    EXPECT_THROW(HelperUploadResults::from_value(Value(record)), ValueError) << c.name;
  }
  // First a copyable under another type name, then a value that is no copyable at all.
  EXPECT_THROW(HelperUploadResults::from_value(Value(Copyable{"other", {}})), ValueError);
  EXPECT_THROW(HelperUploadResults::from_value(Value(5)), ValueError);
}

TEST(HelperInterfacesTest, UploadChkTakesOnlyAWholeStorageIndex) {
  const platform::rpc::Method* m = RIHelper().find("upload_chk");
  ASSERT_NE(m, nullptr);
  EXPECT_NO_THROW(m->check_arguments({Value(Bytes(std::string(16, 'i')))}));
  for (size_t n : {0, 15, 17})
    EXPECT_THROW(m->check_arguments({Value(Bytes(std::string(n, 'i')))}), platform::Error) << n;
}

}  // namespace
}  // namespace orvanta::immutable
