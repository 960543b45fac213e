// Writes the share files that the debug command tests read, made the way
// the grid makes them: an immutable upload (its share kept as written, and
// laid out again with the 64-bit header) and a single- and a multi-segment
// mutable publish. Run from the source root when the formats change:
//
//   build/test/bin/orvanta_scripts_test --gtest_also_run_disabled_tests
//       --gtest_filter='DebugFixtures.*'
//
// then regenerate the golden dumps (see debug_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "orvanta/history.h"
#include "orvanta/immutable/layout.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/stats.h"
#include "orvanta/storage/immutable.h"
#include "orvanta/testing/mutable.h"
#include "orvanta/util/async_test_support.h"
#include "orvanta/util/base32.h"

namespace orvanta::scripts {
namespace {

namespace fs = std::filesystem;
// The path is relative, so the working directory must be the source root.
const fs::path kOut = "src/orvanta/scripts/testdata/debug";

struct UploadClient final : immutable::IUploaderClient {
  std::shared_ptr<IStorageBroker> broker;
  // Fixed bytes keep whatever the upload derives from these secrets the same from one run to the
  // next.
  SecretHolder secrets{Bytes(32, 'L'), Bytes(32, 'C')};
  ClientEncodingParameters get_encoding_parameters() const override {
    // With 1024-byte segments the 2500-byte upload below makes three segments, so the hash trees
    // in its share have more than one leaf. debug_test.cpp expects the resulting "2/3 2500" in its
    // catalog lines.
    return {.k = 2, .happy = 3, .n = 3, .max_segment_size = 1024};
  }
  std::shared_ptr<IStorageBroker> get_storage_broker() const override { return broker; }
  const SecretHolder& get_secret_holder() const override { return secrets; }
};

void copy_share(const std::string& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  // Without overwrite_existing a second run would fail on the fixture left by the first.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The same share with the 64-bit header and extension length.
void write_version_2(const std::string& v1_path, const fs::path& to) {
  storage::ShareFile v1(v1_path);
  Bytes data = v1.read_share_data(0, static_cast<int64_t>(v1.get_length()));
  // 68 bytes hold the longer, 64-bit header; the 32-bit one takes only the first 36 of them.
  immutable::ShareHeader h = immutable::parse_share_header(data.substr(0, 68));
  const auto& o = h.offsets;
  const uint64_t ueb_size = storage::get_u32(data, o.uri_extension);
  // The arguments are worked back from the gaps between the old offsets. A hash tree of 7 nodes
  // fills 224 bytes, and 224 / 32 / 2 + 1 gives 4 leaves; three segments are padded to the same
  // four, so the sizes agree. Share hash entries take 34 bytes each, so 102 bytes mean 3 entries.
  immutable::WriteBucketProxy_v2 sizing(
      nullptr, nullptr, o.plaintext_hash_tree - o.data, storage::get_u32(data, 4),
      (o.crypttext_hash_tree - o.plaintext_hash_tree) / 32 / 2 + 1,
      (o.uri_extension - o.share_hashes) / 34, ueb_size);
  Bytes v2 = sizing.header();
  // Everything between the header and the extension keeps its bytes and order; only its distance
  // from the start of the share changes.
  v2 += data.substr(o.data, o.uri_extension - o.data);
  // The extension length grows from 4 to 8 bytes, highest byte first. The next copy therefore
  // skips the old 4-byte length.
  for (int i = 7; i >= 0; --i) v2.push_back(static_cast<uint8_t>(ueb_size >> (8 * i)));
  v2 += data.substr(o.uri_extension + 4, ueb_size);
  // A mismatch returns from this helper here, before the previous fixture is removed.
  ASSERT_EQ(v2.size(), sizing.get_allocated_size());
  fs::create_directories(to.parent_path());
  fs::remove(to);
  storage::ShareFile f = storage::ShareFile::create(to.string(), v2.size());
  f.write_share_data(0, v2);
  // The leases lie outside the share data copied above, so they have to be carried over
  // separately.
  for (const auto& lease : v1.get_leases()) f.add_lease(lease);
}

// The DISABLED_ prefix keeps ordinary test runs from rewriting files in the source tree.
TEST(DebugFixtures, DISABLED_WriteShareFiles) {
  using util::testing::Loop;
  {
    orvanta::testing::TestGrid grid({.servers = 3, .start_time = 1700000000});
    Loop& l = grid.loop;
    UploadClient client;
    client.broker = grid.broker();
    auto stats = std::make_shared<StatsProvider>(l.clock);
    auto history = std::make_shared<History>(stats.get());
    auto uploader = std::make_shared<immutable::Uploader>(std::nullopt, stats, history, l.clock);
    // The uploader gets a plain pointer, so the client must outlive its use; being declared
    // earlier, it is destroyed later.
    uploader->set_client(&client);
    uploader->start_service();
    auto r = l.spawn(uploader->upload(std::make_shared<immutable::Data>(
        orvanta::testing::random_bytes(2500, 7), Bytes("fixture"))));
    // An io_context that has stopped returns from run() at once, so restart() has to come first.
    l.io.restart();
    l.io.run();
    ASSERT_TRUE(r->ok()) << r->text();
    auto cap = CHKFileURI::init_from_string((*r->value)->get_uri());
    const std::string si = to_text(util::si_b2a(cap->storage_index().view()));
    auto files = grid.share_files(0, cap->storage_index());
    ASSERT_FALSE(files.empty());
    const std::string& path = files.begin()->second;
    copy_share(path, kOut / si / "0");
    write_version_2(path, kOut / si / "1");
    util::write((kOut / "immutable.cap").string(), (*r->value)->get_uri());
  }
  orvanta::testing::TestGrid grid({.servers = 1, .start_time = 1700000000});
  // The segment sizes are multiples of k = 3: 1001 bytes fit one segment of 1002, giving blocks of
  // 334, while 2500 bytes need three segments of at most 999.
  const std::vector<std::pair<orvanta::testing::ShareSpec, char>> specs = {
      {{SDMF_VERSION, 3, 10, 1002, 1001, 4}, 's'}, {{MDMF_VERSION, 3, 10, 999, 2500, 2}, 'm'}};
  for (const auto& [spec, c] : specs) {
    // Sixteen equal letters give a fixed storage index, and debug_test.cpp spells its base32 form
    // in the fixture paths.
    const StorageIndex si(Bytes(16, static_cast<uint8_t>(c)));
    const ShareNum shnum(2);
    auto s = orvanta::testing::make_share(spec, shnum);
    auto p = orvanta::testing::write_params(spec, shnum, grid.server(0).get_storage_server(), si);
    std::unique_ptr<IMutableSlotWriter> w;
    // put_share is given the concrete writer, so the shares are filled before the pointer is
    // turned into the common interface.
    if (spec.version == SDMF_VERSION) {
      auto w0 = std::make_unique<mutable_::SDMFSlotWriteProxy>(std::move(p));
      orvanta::testing::put_share(*w0, s);
      w = std::move(w0);
    } else {
      auto w1 = std::make_unique<mutable_::MDMFSlotWriteProxy>(std::move(p));
      orvanta::testing::put_share(*w1, s);
      w = std::move(w1);
    }
    auto done = grid.loop.spawn(w->finish_publishing());
    ASSERT_TRUE(done->ok() && done->value->applied) << done->text();
    auto shares = grid.storage(0).get_shares(si);
    ASSERT_EQ(shares.size(), 1u);
    copy_share(shares[0].second, kOut / to_text(util::si_b2a(si.bytes())) / "2");
  }
}

}  // namespace
}  // namespace orvanta::scripts
