/*
 * Takes a grid of three storage processes through a client node loaded in the test's own process.
 * The grid makes the client's directory but starts no process there, because GridClient runs that
 * node itself and needs its pid file. The capability of the first, convergent upload is what the
 * later steps read, compare with and verify.
 */
#include "grid/grid_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "grid/grid.h"
#include "orvanta/interfaces.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::testing {
namespace {

Bytes pattern(size_t size) {
  Bytes out;
  // The i / 251 term keeps neighbouring 256-byte blocks apart: byte 0 is 0, byte 256 is 1, so a
  // read shifted by 256 bytes doesn't match.
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>((i * 7 + i / 251) & 0xff));
  return out;
}

TEST(GridClient, UploadsDownloadsAndChecksOnAGridOfProcesses) {
  platform::testing::TempDir tmp;
  Grid grid({.root = tmp.path(),
             .storage_nodes = 3,
             .shares_needed = 2,
             .shares_happy = 3,
             .shares_total = 4,
             .client_web = false,
             .start_client = false});
  grid.start();
  EXPECT_EQ(grid.client().pid, -1);
  GridClient client(grid.client().dir);
  EXPECT_EQ(client.connected_servers(), 3);

  const Bytes data = pattern(300000);
  std::string cap = client.upload(data);
  EXPECT_EQ(cap.rfind("URI:CHK:", 0), 0u) << cap;
  EXPECT_EQ(client.download(cap), data);
  EXPECT_EQ(client.download(cap, 131000, 5000), data.substr(131000, 5000));
  // The same bytes from a file give the same capability.
  std::filesystem::path file = tmp.path() / "file";
  std::ofstream(file, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
  EXPECT_EQ(client.upload_file(file), cap);
  EXPECT_NE(client.upload(data, /*convergent=*/false), cap);

  std::shared_ptr<ICheckResults> results = client.check(cap, /*verify=*/true);
  ASSERT_TRUE(results);
  EXPECT_TRUE(results->is_healthy());
  // All four shares count, though three servers hold them.
  EXPECT_EQ(results->get_share_counter_good(), 4);

  std::string lit = client.upload(to_bytes("tiny"));
  EXPECT_EQ(lit.rfind("URI:LIT:", 0), 0u);
  EXPECT_EQ(client.download(lit), to_bytes("tiny"));

  client.stop();
}

}  // namespace
}  // namespace orvanta::testing
