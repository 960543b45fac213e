/*
 * Runs the version lookup between two tubs in one process, connected over loopback TCP. A table of
 * remote objects covers one good answer and three kinds of refusal, each on a reference obtained
 * through the client. The server is then stopped to show that a dead connection throws instead of
 * choosing the default. The order matters: the last reference must be obtained while the server
 * still runs.
 */
#include "orvanta/util/rrefutil.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/clock/clock.h"
#include "platform/rpc/errors.h"
#include "platform/rpc/test_support.h"
#include "platform/rpc/tub.h"

namespace orvanta::util {
namespace {

namespace rpc = platform::rpc;
using namespace rpc::testing;

// The function-local static registers the interface once, on first use, however many Versioned
// objects are built.
const rpc::RemoteInterface& RIVersioned() {
  static const rpc::RemoteInterface& i = rpc::register_interface(
      "RIVersioned.rrefutil-test.example", {{"get_version", {}, s::DictOf(s::Text(), s::Any())}});
  return i;
}

// Answers get_version with a map, with a failure, or with a value its own
// schema refuses.
class Versioned : public rpc::Referenceable {
 public:
  enum Mode { answers, fails, answers_wrongly };
  explicit Versioned(Mode mode) : Referenceable(RIVersioned()) {
    on_sync("get_version", [mode](const rpc::CallArgs&) -> rpc::Value {
      if (mode == fails) throw platform::ValueError("no version here");
      // The schema promises a dict with text keys, so the integer 3 breaks it although the method
      // itself succeeds.
      if (mode == answers_wrongly) return rpc::Value(int64_t{3});
      return rpc::Value::dict({{rpc::Value("application-version"), rpc::Value("x/1")}});
    });
  }
};

TEST(AddVersionToRemoteReference, StoresTheAnswerOrTheDefaultWhenRefused) {
  asio::io_context io{1};
  platform::clock::ManualClock clock{io.get_executor(), 0.0};
  auto server = std::make_shared<rpc::Tub>(io.get_executor(), &clock);
  // Port 0 lets the system pick a free port. The number returned goes into the location below,
  // which therefore has to be set after listening.
  uint16_t port = server->listen_on("tcp:0:interface=127.0.0.1");
  server->set_location(fmt::format("tcp:127.0.0.1:{}", port));
  auto client = std::make_shared<rpc::Tub>(io.get_executor(), &clock);
  server->start_service();
  client->start_service();
  const rpc::Value dflt = rpc::Value::dict({{rpc::Value("default"), rpc::Value(true)}});

  struct Case {
    std::shared_ptr<rpc::Referenceable> object;
    std::string expect;  // the stored version's key
  } cases[] = {
      {std::make_shared<Versioned>(Versioned::answers), "application-version"},
      {std::make_shared<Versioned>(Versioned::fails), "default"},            // remote exception
      {std::make_shared<Versioned>(Versioned::answers_wrongly), "default"},  // violation
      {std::make_shared<Thing>(1), "default"},  // no such method: refused remotely
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    auto ref = run(io, client->get_reference(server->register_reference(c.object)));
    auto same = run(io, add_version_to_remote_reference(ref, dflt));
    // The same reference object comes back, so the version can be read through the caller's own
    // pointer.
    EXPECT_EQ(same, ref);
    ASSERT_TRUE(ref->version());
    ASSERT_TRUE(ref->version()->is_dict());
    EXPECT_EQ(ref->version()->entries().at(0).first.as_text(), c.expect);
  }

  // A lost connection is not a refusal.
  auto ref = run(io, client->get_reference(server->register_reference(
                         std::make_shared<Versioned>(Versioned::answers))));
  run(io, server->stop());
  EXPECT_THROW(run(io, add_version_to_remote_reference(ref, dflt)), rpc::DeadReferenceError);
  // The exception leaves the coroutine before set_version, so not even the default is stored.
  EXPECT_FALSE(ref->version());
  run(io, client->stop());
}

}  // namespace
}  // namespace orvanta::util
