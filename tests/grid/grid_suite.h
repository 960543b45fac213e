// A gtest fixture whose suite shares one grid of processes, started before
// its first test and stopped after its last, and the client node loaded in
// the test's process from the grid's client directory.
//
//   class GridThing : public GridSuite<GridThing> {
//    protected:
//     static GridOptions grid_options() { return {.storage_nodes = 3, .client_web = false,
//                                                 .start_client = false}; }
//   };
//   TEST_F(GridThing, ...) { client_->upload(...); grid_->stop(grid_->storage(0)); }
//
// The root of the options is a temporary directory made here. With
// `kClientPerSuite` false the suite loads the client itself (load_client()
// in SetUp, say, after a change to its configuration).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "grid/grid.h"
#include "grid/grid_client.h"
#include "orvanta/uri.h"
#include "orvanta/util/base32.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::testing {

template <class Suite, class Base = ::testing::Test, bool kClientPerSuite = true>
class GridSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<platform::testing::TempDir>();
    GridOptions options = Suite::grid_options();
    options.root = tmp_->path();
    storage_nodes_ = options.storage_nodes;
    grid_ = std::make_unique<Grid>(std::move(options));
    grid_->start();
    if (kClientPerSuite) load_client();
  }
  static void TearDownTestSuite() {
    client_.reset();
    grid_.reset();
    tmp_.reset();
  }

  // (Re)loads the client node; returns once it sees every storage node.
  static void load_client() {
    client_.reset();
    client_ = std::make_unique<GridClient>(grid_->client().dir, storage_nodes_);
  }

  // Every share file of the file (or of a directory's backing file) on the
  // storage nodes' disks.
  static std::vector<std::filesystem::path> share_files(const std::string& cap) {
    const StorageIndex si = from_string(std::string_view(cap))->get_storage_index().value();
    std::vector<std::filesystem::path> out;
    for (int i = 0; i < storage_nodes_; ++i) {
      const std::filesystem::path dir =
          grid_->storage(i).dir / "storage" / "shares" / util::storage_index_to_dir(si.view());
      std::error_code ec;
      for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    }
    return out;
  }

  static inline std::unique_ptr<platform::testing::TempDir> tmp_;
  static inline std::unique_ptr<Grid> grid_;
  static inline std::unique_ptr<GridClient> client_;
  static inline int storage_nodes_ = 0;
};

}  // namespace orvanta::testing
