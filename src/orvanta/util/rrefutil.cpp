#include "orvanta/util/rrefutil.h"

#include "platform/rpc/errors.h"

namespace orvanta::util {

namespace rpc = platform::rpc;

boost::asio::awaitable<rpc::RemoteReferencePtr> add_version_to_remote_reference(
    rpc::RemoteReferencePtr ref, rpc::Value default_version) {
  std::optional<rpc::Value> version;
  try {
    version = co_await ref->call_remote("get_version");
  } catch (const rpc::Violation&) {
  } catch (const rpc::RemoteException&) {
  }
  ref->set_version(version ? std::move(*version) : std::move(default_version));
  co_return ref;
}

}  // namespace orvanta::util
