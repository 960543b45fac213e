/*
 * Builds introducer nodes from a directory on disk, over loopback sockets and the real clock. Each
 * test puts a quarn.cfg in place, calls build() one or more times on the same directory, and
 * checks the resulting URL, files or exception. A second build on the same directory plays the
 * part of a restart, since what must survive lies in files there.
 */
#include "orvanta/introducer/introducer_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "orvanta/introducer/server.h"
#include "platform/clock/clock.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"
#include "platform/testing/temp_dir.h"

namespace orvanta::introducer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::write_file;
using ::testing::HasSubstr;

// Members are destroyed in reverse order, so the clock goes before the io_context whose executor
// it was given, and the temporary directory goes last.
struct Fixture {
  platform::testing::TempDir tmp;
  asio::io_context io;
  platform::clock::RealClock clock{io.get_executor()};
  fs::path dir = tmp / "intro";

  // The port is picked first and written into both settings, so the address the tub binds is also
  // the one it advertises.
  void listening() {
    fs::create_directories(dir);
    std::string port = std::to_string(platform::rpc::Tub::allocate_tcp_port());
    write_file(dir / "quarn.cfg", "[node]\ntub.port = tcp:" + port +
                                      ":interface=127.0.0.1\ntub.location = tcp:127.0.0.1:" + port +
                                      "\n");
  }
  // run() drives the io_context until the awaitable ends; a failed build comes out of it as the
  // exception that the tests below catch.
  std::shared_ptr<IntroducerNode> build() {
    return platform::rpc::testing::run(io, create_introducer(dir.string(), clock));
  }
};

TEST(IntroducerNode, ServesTheIntroducerAtTheSameUrlAcrossRestarts) {
  Fixture f;
  f.listening();
  std::string url;
  {
    auto node = f.build();
    url = node->introducer_url();
    EXPECT_EQ(read_file(f.dir / "private/introducer.furl"), url + "\n");
    node->start_service();
    // A caller reaches the service at that URL.
    auto caller = std::make_shared<platform::rpc::Tub>(f.io.get_executor(), &f.clock);
    caller->start_service();
    auto ref = platform::rpc::testing::run(f.io, caller->get_reference(url));
    EXPECT_EQ(ref->get_remote_interface_name(),
              node->introducer_service()->remote_object()->remote_interface()->name());
    platform::rpc::testing::run(f.io, caller->stop_service());
    platform::rpc::testing::run(f.io, node->stop_service());
  }
  EXPECT_EQ(f.build()->introducer_url(), url);
}

TEST(IntroducerNode, MovesAnOldUrlFileIntoPrivateUnlessBothExist) {
  Fixture f;
  f.listening();
  std::string old = f.build()->introducer_url();
  fs::rename(f.dir / "private/introducer.furl", f.dir / "introducer.furl");
  EXPECT_EQ(f.build()->introducer_url(), old);
  EXPECT_FALSE(fs::exists(f.dir / "introducer.furl"));

  // The build above has moved the URL back under private/, so writing the old file again leaves
  // both in place.
  write_file(f.dir / "introducer.furl", old + "\n");
  try {
    f.build();
    ADD_FAILURE() << "started with both files";
  } catch (const FurlFileConflictError& e) {
    EXPECT_THAT(e.message(), HasSubstr("private/introducer.furl"));
  }
}

TEST(IntroducerNode, RefusesToStartWithoutListening) {
  Fixture f;
  fs::create_directories(f.dir);
  write_file(f.dir / "quarn.cfg", "[node]\ntub.port = disabled\ntub.location = disabled\n");
  try {
    f.build();
    ADD_FAILURE() << "started without listening";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(),
              "config error: we are Introducer, but tub is not listening ('tub.port=' is empty)");
  }
  // Even so, the node directory gained its private/ directory.
  EXPECT_TRUE(fs::is_directory(f.dir / "private"));
}

}  // namespace
}  // namespace orvanta::introducer
