// The informational pages over the client node.
#include "orvanta/web/pages.h"

#include "orvanta/client.h"
#include "orvanta/immutable/helper.h"
#include "orvanta/immutable/upload.h"
#include "orvanta/introducer/client.h"
#include "orvanta/storage/server.h"
#include "orvanta/storage_broker.h"
#include "orvanta/web/root.h"
#include "orvanta/web/status.h"
#include "orvanta/web/storage_status.h"
#include "orvanta/web/welcome.h"

namespace orvanta::web {

namespace {

// Collects what the welcome page shows from the live client. The renderers below receive a
// function that calls this, not a finished source, so the figures date from the moment that
// function is called. A client that is gone makes lock_client throw.
WelcomeSource welcome_source(const std::weak_ptr<Client>& weak) {
  ClientPtr c = lock_client(weak);
  WelcomeSource s;
  s.nickname = c->nickname();
  s.long_nodeid = c->get_long_nodeid();
  s.tubid = c->get_long_tubid();
  for (const auto& ic : c->introducer_clients()) s.introducer_clients.push_back(ic);
  s.storage_broker = c->get_storage_broker();
  s.stats_provider = c->stats_provider();
  s.has_uploader = c->uploader() != nullptr;
  s.helper_furl = c->helper_furl();
  std::weak_ptr<IUploader> uploader = c->uploader();
  // Holds the uploader weakly, so a source that is kept does not prolong its life. The answer is
  // worked out at each call, and is false when the uploader is gone or is of another type.
  s.helper_connected = [uploader] {
    auto u = std::dynamic_pointer_cast<immutable::Uploader>(uploader.lock());
    return u && u->get_helper_info().second;
  };
  return s;
}

}  // namespace

RenderFn welcome_html_renderer(std::weak_ptr<Client> client, NowFn now) {
  return render_welcome_html([client] { return welcome_source(client); }, std::move(now));
}

// The clock is accepted for the shared signature only; the JSON form gets no time from here.
RenderFn welcome_json_renderer(std::weak_ptr<Client> client, NowFn) {
  return render_welcome_json([client] { return welcome_source(client); });
}

std::shared_ptr<Resource> make_status_resource(std::weak_ptr<Client> client, NowFn) {
  ClientPtr c = client.lock();
  // The client is locked once, here, and not per request. If it is already gone, the page is built
  // over a fresh, empty history.
  return make_status(c ? c->get_history() : std::make_shared<History>());
}

std::shared_ptr<Resource> make_statistics_resource(std::weak_ptr<Client> client, NowFn) {
  ClientPtr c = client.lock();
  // As above, the provider is settled now, and a client that is gone gives null.
  return make_statistics(c ? c->stats_provider() : nullptr);
}

// Always a page: without a helper it answers "{}" and "No helper is
// running".
std::shared_ptr<Resource> make_helper_status_resource(const std::shared_ptr<Client>& client,
                                                      NowFn) {
  std::weak_ptr<Client> weak = client;
  // Runs at each call, so a helper that appears or goes later is noticed. A lost client and a
  // missing helper give the same empty result.
  return make_helper_status([weak]() -> std::optional<JsonValue> {
    ClientPtr c = weak.lock();
    if (!c || !c->helper()) return std::nullopt;
    return c->helper()->get_stats();
  });
}

// Always a page: without a storage server it says so.
std::shared_ptr<Resource> make_storage_status_resource(const std::shared_ptr<Client>& client,
                                                       NowFn now) {
  std::weak_ptr<Client> weak = client;
  // Finds the storage server anew at each call through a weak pointer, so the page does not keep
  // the node alive. A child of that name but another type gives null, just as no child does.
  auto server = [weak]() -> std::shared_ptr<storage::StorageServer> {
    ClientPtr c = weak.lock();
    if (!c) return nullptr;
    // Looked up without making one: a node without storage has no child "storage".
    for (const auto& child : c->children())
      if (child->name() == "storage")
        return std::dynamic_pointer_cast<storage::StorageServer>(child);
    return nullptr;
  };
  // The nickname, unlike the server, is read right now, so `client` must not be null.
  return make_storage_status(server, client->nickname(), std::move(now));
}

}  // namespace orvanta::web
