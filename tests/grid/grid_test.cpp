#include "grid/grid.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace orvanta::testing {
namespace {

TEST(Grid, StartsWaitsForServersRestartsANodeAndStopsEverything) {
  platform::testing::TempDir tmp;
  Grid grid({.root = tmp.path(), .storage_nodes = 2, .client_web = false});
  grid.start();
  for (const GridNode& n : grid.nodes()) {
    EXPECT_GT(n.pid, 0) << n.name;
    EXPECT_TRUE(std::filesystem::exists(n.dir / "running.process")) << n.name;
  }
  // A third server never comes.
  EXPECT_FALSE(wait_for_connected_servers(grid.client().dir, 3, 1.0));

  grid.stop(grid.storage(0));
  EXPECT_EQ(grid.storage(0).pid, -1);
  EXPECT_FALSE(std::filesystem::exists(grid.storage(0).dir / "running.process"));
  grid.start(grid.storage(0));
  grid.wait_for_servers(2);

  grid.stop();
  for (const GridNode& n : grid.nodes())
    EXPECT_FALSE(std::filesystem::exists(n.dir / "running.process")) << n.name;
}

}  // namespace
}  // namespace orvanta::testing
