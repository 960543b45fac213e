// Frames from a peer, after the hello: whatever they hold, the connection
// answers, refuses or closes, and never fails otherwise.
//
// The input is a sequence of frames, each with a 2-byte big-endian length.
// The connection's socket is not connected: the loop runs only after the
// last frame, so every frame is dispatched before the first write fails.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/rpc/connection.h"
#include "platform/rpc/identity.h"
#include "platform/rpc/referenceable.h"
#include "platform/rpc/tub_impl.h"

namespace {

namespace rpc = platform::rpc;
namespace s = rpc::schema;

const rpc::RemoteInterface& RIFuzz() {
  static const rpc::RemoteInterface& i = rpc::register_interface(
      "RIFuzz.fuzz.example",
      {{"echo", {{"x", s::Any()}}, s::Any()},
       {"take",
        {{"sharenums", s::SetOf(s::Int(0, 255), 256)}, {"canary", s::RemoteInterfaceRef()}},
        s::Nothing()},
       {"make", {}, s::RemoteInterfaceRef("RIFuzz.fuzz.example")}});
  return i;
}

class Target : public rpc::Referenceable {
 public:
  Target() : Referenceable(RIFuzz()) {
    on_sync("echo", [](const rpc::CallArgs& a) { return a["x"]; });
    on_sync("take", [](const rpc::CallArgs& a) {
      a["canary"].as_remote()->notify_on_disconnect([] {});
      return rpc::Value();
    });
    on_sync("make", [](const rpc::CallArgs&) { return rpc::Value(std::make_shared<Target>()); });
  }
};

const rpc::Identity& identity() {
  static const rpc::Identity id = rpc::Identity::generate();
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io{1};
  {
    auto tub = std::make_shared<rpc::detail::TubImpl>(io.get_executor(), identity(), nullptr);
    tub->registered["swiss"] = std::make_shared<Target>();
    rpc::detail::ConnectionInit init;
    init.stream = std::make_unique<rpc::detail::Stream>(io, tub->ssl);
    init.peer_tub_id = "peer";
    init.peer_max_message = 1 << 20;
    init.info = std::make_shared<rpc::ConnectionInfo>();
    auto conn = std::make_shared<rpc::detail::Connection>(tub, std::move(init));
    tub->connections.insert(conn);
    size_t pos = 0;
    while (size - pos >= 2 && !conn->dead()) {
      size_t n = (size_t{data[pos]} << 8) | data[pos + 1];
      pos += 2;
      if (n == 0 || n > size - pos) break;
      conn->handle_frame(std::make_shared<platform::Bytes>(data + pos, n));
      pos += n;
    }
    // The calls run on later turns (after the first failed write has closed
    // the connection, so their answers go nowhere).
    io.restart();
    io.poll();
    conn->close("end of input");
    tub->shutdown("end of input");
    io.restart();
    io.poll();
  }
  return 0;
}
