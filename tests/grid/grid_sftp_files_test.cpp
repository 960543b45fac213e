// SFTP file handles on a grid of processes: a handle opened for writing on
// a stored immutable file and on a mutable file, written while the stored
// content is still downloading, commits at close; the new content is read
// back through a fresh node of the capability.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "grid/grid.h"
#include "grid/grid_client.h"
#include "grid/grid_suite.h"
#include "orvanta/client.h"
#include "orvanta/frontends/sftp_files.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/nodemaker.h"
#include "platform/testing/temp_dir.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
using frontends::FXF_READ;
using frontends::FXF_WRITE;
using frontends::GeneralSFTPFile;

constexpr int kNodes = 4;

Bytes stored_content() {
  Bytes b;
  while (b.size() < 200000) b += to_bytes("stored line " + std::to_string(b.size()) + "\n");
  return b;
}

class GridSFTPFiles : public GridSuite<GridSFTPFiles> {
 public:
  static GridOptions grid_options() {
    return {.storage_nodes = kNodes,
            .shares_happy = kNodes,
            .client_web = false,
            .start_client = false};
  }
};

// Opens `name` in `dir` for reading and writing, writes `patch` at
// `offset` at once, reads the whole file back through the handle and
// closes it; the bytes read.
asio::awaitable<Bytes> patch_and_close(Client& node, DirectoryNodePtr dir, std::string name,
                                       uint64_t offset, Bytes patch) {
  auto [child, metadata] = co_await dir->get_child_and_metadata(name);
  auto h = GeneralSFTPFile::make(to_bytes("/" + name), FXF_READ | FXF_WRITE, nullptr,
                                 node.convergence(), node.clock());
  h->open(dir, name, std::dynamic_pointer_cast<IFileNode>(child), metadata);
  co_await h->writeChunk(offset, patch);
  Bytes seen = co_await h->readChunk(0, 1 << 20);
  co_await h->close();
  co_return seen;
}

asio::awaitable<Bytes> read_child(Client& node, std::string dircap, std::string name) {
  auto dir = std::dynamic_pointer_cast<IDirectoryNode>(node.create_node_from_uri(to_bytes(dircap)));
  NodePtr child = co_await dir->get(name);
  co_return co_await std::dynamic_pointer_cast<IFileNode>(child)->download_best_version();
}

TEST_F(GridSFTPFiles, ImmutableReplacementAndMutableOverwriteAreCommittedAtClose) {
  const Bytes stored = stored_content();
  const Bytes patch = to_bytes("PATCHED BY SFTP");
  Bytes expected = stored;
  for (size_t i = 0; i < patch.size(); ++i) expected.set(1000 + i, patch[i]);

  const std::string dircap =
      client_->call<std::string>([&](Client& node) -> asio::awaitable<std::string> {
        DirectoryNodePtr dir = co_await node.nodemaker()->create_new_mutable_directory({}, 0);
        co_await dir->add_file("imm", std::make_shared<immutable::Data>(stored, std::nullopt));
        MutableFileNodePtr m = co_await node.nodemaker()->create_mutable_file(
            std::make_shared<mutable_::MutableData>(stored), 1);
        co_await dir->set_node("mut", m);
        co_return to_text(*dir->get_uri());
      });

  for (const char* name : {"imm", "mut"}) {
    SCOPED_TRACE(name);
    const Bytes seen = client_->call<Bytes>([&](Client& node) {
      auto dir =
          std::dynamic_pointer_cast<IDirectoryNode>(node.create_node_from_uri(to_bytes(dircap)));
      return patch_and_close(node, dir, name, 1000, patch);
    });
    EXPECT_TRUE(seen == expected);
    const Bytes back =
        client_->call<Bytes>([&](Client& node) { return read_child(node, dircap, name); });
    EXPECT_EQ(back.size(), expected.size());
    EXPECT_TRUE(back == expected);
  }
}

}  // namespace
}  // namespace orvanta::testing
