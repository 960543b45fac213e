// One grid of storage processes and a client loaded in the test's process,
// for a gtest suite to share (SetUpTestSuite), with the share files of an
// uploaded file found on the storage nodes' disks, and storage nodes that
// stop answering.
//
//   static inline std::unique_ptr<SharedGrid> g;
//   static void SetUpTestSuite() { g = std::make_unique<SharedGrid>(5, 3, 4, 5); }
//   void TearDown() override { g->resume_all(); }
//   std::string cap = g->client().upload(data, /*convergent=*/false);
//   std::filesystem::path sh = g->share(cap, 2);   // storage/shares/<p>/<si>/2
//   g->pause(g->holder(cap, 2));                    // SIGSTOP until resume_all()
//
// Also the helpers storage_index_of and eventually; share surgery and
// offsets_of are orvanta_testing's (testing/grid.h, testing/immutable.h).
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "grid/grid.h"
#include "grid/grid_client.h"
#include "orvanta/immutable/layout.h"
#include "orvanta/storage/immutable.h"
#include "orvanta/testing/immutable.h"
#include "orvanta/uri.h"
#include "orvanta/util/base32.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::testing {

// The storage index of a file's capability.
inline Bytes storage_index_of(const std::string& cap) {
  return from_string(std::string_view(cap))->get_storage_index().value().bytes();
}

// Waits until `done()` holds, checking every 20 ms; false after `timeout`.
template <typename Pred>
bool eventually(Pred done, std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class SharedGrid {
 public:
  SharedGrid(int storage_nodes, int needed, int happy, int total)
      : grid_({.root = tmp_.path(),
               .storage_nodes = storage_nodes,
               .shares_needed = needed,
               .shares_happy = happy,
               .shares_total = total,
               .client_web = false,
               .start_client = false}),
        storage_nodes_(storage_nodes) {
    grid_.start();
    start_client();
  }
  ~SharedGrid() { resume_all(); }

  Grid& grid() { return grid_; }
  GridClient& client() { return *client_; }
  int storage_nodes() const { return storage_nodes_; }

  // Stops the in-process client and loads its directory again (after a
  // change to its configuration, say); returns once it sees every server.
  void start_client() {
    client_.reset();
    client_ = std::make_unique<GridClient>(grid_.client().dir, storage_nodes_);
  }

  // Sets `key` in the client's [client] section (none: removes it); the
  // client reads it at its next start_client().
  void set_client_config(const std::string& key, const std::optional<std::string>& value) {
    set_config(grid_.client().dir, "client", key, value);
  }

  // Where storage node `node` keeps the shares of the file.
  std::filesystem::path share_dir(size_t node, const std::string& cap) {
    return grid_.storage(node).dir / "storage" / "shares" /
           util::storage_index_to_dir(storage_index_of(cap).view());
  }

  // Every share file of the file on the grid, by share number.
  std::map<int, std::vector<std::filesystem::path>> shares(const std::string& cap) {
    std::map<int, std::vector<std::filesystem::path>> out;
    for (size_t i = 0; i < static_cast<size_t>(storage_nodes_); ++i) {
      std::filesystem::path dir = share_dir(i, cap);
      if (!std::filesystem::is_directory(dir)) continue;
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        out[std::stoi(entry.path().filename().string())].push_back(entry.path());
      }
    }
    return out;
  }

  // The storage node holding share `shnum` (the first, if several).
  size_t holder(const std::string& cap, int shnum) {
    for (size_t i = 0; i < static_cast<size_t>(storage_nodes_); ++i) {
      if (std::filesystem::exists(share_dir(i, cap) / std::to_string(shnum))) return i;
    }
    throw std::runtime_error("no storage node holds share " + std::to_string(shnum));
  }
  std::filesystem::path share(const std::string& cap, int shnum) {
    return share_dir(holder(cap, shnum), cap) / std::to_string(shnum);
  }

  // The storage node's process stops answering (SIGSTOP) until resume_all:
  // its connections stay open, its requests go unanswered.
  void pause(size_t node) {
    if (::kill(grid_.storage(node).pid, SIGSTOP) != 0) throw std::runtime_error("SIGSTOP failed");
    paused_.insert(node);
  }
  void resume_all() {
    for (size_t node : paused_) ::kill(grid_.storage(node).pid, SIGCONT);
    paused_.clear();
  }

 private:
  platform::testing::TempDir tmp_;
  Grid grid_;
  int storage_nodes_;
  std::unique_ptr<GridClient> client_;
  std::set<size_t> paused_;
};

}  // namespace orvanta::testing
