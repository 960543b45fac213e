#include "grid/grid.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// Listens on 127.0.0.1:`port` until destroyed.
class PortTaker {
 public:
  explicit PortTaker(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~PortTaker() { ::close(fd_); }
  PortTaker(const PortTaker&) = delete;
  PortTaker& operator=(const PortTaker&) = delete;

 private:
  int fd_;
};

// A restarted grid whose ports something else listens on meanwhile: the
// nodes move instead of taking the other listener for themselves, and the
// others follow the introducer to its new port.
TEST(Grid, RestartsOnTakenPortsAndTheNodesFollowTheMovedIntroducer) {
  platform::testing::TempDir tmp;
  GridOptions options{.root = tmp.path(), .storage_nodes = 2, .client_web = false, .timeout = 60};
  std::vector<int> ports;
  {
    Grid grid(options);
    grid.start();
    ports = {grid.introducer().port, grid.storage(0).port};
  }
  PortTaker introducer_port(ports[0]), storage_port(ports[1]);
  Grid grid(options);
  grid.start();  // waits until the client sees both servers
  EXPECT_NE(grid.introducer().port, ports[0]);
  EXPECT_NE(grid.storage(0).port, ports[1]);
  EXPECT_NE(grid.introducer_furl().find(":" + std::to_string(grid.introducer().port) + "/"),
            std::string::npos);
}

}  // namespace
}  // namespace orvanta::testing
