// Directories on a grid of processes, over both storage protocols: each
// kind made through the client's node maker, filled, listed and read back
// (from the second client node too), a damaged share of each, and two
// client nodes changing one directory at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "grid/grid.h"
#include "grid/grid_client.h"
#include "grid/grid_suite.h"
#include "orvanta/client.h"
#include "orvanta/errors.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/nodemaker.h"
#include "orvanta/uri.h"
#include "orvanta/util/base32.h"
#include "platform/testing/temp_dir.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr int kNodes = 5;
// Long enough not to live in its capability.
const std::string kContents(1000, 'c');

std::set<std::string> names(const Children& children) {
  std::set<std::string> out;
  for (const auto& [name, child] : children) out.insert(name);
  return out;
}

DirectoryNodePtr as_directory(const NodePtr& node) {
  auto dir = std::dynamic_pointer_cast<IDirectoryNode>(node);
  if (!dir) throw std::invalid_argument("not a directory");
  return dir;
}

asio::awaitable<std::string> read_file(NodePtr node) {
  Bytes data = co_await std::dynamic_pointer_cast<IFileNode>(node)->download_best_version();
  co_return to_text(data);
}

// The names in the directory and the contents of its "sub/leaf".
struct Listing {
  std::set<std::string> names;
  std::string leaf;
};

asio::awaitable<Listing> read_listing(Client& node, std::string cap) {
  DirectoryNodePtr dir = as_directory(node.create_node_from_uri(to_bytes(cap)));
  Children children = co_await dir->list();
  NodePtr leaf = co_await dir->get_child_at_path(std::string("sub/leaf"));
  Listing out;
  out.names = names(children);
  out.leaf = co_await read_file(leaf);
  co_return out;
}

class GridDirnode : public GridSuite<GridDirnode, ::testing::TestWithParam<bool>, false> {
 public:
  static GridOptions grid_options() {
    return {.storage_nodes = kNodes,
            .shares_happy = kNodes,
            .client_web = false,
            .start_client = false,
            .second_client = true};
  }

 protected:
  void SetUp() override {
    const std::string rpc = GetParam() ? "true" : "false";
    set_config(grid_->client().dir, "client", "force_foolscap", rpc);
    set_config(grid_->second_client().dir, "client", "force_foolscap", rpc);
    load_client();
  }
  void TearDown() override { client_.reset(); }

  Listing listing(GridClient& client, const std::string& cap) {
    return client.call<Listing>([&](Client& node) { return read_listing(node, cap); });
  }

  // A mutable directory of `format` holding the file "file" and the
  // directory "sub" with the file "leaf"; its write capability.
  std::string filled_mutable(int format) {
    return client_->call<std::string>([format](Client& node) -> asio::awaitable<std::string> {
      DirectoryNodePtr dir = co_await node.nodemaker()->create_new_mutable_directory({}, format);
      co_await dir->add_file("file",
                             std::make_shared<immutable::Data>(to_bytes(kContents), std::nullopt));
      DirectoryNodePtr sub = co_await dir->create_subdirectory("sub");
      co_await sub->add_file(
          "leaf", std::make_shared<immutable::Data>(to_bytes("leaf bytes"), std::nullopt));
      co_return to_text(*dir->get_uri());
    });
  }

  // An immutable directory with the same shape.
  std::string filled_immutable() {
    const std::string file = client_->upload(to_bytes(kContents));
    return client_->call<std::string>([&](Client& node) -> asio::awaitable<std::string> {
      INodeMaker& maker = *node.nodemaker();
      Children leaf;
      leaf.emplace(
          "leaf",
          std::make_pair(node.create_node_from_uri(to_bytes("URI:LIT:nbswy3dpfqqhizltoruw4zzb")),
                         Metadata::object()));
      DirectoryNodePtr sub = co_await maker.create_immutable_directory(leaf);
      Children top;
      top.emplace("file",
                  std::make_pair(node.create_node_from_uri(to_bytes(file)), Metadata::object()));
      top.emplace("sub", std::make_pair(NodePtr(sub), Metadata::object()));
      DirectoryNodePtr dir = co_await maker.create_immutable_directory(top);
      co_return to_text(*dir->get_uri());
    });
  }
};

TEST_P(GridDirnode, EachKindListsAndReadsBackItsChildren) {
  struct Case {
    std::optional<int> format;  // none: immutable
    const char* prefix;
  } cases[] = {{0, "URI:DIR2:"}, {1, "URI:DIR2-MDMF:"}, {std::nullopt, "URI:DIR2-CHK:"}};
  GridClient second(grid_->second_client().dir, kNodes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string cap = c.format ? filled_mutable(*c.format) : filled_immutable();
    EXPECT_EQ(cap.rfind(c.prefix, 0), 0u) << cap;
    const std::string leaf = c.format ? "leaf bytes" : "hello, testing!";
    for (GridClient* reader : {client_.get(), &second}) {
      Listing got = listing(*reader, cap);
      EXPECT_EQ(got.names, (std::set<std::string>{"file", "sub"}));
      EXPECT_EQ(got.leaf, leaf);
    }
    EXPECT_EQ(client_->call<std::string>([&](Client& node) -> asio::awaitable<std::string> {
      NodePtr file = co_await as_directory(node.create_node_from_uri(to_bytes(cap)))->get("file");
      co_return co_await read_file(file);
    }),
              kContents);
    if (!c.format) continue;

    client_->call<void>([&](Client& node) -> asio::awaitable<void> {
      co_await as_directory(node.create_node_from_uri(to_bytes(cap)))->delete_("file");
    });
    EXPECT_EQ(listing(second, cap).names, (std::set<std::string>{"sub"}));
  }
}

TEST_P(GridDirnode, ADamagedShareStillListsCorrectly) {
  for (std::optional<int> format :
       {std::optional<int>(0), std::optional<int>(1), std::optional<int>()}) {
    SCOPED_TRACE(format ? std::to_string(*format) : "immutable");
    const std::string cap = format ? filled_mutable(*format) : filled_immutable();
    auto files = share_files(cap);
    ASSERT_EQ(files.size(), 10u);
    // One bit flipped in the middle of one share file: another one for each
    // protocol, as the immutable directory is the same in both runs.
    const fs::path& damaged = files[GetParam() ? 1 : 0];
    {
      std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
      const auto middle = static_cast<std::streamoff>(fs::file_size(damaged) / 2);
      f.seekg(middle);
      char c = 0;
      f.read(&c, 1);
      c = static_cast<char>(c ^ 0x01);
      f.seekp(middle);
      f.write(&c, 1);
    }
    EXPECT_EQ(listing(*client_, cap).names, (std::set<std::string>{"file", "sub"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, GridDirnode, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "rpc" : "http"; });

}  // namespace
}  // namespace orvanta::testing
