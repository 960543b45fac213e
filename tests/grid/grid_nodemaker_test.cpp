// The client's node maker on a grid of storage processes: access.blacklist
// edited beside the running client, and [client]mutable.format choosing the
// kind of new mutable files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "grid/grid_shares.h"
#include "orvanta/blacklist.h"
#include "orvanta/client.h"
#include "orvanta/mutable/publish.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/log.h"
#include "platform/testing/temp_dir.h"

// GCC 12 takes the frames of coroutine lambdas for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

class GridNodeMaker : public ::testing::Test {
 protected:
  static inline std::unique_ptr<SharedGrid> g;
  static void SetUpTestSuite() { g = std::make_unique<SharedGrid>(3, 2, 3, 3); }
  static void TearDownTestSuite() { g.reset(); }
  void TearDown() override {
    std::filesystem::remove(blacklist_path());
    g->set_client_config("mutable.format", std::nullopt);
  }

  static std::filesystem::path blacklist_path() {
    return g->grid().client().dir / "access.blacklist";
  }
  // Rewrites the list; the pause puts two edits well within one second but
  // past the file system's clock granularity.
  static void write_blacklist(const std::string& text) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    platform::testing::write_file(blacklist_path(), text);
  }
  static std::string si_of(const NodePtr& node) {
    return to_text(util::si_b2a(node->get_storage_index().value().view()));
  }
  // What a download of the node gives: the bytes or the failure's text.
  static asio::awaitable<std::string> download(NodePtr node) {
    try {
      Bytes data = co_await std::dynamic_pointer_cast<IFileNode>(node)->download_best_version();
      co_return to_text(data);
    } catch (const Error& e) {
      co_return e.type_name() + ": " + e.message();
    }
  }
};

TEST_F(GridNodeMaker, BlacklistEditsTakeEffectAtTheNextLookup) {
  // Long enough not to live in its capability.
  const std::string contents(1000, 'x');
  const std::string chk = g->client().upload(to_bytes(contents));
  g->client().call<void>([&](Client& node) -> asio::awaitable<void> {
    MutableFileNodePtr created = co_await node.create_mutable_file(
        std::make_shared<mutable_::MutableData>(to_bytes("mutable contents")));
    const Bytes mutable_cap = *created->get_uri();
    // Held from here on: the maker hands out this one node for the cap.
    NodePtr held = node.create_node_from_uri(mutable_cap);
    NodePtr file = node.create_node_from_uri(to_bytes(chk));
    write_blacklist(si_of(held) + " mutable reason\n" + si_of(file) + " court order\n");
    auto prohibited =
        std::dynamic_pointer_cast<ProhibitedNode>(node.create_node_from_uri(mutable_cap));
    EXPECT_TRUE(prohibited && prohibited->wrapped_node() == held);
    NodePtr listed = node.create_node_from_uri(to_bytes(chk));
    EXPECT_EQ(co_await download(listed),
              "orvanta.blacklist.FileProhibited: Access Prohibited: court order");
    EXPECT_EQ(listed->get_uri(), to_bytes(chk));   // identity still answered
    EXPECT_EQ(co_await download(file), contents);  // nodes handed out keep working

    write_blacklist(si_of(held) + " mutable reason\n");  // the second edit within the second
    EXPECT_EQ(co_await download(node.create_node_from_uri(to_bytes(chk))), contents);
    EXPECT_TRUE(std::dynamic_pointer_cast<ProhibitedNode>(node.create_node_from_uri(mutable_cap)));

    write_blacklist(si_of(held) + " mutable reason\n" + si_of(file) + "\n");
    try {
      node.create_node_from_uri(to_bytes(chk));
      ADD_FAILURE() << "a broken line was accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.message(), HasSubstr("access.blacklist line 2: "));
    }
    EXPECT_THROW(node.create_node_from_uri(mutable_cap), ValueError);

    std::filesystem::remove(blacklist_path());
    EXPECT_EQ(node.create_node_from_uri(mutable_cap), held);
    EXPECT_EQ(co_await download(node.create_node_from_uri(to_bytes(chk))), contents);
  });
  bool logged = false;
  for (const auto& e : log::EventLog::global().recent())
    logged = logged || e.text().find("unparseable blacklist file") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(GridNodeMaker, MutableFormatChoosesTheCapabilityKind) {
  struct Case {
    std::optional<std::string> format;
    const char* prefix;
  } cases[] = {{std::nullopt, "URI:SSK:"}, {"mdmf", "URI:MDMF:"}, {"SDMF", "URI:SSK:"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    g->set_client_config("mutable.format", c.format);
    g->start_client();
    std::string cap =
        g->client().call<std::string>([](Client& node) -> asio::awaitable<std::string> {
          MutableFileNodePtr f = co_await node.create_mutable_file();
          co_return to_text(*f->get_uri());
        });
    EXPECT_THAT(cap, ::testing::StartsWith(c.prefix));
  }
}

}  // namespace
}  // namespace orvanta::testing
