/*
 * Fetches a remote object's version and renders such values as text. The coroutine awaits one
 * remote call and then sets either the answer or the caller's default on the reference. The
 * renderer recurses through a value by its kind and shares no state with the coroutine.
 */
#include "orvanta/util/rrefutil.h"

#include "platform/base/repr.h"
#include "platform/rpc/errors.h"

namespace orvanta::util {

namespace rpc = platform::rpc;

boost::asio::awaitable<rpc::RemoteReferencePtr> add_version_to_remote_reference(
    rpc::RemoteReferencePtr ref, rpc::Value default_version) {
  // Stays empty when one of the two handlers below swallows a refusal, which is what selects the
  // default afterwards. Other exceptions leave before set_version runs.
  std::optional<rpc::Value> version;
  try {
    version = co_await ref->call_remote("get_version");
  } catch (const rpc::Violation&) {
  } catch (const rpc::RemoteException&) {
  }
  ref->set_version(version ? std::move(*version) : std::move(default_version));
  co_return ref;
}

std::string version_repr(const rpc::Value& v) {
  using Value = rpc::Value;
  switch (v.kind()) {
    case Value::Kind::None:
      return "None";
    case Value::Kind::Bool:
      return platform::repr(v.as_bool());
    case Value::Kind::Int:
      return std::to_string(v.as_int());
    case Value::Kind::Bytes:
      return platform::repr(v.as_bytes());
    case Value::Kind::Text:
      return platform::repr(v.as_text());
    case Value::Kind::List: {
      std::string out = "[";
      for (size_t i = 0; i < v.items().size(); ++i) {
        // Nested values go through the same function, so a list inside a map is rendered in full.
        out += (i ? ", " : "") + version_repr(v.items()[i]);
      }
      return out + "]";
    }
    case Value::Kind::Dict: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, x] : v.entries()) {
        out += (first ? "" : ", ") + version_repr(k) + ": " + version_repr(x);
        first = false;
      }
      return out + "}";
    }
    default:
      return "<" + rpc::describe(v) + ">";
  }
}

}  // namespace orvanta::util
