// The wire as an outside client sees it: a python3 (ssl + cbor2) client
// written from the wire's description talks to a tub.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <thread>

#include "platform/rpc/furl.h"
#include "platform/rpc/identity.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"

namespace platform::rpc {
namespace {

using namespace platform::rpc::testing;

TEST(WireClient, SpeaksTheDocumentedWire) {
  platform::testing::TempDir dir;
  auto client_pem = dir / "client.pem";
  platform::testing::write_file(client_pem, Identity::generate().pem());

  asio::io_context io{1};
  auto tub = std::make_shared<Tub>(io.get_executor());
  tub->set_option("max-message", int64_t{65536});
  uint16_t port = tub->listen_on("tcp:0:interface=127.0.0.1");
  tub->set_location(fmt::format("tcp:127.0.0.1:{}", port));
  auto object = std::make_shared<TestServer>();
  std::string furl = tub->register_reference(object);
  tub->start_service();

  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::string command = fmt::format(
      "/usr/bin/python3 {} {} {} {} {} 2>&1",
      (platform::testing::source_dir() / "src/platform/rpc/testdata/wire_client.py").string(), port,
      tub->tub_id(), swissnum_of(furl), client_pem.string());
  std::string output;
  int status = -1;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    status = ::pclose(p);
  }
  work.reset();
  io.stop();
  loop.join();
  // The tub belongs to this thread, which set it up: it stops here.
  io.restart();
  asio::co_spawn(io, tub->stop(), [](std::exception_ptr) {});
  io.run();

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("all ok")) << output;
}

}  // namespace
}  // namespace platform::rpc
