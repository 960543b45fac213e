/*
 * Checks the pure helpers behind quarn.cfg: merging listener configurations, escaping values and
 * splitting listener names. No files or networks are touched.
 */
#include "orvanta/scripts/create_node.h"

#include <gtest/gtest.h>

namespace orvanta::scripts {
namespace {

// Builds a configuration with one port, one location and one section per given name, each holding
// the same single key.
ListenerConfig with(std::string port, std::string location, std::vector<std::string> sections) {
  ListenerConfig c{{std::move(port)}, {std::move(location)}, {}};
  for (std::string& s : sections) c.node_config.push_back({std::move(s), {{"k", "v"}}});
  return c;
}

TEST(MergeConfig, LeftComesFirstAndSectionsMustNotOverlap) {
  auto merged = merge_config(with("tcp:1", "tor:a.onion:1", {"tor"}), with("tcp:2", "tcp:h:2", {}));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->tub_ports, (std::vector<std::string>{"tcp:1", "tcp:2"}));
  EXPECT_EQ(merged->tub_locations, (std::vector<std::string>{"tor:a.onion:1", "tcp:h:2"}));
  ASSERT_EQ(merged->node_config.size(), 1u);
  EXPECT_FALSE(merge_config(std::nullopt, with("tcp:1", "l", {})));
  EXPECT_FALSE(merge_config(with("tcp:1", "l", {}), std::nullopt));
  try {
    // The two sides name the sections in opposite orders, so the expected message also shows that
    // the names are reported sorted and once each.
    merge_config(with("a", "b", {"tor", "i2p"}), with("c", "d", {"i2p", "tor"}));
    FAIL() << "no overlap found";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Node configs overlap: {'i2p', 'tor'}");
  }
}

TEST(ConfigValue, PercentSignsSurviveTheReadersInterpolation) {
  EXPECT_EQ(config_value("50% off"), "50%% off");
  EXPECT_EQ(config_value("plain"), "plain");
}

TEST(ListenerNames, KeepTheOrderGiven) {
  EXPECT_EQ(listener_names("tor,tcp"), (std::vector<std::string>{"tor", "tcp"}));
  EXPECT_EQ(listener_names("none"), (std::vector<std::string>{"none"}));
}

}  // namespace
}  // namespace orvanta::scripts
