// The wire as an outside client sees it: a python3 (ssl + cbor2) client
// written from the wire's description talks to a tub.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/rpc/connection.h"
#include "platform/rpc/furl.h"
#include "platform/rpc/identity.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"

namespace platform::rpc {
namespace {

using namespace platform::rpc::testing;

const RemoteInterface& RIBounded() {
  static const RemoteInterface& i = register_interface(
      "RIBounded.rpc-test.example", {{"put", {{"data", s::Bytes(0, 200000)}}, s::Int()}});
  return i;
}

class Bounded : public Referenceable {
 public:
  Bounded() : Referenceable(RIBounded()) {
    on_sync("put", [](const CallArgs& a) { return Value(a["data"].size()); });
  }
};

// A tub on 127.0.0.1 serving the test objects while a python3 peer runs.
struct PythonPeer {
  explicit PythonPeer(std::function<void(Tub&)> configure = {}) {
    platform::testing::write_file(client_pem, Identity::generate().pem());
    tub = std::make_shared<Tub>(io.get_executor());
    if (configure) configure(*tub);
    port = tub->listen_on("tcp:0:interface=127.0.0.1");
    tub->set_location(fmt::format("tcp:127.0.0.1:{}", port));
    furl = tub->register_reference(object);
    bounded_furl = tub->register_reference(std::make_shared<Bounded>());
    tub->start_service();
  }

  // Runs `script` with the port, the tub id and `args`; its output.
  std::string run(const std::string& script, const std::string& args) {
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    std::string command = fmt::format(
        "/usr/bin/python3 {} {} 2>&1",
        (platform::testing::source_dir() / "src/platform/rpc/testdata" / script).string(), args);
    std::string output;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
      status = ::pclose(p);
    }
    work.reset();
    io.stop();
    loop.join();
    io.restart();
    return output;
  }
  bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

  ~PythonPeer() {
    // The tub belongs to this thread, which set it up: it stops here.
    asio::co_spawn(io, tub->stop(), [](std::exception_ptr) {});
    io.run();
  }

  platform::testing::TempDir dir;
  std::filesystem::path client_pem = dir / "client.pem";
  asio::io_context io{1};
  std::shared_ptr<Tub> tub;
  uint16_t port = 0;
  std::shared_ptr<TestServer> object = std::make_shared<TestServer>();
  std::string furl, bounded_furl;
  int status = -1;
};

TEST(WireClient, SpeaksTheDocumentedWire) {
  PythonPeer peer([](Tub& t) { t.set_option("max-message", int64_t{65536}); });
  std::string output =
      peer.run("wire_client.py", fmt::format("{} {} {} {}", peer.port, peer.tub->tub_id(),
                                             swissnum_of(peer.furl), peer.client_pem.string()));
  EXPECT_TRUE(peer.exited_ok()) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("all ok")) << output;
}

// A peer that knows only the tub id may not make the tub buffer more than
// a small frame.
TEST(FrameLimits, BeforeResolvingAPeerSendsSmallFramesOnly) {
  PythonPeer peer;
  std::string output = peer.run(
      "frame_limits.py",
      fmt::format("{} {} {} unresolved", peer.port, peer.tub->tub_id(), peer.client_pem.string()));
  EXPECT_TRUE(peer.exited_ok()) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("answered at 65536\nclosed at 65537\nok")) << output;
}

TEST(FrameLimits, AFrameLongerThanTheInterfacesTakeIsRefusedAtItsHeader) {
  PythonPeer peer;
  std::string output = peer.run(
      "frame_limits.py", fmt::format("{} {} {} oversized {} 200000", peer.port, peer.tub->tub_id(),
                                     peer.client_pem.string(), swissnum_of(peer.bounded_furl)));
  EXPECT_TRUE(peer.exited_ok()) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("answered below the limit\nclosed at the header\nok"))
      << output;
}

// Large frames under way share the budget: past it the largest wait, yet
// every one completes, also while another peer stalls in the middle of its
// frame.
TEST(FrameLimits, PartlyReceivedFramesShareOneBudget) {
  constexpr int64_t kBudget = 1 << 20;
  constexpr int64_t kFrame = 1536 * 1024;
  const auto& budget = detail::FrameBudget::node_wide();
  budget->set_limit(kBudget);
  PythonPeer peer;
  std::string output = peer.run(
      "frame_limits.py", fmt::format("{} {} {} budget {} {} 3", peer.port, peer.tub->tub_id(),
                                     peer.client_pem.string(), swissnum_of(peer.furl), kFrame));
  EXPECT_TRUE(peer.exited_ok()) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("answered 3\nok")) << output;
  EXPECT_EQ(peer.object->calls, 3);
  // At most one frame past the budget at any time, besides what each of the
  // four connections had already read into its reader's buffer (at most two
  // small frames and a header) when its frame began; without the budget the four frames
  // under way would hold over 4.5 MiB.
  constexpr int64_t kAlreadyRead = 4 * (2 * static_cast<int64_t>(detail::kSmallFrame) + 4);
  EXPECT_LE(budget->peak(), static_cast<uint64_t>(kBudget + kFrame + kAlreadyRead));
  EXPECT_GE(budget->peak(), static_cast<uint64_t>(kBudget / 2));
  budget->set_limit(detail::kDefaultFrameBudget);
}

}  // namespace
}  // namespace platform::rpc
